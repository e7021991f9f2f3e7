// The two records, RArg and RModelStage: fields whose setters convert inside, pickling and copying
// bit for bit, their repr.
#include "Binding.h"

#include <type_traits>

namespace kovenda_bind {

namespace {

// A read/write field whose setter converts inside, so that a refused value names the field.
template <typename Record, typename T>
void Field(py::class_<Record>& cls, const char* record, const char* name, T Record::*member, const char* doc) {
    // Joined once at registration, for example "RArg.maxVar", and captured by value in the setter.
    // name is captured as a bare pointer and must stay valid as long as the class does; the
    // callers pass string literals.
    const std::string where = std::string(record) + "." + name;
    // The lambda returns by value, so a list field reaches Python as a fresh copy. Appending to
    // record.Mean therefore changes nothing in the record; the whole list has to be assigned back.
    py::cpp_function get([member](const Record& r) { return r.*member; }, py::is_method(cls));
    py::cpp_function set(
        [member, where, name](Record& r, Arg<T> v) {
            // Branches that do not match T are discarded at compile time, since the converters
            // return different types. A T outside the four named ones falls to ToRows, which suits
            // the list-of-lists fields. The converter finishes before the assignment, so a refused
            // value leaves the field as it was.
            if constexpr (std::is_same_v<T, int>)
                r.*member = kovenda_conv::ToInt(v.Value, where, name);
            else if constexpr (std::is_same_v<T, double>)
                r.*member = kovenda_conv::ToDouble(v.Value, where, name);
            else if constexpr (std::is_same_v<T, bool>)
                r.*member = kovenda_conv::ToBool(v.Value, where, name);
            else if constexpr (std::is_same_v<T, std::vector<double>>)
                r.*member = kovenda_conv::ToList(v.Value, where, name);
            else
                r.*member = kovenda_conv::ToRows(v.Value, where, name);
        },
        py::is_method(cls));
    cls.def_property(name, get, set, doc);
}

// Pickling and copying of a record: __getstate__ gives state(self); __setstate__ sets every field from
// fromState(state), which refuses a malformed state before anything changes; __reduce__ gives
// (type(self), (), state), so that pickle and copy call the class and then __setstate__.
//
// pybind11 takes any function named __setstate__ for a constructor, which it skips on an instance
// already made (every instance here is whole from __new__): the setter is therefore made under the name
// set_state and stored as __setstate__, a plain method.
template <typename Record>
void AddPickling(py::class_<Record>& cls, py::tuple (*state)(const Record&), Record (*fromState)(py::handle),
                 const char* stateDoc) {
    cls.def("__getstate__", [state](const Record& self) { return state(self); }, stateDoc);
    cls.attr("__setstate__") = py::cpp_function(
        [fromState](Record& self, py::object s) { self = fromState(s); }, py::name("set_state"), py::is_method(cls),
        "Sets every field from a state made by __getstate__.\n"
        "\n"
        "Raises TypeError or ValueError, changing nothing, when the state is malformed or of an unknown\n"
        "format.");
    cls.def("__reduce__",
            [state](const Record& self) {
                // The Python object of `self` (already registered: found, not made), for its own type.
                const py::object obj = py::cast(self, py::return_value_policy::reference);
                // The type is taken from the object, not from cls, so an instance of a Python
                // subclass comes back as that subclass. The empty tuple means such a subclass must
                // be callable without arguments, and attributes it added are not part of the
                // state.
                return py::make_tuple(py::type::handle_of(obj), py::tuple(), state(self));
            },
            "(type(self), (), state): pickle and copy make a new record and call __setstate__.");
}

// Python's repr gives the shortest text that reads back as the same double; std::to_string would
// print 1e-7 as 0.000000.
std::string ReprFloat(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

// Defines the constructor first and ends with MakeWholeInNew, which picks up the __init__ that the
// constructor gave the class. The fields between them may stand in any order.
void RegisterRArg(py::module_& m) {
    py::class_<RArg> cls(m, "RArg",
                         "Split statistics of the quantiser: where the widest spread lies and, for the first split,\n"
                         "the data's mean and variance.\n"
                         "\n"
                         "RArg() makes a record with every number 0 and both lists empty. Every field can be read\n"
                         "and written; a list read is a new list. Records pickle and copy bit for bit.");
    cls.def(py::init<>());
    Field(cls, "RArg", "indexCmp", &RArg::indexCmp, "int: the dimension of the largest variance.");
    Field(cls, "RArg", "indexCls", &RArg::indexCls, "int: the cluster of the largest variance (0 for the whole data).");
    Field(cls, "RArg", "maxVar", &RArg::maxVar, "float: the square root of the largest variance.");
    Field(cls, "RArg", "Mean", &RArg::Mean, "list[float]: the per-dimension mean of the whole data set.");
    Field(cls, "RArg", "Var", &RArg::Var,
          "list[float]: the per-dimension variance of the whole data set (a variance, not a standard\n"
          "deviation).");
    // dim is the length of Mean alone; Var is not consulted, even if its length differs. A record
    // with indexCmp 2, indexCls 0, maxVar 1.5 and three means prints as RArg(indexCmp=2,
    // indexCls=0, maxVar=1.5, dim=3).
    cls.def("__repr__", [](const RArg& r) {
        return "RArg(indexCmp=" + std::to_string(r.indexCmp) + ", indexCls=" + std::to_string(r.indexCls) +
               ", maxVar=" + ReprFloat(r.maxVar) + ", dim=" + std::to_string(r.Mean.size()) + ")";
    });
    // The two functions must agree on the order and format of the tuple. A field added to RArg but
    // not to them would come back from pickle or copy with its default value.
    AddPickling(cls, kovenda_conv::ArgState, kovenda_conv::ArgFromState,
                "The record's state for pickle and copy: (format, indexCmp, indexCls, maxVar, Mean, Var),\n"
                "format 1, every float held as 8 little-endian bytes.");
    MakeWholeInNew(cls);
}

// Each setter converts one field on its own, so nothing here keeps Cls in step with the lists; a
// mismatch can stand until a call checks the model.
void RegisterRModelStage(py::module_& m) {
    py::class_<RModelStage> cls(m, "RModelStage",
                                "A codebook or a Gaussian mixture with diagonal covariances.\n"
                                "\n"
                                "The first Cls entries of lnGaussPrb, Mean, Var and lnVar form the model. RModelStage()\n"
                                "makes a record with Flag False, every number 0 and every list empty. Every field can be\n"
                                "read and written; a list read is a new list. Records pickle and copy bit for bit.");
    cls.def(py::init<>());
    const char* R = "RModelStage";
    Field(cls, R, "Flag", &RModelStage::Flag,
          "bool: True when LindeBuzoGray_N built the codebook it was asked for; False when it refused\n"
          "the data or its growth stalled, and in every other record.");
    Field(cls, R, "Cls", &RModelStage::Cls, "int: the number of clusters or components.");
    Field(cls, R, "indexCmp", &RModelStage::indexCmp,
          "int: the dimension of the largest per-cluster standard deviation of the last k-means step\n"
          "(-1: none above 0).");
    Field(cls, R, "indexCls", &RModelStage::indexCls,
          "int: the cluster holding that standard deviation, numbered as before that step's drops\n"
          "(-1: none).");
    Field(cls, R, "maxVar", &RModelStage::maxVar,
          "float: the square root of that largest standard deviation (0.0: none above 0).");
    Field(cls, R, "lnGaussPrb", &RModelStage::lnGaussPrb,
          "list[float]: the natural logarithm of each cluster's weight (its share of the rows, or its\n"
          "mixture weight).");
    Field(cls, R, "Mean", &RModelStage::Mean, "list[list[float]]: one row per cluster, the centroid or component mean.");
    Field(cls, R, "Var", &RModelStage::Var,
          "list[list[float]]: one row per cluster, the per-dimension standard deviations (not\n"
          "variances).");
    Field(cls, R, "lnVar", &RModelStage::lnVar,
          "list[list[float]]: one row per cluster, the natural logarithms of the matching Var entries.");
    // Cls is printed as stored while dim comes from row 0 of Mean, so a record from
    // RandomInitPoint shows Cls=0 beside a dim above 0. The empty test keeps Mean[0] from being
    // read when there is no row, and gives dim=0.
    cls.def("__repr__", [](const RModelStage& r) {
        return std::string("RModelStage(Flag=") + (r.Flag ? "True" : "False") + ", Cls=" + std::to_string(r.Cls) +
               ", dim=" + std::to_string(r.Mean.empty() ? 0 : r.Mean[0].size()) + ")";
    });
    AddPickling(cls, kovenda_conv::ModelState, kovenda_conv::ModelFromState,
                "The record's state for pickle and copy: (format, Flag, Cls, indexCmp, indexCls, maxVar,\n"
                "lnGaussPrb, Mean, Var, lnVar), format 1, every float held as 8 little-endian bytes and every\n"
                "list of lists as a tuple with one bytes object per row.");
    MakeWholeInNew(cls);
}

}  // namespace

// pybind11 must know RModelStage before a method returning one can hand its result to Python, and
// before such methods are defined if their generated signatures are to show the Python name.
void RegisterRecords(py::module_& m) {
    RegisterRArg(m);
    RegisterRModelStage(m);
}

}  // namespace kovenda_bind
