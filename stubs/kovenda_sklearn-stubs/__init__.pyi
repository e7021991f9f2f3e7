"""Types of kovenda_sklearn: scikit-learn estimators built on kovenda's exact core.

scikit-learn itself ships no types, so the estimators are typed here on their own: the methods of
scikit-learn's BaseEstimator and mixins that a user calls are listed on each class.
"""
from typing import Any, ClassVar, Literal, NamedTuple, Protocol

import numpy as np
import numpy.typing as npt

import kovenda

__all__ = ["LBGQuantizer", "DiagonalGaussianMixture", "GaussianMixtureClassifier", "map_adapt",
           "MIN_ROWS_PER_CLUSTER", "expected_failed_checks", "Passes", "InMemoryPasses", "KMeansPass", "EMPass"]

MIN_ROWS_PER_CLUSTER: int
HALF_LN_2PI: float
KMEANS_MAX_ITER: int
SAMPLE_ROWS: int
KMEAN_THRESH: float
MAXITERRATION: int

_Array = npt.ArrayLike
_Floats = npt.NDArray[np.float64]
_Init = Literal["k-means++", "random", "lbg"]
_InitParams = Literal["kmeans", "k-means++", "random", "random_from_data", "lbg"]
_RandomState = int | np.random.RandomState | None

class KMeansPass(NamedTuple):
    """One k-means assignment pass over all rows (kovenda.KMeansStatistics summed)."""

    counts: npt.NDArray[np.int64]
    sums: _Floats
    squares: _Floats
    inertia: float
    far_rows: npt.NDArray[np.int64]
    far_distances: _Floats

class EMPass(NamedTuple):
    """One E-step over all rows (kovenda.EstimatorStatistics summed)."""

    weights: _Floats
    sums: _Floats
    squares: _Floats
    loglik: float

class Passes(Protocol):
    """What the estimators' loops see of the rows (see the module's notes on passes)."""

    n_rows: int
    n_features: int
    def kmeans_pass(self, centres: _Array, n_far: int, label: str = ...) -> KMeansPass: ...
    def em_pass(self, model: kovenda.RModelStage, label: str = ...) -> EMPass: ...
    def rows(self, index: _Array, label: str = ...) -> _Floats: ...

class InMemoryPasses:
    """The passes of the loops over rows held in memory (a 2-D array of finite values, used as it is when
    it is C-ordered float64), the E-step on n_jobs threads (scikit-learn's convention, as the estimators')."""

    X: _Floats
    n_rows: int
    n_features: int
    threads: int
    def __init__(self, X: _Array, n_jobs: int | None = ...) -> None: ...
    def kmeans_pass(self, centres: _Array, n_far: int, label: str = ...) -> KMeansPass: ...
    def em_pass(self, model: kovenda.RModelStage, label: str = ...) -> EMPass: ...
    def rows(self, index: _Array, label: str = ...) -> _Floats: ...

def sample_index(n_rows: int, size: int, rng: np.random.RandomState) -> npt.NDArray[np.int64]: ...
def lbg(passes: Passes, n_clusters: int) -> kovenda.RModelStage: ...

class LBGQuantizer:
    """Vector quantiser: a Linde-Buzo-Gray codebook built by kovenda's LindeBuzoGray_N."""

    fitted_attributes: ClassVar[tuple[str, ...]]
    n_clusters: int
    cluster_centers_: _Floats
    labels_: npt.NDArray[np.intp]
    inertia_: float
    n_clusters_: int
    n_features_in_: int
    model_: kovenda.RModelStage
    def __init__(self, n_clusters: int = ...) -> None: ...
    def fit(self, X: _Array, y: object = ...) -> LBGQuantizer: ...
    def predict(self, X: _Array) -> npt.NDArray[np.intp]: ...
    def fit_predict(self, X: _Array, y: object = ...) -> npt.NDArray[np.intp]: ...
    def transform(self, X: _Array) -> _Floats: ...
    def fit_transform(self, X: _Array, y: object = ..., **fit_params: Any) -> _Floats: ...
    def score(self, X: _Array, y: object = ...) -> float: ...
    def get_params(self, deep: bool = ...) -> dict[str, Any]: ...
    def set_params(self, **params: Any) -> LBGQuantizer: ...

class DiagonalGaussianMixture:
    """Gaussian mixture with diagonal covariances, trained by EM on kovenda's native passes."""

    fitted_attributes: ClassVar[tuple[str, ...]]
    n_components: int
    covariance_type: Literal["diag"]
    tol: float
    reg_covar: float
    max_iter: int
    n_init: int
    init_params: _InitParams
    init: _Init | None
    weights_init: _Array | None
    means_init: _Array | None
    precisions_init: _Array | None
    warm_start: bool
    random_state: _RandomState
    verbose: int
    verbose_interval: int
    n_jobs: int | None
    converged_: bool
    n_iter_: int
    lower_bound_: float
    n_features_in_: int
    model_: kovenda.RModelStage
    @property
    def weights_(self) -> _Floats: ...
    @weights_.setter
    def weights_(self, value: _Array) -> None: ...
    @property
    def means_(self) -> _Floats: ...
    @means_.setter
    def means_(self, value: _Array) -> None: ...
    @property
    def covariances_(self) -> _Floats: ...
    @covariances_.setter
    def covariances_(self, value: _Array) -> None: ...
    @property
    def precisions_(self) -> _Floats: ...
    @property
    def precisions_cholesky_(self) -> _Floats: ...
    @property
    def n_components_(self) -> int: ...
    def __init__(self, n_components: int = ..., *, covariance_type: Literal["diag"] = ..., tol: float = ...,
                 reg_covar: float = ..., max_iter: int = ..., n_init: int = ..., init_params: _InitParams = ...,
                 weights_init: _Array | None = ..., means_init: _Array | None = ...,
                 precisions_init: _Array | None = ..., random_state: _RandomState = ..., warm_start: bool = ...,
                 verbose: int = ..., verbose_interval: int = ..., n_jobs: int | None = ...,
                 init: _Init | None = ...) -> None: ...
    def fit(self, X: _Array, y: object = ...) -> DiagonalGaussianMixture: ...
    def fit_passes(self, passes: Passes, *, init_sample_rows: int | None = ...,
                   init_max_iter: int = ...) -> DiagonalGaussianMixture: ...
    def fit_predict(self, X: _Array, y: object = ...) -> npt.NDArray[np.intp]: ...
    def score_samples(self, X: _Array) -> _Floats: ...
    def score(self, X: _Array, y: object = ...) -> float: ...
    def predict(self, X: _Array) -> npt.NDArray[np.intp]: ...
    def predict_proba(self, X: _Array) -> _Floats: ...
    def sample(self, n_samples: int = ...) -> tuple[_Floats, npt.NDArray[np.int_]]: ...
    def bic(self, X: _Array) -> float: ...
    def aic(self, X: _Array) -> float: ...
    def get_params(self, deep: bool = ...) -> dict[str, Any]: ...
    def set_params(self, **params: Any) -> DiagonalGaussianMixture: ...

def map_adapt(ubm: DiagonalGaussianMixture, X: _Array, relevance_factor: float = ...,
              params: str = ...) -> DiagonalGaussianMixture: ...
def map_adapt_passes(ubm: DiagonalGaussianMixture, passes: Passes, relevance_factor: float = ...,
                     params: str = ...) -> DiagonalGaussianMixture: ...

def expected_failed_checks(estimator: object) -> dict[str, str]: ...

class GaussianMixtureClassifier:
    """One DiagonalGaussianMixture per class; a row goes to the class of highest posterior."""

    fitted_attributes: ClassVar[tuple[str, ...]]
    n_components: int
    tol: float
    reg_covar: float
    max_iter: int
    n_init: int
    init_params: _InitParams
    init: _Init | None
    random_state: _RandomState
    n_jobs: int | None
    classes_: npt.NDArray[Any]
    mixtures_: list[DiagonalGaussianMixture]
    class_log_prior_: _Floats
    n_iter_: npt.NDArray[np.int_]
    n_features_in_: int
    def __init__(self, n_components: int = ..., *, tol: float = ..., reg_covar: float = ..., max_iter: int = ...,
                 n_init: int = ..., init_params: _InitParams = ..., random_state: _RandomState = ...,
                 n_jobs: int | None = ..., init: _Init | None = ...) -> None: ...
    def fit(self, X: _Array, y: _Array) -> GaussianMixtureClassifier: ...
    def predict(self, X: _Array) -> npt.NDArray[Any]: ...
    def predict_proba(self, X: _Array) -> _Floats: ...
    def predict_log_proba(self, X: _Array) -> _Floats: ...
    def score(self, X: _Array, y: _Array, sample_weight: _Array | None = ...) -> float: ...
    def get_params(self, deep: bool = ...) -> dict[str, Any]: ...
    def set_params(self, **params: Any) -> GaussianMixtureClassifier: ...
