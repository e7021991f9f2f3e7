"""Measures the starting models of kovenda_sklearn (init) on real data: held-out accuracy of
GaussianMixtureClassifier and the components each class's mixture kept, per init.

    PYTHONPATH=build/src /usr/bin/python3 benchmarks/sklearn_init.py

Data: scikit-learn's digits (1797 rows, 64 pixels) and wine (178 rows, 13 measurements,
standardised on the training rows), five stratified 70/30 splits each. "k-means++" and "random"
draw their starting rows with three seeds per split; "lbg" has nothing to draw. An entry of "-"
means the LBG codebook refused (fewer than 12 rows per component in some class).
"""
import warnings

import numpy as np
from sklearn.datasets import load_digits, load_wine
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

import kovenda_sklearn as ks

INITS = ("lbg", "k-means++", "random")
SPLITS = range(5)
SEEDS = range(3)
COMPONENTS = {"digits": (2, 4, 8), "wine": (2, 3, 4)}


def runs(X, y, scale, n, init):
    accuracy, kept = [], []
    for split in SPLITS:
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.3, stratify=y, random_state=split)
        if scale:
            s = StandardScaler().fit(Xtr)
            Xtr, Xte = s.transform(Xtr), s.transform(Xte)
        for seed in (SEEDS if init != "lbg" else [None]):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    c = ks.GaussianMixtureClassifier(n_components=n, init=init, random_state=seed).fit(Xtr, ytr)
                except ValueError:
                    return None
            accuracy.append(c.score(Xte, yte))
            kept.append(np.mean([m.n_components_ for m in c.mixtures_]))
    return np.mean(accuracy), np.min(accuracy), np.mean(kept)


def main():
    print(f"{'data':8s} {'asked':>5s}  " + "  ".join(f"{i:>26s}" for i in INITS))
    print(f"{'':8s} {'':5s}  " + "  ".join(f"{'accuracy (min) components':>26s}" for _ in INITS))
    totals = {i: [] for i in INITS}
    for name, loader, scale in (("digits", load_digits, False), ("wine", load_wine, True)):
        X, y = loader(return_X_y=True)
        for n in COMPONENTS[name]:
            cells = []
            for init in INITS:
                r = runs(X, y, scale, n, init)
                if r is None:
                    cells.append(f"{'-':>26s}")
                    continue
                totals[init].append(r[0])
                cells.append(f"{r[0]:9.3f} ({r[1]:.3f}) {r[2]:9.2f}")
            print(f"{name:8s} {n:5d}  " + "  ".join(cells))
    print("mean accuracy over the rows each init could fit: " +
          ", ".join(f"{i} {np.mean(v):.3f} ({len(v)} rows)" for i, v in totals.items()))


if __name__ == "__main__":
    main()
