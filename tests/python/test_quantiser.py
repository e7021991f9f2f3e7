"""TLindeBuzoGray: distance, random codebooks, LBG splitting and k-means refinement."""
import ast
import math

import pytest

import kovenda
from helpers import (REFUSAL, blobs, c_rand, column_means, column_sds, make_model, ramp, run_python, seed_rand,
                     snapshot)


def assert_model_fits(m, dim, cls):
    """A k-means codebook: Cls rows everywhere, each dim long, lnVar the log of Var, weights adding to 1."""
    assert m.Cls == cls
    assert len(m.Mean) == len(m.Var) == len(m.lnVar) == len(m.lnGaussPrb) == cls
    for row_m, row_v, row_l in zip(m.Mean, m.Var, m.lnVar):
        assert len(row_m) == len(row_v) == len(row_l) == dim
        assert row_l == pytest.approx([math.log(v) for v in row_v])
    assert math.fsum(math.exp(w) for w in m.lnGaussPrb) == pytest.approx(1.0)


def assert_empty_refusal(m):
    assert snapshot(m) == snapshot(kovenda.RModelStage())


# ---------------------------------------------------------------- EvklDistance

@pytest.mark.parametrize("p1, p2, size, expected", [
    (3.0, 1.5, 1, 1.5),
    (1.5, 3.0, 1, 1.5),
    (3, 1, 1, 2.0),
    (-2.0, 2.0, 1, 4.0),
    (7.25, 7.25, 1, 0.0),
    (3.0, 1.5, 0, 0.0),
    (3.0, 1.5, -4, 0.0),
    (float("nan"), 1.0, 0, 0.0),
])
def test_distance(lbg, p1, p2, size, expected):
    got = lbg.EvklDistance(p1, p2, size)
    assert type(got) is float and got == expected


def test_distance_nan(lbg):
    assert math.isnan(lbg.EvklDistance(float("nan"), 1.0, 1))


@pytest.mark.parametrize("size", [2, 3, 2**31 - 1])
def test_distance_longer_than_one_coordinate_is_refused(lbg, size):
    with pytest.raises(ValueError, match=rf"size.*\b1\b.*\b{size}\b"):
        lbg.EvklDistance(1.0, 2.0, size)


# ---------------------------------------------------------------- RandomInitPoint

def simulated_draws(num, ncls):
    """Row indices by the drawing rule: rand() % num, drawn again while already taken."""
    drawn = []
    while len(drawn) < ncls:
        n = c_rand() % num
        if n not in drawn:
            drawn.append(n)
    return drawn


@pytest.mark.parametrize("num, ncls", [(10, 10), (10, 1), (50, 7), (5, 3), (3, 3)])
def test_random_init_point_follows_the_drawing_rule(lbg, num, ncls):
    rows = ramp(num, 3)
    seed_rand(12345 + num)
    order = simulated_draws(num, ncls)
    next_after = c_rand()
    seed_rand(12345 + num)
    m = lbg.RandomInitPoint(rows, ncls)
    assert c_rand() == next_after  # every draw, rejected ones included, advanced the generator
    assert m.Mean == [rows[i] for i in order]
    assert (m.Flag, m.Cls, m.indexCmp, m.indexCls, m.maxVar) == (False, 0, 0, 0, 0.0)
    assert m.Var == m.lnVar == m.lnGaussPrb == []


def test_random_init_point_with_all_rows_returns_each_once(lbg):
    rows = ramp(20)
    m = lbg.RandomInitPoint(rows, 20)
    assert sorted(m.Mean) == sorted(rows)


def test_random_init_point_distinct_by_index_not_value(lbg):
    assert lbg.RandomInitPoint([[4.0, 5.0], [4.0, 5.0]], 2).Mean == [[4.0, 5.0], [4.0, 5.0]]


def test_random_init_point_copies_longer_rows_whole(lbg):
    m = lbg.RandomInitPoint([[1.0, 2.0], [3.0, 4.0, 5.0]], 2)
    assert sorted(m.Mean) == [[1.0, 2.0], [3.0, 4.0, 5.0]]


def test_random_init_point_first_calls_repeat_in_fresh_processes():
    code = (
        "import kovenda\n"
        "t = kovenda.TLindeBuzoGray()\n"
        "data = [[float(i), float(i * i % 13)] for i in range(200)]\n"
        "print(repr([t.RandomInitPoint(data, 6).Mean for _ in range(2)]))\n"
    )
    first, second = run_python(code), run_python(code)
    assert first == second
    calls = ast.literal_eval(first)
    assert calls[0] != calls[1]  # the shared generator moves on between calls


def test_random_init_point_result_feeds_k_means(lbg, two_blobs):
    rows, _ = two_blobs
    m = lbg.RandomInitPoint(rows, 2)
    with pytest.raises(ValueError, match="Cls"):
        lbg.K_MeanGeneral(rows, m)  # Cls is still 0
    m.Cls = 2
    out = lbg.K_MeanGeneral(rows, m)
    assert out.Flag is False and 1 <= out.Cls <= 2
    assert_model_fits(out, 2, out.Cls)


@pytest.mark.parametrize("rows, ncls, pattern", [
    ([[1.0], [2.0], [3.0]], 0, r"NCls"),
    ([[1.0], [2.0], [3.0]], 4, r"NCls.*\b4\b.*\b3\b"),
    ([], 1, r"(?i)no rows|empty"),
    ([[1.0], [2.0], [3.0]], -1, r"NCls|negative"),
    ([[1.0], [2.0], [3.0]], -2**31, r"NCls|negative"),
])
def test_random_init_point_out_of_range(lbg, rows, ncls, pattern):
    with pytest.raises(ValueError, match=pattern):
        lbg.RandomInitPoint(rows, ncls)


# ---------------------------------------------------------------- LindeBuzoGray_N

@pytest.mark.parametrize("num, ncls, built", [
    (0, 1, False),
    (11, 1, False),
    (12, 1, True),
    (23, 2, False),
    (24, 2, True),
    (35, 3, False),
    (36, 3, True),
    (5, 6, False),
    (30, 0, False),
    (30, -1, False),
    (30, -40, False),
    (30, -2**31, False),
])
def test_reliability_test(lbg, capfd, num, ncls, built):
    m = lbg.LindeBuzoGray_N(ramp(num), ncls)
    out = capfd.readouterr().out
    assert m.Flag is built
    if built:
        assert out == ""
        assert ncls <= m.Cls <= ncls + 1
    else:
        assert out == REFUSAL
        assert_empty_refusal(m)


def test_refusal_lines_bypass_sys_stdout(lbg, capfd):
    import contextlib
    import io

    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        lbg.LindeBuzoGray_N(ramp(5), 1)
    assert buf.getvalue() == ""
    assert capfd.readouterr().out == REFUSAL


def test_one_cluster_is_the_data_mean(lbg):
    rows = [[float(i), 0.5 * i * i, -3.0, 1.0 / (i + 1)] for i in range(12)]
    m = lbg.LindeBuzoGray_N(rows, 1)
    assert (m.Flag, m.Cls) == (True, 1)
    assert m.Mean == [column_means(rows)]
    assert m.Var == m.lnVar == m.lnGaussPrb == []
    assert (m.indexCmp, m.indexCls, m.maxVar) == (0, 0, 0.0)


def test_rows_of_length_zero(lbg):
    m = lbg.LindeBuzoGray_N([[]] * 24, 1)
    assert (m.Flag, m.Cls, m.Mean) == (True, 1, [[]])
    with pytest.raises(ValueError, match=r"(?i)dimension|values"):
        lbg.LindeBuzoGray_N([[]] * 24, 2)


def test_two_clusters_find_the_two_blobs(lbg, two_blobs):
    rows, (low, high) = two_blobs
    m = lbg.LindeBuzoGray_N(rows, 2)
    assert m.Flag is True
    assert_model_fits(m, 2, 2)
    # Centroid 0 is the copy of the mean moved up along the widest dimension: it ends on the high blob.
    assert m.Mean[0] == pytest.approx(column_means(high), rel=1e-12)
    assert m.Mean[1] == pytest.approx(column_means(low), rel=1e-12)
    assert m.Var[0] == pytest.approx(column_sds(high), rel=1e-9)
    assert m.Var[1] == pytest.approx(column_sds(low), rel=1e-9)
    assert m.lnGaussPrb == pytest.approx([math.log(0.5)] * 2)
    sds = m.Var[0] + m.Var[1]
    widest = max(range(4), key=lambda i: (sds[i], -i))
    assert (m.indexCls, m.indexCmp) == divmod(widest, 2)
    assert m.maxVar == pytest.approx(math.sqrt(sds[widest]))


@pytest.mark.parametrize("ncls", [3, 4, 5, 7])
def test_codebook_sizes(lbg, ncls):
    rows, _ = blobs(centres=((0, 0, 0), (8, 0, 0), (0, 8, 0), (0, 0, 8)), per_blob=30, seed=3)
    m = lbg.LindeBuzoGray_N(rows, ncls)
    assert m.Flag is True
    assert m.Cls in (ncls, ncls + 1)
    assert_model_fits(m, 3, m.Cls)


@pytest.mark.parametrize("rows, ncls, cls, means, weights", [
    # every row equal: the split copies coincide, win no rows and are dropped again and again
    ([[2.0, 3.0]] * 40, 2, 1, [[2.0, 3.0]], [0.0]),
    # two distinct rows cannot give four clusters
    ([[0.0, 0.0], [1.0, 1.0]] * 24, 4, 2, [[0.0, 0.0], [1.0, 1.0]], [math.log(0.5)] * 2),
])
def test_growth_without_progress_returns(rows, ncls, cls, means, weights):
    code = (
        "import kovenda\n"
        f"m = kovenda.TLindeBuzoGray().LindeBuzoGray_N({rows!r}, {ncls})\n"
        "print(repr((m.Flag, m.Cls, m.Mean, m.Var, m.lnGaussPrb)))\n"
    )
    out = run_python(code)
    assert out.count("\n") == 1  # nothing printed but our own line
    flag, got_cls, got_means, got_sds, got_weights = ast.literal_eval(out)
    assert flag is False
    assert got_cls == cls < ncls
    assert sorted(got_means) == means
    assert got_sds == [[0.0, 0.0]] * cls
    assert got_weights == pytest.approx(weights)


def test_object_keeps_nothing_between_calls(lbg, two_blobs):
    rows, _ = two_blobs
    other, _ = blobs(centres=((5.0, -5.0), (-5.0, 5.0), (0.0, 0.0)), seed=11)
    first = snapshot(lbg.LindeBuzoGray_N(rows, 2))
    lbg.LindeBuzoGray_N(other, 3)
    assert snapshot(lbg.LindeBuzoGray_N(rows, 2)) == first
    assert snapshot(kovenda.TLindeBuzoGray().LindeBuzoGray_N(rows, 2)) == first


# ---------------------------------------------------------------- K_MeanGeneral

def test_k_means_one_centroid_moves_to_the_data_mean(lbg, two_blobs):
    rows, _ = two_blobs
    init = make_model(Cls=1, Mean=[[100.0, -100.0]])
    m = lbg.K_MeanGeneral(rows, init)
    assert m.Flag is False
    assert_model_fits(m, 2, 1)
    assert m.Mean[0] == pytest.approx(column_means(rows), rel=1e-12)
    assert m.Var[0] == pytest.approx(column_sds(rows), rel=1e-9)
    assert m.lnGaussPrb == [0.0]
    widest = 0 if m.Var[0][0] >= m.Var[0][1] else 1
    assert (m.indexCls, m.indexCmp) == (0, widest)
    assert m.maxVar == pytest.approx(math.sqrt(m.Var[0][widest]))  # square root of a standard deviation


def test_k_means_two_blobs_keep_the_input_order(lbg, two_blobs):
    rows, (low, high) = two_blobs
    m = lbg.K_MeanGeneral(rows, make_model(Cls=2, Mean=[[9.0, 9.0], [1.0, 1.0]]))
    assert_model_fits(m, 2, 2)
    assert m.Mean[0] == pytest.approx(column_means(high), rel=1e-12)
    assert m.Mean[1] == pytest.approx(column_means(low), rel=1e-12)
    assert m.Var == [pytest.approx(column_sds(high), rel=1e-9), pytest.approx(column_sds(low), rel=1e-9)]
    assert m.lnGaussPrb == pytest.approx([math.log(0.5)] * 2)


def test_k_means_reads_only_cls_and_the_first_cls_rows_of_mean(lbg, two_blobs):
    rows, _ = two_blobs
    plain = lbg.K_MeanGeneral(rows, make_model(Cls=2, Mean=[[9.0, 9.0], [1.0, 1.0]]))
    busy = make_model(Flag=True, Cls=2, indexCmp=5, indexCls=-3, maxVar=7.0, lnGaussPrb=[1.0],
                      Mean=[[9.0, 9.0, 123.0], [1.0, 1.0], [50.0, 50.0]], Var=[[0.0]], lnVar=[[1.0, 2.0]])
    assert snapshot(lbg.K_MeanGeneral(rows, busy)) == snapshot(plain)


def test_k_means_leaves_the_model_argument_unchanged(lbg, two_blobs):
    rows, _ = two_blobs
    init = make_model(Flag=True, Cls=2, Mean=[[9.0, 9.0], [1.0, 1.0]], Var=[[1.0, 1.0]] * 2,
                      lnVar=[[0.0, 0.0]] * 2, lnGaussPrb=[-0.5, -1.0], maxVar=2.0, indexCmp=1, indexCls=1)
    before = snapshot(init)
    lbg.K_MeanGeneral(rows, init)
    assert snapshot(init) == before


NAN = float("nan")


@pytest.mark.parametrize("rows, model, pattern", [
    ([], dict(Cls=1, Mean=[[0.0, 0.0]]), r"(?i)no rows|empty"),
    ([[1.0, 2.0]] * 4, dict(Cls=0, Mean=[[0.0, 0.0]]), r"\bCls\b"),
    ([[1.0, 2.0]] * 4, dict(Cls=-1, Mean=[[0.0, 0.0]]), r"\bCls\b"),
    ([[1.0, 2.0]] * 4, dict(Cls=2, Mean=[[0.0, 0.0]]), r"\bMean\b.*\b1\b.*\b2\b"),
    ([[1.0, 2.0]] * 4, dict(Cls=2, Mean=[[0.0, 0.0], [1.0]]), r"\bMean\b.*\brow 1\b"),
    ([[NAN, 2.0], [1.0, 2.0]], dict(Cls=1, Mean=[[0.0, 0.0]]), r"\brow 0\b"),
    ([[1e11, 2.0], [1.0, 2.0]], dict(Cls=1, Mean=[[0.0, 0.0]]), r"\brow 0\b"),
    ([[1.0, 2.0], [3.0, 4.0]], dict(Cls=1, Mean=[[NAN, 0.0]]), r"\brow 0\b"),
])
def test_k_means_out_of_range(lbg, rows, model, pattern):
    with pytest.raises(ValueError, match=pattern):
        lbg.K_MeanGeneral(rows, make_model(**model))

