"""The functions added to the module: per-row scores and labels in one call, EM from a starting model."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest

import kovenda
from helpers import bits, blobs, component_score, k_means_plus_plus_reference, make_model, ramp

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
from wine import load_wine  # noqa: E402

WINE = load_wine()[0]
BLOBS, _ = blobs(centres=((0.0, 0.0, 0.0), (6.0, 6.0, 0.0), (0.0, 9.0, 3.0)), per_blob=40, seed=3)
EDGE_ROWS = [[0.0, -0.0], [1e154, 1.0], [-1e-300, 5e-324], [math.inf, 0.0], [math.nan, 1.0], [2.0, -math.inf]]


def assignment(rows, centroids):
    """The k-means assignment rule, written out: strict comparison in index order from the limit 1e10,
    the distance the square root of the squared differences summed in dimension order; a row with no
    winner keeps the previous row's cluster."""
    out, cls = [], -1
    d = len(rows[0])
    for x in rows:
        best, nearest = 1e10, -1
        for j, c in enumerate(centroids):
            s = 0.0
            for k in range(d):
                t = c[k] - x[k]
                s += t * t
            dist = math.sqrt(s)
            if dist < best:
                best, nearest = dist, j
        cls = nearest if nearest >= 0 else cls
        out.append(cls)
    return out


def _mixture(rows, n):
    return kovenda.TGaussianMixture().EM_Alg(rows, n)


# (name, rows, mixture): real data, made-up data and edge values, some rows outside every component.
MIXTURES = [
    ("wine, 3 components", WINE, _mixture(WINE, 3)),
    ("blobs, 3 components", BLOBS, _mixture(BLOBS, 3)),
    ("edge values", EDGE_ROWS, make_model(Cls=3, lnGaussPrb=[-0.5, -1.5, math.nan], Mean=[[0.0, 1.0], [1e154, 0.0], [-1.0, 0.0]],
                                         Var=[[1.0, 0.0], [1e-300, 2.0], [math.inf, 1.0]],
                                         lnVar=[[0.0, -math.inf], [-690.0, 0.69], [math.inf, 0.0]])),
    ("far rows: totals at the floor", [[1e6, 1e6], [0.0, 0.0]], make_model(Cls=1, lnGaussPrb=[0.0], Mean=[[0.0, 0.0]],
                                                                          Var=[[1e-5, 1e-5]], lnVar=[[-11.5, -11.5]])),
    ("no component", ramp(4), make_model(Cls=0)),
]


@pytest.mark.parametrize("rows, model", [m[1:] for m in MIXTURES], ids=[m[0] for m in MIXTURES])
def test_row_likelihoods_equal_one_row_likelihood_calls(rows, model):
    gm = kovenda.TGaussianMixture()
    want = [gm.Likelihood([row], model) for row in rows]
    got = kovenda.RowLikelihoods(rows, model)
    assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.shape == (len(rows),)
    assert [float(v).hex() for v in got] == [v.hex() for v in want]
    assert kovenda.RowLikelihoods(np.array(rows), model).tobytes() == got.tobytes()


@pytest.mark.parametrize("rows, model", [m[1:] for m in MIXTURES], ids=[m[0] for m in MIXTURES])
def test_component_scores_follow_the_score_formula(rows, model):
    got = kovenda.RowComponentScores(rows, model)
    assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.shape == (len(rows), model.Cls)
    f = lambda v: [np.float64(x) for x in v]  # noqa: E731  IEEE arithmetic for the reference: x / 0 is inf
    with np.errstate(all="ignore"):
        want = [[component_score(f(x), f(model.Mean[j]), f(model.Var[j]), f(model.lnVar[j]),
                                 np.float64(model.lnGaussPrb[j])) for j in range(model.Cls)] for x in rows]
    assert [[v.hex() for v in r] for r in got] == [[v.hex() for v in r] for r in want]


CODEBOOKS = [
    ("wine, 4 clusters", WINE, kovenda.TLindeBuzoGray().LindeBuzoGray_N(WINE, 4).Mean),
    ("blobs, 3 clusters", BLOBS, kovenda.TLindeBuzoGray().LindeBuzoGray_N(BLOBS, 3).Mean),
    ("ties go to the lowest index", [[1.0, 0.0], [0.0, 1.0], [0.5, 0.5]], [[0.0, 0.0], [1.0, 1.0], [0.0, 0.0]]),
    ("a later row beyond 1e10 keeps the previous cluster", [[0.0, 0.0], [3e10, 0.0], [5.0, 5.0]], [[0.0, 0.0], [5.0, 5.0]]),
    ("NaN rows keep the previous cluster", [[1.0, 1.0], [math.nan, 0.0], [4.0, 4.0]], [[0.0, 0.0], [4.0, 4.0]]),
    ("NaN centroids never win", [[1.0, 1.0], [3.0, 3.0]], [[math.nan, 0.0], [3.0, 3.0], [0.0, 0.0]]),
]


@pytest.mark.parametrize("rows, centroids", [c[1:] for c in CODEBOOKS], ids=[c[0] for c in CODEBOOKS])
def test_labels_follow_the_assignment_rule(rows, centroids):
    model = make_model(Cls=len(centroids), Mean=centroids)
    labels = kovenda.NearestCentroids(rows, model)
    assert isinstance(labels, np.ndarray) and labels.dtype == np.int64 and labels.shape == (len(rows),)
    assert labels.tolist() == assignment(rows, centroids)


def test_labels_are_those_of_a_k_means_step():
    # A converged codebook's weights count the rows that the assignment gives each cluster.
    codebook = kovenda.TLindeBuzoGray().LindeBuzoGray_N(WINE, 4)
    labels = kovenda.NearestCentroids(WINE, codebook).tolist()
    counts = [labels.count(j) for j in range(codebook.Cls)]
    assert [math.log(c / len(WINE)) for c in counts] == pytest.approx(codebook.lnGaussPrb, abs=1e-12)


@pytest.mark.parametrize("call, fragment", [
    (lambda: kovenda.NearestCentroids([[math.nan, 0.0], [1.0, 1.0]], make_model(Cls=1, Mean=[[0.0, 0.0]])),
     "row 0 has no centroid at a distance below 1e10 (NaN or values too large); the data hold NaN at row 0, column 0"),
    (lambda: kovenda.NearestCentroids([[1.0]], make_model(Cls=0, Mean=[[0.0]])),
     "NearestCentroids: model Cls must be at least 1"),
    (lambda: kovenda.NearestCentroids([[1.0, 2.0]], make_model(Cls=1, Mean=[[0.0]])),
     "NearestCentroids: model Mean row 0 has 1 values"),
    (lambda: kovenda.NearestCentroids([[1.0]], make_model(Cls=1)), "NearestCentroids: model Mean holds 0 rows"),
    (lambda: kovenda.RowLikelihoods([[1.0]], make_model(Cls=2)), "RowLikelihoods: model lnGaussPrb holds 0"),
    (lambda: kovenda.RowComponentScores([[1.0], []], make_model(Cls=0)), "row 1 has 0 values"),
    (lambda: kovenda.EM_FromModel(BLOBS, make_model(Cls=0), -1e-6), "reg_covar must be a finite number"),
    (lambda: kovenda.EM_FromModel(BLOBS, make_model(Cls=0), math.nan), "reg_covar must be a finite number"),
    (lambda: kovenda.EM_FromModel([], make_model(Cls=0), 0.0), "the data hold no rows"),
    (lambda: kovenda.EM_FromModel(BLOBS, make_model(Cls=2, Mean=[[0.0] * 3] * 2), 0.0), "lnGaussPrb holds 0"),
], ids=["labels on a NaN first row", "labels without centroids", "short centroid", "no centroid rows", "short weights",
        "short row", "negative floor", "NaN floor", "no rows", "codebook without weights"])
def test_additions_refuse_out_of_limit_input(call, fragment):
    with pytest.raises(ValueError) as info:
        call()
    assert fragment in str(info.value)


CONSTANT_COLUMN = [r + [4.0] for r in BLOBS]  # a dimension of one value: every component collapses


@pytest.mark.parametrize("rows, n", [(WINE, 1), (WINE, 3), (BLOBS, 2), (BLOBS, 5), (CONSTANT_COLUMN, 3), (ramp(20), 2)],
                         ids=["wine 1", "wine 3", "blobs 2", "blobs 5", "constant column", "refused"])
def test_em_from_the_codebook_with_no_floor_is_em_alg(rows, n):
    lbg, gm = kovenda.TLindeBuzoGray(), kovenda.TGaussianMixture()
    assert bits(kovenda.EM_FromModel(rows, lbg.LindeBuzoGray_N(rows, n), 0.0)) == bits(gm.EM_Alg(rows, n))


def test_floor_keeps_components_that_would_collapse():
    codebook = kovenda.TLindeBuzoGray().LindeBuzoGray_N(CONSTANT_COLUMN, 3)
    assert kovenda.TGaussianMixture().EM_Alg(CONSTANT_COLUMN, 3).Cls == 0
    model = kovenda.EM_FromModel(CONSTANT_COLUMN, codebook, 1e-6)
    assert model.Cls == codebook.Cls
    # the constant dimension's spread is the floor: sqrt(0 + 1e-6), to rounding of the zero variance
    assert all(v == pytest.approx(1e-3, rel=1e-6) for v in (row[3] for row in model.Var))
    assert all(lv == math.log(v) for row, lrow in zip(model.Var, model.lnVar) for v, lv in zip(row, lrow))


def test_floor_adds_to_the_variances_of_a_one_component_fit():
    rows = np.array(BLOBS)
    model = kovenda.EM_FromModel(BLOBS, kovenda.TLindeBuzoGray().LindeBuzoGray_N(BLOBS, 1), 0.5)
    assert model.Cls == 1
    assert np.allclose(np.square(model.Var[0]), rows.var(axis=0) + 0.5, rtol=1e-12)
    assert np.allclose(model.Mean[0], rows.mean(axis=0), rtol=1e-12)


def _step_from_statistics(X, centres):
    counts, sums, squares = kovenda.KMeansStatistics(X, centres, 0)[:3]
    return kovenda.CodebookEstimate(len(X), counts, sums, squares)


def _k_means_from_statistics(X, centres):
    for steps in range(1, 201):
        model = _step_from_statistics(X, centres)
        if steps == 200 or not kovenda.CodebookMoved(centres, np.array(model.Mean).reshape(model.Cls, -1)) > 1e-4:
            return model
        centres = np.array(model.Mean)


@pytest.mark.parametrize("n", [2, 3, 4, 6])
def test_codebook_rules_on_statistics_give_linde_buzo_gray(n):
    # The first split from the column statistics, then split the widest cluster and refine.
    X = np.array(blobs(((0, 0), (6, 1), (1, 8)), per_blob=40)[0])
    counts, sums, squares = kovenda.KMeansStatistics(X, np.zeros((1, 2)), 0)[:3]
    widest = kovenda.WidestVariance(counts, sums, squares)
    model = _k_means_from_statistics(X, np.array(kovenda.SplitCentroid(sums[0] / len(X), widest.indexCmp,
                                                                       widest.maxVar)))
    while model.Cls < n:
        centres = np.array(model.Mean)
        widest = kovenda.WidestVariance(*kovenda.KMeansStatistics(X, centres, 0)[:3])
        up, down = kovenda.SplitCentroid(centres[widest.indexCls], widest.indexCmp, widest.maxVar)
        model = _k_means_from_statistics(X, np.vstack([centres, up, down]))
    model.Flag = True
    assert bits(model) == bits(kovenda.TLindeBuzoGray().LindeBuzoGray_N(X, n))


def test_codebook_growth_past_a_stall_from_python():
    # Clusters at 0, 10 and 20 with variances 4, 1, 2.25: 0 splits; once the step gives its codebook
    # back, 0 is set aside and 2 splits; with every cluster aside nothing may split.
    counts, centres = [40, 30, 30], [[0.0], [10.0], [20.0]]
    sums = [[n * c[0]] for n, c in zip(counts, centres)]
    squares = [[n * (v + c[0] ** 2)] for n, c, v in zip(counts, centres, (4.0, 1.0, 2.25))]
    growth = kovenda.CodebookGrowth(100, 3)
    order = []
    while (widest := growth.widest(counts, sums, squares, centres)) is not None:
        order.append(widest.indexCls)
        assert growth.grown(centres, centres) and growth.stalled
    assert order == [0, 2, 1]
    with pytest.raises(TypeError, match="one row per count"):
        growth.widest(counts, sums, squares, centres[:2])
    with pytest.raises(ValueError, match="at least 0"):
        kovenda.CodebookGrowth(-1, 3)
    assert kovenda.CodebookGrowth.__new__(kovenda.CodebookGrowth, 10, 2).widest([], [], [], []) is None
    out_of_order = kovenda.CodebookGrowth(100, 3)  # a step recorded before any split was chosen
    assert out_of_order.grown(centres, centres) and out_of_order.widest(counts, sums, squares, centres).indexCls == 0


@pytest.mark.parametrize("dtype", [np.float64, np.float32, list])
def test_k_means_steps_give_k_means_statistics(dtype):
    X = np.array(blobs(((0, 0), (6, 1), (1, 8)), per_blob=40)[0])
    X = X.tolist() if dtype is list else X.astype(dtype)
    steps = kovenda.KMeansSteps(X)
    for centres in ([[0.0, 0.0], [6.0, 1.0], [1.0, 8.0]], [[0.5, 0.0], [6.0, 1.5], [1.0, 7.0]], [[3.0, 3.0]]):
        got, expected = steps.step(centres, 2), kovenda.KMeansStatistics(X, centres, 2)
        assert [np.asarray(v).tobytes() for v in got] == [np.asarray(v).tobytes() for v in expected]
    assert 0 < steps.evaluated < 3 * len(X) * 2 + len(X)  # the second step skips distances
    with pytest.raises(ValueError, match="KMeansSteps.step: the data have 2 columns and the centres 1"):
        steps.step([[1.0]], 0)


def _seeding_cases():
    rng = np.random.default_rng(5)
    centres = rng.normal(0, 6, (12, 5))
    X = centres[rng.integers(0, 12, 3000)] + rng.standard_t(2, (3000, 5))
    repeated = np.repeat(np.arange(6.0)[:, None] * [1.0, -2.0], [50, 1, 1, 1, 1, 40], axis=0)
    huge = X[:400] * 1e152  # squared distances overflow to inf
    grid = np.repeat(np.arange(20.0), 9)[:, None]  # exact ties between candidates and centres
    return [("blobs", X, 40), ("blobs, float32", X.astype(np.float32), 40), ("six distinct rows", repeated, 9),
            ("huge values", huge, 12), ("ties on a grid", grid, 16)]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("name, X, k", _seeding_cases(), ids=[c[0] for c in _seeding_cases()])
def test_k_means_plus_plus_gives_the_numpy_seeds(name, X, k, threads):
    import kovenda_sklearn as ks
    old = kovenda.get_num_threads()
    kovenda.set_num_threads(threads)
    try:
        _check_seeding(ks, X, k, name)
    finally:
        kovenda.set_num_threads(old)


def _check_seeding(ks, X, k, name):
    for seed in range(3):
        with np.errstate(over="ignore"):  # the huge values' potentials overflow
            expected = k_means_plus_plus_reference(X, k, np.random.RandomState(seed))
            got = ks._k_means_plus_plus(X, k, np.random.RandomState(seed))
        assert got.tobytes() == X[expected].tobytes(), (name, seed)
    # Step by step, the pruned seeding and the one that evaluates every row agree to the bit.
    pruned, plain = kovenda.KMeansPlusPlus(X), kovenda.KMeansPlusPlus(X, prune=False)
    pruned.start(7)
    plain.start(7)
    for t, candidates in enumerate(np.random.default_rng(1).integers(0, len(X), (k, 5))):
        assert pruned.trial(candidates).tobytes() == plain.trial(candidates).tobytes()
        pruned.choose(t % 5)
        plain.choose(t % 5)
        assert pruned.closest.tobytes() == plain.closest.tobytes()
    assert pruned.evaluated <= plain.evaluated


def test_k_means_plus_plus_refusals():
    seeding = kovenda.KMeansPlusPlus([[0.0], [1.0], [3.0]])
    with pytest.raises(ValueError, match="no centre yet"):
        seeding.trial([0])
    with pytest.raises(ValueError, match="row 3 of 3 rows"):
        seeding.start(3)
    seeding.start(0)
    assert seeding.closest.tolist() == [0.0, 1.0, 9.0]
    for bad, error, message in [([], ValueError, "1 to 64 candidates"), ([5], ValueError, "row 5 of 3 rows"),
                                ([-1], TypeError, "is negative"), (list(range(65)), TypeError, "more than 64"),
                                (["a"], TypeError, "item 0 must be an int"), ("ab", TypeError, "a sequence of ints")]:
        with pytest.raises(error, match=message):
            seeding.trial(bad)
    assert seeding.trial([1, 2]).tolist() == [0.0 + 0.0 + 4.0, 0.0 + 1.0 + 0.0]
    with pytest.raises(ValueError, match="candidate 2 of 2"):
        seeding.choose(2)
    seeding.choose(1)
    assert seeding.closest.tolist() == [0.0, 1.0, 0.0]
    no_values = kovenda.KMeansPlusPlus(np.empty((3, 0)))  # every distance 0
    no_values.start(0)
    assert no_values.trial([1, 2]).tolist() == [0.0, 0.0]


def test_codebook_estimate_keeps_clusters_at_the_drop_limit():
    # 24 rows, limit int(24 * 0.1 / 3) = 0: the empty third cluster stays; with 40 rows a 1-row cluster goes.
    X = np.array([[0.0], [6.0]] * 12)
    kept = _step_from_statistics(X, np.array([[0.0], [5.0], [100.0]]))
    assert kept.Cls == 3 and math.isnan(kept.Mean[2][0])
    assert kovenda.CodebookEstimate(40, [20, 1], [[20.0], [7.0]], [[20.0], [49.0]]).Cls == 1
