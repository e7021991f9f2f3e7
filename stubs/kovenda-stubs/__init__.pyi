"""A Linde-Buzo-Gray vector quantiser and a Gaussian mixture with diagonal covariances.

Classes, in registration order:

RArg
    Split statistics: where the widest spread lies.
RModelStage
    A codebook or a mixture: means, standard deviations, their logarithms, log weights.
TLindeBuzoGray
    The vector quantiser: LBG splitting, k-means, random initial codebooks, the distance.
TGaussianMixture
    The mixture: EM training from the quantiser's codebook, and the likelihood of a data set.

Data are a sequence of rows (lists or tuples of real numbers) or a 2-D array of a real or
integer dtype; the length of row 0 is the dimension. Arguments are taken by position only; the
signatures name them as the operations do (SeqCoff, NCls, InitMdl, rms, ...).
Records are copied into and out of every call: no method changes a record it is given.

Additions to the original interface: the functions RowLikelihoods, RowComponentScores,
NearestCentroids (numpy arrays, per-row work in one call) and EM_FromModel (EM from a chosen
starting model with a variance floor), pickling and copying of the records, their repr,
__version__, these docstrings, argument names in the signatures and one-sentence messages for
refused arguments; the opt-in parallel mode (set_num_threads, get_num_threads,
KOVENDA_NUM_THREADS); the statistics of the estimators' loops (EMStatistics, EMFromStatistics,
KMeansStatistics, KMeansSteps, KMeansPlusPlus, CentroidDistances) and their own double-precision E-step (EstimatorStatistics,
EstimatorScores). The estimators of kovenda_sklearn are built on them, and on the codebook's
rules on per-cluster statistics (CodebookEstimate, WidestVariance, CodebookGrowth, SplitCentroid,
CodebookMoved).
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
    """Split statistics of the quantiser: where the widest spread lies and, for the first split,
    the data's mean and variance.

    RArg() makes a record with every number 0 and both lists empty. Every field can be read
    and written; a list read is a new list. Records pickle and copy bit for bit.
    """

    indexCmp: int
    """int: the dimension of the largest variance."""
    indexCls: int
    """int: the cluster of the largest variance (0 for the whole data)."""
    maxVar: float
    """float: the square root of the largest variance."""
    Mean: list[float]
    """list[float]: the per-dimension mean of the whole data set."""
    Var: list[float]
    """list[float]: the per-dimension variance of the whole data set (a variance, not a standard
    deviation).
    """
    def __init__(self) -> None: ...
    def __getstate__(self) -> tuple[int, int, int, bytes, bytes, bytes]:
        """The record's state for pickle and copy: (format, indexCmp, indexCls, maxVar, Mean, Var),
        format 1, every float held as 8 little-endian bytes.
        """
    def __setstate__(self, arg0: object, /) -> None:
        """Sets every field from a state made by __getstate__.

        Raises TypeError or ValueError, changing nothing, when the state is malformed or of an unknown
        format.
        """
    def __reduce__(self) -> tuple[type[RArg], tuple[()], tuple[int, int, int, bytes, bytes, bytes]]:
        """(type(self), (), state): pickle and copy make a new record and call __setstate__."""

class RModelStage(metaclass=_pybind11_type):
    """A codebook or a Gaussian mixture with diagonal covariances.

    The first Cls entries of lnGaussPrb, Mean, Var and lnVar form the model. RModelStage()
    makes a record with Flag False, every number 0 and every list empty. Every field can be
    read and written; a list read is a new list. Records pickle and copy bit for bit.
    """

    Flag: bool
    """bool: True when LindeBuzoGray_N built the codebook it was asked for; False when it refused
    the data or its growth stalled, and in every other record.
    """
    Cls: int
    """int: the number of clusters or components."""
    indexCmp: int
    """int: the dimension of the largest per-cluster standard deviation of the last k-means step
    (-1: none above 0).
    """
    indexCls: int
    """int: the cluster holding that standard deviation, numbered as before that step's drops
    (-1: none).
    """
    maxVar: float
    """float: the square root of that largest standard deviation (0.0: none above 0)."""
    lnGaussPrb: list[float]
    """list[float]: the natural logarithm of each cluster's weight (its share of the rows, or its
    mixture weight).
    """
    Mean: list[list[float]]
    """list[list[float]]: one row per cluster, the centroid or component mean."""
    Var: list[list[float]]
    """list[list[float]]: one row per cluster, the per-dimension standard deviations (not
    variances).
    """
    lnVar: list[list[float]]
    """list[list[float]]: one row per cluster, the natural logarithms of the matching Var entries."""
    def __init__(self) -> None: ...
    def __getstate__(self) -> _ModelState:
        """The record's state for pickle and copy: (format, Flag, Cls, indexCmp, indexCls, maxVar,
        lnGaussPrb, Mean, Var, lnVar), format 1, every float held as 8 little-endian bytes and every
        list of lists as a tuple with one bytes object per row.
        """
    def __setstate__(self, arg0: object, /) -> None:
        """Sets every field from a state made by __getstate__.

        Raises TypeError or ValueError, changing nothing, when the state is malformed or of an unknown
        format.
        """
    def __reduce__(self) -> tuple[type[RModelStage], tuple[()], _ModelState]:
        """(type(self), (), state): pickle and copy make a new record and call __setstate__."""

class TLindeBuzoGray(metaclass=_pybind11_type):
    """The Linde-Buzo-Gray vector quantiser. It keeps no state between calls: one object
    serves any number of calls and data sets.
    """

    def __init__(self) -> None: ...
    def EvklDistance(self, Point1: float, Point2: float, size: int, /) -> float:
        """The Euclidean distance of two points of one coordinate each.

        Parameters
        ----------
        Point1, Point2 : float
            The two points; across the Python boundary each point holds one coordinate.
        size : int
            Their length.

        Returns
        -------
        float
            abs(Point1 - Point2) for size 1; 0.0 for size 0 or less.

        Raises
        ------
        ValueError
            For size above 1.
        """
    def RandomInitPoint(self, SeqCoff: _Data, NCls: int, /) -> RModelStage:
        """A random initial codebook: NCls distinct rows of the data.

        Parameters
        ----------
        SeqCoff : list[list[float]] or 2-D array
            The data, one row per observation; the length of row 0 is the
            dimension d, and every row must be at least that long.
        NCls : int
            The number of rows to draw.

        Returns
        -------
        RModelStage
            Mean holds the rows drawn, by index, with the C library's rand() (which the module never
            seeds). Cls stays 0: set it before passing the record to K_MeanGeneral.

        Raises
        ------
        ValueError
            For empty data, NCls below 1 or above the number of rows, or a row shorter than row 0.
        """
    def LindeBuzoGray_N(self, SeqCoff: _Data, NCls: int, /) -> RModelStage:
        """A codebook of NCls clusters by LBG splitting, each split refined by k-means.

        Parameters
        ----------
        SeqCoff : list[list[float]] or 2-D array
            The data, one row per observation; the length of row 0 is the
            dimension d, and every row must be at least that long.
        NCls : int
            The number of clusters wanted; at least 12 rows per cluster are needed.

        Returns
        -------
        RModelStage
            Flag True and NCls or NCls + 1 clusters (for one cluster: the data's mean alone). With fewer
            than 12 rows per cluster: Flag False, empty lists, and two lines on the process's standard
            output. When growth stalls: the codebook reached, fewer clusters, Flag False.

        Raises
        ------
        ValueError
            For a row shorter than row 0, rows of no values, or a first row with no centroid below the
            distance 1e10 (the message names the first NaN or infinite value of the data).
        """
    def K_MeanGeneral(self, SeqCoff: _Data, InitMdl: RModelStage, /) -> RModelStage:
        """Refines a codebook by k-means until its centroids stop moving (at most 200 steps).

        Parameters
        ----------
        SeqCoff : list[list[float]] or 2-D array
            The data, one row per observation; the length of row 0 is the
            dimension d, and every row must be at least that long.
        InitMdl : RModelStage
            The first Cls rows of its Mean are the starting centroids; it is not changed.

        Returns
        -------
        RModelStage
            Centroids, standard deviations, their logarithms and log weights; a cluster attracting
            fewer than a tenth of the average count of rows is dropped, so Cls may shrink.

        Raises
        ------
        ValueError
            For empty data, Cls below 1, too few or too short Mean rows, a row shorter than row 0, or a
            first row with no centroid below the distance 1e10.
        """

class TGaussianMixture(metaclass=_pybind11_type):
    """The Gaussian mixture with diagonal covariances, trained by EM. It keeps no state
    between calls.
    """

    def __init__(self) -> None: ...
    def EM_Alg(self, SetVectors: _Data, NCls: int, /) -> RModelStage:
        """A mixture trained by EM from the codebook LindeBuzoGray_N(SetVectors, NCls).

        Parameters
        ----------
        SetVectors : list[list[float]] or 2-D array
            The data, one row per observation; the length of row 0 is the
            dimension d, and every row must be at least that long.
        NCls : int
            The number of clusters asked of the quantiser.

        Returns
        -------
        RModelStage
            Cls components: log weights, means, standard deviations and their logarithms. A component
            whose spread in some dimension falls to 1e-7 or below is removed, so Cls may be smaller than
            NCls, and 0 when the quantiser refused the data.

        Raises
        ------
        ValueError
            For a row shorter than row 0.
        """
    def Likelihood(self, SeqCoff: _Data, rms: RModelStage, /) -> float:
        """The log of the summed mixture densities of all rows, without the constant -(d/2) ln(2 pi).

        Parameters
        ----------
        SeqCoff : list[list[float]] or 2-D array
            The data, one row per observation; the length of row 0 is the
            dimension d, and every row must be at least that long.
        rms : RModelStage
            The mixture; it is not changed.

        Returns
        -------
        float
            For one row, its log density plus (d/2) ln(2 pi); -5e9 for no rows.

        Raises
        ------
        ValueError
            When the model's lists are shorter than Cls or its rows shorter than the data's, or a row is
            shorter than row 0.
        """

# Additions: per-row work in one call, and EM from a starting model with a variance floor.

def RowLikelihoods(SeqCoff: _Data, rms: RModelStage, /) -> npt.NDArray[np.float64]:
    """Addition: each row's log-likelihood under a mixture, in one call.

    Parameters
    ----------
    SeqCoff : list[list[float]] or 2-D array
        The data, one row per observation; the length of row 0 is the
        dimension d, and every row must be at least that long.
    rms : RModelStage
        The mixture.

    Returns
    -------
    numpy.ndarray
        float64, one entry per row: entry t equals Likelihood([row t], rms) bit for bit (each row read for its first d values):
        the row's log density plus (d/2) ln(2 pi).

    Raises
    ------
    ValueError
        As Likelihood.
    """

def RowComponentScores(SeqCoff: _Data, rms: RModelStage, /) -> npt.NDArray[np.float64]:
    """Addition: the score of every component for every row, in one call.

    Parameters
    ----------
    SeqCoff : list[list[float]] or 2-D array
        The data, one row per observation; the length of row 0 is the
        dimension d, and every row must be at least that long.
    rms : RModelStage
        The mixture.

    Returns
    -------
    numpy.ndarray
        float64, shape (rows, Cls): [t, j] = ln w_j - sum_k (((x_tk - mu_jk) / sigma_jk)^2 / 2 + lnVar_jk): component j's
        weighted log density at row t plus (d/2) ln(2 pi).

    Raises
    ------
    ValueError
        As Likelihood.
    """

def NearestCentroids(SeqCoff: _Data, Mdl: RModelStage, /) -> npt.NDArray[np.int64]:
    """Addition: the cluster of every row by the k-means assignment rule, in one call.

    Parameters
    ----------
    SeqCoff : list[list[float]] or 2-D array
        The data, one row per observation; the length of row 0 is the
        dimension d, and every row must be at least that long.
    Mdl : RModelStage
        The first Cls rows of its Mean are the centroids.

    Returns
    -------
    numpy.ndarray
        int64, one entry per row: for each row, its nearest centroid: ties go to the lowest index, distances of 1e10 and
        beyond (and NaN) never win, and a row with no winner takes the previous row's cluster.

    Raises
    ------
    ValueError
        For Cls below 1, too few or too short Mean rows, a row shorter than row 0, or a first row
        with no centroid below the distance 1e10.
    """

def EM_FromModel(SetVectors: _Data, InitMdl: RModelStage, reg_covar: float, /) -> RModelStage:
    """Addition: EM training from a given starting model, with a variance floor.

    Parameters
    ----------
    SetVectors : list[list[float]] or 2-D array
        The data, one row per observation; the length of row 0 is the
        dimension d, and every row must be at least that long.
    InitMdl : RModelStage
        The starting mixture: a codebook of LindeBuzoGray_N or K_MeanGeneral serves, and the
        one-cluster codebook of LindeBuzoGray_N is completed as EM_Alg completes it.
    reg_covar : float
        At least 0, in variance units: added to the variance of every starting spread and of every
        spread each M-step estimates.

    Returns
    -------
    RModelStage
        The trained mixture. With reg_covar 0 the training is EM_Alg's own:
        EM_FromModel(X, LindeBuzoGray_N(X, n), 0.0) equals EM_Alg(X, n) bit for bit.

    Raises
    ------
    ValueError
        For a negative or non-finite reg_covar, empty data, a row shorter than row 0, or a model
        whose lists are shorter than Cls or whose rows are shorter than the data's.
    """

# Additions: the statistics of the estimators' EM and k-means loops, and distances to a codebook.

_Floats = npt.NDArray[np.float64]
_Ints = npt.NDArray[np.int64]
_Numbers = npt.ArrayLike

def EMStatistics(SeqCoff: _Data, rms: RModelStage, /) -> tuple[_Floats, _Floats, _Floats, float]:
    """Addition: the E-step statistics of rows under a mixture, in one pass.

    Parameters
    ----------
    SeqCoff : list[list[float]] or 2-D array
        The rows; every row must be at least as long as row 0.
    rms : RModelStage
        The mixture, J = rms.Cls components.

    Returns
    -------
    tuple
        (weights, sums, squares, loglik): weights[j] the sum of the posteriors of component j, sums[j, k]
        the sum of x_k times that posterior, squares[j, k] the sum of x_k * x_k times it, each over the
        rows in row order, and loglik the sum in row order of the rows' RowLikelihoods. The statistics
        of several blocks of rows add up to those of all their rows; no rows give zeros. The
        interpreter lock is released while it computes, in every mode.

    Raises
    ------
    ValueError
        As RowLikelihoods.
    """

def EMFromStatistics(weights: _Numbers, sums: _Numbers, squares: _Numbers, rows: int, reg_covar: float,
                     keep_all: bool, /) -> RModelStage:
    """Addition: the M-step of EM from statistics summed over rows.

    Parameters
    ----------
    weights, sums, squares : arrays
        Statistics as EMStatistics gives them, summed over all the rows: weights (J,), sums and
        squares (J, d).
    rows : int
        How many rows they sum.
    reg_covar : float
        At least 0: added to every variance.
    keep_all : bool
        False: EM_Alg's M-step (a component with any spread at or below 1e-7, or NaN, is removed).
        True: no component is removed; every weight total gets 10 machine epsilons and every variance
        is clamped at 0 before reg_covar is added.

    Returns
    -------
    RModelStage
        The re-estimated mixture: log weights ln(total / rows), means, spreads and their logarithms.
    """

def KMeansStatistics(SeqCoff: _Data, centres: _Data, n_far: int, /) -> tuple[_Ints, _Floats, _Floats, float, _Ints, _Floats]:
    """Addition: one k-means assignment pass and the sums of the clusters it gives.

    Parameters
    ----------
    SeqCoff : list[list[float]] or 2-D array
        The rows.
    centres : list[list[float]] or 2-D array
        K centres of the rows' dimension.
    n_far : int
        How many of the rows farthest from their centres to list.

    Returns
    -------
    tuple
        (counts, sums, squares, inertia, far_rows, far_distances): each row goes to its nearest centre
        (ties to the lowest index); counts[c] rows went to centre c, sums[c, k] and squares[c, k] add
        their x_k and x_k * x_k in row order, inertia adds every row's squared distance in row order,
        far_rows lists the n_far rows of largest squared distance (ties to the lower row), farthest first,
        and far_distances their squared distances. The interpreter lock is released while it computes.

    Raises
    ------
    ValueError
        For no centres, centres of another dimension, or rows shorter than row 0.
    """

class KMeansPlusPlus(metaclass=_pybind11_type):
    """Addition: greedy k-means++ seeding over rows in memory, one centre at a time.

    The caller draws the candidates from `closest`; `trial` gives the potential each would leave and
    `choose` takes one. The bits are those of the numpy loop over CentroidDistances: closest is
    CentroidDistances(SeqCoff, centres).min(axis=1) ** 2 and a trial's potentials are
    np.minimum(closest[:, None], CentroidDistances(SeqCoff, SeqCoff[candidates]) ** 2).sum(axis=0); rows
    whose bounds prove a candidate no nearer than their own centre are not evaluated.

    Parameters
    ----------
    SeqCoff : list[list[float]] or 2-D array
        The rows, read in place (a numpy array is held, not copied): they must not change while the
        object is used.
    prune : bool, default True
        False evaluates every row against every candidate (the reference the bounds are tested against).
    """
    def __init__(self, SeqCoff: _Data, /, *, prune: bool = True) -> None: ...
    def start(self, first: int, /) -> None:
        """The first centre: row `first`; every row's distance to it is evaluated.

        Raises
        ------
        ValueError
            For a row that is not there.
        """
    def trial(self, candidates: Sequence[int] | _Ints, /) -> _Floats:
        """The potential each candidate would leave.

        Parameters
        ----------
        candidates : sequence of int
            1 to 64 row indices.

        Returns
        -------
        numpy.ndarray
            One value per candidate: the sum over the rows, in row order from row 0's value, of
            min(closest, squared distance to the candidate). The interpreter lock is released.

        Raises
        ------
        ValueError
            Before start, or for a row that is not there.
        """
    def choose(self, t: int, /) -> None:
        """Candidate t of the last trial becomes a centre: closest takes that trial's minima.

        Raises
        ------
        ValueError
            For a candidate the last trial did not have.
        """
    @property
    def closest(self) -> _Floats:
        """Each row's squared distance to its nearest centre so far (a copy; empty before start)."""
    @property
    def evaluated(self) -> int:
        """The row-to-candidate distances computed so far."""

class KMeansSteps(metaclass=_pybind11_type):
    """Addition: the k-means steps of an estimator's loop over rows in memory, each with the bits of
    KMeansStatistics, the bounds of the k-means refinement carried from step to step.

    Parameters
    ----------
    SeqCoff : list[list[float]] or 2-D array
        The rows, read in place by every step (a numpy array is held, not copied): they must not
        change while the object is used.
    """
    def __init__(self, SeqCoff: _Data, /) -> None: ...
    def step(self, centres: _Data, n_far: int, /) -> tuple[_Ints, _Floats, _Floats, float, _Ints, _Floats]:
        """One k-means assignment pass of the rows to `centres` and the sums of the clusters it gives.

        Parameters
        ----------
        centres : list[list[float]] or 2-D array
            K centres of the rows' dimension. With as many centres as the last step's, centre c counts as
            moved from the last step's centre c, and the rows that cannot change centre are not evaluated
            again; with another number the bounds start afresh.
        n_far : int
            How many of the rows farthest from their centres to list.

        Returns
        -------
        tuple
            KMeansStatistics(SeqCoff, centres, n_far), bit for bit. The interpreter lock is released while
            it computes.

        Raises
        ------
        ValueError
            For no centres, centres of another dimension, or a call while another thread steps the object.
        """
    @property
    def evaluated(self) -> int:
        """The distances the steps have evaluated so far (a plain pass evaluates rows x K)."""

def CentroidDistances(SeqCoff: _Data, centres: _Data, /) -> _Floats:
    """Addition: the Euclidean distance of every row to every centre.

    Parameters
    ----------
    SeqCoff : list[list[float]] or 2-D array
        The rows.
    centres : list[list[float]] or 2-D array
        K centres of the rows' dimension.

    Returns
    -------
    numpy.ndarray
        Shape (rows, K): entry [i, c] is the square root of sum_k (centres[c, k] - x_ik)^2, summed in k
        order. The interpreter lock is released while it computes.

    Raises
    ------
    ValueError
        For no centres, centres of another dimension, or rows shorter than row 0.
    """

# Additions: the codebook's rules on per-cluster statistics (counts (K,), sums and squares (K, d)).

def CodebookEstimate(rows: int, counts: _Numbers, sums: _Numbers, squares: _Numbers, /) -> RModelStage:
    """Addition: the codebook a k-means step of K_MeanGeneral gives, from its clusters' statistics.

    Parameters
    ----------
    rows : int
        How many rows the step assigned.
    counts, sums, squares : arrays
        As KMeansStatistics gives them, summed over all the rows: counts (K,), sums and squares (K, d).

    Returns
    -------
    RModelStage
        Clusters with fewer than int(rows * 0.1 / K) rows dropped; for each kept one, in order, its mean,
        its standard deviations sqrt(squares / n - mean^2), their logarithms and the log of its share of
        the kept rows; indexCls, indexCmp and maxVar tell where the first largest spread lies (-1, -1 and
        0 when none is above 0; maxVar is the square root of that spread). Flag is False.
    """

def WidestVariance(counts: _Numbers, sums: _Numbers, squares: _Numbers, /) -> RArg:
    """Addition: which cluster LindeBuzoGray_N splits, from its clusters' statistics.

    Returns
    -------
    RArg
        indexCls, indexCmp: the first largest variance squares / n - mean^2 above 0, by cluster then
        dimension (0, 0 when none is above 0); maxVar its square root (0 when none). Mean and Var empty.
    """

class CodebookGrowth(metaclass=_pybind11_type):
    """Addition: LindeBuzoGray_N's growth rule past a stall, for drivers that gather the statistics themselves.

    Until a growth step gives back the codebook it started from, any cluster may be split. From that step
    on, a cluster may be split only when it holds at least 2 * int(rows * 0.1 / (K + 2)) rows (K the
    clusters before the split) and its centroid is not set aside; every step that does not raise the number
    of clusters above the highest so far sets aside the centroid it split (by its values, bit for bit), and
    a step that does clears the set. The growth gives up when nothing may be split or after 200 steps in a
    row without a new highest number of clusters.

    Parameters
    ----------
    rows : int
        The rows of the data.
    clusters : int
        The clusters after the first split.
    """
    def __init__(self, rows: int, clusters: int, /) -> None: ...
    def widest(self, counts: _Numbers, sums: _Numbers, squares: _Numbers, centroids: _Numbers, /) -> RArg | None:
        """The split of the next growth step, from the statistics of the codebook's centroids.

        Parameters
        ----------
        counts, sums, squares : arrays
            As WidestVariance takes them, under the codebook's membership lists.
        centroids : array
            The codebook, one row per count.

        Returns
        -------
        RArg or None
            WidestVariance over the clusters that may be split; None when none may be (the growth gives up).
        """
    def grown(self, start: _Numbers, result: _Numbers, /) -> bool:
        """Records a growth step's outcome.

        Parameters
        ----------
        start, result : arrays
            The codebook the step started from and the one its refinement gave.

        Returns
        -------
        bool
            False when the growth gives up (LindeBuzoGray_N returns with Flag False).
        """
    @property
    def stalled(self) -> bool:
        """Whether a growth step has given back the codebook it started from."""

def SplitCentroid(centroid: _Numbers, dimension: int, spread: float, /) -> tuple[_Floats, _Floats]:
    """Addition: LindeBuzoGray_N's split of a centroid.

    Returns
    -------
    tuple
        (up, down): copies of the centroid with value `dimension` moved by + and - 0.01 * spread.
    """

def CodebookMoved(before: _Data, after: _Data, /) -> float:
    """Addition: the distance K_MeanGeneral's stop rule compares with 0.0001.

    Returns
    -------
    float
        Each centroid of `after`, in order, takes the nearest centroid of `before` not taken yet (ties
        to the lowest index; distances of 1e20 and beyond, and NaN, never win) and adds its distance, or
        1e20 when there is none.
    """

# Additions: the estimators' own double-precision E-step.

def EstimatorStatistics(SeqCoff: _Data, rms: RModelStage, n_threads: int, /) -> tuple[_Floats, _Floats, _Floats, float]:
    """Addition: the estimators' E-step statistics, in double precision, in one pass.

    The estimators' own E-step, not EM_Alg's: each component's precisions and log-normaliser are
    folded in once, and each row's log-sum-exp over the components is taken in double precision.
    The same bits for any n_threads and on every instruction set: every sum runs in a fixed order
    (rows in order within blocks of 256, the blocks in order).

    Parameters
    ----------
    SeqCoff : list[list[float]] or 2-D array
        The rows; every row must be at least as long as row 0.
    rms : RModelStage
        The mixture, J = rms.Cls components.
    n_threads : int
        Threads to use: 0 for every core the process may run on, else 1 or more.

    Returns
    -------
    tuple
        (weights, sums, squares, loglik), laid out as EMStatistics gives them: weights[j] the sum of the
        posteriors of component j, sums[j, k] of x_k times that posterior, squares[j, k] of x_k * x_k
        times it, loglik the sum of the rows' log-likelihoods (without -(d/2) ln(2 pi), as Likelihood).
        No rows give zeros.

    Raises
    ------
    ValueError
        As RowLikelihoods, and for n_threads below 0.
    """

def EstimatorScores(SeqCoff: _Data, rms: RModelStage, n_threads: int, /) -> tuple[_Floats, _Floats]:
    """Addition: each row's log-likelihood and posteriors by the estimators' E-step.

    The same bits for any n_threads and on every instruction set: every sum runs in a fixed order
    (rows in order within blocks of 256, the blocks in order).

    Parameters
    ----------
    SeqCoff, rms, n_threads
        As EstimatorStatistics.

    Returns
    -------
    tuple
        (loglik, posteriors): loglik[i] the log-likelihood of row i (without -(d/2) ln(2 pi)), and
        posteriors[i, j] the posterior of component j for row i, shape (rows, J); -inf and no
        posteriors for a mixture of no components.

    Raises
    ------
    ValueError
        As EstimatorStatistics.
    """

def EstimatorLogLikelihoods(SeqCoff: _Data, rms: RModelStage, n_threads: int, /) -> _Floats:
    """Addition: each row's log-likelihood by the estimators' E-step, without the posteriors.

    The same bits for any n_threads and on every instruction set: every sum runs in a fixed order
    (rows in order within blocks of 256, the blocks in order).

    Parameters
    ----------
    SeqCoff, rms, n_threads
        As EstimatorStatistics.

    Returns
    -------
    numpy.ndarray
        loglik[i], the log-likelihood of row i (without -(d/2) ln(2 pi)): the bits of EstimatorScores'
        first result; -inf for a mixture of no components.

    Raises
    ------
    ValueError
        As EstimatorStatistics.
    """

# Additions: the parallel mode.

def set_num_threads(n: int, /) -> None:
    """Addition: how many threads the module's calls may use.

    Parameters
    ----------
    n : int
        1 (the default): every call runs on the calling thread and holds the interpreter lock, as
        the original interface does. 0: every core the process may run on (its CPU affinity).
        n >= 2: n threads. Each call uses at most that many threads in all, whichever Python
        threads call in at once.

    In the parallel mode (anything but 1) a call converts its arguments, releases the interpreter
    lock while it computes, and takes it back to build its result; RandomInitPoint keeps it. The
    results are the same, bit for bit, under any number of threads. The environment variable
    KOVENDA_NUM_THREADS gives the value at import.

    Raises
    ------
    TypeError
        For anything but an integer (bool included).
    ValueError
        For a negative n or one above 1024.
    """

def get_num_threads() -> int:
    """Addition: the number of threads a call started now may use.

    Returns
    -------
    int
        The value of set_num_threads, with 0 resolved to the cores the process may run on.
    """
