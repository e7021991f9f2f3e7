"""TGaussianMixture: scoring data under a mixture (Likelihood) and EM training (EM_Alg)."""
import math

import pytest

import kovenda
from helpers import (LSMALL, REFUSAL, blobs, column_means, column_sds, component_score, make_model,
                     mixture_log_likelihood, ramp, snapshot)


def gaussian_model(means, sds, weights):
    return make_model(Cls=len(means), Mean=means, Var=sds, lnVar=[[math.log(s) for s in row] for row in sds],
                      lnGaussPrb=[math.log(w) for w in weights])


@pytest.fixture
def model3():
    """Three components in two dimensions."""
    return gaussian_model([[0.0, 0.0], [3.0, -1.0], [-2.0, 4.0]],
                          [[1.0, 0.5], [2.0, 1.5], [0.7, 0.9]],
                          [0.5, 0.3, 0.2])


@pytest.fixture
def rows9():
    return [[0.1 * i - 0.3, 0.5 * (i % 4) - 0.2] for i in range(9)]


# ---------------------------------------------------------------- Likelihood

def test_one_row_one_component_is_that_score(gm):
    m = gaussian_model([[1.0, -2.0, 0.25]], [[0.5, 2.0, 1.25]], [0.3])
    x = [1.7, 0.4, -1.0]
    got = gm.Likelihood([x], m)
    assert type(got) is float
    assert got == pytest.approx(component_score(x, m.Mean[0], m.Var[0], m.lnVar[0], m.lnGaussPrb[0]),
                                rel=0, abs=1e-12)


def test_sum_over_rows_and_components(gm, model3, rows9):
    assert gm.Likelihood(rows9, model3) == pytest.approx(mixture_log_likelihood(rows9, model3), abs=1e-4)


def test_two_copies_add_ln_2(gm, model3, rows9):
    once = gm.Likelihood(rows9, model3)
    assert gm.Likelihood(rows9 + rows9, model3) - once == pytest.approx(math.log(2), abs=1e-4)


def test_ln_var_is_used_as_stored(gm):
    m = gaussian_model([[1.0, -2.0]], [[0.5, 2.0]], [1.0])
    base = gm.Likelihood([[0.2, 0.3]], m)
    lnvar = m.lnVar
    lnvar[0][1] += 1.0
    m.lnVar = lnvar
    assert gm.Likelihood([[0.2, 0.3]], m) == pytest.approx(base - 1.0, abs=1e-9)


def test_empty_data_and_empty_model(gm, model3, rows9):
    assert gm.Likelihood([], model3) == LSMALL
    assert gm.Likelihood([], kovenda.RModelStage()) == LSMALL
    # Cls 0: each row adds e^LSMALL to a sum that already starts with one.
    assert gm.Likelihood(rows9, kovenda.RModelStage()) == pytest.approx(LSMALL + math.log(10), rel=0, abs=1e-4)


def test_likelihood_leaves_the_model_unchanged(gm, model3, rows9):
    model3.Flag, model3.indexCmp, model3.maxVar = True, 3, 0.5
    before = snapshot(model3)
    gm.Likelihood(rows9, model3)
    assert snapshot(model3) == before


def test_fields_beyond_cls_are_ignored(gm, model3, rows9):
    two = make_model(Cls=2, Mean=model3.Mean[:2], Var=model3.Var[:2], lnVar=model3.lnVar[:2],
                     lnGaussPrb=model3.lnGaussPrb[:2])
    model3.Cls = 2
    assert gm.Likelihood(rows9, model3) == gm.Likelihood(rows9, two)


@pytest.mark.parametrize("field", ["lnGaussPrb", "Mean", "Var", "lnVar"])
def test_field_shorter_than_cls_is_named(gm, model3, rows9, field):
    setattr(model3, field, getattr(model3, field)[:2])
    with pytest.raises(ValueError, match=rf"(?<![A-Za-z]){field}\b"):
        gm.Likelihood(rows9, model3)


@pytest.mark.parametrize("field", ["Mean", "Var", "lnVar"])
def test_field_row_shorter_than_the_data_is_named(gm, model3, rows9, field):
    rows = getattr(model3, field)
    rows[1] = rows[1][:1]
    setattr(model3, field, rows)
    with pytest.raises(ValueError, match=rf"(?<![A-Za-z]){field}\b.*\brow 1\b"):
        gm.Likelihood(rows9, model3)


@pytest.mark.parametrize("cls", [-1, -2**31])
def test_negative_cls(gm, rows9, cls):
    with pytest.raises(ValueError, match="Cls"):
        gm.Likelihood(rows9, make_model(Cls=cls))


# ---------------------------------------------------------------- EM_Alg

def test_em_two_blobs(gm, capfd, two_blobs):
    rows, (low, high) = two_blobs
    m = gm.EM_Alg(rows, 2)
    assert capfd.readouterr().out == ""
    assert (m.Flag, m.Cls, m.indexCmp, m.indexCls, m.maxVar) == (False, 2, 0, 0, 0.0)
    # The components start from the LBG codebook, whose centroid 0 lies on the high blob.
    assert m.Mean[0] == pytest.approx(column_means(high), rel=1e-9)
    assert m.Mean[1] == pytest.approx(column_means(low), rel=1e-9)
    assert m.Var[0] == pytest.approx(column_sds(high), rel=1e-7)
    assert m.Var[1] == pytest.approx(column_sds(low), rel=1e-7)
    assert m.lnVar == [pytest.approx([math.log(s) for s in row]) for row in m.Var]
    assert m.lnGaussPrb == pytest.approx([math.log(0.5)] * 2, abs=1e-7)


@pytest.mark.parametrize("ncls", [3, 4, 6])
def test_em_model_shape(gm, ncls):
    rows, _ = blobs(centres=((0, 0, 0), (8, 0, 0), (0, 8, 0), (0, 0, 8)), per_blob=30, seed=5)
    m = gm.EM_Alg(rows, ncls)
    assert 1 <= m.Cls <= ncls + 1
    assert len(m.Mean) == len(m.Var) == len(m.lnVar) == len(m.lnGaussPrb) == m.Cls
    for mean, sd, lnsd in zip(m.Mean, m.Var, m.lnVar):
        assert len(mean) == len(sd) == len(lnsd) == 3
        assert all(s > 1e-7 for s in sd)
        assert lnsd == pytest.approx([math.log(s) for s in sd])
    assert math.fsum(math.exp(w) for w in m.lnGaussPrb) == pytest.approx(1.0, abs=1e-5)


def test_em_one_component_is_the_data_mean_and_spread(gm, two_blobs):
    rows, _ = two_blobs
    m = gm.EM_Alg(rows, 1)
    assert m.Cls == 1
    assert m.Mean[0] == pytest.approx(column_means(rows), rel=1e-12)
    assert m.Var[0] == pytest.approx(column_sds(rows), rel=1e-9)
    assert m.lnGaussPrb == pytest.approx([0.0], abs=1e-12)


def test_em_result_scores_by_the_formula(gm, two_blobs):
    rows, _ = two_blobs
    m = gm.EM_Alg(rows, 2)
    assert gm.Likelihood(rows, m) == pytest.approx(mixture_log_likelihood(rows, m), abs=1e-4)


@pytest.mark.parametrize("num, ncls", [(23, 2), (0, 2), (0, 1), (11, 1), (30, 0), (30, -1)])
def test_em_on_refused_data(gm, capfd, num, ncls):
    m = gm.EM_Alg(ramp(num), ncls)
    assert capfd.readouterr().out == REFUSAL
    assert snapshot(m) == snapshot(kovenda.RModelStage())


def test_em_dimension_without_spread_removes_every_component(gm, capfd, two_blobs):
    rows, _ = two_blobs
    m = gm.EM_Alg([[r[0], 0.0, r[1]] for r in rows], 2)
    assert capfd.readouterr().out == ""
    assert snapshot(m) == snapshot(kovenda.RModelStage())


def test_mixtures_keep_nothing_between_calls(two_blobs):
    a, _ = two_blobs
    b, _ = blobs(centres=((5.0, -5.0), (-5.0, 5.0), (0.0, 0.0)), seed=11)
    alone_a = snapshot(kovenda.TGaussianMixture().EM_Alg(a, 2))
    alone_b = snapshot(kovenda.TGaussianMixture().EM_Alg(b, 3))
    g1, g2 = kovenda.TGaussianMixture(), kovenda.TGaussianMixture()
    turns = [(g1, a, 2, alone_a), (g2, b, 3, alone_b), (g1, b, 3, alone_b), (g2, a, 2, alone_a),
             (g1, a, 2, alone_a)]
    for g, data, ncls, expected in turns:
        assert snapshot(g.EM_Alg(data, ncls)) == expected
    model = g1.EM_Alg(a, 2)
    lh = kovenda.TGaussianMixture().Likelihood(b, model)
    g2.EM_Alg(b, 3)
    assert g2.Likelihood(b, model) == g1.Likelihood(b, model) == lh
