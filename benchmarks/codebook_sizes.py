"""Codebook and mixture sizes at speech scale: what LindeBuzoGray_N and EM_Alg give when asked for
128 to 512 clusters, and how long each call takes.

    PYTHONPATH=build/src /usr/bin/python3 benchmarks/codebook_sizes.py [--quick]

Data: the speech frames of examples/speech_features.py (every utterance, 49,479 x 26; synthesised
with espeak-ng and cached on the first run) and benchmarks/run.py's 40 Gaussian blobs,
make_data(100000, 0, dim=39). --quick leaves out the calls above 128 clusters.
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
    args = ap.parse_args()
    limit = 128 if args.quick else 512
    print("| data | call | asked | Cls | Flag | seconds |")
    print("|---|---|---|---|---|---|")
    for name, make, sizes, em in (("speech frames 49,479 x 26", speech_frames, (128, 256, 512), (128,)),
                                  ("blobs 100,000 x 39", blobs, (64, 256), ())):
        X = make()
        for n in (n for n in sizes if n <= limit):
            m, s = timed(lambda: kovenda.TLindeBuzoGray().LindeBuzoGray_N(X, n))
            print(f"| {name} | LindeBuzoGray_N | {n} | {m.Cls} | {m.Flag} | {s:.1f} |", flush=True)
        for n in (n for n in em if n <= limit):
            m, s = timed(lambda: kovenda.TGaussianMixture().EM_Alg(X, n))
            print(f"| {name} | EM_Alg | {n} | {m.Cls} | {m.Flag} | {s:.1f} |", flush=True)


if __name__ == "__main__":
    main()
