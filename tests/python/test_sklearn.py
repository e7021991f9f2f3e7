"""kovenda_sklearn: scikit-learn's estimator checks, and the estimators against the module they are built on."""
import math
import warnings

import numpy as np
import pytest
from sklearn.datasets import load_digits, load_wine
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.estimator_checks import check_estimator

import kovenda
import kovenda_sklearn as ks
from helpers import bits, blobs, mixture_reference, six_distinct_wines

ROWS, _ = blobs(centres=((0.0, 0.0), (8.0, 8.0), (0.0, 9.0)), per_blob=40, seed=5)
X = np.array(ROWS)
WINE, WINE_Y = load_wine(return_X_y=True)

ESTIMATORS = [ks.LBGQuantizer(), ks.LBGQuantizer(n_clusters=2), ks.DiagonalGaussianMixture(), ks.GaussianMixtureClassifier(),
              ks.DiagonalGaussianMixture(n_components=2, init_params="kmeans", random_state=0),
              ks.GaussianMixtureClassifier(n_components=2, init_params="random", random_state=0)]


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=repr)
def test_check_estimator(estimator):
    # Failing checks raise; the ones marked in _xfail_checks are skipped with their reason.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check_estimator(estimator)


def test_quantizer_is_the_codebook_of_the_module():
    q = ks.LBGQuantizer(n_clusters=3).fit(X)
    codebook = kovenda.TLindeBuzoGray().LindeBuzoGray_N(ROWS, 3)
    assert bits(q.model_) == bits(codebook)
    assert q.n_clusters_ == codebook.Cls and q.cluster_centers_.tolist() == codebook.Mean[:codebook.Cls]
    labels = kovenda.NearestCentroids(ROWS, codebook).tolist()
    assert q.labels_.tolist() == labels and q.predict(X).tolist() == labels
    squared = [sum((a - b) ** 2 for a, b in zip(row, codebook.Mean[j])) for row, j in zip(ROWS, labels)]
    assert q.inertia_ == pytest.approx(sum(squared), rel=1e-12) and q.score(X) == pytest.approx(-q.inertia_, rel=1e-12)
    distances = [[math.dist(row, c) for c in codebook.Mean[:codebook.Cls]] for row in ROWS]
    assert np.allclose(q.transform(X), distances, rtol=1e-12)


@pytest.mark.parametrize("make, asked", [
    (lambda: ks.LBGQuantizer(n_clusters=8), 8),
    (lambda: ks.DiagonalGaussianMixture(n_components=8, init_params="lbg"), 8),
], ids=["quantizer", "mixture"])
def test_fewer_clusters_than_asked_are_reported(make, asked):
    with pytest.warns(ConvergenceWarning, match=f"of the {asked} asked for"):
        est = make().fit(six_distinct_wines())
    got = getattr(est, "n_clusters_", getattr(est, "n_components_", None))
    assert got == est.model_.Cls < asked and est.model_.Flag is False


def test_mixture_without_floor_is_em_alg_to_the_precision_of_its_e_step():
    # The same start and M-step as EM_Alg; the E-step is the estimators' own, in double precision, so
    # the model agrees with EM_Alg's (whose log-additions round to single precision) closely, not in bits.
    gm = ks.DiagonalGaussianMixture(n_components=3, reg_covar=0.0, init_params="lbg").fit(X)
    plain = kovenda.TGaussianMixture().EM_Alg(ROWS, 3)
    assert gm.model_.Cls == plain.Cls == 3 and gm.model_.Flag
    for field in ("lnGaussPrb", "Mean", "Var", "lnVar"):
        assert np.allclose(getattr(gm.model_, field), getattr(plain, field), rtol=1e-9, atol=0), field


def test_mixture_arrays_and_scores_come_from_the_model():
    gm = ks.DiagonalGaussianMixture(n_components=3).fit(X)
    m, d = gm.model_, X.shape[1]
    assert gm.n_components_ == m.Cls == 3
    assert gm.means_.tolist() == m.Mean and (gm.covariances_ == np.square(m.Var)).all()
    assert (gm.weights_ == np.exp(m.lnGaussPrb)).all()
    one_row, posteriors = mixture_reference(gm, X)
    assert np.allclose(gm.score_samples(X), one_row, rtol=1e-12, atol=0)
    assert np.allclose(gm.predict_proba(X), posteriors, rtol=1e-12, atol=0)
    assert gm.score(X) == pytest.approx(np.mean(one_row), rel=1e-12)
    proba = gm.predict_proba(X)
    assert np.allclose(proba.sum(axis=1), 1.0) and (gm.predict(X) == proba.argmax(axis=1)).all()
    p = 3 * 2 * d + 2
    assert gm.bic(X) == pytest.approx(-2 * np.sum(one_row) + p * math.log(len(X)), rel=1e-12)
    assert gm.aic(X) == pytest.approx(-2 * np.sum(one_row) + 2 * p, rel=1e-12)


@pytest.mark.parametrize("init_params", ["kmeans", "k-means++", "random_from_data", "random"])
def test_drawn_starts_repeat_with_the_same_random_state(init_params):
    a, b = (ks.DiagonalGaussianMixture(n_components=3, init_params=init_params, random_state=4).fit(X) for _ in range(2))
    assert bits(a.model_) == bits(b.model_) and a.n_components_ == 3


@pytest.mark.parametrize("make, fragment", [
    (lambda: ks.LBGQuantizer(n_clusters=11).fit(X), "12 rows per cluster: 11 clusters need 132 rows; got n_samples = 120"),
    (lambda: ks.DiagonalGaussianMixture(n_components=11, init_params="lbg").fit(X), "got n_samples = 120"),
    (lambda: ks.DiagonalGaussianMixture(init="kmeans").fit(X), "init must be one of"),
    (lambda: ks.DiagonalGaussianMixture(init_params="lloyd").fit(X), "The 'init_params' parameter of"),
    (lambda: ks.DiagonalGaussianMixture(covariance_type="full").fit(X), r"use sklearn.mixture.GaussianMixture\(covariance_type='full'\)"),
    (lambda: ks.DiagonalGaussianMixture(covariance_type="diagonal").fit(X), "The 'covariance_type' parameter of"),
    (lambda: ks.DiagonalGaussianMixture(reg_covar=-1.0).fit(X), "reg_covar must be"),
    (lambda: ks.LBGQuantizer(n_clusters=0).fit(X), "n_clusters must be an int of at least 1"),
], ids=["quantizer rows", "mixture rows", "init", "init_params", "covariance_type", "covariance_type value",
        "reg_covar", "n_clusters"])
def test_out_of_limit_settings_are_value_errors(capfd, make, fragment):
    with pytest.raises(ValueError, match=fragment):
        make()
    assert capfd.readouterr().out == ""  # checked before the codebook's refusal lines could print


def test_classifier_on_digits_trains_every_class_and_matches_its_mixtures():
    Xd, yd = load_digits(return_X_y=True)
    labels = np.array([f"digit {v}" for v in yd])
    assert kovenda.TGaussianMixture().EM_Alg(Xd[yd == 0], 2).Cls == 0  # without a floor: nothing left
    clf = ks.GaussianMixtureClassifier(n_components=2, random_state=0).fit(Xd[::2], labels[::2])
    assert [m.n_components_ for m in clf.mixtures_] == [2] * 10
    joint = np.column_stack([m.score_samples(Xd[1::2]) for m in clf.mixtures_]) + clf.class_log_prior_
    assert (clf.predict(Xd[1::2]) == clf.classes_[joint.argmax(axis=1)]).all()
    assert np.allclose(clf.predict_proba(Xd[1::2]).sum(axis=1), 1.0)
    assert clf.score(Xd[1::2], labels[1::2]) > 0.8
