"""src/Pybind11Private.h, the binding's only code past pybind11's public API: kovenda keeps pybind11's
internals to itself and guards its own base type, and another pybind11 module imported alongside keeps
pybind11's behaviour. (A CTest test shows that the header stops the build under another pybind11.)"""
import pytest

from helpers import run_python

CHECK = """
import pickle
ORDER
base = type(kovenda.RArg()).__mro__[1]
other_base = type(pybind11_neighbour.Counter()).__mro__[1]
print(base is not other_base)
# The neighbour's base type still allocates for its class (pybind11's behaviour), and __init__ then
# makes the object; its pickling constructs through __setstate__ as pybind11 does.
c = other_base.__new__(pybind11_neighbour.Counter)
c.__init__()
c.Value = 9
print(type(c).__name__, c.Value, pickle.loads(pickle.dumps(c)).Value)
# kovenda's base type refuses, in the same process.
try:
    base.__new__(kovenda.RArg)
except TypeError as e:
    print("only the base" in str(e))
"""


@pytest.mark.parametrize("order", ["import kovenda, pybind11_neighbour", "import pybind11_neighbour, kovenda"],
                         ids=["kovenda first", "the other module first"])
def test_another_pybind11_module_keeps_its_behaviour(order):
    assert run_python(CHECK.replace("ORDER", order)).split() == ["True", "Counter", "9", "9", "True"]
