"""The table of known hard cases: every method and every attribute setter, fed what a careless or
hostile caller could pass. Each case names its input and the outcome it must have. Cases marked
(regression) once crashed, hung or gave a wrong result.

A case is Case(id, code, expect, inputs, timeout): `code` runs in a child process (see harness.py)
and leaves the call's result in `result`; `expect` is an expectation of expect.py, or a function of
the outcome that returns one (for cases whose expectation depends on a record read back in the
child, left in `extra`).
"""
from __future__ import annotations

import dataclasses
import math

import expect as E

nan, inf = math.nan, math.inf


@dataclasses.dataclass
class Case:
    id: str
    code: str
    expect: object
    inputs: dict = dataclasses.field(default_factory=dict)
    timeout: float | None = None
    core: tuple | None = None   # (operation, rows, count, model fields): the fuzz target's seed


# ---------------------------------------------------------------- data sets

D24 = [[float(i), float((i * 7) % 5)] for i in range(24)]        # 24 rows, two dimensions, not all equal
D23 = D24[:23]
D12 = D24[:12]
D11 = D24[:11]
D60_1 = [[float((i * 13) % 29)] for i in range(60)]               # one dimension
EQUAL36 = [[1.0, 2.0] for _ in range(36)]                         # duplicate rows only
TWO_POINTS48 = [[0.0, 0.0] if i % 2 else [5.0, 5.0] for i in range(48)]  # two distinct rows
ZERO_COL24 = [[float(i), 0.0] for i in range(24)]                 # a dimension of 0.0 in every row
EMPTY_ROWS24 = [[] for _ in range(24)]                            # rows of length 0
NAN_FIRST24 = [[nan, 0.0]] + D24[1:]
NAN_LATER24 = D24[:5] + [[nan, 1.0]] + D24[6:]
INF24 = D24[:3] + [[inf, 1.0]] + D24[4:]
HUGE154_24 = [[1e154 * (1 + (i % 3)), float(i)] for i in range(24)]
FAR10_24 = [[0.0, 0.0]] + [[3e10, float(i)] for i in range(23)]
NEG_ZERO24 = [[-0.0, float(i % 4)] for i in range(24)]
SHORT_ROW = [[1.0, 2.0], [3.0, 4.0], [5.0]]
LONG_ROW = [[1.0], [2.0, 99.0], [3.0]]
MANY480 = [[float(i % 97), float((i * 31) % 89)] for i in range(480)]
# (regression, found by fuzzing) one dimension, mostly -25.0: the growth of 4 clusters falls back and
# climbs through the same codebooks in a cycle (2 -> 2 -> 1 -> 2 -> ...) and never ended.
CYCLE60 = ([[0.0]] + [[-25.0]] * 39 + [[6.5], [-25.0], [-25.0], [-19.25], [-25.0], [-13.0]] + [[-25.0]] * 11 +
           [[-23.5], [-23.25], [-23.5]])


FULL_MODEL = dict(Cls=2, lnGaussPrb=[math.log(0.5), math.log(0.5)], Mean=[[0.0, 0.0], [5.0, 5.0]],
                  Var=[[1.0, 2.0], [0.5, 0.25]], lnVar=[[0.0, math.log(2.0)], [math.log(0.5), math.log(0.25)]])


def with_fields(**changes):
    m = {k: (list(map(list, v)) if isinstance(v, list) and v and isinstance(v[0], list) else v)
         for k, v in FULL_MODEL.items()}
    m.update(changes)
    return m


def mix(fields: dict) -> str:
    return "model(" + ", ".join(f"{k}={v!r}" for k, v in fields.items()) + ")"


CASES: list[Case] = []


def add(id, code, expect, inputs=None, timeout=None, core=None):
    CASES.append(Case(id, code, expect, inputs or {}, timeout, core))


# ---------------------------------------------------------------- EvklDistance

for p1, p2, size in [(3.0, 1.5, 1), (3.0, 1.5, 0), (3.0, 1.5, -4), (3, 1, 1), (3.0, 1.5, 2), (0.0, 0.0, 2**31 - 1),
                     (1.0, 2.0, -2**31), (1.0, 2.0, 2**31), (1.0, 2.0, -2**31 - 1), (nan, 1.0, 1), (inf, inf, 1),
                     (inf, -inf, 1), (1e154, -1e154, 1), (-0.0, 0.0, 1), (1e-200, 0.0, 1), (2**1100, 0.0, 1),
                     (True, False, True), (1.0, 2.0, 1.0)]:
    add(f"EvklDistance({p1!r}, {p2!r}, {size!r})", f"result = LBG.EvklDistance({p1!r}, {p2!r}, {size!r})",
        E.evkl_distance(p1, p2, size))
add("EvklDistance with a keyword", "result = LBG.EvklDistance(1.0, 2.0, size=1)",
    E.Raises("TypeError", "incompatible function arguments"))
add("EvklDistance with a string", "result = LBG.EvklDistance('1', 2.0, 1)",
    E.Raises("TypeError", "incompatible function arguments"))

# ---------------------------------------------------------------- RandomInitPoint

for name, rows, n in [("empty data", [], 1), ("empty data, NCls 0", [], 0), ("NCls 0", [[1.0]], 0),
                      ("NCls -1", [[1.0]], -1), ("NCls -2**31", [[1.0]], -2**31),
                      ("NCls 2**31-1", [[1.0]], 2**31 - 1), ("NCls above the rows", [[1.0], [2.0]], 3),
                      ("a short row", SHORT_ROW, 2), ("a long row", LONG_ROW, 3), ("every row", D24, 24),
                      ("rows of length 0", [[], [], []], 3), ("duplicate rows", [[1.0], [1.0]], 2),
                      ("a single row", [[3.0, 4.0]], 1), ("NaN and inf rows", [[nan, inf], [-inf, -0.0]], 2),
                      ("one dimension", D60_1, 7)]:
    add(f"RandomInitPoint: {name}", f"result = LBG.RandomInitPoint({rows!r}, {n!r})", E.random_init_point(rows, n),
        core=("RandomInitPoint", rows, n, None))
add("RandomInitPoint: many rows, every one drawn", "result = len(LBG.RandomInitPoint(rows, len(rows)).Mean)",
    E.Returns(lambda v, o: E._same_or_fail(v, 20000)), {"rows": [[float(i)] for i in range(20000)]})
add("RandomInitPoint: a float count", "result = LBG.RandomInitPoint([[1.0]], 1.0)",
    E.Raises("TypeError", "incompatible function arguments"))
add("RandomInitPoint: a string as data", "result = LBG.RandomInitPoint('ab', 1)",
    E.Raises("TypeError", "incompatible function arguments"))

# ---------------------------------------------------------------- K_MeanGeneral

for name, rows, m in [
    ("empty data", [], {"Cls": 1, "Mean": [[0.0]]}),
    ("Cls 0", [[1.0]], {"Cls": 0, "Mean": [[0.0]]}),
    ("Cls -1", [[1.0]], {"Cls": -1, "Mean": [[0.0]]}),
    ("Cls -2**31", [[1.0]], {"Cls": -2**31, "Mean": []}),
    ("Cls 2**31-1", [[1.0]], {"Cls": 2**31 - 1, "Mean": [[0.0]]}),
    ("Cls above the Mean rows", D24, {"Cls": 3, "Mean": [[0.0, 0.0], [1.0, 1.0]]}),
    ("Cls below the Mean rows", D24, {"Cls": 1, "Mean": [[0.0, 0.0], [1.0, 1.0], [9.0, 9.0]]}),
    ("a Mean row shorter than the data", D24, {"Cls": 2, "Mean": [[0.0, 0.0], [1.0]]}),
    ("Mean rows longer than the data", D24, {"Cls": 2, "Mean": [[0.0, 0.0, 7.0], [9.0, 9.0, 7.0]]}),
    ("a short data row", SHORT_ROW, {"Cls": 1, "Mean": [[0.0, 0.0]]}),
    ("a long data row", LONG_ROW, {"Cls": 2, "Mean": [[0.0], [3.0]]}),
    ("rows of length 0", [[], [], [], [], []], {"Cls": 3, "Mean": [[], [], []]}),
    ("NaN in row 0", [[nan, 1.0], [1.0, 1.0]], {"Cls": 1, "Mean": [[0.0, 0.0]]}),
    ("NaN in a later row", [[1.0, 1.0], [nan, 1.0], [2.0, 2.0]], {"Cls": 1, "Mean": [[0.0, 0.0]]}),
    ("NaN centroids", D24, {"Cls": 2, "Mean": [[nan, 0.0], [0.0, nan]]}),
    ("row 0 farther than 1e10", [[0.0], [3e10]], {"Cls": 1, "Mean": [[3e10]]}),
    ("values near 1e154 on one centroid", [[1e154], [1e154]], {"Cls": 1, "Mean": [[1e154]]}),
    ("values near 1e154 far from the centroid", [[1e154], [-1e154]], {"Cls": 1, "Mean": [[0.0]]}),
    ("squares beyond the largest double", [[1e155], [1e155]], {"Cls": 1, "Mean": [[1e155]]}),
    ("inf data on an inf centroid", [[inf]], {"Cls": 1, "Mean": [[inf]]}),
    ("-0.0 everywhere", NEG_ZERO24, {"Cls": 2, "Mean": [[-0.0, 0.0], [-0.0, 3.0]]}),
    ("a single row, three centroids", [[3.0, 4.0]], {"Cls": 3, "Mean": [[0.0, 0.0], [3.0, 4.0], [9.0, 9.0]]}),
    ("duplicate rows, duplicate centroids", EQUAL36, {"Cls": 2, "Mean": [[1.0, 2.0], [1.0, 2.0]]}),
    ("one dimension", D60_1, {"Cls": 4, "Mean": [[0.0], [9.0], [18.0], [27.0]]}),
]:
    add(f"K_MeanGeneral: {name}", f"result = LBG.K_MeanGeneral({rows!r}, model(**{m!r}))", E.k_mean_general(rows, m),
        core=("K_MeanGeneral", rows, 0, m))
add("K_MeanGeneral: the record passed reads the same after the call",
    "m = model(Cls=2, Mean=[[0.0, 0.0], [9.0, 9.0]], Var=[[5.0]])\nbefore = fields(m)\n"
    f"LBG.K_MeanGeneral({D24!r}, m)\nresult = fields(m) == before",
    E.Returns(lambda v, o: E._same_or_fail(v, True)))
add("K_MeanGeneral: a model from RandomInitPoint with Cls left at 0",
    f"result = LBG.K_MeanGeneral({D24!r}, LBG.RandomInitPoint({D24!r}, 3))",
    E.Raises("ValueError", "Cls must be at least 1"))
add("K_MeanGeneral: a model from RandomInitPoint with Cls set",
    f"m = LBG.RandomInitPoint({D24!r}, 3)\nm.Cls = 3\nresult = LBG.K_MeanGeneral({D24!r}, m)",
    E.Returns(lambda v, o: E.check_codebook(v, dim=2, max_cls=3, rows=D24)))
add("K_MeanGeneral: None as the model", f"result = LBG.K_MeanGeneral({D24!r}, None)",
    E.Raises("TypeError", "incompatible function arguments"))
# (regression) thousands of centroids over a few rows: the ones without members are NaN, and pairing
# every centroid with every other in each of the 200 steps took minutes.
add("K_MeanGeneral: 5000 centroids over 3 rows (regression)",
    "m = model(Cls=5000, Mean=[[float(i), 0.0] for i in range(5000)])\n"
    "r = LBG.K_MeanGeneral([[0.5, 0.0], [7.0, 1.0], [4000.0, 2.0]], m)\n"
    "result = (r.Cls, sum(1 for w in r.lnGaussPrb if w > -inf))",
    E.Returns(lambda v, o: E._same_or_fail(v, [5000, 3])))
add("K_MeanGeneral: 3000 centroids over rows of length 0 (regression)",
    "m = model(Cls=3000, Mean=[[] for i in range(3000)])\nr = LBG.K_MeanGeneral([[] for i in range(5)], m)\n"
    "result = (r.Cls, r.lnGaussPrb[0], r.indexCmp)",
    E.Returns(lambda v, o: E._same_or_fail(v, [3000, 0.0, -1])))

# ---------------------------------------------------------------- LindeBuzoGray_N

for name, rows, n in [
    ("empty data", [], 1), ("empty data, NCls 0", [], 0), ("11 rows, NCls 1", D11, 1), ("12 rows, NCls 1", D12, 1),
    ("23 rows, NCls 2", D23, 2), ("24 rows, NCls 2", D24, 2), ("NCls 0", D24, 0), ("NCls -1", D24, -1),
    ("NCls -2**31", D24, -2**31), ("NCls 2**31-1", D24, 2**31 - 1), ("a short row", SHORT_ROW, 1),
    ("a short row in enough rows", D24 + [[1.0]], 2), ("a long row", D24[:-1] + [[1.0, 2.0, 3.0]], 2),
    ("rows of length 0, NCls 2", EMPTY_ROWS24, 2), ("rows of length 0, NCls 1", EMPTY_ROWS24[:12], 1),
    ("duplicate rows only", EQUAL36, 2), ("duplicate rows only, NCls 3", EQUAL36, 3),
    ("two distinct rows, NCls 3", TWO_POINTS48, 3), ("two distinct rows, NCls 4", TWO_POINTS48, 4),
    ("a dimension of zeros", ZERO_COL24, 2), ("NaN in row 0", NAN_FIRST24, 2), ("NaN in row 0, NCls 1", NAN_FIRST24, 1),
    ("NaN in a later row", NAN_LATER24, 2), ("inf in a row", INF24, 2), ("values near 1e154", HUGE154_24, 2),
    ("rows farther apart than 1e10", FAR10_24, 2), ("-0.0 values", NEG_ZERO24, 2), ("one dimension", D60_1, 5),
    ("40 clusters", MANY480, 40), ("growth through a cycle of codebooks (regression)", CYCLE60, 4),
]:
    add(f"LindeBuzoGray_N: {name}", f"result = LBG.LindeBuzoGray_N(rows, {n!r})", E.linde_buzo_gray(rows, n),
        {"rows": rows}, core=("LindeBuzoGray_N", rows, n, None))
add("LindeBuzoGray_N: growth through a cycle of codebooks stops short (regression)",
    "r = LBG.LindeBuzoGray_N(rows, 4)\nresult = [r.Flag, r.Cls < 4]", E.Returns(lambda v, o: E._same_or_fail(v, [False, True])),
    {"rows": CYCLE60})
add("LindeBuzoGray_N: a float count", f"result = LBG.LindeBuzoGray_N({D24!r}, 2.0)",
    E.Raises("TypeError", "incompatible function arguments"))

# ---------------------------------------------------------------- EM_Alg

for name, rows, n in [
    ("empty data", [], 2), ("empty data, NCls 1", [], 1), ("NCls 0", D24, 0), ("NCls -1", D24, -1),
    ("NCls 2**31-1", D24, 2**31 - 1), ("23 rows, NCls 2", D23, 2), ("NCls 1", D12, 1), ("NCls 2", D24, 2),
    ("a short row", SHORT_ROW, 2), ("a long row", D24[:-1] + [[1.0, 2.0, 3.0]], 2),
    ("rows of length 0, NCls 2", EMPTY_ROWS24, 2), ("rows of length 0, NCls 1", EMPTY_ROWS24[:12], 1),
    ("duplicate rows only", EQUAL36, 2), ("duplicate rows only, NCls 1", EQUAL36, 1),
    ("a dimension of zeros", ZERO_COL24, 2), ("NaN in row 0", NAN_FIRST24, 2), ("NaN in row 0, NCls 1", NAN_FIRST24, 1),
    ("inf in a row, NCls 1", INF24, 1), ("values near 1e154", HUGE154_24, 2), ("-0.0 values", NEG_ZERO24, 2),
    ("one dimension", D60_1, 3), ("two distinct rows, NCls 3", TWO_POINTS48, 3),
    ("growth through a cycle of codebooks (regression)", CYCLE60, 4),
]:
    add(f"EM_Alg: {name}", f"result = GM.EM_Alg(rows, {n!r})", E.em_alg(rows, n), {"rows": rows},
        core=("EM_Alg", rows, n, None))
def _one_component(v, o):
    means = E.column_means(D12)
    spreads = [math.sqrt(sum(r[k] * r[k] for r in D12) / 12 - means[k] ** 2) for k in range(2)]
    assert v["Cls"] == 1 and v["lnGaussPrb"] == [0.0] or abs(v["lnGaussPrb"][0]) < 1e-12, v
    assert all(abs(a - b) < 1e-9 for a, b in zip(v["Mean"][0] + v["Var"][0], means + spreads)), (v, means, spreads)


add("EM_Alg: one component is the data's mean and population spread", f"result = GM.EM_Alg({D12!r}, 1)",
    E.Returns(_one_component))
add("EM_Alg: every component removed by a dimension of zeros", f"result = GM.EM_Alg({ZERO_COL24!r}, 2)",
    E.Returns(lambda v, o: E._same_or_fail([v["Cls"], v["Mean"], v["lnGaussPrb"]], [0, [], []])))

# ---------------------------------------------------------------- Likelihood

for name, rows, m in [
    ("empty data, fresh model", [], {"Cls": 0, "lnGaussPrb": [], "Mean": [], "Var": [], "lnVar": []}),
    ("empty data, lists shorter than Cls", [], with_fields(Cls=3)),
    ("Cls -1", D24, with_fields(Cls=-1)),
    ("Cls -2**31", D24, with_fields(Cls=-2**31)),
    ("Cls 2**31-1", D24, with_fields(Cls=2**31 - 1)),
    ("Cls 0 over rows", D24[:3], with_fields(Cls=0)),
    ("Cls below the lists", D24, with_fields(Cls=1)),
    ("lnGaussPrb short", D24, with_fields(lnGaussPrb=[0.0])),
    ("Mean short", D24, with_fields(Mean=[[0.0, 0.0]])),
    ("Var short", D24, with_fields(Var=[])),
    ("lnVar short", D24, with_fields(lnVar=[[0.0, 0.0]])),
    ("a Mean row shorter than the data", D24, with_fields(Mean=[[0.0, 0.0], [5.0]])),
    ("a Var row shorter than the data", D24, with_fields(Var=[[1.0], [1.0, 1.0]])),
    ("an lnVar row of length 0", D24, with_fields(lnVar=[[0.0, 0.0], []])),
    ("a short data row", SHORT_ROW, with_fields()),
    ("a long data row", LONG_ROW + [[2.0, 3.0]], with_fields(Mean=[[0.0], [5.0]], Var=[[1.0], [2.0]],
                                                           lnVar=[[0.0], [math.log(2.0)]])),
    ("zero spreads", D24, with_fields(Var=[[0.0, 0.0], [0.0, 0.0]], lnVar=[[-inf, -inf], [-inf, -inf]])),
    ("zero spread on a matching value", [[0.0, 0.0]], with_fields(Var=[[0.0, 1.0], [1.0, 1.0]])),
    ("negative spreads", D24, with_fields(Var=[[-1.0, -2.0], [-0.5, -0.25]])),
    ("-0.0 spreads", D24[:2], with_fields(Var=[[-0.0, 1.0], [1.0, -0.0]])),
    ("NaN weights", D24, with_fields(lnGaussPrb=[nan, 0.0])),
    ("inf data", INF24, with_fields()),
    ("values near 1e154", HUGE154_24, with_fields()),
    ("tiny spreads", D24, with_fields(Var=[[1e-300, 1e-300], [1e-300, 1e-300]], lnVar=[[-690.0, -690.0]] * 2)),
    ("rows of length 0", [[], []], with_fields()),
    ("a single row", [[1.0, 2.0]], with_fields()),
]:
    add(f"Likelihood: {name}", f"result = GM.Likelihood({rows!r}, {mix(m)})", E.likelihood(rows, m),
        core=("Likelihood", rows, 0, m))
add("Likelihood: None as the model", f"result = GM.Likelihood({D24!r}, None)",
    E.Raises("TypeError", "incompatible function arguments"))
add("Likelihood: the record passed reads the same after the call",
    f"m = {mix(with_fields())}\nbefore = fields(m)\nGM.Likelihood({D24!r}, m)\nresult = fields(m) == before",
    E.Returns(lambda v, o: E._same_or_fail(v, True)))

# ---------------------------------------------------------------- records edited between calls

TRAIN = f"m = GM.EM_Alg({D60_1!r}, 2)\n"
for name, edit, rows in [
    ("Cls raised", "m.Cls = m.Cls + 3", D60_1), ("Cls lowered", "m.Cls = 1", D60_1), ("Cls negative", "m.Cls = -5", D60_1),
    ("Var emptied", "m.Var = []", D60_1), ("a Mean row emptied", "x = m.Mean; x[0] = []; m.Mean = x", D60_1),
    ("lnGaussPrb cut", "m.lnGaussPrb = m.lnGaussPrb[:1]", D60_1), ("data of another dimension", "pass", D24),
    ("spreads zeroed", "m.Var = [[0.0] for r in m.Var]", D60_1),
    ("spreads negated", "m.Var = [[-v for v in r] for r in m.Var]", D60_1),
]:
    add(f"Likelihood after editing an EM model: {name}",
        TRAIN + edit + f"\nextra = fields(m)\nresult = GM.Likelihood({rows!r}, m)",
        lambda o, rows=rows: E.likelihood(rows, o.extra))
KTRAIN = f"m = LBG.LindeBuzoGray_N({D24!r}, 2)\n"
for name, edit in [("Cls raised", "m.Cls = 7"), ("Cls zero", "m.Cls = 0"), ("Mean cut", "m.Mean = m.Mean[:1]"),
                   ("a centroid made NaN", "m.Mean = [[nan, nan]] + m.Mean[1:]"),
                   ("every centroid made NaN", "m.Mean = [[nan, nan] for r in m.Mean]"),
                   ("a centroid shortened", "m.Mean = [[1.0]] + m.Mean[1:]")]:
    add(f"K_MeanGeneral after editing a codebook: {name}",
        KTRAIN + edit + f"\nextra = fields(m)\nresult = LBG.K_MeanGeneral({D24!r}, m)",
        lambda o: E.k_mean_general(D24, o.extra))

# ---------------------------------------------------------------- attribute setters

SETTER_VALUES = [0, -1, 2**31 - 1, 2**31, -2**31, -2**31 - 1, True, 2.0, nan, -0.0, 1e154, 2**1100, None, "ab", b"ab",
                 [], [1, 2.5], (0.5, -1), [True], [nan, inf, -0.0], [[1, 2], [3]], [[]], ([1.0],), [[1.0], "ab"],
                 [2**1100], {"a": 1}]
for record, attrs in [("RArg", ["indexCmp", "indexCls", "maxVar", "Mean", "Var"]),
                      ("RModelStage", ["Flag", "Cls", "indexCmp", "indexCls", "maxVar", "lnGaussPrb", "Mean", "Var",
                                       "lnVar"])]:
    for attr in attrs:
        add(f"{record}.{attr} setter",
            f"results = []\nfor value in values:\n    r = {record}()\n    try:\n        r.{attr} = value\n"
            f"        results.append(('value', r.{attr}))\n    except Exception as e:\n"
            f"        results.append((type(e).__name__, str(e)))\nresult = results",
            lambda o, record=record, attr=attr: _SetterTable(record, attr),
            {"values": SETTER_VALUES})


class _SetterTable:
    """All values written to one attribute in one child: each must give what expect.setter says."""

    def __init__(self, record, attr):
        self.record, self.attr = record, attr

    def matches(self, o):
        if o.kind != "value" or len(o.value) != len(SETTER_VALUES):
            return "expected one outcome for each value"
        for value, (kind, got) in zip(SETTER_VALUES, o.value):
            want = E.setter(self.record, self.attr, value)
            if isinstance(want, E.Raises):
                if kind != want.exc_type or want.fragment not in got:
                    return f"{self.record}.{self.attr} = {value!r}: expected {want}, got {kind}: {got!r}"
            else:
                fake = type("O", (), {"kind": "value", "value": got, "stdout": ""})()
                if kind != "value" or want.matches(fake) is not None:
                    return f"{self.record}.{self.attr} = {value!r}: got {kind}: {got!r}"
        return None


# (regression) Type.__new__(Type) without __init__ gave an instance over raw memory: reading Cls gave
# garbage, writing Mean freed garbage pointers. Now __new__ makes the object whole.
for record, use, want in [("RArg", "r.Mean = [1.0]\nresult = r.Var", []), ("RModelStage", "r.Mean = [[1.0]]\nresult = r.Cls", 0),
                          ("TLindeBuzoGray", f"result = len(r.RandomInitPoint({D24!r}, 2).Mean)", 2),
                          ("TGaussianMixture", f"result = r.EM_Alg({D24!r}, 2).Cls >= 1", True)]:
    add(f"{record}.__new__ without __init__ (regression)", f"r = {record}.__new__({record})\n{use}",
        E.Returns(lambda v, o, want=want: E._same_or_fail(v, want)))
    # The base type's __new__ asked for the class: refused, no instance over raw memory.
    add(f"{record}: the base type's __new__ for the class", f"r = type({record}()).__mro__[1].__new__({record})\n{use}",
        E.Raises("TypeError", "only the base"))
add("RModelStage: a subclass whose __init__ skips the base's",
    "class S(RModelStage):\n    def __init__(self):\n        pass\nr = S()\nr.Mean = [[1.0]]\nresult = fields(r)",
    E.Returns(lambda v, o: E._same_or_fail([v["Cls"], v["Mean"], v["Var"]], [0, [[1.0]], []])))
add("TGaussianMixture: a subclass whose __init__ takes arguments",
    "class S(TGaussianMixture):\n    def __init__(self, n):\n        super().__init__()\n        self.n = n\n"
    f"result = S(2).EM_Alg({D24!r}, 2).Cls",
    E.Returns(lambda v, o: E._same_or_fail(v >= 1, True)))
add("RModelStage: __init__ called again keeps the record",
    "r = RModelStage()\nr.Mean = [[1.0] * 1000]\nr.__init__()\nr.__init__(5)\nresult = len(r.Mean[0])",
    E.Returns(lambda v, o: E._same_or_fail(v, 1000)))
add("RModelStage: a constructor keyword", "RModelStage(x=1)", E.Raises("TypeError", "incompatible constructor arguments"))
add("RModelStage: an unknown attribute", "r = RModelStage()\nr.other = 1", E.Raises("AttributeError", "other"))
add("RModelStage: a generator as Mean", "r = RModelStage()\nr.Mean = ([1.0] for _ in range(2))",
    E.Raises("TypeError", "incompatible function arguments"))
add("RModelStage: a constructor argument", "RModelStage(1)", E.Raises("TypeError", "incompatible"))
# (regression) a number whose conversion appends to the list being converted made the conversion endless.
add("RModelStage.lnGaussPrb: a __float__ that appends to its own list (regression)",
    "class Grow:\n    def __float__(self):\n        values.append(Grow())\n        return 1.0\n"
    "values = [Grow(), Grow()]\nr = RModelStage()\nr.lnGaussPrb = values\nresult = r.lnGaussPrb",
    E.Returns(lambda v, o: E._same_or_fail(v, [1.0, 1.0])))
add("RModelStage.lnGaussPrb: a __float__ that empties its own list",
    "class Shrink:\n    def __float__(self):\n        del values[:]\n        return 1.0\n"
    "values = [Shrink(), 2.0, 3.0]\nr = RModelStage()\nr.lnGaussPrb = values\nresult = r.lnGaussPrb",
    E.Returns(lambda v, o: E._same_or_fail(v, [1.0])))
add("LindeBuzoGray_N: a __float__ that empties the data row being read",
    "class Shrink:\n    def __float__(self):\n        del rows[0][:]\n        return 1.0\n"
    f"rows = [[Shrink(), 2.0]] + {D24[1:]!r}\nresult = LBG.LindeBuzoGray_N(rows, 2)",
    E.linde_buzo_gray([[1.0]] + D24[1:], 2))  # row 0 as read: [1.0], the later rows longer
add("LindeBuzoGray_N: a __float__ that empties the data",
    "class Shrink:\n    def __float__(self):\n        del rows[:]\n        return 1.0\n"
    f"rows = [[Shrink(), 2.0]] + {D24[1:]!r}\nresult = LBG.LindeBuzoGray_N(rows, 2)",
    E.Raises("TypeError", "incompatible function arguments"))
add("K_MeanGeneral: a sequence whose items fail", "class Bad:\n    def __len__(self): return 3\n"
    "    def __getitem__(self, i): raise RuntimeError('no')\nresult = LBG.K_MeanGeneral(Bad(), model(Cls=1, Mean=[[0.0]]))",
    E.Raises("TypeError", "incompatible function arguments"))
for length in ("2**40", "2**62", "sys.maxsize"):
    add(f"LindeBuzoGray_N: data whose __len__ claims {length} rows",
        f"import sys\nclass Liar:\n    def __len__(self):\n        return {length}\n    def __getitem__(self, i):\n"
        "        if i < 3:\n            return [1.0, 2.0]\n        raise IndexError(i)\n"
        "result = LBG.LindeBuzoGray_N(Liar(), 1)", E.Raises("TypeError", "incompatible function arguments"))
add("RModelStage.Mean: a row whose __len__ claims 2**40 values",
    "class Liar:\n    def __len__(self):\n        return 2**40\n    def __getitem__(self, i):\n"
    "        if i < 2:\n            return 1.0\n        raise IndexError(i)\nr = RModelStage()\nr.Mean = [Liar()]",
    E.Raises("TypeError", "incompatible function arguments"))
add("LindeBuzoGray_N: a long row 0 over many empty rows", "result = LBG.LindeBuzoGray_N([[0.5] * 100000] + [[]] * 100000, 1)",
    E.Raises("ValueError", "row 1 has"))
add("EM_Alg: a count whose __index__ raises", "class Bad:\n    def __index__(self): raise RuntimeError('no')\n"
    f"result = GM.EM_Alg({D24!r}, Bad())", E.Raises("TypeError", "incompatible function arguments"))

# ---------------------------------------------------------------- data from buffers (numpy arrays)

ARRAY_RUN = (f"m = {mix(with_fields())}\nout = []\n"
             "for data in (a, lists):\n"
             "    for call in (lambda d: LBG.LindeBuzoGray_N(d, 2), lambda d: GM.Likelihood(d, m)):\n"
             "        try:\n            out.append(fields(call(data)))\n"
             "        except Exception as e:\n            out.append([type(e).__name__, str(e)])\n"
             "result = out")


def _array_like_lists(v, o):
    """The array gives, call for call, what the same rows as lists give."""
    assert E.same(v[:2], v[2:]), v


for name, build in [("float64, C order", "np.array(rows)"), ("float64, Fortran order", "np.asfortranarray(rows)"),
                    ("float64, rows reversed", "np.array(rows)[::-1]"),
                    ("float64, every other column", "np.array([r + r for r in rows])[:, ::2]"),
                    ("float64, unaligned", "np.frombuffer(bytes(1) + np.array(rows).tobytes(), offset=1).reshape(24, 2)"),
                    ("float32", "np.array(rows, dtype=np.float32)"), ("int32", "np.array(rows).astype(np.int32)"),
                    ("float16", "np.array(rows, dtype=np.float16)"), ("bool", "np.array(rows) > 3"),
                    ("big-endian float64", "np.array(rows, dtype='>f8')"), ("0 columns", "np.zeros((24, 0))"),
                    ("0 rows", "np.zeros((0, 2))"), ("broadcast rows", "np.broadcast_to(np.array(rows[0]), (24, 2))"),
                    ("NaN and inf", "np.array([[nan, inf]] + rows[1:])")]:
    add(f"LindeBuzoGray_N and Likelihood on a numpy array: {name}",
        f"a = {build}\nlists = a.tolist()\n" + ARRAY_RUN,
        E.Returns(_array_like_lists, stdout=None), {"rows": D24})
add("LindeBuzoGray_N on a 1-D numpy array", "result = LBG.LindeBuzoGray_N(np.array(rows).ravel(), 2)",
    E.Raises("TypeError", "incompatible function arguments"), {"rows": D24})

# ---------------------------------------------------------------- pickling, copying and the base type

EDGE_MODEL = ("model(Flag=True, Cls=-2**31, indexCmp=2**31 - 1, maxVar=nan, lnGaussPrb=[nan, -0.0, inf, -inf],\n"
              "      Mean=[[nan, 1.0], [], [-0.0]], Var=[[]], lnVar=[[inf]])\n")
for protocol in range(6):
    # (regression) protocols 0 and 1 went through copyreg to the records' base type and aborted.
    add(f"RModelStage: pickle protocol {protocol} round trip (regression for 0 and 1)",
        "import pickle\nm = " + EDGE_MODEL + f"r = pickle.loads(pickle.dumps(m, {protocol}))\n"
        "result = r.__getstate__() == m.__getstate__() and type(r) is RModelStage",
        E.Returns(lambda v, o: E._same_or_fail(v, True)))
    add(f"RArg: pickle protocol {protocol} round trip",
        "import pickle\na = RArg()\na.maxVar = nan\na.Mean = [-0.0, inf]\n"
        f"r = pickle.loads(pickle.dumps(a, {protocol}))\nresult = r.__getstate__() == a.__getstate__()",
        E.Returns(lambda v, o: E._same_or_fail(v, True)))
for tool in ("TLindeBuzoGray", "TGaussianMixture"):
    for protocol in (0, 1, 2):
        add(f"{tool}: pickle protocol {protocol} refused (regression for 0 and 1)",
            f"import pickle\nresult = pickle.dumps({tool}(), {protocol})", E.Raises("TypeError", ""))
add("RModelStage: copy and deepcopy", "import copy\nm = " + EDGE_MODEL +
    "result = [copy.copy(m).__getstate__() == m.__getstate__(), copy.deepcopy(m).__getstate__() == m.__getstate__()]",
    E.Returns(lambda v, o: E._same_or_fail(v, [True, True])))
# (regression) calling pybind11's base type of the records threw a C++ exception out of tp_new: abort.
for record in ("RModelStage", "RArg", "TLindeBuzoGray", "TGaussianMixture"):
    add(f"{record}: the base type called directly (regression)", f"result = type({record}()).__mro__[1]()",
        E.Raises("TypeError", "only the base"))
add("the base type's __new__ on the base type (regression)", "b = type(RArg()).__mro__[1]\nresult = b.__new__(b)",
    E.Raises("TypeError", "only the base"))
add("a Python subclass of the base type (regression)", "class S(type(RArg()).__mro__[1]):\n    pass\nresult = S()",
    E.Raises("TypeError", "only the base"))

class _RefusedUnchanged(E.Raises):
    """Refused with that exception, the record (left in `extra`) still holding Cls 4."""

    def matches(self, o):
        return super().matches(o) or (None if (o.extra or {}).get("Cls") == 4 else f"record changed: {o.extra!r}")


# Hostile pickles: what pickle.loads meets must be refused with TypeError or ValueError, never crash.
GOOD_STATE = "(1, False, 0, 0, 0, bytes(8), b'', (), (), ())"
for name, state, exc in [
    ("state None", "None", "TypeError"), ("state a list", "[1]", "TypeError"), ("empty state", "()", "ValueError"),
    ("unknown format", "(99,) + s[1:]", "ValueError"), ("format -2**70", "(-2**70,) + s[1:]", "ValueError"),
    ("a short state", "s[:3]", "ValueError"), ("a long state", "s + s", "ValueError"),
    ("Cls a huge int", "s[:2] + (2**200,) + s[3:]", "ValueError"), ("Cls an int subclass", "s[:2] + (True,) + s[3:]", "TypeError"),
    ("maxVar of 7 bytes", "s[:5] + (bytes(7),) + s[6:]", "ValueError"),
    ("lnGaussPrb of 2**20 + 1 bytes", "s[:6] + (bytes(2**20 + 1),) + s[7:]", "ValueError"),
    ("Mean rows of a str", "s[:7] + (('ab',),) + s[8:]", "TypeError"),
    ("Mean nested tuples", "s[:7] + (((b'',),),) + s[8:]", "TypeError"),
    ("Var a generator", "s[:8] + ((x for x in [b'']),) + s[9:]", "TypeError"),
    ("lnVar a very long tuple of bad rows", "s[:9] + ((b'',) * 100000 + (1,),)", "TypeError"),
]:
    add(f"RModelStage.__setstate__: {name}",
        f"s = {GOOD_STATE}\nm = RModelStage()\nm.Cls = 4\ntry:\n    m.__setstate__({state})\nfinally:\n    extra = fields(m)",
        _RefusedUnchanged(exc, "state"))
add("pickle.loads of a crafted payload with a malformed state",
    "import pickle\nresult = pickle.loads(b'ckovenda\\nRModelStage\\n)R(I1\\nI00\\ntb.')", E.Raises("ValueError", "holds 10 items"))
add("pickle.loads that passes arguments to the record's constructor",
    "import pickle\nresult = pickle.loads(b'ckovenda\\nRModelStage\\n(I5\\ntR.')", E.Raises("TypeError", "incompatible"))
add("RModelStage.__setstate__ on a quantiser", f"result = RModelStage.__setstate__(LBG, {GOOD_STATE})",
    E.Raises("TypeError", "incompatible"))
add("RModelStage.__reduce__ on an RArg", "result = RModelStage.__reduce__(RArg())", E.Raises("TypeError", "incompatible"))
add("a subclass of RModelStage pickles as itself",
    "import pickle\nclass S(RModelStage):\n    pass\nS.__module__ = '__main__'\nimport __main__\n__main__.S = S\n"
    "m = S()\nm.Cls = 3\nr = pickle.loads(pickle.dumps(m, 0))\nresult = [type(r).__name__, r.Cls]",
    E.Returns(lambda v, o: E._same_or_fail(v, ["S", 3])))

# ---------------------------------------------------------------- the added functions

for name, call, want in [
    ("RowLikelihoods: Cls -1", f"kovenda.RowLikelihoods({D24!r}, {mix(with_fields(Cls=-1))})", E.Raises("ValueError", "negative")),
    ("RowLikelihoods: Cls 2**31-1", f"kovenda.RowLikelihoods({D24!r}, {mix(with_fields(Cls=2**31 - 1))})",
     E.Raises("ValueError", "fewer than Cls")),
    ("RowLikelihoods: a short Var row", f"kovenda.RowLikelihoods({D24!r}, {mix(with_fields(Var=[[1.0], [1.0, 1.0]]))})",
     E.Raises("ValueError", "Var row 0 has")),
    ("RowComponentScores: a short data row", f"kovenda.RowComponentScores({SHORT_ROW!r}, {mix(with_fields())})",
     E.Raises("ValueError", "row 2 has")),
    ("NearestCentroids: Cls above the Mean rows", f"kovenda.NearestCentroids({D24!r}, model(Cls=3, Mean=[[0.0, 0.0]]))",
     E.Raises("ValueError", "fewer than Cls")),
    ("NearestCentroids: Cls -2**31", f"kovenda.NearestCentroids({D24!r}, model(Cls=-2**31))", E.Raises("ValueError", "negative")),
    ("NearestCentroids: NaN in row 0", f"kovenda.NearestCentroids({NAN_FIRST24!r}, model(Cls=1, Mean=[[0.0, 0.0]]))",
     E.Raises("ValueError", "the data hold NaN at row 0, column 0")),
    ("NearestCentroids: rows of length 0", "kovenda.NearestCentroids([[], []], model(Cls=2, Mean=[[], []])).tolist()",
     E.Returns(lambda v, o: E._same_or_fail(v, [0, 0]))),
    ("EM_FromModel: Cls 2**31-1", f"kovenda.EM_FromModel({D24!r}, model(Cls=2**31 - 1), 0.0)",
     E.Raises("ValueError", "fewer than Cls")),
    ("EM_FromModel: Cls -1", f"kovenda.EM_FromModel({D24!r}, model(Cls=-1), 0.0)", E.Raises("ValueError", "negative")),
    ("EM_FromModel: reg_covar inf", f"kovenda.EM_FromModel({D24!r}, model(Cls=0), inf)", E.Raises("ValueError", "reg_covar")),
    ("EM_FromModel: reg_covar 1e308 over 1e154 values", f"kovenda.EM_FromModel({HUGE154_24!r}, {mix(with_fields())}, 1e308)",
     E.Returns()),
    ("EM_FromModel: a bare mean with Cls 1 over rows of length 0", "kovenda.EM_FromModel([[]] * 12, model(Cls=1, Mean=[[]]), 1.0)",
     E.Returns(lambda v, o: E._same_or_fail([v["Cls"], v["Mean"]], [1, [[]]]))),
    ("EM_FromModel: NaN data", f"kovenda.EM_FromModel({NAN_LATER24!r}, {mix(with_fields())}, 1e-6)", E.Returns()),
    ("EM_FromModel: the data as a keyword", "kovenda.EM_FromModel(SetVectors=[[1.0]], InitMdl=model(), reg_covar=0.0)",
     E.Raises("TypeError", "incompatible function arguments")),
    ("RowLikelihoods: a 1-D array", "kovenda.RowLikelihoods(np.zeros(5), model())", E.Raises("TypeError", "1-D numpy array")),
    ("RowLikelihoods: a complex array", "kovenda.RowLikelihoods(np.zeros((5, 2), dtype=complex), model())",
     E.Raises("TypeError", "complex")),
]:
    add(f"{name}", f"result = {call}", want)

# ---------------------------------------------------------------- the parallel mode

for name, value, want in [
    ("-1", "-1", E.Raises("ValueError", "got -1")), ("1025", "1025", E.Raises("ValueError", "up to 1024")),
    ("2**64", "2**64", E.Raises("ValueError", "up to 1024")), ("-2**64", "-2**64", E.Raises("ValueError", "up to 1024")),
    ("a float", "2.0", E.Raises("TypeError", "must be an integer")), ("NaN", "nan", E.Raises("TypeError", "must be an integer")),
    ("a string", "'2'", E.Raises("TypeError", "must be an integer")), ("None", "None", E.Raises("TypeError", "must be an integer")),
    ("True", "True", E.Raises("TypeError", "must be an integer")),
    ("a numpy int", "np.int64(2)", E.Returns(lambda v, o: E._same_or_fail(v, 2))),
]:
    add(f"set_num_threads({name})", f"kovenda.set_num_threads({value})\nresult = kovenda.get_num_threads()", want)

# Another Python thread writes into the array while parallel calls read it in place (the interpreter
# lock is released): the writes start once a call has checked its data, so non-finite values reach
# the computation. The results may be anything, but nothing may crash or hang, and every call either
# returns or raises ValueError.
MUTATED_RUN = """import threading, time
kovenda.set_num_threads(0)
clean = np.random.default_rng(0).standard_normal((3001, 3))
a = clean.copy()
start = model(Cls=4, Mean=a[:4].tolist())
mix = GM.EM_Alg(a[:1500], 2)
go, done, writes = threading.Event(), threading.Event(), [0]
def scribble():
    i = 0
    while not done.is_set():
        if not go.wait(0.01):
            continue
        time.sleep(0.002)
        while go.is_set():
            a[(i * 7919) % len(a)] = VALUES[i % len(VALUES)]
            if i % 500 == 0:
                a[:, i % 3] *= -1.0
            i += 1
            writes[0] = i
writer = threading.Thread(target=scribble)
writer.start()
result = []
try:
    for call in (lambda: LBG.LindeBuzoGray_N(a, 2).Cls, lambda: LBG.K_MeanGeneral(a, start).Cls,
                 lambda: GM.EM_Alg(a, 2).Cls, lambda: type(GM.Likelihood(a, mix)).__name__,
                 lambda: len(kovenda.RowLikelihoods(a, mix)), lambda: len(kovenda.RowComponentScores(a, mix)),
                 lambda: len(kovenda.NearestCentroids(a, start)), lambda: kovenda.EM_FromModel(a, start, 1e-6).Cls):
        a[:] = clean
        go.set()
        try:
            result.append(call())
        except ValueError:
            result.append("ValueError")
        finally:
            go.clear()
finally:
    done.set()
    writer.join()
extra = {"writes": writes[0]}
"""


def _mutated(v, o):
    assert len(v) == 8, v
    assert all(x == "ValueError" or x == 3001 for x in v[4:7]), v
    assert v[3] in ("float", "ValueError"), v
    assert o.extra["writes"] > 0, "the array was never written during a call"


for name, values in [("finite values", "[[3.0, -3.0, 0.5], [0.0, 0.0, 0.0], [50.0, -50.0, 7.0]]"),
                     ("NaN and infinities", "[[nan, 0.0, 0.0], [inf, -inf, 1.0], [1e308, -1e308, nan]]")]:
    add(f"a numpy array written by another thread during parallel calls: {name}",
        MUTATED_RUN.replace("VALUES", values), E.Returns(_mutated, stdout=None), timeout=120)
