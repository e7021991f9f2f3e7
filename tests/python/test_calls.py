"""How the methods take their arguments: positional only, strict counts, a real model, and nothing run on refusal."""
import pytest

import kovenda
from helpers import make_model, ramp

DATA = ramp(30)


def _model():
    return make_model(Cls=1, Mean=[[0.0, 0.0]], Var=[[1.0, 1.0]], lnVar=[[0.0, 0.0]], lnGaussPrb=[0.0])


Q, G = kovenda.TLindeBuzoGray, kovenda.TGaussianMixture

# (class, method, arguments) — every call here is refused before anything runs.
REFUSED_CALLS = [
    # counts are integers that fit 32 signed bits, never floats or strings
    (Q, "LindeBuzoGray_N", lambda: (DATA, 2.0)),
    (Q, "LindeBuzoGray_N", lambda: (DATA, 2**31)),
    (Q, "LindeBuzoGray_N", lambda: (DATA, "2")),
    (Q, "RandomInitPoint", lambda: (DATA, 1.0)),
    (G, "EM_Alg", lambda: (DATA, 2.0)),
    (G, "EM_Alg", lambda: (DATA, -2**31 - 1)),
    (Q, "EvklDistance", lambda: (1.0, 2.0, 1.0)),
    (Q, "EvklDistance", lambda: ("1", 2.0, 1)),
    # the model must be an RModelStage
    (Q, "K_MeanGeneral", lambda: (DATA, None)),
    (Q, "K_MeanGeneral", lambda: (DATA, kovenda.RArg())),
    (G, "Likelihood", lambda: (DATA, None)),
    (G, "Likelihood", lambda: (DATA, {"Cls": 1})),
    # the data must be a sequence of sequences of numbers
    (Q, "LindeBuzoGray_N", lambda: ("abc", 1)),
    (G, "EM_Alg", lambda: ("abc", 1)),
    (G, "Likelihood", lambda: ("abc", _model())),
    (Q, "K_MeanGeneral", lambda: (None, _model())),
    # wrong number of arguments
    (Q, "LindeBuzoGray_N", lambda: (DATA,)),
    (G, "Likelihood", lambda: (DATA, _model(), 1)),
]


@pytest.mark.parametrize("cls, method, args", REFUSED_CALLS)
def test_refused_call_raises_type_error_and_prints_nothing(capfd, cls, method, args):
    with pytest.raises(TypeError, match=rf"{method}\(\): incompatible function arguments"):
        getattr(cls(), method)(*args())
    assert capfd.readouterr().out == ""


KEYWORD_CALLS = [
    (Q, "EvklDistance", (1.0, 2.0), {"size": 1}),
    (Q, "EvklDistance", (1.0, 2.0), {"arg2": 1}),
    (Q, "RandomInitPoint", (DATA,), {"NCls": 1}),
    (Q, "LindeBuzoGray_N", (), {"SeqCoff": DATA, "NCls": 1}),
    (Q, "LindeBuzoGray_N", (DATA,), {"arg1": 1}),
    (Q, "K_MeanGeneral", (DATA,), {"InitMdl": _model()}),
    (G, "EM_Alg", (DATA,), {"NCls": 2}),
    (G, "EM_Alg", (), {"arg0": DATA, "arg1": 2}),
    (G, "Likelihood", (DATA,), {"rms": _model()}),
]


@pytest.mark.parametrize("cls, method, args, kwargs", KEYWORD_CALLS)
def test_keyword_arguments_are_refused(capfd, cls, method, args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(cls(), method)(*args, **kwargs)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("cls, other, method, args", [
    (Q, G, "EvklDistance", (1.0, 2.0, 1)),
    (G, Q, "Likelihood", (DATA, _model())),
])
def test_self_must_be_the_owning_class(cls, other, method, args):
    with pytest.raises(TypeError):
        getattr(cls, method)(other(), *args)


def test_counts_accept_bool_and_index_objects(lbg):
    class Two:
        def __index__(self):
            return 2

    assert lbg.LindeBuzoGray_N(DATA, True).Cls == 1
    assert lbg.LindeBuzoGray_N(DATA, Two()).Flag is True
    assert lbg.EvklDistance(3, 1, True) == 2.0
