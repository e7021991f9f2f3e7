"""Speaker identification with one diagonal Gaussian mixture per speaker: kovenda_sklearn's
DiagonalGaussianMixture against scikit-learn's GaussianMixture(covariance_type="diag").

    PYTHONPATH=build/src /usr/bin/python3 benchmarks/speaker_id.py [--components 8 16 32] [--seeds 0 1 2] [--one-thread]

Data: examples/speech_features.py (10 espeak-ng voices, 12 training and 8 test utterances each,
13 MFCCs and deltas). For every K and seed both libraries train one mixture per speaker with the same
n_components, tol, max_iter, reg_covar, n_init=1 and random_state (seed * 100 + speaker); a test
utterance goes to the speaker whose mixture gives its frames the highest total log-likelihood.
Accuracy is counted per utterance. Both libraries run on their default threads (kovenda's estimators
every core, scikit-learn its BLAS and OpenMP defaults), or with --one-thread both on one thread
(kovenda n_jobs=1, numpy's BLAS and scikit-learn's OpenMP limited to one thread). Fit time is the wall
time of the ten fits on defaults, the process CPU time on one thread (less disturbed on a shared
machine); the mean rows average over the seeds and also give the wall times and the wall time per EM
iteration. Also shown: the EM iterations of the ten fits (kovenda/sklearn) and the largest difference
between the two libraries' lower bounds (mean log-likelihood per frame) of a speaker.
"""
import os
import sys

ONE_THREAD = "--one-thread" in sys.argv
if ONE_THREAD:
    for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
        os.environ[_name] = "1"  # before numpy loads its BLAS

import argparse  # noqa: E402
import contextlib  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.mixture import GaussianMixture  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

import kovenda  # noqa: E402
import kovenda_sklearn as ks  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from speech_features import load_corpus  # noqa: E402

TOL, MAX_ITER, REG_COVAR = 1e-3, 100, 1e-6


def make(library, K, seed):
    args = dict(tol=TOL, max_iter=MAX_ITER, reg_covar=REG_COVAR, n_init=1, random_state=seed)
    if library == "kovenda":
        return ks.DiagonalGaussianMixture(K, n_jobs=1 if ONE_THREAD else -1, **args)
    return GaussianMixture(K, covariance_type="diag", **args)


def run(library, K, seed, train, test):
    """(correct test utterances, seconds of the fits (CPU on one thread, else wall), warnings raised, wall seconds of the fits,
    the models' lower bounds, their EM iterations)."""
    models, seconds, wall = [], 0.0, 0.0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for s, frames in enumerate(train):
            model = make(library, K, seed * 100 + s)
            start, wall_start = time.process_time(), time.perf_counter()
            model.fit(frames)
            seconds += time.process_time() - start if ONE_THREAD else time.perf_counter() - wall_start
            wall += time.perf_counter() - wall_start
            models.append(model)
    correct = 0
    for s, utterances in enumerate(test):
        for u in utterances:
            correct += int(np.argmax([m.score_samples(u).sum() for m in models]) == s)
    return correct, seconds, len(caught), wall, np.array([m.lower_bound_ for m in models]), \
        sum(m.n_iter_ for m in models)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--components", type=int, nargs="+", default=[8, 16, 32])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--one-thread", action="store_true", help="both libraries on one thread")
    args = parser.parse_args()

    kovenda.set_num_threads(1)  # the default mode, whatever KOVENDA_NUM_THREADS says
    corpus = load_corpus()
    train = [np.vstack(u) for u in corpus["train"]]
    test = corpus["test"]
    n_test = sum(map(len, test))
    print(f"{len(train)} speakers, {sum(len(t) for t in train)} training frames "
          f"({min(len(t) for t in train)}-{max(len(t) for t in train)} per speaker), {n_test} test utterances, "
          f"{train[0].shape[1]} features; tol {TOL}, max_iter {MAX_ITER}, reg_covar {REG_COVAR}, n_init 1, "
          f"seeds {args.seeds}; {'one thread' if ONE_THREAD else 'default threads'} ({os.cpu_count()} cores), "
          f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
    print(f"{'K':>3s}  {'seed':>4s}  {'kovenda':>13s}  {'scikit-learn':>13s}  {'kovenda s':>9s}  "
          f"{'sklearn s':>9s}  {'ratio':>5s}  {'iterations':>10s}  {'lower bound gap':>15s}  warnings")
    with threadpool_limits(limits=1) if ONE_THREAD else contextlib.nullcontext():
        for K in args.components:
            rows = []
            for seed in args.seeds:
                ours = run("kovenda", K, seed, train, test)
                theirs = run("sklearn", K, seed, train, test)
                rows.append((ours, theirs))
                print(f"{K:3d}  {seed:4d}  {ours[0]:3d}/{n_test} {ours[0] / n_test:.3f}  "
                      f"{theirs[0]:3d}/{n_test} {theirs[0] / n_test:.3f}  {ours[1]:9.3f}  {theirs[1]:9.3f}  "
                      f"{ours[1] / theirs[1]:5.2f}  {ours[5]:4d}/{theirs[5]:<5d}  "
                      f"{np.max(np.abs(ours[4] - theirs[4])):15.2e}  {ours[2]}/{theirs[2]}", flush=True)
            acc = [np.mean([r[i][0] for r in rows]) / n_test for i in (0, 1)]
            sec = [np.mean([r[i][1] for r in rows]) for i in (0, 1)]
            wall = [np.mean([r[i][3] for r in rows]) for i in (0, 1)]
            per_iteration = [1e3 * sum(r[i][3] for r in rows) / sum(r[i][5] for r in rows) for i in (0, 1)]
            print(f"{K:3d}  mean  {acc[0]:13.3f}  {acc[1]:13.3f}  {sec[0]:9.3f}  {sec[1]:9.3f}  "
                  f"{sec[0] / sec[1]:5.2f}  (wall: {wall[0]:.3f} s and {wall[1]:.3f} s, ratio {wall[0] / wall[1]:.2f}; "
                  f"per EM iteration {per_iteration[0]:.2f} ms and {per_iteration[1]:.2f} ms)", flush=True)
    with open("/proc/loadavg") as f:
        print(f"load average {' '.join(f.read().split()[:3])} at the end")


if __name__ == "__main__":
    main()
