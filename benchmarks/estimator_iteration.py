#!/usr/bin/python3
"""One EM iteration of kovenda_sklearn.DiagonalGaussianMixture against one of scikit-learn's
GaussianMixture(covariance_type="diag"), both on their default threads and both on one thread.

    PYTHONPATH=build/src /usr/bin/python3 benchmarks/estimator_iteration.py [--rows 200000] [--dim 39] [--components 64] [--reps 3] [--scores]

Data: benchmarks/run.py's make_data (seeded blobs), the starting model fixed for both libraries
(run.py's initial_rows as means, equal weights, the data's precisions). Time per iteration: the
difference of the median fit times at max_iter 1 and 5 (tol 0), over 4, as run.py measures it.
kovenda's defaults are n_jobs=-1 (every core), one thread n_jobs=1; scikit-learn's are its BLAS and
OpenMP defaults, one thread through threadpoolctl. Also: kovenda's native E-step pass alone
(kovenda.EstimatorStatistics), the rest of its iteration being the M-step and the Python loop, and
the pass of the described API's E-step that the estimators used before (kovenda.EMStatistics, one
thread). With --scores, score_samples of the fitted model instead, against scikit-learn's (and the
pass of the scores with the posteriors, kovenda.EstimatorScores, that score_samples used before).
"""
import argparse
import os
import sys
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run as bench  # noqa: E402

import kovenda  # noqa: E402
import kovenda_sklearn as ks  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--dim", type=int, default=39)
    parser.add_argument("--components", type=int, default=64)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--scores", action="store_true", help="time score_samples instead of an EM iteration")
    args = parser.parse_args()
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.mixture import GaussianMixture

    data = bench.make_data(args.rows, 0, dim=args.dim)
    means = bench.initial_rows(data, args.components, 0)
    weights = np.full(args.components, 1.0 / args.components)
    precisions = np.tile(1.0 / data.var(axis=0), (args.components, 1))
    start = dict(weights_init=weights, means_init=means, precisions_init=precisions)

    def kovenda_fit(n_jobs):
        def fit(m):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ConvergenceWarning)
                return ks.DiagonalGaussianMixture(args.components, tol=0.0, max_iter=m, n_jobs=n_jobs, **start).fit(data)
        return fit

    def sklearn_fit(m):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            return GaussianMixture(args.components, covariance_type="diag", tol=0.0, max_iter=m, init_params="random",
                                   random_state=0, **start).fit(data)

    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"{args.rows} x {args.dim}, K {args.components}; {os.cpu_count()} cores, load average {' '.join(load)} "
          f"at the start; reps {args.reps}", flush=True)
    model = kovenda_fit(1)(1).model_
    if args.scores:
        return scores(args, data, kovenda_fit, sklearn_fit)
    rows = []
    for label, n_jobs, threads in (("defaults", -1, None), ("one thread", 1, 1)):
        ours = bench.per_iteration(kovenda_fit(n_jobs), bench.GMM_ITERS, args.reps)
        theirs = bench.with_threads(threads, lambda: bench.per_iteration(sklearn_fit, bench.GMM_ITERS, args.reps))
        native_threads = ks._threads(n_jobs)
        pass_alone = bench.median_time(lambda: kovenda.EstimatorStatistics(data, model, native_threads), args.reps)
        rows.append((label, ours, theirs, pass_alone))
        per = 1e9 / (args.rows * args.components)
        print(f"{label:10s}  kovenda {ours:.4f} s ({ours * per:.2f} ns per row and component; its E-step pass "
              f"{pass_alone:.4f} s)  scikit-learn {theirs:.4f} s ({theirs * per:.2f} ns)  ratio {ours / theirs:.3f}",
              flush=True)
    kovenda.set_num_threads(1)
    before = bench.median_time(lambda: kovenda.EMStatistics(data, model), args.reps)
    print(f"the described API's E-step pass (EMStatistics, one thread) {before:.4f} s "
          f"({before * 1e9 / (args.rows * args.components):.2f} ns per row and component)")
    with open("/proc/loadavg") as f:
        print(f"load average {' '.join(f.read().split()[:3])} at the end")
    return rows


def scores(args, data, kovenda_fit, sklearn_fit):
    """score_samples of each library's model after one EM iteration, both on defaults and on one thread."""
    ours_model, theirs_model = kovenda_fit(-1)(1), sklearn_fit(1)
    for label, n_jobs, threads in (("defaults", -1, None), ("one thread", 1, 1)):
        ours_model.set_params(n_jobs=n_jobs)
        ours = bench.median_time(lambda: ours_model.score_samples(data), args.reps)
        with_posteriors = bench.median_time(
            lambda: kovenda.EstimatorScores(data, ours_model.model_, ks._threads(n_jobs)), args.reps)
        theirs = bench.with_threads(threads, lambda: bench.median_time(lambda: theirs_model.score_samples(data),
                                                                         args.reps))
        print(f"{label:10s}  score_samples: kovenda {ours:.4f} s (the pass with posteriors {with_posteriors:.4f} s)  "
              f"scikit-learn {theirs:.4f} s  ratio {ours / theirs:.3f}", flush=True)


if __name__ == "__main__":
    t0 = time.perf_counter()
    main()
    print(f"{time.perf_counter() - t0:.0f} s in all")
