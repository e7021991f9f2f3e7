"""A short session of every method and every attribute of kovenda, refusals included, for valgrind
(valgrind_check.py runs it)."""
import math

import kovenda

lbg, gm = kovenda.TLindeBuzoGray(), kovenda.TGaussianMixture()
rows = [[float(i % 7), float((i * 5) % 11), float(i % 3)] for i in range(48)]


def refused(call, *args):
    try:
        call(*args)
    except (ValueError, TypeError):
        return
    raise AssertionError(f"{call.__name__}{args!r} was accepted")


for size in (1, 0, -3):
    lbg.EvklDistance(3.0, 1.5, size)
refused(lbg.EvklDistance, 1.0, 2.0, 2)
drawn = lbg.RandomInitPoint(rows, 4)
drawn.Cls = 4
refused(lbg.RandomInitPoint, [], 1)
refused(lbg.RandomInitPoint, rows, -1)
codebook = lbg.K_MeanGeneral(rows, drawn)
refused(lbg.K_MeanGeneral, [[1.0, 2.0], [3.0]], drawn)
refused(lbg.K_MeanGeneral, [[math.nan, 1.0, 1.0]], drawn)
lbg.LindeBuzoGray_N(rows, 3)
lbg.LindeBuzoGray_N(rows, 1)
lbg.LindeBuzoGray_N(rows[:5], 2)               # refused: Flag false and two lines
lbg.LindeBuzoGray_N([[1.0, 2.0, 3.0]] * 36, 3)  # growth stalls
model = gm.EM_Alg(rows, 3)
gm.EM_Alg(rows, 1)
gm.EM_Alg([], 2)
refused(gm.EM_Alg, [[1.0, 2.0], [3.0]], 2)
gm.Likelihood(rows, model)
gm.Likelihood([], model)
model.Cls = model.Cls + 2
refused(gm.Likelihood, rows, model)
refused(gm.Likelihood, None, model)
for record, fields in ((kovenda.RArg(), {"indexCmp": 3, "indexCls": -1, "maxVar": 0.5, "Mean": [1.0], "Var": (2, 3)}),
                       (kovenda.RModelStage(), {"Flag": True, "Cls": 2, "indexCmp": 1, "indexCls": 0, "maxVar": 1.5,
                                                "lnGaussPrb": [0.0], "Mean": [[1.0], []], "Var": [[2.0]],
                                                "lnVar": [[0.0]]})):
    for name, value in fields.items():
        setattr(record, name, value)
        getattr(record, name)
        try:
            setattr(record, name, "ab")
        except TypeError:
            pass
# The additions: pickling, repr, the base type, refused arguments, per-row work and EM from a model.
import copy
import pickle
for record in (model, kovenda.RArg()):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        pickle.loads(pickle.dumps(record, protocol))
    copy.deepcopy(record)
    repr(record)
refused(kovenda.RModelStage().__setstate__, (1, True))
refused(type(kovenda.RArg()).__mro__[1])
refused(lbg.LindeBuzoGray_N, [1.0, 2.0], 2)
refused(lbg.LindeBuzoGray_N, [[1.0, 2j]], 2)
fresh = gm.EM_Alg(rows, 3)
kovenda.RowLikelihoods(rows, fresh)
kovenda.RowComponentScores(rows, fresh)
kovenda.NearestCentroids(rows, codebook)
kovenda.EM_FromModel(rows, codebook, 1e-6)
refused(kovenda.EM_FromModel, rows, codebook, -1.0)
try:
    import numpy
    gm.Likelihood(numpy.array(rows), gm.EM_Alg(numpy.asfortranarray(rows), 2))
except ImportError:
    pass
print("session done")
