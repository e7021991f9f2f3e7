#!/usr/bin/python3
"""float32 data against the same values in float64: peak memory added by a fit, time of one pass.

From the repository root, after scripts/build.sh:

    PYTHONPATH=build/src /usr/bin/python3 benchmarks/float32.py            # 1,000,000 x 39, K 4, 16, 64
    PYTHONPATH=build/src /usr/bin/python3 benchmarks/float32.py --rows 200000

Memory: each fit runs in a child process that first builds its data (float32 drawn directly, or its
float64 copy), then resets the peak resident size (/proc/self/clear_refs) and reads it again after the
call: the figure is that peak minus the resident size just before the call.
The four memory children run side by side first; then the parent measures the times alone
(--times: the times only).
Time: one KMeansStatistics pass (K centres, rows of the data), one EMStatistics pass and one
EstimatorStatistics pass (a model of K components) at K 4, 16 and 64 (--k), each the least of several
runs, float32 and float64 interleaved in one process.
Threads: kovenda's default (one) unless --threads is given.

    PYTHONPATH=build/src /usr/bin/python3 benchmarks/float32.py --dask     # a float32 zarr store on Dask

--dask: a float32 zarr store under /tmp (written once; 8 chunks of 262,144 x 39, 40 MB each, with zarr's
default compressor and without one) read by kovenda_dask on a local cluster of one worker process of one
thread, so that the worker holds one chunk at a time. For each pass over the store (a read of each chunk
alone, a k-means pass of K 64, an EM pass of 64 components) the worker's peak resident size is reset
(/proc/self/clear_refs) just before the pass and read just after it: the figure is that peak minus the
resident size before the pass, the most the worker held for one chunk's task, from reading the chunk
to returning its statistics, against the chunk's float32 size. Then the same measure inside each task,
from the chunk read to its statistics returned (the chunk counted in): what the pass holds beside it.
"""
import argparse
import json
import pickle
import subprocess
import sys
import time

import numpy as np

CHILD = r"""
import json, sys
import numpy as np
rows, dim, dtype, what = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
X = np.random.default_rng(0).standard_normal((rows, dim), dtype=np.float32)
if dtype == "float64":
    X = X.astype(np.float64)
import kovenda, kovenda_sklearn

def rss(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024

open("/proc/self/clear_refs", "w").write("5")
before = rss("VmRSS:")
if what == "mixture":
    kovenda_sklearn.DiagonalGaussianMixture(64, max_iter=2, random_state=0).fit(X)
else:
    kovenda.TLindeBuzoGray().LindeBuzoGray_N(X, 4)
print(json.dumps({"added": rss("VmHWM:") - before, "data": X.nbytes}))
"""


def start_child(rows, dim, dtype, what):
    return subprocess.Popen([sys.executable, "-c", CHILD, str(rows), str(dim), dtype, what],
                            stdout=subprocess.PIPE, text=True)


def peak_added(child):
    out, _ = child.communicate()
    if child.returncode != 0:
        raise SystemExit(f"a memory child failed ({child.returncode})")
    return json.loads(out.strip().splitlines()[-1])


def best_time(call, repeats):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t)
    return best


def _reset_peak():
    """In a worker: its peak resident size reset to its present one, which it returns."""
    open("/proc/self/clear_refs", "w").write("5")
    return _status("VmRSS:")


def _status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))


def _chunk_bytes(block, start):
    return block.nbytes


def _held_while(work, block, *args):
    """In a worker, with the chunk read: the most the worker held during work(block, *args), the chunk
    included."""
    before = _reset_peak()
    work(block, *args)
    return _status("VmHWM:") - before + block.nbytes


def _held_by_kmeans(block, start, centres):
    import kovenda_blocks
    return _held_while(kovenda_blocks.kmeans_statistics, block, start, centres, 0)


def _held_by_em(block, start, model):
    import kovenda_blocks
    return _held_while(kovenda_blocks.em_statistics, block, start, model)


def dask_memory(path="/tmp/kovenda-float32.zarr", rows=262_144, chunks=8, dim=39):
    """The worker's peak memory per chunk of a float32 zarr store, for each pass (see --dask)."""
    import dask.array as da
    import distributed
    import zarr

    import kovenda
    import kovenda_dask

    mb = 1 << 20
    X = np.random.default_rng(0).standard_normal((rows * chunks, dim), dtype=np.float32)
    # Each store read in Dask chunks of `rows` rows: zarr chunks as large, or an eighth as large, so
    # that zarr decodes one small chunk at a time into the Dask chunk's array.
    stores = {"zarr's default compressor": (path, {}, rows),
              "no compressor": (path + "-raw", {"compressor": None}, rows),
              "zarr's default compressor, 8 zarr chunks a Dask chunk": (path + "-small", {}, rows // 8),
              "no compressor, 8 zarr chunks a Dask chunk": (path + "-raw-small", {"compressor": None}, rows // 8)}
    for where, compressor, stored in stores.values():
        try:
            zarr.open(where, mode="r")
        except (ValueError, KeyError, FileNotFoundError, zarr.errors.PathNotFoundError):
            zarr.array(X, chunks=(stored, dim), store=where, **compressor)
    sample = X[:20000].astype(np.float64)
    model = kovenda.EM_FromModel(sample, kovenda.TLindeBuzoGray().LindeBuzoGray_N(sample, 64), 1e-3)
    centres = sample[:64]
    chunk = rows * dim * 4
    print(f"float32 zarr store, {rows * chunks:,} x {dim} in {chunks} chunks of {chunk / mb:.0f} MB; "
          f"one worker process of one thread; the model {len(pickle.dumps(model)) / mb:.2f} MB\n")
    print("| store | pass | worker's peak added | per chunk's float32 size |")
    print("|---|---|---|---|")
    with kovenda_dask.local_cluster(1, 1, memory_limit=None) as cluster, distributed.Client(cluster) as client:
        for label, (where, _, _) in stores.items():
            passes = kovenda_dask.ChunkedPasses(da.from_zarr(where, chunks=(rows, dim)))
            runs = {"read each chunk": lambda: passes.map(_chunk_bytes),
                    "KMeansStatistics, K 64": lambda: passes.kmeans_pass(centres, 0),
                    "EstimatorStatistics, 64 components": lambda: passes.em_pass(model)}
            for name, run in runs.items():
                run()  # warm: the worker imports and allocates what it keeps
                before = client.run(_reset_peak)
                run()
                peak = client.run(_status, "VmHWM:")
                added = max(peak[w] - before[w] for w in peak)
                print(f"| {label} | {name} | {added / mb:.1f} MB | {added / chunk:.2f} |")
        # The same passes seen from inside each task, once zarr has read its chunk.
        for name, task, shared in (("KMeansStatistics, K 64", _held_by_kmeans, centres),
                                   ("EstimatorStatistics, 64 components", _held_by_em, model)):
            held = max(passes.map(task, shared))
            print(f"| chunk in memory | {name}: the chunk and the pass | {held / mb:.1f} MB | {held / chunk:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=39)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--k", type=int, nargs="+", default=[4, 16, 64], help="the passes' numbers of centres")
    parser.add_argument("--times", action="store_true", help="the times only, not the memory")
    parser.add_argument("--dask", action="store_true", help="the workers' memory on a float32 zarr store")
    args = parser.parse_args()
    if args.dask:
        return dask_memory()
    import kovenda
    kovenda.set_num_threads(args.threads)

    mb = 1 << 20
    # The memory children (each peak is its own process's) run side by side, before the times.
    fits = {} if args.times else {(what, dtype): start_child(args.rows, args.dim, dtype, what)
                                  for what in ("mixture", "codebook") for dtype in ("float32", "float64")}
    memory = {key: peak_added(child) for key, child in fits.items()}
    lines = []
    X32 = np.random.default_rng(0).standard_normal((args.rows, args.dim), dtype=np.float32)
    X64 = X32.astype(np.float64)
    passes = {}
    for k in args.k:
        centres = X64[:: args.rows // k][:k].copy()
        model = kovenda.EM_FromModel(X64[:20000], kovenda.TLindeBuzoGray().LindeBuzoGray_N(X64[:20000], k), 1e-3)
        passes[f"KMeansStatistics pass, K {k}"] = lambda X, c=centres: kovenda.KMeansStatistics(X, c, 0)
        passes[f"EMStatistics pass, {k} components"] = lambda X, m=model: kovenda.EMStatistics(X, m)
        passes[f"EstimatorStatistics pass, {k} components"] = (
            lambda X, m=model: kovenda.EstimatorStatistics(X, m, args.threads))
    for name, call in passes.items():
        t32 = t64 = float("inf")
        for _ in range(args.repeats):  # interleaved, so that the machine's load falls on both alike
            t32 = min(t32, best_time(lambda: call(X32), 1))
            t64 = min(t64, best_time(lambda: call(X64), 1))
        target = " (target: at most 0.80)" if name.endswith((" 64", " 64 components")) else ""
        lines.append(f"| {name} | {t32:.3f} s | {t64:.3f} s | {t32 / t64:.2f}{target} |")
    print(f"{args.rows:,} x {args.dim}, K {', '.join(map(str, args.k))}, {args.threads} thread(s)\n")
    print("| measure | float32 | float64 | float32 / float64 |")
    print("|---|---|---|---|")
    for what, name in (("mixture", "peak memory added: DiagonalGaussianMixture(64, max_iter=2).fit"),
                       ("codebook", "peak memory added: LindeBuzoGray_N(X, 4)")):
        if not memory:
            break
        a, b = memory[what, "float32"], memory[what, "float64"]
        print(f"| {name} | {a['added'] / mb:.0f} MB | {b['added'] / mb:.0f} MB | "
              f"{a['added'] / b['added']:.2f} (target: at most float64 + {0.1 * a['data'] / mb:.0f} MB) |")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
