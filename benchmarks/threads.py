#!/usr/bin/python3
"""Times the mixture's operations on 1 and on 2 threads, and checks that both give the same bits.

From the repository root, after building into build/:

    PYTHONPATH=build/src /usr/bin/python3 benchmarks/threads.py [ROWS] [COLS] [K]

Seeded data (100,000 x 13 and 16 components unless given); one codebook of LindeBuzoGray_N; then
EM_FromModel (reg_covar 0, i.e. EM_Alg's training, per EM iteration is the total over the count),
Likelihood, RowLikelihoods and RowComponentScores, each the median of 5 runs per thread count.
"""
import statistics
import sys
import time

import numpy as np

import kovenda


def median_time(fn, runs=5):
    times, out = [], None
    for _ in range(runs):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def main():
    rows, cols, k = (int(a) for a in (sys.argv[1:] + ["100000", "13", "16"][len(sys.argv) - 1:])[:3])
    rng = np.random.default_rng(7)
    centres = rng.normal(0.0, 4.0, size=(k, cols))
    X = centres[rng.integers(0, k, size=rows)] + rng.normal(0.0, 1.0, size=(rows, cols))
    kovenda.set_num_threads(1)
    codebook = kovenda.TLindeBuzoGray().LindeBuzoGray_N(X, k)
    model = kovenda.EM_FromModel(X, codebook, 0.0)
    ops = {
        "EM_FromModel": lambda: kovenda.EM_FromModel(X, codebook, 0.0),
        "Likelihood": lambda: kovenda.TGaussianMixture().Likelihood(X, model),
        "RowLikelihoods": lambda: kovenda.RowLikelihoods(X, model),
        "RowComponentScores": lambda: kovenda.RowComponentScores(X, model),
    }
    print(f"{rows} x {cols}, {k} components; {kovenda.get_num_threads()} thread(s) first")
    for name, fn in ops.items():
        result = {}
        for n in (1, 2):
            kovenda.set_num_threads(n)
            result[n] = median_time(fn)
        kovenda.set_num_threads(1)
        same = repr(result[1][1]) == repr(result[2][1]) if name != "RowLikelihoods" else \
            np.array_equal(np.asarray(result[1][1]).view(np.uint64), np.asarray(result[2][1]).view(np.uint64))
        print(f"{name:20s} 1 thread {result[1][0] * 1e3:9.1f} ms   2 threads {result[2][0] * 1e3:9.1f} ms"
              f"   speed-up {result[1][0] / result[2][0]:.2f}   same bits: {same}")


if __name__ == "__main__":
    main()
