"""float32 data: every entry point gives, bit for bit, what it gives on the same values as float64, read in
place from C-ordered, row-strided, read-only, unaligned and memory-mapped arrays alike."""
import struct

import numpy as np
import pytest

import kovenda
from helpers import bits, blobs, seed_rand

_ROWS, _ = blobs(centres=((0.0, 0.0, 0.0, 0.0, 0.0), (6.0, 6.0, 0.0, 1.0, 2.0), (0.0, 9.0, 3.0, -4.0, 1.0)),
                 per_blob=400, seed=5)
# Values with all 24 bits of the float32 mantissa used, so that any rounding on the way shows.
X32 = (np.array(_ROWS) * (1 + 2.0 ** -20)).astype(np.float32)
_MODEL = kovenda.TGaussianMixture().EM_Alg(X32.astype(np.float64), 3)
_CODEBOOK = kovenda.TLindeBuzoGray().LindeBuzoGray_N(X32.astype(np.float64), 4)
_CENTRES32 = X32[::300][:4]


def _random_init(X):
    seed_rand(31)
    return kovenda.TLindeBuzoGray().RandomInitPoint(X, 6)


# name -> the call on data X (its own float32 arguments, centres say, stay float32 either way).
CALLS = {
    "LindeBuzoGray_N": lambda X: kovenda.TLindeBuzoGray().LindeBuzoGray_N(X, 4),
    "K_MeanGeneral": lambda X: kovenda.TLindeBuzoGray().K_MeanGeneral(X, _CODEBOOK),
    "RandomInitPoint": _random_init,
    "EvklDistance": lambda X: kovenda.TLindeBuzoGray().EvklDistance(X[3, 1], X[5, 2], 1),
    "EM_Alg": lambda X: kovenda.TGaussianMixture().EM_Alg(X, 3),
    "Likelihood": lambda X: kovenda.TGaussianMixture().Likelihood(X, _MODEL),
    "RowLikelihoods": lambda X: kovenda.RowLikelihoods(X, _MODEL),
    "RowComponentScores": lambda X: kovenda.RowComponentScores(X, _MODEL),
    "NearestCentroids": lambda X: kovenda.NearestCentroids(X, _CODEBOOK),
    "EM_FromModel": lambda X: kovenda.EM_FromModel(X, _MODEL, 1e-3),
    "EM_FromModel from a bare mean": lambda X: kovenda.EM_FromModel(
        X, kovenda.TLindeBuzoGray().LindeBuzoGray_N(X32.astype(np.float64), 1), 0.0),
    "EMStatistics": lambda X: kovenda.EMStatistics(X, _MODEL),
    "EstimatorStatistics": lambda X: kovenda.EstimatorStatistics(X, _MODEL, 2),
    "EstimatorScores": lambda X: kovenda.EstimatorScores(X, _MODEL, 1),
    "KMeansStatistics": lambda X: kovenda.KMeansStatistics(X, _CENTRES32, 3),
    "KMeansStatistics, centres given": lambda X: kovenda.KMeansStatistics(X32[:500], X[::300][:4], 3),
    "CentroidDistances": lambda X: kovenda.CentroidDistances(X, _CENTRES32),
    "CodebookMoved": lambda X: kovenda.CodebookMoved(X[:40], X32[1:41].astype(np.float64)),
}


def _exact(v):
    """A value with every float as its bit pattern, arrays with their dtype and shape."""
    if isinstance(v, kovenda.RModelStage):
        return bits(v)
    if isinstance(v, np.ndarray):
        return (v.dtype.str, v.shape, v.tobytes())
    if isinstance(v, float):
        return struct.pack("<d", v)
    if isinstance(v, (list, tuple)):
        return [_exact(x) for x in v]
    return (type(v), v)


def _outcome(call, X):
    """What the call gives (exactly) or raises (type and message)."""
    try:
        return "result", _exact(call(X))
    except Exception as e:  # noqa: BLE001 - the refusal itself is compared
        return "raised", type(e), str(e)


def _unaligned(a):
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.ndarray(a.shape, dtype=a.dtype, buffer=raw.data, offset=1)
    out[...] = a
    return out


def _row_strided(a):
    big = np.full((a.shape[0], a.shape[1] + 3), np.nan, dtype=a.dtype)
    big[:, :a.shape[1]] = a
    return big[:, :a.shape[1]]


def _read_only(a):
    out = a.copy()
    out.flags.writeable = False
    return out


def _memmap(a, tmp_path):
    m = np.memmap(tmp_path / "x.f32", dtype=a.dtype, mode="w+", shape=a.shape)
    m[...] = a
    m.flush()
    return np.memmap(tmp_path / "x.f32", dtype=a.dtype, mode="r", shape=a.shape)


# name -> the float32 data in some form (from the values, and a temporary directory).
FORMS = {
    "C order": lambda a, _: a,
    "row-strided": lambda a, _: _row_strided(a),
    "every other row": lambda a, _: np.repeat(a, 2, axis=0)[::2],
    "reversed rows": lambda a, _: a[::-1].copy()[::-1],
    "Fortran order": lambda a, _: np.asfortranarray(a),
    "read-only": lambda a, _: _read_only(a),
    "unaligned": lambda a, _: _unaligned(a),
    "memory-mapped": _memmap,
}


@pytest.fixture(params=[1, 2], ids=["1 thread", "2 threads"])
def threads(request):
    kovenda.set_num_threads(request.param)
    yield request.param
    kovenda.set_num_threads(1)


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_float32_gives_the_bits_of_float64(threads, tmp_path, call, form):
    X = form(X32, tmp_path)
    assert X.dtype == np.float32
    assert _outcome(call, X) == _outcome(call, np.asarray(X, dtype=np.float64))


def _with(value, row, col):
    out = X32.copy()
    out[row, col] = value
    return out


# Non-finite values and other dtypes: the same results, or the same refusal naming row and column.
OTHER_DATA = {
    "NaN": _with(np.nan, 7, 2),
    "inf": _with(np.inf, 1100, 0),
    "-inf": _with(-np.inf, 0, 4),
    "float16": X32.astype(np.float16),
    "int32": (X32 * 100).astype(np.int32),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("X", OTHER_DATA.values(), ids=OTHER_DATA.keys())
def test_other_data_give_what_float64_gives(call, X):
    assert _outcome(call, X) == _outcome(call, X.astype(np.float64))


def test_non_finite_float32_is_named_by_row_and_column():
    with pytest.raises(ValueError, match="the data hold NaN at row 7, column 2"):
        kovenda.TLindeBuzoGray().LindeBuzoGray_N(OTHER_DATA["NaN"], 4)


def test_float32_results_stay_float64():
    assert kovenda.RowLikelihoods(X32, _MODEL).dtype == np.float64
    assert kovenda.CentroidDistances(X32, _CENTRES32).dtype == np.float64
    assert kovenda.EMStatistics(X32, _MODEL)[1].dtype == np.float64


# ---------------------------------------------------------------- the estimators

def _estimator_outcome(module, make, X):
    """A fitted estimator's model, fitted numbers and results on X, exactly."""
    est = make(module).fit(X)
    out = [bits(est.model_)]
    for name in ("n_iter_", "lower_bound_", "inertia_", "cluster_centers_", "labels_"):
        if hasattr(est, name):
            out.append(_exact(np.asarray(getattr(est, name))))
    if hasattr(est, "predict_proba"):
        out += [_exact(np.asarray(est.predict_proba(X))), _exact(np.asarray(est.score_samples(X))),
                _exact(module.map_adapt(est, X, 16.0, "mvw").model_)]
    else:
        out.append(_exact(np.asarray(est.transform(X))))
    return out


ESTIMATORS = {
    "codebook": lambda m: m.LBGQuantizer(4),
    "k-means++": lambda m: m.DiagonalGaussianMixture(3, random_state=0, max_iter=5),
    "random": lambda m: m.DiagonalGaussianMixture(3, init="random", random_state=1, max_iter=5),
    "lbg": lambda m: m.DiagonalGaussianMixture(3, init_params="lbg", max_iter=5),
}


@pytest.fixture
def native_dtypes(monkeypatch):
    """(dtype, rows) of the data the estimators hand to kovenda's passes."""
    seen = set()
    for name in ("KMeansStatistics", "EstimatorStatistics", "EstimatorScores", "CentroidDistances",
                 "NearestCentroids"):
        def spy(X, *args, _call=getattr(kovenda, name)):
            seen.add((np.asarray(X).dtype, len(X)))
            return _call(X, *args)
        monkeypatch.setattr(kovenda, name, spy)
    return seen


@pytest.mark.parametrize("make", ESTIMATORS.values(), ids=ESTIMATORS.keys())
def test_estimators_read_float32_with_the_bits_of_float64(native_dtypes, make):
    import kovenda_sklearn
    assert _estimator_outcome(kovenda_sklearn, make, X32) == \
        _estimator_outcome(kovenda_sklearn, make, X32.astype(np.float64))
    assert (np.dtype(np.float32), len(X32)) in native_dtypes


@pytest.mark.parametrize("make", ESTIMATORS.values(), ids=ESTIMATORS.keys())
def test_dask_chunks_stay_float32_with_the_bits_of_float64(native_dtypes, make):
    dask = pytest.importorskip("dask")
    import dask.array as da
    import kovenda_dask
    with dask.config.set(scheduler="sync"):
        native_dtypes.clear()
        narrow = _estimator_outcome(kovenda_dask, make, da.from_array(X32, chunks=(500, -1)))
        # The chunks (of 500 rows and the last of 200); a seeding sample may be gathered as float64.
        assert {dtype for dtype, rows in native_dtypes if rows in (500, 200)} == {np.dtype(np.float32)}
        assert narrow == _estimator_outcome(kovenda_dask, make, da.from_array(X32.astype(np.float64), chunks=(500, -1)))
