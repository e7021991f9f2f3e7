"""kovenda_dask: the estimators over the chunks of dask arrays.

The simplest cases run on the synchronous scheduler; a LocalCluster of two worker processes on
127.0.0.1 (no dashboard) serves the distributed cases and is closed by its fixture.
"""
import math
import os
import pickle
import signal
import subprocess
import sys

import numpy as np
import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import cloudpickle  # noqa: E402
import joblib  # noqa: E402
import dask.array as da  # noqa: E402

import kovenda_dask  # noqa: E402
import kovenda_sklearn  # noqa: E402
from helpers import bits  # noqa: E402

def frames(n=1500, d=3, seed=0):
    """n rows in four blobs of d dimensions, rows of all blobs interleaved."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 6.0, size=(4, d))
    return centres[np.arange(n) % 4] + rng.normal(0.0, 1.0, size=(n, d))


X = frames()
# The class of each row of X: ann's rows lie together, bob's and cy's alternate.
SPEAKERS = np.array(["ann"] * 500 + ["bob", "cy"] * 500)


def chunked(rows, columns=None):
    return da.from_array(X, chunks=(rows, columns or X.shape[1]))


def same_fit(a, b):
    """The two fitted estimators hold the same fitted state, bit for bit: every attribute their class
    declares (models by their records' fields, arrays by their bytes, dask arrays computed)."""
    assert type(a).fitted_attributes == type(b).fitted_attributes
    for name in type(a).fitted_attributes:
        x, y = getattr(a, name), getattr(b, name)
        if name == "model_":
            assert bits(x) == bits(y)
        elif name == "mixtures_":
            assert len(x) == len(y)
            for m, n in zip(x, y):
                same_fit(m, n)
        else:
            x, y = np.asarray(x), np.asarray(y)
            assert x.dtype == y.dtype and x.shape == y.shape and x.tobytes() == y.tobytes(), name


ESTIMATORS = {
    "codebook": lambda: kovenda_dask.LBGQuantizer(5),
    "k-means++": lambda: kovenda_dask.DiagonalGaussianMixture(4, random_state=0),
    "random": lambda: kovenda_dask.DiagonalGaussianMixture(4, init="random", random_state=1),
    "lbg": lambda: kovenda_dask.DiagonalGaussianMixture(3, init_params="lbg", reg_covar=0.0),
    "means_init": lambda: kovenda_dask.DiagonalGaussianMixture(4, means_init=X[:4], max_iter=7),
}


def in_memory(estimator):
    """The kovenda_sklearn estimator with the same parameters (those of Dask alone left out)."""
    parent = getattr(kovenda_sklearn, type(estimator).__name__)
    return parent(**{k: v for k, v in estimator.get_params().items() if k in parent._get_param_names()})


@pytest.fixture
def sync():
    with dask.config.set(scheduler="sync"):
        yield


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    """Two worker processes of one thread, everything on 127.0.0.1; closed whatever happens."""
    # The workers unpickle this module's functions by value: they do not have the tests on their path.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    with kovenda_dask.local_cluster(2, local_directory=str(tmp_path_factory.mktemp("dask"))) as cluster, \
            distributed.Client(cluster) as c:
        yield c
    cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


# ---------------------------------------------------------------- exactness


@pytest.mark.parametrize("name", ESTIMATORS)
def test_one_chunk_gives_the_bits_of_the_in_memory_estimator(sync, name):
    estimator = ESTIMATORS[name]()
    same_fit(estimator.fit(chunked(len(X))), in_memory(estimator).fit(X))


@pytest.mark.parametrize("name", ["codebook", "k-means++"])
def test_numpy_and_memmap_input_are_chunked_by_the_module(sync, tmp_path, name):
    path = tmp_path / "rows.f64"
    X.tofile(path)
    mapped = np.memmap(path, dtype=np.float64, mode="r", shape=X.shape)
    reference = in_memory(ESTIMATORS[name]()).fit(X)
    same_fit(ESTIMATORS[name]().fit(X), reference)
    same_fit(ESTIMATORS[name]().fit(mapped), reference)


# Chunkings of the same rows: the same rows in chunks of every other layout give the same bits on every
# scheduler; empty chunks add nothing, and chunks along columns are made whole rows.
CHUNKINGS = {
    "uneven": ((200, 650, 37, 613), None),
    "with empty chunks": ((0, 200, 650, 0, 37, 613, 0), None),
    "along columns too": ((200, 650, 37, 613), (1, 2)),
}


@pytest.mark.parametrize("name", ["codebook", "k-means++"])
def test_the_same_bits_on_every_scheduler_and_with_empty_or_column_chunks(sync, client, name):
    fits = {}
    for chunking, (rows, columns) in CHUNKINGS.items():
        array = chunked(rows, columns)
        for scheduler in ("sync", "threads", client):
            fits[chunking, str(scheduler)] = ESTIMATORS[name]().fit(array) if scheduler == "sync" else \
                _fit_on(scheduler, ESTIMATORS[name](), array)
    first = next(iter(fits.values()))
    for key, fitted in fits.items():
        same_fit(fitted, first)
    # ... which are not the bits of one chunk: the statistics are added chunk by chunk.
    assert bits(first.model_) != bits(ESTIMATORS[name]().fit(chunked(len(X))).model_)


def _fit_on(scheduler, estimator, array):
    with dask.config.set(scheduler=scheduler):
        return estimator.fit(array)


def _rows_that_kill_a_worker(start, stop, marker):
    """Rows [start, stop) of X; the third time they are read, the worker process reading them dies."""
    if start == 0:
        with open(marker, "a") as f:
            f.write("x")
        with open(marker) as f:
            if len(f.read()) == 3:
                os.kill(os.getpid(), signal.SIGKILL)
    return X[start:stop]


def test_a_worker_killed_during_a_fit_changes_no_bit(client, tmp_path):
    marker = str(tmp_path / "reads")
    edges = [0, 400, 800, 1200, len(X)]
    array = da.concatenate([da.from_delayed(dask.delayed(_rows_that_kill_a_worker, pure=False)(a, b, marker),
                                            shape=(b - a, X.shape[1]), dtype=X.dtype)
                            for a, b in zip(edges, edges[1:])])
    undisturbed = _fit_on(client, ESTIMATORS["k-means++"](), chunked(tuple(np.diff(edges))))
    workers = set(client.scheduler_info()["workers"])
    killed = _fit_on(client, ESTIMATORS["k-means++"](), array)
    with open(marker) as f:
        assert len(f.read()) > 3, "the rows were not read again after the third time"
    assert not workers <= set(client.scheduler_info()["workers"]), "no worker died"
    same_fit(killed, undisturbed)


# ---------------------------------------------------------------- errors and conversions


@pytest.mark.parametrize("value, what", [(np.nan, "NaN"), (np.inf, "infinity"), (-np.inf, "infinity")])
def test_a_non_finite_value_is_named_by_its_row_in_the_whole_array(sync, value, what):
    bad = X.copy()
    bad[1234, 2] = value
    for estimator in (ESTIMATORS["codebook"](), ESTIMATORS["k-means++"]()):
        with pytest.raises(ValueError, match=f"{what} at row 1234, column 2"):
            estimator.fit(da.from_array(bad, chunks=(500, 3)))
    fitted = ESTIMATORS["means_init"]().fit(X)
    with pytest.raises(ValueError, match=f"{what} at row 1234, column 2"):
        fitted.score_samples(da.from_array(bad, chunks=(500, 3))).compute()


def test_a_worker_exception_reaches_the_caller_as_itself(client):
    bad = X.copy()
    bad[777, 1] = np.nan
    with pytest.raises(ValueError, match="NaN at row 777, column 1"):
        _fit_on(client, ESTIMATORS["k-means++"](), da.from_array(bad, chunks=(500, 3)))


@pytest.mark.parametrize("dtype", [np.float32, np.int32, np.uint8])
def test_other_dtypes_are_converted_chunk_by_chunk(sync, dtype):
    rows = (X * 10).astype(dtype)
    estimator = ESTIMATORS["k-means++"]()
    same_fit(estimator.fit(da.from_array(rows, chunks=(500, 3))),
             ESTIMATORS["k-means++"]().fit(da.from_array(rows.astype(np.float64), chunks=(500, 3))))


@pytest.mark.parametrize("estimator, rows", [
    (lambda: kovenda_dask.LBGQuantizer(10), 119),
    (lambda: kovenda_dask.DiagonalGaussianMixture(10, init_params="lbg"), 100),
    (lambda: kovenda_dask.DiagonalGaussianMixture(10), 9),
])
def test_too_few_rows_give_the_in_memory_error(sync, estimator, rows):
    with pytest.raises(ValueError) as in_memory_error:
        in_memory(estimator()).fit(X[:rows])
    with pytest.raises(ValueError) as dask_error:
        estimator().fit(da.from_array(X[:rows], chunks=(50, 3)))
    assert str(dask_error.value) == str(in_memory_error.value)


def test_import_without_dask_names_the_debian_packages():
    probe = ("import sys\nsys.modules['dask'] = None\nimport kovenda, kovenda_sklearn\n"
             "try:\n    import kovenda_dask\nexcept ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    assert "python3-dask" in out and "python3-distributed" in out


# ---------------------------------------------------------------- using a fitted estimator


@pytest.fixture(scope="module")
def fitted():
    with dask.config.set(scheduler="sync"):
        return {"mixture": ESTIMATORS["k-means++"]().fit(chunked((700, 800))),
                "codebook": ESTIMATORS["codebook"]().fit(chunked((700, 800))),
                "classifier": kovenda_dask.GaussianMixtureClassifier(2, random_state=0).fit(chunked((700, 800)),
                                                                                            SPEAKERS)}


SCORES = [("mixture", "score_samples"), ("mixture", "predict"), ("mixture", "predict_proba"),
          ("codebook", "predict"), ("codebook", "transform"),
          ("classifier", "predict"), ("classifier", "predict_proba"), ("classifier", "predict_log_proba")]


@pytest.mark.parametrize("which, method", SCORES)
def test_scores_of_a_dask_array_are_lazy_and_give_the_numpy_bits_row_by_row(sync, fitted, which, method):
    estimator = fitted[which]
    lazy = getattr(estimator, method)(da.from_array(X, chunks=((300, 0, 900, 300), 3)))
    assert isinstance(lazy, da.Array)
    expected = getattr(estimator.to_sklearn(), method)(X)
    got = lazy.compute()
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert got.tobytes() == expected.tobytes()
    # numpy in, what kovenda_sklearn gives out
    assert getattr(estimator, method)(X).tobytes() == expected.tobytes()


@pytest.mark.parametrize("which", ["mixture", "codebook"])
def test_score_of_a_dask_array_is_a_float(sync, fitted, which):
    estimator = fitted[which]
    expected = estimator.to_sklearn().score(X)
    one_chunk = estimator.score(chunked(len(X)))
    assert type(one_chunk) is float and one_chunk == expected  # one chunk: the in-memory bits
    assert type(estimator.score(chunked(400))) is float
    assert estimator.score(chunked(400)) == pytest.approx(expected, rel=1e-12)
    if which == "mixture":
        for criterion in ("bic", "aic"):
            value = getattr(estimator, criterion)(chunked(400))
            assert type(value) is float and value == pytest.approx(getattr(estimator.to_sklearn(), criterion)(X),
                                                                   rel=1e-12)
        assert float(estimator.score_samples(chunked(400)).mean().compute()) == pytest.approx(expected, rel=1e-12)


def test_model_selection_over_a_dask_array(sync):
    from sklearn.model_selection import GridSearchCV, KFold, cross_val_score
    array = chunked(300)
    scores = cross_val_score(kovenda_dask.DiagonalGaussianMixture(2, random_state=0), array, cv=KFold(3))
    assert scores.shape == (3,) and np.isfinite(scores).all()
    search = GridSearchCV(kovenda_dask.DiagonalGaussianMixture(random_state=0), {"n_components": [1, 4]},
                          cv=KFold(3)).fit(array)
    assert search.best_params_ == {"n_components": 4}
    codebook = cross_val_score(kovenda_dask.LBGQuantizer(4), array, cv=KFold(3))
    assert np.all(codebook < 0)
    accuracy = cross_val_score(kovenda_dask.GaussianMixtureClassifier(2, random_state=0), array, SPEAKERS,
                               cv=KFold(3, shuffle=True, random_state=0))
    assert accuracy.shape == (3,) and np.all((accuracy > 0) & (accuracy < 1))


@pytest.mark.parametrize("which", ["mixture", "codebook"])
def test_a_fitted_estimator_pickles_and_is_a_kovenda_sklearn_estimator(fitted, which):
    estimator = fitted[which]
    again = pickle.loads(pickle.dumps(estimator))
    plain = estimator.to_sklearn()
    assert isinstance(estimator, type(plain)) and type(plain).__module__ == "kovenda_sklearn"
    assert bits(again.model_) == bits(estimator.model_)
    assert again.predict(X).tobytes() == plain.predict(X).tobytes()


@pytest.mark.parametrize("which", ["mixture", "codebook", "classifier"])
def test_to_sklearn_carries_every_declared_fitted_attribute_and_nothing_of_dask(fitted, which):
    import copy
    estimator = copy.copy(fitted[which])
    estimator.dask_only_ = "a fitted attribute of the Dask estimator alone"
    plain = estimator.to_sklearn()
    assert type(plain) is getattr(kovenda_sklearn, type(estimator).__name__)
    declared = type(plain).fitted_attributes
    assert set(vars(plain)) == set(plain.get_params()) | set(declared)
    for name in declared:
        if name == "mixtures_":  # each a kovenda_sklearn mixture holding the same model
            assert [type(m) for m in plain.mixtures_] == [kovenda_sklearn.DiagonalGaussianMixture] * 3
            assert [m.model_ for m in plain.mixtures_] == [m.model_ for m in estimator.mixtures_]
        else:
            assert getattr(plain, name) is getattr(estimator, name), name


def test_the_classifiers_score_is_the_in_memory_accuracy(sync, fitted):
    classifier = fitted["classifier"]
    expected = classifier.to_sklearn().score(X, SPEAKERS)
    assert 0.3 < expected < 0.9  # rows of every class in every blob: some rows right, some wrong
    for y in (SPEAKERS, da.from_array(SPEAKERS, chunks=350)):
        value = classifier.score(chunked(400), y)
        assert type(value) is float and value == expected
    weights = np.arange(len(X)) % 3
    assert classifier.score(chunked(400), SPEAKERS, weights) == classifier.to_sklearn().score(X, SPEAKERS, weights)


def test_map_adapt_over_chunks(sync, fitted):
    ubm = fitted["mixture"]
    speaker = frames(300, seed=5)
    one_chunk = kovenda_dask.map_adapt(ubm, da.from_array(speaker, chunks=speaker.shape), params="mwv")
    assert bits(one_chunk.model_) == bits(kovenda_sklearn.map_adapt(ubm.to_sklearn(), speaker, params="mwv").model_)
    assert isinstance(one_chunk, kovenda_dask.DiagonalGaussianMixture)
    chunks = da.from_array(speaker, chunks=(120, 3))
    assert bits(kovenda_dask.map_adapt(ubm, chunks).model_) == bits(kovenda_dask.map_adapt(ubm, chunks).model_)


def test_progress_names_every_pass_in_plain_lines_off_a_terminal(sync, capsys):
    gm = kovenda_dask.DiagonalGaussianMixture(4, random_state=0, verbose=1, verbose_interval=1, max_iter=3,
                                              init_sample_rows=None).fit(chunked(500), progress=True)
    out = capsys.readouterr().out
    assert "\r" not in out and "\x1b" not in out
    passes = [line for line in out.splitlines() if line.startswith("pass ")]
    assert len(passes) == gm.n_passes_ and f"{gm.n_passes_} passes over the data" in out
    labels = [line.split(": ", 1)[1].rsplit(", 3 chunks", 1)[0] for line in passes]
    assert labels[-3:] == ["EM iteration 1", "EM iteration 2", "EM iteration 3"]
    assert "k-means step 1" in labels and "starting model" in labels
    assert [line.split()[1] for line in out.splitlines() if "Iteration" in line] == ["1", "2", "3"]


def _slow_first(block_index, rows):
    if block_index == 0:  # chunk 0 arrives last on the threaded scheduler
        import time
        time.sleep(0.3)
    return rows


def test_statistics_are_added_in_chunk_order_not_in_arrival_order(fitted):
    import kovenda
    edges = [0, 100, 700, 1100, len(X)]
    parts = [X[a:b] for a, b in zip(edges, edges[1:])]
    array = da.concatenate([da.from_delayed(dask.delayed(_slow_first)(i, p), shape=p.shape, dtype=p.dtype)
                            for i, p in enumerate(parts)])
    model = fitted["mixture"].model_
    with dask.config.set(scheduler="threads", num_workers=4):
        got = kovenda_dask.ChunkedPasses(array).em_pass(model)
    expected = list(kovenda.EstimatorStatistics(parts[0], model, 1))
    for p in parts[1:]:
        expected = [e + s for e, s in zip(expected, kovenda.EstimatorStatistics(p, model, 1))]
    assert [np.asarray(v).tobytes() for v in got] == [np.asarray(v).tobytes() for v in expected]


def test_the_background_model_example_runs_on_a_cluster(tmp_path):
    import re
    from pathlib import Path
    example = Path(__file__).resolve().parents[2] / "examples" / "dask_background_model.py"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(kovenda_dask.__file__))
    result = subprocess.run([sys.executable, str(example), "--frames", "10000", "--components", "4",
                             "--max-iter", "2", "--rows-per-chunk", "5000", "--folder", str(tmp_path)],
                            capture_output=True, text=True, timeout=300, cwd=tmp_path, env=env)
    assert result.returncode == 0, result.stderr[-3000:]
    out = result.stdout
    assert re.search(r"Iteration 2\t mean log-likelihood", out), out
    assert len(re.findall(r"worker tcp://127\.0\.0\.1:\d+: peak memory \d+ MB", out)) == 2, out
    assert float(re.search(r"identification accuracy (\d\.\d+)", out).group(1)) >= 0.9, out


def test_a_stalled_codebook_warns_as_in_memory(sync):
    from sklearn.exceptions import ConvergenceWarning
    rows = np.repeat(X[:3], 100, axis=0)  # three distinct rows: the growth stalls short of 5 clusters
    with pytest.warns(ConvergenceWarning, match="growth stalled") as in_memory_warning:
        expected = kovenda_sklearn.LBGQuantizer(5).fit(rows)
    with pytest.warns(ConvergenceWarning, match="growth stalled") as dask_warning:
        got = kovenda_dask.LBGQuantizer(5).fit(da.from_array(rows, chunks=rows.shape))
    assert str(dask_warning[0].message) == str(in_memory_warning[0].message)
    same_fit(got, expected)


# ---------------------------------------------------------------- the start, the rules, the seam


def test_a_start_on_a_sample_reads_the_data_em_iterations_plus_two_times(sync):
    # Above init_sample_rows rows: the start of kovenda_sklearn on a sample of that many rows, whatever
    # the chunking; then one pass for the starting model and one per EM iteration.
    settings = dict(random_state=3, init_sample_rows=500, max_iter=4, tol=0.0)
    expected = kovenda_sklearn.DiagonalGaussianMixture(4, **{k: v for k, v in settings.items() if k != "init_sample_rows"})
    expected.fit_passes(kovenda_sklearn.InMemoryPasses(X), init_sample_rows=500)
    for rows in (len(X), (200, 650, 37, 613)):
        with pytest.warns(Warning, match="did not converge"):
            got = kovenda_dask.DiagonalGaussianMixture(4, **settings).fit(chunked(rows))
        assert got.n_passes_ == got.n_iter_ + 2 == 6
        if rows == len(X):
            same_fit(got, expected)
        else:
            assert np.allclose(got.means_, expected.means_, rtol=1e-9)


def test_init_max_iter_caps_the_k_means_steps(sync, capsys):
    kovenda_dask.DiagonalGaussianMixture(4, random_state=0, init_sample_rows=None, init_max_iter=2, max_iter=1,
                                         verbose=1).fit(chunked(500), progress=True)
    out = capsys.readouterr().out
    assert "k-means step 2" in out and "k-means step 3" not in out and "2 k-means steps" in out


def test_empty_clusters_are_re_seeded_from_rows_of_the_whole_array(sync):
    # Four distinct rows, each 25 times: random seeds repeat a row, k-means leaves clusters empty, and
    # re-seeds them from the far rows, which must be found by their place in the whole array.
    rows = np.repeat(np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 8.0], [9.0, 9.0]]), 25, axis=0)
    rows = rows[np.random.default_rng(0).permutation(len(rows))]
    chunks = kovenda_dask.ChunkedPasses(da.from_array(rows, chunks=(25, 2)))
    centres = rows[[0, 1, 2, 3]]
    far = chunks.kmeans_pass(centres, 10).far_rows
    assert far.tolist() == kovenda_sklearn.InMemoryPasses(rows).kmeans_pass(centres, 10).far_rows.tolist()
    settings = dict(init="random", random_state=0, max_iter=1)
    with pytest.warns(Warning, match="did not converge"):
        expected = kovenda_sklearn.DiagonalGaussianMixture(4, **settings).fit(rows)
        got = kovenda_dask.DiagonalGaussianMixture(4, **settings).fit(da.from_array(rows, chunks=(25, 2)))
    assert np.allclose(got.means_, expected.means_, atol=1e-12)


def test_a_sample_of_all_rows_draws_every_row():
    def stop(*_):
        raise TimeoutError("the draw did not end")
    old = signal.signal(signal.SIGALRM, stop)
    signal.alarm(10)
    try:
        assert kovenda_sklearn.sample_index(10, 10, np.random.RandomState(0)).tolist() == list(range(10))
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


def exact_rows(kind):
    """Rows whose sums and sums of squares are exact over any chunking (small integers, or multiples of
    1/64): the codebook's bits then do not depend on the chunking, and each must be the core's."""
    rng = np.random.default_rng(1)
    if kind == "near stop":  # 1/64 steps in a tight blob: k-means steps that move the centroids by
        # between KMEAN_THRESH and ten times it, which integer rows (moves of 0 or far more) never make
        return np.round(np.random.default_rng(2).normal(0.0, 0.25, size=(1200, 2)) * 64) / 64
    if kind == "ties":
        return rng.integers(0, 4, size=(240, 2)).astype(np.float64)
    if kind == "stall":  # three distinct rows: growth stalls
        return np.repeat(np.array([[0.0, 1.0], [4.0, 1.0], [4.0, 6.0]]), 100, axis=0)
    if kind == "past a stall":  # far rows whose split gives nothing at 4 clusters: growth goes on past it
        grid = np.random.default_rng(0)
        rows = np.vstack([grid.integers(0, 8, size=(grid.integers(150, 400), 2)),
                          [[grid.integers(30, 60), grid.integers(-40, 40)] for _ in range(grid.integers(1, 4))]])
        grid.shuffle(rows)
        return rows.astype(np.float64)
    if kind == "drops":  # a large cluster and small far ones that fall under the drop limit
        return np.vstack([rng.integers(0, 3, size=(300, 2)), [[100.0, 0.0]] * 4, [[0.0, 90.0]] * 3,
                          [[50.0, 50.0]] * 2]).astype(np.float64)
    return rng.integers(-20, 20, size=(200, 3)).astype(np.float64)


@pytest.mark.parametrize("kind", ["ties", "stall", "past a stall", "drops", "spread", "near stop"])
def test_the_codebook_over_chunks_is_the_cores_under_every_chunking(sync, kind):
    import warnings
    import kovenda
    rows = exact_rows(kind)
    rng = np.random.default_rng(2)
    chunkings = [len(rows), 1 + len(rows) // 2, 7, 50]
    chunkings += [tuple(np.diff(np.r_[0, np.sort(rng.choice(len(rows), 5, replace=False)), len(rows)]))]
    for n in range(2, len(rows) // 12 + 1 if len(rows) // 12 < 8 else 8):
        core = kovenda.TLindeBuzoGray().LindeBuzoGray_N(rows, n)
        if kind == "past a stall":  # the growth stalls short of 4 clusters, goes on to 5, then gives up
            assert core.Flag == (n <= 5), n
        for chunks in chunkings:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                got = kovenda_dask.LBGQuantizer(n).fit(da.from_array(rows, chunks=(chunks, -1)))
            assert bits(got.model_) == bits(core), (n, chunks)


def test_dask_dataframes_are_read_in_the_passes_and_predict_keeps_their_index(sync, monkeypatch):
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    frame = dd.from_pandas(pd.DataFrame(X, index=np.arange(len(X)) * 3 + 7), npartitions=4)
    series = dd.from_array(X[:, 0], chunksize=400)
    monkeypatch.setattr(kovenda_dask, "check_array", None)  # the client's validation of numpy input
    computes = []
    real_compute = dask.compute
    monkeypatch.setattr(dask, "compute", lambda *a, **k: computes.append(1) or real_compute(*a, **k))
    gm = kovenda_dask.DiagonalGaussianMixture(4, random_state=0).fit(frame)
    assert gm.n_passes_ == len(computes)  # every read counted, the partitions' row counts too
    on_array = kovenda_dask.DiagonalGaussianMixture(4, random_state=0).fit(da.from_array(X, chunks=(375, 3)))
    same_fit(gm, on_array)
    assert gm.n_passes_ == on_array.n_passes_ + 1
    computes.clear()
    labels, proba = gm.predict(frame), gm.predict_proba(frame)
    assert not computes  # lazy
    assert isinstance(labels, dd.Series) and isinstance(proba, dd.DataFrame)
    got = labels.compute()
    assert got.index.equals(frame.index.compute()) and got.to_numpy().tobytes() == gm.to_sklearn().predict(X).tobytes()
    assert proba.compute().to_numpy().tobytes() == gm.to_sklearn().predict_proba(X).tobytes()
    with pytest.raises(ValueError, match="Expected a 2D array"):
        gm.predict(series)
    spoiled = X.copy()
    spoiled[380, 1] = np.nan
    with pytest.raises(ValueError, match="NaN at row 5, column 1 of partition 1"):
        gm.predict(dd.from_pandas(pd.DataFrame(spoiled), npartitions=4)).compute()


def _read(i):
    """Chunk i of X in 4 chunks, as a reader of a file would give it."""
    return X[i * 375:(i + 1) * 375].copy()


def _calls(task, function):
    """Whether the task calls `function`, at any depth (Dask's subgraph callables included)."""
    if isinstance(task, tuple) and task and callable(task[0]):
        inner = getattr(task[0], "dsk", {})
        return task[0] is function or any(_calls(a, function) for a in task[1:]) or \
            any(_calls(v, function) for v in inner.values())
    if isinstance(task, (list, tuple)):
        return any(_calls(a, function) for a in task)
    return False


def test_per_row_results_read_each_chunk_in_the_task_that_uses_it(sync, fitted):
    # A task of its own per read lets the scheduler read many chunks ahead of their use: workers with a
    # memory limit die (300 MB workers computing predict over 768 MB did).
    dd = pytest.importorskip("dask.dataframe")
    array = da.concatenate([da.from_delayed(dask.delayed(_read)(i), shape=(375, 3), dtype=X.dtype) for i in range(4)])
    for which, method in SCORES:
        estimator = fitted[which]
        for data in (array, dd.from_dask_array(array)):
            lazy = getattr(estimator, method)(data)
            graph = dict(lazy.__dask_graph__())
            readers = [k for k, v in graph.items() if _calls(v, _read)]
            assert len(readers) == 4 and all(k[0].startswith("kovenda-") for k in readers), (which, method, readers)
            expected = getattr(estimator.to_sklearn(), method)(X)
            got = np.asarray(lazy.compute()).astype(expected.dtype)  # a frame's class names come as objects
            assert got.tobytes() == expected.tobytes(), (which, method)


@pytest.mark.parametrize("which, method", [("mixture", "score"), ("mixture", "bic"), ("mixture", "aic"),
                                           ("codebook", "score")])
def test_scoring_a_frame_counts_its_partitions_in_the_scoring_pass(sync, fitted, monkeypatch, which, method):
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    estimator = fitted[which]
    computes = []
    real_compute = dask.compute
    monkeypatch.setattr(dask, "compute", lambda *a, **k: computes.append(1) or real_compute(*a, **k))
    frame = dd.from_pandas(pd.DataFrame(X), npartitions=4)
    got = getattr(estimator, method)(frame)
    assert len(computes) == 1  # one read of the data: no pass of its own for the row counts
    assert got == getattr(estimator, method)(da.from_array(X, chunks=(375, 3)))  # the array's bits
    spoiled = X.copy()
    spoiled[380, 1] = np.inf
    with pytest.raises(ValueError, match="infinity at row 5, column 1 of partition 1$"):
        getattr(estimator, method)(dd.from_pandas(pd.DataFrame(spoiled), npartitions=4))
    with pytest.raises(ValueError, match="Found array with 0 sample"):
        getattr(estimator, method)(dd.from_pandas(pd.DataFrame(X[:0]), npartitions=1))


def test_a_pass_over_chunks_of_unknown_size_counts_them_and_places_their_far_rows(sync):
    a = da.from_array(X, chunks=(400, 3))
    unknown = kovenda_dask.ChunkedPasses(a[a[:, 0] > -1e9])
    centres = X[:3]
    got, expected = unknown.kmeans_pass(centres, 7), kovenda_dask.ChunkedPasses(a).kmeans_pass(centres, 7)
    assert unknown.n_rows == len(X) and unknown.n_passes == 1  # counted in the pass itself
    assert [np.asarray(v).tobytes() for v in got] == [np.asarray(v).tobytes() for v in expected]


def test_fit_leaves_an_array_of_unknown_chunk_sizes_as_it_was(sync):
    a = da.from_array(X, chunks=(400, 3))
    unknown = a[a[:, 0] > -1e9]
    assert all(math.isnan(c) for c in unknown.chunks[0])
    gm = kovenda_dask.DiagonalGaussianMixture(4, random_state=0).fit(unknown)
    assert all(math.isnan(c) for c in unknown.chunks[0])
    same_fit(gm, kovenda_dask.DiagonalGaussianMixture(4, random_state=0).fit(a))
    labels = da.from_array(SPEAKERS, chunks=400)
    labels = labels[labels != ""]
    kovenda_dask.GaussianMixtureClassifier(2, random_state=0).fit(unknown, labels)
    assert all(math.isnan(c) for c in unknown.chunks[0]) and all(math.isnan(c) for c in labels.chunks[0])


def _listening(pid):
    import psutil
    return [c.laddr.ip for c in psutil.Process(pid).connections(kind="inet") if c.status == psutil.CONN_LISTEN]


def test_the_cluster_listens_on_loopback_only(client):
    pids = [os.getpid()] + list(client.run(os.getpid).values())
    addresses = {pid: _listening(pid) for pid in pids}
    assert all(addresses[pid] for pid in pids[1:]), addresses  # every worker listens somewhere ...
    assert {ip for ips in addresses.values() for ip in ips} == {"127.0.0.1"}, addresses  # ... on loopback


def test_workers_run_passes_without_scikit_learn(tmp_path):
    # A cluster of its own: other tests send the workers functions that import scikit-learn.
    loaded = "sorted(m for m in ('sklearn', 'scipy', 'kovenda_dask', 'kovenda_sklearn') if m in __import__('sys').modules)"
    with kovenda_dask.local_cluster(1, local_directory=str(tmp_path)) as cluster, distributed.Client(cluster) as c:
        gm = kovenda_dask.DiagonalGaussianMixture(2, random_state=0, max_iter=2).fit(chunked(500))
        gm.score(chunked(500))
        kovenda_dask.GaussianMixtureClassifier(2, random_state=0, max_iter=2).fit(chunked(500),
                                                                                  da.from_array(SPEAKERS, chunks=500))
        found = c.run(eval, loaded)
        assert all(modules == [] for modules in found.values()), found
        # the reads of a dask array have the workers load dask.array, which imports SciPy; still no scikit-learn
        gm.predict(chunked(500)).compute()
        found = c.run(eval, loaded)
        assert all(modules in ([], ["scipy"]) for modules in found.values()), found


@pytest.mark.parametrize("make, in_memory_error", [
    (lambda: X[:0], "Found array with 0 sample"),
    (lambda: np.where(np.arange(len(X))[:, None] == 7, np.nan, X), "Input X contains NaN at row 7, column 0"),
    (lambda: X + 1j, "Complex data not supported"),
])
def test_errors_are_those_of_the_in_memory_estimator(sync, make, in_memory_error):
    data = make()
    messages = []
    for fit in (lambda: kovenda_sklearn.DiagonalGaussianMixture(2).fit(data),
                lambda: kovenda_dask.DiagonalGaussianMixture(2).fit(da.from_array(data, chunks=(500, 3)))):
        with pytest.raises(ValueError) as error:
            fit()
        messages.append(str(error.value))
    assert in_memory_error in messages[0] and messages[0] == messages[1]
    assert len(messages[0]) < 200


def _threads_in_task(n_jobs):
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        return kovenda_sklearn._threads(n_jobs), [str(w.message) for w in caught]


def test_the_estimators_passes_run_on_one_thread_in_a_worker(client):
    # Quietly: joblib alone would also give 1 in a worker's process, with a warning at every call.
    assert client.submit(_threads_in_task, -1, pure=False).result() == (1, [])
    assert kovenda_sklearn._threads(-1) == joblib.cpu_count()  # the client is no worker


def test_n_jobs_counts_the_threads_of_what_the_client_runs_in_memory(sync, monkeypatch):
    import kovenda
    seen = []
    for name in ("EstimatorStatistics", "EstimatorScores", "EstimatorLogLikelihoods"):
        native = getattr(kovenda, name)
        monkeypatch.setattr(kovenda, name, lambda rows, m, n, native=native: seen.append(n) or native(rows, m, n))
    gm = kovenda_dask.DiagonalGaussianMixture(4, random_state=0, n_jobs=2).fit(chunked(500))
    assert gm.get_params()["n_jobs"] == gm.to_sklearn().n_jobs == 2
    assert seen and set(seen) == {1}  # every chunk's pass on one thread
    seen.clear()
    gm.score_samples(X)  # numpy input: scored in memory, on n_jobs threads
    assert seen == [2]
    with pytest.raises(ValueError, match="n_jobs"):
        kovenda_dask.DiagonalGaussianMixture(4, n_jobs=0).fit(chunked(500))


# ---------------------------------------------------------------- one mixture per class


CLASSIFIERS = {
    "k-means++": dict(n_components=3, random_state=0),
    "random": dict(n_components=2, init="random", random_state=1, max_iter=5),
    "lbg": dict(n_components=2, init_params="lbg", reg_covar=0.0),
}


@pytest.mark.filterwarnings("ignore:class")
@pytest.mark.parametrize("name", CLASSIFIERS)
def test_a_classifier_of_one_chunk_gives_the_in_memory_bits(sync, name):
    expected = kovenda_sklearn.GaussianMixtureClassifier(**CLASSIFIERS[name]).fit(X, SPEAKERS)
    for y in (SPEAKERS, list(SPEAKERS), da.from_array(SPEAKERS, chunks=400)):
        same_fit(kovenda_dask.GaussianMixtureClassifier(**CLASSIFIERS[name]).fit(chunked(len(X)), y), expected)


def _duplicate_rows():
    """Two classes of four distinct rows, each 25 times, shuffled: random seeds repeat a row, so k-means
    re-seeds empty clusters from far rows."""
    rng = np.random.default_rng(0)
    rows = np.repeat(np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 8.0], [9.0, 9.0]]), 50, axis=0)
    order = rng.permutation(len(rows))
    return rows[order], np.array(["x", "y"] * 100)


# (rows, classes, chunks of rows, settings): each case's class mixtures over chunks
CLASS_CASES = {
    "k-means++ over the chunks": (lambda: (X, SPEAKERS), (200, 650, 37, 613), dict(n_components=3, random_state=0)),
    "random seeds, a start on samples": (lambda: (X, SPEAKERS), (200, 650, 37, 613),
                                         dict(n_components=3, init="random", random_state=2, init_sample_rows=300)),
    "empty clusters re-seeded": (_duplicate_rows, (30, 45, 0, 25, 100), dict(n_components=4, init="random",
                                                                             random_state=0, max_iter=1)),
}


def _class_rows_in_their_chunks(rows, y, label, chunks):
    """The rows of one class, chunked as they fall in the chunks of all rows."""
    edges = np.cumsum((0,) + chunks)
    sizes = tuple(int(np.sum(y[a:b] == label)) for a, b in zip(edges, edges[1:]))
    return da.from_array(rows[y == label], chunks=(sizes, -1))


@pytest.mark.filterwarnings("ignore:.*did not converge")
@pytest.mark.parametrize("case", CLASS_CASES)
def test_each_class_trains_as_the_dask_mixture_of_its_rows_in_their_chunks(sync, client, case):
    make, chunks, settings = CLASS_CASES[case]
    rows, y = make()
    rng = np.random.RandomState(settings["random_state"])  # each class's seed, drawn as the classifier draws it
    expected = [kovenda_dask.DiagonalGaussianMixture(**dict(settings, random_state=rng.randint(np.iinfo(np.int32).max)))
                .fit(_class_rows_in_their_chunks(rows, y, label, chunks)) for label in np.unique(y)]
    array = da.from_array(rows, chunks=(chunks, -1))
    for scheduler, labels in (("sync", y), ("threads", da.from_array(y, chunks=33)), (client, y)):
        with dask.config.set(scheduler=scheduler):
            got = kovenda_dask.GaussianMixtureClassifier(**settings).fit(array, labels)
        for mixture, reference in zip(got.mixtures_, expected, strict=True):
            same_fit(mixture, reference)


def test_one_pass_over_the_chunks_per_em_iteration_serves_every_class(sync):
    from dask.callbacks import Callback
    graphs = []
    with Callback(start=lambda dsk: graphs.append(dsk)):
        got = kovenda_dask.GaussianMixtureClassifier(3, random_state=0, init_sample_rows=300).fit(chunked((700, 800)),
                                                                                                SPEAKERS)
    passes = [g for g in graphs if any(isinstance(k, tuple) and str(k[0]).startswith("kovenda-pass-") for k in g)]
    assert len(set(got.n_iter_)) > 1  # the classes converge after different numbers of iterations
    # the samples of all classes in one pass, their starting models in one, then one per EM iteration
    assert len(passes) == got.n_passes_ == 2 + max(got.n_iter_)


@pytest.mark.parametrize("rows, labels, settings", [
    (lambda: X, lambda: SPEAKERS[:-1], {}),  # y of another length
    (lambda: X, lambda: np.where(np.arange(len(X)) == 5, np.nan, 1.0), {}),
    (lambda: X, lambda: np.linspace(0.0, 1.0, len(X)), {}),  # continuous y
    (lambda: X, lambda: SPEAKERS, dict(n_components=0)),
    (lambda: X[:510], lambda: SPEAKERS[:510], dict(n_components=6)),  # bob and cy have 5 rows each
    (lambda: X[:600], lambda: SPEAKERS[:600], dict(n_components=5, init_params="lbg")),  # bob: 50 rows, not 60
    (lambda: np.where(np.arange(len(X))[:, None] == 7, np.nan, X), lambda: SPEAKERS, {}),
    (lambda: X[:0], lambda: SPEAKERS[:0], {}),
])
def test_classifier_errors_are_those_of_the_in_memory_classifier(sync, rows, labels, settings):
    with pytest.raises(ValueError) as in_memory:
        kovenda_sklearn.GaussianMixtureClassifier(**settings).fit(rows(), labels())
    for y in (labels(), da.from_array(labels(), chunks=200)):
        with pytest.raises(ValueError) as on_dask:
            kovenda_dask.GaussianMixtureClassifier(**settings).fit(da.from_array(rows(), chunks=(200, -1)), y)
        assert str(on_dask.value) == str(in_memory.value)


def test_classifier_warnings_name_their_class_in_class_order_as_in_memory(sync):
    import warnings
    messages = []
    for fit in (lambda: kovenda_sklearn.GaussianMixtureClassifier(3, random_state=0, max_iter=1).fit(X, SPEAKERS),
                lambda: kovenda_dask.GaussianMixtureClassifier(3, random_state=0, max_iter=1).fit(chunked(300),
                                                                                                  SPEAKERS)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fit()
        messages.append([str(w.message) for w in caught])
    assert len(messages[0]) == 3 and messages[1] == messages[0]


def test_classifier_lines_name_their_class(sync, capsys):
    got = kovenda_dask.GaussianMixtureClassifier(2, random_state=0, verbose=1, verbose_interval=1, max_iter=3,
                                                 init_sample_rows=300).fit(chunked(500), SPEAKERS, progress=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == f"{got.n_passes_} passes over the data"
    passes = [line for line in lines if line.startswith("pass ")]
    assert passes[0].startswith("pass 1: sample (classes 'ann', 'bob', 'cy'), 3 chunks")
    assert len(passes) == got.n_passes_
    for label, mixture in zip(got.classes_, got.mixtures_):
        mine = [line.split(": ", 1)[1].split("\t")[0] for line in lines if line.startswith(f"class {label!r}: ")]
        assert mine[0] == "Initialization 0" and mine[1].startswith("  Start: k-means++ on a sample of 300 rows")
        assert mine[2:-1] == [f"  Iteration {i}" for i in range(1, mixture.n_iter_ + 1)]
        assert mine[-1].startswith("Initialization ")
    assert all(line.startswith(("class ", "pass ")) for line in lines[:-1])


@pytest.mark.parametrize("n_rows", [299, 300])
def test_at_or_below_init_sample_rows_one_chunk_gives_the_in_memory_bits(sync, n_rows):
    # The start runs on a sample only above init_sample_rows rows: at exactly that many, all rows.
    rows = np.random.default_rng(5).uniform(size=(n_rows, 2))  # no clusters: the start decides the model
    settings = dict(random_state=4, max_iter=3)
    with pytest.warns(Warning, match="did not converge"):
        expected = kovenda_sklearn.DiagonalGaussianMixture(6, **settings).fit(rows)
        got = kovenda_dask.DiagonalGaussianMixture(6, init_sample_rows=300, **settings).fit(
            da.from_array(rows, chunks=rows.shape))
    same_fit(got, expected)


def _warnings_logged():
    import logging
    logger = logging.getLogger("distributed")  # LocalCluster's silence_logs raises its handlers' levels
    return logger.isEnabledFor(logging.WARNING) and all(
        h.level <= logging.WARNING for h in logger.handlers if isinstance(h, logging.StreamHandler))


def test_the_cluster_lets_its_warnings_through(client):
    # Worker restarts and memory warnings are logged at WARNING, in the workers and beside the scheduler.
    assert _warnings_logged() and all(client.run(_warnings_logged).values())


def test_k_means_that_cannot_separate_the_rows_stops_early_with_a_warning(sync):
    # 8 components on 60 rows of 6 distinct values: two clusters stay empty whatever k-means does.
    rng = np.random.default_rng(0)
    rows = rng.normal(size=(6, 2))[rng.integers(0, 6, 60)]
    with pytest.warns(kovenda_sklearn.ConvergenceWarning, match="cannot be separated into 8 clusters") as caught:
        kovenda_sklearn.DiagonalGaussianMixture(8, random_state=0).fit(rows)
    assert caught[0].filename == __file__
    for start in (dict(), dict(init_sample_rows=None)):
        with pytest.warns(kovenda_sklearn.ConvergenceWarning, match="cannot be separated into 8 clusters"):
            gm = kovenda_dask.DiagonalGaussianMixture(8, random_state=0, **start).fit(da.from_array(rows, chunks=20))
        assert gm.n_passes_ <= 20
