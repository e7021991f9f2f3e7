"""The estimators as a scikit-learn user meets them: the size asked for on awkward data, scikit-learn's
controls and fitted attributes, the model's arrays, sampling, MAP adaptation, the native transform,
messages that name the class and point at the caller, and both branches of scikit-learn's validation."""
import math
import tracemalloc
import warnings

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_iris, load_wine
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import GaussianMixture

import kovenda
import kovenda_sklearn as ks
from helpers import bits, mixture_reference, six_distinct_wines

WINE, WINE_Y = load_wine(return_X_y=True)
IRIS, _ = load_iris(return_X_y=True)


def heavy_tails(seed, n=2000):
    return np.random.default_rng(seed).standard_t(2, size=(n, 2))


def one_outlier(seed, n=2000):
    return np.vstack([np.random.default_rng(seed).standard_normal((n - 1, 2)), [[30.0, 30.0]]])


def three_blobs(seed, n=300):
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0, 0.0], [100.0, 0.0], [0.0, 100.0]])
    return centres[np.arange(n) % 3] + 0.01 * rng.standard_normal((n, 2)), centres


@pytest.fixture
def quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        yield


# ---------------------------------------------------------------- the size asked for

@pytest.mark.parametrize("make", [heavy_tails, one_outlier], ids=["Student t, 2 degrees", "one far outlier"])
@pytest.mark.parametrize("K", [4, 8, 16, 32])
def test_every_component_asked_for_and_scikit_learns_held_out_score(make, K):
    train, test = make(0), make(1)
    gm = ks.DiagonalGaussianMixture(n_components=K, random_state=0).fit(train)
    theirs = GaussianMixture(K, covariance_type="diag", random_state=0).fit(train)
    assert gm.n_components_ == K and gm.converged_
    assert gm.score(test) >= theirs.score(test) - 0.05


@pytest.mark.parametrize("init_params", ["kmeans", "k-means++", "random_from_data", "random", "lbg"])
@pytest.mark.parametrize("data", [WINE[WINE_Y == 2][:48], WINE, IRIS], ids=["48 wine rows", "wine", "iris"])
def test_small_classes_and_raw_data_give_finite_models_under_every_init(quiet, data, init_params):
    for seed in range(5):
        gm = ks.DiagonalGaussianMixture(n_components=4, init_params=init_params, random_state=seed).fit(data)
        for values in (gm.means_, gm.covariances_, gm.weights_):
            assert np.isfinite(values).all()
        if init_params != "lbg":
            assert gm.n_components_ == 4


def test_duplicates_keep_every_component_while_distinct_rows_last():
    # 6 distinct rows, most of them repeated: k-means re-seeds empty clusters on rows not yet taken.
    rows = np.repeat(np.arange(6.0)[:, None] * [1.0, 2.0], [50, 1, 1, 1, 1, 40], axis=0)
    for seed in range(10):
        gm = ks.DiagonalGaussianMixture(n_components=6, random_state=seed).fit(rows)
        assert gm.n_components_ == 6
        assert sorted(np.round(gm.means_[:, 0], 6)) == list(range(6))


class CheckedPasses(ks.InMemoryPasses):
    """In-memory passes whose every k-means pass (bounds carried from pass to pass) is compared bit for
    bit with a plain KMeansStatistics pass over the same centres."""
    passes = reseeded = 0

    def kmeans_pass(self, centres, n_far, label=""):
        got = super().kmeans_pass(centres, n_far, label)
        expected = kovenda.KMeansStatistics(self.X, centres, n_far)
        assert all(np.asarray(a).tobytes() == np.asarray(b).tobytes() for a, b in zip(got, expected)), label
        CheckedPasses.passes += 1
        CheckedPasses.reseeded += int((got.counts == 0).any())
        return got


@pytest.mark.parametrize("threads", [1, 2])
def test_every_k_means_pass_of_a_fit_is_the_plain_pass(monkeypatch, threads):
    monkeypatch.setattr(ks, "InMemoryPasses", CheckedPasses)
    monkeypatch.setattr(ks, "STEPS_FROM_CENTRES", 0)  # the bounds however few the centres
    monkeypatch.setattr(CheckedPasses, "passes", 0)
    monkeypatch.setattr(CheckedPasses, "reseeded", 0)
    rows = np.repeat(np.arange(6.0)[:, None] * [1.0, 2.0], [50, 1, 1, 1, 1, 40], axis=0)
    old = kovenda.get_num_threads()
    kovenda.set_num_threads(threads)
    try:
        ks.DiagonalGaussianMixture(n_components=6, init="random", random_state=3).fit(rows)  # centres on equal rows
        ks.DiagonalGaussianMixture(n_components=32, max_iter=2, random_state=0).fit(heavy_tails(0))
    finally:
        kovenda.set_num_threads(old)
    assert CheckedPasses.passes > 10 and CheckedPasses.reseeded > 0


def test_k_means_plus_plus_seeds_from_the_nearest_centre():
    # Weighting by the distance to the last centre alone would often seed two centres in one blob.
    for seed in range(20):
        X, centres = three_blobs(seed)
        gm = ks.DiagonalGaussianMixture(n_components=3, random_state=seed, max_iter=1).fit(X)
        nearest = np.argmin(((gm.means_[:, None, :] - centres[None]) ** 2).sum(axis=2), axis=1)
        assert sorted(nearest) == [0, 1, 2], seed


@pytest.mark.parametrize("make, asked", [
    (lambda: ks.LBGQuantizer(n_clusters=7), 7),
    (lambda: ks.DiagonalGaussianMixture(n_components=7, init_params="lbg"), 7),
], ids=["quantizer", "mixture"])
def test_one_missing_cluster_warns_at_the_callers_line(make, asked):
    with pytest.warns(ConvergenceWarning, match=f"6 .* of the {asked} asked for") as caught:
        make().fit(six_distinct_wines())
    assert {w.filename for w in caught} == {__file__}


@pytest.mark.parametrize("load, sizes", [(load_wine, (7, 8, 10)), (load_breast_cancer, (4, 6))],
                         ids=["wine", "breast cancer"])
def test_the_codebook_grows_past_a_stall_without_a_warning(load, sizes):
    # These data give back their own codebook part of the way (at 6 and 3 clusters).
    X = load().data
    for n in sizes:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            q = ks.LBGQuantizer(n_clusters=n).fit(X)
        assert q.model_.Flag and q.n_clusters_ >= n, n
        assert bits(q.model_) == bits(kovenda.TLindeBuzoGray().LindeBuzoGray_N(X, n))


# ---------------------------------------------------------------- scikit-learn's controls

def test_max_iter_tol_and_the_fitted_attributes():
    X = heavy_tails(2)
    with pytest.warns(ConvergenceWarning, match="did not converge") as caught:
        short = ks.DiagonalGaussianMixture(4, max_iter=2, tol=0.0, random_state=0).fit(X)
    assert caught[0].filename == __file__
    assert (short.n_iter_, short.converged_) == (2, False)
    loose = ks.DiagonalGaussianMixture(4, tol=1.0, random_state=0).fit(X)
    tight = ks.DiagonalGaussianMixture(4, tol=1e-6, random_state=0).fit(X)
    assert loose.converged_ and tight.converged_ and loose.n_iter_ < tight.n_iter_
    # The lower bound is the mean log-likelihood of the model the last E-step used: a warm start of one
    # iteration from a fitted model measures that model.
    again = ks.DiagonalGaussianMixture(4, warm_start=True, max_iter=1, random_state=0)
    again.model_, again.n_features_in_ = tight.model_, 2
    with pytest.warns(ConvergenceWarning):
        again.fit(X)
    assert again.lower_bound_ == pytest.approx(tight.score(X), rel=1e-12)


def test_warm_start_continues_where_the_last_fit_stopped(quiet):
    X = heavy_tails(3)
    at_once = ks.DiagonalGaussianMixture(5, max_iter=6, tol=0.0, random_state=1).fit(X)
    stepped = ks.DiagonalGaussianMixture(5, max_iter=2, tol=0.0, random_state=1, warm_start=True)
    for _ in range(3):
        stepped.fit(X)
    assert bits(stepped.model_) == bits(at_once.model_)


def test_n_init_keeps_the_start_of_highest_lower_bound(quiet):
    X = heavy_tails(4)
    one = ks.DiagonalGaussianMixture(8, n_init=1, random_state=5).fit(X)
    best = ks.DiagonalGaussianMixture(8, n_init=6, random_state=5).fit(X)
    assert best.lower_bound_ >= one.lower_bound_


def test_a_given_start_replaces_the_drawn_one(quiet):
    X, centres = three_blobs(0)
    weights, precisions = np.array([0.2, 0.3, 0.5]), np.full((3, 2), 4.0)
    gm = ks.DiagonalGaussianMixture(3, means_init=centres, weights_init=weights, precisions_init=precisions,
                                    max_iter=0).fit(X)
    assert gm.means_.tolist() == centres.tolist()
    assert np.allclose(gm.weights_, weights) and np.allclose(gm.covariances_, 0.25)
    trained = ks.DiagonalGaussianMixture(3, means_init=centres[::-1]).fit(X)
    assert np.allclose(trained.means_, centres[::-1], atol=0.01)  # components keep the order given
    for bad, match in [(dict(means_init=centres[:2]), r"The parameter 'means' should have the shape of \(3, 2\)"),
                       (dict(weights_init=[0.5, 0.5, 0.5]), "The parameter 'weights' should be normalized"),
                       (dict(weights_init=[-0.5, 0.5, 1.0]), r"The parameter 'weights' should be in the range \[0, 1\]"),
                       (dict(precisions_init=-precisions), "'diag precision' should be positive"),
                       (dict(means_init=centres * np.nan), "means_init must hold finite numbers only")]:
        with pytest.raises(ValueError, match=match):
            ks.DiagonalGaussianMixture(3, **bad).fit(X)


def test_verbose_prints_one_line_per_interval(capsys):
    ks.DiagonalGaussianMixture(3, max_iter=5, tol=0.0, verbose=1, verbose_interval=1, random_state=0).fit(
        three_blobs(1)[0])
    lines = [line for line in capsys.readouterr().out.splitlines() if "Iteration" in line]
    assert len(lines) == 5
    for n, line in enumerate(lines, 1):
        assert line.split()[:2] == ["Iteration", str(n)]
        assert "mean log-likelihood" in line and "change" in line and line.endswith("s")


def test_the_model_arrays_are_the_model(quiet):
    X = heavy_tails(5)
    gm = ks.DiagonalGaussianMixture(3, random_state=0).fit(X)
    for name in ("means_", "covariances_", "weights_", "precisions_"):
        with pytest.raises(ValueError, match="read-only"):
            getattr(gm, name)[0] = 1.0
    before = gm.score_samples(X[:5])
    gm.means_ = gm.means_ + 1.0
    gm.covariances_ = gm.covariances_ * 4.0
    gm.weights_ = [0.5, 0.25, 0.25]
    assert np.array(gm.model_.Mean).tolist() == gm.means_.tolist()
    assert np.allclose(np.square(gm.model_.Var), gm.covariances_) and np.allclose(np.exp(gm.model_.lnGaussPrb), gm.weights_)
    assert not np.allclose(gm.score_samples(X[:5]), before)
    assert np.allclose(gm.precisions_cholesky_ ** 2, gm.precisions_)
    with pytest.raises(ValueError, match="means_ must have shape"):
        gm.means_ = np.zeros((2, 2))


def test_sample_and_fit_predict(quiet):
    X, centres = three_blobs(2)
    gm = ks.DiagonalGaussianMixture(3, random_state=0).fit(X)
    drawn, labels = gm.sample(3000)
    assert drawn.shape == (3000, 2) and np.bincount(labels, minlength=3).sum() == 3000
    for j in range(3):
        assert np.allclose(drawn[labels == j].mean(axis=0), gm.means_[j], atol=0.01)
    again, _ = gm.sample(3000)
    assert (again == drawn).all()  # random_state fixes the draw
    assert (ks.DiagonalGaussianMixture(3, random_state=0).fit_predict(X) == gm.predict(X)).all()


def test_classifier_log_posteriors_and_errors_that_name_the_class(quiet):
    y = np.array(["a", "b", "c"])[WINE_Y]
    clf = ks.GaussianMixtureClassifier(2, random_state=0).fit(WINE, y)
    log = clf.predict_log_proba(WINE)
    assert np.allclose(np.exp(log).sum(axis=1), 1.0) and np.allclose(np.exp(log), clf.predict_proba(WINE))
    assert (clf.classes_[log.argmax(axis=1)] == clf.predict(WINE)).all()
    few = np.r_[np.zeros(60, dtype=int), np.ones(3, dtype=int)]
    with pytest.raises(ValueError, match="^class 1: Expected n_samples >= n_components but got n_components = 4, "
                                         "n_samples = 3"):
        ks.GaussianMixtureClassifier(4).fit(WINE[:63], few)


# ---------------------------------------------------------------- MAP adaptation

def plain_map(ubm, X, r, params):
    """Reynolds' MAP step, restated with the posterior matrix (a component no row reaches is kept)."""
    g = mixture_reference(ubm, X)[1]
    n = g.sum(axis=0)
    seen = np.maximum(n, 1e-300)[:, None]
    ex, ex2 = g.T @ X / seen, g.T @ (X * X) / seen
    a = (n / (n + r))[:, None]
    mu = a * ex + (1 - a) * ubm.means_ if "m" in params else ubm.means_
    var = a * ex2 + (1 - a) * (ubm.covariances_ + ubm.means_ ** 2) - mu ** 2 if "v" in params else ubm.covariances_
    w = a[:, 0] * n / len(X) + (1 - a[:, 0]) * ubm.weights_ if "w" in params else ubm.weights_
    return mu, var, w / w.sum() if "w" in params else w


@pytest.mark.parametrize("seed", range(10))
@pytest.mark.parametrize("params", ["m", "mw", "mwv", "v"])
def test_map_adapt_is_reynolds_step(quiet, params, seed):
    ubm = ks.DiagonalGaussianMixture(4, random_state=seed).fit(heavy_tails(6 + seed))
    X = heavy_tails(100 + seed, n=300) + [2.0, 0.0]
    adapted = ks.map_adapt(ubm, X, 16.0, params)
    mu, var, w = plain_map(ubm, X, 16.0, params)
    assert np.allclose(adapted.means_, mu, rtol=1e-12, atol=0)
    # A variance is a difference of second moments: its error is relative to the moments.
    moments = ubm.covariances_ + ubm.means_ ** 2 + mu ** 2
    assert np.all(np.abs(adapted.covariances_ - var) <= 1e-12 * moments)
    assert np.allclose(adapted.weights_, w, rtol=1e-12, atol=0)
    assert adapted is not ubm and adapted.get_params() == ubm.get_params()
    assert adapted.score(X) > ubm.score(X)


def test_map_adapt_keeps_what_no_row_reaches_and_refuses_bad_settings(quiet):
    ubm = ks.DiagonalGaussianMixture(3, random_state=0).fit(three_blobs(3)[0])
    near_first = three_blobs(4)[0][::3][:20]  # rows of one blob only
    adapted = ks.map_adapt(ubm, near_first, 16.0, "mwv")
    far = np.argmax(((ubm.means_ - near_first.mean(axis=0)) ** 2).sum(axis=1))
    assert np.allclose(adapted.means_[far], ubm.means_[far]) and np.allclose(adapted.covariances_[far], ubm.covariances_[far])
    for kwargs, match in [(dict(params="mx"), "params must be"), (dict(relevance_factor=-1.0), "relevance_factor")]:
        with pytest.raises(ValueError, match=match):
            ks.map_adapt(ubm, near_first, **kwargs)


# ---------------------------------------------------------------- transform, validation

def test_transform_is_native_and_of_the_size_of_its_result():
    X = np.random.default_rng(8).standard_normal((20000, 20))
    q = ks.LBGQuantizer(n_clusters=32).fit(X)
    plain = np.sqrt(((X[:50, None, :] - q.cluster_centers_[None]) ** 2).sum(axis=2))
    assert np.allclose(q.transform(X[:50]), plain, rtol=1e-12)
    tracemalloc.start()
    try:
        out = q.transform(X)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1.5 * out.nbytes


def test_newer_scikit_learn_validation_is_used_where_it_exists(monkeypatch, quiet):
    """scikit-learn 1.6 and later validate through sklearn.utils.validation.validate_data; a shim of it
    stands in for the newer release here."""
    calls = []

    def validate_data(estimator, X, y="no_validation", reset=True, **check_params):
        calls.append((type(estimator).__name__, reset))
        return estimator._validate_data(X, y=y, reset=reset, **check_params)

    monkeypatch.setattr(ks, "_sklearn_validate_data", validate_data)
    X, _ = three_blobs(5)
    ks.DiagonalGaussianMixture(3, random_state=0).fit(X).predict(X)
    ks.GaussianMixtureClassifier(random_state=0).fit(X, np.arange(len(X)) % 2)
    assert ("DiagonalGaussianMixture", True) in calls and ("DiagonalGaussianMixture", False) in calls
    assert ("GaussianMixtureClassifier", True) in calls
    assert ks.expected_failed_checks(ks.LBGQuantizer()) and ks.expected_failed_checks(ks.DiagonalGaussianMixture()) == {}


# ---------------------------------------------------------------- the loops' rules, directly

def test_an_empty_cluster_is_re_seeded_at_the_farthest_distinct_row():
    # All ten rows join centre 0; of the far rows (the 1s, then the 0s at distance 0) one distinct row
    # remains for the two empty clusters: centre 1 takes it, centre 2 stays.
    X = np.array([[0.0]] * 5 + [[1.0]] * 5)
    centres, steps, _ = ks._kmeans(np.array([[0.0], [100.0], [200.0]]), ks.InMemoryPasses(X), 1, 0.0)
    assert steps == 1 and sorted(centres[:, 0]) == [0.5, 1.0, 200.0]


def test_k_means_tolerance_is_the_mean_column_variance():
    X = np.random.default_rng(3).standard_normal((400, 3)) * [1.0, 50.0, 0.01]
    assert math.isclose(ks._column_variance(ks.InMemoryPasses(X)), np.var(X, axis=0).mean(), rel_tol=1e-12)


def test_em_stops_on_the_size_of_the_change_not_its_sign():
    # A floor of 10 on a variance of 1: the lower bound falls after the first step, by more than tol.
    X = np.random.default_rng(4).standard_normal((500, 1))
    gm = ks.DiagonalGaussianMixture(1, reg_covar=10, precisions_init=[[1.0]]).fit(X)
    assert gm.n_iter_ == 3 and gm.converged_


def test_map_adapt_without_relevance_keeps_the_floor_and_unreached_weights(quiet):
    ubm = ks.DiagonalGaussianMixture(3, random_state=0).fit(three_blobs(3)[0])
    one_row = np.repeat(three_blobs(4)[0][:1], 20, axis=0)
    assert np.all(ks.map_adapt(ubm, one_row, 0.0, "mv").covariances_ >= ubm.reg_covar)
    weights = ks.map_adapt(ubm, one_row, 0.0, "w").weights_
    assert np.all(weights > 0) and math.isclose(weights.sum(), 1.0)


def test_sample_draws_each_component_with_its_spread(quiet):
    rng = np.random.default_rng(5)
    X = np.vstack([rng.normal(0.0, [1.0, 3.0], size=(500, 2)), rng.normal(40.0, [0.2, 5.0], size=(500, 2))])
    gm = ks.DiagonalGaussianMixture(2, random_state=0).fit(X)
    drawn, labels = gm.sample(20000)
    for j in range(2):
        assert np.allclose(drawn[labels == j].std(axis=0), np.sqrt(gm.covariances_[j]), rtol=0.1)


@pytest.mark.parametrize("make", [
    lambda: (ks.LBGQuantizer(3), (three_blobs(0)[0],)),
    lambda: (ks.DiagonalGaussianMixture(3, random_state=0), (three_blobs(0)[0],)),
    lambda: (ks.GaussianMixtureClassifier(2, random_state=0), (three_blobs(0)[0], np.arange(300) % 2)),
], ids=["quantizer", "mixture", "classifier"])
def test_fitted_attributes_declare_everything_fit_sets(quiet, make):
    # fitted_attributes is the whole fitted state (copied by to_sklearn, map_adapt and the Dask layer).
    estimator, args = make()
    estimator.fit(*args)
    set_by_fit = {name for name in vars(estimator) if name.endswith("_") and not name.startswith("_")}
    assert set_by_fit == set(type(estimator).fitted_attributes)


def test_map_adapt_sets_every_fitted_attribute(quiet):
    ubm = ks.DiagonalGaussianMixture(3, random_state=0).fit(three_blobs(1)[0])
    adapted = ks.map_adapt(ubm, three_blobs(2)[0])
    assert adapted.converged_ is True
    assert all(hasattr(adapted, name) for name in type(ubm).fitted_attributes)
