"""Draws two-dimensional data, its LBG codebook and the EM mixture trained on it, to a PNG.

    python3 examples/mixture_plot.py [OUTPUT.png]      (default: docs/mixture.png)

The data are 900 points from four Gaussian blobs with different spreads along x and y. The
codebook is LindeBuzoGray_N's (centroids as crosses); the mixture is EM_Alg's, each component
drawn as its one- and two-standard-deviation ellipses. The covariances are diagonal, so the
ellipses are axis-parallel, with half-axes Var[c][0] and Var[c][1] (Var holds standard deviations).
"""
import math
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.patches import Ellipse  # noqa: E402

import kovenda  # noqa: E402

CLUSTERS = 5  # one more than there are blobs: the long blob on the left takes two
OUT = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "docs" / "mixture.png"

# Four blobs: centre, standard deviations along x and y, number of points.
BLOBS = [((-3.0, 0.0), (0.5, 2.0), 300), ((-0.5, 2.2), (1.6, 0.45), 250),
         ((1.5, -1.5), (0.7, 0.7), 200), ((4.0, 0.5), (0.5, 1.2), 150)]
rng = np.random.default_rng(7)
data = np.vstack([rng.normal(centre, sd, size=(n, 2)) for centre, sd, n in BLOBS])

# A 2-D float64 numpy array is read straight from its buffer; a list of lists works the same.
codebook = kovenda.TLindeBuzoGray().LindeBuzoGray_N(data, CLUSTERS)
mixture = kovenda.TGaussianMixture().EM_Alg(data, CLUSTERS)
print(f"{len(data)} points; codebook: Flag {codebook.Flag}, {codebook.Cls} centroids; "
      f"mixture: {mixture.Cls} components")
for c in range(mixture.Cls):
    mean = ", ".join(f"{v:+.2f}" for v in mixture.Mean[c])
    sd = ", ".join(f"{v:.2f}" for v in mixture.Var[c])
    print(f"  component {c}: weight {math.exp(mixture.lnGaussPrb[c]):.3f}, mean ({mean}), sd ({sd})")

fig, ax = plt.subplots(figsize=(7.5, 5.5), dpi=100)
ax.scatter(data[:, 0], data[:, 1], s=6, color="0.6", label="data")
colours = plt.get_cmap("tab10").colors
for c in range(mixture.Cls):
    (mx, my), (sx, sy) = mixture.Mean[c], mixture.Var[c]
    colour = colours[c % len(colours)]
    for k, style in ((1, "-"), (2, "--")):
        ax.add_patch(Ellipse((mx, my), 2 * k * sx, 2 * k * sy, fill=False, color=colour, linestyle=style,
                             linewidth=1.8))
    ax.plot(mx, my, "o", color=colour, markersize=5)
    ax.annotate(f"weight {math.exp(mixture.lnGaussPrb[c]):.2f}", (mx, my + 2 * sy), textcoords="offset points",
                xytext=(0, 4), ha="center", color=colour, fontsize=9,
                bbox={"boxstyle": "round,pad=0.2", "fc": "white", "ec": colour, "alpha": 0.85})
cx = [m[0] for m in codebook.Mean[:codebook.Cls]]
cy = [m[1] for m in codebook.Mean[:codebook.Cls]]
ax.plot(cx, cy, "kx", markersize=11, markeredgewidth=2.5, label="LBG codebook (LindeBuzoGray_N)")
ax.plot([], [], "-", color="0.2", label="EM mixture: 1 sd (EM_Alg)")
ax.plot([], [], "--", color="0.2", label="EM mixture: 2 sd")
ax.set_title(f"kovenda: LBG codebook and {mixture.Cls}-component diagonal Gaussian mixture")
ax.set_xlabel("x")
ax.set_ylabel("y")
ax.set_aspect("equal")
ax.legend(loc="lower left", fontsize=8)
fig.tight_layout()
OUT.parent.mkdir(parents=True, exist_ok=True)
fig.savefig(OUT, metadata={"Software": None})  # no version stamp: the same data give the same file
print(f"written: {OUT}")
