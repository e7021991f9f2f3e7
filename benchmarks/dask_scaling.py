#!/usr/bin/python3
"""Measures kovenda_dask: time per EM iteration and bytes moved, against the in-memory estimator.

From the repository root, after bash scripts/build.sh:

    PYTHONPATH=build/src /usr/bin/python3 benchmarks/dask_scaling.py overhead   # 4M x 39, K 64
    PYTHONPATH=build/src /usr/bin/python3 benchmarks/dask_scaling.py scaling    # the table of docs/dask.md
    PYTHONPATH=build/src /usr/bin/python3 benchmarks/dask_scaling.py kmeans     # a k-means pass: native share

overhead: the same 4,000,000 x 39 rows (standard normal, seed 0) and the same 64-component model; the
time of one EM iteration (the E-step pass that gives the summed statistics, then the M-step) in memory
under kovenda.set_num_threads(2), and on a LocalCluster of 2 worker processes of 1 thread each (rows
generated on and persisted in the workers, 8 chunks). Medians of 5 iterations after one warm-up.

scaling: the time of one EM iteration over 1M, 4M and 20M rows of 39 values, 1, 10, 100 and 1000
chunks, 1 and 2 workers of one thread, K 4 (the machine has 2 cores; at K 64 one pass over 20M rows
takes some 15 minutes of one core, so the table uses a small model, where the cost of a task weighs
most). Bytes moved per iteration:
the statistics returned to the client (measured: the pickled size of every chunk's result) and the
model sent to the workers (its pickled size, once per worker), and everything Dask sent over the
loopback interface during the iteration (/proc/net/dev, transmitted bytes of lo: the statistics, the
model, the task messages and the heartbeats together).

init: the k-means++ seeds from all rows against those from a sample (400,000 x 39 frames, K 32, three
seeds each), each followed by k-means over all rows.

kmeans: one k-means pass (KMeansStatistics, K 64) over 4M x 39 on the cluster, against the time the
native calls themselves take on the workers: the share that per-row bounds could shorten at most.
"""
import pickle
import statistics
import sys
import time

import numpy as np

import dask
import dask.array as da
import distributed

import kovenda
import kovenda_dask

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


def cluster(workers, **kwargs):
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                    dashboard_address=None, silence_logs=50, memory_limit=0, **kwargs)


def rows_on_workers(n, chunks):
    return da.random.RandomState(0).standard_normal(size=(n, D), chunks=(-(-n // chunks), D)).persist()


def overhead():
    n = 4_000_000
    with cluster(2) as c, distributed.Client(c) as client:
        X = rows_on_workers(n, 8)
        distributed.wait(X)
        model = model_of(X[:K].compute(), K)
        chunks = kovenda_dask._Chunks(X)
        on_cluster = timed(lambda: em_iteration(kovenda_dask._em_step(chunks), n, model), 5)
        rows = X.compute()
    kovenda.set_num_threads(2)
    in_memory = timed(lambda: em_iteration(lambda m: kovenda.EMStatistics(rows, m), n, model), 5)
    kovenda.set_num_threads(1)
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
                    chunks = kovenda_dask._Chunks(X)
                    before, t = loopback_sent(), time.perf_counter()
                    parts = chunks.map(kovenda_dask._em_chunk, model)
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
        chunks = kovenda_dask._Chunks(X)
        whole = timed(lambda: kovenda_dask._kmeans_pass(chunks, centres), 3)

        def native_only(block, start, centres):
            block = kovenda_dask._block(block, start)
            t = time.perf_counter()
            kovenda.KMeansStatistics(block, centres, 0)
            return time.perf_counter() - t
        native = sum(chunks.map(native_only, centres)) / 2  # two workers side by side
    print(f"k-means pass, 4,000,000 x {D}, K {K}, 2 workers: {whole:.3f} s per pass, of which the native "
          f"KMeansStatistics calls {native:.3f} s ({native / whole:.0%})")


def init():
    """k-means++ seeds from all rows (in memory) against seeds from a SAMPLE_ROWS sample (kovenda_dask),
    each followed by k-means over all rows: the inertia reached, the k-means steps and the time."""
    import kovenda_sklearn
    sys.path.insert(0, "examples")
    from dask_background_model import speaker_frames
    n, k = 400_000, 32
    X = np.concatenate([speaker_frames(s, n // 100) for s in range(100)])
    X = X[np.random.default_rng(0).permutation(n)]
    step = kovenda_sklearn._in_memory(X)[0]
    tol = 1e-4 * kovenda_sklearn._column_variance(step, D)
    with dask.config.set(scheduler="sync"):
        chunks = kovenda_dask._Chunks(da.from_array(X, chunks=(50_000, D)))
        for label, seeds in (("k-means++ on all rows", lambda rng: kovenda_sklearn._k_means_plus_plus(X, k, rng)),
                             (f"k-means++ on a sample of {kovenda_dask.SAMPLE_ROWS:,}",
                              lambda rng: kovenda_dask.DiagonalGaussianMixture(k)._dask_seeds(chunks, k, rng))):
            for seed in range(3):
                t = time.perf_counter()
                centres = seeds(np.random.RandomState(seed))
                seeding = time.perf_counter() - t
                _, steps, inertia = kovenda_sklearn._kmeans(centres, step, 300, tol)
                print(f"{n:,} x {D}, K {k}, seed {seed}: {label}: seeds in {seeding:.2f} s, then {steps} k-means "
                      f"steps to inertia {inertia:.6g}", flush=True)


if __name__ == "__main__":
    {"overhead": overhead, "scaling": scaling, "kmeans": kmeans, "init": init}[sys.argv[1] if len(sys.argv) > 1 else "overhead"]()
