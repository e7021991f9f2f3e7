"""The estimators' own E-step: double precision against a float64 numpy restatement, the same bits on
any number of threads (n_jobs, n_threads), one thread per Dask task, and its refusals."""
import sys
import warnings

import joblib
import numpy as np
import pytest
from sklearn.datasets import load_wine
from sklearn.exceptions import ConvergenceWarning

import kovenda
import kovenda_blocks
import kovenda_sklearn as ks
from helpers import bits, mixture_reference

WINE, WINE_Y = load_wine(return_X_y=True)


def blobs(n=2000, d=6, K=5, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 4.0, size=(K, d))
    return centres[np.arange(n) % K] + rng.normal(0.0, 1.0, size=(n, d)) * rng.uniform(0.3, 2.0, size=d)


def heavy_tails(n=3000, seed=1):
    return np.random.default_rng(seed).standard_t(3, size=(n, 4))


# (data, components): raw wine (columns of very different scales), blobs, heavy tails.
CASES = {"wine": (WINE, 3), "blobs": (blobs(), 5), "blobs, K 16": (blobs(d=26, K=16), 16),
         "heavy tails": (heavy_tails(), 8)}


def fitted(name, **kwargs):
    data, K = CASES[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return ks.DiagonalGaussianMixture(K, random_state=0, **kwargs).fit(data), data


@pytest.mark.parametrize("name", CASES)
def test_scores_and_posteriors_agree_with_float64_log_sum_exp(name):
    gm, data = fitted(name)
    test = data[::3] * 1.01  # off the training rows too
    for rows in (data, test):
        log_density, posteriors = mixture_reference(gm, rows)
        assert np.allclose(gm.score_samples(rows), log_density, rtol=1e-12, atol=0)
        # Every posterior that is a normal number (below, neither side holds 1e-12 of relative precision).
        normal = posteriors >= np.finfo(np.float64).tiny
        assert np.allclose(gm.predict_proba(rows)[normal], posteriors[normal], rtol=1e-12, atol=0)
        assert np.all(gm.predict_proba(rows)[~normal] < 1e-300)
        assert (gm.predict(rows) == gm.predict_proba(rows).argmax(axis=1)).all()
    assert gm.lower_bound_ == pytest.approx(np.mean(mixture_reference(gm, data)[0]), abs=gm.tol)


def outputs(estimator, data):
    """Everything an estimator gives, as bytes: its model and its scores of the data."""
    return (bits(estimator.model_), estimator.score_samples(data).tobytes(), estimator.predict_proba(data).tobytes(),
            estimator.predict(data).tobytes(), estimator.n_iter_, estimator.lower_bound_)


@pytest.mark.parametrize("name", CASES)
def test_the_same_bits_for_every_n_jobs(name):
    one = outputs(*fitted(name, n_jobs=1))
    for n_jobs in (2, 3, -1, None):
        assert outputs(*fitted(name, n_jobs=n_jobs)) == one, n_jobs


def test_defaults_use_every_core_and_n_jobs_follows_scikit_learn():
    assert ks.DiagonalGaussianMixture().n_jobs == -1 and ks.GaussianMixtureClassifier().n_jobs == -1
    assert ks._threads(-1) == joblib.cpu_count() and ks._threads(-2) == max(1, joblib.cpu_count() - 1)
    assert ks._threads(1) == 1 and ks._threads(None) == 1 and ks._threads(3) == 3
    with joblib.parallel_backend("threading", n_jobs=3):
        assert ks._threads(None) == 3


def test_a_dask_worker_runs_the_passes_on_one_thread(monkeypatch):
    class Worker:  # distributed.get_worker as a worker's task thread sees it
        @staticmethod
        def get_worker():
            return object()
    monkeypatch.setitem(sys.modules, "distributed", Worker)
    assert ks._threads(-1) == 1 and ks._threads(2) == 1
    for bad in (0, 1.5, "2", True):
        with pytest.raises(ValueError, match="n_jobs"):
            ks.DiagonalGaussianMixture(2, n_jobs=bad).fit(WINE)


def test_classifier_and_map_adapt_pass_n_jobs_on():
    Xs, ys = blobs(n=1200, K=3), np.arange(1200) % 3
    clf = ks.GaussianMixtureClassifier(2, random_state=0, n_jobs=2).fit(Xs, ys)
    assert [m.n_jobs for m in clf.mixtures_] == [2, 2, 2]
    plain = ks.GaussianMixtureClassifier(2, random_state=0, n_jobs=1).fit(Xs, ys)
    assert clf.predict_proba(Xs).tobytes() == plain.predict_proba(Xs).tobytes()
    ubm, data = fitted("blobs")
    adapted = [ks.map_adapt(ubm.set_params(n_jobs=n), data[:500] + 0.5, 16.0, "mwv") for n in (1, 2, -1)]
    assert bits(adapted[0].model_) == bits(adapted[1].model_) == bits(adapted[2].model_)


@pytest.mark.parametrize("n_threads", [0, 2, 3])
def test_native_passes_give_the_same_bits_for_every_thread_count(n_threads):
    gm, data = fitted("blobs, K 16")
    stats = kovenda.EstimatorStatistics(data, gm.model_, 1)
    scores = kovenda.EstimatorScores(data, gm.model_, 1)
    again = kovenda.EstimatorStatistics(data, gm.model_, n_threads)
    assert [np.asarray(v).tobytes() for v in again] == [np.asarray(v).tobytes() for v in stats]
    assert [v.tobytes() for v in kovenda.EstimatorScores(data, gm.model_, n_threads)] == [v.tobytes() for v in scores]
    # The statistics are those of the scored rows.
    assert np.allclose(stats[0], scores[1].sum(axis=0), rtol=1e-12)
    assert stats[3] == pytest.approx(scores[0].sum(), rel=1e-12)


@pytest.mark.parametrize("call, args, match", [
    (kovenda.EstimatorStatistics, (-1,), "n_threads must be 0"),
    (kovenda.EstimatorScores, (2000,), "n_threads must be 0"),
    (kovenda.EstimatorScores, ("2",), "n_threads"),
])
def test_native_passes_refuse_bad_thread_counts(call, args, match):
    gm, data = fitted("wine")
    with pytest.raises((ValueError, TypeError), match=match):
        call(data, gm.model_, *args)


def test_native_passes_refuse_a_model_of_another_dimension():
    gm, data = fitted("wine")
    with pytest.raises(ValueError, match="fewer than the data's"):
        kovenda.EstimatorStatistics(np.hstack([data, data]), gm.model_, 1)


def test_dask_tasks_run_one_thread_and_one_chunk_gives_the_in_memory_bits(monkeypatch):
    dask = pytest.importorskip("dask")
    import dask.array as da
    import kovenda_dask

    seen = []
    for name in ("EstimatorStatistics", "EstimatorScores"):
        native = getattr(kovenda, name)
        monkeypatch.setattr(kovenda, name, lambda X, m, n, native=native, name=name: seen.append((name, n)) or native(X, m, n))
    data = blobs(n=900)
    with dask.config.set(scheduler="synchronous"):
        chunked = kovenda_dask.DiagonalGaussianMixture(5, random_state=0).fit(da.from_array(data, chunks=(300, 6)))
        chunked.predict_proba(da.from_array(data, chunks=(300, 6))).compute()
        assert seen and all(n == 1 for _, n in seen)
        whole = kovenda_dask.DiagonalGaussianMixture(5, random_state=0).fit(da.from_array(data, chunks=(900, 6)))
    assert bits(whole.model_) == bits(ks.DiagonalGaussianMixture(5, random_state=0).fit(data).model_)


def test_a_non_finite_value_is_named_at_its_row_past_the_first_stretch():
    X = np.zeros((70000, 2))
    X[66000, 1] = np.nan
    with pytest.raises(ValueError, match="row 66000, column 1"):
        kovenda_blocks.finite_rows(X)


def test_the_widest_column_count_is_accepted():
    weights, sums, squares, loglik = kovenda.EstimatorStatistics(np.empty((0, 2**31 - 1)), kovenda.RModelStage(), 1)
    assert (weights.shape, loglik) == ((0,), 0.0)


class ClaimsTooManyRows:
    """A sequence whose length claims 2**31 rows, holding 3."""

    def __len__(self):
        return 2**31

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return [1.0, 2.0]


def test_a_sequence_is_not_refused_on_its_claimed_length_alone():
    # It cannot be read as rows (row 3 is missing): a TypeError, not the refusal of 2**31 rows.
    with pytest.raises(TypeError):
        kovenda.EstimatorStatistics(ClaimsTooManyRows(), kovenda.RModelStage(), 1)


def test_scores_alone_skip_the_posteriors(monkeypatch):
    gm, data = fitted("wine")
    expected = kovenda.EstimatorScores(data, gm.model_, 1)[0] - data.shape[1] * ks.HALF_LN_2PI
    monkeypatch.setattr(kovenda, "EstimatorScores", None)  # score_samples and score must not need it
    assert gm.score_samples(data).tobytes() == expected.tobytes()
    assert gm.score(data) == float(np.mean(expected))
    assert kovenda.EstimatorLogLikelihoods(data, kovenda.RModelStage(), 1).tolist() == [-np.inf] * len(data)
