"""Typed use of every class, field and method of kovenda: checked by mypy --strict, and run.

test_typing.py runs mypy on this file against the stubs and then runs it against the module, so a
stub whose types differ from what the module returns fails one of the two.
"""
import math

import numpy as np
import numpy.typing as npt

import kovenda
import kovenda_sklearn


def rows(n: int) -> list[list[float]]:
    return [[math.sin(i) * 3.0 + (i % 2) * 5.0, math.cos(i * 0.7)] for i in range(n)]


def check_codebook(model: kovenda.RModelStage, dim: int) -> int:
    flag: bool = model.Flag
    cls: int = model.Cls
    where: tuple[int, int, float] = (model.indexCmp, model.indexCls, model.maxVar)
    weights: list[float] = model.lnGaussPrb
    means: list[list[float]] = model.Mean
    sds: list[list[float]] = model.Var
    log_sds: list[list[float]] = model.lnVar
    assert isinstance(flag, bool) and isinstance(where[2], float)
    assert len(weights) == len(means) == len(sds) == len(log_sds) == cls
    assert all(len(m) == dim for m in means)
    return cls


def main() -> None:
    data = rows(120)
    vq = kovenda.TLindeBuzoGray()
    distance: float = vq.EvklDistance(3.0, 1, 1)
    assert distance == 2.0

    codebook = vq.LindeBuzoGray_N(data, 2)
    assert codebook.Flag and check_codebook(codebook, 2) >= 2

    start: kovenda.RModelStage = vq.RandomInitPoint(tuple(tuple(r) for r in data), 3)
    start.Cls = 3
    refined = vq.K_MeanGeneral(data, start)
    check_codebook(refined, 2)

    array: npt.NDArray[np.float64] = np.array(data)
    gmm = kovenda.TGaussianMixture()
    mixture = gmm.EM_Alg(array, 2)
    check_codebook(mixture, 2)
    score: float = gmm.Likelihood(array, mixture)
    assert score == gmm.Likelihood(data, mixture)

    model = kovenda.RModelStage()
    model.Flag = True
    model.Cls = 1
    model.indexCmp = 0
    model.indexCls = 0
    model.maxVar = 1.0
    model.lnGaussPrb = [0.0]
    model.Mean = [[0.0, 0.0]]
    model.Var = [[1.0, 1.0]]
    model.lnVar = [[0.0, 0.0]]
    one_row: float = gmm.Likelihood([[0.0, 0.0]], model)
    assert one_row == 0.0

    arg = kovenda.RArg()
    arg.indexCmp = 1
    arg.indexCls = 0
    arg.maxVar = 0.5
    arg.Mean = [1.0, 2.0]
    arg.Var = [0.25]
    summary: tuple[int, int, float, list[float], list[float]] = (
        arg.indexCmp, arg.indexCls, arg.maxVar, arg.Mean, arg.Var)
    assert summary == (1, 0, 0.5, [1.0, 2.0], [0.25])

    # The additions: records that pickle, per-row work in one call, EM from a starting model.
    import copy
    import pickle
    twin: kovenda.RModelStage = pickle.loads(pickle.dumps(mixture))
    assert copy.deepcopy(twin).Cls == mixture.Cls and repr(twin).startswith("RModelStage(")
    version: str = kovenda.__version__
    per_row: npt.NDArray[np.float64] = kovenda.RowLikelihoods(array, mixture)
    components: npt.NDArray[np.float64] = kovenda.RowComponentScores(data, mixture)
    labels: npt.NDArray[np.int64] = kovenda.NearestCentroids(array, codebook)
    floored: kovenda.RModelStage = kovenda.EM_FromModel(array, codebook, 1e-6)
    assert version and len(per_row) == len(components) == len(labels) == 120 and floored.Cls >= 1


def estimators() -> None:
    data = np.array(rows(120))
    classes: npt.NDArray[np.int64] = (data[:, 0] > 2.5).astype(np.int64)
    quantizer = kovenda_sklearn.LBGQuantizer(n_clusters=2).fit(data)
    centres: npt.NDArray[np.float64] = quantizer.cluster_centers_
    nearest: npt.NDArray[np.intp] = quantizer.predict(data)
    distances: npt.NDArray[np.float64] = quantizer.transform(data)
    assert centres.shape[0] == quantizer.n_clusters_ and nearest.shape == (120,) and distances.shape[0] == 120
    mixture = kovenda_sklearn.DiagonalGaussianMixture(n_components=2, reg_covar=1e-6, init_params="lbg").fit(data)
    log_density: npt.NDArray[np.float64] = mixture.score_samples(data)
    criteria: tuple[float, float, float] = (mixture.score(data), mixture.bic(data), mixture.aic(data))
    assert log_density.shape == (120,) and all(np.isfinite(criteria))
    classifier = kovenda_sklearn.GaussianMixtureClassifier(random_state=0).fit(data, classes)
    accuracy: float = classifier.score(data, classes)
    proba: npt.NDArray[np.float64] = classifier.predict_proba(data)
    model: kovenda.RModelStage = classifier.mixtures_[0].model_
    assert accuracy > 0.5 and proba.shape == (120, 2) and model.Cls == 1


if __name__ == "__main__":
    main()
    estimators()
