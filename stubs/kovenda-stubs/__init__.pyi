"""Types of kovenda: a Linde-Buzo-Gray vector quantiser and a diagonal Gaussian mixture.

Every method takes its arguments by position only. Data are a sequence of rows (lists or tuples of
numbers) or a two-dimensional numpy array of a real or integer dtype; every row must be at least as
long as row 0, whose length is the dimension. The records are copied in and out of every call: a
method never changes the record it is given, and a list read from a field is a new list.

Additions to the original interface: __version__; pickling, copying and a repr of the records;
the functions RowLikelihoods, RowComponentScores, NearestCentroids and EM_FromModel; the statistics
the estimators' loops run on: EMStatistics, EMFromStatistics, KMeansStatistics, CentroidDistances;
the estimators' own double-precision E-step: EstimatorStatistics, EstimatorScores.
"""
from typing import Any, Sequence

import numpy as np
import numpy.typing as npt

__version__: str

_Data = Sequence[Sequence[float]] | npt.NDArray[np.floating[Any] | np.integer[Any] | np.bool_]

_ModelState = tuple[int, bool, int, int, int, bytes, bytes, tuple[bytes, ...], tuple[bytes, ...], tuple[bytes, ...]]

class _pybind11_type(type):
    """The metaclass of every class of the module (pybind11_builtins.pybind11_type at run time)."""

class RArg(metaclass=_pybind11_type):
    """Split statistics: the widest spread found and, for the first split, the data's mean and variance."""

    indexCmp: int
    """Dimension of the largest variance."""
    indexCls: int
    """Cluster of the largest variance (0 for the whole data set)."""
    maxVar: float
    """Square root of the largest variance."""
    Mean: list[float]
    """Per-dimension mean of the whole data set."""
    Var: list[float]
    """Per-dimension variance of the whole data set (a variance, not a standard deviation)."""
    def __init__(self) -> None: ...
    def __getstate__(self) -> tuple[int, int, int, bytes, bytes, bytes]:
        """(format 1, indexCmp, indexCls, maxVar, Mean, Var), every float as 8 little-endian bytes."""
    def __setstate__(self, arg0: object, /) -> None:
        """Sets every field from a state of __getstate__; TypeError or ValueError when it is malformed."""
    def __reduce__(self) -> tuple[type[RArg], tuple[()], tuple[int, int, int, bytes, bytes, bytes]]: ...

class RModelStage(metaclass=_pybind11_type):
    """A codebook or a diagonal Gaussian mixture; the first Cls entries of each list form the model."""

    Flag: bool
    """True when LindeBuzoGray_N built the codebook it was asked for; False in every other record."""
    Cls: int
    """Number of clusters or components."""
    indexCmp: int
    """Dimension of the largest per-cluster standard deviation of the last k-means step (-1: none above 0)."""
    indexCls: int
    """Cluster, numbered as before that step's drops, holding that standard deviation (-1: none)."""
    maxVar: float
    """Square root of that largest standard deviation (0.0: none above 0)."""
    lnGaussPrb: list[float]
    """Natural logarithm of each cluster's weight (share of the rows, or mixture weight)."""
    Mean: list[list[float]]
    """One row per cluster: the centroid, or the component mean."""
    Var: list[list[float]]
    """One row per cluster: per-dimension standard deviations (not variances)."""
    lnVar: list[list[float]]
    """One row per cluster: natural logarithms of the matching Var entries."""
    def __init__(self) -> None: ...
    def __getstate__(self) -> _ModelState:
        """(format 1, Flag, Cls, indexCmp, indexCls, maxVar, lnGaussPrb, Mean, Var, lnVar); floats as bytes."""
    def __setstate__(self, arg0: object, /) -> None:
        """Sets every field from a state of __getstate__; TypeError or ValueError when it is malformed."""
    def __reduce__(self) -> tuple[type[RModelStage], tuple[()], _ModelState]: ...

class TLindeBuzoGray(metaclass=_pybind11_type):
    """The vector quantiser; it keeps no state between calls."""

    def __init__(self) -> None: ...
    def EvklDistance(self, Point1: float, Point2: float, size: int, /) -> float:
        """Distance of two one-coordinate points: |Point1 - Point2| for size 1, 0.0 for size <= 0.

        Raises ValueError for size above 1.
        """
    def RandomInitPoint(self, SeqCoff: _Data, NCls: int, /) -> RModelStage:
        """NCls distinct rows drawn with the C library's rand() as Mean; Cls stays 0.

        Raises ValueError for empty data, NCls < 1 or NCls above the number of rows.
        """
    def LindeBuzoGray_N(self, SeqCoff: _Data, NCls: int, /) -> RModelStage:
        """Codebook of NCls or NCls + 1 clusters by LBG splitting and k-means.

        Needs at least 12 rows per cluster: otherwise Flag is False, the lists are empty and two lines
        are printed on the process's standard output. Flag is also False when growth stalls.
        """
    def K_MeanGeneral(self, SeqCoff: _Data, InitMdl: RModelStage, /) -> RModelStage:
        """Refines the first InitMdl.Cls rows of InitMdl.Mean by k-means; clusters with too few rows are dropped.

        Raises ValueError for empty data, InitMdl.Cls < 1 or too few or too short Mean rows.
        """

class TGaussianMixture(metaclass=_pybind11_type):
    """The Gaussian mixture with diagonal covariances; it keeps no state between calls."""

    def __init__(self) -> None: ...
    def EM_Alg(self, SetVectors: _Data, NCls: int, /) -> RModelStage:
        """Mixture trained by EM from the codebook LindeBuzoGray_N(SetVectors, NCls) builds."""
    def Likelihood(self, SeqCoff: _Data, rms: RModelStage, /) -> float:
        """ln of the summed mixture densities of all rows, without the constant -(d/2) ln(2 pi).

        For one row this is its log density plus (d/2) ln(2 pi).
        """

# Additions: per-row work in one call, and EM from a starting model with a variance floor.

def RowLikelihoods(SeqCoff: _Data, rms: RModelStage, /) -> npt.NDArray[np.float64]:
    """Each row's log-likelihood, a float64 array: entry t equals Likelihood([row t], rms) bit for bit."""

def RowComponentScores(SeqCoff: _Data, rms: RModelStage, /) -> npt.NDArray[np.float64]:
    """A float64 array of shape (rows, Cls); [t, j]: component j's weighted log density at row t plus (d/2) ln(2 pi)."""

def NearestCentroids(SeqCoff: _Data, Mdl: RModelStage, /) -> npt.NDArray[np.int64]:
    """The cluster of every row by the k-means assignment rule, an int64 array."""

def EM_FromModel(SetVectors: _Data, InitMdl: RModelStage, reg_covar: float, /) -> RModelStage:
    """EM from InitMdl, reg_covar added to every variance; with 0 the training is EM_Alg's own."""

# Additions: the statistics of the estimators' EM and k-means loops, and distances to a codebook.

_Floats = npt.NDArray[np.float64]
_Ints = npt.NDArray[np.int64]
_Numbers = npt.ArrayLike

def EMStatistics(SeqCoff: _Data, rms: RModelStage, /) -> tuple[_Floats, _Floats, _Floats, float]:
    """(weights, sums, squares, loglik): the E-step's sums over the rows in row order."""

def EMFromStatistics(weights: _Numbers, sums: _Numbers, squares: _Numbers, rows: int, reg_covar: float,
                     keep_all: bool, /) -> RModelStage:
    """The M-step from statistics summed over `rows` rows; keep_all keeps every component."""

def KMeansStatistics(SeqCoff: _Data, centres: _Data, n_far: int, /) -> tuple[_Ints, _Floats, _Floats, float, _Ints, _Floats]:
    """(counts, sums, squares, inertia, far_rows, far_distances) of one k-means assignment pass."""

def CentroidDistances(SeqCoff: _Data, centres: _Data, /) -> _Floats:
    """The Euclidean distance of every row to every centre, shape (rows, centres)."""

# Additions: the codebook's rules on per-cluster statistics (counts (K,), sums and squares (K, d)).

def CodebookEstimate(rows: int, counts: _Numbers, sums: _Numbers, squares: _Numbers, /) -> RModelStage:
    """The codebook a k-means step gives: drop rule, means, spreads, their logs, log weights, widest spread."""

def WidestVariance(counts: _Numbers, sums: _Numbers, squares: _Numbers, /) -> RArg:
    """The cluster (indexCls) and dimension (indexCmp) LindeBuzoGray_N splits, and maxVar."""

def SplitCentroid(centroid: _Numbers, dimension: int, spread: float, /) -> tuple[_Floats, _Floats]:
    """(up, down): the centroid moved by + and - 0.01 * spread along `dimension`."""

def CodebookMoved(before: _Data, after: _Data, /) -> float:
    """The pairing distance the k-means stop rule compares with 0.0001."""

# Additions: the estimators' own double-precision E-step.

def EstimatorStatistics(SeqCoff: _Data, rms: RModelStage, n_threads: int, /) -> tuple[_Floats, _Floats, _Floats, float]:
    """(weights, sums, squares, loglik) by the estimators' own double-precision E-step."""

def EstimatorScores(SeqCoff: _Data, rms: RModelStage, n_threads: int, /) -> tuple[_Floats, _Floats]:
    """(loglik, posteriors) of every row by the estimators' own double-precision E-step."""

# Additions: the parallel mode.

def set_num_threads(n: int, /) -> None:
    """How many threads calls may use: 1 (the default) none, 0 every core of the affinity, else n (up to 1024).

    Raises TypeError for anything but an integer (bool included), ValueError for a negative n or one above 1024.
    """

def get_num_threads() -> int:
    """The number of threads a call started now may use (0 resolved to the cores available)."""
