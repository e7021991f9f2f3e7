// The one place where the binding reaches past pybind11's public API, written for pybind11 2.10.
//
// Calling pybind11's base type of the classes (`type(kovenda.RArg()).__mro__[1]()`, or
// `base.__new__(kovenda.RArg)`) reaches pybind11's allocation directly: for the base itself it throws a
// C++ exception out of tp_new (the process aborts), and for a class it gives an instance over raw
// memory that no __init__ has made. No public API closes that door, so:
//
//   - the module keeps pybind11's internals to itself (PYBIND11_INTERNALS_KIND below): its base type
//     is its own, shared with no other pybind11 module, whose objects keep pybind11's behaviour;
//   - that base type's tp_new refuses every call with a TypeError (GuardBaseType); the module's
//     classes make their instances through a __new__ of their own, which allocates through the saved
//     original (NewInstance).
//
// Include this header before any other pybind11 header. Under another pybind11 version the build stops
// here: check these two pieces against that version first, then widen the range.
#pragma once

#if defined(PYBIND11_INTERNALS_VERSION) && !defined(KOVENDA_VERSION_CHECK_ONLY)
#error "Pybind11Private.h must be included before any pybind11 header"
#endif
#ifndef PYBIND11_INTERNALS_KIND
#define PYBIND11_INTERNALS_KIND "_kovenda"
#endif

#include <pybind11/detail/common.h>

#if PYBIND11_VERSION_HEX < 0x020A0000 || PYBIND11_VERSION_HEX >= 0x020B0000
#error "kovenda: src/Pybind11Private.h was written for pybind11 2.10; check its base-type guard against this pybind11, then widen the version range"
#endif

#include <pybind11/pybind11.h>

namespace kovenda_private {

namespace py = pybind11;

// pybind11's own tp_new of the base type, saved before the guard replaces it.
inline newfunc& BaseNew() {
    static newfunc original = nullptr;
    return original;
}

inline PyObject* RefuseBaseNew(PyTypeObject* t, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError,
                 "cannot create '%.200s' instances this way: pybind11's base type is only the base of the classes "
                 "of kovenda; call the class itself",
                 t->tp_name);
    return nullptr;
}

// Guards the base type of `cls` (a class of this module), once.
inline void GuardBaseType(py::handle cls) {
    PyTypeObject* base = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_base;
    if (base->tp_new == RefuseBaseNew) return;
    BaseNew() = base->tp_new;
    base->tp_new = RefuseBaseNew;
}

// A new instance of `cls` (a class of this module or a Python subclass of one) whose native object
// is not made yet: its __init__ must run next.
inline py::object NewInstance(py::handle cls) {
    PyObject* self = BaseNew()(reinterpret_cast<PyTypeObject*>(cls.ptr()), nullptr, nullptr);
    if (!self) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(self);
}

}  // namespace kovenda_private
