#!/usr/bin/python3
"""The estimators at speech scale: kovenda_sklearn.DiagonalGaussianMixture against scikit-learn's
GaussianMixture(covariance_type="diag"), one thread each, with the k-means start and the EM
iterations apart.

    PYTHONPATH=build/src /usr/bin/python3 benchmarks/estimator_start.py [--components 64 256 1024] [--rows 200000] [--max-iter 20]
    PYTHONPATH=build/src /usr/bin/python3 benchmarks/estimator_start.py --bounds-only --components 8 16 32 64 --rows 3000 --dim 26 --repeats 7

Data: benchmarks/run.py's make_data(rows, 20240607, dim=39) to train, 50,000 rows of
make_data(50000, 7, dim=39) held out. Both fits use random_state=0, max_iter (20), tol 1e-3 and their
k-means start. kovenda: n_jobs=1 and kovenda.set_num_threads(1); its start is the time of a fit with
max_iter=1 less one EM iteration, and one EM iteration is (whole fit - fit at max_iter 1) / (n_iter_
- 1). Its start with every k-means pass plain (kovenda.KMeansStatistics, every distance evaluated)
is timed too, with the same bits, and its k-means++ seeds alone (kovenda_sklearn._k_means_plus_plus).
scikit-learn under threadpool_limits(1): its start is KMeans(K, n_init=1, random_state=0).fit, its
seeds sklearn.cluster.kmeans_plusplus, and one EM iteration (whole fit - start) / n_iter_. Run
scikit-learn on OpenBLAS (Debian's libopenblas0-pthread, which benchmarks/run.py installs): on the
reference BLAS its side runs about ten times slower.
--bounds-only times kovenda's fit at max_iter=1 with the bounds (whatever the size) and with plain
passes, alternately --repeats times, and prints the medians and their ratio.
"""
import argparse
import sys
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run as bench  # noqa: E402

import kovenda  # noqa: E402
import kovenda_sklearn as ks  # noqa: E402


def timed(call):
    t0 = time.perf_counter()
    result = call()
    return result, time.perf_counter() - t0


def plain_passes():
    """InMemoryPasses with every k-means pass plain, as before the bounds were carried."""
    class Plain(ks.InMemoryPasses):
        def kmeans_pass(self, centres, n_far, label=""):
            return ks.KMeansPass(*kovenda.KMeansStatistics(self.X, centres, n_far))
    return Plain


def bounds_only(X, args):
    """kovenda's start with the bounds against plain passes, alternately, medians."""
    import statistics
    print(f"{len(X):,} x {X.shape[1]}, fits at max_iter 1, one thread, {args.repeats} alternate repeats "
          f"(load {bench.load()})")
    print("| K | with the bounds | plain passes | ratio |")
    print("|---|---|---|---|")
    bounded, plain = ks.InMemoryPasses, plain_passes()
    ks.STEPS_FROM_CENTRES = 0  # the bounds however few the centres and rows
    for K in args.components:
        times = {bounded: [], plain: []}
        for _ in range(args.repeats):
            for passes in (bounded, plain):
                ks.InMemoryPasses = passes
                try:
                    times[passes].append(timed(lambda: ks.DiagonalGaussianMixture(K, max_iter=1, random_state=0,
                                                                                  n_jobs=1).fit(X))[1])
                finally:
                    ks.InMemoryPasses = bounded
        a, b = statistics.median(times[bounded]), statistics.median(times[plain])
        print(f"| {K} | {a * 1e3:.1f} ms | {b * 1e3:.1f} ms | {a / b:.2f} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--components", type=int, nargs="+", default=[64, 256, 1024])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--max-iter", type=int, default=20)
    parser.add_argument("--dim", type=int, default=39)
    parser.add_argument("--bounds-only", action="store_true")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    import numpy as np
    from sklearn.cluster import KMeans, kmeans_plusplus
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.mixture import GaussianMixture
    from threadpoolctl import threadpool_limits

    X = bench.make_data(args.rows, 20240607, dim=args.dim)
    held_out = bench.make_data(50_000, 7, dim=args.dim)
    kovenda.set_num_threads(1)
    warnings.simplefilter("ignore", ConvergenceWarning)
    if args.bounds_only:
        bounds_only(X, args)
        return
    print(f"{args.rows:,} x {args.dim}, max_iter {args.max_iter}, one thread each (load {bench.load()})")
    print("| K | | kovenda_sklearn | scikit-learn | ratio |")
    print("|---|---|---|---|---|")
    for K in args.components:
        def ours(max_iter):
            return ks.DiagonalGaussianMixture(K, max_iter=max_iter, random_state=0, n_jobs=1).fit(X)
        one, one_s = timed(lambda: ours(1))
        whole, whole_s = timed(lambda: ours(args.max_iter))
        em_s = (whole_s - one_s) / max(whole.n_iter_ - 1, 1)
        start_s = one_s - em_s
        bounded = ks.InMemoryPasses
        ks.InMemoryPasses = plain_passes()
        try:
            plain, plain_s = timed(lambda: ours(1))
        finally:
            ks.InMemoryPasses = bounded
        assert plain.means_.tobytes() == one.means_.tobytes(), "the plain start gave other bits"
        _, seeds_s = timed(lambda: ks._k_means_plus_plus(X, K, np.random.RandomState(0)))
        with threadpool_limits(1):
            _, their_seeds_s = timed(lambda: kmeans_plusplus(X, K, random_state=0))
            km, km_s = timed(lambda: KMeans(K, n_init=1, random_state=0).fit(X))
            theirs, theirs_s = timed(lambda: GaussianMixture(K, covariance_type="diag", max_iter=args.max_iter,
                                                             random_state=0).fit(X))
        their_em_s = (theirs_s - km_s) / max(theirs.n_iter_, 1)
        rows = [("whole fit (s)", whole_s, theirs_s),
                ("the start (s)", start_s, km_s),
                ("the start, every k-means pass plain (s)", plain_s - em_s, None),
                ("of the start, the k-means++ seeds (s)", seeds_s, their_seeds_s),
                ("one EM iteration (s)", em_s, their_em_s),
                ("EM iterations", whole.n_iter_, theirs.n_iter_),
                ("held-out score", whole.score(held_out), theirs.score(held_out))]
        for name, a, b in rows:
            ratio = f"{a / b:.2f}" if b and "(s)" in name else ""
            fa = f"{a:.4f}" if name == "held-out score" else (f"{a:.2f}" if isinstance(a, float) else str(a))
            fb = "" if b is None else (f"{b:.4f}" if name == "held-out score" else
                                       (f"{b:.2f}" if isinstance(b, float) else str(b)))
            print(f"| {K} | {name} | {fa} | {fb} | {ratio} |", flush=True)


if __name__ == "__main__":
    main()
