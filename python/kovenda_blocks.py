"""The estimators' work on one block of rows, with numpy and kovenda alone.

kovenda_sklearn runs these functions on all its rows at once; kovenda_dask's workers run them chunk by
chunk. This module imports nothing else (no scikit-learn, SciPy, pandas or Dask), so that a worker that
unpickles a task holds numpy and kovenda only.

Every function that takes `start` reads a block whose first row is row `start` of the whole data: its
errors and the row indices it returns count rows of the whole data.
"""
import math

import numpy as np

import kovenda

HALF_LN_2PI = 0.5 * math.log(2 * math.pi)


class RowError(ValueError):
    """A value of the data that cannot be used (NaN, infinity, complex, not a number), named by its row."""


def finite_rows(block, start=0):
    """The block as a C-ordered float64 2-D array of finite values (no copy when it already is one);
    float32 stays float32, which kovenda reads in place with the results of its float64 copy.
    Complex values, NaN and infinities raise RowError (a ValueError) naming the first such value by row
    and column; no message shows the data."""
    block = np.asarray(block)
    if block.ndim != 2:
        raise ValueError(f"Expected a 2D array, got a {block.ndim}D array of shape {block.shape}")
    if block.dtype.kind == "c":
        i, k = np.argwhere(np.imag(block) != 0)[0] if np.any(np.imag(block) != 0) else (0, 0)
        raise RowError(f"Complex data not supported: a complex value at row {start + int(i)}, column {int(k)}")
    if block.dtype.kind not in "biuf":
        try:
            block = block.astype(np.float64)
        except (TypeError, ValueError):
            raise RowError(f"Input X holds values that are not numbers (dtype {block.dtype}), rows from "
                             f"{start}") from None
    single = block.dtype == np.dtype(np.float32)
    block = np.ascontiguousarray(block, dtype=np.float32 if single else np.float64)
    bad = _first_non_finite(block)
    if bad is not None:
        i, k = bad
        what = "NaN" if np.isnan(block[i, k]) else "infinity"
        raise RowError(f"Input X contains {what} at row {start + i}, column {k}")
    return block


def _first_non_finite(block, rows=65536):
    """(row, column) of the first NaN or infinity, by row then column; None when all are finite. Looks at
    `rows` rows at a time, so that the test never holds more than a small mask beside the block."""
    # A finite sum proves every value finite (NaN and infinities propagate), without any mask.
    if np.isfinite(block.sum(dtype=np.float64)):
        return None
    for first in range(0, block.shape[0], rows):
        part = block[first:first + rows]
        if not np.isfinite(part).all():
            i, k = np.argwhere(~np.isfinite(part))[0]
            return first + int(i), int(k)
    return None


# ---------------------------------------------------------------- the statistics of one pass


def block_rows(block, start):
    """The block's row count."""
    return int(block.shape[0])


def counted(block, start, function, part, *args):
    """(the block's row count, function(block, start, *args)), for a block whose size and place in the
    data are not known yet: its rows are counted from `start` (0), and errors that name a row say
    which part ("partition 3") it is in."""
    return int(block.shape[0]), _in_part(function, part, block, start, *args)


def _in_part(function, part, block, start, *args):
    """function(block, start, *args); with `part`, a RowError names it after the row."""
    try:
        return function(block, start, *args)
    except RowError as error:
        if part is None:
            raise
        raise RowError(f"{error} of {part}") from None


def kmeans_statistics(block, start, centres, n_far):
    """kovenda.KMeansStatistics of the block, its far rows as rows of the whole data."""
    counts, sums, squares, inertia, far, far_distances = kovenda.KMeansStatistics(finite_rows(block, start),
                                                                                  centres, n_far)
    return counts, sums, squares, inertia, far + start, far_distances


def em_statistics(block, start, model, threads=1):
    """The E-step's statistics of the block: (weights, sums, squares, loglik), on `threads` threads."""
    return kovenda.EstimatorStatistics(finite_rows(block, start), model, threads)


def class_codes(y, classes):
    """The index in `classes` (sorted, holding every value of y) of each value of y."""
    return np.searchsorted(classes, y).astype(np.int32)


def class_rows(X, codes, classes):
    """For each of the given classes (codes), in the order given, the rows of X of that class, in their
    order: a view when they lie together (no copy), else a copy of that class's rows alone, made when
    its turn comes."""
    codes = np.asarray(codes)
    order = np.argsort(codes, kind="stable")
    sorted_codes = codes[order]
    for c in classes:
        index = order[np.searchsorted(sorted_codes, c, "left"):np.searchsorted(sorted_codes, c, "right")]
        if len(index) and index[-1] - index[0] + 1 == len(index):
            yield c, X[index[0]:index[-1] + 1]
        else:
            yield c, X[index]


def class_pass(block, codes, start, requests, picks):
    """What the loops of the classes asked of this block, each on the block's rows of its class alone:
    requests[r] is (class, "kmeans", (centres, n_far)), (class, "em", model) or (class, "rows", None);
    picks maps each r this block serves to None, or for "rows" to the positions of the rows to give among
    the block's rows of the class. Returns {r: result}, k-means far rows as such positions."""
    X = finite_rows(block, start)
    wanted = {}
    for r in picks:
        wanted.setdefault(requests[r][0], []).append(r)
    out = {}
    for c, rows in class_rows(X, codes, sorted(wanted)):
        for r in wanted[c]:
            _, kind, arg = requests[r]
            if kind == "kmeans":
                out[r] = kovenda.KMeansStatistics(rows, *arg)
            elif kind == "em":
                out[r] = kovenda.EstimatorStatistics(rows, arg, 1)
            else:
                out[r] = rows[picks[r]]
    return out


def codebook_of_block(block, start, n_clusters):
    """kovenda's LindeBuzoGray_N on the block's rows."""
    return kovenda.TLindeBuzoGray().LindeBuzoGray_N(finite_rows(block, start), n_clusters)


def pick_rows(block, start, local):
    """The rows of the block at the given local indices, as float64, in the order given."""
    return finite_rows(block, start)[local]


def memmap_rows(filename, dtype, offset, shape, first, stop):
    """Rows [first, stop) of an array stored in a file, read from the file."""
    return np.array(np.memmap(filename, dtype=dtype, mode="r", offset=offset, shape=shape)[first:stop])


# ---------------------------------------------------------------- per-row results


def scores(X, model, threads=1):
    """Each row's log density under the mixture (constant included) and its posteriors, by the
    estimators' E-step on `threads` threads."""
    loglik, posteriors = kovenda.EstimatorScores(X, model, threads)
    return loglik - X.shape[1] * HALF_LN_2PI, posteriors


def log_density(X, model, threads=1):
    """Each row's log density under the mixture, constant included (no posteriors computed)."""
    return kovenda.EstimatorLogLikelihoods(X, model, threads) - X.shape[1] * HALF_LN_2PI


def log_softmax(scores):
    top = np.max(scores, axis=1, keepdims=True)
    top[~np.isfinite(top)] = 0.0
    shifted = scores - top
    return shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))


def codebook(centres):
    book = kovenda.RModelStage()
    book.Cls = len(centres)
    book.Mean = centres
    return book


def nearest(X, centres):
    """The nearest centre of each row by the k-means assignment rule."""
    return np.asarray(kovenda.NearestCentroids(X, codebook(centres)), dtype=np.intp)


def class_joint(X, state):
    """Each row's log density under every class's mixture plus the class's log prior: state is
    (models, class log priors, classes)."""
    models, log_prior, _ = state
    return np.column_stack([log_density(X, model) for model in models]) + log_prior


# The per-row results a worker gives for a block: name -> function(finite block, fitted state).
ROW_RESULTS = {
    "score_samples": log_density,
    "predict_mixture": lambda X, model: np.argmax(scores(X, model)[1], axis=1),
    "predict_proba": lambda X, model: scores(X, model)[1],
    "predict_codebook": nearest,
    "transform": lambda X, centres: kovenda.CentroidDistances(X, centres),
    "predict_class": lambda X, state: state[2][np.argmax(class_joint(X, state), axis=1)],
    "predict_class_log_proba": lambda X, state: log_softmax(class_joint(X, state)),
    "predict_class_proba": lambda X, state: np.exp(log_softmax(class_joint(X, state))),
}


def row_results(block, start, name, state, tail, dtype, part=None):
    """ROW_RESULTS[name] of a block whose first row is row `start` of the whole data. With `part` (as
    "partition 3", for blocks whose place is not known), errors name the row within the block and the
    part."""
    if block.shape[0] == 0:
        return np.empty((0,) + tuple(tail), dtype=dtype)
    return np.asarray(ROW_RESULTS[name](_in_part(finite_rows, part, block, start), state), dtype=dtype)


def frame_row_results(part, number, name, state, tail, dtype):
    """ROW_RESULTS[name] of partition `number` of a dask DataFrame, as a Series (or, for rows of shape
    `tail`, a DataFrame of columns 0, 1, ...) on the partition's index. Errors name the row within the
    partition."""
    import pandas as pd  # only a worker that holds a DataFrame's partition runs this

    values = row_results(part.to_numpy(), 0, name, state, tail, dtype, f"partition {number}")
    if tail:
        return pd.DataFrame(values, index=part.index, columns=range(tail[0]))
    return pd.Series(values, index=part.index)


def log_density_sum(block, start, model):
    """The sum of the block's log densities, in numpy's summation order (that of np.mean)."""
    return float(np.sum(log_density(finite_rows(block, start), model)))
