// The Python module kovenda: the two records and the two tools, registered in that order.
#include <pybind11/pybind11.h>

#include "GaussianMixture.h"
#include "LindeBuzoGray.h"
#include "PyConversions.h"

namespace py = pybind11;

namespace {

// An instance is made whole by its type's own __new__. pybind11 leaves making the native object to
// __init__, and `Type.__new__(Type)` alone gave an instance whose native object pybind11 then
// allocated as raw memory on first use: its attributes and methods read and wrote an uninitialised
// record (vectors of garbage). With a __new__ of the class's own, the inherited one of pybind11's base
// refuses such a call (TypeError "... is not safe, use ....__new__()"), and the class's __new__ runs
// the class's __init__ itself: with the arguments given when the class itself is called (so that
// wrong arguments raise pybind11's TypeError as before), with none for a Python subclass, whose own
// __init__ follows. pybind11 ignores an __init__ on an instance already made, so the one that the
// type call runs next changes nothing.
template <typename Class>
void MakeWholeInNew(py::handle cls) {
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    static newfunc base_new = type->tp_new;
    static PyObject* init = PyObject_GetAttrString(cls.ptr(), "__init__");  // kept for the process
    if (!init) throw py::error_already_set();
    type->tp_new = [](PyTypeObject* t, PyObject* args, PyObject* kwargs) -> PyObject* {
        PyObject* self = base_new(t, args, kwargs);
        if (!self) return nullptr;
        const bool own = t == type && args;
        const Py_ssize_t n = own ? PyTuple_GET_SIZE(args) : 0;
        PyObject* call = PyTuple_New(n + 1);
        if (!call) {
            Py_DECREF(self);
            return nullptr;
        }
        Py_INCREF(self);
        PyTuple_SET_ITEM(call, 0, self);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* a = PyTuple_GET_ITEM(args, i);
            Py_INCREF(a);
            PyTuple_SET_ITEM(call, i + 1, a);
        }
        PyObject* done = PyObject_Call(init, call, t == type ? kwargs : nullptr);
        Py_DECREF(call);
        if (!done) {
            Py_DECREF(self);
            return nullptr;
        }
        Py_DECREF(done);
        return self;
    };
}

}  // namespace

PYBIND11_MODULE(kovenda, m) {
    py::class_<RArg>(m, "RArg")
        .def(py::init<>())
        .def_readwrite("indexCmp", &RArg::indexCmp)
        .def_readwrite("indexCls", &RArg::indexCls)
        .def_readwrite("maxVar", &RArg::maxVar)
        .def_readwrite("Mean", &RArg::Mean)
        .def_readwrite("Var", &RArg::Var);

    py::class_<RModelStage>(m, "RModelStage")
        .def(py::init<>())
        .def_readwrite("Flag", &RModelStage::Flag)
        .def_readwrite("Cls", &RModelStage::Cls)
        .def_readwrite("indexCmp", &RModelStage::indexCmp)
        .def_readwrite("indexCls", &RModelStage::indexCls)
        .def_readwrite("maxVar", &RModelStage::maxVar)
        .def_readwrite("lnGaussPrb", &RModelStage::lnGaussPrb)
        .def_readwrite("Mean", &RModelStage::Mean)
        .def_readwrite("Var", &RModelStage::Var)
        .def_readwrite("lnVar", &RModelStage::lnVar);

    py::class_<TLindeBuzoGray>(m, "TLindeBuzoGray")
        .def(py::init<>())
        .def("EvklDistance",
             [](TLindeBuzoGray& self, double Point1, double Point2, int size) {
                 // Each point crosses the boundary as one value, so it has one coordinate.
                 if (size > 1)
                     throw py::value_error("EvklDistance: each point holds one coordinate; size must be at most 1, got " +
                                           std::to_string(size));
                 return self.EvklDistance(&Point1, &Point2, size);
             })
        .def("RandomInitPoint", &TLindeBuzoGray::RandomInitPoint)
        .def("LindeBuzoGray_N", &TLindeBuzoGray::LindeBuzoGray_N)
        .def("K_MeanGeneral", &TLindeBuzoGray::K_MeanGeneral);

    py::class_<TGaussianMixture>(m, "TGaussianMixture")
        .def(py::init<>())
        .def("EM_Alg", &TGaussianMixture::EM_Alg)
        .def("Likelihood", &TGaussianMixture::Likelihood);

    MakeWholeInNew<RArg>(m.attr("RArg"));
    MakeWholeInNew<RModelStage>(m.attr("RModelStage"));
    MakeWholeInNew<TLindeBuzoGray>(m.attr("TLindeBuzoGray"));
    MakeWholeInNew<TGaussianMixture>(m.attr("TGaussianMixture"));
}
