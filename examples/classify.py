"""Classifies wines by cultivar with one Gaussian mixture per class.

    python3 examples/classify.py [COMPONENTS]      (default: 2 components per class)

The wine recognition data (178 samples, 13 measurements, 3 cultivars) ship with Debian's
python3-sklearn. Every third sample is held out. A mixture is trained by EM on each class's
training samples; each held-out sample goes to the class whose mixture gives it the highest
Likelihood. Accuracy and the confusion matrix are printed.
"""
import math
import sys

import kovenda

from wine import load_wine, standardise

COMPONENTS = int(sys.argv[1]) if len(sys.argv) > 1 else 2

rows, labels = load_wine()
train = [i for i in range(len(rows)) if i % 3 != 2]
test = [i for i in range(len(rows)) if i % 3 == 2]
data = standardise(rows, [rows[i] for i in train])  # scaled by the training rows' statistics only
classes = sorted(set(labels))
dim = len(data[0])

gmm = kovenda.TGaussianMixture()
models = {}
for c in classes:
    members = [data[i] for i in train if labels[i] == c]
    models[c] = gmm.EM_Alg(members, COMPONENTS)  # needs 12 rows per component
    if models[c].Cls == 0:
        sys.exit(f"class {c}: {len(members)} rows are too few for {COMPONENTS} components")
    print(f"class {c}: {len(members)} training samples, {models[c].Cls} components")


def log_density(row, model):
    """The usual log-likelihood of one row: Likelihood of that row alone, with the constant added back."""
    return gmm.Likelihood([row], model) - 0.5 * dim * math.log(2 * math.pi)


confusion = [[0] * len(classes) for _ in classes]
own = []
for i in test:
    scores = [log_density(data[i], models[c]) for c in classes]
    confusion[labels[i]][scores.index(max(scores))] += 1
    own.append(scores[labels[i]])

correct = sum(confusion[c][c] for c in classes)
print(f"held-out accuracy: {correct}/{len(test)} = {correct / len(test):.3f}")
print("confusion (rows: true class, columns: predicted)")
print("     " + " ".join(f"{c:3d}" for c in classes))
for c in classes:
    print(f"  {c}: " + " ".join(f"{n:3d}" for n in confusion[c]))
print(f"mean log-likelihood of a held-out row under its own class: {sum(own) / len(own):.2f}")
