"""Generated hostile input: every method and every attribute setter, each example in a child process
of its own (harness.py), each outcome checked against what expect.py says it must be."""
import math

from hypothesis import given, strategies as st

import expect as E
import harness

SPECIALS = [math.nan, math.inf, -math.inf, -0.0, 1e10, -1e10, 9.99e9, 1e154, -1e154, 1.3e154, 1e-300, 5e-324,
            1.7976931348623157e308]
COUNTS = [0, 1, 2, 3, -1, 2**31 - 1, -2**31]

moderate_values = st.one_of(st.integers(-5, 5).map(float), st.floats(-100.0, 100.0, allow_nan=False))
counts = st.one_of(st.sampled_from(COUNTS), st.integers(-3, 6))


@st.composite
def matrices(draw, max_rows=40, max_dim=4):
    """Lists of rows: mostly moderate values; sometimes a few distinct rows repeated, special values
    (NaN, infinities, -0.0, values near 1e10 and 1e154) at random places, or a row made shorter or
    longer than row 0."""
    num = draw(st.integers(0, max_rows))
    dim = draw(st.integers(0, max_dim))
    row = st.lists(moderate_values, min_size=dim, max_size=dim)
    style = draw(st.sampled_from(["free", "few distinct", "constant"]))
    if style == "free":
        rows = draw(st.lists(row, min_size=num, max_size=num))
    else:
        pool = draw(st.lists(row, min_size=1, max_size=1 if style == "constant" else 3))
        rows = [list(draw(st.sampled_from(pool))) for _ in range(num)]
    if rows and dim and draw(st.integers(0, 3)) == 0:
        for _ in range(draw(st.integers(1, 3))):
            i, k = draw(st.integers(0, num - 1)), draw(st.integers(0, dim - 1))
            rows[i][k] = draw(st.sampled_from(SPECIALS))
    if rows and draw(st.integers(0, 5)) == 0:
        i = draw(st.integers(0, num - 1))
        length = draw(st.integers(0, dim + 2))
        rows[i] = (rows[i] + [1.0] * length)[:length]
    return rows


def enough_rows(n):
    """Matrices large enough for the quantiser to accept n clusters now and then."""
    return matrices(max_rows=min(12 * max(n, 1) + 6, 64), max_dim=3)


@st.composite
def models(draw, dim_hint=2):
    """Mixture or codebook records whose Cls may disagree with their lists, with lists and rows of
    wrong lengths, and spreads that are zero, negative or not numbers."""
    n = draw(st.integers(0, 4))
    dims = st.one_of(st.just(dim_hint), st.integers(0, dim_hint + 1))
    value = st.one_of(moderate_values, st.sampled_from(SPECIALS))
    spread = st.one_of(st.floats(0.01, 10.0), st.sampled_from([0.0, -1.0, -0.0, math.nan, math.inf, 1e-300]))

    def rows(values):
        return st.lists(dims.flatmap(lambda d: st.lists(values, min_size=d, max_size=d)), min_size=n, max_size=n + 1)

    cls = draw(st.one_of(st.just(n), st.sampled_from([0, -1, n + 1, n - 1, 2**31 - 1, -2**31])))
    var = draw(rows(spread))
    return {"Cls": cls, "lnGaussPrb": draw(st.lists(st.floats(-5.0, 0.0), min_size=max(n - 1, 0), max_size=n)),
            "Mean": draw(rows(value)), "Var": var,
            "lnVar": draw(st.one_of(st.just([[E.c_log(s) for s in r] for r in var]), rows(value)))}


def build(m):
    return "model(" + ", ".join(f"{k}={k}" for k in m) + ")"


def run_and_check(code, inputs, expectation_of):
    outcome = harness.run(code, inputs)
    want = expectation_of(outcome) if callable(expectation_of) else expectation_of
    E.check(outcome, want)


@given(st.one_of(moderate_values, st.sampled_from(SPECIALS), st.integers(-2**70, 2**70), st.booleans()),
       st.one_of(moderate_values, st.sampled_from(SPECIALS)),
       st.one_of(counts, st.integers(-2**40, 2**40)))
def test_evkl_distance(p1, p2, size):
    run_and_check("result = LBG.EvklDistance(p1, p2, size)", {"p1": p1, "p2": p2, "size": size},
                  E.evkl_distance(p1, p2, size))


@given(matrices(), counts)
def test_random_init_point(rows, n):
    run_and_check("result = LBG.RandomInitPoint(rows, n)", {"rows": rows, "n": n}, E.random_init_point(rows, n))


@given(matrices(max_rows=30), models())
def test_k_mean_general(rows, m):
    code = (f"m = {build(m)}\nbefore = fields(m)\nresult = LBG.K_MeanGeneral(rows, m)\n"
            "assert repr(fields(m)) == repr(before), 'the record passed changed'")
    run_and_check(code, {"rows": rows, **m}, E.k_mean_general(rows, m))


@given(counts.flatmap(lambda n: st.tuples(enough_rows(n), st.just(n))))
def test_linde_buzo_gray(args):
    rows, n = args
    run_and_check("result = LBG.LindeBuzoGray_N(rows, n)", {"rows": rows, "n": n}, E.linde_buzo_gray(rows, n))


@given(counts.flatmap(lambda n: st.tuples(enough_rows(n), st.just(n))))
def test_em_alg(args):
    rows, n = args
    run_and_check("result = GM.EM_Alg(rows, n)", {"rows": rows, "n": n}, E.em_alg(rows, n))


@given(st.integers(0, 3).flatmap(lambda d: st.tuples(matrices(max_rows=12, max_dim=d), models(dim_hint=d))))
def test_likelihood(args):
    rows, m = args
    code = (f"m = {build(m)}\nbefore = fields(m)\nresult = GM.Likelihood(rows, m)\n"
            "assert repr(fields(m)) == repr(before), 'the record passed changed'")
    run_and_check(code, {"rows": rows, **m}, E.likelihood(rows, m))


SETTABLE = [("RArg", a) for a in ["indexCmp", "indexCls", "maxVar", "Mean", "Var"]] + \
    [("RModelStage", a) for a in ["Flag", "Cls", "indexCmp", "indexCls", "maxVar", "lnGaussPrb", "Mean", "Var", "lnVar"]]
numbers = st.one_of(moderate_values, st.sampled_from(SPECIALS), st.integers(-2**64, 2**64), st.booleans(),
                    st.sampled_from([2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**1100]))
any_value = st.recursive(st.one_of(numbers, st.none(), st.text(max_size=3), st.binary(max_size=3)),
                         lambda inner: st.one_of(st.lists(inner, max_size=4), st.lists(inner, max_size=4).map(tuple)),
                         max_leaves=12)


@given(st.sampled_from(SETTABLE), any_value)
def test_attribute_setter(target, value):
    record, attr = target
    run_and_check(f"r = {record}()\nr.{attr} = value\nresult = r.{attr}", {"value": value},
                  E.setter(record, attr, value))


TRAINERS = {
    "EM_Alg": "m = GM.EM_Alg(rows, n)",
    "LindeBuzoGray_N": "m = LBG.LindeBuzoGray_N(rows, n)",
    "K_MeanGeneral": "m = LBG.RandomInitPoint(rows, n)\nm.Cls = n\nm = LBG.K_MeanGeneral(rows, m)",
}
EDITS = st.sampled_from([
    "pass", "m.Cls = m.Cls + 2", "m.Cls = max(m.Cls - 1, 0)", "m.Cls = -3", "m.Cls = 2**31 - 1",
    "m.Var = m.Var[:-1]", "m.lnVar = m.lnVar[1:]", "m.lnGaussPrb = m.lnGaussPrb[:-1]", "m.Mean = m.Mean[:1]",
    "m.Mean = [r[:-1] for r in m.Mean]", "m.Mean = [r + [7.0] for r in m.Mean]",
    "m.Var = [[0.0 for v in r] for r in m.Var]", "m.Var = [[-v for v in r] for r in m.Var]",
    "m.lnVar = [[nan for v in r] for r in m.lnVar]", "m.Mean = [[nan for v in r] for r in m.Mean]",
    "m.Mean = m.Mean + m.Mean", "m.Flag = not m.Flag",
])


@given(st.sampled_from(sorted(TRAINERS)), st.integers(1, 3), st.lists(EDITS, max_size=3), st.booleans(),
       st.data())
def test_records_edited_between_calls(trainer, n, edits, score, data):
    """A trained record, edited field by field, handed back to Likelihood or K_MeanGeneral, perhaps
    with other data (of another dimension, say)."""
    dim = data.draw(st.integers(1, 3))
    rows = data.draw(st.lists(st.lists(moderate_values, min_size=dim, max_size=dim), min_size=12 * n,
                              max_size=12 * n + 10))
    other = data.draw(st.one_of(st.just(rows), matrices(max_rows=12, max_dim=3)))
    call = "GM.Likelihood(other, m)" if score else "LBG.K_MeanGeneral(other, m)"
    code = "\n".join([TRAINERS[trainer]] + edits + ["extra = fields(m)", f"result = {call}"])

    def expectation(outcome):
        if outcome.extra is None:  # the training itself refused the data or stalled
            return E.OneOf(E.Raises("ValueError", ""), E.Returns(stdout=None))
        return (E.likelihood if score else E.k_mean_general)(other, outcome.extra)
    run_and_check(code, {"rows": rows, "other": other, "n": n}, expectation)


ARRAY_FORMS = ["np.array(rows)", "np.asfortranarray(rows)", "np.array(rows)[::-1].copy()[::-1]",
               "np.array(rows, dtype=np.float32)", "np.array(rows, dtype='>f8')",
               "np.array([r + r for r in rows])[:, ::2]"]


@given(matrices(max_rows=30, max_dim=3).filter(lambda r: r and len(r[0]) > 0 and len(set(map(len, r))) == 1),
       st.sampled_from(ARRAY_FORMS), st.integers(1, 2))
def test_numpy_data_gives_what_lists_give(rows, form, n):
    """Data read from a buffer (a numpy array in any layout) give what the same rows as lists give."""
    code = (f"a = {form}\nlists = a.tolist()\ntry:\n    m = LBG.LindeBuzoGray_N(lists, {n}) if len(lists) >= 12 * {n} else None\n"
            "except ValueError:\n    m = None\nout = []\nfor data in (a, lists):\n"
            f"    for call in (lambda d: LBG.LindeBuzoGray_N(d, {n}), lambda d: GM.EM_Alg(d, {n}),\n"
            "                 lambda d: GM.Likelihood(d, GM.EM_Alg(lists, 1)),\n"
            "                 lambda d: LBG.K_MeanGeneral(d, m) if m is not None and m.Cls > 0 else None):\n"
            "        try:\n            out.append(fields(call(data)))\n"
            "        except Exception as e:\n            out.append([type(e).__name__, str(e)])\n"
            "result = out")

    def test(v, o):
        assert E.same(v[:4], v[4:]), v
    run_and_check(code, {"rows": rows}, E.Returns(test, stdout=None))
