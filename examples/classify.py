"""Classifies wines by cultivar with one Gaussian mixture per class.

Every third sample is held out. A mixture is trained by EM on each class's training samples;
each held-out sample goes to the class whose mixture gives it the highest likelihood.
"""
import kovenda

from wine import load_wine, standardise

COMPONENTS = 2

rows, labels = load_wine()
train = [i for i in range(len(rows)) if i % 3 != 2]
test = [i for i in range(len(rows)) if i % 3 == 2]
data = standardise(rows, [rows[i] for i in train])
classes = sorted(set(labels))

gmm = kovenda.TGaussianMixture()
models = {}
for c in classes:
    members = [data[i] for i in train if labels[i] == c]
    models[c] = gmm.EM_Alg(members, COMPONENTS)
    print(f"class {c}: {len(members)} training samples, {models[c].Cls} components")

confusion = [[0] * len(classes) for _ in classes]
for i in test:
    # Likelihood of one row is that row's log density (up to a constant shared by every class).
    scores = [gmm.Likelihood([data[i]], models[c]) for c in classes]
    confusion[labels[i]][scores.index(max(scores))] += 1

correct = sum(confusion[c][c] for c in classes)
print(f"held-out accuracy: {correct}/{len(test)} = {correct / len(test):.3f}")
print("confusion (rows: true class, columns: predicted)")
for c in classes:
    print(f"  {c}: " + " ".join(f"{n:3d}" for n in confusion[c]))
