#!/usr/bin/python3
"""Measures kovenda_dask: time per EM iteration and bytes moved, against the in-memory estimator.

From the repository root, after bash scripts/build.sh:

    PYTHONPATH=build/src /usr/bin/python3 benchmarks/dask_scaling.py overhead   # 4M x 39, K 64
    PYTHONPATH=build/src /usr/bin/python3 benchmarks/dask_scaling.py scaling    # the table of docs/dask.md
    PYTHONPATH=build/src /usr/bin/python3 benchmarks/dask_scaling.py kmeans     # a k-means pass: native share
    PYTHONPATH=build/src /usr/bin/python3 benchmarks/dask_scaling.py init       # the start: all rows or a sample
    PYTHONPATH=build/src /usr/bin/python3 benchmarks/dask_scaling.py outofcore  # 768 MB zarr, 2 workers of 300 MB
    PYTHONPATH=build/src /usr/bin/python3 benchmarks/dask_scaling.py frame [ROUNDS] # the same as a DataFrame
    PYTHONPATH=build/src /usr/bin/python3 benchmarks/dask_scaling.py codebook   # LBGQuantizer: Dask against memory
    PYTHONPATH=build/src /usr/bin/python3 benchmarks/dask_scaling.py classifier # all classes at once, or one by one

overhead: the same 4,000,000 x 39 rows (standard normal, seed 0) and the same 64-component model; the
time of one EM iteration (the estimators' E-step pass that gives the summed statistics, then the M-step)
in memory on 2 threads (the in-memory estimator's pass, kovenda.EstimatorStatistics), and on a
LocalCluster of 2 worker processes of 1 thread each (rows generated on and persisted in the workers, 8
chunks). Medians of 5 iterations after one warm-up.

scaling: the time of one EM iteration over 1M, 4M and 20M rows of 39 values, 1, 10, 100 and 1000
chunks, 1 and 2 workers of one thread, K 4 (the machine has 2 cores; at K 64 one pass over 20M rows
takes some 15 minutes of one core, so the table uses a small model, where the cost of a task weighs
most). Bytes moved per iteration:
the statistics returned to the client (measured: the pickled size of every chunk's result) and the
model sent to the workers (its pickled size, once per worker), and everything Dask sent over the
loopback interface during the iteration (/proc/net/dev, transmitted bytes of lo: the statistics, the
model, the task messages and the heartbeats together).

init: the start over all rows (seeds from a sample, k-means over all rows) against the whole start on
a sample (400,000 x 39 frames, K 32, three seeds each): the inertia over all rows that each reaches.

outofcore: 768 MB of frames in zarr under /tmp (written once), two workers of 300 MB, K 8, max_iter=3:
the fit's time, its passes over the data and each worker's peak memory.

frame: the data of outofcore as a dask DataFrame (dd.from_dask_array of the zarr array) and as the
array, each fitted on a fresh cluster of two workers of 300 MB, in turn for ROUNDS rounds (default 2):
the time, n_passes_ against the graph computes the client ran, the workers restarted (a worker whose
process changed); then predict (lazy: a dask Series on the frame's index, a dask array) and the count
of each label computed from it on the same workers; last, each round's ratio of the two fits' times.

codebook: LBGQuantizer(16) on 100,000 x 13 in memory, and on Dask from one chunk.

classifier: GaussianMixtureClassifier(8) on 20 classes of 10,000 x 13 rows (each class's rows together,
10 chunks, threaded scheduler): all classes in each pass, against one kovenda_dask mixture per class on
X[y == c] (each of its passes reads all chunks), and the in-memory classifier: time and passes over X.

kmeans: one k-means pass (KMeansStatistics, K 64) over 4M x 39 on the cluster, against the time the
native calls themselves take on the workers: the share that per-row bounds could shorten at most.
"""
import os
import pickle
import statistics
import sys
import time

import numpy as np

import dask
import dask.array as da
import distributed

import kovenda
import kovenda_blocks
import kovenda_dask
import kovenda_sklearn
from kovenda_sklearn import SAMPLE_ROWS

D, K = 39, 64
K_SCALING = 4  # the scaling table's model: one EM pass at K 64 over 20M rows takes some 15 minutes here


def model_of(X, K):
    """A K-component starting model: the first K rows as means, unit spreads, equal weights."""
    m = kovenda.RModelStage()
    m.Cls = K
    m.Mean = np.asarray(X[:K])
    m.Var = np.ones((K, X.shape[1]))
    m.lnVar = np.zeros((K, X.shape[1]))
    m.lnGaussPrb = np.full(K, -np.log(K))
    return m


def em_iteration(statistics_of, n_rows, model):
    weights, sums, squares, _ = statistics_of(model)
    return kovenda.EMFromStatistics(weights, sums, squares, n_rows, 1e-6, True)


def timed(function, repeats):
    function()  # warm-up
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        function()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def loopback_sent():
    with open("/proc/net/dev") as f:
        for line in f:
            if line.strip().startswith("lo:"):
                return int(line.split(":")[1].split()[8])
    return 0


def cluster(workers, memory_limit=0, **kwargs):
    return kovenda_dask.local_cluster(workers, memory_limit=memory_limit, **kwargs)


def rows_on_workers(n, chunks):
    return da.random.RandomState(0).standard_normal(size=(n, D), chunks=(-(-n // chunks), D)).persist()


def overhead():
    n = 4_000_000
    with cluster(2) as c, distributed.Client(c) as client:
        X = rows_on_workers(n, 8)
        distributed.wait(X)
        model = model_of(X[:K].compute(), K)
        chunks = kovenda_dask.ChunkedPasses(X)
        on_cluster = timed(lambda: em_iteration(chunks.em_pass, n, model), 5)
        rows = X.compute()
    in_memory = timed(lambda: em_iteration(lambda m: kovenda.EstimatorStatistics(rows, m, 2), n, model), 5)
    print(f"4,000,000 x {D}, K {K}: EM iteration in memory (2 threads) {in_memory:.3f} s; "
          f"LocalCluster 2 processes x 1 thread, 8 chunks {on_cluster:.3f} s; ratio {on_cluster / in_memory:.3f}")


def scaling():
    print(f"| rows | chunks | workers | time per EM iteration (K {K_SCALING}) | statistics to the client "
          "| model to the workers | loopback bytes sent |")
    print("|---|---|---|---|---|---|---|")
    for workers in (1, 2):
        with cluster(workers) as c, distributed.Client(c) as client:
            for n in (1_000_000, 4_000_000, 20_000_000):
                base = rows_on_workers(n, 10)
                distributed.wait(base)
                model = model_of(base[:K_SCALING].compute(), K_SCALING)
                for count in (1, 10, 100, 1000):
                    if n // count > 4_000_000:
                        continue  # one task of more than 1.2 GB: not run
                    X = base if count == 10 else base.rechunk((-(-n // count), D)).persist()
                    distributed.wait(X)
                    chunks = kovenda_dask.ChunkedPasses(X)
                    before, t = loopback_sent(), time.perf_counter()
                    parts = chunks.map(kovenda_blocks.em_statistics, model)
                    weights, sums, squares, _ = kovenda_dask._add_in_order(parts)
                    kovenda.EMFromStatistics(weights, sums, squares, n, 1e-6, True)
                    seconds, wire = time.perf_counter() - t, loopback_sent() - before
                    returned = sum(len(pickle.dumps(p)) for p in parts)
                    sent = len(pickle.dumps(model)) * workers
                    print(f"| {n:,} | {len(chunks.full)} | {workers} | {seconds:.3f} s | {returned:,} B "
                          f"| {sent:,} B | {wire:,} B |", flush=True)
                    del X, parts
                del base


def kmeans():
    n = 4_000_000
    with cluster(2) as c, distributed.Client(c) as client:
        X = rows_on_workers(n, 8)
        distributed.wait(X)
        centres = X[:K].compute()
        chunks = kovenda_dask.ChunkedPasses(X)
        whole = timed(lambda: chunks.kmeans_pass(centres, 0), 3)

        def native_only(block, start, centres):
            block = kovenda_blocks.finite_rows(block, start)
            t = time.perf_counter()
            kovenda.KMeansStatistics(block, centres, 0)
            return time.perf_counter() - t
        native = sum(chunks.map(native_only, centres)) / 2  # two workers side by side
    print(f"k-means pass, 4,000,000 x {D}, K {K}, 2 workers: {whole:.3f} s per pass, of which the native "
          f"KMeansStatistics calls {native:.3f} s ({native / whole:.0%})")


def init():
    """The start over all rows (k-means++ seeds from a SAMPLE_ROWS sample, then k-means over all rows, a
    pass per step) against the start on a sample of SAMPLE_ROWS rows (seeds and k-means on the sample):
    the inertia over all rows of the centres reached, the k-means steps and the time."""
    import kovenda_sklearn
    sys.path.insert(0, "examples")
    from dask_background_model import speaker_frames
    n, k = 400_000, 32
    X = np.concatenate([speaker_frames(s, n // 100) for s in range(100)])
    X = X[np.random.default_rng(0).permutation(n)]
    everything = kovenda_sklearn.InMemoryPasses(X)
    for seed in range(3):
        for label, sample_rows in (("start over all rows", None), (f"start on a sample of {SAMPLE_ROWS:,}", SAMPLE_ROWS)):
            gm = kovenda_sklearn.DiagonalGaussianMixture(k, random_state=seed)
            rng = np.random.RandomState(seed)
            t = time.perf_counter()
            if sample_rows is None:
                centres, passes = gm._passes_seeds(everything, k, rng), everything
            else:
                centres, passes = gm._start(k, everything, rng, sample_rows)
            tol = 1e-4 * kovenda_sklearn._column_variance(passes)
            centres, steps, _ = kovenda_sklearn._kmeans(centres, passes, kovenda_sklearn.KMEANS_MAX_ITER, tol)
            seconds = time.perf_counter() - t
            inertia = everything.kmeans_pass(centres, 0).inertia
            print(f"{n:,} x {D}, K {k}, seed {seed}: {label}: {steps} k-means steps, {seconds:.2f} s, inertia over "
                  f"all rows {inertia:.6g}", flush=True)


def peak_memory():
    """This process's peak resident set since it started (VmHWM; ru_maxrss would carry the parent's)."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def outofcore(path="/tmp/kovenda-outofcore.zarr"):
    """The out-of-core fit: 768 MB of float64 frames in zarr (16 chunks of 48 MB, written once), two
    workers of 300 MB, K 8, max_iter=3: the time, the passes over the data, each worker's peak memory."""
    import zarr
    rows, chunks = 153_600, 16
    if not os.path.exists(path):
        z = zarr.open(path, mode="w", shape=(rows * chunks, D), chunks=(rows, D), dtype="f8")
        rng = np.random.default_rng(0)
        centres = rng.normal(0, 4, size=(16, D))
        for c in range(chunks):
            z[c * rows:(c + 1) * rows] = centres[rng.integers(0, 16, size=rows)] + rng.normal(0, 1, size=(rows, D))
    with cluster(2, memory_limit="300MB") as c, distributed.Client(c) as client:
        baseline = client.run(peak_memory)
        X = da.from_zarr(path)
        t = time.perf_counter()
        gm = kovenda_dask.DiagonalGaussianMixture(8, max_iter=3, random_state=0).fit(X)
        seconds = time.perf_counter() - t
        peaks = client.run(peak_memory)
    print(f"{X.shape[0]:,} x {D} in zarr ({X.nbytes / 1e6:.0f} MB, chunks of {rows * D * 8 / 1e6:.0f} MB), 2 workers "
          f"of 300 MB, K 8, max_iter=3: {seconds:.1f} s, {gm.n_iter_} EM iterations, {gm.n_passes_} passes")
    for address in sorted(peaks):
        print(f"  worker {address}: peak memory {peaks[address] / 1e6:.0f} MB (before the fit "
              f"{baseline[address] / 1e6:.0f} MB)")


def frame(path="/tmp/kovenda-outofcore.zarr", rounds=2):
    """outofcore's data as a DataFrame and as an array, each on a fresh cluster of two 300 MB workers, in
    turn (DataFrame, array, DataFrame, ...): the fit, then predict and its label counts computed."""
    import dask.dataframe as dd
    if not os.path.exists(path):
        outofcore(path)
    fits = {"DataFrame": [], "array": []}
    for _ in range(rounds):
        for kind in fits:
            with cluster(2, memory_limit="300MB") as c, distributed.Client(c) as client:
                pids = client.run(os.getpid)
                array = da.from_zarr(path)
                X = array if kind == "array" else dd.from_dask_array(array)
                computes = []
                compute = client.compute
                client.compute = lambda *a, **k: computes.append(1) or compute(*a, **k)
                t = time.perf_counter()
                gm = kovenda_dask.DiagonalGaussianMixture(8, max_iter=3, random_state=0).fit(X, progress=True)
                seconds = time.perf_counter() - t
                client.compute = compute
                fits[kind].append(seconds)

                def restarted():
                    return sum(pid != client.run(os.getpid).get(address) for address, pid in pids.items())
                print(f"{kind}: fit {seconds:.1f} s, {gm.n_iter_} EM iterations, n_passes_ {gm.n_passes_}, "
                      f"{len(computes)} graph computes, {restarted()} workers restarted", flush=True)
                t = time.perf_counter()
                labels = gm.predict(X)
                lazy = time.perf_counter() - t
                t = time.perf_counter()
                counts = labels.value_counts().compute() if kind == "DataFrame" else \
                    da.bincount(labels, minlength=8).compute()
                print(f"  predict {lazy:.3f} s ({type(labels).__name__}, lazy); its label counts computed in "
                      f"{time.perf_counter() - t:.1f} s: {counts.sum():,} rows; {restarted()} workers restarted",
                      flush=True)
    ratios = [f / a for f, a in zip(fits["DataFrame"], fits["array"])]
    print("DataFrame fit / array fit: " + ", ".join(f"{r:.2f}" for r in ratios))


def codebook():
    """LBGQuantizer(16) over 100,000 x 13 standard normal rows: in memory, and on Dask from one chunk
    (threaded scheduler), one fit each."""
    X = np.random.default_rng(0).standard_normal((100_000, 13))
    t = time.perf_counter()
    kovenda_sklearn.LBGQuantizer(16).fit(X)
    in_memory = time.perf_counter() - t
    with dask.config.set(scheduler="threads"):
        t = time.perf_counter()
        fitted = kovenda_dask.LBGQuantizer(16).fit(da.from_array(X, chunks=X.shape))
        one = time.perf_counter() - t
    print(f"LBGQuantizer(16), 100,000 x 13: in memory {in_memory:.2f} s; Dask, one chunk {one:.2f} s "
          f"(ratio {one / in_memory:.2f}, {fitted.n_passes_} passes)")


def classifier():
    """20 classes of 10,000 x 13 rows, K 8: the Dask classifier against one Dask mixture per class over
    the masked array, and against the in-memory classifier."""
    rng = np.random.default_rng(0)
    classes, rows, d = 20, 10_000, 13
    y = np.repeat(np.arange(classes), rows)
    X = rng.normal(0, 1, size=(classes * rows, d)) + rng.normal(0, 2, size=(classes, d))[y]
    settings = dict(n_components=8, random_state=0, max_iter=20)
    t = time.perf_counter()
    kovenda_sklearn.GaussianMixtureClassifier(**settings).fit(X, y)
    in_memory = time.perf_counter() - t
    with dask.config.set(scheduler="threads"):
        array = da.from_array(X, chunks=(len(X) // 10, d)).persist()
        t = time.perf_counter()
        together = kovenda_dask.GaussianMixtureClassifier(**settings).fit(array, y)
        at_once = time.perf_counter() - t
        seeds = np.random.RandomState(0)
        t = time.perf_counter()
        passes = sum(kovenda_dask.DiagonalGaussianMixture(**dict(settings, random_state=seeds.randint(2**31 - 1)))
                     .fit(array[y == c]).n_passes_ for c in range(classes))
        one_by_one = time.perf_counter() - t
    print(f"GaussianMixtureClassifier(8), {classes} classes of {rows:,} x {d}, 10 chunks: in memory {in_memory:.2f} s; "
          f"Dask, all classes in each pass {at_once:.2f} s, {together.n_passes_} passes over X; one mixture per "
          f"class {one_by_one:.2f} s, {passes} passes over X")


if __name__ == "__main__":
    which = sys.argv[1] if len(sys.argv) > 1 else "overhead"
    if which == "frame" and len(sys.argv) > 2:  # frame ROUNDS
        frame(rounds=int(sys.argv[2]))
    else:
        {"overhead": overhead, "scaling": scaling, "kmeans": kmeans, "init": init, "outofcore": outofcore,
         "frame": frame, "codebook": codebook, "classifier": classifier}[which]()
