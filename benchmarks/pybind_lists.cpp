// pybind11's own conversion of a list of lists of floats (pybind11/stl.h), with nothing else
// done: the yardstick that the module's conversion of list data is measured against.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

PYBIND11_MODULE(kovenda_pylists, m) {
    m.def("rows", [](const std::vector<std::vector<double>>& data) { return data.size(); });
}
