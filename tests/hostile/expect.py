"""What kovenda must do with a given input: the refusals decided for out-of-limit input, and the
properties every accepted result has. Used by the table and by the generated cases alike.

An expectation is checked against a harness.Outcome by ``check``:
    Raises(type, fragment)  the call raised that exception, its message holding the fragment;
    Refusal()               the quantiser's refusal: the record of a refused call and the two lines;
    Returns(test)           the call returned and test(value, outcome) holds (it asserts);
    OneOf(a, b, ...)        any of them.
"""
from __future__ import annotations

import math
import struct

import harness

LSMALL = -0.5e10
ASSIGN_LIMIT = 1e10
MIN_SPREAD = 1e-7


# ---------------------------------------------------------------- expectations

class Raises:
    def __init__(self, exc_type: str, fragment: str):
        self.exc_type, self.fragment = exc_type, fragment

    def matches(self, o) -> str | None:
        if o.kind != "raised":
            return f"expected {self.exc_type} ({self.fragment!r})"
        if o.exc_type != self.exc_type or self.fragment not in o.message:
            return f"expected {self.exc_type} with {self.fragment!r}"
        return None

    def __repr__(self):
        return f"Raises({self.exc_type}, {self.fragment!r})"


class Returns:
    def __init__(self, test=None, stdout: str = ""):
        self.test, self.stdout = test, stdout

    def matches(self, o) -> str | None:
        if o.kind != "value":
            return "expected a result"
        if self.stdout is not None and o.stdout != self.stdout:
            return f"expected {self.stdout!r} on standard output"
        if self.test is not None:
            try:
                self.test(o.value, o)
            except AssertionError as e:
                return f"result fails its check: {e}"
        return None

    def __repr__(self):
        return "Returns(...)"


def Refusal():
    """The quantiser's refusal: Flag false, Cls 0, every list empty, the two lines printed."""
    def test(v, o):
        assert v["__record__"] == "RModelStage" and v["Flag"] is False and v["Cls"] == 0, v
        assert v["Mean"] == [] and v["Var"] == [] and v["lnVar"] == [] and v["lnGaussPrb"] == [], v
    return Returns(test, stdout=harness.REFUSAL_LINES)


class OneOf:
    def __init__(self, *options):
        self.options = options

    def matches(self, o) -> str | None:
        errors = [opt.matches(o) for opt in self.options]
        return None if any(e is None for e in errors) else " / ".join(errors)

    def __repr__(self):
        return f"OneOf{self.options!r}"


def check(outcome, expectation) -> None:
    harness.require_clean(outcome)
    error = expectation.matches(outcome)
    assert error is None, f"{error}; the case {outcome.describe()}"


# ---------------------------------------------------------------- helpers on values

def same(a, b) -> bool:
    """Equal bit for bit, NaN and the sign of zero included, through nested lists."""
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (a != a and b != b)
    return type(a) is type(b) and a == b


def c_log(v: float) -> float:
    """The C library's log: -inf at 0, NaN below 0 and at NaN."""
    if v != v or v < 0:
        return math.nan
    if v == 0:
        return -math.inf
    return math.log(v)


def moderate(rows) -> bool:
    """Finite values of magnitude at most 1e8: no distance between such rows of up to a few
    dimensions reaches the 1e10 assignment limit, and no square overflows."""
    return all(isinstance(x, float) and math.isfinite(x) and abs(x) <= 1e8 for r in rows for x in r)


def first_short_row(rows) -> int | None:
    if not rows:
        return None
    for i, r in enumerate(rows[1:], 1):
        if len(r) < len(rows[0]):
            return i
    return None


def distance(a, b, size) -> float:
    if size <= 0:
        return 0.0
    s = 0.0
    for i in range(size):
        t = a[i] - b[i]
        s += t * t
    return math.sqrt(s)


def row_refusal(rows):
    i = first_short_row(rows)
    return None if i is None else Raises("ValueError", f"row {i} has")


NO_CENTROID = Raises("ValueError", "row 0 has no centroid at a distance below 1e10")


# ---------------------------------------------------------------- results

def check_codebook(v, *, dim: int, max_cls: int, rows: list, flag: bool | None = False) -> None:
    """A model made by the k-means re-estimation: aligned lists, log spreads and weights as stated,
    the widest spread where indexCmp says."""
    assert v["__record__"] == "RModelStage", v
    if flag is not None:
        assert v["Flag"] is flag, v["Flag"]
    cls = v["Cls"]
    assert 1 <= cls <= max_cls, (cls, max_cls)
    for name in ("Mean", "Var", "lnVar"):
        assert len(v[name]) == cls and all(len(r) == dim for r in v[name]), (name, v[name])
    assert len(v["lnGaussPrb"]) == cls, v["lnGaussPrb"]
    for c in range(cls):
        for k in range(dim):
            assert same(v["lnVar"][c][k], c_log(v["Var"][c][k])), (c, k, v["Var"][c][k], v["lnVar"][c][k])
    weights = [math.exp(w) for w in v["lnGaussPrb"] if w == w]
    assert len(weights) == cls and abs(sum(weights) - 1.0) < 1e-9, v["lnGaussPrb"]
    spreads = [(s, c, k) for c, row in enumerate(v["Var"]) for k, s in enumerate(row) if s == s and s > 0]
    if not spreads:
        assert (v["indexCmp"], v["indexCls"], v["maxVar"]) == (-1, -1, 0.0), v
    else:
        largest = max(s for s, _, _ in spreads)
        first = next((c, k) for s, c, k in spreads if s == largest)
        assert same(v["maxVar"], math.sqrt(largest)), (v["maxVar"], largest)
        assert v["indexCmp"] == first[1], (v["indexCmp"], first)
        assert 0 <= v["indexCls"] < max_cls, v["indexCls"]
    if moderate(rows):
        lo = [min(r[k] for r in rows) for k in range(dim)]
        hi = [max(r[k] for r in rows) for k in range(dim)]
        for c in range(cls):
            if v["lnGaussPrb"][c] == -math.inf:  # a kept cluster without members
                assert all(x != x for x in v["Mean"][c]), v["Mean"][c]
                continue
            for k in range(dim):
                slack = 1e-9 * max(1.0, abs(lo[k]), abs(hi[k]))
                assert lo[k] - slack <= v["Mean"][c][k] <= hi[k] + slack, (c, k, v["Mean"][c][k], lo[k], hi[k])


def column_means(rows) -> list:
    dim = len(rows[0])
    means = []
    for k in range(dim):
        s = 0.0
        for r in rows:
            s += r[k]
        means.append(s / len(rows))
    return means


# ---------------------------------------------------------------- what each method must do

def evkl_distance(p1, p2, size):
    try:
        a, b = float(p1), float(p2)
    except (OverflowError, TypeError, ValueError):
        return Raises("TypeError", "incompatible function arguments")
    if isinstance(p1, str) or isinstance(p2, str) or not isinstance(size, int) or not -2**31 <= size < 2**31:
        return Raises("TypeError", "incompatible function arguments")
    if size > 1:
        return Raises("ValueError", "size must be at most 1")
    d = a - b
    want = 0.0 if size <= 0 else math.sqrt(d * d)
    return Returns(lambda v, o: _same_or_fail(v, want))


def _same_or_fail(v, want):
    assert same(v, want), (v, want)


def random_init_point(rows, n):
    if n < 0:
        return Raises("ValueError", "negative")
    if not rows:
        return Raises("ValueError", "the data hold no rows")
    if n == 0:
        return Raises("ValueError", "NCls must be at least 1")
    if n > len(rows):
        return Raises("ValueError", "exceeds the number of rows")
    if (r := row_refusal(rows)) is not None:
        return r

    def test(v, o):
        assert v["Cls"] == 0 and v["Flag"] is False and v["Var"] == [] and v["lnVar"] == [] and v["lnGaussPrb"] == []
        assert len(v["Mean"]) == n, v["Mean"]
        pool = list(rows)
        for drawn in v["Mean"]:  # every centroid a distinct data row, taken whole
            k = next((i for i, r in enumerate(pool) if same(r, drawn)), None)
            assert k is not None, (drawn, rows)
            pool.pop(k)
    return Returns(test)


def k_mean_general(rows, m):
    cls, mean = m["Cls"], m["Mean"]
    if cls < 0:
        return Raises("ValueError", "negative")
    if not rows:
        return Raises("ValueError", "the data hold no rows")
    if cls < 1:
        return Raises("ValueError", "Cls must be at least 1")
    if len(mean) < cls:
        return Raises("ValueError", f"Mean holds {len(mean)} rows, fewer than Cls")
    dim = len(rows[0])
    for j in range(cls):
        if len(mean[j]) < dim:
            return Raises("ValueError", f"Mean row {j} has")
    if (r := row_refusal(rows)) is not None:
        return r
    if not any(distance(mean[j], rows[0], dim) < ASSIGN_LIMIT for j in range(cls)):
        return NO_CENTROID
    accepted = Returns(lambda v, o: check_codebook(v, dim=dim, max_cls=cls, rows=rows))
    if moderate(rows):
        return accepted
    return OneOf(accepted, NO_CENTROID)


def quantiser_refusal(rows, n):
    """What LindeBuzoGray_N (and so EM_Alg) gives before building anything, or None."""
    if (r := row_refusal(rows)) is not None:
        return r
    if n < 1 or len(rows) // n < 12:
        return Refusal()
    if n >= 2 and len(rows[0]) == 0:
        return Raises("ValueError", "the rows hold no values")
    return None


def linde_buzo_gray(rows, n):
    if (r := quantiser_refusal(rows, n)) is not None:
        return r
    dim = len(rows[0])
    if n == 1:
        want = column_means(rows)

        def one(v, o):
            assert v["Flag"] is True and v["Cls"] == 1 and same(v["Mean"], [want]), v
            assert v["Var"] == [] and v["lnVar"] == [] and v["lnGaussPrb"] == [], v
            assert (v["indexCmp"], v["indexCls"], v["maxVar"]) == (0, 0, 0.0), v
        return Returns(one)

    def grown(v, o):
        check_codebook(v, dim=dim, max_cls=n + 1, rows=rows, flag=None)
        if v["Flag"]:
            assert v["Cls"] in (n, n + 1), v["Cls"]
        else:  # growth stalled: the codebook reached, short of the count asked for
            assert v["Cls"] < n, v["Cls"]
    accepted = Returns(grown)
    return accepted if moderate(rows) else OneOf(accepted, NO_CENTROID)


def em_alg(rows, n):
    if (r := quantiser_refusal(rows, n)) is not None:
        return r
    dim = len(rows[0])

    def trained(v, o):
        assert v["__record__"] == "RModelStage", v
        assert (v["Flag"], v["indexCmp"], v["indexCls"], v["maxVar"]) == (False, 0, 0, 0.0), v
        cls = v["Cls"]
        assert 0 <= cls <= max(n + 1, 1), cls
        assert len(v["lnGaussPrb"]) == cls, v
        for name in ("Mean", "Var", "lnVar"):
            assert len(v[name]) == cls and all(len(r) == dim for r in v[name]), (name, v[name])
        for c in range(cls):
            for k in range(dim):
                assert v["Var"][c][k] > MIN_SPREAD, v["Var"][c]
                assert same(v["lnVar"][c][k], c_log(v["Var"][c][k])), (v["Var"][c], v["lnVar"][c])
        if moderate(rows):
            assert all(math.isfinite(w) and w <= 1e-9 for w in v["lnGaussPrb"]), v["lnGaussPrb"]
            assert all(math.isfinite(x) for r in v["Mean"] for x in r), v["Mean"]
    accepted = Returns(trained)
    return accepted if moderate(rows) or n == 1 else OneOf(accepted, NO_CENTROID)


def _f32(x: float) -> float:
    if x != x or abs(x) == math.inf:
        return x
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def l_add(x: float, y: float) -> float:
    """Log-addition as the mixture does it, single-precision steps included."""
    if x < y:
        x, y = y, _f32(x)
    diff = _f32(y - x)
    if diff < -30.0:
        return -1e10 if x < LSMALL else x
    z = _f32(math.exp(diff)) if diff == diff else diff
    return x + math.log1p(z) if z == z else math.nan


def reference_likelihood(rows, m) -> float:
    """ln of the summed mixture densities of all rows, accumulated as the operation states."""
    dim = len(rows[0]) if rows else 0
    total = LSMALL
    for x in rows:
        row_total = LSMALL
        for j in range(m["Cls"]):
            s = 0.0
            for k in range(dim):
                try:
                    par = (m["Mean"][j][k] - x[k]) / m["Var"][j][k]
                except ZeroDivisionError:
                    diff = m["Mean"][j][k] - x[k]
                    par = math.nan if diff == 0 or diff != diff else math.copysign(math.inf, diff) * math.copysign(
                        1.0, m["Var"][j][k])
                s = s - (par * par * 0.5 + m["lnVar"][j][k])
            s = s + m["lnGaussPrb"][j]
            row_total = l_add(row_total, s)
        total = l_add(total, row_total)
    return total


def close(a: float, b: float) -> bool:
    if a != a or b != b:
        return a != a and b != b
    if math.isinf(a) or math.isinf(b):
        return a == b
    return abs(a - b) <= 1e-4 + 1e-9 * abs(b)


def likelihood(rows, m):
    cls = m["Cls"]
    if cls < 0:
        return Raises("ValueError", "Cls is negative")
    if (r := row_refusal(rows)) is not None:
        return r
    if len(m["lnGaussPrb"]) < cls:
        return Raises("ValueError", f"lnGaussPrb holds {len(m['lnGaussPrb'])} entries, fewer than Cls")
    dim = len(rows[0]) if rows else 0
    for name in ("Mean", "Var", "lnVar"):
        if len(m[name]) < cls:
            return Raises("ValueError", f"{name} holds {len(m[name])} rows, fewer than Cls")
        if rows:
            for j in range(cls):
                if len(m[name][j]) < dim:
                    return Raises("ValueError", f"{name} row {j} has")
    if not rows:
        return Returns(lambda v, o: _same_or_fail(v, LSMALL))
    want = reference_likelihood(rows, m)

    def test(v, o):
        assert isinstance(v, float) and close(v, want), (v, want)
    return Returns(test)


# ---------------------------------------------------------------- attribute setters

INT_ATTRS = {"indexCmp", "indexCls", "Cls"}
FLOAT_ATTRS = {"maxVar"}
LIST_ATTRS = {("RArg", "Mean"), ("RArg", "Var"), ("RModelStage", "lnGaussPrb")}
ROWS_ATTRS = {("RModelStage", "Mean"), ("RModelStage", "Var"), ("RModelStage", "lnVar")}


def _as_float(x):
    """The float a number converts to, or None when it does not convert."""
    if isinstance(x, bool):
        return float(x)
    if isinstance(x, int):
        try:
            return float(x)
        except OverflowError:
            return None
    if isinstance(x, float):
        return x
    return None


def setter(record: str, attr: str, value):
    """Writing `value` to record.attr and reading it back."""
    refused = Raises("TypeError", "incompatible function arguments")
    if attr in INT_ATTRS:
        ok = isinstance(value, int) and -2**31 <= value < 2**31
        return Returns(lambda v, o: _same_or_fail(v, int(value))) if ok else refused
    if attr in FLOAT_ATTRS:
        f = _as_float(value)
        return refused if f is None else Returns(lambda v, o: _same_or_fail(v, f))
    if attr == "Flag":
        if value is None or isinstance(value, (bool, int, float)):
            return Returns(lambda v, o: _same_or_fail(v, bool(value)))
        return refused
    if (record, attr) in LIST_ATTRS:
        if isinstance(value, (list, tuple)):
            floats = [_as_float(x) for x in value]
            if all(f is not None for f in floats):
                return Returns(lambda v, o: _same_or_fail(v, floats))
        return refused
    if (record, attr) in ROWS_ATTRS:
        if isinstance(value, (list, tuple)) and all(isinstance(r, (list, tuple)) for r in value):
            rows = [[_as_float(x) for x in r] for r in value]
            if all(f is not None for r in rows for f in r):
                return Returns(lambda v, o: _same_or_fail(v, rows))
        return refused
    raise KeyError((record, attr))
