"""Typed use of every class, field and method of kovenda: checked by mypy --strict, and run.

test_typing.py runs mypy on this file against the stubs and then runs it against the module, so a
stub whose types differ from what the module returns fails one of the two.
"""
import math

import numpy as np
import numpy.typing as npt

import kovenda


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


if __name__ == "__main__":
    main()
