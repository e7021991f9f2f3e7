"""Classifies handwritten digits with one diagonal Gaussian mixture per class, beside scikit-learn.

    python3 examples/digits.py [COMPONENTS]      (default: 4 components per class)

scikit-learn's digits data (1797 images of 8 x 8 pixels, values 0 to 16; several pixels are 0 in
every image of a class) are split 70/30, stratified. kovenda's own EM_Alg removes every component
whose spread falls to 1e-7, so on these pixels it returns no component at all; the estimator
kovenda_sklearn.GaussianMixtureClassifier adds the variance floor reg_covar (1e-6 by default, as in
scikit-learn) and trains every class as it is, with no noise added. Its held-out accuracy is
printed beside that of scikit-learn's GaussianMixture(covariance_type="diag"), one per class, on the
same split with the same number of components and the same floor.
"""
import sys
import warnings

import numpy as np
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import GaussianMixture
from sklearn.model_selection import train_test_split

import kovenda
from kovenda_sklearn import GaussianMixtureClassifier

COMPONENTS = int(sys.argv[1]) if len(sys.argv) > 1 else 4

X, y = load_digits(return_X_y=True)
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, stratify=y, random_state=0)

plain = kovenda.TGaussianMixture().EM_Alg(X_train[y_train == 0], COMPONENTS)
print(f"EM_Alg on the training images of digit 0 alone: {plain.Cls} components")

with warnings.catch_warnings(record=True) as short:
    warnings.simplefilter("always", ConvergenceWarning)
    ours = GaussianMixtureClassifier(n_components=COMPONENTS, random_state=0).fit(X_train, y_train)
kept = [m.n_components_ for m in ours.mixtures_]
print(f"kovenda_sklearn: components per class {kept} of {COMPONENTS} asked for"
      + (f" ({len(short)} warnings)" if short else ""))
print(f"kovenda_sklearn accuracy: {ours.score(X_test, y_test):.3f}")

# scikit-learn's own per-class classifier: one GaussianMixture per class, class priors from the counts.
classes = np.unique(y_train)
theirs = [GaussianMixture(n_components=COMPONENTS, covariance_type="diag", random_state=0).fit(X_train[y_train == c])
          for c in classes]
prior = np.log(np.bincount(y_train) / len(y_train))
joint = np.column_stack([g.score_samples(X_test) for g in theirs]) + prior
print(f"scikit-learn accuracy: {np.mean(classes[np.argmax(joint, axis=1)] == y_test):.3f}")
