// The Python module kovenda: the two records and the two tools, registered in that order, then the
// additions. One registration function per class and one for the module-level additions.
//
// Arguments are converted inside the functions (PyConversions.h), so that a refused argument gives
// one sentence naming it and what it got. Pybind11Private.h holds the only code that reaches past
// pybind11's public API; it must come before every other pybind11 header.
#include "Pybind11Private.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "CodebookStatistics.h"
#include "GaussianMixture.h"
#include "LindeBuzoGray.h"
#include "Parallel.h"
#include "PyConversions.h"
#include "Stop.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

#ifndef KOVENDA_VERSION
#define KOVENDA_VERSION "0+unknown"
#endif

namespace py = pybind11;
using kovenda_conv::Arg;
using kovenda_conv::DataArg;
using kovenda_conv::TData;

namespace {

// ---------------------------------------------------------------- every class

// Instances are whole from the start: the class's own __new__ allocates the instance and runs the
// class's __init__ on it, with the arguments given when the class itself is called (so that wrong
// arguments raise pybind11's TypeError as before) and with none for a Python subclass, whose own
// __init__ follows. pybind11 ignores an __init__ on an instance already made, so the one that the type
// call runs next changes nothing. So `Type.__new__(Type)` and a subclass whose __init__ skips the
// base's both give a whole object, and pickle and copy can make a record with a plain call.
template <typename Class>
void MakeWholeInNew(py::class_<Class>& cls) {
    kovenda_private::GuardBaseType(cls);
    const py::object own = cls;
    const py::object init = cls.attr("__init__");
    cls.attr("__new__") = py::staticmethod(py::cpp_function(
        [own, init](py::handle type, py::args args, py::kwargs kwargs) {
            py::object self = kovenda_private::NewInstance(type);
            if (type.is(own))
                init(self, *args, **kwargs);
            else
                init(self);
            return self;
        },
        py::name("__new__"), "Makes a whole instance: allocates it and runs the class's __init__."));
}

// ---------------------------------------------------------------- records

// A read/write field whose setter converts inside, so that a refused value names the field.
template <typename Record, typename T>
void Field(py::class_<Record>& cls, const char* record, const char* name, T Record::*member, const char* doc) {
    const std::string where = std::string(record) + "." + name;
    py::cpp_function get([member](const Record& r) { return r.*member; }, py::is_method(cls));
    py::cpp_function set(
        [member, where, name](Record& r, Arg<T> v) {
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
                return py::make_tuple(py::type::handle_of(obj), py::tuple(), state(self));
            },
            "(type(self), (), state): pickle and copy make a new record and call __setstate__.");
}

std::string ReprFloat(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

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
    cls.def("__repr__", [](const RArg& r) {
        return "RArg(indexCmp=" + std::to_string(r.indexCmp) + ", indexCls=" + std::to_string(r.indexCls) +
               ", maxVar=" + ReprFloat(r.maxVar) + ", dim=" + std::to_string(r.Mean.size()) + ")";
    });
    AddPickling(cls, kovenda_conv::ArgState, kovenda_conv::ArgFromState,
                "The record's state for pickle and copy: (format, indexCmp, indexCls, maxVar, Mean, Var),\n"
                "format 1, every float held as 8 little-endian bytes.");
    MakeWholeInNew(cls);
}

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

// The tools hold no state worth keeping: pickling one is refused under every protocol.
template <typename Tool>
void RefusePickling(py::class_<Tool>& cls, const char* name) {
    const std::string message = std::string("cannot pickle '") + name + "' object: it holds no state; make a new one";
    cls.def("__reduce__", [message](py::handle) -> py::object { throw py::type_error(message); },
            "Refused with TypeError: the object holds no state worth keeping.");
}

// ---------------------------------------------------------------- the tools

// The k-means assignment's "no centroid at a distance below 1e10" mostly comes from NaN or infinite
// data: when the data hold such a value, the message names the first one.
template <typename Call>
auto NamingNonFinite(const TMatrix& data, Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const kovenda_core::TNoCentroid& e) {
        std::size_t row = 0, col = 0;
        if (!FirstNonFinite(data, row, col)) throw;
        const double v = data.Row(row)[col];
        throw py::value_error(std::string(e.what()) + "; the data hold " + (std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf") +
                              " at row " + std::to_string(row) + ", column " + std::to_string(col));
    }
}

// ---------------------------------------------------------------- the parallel mode

// The interpreter's main thread, the only one that runs signal handlers.
unsigned long g_mainThread = 0;
// While the main thread computes without the interpreter lock: its saved state, so that a check can
// take the lock back for a moment. Only the main thread reads or writes it.
PyThreadState* g_mainReleased = nullptr;
std::chrono::steady_clock::time_point g_lastCheck;

// Whether a long call should stop: pending signal handlers run, and an exception one raises
// (KeyboardInterrupt, say) stops the call. Only the main thread runs them (elsewhere Python's check
// does nothing). Holding the lock, the check is a flag read; without it (a parallel call), the main
// thread takes the lock back for it at most every 50 ms (waiting for the lock costs up to the
// interpreter's switch interval when another thread runs Python).
bool SignalRaised() {
    if (PyThread_get_thread_ident() != g_mainThread) return false;
    if (!g_mainReleased) return PyErr_CheckSignals() != 0;
    const auto now = std::chrono::steady_clock::now();
    if (now - g_lastCheck < std::chrono::milliseconds(50)) return false;
    g_lastCheck = now;
    PyEval_RestoreThread(g_mainReleased);
    const bool raised = PyErr_CheckSignals() != 0;
    g_mainReleased = PyEval_SaveThread();
    return raised;
}

// Runs a computation on converted inputs. In the parallel mode the interpreter lock is released
// meanwhile, so that other Python threads go on; it is taken back before anything else touches
// Python.
//
// At interpreter exit, taking the lock back ends a daemon thread by a forced unwinding of its stack
// (pthread_exit). That unwinding would run the destructors of the converted arguments, which touch
// Python objects without the lock while the interpreter is being torn down (a crash), and a catch-all
// handler that took the lock again would abort the process. So the lock is taken back exactly once,
// and a thread told to end there waits for the process to end instead.
//
// The estimators' passes (EMStatistics and the like) always release it: several Python threads, a
// Dask worker's say, then run them side by side even in the default mode.
enum class TLock { HeldUnlessParallel, Released };
template <typename Work>
auto Compute(Work&& work, TLock lock = TLock::HeldUnlessParallel) -> decltype(work()) {
    if (lock == TLock::HeldUnlessParallel && kovenda_parallel::NumThreads() == 1) return work();
    std::optional<decltype(work())> result;
    std::exception_ptr error;
    const bool main = PyThread_get_thread_ident() == g_mainThread;
    PyThreadState* saved = PyEval_SaveThread();
    if (main) g_mainReleased = saved;
    try {
        result.emplace(work());
    } catch (...) {
        error = std::current_exception();
    }
    if (main) {
        saved = g_mainReleased;
        g_mainReleased = nullptr;
    }
    try {
        PyEval_RestoreThread(saved);
    } catch (abi::__forced_unwind&) {
        for (;;) pause();
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// The value of KOVENDA_NUM_THREADS at import, if set.
void ThreadsFromEnvironment() {
    const char* text = std::getenv("KOVENDA_NUM_THREADS");
    if (!text || !*text) return;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || v < 0 || v > kovenda_conv::ThreadCount::Max)
        throw py::value_error("KOVENDA_NUM_THREADS must be 0 (every core), 1 (no threads) or up to " +
                              std::to_string(kovenda_conv::ThreadCount::Max) + " threads, got '" + text + "'");
    kovenda_parallel::SetNumThreads(static_cast<int>(v));
}

void RegisterQuantiser(py::module_& m) {
    py::class_<TLindeBuzoGray> cls(m, "TLindeBuzoGray",
                                   "The Linde-Buzo-Gray vector quantiser. It keeps no state between calls: one object\n"
                                   "serves any number of calls and data sets.");
    cls.def(py::init<>())
        .def("EvklDistance",
             [](TLindeBuzoGray& self, Arg<double> Point1, Arg<double> Point2, Arg<int> size) {
                 const char* call = "EvklDistance()";
                 double p1 = kovenda_conv::ToDouble(Point1.Value, call, "Point1");
                 double p2 = kovenda_conv::ToDouble(Point2.Value, call, "Point2");
                 const int n = kovenda_conv::ToInt(size.Value, call, "size");
                 // Each point crosses the boundary as one value, so it has one coordinate.
                 if (n > 1)
                     throw py::value_error("EvklDistance: each point holds one coordinate; size must be at most 1, got " +
                                           std::to_string(n));
                 return self.EvklDistance(&p1, &p2, n);
             },
             py::arg("Point1"), py::arg("Point2"), py::arg("size"), py::pos_only(), R"doc(The Euclidean distance of two points of one coordinate each.

Parameters
----------
Point1, Point2 : float
    The two points; across the Python boundary each point holds one coordinate.
size : int
    Their length.

Returns
-------
float
    abs(Point1 - Point2) for size 1; 0.0 for size 0 or less.

Raises
------
ValueError
    For size above 1.)doc")
        .def("RandomInitPoint",
             [](TLindeBuzoGray& self, DataArg SeqCoff, Arg<int> NCls) {
                 const char* call = "RandomInitPoint()";
                 const TData data(SeqCoff.Value, call);
                 return self.RandomInitPoint(data.Matrix(), kovenda_conv::ToInt(NCls.Value, call, "NCls"));
             },
             py::arg("SeqCoff"), py::arg("NCls"), py::pos_only(), R"doc(A random initial codebook: NCls distinct rows of the data.

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The data, one row per observation; the length of row 0 is the
    dimension d, and every row must be at least that long.
NCls : int
    The number of rows to draw.

Returns
-------
RModelStage
    Mean holds the rows drawn, by index, with the C library's rand() (which the module never
    seeds). Cls stays 0: set it before passing the record to K_MeanGeneral.

Raises
------
ValueError
    For empty data, NCls below 1 or above the number of rows, or a row shorter than row 0.)doc")
        .def("LindeBuzoGray_N",
             [](TLindeBuzoGray& self, DataArg SeqCoff, Arg<int> NCls) {
                 const char* call = "LindeBuzoGray_N()";
                 const TData data(SeqCoff.Value, call);
                 const int n = kovenda_conv::ToInt(NCls.Value, call, "NCls");
                 const TMatrix& x = data.Matrix();
                 return NamingNonFinite(x, [&] { return Compute([&] { return self.LindeBuzoGray_N(x, n); }); });
             },
             py::arg("SeqCoff"), py::arg("NCls"), py::pos_only(), R"doc(A codebook of NCls clusters by LBG splitting, each split refined by k-means.

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The data, one row per observation; the length of row 0 is the
    dimension d, and every row must be at least that long.
NCls : int
    The number of clusters wanted; at least 12 rows per cluster are needed.

Returns
-------
RModelStage
    Flag True and NCls or NCls + 1 clusters (for one cluster: the data's mean alone). With fewer
    than 12 rows per cluster: Flag False, empty lists, and two lines on the process's standard
    output. When growth stalls: the codebook reached, fewer clusters, Flag False.

Raises
------
ValueError
    For a row shorter than row 0, rows of no values, or a first row with no centroid below the
    distance 1e10 (the message names the first NaN or infinite value of the data).)doc")
        .def("K_MeanGeneral",
             [](TLindeBuzoGray& self, DataArg SeqCoff, Arg<RModelStage> InitMdl) {
                 const char* call = "K_MeanGeneral()";
                 const TData data(SeqCoff.Value, call);
                 RModelStage start = kovenda_conv::ToModel(InitMdl.Value, call, "InitMdl");  // a copy the call owns
                 const TMatrix& x = data.Matrix();
                 return NamingNonFinite(x, [&] { return Compute([&] { return self.K_MeanGeneral(x, std::move(start)); }); });
             },
             py::arg("SeqCoff"), py::arg("InitMdl"), py::pos_only(), R"doc(Refines a codebook by k-means until its centroids stop moving (at most 200 steps).

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The data, one row per observation; the length of row 0 is the
    dimension d, and every row must be at least that long.
InitMdl : RModelStage
    The first Cls rows of its Mean are the starting centroids; it is not changed.

Returns
-------
RModelStage
    Centroids, standard deviations, their logarithms and log weights; a cluster attracting
    fewer than a tenth of the average count of rows is dropped, so Cls may shrink.

Raises
------
ValueError
    For empty data, Cls below 1, too few or too short Mean rows, a row shorter than row 0, or a
    first row with no centroid below the distance 1e10.)doc");
    RefusePickling(cls, "TLindeBuzoGray");
    MakeWholeInNew(cls);
}

void RegisterMixture(py::module_& m) {
    py::class_<TGaussianMixture> cls(m, "TGaussianMixture",
                                     "The Gaussian mixture with diagonal covariances, trained by EM. It keeps no state\n"
                                     "between calls.");
    cls.def(py::init<>())
        .def("EM_Alg",
             [](TGaussianMixture& self, DataArg SetVectors, Arg<int> NCls) {
                 const char* call = "EM_Alg()";
                 const TData data(SetVectors.Value, call);
                 const int n = kovenda_conv::ToInt(NCls.Value, call, "NCls");
                 const TMatrix& x = data.Matrix();
                 return NamingNonFinite(x, [&] { return Compute([&] { return self.EM_Alg(x, n); }); });
             },
             py::arg("SetVectors"), py::arg("NCls"), py::pos_only(), R"doc(A mixture trained by EM from the codebook LindeBuzoGray_N(SetVectors, NCls).

Parameters
----------
SetVectors : list[list[float]] or 2-D array
    The data, one row per observation; the length of row 0 is the
    dimension d, and every row must be at least that long.
NCls : int
    The number of clusters asked of the quantiser.

Returns
-------
RModelStage
    Cls components: log weights, means, standard deviations and their logarithms. A component
    whose spread in some dimension falls to 1e-7 or below is removed, so Cls may be smaller than
    NCls, and 0 when the quantiser refused the data.

Raises
------
ValueError
    For a row shorter than row 0.)doc")
        .def("Likelihood",
             [](TGaussianMixture& self, DataArg SeqCoff, Arg<RModelStage> rms) {
                 const char* call = "Likelihood()";
                 const TData data(SeqCoff.Value, call);
                 const RModelStage model = kovenda_conv::ToModel(rms.Value, call, "rms");
                 return Compute([&] { return self.Likelihood(data.Matrix(), model); });
             },
             py::arg("SeqCoff"), py::arg("rms"), py::pos_only(), R"doc(The log of the summed mixture densities of all rows, without the constant -(d/2) ln(2 pi).

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The data, one row per observation; the length of row 0 is the
    dimension d, and every row must be at least that long.
rms : RModelStage
    The mixture; it is not changed.

Returns
-------
float
    For one row, its log density plus (d/2) ln(2 pi); -5e9 for no rows.

Raises
------
ValueError
    When the model's lists are shorter than Cls or its rows shorter than the data's, or a row is
    shorter than row 0.)doc");
    RefusePickling(cls, "TGaussianMixture");
    MakeWholeInNew(cls);
}

// ---------------------------------------------------------------- module-level additions

// A new numpy array holding a copy of v, of the given shape (one-dimensional when none is given).
template <typename T>
py::array_t<T> ToArray(const std::vector<T>& v, std::vector<py::ssize_t> shape = {}) {
    if (shape.empty()) shape.push_back(static_cast<py::ssize_t>(v.size()));
    py::array_t<T> out(shape);
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// Per-row work in one call and EM from a chosen starting model.
void RegisterAdditions(py::module_& m) {
    m.def("RowLikelihoods",
          [](DataArg SeqCoff, Arg<RModelStage> rms) {
              const char* call = "RowLikelihoods()";
              const TData data(SeqCoff.Value, call);
              const RModelStage model = kovenda_conv::ToModel(rms.Value, call, "rms");
              return ToArray(Compute([&] { return TGaussianMixture().RowLikelihoods(data.Matrix(), model); }));
          },
          py::arg("SeqCoff"), py::arg("rms"), py::pos_only(), R"doc(Addition: each row's log-likelihood under a mixture, in one call.

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The data, one row per observation; the length of row 0 is the
    dimension d, and every row must be at least that long.
rms : RModelStage
    The mixture.

Returns
-------
numpy.ndarray
    float64, one entry per row: entry t equals Likelihood([row t], rms) bit for bit (each row read for its first d values):
    the row's log density plus (d/2) ln(2 pi).

Raises
------
ValueError
    As Likelihood.)doc");
    m.def("RowComponentScores",
          [](DataArg SeqCoff, Arg<RModelStage> rms) {
              const char* call = "RowComponentScores()";
              const TData data(SeqCoff.Value, call);
              const RModelStage model = kovenda_conv::ToModel(rms.Value, call, "rms");
              const std::vector<std::vector<double>> scores =
                  Compute([&] { return TGaussianMixture().RowComponentScores(data.Matrix(), model); });
              const std::size_t cols = scores.empty() ? static_cast<std::size_t>(std::max(model.Cls, 0)) : scores[0].size();
              py::array_t<double> out({static_cast<py::ssize_t>(scores.size()), static_cast<py::ssize_t>(cols)});
              double* to = out.mutable_data();
              for (const auto& row : scores) {
                  if (row.size() != cols) throw std::logic_error("RowComponentScores: rows of different lengths");
                  to = std::copy(row.begin(), row.end(), to);
              }
              return out;
          },
          py::arg("SeqCoff"), py::arg("rms"), py::pos_only(), R"doc(Addition: the score of every component for every row, in one call.

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The data, one row per observation; the length of row 0 is the
    dimension d, and every row must be at least that long.
rms : RModelStage
    The mixture.

Returns
-------
numpy.ndarray
    float64, shape (rows, Cls): [t, j] = ln w_j - sum_k (((x_tk - mu_jk) / sigma_jk)^2 / 2 + lnVar_jk): component j's
    weighted log density at row t plus (d/2) ln(2 pi).

Raises
------
ValueError
    As Likelihood.)doc");
    m.def("NearestCentroids",
          [](DataArg SeqCoff, Arg<RModelStage> Mdl) {
              const char* call = "NearestCentroids()";
              const TData data(SeqCoff.Value, call);
              const RModelStage model = kovenda_conv::ToModel(Mdl.Value, call, "Mdl");
              const TMatrix& x = data.Matrix();
              const std::vector<int> labels =
                  NamingNonFinite(x, [&] { return Compute([&] { return TLindeBuzoGray().NearestCentroids(x, model); }); });
              py::array_t<std::int64_t> out(static_cast<py::ssize_t>(labels.size()));
              std::copy(labels.begin(), labels.end(), out.mutable_data());
              return out;
          },
          py::arg("SeqCoff"), py::arg("Mdl"), py::pos_only(), R"doc(Addition: the cluster of every row by the k-means assignment rule, in one call.

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The data, one row per observation; the length of row 0 is the
    dimension d, and every row must be at least that long.
Mdl : RModelStage
    The first Cls rows of its Mean are the centroids.

Returns
-------
numpy.ndarray
    int64, one entry per row: for each row, its nearest centroid: ties go to the lowest index, distances of 1e10 and
    beyond (and NaN) never win, and a row with no winner takes the previous row's cluster.

Raises
------
ValueError
    For Cls below 1, too few or too short Mean rows, a row shorter than row 0, or a first row
    with no centroid below the distance 1e10.)doc");
    m.def("EM_FromModel",
          [](DataArg SetVectors, Arg<RModelStage> InitMdl, Arg<double> reg_covar) {
              const char* call = "EM_FromModel()";
              const TData data(SetVectors.Value, call);
              RModelStage start = kovenda_conv::ToModel(InitMdl.Value, call, "InitMdl");
              const double reg = kovenda_conv::ToDouble(reg_covar.Value, call, "reg_covar");
              return Compute([&] { return TGaussianMixture().EM_FromModel(data.Matrix(), std::move(start), reg); });
          },
          py::arg("SetVectors"), py::arg("InitMdl"), py::arg("reg_covar"), py::pos_only(), R"doc(Addition: EM training from a given starting model, with a variance floor.

Parameters
----------
SetVectors : list[list[float]] or 2-D array
    The data, one row per observation; the length of row 0 is the
    dimension d, and every row must be at least that long.
InitMdl : RModelStage
    The starting mixture: a codebook of LindeBuzoGray_N or K_MeanGeneral serves, and the
    one-cluster codebook of LindeBuzoGray_N is completed as EM_Alg completes it.
reg_covar : float
    At least 0, in variance units: added to the variance of every starting spread and of every
    spread each M-step estimates.

Returns
-------
RModelStage
    The trained mixture. With reg_covar 0 the training is EM_Alg's own:
    EM_FromModel(X, LindeBuzoGray_N(X, n), 0.0) equals EM_Alg(X, n) bit for bit.

Raises
------
ValueError
    For a negative or non-finite reg_covar, empty data, a row shorter than row 0, or a model
    whose lists are shorter than Cls or whose rows are shorter than the data's.)doc");
}

// Flattens rows that must all hold `d` values (a (J, d) array or nested lists) for `call`.
std::vector<double> Flat(const std::vector<std::vector<double>>& rows, std::size_t d, const std::string& call,
                         const std::string& name) {
    std::vector<double> out;
    out.reserve(rows.size() * d);
    for (std::size_t j = 0; j < rows.size(); ++j) {
        if (rows[j].size() != d)
            kovenda_conv::Refuse(call, name + " must hold rows of " + std::to_string(d) + " values like sums; row " +
                                           std::to_string(j) + " holds " + std::to_string(rows[j].size()));
        out.insert(out.end(), rows[j].begin(), rows[j].end());
    }
    return out;
}

// The statistics the estimators' EM and k-means loops run on, and the distances to a codebook.
void RegisterEstimatorStatistics(py::module_& m) {
    m.def("EMStatistics",
          [](DataArg SeqCoff, Arg<RModelStage> rms) {
              const char* call = "EMStatistics()";
              const TData data(SeqCoff.Value, call);
              const RModelStage model = kovenda_conv::ToModel(rms.Value, call, "rms");
              const TEmStatistics s =
                  Compute([&] { return TGaussianMixture().EMStatistics(data.Matrix(), model); }, TLock::Released);
              const py::ssize_t J = s.Cls, d = static_cast<py::ssize_t>(s.Dim);
              return py::make_tuple(ToArray(s.Weight, {J}), ToArray(s.Sum, {J, d}),
                                    ToArray(s.Square, {J, d}), s.LogSum);
          },
          py::arg("SeqCoff"), py::arg("rms"), py::pos_only(),
          R"doc(Addition: the E-step statistics of rows under a mixture, in one pass.

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The rows; every row must be at least as long as row 0.
rms : RModelStage
    The mixture, J = rms.Cls components.

Returns
-------
tuple
    (weights, sums, squares, loglik): weights[j] the sum of the posteriors of component j, sums[j, k]
    the sum of x_k times that posterior, squares[j, k] the sum of x_k * x_k times it, each over the
    rows in row order, and loglik the sum in row order of the rows' RowLikelihoods. The statistics
    of several blocks of rows add up to those of all their rows; no rows give zeros. The
    interpreter lock is released while it computes, in every mode.

Raises
------
ValueError
    As RowLikelihoods.)doc");
    m.def("EMFromStatistics",
          [](Arg<std::vector<double>> weights, Arg<std::vector<std::vector<double>>> sums,
             Arg<std::vector<std::vector<double>>> squares, Arg<int> rows, Arg<double> reg_covar, Arg<bool> keep_all) {
              const char* call = "EMFromStatistics()";
              TEmStatistics s;
              s.Weight = kovenda_conv::ToList(weights.Value, call, "weights");
              const std::vector<std::vector<double>> sumRows = kovenda_conv::ToRows(sums.Value, call, "sums");
              const std::vector<std::vector<double>> squareRows = kovenda_conv::ToRows(squares.Value, call, "squares");
              if (sumRows.size() != s.Weight.size() || squareRows.size() != s.Weight.size())
                  kovenda_conv::Refuse(call, "sums and squares must hold one row per weight (" +
                                                 std::to_string(s.Weight.size()) + "), got " +
                                                 std::to_string(sumRows.size()) + " and " +
                                                 std::to_string(squareRows.size()));
              s.Cls = static_cast<int>(s.Weight.size());
              s.Dim = sumRows.empty() ? 0 : sumRows[0].size();
              s.Sum = Flat(sumRows, s.Dim, call, "sums");
              s.Square = Flat(squareRows, s.Dim, call, "squares");
              const int n = kovenda_conv::ToInt(rows.Value, call, "rows");
              if (n < 1) throw py::value_error(std::string(call) + ": rows must be at least 1, got " + std::to_string(n));
              const double reg = kovenda_conv::ToDouble(reg_covar.Value, call, "reg_covar");
              if (!(reg >= 0.0) || !std::isfinite(reg))
                  throw py::value_error(std::string(call) + ": reg_covar must be a finite number of at least 0, got " +
                                        py::repr(reg_covar.Value).cast<std::string>());
              return TGaussianMixture::EMFromStatistics(s, static_cast<std::size_t>(n), reg,
                                                        kovenda_conv::ToBool(keep_all.Value, call, "keep_all"));
          },
          py::arg("weights"), py::arg("sums"), py::arg("squares"), py::arg("rows"), py::arg("reg_covar"),
          py::arg("keep_all"), py::pos_only(),
          R"doc(Addition: the M-step of EM from statistics summed over rows.

Parameters
----------
weights, sums, squares : arrays
    Statistics as EMStatistics gives them, summed over all the rows: weights (J,), sums and
    squares (J, d).
rows : int
    How many rows they sum.
reg_covar : float
    At least 0: added to every variance.
keep_all : bool
    False: EM_Alg's M-step (a component with any spread at or below 1e-7, or NaN, is removed).
    True: no component is removed; every weight total gets 10 machine epsilons and every variance
    is clamped at 0 before reg_covar is added.

Returns
-------
RModelStage
    The re-estimated mixture: log weights ln(total / rows), means, spreads and their logarithms.)doc");
    m.def("KMeansStatistics",
          [](DataArg SeqCoff, DataArg centres, Arg<int> n_far) {
              const char* call = "KMeansStatistics()";
              const TData data(SeqCoff.Value, call);
              const TData codebook(centres.Value, call);
              const int far = kovenda_conv::ToInt(n_far.Value, call, "n_far");
              if (far < 0) throw py::value_error(std::string(call) + ": n_far must be at least 0, got " + std::to_string(far));
              const TKMeansStatistics s = Compute(
                  [&] { return KMeansStatistics(data.Matrix(), codebook.Matrix(), static_cast<std::size_t>(far)); },
                  TLock::Released);
              const py::ssize_t K = s.Cls, d = static_cast<py::ssize_t>(s.Dim),
                                m = static_cast<py::ssize_t>(s.FarRows.size());
              const std::vector<long long> rows(s.FarRows.begin(), s.FarRows.end());
              return py::make_tuple(ToArray(s.Count, {K}), ToArray(s.Sum, {K, d}), ToArray(s.Square, {K, d}),
                                    s.Inertia, ToArray(rows, {m}), ToArray(s.FarDistance, {m}));
          },
          py::arg("SeqCoff"), py::arg("centres"), py::arg("n_far"), py::pos_only(),
          R"doc(Addition: one k-means assignment pass and the sums of the clusters it gives.

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The rows.
centres : list[list[float]] or 2-D array
    K centres of the rows' dimension.
n_far : int
    How many of the rows farthest from their centres to list.

Returns
-------
tuple
    (counts, sums, squares, inertia, far_rows, far_distances): each row goes to its nearest centre
    (ties to the lowest index); counts[c] rows went to centre c, sums[c, k] and squares[c, k] add
    their x_k and x_k * x_k in row order, inertia adds every row's squared distance in row order,
    far_rows lists the n_far rows of largest squared distance (ties to the lower row), farthest first,
    and far_distances their squared distances. The interpreter lock is released while it computes.

Raises
------
ValueError
    For no centres, centres of another dimension, or rows shorter than row 0.)doc");
    m.def("CentroidDistances",
          [](DataArg SeqCoff, DataArg centres) {
              const char* call = "CentroidDistances()";
              const TData data(SeqCoff.Value, call);
              const TData codebook(centres.Value, call);
              const std::vector<double> out =
                  Compute([&] { return CentroidDistances(data.Matrix(), codebook.Matrix()); }, TLock::Released);
              const py::ssize_t K = static_cast<py::ssize_t>(codebook.Matrix().Rows());
              return ToArray(out, {static_cast<py::ssize_t>(data.Matrix().Rows()), K});
          },
          py::arg("SeqCoff"), py::arg("centres"), py::pos_only(),
          R"doc(Addition: the Euclidean distance of every row to every centre.

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The rows.
centres : list[list[float]] or 2-D array
    K centres of the rows' dimension.

Returns
-------
numpy.ndarray
    Shape (rows, K): entry [i, c] is the square root of sum_k (centres[c, k] - x_ik)^2, summed in k
    order. The interpreter lock is released while it computes.

Raises
------
ValueError
    For no centres, centres of another dimension, or rows shorter than row 0.)doc");
}

// The codebook's rules on per-cluster statistics, for drivers that gather the statistics themselves.
struct TClusterSums {
    std::vector<long long> Count;
    std::vector<double> Sum, Square;
    std::size_t Dim = 0;

    TClusterSums(py::handle counts, py::handle sums, py::handle squares, const char* call) {
        for (double c : kovenda_conv::ToList(counts, call, "counts")) {
            if (!(c >= 0.0 && c <= 9007199254740992.0 && c == std::floor(c)))
                kovenda_conv::Refuse(call, "counts must be whole numbers of at least 0, got " + std::to_string(c));
            Count.push_back(static_cast<long long>(c));
        }
        const std::vector<std::vector<double>> sumRows = kovenda_conv::ToRows(sums, call, "sums");
        const std::vector<std::vector<double>> squareRows = kovenda_conv::ToRows(squares, call, "squares");
        if (sumRows.size() != Count.size() || squareRows.size() != Count.size())
            kovenda_conv::Refuse(call, "sums and squares must hold one row per count (" + std::to_string(Count.size()) +
                                           "), got " + std::to_string(sumRows.size()) + " and " +
                                           std::to_string(squareRows.size()));
        Dim = sumRows.empty() ? 0 : sumRows[0].size();
        Sum = Flat(sumRows, Dim, call, "sums");
        Square = Flat(squareRows, Dim, call, "squares");
    }
    int K() const { return static_cast<int>(Count.size()); }
};

void RegisterCodebookRules(py::module_& m) {
    m.def("CodebookEstimate",
          [](Arg<int> rows, py::object counts, py::object sums, py::object squares) {
              const char* call = "CodebookEstimate()";
              const int n = kovenda_conv::ToInt(rows.Value, call, "rows");
              if (n < 0) throw py::value_error(std::string(call) + ": rows must be at least 0, got " + std::to_string(n));
              const TClusterSums s(counts, sums, squares, call);
              return EstimateCodebook(static_cast<std::size_t>(n), s.K(), s.Dim, s.Count.data(), s.Sum.data(),
                                      s.Square.data());
          },
          py::arg("rows"), py::arg("counts"), py::arg("sums"), py::arg("squares"), py::pos_only(),
          R"doc(Addition: the codebook a k-means step of K_MeanGeneral gives, from its clusters' statistics.

Parameters
----------
rows : int
    How many rows the step assigned.
counts, sums, squares : arrays
    As KMeansStatistics gives them, summed over all the rows: counts (K,), sums and squares (K, d).

Returns
-------
RModelStage
    Clusters with fewer than int(rows * 0.1 / K) rows dropped; for each kept one, in order, its mean,
    its standard deviations sqrt(squares / n - mean^2), their logarithms and the log of its share of
    the kept rows; indexCls, indexCmp and maxVar tell where the first largest spread lies (-1, -1 and
    0 when none is above 0; maxVar is the square root of that spread). Flag is False.)doc");
    m.def("WidestVariance",
          [](py::object counts, py::object sums, py::object squares) {
              const TClusterSums s(counts, sums, squares, "WidestVariance()");
              return WidestVariance(s.K(), s.Dim, s.Count.data(), s.Sum.data(), s.Square.data());
          },
          py::arg("counts"), py::arg("sums"), py::arg("squares"), py::pos_only(),
          R"doc(Addition: which cluster LindeBuzoGray_N splits, from its clusters' statistics.

Returns
-------
RArg
    indexCls, indexCmp: the first largest variance squares / n - mean^2 above 0, by cluster then
    dimension (0, 0 when none is above 0); maxVar its square root (0 when none). Mean and Var empty.)doc");
    m.def("SplitCentroid",
          [](py::object centroid, Arg<int> dimension, Arg<double> spread) {
              const char* call = "SplitCentroid()";
              const std::vector<double> c = kovenda_conv::ToList(centroid, call, "centroid");
              const int k = kovenda_conv::ToInt(dimension.Value, call, "dimension");
              if (k < 0 || static_cast<std::size_t>(k) >= c.size())
                  throw py::value_error(std::string(call) + ": dimension must be in [0, " + std::to_string(c.size()) +
                                        "), got " + std::to_string(k));
              std::vector<double> up(c.size()), down(c.size());
              SplitCentroid(c.data(), c.size(), k, kovenda_conv::ToDouble(spread.Value, call, "spread"), up.data(),
                            down.data());
              return py::make_tuple(ToArray(up), ToArray(down));
          },
          py::arg("centroid"), py::arg("dimension"), py::arg("spread"), py::pos_only(),
          R"doc(Addition: LindeBuzoGray_N's split of a centroid.

Returns
-------
tuple
    (up, down): copies of the centroid with value `dimension` moved by + and - 0.01 * spread.)doc");
    m.def("CodebookMoved",
          [](DataArg before, DataArg after) {
              const char* call = "CodebookMoved()";
              const TData a(before.Value, call);
              const TData b(after.Value, call);
              const std::size_t dim = a.Matrix().Dim();
              if (b.Matrix().Rows() > 0 && a.Matrix().Rows() > 0 && b.Matrix().Dim() != dim)
                  throw py::value_error(std::string(call) + ": before and after must hold rows of the same length");
              std::vector<const double*> at(a.Matrix().Rows()), bt(b.Matrix().Rows());
              for (std::size_t j = 0; j < at.size(); ++j) at[j] = a.Matrix().Row(j);
              for (std::size_t j = 0; j < bt.size(); ++j) bt[j] = b.Matrix().Row(j);
              return CodebookMoved(at.data(), static_cast<int>(at.size()), bt.data(), static_cast<int>(bt.size()),
                                   at.empty() ? b.Matrix().Dim() : dim);
          },
          py::arg("before"), py::arg("after"), py::pos_only(),
          R"doc(Addition: the distance K_MeanGeneral's stop rule compares with 0.0001.

Returns
-------
float
    Each centroid of `after`, in order, takes the nearest centroid of `before` not taken yet (ties
    to the lowest index; distances of 1e20 and beyond, and NaN, never win) and adds its distance, or
    1e20 when there is none.)doc");
}

// The parallel mode's switch.
void RegisterParallel(py::module_& m) {
    m.def("set_num_threads", [](kovenda_conv::ThreadCount n) { kovenda_parallel::SetNumThreads(n.Value); },
          py::arg("n"), py::pos_only(), R"doc(Addition: how many threads the module's calls may use.

Parameters
----------
n : int
    1 (the default): every call runs on the calling thread and holds the interpreter lock, as
    the original interface does. 0: every core the process may run on (its CPU affinity).
    n >= 2: n threads. Each call uses at most that many threads in all, whichever Python
    threads call in at once.

In the parallel mode (anything but 1) a call converts its arguments, releases the interpreter
lock while it computes, and takes it back to build its result; RandomInitPoint keeps it. The
results are the same, bit for bit, under any number of threads. The environment variable
KOVENDA_NUM_THREADS gives the value at import.

Raises
------
TypeError
    For anything but an integer (bool included).
ValueError
    For a negative n or one above 1024.)doc");
    m.def("get_num_threads", [] { return kovenda_parallel::ThreadsPerCall(); }, R"doc(Addition: the number of threads a call started now may use.

Returns
-------
int
    The value of set_num_threads, with 0 resolved to the cores the process may run on.)doc");
    ThreadsFromEnvironment();
    g_mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    // The thread that forks becomes the child's main thread, as the interpreter itself records.
    pthread_atfork(nullptr, nullptr, [] { g_mainThread = PyThread_get_thread_ident(); });

    // Long calls ask every so often whether to stop (SignalRaised); a call that stops frees what it
    // holds on its way out and lets the handler's exception through.
    kovenda_stop::SetCheck(SignalRaised);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const kovenda_stop::TStopped&) {
            // The handler's exception is set already.
        }
    });
}

const char* const kModuleDoc =
    "A Linde-Buzo-Gray vector quantiser and a Gaussian mixture with diagonal covariances.\n"
    "\n"
    "Classes, in registration order:\n"
    "\n"
    "RArg\n"
    "    Split statistics: where the widest spread lies.\n"
    "RModelStage\n"
    "    A codebook or a mixture: means, standard deviations, their logarithms, log weights.\n"
    "TLindeBuzoGray\n"
    "    The vector quantiser: LBG splitting, k-means, random initial codebooks, the distance.\n"
    "TGaussianMixture\n"
    "    The mixture: EM training from the quantiser's codebook, and the likelihood of a data set.\n"
    "\n"
    "Data are a sequence of rows (lists or tuples of real numbers) or a 2-D array of a real or\n"
    "integer dtype; the length of row 0 is the dimension. Arguments are taken by position only; the\n"
    "signatures name them as the operations do (SeqCoff, NCls, InitMdl, rms, ...).\n"
    "Records are copied into and out of every call: no method changes a record it is given.\n"
    "\n"
    "Additions to the original interface: the functions RowLikelihoods, RowComponentScores,\n"
    "NearestCentroids (numpy arrays, per-row work in one call) and EM_FromModel (EM from a chosen\n"
    "starting model with a variance floor), pickling and copying of the records, their repr,\n"
    "__version__, these docstrings, argument names in the signatures and one-sentence messages for\n"
    "refused arguments; the opt-in parallel mode (set_num_threads, get_num_threads,\n"
    "KOVENDA_NUM_THREADS); the statistics of the estimators' loops (EMStatistics, EMFromStatistics,\n"
    "KMeansStatistics, CentroidDistances). The estimators of kovenda_sklearn are built on them.";

void InitModule(py::module_& m) {
    m.doc() = kModuleDoc;
    RegisterRArg(m);
    RegisterRModelStage(m);
    RegisterQuantiser(m);
    RegisterMixture(m);
    RegisterAdditions(m);
    RegisterEstimatorStatistics(m);
    RegisterCodebookRules(m);
    m.attr("__version__") = KOVENDA_VERSION;
    RegisterParallel(m);
}

}  // namespace

// The module's entry point, as PYBIND11_MODULE writes it, except that a Python exception raised by the
// initialisation (the ValueError of a bad KOVENDA_NUM_THREADS) reaches the importer as it is, not
// turned into an ImportError.
static py::module_::module_def kovenda_module_def;
extern "C" PYBIND11_EXPORT PyObject* PyInit_kovenda() {
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = py::module_::create_extension_module("kovenda", nullptr, &kovenda_module_def);
    try {
        InitModule(m);
        return m.ptr();
    } catch (const py::builtin_exception& e) {
        e.set_error();
        return nullptr;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
