"""The module as Python sees it: its classes, their order, and the signatures pybind11 shows."""
import re
import sys

import pytest

import kovenda

CLASSES = ["RArg", "RModelStage", "TLindeBuzoGray", "TGaussianMixture"]
# Names added after the four classes: per-row work in one call, EM from a starting model, the
# codebook's rules on statistics, the parallel mode's switch. Of them, these are classes:
ADDED = ["RowLikelihoods", "RowComponentScores", "NearestCentroids", "EM_FromModel", "EMStatistics",
         "EMFromStatistics", "KMeansStatistics", "KMeansSteps", "KMeansPlusPlus", "CentroidDistances", "CodebookEstimate", "WidestVariance",
         "CodebookGrowth", "SplitCentroid", "CodebookMoved", "EstimatorStatistics", "EstimatorScores",
         "EstimatorLogLikelihoods",
         "set_num_threads", "get_num_threads"]
ADDED_CLASSES = ["KMeansSteps", "KMeansPlusPlus", "CodebookGrowth"]

RARG_ATTRS = [("indexCmp", "int"), ("indexCls", "int"), ("maxVar", "float"), ("Mean", "list[float]"),
              ("Var", "list[float]")]
MODEL_ATTRS = [("Flag", "bool"), ("Cls", "int"), ("indexCmp", "int"), ("indexCls", "int"), ("maxVar", "float"),
               ("lnGaussPrb", "list[float]"), ("Mean", "list[list[float]]"), ("Var", "list[list[float]]"),
               ("lnVar", "list[list[float]]")]

DATA = "list[list[float]]"
MODEL = "kovenda.RModelStage"
# (class, method, [(parameter, type)], result): the parameters bear the operations' own names and are
# positional-only (the / that closes each signature).
METHODS = [
    ("TLindeBuzoGray", "EvklDistance", [("Point1", "float"), ("Point2", "float"), ("size", "int")], "float"),
    ("TLindeBuzoGray", "RandomInitPoint", [("SeqCoff", DATA), ("NCls", "int")], MODEL),
    ("TLindeBuzoGray", "LindeBuzoGray_N", [("SeqCoff", DATA), ("NCls", "int")], MODEL),
    ("TLindeBuzoGray", "K_MeanGeneral", [("SeqCoff", DATA), ("InitMdl", MODEL)], MODEL),
    ("TGaussianMixture", "EM_Alg", [("SetVectors", DATA), ("NCls", "int")], MODEL),
    ("TGaussianMixture", "Likelihood", [("SeqCoff", DATA), ("rms", MODEL)], "float"),
]


def _own_names(obj):
    return [n for n in vars(obj) if not n.startswith("__")]


def test_module_holds_the_four_classes_in_registration_order_then_the_additions():
    assert _own_names(kovenda) == CLASSES + ADDED
    assert all(isinstance(getattr(kovenda, n), type) for n in CLASSES + ADDED_CLASSES)
    assert not any(isinstance(getattr(kovenda, n), type) for n in ADDED if n not in ADDED_CLASSES)


@pytest.mark.parametrize("cls_name, attrs", [("RArg", RARG_ATTRS), ("RModelStage", MODEL_ATTRS)])
def test_record_attributes_in_registration_order(cls_name, attrs):
    assert _own_names(getattr(kovenda, cls_name)) == [a for a, _ in attrs]


@pytest.mark.parametrize("cls_name, methods", [
    ("TLindeBuzoGray", ["EvklDistance", "RandomInitPoint", "LindeBuzoGray_N", "K_MeanGeneral"]),
    ("TGaussianMixture", ["EM_Alg", "Likelihood"]),
])
def test_tool_methods_in_registration_order(cls_name, methods):
    assert _own_names(getattr(kovenda, cls_name)) == methods


def _documented_members():
    yield "kovenda", kovenda.__doc__
    for n in CLASSES + ADDED_CLASSES:
        cls = getattr(kovenda, n)
        yield n, cls.__doc__
        for name, member in vars(cls).items():
            if isinstance(member, property):
                yield f"{n}.{name}", member.__doc__
            elif not name.startswith("_") or name in ("__getstate__", "__setstate__", "__reduce__"):
                yield f"{n}.{name}", member.__doc__.split("\n", 1)[1]
    for n in [n for n in ADDED if n not in ADDED_CLASSES]:
        yield n, getattr(kovenda, n).__doc__.split("\n", 1)[1]


@pytest.mark.parametrize("where, doc", list(_documented_members()), ids=[w for w, _ in _documented_members()])
def test_docstrings_beyond_the_signature(where, doc):
    # The module, each class, field and method says what it is: more than a signature line.
    assert doc is not None and len(doc.strip()) > 30, where


@pytest.mark.parametrize("cls_name, meth", [(n, m) for n, m, _, _ in METHODS if m != "EvklDistance"])
def test_method_docstrings_say_what_they_return_and_raise(cls_name, meth):
    doc = getattr(kovenda, cls_name).__dict__[meth].__doc__
    assert "Parameters" in doc and "Returns" in doc and "Raises" in doc


def test_version_is_the_package_version():
    import tomllib
    from pathlib import Path
    meta = tomllib.loads((Path(__file__).resolve().parents[2] / "pyproject.toml").read_text())
    assert kovenda.__version__ == meta["project"]["version"]


def _signature_table():
    rows = []
    for n in CLASSES:
        rows.append((f"{n}.__init__", getattr(kovenda, n).__init__.__doc__,
                     f"__init__(self: kovenda.{n}) -> None"))
    for n, attrs in (("RArg", RARG_ATTRS), ("RModelStage", MODEL_ATTRS)):
        for attr, typ in attrs:
            prop = getattr(kovenda, n).__dict__[attr]
            rows.append((f"{n}.{attr} get", prop.fget.__doc__, f"(self: kovenda.{n}) -> {typ}"))
            rows.append((f"{n}.{attr} set", prop.fset.__doc__, f"(self: kovenda.{n}, arg0: {typ}) -> None"))
    for n, meth, params, result in METHODS:
        args = "".join(f", {name}: {p}" for name, p in params)
        rows.append((f"{n}.{meth}", getattr(kovenda, n).__dict__[meth].__doc__,
                     f"{meth}(self: kovenda.{n}{args}, /) -> {result}"))
    return rows


@pytest.mark.parametrize("where, doc, expected", _signature_table(), ids=[r[0] for r in _signature_table()])
def test_signatures(where, doc, expected):
    # The first line of every docstring is the signature pybind11 generates.
    assert doc.strip().splitlines()[0] == expected


def test_help_shows_the_argument_names(capsys):
    # help() shows pybind11's signature: self, SetVectors and NCls, positional-only.
    help(kovenda.TGaussianMixture.EM_Alg)
    assert "EM_Alg(self: kovenda.TGaussianMixture, SetVectors: list[list[float]], NCls: int, /)" in capsys.readouterr().out


@pytest.mark.parametrize("make", [lambda: kovenda.RArg(1), lambda: kovenda.RModelStage(Cls=1),
                                  lambda: kovenda.TLindeBuzoGray(None), lambda: kovenda.TGaussianMixture(0)],
                         ids=CLASSES)
def test_constructors_take_no_arguments(make):
    with pytest.raises(TypeError, match="incompatible"):
        make()


def test_built_for_this_interpreter_and_carries_the_version_check():
    # Only an interpreter of another minor version can show the refusal itself; here we check that this
    # one passes the check (3.11 not followed by a digit) and that the module carries the message.
    assert re.match(r"3\.11(?!\d)", sys.version)
    with open(kovenda.__file__, "rb") as f:
        binary = f.read()
    assert (b"Python version mismatch: module was compiled for Python %s, "
            b"but the interpreter version is incompatible: %s.") in binary
    assert b"3.11\x00" in binary
