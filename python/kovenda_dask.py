"""kovenda's estimators on Dask: data larger than one machine's memory, the same bits on any scheduler.

DiagonalGaussianMixture, LBGQuantizer
    Subclasses of the kovenda_sklearn estimators with their parameters (the mixture adds
    ``init_sample_rows`` and ``init_max_iter``). ``fit`` takes a dask array chunked along rows, a dask
    DataFrame, or a numpy array or memmap that it chunks itself; every EM iteration is one pass
    over the chunks on the workers. A fitted estimator scores numpy arrays in memory exactly as its
    parent does; ``to_sklearn()`` gives the same model as a kovenda_sklearn estimator.
GaussianMixtureClassifier
    kovenda_sklearn.GaussianMixtureClassifier with the mixture's Dask parameters: the mixtures of all
    classes train together, each pass over the chunks computing what every class's loop asked for, on
    the rows of that class.
map_adapt
    kovenda_sklearn.map_adapt with the statistics of a dask array.
ChunkedPasses
    The passes of kovenda_sklearn's loops (see kovenda_sklearn's notes on passes) over the chunks of a
    dask array.
local_cluster
    A distributed.LocalCluster that listens on 127.0.0.1 only.

How a pass runs. Each chunk goes to a function of kovenda_blocks (which imports numpy and kovenda only)
on its worker: converted to C-ordered float64 (no copy when it is already; float32 chunks stay float32,
which kovenda reads in place with the results of their float64 copy), checked for NaN and infinities, and handed to a native statistics primitive (kovenda.EstimatorStatistics on one thread per task,
kovenda.KMeansStatistics).
Only the statistics of each chunk travel back, K (2d + 1) + 1 values for the mixture, and the client adds
them up in chunk order, starting from chunk 0's values, whatever order they arrive in. So a fit gives the
same bits on the synchronous, threaded and distributed schedulers with any number of workers, on every
rerun, and a worker that dies mid-pass costs only a recomputation of its chunks.

The start of the mixture. Above ``init_sample_rows`` rows (default SAMPLE_ROWS, 65,536) the whole start
runs on a sample of that many rows, drawn without replacement by ``random_state`` and gathered in one
pass: the seeds (k-means++, random rows, or the LBG codebook) and up to ``init_max_iter`` k-means steps,
exactly as kovenda_sklearn runs them on those rows in memory. Then one pass gives the starting model of
all rows, and EM runs over all rows. A fit reads the data max_iter + 2 times at most per initialisation (sample,
starting model, one pass per EM iteration; the lower bound comes with each E-step). At or below init_sample_rows
rows, and with ``init_sample_rows=None`` at every size, the start is the one of earlier releases: seeds
from a sample of at most SAMPLE_ROWS rows (all rows when there are no more; init_params="random_from_data" draws
from all rows, init_params="lbg" builds the codebook over the chunks) and k-means over the chunks, a pass per step. So a
fit of one chunk gives the in-memory estimator's bits when the data hold at most init_sample_rows rows;
above, those of kovenda_sklearn on the same rows with the start on that sample.

The codebook (LBGQuantizer, init_params="lbg") is kovenda_sklearn.lbg over the chunks: the core's own rules on
per-cluster statistics (kovenda.CodebookEstimate, WidestVariance, SplitCentroid, CodebookMoved), every
k-means step one pass. A dask array of one chunk gets the whole codebook from one task on its worker
(kovenda's LindeBuzoGray_N on the chunk): the same bits, in one pass (and one more for the inertia).

Progress. ``verbose`` as in kovenda_sklearn (the EM lines every verbose_interval iterations and the
first), plus a line for the start; ``n_passes_`` counts the passes over the data. ``fit(X,
progress=True)`` names each pass ("k-means step 3", "EM iteration 2"): on a terminal, a line and Dask's
progress bar; otherwise one plain line per pass, when it ends, with no carriage returns.
"""
try:
    import dask
    import dask.array as da
    from dask.core import ishashable, istask, reverse_dict
    from dask.delayed import Delayed
    from dask.highlevelgraph import HighLevelGraph
    from dask.optimization import cull, inline
except ImportError as error:  # pragma: no cover - exercised by a test in a process without dask
    raise ImportError(
        "kovenda_dask needs Dask: on Debian install python3-dask and python3-distributed "
        "(apt-get install python3-dask python3-distributed)") from error

import contextlib
import functools
import math
import mmap
import sys
import threading
import time
import uuid
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning, DataConversionWarning
from sklearn.utils import check_array, check_consistent_length, check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_y, check_is_fitted

import kovenda_blocks
import kovenda_sklearn
from kovenda_sklearn import EMPass, KMeansPass

__all__ = ["DiagonalGaussianMixture", "GaussianMixtureClassifier", "LBGQuantizer", "map_adapt", "ChunkedPasses",
           "local_cluster", "SAMPLE_ROWS"]

SAMPLE_ROWS = kovenda_sklearn.SAMPLE_ROWS


def local_cluster(n_workers=2, threads_per_worker=1, memory_limit="auto", **kwargs):
    """A distributed.LocalCluster of worker processes whose scheduler, workers and HTTP servers (the
    dashboards, which need bokeh) all listen on 127.0.0.1 only. Its warnings (a worker restarted, memory
    short) reach the caller's log as LocalCluster's do. Other keywords go to LocalCluster."""
    import distributed
    settings = dict(host="127.0.0.1", dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                    processes=True)
    settings.update(kwargs)
    return distributed.LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker,
                                    memory_limit=memory_limit, **settings)


# ---------------------------------------------------------------- input


def _is_dask(X):
    return isinstance(X, da.Array) or _is_dask_frame(X)


def _is_dask_frame(X):
    return type(X).__module__.startswith("dask.dataframe")


def _whole_file_memmap(X):
    """Whether X maps a whole array of a file (not a view), so that workers can map it themselves."""
    return (isinstance(X, np.memmap) and getattr(X, "filename", None) is not None
            and isinstance(X.base, mmap.mmap) and X.ndim == 2 and X.flags.c_contiguous)


def _from_memmap(X):
    rows = da.core.normalize_chunks(("auto", -1), X.shape, dtype=X.dtype)[0]
    starts = np.cumsum((0,) + rows[:-1])
    parts = [da.from_delayed(dask.delayed(kovenda_blocks.memmap_rows, pure=True)(
        X.filename, X.dtype, X.offset, X.shape, int(s), int(s + r)), shape=(r, X.shape[1]), dtype=X.dtype)
        for s, r in zip(starts, rows)]
    return da.concatenate(parts, axis=0) if len(parts) > 1 else parts[0]


def _as_rows(X):
    """X as a 2-D dask array whose chunks hold whole rows, and whether its chunks came from memory. A
    DataFrame's partitions become chunks whose sizes are not known yet (nothing is read here), and the
    caller's array is never changed: ChunkedPasses counts unknown sizes as it reads the chunks."""
    if _is_dask_frame(X):
        X = X.to_dask_array()
    if isinstance(X, da.Array):
        if X.ndim != 2:
            raise ValueError(f"Expected a 2D array, got a {X.ndim}D dask array of shape {X.shape}")
        if X.numblocks[1] > 1:  # chunks along columns: every chunk gets every column of its rows
            X = X.rechunk({1: -1})
        return X, False
    if _whole_file_memmap(X):
        return _from_memmap(X), False
    if np.iscomplexobj(X):
        kovenda_blocks.finite_rows(np.asarray(X))
    X = check_array(X, dtype=None, ensure_2d=True, force_all_finite=False, ensure_min_samples=0,
                    ensure_min_features=0)
    return da.from_array(X, chunks=("auto", -1)), True


def _require_data(shape, estimator):
    """scikit-learn's refusal of data without rows or columns, in its words."""
    if shape[0] < 1:
        raise ValueError(f"Found array with 0 sample(s) (shape={shape}) while a minimum of 1 is required by "
                         f"{type(estimator).__name__}.")
    if shape[1] < 1:
        raise ValueError(f"Found array with 0 feature(s) (shape={shape}) while a minimum of 1 is required by "
                         f"{type(estimator).__name__}.")


class _Shared:
    def __init__(self, index):
        self.index = index


def _one_task_per_chunk(graph, keys):
    """The graph culled to `keys`, every task that feeds one other task only written into that task: a
    chunk is read (from disk, say) and reduced by one task, so that no worker holds chunks read ahead of
    their reduction. Values already computed (persisted chunks) stay as they are."""
    dsk, dependencies = cull(dict(graph), keys)
    users = reverse_dict(dependencies)
    single = [k for k, v in dsk.items() if k not in keys and len(users.get(k, ())) == 1 and
              (istask(v) or ishashable(v) and v in dsk)]  # tasks, and keys standing for others (aliases)
    dsk = cull(inline(dsk, keys=single, inline_constants=False, dependencies=dependencies), keys)[0]
    return dsk


def _distributed_client():
    scheduler = dask.base.get_scheduler()
    client = getattr(scheduler, "__self__", None)
    return client if type(client).__name__ == "Client" else None


def _add_in_order(parts):
    """The elementwise sums of per-chunk statistics, added in chunk order from chunk 0's values."""
    total = [np.array(v, copy=True) if isinstance(v, np.ndarray) else v for v in parts[0]]
    for part in parts[1:]:
        for i, v in enumerate(part):
            total[i] = total[i] + v
    return total


def _by_chunk(index, ends):
    """(chunk, positions in index) for each chunk that holds some of the rows of the given indices, the
    chunks' rows ending (exclusive) at `ends`."""
    chunk_of = np.searchsorted(ends, index, side="right")
    for i in np.unique(chunk_of):
        yield int(i), np.flatnonzero(chunk_of == i)


def _placed_rows(placed, parts, n_rows, n_features):
    """The rows of each chunk's part at their positions (from _by_chunk), as one float64 array."""
    out = np.empty((n_rows, n_features))
    for (_, mine), rows in zip(placed, parts):
        out[mine] = rows
    return out


def _kmeans_sum(parts, n_far):
    """The KMeansPass of the chunks' kovenda.KMeansStatistics (far rows as indices of the whole data), in
    chunk order: the sums added in that order, the n_far farthest rows of all (ties to the lower index)."""
    counts, sums, squares, inertia = _add_in_order([p[:4] for p in parts])
    index = np.concatenate([p[4] for p in parts])
    distance = np.concatenate([p[5] for p in parts])
    order = np.lexsort((index, -distance))[:n_far]
    return KMeansPass(counts, sums, squares, inertia, index[order], distance[order])


class ChunkedPasses:
    """The passes of kovenda_sklearn's loops over the row chunks of a 2-D dask array.

    n_rows, n_features; kmeans_pass(centres, n_far, label="") -> KMeansPass and em_pass(model, label="")
    -> EMPass, each chunk's statistics added in chunk order; rows(index, label="") -> the rows of the given
    indices (one task per chunk holding any). n_passes counts the passes run. progress: name each pass
    (see the module's notes).

    Chunks of unknown size (a DataFrame's partitions) are counted by the first pass that reads them:
    every task of a pass that needs no row's place (kmeans_pass, em_pass, map) gives its chunk's row
    count beside its result, and a pass that does (rows) is preceded by a pass that counts them. Errors
    in a pass before the count name the row within its `part` ("row 5, column 1 of partition 3"), and
    `estimator`, when set, refuses data without rows or columns once the sizes are known."""

    def __init__(self, X, progress=False):
        self._array = X
        self.n_features = int(X.shape[1])
        self.keys = [row[0] for row in X.__dask_keys__()]
        self.progress = progress
        self.part = "chunk"
        self.estimator = None
        self.n_passes = 0
        self._sizes, self._starts = None, [0] * len(self.keys)  # starts unknown until the sizes are
        if not any(math.isnan(c) for c in X.chunks[0]):
            self._learn_sizes(X.chunks[0])

    def _learn_sizes(self, sizes):
        self._sizes = tuple(int(c) for c in sizes)
        if self.estimator is not None:
            _require_data((sum(self._sizes), self.n_features), self.estimator)
        self._starts = [int(s) for s in np.cumsum((0,) + self._sizes[:-1])]
        self._full = [i for i, size in enumerate(self._sizes) if size > 0]  # empty chunks get no task

    def _known_sizes(self):
        """The chunks' row counts; unknown ones (a DataFrame's partitions) are read in a pass of their own
        the first time they are needed, each chunk read and counted by one task."""
        if self._sizes is None:
            self._learn_sizes(self._pass([(kovenda_blocks.block_rows, i, ()) for i in range(len(self.keys))], (),
                                         "row counts"))
        return self._sizes

    @property
    def array(self):
        """The rows as a dask array of known chunk sizes (the caller's array is left as it was)."""
        sizes = self._known_sizes()
        if any(math.isnan(c) for c in self._array.chunks[0]):
            self._array = da.Array(self._array.dask, self._array.name, (sizes,) + self._array.chunks[1:],
                                   meta=self._array._meta)
        return self._array

    @property
    def n_rows(self):
        return sum(self._known_sizes())

    @property
    def starts(self):
        """The index of each chunk's first row."""
        self._known_sizes()
        return self._starts

    @property
    def full(self):
        """The chunks that hold rows: empty chunks add nothing to any statistic and get no task."""
        self._known_sizes()
        return self._full

    def _pass(self, tasks, shared, label):
        """Runs each task (function, chunk i, args) as function(block i, start i, *args) on the workers, in
        one graph beside the array's, and gives the results in the order of tasks. An argument `_Shared(j)`
        stands for shared[j], one key of that graph: sent once per worker, not once per task."""
        name = "kovenda-pass-" + uuid.uuid4().hex
        keys = [(name + "-shared", j) for j in range(len(shared))]
        layer = dict(zip(keys, shared))
        for t, (function, i, args) in enumerate(tasks):
            args = tuple(keys[a.index] if isinstance(a, _Shared) else a for a in args)
            layer[(name, t)] = (function, *self._block(i), *args)
        out = [(name, t) for t in range(len(tasks))]
        graph = _one_task_per_chunk(HighLevelGraph.from_collections(name, layer, dependencies=self._inputs()), out)
        self.n_passes += 1
        return self._compute([Delayed(key, graph) for key in out],
                             f"pass {self.n_passes}: {label}, {len(tasks)} chunks" if label else
                             f"pass {self.n_passes}, {len(tasks)} chunks")

    def _block(self, i):
        """The first arguments of a task on chunk i: the chunk's key and its first row."""
        return self.keys[i], self._starts[i]

    def _inputs(self):
        return [self._array]

    def _compute(self, tasks, title):
        bar = self.progress and sys.stdout.isatty()
        if bar:
            print(title, flush=True)
        t0 = time.perf_counter()
        client = _distributed_client()
        if client is not None:
            futures = client.compute(tasks)
            if bar:
                import distributed
                distributed.progress(futures)
            results = client.gather(futures)
        elif bar:
            from dask.diagnostics import ProgressBar
            with ProgressBar():
                results = list(dask.compute(*tasks))
        else:
            results = list(dask.compute(*tasks))
        if self.progress and not bar:
            print(f"{title}, {time.perf_counter() - t0:.2f}s", flush=True)
        return results

    def map(self, function, *shared, label=""):
        """function(block, start, *shared) on every non-empty chunk; the results in chunk order. Chunks of
        unknown size are counted in the same pass, each block's rows counted from 0 (start 0)."""
        refs = tuple(_Shared(j) for j in range(len(shared)))
        if self._sizes is not None:
            return self._pass([(function, i, refs) for i in self.full], shared, label)
        parts = self._pass([(kovenda_blocks.counted, i, (function, f"{self.part} {i}") + refs)
                            for i in range(len(self.keys))], shared, label)
        self._learn_sizes([rows for rows, _ in parts])
        return [parts[i][1] for i in self.full]

    def kmeans_pass(self, centres, n_far, label=""):
        counted = self._sizes is None
        parts = self.map(kovenda_blocks.kmeans_statistics, np.ascontiguousarray(centres, dtype=np.float64), n_far,
                         label=label)
        if counted:  # far rows counted within their chunks: now placed in the whole data
            parts = [p[:4] + (p[4] + self._starts[i],) + p[5:] for i, p in zip(self.full, parts)]
        return _kmeans_sum(parts, n_far)

    def em_pass(self, model, label=""):
        return EMPass(*_add_in_order(self.map(kovenda_blocks.em_statistics, model, label=label)))

    def rows(self, index, label="rows"):
        index = np.asarray(index, dtype=np.int64)
        placed = list(_by_chunk(index, self.starts[1:] + [self.n_rows]))
        calls = [(kovenda_blocks.pick_rows, i, (index[mine] - self.starts[i],)) for i, mine in placed]
        return _placed_rows(placed, self._pass(calls, (), label), len(index), self.n_features)


def _passes(X, progress, estimator):
    part = "partition" if _is_dask_frame(X) else "chunk"
    X, from_memory = _as_rows(X)
    if from_memory:
        X = X.persist()
    passes = ChunkedPasses(X, progress)
    passes.part, passes.estimator = part, estimator
    if passes._sizes is not None:  # else refused once a pass has counted the chunks
        _require_data((passes.n_rows, passes.n_features), estimator)
    return passes


# ---------------------------------------------------------------- the passes of every class at once


def _class_codes(y, passes, estimator):
    """y checked as scikit-learn checks it, its classes, each row's class index as a dask array of the row
    chunks of `passes` (kept on the workers), and the rows of each class in each chunk (chunks, classes).
    A dask y is read once; y in memory is checked and coded on the client."""
    row_chunks = (passes.array.chunks[0],)
    if _is_dask_frame(y):
        y = y.to_dask_array(lengths=True)
    if isinstance(y, da.Array):
        if any(math.isnan(c) for c in y.chunks[0]):  # measured on a new array: the caller's stays as it was
            y = da.Array(y.dask, y.name, y.chunks, meta=y._meta).compute_chunk_sizes()
        if y.ndim == 2 and y.shape[1] == 1:  # scikit-learn's warning for a column of labels
            warnings.warn("A column-vector y was passed when a 1d array was expected. Please change the shape of y "
                          "to (n_samples, ), for example using ravel().", DataConversionWarning, stacklevel=3)
            y = y[:, 0]
        if y.ndim != 1:
            raise ValueError(f"y should be a 1d array, got an array of shape {y.shape} instead.")
        check_consistent_length(passes.array, y)
        # Plain tasks of numpy and kovenda_blocks functions (no dask.array ones, which load SciPy on workers)
        y = y.rechunk(row_chunks).persist()
        blocks = y.to_delayed().ravel()
        classes = np.unique(np.concatenate(dask.compute(*[dask.delayed(np.unique)(b) for b in blocks])))
        _check_y(classes, estimator=estimator)  # NaN, infinities, complex values: y's own errors
        check_classification_targets(classes)
        name = "kovenda-classes-" + uuid.uuid4().hex
        layer = {(name, i): (kovenda_blocks.class_codes, key, classes) for i, key in enumerate(y.__dask_keys__())}
        codes = da.Array(HighLevelGraph.from_collections(name, layer, dependencies=[y]), name, row_chunks,
                         dtype=np.int32).persist()
        counts = np.array(dask.compute(*[dask.delayed(np.bincount)(block, minlength=len(classes))
                                         for block in codes.to_delayed()]), dtype=np.int64)
        return classes, codes, counts.reshape(len(row_chunks[0]), len(classes))
    y = _check_y(y, estimator=estimator)
    check_consistent_length(passes.array, y)
    check_classification_targets(y)
    classes, index = np.unique(y, return_inverse=True)
    index = index.astype(np.int32)
    ends = np.cumsum(row_chunks[0])
    counts = np.array([np.bincount(index[e - n:e], minlength=len(classes)) for n, e in zip(row_chunks[0], ends)],
                      dtype=np.int64)
    return classes, da.from_array(index, chunks=row_chunks).persist(), counts.reshape(len(ends), len(classes))


class _ClassChunks(ChunkedPasses):
    """The row chunks of X beside each row's class index (a dask array of the same row chunks): one pass
    answers what the loops of several classes ask, each on the rows of its class."""

    def __init__(self, X, codes, counts, progress=False):
        super().__init__(X, progress)
        self.codes = codes
        self.code_keys = codes.__dask_keys__()
        self.counts = counts                       # (chunks, classes)
        self.before = np.cumsum(counts, axis=0) - counts  # rows of each class in the chunks before

    def _block(self, i):
        return self.keys[i], self.code_keys[i], self._starts[i]

    def _inputs(self):
        return [self._array, self.codes]

    def answer(self, requests, label):
        """The answers to requests (class, kind, argument), kind "kmeans" ((centres, n_far)), "em" (model)
        or "rows" (indices among the rows of the class), in one pass: chunk by chunk, each on the rows of
        its class, the statistics added in chunk order."""
        picks = {i: {} for i in self.full}
        shipped, placed = [], {}
        for r, (c, kind, argument) in enumerate(requests):
            if kind == "rows":
                index = np.asarray(argument, dtype=np.int64)
                placed[r] = list(_by_chunk(index, np.cumsum(self.counts[:, c])))
                for i, mine in placed[r]:
                    picks[i][r] = index[mine] - self.before[i, c]
                argument = None
            else:
                for i in self.full:
                    if self.counts[i, c]:
                        picks[i][r] = None
            shipped.append((c, kind, argument))
        served = [i for i in self.full if picks[i]]
        results = self._pass([(kovenda_blocks.class_pass, i, (_Shared(0), picks[i])) for i in served], (shipped,),
                             label)
        answers = []
        for r, (c, kind, argument) in enumerate(requests):
            parts = [(i, result[r]) for i, result in zip(served, results) if r in result]
            if kind == "kmeans":
                parts = [p[:4] + (p[4] + self.before[i, c],) + p[5:] for i, p in parts]
                answers.append(_kmeans_sum(parts, argument[1]))
            elif kind == "em":
                answers.append(EMPass(*_add_in_order([p for _, p in parts])))
            else:
                answers.append(_placed_rows(placed[r], [p for _, p in parts], len(argument), self.n_features))
        return answers


class _Stopped(BaseException):
    """Ends the loop of a class whose result can no longer matter (a class before it failed, or the
    fit was interrupted)."""


_STOP = object()


class _Lockstep:
    """Runs one loop per class, each in a thread of its own, and answers their passes together: once every
    loop still running waits for a pass, one pass over the chunks answers them all. What a loop prints is
    kept and printed at each pass, in class order, each line labelled with its class; its warnings are kept
    (warnings). The answers, and so every loop, do not depend on the threads' timing."""

    def __init__(self, chunks, labels):
        self.chunks, self.labels = chunks, labels
        # every_loop_waits is signalled once each loop has asked or ended; each loop waits on its own event
        self.every_loop_waits = threading.Condition()
        self.answered = [threading.Event() for _ in labels]
        self.asked, self.answers, self.ended, self.failed = {}, {}, set(), {}
        self.first_failed = len(labels)  # classes after the first that failed stop
        self.printed = [""] * len(labels)
        self.warnings = [[] for _ in labels]
        self.own = threading.local()

    class _Passes:
        """The passes of one class's rows, answered with the other classes'."""

        def __init__(self, lockstep, c, n_rows, n_features):
            self.lockstep, self.c, self.n_rows, self.n_features = lockstep, c, n_rows, n_features

        def kmeans_pass(self, centres, n_far, label=""):
            return self.lockstep.ask(self.c, ("kmeans", (np.ascontiguousarray(centres, dtype=np.float64), n_far)),
                                     label)

        def em_pass(self, model, label=""):
            return self.lockstep.ask(self.c, ("em", model), label)

        def rows(self, index, label=""):
            return self.lockstep.ask(self.c, ("rows", index), label)

    def passes(self, c):
        return self._Passes(self, c, int(self.chunks.counts[:, c].sum()), self.chunks.n_features)

    def _all_wait(self):
        return len(self.asked) + len(self.ended) == len(self.labels)

    def ask(self, c, request, label):
        with self.every_loop_waits:
            if c > self.first_failed:
                raise _Stopped()
            self.asked[c] = request + (label,)
            if self._all_wait():
                self.every_loop_waits.notify()
        self.answered[c].wait()
        with self.every_loop_waits:
            self.answered[c].clear()
            answer = self.answers.pop(c)
        if answer is _STOP:
            raise _Stopped()
        return answer

    def _answer(self, answers):
        with self.every_loop_waits:
            self.answers.update(answers)
        for c, _ in answers:
            self.answered[c].set()

    def _run_one(self, c, loop):
        self.own.c = c
        try:
            loop()
        except _Stopped:
            pass
        except BaseException as error:  # noqa: B902 - handed to the caller in class order
            with self.every_loop_waits:
                self.failed[c] = error
                self.first_failed = min(self.first_failed, c)
        finally:
            with self.every_loop_waits:
                self.ended.add(c)
                if self._all_wait():
                    self.every_loop_waits.notify()

    def run(self, loops):
        """Runs the loops (callables, one per class) to their ends."""
        n = len(loops)
        threads = [threading.Thread(target=self._run_one, args=(c, loop), daemon=True,
                                    name=f"kovenda class {self.labels[c]!r}") for c, loop in enumerate(loops)]
        stream = sys.stdout
        with contextlib.redirect_stdout(_ClassOutput(self, stream)), warnings.catch_warnings():
            warnings.simplefilter("always", ConvergenceWarning)
            shown = warnings.showwarning
            warnings.showwarning = functools.partial(self._warning, shown)
            try:
                for thread in threads:
                    thread.start()
                while True:
                    with self.every_loop_waits:
                        self.every_loop_waits.wait_for(self._all_wait)
                        asked = sorted(self.asked.items())
                        self.asked.clear()
                        stopped = [(c, _STOP) for c, _ in asked if c > self.first_failed]
                        asked = [(c, request) for c, request in asked if c <= self.first_failed]
                    self._print(stream)  # every loop waits or has ended: none is writing
                    self._answer(stopped)
                    if not asked:
                        if stopped:
                            continue
                        break
                    answers = self.chunks.answer([(c,) + request[:2] for c, request in asked],
                                                 self._title(asked))
                    self._answer([(c, answer) for (c, _), answer in zip(asked, answers)])
            except BaseException:
                with self.every_loop_waits:
                    self.first_failed = -1
                self._answer([(c, _STOP) for c in range(n) if c not in self.ended])
                raise
            finally:
                for thread in threads:
                    thread.join()
                self._print(stream)

    def _warning(self, shown, message, category, filename, lineno, file=None, line=None):
        c = getattr(self.own, "c", None)
        if c is None:
            shown(message, category, filename, lineno, file, line)
        else:
            self.warnings[c].append((message, category))

    def _print(self, stream):
        for c, text in enumerate(self.printed):
            lines, ended, self.printed[c] = text.rpartition("\n")
            for line in lines.split("\n") if ended else ():
                stream.write(f"class {self.labels[c]!r}: {line}\n")
        stream.flush()

    def _title(self, asked):
        """The pass's label: what each class asked for, classes of one request together."""
        groups = {}
        for c, request in asked:
            groups.setdefault(request[2] or "pass", []).append(repr(self.labels[c]))
        return "; ".join(f"{label} (class {who[0]})" if len(who) == 1 else
                         f"{label} (classes {', '.join(who)})" if len(who) <= 4 else f"{label} ({len(who)} classes)"
                         for label, who in groups.items())


class _ClassOutput:
    """sys.stdout during a _Lockstep's run: what a class's thread writes is kept for that class."""

    def __init__(self, lockstep, stream):
        self.lockstep, self.stream = lockstep, stream

    def write(self, text):
        c = getattr(self.lockstep.own, "c", None)
        if c is None:
            return self.stream.write(text)
        self.lockstep.printed[c] += text
        return len(text)

    def flush(self):
        if getattr(self.lockstep.own, "c", None) is None:
            self.stream.flush()

    def __getattr__(self, name):
        return getattr(self.stream, name)


# ---------------------------------------------------------------- scoring (lazy, per chunk)


def _plain(estimator):
    """The estimator as an instance of its kovenda_sklearn class: the parameters that class takes and the
    fitted attributes it declares (fitted_attributes), those the estimator has; nothing else."""
    parent = getattr(kovenda_sklearn, type(estimator).__name__)
    params = estimator.get_params(deep=False)
    plain = parent(**{name: params[name] for name in parent._get_param_names()})
    for name in parent.fitted_attributes:
        if name in estimator.__dict__:
            value = estimator.__dict__[name]
            setattr(plain, name, [_plain(m) for m in value] if name == "mixtures_" else value)
    return plain


def _per_row(estimator, X, method, name, state, dtype, tail):
    """The kovenda_sklearn method of the estimator: in memory for numpy input, else lazily, one task per
    chunk (or partition) that reads it and gives its rows' results: a dask array of one row (of shape
    `tail`) per row of X, or for a DataFrame a Series or DataFrame on its index."""
    if not _is_dask(X):
        return getattr(_plain(estimator), method)(X)
    check_is_fitted(estimator)
    task = "kovenda-" + name.replace("_", "-") + "-" + uuid.uuid4().hex
    shared = task + "-state"
    if _is_dask_frame(X):
        import pandas as pd
        import dask.dataframe as dd
        if not hasattr(X, "columns"):
            raise ValueError(f"Expected a 2D array, got a dask Series of {X.npartitions} partitions")
        if len(X.columns) != estimator.n_features_in_:
            raise ValueError(f"X has {len(X.columns)} features, but {type(estimator).__name__} is expecting "
                             f"{estimator.n_features_in_} features as input.")
        layer = {(task, i): (kovenda_blocks.frame_row_results, key, i, name, shared, tail, dtype)
                 for i, key in enumerate(X.__dask_keys__())}
        graph = _fused(X, layer, shared, state)
        meta = pd.DataFrame({j: np.empty(0, dtype) for j in range(tail[0])}) if tail else pd.Series(dtype=dtype)
        return dd.from_delayed([Delayed(key, graph) for key in layer], meta=meta, divisions=X.divisions,
                               verify_meta=False)
    X, _ = _as_rows(X)
    estimator._check_n_features(X, reset=False)
    rows = X.chunks[0]
    known = not any(math.isnan(c) for c in rows)
    starts = np.cumsum((0,) + rows[:-1]) if known else [0] * len(rows)
    layer = {(task, i) + (0,) * len(tail): (kovenda_blocks.row_results, key[0], int(starts[i]), name, shared, tail,
                                            dtype, None if known else f"chunk {i}")
             for i, key in enumerate(X.__dask_keys__())}
    return da.Array(_fused(X, layer, shared, state), task, (rows,) + tuple((t,) for t in tail),
                    meta=np.empty((0,) + tail, dtype=dtype))


def _fused(X, layer, shared, state):
    """The graph of the tasks of `layer` over the chunks of X, with `state` under the key `shared` (sent
    once to each worker): each chunk read by the task that uses it (see _one_task_per_chunk)."""
    layer = {**layer, shared: state}
    return _one_task_per_chunk(HighLevelGraph.from_collections(shared, layer, dependencies=[X]), list(layer))


def _scoring_passes(estimator, X):
    check_is_fitted(estimator)
    passes = _passes(X, False, estimator)
    if passes.n_features != estimator.n_features_in_:  # checked without the rows' count
        raise ValueError(f"X has {passes.n_features} features, but {type(estimator).__name__} is expecting "
                         f"{estimator.n_features_in_} features as input.")
    return passes


# ---------------------------------------------------------------- estimators


class LBGQuantizer(kovenda_sklearn.LBGQuantizer):
    """kovenda_sklearn.LBGQuantizer fitted over the chunks of a dask array (see the module's notes).

    fit(X, progress=False): X a dask array chunked along rows, a dask DataFrame, or a numpy array or
    memmap. ``labels_`` is a dask array for dask input; ``inertia_`` is summed chunk by chunk, in chunk
    order; ``n_passes_`` counts the passes over the data. predict and transform return dask arrays for
    dask input; score returns a float.
    """

    def fit(self, X, y=None, *, progress=False):
        """Builds the codebook of X over its chunks. Returns self."""
        n = kovenda_sklearn._check_count(self.n_clusters, "n_clusters")
        passes = _passes(X, progress, self)
        kovenda_sklearn._require_rows(passes.n_rows, n, "cluster")
        self.n_features_in_ = passes.n_features
        if len(passes.full) == 1:  # the whole codebook from one task, beside its chunk
            self.model_ = passes.map(kovenda_blocks.codebook_of_block, n, label="the codebook")[0]
        else:
            self.model_ = kovenda_sklearn.lbg(passes, n)
        centres = np.array(self.model_.Mean[: self.model_.Cls], dtype=np.float64).reshape(self.model_.Cls,
                                                                                          passes.n_features)
        self.cluster_centers_ = centres[np.isfinite(centres).all(axis=1)]  # the growth's empty clusters left out
        self.n_clusters_ = len(self.cluster_centers_)
        self.inertia_ = passes.kmeans_pass(self.cluster_centers_, 0, "inertia").inertia
        self.n_passes_ = passes.n_passes
        self.labels_ = self.predict(passes.array if _is_dask(X) else X)
        if not self.model_.Flag:
            kovenda_sklearn._warn_short(self, self.n_clusters_, n, "cluster", ": the codebook's growth stalled")
        return self

    def fit_predict(self, X, y=None, **fit_params):
        return self.fit(X, **fit_params).labels_

    def predict(self, X):
        return _per_row(self, X, "predict", "predict_codebook", self.__dict__.get("cluster_centers_"), np.intp, ())

    def transform(self, X):
        return _per_row(self, X, "transform", "transform", self.__dict__.get("cluster_centers_"), np.float64,
                        (self.__dict__.get("n_clusters_", 0),))

    def score(self, X, y=None):
        """Minus the inertia of X, as a float (summed chunk by chunk, in chunk order). Lazily:
        -(transform(X).min(axis=1) ** 2).sum()."""
        if not _is_dask(X):
            return _plain(self).score(X)
        return -float(_scoring_passes(self, X).kmeans_pass(self.cluster_centers_, 0, "score").inertia)

    def to_sklearn(self):
        """This fitted estimator as a kovenda_sklearn.LBGQuantizer."""
        check_is_fitted(self)
        return _plain(self)


class DiagonalGaussianMixture(kovenda_sklearn.DiagonalGaussianMixture):
    """kovenda_sklearn.DiagonalGaussianMixture trained over the chunks of a dask array (see the module's
    notes): the same parameters, attributes and EM loop, every E-step one pass, and two more:

    init_sample_rows : int or None, default=SAMPLE_ROWS
        Above this many rows the whole start (seeds and k-means) runs on a sample of this many rows;
        None runs the k-means over all rows, a pass per step.
    init_max_iter : int, default=300
        The cap on the start's k-means steps.

    fit(X, progress=False): X a dask array chunked along rows, a dask DataFrame, or a numpy array or
    memmap. score_samples, predict and predict_proba return dask arrays for dask input, built lazily
    chunk by chunk; score, bic and aic return floats (lazily: score_samples(X).mean()). ``n_passes_``
    counts the passes over the data of the last fit.
    """

    def __init__(self, n_components=1, *, covariance_type="diag", tol=1e-3, reg_covar=1e-6, max_iter=100, n_init=1,
                 init_params="kmeans", weights_init=None, means_init=None, precisions_init=None, random_state=None,
                 warm_start=False, verbose=0, verbose_interval=10, n_jobs=-1, init=None, init_sample_rows=SAMPLE_ROWS,
                 init_max_iter=300):
        super().__init__(n_components, covariance_type=covariance_type, tol=tol, reg_covar=reg_covar,
                         max_iter=max_iter, n_init=n_init, init_params=init_params, weights_init=weights_init,
                         means_init=means_init, precisions_init=precisions_init, random_state=random_state,
                         warm_start=warm_start, verbose=verbose, verbose_interval=verbose_interval, n_jobs=n_jobs,
                         init=init)
        self.init_sample_rows = init_sample_rows
        self.init_max_iter = init_max_iter

    def fit(self, X, y=None, *, progress=False):
        """Trains the mixture on X over its chunks. Returns self."""
        n = self._check_parameters()
        self._warn_deprecated_init()
        sample_rows = None if self.init_sample_rows is None else \
            kovenda_sklearn._check_count(self.init_sample_rows, "init_sample_rows")
        max_steps = kovenda_sklearn._check_count(self.init_max_iter, "init_max_iter")
        passes = _passes(X, progress, self)
        self._check_warm_features(passes.n_features)
        self._fit(n, passes, sample_rows, max_steps)
        self.n_passes_ = passes.n_passes
        if self.verbose >= 1:
            print(f"{self.n_passes_} passes over the data")
        return self

    def fit_predict(self, X, y=None, **fit_params):
        return self.fit(X, **fit_params).predict(X)

    def _model(self):
        return self.__dict__.get("model_")

    def score_samples(self, X):
        return _per_row(self, X, "score_samples", "score_samples", self._model(), np.float64, ())

    def score(self, X, y=None):
        """Mean log density of the rows of X, as a float (for dask input, the chunks' sums added in chunk
        order, then divided by the number of rows). Lazily: score_samples(X).mean()."""
        if not _is_dask(X):
            return _plain(self).score(X)
        return self._log_likelihood(X)[0]

    def _log_likelihood(self, X):
        """(mean log density, rows) of dask input, in one pass."""
        passes = _scoring_passes(self, X)
        total = sum(passes.map(kovenda_blocks.log_density_sum, self.model_, label="score"))  # counts unknown sizes
        return float(total) / passes.n_rows, passes.n_rows

    def bic(self, X):
        """Bayesian information criterion on X, as a float."""
        if not _is_dask(X):
            return _plain(self).bic(X)
        mean, n = self._log_likelihood(X)
        return -2 * mean * n + self._n_parameters() * math.log(n)

    def aic(self, X):
        """Akaike information criterion on X, as a float."""
        if not _is_dask(X):
            return _plain(self).aic(X)
        mean, n = self._log_likelihood(X)
        return -2 * mean * n + 2 * self._n_parameters()

    def predict(self, X):
        return _per_row(self, X, "predict", "predict_mixture", self._model(), np.intp, ())

    def predict_proba(self, X):
        model = self._model()
        return _per_row(self, X, "predict_proba", "predict_proba", model, np.float64, (model.Cls if model else 0,))

    def to_sklearn(self):
        """This fitted mixture as a kovenda_sklearn.DiagonalGaussianMixture."""
        check_is_fitted(self)
        return _plain(self)


class GaussianMixtureClassifier(kovenda_sklearn.GaussianMixtureClassifier):
    """kovenda_sklearn.GaussianMixtureClassifier trained over the chunks of a dask array: one mixture per
    class, all trained together, each pass over the data serving every class (see the module's notes).
    The same parameters and attributes, and those of DiagonalGaussianMixture on Dask:

    verbose, verbose_interval
        As DiagonalGaussianMixture's, each line labelled with its class.
    init_sample_rows, init_max_iter
        As DiagonalGaussianMixture's, for the rows of each class.

    fit(X, y, progress=False): X as for DiagonalGaussianMixture, y a dask array or Series of the same
    rows, or anything array-like. ``mixtures_`` are kovenda_dask mixtures; ``n_passes_`` counts the
    passes over X. predict, predict_proba and predict_log_proba return dask arrays for dask input, built
    lazily chunk by chunk; score returns a float.
    """

    def __init__(self, n_components=1, *, tol=1e-3, reg_covar=1e-6, max_iter=100, n_init=1, init_params="kmeans",
                 random_state=None, n_jobs=-1, init=None, verbose=0, verbose_interval=10, init_sample_rows=SAMPLE_ROWS,
                 init_max_iter=300):
        super().__init__(n_components, tol=tol, reg_covar=reg_covar, max_iter=max_iter, n_init=n_init,
                         init_params=init_params, random_state=random_state, n_jobs=n_jobs, init=init)
        self.verbose = verbose
        self.verbose_interval = verbose_interval
        self.init_sample_rows = init_sample_rows
        self.init_max_iter = init_max_iter

    def fit(self, X, y, *, progress=False):
        """Trains one mixture per class of y, all together over the chunks of X. Returns self."""
        kovenda_sklearn.DiagonalGaussianMixture._warn_deprecated_init(self, stacklevel=3)
        passes = _passes(X, progress, self)
        classes, codes, counts = _class_codes(y, passes, self)
        chunks = _ClassChunks(passes.array, codes, counts, progress)
        rng = check_random_state(self.random_state)
        mixtures = [DiagonalGaussianMixture(self.n_components, **self._mixture_settings(),
                                            random_state=rng.randint(np.iinfo(np.int32).max), verbose=self.verbose,
                                            verbose_interval=self.verbose_interval,
                                            init_sample_rows=self.init_sample_rows, init_max_iter=self.init_max_iter)
                    for _ in classes]
        try:
            n = mixtures[0]._check_parameters()
        except ValueError as e:  # as kovenda_sklearn's, which finds them fitting the first class
            raise ValueError(f"class {classes[0]!r}: {e}") from e
        sample_rows = None if self.init_sample_rows is None else \
            kovenda_sklearn._check_count(self.init_sample_rows, "init_sample_rows")
        max_steps = kovenda_sklearn._check_count(self.init_max_iter, "init_max_iter")
        lockstep = _Lockstep(chunks, classes)
        lockstep.run([functools.partial(m._fit, n, lockstep.passes(c), sample_rows, max_steps)
                      for c, m in enumerate(mixtures)])
        # Warnings and the first error in class order, as fitting the classes one after another gives them.
        for c, label in enumerate(classes):
            for message, category in lockstep.warnings[c]:
                warnings.warn(f"class {label!r}: {message}", category, stacklevel=2)
            error = lockstep.failed.get(c)
            if isinstance(error, ValueError):
                raise ValueError(f"class {label!r}: {error}") from error
            if error is not None:
                raise error
        self.classes_ = classes
        self.mixtures_ = mixtures
        self.class_log_prior_ = np.log(counts.sum(axis=0) / passes.n_rows)
        self.n_iter_ = np.array([m.n_iter_ for m in mixtures])
        self.n_features_in_ = passes.n_features
        self.n_passes_ = passes.n_passes + chunks.n_passes  # with the row counts of a DataFrame's partitions
        if self.verbose >= 1:
            print(f"{self.n_passes_} passes over the data")
        return self

    def _state(self):
        if "mixtures_" not in self.__dict__:
            return None, np.float64, 0
        return ([m.model_ for m in self.mixtures_], self.class_log_prior_, self.classes_), self.classes_.dtype, \
            len(self.classes_)

    def predict(self, X):
        state, dtype, _ = self._state()
        return _per_row(self, X, "predict", "predict_class", state, dtype, ())

    def predict_proba(self, X):
        state, _, n = self._state()
        return _per_row(self, X, "predict_proba", "predict_class_proba", state, np.float64, (n,))

    def predict_log_proba(self, X):
        state, _, n = self._state()
        return _per_row(self, X, "predict_log_proba", "predict_class_log_proba", state, np.float64, (n,))

    def score(self, X, y, sample_weight=None):
        """The share of rows of X predicted as their class in y (weighted by sample_weight), as a float: for
        dask input without weights, the matches counted chunk by chunk."""
        if not _is_dask(X):
            return _plain(self).score(X, y, sample_weight)
        predicted = self.predict(X)
        if _is_dask_frame(predicted):  # on X's index: compared with y's values, partition by partition
            if _is_dask_frame(y):
                return int((predicted.values == y.values).sum().compute()) / len(predicted)
            predicted = da.from_array(np.asarray(predicted.compute()), chunks=-1)
        if sample_weight is not None:
            from sklearn.metrics import accuracy_score
            truth = np.asarray(y.compute() if _is_dask(y) else y)
            return float(accuracy_score(truth, predicted.compute(), sample_weight=sample_weight))
        truth = y.to_dask_array(lengths=True) if _is_dask_frame(y) else y
        truth = truth.rechunk(predicted.chunks) if isinstance(truth, da.Array) else \
            da.from_array(np.asarray(truth), chunks=predicted.chunks)
        return int((predicted == truth).sum().compute()) / predicted.shape[0]

    def to_sklearn(self):
        """This fitted classifier as a kovenda_sklearn.GaussianMixtureClassifier (its mixtures as
        kovenda_sklearn mixtures)."""
        check_is_fitted(self)
        return _plain(self)


def map_adapt(ubm, X, relevance_factor=16.0, params="m", *, progress=False):
    """kovenda_sklearn.map_adapt, the statistics of X summed over its chunks in chunk order when X is a
    dask array. The adapted mixture is of ubm's class."""
    if not _is_dask(X):
        return kovenda_sklearn.map_adapt(ubm, X, relevance_factor, params)
    check_is_fitted(ubm)
    X, _ = _as_rows(X)
    return kovenda_sklearn.map_adapt_passes(ubm, ChunkedPasses(X, progress), relevance_factor, params)
