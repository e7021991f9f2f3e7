#!/usr/bin/python3
"""float32 data against the same values in float64: peak memory added by a fit, time of one pass.

From the repository root, after scripts/build.sh:

    PYTHONPATH=build/src /usr/bin/python3 benchmarks/float32.py            # 1,000,000 x 39, K 64
    PYTHONPATH=build/src /usr/bin/python3 benchmarks/float32.py --rows 200000

Memory: each fit runs in a child process that first builds its data (float32 drawn directly, or its
float64 copy), then resets the peak resident size (/proc/self/clear_refs) and reads it again after the
call: the figure is that peak minus the resident size just before the call.
The four memory children run side by side, while the parent measures the times.
Time: one KMeansStatistics pass (K 64 centres, rows of the data) and one EMStatistics pass (a model
of 64 components), each the least of several runs, float32 and float64 interleaved in one process.
Threads: kovenda's default (one) unless --threads is given.
"""
import argparse
import json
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=39)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    import kovenda
    kovenda.set_num_threads(args.threads)

    mb = 1 << 20
    # The memory children (each peak is its own process's) run while the parent times the passes.
    fits = {(what, dtype): start_child(args.rows, args.dim, dtype, what)
            for what in ("mixture", "codebook") for dtype in ("float32", "float64")}
    lines = []
    X32 = np.random.default_rng(0).standard_normal((args.rows, args.dim), dtype=np.float32)
    X64 = X32.astype(np.float64)
    centres = X64[:: args.rows // 64][:64].copy()
    model = kovenda.EM_FromModel(X64[:20000], kovenda.TLindeBuzoGray().LindeBuzoGray_N(X64[:20000], 64), 1e-3)
    passes = {
        "KMeansStatistics pass, K 64": lambda X: kovenda.KMeansStatistics(X, centres, 0),
        "EMStatistics pass, 64 components": lambda X: kovenda.EMStatistics(X, model),
    }
    for name, call in passes.items():
        t32 = t64 = float("inf")
        for _ in range(args.repeats):  # interleaved, so that the machine's load falls on both alike
            t32 = min(t32, best_time(lambda: call(X32), 1))
            t64 = min(t64, best_time(lambda: call(X64), 1))
        lines.append(f"| {name} | {t32:.3f} s | {t64:.3f} s | {t32 / t64:.2f} (target: at most 0.80) |")
    print(f"{args.rows:,} x {args.dim}, K 64, {args.threads} thread(s)\n")
    print("| measure | float32 | float64 | float32 / float64 |")
    print("|---|---|---|---|")
    for what, name in (("mixture", "peak memory added: DiagonalGaussianMixture(64, max_iter=2).fit"),
                       ("codebook", "peak memory added: LindeBuzoGray_N(X, 4)")):
        a, b = peak_added(fits[what, "float32"]), peak_added(fits[what, "float64"])
        print(f"| {name} | {a['added'] / mb:.0f} MB | {b['added'] / mb:.0f} MB | "
              f"{a['added'] / b['added']:.2f} (target: at most float64 + {0.1 * a['data'] / mb:.0f} MB) |")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
