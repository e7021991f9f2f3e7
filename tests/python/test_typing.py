"""The stub package kovenda-stubs against the built module: stubtest, mypy --strict, signatures."""
import ast
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kovenda

ROOT = Path(__file__).resolve().parents[2]
STUBS = ROOT / "stubs"
STUB_FILE = STUBS / "kovenda-stubs" / "__init__.pyi"
SKLEARN_STUB_FILE = STUBS / "kovenda_sklearn-stubs" / "__init__.pyi"
DASK_STUB_FILE = STUBS / "kovenda_dask-stubs" / "__init__.pyi"
USAGE = Path(__file__).with_name("typed_usage.py")


def run(args, cwd, pythonpath=None):
    """Runs a command with the built module and the stub folder on the path mypy and Python search."""
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    env["PYTHONPATH"] = pythonpath if pythonpath is not None else os.pathsep.join(
        [str(Path(kovenda.__file__).parent), str(STUBS)])
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="session")
def mypy_cache(tmp_path_factory):
    return str(tmp_path_factory.mktemp("mypy_cache"))


def mypy(paths, cwd, cache, *extra):
    return run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
                "--cache-dir", cache, *extra, *map(str, paths)], cwd)


@pytest.mark.parametrize("module", ["kovenda", "kovenda_sklearn", "kovenda_dask"])
def test_stubtest_finds_no_mismatch(tmp_path, module):
    result = run([sys.executable, "-m", "mypy.stubtest", module], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout


@pytest.mark.parametrize("stub, name", [(STUB_FILE, "kovenda"), (SKLEARN_STUB_FILE, "kovenda_sklearn"),
                                        (DASK_STUB_FILE, "kovenda_dask")])
def test_stub_itself_passes_mypy_strict(tmp_path, mypy_cache, stub, name):
    # Under its installed name mypy treats the stub as a third-party package and hides its own
    # errors, so it is checked here as a module of its own (beside the other stub, which it imports).
    shutil.copy(STUB_FILE, tmp_path / "kovenda.pyi")
    shutil.copy(SKLEARN_STUB_FILE, tmp_path / "kovenda_sklearn.pyi")
    shutil.copy(stub, tmp_path / f"{name}.pyi")
    result = mypy([f"{name}.pyi"], tmp_path, mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_usage_passes_mypy_strict_and_runs(tmp_path, mypy_cache):
    result = mypy([USAGE], tmp_path, mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr
    ran = run([sys.executable, str(USAGE)], tmp_path)
    assert ran.returncode == 0, ran.stdout + ran.stderr


# Each line misuses the module in a way the module itself refuses at run time (TypeError or
# AttributeError); mypy must flag every one of them.
MISUSE = {
    "keyword argument": "vq.LindeBuzoGray_N(data, NCls=2)",
    "float cluster count": "vq.LindeBuzoGray_N(data, 2.0)",
    "string as data": 'vq.RandomInitPoint("abc", 1)',
    "generator as data": "gmm.EM_Alg((r for r in data), 1)",
    "None as model": "gmm.Likelihood(data, None)",
    "quantiser as model": "vq.K_MeanGeneral(data, vq)",
    "list as a point": "vq.EvklDistance([1.0], [2.0], 1)",
    "float written to Cls": "model.Cls = 2.0",
    "flat list written to Mean": "model.Mean = [1.0, 2.0]",
    "unknown attribute": "model.other = 1",
    "float result taken as int": "count: int = gmm.Likelihood(data, model)",
    "mixture method on quantiser": "vq.EM_Alg(data, 2)",
}
MISUSE_HEADER = """import kovenda
vq = kovenda.TLindeBuzoGray()
gmm = kovenda.TGaussianMixture()
model = kovenda.RModelStage()
data = [[0.0, 1.0], [2.0, 3.0]]
"""


@pytest.fixture(scope="module")
def misuse_errors(tmp_path_factory, mypy_cache):
    folder = tmp_path_factory.mktemp("misuse")
    first = MISUSE_HEADER.count("\n") + 1
    (folder / "misuse.py").write_text(MISUSE_HEADER + "\n".join(MISUSE.values()) + "\n")
    result = mypy(["misuse.py"], folder, mypy_cache)
    errors = {}
    for line in result.stdout.splitlines():
        parts = line.split(":", 3)
        if len(parts) == 4 and parts[0] == "misuse.py" and "error" in parts[2]:
            errors.setdefault(int(parts[1]), []).append(parts[3])
    return {label: errors.get(first + i, []) for i, label in enumerate(MISUSE)}, result


@pytest.mark.parametrize("label", list(MISUSE))
def test_mypy_rejects_misuse(misuse_errors, label):
    errors, result = misuse_errors
    assert errors[label], f"mypy accepted: {MISUSE[label]}\n{result.stdout}{result.stderr}"


def test_misuse_is_refused_at_run_time_too(tmp_path):
    # The table above must describe real faults, not mere stub strictness.
    script = MISUSE_HEADER + "failures = 0\n" + "".join(
        f"try:\n    {line}\nexcept (TypeError, AttributeError):\n    failures += 1\n"
        for label, line in MISUSE.items() if label != "float result taken as int") + "print(failures)\n"
    result = run([sys.executable, "-c", script], tmp_path)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) == len(MISUSE) - 1


# --- the stub's types against the signatures pybind11 reports for each attribute and method.

def stub_classes():
    """{class: {name: (parameter annotations after self or None, result annotation, positional-only)}}."""
    tree = ast.parse(STUB_FILE.read_text())
    aliases = {node.targets[0].id: "list[list[float]]" for node in tree.body
               if isinstance(node, ast.Assign) and node.targets[0].id == "_Data"}
    names = {}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef) or node.name.startswith("_"):
            continue
        members = names[node.name] = {}
        for item in node.body:
            if isinstance(item, ast.AnnAssign):
                members[item.target.id] = (None, ast.unparse(item.annotation), True)
            elif isinstance(item, ast.FunctionDef):
                args = item.args
                positional = args.posonlyargs + args.args
                # Every parameter but self is positional-only; self alone may stand without the /.
                only = (positional[0].arg == "self" and not args.kwonlyargs and not args.vararg
                        and not args.kwarg and (not args.args or positional == args.args == positional[:1]))
                params = [aliases.get(ast.unparse(a.annotation), ast.unparse(a.annotation))
                          for a in positional[1:]]
                members[item.name] = (params, ast.unparse(item.returns), only)
    return names


STUB = stub_classes()


def runtime_signature(doc):
    """(parameter types after self, result type) from pybind11's first docstring line."""
    head = doc.strip().splitlines()[0]
    params, result = head[head.index("(") + 1:].rsplit(") -> ", 1)
    types = [p.split(": ", 1)[1] for p in params.split(", ")[1:] if p != "/"]
    return [as_stub(t) for t in types], as_stub(result)


def as_stub(t):
    """A type as pybind11 shows it, in the stub's spelling."""
    t = t.replace("numpy.ndarray[numpy.", "npt.NDArray[np.")
    return t.replace("kovenda.", "")


RUNTIME_MEMBERS = [(cls, name) for cls in ("RArg", "RModelStage", "TLindeBuzoGray", "TGaussianMixture")
                   for name, value in vars(getattr(kovenda, cls)).items()
                   if not name.startswith("_") or name == "__init__"]


@pytest.mark.parametrize("cls,name", RUNTIME_MEMBERS)
def test_stub_types_match_the_module(cls, name):
    stub = STUB[cls]
    assert name in stub, f"{cls}.{name} is missing from the stub"
    params, result, positional_only = stub[name]
    assert positional_only, f"{cls}.{name}: parameters must be positional-only, as the module takes them"
    member = vars(getattr(kovenda, cls))[name]
    if isinstance(member, property):
        assert runtime_signature(member.fget.__doc__) == ([], result)
        assert runtime_signature(member.fset.__doc__) == ([result], "None")
    else:
        assert runtime_signature(member.__doc__) == (params, result)


def stub_functions():
    """{name: (parameter annotations, result annotation, positional-only)} of the stub's module functions."""
    tree = ast.parse(STUB_FILE.read_text())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args
            only = not args.args and not args.kwonlyargs and not args.vararg and not args.kwarg
            params = ["list[list[float]]" if ast.unparse(a.annotation) == "_Data" else ast.unparse(a.annotation)
                      for a in args.posonlyargs]
            out[node.name] = (params, ast.unparse(node.returns), only)
    return out


RUNTIME_FUNCTIONS = [n for n, v in vars(kovenda).items() if not n.startswith("_") and not isinstance(v, type)]


# Functions with parameters (get_num_threads has none; stubtest and mypy check its stub). The
# estimators' statistics take and give numpy arrays, which the stub types more closely than the
# docstring's signature can: stubtest and mypy check theirs.
STATISTICS = ("EMStatistics", "EMFromStatistics", "KMeansStatistics", "CentroidDistances", "CodebookEstimate",
              "WidestVariance", "SplitCentroid", "CodebookMoved", "EstimatorStatistics", "EstimatorScores",
              "EstimatorLogLikelihoods")
DATA_FUNCTIONS = [n for n in RUNTIME_FUNCTIONS if n != "get_num_threads" and n not in STATISTICS]


@pytest.mark.parametrize("name", DATA_FUNCTIONS)
def test_stub_types_match_the_added_functions(name):
    params, result, positional_only = stub_functions()[name]
    assert positional_only
    head = getattr(kovenda, name).__doc__.strip().splitlines()[0]
    inner, returned = head[head.index("(") + 1:].rsplit(") -> ", 1)
    assert [as_stub(p.split(": ", 1)[1]) for p in inner.split(", ") if p != "/"] == params
    assert as_stub(returned) == result


def test_stub_declares_the_four_classes_and_the_added_functions():
    runtime = [n for n in vars(kovenda) if not n.startswith("_")]
    assert sorted(STUB) + sorted(stub_functions()) == sorted(n for n in runtime if isinstance(getattr(kovenda, n), type)) + \
        sorted(RUNTIME_FUNCTIONS)


# ---------------------------------------------------------------- each text written once

# The docstrings live in the binding; the stub's are copies that scripts/stub_docstrings.py writes,
# and docs/reference.md describes every function, method and field of the module.
sys.path.insert(0, str(ROOT / "scripts"))
import stub_docstrings  # noqa: E402

REFERENCE = ROOT / "docs" / "reference.md"
CLASSES = ("RArg", "RModelStage", "TLindeBuzoGray", "TGaussianMixture")


def test_stub_docstrings_are_the_modules():
    text = STUB_FILE.read_text()
    assert stub_docstrings.rewrite(text, kovenda) == text, (
        "the stub's docstrings differ from the module's: run "
        "PYTHONPATH=build/src /usr/bin/python3 scripts/stub_docstrings.py")


def test_stub_docstring_check_sees_a_changed_text():
    # The check compares texts, not just their presence: a stub docstring edited by hand differs.
    text = STUB_FILE.read_text()
    edited = text.replace("The Euclidean distance of two points", "The distance of two points", 1)
    assert edited != text
    assert stub_docstrings.rewrite(edited, kovenda) == text


def parameters(function):
    """The names of a pybind11 function's parameters, self left out, from its signature line."""
    signature = function.__doc__.split("\n", 1)[0]
    inside = signature[signature.index("(") + 1:signature.rindex(") ->")]
    return [name for name in re.findall(r"(\w+): ", inside) if name != "self"]


def public_callables():
    for name in dir(kovenda):
        obj = getattr(kovenda, name)
        if name.startswith("_") or isinstance(obj, type) or not callable(obj):
            continue
        yield name, obj
    for cls in CLASSES:
        for name, obj in vars(getattr(kovenda, cls)).items():
            if not name.startswith("_") and callable(obj):
                yield name, obj


@pytest.mark.parametrize("name, function", list(public_callables()), ids=lambda v: v if isinstance(v, str) else "")
def test_reference_shows_every_call_with_its_arguments(name, function):
    calls = re.findall(rf"[.`]{name}\(([^)]*)\)", REFERENCE.read_text())
    assert calls, f"docs/reference.md does not show {name}(...)"
    for call in calls:
        if ":" in call:  # a signature as the module prints it: the very names
            assert [n for n in re.findall(r"(\w+): ", call) if n != "self"] == parameters(function), call
        else:  # a call written out: as many arguments
            assert len([a for a in call.split(",") if a.strip()]) == len(parameters(function)), call


@pytest.mark.parametrize("cls", ["RArg", "RModelStage"])
def test_reference_names_every_field(cls):
    text = REFERENCE.read_text()
    fields = [name for name, v in vars(getattr(kovenda, cls)).items() if isinstance(v, property)]
    assert fields
    for field in fields:
        assert f"`{field}`" in text, (cls, field)
