"""scikit-learn estimators built on kovenda's exact core.

LBGQuantizer
    A Linde-Buzo-Gray codebook (kovenda.TLindeBuzoGray.LindeBuzoGray_N) as a clusterer and transformer.
DiagonalGaussianMixture
    A Gaussian mixture with diagonal covariances trained by kovenda's EM, with a variance floor.
GaussianMixtureClassifier
    One DiagonalGaussianMixture per class; a row goes to the class of highest posterior.

Every per-row computation is one call of the native module over all rows (kovenda.RowLikelihoods,
kovenda.RowComponentScores, kovenda.NearestCentroids); training is kovenda.EM_FromModel from the
starting model that ``init`` chooses. The fitted models are kept as kovenda.RModelStage records in
``model_`` and exposed as numpy arrays.
"""
import math
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, ClusterMixin, DensityMixin, TransformerMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

import kovenda

__all__ = ["LBGQuantizer", "DiagonalGaussianMixture", "GaussianMixtureClassifier", "MIN_ROWS_PER_CLUSTER"]

# LindeBuzoGray_N refuses data with fewer whole rows per requested cluster than this (1 - 1/sqrt(q)
# must reach 0.7); the estimators check it first, so that the refusal is a ValueError.
MIN_ROWS_PER_CLUSTER = 12

_INITS = ("lbg", "k-means++", "random")

# Checks of scikit-learn's check_estimator that cannot hold because of a rule of the core: their data
# hold fewer rows than the quantiser needs for the clusters the check asks for.
_TOO_FEW_ROWS = ("the check fits fewer than 12 rows per cluster, which the LBG codebook refuses "
                 "(MIN_ROWS_PER_CLUSTER)")


def _as_data(estimator, X, reset):
    """X as a C-ordered float64 array of finite values (read by the module in place)."""
    X = estimator._validate_data(X, dtype=np.float64, order="C", reset=reset)
    return X


def _require_rows(n_samples, n, what):
    if n_samples // n < MIN_ROWS_PER_CLUSTER:
        raise ValueError(
            f"the LBG codebook needs at least {MIN_ROWS_PER_CLUSTER} rows per {what}: {n} {what}s need "
            f"{MIN_ROWS_PER_CLUSTER * n} rows; got n_samples = {n_samples}")


def _check_count(value, name):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError(f"{name} must be an int of at least 1, got {value!r}")
    if value > 2**31 - 1:
        raise ValueError(f"{name} must fit 32 signed bits, got {value!r}")
    return int(value)


def _codebook(X, n, init, random_state):
    """The starting codebook of n clusters as `init` says, and whether it has the n clusters asked for."""
    lbg = kovenda.TLindeBuzoGray()
    if init not in _INITS:
        raise ValueError(f"init must be one of {', '.join(map(repr, _INITS))}; got {init!r}")
    if n == 1:
        # One component needs no codebook: EM_FromModel starts a bare one-cluster codebook (Cls 1, no
        # weights) from the data's mean and spread, as EM_Alg does with LindeBuzoGray_N's one centroid,
        # whatever the centroid given. The 12 rows LindeBuzoGray_N would ask for are not needed.
        start = kovenda.RModelStage()
        start.Cls = 1
        start.Mean = [[0.0] * X.shape[1]]
        return start, True
    if init == "lbg":
        _require_rows(X.shape[0], n, "cluster")
        codebook = lbg.LindeBuzoGray_N(X, n)
        return codebook, codebook.Flag
    if n > X.shape[0]:
        raise ValueError(f"{n} clusters need at least {n} rows; got n_samples = {X.shape[0]}")
    rng = check_random_state(random_state)
    if init == "random":
        centres = X[rng.choice(X.shape[0], size=n, replace=False)]
    else:
        centres = _k_means_plus_plus(X, n, rng)
    start = kovenda.RModelStage()
    start.Cls = n
    start.Mean = centres
    codebook = lbg.K_MeanGeneral(X, start)
    return codebook, codebook.Cls == n


def _k_means_plus_plus(X, n, rng):
    """k-means++ seeding: the first centre a row drawn uniformly, each next one a row drawn with
    probability proportional to its squared distance to the nearest centre chosen so far."""
    centres = [X[rng.randint(X.shape[0])]]
    closest = np.sum((X - centres[0]) ** 2, axis=1)
    for _ in range(1, n):
        total = closest.sum()
        if total > 0 and np.isfinite(total):
            pick = rng.choice(X.shape[0], p=closest / total)
        else:  # every row sits on a centre already: any row will do
            pick = rng.randint(X.shape[0])
        centres.append(X[pick])
        closest = np.minimum(closest, np.sum((X - X[pick]) ** 2, axis=1))
    return np.array(centres)


def _short_of(estimator, got, asked, what, detail=""):
    warnings.warn(f"{type(estimator).__name__}: {got} {what}s obtained of the {asked} asked for{detail}",
                  ConvergenceWarning)


class LBGQuantizer(ClusterMixin, TransformerMixin, BaseEstimator):
    """Vector quantiser: a Linde-Buzo-Gray codebook built by kovenda's LindeBuzoGray_N.

    Parameters
    ----------
    n_clusters : int, default=8
        Clusters asked for. The codebook grows by splitting until it holds at least this many
        clusters (it may hold one more); it needs at least 12 rows per cluster.

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters_, n_features)
    labels_ : ndarray of shape (n_samples,)
        The nearest centroid of each training row, by the k-means assignment rule.
    inertia_ : float
        Sum of squared distances of the training rows to their centroids.
    n_clusters_ : int
        Clusters obtained. When growth stalls short of n_clusters, fit warns (ConvergenceWarning)
        and model_.Flag is False.
    n_features_in_ : int
    model_ : kovenda.RModelStage
        The codebook as the module returns it.
    """

    def __init__(self, n_clusters=8):
        self.n_clusters = n_clusters

    def fit(self, X, y=None):
        """Builds the codebook of X. Returns self."""
        n = _check_count(self.n_clusters, "n_clusters")
        X = _as_data(self, X, reset=True)
        _require_rows(X.shape[0], n, "cluster")
        self.model_ = kovenda.TLindeBuzoGray().LindeBuzoGray_N(X, n)
        self.n_clusters_ = self.model_.Cls
        self.cluster_centers_ = np.array(self.model_.Mean[: self.n_clusters_], dtype=np.float64).reshape(
            self.n_clusters_, X.shape[1])
        self.labels_ = self._labels(X)
        self.inertia_ = self._inertia(X, self.labels_)
        if not self.model_.Flag:
            _short_of(self, self.n_clusters_, n, "cluster", ": the codebook's growth stalled")
        return self

    def _labels(self, X):
        return np.asarray(kovenda.NearestCentroids(X, self.model_), dtype=np.intp)

    def _inertia(self, X, labels):
        return float(np.sum((X - self.cluster_centers_[labels]) ** 2))

    def predict(self, X):
        """The nearest centroid of each row, by the k-means assignment rule (ties to the lowest index)."""
        check_is_fitted(self)
        return self._labels(_as_data(self, X, reset=False))

    def fit_predict(self, X, y=None):
        return self.fit(X).labels_

    def transform(self, X):
        """The Euclidean distance of each row to every centroid: shape (n_samples, n_clusters_)."""
        check_is_fitted(self)
        X = _as_data(self, X, reset=False)
        return np.sqrt(np.sum((X[:, None, :] - self.cluster_centers_[None, :, :]) ** 2, axis=2))

    def score(self, X, y=None):
        """Minus the inertia of X: minus the sum of squared distances to the assigned centroids."""
        check_is_fitted(self)
        X = _as_data(self, X, reset=False)
        return -self._inertia(X, self._labels(X))

    def _more_tags(self):
        return {"_xfail_checks": {name: _TOO_FEW_ROWS for name in _QUANTIZER_XFAILS}}


class DiagonalGaussianMixture(DensityMixin, BaseEstimator):
    """Gaussian mixture with diagonal covariances, trained by kovenda's EM.

    Parameters
    ----------
    n_components : int, default=1
    reg_covar : float, default=1e-6
        Added to every variance, of the starting model and of each EM step, as in scikit-learn's
        GaussianMixture. With 0 the training is kovenda's EM_Alg itself (components whose spread
        falls to 1e-7 are removed).
    init : {"k-means++", "lbg", "random"}, default="k-means++"
        The starting model: k-means (K_MeanGeneral) from rows chosen by k-means++ seeding or drawn at
        random with random_state, or the module's own LBG codebook ("lbg", at least 12 rows per
        component, as EM_Alg). The default won on held-out accuracy on the digits and wine data
        (benchmarks/sklearn_init.py) and needs no 12 rows per component.
    random_state : int, RandomState instance or None, default=None
        Used by the "k-means++" and "random" starts only.

    Attributes
    ----------
    weights_, means_, covariances_ : ndarrays
        Mixture weights, means and variances (the squares of the model's standard deviations).
    n_components_ : int
        Components obtained; fewer than n_components gives a ConvergenceWarning.
    model_ : kovenda.RModelStage
        The trained mixture; its Flag is that of the starting codebook (True when it had the
        clusters asked for).
    n_features_in_ : int
    """

    def __init__(self, n_components=1, reg_covar=1e-6, init="k-means++", random_state=None):
        self.n_components = n_components
        self.reg_covar = reg_covar
        self.init = init
        self.random_state = random_state

    def fit(self, X, y=None):
        """Trains the mixture on X. Returns self."""
        n = _check_count(self.n_components, "n_components")
        if not isinstance(self.reg_covar, (int, float, np.floating, np.integer)) or not self.reg_covar >= 0 or \
                not math.isfinite(self.reg_covar):
            raise ValueError(f"reg_covar must be a finite number of at least 0, got {self.reg_covar!r}")
        X = _as_data(self, X, reset=True)
        codebook, complete = _codebook(X, n, self.init, self.random_state)
        model = kovenda.EM_FromModel(X, codebook, float(self.reg_covar))
        if model.Cls == 0:
            raise ValueError("no component survived training: every one collapsed to a spread of 1e-7 or less; "
                             "raise reg_covar")
        model.Flag = bool(complete)
        self._keep(model, X.shape[1])
        if model.Cls < n:
            _short_of(self, model.Cls, n, "component",
                      "" if complete else f": the starting codebook had {codebook.Cls} clusters")
        return self

    def _keep(self, model, d):
        self.model_ = model
        self.n_components_ = model.Cls
        self.weights_ = np.exp(np.array(model.lnGaussPrb, dtype=np.float64))
        self.means_ = np.array(model.Mean, dtype=np.float64).reshape(model.Cls, d)
        self.covariances_ = np.square(np.array(model.Var, dtype=np.float64).reshape(model.Cls, d))

    def score_samples(self, X):
        """Log density of each row, constant included: the one-row Likelihood minus (d/2) ln(2 pi)."""
        check_is_fitted(self)
        X = _as_data(self, X, reset=False)
        return np.asarray(kovenda.RowLikelihoods(X, self.model_), dtype=np.float64) - 0.5 * X.shape[1] * math.log(
            2 * math.pi)

    def score(self, X, y=None):
        """Mean log density of the rows of X."""
        return float(np.mean(self.score_samples(X)))

    def _component_scores(self, X):
        check_is_fitted(self)
        X = _as_data(self, X, reset=False)
        return np.asarray(kovenda.RowComponentScores(X, self.model_), dtype=np.float64).reshape(
            X.shape[0], self.n_components_)

    def predict(self, X):
        """The component of highest posterior for each row (ties to the lowest index)."""
        return np.argmax(self._component_scores(X), axis=1)

    def predict_proba(self, X):
        """Posterior probability of each component for each row; each row sums to 1."""
        return _softmax(self._component_scores(X))

    def _n_parameters(self):
        d = self.means_.shape[1]
        return self.n_components_ * 2 * d + self.n_components_ - 1

    def bic(self, X):
        """Bayesian information criterion on X: -2 log-likelihood + parameters x ln(n_samples)."""
        n = _as_data(self, X, reset=False).shape[0]
        return -2 * self.score(X) * n + self._n_parameters() * math.log(n)

    def aic(self, X):
        """Akaike information criterion on X: -2 log-likelihood + 2 x parameters."""
        n = _as_data(self, X, reset=False).shape[0]
        return -2 * self.score(X) * n + 2 * self._n_parameters()



def _softmax(scores):
    top = np.max(scores, axis=1, keepdims=True)
    top[~np.isfinite(top)] = 0.0
    e = np.exp(scores - top)
    return e / e.sum(axis=1, keepdims=True)


class GaussianMixtureClassifier(ClassifierMixin, BaseEstimator):
    """One diagonal Gaussian mixture per class; a row goes to the class of highest posterior.

    Parameters
    ----------
    n_components, reg_covar, init, random_state
        As in DiagonalGaussianMixture, for the mixture of every class.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    mixtures_ : list of DiagonalGaussianMixture
        The mixture of each class, in the order of classes_.
    class_log_prior_ : ndarray of shape (n_classes,)
        The log share of each class among the training rows.
    n_features_in_ : int
    """

    def __init__(self, n_components=1, reg_covar=1e-6, init="k-means++", random_state=None):
        self.n_components = n_components
        self.reg_covar = reg_covar
        self.init = init
        self.random_state = random_state

    def fit(self, X, y):
        """Trains one mixture per class of y. Returns self."""
        X, y = self._validate_data(X, y, dtype=np.float64, order="C")
        check_classification_targets(y)
        self.classes_, index = np.unique(y, return_inverse=True)
        rng = check_random_state(self.random_state)
        self.mixtures_ = []
        for c in range(len(self.classes_)):
            mixture = DiagonalGaussianMixture(self.n_components, self.reg_covar, self.init,
                                              rng.randint(np.iinfo(np.int32).max))
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", ConvergenceWarning)
                mixture.fit(X[index == c])
            for w in caught:
                warnings.warn(f"class {self.classes_[c]!r}: {w.message}", w.category)
            self.mixtures_.append(mixture)
        self.class_log_prior_ = np.log(np.bincount(index, minlength=len(self.classes_)) / X.shape[0])
        return self

    def _joint(self, X):
        check_is_fitted(self)
        X = self._validate_data(X, dtype=np.float64, order="C", reset=False)
        return np.column_stack([m.score_samples(X) for m in self.mixtures_]) + self.class_log_prior_

    def predict_proba(self, X):
        """Posterior probability of each class for each row."""
        return _softmax(self._joint(X))

    def predict(self, X):
        """The class of highest posterior for each row."""
        joint = self._joint(X)
        return self.classes_[np.argmax(joint, axis=1)]


# The checks of check_estimator that fit LBGQuantizer(n_clusters=2) on 10 to 21 rows, or with one
# cluster on 10 rows: fewer than 12 rows per cluster (see _TOO_FEW_ROWS). The mixtures need no such
# list: a one-component mixture starts without a codebook.
_QUANTIZER_XFAILS = ("check_estimators_dtypes", "check_estimators_fit_returns_self", "check_estimators_nan_inf",
                     "check_estimators_overwrite_params", "check_methods_sample_order_invariance",
                     "check_fit2d_1feature")
