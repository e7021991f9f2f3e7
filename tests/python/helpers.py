"""Shared data builders and comparisons for the kovenda tests."""
import ctypes
import math
import os
import random
import struct
import subprocess
import sys

import kovenda

# The two lines the quantiser writes to the process's standard output when it refuses the data.
REFUSAL = "A reliability is not enough!\nYou need either more points or less clusters!\n"

LSMALL = -5e9

MODEL_FIELDS = ("Flag", "Cls", "indexCmp", "indexCls", "maxVar", "lnGaussPrb", "Mean", "Var", "lnVar")
ARG_FIELDS = ("indexCmp", "indexCls", "maxVar", "Mean", "Var")

_libc = ctypes.CDLL(None)


def six_distinct_wines():
    """120 rows, the first six wines 20 times each: the LBG growth gives up at 6 clusters, as nothing
    is left to split."""
    import numpy as np
    from sklearn.datasets import load_wine
    return np.repeat(load_wine().data[:6], 20, axis=0)


def seed_rand(seed):
    """Seeds the C library generator that RandomInitPoint draws from."""
    _libc.srand(ctypes.c_uint(seed))


def c_rand():
    return _libc.rand()


def snapshot(record):
    """Exact text of every field of a record (NaN and infinities included), for equality checks."""
    fields = MODEL_FIELDS if isinstance(record, kovenda.RModelStage) else ARG_FIELDS
    return repr(tuple(getattr(record, f) for f in fields))


def mixture_reference(mixture, X):
    """A fitted diagonal mixture's log density of every row of X and its posteriors, restated in float64
    numpy from its weights_, means_ and covariances_ (log-sum-exp shifted by each row's largest term)."""
    import numpy as np
    X = np.asarray(X, dtype=np.float64)
    var = mixture.covariances_
    joint = (np.log(mixture.weights_) - 0.5 * np.sum(np.log(2 * np.pi * var), axis=1)
             - 0.5 * np.sum((X[:, None, :] - mixture.means_[None]) ** 2 / var[None], axis=2))
    top = joint.max(axis=1, keepdims=True)
    log_density = top[:, 0] + np.log(np.exp(joint - top).sum(axis=1))
    return log_density, np.exp(joint - log_density[:, None])


def bits(record):
    """Every field of a record with each float as its 64-bit pattern: equal only when bit for bit equal."""
    def exact(v):
        if isinstance(v, float):
            return struct.pack("<d", v)
        if isinstance(v, list):
            return [exact(x) for x in v]
        return (type(v), v)
    fields = MODEL_FIELDS if isinstance(record, kovenda.RModelStage) else ARG_FIELDS
    return {f: exact(getattr(record, f)) for f in fields}


def from_bits(pattern):
    return struct.unpack("<d", struct.pack("<Q", pattern))[0]


def make_model(**fields):
    m = kovenda.RModelStage()
    for name, value in fields.items():
        setattr(m, name, value)
    return m


def make_arg(**fields):
    a = kovenda.RArg()
    for name, value in fields.items():
        setattr(a, name, value)
    return a


def blobs(centres=((0.0, 0.0), (10.0, 10.0)), per_blob=30, sd=1.0, seed=7):
    """Rows drawn around each centre, blob after blob; returns (rows, list of rows per blob)."""
    rnd = random.Random(seed)
    groups = [[[rnd.gauss(c, sd) for c in centre] for _ in range(per_blob)] for centre in centres]
    return [row for g in groups for row in g], groups


def ramp(n, dim=2):
    """n distinct rows of small exact values."""
    return [[float(i)] + [float((i * (k + 3)) % 7) for k in range(dim - 1)] for i in range(n)]


def column_means(rows, dim=None):
    dim = len(rows[0]) if dim is None else dim
    out = []
    for j in range(dim):
        s = 0.0
        for r in rows:
            s += r[j]
        out.append(s / len(rows))
    return out


def column_sds(rows, dim=None):
    """Population standard deviation per dimension: mean of the squares minus the square of the mean."""
    dim = len(rows[0]) if dim is None else dim
    means = column_means(rows, dim)
    out = []
    for j in range(dim):
        s2 = 0.0
        for r in rows:
            s2 += r[j] * r[j]
        out.append(math.sqrt(s2 / len(rows) - means[j] * means[j]))
    return out


def component_score(x, mean, sd, lnsd, lnw):
    """ln w - sum_k (((mu - x) / sigma)^2 / 2 + ln sigma), without the -(d/2) ln(2 pi) term."""
    s = 0.0
    for k in range(len(mean)):
        par = (mean[k] - x[k]) / sd[k]
        s = s - (par * par * 0.5 + lnsd[k])
    return s + lnw


def log_sum_exp(values):
    top = max(values)
    return top + math.log(math.fsum(math.exp(v - top) for v in values))


def mixture_log_likelihood(rows, model):
    """ln of the summed mixture densities of all rows (scores as in component_score)."""
    d = len(rows[0])
    scores = [
        component_score(x[:d], model.Mean[j][:d], model.Var[j][:d], model.lnVar[j][:d], model.lnGaussPrb[j])
        for x in rows
        for j in range(model.Cls)
    ]
    return log_sum_exp(scores)


def run_python(code, timeout=300):
    """Runs code in a fresh interpreter that imports the same module; returns its stdout."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(kovenda.__file__))
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env, check=True
    )
    return done.stdout


def k_means_plus_plus_reference(X, n, rng):
    """Greedy k-means++ seeding stated with numpy over kovenda.CentroidDistances, every candidate
    distance evaluated: the row indices of the n seeds."""
    import numpy as np
    trials = 2 + int(math.log(n))
    first = rng.randint(X.shape[0])
    centres = [first]
    closest = kovenda.CentroidDistances(X, X[first:first + 1])[:, 0] ** 2
    for _ in range(1, n):
        total = closest.sum()
        if not (total > 0 and np.isfinite(total)):
            centres.append(rng.randint(X.shape[0]))
            continue
        candidates = np.minimum(np.searchsorted(np.cumsum(closest), rng.uniform(size=trials) * total), X.shape[0] - 1)
        options = np.minimum(closest[:, None], kovenda.CentroidDistances(X, X[candidates]) ** 2)
        best = int(np.argmin(options.sum(axis=0)))
        centres.append(int(candidates[best]))
        closest = options[:, best]
    return centres
