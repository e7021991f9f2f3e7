"""The record classes RArg and RModelStage: defaults, conversions on write, copies on read."""
import copy
import fractions
import math
import pickle
import re

import numpy as np
import pytest

import kovenda
from helpers import ARG_FIELDS, MODEL_FIELDS, bits, from_bits, make_arg, make_model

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
    with pytest.raises(TypeError, match="incompatible") as info:
        setattr(r, attr, value)
    assert getattr(r, attr) == preset
    # One line that names the field.
    message = str(info.value)
    assert message.startswith(f"{cls.__name__}.{attr}: incompatible function arguments: {attr}") and "\n" not in message


@pytest.mark.parametrize("attr, value, message", [
    ("Cls", 2.0, "RModelStage.Cls: incompatible function arguments: Cls must be an int, got a float (2.0)"),
    ("Cls", 2**31, "RModelStage.Cls: incompatible function arguments: Cls is out of the int range "
                   "(-2147483648 to 2147483647): got 2147483648"),
    ("Mean", "ab", "RModelStage.Mean: incompatible function arguments: Mean must be a sequence of sequences of "
                   "numbers, got a str ('ab')"),
    ("Mean", [[1.0, None]], "RModelStage.Mean: incompatible function arguments: Mean row 0, item 1, is None, "
                            "not a number"),
    ("lnGaussPrb", [0.5, "x"], "RModelStage.lnGaussPrb: incompatible function arguments: lnGaussPrb, item 1, is "
                               "a str ('x'), not a number"),
    ("Flag", "x", "RModelStage.Flag: incompatible function arguments: Flag must be a bool (True, False, None or a "
                  "number), got a str ('x')"),
], ids=["float as int", "int beyond 32 bits", "str as rows", "None in a row", "str in a list", "str as bool"])
def test_refused_write_says_what_the_field_got(attr, value, message):
    with pytest.raises(TypeError) as info:
        setattr(R(), attr, value)
    assert str(info.value) == message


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


# ---------------------------------------------------------------- pickling and copying

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
QUIET_NAN, NEG_NAN, SIGNALLING_NAN = from_bits(0x7FF8000000001234), from_bits(0xFFF8000000000001), from_bits(0x7FF0000000000001)
EDGE = [QUIET_NAN, NEG_NAN, SIGNALLING_NAN, -0.0, 0.0, math.inf, -math.inf, 5e-324, -1.7976931348623157e308]

# Records whose every field must come back bit for bit: defaults, edge values, empty and ragged lists.
RECORDS = {
    "fresh model": R(),
    "fresh arg": A(),
    "model of edge values": make_model(Flag=True, Cls=-2**31, indexCmp=2**31 - 1, indexCls=-1, maxVar=QUIET_NAN,
                                       lnGaussPrb=EDGE, Mean=[EDGE, [], [1.0]], Var=[[], []], lnVar=[[NEG_NAN]]),
    "model with more rows than Cls": make_model(Cls=1, Mean=[[1.0, 2.0], [3.0]], Var=[[-0.0]], lnVar=[]),
    "model with maxVar -0.0": make_model(maxVar=-0.0, lnGaussPrb=[-0.0]),
    "arg of edge values": make_arg(indexCmp=-7, indexCls=2**31 - 1, maxVar=-0.0, Mean=EDGE, Var=[]),
}
COPIES = {f"pickle protocol {p}": (lambda r, p=p: pickle.loads(pickle.dumps(r, p))) for p in PROTOCOLS}
COPIES.update({"copy.copy": copy.copy, "copy.deepcopy": copy.deepcopy})


@pytest.mark.parametrize("how", COPIES.values(), ids=COPIES.keys())
@pytest.mark.parametrize("record", RECORDS.values(), ids=RECORDS.keys())
def test_round_trip_is_bit_for_bit(record, how):
    before = bits(record)
    twin = how(record)
    assert type(twin) is type(record) and twin is not record
    assert bits(twin) == before
    assert bits(record) == before


def test_copies_are_independent():
    original = make_model(Cls=1, Mean=[[1.0]])
    twin = copy.deepcopy(original)
    twin.Mean = [[2.0]]
    twin.Cls = 5
    assert (original.Cls, original.Mean) == (1, [[1.0]])


def test_copied_models_compute_as_the_original(two_blobs):
    rows, _ = two_blobs
    gm = kovenda.TGaussianMixture()
    model = gm.EM_Alg(rows, 2)
    assert model.Cls == 2
    twin = pickle.loads(pickle.dumps(model, 0))
    assert gm.Likelihood(rows, twin) == gm.Likelihood(rows, model)


@pytest.mark.parametrize("cls, size", [(R, 10), (A, 6)])
def test_state_is_versioned(cls, size):
    state = cls().__getstate__()
    assert isinstance(state, tuple) and len(state) == size and state[0] == 1


_GOOD = R().__getstate__()


def _model_state(**changes):
    names = ["format", "Flag", "Cls", "indexCmp", "indexCls", "maxVar", "lnGaussPrb", "Mean", "Var", "lnVar"]
    state = dict(zip(names, _GOOD))
    state.update(changes)
    return tuple(state.values())


# (record class, state, exception, message fragment): each refused, and the record left as it was.
MALFORMED = [
    (R, None, TypeError, "must be a tuple"),
    (R, [1, False, 0, 0, 0, bytes(8), b"", (), (), ()], TypeError, "must be a tuple"),
    (R, (), ValueError, "empty"),
    (R, (2,) + _GOOD[1:], ValueError, "format 2"),
    (R, (0,) + _GOOD[1:], ValueError, "format 0"),
    (R, (-1,) + _GOOD[1:], ValueError, "format -1"),
    (R, (1.0,) + _GOOD[1:], TypeError, "format number must be an int"),
    (R, (True,) + _GOOD[1:], TypeError, "format number must be an int"),
    (R, _GOOD[:-1], ValueError, "holds 10 items, got 9"),
    (R, _GOOD + ((),), ValueError, "holds 10 items, got 11"),
    (R, _model_state(Flag=1), TypeError, "Flag must be a bool"),
    (R, _model_state(Cls=2.0), TypeError, "Cls must be an int"),
    (R, _model_state(Cls=2**31), ValueError, "Cls does not fit"),
    (R, _model_state(indexCmp=-2**31 - 1), ValueError, "indexCmp does not fit"),
    (R, _model_state(maxVar=1.5), TypeError, "maxVar must be bytes"),
    (R, _model_state(maxVar=bytes(16)), ValueError, "exactly one"),
    (R, _model_state(maxVar=b""), ValueError, "exactly one"),
    (R, _model_state(lnGaussPrb=bytes(7)), ValueError, "whole number of 8-byte values"),
    (R, _model_state(lnGaussPrb=bytearray(8)), TypeError, "lnGaussPrb must be bytes"),
    (R, _model_state(lnGaussPrb=[0.5]), TypeError, "lnGaussPrb must be bytes"),
    (R, _model_state(Mean=[bytes(8)]), TypeError, "Mean must be a tuple"),
    (R, _model_state(Mean=(bytes(8), bytes(3))), ValueError, "whole number"),
    (R, _model_state(Var=(bytes(8), None)), TypeError, "Var must be bytes"),
    (R, _model_state(lnVar=b""), TypeError, "lnVar must be a tuple"),
    (A, _GOOD, ValueError, "holds 6 items, got 10"),
    (A, (1, 0, 0, bytes(8), b"", 5), TypeError, "Var must be bytes"),
    (A, (1, 0, "0", bytes(8), b"", b""), TypeError, "indexCls must be an int"),
]


@pytest.mark.parametrize("cls, state, error, fragment", MALFORMED)
def test_malformed_state_is_refused_and_changes_nothing(cls, state, error, fragment):
    r = cls()
    r.indexCmp = 3
    r.Mean = [[1.5]] if cls is R else [1.5]
    before = bits(r)
    with pytest.raises(error, match=re.escape(fragment)):
        r.__setstate__(state)
    assert bits(r) == before


@pytest.mark.parametrize("cls", [kovenda.TLindeBuzoGray, kovenda.TGaussianMixture])
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_tools_do_not_pickle(cls, protocol):
    # Their native objects hold no state worth keeping; protocols 0 and 1 once aborted the process here.
    with pytest.raises(TypeError):
        pickle.dumps(cls(), protocol)


@pytest.mark.parametrize("make", [lambda base: base(), lambda base: base.__new__(base),
                                  lambda base: base.__new__(R), lambda base: type("Sub", (base,), {})()],
                         ids=["the base called", "its __new__", "its __new__ for a class", "a subclass of it"])
def test_the_base_type_makes_nothing(make):
    base = type(R()).__mro__[1]
    with pytest.raises(TypeError, match="only the base"):
        make(base)


@pytest.mark.parametrize("cls, use", [
    (R, lambda r: (r.Mean, r.Cls, repr(r))), (A, lambda r: (r.Mean, r.Var, repr(r))),
    (kovenda.TLindeBuzoGray, lambda t: t.EvklDistance(3.0, 1.5, 1)),
    (kovenda.TGaussianMixture, lambda t: t.EM_Alg([[float(i), float(i % 3)] for i in range(24)], 2).Cls),
], ids=["RModelStage", "RArg", "TLindeBuzoGray", "TGaussianMixture"])
def test_new_alone_gives_a_whole_object(cls, use):
    made = cls.__new__(cls)
    assert type(made) is cls and use(made) == use(cls())


@pytest.mark.parametrize("record, text", [
    (R(), "RModelStage(Flag=False, Cls=0, dim=0)"),
    (make_model(Flag=True, Cls=16, Mean=[[0.0] * 13, [1.0]]), "RModelStage(Flag=True, Cls=16, dim=13)"),
    (A(), "RArg(indexCmp=0, indexCls=0, maxVar=0.0, dim=0)"),
    (make_arg(indexCmp=2, indexCls=1, maxVar=0.25, Mean=[1.0, 2.0, 3.0]), "RArg(indexCmp=2, indexCls=1, maxVar=0.25, dim=3)"),
], ids=["fresh model", "model", "fresh arg", "arg"])
def test_repr_is_a_one_line_summary(record, text):
    assert repr(record) == text
