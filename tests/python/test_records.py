"""The record classes RArg and RModelStage: defaults, conversions on write, copies on read."""
import fractions
import pickle

import numpy as np
import pytest

import kovenda
from helpers import ARG_FIELDS, MODEL_FIELDS

R, A = kovenda.RModelStage, kovenda.RArg


@pytest.mark.parametrize("cls, defaults", [
    (R, dict(Flag=False, Cls=0, indexCmp=0, indexCls=0, maxVar=0.0, lnGaussPrb=[], Mean=[], Var=[], lnVar=[])),
    (A, dict(indexCmp=0, indexCls=0, maxVar=0.0, Mean=[], Var=[])),
], ids=["RModelStage", "RArg"])
def test_fresh_record_defaults(cls, defaults):
    r = cls()
    for name, value in defaults.items():
        got = getattr(r, name)
        assert got == value and type(got) is type(value), name


# (class, attribute, value written, value read back)
ACCEPTED = [
    (R, "Cls", True, 1),
    (R, "Cls", False, 0),
    (R, "Cls", -5, -5),
    (R, "Cls", 2**31 - 1, 2**31 - 1),
    (R, "Cls", -2**31, -2**31),
    (R, "Cls", np.int64(3), 3),
    (R, "indexCmp", -1, -1),
    (A, "indexCls", 4, 4),
    (R, "maxVar", 3, 3.0),
    (R, "maxVar", fractions.Fraction(1, 4), 0.25),
    (A, "maxVar", -2.5, -2.5),
    (R, "Flag", None, False),
    (R, "Flag", 2, True),
    (R, "Flag", 0, False),
    (R, "Flag", 0.5, True),
    (R, "Flag", 0.0, False),
    (R, "Flag", True, True),
    (R, "Mean", [[1, 2], [3]], [[1.0, 2.0], [3.0]]),
    (R, "Var", ((1,), (2.5, 3), ()), [[1.0], [2.5, 3.0], []]),
    (R, "lnVar", [], []),
    (R, "Mean", np.array([[1, 2], [3, 4]]), [[1.0, 2.0], [3.0, 4.0]]),
    (R, "lnGaussPrb", (0.5, -1), [0.5, -1.0]),
    (R, "lnGaussPrb", range(3), [0.0, 1.0, 2.0]),
    (A, "Mean", (1, 2.5), [1.0, 2.5]),
    (A, "Var", np.array([0.25, 4.0]), [0.25, 4.0]),
]


@pytest.mark.parametrize("cls, attr, value, expected", ACCEPTED)
def test_write_converts(cls, attr, value, expected):
    r = cls()
    setattr(r, attr, value)
    got = getattr(r, attr)
    assert got == expected and type(got) is type(expected)


# A valid value written first, so that a refused write can be seen to leave it in place.
PRESET = {"Cls": 7, "indexCmp": 7, "indexCls": 7, "maxVar": 1.5, "Flag": True,
          "lnGaussPrb": [1.5], "Mean": [[1.5]], "Var": [[1.5]], "lnVar": [[1.5]]}
ARG_PRESET = {"indexCmp": 7, "indexCls": 7, "maxVar": 1.5, "Mean": [1.5], "Var": [1.5]}

REFUSED = [
    (R, "Cls", 2.0),
    (R, "Cls", np.float64(2.0)),
    (R, "Cls", 2**31),
    (R, "Cls", -2**31 - 1),
    (R, "Cls", "1"),
    (R, "Cls", None),
    (A, "indexCls", 2.0),
    (R, "maxVar", "x"),
    (R, "maxVar", None),
    (R, "Flag", "x"),
    (R, "Flag", []),
    (R, "Mean", "ab"),
    (R, "Mean", b"ab"),
    (R, "Mean", (x for x in [])),
    (R, "Mean", [(x for x in [1.0])]),
    (R, "Mean", [1.0, 2.0]),
    (R, "Mean", ["ab"]),
    (R, "Mean", [b"ab"]),
    (R, "Mean", [[1.0, None]]),
    (R, "Var", [[1.0, "2"]]),
    (R, "lnGaussPrb", "ab"),
    (R, "lnGaussPrb", (x for x in [0.5])),
    (R, "lnGaussPrb", {0.5}),
    (R, "lnGaussPrb", [[0.5]]),
    (A, "Mean", [[1.0]]),
    (A, "Var", "ab"),
]


@pytest.mark.parametrize("cls, attr, value", REFUSED)
def test_write_refused_keeps_old_value(cls, attr, value):
    r = cls()
    preset = (PRESET if cls is R else ARG_PRESET)[attr]
    setattr(r, attr, preset)
    with pytest.raises(TypeError, match="incompatible"):
        setattr(r, attr, value)
    assert getattr(r, attr) == preset


@pytest.mark.parametrize("cls", [R, A])
def test_no_other_attributes(cls):
    r = cls()
    with pytest.raises(AttributeError):
        r.other = 1
    with pytest.raises(AttributeError):
        r.other  # noqa: B018


@pytest.mark.parametrize("attr", ["Mean", "Var", "lnVar"])
def test_list_of_lists_read_is_a_copy(attr):
    r = R()
    setattr(r, attr, [[1.0, 2.0], [3.0]])
    getattr(r, attr)[0][0] = 9.0
    getattr(r, attr).append([5.0])
    assert getattr(r, attr) == [[1.0, 2.0], [3.0]]
    assert getattr(r, attr) is not getattr(r, attr)
    m = getattr(r, attr)
    m[0][0] = 9.0
    setattr(r, attr, m)
    assert getattr(r, attr) == [[9.0, 2.0], [3.0]]


@pytest.mark.parametrize("cls, attr", [(R, "lnGaussPrb"), (A, "Mean"), (A, "Var")])
def test_list_read_is_a_copy(cls, attr):
    r = cls()
    setattr(r, attr, [1.0, 2.0])
    getattr(r, attr)[0] = 9.0
    assert getattr(r, attr) == [1.0, 2.0]
    v = getattr(r, attr)
    v[0] = 9.0
    setattr(r, attr, v)
    assert getattr(r, attr) == [9.0, 2.0]


def test_written_list_is_copied_in():
    r = R()
    rows = [[1.0, 2.0]]
    r.Mean = rows
    rows[0][0] = 9.0
    assert r.Mean == [[1.0, 2.0]]


def test_fields_are_independent():
    r = R()
    r.Mean = [[1.0], [2.0], [3.0]]
    assert r.Cls == 0
    r.Cls = 1
    assert r.Mean == [[1.0], [2.0], [3.0]]
    assert r.Var == [] and r.lnVar == [] and r.lnGaussPrb == []


# Two values for every field, each unlike every other, so that a write landing in the wrong field shows.
FIRST = {R: {"Flag": True, "Cls": 11, "indexCmp": 12, "indexCls": 13, "maxVar": 1.5, "lnGaussPrb": [-1.5],
             "Mean": [[2.5]], "Var": [[3.5]], "lnVar": [[4.5]]},
         A: {"indexCmp": 11, "indexCls": 12, "maxVar": 1.5, "Mean": [2.5], "Var": [3.5]}}
SECOND = {R: {"Flag": False, "Cls": 21, "indexCmp": 22, "indexCls": 23, "maxVar": -5.5, "lnGaussPrb": [-6.5, 0.0],
              "Mean": [[7.5, 1.0]], "Var": [[8.5], [1.0]], "lnVar": [[9.5, 1.0]]},
          A: {"indexCmp": 21, "indexCls": 22, "maxVar": -5.5, "Mean": [6.5, 1.0], "Var": [7.5, 1.0]}}


@pytest.mark.parametrize("cls, attr", [(R, f) for f in MODEL_FIELDS] + [(A, f) for f in ARG_FIELDS],
                         ids=[f"RModelStage.{f}" for f in MODEL_FIELDS] + [f"RArg.{f}" for f in ARG_FIELDS])
def test_writing_one_field_leaves_every_other(cls, attr):
    r = cls()
    for name, value in FIRST[cls].items():
        setattr(r, name, value)
    setattr(r, attr, SECOND[cls][attr])
    for name, value in FIRST[cls].items():
        assert getattr(r, name) == (SECOND[cls][attr] if name == attr else value), name


@pytest.mark.parametrize("cls", [R, A], ids=["RModelStage", "RArg"])
@pytest.mark.parametrize("calls_base", [True, False], ids=["calling the base __init__", "skipping it"])
def test_subclass_whose_init_takes_arguments(cls, calls_base):
    class Sub(cls):
        def __init__(self, index, scale=1.0):
            if calls_base:
                super().__init__()
            self.indexCls = index
            self.maxVar = scale
            self.note = "own"

    fresh = cls()
    others = [f for f in (MODEL_FIELDS if cls is R else ARG_FIELDS) if f not in ("indexCls", "maxVar")]
    for args, kwargs, index, scale in [((3,), {}, 3, 1.0), ((4, 0.5), {}, 4, 0.5), ((5,), {"scale": 2.5}, 5, 2.5)]:
        r = Sub(*args, **kwargs)
        assert isinstance(r, cls) and r.note == "own"
        assert (r.indexCls, r.maxVar) == (index, scale)
        for name in others:
            assert getattr(r, name) == getattr(fresh, name), name
        r.Mean = FIRST[cls]["Mean"]  # the native record is whole: a list goes in and comes back
        assert r.Mean == FIRST[cls]["Mean"]


def test_records_are_separate_objects():
    a, b = R(), R()
    a.Mean = [[1.0]]
    assert b.Mean == []
    assert a != R()  # no value equality: only identity


@pytest.mark.parametrize("cls", [R, A, kovenda.TLindeBuzoGray, kovenda.TGaussianMixture])
def test_no_pickling(cls):
    with pytest.raises(TypeError):
        pickle.dumps(cls())
