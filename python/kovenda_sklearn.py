"""scikit-learn estimators built on kovenda's exact core.

LBGQuantizer
    A Linde-Buzo-Gray codebook (kovenda.TLindeBuzoGray.LindeBuzoGray_N) as a clusterer and transformer.
DiagonalGaussianMixture
    A Gaussian mixture with diagonal covariances trained by EM, with scikit-learn's controls.
GaussianMixtureClassifier
    One DiagonalGaussianMixture per class; a row goes to the class of highest posterior.
map_adapt
    A mixture adapted from a background mixture by one MAP step (Reynolds, Quatieri and Dunn, 2000).

Every pass over the rows is one call of the native module: kovenda.EstimatorStatistics (the E-step's
sums) and kovenda.EstimatorScores (each row's log density and posteriors), both the estimators' own
double-precision E-step on n_jobs threads, kovenda.KMeansStatistics (a k-means step's sums),
kovenda.CentroidDistances and kovenda.NearestCentroids (through kovenda_blocks, the per-block work
shared with kovenda_dask's workers). Fitted models are kept as kovenda.RModelStage records in ``model_``.

Passes
    The loops (k-means, EM) run on summed statistics and see the rows only through a passes object:
    ``n_rows``, ``n_features``, ``kmeans_pass(centres, n_far, label="")`` giving a KMeansPass,
    ``em_pass(model, label="")`` giving an EMPass, and ``rows(index, label="")`` giving the rows of the given
    indices as a float64 array. InMemoryPasses serves rows held in memory; kovenda_dask's
    ChunkedPasses serves the chunks of a dask array. Another engine (Spark, Ray) plugs in by implementing
    the same five members: DiagonalGaussianMixture.fit_passes(passes) trains on them. Each pass's
    statistics must be sums over all rows in a fixed order for the results to be repeatable.
"""
import math
import sys
import time
import warnings
from typing import NamedTuple, Protocol

import numpy as np
from joblib import effective_n_jobs
from sklearn.base import BaseEstimator, ClassifierMixin, ClusterMixin, DensityMixin, TransformerMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

import kovenda
import kovenda_blocks

try:  # scikit-learn 1.6 and later: a public function; before, a method of BaseEstimator
    from sklearn.utils.validation import validate_data as _sklearn_validate_data
except ImportError:
    _sklearn_validate_data = None

__all__ = ["LBGQuantizer", "DiagonalGaussianMixture", "GaussianMixtureClassifier", "map_adapt",
           "MIN_ROWS_PER_CLUSTER", "expected_failed_checks", "Passes", "InMemoryPasses", "KMeansPass", "EMPass"]

# LindeBuzoGray_N refuses data with fewer whole rows per requested cluster than this (1 - 1/sqrt(q)
# must reach 0.7); the estimators check it first, so that the refusal is a ValueError.
MIN_ROWS_PER_CLUSTER = 12

# init_params: scikit-learn's values and the LBG codebook. Each names how the starting centres are drawn
# ("k-means++" seeds, rows drawn at "random", the "lbg" codebook, or random "responsibilities" of every
# row, as scikit-learn's "random") and whether k-means then runs from them.
_INIT_PARAMS = {"kmeans": ("k-means++", True), "k-means++": ("k-means++", False),
                "random_from_data": ("random", False), "random": ("responsibilities", False), "lbg": ("lbg", False)}
# The deprecated init, with its meanings of earlier releases.
_INITS = {"k-means++": ("k-means++", True), "random": ("random", True), "lbg": ("lbg", False)}
_COVARIANCE_TYPES = ("full", "tied", "diag", "spherical")
_COLLAPSED = ("Fitting the mixture model failed because some components have ill-defined empirical covariance "
              "(for instance caused by singleton or collapsed samples). Try to decrease the number of components, "
              "or increase reg_covar.")
HALF_LN_2PI = kovenda_blocks.HALF_LN_2PI
KMEANS_MAX_ITER = 300  # scikit-learn's KMeans default

# Checks of scikit-learn's check_estimator that cannot hold because of a rule of the core: their data
# hold fewer rows than the quantiser needs for the clusters the check asks for.
_TOO_FEW_ROWS = ("the check fits fewer than 12 rows per cluster, which the LBG codebook refuses "
                 "(MIN_ROWS_PER_CLUSTER)")


def _validate(estimator, X, y="no_validation", reset=True):
    """X (and y, when given) checked as scikit-learn does, X as a C-ordered float64 array of finite values;
    float32 stays float32 (kovenda reads it in place, with the results of its float64 copy). Complex values, NaN and infinities are refused by kovenda_blocks.finite_rows, as on every path: the
    message names the row and column, and never shows the data."""
    if getattr(getattr(X, "dtype", None), "kind", "") == "c" or \
            (isinstance(X, (list, tuple)) and np.asarray(X).dtype.kind == "c"):
        kovenda_blocks.finite_rows(np.asarray(X))
    args = dict(dtype=(np.float64, np.float32), order="C", reset=reset, y=y, force_all_finite=False)
    if _sklearn_validate_data is not None:
        checked = _sklearn_validate_data(estimator, X, **args)
    else:
        checked = estimator._validate_data(X, **args)
    kovenda_blocks.finite_rows(checked[0] if isinstance(checked, tuple) else checked)
    return checked


def _require_rows(n_samples, n, what):
    if n_samples // n < MIN_ROWS_PER_CLUSTER:
        raise ValueError(
            f"the LBG codebook needs at least {MIN_ROWS_PER_CLUSTER} rows per {what}: {n} {what}s need "
            f"{MIN_ROWS_PER_CLUSTER * n} rows; got n_samples = {n_samples}")


def _check_count(value, name, least=1):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) or value < least:
        raise ValueError(f"{name} must be an int of at least {least}, got {value!r}")
    if value > 2**31 - 1:
        raise ValueError(f"{name} must fit 32 signed bits, got {value!r}")
    return int(value)


def _check_number(value, name):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.floating, np.integer)) or \
            not value >= 0 or not math.isfinite(value):
        raise ValueError(f"{name} must be a finite number of at least 0, got {value!r}")
    return float(value)


def _warn_short(estimator, got, asked, what, detail="", stacklevel=3):
    warnings.warn(f"{type(estimator).__name__}: {got} {what}s obtained of the {asked} asked for{detail}",
                  ConvergenceWarning, stacklevel=stacklevel)


def _threads(n_jobs):
    """The threads of the native passes for scikit-learn's n_jobs: None is 1 (unless a joblib
    parallel_config says otherwise), -1 every core, -2 all but one, and so on; in a task of a Dask
    worker always 1, as the worker runs a task per thread. Results are the same bits for any value."""
    if n_jobs is not None and (isinstance(n_jobs, (bool, np.bool_)) or not isinstance(n_jobs, (int, np.integer))
                               or n_jobs == 0):
        raise ValueError(f"n_jobs must be None or a nonzero int, got {n_jobs!r}")
    if _in_dask_worker():
        return 1
    return max(1, min(int(effective_n_jobs(n_jobs)), 1024))


def _in_dask_worker():
    distributed = sys.modules.get("distributed")  # never imported here: a worker has imported it
    if distributed is None:
        return False
    try:
        distributed.get_worker()
    except ValueError:
        return False
    return True


# ---------------------------------------------------------------- the loops on summed statistics

class KMeansPass(NamedTuple):
    """One k-means assignment pass over all rows (kovenda.KMeansStatistics summed)."""
    counts: np.ndarray         # (K,) rows assigned to each centre
    sums: np.ndarray           # (K, d) their sums
    squares: np.ndarray        # (K, d) their sums of squares
    inertia: float             # the sum of every row's squared distance to its centre
    far_rows: np.ndarray       # indices of the n_far rows farthest from their centres, farthest first
    far_distances: np.ndarray  # their squared distances


class EMPass(NamedTuple):
    """One E-step over all rows (kovenda.EstimatorStatistics summed)."""
    weights: np.ndarray  # (J,) posterior totals
    sums: np.ndarray     # (J, d)
    squares: np.ndarray  # (J, d)
    loglik: float        # the sum of the rows' log-likelihoods, before the constant


class Passes(Protocol):
    """What the estimators' loops see of the rows: an engine implements these five members."""

    n_rows: int       # rows in all
    n_features: int   # values per row

    def kmeans_pass(self, centres, n_far, label=""):
        """Every row assigned to its nearest centre (kovenda.KMeansStatistics), summed over all rows in a
        fixed order: a KMeansPass, far_rows as indices of the whole data. `label` names the pass."""

    def em_pass(self, model, label=""):
        """The E-step of the model (kovenda.EstimatorStatistics) summed over all rows in a fixed order: an
        EMPass."""

    def rows(self, index, label=""):
        """The rows of the given indices, in the order given, as a float64 array."""


# In memory, the k-means passes carry their bounds (kovenda.KMeansSteps) from this many centres on, or
# from this many rows x centres: below both the plain pass is faster (benchmarks/estimator_start.py
# --bounds-only). Both give the same bits.
STEPS_FROM_CENTRES, STEPS_FROM_PAIRS = 32, 1_000_000


class InMemoryPasses:
    """The passes of the loops over rows held in memory (a 2-D array of finite values, used as it is when
    it is C-ordered float64 or float32), the E-step on n_jobs threads (scikit-learn's convention, as the estimators')."""

    def __init__(self, X, n_jobs=None):
        self.X = kovenda_blocks.finite_rows(X)
        self.n_rows, self.n_features = self.X.shape
        self.threads = _threads(n_jobs)
        self.steps = None

    def kmeans_pass(self, centres, n_far, label=""):
        # Where it pays, the passes carry the k-means refinement's bounds from one pass's centres to the
        # next's (the bits of KMeansStatistics), so that a pass evaluates only the distances that can
        # change a row's centre.
        if len(centres) < STEPS_FROM_CENTRES and self.n_rows * len(centres) < STEPS_FROM_PAIRS:
            return KMeansPass(*kovenda.KMeansStatistics(self.X, centres, n_far))
        if self.steps is None:
            self.steps = kovenda.KMeansSteps(self.X)
        return KMeansPass(*self.steps.step(centres, n_far))

    def em_pass(self, model, label=""):
        return EMPass(*kovenda.EstimatorStatistics(self.X, model, self.threads))

    def rows(self, index, label=""):
        return self.X[np.asarray(index, dtype=np.int64)]


def _column_variance(passes):
    """The mean of the columns' variances, from the sums of one pass with a single centre."""
    p = passes.kmeans_pass(np.zeros((1, passes.n_features)), 0, "column variances")
    mean = p.sums[0] / p.counts[0]
    return float(np.mean(np.maximum(p.squares[0] / p.counts[0] - mean * mean, 0.0)))


def _kmeans(centres, passes, max_iter, tol, verbose=0):
    """k-means from the given centres (K, d), one kmeans_pass of `passes` per step. No cluster is dropped: an
    empty one is re-seeded at the farthest row not taken yet (rows equal to one another count once),
    as scikit-learn's KMeans does. Stops when the centres move by at most `tol` in total squared
    distance (scikit-learn's rule) or after max_iter steps. Returns (centres, steps, inertia)."""
    centres = np.array(centres, dtype=np.float64)
    K = centres.shape[0]
    inertia = math.inf
    for step_no in range(1, max_iter + 1):
        counts, sums, _, inertia, far, far_distances = passes.kmeans_pass(centres, K, f"k-means step {step_no}")
        moved = centres.copy()
        full = counts > 0
        moved[full] = sums[full] / counts[full, None]
        empty = np.flatnonzero(~full)
        taken = []
        if len(empty):
            for row, distance in zip(passes.rows(far, "far rows"), far_distances):
                if len(taken) == len(empty):
                    break
                if distance > 0 and not any(np.array_equal(row, t) for t in taken):
                    taken.append(row)
            for j, row in zip(empty, taken):
                moved[j] = row
        shift = float(np.sum((moved - centres) ** 2))
        centres = moved
        if verbose >= 2:
            print(f"k-means step {step_no}: inertia {inertia:.6g}, centre shift {shift:.3g}, "
                  f"{len(taken)} of {len(empty)} empty clusters re-seeded")
        if shift <= tol and len(taken) < len(empty):
            # Every row sits on a centre or none moves: the next steps would repeat this one.
            steps = f"{step_no} step{'s' if step_no > 1 else ''}"
            warnings.warn(f"k-means stopped after {steps} with {len(empty) - len(taken)} of its {K} clusters "
                          f"empty: the rows cannot be separated into {K} clusters (fewer distinct rows than "
                          f"clusters, or no row apart from the centres to re-seed them at)", ConvergenceWarning,
                          stacklevel=5)
            break
        if len(empty) == 0 and shift <= tol:
            break
    return centres, step_no, inertia


def _start_model(centres, passes, reg_covar):
    """The starting mixture of the given centres: each row goes to its nearest centre, and each cluster
    gives a component (its share of the rows, its mean and its variances plus reg_covar)."""
    counts, sums, squares = passes.kmeans_pass(centres, 0, "starting model")[:3]
    return kovenda.EMFromStatistics(counts.astype(np.float64), sums, squares, passes.n_rows, reg_covar, True)


def _em(estimator, passes, model, t0=None, lower_bound=-math.inf):
    """scikit-learn's EM loop from `model`, one em_pass of `passes` per iteration. The lower bound is the
    mean per-row log-likelihood of the model the E-step used; the loop stops once it changes by less
    than tol (from `lower_bound`, the last fit's for a warm start), or after max_iter iterations. With reg_covar 0 the M-step is EM_Alg's (collapsed components are removed, and a
    removal always gives another iteration); otherwise every component is kept.
    Returns (model, n_iter, converged, lower_bound)."""
    keep_all = estimator.reg_covar > 0
    n_rows, d = passes.n_rows, passes.n_features
    converged, n_iter = False, 0
    t0 = time.perf_counter() if t0 is None else t0
    for n_iter in range(1, estimator.max_iter + 1):
        previous = lower_bound
        weights, sums, squares, loglik = passes.em_pass(model, f"EM iteration {n_iter}")
        lower_bound = loglik / n_rows - d * HALF_LN_2PI
        # Lists convert to the native sums in less than half the time of arrays (160 us a call saved
        # at 32 components and 26 features, about 6% of a speaker-sized iteration).
        new = kovenda.EMFromStatistics(np.asarray(weights).tolist(), np.asarray(sums).tolist(),
                                       np.asarray(squares).tolist(), n_rows, float(estimator.reg_covar), keep_all)
        change = lower_bound - previous if new.Cls == model.Cls else math.inf
        model = new
        if estimator.verbose >= 1 and (n_iter % estimator.verbose_interval == 0 or n_iter == 1):
            print(f"  Iteration {n_iter}\t mean log-likelihood {lower_bound:.6f}\t change {change:.6g}\t "
                  f"time {time.perf_counter() - t0:.3f}s")
        if model.Cls == 0:
            break
        if abs(change) < estimator.tol:
            converged = True
            break
    return model, n_iter, converged, lower_bound


def _k_means_plus_plus(X, n, rng):
    """Greedy k-means++ seeding, as scikit-learn's: the first centre a row drawn uniformly; each next
    one the best, by the total squared distance it leaves, of 2 + ln(n) rows drawn with probability
    proportional to their squared distance to the nearest centre chosen so far. The potentials come
    from kovenda.KMeansPlusPlus, which evaluates only the rows a candidate may come nearer to."""
    trials = 2 + int(math.log(n))
    seeding = kovenda.KMeansPlusPlus(X)
    first = rng.randint(X.shape[0])
    centres = [first]
    seeding.start(first)
    for _ in range(1, n):
        closest = seeding.closest
        total = closest.sum()
        if not (total > 0 and np.isfinite(total)):  # every row sits on a centre already: any row will do
            pick = rng.randint(X.shape[0])
            centres.append(pick)
            continue
        candidates = np.searchsorted(np.cumsum(closest), rng.uniform(size=trials) * total)
        candidates = np.minimum(candidates, X.shape[0] - 1)
        best = int(np.argmin(seeding.trial(candidates)))
        seeding.choose(best)
        centres.append(int(candidates[best]))
    return X[centres]


# The k-means++ seeds for rows seen through passes are drawn from at most this many rows.
SAMPLE_ROWS = 65536


def sample_index(n_rows, size, rng):
    """`size` distinct row indices of n_rows, drawn by rng, in increasing order (O(size) memory)."""
    picked = np.empty(0, dtype=np.int64)
    while picked.size < size:
        picked = np.unique(np.concatenate([picked, rng.randint(0, n_rows, size=size - picked.size)]))
    return picked


def _seed_sample(n_rows, rng):
    """The rows k-means++ seeds are drawn from: all rows up to SAMPLE_ROWS, else a sample of that many."""
    return np.arange(n_rows) if n_rows <= SAMPLE_ROWS else sample_index(n_rows, SAMPLE_ROWS, rng)


def _random_responsibilities_model(passes, n, rng, reg_covar):
    """scikit-learn's "random" start: every row's responsibilities drawn uniformly and normalised, and the
    mixture they give. Rows seen through passes (not in memory) take part up to SAMPLE_ROWS of them."""
    if isinstance(passes, InMemoryPasses):
        X = passes.X.astype(np.float64, copy=False)
    else:
        X = passes.rows(_seed_sample(passes.n_rows, rng), "random responsibilities sample")
    resp = rng.uniform(size=(X.shape[0], n))
    resp /= resp.sum(axis=1)[:, np.newaxis]
    return kovenda.EMFromStatistics(resp.sum(axis=0).tolist(), (resp.T @ X).tolist(), (resp.T @ (X * X)).tolist(),
                                    X.shape[0], reg_covar, True)


def _check_covariance_type(estimator):
    value = estimator.covariance_type
    if value == "diag":
        return
    if isinstance(value, str) and value in _COVARIANCE_TYPES:
        raise ValueError(f"covariance_type={value!r} is not supported by {type(estimator).__name__}, which fits "
                         f"diagonal covariances only: use sklearn.mixture.GaussianMixture(covariance_type={value!r})")
    raise ValueError(f"The 'covariance_type' parameter of {type(estimator).__name__} must be a str among "
                     f"{set(_COVARIANCE_TYPES)}. Got {value!r} instead.")


# The codebook's constants: k-means stops once the centroids moved by no more than KMEAN_THRESH, or
# after MAXITERRATION steps.
KMEAN_THRESH = 0.0001
MAXITERRATION = 200


def _codebook_kmeans(passes, centres):
    """K_MeanGeneral over the passes: steps until the centroids move by no more than KMEAN_THRESH, or
    MAXITERRATION steps. Returns the model of the last step."""
    d = passes.n_features
    for steps in range(1, MAXITERRATION + 1):
        p = passes.kmeans_pass(centres, 0, f"codebook k-means step {steps}")
        model = kovenda.CodebookEstimate(passes.n_rows, p.counts, p.sums, p.squares)
        means = np.array(model.Mean, dtype=np.float64).reshape(model.Cls, d)
        if steps == MAXITERRATION or not kovenda.CodebookMoved(centres, means) > KMEAN_THRESH:
            return model
        centres = means


def lbg(passes, n_clusters):
    """LindeBuzoGray_N over the passes, from the core's rules on per-cluster statistics (the row count
    already checked): the first split from the column statistics, then split the widest cluster and
    refine until n_clusters, past a step that returns its own start by the core's growth rule
    (kovenda.CodebookGrowth), giving up where it gives up (Flag False)."""
    d = passes.n_features
    p = passes.kmeans_pass(np.zeros((1, d)), 0, "column statistics")
    mean = p.sums[0] / passes.n_rows
    if n_clusters == 1:
        model = kovenda.RModelStage()
        model.Flag, model.Cls, model.Mean = True, 1, [mean]
        return model
    widest = kovenda.WidestVariance(p.counts, p.sums, p.squares)
    model = _codebook_kmeans(passes, np.array(kovenda.SplitCentroid(mean, widest.indexCmp, widest.maxVar)))
    growth = kovenda.CodebookGrowth(passes.n_rows, model.Cls)
    while model.Cls < n_clusters:
        centres = np.array(model.Mean, dtype=np.float64).reshape(model.Cls, d)
        widest = growth.widest(*passes.kmeans_pass(centres, 0, "widest cluster")[:3], centres)
        if widest is not None:
            up, down = kovenda.SplitCentroid(centres[widest.indexCls], widest.indexCmp, widest.maxVar)
            model = _codebook_kmeans(passes, np.vstack([centres, up, down]))
        if widest is None or not growth.grown(centres, np.array(model.Mean, dtype=np.float64).reshape(model.Cls, d)):
            model.Flag = False
            return model
    model.Flag = True
    return model


# ---------------------------------------------------------------- the estimators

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
        The codebook's centroids, clusters left empty by the growth excluded.
    labels_ : ndarray of shape (n_samples,)
        The nearest centroid of each training row, by the k-means assignment rule.
    inertia_ : float
        Sum of squared distances of the training rows to their centroids.
    n_clusters_ : int
        Clusters obtained. When growth stalls short of n_clusters, fit warns (ConvergenceWarning)
        and model_.Flag is False.
    n_features_in_ : int
    model_ : kovenda.RModelStage
        The codebook as the module returns it (an empty cluster's centroid is NaN there).
    """

    # The attributes fit sets: together with the parameters, the whole fitted state.
    fitted_attributes = ("model_", "cluster_centers_", "n_clusters_", "inertia_", "labels_", "n_features_in_")

    def __init__(self, n_clusters=8):
        self.n_clusters = n_clusters

    def fit(self, X, y=None):
        """Builds the codebook of X. Returns self."""
        n = _check_count(self.n_clusters, "n_clusters")
        X = _validate(self, X, reset=True)
        _require_rows(X.shape[0], n, "cluster")
        self.model_ = kovenda.TLindeBuzoGray().LindeBuzoGray_N(X, n)
        centres = np.array(self.model_.Mean[: self.model_.Cls], dtype=np.float64).reshape(self.model_.Cls, X.shape[1])
        self.cluster_centers_ = centres[np.isfinite(centres).all(axis=1)]
        self.n_clusters_ = len(self.cluster_centers_)
        counts, _, _, self.inertia_, _, _ = kovenda.KMeansStatistics(X, self.cluster_centers_, 0)
        self.labels_ = self._labels(X)
        if not self.model_.Flag:
            _warn_short(self, self.n_clusters_, n, "cluster", ": the codebook's growth stalled")
        return self

    def _labels(self, X):
        return kovenda_blocks.nearest(X, self.cluster_centers_)

    def predict(self, X):
        """The nearest centroid of each row, by the k-means assignment rule (ties to the lowest index)."""
        check_is_fitted(self)
        return self._labels(_validate(self, X, reset=False))

    def fit_predict(self, X, y=None):
        return self.fit(X).labels_

    def transform(self, X):
        """The Euclidean distance of each row to every centroid: shape (n_samples, n_clusters_)."""
        check_is_fitted(self)
        return kovenda.CentroidDistances(_validate(self, X, reset=False), self.cluster_centers_)

    def score(self, X, y=None):
        """Minus the inertia of X: minus the sum of squared distances to the nearest centroids."""
        check_is_fitted(self)
        return -kovenda.KMeansStatistics(_validate(self, X, reset=False), self.cluster_centers_, 0)[3]

    if not hasattr(BaseEstimator, "__sklearn_tags__"):  # before scikit-learn 1.6: expected failures are tags
        def _more_tags(self):
            return {"_xfail_checks": expected_failed_checks(self)}


def _model_array(field, shape):
    out = np.array(field, dtype=np.float64).reshape(shape)
    out.setflags(write=False)
    return out


class DiagonalGaussianMixture(DensityMixin, BaseEstimator):
    """Gaussian mixture with diagonal covariances, trained by EM on kovenda's native passes.

    Parameters (scikit-learn's GaussianMixture(covariance_type="diag") meanings unless noted)
    ----------
    n_components : int, default=1
    tol : float, default=1e-3
        EM stops once the mean per-row log-likelihood (the lower bound) changes by less than this.
    reg_covar : float, default=1e-6
        Added to every variance, of the starting model and of each EM step. Above 0 no component is
        ever removed. With 0 the M-step is EM_Alg's: components whose spread falls to 1e-7 are removed.
    max_iter : int, default=100
    n_init : int, default=1
        Trainings from different starts; the one of highest lower bound is kept.
    covariance_type : {"diag"}, default="diag"
        The one covariance type it fits; the others are refused, naming scikit-learn's GaussianMixture.
    init_params : {"kmeans", "k-means++", "random", "random_from_data", "lbg"}, default="kmeans"
        The start, in scikit-learn's words: k-means from greedy k-means++ seeds ("kmeans"), the seeds
        alone ("k-means++"), rows drawn at random ("random_from_data"), uniform random responsibilities
        of every row ("random"; over passes, of a sample of at most SAMPLE_ROWS rows), or the module's
        own LBG codebook ("lbg", at least 12 rows per component; its empty clusters are dropped, so
        fewer components than asked may result). The k-means re-seeds empty clusters and drops none.
        Each row then goes to its nearest centre, and each centre gives a starting component (its share
        of rows, its mean and variances plus reg_covar).
    init : {"k-means++", "random", "lbg"} or None, default=None
        Deprecated (FutureWarning), the parameter of earlier releases, used when given: "k-means++" is
        init_params="kmeans", "random" k-means from random rows, "lbg" the codebook.
    weights_init, means_init, precisions_init : array-like, default=None
        A starting model given by the user: each replaces what the start above would give (precisions
        are inverse variances, shape (n_components, n_features)). With means_init the rows are
        assigned to those means and no k-means runs.
    warm_start : bool, default=False
        Fit again from the model and the lower bound of the last fit (n_init is then 1): its first
        iteration converges when the lower bound moved by less than tol since then.
    random_state : int, RandomState instance or None, default=None
    verbose : int, default=0
        1: a line for each initialisation, then the EM line (iteration, mean log-likelihood, its
        change, time) of iteration 1 and of every verbose_interval-th iteration, and the line that
        ends the initialisation; 2: also a line per k-means step.
    verbose_interval : int, default=10
    n_jobs : int or None, default=-1
        Threads of the E-step passes (fitting and scoring), as scikit-learn counts n_jobs: -1 every
        core, None one (unless a joblib parallel_config sets it); in a task of a Dask worker always
        one. The results are the same bits for any value.

    Attributes
    ----------
    weights_, means_, covariances_ : ndarrays
        Mixture weights, means and variances: views of model_. They are read-only arrays; assigning
        a new array to the attribute changes the model.
    precisions_, precisions_cholesky_ : ndarrays
        1 / covariances_ and 1 / sqrt(covariances_).
    n_components_ : int
        Components obtained (fewer than n_components gives a ConvergenceWarning).
    converged_ : bool
    n_iter_ : int
    lower_bound_ : float
        The mean per-row log-likelihood of the model the last E-step used.
    model_ : kovenda.RModelStage
        The trained mixture; its Flag is True when it has the n_components asked for.
    n_features_in_ : int
    """

    # The attributes fit sets (weights_, means_ and the others are views of model_).
    fitted_attributes = ("model_", "n_features_in_", "n_iter_", "converged_", "lower_bound_")

    def __init__(self, n_components=1, *, covariance_type="diag", tol=1e-3, reg_covar=1e-6, max_iter=100, n_init=1,
                 init_params="kmeans", weights_init=None, means_init=None, precisions_init=None, random_state=None,
                 warm_start=False, verbose=0, verbose_interval=10, n_jobs=-1, init=None):
        self.n_components = n_components
        self.covariance_type = covariance_type
        self.tol = tol
        self.reg_covar = reg_covar
        self.max_iter = max_iter
        self.n_init = n_init
        self.init_params = init_params
        self.weights_init = weights_init
        self.means_init = means_init
        self.precisions_init = precisions_init
        self.random_state = random_state
        self.warm_start = warm_start
        self.verbose = verbose
        self.verbose_interval = verbose_interval
        self.n_jobs = n_jobs
        self.init = init

    # ---- fitting

    def _check_parameters(self):
        n = _check_count(self.n_components, "n_components")
        _check_covariance_type(self)
        _check_number(self.reg_covar, "reg_covar")
        _check_number(self.tol, "tol")
        _check_count(self.max_iter, "max_iter", least=0)
        _check_count(self.n_init, "n_init")
        _check_count(self.verbose_interval, "verbose_interval")
        _threads(self.n_jobs)
        self._start_kind()
        return n

    def _start_kind(self):
        """(how the starting centres are drawn, whether k-means runs from them), from init_params or the
        deprecated init."""
        if self.init is not None:
            if self.init not in _INITS:
                raise ValueError(f"init must be one of {', '.join(map(repr, _INITS))}; got {self.init!r}")
            return _INITS[self.init]
        if self.init_params not in _INIT_PARAMS:
            raise ValueError(f"The 'init_params' parameter of {type(self).__name__} must be a str among "
                             f"{set(_INIT_PARAMS)}. Got {self.init_params!r} instead.")
        return _INIT_PARAMS[self.init_params]

    def _warn_deprecated_init(self, stacklevel=3):
        if self.init is not None:
            warnings.warn("init is deprecated and will be removed in the next release: use init_params "
                          "('kmeans' for init='k-means++', 'lbg' for init='lbg'; 'random_from_data' starts from "
                          "random rows without k-means)", FutureWarning, stacklevel=stacklevel)

    def fit(self, X, y=None):
        """Trains the mixture on X. Returns self."""
        n = self._check_parameters()
        self._warn_deprecated_init()
        X = _validate(self, X, reset=not (self.warm_start and hasattr(self, "model_")))
        self._fit(n, InMemoryPasses(X, self.n_jobs))
        return self

    def fit_passes(self, passes, *, init_sample_rows=None, init_max_iter=KMEANS_MAX_ITER):
        """Trains the mixture on the rows behind `passes` (see the module's notes on passes), then EM.
        The start: above init_sample_rows rows (None: never), seeds and k-means on a sample of that
        many rows gathered by passes.rows; otherwise on InMemoryPasses as fit, and on other passes
        the seeds from a sample of at most SAMPLE_ROWS rows and k-means over the passes (at most
        init_max_iter steps). Returns self."""
        n = self._check_parameters()
        self._warn_deprecated_init()
        sample_rows = None if init_sample_rows is None else _check_count(init_sample_rows, "init_sample_rows")
        self._check_warm_features(passes.n_features)
        self._fit(n, passes, sample_rows, _check_count(init_max_iter, "init_max_iter"))
        return self

    def _check_warm_features(self, d):
        if self.warm_start and hasattr(self, "model_") and d != self.n_features_in_:
            raise ValueError(f"X has {d} features, but {type(self).__name__} is expecting {self.n_features_in_} "
                             f"features as input.")

    def fit_predict(self, X, y=None):
        """Trains on X, then gives each row's component of highest posterior."""
        return self.fit(X).predict(X)

    def _seeds(self, X, n, rng):
        """The centres k-means starts from, drawn from the rows of X in memory."""
        if n > X.shape[0]:
            raise ValueError(f"Expected n_samples >= n_components but got n_components = {n}, "
                             f"n_samples = {X.shape[0]} (the rows the start is drawn from)")
        seeding = self._start_kind()[0]
        if seeding == "random":
            return X[rng.choice(X.shape[0], size=n, replace=False)]
        if seeding == "lbg":
            _require_rows(X.shape[0], n, "component")
            return np.array(kovenda.TLindeBuzoGray().LindeBuzoGray_N(X, n).Mean, dtype=np.float64).reshape(-1, X.shape[1])
        return _k_means_plus_plus(X, n, rng)

    def _passes_seeds(self, passes, n, rng):
        """The centres k-means starts from, for rows seen through passes: random rows as in memory, the
        LBG codebook over the passes, or the k-means++ seeds from a sample of at most SAMPLE_ROWS rows
        (all rows, in order, when there are no more)."""
        seeding = self._start_kind()[0]
        n_rows = passes.n_rows
        if seeding == "random":
            return passes.rows(rng.choice(n_rows, size=n, replace=False), "random rows")
        if seeding == "lbg":
            _require_rows(n_rows, n, "component")
            return np.array(lbg(passes, n).Mean, dtype=np.float64).reshape(-1, passes.n_features)
        return _k_means_plus_plus(passes.rows(_seed_sample(n_rows, rng), "k-means++ sample"), n, rng)

    def _start(self, n, passes, rng, sample_rows):
        """The seeds and the passes k-means runs on: the rows in memory; above sample_rows rows, a sample
        of that many rows gathered in one pass, which the whole start then runs on; else the passes."""
        if sample_rows is not None and passes.n_rows > sample_rows:
            sample = passes.rows(sample_index(passes.n_rows, sample_rows, rng), "sample")
            return self._seeds(sample, n, rng), InMemoryPasses(sample, self.n_jobs)
        if isinstance(passes, InMemoryPasses):
            return self._seeds(passes.X, n, rng), passes
        return self._passes_seeds(passes, n, rng), passes

    def _fit(self, n, passes, sample_rows=None, kmeans_max_iter=KMEANS_MAX_ITER):
        """Trains from n_init starts on the passes given; the rows are seen through them alone. A warm
        start continues from the model and the lower bound of the last fit."""
        warm = self.warm_start and hasattr(self, "model_")
        if not warm:
            if n > passes.n_rows:
                raise ValueError(f"Expected n_samples >= n_components but got n_components = {n}, "
                                 f"n_samples = {passes.n_rows}")
            self._given_start(n, passes.n_features)
        rng = check_random_state(self.random_state)
        best, t0 = None, time.perf_counter()
        for attempt in range(1 if warm else self.n_init):
            if self.verbose >= 1:
                print(f"Initialization {attempt}")
            if warm:
                result = _em(self, passes, self.model_, t0, getattr(self, "lower_bound_", -math.inf))
            else:
                result = _em(self, passes, self._starting_model(n, passes, rng, sample_rows, kmeans_max_iter), t0)
            if self.verbose >= 1:
                print(f"Initialization {'converged' if result[2] else 'did not converge'}: {result[1]} iterations, "
                      f"mean log-likelihood {result[3]:.6f}, time {time.perf_counter() - t0:.3f}s")
            if best is None or result[3] > best[3]:
                best = result
        model, self.n_iter_, self.converged_, self.lower_bound_ = best
        if model.Cls == 0:
            raise ValueError(f"{_COLLAPSED} With reg_covar = 0 every component collapsed to a spread of 1e-7 or "
                             f"less and was removed.")
        model.Flag = model.Cls == n
        self.model_ = model
        self.n_features_in_ = passes.n_features
        if model.Cls < n:
            _warn_short(self, model.Cls, n, "component", stacklevel=4)
        if not self.converged_ and self.max_iter > 0:
            warnings.warn(f"Initialization {1 if warm else self.n_init} did not converge. Try different init "
                          f"parameters, or increase max_iter, tol or check for degenerate data. ({type(self).__name__}: "
                          f"{self.n_iter_} EM iterations, tol {self.tol})", ConvergenceWarning, stacklevel=3)

    def _given_start(self, n, d):
        """weights_init, means_init and precisions_init checked as scikit-learn checks them (None each when
        not given)."""
        weights = means = precisions = None
        if self.weights_init is not None:
            weights = self._given(self.weights_init, "weights_init", (n,), "weights")
            if np.any(weights < 0.0) or np.any(weights > 1.0):
                raise ValueError(f"The parameter 'weights' should be in the range [0, 1], but got max value "
                                 f"{np.min(weights):.5f}, min value {np.max(weights):.5f}")
            if not np.allclose(np.abs(1.0 - np.sum(weights)), 0.0):
                raise ValueError(f"The parameter 'weights' should be normalized, but got sum(weights) = "
                                 f"{np.sum(weights):.5f}")
        if self.means_init is not None:
            means = self._given(self.means_init, "means_init", (n, d), "means")
        if self.precisions_init is not None:
            precisions = self._given(self.precisions_init, "precisions_init", (n, d), "diag precision")
            if np.any(precisions <= 0.0):
                raise ValueError("'diag precision' should be positive")
        return weights, means, precisions

    def _starting_model(self, n, passes, rng, sample_rows, kmeans_max_iter):
        reg = float(self.reg_covar)
        d = passes.n_features
        weights, means, precisions = self._given_start(n, d)
        seeding, run_kmeans = self._start_kind()
        if means is not None:
            centres = means
        elif seeding == "responsibilities":
            centres = None
        else:
            t0 = time.perf_counter()
            centres, start_passes = self._start(n, passes, rng, sample_rows)
            steps = 0
            if seeding == "lbg":  # the codebook's empty clusters (NaN centroids) are dropped
                centres = centres[np.isfinite(centres).all(axis=1)]
            elif run_kmeans:
                tol = 1e-4 * _column_variance(start_passes)  # scikit-learn's KMeans tolerance
                centres, steps, _ = _kmeans(centres, start_passes, kmeans_max_iter, tol, self.verbose)
            if self.verbose >= 1 and not isinstance(passes, InMemoryPasses):
                where = (f"a sample of {start_passes.n_rows:,} rows" if start_passes is not passes
                         else f"all {passes.n_rows:,} rows")
                print(f"  Start: {seeding} on {where}, {steps} k-means steps, time {time.perf_counter() - t0:.3f}s")
        if centres is None:
            start = _random_responsibilities_model(passes, n, rng, reg)
        else:
            start = _start_model(centres, passes, reg)
            if means is not None:
                start.Mean = centres
        if (weights is not None or precisions is not None) and start.Cls != n:
            raise ValueError(f"weights_init and precisions_init give {n} components; the start has {start.Cls}")
        if weights is not None:
            start.lnGaussPrb = np.log(weights)
        if precisions is not None:
            start.Var = 1.0 / np.sqrt(precisions)
            start.lnVar = np.log(start.Var)
        return start

    @staticmethod
    def _given(value, name, shape, parameter=None):
        """value as a float64 array of the given shape and finite values; a starting parameter (its name in
        scikit-learn's messages given) is refused in scikit-learn's words."""
        a = np.asarray(value, dtype=np.float64)
        if a.shape != shape:
            raise ValueError(f"The parameter '{parameter}' should have the shape of {shape}, but got {a.shape}"
                             if parameter else f"{name} must have shape {shape}, got {a.shape}")
        if not np.all(np.isfinite(a)):
            raise ValueError(f"{name} must hold finite numbers only")
        return a

    # ---- the model's arrays

    def _d(self):
        return self.n_features_in_

    @property
    def weights_(self):
        check_is_fitted(self)
        return _model_array(np.exp(self.model_.lnGaussPrb), (self.model_.Cls,))

    @weights_.setter
    def weights_(self, value):
        self.model_.lnGaussPrb = np.log(self._given(value, "weights_", (self.model_.Cls,)))

    @property
    def means_(self):
        check_is_fitted(self)
        return _model_array(self.model_.Mean, (self.model_.Cls, self._d()))

    @means_.setter
    def means_(self, value):
        self.model_.Mean = self._given(value, "means_", (self.model_.Cls, self._d()))

    @property
    def covariances_(self):
        check_is_fitted(self)
        return _model_array(np.square(np.array(self.model_.Var)), (self.model_.Cls, self._d()))

    @covariances_.setter
    def covariances_(self, value):
        v = self._given(value, "covariances_", (self.model_.Cls, self._d()))
        if np.any(v <= 0):
            raise ValueError("covariances_ must be positive")
        self.model_.Var = np.sqrt(v)
        self.model_.lnVar = np.log(np.sqrt(v))

    @property
    def precisions_(self):
        return _model_array(1.0 / self.covariances_, (self.model_.Cls, self._d()))

    @property
    def precisions_cholesky_(self):
        check_is_fitted(self)
        return _model_array(1.0 / np.array(self.model_.Var), (self.model_.Cls, self._d()))

    @property
    def n_components_(self):
        check_is_fitted(self)
        return self.model_.Cls

    # ---- scoring

    def _scores(self, X):
        """Each row's log density (constant included) and posteriors, by the estimators' E-step."""
        check_is_fitted(self)
        X = _validate(self, X, reset=False)
        return kovenda_blocks.scores(X, self.model_, _threads(self.n_jobs))

    def score_samples(self, X):
        """Log density of each row, constant included, in double precision (the posteriors are not computed)."""
        check_is_fitted(self)
        return kovenda_blocks.log_density(_validate(self, X, reset=False), self.model_, _threads(self.n_jobs))

    def score(self, X, y=None):
        """Mean log density of the rows of X."""
        return float(np.mean(self.score_samples(X)))

    def predict(self, X):
        """The component of highest posterior for each row (ties to the lowest index)."""
        return np.argmax(self._scores(X)[1], axis=1)

    def predict_proba(self, X):
        """Posterior probability of each component for each row; each row sums to 1."""
        return self._scores(X)[1]

    def sample(self, n_samples=1):
        """n_samples rows drawn from the mixture, with their components: (X, y), as scikit-learn's."""
        check_is_fitted(self)
        if isinstance(n_samples, (bool, np.bool_)) or not isinstance(n_samples, (int, np.integer)) or n_samples < 1:
            raise ValueError(f"Invalid value for 'n_samples': {n_samples!r} . The sampling requires at least one sample.")
        n_samples = _check_count(n_samples, "n_samples")
        rng = check_random_state(self.random_state)
        weights = np.exp(np.array(self.model_.lnGaussPrb))
        counts = rng.multinomial(n_samples, weights / weights.sum())
        spreads = np.array(self.model_.Var).reshape(self.model_.Cls, -1)
        means = self.means_
        X = np.vstack([mean + rng.standard_normal((c, len(mean))) * sd
                       for mean, sd, c in zip(means, spreads, counts)])
        y = np.concatenate([np.full(c, j, dtype=int) for j, c in enumerate(counts)])
        return X, y

    def _n_parameters(self):
        return self.model_.Cls * 2 * self._d() + self.model_.Cls - 1

    def bic(self, X):
        """Bayesian information criterion on X: -2 log-likelihood + parameters x ln(n_samples)."""
        n = _validate(self, X, reset=False).shape[0]
        return -2 * self.score(X) * n + self._n_parameters() * math.log(n)

    def aic(self, X):
        """Akaike information criterion on X: -2 log-likelihood + 2 x parameters."""
        n = _validate(self, X, reset=False).shape[0]
        return -2 * self.score(X) * n + 2 * self._n_parameters()


_log_softmax = kovenda_blocks.log_softmax


def map_adapt(ubm, X, relevance_factor=16.0, params="m"):
    """A new DiagonalGaussianMixture adapted from the fitted background model `ubm` by one MAP step.

    With gamma_ij the posteriors of the rows of X under ubm, n_j = sum_i gamma_ij, E_j[x] =
    sum_i gamma_ij x_i / n_j and alpha_j = n_j / (n_j + relevance_factor) (Reynolds, Quatieri and
    Dunn, 2000):
    - means ("m"): alpha_j E_j[x] + (1 - alpha_j) mu_j;
    - weights ("w"): alpha_j n_j / n + (1 - alpha_j) w_j, then scaled to sum to 1;
    - variances ("v"): alpha_j E_j[x^2] + (1 - alpha_j) (sigma_j^2 + mu_j^2) - new mu_j^2, at least
      ubm.reg_covar.
    What params leaves out is kept as it is. A component that no row reaches (n_j = 0) is kept. The
    statistics come from one native pass (kovenda.EstimatorStatistics, on ubm.n_jobs threads); no rows x
    components matrix is built.
    """
    check_is_fitted(ubm)
    X = _validate(ubm, X, reset=False)
    return map_adapt_passes(ubm, InMemoryPasses(X, ubm.n_jobs), relevance_factor, params)


def map_adapt_passes(ubm, passes, relevance_factor=16.0, params="m"):
    """map_adapt on the rows behind `passes` (one em_pass; see the module's notes on passes)."""
    check_is_fitted(ubm)
    if passes.n_features != ubm.n_features_in_:
        raise ValueError(f"X has {passes.n_features} features, but {type(ubm).__name__} is expecting "
                         f"{ubm.n_features_in_} features as input.")
    statistics = passes.em_pass(ubm.model_, "MAP statistics") if passes.n_rows else None
    return _map_adapt_from(ubm, statistics, passes.n_rows, relevance_factor, params)


def _map_adapt_from(ubm, statistics, n_rows, relevance_factor, params):
    """map_adapt from the E-step statistics of the rows under ubm (summed over blocks, say)."""
    r = _check_number(relevance_factor, "relevance_factor")
    if not isinstance(params, str) or not params or set(params) - set("mwv"):
        raise ValueError(f"params must be a string of 'm', 'w' and 'v', got {params!r}")
    if n_rows < 1:
        raise ValueError("map_adapt needs at least one row")
    n_j, sums, squares, _ = statistics
    alpha = n_j / (n_j + r) if r > 0 else (n_j > 0).astype(np.float64)
    seen = n_j > 0
    safe = np.where(seen, n_j, 1.0)[:, None]
    ex, ex2 = sums / safe, squares / safe
    mu, var, w = ubm.means_, ubm.covariances_, ubm.weights_
    a = alpha[:, None]
    new_mu = np.where(seen[:, None], a * ex + (1 - a) * mu, mu) if "m" in params else mu
    model = kovenda.RModelStage()
    model.Cls = ubm.model_.Cls
    model.Mean = new_mu
    if "v" in params:
        new_var = np.where(seen[:, None], a * ex2 + (1 - a) * (var + mu * mu) - new_mu * new_mu, var)
        new_var = np.maximum(new_var, max(float(ubm.reg_covar), np.finfo(np.float64).tiny))
        model.Var = np.sqrt(new_var)
    else:
        model.Var = ubm.model_.Var
    model.lnVar = np.log(np.array(model.Var))
    if "w" in params:
        new_w = alpha * n_j / n_rows + (1 - alpha) * w
        model.lnGaussPrb = np.log(new_w / new_w.sum())
    else:
        model.lnGaussPrb = ubm.model_.lnGaussPrb
    model.Flag = True
    adapted = (type(ubm) if isinstance(ubm, DiagonalGaussianMixture) else DiagonalGaussianMixture)(**ubm.get_params())
    fitted = dict(model_=model, n_features_in_=ubm.n_features_in_, n_iter_=1, converged_=True,
                  lower_bound_=ubm.lower_bound_)
    for name in adapted.fitted_attributes:
        setattr(adapted, name, fitted[name])
    return adapted


class GaussianMixtureClassifier(ClassifierMixin, BaseEstimator):
    """One diagonal Gaussian mixture per class; a row goes to the class of highest posterior.

    Parameters
    ----------
    n_components, tol, reg_covar, max_iter, n_init, init_params, random_state, n_jobs, init
        As in DiagonalGaussianMixture (init deprecated), for the mixture of every class (each class's mixture draws its
        own random_state from this one).

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    mixtures_ : list of DiagonalGaussianMixture
        The mixture of each class, in the order of classes_.
    class_log_prior_ : ndarray of shape (n_classes,)
        The log share of each class among the training rows.
    n_iter_ : ndarray of shape (n_classes,)
        The EM iterations of each class's mixture.
    n_features_in_ : int
    """

    # The attributes fit sets.
    fitted_attributes = ("classes_", "mixtures_", "class_log_prior_", "n_iter_", "n_features_in_")

    def __init__(self, n_components=1, *, tol=1e-3, reg_covar=1e-6, max_iter=100, n_init=1, init_params="kmeans",
                 random_state=None, n_jobs=-1, init=None):
        self.n_components = n_components
        self.tol = tol
        self.reg_covar = reg_covar
        self.max_iter = max_iter
        self.n_init = n_init
        self.init_params = init_params
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.init = init

    def _mixture_settings(self):
        """The parameters every class's mixture takes from this classifier."""
        return dict(tol=self.tol, reg_covar=self.reg_covar, max_iter=self.max_iter, n_init=self.n_init,
                    init_params=self.init_params, init=self.init, n_jobs=self.n_jobs)

    def fit(self, X, y):
        """Trains one mixture per class of y. Returns self."""
        X, y = _validate(self, X, y)
        check_classification_targets(y)
        DiagonalGaussianMixture._warn_deprecated_init(self, stacklevel=3)
        self.classes_, index = np.unique(y, return_inverse=True)
        rng = check_random_state(self.random_state)
        self.mixtures_ = []
        for c, label in enumerate(self.classes_):
            mixture = DiagonalGaussianMixture(self.n_components, random_state=rng.randint(np.iinfo(np.int32).max),
                                              **self._mixture_settings())
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", ConvergenceWarning)
                try:
                    mixture.fit(X[index == c])
                except ValueError as e:
                    raise ValueError(f"class {label!r}: {e}") from e
            for w in caught:
                if issubclass(w.category, FutureWarning):  # the classifier's own, given once
                    continue
                warnings.warn(f"class {label!r}: {w.message}", w.category, stacklevel=2)
            self.mixtures_.append(mixture)
        self.class_log_prior_ = np.log(np.bincount(index, minlength=len(self.classes_)) / X.shape[0])
        self.n_iter_ = np.array([m.n_iter_ for m in self.mixtures_])
        return self

    def _joint(self, X):
        check_is_fitted(self)
        X = _validate(self, X, reset=False)
        return np.column_stack([m.score_samples(X) for m in self.mixtures_]) + self.class_log_prior_

    def predict_log_proba(self, X):
        """Log posterior probability of each class for each row."""
        return _log_softmax(self._joint(X))

    def predict_proba(self, X):
        """Posterior probability of each class for each row."""
        return np.exp(self.predict_log_proba(X))

    def predict(self, X):
        """The class of highest posterior for each row."""
        joint = self._joint(X)
        return self.classes_[np.argmax(joint, axis=1)]


# The checks of check_estimator that fit LBGQuantizer(n_clusters=2) on 10 to 21 rows, or with one
# cluster on 10 rows: fewer than 12 rows per cluster (see _TOO_FEW_ROWS). The mixtures need no such
# list: their default start needs no 12 rows per component.
_QUANTIZER_XFAILS = ("check_estimators_dtypes", "check_estimators_fit_returns_self", "check_estimators_nan_inf",
                     "check_estimators_overwrite_params", "check_methods_sample_order_invariance",
                     "check_fit2d_1feature")
# The checks that fit more rows: their row counts, short of 12 per cluster from 3 clusters on (the
# default n_clusters=8 needs 96).
_QUANTIZER_CHECK_ROWS = {"check_fit_score_takes_y": 30, "check_pipeline_consistency": 30, "check_estimators_pickle": 30,
                         "check_transformer_data_not_an_array": 30, "check_transformer_general": 30,
                         "check_dtype_object": 40, "check_fit_idempotent": 80}


def expected_failed_checks(estimator):
    """The checks of scikit-learn's check_estimator that cannot pass for `estimator`, with the reason:
    for check_estimator(estimator, expected_failed_checks=...) of scikit-learn 1.6 and later (earlier
    releases read the same list from the estimator's tags)."""
    if isinstance(estimator, LBGQuantizer):
        n = estimator.n_clusters if isinstance(estimator.n_clusters, int) else 1
        short = [name for name, rows in _QUANTIZER_CHECK_ROWS.items() if rows < MIN_ROWS_PER_CLUSTER * n]
        return {name: _TOO_FEW_ROWS for name in _QUANTIZER_XFAILS + tuple(short)}
    return {}
