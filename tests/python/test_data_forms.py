"""The data argument: every accepted form gives the same results as the plain list of lists; refused forms
raise TypeError; rows are measured against row 0."""
import array
import decimal
import fractions
import re

import numpy as np
import pytest

import kovenda
from helpers import blobs, make_model, ramp, seed_rand, snapshot

ROWS, _ = blobs(per_blob=20, seed=21)  # 40 rows, 2-D
INT_ROWS = [[int(round(10 * v)) for v in r] for r in ROWS]
F32 = np.array(ROWS, dtype=np.float32)


def _strided_rows():
    big = np.full((2 * len(ROWS), 2), np.nan)
    big[::2] = ROWS
    return big[::2]


def _strided_columns():
    big = np.full((len(ROWS), 5), np.nan)
    big[:, ::2] = np.array(ROWS)[:, [0, 1, 0]]
    return big[:, :4:2]


def _memoryview():
    flat = array.array("d", [v for r in ROWS for v in r])
    return memoryview(flat).cast("B").cast("d", [len(ROWS), 2])


# name -> (the data as a list of lists, the same data in another form)
FORMS = {
    "tuple of tuples": (ROWS, tuple(tuple(r) for r in ROWS)),
    "list of tuples": (ROWS, [tuple(r) for r in ROWS]),
    "list of numpy rows": (ROWS, [np.array(r) for r in ROWS]),
    "numpy float64": (ROWS, np.array(ROWS)),
    "numpy float32": (F32.astype(float).tolist(), F32),
    "numpy int64": (INT_ROWS, np.array(INT_ROWS, dtype=np.int64)),
    "numpy int32": (INT_ROWS, np.array(INT_ROWS, dtype=np.int32)),
    "numpy int16": (INT_ROWS, np.array(INT_ROWS, dtype=np.int16)),
    "ints as list": ([[float(v) for v in r] for r in INT_ROWS], INT_ROWS),
    "numpy big-endian": (ROWS, np.array(ROWS, dtype=">f8")),
    "numpy strided rows": (ROWS, _strided_rows()),
    "numpy strided columns": (ROWS, _strided_columns()),
    "numpy reversed rows": (ROWS[::-1], np.array(ROWS)[::-1]),
    "numpy Fortran order": (ROWS, np.asfortranarray(np.array(ROWS))),
    "memoryview 2-D": (ROWS, _memoryview()),
}

_INIT = make_model(Cls=2, Mean=[[20.0, 20.0], [-20.0, -20.0]])
_MIX = make_model(Cls=2, Mean=[[5.0, 5.0], [0.0, 1.0]], Var=[[2.0, 3.0], [1.0, 0.5]],
                  lnVar=[[0.7, 1.1], [0.0, -0.69]], lnGaussPrb=[-0.4, -1.1])


def _random_init(data):
    seed_rand(99)
    return kovenda.TLindeBuzoGray().RandomInitPoint(data, 5)


OPERATIONS = {
    "LindeBuzoGray_N": lambda data: kovenda.TLindeBuzoGray().LindeBuzoGray_N(data, 3),
    "K_MeanGeneral": lambda data: kovenda.TLindeBuzoGray().K_MeanGeneral(data, _INIT),
    "RandomInitPoint": _random_init,
    "EM_Alg": lambda data: kovenda.TGaussianMixture().EM_Alg(data, 2),
    "Likelihood": lambda data: kovenda.TGaussianMixture().Likelihood(data, _MIX),
}


def _result(value):
    return snapshot(value) if isinstance(value, kovenda.RModelStage) else repr(value)


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
@pytest.mark.parametrize("ref, alt", FORMS.values(), ids=FORMS.keys())
def test_form_gives_the_same_result_as_lists(op, ref, alt):
    assert _result(op(alt)) == _result(op(ref))


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_numbers_convertible_to_float(op):
    odd = [[fractions.Fraction(v).limit_denominator(10**6), decimal.Decimal(repr(v))] for v in (r[0] for r in ROWS)]
    plain = [[float(a), float(b)] for a, b in odd]
    assert _result(op(odd)) == _result(op(plain))


# Integers beyond 32 bits, most beyond 53 where float() rounds to nearest, ties to even: 2**53 + 1 becomes 2**53,
# 2**53 + 3 becomes 2**53 + 4, 2**63 - 1 becomes 2**63.
BIG_INTS = [2**32 + 1, -(2**40) - 3, 2**53 + 1, 2**53 + 3, -(2**53) - 1, 2**62 + 2**9 + 1, 2**63 - 1, -(2**63)]
INT64_FORMS = {
    "numpy int64": lambda v: np.array([[v, 1]], dtype=np.int64),
    "numpy longlong": lambda v: np.array([[v, 1]], dtype=np.longlong),
    "numpy int64 strided": lambda v: np.array([[v, 0, 1]], dtype=np.int64)[:, ::2],
    "list of numpy int64 rows": lambda v: [np.array([v, 1], dtype=np.int64)],
    "list of ints": lambda v: [[v, 1]],
}


@pytest.mark.parametrize("form", INT64_FORMS.values(), ids=INT64_FORMS.keys())
@pytest.mark.parametrize("value", BIG_INTS, ids=[hex(v) for v in BIG_INTS])
def test_int64_beyond_32_bits_converts_as_float(form, value):
    drawn = kovenda.TLindeBuzoGray().RandomInitPoint(form(value), 1).Mean
    assert drawn == [[float(value), 1.0]]


def test_array_is_read_during_the_call_only():
    arr = np.array(ROWS)
    m = kovenda.TLindeBuzoGray().LindeBuzoGray_N(arr, 2)
    before = snapshot(m)
    arr[:] = 0.0
    assert snapshot(m) == before
    assert snapshot(kovenda.TLindeBuzoGray().LindeBuzoGray_N(ROWS, 2)) == before


REFUSED_DATA = {
    "str": "abc",
    "bytes": b"abc",
    "rows of str": ["ab", "cd"],
    "rows of bytes": [b"ab", b"cd"],
    "generator": ([float(i), 0.0] for i in range(30)),
    "rows as generators": [(x for x in [1.0, 2.0]) for _ in range(30)],
    "None": None,
    "number": 5.0,
    "flat list": [1.0, 2.0, 3.0],
    "None in a row": [[1.0, None]] * 30,
    "numeric str in a row": [[1.0, "2.0"]] * 30,
    "complex in a row": [[1.0, 1j]] * 30,
    "dict": {0: [1.0]},
    "set of rows": {(1.0, 2.0)},
    "numpy 1-D": np.arange(30.0),
    "numpy 3-D": np.zeros((30, 2, 2)),
}


@pytest.mark.parametrize("data", REFUSED_DATA.values(), ids=REFUSED_DATA.keys())
@pytest.mark.parametrize("call", [
    lambda d: kovenda.TLindeBuzoGray().LindeBuzoGray_N(d, 1),
    lambda d: kovenda.TLindeBuzoGray().RandomInitPoint(d, 1),
    lambda d: kovenda.TLindeBuzoGray().K_MeanGeneral(d, make_model(Cls=1, Mean=[[0.0, 0.0]])),
    lambda d: kovenda.TGaussianMixture().EM_Alg(d, 1),
    lambda d: kovenda.TGaussianMixture().Likelihood(d, _MIX),
], ids=["LindeBuzoGray_N", "RandomInitPoint", "K_MeanGeneral", "EM_Alg", "Likelihood"])
def test_refused_data(capfd, call, data):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(data)
    assert capfd.readouterr().out == ""


# Rows 3 and 7 are shorter than row 0: the first of them is named.
SHORT = [r if i not in (3, 7) else r[:1] for i, r in enumerate(ramp(36, 3))]
# name -> (data, the row named): the last row is measured too, empty or not.
SHORT_DATA = {
    "rows 3 and 7": (SHORT, 3),
    "the last row": (ramp(36, 3)[:35] + [ramp(36, 3)[35][:2]], 35),
    "the last row empty": (ramp(36, 3)[:35] + [[]], 35),
}
SHORT_CALLS = {
    "LindeBuzoGray_N": lambda d: kovenda.TLindeBuzoGray().LindeBuzoGray_N(d, 2),
    "LindeBuzoGray_N one cluster": lambda d: kovenda.TLindeBuzoGray().LindeBuzoGray_N(d, 1),
    "RandomInitPoint": lambda d: kovenda.TLindeBuzoGray().RandomInitPoint(d, 2),
    "K_MeanGeneral": lambda d: kovenda.TLindeBuzoGray().K_MeanGeneral(d, make_model(Cls=1, Mean=[[0.0] * 3])),
    "EM_Alg": lambda d: kovenda.TGaussianMixture().EM_Alg(d, 2),
    "Likelihood": lambda d: kovenda.TGaussianMixture().Likelihood(
        d, make_model(Cls=1, Mean=[[0.0] * 3], Var=[[1.0] * 3], lnVar=[[0.0] * 3], lnGaussPrb=[0.0])),
}


@pytest.mark.parametrize("call", SHORT_CALLS.values(), ids=SHORT_CALLS.keys())
@pytest.mark.parametrize("data, row", SHORT_DATA.values(), ids=SHORT_DATA.keys())
def test_row_shorter_than_row_zero_is_named(capfd, call, data, row):
    with pytest.raises(ValueError, match=rf"\brow {row}\b"):
        call(data)
    assert capfd.readouterr().out == ""


LONGER_CALLS = {k: v for k, v in OPERATIONS.items() if k != "RandomInitPoint"}


@pytest.mark.parametrize("op", LONGER_CALLS.values(), ids=LONGER_CALLS.keys())
def test_rows_longer_than_row_zero_count_on_their_first_values(op):
    longer = [r + [1e6 * i] * (i % 3) for i, r in enumerate(ROWS)]
    assert _result(op(longer)) == _result(op(ROWS))


# Refused data get one sentence on what was expected and what was given, after pybind11's first words.
CLEAR = {
    "numpy 1-D": (np.arange(5.0), "data must be a 2-D array or a sequence of rows; got a 1-D numpy array of shape (5,)"),
    "numpy 3-D": (np.zeros((30, 2, 2)), "got a 3-D numpy array of shape (30, 2, 2)"),
    "flat list": ([1.0, 2.0, 3.0], "got a flat sequence of numbers (row 0 is a float, not a row)"),
    "number": (5.0, "data must be a 2-D array or a sequence of rows; got a float"),
    "None": (None, "got None"),
    "str": ("abc", "got a str"),
    "rows of str": (["ab", "cd"], "row 0 is a str, not a sequence of numbers"),
    "None in a row": ([[1.0, 2.0], [1.0, None]], "data row 1, column 1 holds None, not a number"),
    "complex in a row": ([[1.0, 1j]], "data row 0, column 1 holds a complex number; only real numbers are accepted"),
    "numpy complex128": (np.ones((30, 2), dtype=complex), "data row 0, column 0 holds a complex number"),
    "numpy complex64": (np.ones((30, 2), dtype=np.complex64), "data row 0, column 0 holds a complex number"),
    "numpy complex scalars in lists": ([[1.0, np.complex64(2)]], "data row 0, column 1 holds a complex number"),
}


@pytest.mark.parametrize("data, sentence", CLEAR.values(), ids=CLEAR.keys())
def test_refused_data_are_named_in_one_short_sentence(data, sentence):
    with pytest.raises(TypeError) as info:
        kovenda.TGaussianMixture().EM_Alg(data, 1)
    message = str(info.value)
    assert message.startswith("EM_Alg(): incompatible function arguments: ") and sentence in message
    assert len(message) < 200 and "\n" not in message


# Data of 2**31 rows or columns or more are refused before they are read (views of one row or value
# repeated, which cost no memory); 2**31 - 1 rows are taken (the call then stops at its check of NCls).
class _TallRows:
    """A sequence of 2**31 rows of one value: refused from its length and its last row, before the rest."""

    def __len__(self):
        return 2**31

    def __getitem__(self, i):
        if not 0 <= i < 2**31:
            raise IndexError(i)
        return [0.0]


def _repeated(dtype, rows, cols):
    """`rows` times one row of `cols` zeros; a long row is one zero repeated (not readable in place)."""
    return np.broadcast_to(np.zeros((1, 1 if cols > 2 else cols), dtype=dtype), (rows, cols))


TOO_LARGE = {
    "float64, 2**31 rows": (lambda: _repeated(np.float64, 2**31, 2), "2147483648 rows"),
    "float32, 2**31 rows": (lambda: _repeated(np.float32, 2**31, 2), "2147483648 rows"),
    "float32, 2**32 rows": (lambda: _repeated(np.float32, 2**32, 1), "4294967296 rows"),
    "float64, 2**31 columns": (lambda: _repeated(np.float64, 1, 2**31), "2147483648 columns"),
    "float32, 2**31 columns": (lambda: _repeated(np.float32, 1, 2**31), "2147483648 columns"),
    "sequence of 2**31 rows": (_TallRows, "2147483648 rows"),
}


@pytest.mark.parametrize("data, extent", TOO_LARGE.values(), ids=TOO_LARGE.keys())
@pytest.mark.parametrize("name, call", [
    ("RandomInitPoint", lambda X: kovenda.TLindeBuzoGray().RandomInitPoint(X, 1)),
    ("KMeansStatistics", lambda X: kovenda.KMeansStatistics(ROWS, X, 0)),  # as the centres
    ("EM_Alg", lambda X: kovenda.TGaussianMixture().EM_Alg(X, 2)),
], ids=["RandomInitPoint", "KMeansStatistics centres", "EM_Alg"])
def test_data_of_2_31_rows_or_columns_are_refused(data, extent, name, call):
    with pytest.raises(ValueError) as info:
        call(data())
    assert str(info.value) == f"{name}(): the data hold {extent}; at most 2147483647 (2**31 - 1) are supported"


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_data_of_2_31_minus_1_rows_are_taken(dtype):
    with pytest.raises(ValueError, match="NCls must be at least 1"):
        kovenda.TLindeBuzoGray().RandomInitPoint(_repeated(dtype, 2**31 - 1, 2), 0)


# Each refused argument is named, with what it got, in one line after pybind11's first words.
@pytest.mark.parametrize("call, sentence", [
    (lambda: kovenda.TLindeBuzoGray().LindeBuzoGray_N(np.zeros((5000, 20)), 2.0),
     "LindeBuzoGray_N(): incompatible function arguments: NCls must be an int, got a float (2.0)"),
    (lambda: kovenda.TGaussianMixture().EM_Alg(ROWS, 2**31),
     "EM_Alg(): incompatible function arguments: NCls is out of the int range (-2147483648 to 2147483647): "
     "got 2147483648"),
    (lambda: kovenda.TGaussianMixture().Likelihood(ROWS, None),
     "Likelihood(): incompatible function arguments: rms must be a kovenda.RModelStage, got None"),
    (lambda: kovenda.EM_FromModel(ROWS, kovenda.RModelStage(), "0"),
     "EM_FromModel(): incompatible function arguments: reg_covar must be a float, got a str ('0')"),
    (lambda: kovenda.TLindeBuzoGray().EvklDistance(1.0, [2.0], 1),
     "EvklDistance(): incompatible function arguments: Point2 must be a float, got a list ([2.0])"),
], ids=["float count", "count beyond 32 bits", "None as the model", "str as a float", "list as a point"])
def test_refused_arguments_are_named_in_one_line(call, sentence):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == sentence


# A keyword or a missing argument: pybind11's own refusal, which names the function and the accepted
# signature with the argument names.
@pytest.mark.parametrize("call, head, signature", [
    (lambda lbg: lbg.LindeBuzoGray_N(ROWS, NCls=2), "LindeBuzoGray_N()",
     "(self: kovenda.TLindeBuzoGray, SeqCoff: list[list[float]], NCls: int, /) -> kovenda.RModelStage"),
    (lambda lbg: lbg.LindeBuzoGray_N(ROWS), "LindeBuzoGray_N()",
     "(self: kovenda.TLindeBuzoGray, SeqCoff: list[list[float]], NCls: int, /) -> kovenda.RModelStage"),
    (lambda lbg: kovenda.RowLikelihoods(ROWS), "RowLikelihoods()",
     "(SeqCoff: list[list[float]], rms: kovenda.RModelStage, /) -> numpy.ndarray[numpy.float64]"),
], ids=["keyword", "too few", "too few, module function"])
def test_keyword_or_missing_arguments_get_pybind11s_refusal(lbg, call, head, signature):
    with pytest.raises(TypeError) as info:
        call(lbg)
    assert str(info.value).startswith(head + ": incompatible function arguments") and signature in str(info.value)


@pytest.mark.parametrize("value", [np.array([1 + 0j]), [np.complex128(1.0)], [np.complex64(0.5)]],
                         ids=["numpy complex array", "complex128", "complex64"])
def test_complex_numbers_are_refused_by_record_fields(value):
    r = kovenda.RModelStage()
    with pytest.raises(TypeError, match="incompatible"):
        r.lnGaussPrb = value
    assert r.lnGaussPrb == []


@pytest.mark.parametrize("call", [
    lambda d: kovenda.TLindeBuzoGray().LindeBuzoGray_N(d, 2),
    lambda d: kovenda.TGaussianMixture().EM_Alg(d, 2),
    lambda d: kovenda.TLindeBuzoGray().K_MeanGeneral(d, make_model(Cls=1, Mean=[[0.0, 0.0]])),
], ids=["LindeBuzoGray_N", "EM_Alg", "K_MeanGeneral"])
@pytest.mark.parametrize("bad, named", [(np.nan, "NaN at row 7, column 1"), (np.inf, "inf at row 7, column 1"),
                                        (-np.inf, "-inf at row 7, column 1")])
def test_no_centroid_error_names_the_first_non_finite_value(call, bad, named):
    rows = [[1e300 * (i % 2), float(i)] for i in range(30)]  # rows 1e300 apart: no centroid below 1e10
    rows[7][1] = bad
    rows[9][0] = np.nan
    with pytest.raises(ValueError, match=r"has no centroid at a distance below 1e10.*; the data hold " + re.escape(named)):
        call(rows)


def test_no_centroid_error_of_finite_data_is_unchanged(lbg):
    with pytest.raises(ValueError) as info:
        lbg.K_MeanGeneral([[3e10], [0.0]], make_model(Cls=1, Mean=[[0.0]]))
    assert str(info.value) == "data: row 0 has no centroid at a distance below 1e10 (NaN or values too large)"
