"""Refines random codebooks of the wine data by k-means: RandomInitPoint, then K_MeanGeneral.

    python3 examples/refine.py [SEED]      (default: the C library's unseeded generator)

RandomInitPoint draws NCls distinct rows as the codebook's Mean but leaves Cls at 0, and
K_MeanGeneral refines the first Cls rows of Mean: Cls has to be set before refining. A refinement
drops clusters that attract fewer than a tenth of their share of the rows, so the refined Cls can
be lower. The draws come from the C library's rand(), which kovenda never seeds: an unseeded
process gives the same draws every run, and srand() through ctypes chooses other ones.
"""
import ctypes
import math
import sys

import kovenda

from wine import load_wine, standardise

CLUSTERS = 3
STARTS = 5

if len(sys.argv) > 1:
    ctypes.CDLL(None).srand(int(sys.argv[1]))  # the generator RandomInitPoint draws from

rows, labels = load_wine()
data = standardise(rows)
vq = kovenda.TLindeBuzoGray()


def distortion(model):
    """Mean distance of a row to its nearest centroid."""
    centroids = model.Mean[:model.Cls]
    return sum(min(math.dist(row, c) for c in centroids) for row in data) / len(data)


def purity(model):
    """Share of the rows whose cluster's most common cultivar is their own."""
    centroids = model.Mean[:model.Cls]
    counts = {}
    for row, label in zip(data, labels):
        nearest = min(range(len(centroids)), key=lambda j: math.dist(row, centroids[j]))
        counts.setdefault(nearest, {}).setdefault(label, 0)
        counts[nearest][label] += 1
    return sum(max(c.values()) for c in counts.values()) / len(data)


start = vq.RandomInitPoint(data, CLUSTERS)
print(f"RandomInitPoint: {len(start.Mean)} rows drawn, Cls = {start.Cls}")
try:
    vq.K_MeanGeneral(data, start)
except ValueError as error:
    print(f"K_MeanGeneral with Cls 0 refuses: {error}")

best = None
for attempt in range(STARTS):
    start = vq.RandomInitPoint(data, CLUSTERS)  # every call draws anew: the generator moves on
    start.Cls = CLUSTERS                         # refine all the rows drawn
    refined = vq.K_MeanGeneral(data, start)
    print(f"start {attempt}: distortion {distortion(start):.3f} -> {distortion(refined):.3f}, "
          f"{refined.Cls} clusters, cultivar purity {purity(refined):.3f}")
    if best is None or distortion(refined) < distortion(best):
        best = refined

lbg = vq.LindeBuzoGray_N(data, CLUSTERS)
print(f"best of {STARTS} random starts: distortion {distortion(best):.3f}, weights "
      + " ".join(f"{math.exp(w):.2f}" for w in best.lnGaussPrb))
print(f"LBG splitting for comparison: distortion {distortion(lbg):.3f}, {lbg.Cls} clusters, "
      f"cultivar purity {purity(lbg):.3f}")
