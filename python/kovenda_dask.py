"""kovenda's estimators on Dask: data larger than one machine's memory, the same bits on any scheduler.

DiagonalGaussianMixture, LBGQuantizer
    Subclasses of the kovenda_sklearn estimators with the same parameters. ``fit`` takes a dask array
    chunked along rows, or a numpy array or memmap that it chunks itself; every EM iteration and every
    k-means step is one pass over the chunks on the workers. A fitted estimator is a kovenda_sklearn
    estimator: it pickles, and scores numpy arrays in memory exactly as its parent does.
map_adapt
    kovenda_sklearn.map_adapt with the statistics of a dask array.

How a pass runs. Each chunk is converted to C-ordered float64 on its worker (float32 chunks stay float32:
kovenda reads them in place, with the results of their float64 copy), checked for NaN and
infinities, and handed to a native statistics primitive of kovenda (kovenda.EstimatorStatistics,
kovenda.KMeansStatistics). Only the statistics of each chunk travel back to the client, K (2d + 1) + 1
values for the mixture, and the client adds them up in chunk order, starting from chunk 0's values,
whatever order they arrive in. So a fit gives the same bits on the synchronous, threaded and distributed
schedulers with any number of workers, on every rerun, and with one chunk the bits of the in-memory
estimator (for the mixture: from the same starting model, which ``init`` gives whenever the data hold at
most ``SAMPLE_ROWS`` rows, see below). A worker that dies mid-pass costs only a recomputation of its chunks.

Input. A dask array chunked along columns as well is rechunked to whole rows first (each chunk holds
every column of its rows). Chunks of other dtypes are converted chunk by chunk; empty chunks are skipped.
A NaN or infinity raises ValueError naming its row in the whole array and its column. A numpy array is
cut into chunks of dask's ``array.chunk-size``; a memmap of a whole file is read chunk by chunk from the
file by the workers. Arrays made from numpy are persisted for the fit (the chunks stay on the workers);
other dask arrays are recomputed (for instance read from disk) on every pass: persist one first when it
fits in the workers' memory.

The starting model of the mixture. ``init="k-means++"`` draws the k-means++ seeds of kovenda_sklearn
from a sample of at most SAMPLE_ROWS rows, drawn without replacement by ``random_state`` and gathered in
one pass (all rows, in order, when there are no more), then runs k-means over the chunks. The sample
depends on the number of rows only, not on the chunking. ``init="random"`` draws its rows from all rows
as the in-memory estimator does; ``init="lbg"`` builds the LBG codebook over the chunks.

The codebook (LBGQuantizer, init="lbg") follows the core's LindeBuzoGray_N step by step: the first split
from the column statistics, then split and refine until the size asked for, every k-means step one pass
over the chunks, with the core's drop rule, stop rule and stall rule. Its steps are plain: they keep no
per-row bounds between passes (the README, "On Dask", gives the measurement behind that choice).

Progress. ``verbose`` prints the per-iteration lines of kovenda_sklearn; ``fit(X, progress=True)`` adds
Dask's progress bar to every pass (distributed.progress on a distributed client, otherwise
dask.diagnostics.ProgressBar).
"""
try:
    import dask
    import dask.array as da
    from dask.delayed import Delayed
    from dask.highlevelgraph import HighLevelGraph
except ImportError as error:  # pragma: no cover - exercised by a test in a process without dask
    raise ImportError(
        "kovenda_dask needs Dask: on Debian install python3-dask and python3-distributed "
        "(apt-get install python3-dask python3-distributed)") from error

import contextlib
import ctypes
import ctypes.util
import math
import mmap
import uuid

import numpy as np
from sklearn.utils import check_array, check_random_state
from sklearn.utils.validation import check_is_fitted

import kovenda
import kovenda_sklearn

__all__ = ["DiagonalGaussianMixture", "LBGQuantizer", "map_adapt", "SAMPLE_ROWS"]

# The k-means++ seeds are drawn from at most this many rows (gathered on the client).
SAMPLE_ROWS = 65536

# The C library's log: the codebook's log spreads and log weights carry the core's bits (numpy's own
# log may differ in the last bit).
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.log.restype = ctypes.c_double
_libm.log.argtypes = [ctypes.c_double]

# The core's constants: k-means stops once the centroids moved by no more than KMEAN_THRESH, or after
# MAXITERRATION steps; a split moves a centroid by SPLIT times the spread of the split dimension.
_KMEAN_THRESH = 0.0001
_MAXITERRATION = 200
_SPLIT = 0.01
_PAIR_LIMIT = 1e20


# ---------------------------------------------------------------- input


def _is_dask(X):
    return isinstance(X, da.Array)


def _whole_file_memmap(X):
    """Whether X maps a whole array of a file (not a view), so that workers can map it themselves."""
    return (isinstance(X, np.memmap) and getattr(X, "filename", None) is not None
            and isinstance(X.base, mmap.mmap) and X.ndim == 2 and X.flags.c_contiguous)


def _read_rows(filename, dtype, offset, shape, start, stop):
    rows = np.memmap(filename, dtype=dtype, mode="r", offset=offset, shape=shape)
    return np.array(rows[start:stop])


def _from_memmap(X):
    rows = da.core.normalize_chunks(("auto", -1), X.shape, dtype=X.dtype)[0]
    starts = np.cumsum((0,) + rows[:-1])
    parts = [da.from_delayed(dask.delayed(_read_rows, pure=True)(X.filename, X.dtype, X.offset, X.shape,
                                                                  int(s), int(s + r)),
                             shape=(r, X.shape[1]), dtype=X.dtype)
             for s, r in zip(starts, rows)]
    return da.concatenate(parts, axis=0) if len(parts) > 1 else parts[0]


def _as_rows(X):
    """X as a 2-D dask array whose chunks hold whole rows, and whether its chunks came from memory."""
    if _is_dask(X):
        if X.ndim != 2:
            raise ValueError(f"Expected a 2D array, got a {X.ndim}D dask array of shape {X.shape}")
        if any(math.isnan(c) for c in X.chunks[0]):
            X = X.compute_chunk_sizes()
        if X.numblocks[1] > 1:  # chunks along columns: every chunk gets every column of its rows
            X = X.rechunk({1: -1})
        return X, False
    if _whole_file_memmap(X):
        return _from_memmap(X), False
    X = check_array(X, dtype=None, ensure_2d=True, force_all_finite=False, ensure_min_samples=0,
                    ensure_min_features=0)
    return da.from_array(X, chunks=("auto", -1)), True


def _block(block, start):
    """A chunk as C-ordered float64 (or float32) of finite values; errors name rows of the whole array."""
    block = check_array(block, dtype=(np.float64, np.float32), order="C", force_all_finite=False,
                        ensure_min_samples=0, ensure_min_features=0)
    # A finite sum proves every value finite without a mask the size of the chunk.
    if np.isfinite(block.sum(dtype=np.float64)):
        return block
    finite = np.isfinite(block)
    if not finite.all():
        i, k = np.argwhere(~finite)[0]
        what = "NaN" if np.isnan(block[i, k]) else "infinity"
        raise ValueError(f"Input X contains {what} at row {start + int(i)}, column {int(k)}")
    return block


class _Shared:
    def __init__(self, index):
        self.index = index


class _Chunks:
    """The row chunks of a 2-D dask array and the passes over them."""

    def __init__(self, X, progress=False):
        self.array = X
        self.n, self.d = (int(s) for s in X.shape)
        sizes = X.chunks[0]
        self.starts = [int(s) for s in np.cumsum((0,) + sizes[:-1])]
        self.keys = [row[0] for row in X.__dask_keys__()]
        # Empty chunks add nothing to any statistic: they get no task.
        self.full = [i for i, size in enumerate(sizes) if size > 0]
        self.progress = progress

    def _pass(self, tasks, shared=()):
        """Runs each task (function, chunk i, args) as function(block i, *args) on the workers, in one graph
        beside the array's, and gives the results in the order of tasks. An argument `_Shared(j)` stands
        for shared[j], which is one key of that graph: it is sent once per worker, not once per task."""
        name = "kovenda-pass-" + uuid.uuid4().hex
        keys = [(name + "-shared", j) for j in range(len(shared))]
        layer = dict(zip(keys, shared))
        for t, (function, i, args) in enumerate(tasks):
            args = tuple(keys[a.index] if isinstance(a, _Shared) else a for a in args)
            layer[(name, t)] = (function, self.keys[i], *args)
        graph = HighLevelGraph.from_collections(name, layer, dependencies=[self.array])
        return _compute([Delayed((name, t), graph, layer=name) for t in range(len(tasks))], self.progress)

    def map(self, function, *shared):
        """function(block, start, *shared) on every non-empty chunk; the results in chunk order."""
        refs = tuple(_Shared(j) for j in range(len(shared)))
        return self._pass([(function, i, (self.starts[i],) + refs) for i in self.full], shared)

    def rows(self, index):
        """The rows of the given global indices, as float64, in the order given (one task per chunk
        holding any of them)."""
        index = np.asarray(index, dtype=np.int64)
        ends = np.array(self.starts[1:] + [self.n])
        chunk_of = np.searchsorted(ends, index, side="right")
        calls, order = [], []
        for c in np.unique(chunk_of):
            mine = np.flatnonzero(chunk_of == c)
            calls.append((_pick_rows, int(c), (index[mine] - self.starts[c],)))
            order.append(mine)
        out = np.empty((len(index), self.d))
        for mine, rows in zip(order, self._pass(calls)):
            out[mine] = rows
        return out


def _pick_rows(block, local):
    return np.asarray(block, dtype=np.float64)[local]


class _FarRows:
    """The values of the rows farthest from their centres, fetched from the workers only when read (only
    a k-means step that left a cluster empty reads them)."""

    def __init__(self, chunks, index):
        self.chunks, self.index, self.values = chunks, index, None

    def __len__(self):
        return len(self.index)

    def __iter__(self):
        if self.values is None:
            self.values = self.chunks.rows(self.index)
        return iter(self.values)


def _distributed_client():
    scheduler = dask.base.get_scheduler()
    client = getattr(scheduler, "__self__", None)
    return client if type(client).__name__ == "Client" else None


def _compute(tasks, progress):
    client = _distributed_client()
    if client is not None:
        futures = client.compute(tasks)
        if progress:
            import distributed
            distributed.progress(futures)
        return client.gather(futures)
    if progress:
        from dask.diagnostics import ProgressBar
        bar = ProgressBar()
    else:
        bar = contextlib.nullcontext()
    with bar:
        return list(dask.compute(*tasks))


def _add_in_order(parts):
    """The elementwise sums of per-chunk statistics, added in chunk order from chunk 0's values."""
    total = [np.array(v, copy=True) if isinstance(v, np.ndarray) else v for v in parts[0]]
    for part in parts[1:]:
        for i, v in enumerate(part):
            total[i] = total[i] + v
    return total


# ---------------------------------------------------------------- per-chunk work (on the workers)


def _kmeans_chunk(block, start, centres, n_far):
    counts, sums, squares, inertia, far, far_distance = kovenda.KMeansStatistics(_block(block, start), centres,
                                                                                  n_far)
    return counts, sums, squares, inertia, far + start, far_distance


def _em_chunk(block, start, model):
    return kovenda.EstimatorStatistics(_block(block, start), model, 1)  # one thread per task


# ---------------------------------------------------------------- k-means over the chunks


def _kmeans_pass(chunks, centres, n_far=0):
    """Summed KMeansStatistics of every row, and the global indices and distances of the n_far rows
    farthest from their centres (farthest first, ties to the lower row)."""
    parts = chunks.map(_kmeans_chunk, np.ascontiguousarray(centres, dtype=np.float64), n_far)
    counts, sums, squares, inertia = _add_in_order([p[:4] for p in parts])
    index = np.concatenate([p[4] for p in parts])
    distance = np.concatenate([p[5] for p in parts])
    order = np.lexsort((index, -distance))[:n_far]
    return counts, sums, squares, inertia, (index[order], distance[order])


def _kmeans_step(chunks):
    """The k-means pass of kovenda_sklearn's loops over the chunks."""
    def step(centres, n_far):
        counts, sums, squares, inertia, (index, distance) = _kmeans_pass(chunks, centres, n_far)
        return counts, sums, squares, inertia, _FarRows(chunks, index), distance
    return step


def _em_step(chunks):
    """The E-step pass of kovenda_sklearn's loops over the chunks."""
    return lambda model: tuple(_add_in_order(chunks.map(_em_chunk, model)))


def _distances_in_order(A, B):
    """[i][j]: EvklDistance of A's centroid j and B's centroid i, summed dimension by dimension."""
    total = np.zeros((B.shape[0], A.shape[0]))
    for k in range(A.shape[1]):
        t = A[None, :, k] - B[:, None, k]
        total += t * t
    return np.sqrt(total)


def _centroids_moved(A, B):
    """The core's ClastersDistance: B's centroids, in order, each paired with its nearest free centroid of
    A (ties to the lower index, NaN never nearer); an unpaired one adds 1e20."""
    with np.errstate(invalid="ignore"):
        D = _distances_in_order(A, B)
    D[~(D < _PAIR_LIMIT)] = np.inf
    full = 0.0
    for i in range(B.shape[0]):
        j = int(np.argmin(D[i]))
        best = D[i, j]
        if best < _PAIR_LIMIT:
            full += float(best)
            D[:, j] = np.inf
        else:
            full += _PAIR_LIMIT
    return full


def _estimate(num, counts, sums, squares, logs=False):
    """The core's re-estimation of a k-means step: clusters under 10% of an even share dropped, then each
    kept cluster's mean, spread and weight; the largest spread and where it lies."""
    K = counts.shape[0]
    lim = int(float(num) * 0.1 / K)
    kept = np.flatnonzero(counts >= lim)
    n = counts[kept].astype(np.float64)[:, None]
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = sums[kept] / n
        spread = np.sqrt(squares[kept] / n - mean * mean)
    model = kovenda.RModelStage()
    model.Cls = int(kept.size)
    model.Mean = mean
    flat = np.where(spread > 0, spread, -np.inf).ravel()
    top = int(np.argmax(flat)) if flat.size else 0
    if flat.size and flat[top] > 0:
        model.indexCls, model.indexCmp = int(kept[top // spread.shape[1]]), top % spread.shape[1]
        model.maxVar = math.sqrt(float(flat[top]))
    else:
        model.indexCls = model.indexCmp = -1
        model.maxVar = 0.0
    if logs:
        model.Var = spread
        model.lnVar = [[_libm.log(float(v)) for v in row] for row in spread]
        real = float(int(counts[kept].sum()))
        model.lnGaussPrb = [_libm.log(float(c) / real) for c in counts[kept]]
    return model, mean, spread


def _k_mean_general(chunks, centres, verbose=0):
    """The core's K_MeanGeneral over the chunks: steps until the centroids move by no more than
    KMEAN_THRESH, or 200 steps. Returns (model of the last step, its counts, its kept clusters)."""
    current = np.asarray(centres, dtype=np.float64)
    for steps in range(1, _MAXITERRATION + 1):
        counts, sums, squares, _, _ = _kmeans_pass(chunks, current)
        moved = _centroids_moved(current, _estimate(chunks.n, counts, sums, squares)[1])
        if steps == _MAXITERRATION or not moved > _KMEAN_THRESH:
            return _estimate(chunks.n, counts, sums, squares, logs=True)[0]
        current = _estimate(chunks.n, counts, sums, squares)[1]


def _max_variances(chunks, centres):
    """The core's MaxVariances: the cluster and dimension of largest variance, and its square root."""
    counts, sums, squares, _, _ = _kmeans_pass(chunks, centres)
    n = counts.astype(np.float64)[:, None]
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = sums / n
        variance = squares / n - mean * mean
    flat = np.where(variance > 0, variance, -np.inf).ravel()
    top = int(np.argmax(flat))
    if not flat[top] > 0:
        return 0, 0, 0.0
    return top // variance.shape[1], top % variance.shape[1], math.sqrt(float(flat[top]))


def _lbg(chunks, n_clusters):
    """The core's LindeBuzoGray_N over the chunks (the row count already checked)."""
    counts, sums, squares, _, _ = _kmeans_pass(chunks, np.zeros((1, chunks.d)))
    num = chunks.n
    mean = sums[0] / num
    variance = squares[0] / num - mean * mean
    start = kovenda.RModelStage()
    if n_clusters == 1:
        start.Flag, start.Cls, start.Mean = True, 1, [mean]
        return start
    pick = np.where(variance > 0, variance, -np.inf)
    d = int(np.argmax(pick)) if pick.size and pick.max() > 0 else 0
    step = _SPLIT * (math.sqrt(float(variance[d])) if pick.size and pick[d] > 0 else 0.0)
    up, down = mean.copy(), mean.copy()
    down[d] -= step
    up[d] += step
    model = _k_mean_general(chunks, np.array([up, down]))
    stalled, highest = 0, model.Cls
    while model.Cls < n_clusters:
        before = model.Cls
        centres = np.array(model.Mean, dtype=np.float64).reshape(before, chunks.d)
        k, d, spread = _max_variances(chunks, centres)
        step = _SPLIT * spread
        up, down = centres[k].copy(), centres[k].copy()
        down[d] -= step
        up[d] += step
        model = _k_mean_general(chunks, np.vstack([centres, up, down]))
        if model.Cls > highest:
            highest, stalled = model.Cls, 0
        else:
            stalled += 1
        unchanged = model.Cls == before and np.array_equal(
            np.array(model.Mean).view(np.uint64), centres.view(np.uint64))
        if unchanged or stalled == _MAXITERRATION:
            model.Flag = False
            return model
    model.Flag = True
    return model


# ---------------------------------------------------------------- scoring (lazy, per chunk)


def _plain(estimator):
    """The fitted estimator as an instance of its kovenda_sklearn class, with the same attributes."""
    parent = type(estimator).__mro__[1]
    plain = parent.__new__(parent)
    plain.__dict__.update(estimator.__dict__)
    return plain


def _rows_block(block, estimator, name, tail, dtype, block_info=None):
    if block.shape[0] == 0:
        return np.empty((0,) + tail, dtype=dtype)
    start = block_info[0]["array-location"][0][0]
    block = _block(block, start)
    result = name(estimator, block) if callable(name) else getattr(estimator, name)(block)
    return np.asarray(result, dtype=dtype)


def _squared_distances(quantizer, block):
    """Each row's squared distance to its nearest centroid."""
    centres = quantizer.cluster_centers_[quantizer.predict(block)]
    return np.sum((block - centres) ** 2, axis=1)


def _per_row(estimator, X, name, dtype, tail):
    """The kovenda_sklearn method `name` of the estimator: in memory for numpy input, else chunk by chunk
    with map_blocks, lazily, giving a dask array of one row (of shape `tail`) per row of X."""
    plain = _plain(estimator)
    if not _is_dask(X):
        return getattr(plain, name)(X)
    check_is_fitted(estimator)
    X, _ = _as_rows(X)
    estimator._check_n_features(X, reset=False)
    if hasattr(plain, "n_jobs"):
        plain.n_jobs = 1  # one thread per task
    kept = dict(drop_axis=1) if not tail else {}
    return X.map_blocks(_rows_block, dask.delayed(plain, traverse=False), name, tail, dtype, dtype=dtype,
                        chunks=(X.chunks[0],) + tail, meta=np.empty((0,) + tail, dtype=dtype), **kept)


# ---------------------------------------------------------------- estimators


def _fit_chunks(X, progress):
    X, from_memory = _as_rows(X)
    if from_memory:
        X = X.persist()
    return _Chunks(X, progress)


class LBGQuantizer(kovenda_sklearn.LBGQuantizer):
    """kovenda_sklearn.LBGQuantizer fitted over the chunks of a dask array (see the module's notes).

    fit(X, progress=False): X a dask array chunked along rows, or a numpy array or memmap; progress shows
    Dask's progress bar for every pass. ``labels_`` is a dask array for a dask input; ``inertia_`` is
    summed chunk by chunk, in chunk order. predict and transform return dask arrays for dask input.
    """

    def fit(self, X, y=None, *, progress=False):
        """Builds the codebook of X over its chunks. Returns self."""
        n = kovenda_sklearn._check_count(self.n_clusters, "n_clusters")
        chunks = _fit_chunks(X, progress)
        kovenda_sklearn._require_rows(chunks.n, n, "cluster")
        self.n_features_in_ = chunks.d
        self.model_ = _lbg(chunks, n)
        centres = np.array(self.model_.Mean[: self.model_.Cls], dtype=np.float64).reshape(self.model_.Cls, chunks.d)
        self.cluster_centers_ = centres[np.isfinite(centres).all(axis=1)]  # the growth's empty clusters left out
        self.n_clusters_ = len(self.cluster_centers_)
        self.inertia_ = _kmeans_pass(chunks, self.cluster_centers_)[3]
        self.labels_ = self.predict(chunks.array if _is_dask(X) else X)
        if not self.model_.Flag or self.n_clusters_ < n:
            kovenda_sklearn._warn_short(self, self.n_clusters_, n, "cluster", ": the codebook's growth stalled")
        return self

    def fit_predict(self, X, y=None, **fit_params):
        return self.fit(X, **fit_params).labels_

    def predict(self, X):
        return _per_row(self, X, "predict", np.intp, ())

    def transform(self, X):
        return _per_row(self, X, "transform", np.float64, (self.n_clusters_,))

    def score(self, X, y=None):
        """Minus the inertia of X; a 0-d dask array for dask input."""
        if not _is_dask(X):
            return _plain(self).score(X)
        return -_per_row(self, X, _squared_distances, np.float64, ()).sum()

    def to_sklearn(self):
        """This fitted estimator as a kovenda_sklearn.LBGQuantizer."""
        check_is_fitted(self)
        return _plain(self)


def _sample_index(n_rows, size, rng):
    """`size` distinct row indices of n_rows, drawn by rng, in increasing order (O(size) memory)."""
    picked = np.empty(0, dtype=np.int64)
    while picked.size < size:
        picked = np.unique(np.concatenate([picked, rng.randint(0, n_rows, size=size - picked.size)]))
    return picked


class DiagonalGaussianMixture(kovenda_sklearn.DiagonalGaussianMixture):
    """kovenda_sklearn.DiagonalGaussianMixture trained over the chunks of a dask array (see the module's
    notes): the same parameters, attributes and EM loop, every E-step and k-means step one pass.

    fit(X, progress=False): X a dask array chunked along rows, or a numpy array or memmap; progress shows
    Dask's progress bar for every pass. score_samples, score, predict and predict_proba return dask
    arrays for dask input, built lazily chunk by chunk.
    """

    def fit(self, X, y=None, *, progress=False):
        """Trains the mixture on X over its chunks. Returns self."""
        n = self._check_parameters()
        chunks = _fit_chunks(X, progress)
        if self.warm_start and hasattr(self, "model_"):
            self._check_n_features(chunks.array, reset=False)
        self._fit(n, chunks.n, chunks.d, _kmeans_step(chunks), _em_step(chunks),
                  lambda rng: self._dask_seeds(chunks, n, rng))
        return self

    def fit_predict(self, X, y=None, **fit_params):
        return self.fit(X, **fit_params).predict(X)

    def _dask_seeds(self, chunks, n, rng):
        if n > chunks.n:
            raise ValueError(f"{n} components need at least {n} rows; got n_samples = {chunks.n}")
        if self.init == "random":  # the rows the in-memory estimator draws
            return chunks.rows(rng.choice(chunks.n, size=n, replace=False))
        if self.init == "lbg":
            kovenda_sklearn._require_rows(chunks.n, n, "component")
            return np.array(_lbg(chunks, n).Mean, dtype=np.float64).reshape(-1, chunks.d)
        if chunks.n <= SAMPLE_ROWS:
            sample = chunks.rows(np.arange(chunks.n))
        else:
            sample = chunks.rows(_sample_index(chunks.n, SAMPLE_ROWS, rng))
        return kovenda_sklearn._k_means_plus_plus(sample, n, rng)

    def score_samples(self, X):
        return _per_row(self, X, "score_samples", np.float64, ())

    def score(self, X, y=None):
        """Mean log density of the rows of X; a 0-d dask array for dask input."""
        if not _is_dask(X):
            return _plain(self).score(X)
        return self.score_samples(X).mean()

    def predict(self, X):
        return _per_row(self, X, "predict", np.intp, ())

    def predict_proba(self, X):
        return _per_row(self, X, "predict_proba", np.float64, (self.model_.Cls,))

    def to_sklearn(self):
        """This fitted mixture as a kovenda_sklearn.DiagonalGaussianMixture."""
        check_is_fitted(self)
        return _plain(self)


def map_adapt(ubm, X, relevance_factor=16.0, params="m", *, progress=False):
    """kovenda_sklearn.map_adapt, the statistics of X summed over its chunks in chunk order when X is a
    dask array. The adapted mixture is of ubm's class."""
    if not _is_dask(X):
        adapted = kovenda_sklearn.map_adapt(ubm, X, relevance_factor, params)
    else:
        check_is_fitted(ubm)
        chunks = _fit_chunks(X, progress)
        ubm._check_n_features(chunks.array, reset=False)
        statistics = _em_step(chunks)(ubm.model_) if chunks.full else None
        adapted = kovenda_sklearn._map_adapt_from(ubm, statistics, chunks.n, relevance_factor, params)
    if type(adapted) is not type(ubm) and isinstance(ubm, kovenda_sklearn.DiagonalGaussianMixture):
        same = type(ubm).__new__(type(ubm))
        same.__dict__.update(adapted.__dict__)
        adapted = same
    return adapted
