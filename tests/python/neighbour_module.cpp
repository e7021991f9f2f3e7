// pybind11_neighbour: another pybind11 module, built as pybind11 builds any module, for the tests that
// show kovenda leaves other pybind11 modules as they are.
#include <pybind11/pybind11.h>

namespace py = pybind11;

struct Counter {
    int Value = 7;
};

PYBIND11_MODULE(pybind11_neighbour, m) {
    py::class_<Counter>(m, "Counter")
        .def(py::init<>())
        .def_readwrite("Value", &Counter::Value)
        .def(py::pickle([](const Counter& c) { return py::make_tuple(c.Value); },
                        [](const py::tuple& t) {
                            Counter c;
                            c.Value = t[0].cast<int>();
                            return c;
                        }));
}
