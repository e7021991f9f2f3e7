"""Codebook and mixture sizes at speech scale: what LindeBuzoGray_N and EM_Alg give when asked for
128 to 512 clusters, and how long each call takes.

    PYTHONPATH=build/src /usr/bin/python3 benchmarks/codebook_sizes.py [--quick] [--peer]

Data: the speech frames of examples/speech_features.py (every utterance, 49,479 x 26; synthesised
with espeak-ng and cached on the first run) and benchmarks/run.py's 40 Gaussian blobs,
make_data(100000, 0, dim=39). --quick leaves out the calls above 128 clusters. --peer times
scikit-learn beside each call on the same data, one thread each (kovenda's default; scikit-learn
under threadpool_limits(1)): KMeans(n, n_init=1, random_state=0).fit beside LindeBuzoGray_N and
GaussianMixture(n, covariance_type="diag", random_state=0).fit beside EM_Alg.
"""
import argparse
import sys
import time
from pathlib import Path

import numpy as np

import kovenda

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "examples")]


def speech_frames():
    import speech_features
    corpus = speech_features.load_corpus(verbose=True)
    return np.concatenate([u for voice in corpus["train"] + corpus["test"] for u in voice])


def blobs():
    from run import make_data
    return make_data(100000, 0, dim=39)


def timed(call):
    t0 = time.perf_counter()
    result = call()
    return result, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="only the calls of at most 128 clusters")
    ap.add_argument("--peer", action="store_true", help="scikit-learn's KMeans and GaussianMixture beside")
    args = ap.parse_args()
    limit = 128 if args.quick else 512
    if args.peer:
        import warnings
        from sklearn.cluster import KMeans
        from sklearn.exceptions import ConvergenceWarning
        from sklearn.mixture import GaussianMixture
        from threadpoolctl import threadpool_limits
        warnings.simplefilter("ignore", ConvergenceWarning)
        peers = {"LindeBuzoGray_N": lambda X, n: KMeans(n, n_init=1, random_state=0).fit(X),
                 "EM_Alg": lambda X, n: GaussianMixture(n, covariance_type="diag", random_state=0).fit(X)}

    def peer(call, X, n):
        if not args.peer:
            return ""
        with threadpool_limits(1):
            _, s = timed(lambda: peers[call](X, n))
        return f" {s:.1f} |"

    print("| data | call | asked | Cls | Flag | seconds |" + (" scikit-learn, seconds |" if args.peer else ""))
    print("|---|---|---|---|---|---|" + ("---|" if args.peer else ""))
    for name, make, sizes, em in (("speech frames 49,479 x 26", speech_frames, (128, 256, 512), (128, 256)),
                                  ("blobs 100,000 x 39", blobs, (64, 256), ())):
        X = make()
        for call, run, ns in (("LindeBuzoGray_N", lambda n: kovenda.TLindeBuzoGray().LindeBuzoGray_N(X, n), sizes),
                              ("EM_Alg", lambda n: kovenda.TGaussianMixture().EM_Alg(X, n), em)):
            for n in (n for n in ns if n <= limit):
                m, s = timed(lambda: run(n))
                print(f"| {name} | {call} | {n} | {m.Cls} | {m.Flag} | {s:.1f} |{peer(call, X, n)}", flush=True)


if __name__ == "__main__":
    main()
