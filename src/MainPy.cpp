// The Python module kovenda: the two records and the two tools, registered in that order.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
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
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

#ifndef KOVENDA_VERSION
#define KOVENDA_VERSION "0+unknown"
#endif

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

// Calling pybind11's base type itself (`type(RModelStage()).__mro__[1]()`, or copyreg's reduction
// under pickle protocols 0 and 1 for a class without __reduce__) reached pybind11's allocation, which
// throws a C++ exception out of tp_new for a type with no registered class: the process aborted. The
// base type's own tp_new now refuses such a type with a TypeError before allocating anything.
newfunc base_type_new = nullptr;

PyObject* SafeBaseNew(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    if (py::detail::all_type_info(t).empty()) {
        PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances: it is only the base of the classes of kovenda",
                     t->tp_name);
        return nullptr;
    }
    return base_type_new(t, args, kwargs);
}

void GuardBaseType(py::handle cls) {
    PyTypeObject* base = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_base;
    if (base->tp_new == SafeBaseNew) return;
    base_type_new = base->tp_new;
    base->tp_new = SafeBaseNew;
}

// Clear messages for refused arguments. pybind11's own refusal lists the signature and the repr of
// every value given, thousands of characters for an array, without saying what was wrong. The
// functions below keep its exception (TypeError) and its first words, "NAME(): incompatible function
// arguments", and say in one sentence what is wrong: the data's form (read from the conversion),
// a keyword argument, the number of arguments, or else the types given against the signature.
PyCFunction pybind11_dispatch = nullptr;

std::string TypesGiven(PyObject* args) {
    std::string out = "(";
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
        out += (i ? ", " : "") + std::string(Py_TYPE(PyTuple_GET_ITEM(args, i))->tp_name);
    return out + ")";
}

std::string WhyRefused(const py::detail::function_record& rec, PyObject* args, PyObject* kwargs) {
    if (kwargs && PyDict_Size(kwargs) > 0) {
        std::string names;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
            if (!k) PyErr_Clear();
            names += (names.empty() ? "'" : ", '") + std::string(k ? k : "?") + "'";
        }
        return "arguments are taken by position only; got the keyword argument" +
               std::string(PyDict_Size(kwargs) > 1 ? "s " : " ") + names;
    }
    const Py_ssize_t given = PyTuple_GET_SIZE(args), self = rec.is_method ? 1 : 0;
    if (given != static_cast<Py_ssize_t>(rec.nargs))
        return "takes " + std::to_string(rec.nargs - self) + " argument" + (rec.nargs - self == 1 ? "" : "s") +
               (self ? " after self" : "") + ", got " + std::to_string(given - self);
    if (!kovenda_conv::DataProblem().empty()) return kovenda_conv::DataProblem();
    return "accepted " + std::string(rec.name) + rec.signature + "; got " + TypesGiven(args);
}

PyObject* ClearArgumentErrors(PyObject* capsule, PyObject* args, PyObject* kwargs) {
    kovenda_conv::DataProblem().clear();
    PyObject* result = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(pybind11_dispatch))(
        capsule, args, kwargs);
    if (result || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;
    const auto* rec = static_cast<const py::detail::function_record*>(
        PyCapsule_GetPointer(capsule, py::detail::get_function_record_capsule_name()));
    if (!rec) return nullptr;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    const std::string head = std::string(rec->name) + "(): incompatible function arguments";
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    const char* message = text ? PyUnicode_AsUTF8(text) : nullptr;
    if (!message || std::strncmp(message, head.c_str(), head.size()) != 0) {
        // Not pybind11's refusal of the arguments: an error of the call itself, left as it is.
        PyErr_Clear();
        Py_XDECREF(text);
        PyErr_Restore(type, value, trace);
        return nullptr;
    }
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    const std::string why = WhyRefused(*rec, args, kwargs);
    PyErr_SetString(PyExc_TypeError, (head + ": " + why).c_str());
    return nullptr;
}

// Gives a function (or a method, held in the class as an instancemethod) the clear messages.
void WithClearErrors(py::handle holder, const char* name) {
    PyObject* f = py::getattr(holder, "__dict__")[name].ptr();
    if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    if (!pybind11_dispatch) pybind11_dispatch = def->ml_meth;
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ClearArgumentErrors));
}

// The k-means assignment's "no centroid at a distance below 1e10" mostly comes from NaN or infinite
// data: when the data hold such a value, the message names the first one.
template <typename Call>
auto NamingNonFinite(const TMatrix& data, Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const std::invalid_argument& e) {
        std::size_t row = 0, col = 0;
        if (std::strstr(e.what(), "has no centroid at a distance below 1e10") && FirstNonFinite(data, row, col)) {
            const double v = data.Row(row)[col];
            throw std::invalid_argument(std::string(e.what()) + "; the data hold " +
                                        (std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf") + " at row " +
                                        std::to_string(row) + ", column " + std::to_string(col));
        }
        throw;
    }
}

// pybind11 takes any method named __setstate__ for a constructor and skips it on an instance that
// is already made, as every instance is here (MakeWholeInNew): the state would be dropped silently.
// The records' __setstate__ is made a plain method again.
void PlainSetState(py::handle cls) {
    PyObject* f = py::getattr(cls, "__dict__")["__setstate__"].ptr();
    if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
    auto* rec = static_cast<py::detail::function_record*>(
        PyCapsule_GetPointer(PyCFunction_GET_SELF(f), py::detail::get_function_record_capsule_name()));
    if (!rec) throw py::error_already_set();
    rec->is_constructor = false;
}

// Pickling and copying of a record: __getstate__ gives state(self); __setstate__ sets every field from
// fromState(state), which refuses a malformed state before anything changes; __reduce__ gives
// (type(self), (), state), so that pickle and copy make a new record and call __setstate__.
template <typename Record>
void AddPickling(py::class_<Record>& cls, py::tuple (*state)(const Record&), Record (*fromState)(py::handle),
                 const char* stateDoc) {
    cls.def("__getstate__", [state](const Record& self) { return state(self); }, stateDoc)
        .def("__setstate__", [fromState](Record& self, py::object s) { self = fromState(s); },
             "Sets every field from a state made by __getstate__.\n"
             "\n"
             "Raises TypeError or ValueError, changing nothing, when the state is malformed or of an unknown\n"
             "format.")
        .def("__reduce__",
             [state](const Record& self) {
                 // The Python object of `self` (already registered: found, not made), for its own type.
                 const py::object obj = py::cast(self, py::return_value_policy::reference);
                 return py::make_tuple(py::type::handle_of(obj), py::tuple(), state(self));
             },
             "(type(self), (), state): pickle and copy make a new record and call __setstate__.");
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

std::string ReprFloat(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

}  // namespace

// The module's entry point, as PYBIND11_MODULE writes it, except that a Python exception raised by the
// initialisation (the ValueError of a bad KOVENDA_NUM_THREADS) reaches the importer as it is, not
// turned into an ImportError.
static py::module_::module_def kovenda_module_def;
static void InitModule(py::module_& m);
static void RegisterEstimatorStatistics(py::module_& m);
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

void InitModule(py::module_& m) {
    m.doc() =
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
        "integer dtype; the length of row 0 is the dimension. Arguments are taken by position only:\n"
        "the signatures show them as arg0, arg1, ..., the docstrings by the operations' own names\n"
        "(SeqCoff, NCls, InitMdl, rms, ...).\n"
        "Records are copied into and out of every call: no method changes a record it is given.\n"
        "\n"
        "Additions to the original interface: the functions RowLikelihoods, RowComponentScores,\n"
        "NearestCentroids and EM_FromModel (per-row work in one call, EM from a chosen starting model\n"
        "with a variance floor), pickling and copying of the records, their repr, __version__, these\n"
        "docstrings and clearer messages for refused arguments; the opt-in parallel mode\n"
        "(set_num_threads, get_num_threads, KOVENDA_NUM_THREADS). The estimators of kovenda_sklearn are\n"
        "built on them.";

    py::class_<RArg> arg(m, "RArg",
                     "Split statistics of the quantiser: where the widest spread lies and, for the first split,\n"
                     "the data's mean and variance.\n"
                     "\n"
                     "RArg() makes a record with every number 0 and both lists empty. Every field can be read\n"
                     "and written; a list read is a new list. Records pickle and copy bit for bit.");
    arg.def(py::init<>())
        .def_readwrite("indexCmp", &RArg::indexCmp, "int: the dimension of the largest variance.")
        .def_readwrite("indexCls", &RArg::indexCls, "int: the cluster of the largest variance (0 for the whole data).")
        .def_readwrite("maxVar", &RArg::maxVar, "float: the square root of the largest variance.")
        .def_readwrite("Mean", &RArg::Mean, "list[float]: the per-dimension mean of the whole data set.")
        .def_readwrite("Var", &RArg::Var,
                       "list[float]: the per-dimension variance of the whole data set (a variance, not a standard\n"
                       "deviation).")
        .def("__repr__", [](const RArg& r) {
            return "RArg(indexCmp=" + std::to_string(r.indexCmp) + ", indexCls=" + std::to_string(r.indexCls) +
                   ", maxVar=" + ReprFloat(r.maxVar) + ", dim=" + std::to_string(r.Mean.size()) + ")";
        });
    AddPickling(arg, kovenda_conv::ArgState, kovenda_conv::ArgFromState,
                "The record's state for pickle and copy: (format, indexCmp, indexCls, maxVar, Mean, Var),\n"
                "format 1, every float held as 8 little-endian bytes.");

    py::class_<RModelStage> model(m, "RModelStage",
                            "A codebook or a Gaussian mixture with diagonal covariances.\n"
                            "\n"
                            "The first Cls entries of lnGaussPrb, Mean, Var and lnVar form the model. RModelStage()\n"
                            "makes a record with Flag False, every number 0 and every list empty. Every field can be\n"
                            "read and written; a list read is a new list. Records pickle and copy bit for bit.");
    model.def(py::init<>())
        .def_readwrite("Flag", &RModelStage::Flag,
                       "bool: True when LindeBuzoGray_N built the codebook it was asked for; False when it refused\n"
                       "the data or its growth stalled, and in every other record.")
        .def_readwrite("Cls", &RModelStage::Cls, "int: the number of clusters or components.")
        .def_readwrite("indexCmp", &RModelStage::indexCmp,
                       "int: the dimension of the largest per-cluster standard deviation of the last k-means step\n"
                       "(-1: none above 0).")
        .def_readwrite("indexCls", &RModelStage::indexCls,
                       "int: the cluster holding that standard deviation, numbered as before that step's drops\n"
                       "(-1: none).")
        .def_readwrite("maxVar", &RModelStage::maxVar,
                       "float: the square root of that largest standard deviation (0.0: none above 0).")
        .def_readwrite("lnGaussPrb", &RModelStage::lnGaussPrb,
                       "list[float]: the natural logarithm of each cluster's weight (its share of the rows, or its\n"
                       "mixture weight).")
        .def_readwrite("Mean", &RModelStage::Mean, "list[list[float]]: one row per cluster, the centroid or component mean.")
        .def_readwrite("Var", &RModelStage::Var,
                       "list[list[float]]: one row per cluster, the per-dimension standard deviations (not\n"
                       "variances).")
        .def_readwrite("lnVar", &RModelStage::lnVar,
                       "list[list[float]]: one row per cluster, the natural logarithms of the matching Var entries.")
        .def("__repr__", [](const RModelStage& r) {
            return std::string("RModelStage(Flag=") + (r.Flag ? "True" : "False") + ", Cls=" + std::to_string(r.Cls) +
                   ", dim=" + std::to_string(r.Mean.empty() ? 0 : r.Mean[0].size()) + ")";
        });
    AddPickling(model, kovenda_conv::ModelState, kovenda_conv::ModelFromState,
                "The record's state for pickle and copy: (format, Flag, Cls, indexCmp, indexCls, maxVar,\n"
                "lnGaussPrb, Mean, Var, lnVar), format 1, every float held as 8 little-endian bytes and every\n"
                "list of lists as a tuple with one bytes object per row.");

    py::class_<TLindeBuzoGray>(m, "TLindeBuzoGray",
                               "The Linde-Buzo-Gray vector quantiser. It keeps no state between calls: one object\n"
                               "serves any number of calls and data sets.")
        .def(py::init<>())
        .def("EvklDistance",
             [](TLindeBuzoGray& self, double Point1, double Point2, int size) {
                 // Each point crosses the boundary as one value, so it has one coordinate.
                 if (size > 1)
                     throw py::value_error("EvklDistance: each point holds one coordinate; size must be at most 1, got " +
                                           std::to_string(size));
                 return self.EvklDistance(&Point1, &Point2, size);
             },
             R"doc(The Euclidean distance of two points of one coordinate each.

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
             [](TLindeBuzoGray& self, const TMatrix& SeqCoff, int NCls) {
                 return self.RandomInitPoint(SeqCoff, NCls);
             },
             R"doc(A random initial codebook: NCls distinct rows of the data.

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
             [](TLindeBuzoGray& self, const TMatrix& SeqCoff, int NCls) {
                 return NamingNonFinite(SeqCoff, [&] { return Compute([&] { return self.LindeBuzoGray_N(SeqCoff, NCls); }); });
             },
             R"doc(A codebook of NCls clusters by LBG splitting, each split refined by k-means.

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
             [](TLindeBuzoGray& self, const TMatrix& SeqCoff, const RModelStage& InitMdl) {
                 RModelStage start = InitMdl;  // a copy the call owns: no other thread reaches it
                 return NamingNonFinite(SeqCoff,
                                        [&] { return Compute([&] { return self.K_MeanGeneral(SeqCoff, std::move(start)); }); });
             },
             R"doc(Refines a codebook by k-means until its centroids stop moving (at most 200 steps).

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

    py::class_<TGaussianMixture>(m, "TGaussianMixture",
                                 "The Gaussian mixture with diagonal covariances, trained by EM. It keeps no state\n"
                                 "between calls.")
        .def(py::init<>())
        .def("EM_Alg",
             [](TGaussianMixture& self, const TMatrix& SetVectors, int NCls) {
                 return NamingNonFinite(SetVectors, [&] { return Compute([&] { return self.EM_Alg(SetVectors, NCls); }); });
             },
             R"doc(A mixture trained by EM from the codebook LindeBuzoGray_N(SetVectors, NCls).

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
             [](TGaussianMixture& self, const TMatrix& SeqCoff, const RModelStage& rms) {
                 const RModelStage model = rms;
                 return Compute([&] { return self.Likelihood(SeqCoff, model); });
             },
             R"doc(The log of the summed mixture densities of all rows, without the constant -(d/2) ln(2 pi).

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

    MakeWholeInNew<RArg>(m.attr("RArg"));
    MakeWholeInNew<RModelStage>(m.attr("RModelStage"));
    MakeWholeInNew<TLindeBuzoGray>(m.attr("TLindeBuzoGray"));
    MakeWholeInNew<TGaussianMixture>(m.attr("TGaussianMixture"));
    GuardBaseType(m.attr("RModelStage"));
    PlainSetState(m.attr("RArg"));
    PlainSetState(m.attr("RModelStage"));

    // ---------------------------------------------------------------- additions

    m.def("RowLikelihoods",
          [](const TMatrix& SeqCoff, const RModelStage& rms) {
              const RModelStage model = rms;
              return Compute([&] { return TGaussianMixture().RowLikelihoods(SeqCoff, model); });
          },
          R"doc(Addition: each row's log-likelihood under a mixture, in one call.

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The data, one row per observation; the length of row 0 is the
    dimension d, and every row must be at least that long.
rms : RModelStage
    The mixture.

Returns
-------
list[float]
    Entry t equals Likelihood([row t], rms) bit for bit (each row read for its first d values):
    the row's log density plus (d/2) ln(2 pi).

Raises
------
ValueError
    As Likelihood.)doc");
    m.def("RowComponentScores",
          [](const TMatrix& SeqCoff, const RModelStage& rms) {
              const RModelStage model = rms;
              return Compute([&] { return TGaussianMixture().RowComponentScores(SeqCoff, model); });
          },
          R"doc(Addition: the score of every component for every row, in one call.

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The data, one row per observation; the length of row 0 is the
    dimension d, and every row must be at least that long.
rms : RModelStage
    The mixture.

Returns
-------
list[list[float]]
    [t][j] = ln w_j - sum_k (((x_tk - mu_jk) / sigma_jk)^2 / 2 + lnVar_jk): component j's
    weighted log density at row t plus (d/2) ln(2 pi).

Raises
------
ValueError
    As Likelihood.)doc");
    m.def("NearestCentroids",
          [](const TMatrix& SeqCoff, const RModelStage& Mdl) {
              const RModelStage model = Mdl;
              return NamingNonFinite(SeqCoff,
                                     [&] { return Compute([&] { return TLindeBuzoGray().NearestClusters(SeqCoff, model); }); });
          },
          R"doc(Addition: the cluster of every row by the k-means assignment rule, in one call.

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The data, one row per observation; the length of row 0 is the
    dimension d, and every row must be at least that long.
Mdl : RModelStage
    The first Cls rows of its Mean are the centroids.

Returns
-------
list[int]
    For each row, its nearest centroid: ties go to the lowest index, distances of 1e10 and
    beyond (and NaN) never win, and a row with no winner takes the previous row's cluster.

Raises
------
ValueError
    For Cls below 1, too few or too short Mean rows, a row shorter than row 0, or a first row
    with no centroid below the distance 1e10.)doc");
    m.def("EM_FromModel",
          [](const TMatrix& SetVectors, const RModelStage& InitMdl, double reg_covar) {
              RModelStage start = InitMdl;
              return Compute([&] { return TGaussianMixture().EM_FromModel(SetVectors, std::move(start), reg_covar); });
          },
          R"doc(Addition: EM training from a given starting model, with a variance floor.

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

    for (const char* name : {"EvklDistance", "RandomInitPoint", "LindeBuzoGray_N", "K_MeanGeneral"})
        WithClearErrors(m.attr("TLindeBuzoGray"), name);
    for (const char* name : {"EM_Alg", "Likelihood"}) WithClearErrors(m.attr("TGaussianMixture"), name);
    for (const char* name : {"RowLikelihoods", "RowComponentScores", "NearestCentroids", "EM_FromModel"})
        WithClearErrors(m, name);

    RegisterEstimatorStatistics(m);
    m.attr("__version__") = KOVENDA_VERSION;

    m.def("set_num_threads", [](kovenda_conv::ThreadCount n) { kovenda_parallel::SetNumThreads(n.Value); },
          R"doc(Addition: how many threads the module's calls may use.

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
    m.def("get_num_threads", [] { return kovenda_parallel::ThreadsPerCall(); },
          R"doc(Addition: the number of threads a call started now may use.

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

// ---------------------------------------------------------------- the estimators' statistics

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A new numpy array of the given shape holding a copy of v.
template <typename T>
py::array_t<T> ToArray(const std::vector<T>& v, std::vector<py::ssize_t> shape) {
    py::array_t<T> out(shape);
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// Statistics given back by the caller: weights (J,), sums and squares (J, d).
TEmStatistics StatisticsFrom(const Doubles& weights, const Doubles& sums, const Doubles& squares) {
    if (weights.ndim() != 1)
        throw py::value_error("EMFromStatistics: weights must be one-dimensional, got " +
                              std::to_string(weights.ndim()) + " dimensions");
    const py::ssize_t J = weights.shape(0);
    for (const auto& [name, a] : {std::pair<const char*, const Doubles*>{"sums", &sums}, {"squares", &squares}})
        if (a->ndim() != 2 || a->shape(0) != J || a->shape(1) != sums.shape(sums.ndim() - 1))
            throw py::value_error(std::string("EMFromStatistics: ") + name + " must have shape (" +
                                  std::to_string(J) + ", d) like sums, one row per weight");
    TEmStatistics s;
    s.Cls = static_cast<int>(J);
    s.Dim = static_cast<std::size_t>(sums.shape(1));
    s.Weight.assign(weights.data(), weights.data() + J);
    s.Sum.assign(sums.data(), sums.data() + J * s.Dim);
    s.Square.assign(squares.data(), squares.data() + J * s.Dim);
    return s;
}

}  // namespace

void RegisterEstimatorStatistics(py::module_& m) {
    m.def("EMStatistics",
          [](const TMatrix& SeqCoff, const RModelStage& rms) {
              const RModelStage model = rms;
              const TEmStatistics s =
                  Compute([&] { return TGaussianMixture().EMStatistics(SeqCoff, model); }, TLock::Released);
              const py::ssize_t J = s.Cls, d = static_cast<py::ssize_t>(s.Dim);
              return py::make_tuple(ToArray(s.Weight, {J}), ToArray(s.Sum, {J, d}), ToArray(s.Square, {J, d}),
                                    s.LogSum);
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
    of several blocks of rows add up to those of all their rows; no rows give zeros.

Raises
------
ValueError
    As RowLikelihoods.)doc");
    m.def("EMFromStatistics",
          [](const Doubles& weights, const Doubles& sums, const Doubles& squares, py::ssize_t rows, double reg_covar,
             bool keep_all) {
              if (rows < 1) throw py::value_error("EMFromStatistics: rows must be at least 1, got " + std::to_string(rows));
              if (!(reg_covar >= 0.0) || !std::isfinite(reg_covar))
                  throw py::value_error("EMFromStatistics: reg_covar must be a finite number of at least 0, got " +
                                        ReprFloat(reg_covar));
              return TGaussianMixture::EMFromStatistics(StatisticsFrom(weights, sums, squares),
                                                        static_cast<std::size_t>(rows), reg_covar, keep_all);
          },
          py::arg("weights"), py::arg("sums"), py::arg("squares"), py::arg("rows"), py::arg("reg_covar"),
          py::arg("keep_all"), py::pos_only(),
          R"doc(Addition: the M-step of EM from statistics summed over rows.

Parameters
----------
weights, sums, squares : arrays
    Statistics as EMStatistics gives them, summed over all the rows.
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
          [](const TMatrix& SeqCoff, const TMatrix& centres, py::ssize_t n_far) {
              if (n_far < 0) throw py::value_error("KMeansStatistics: n_far must be at least 0, got " + std::to_string(n_far));
              const TKMeansStatistics s =
                  Compute([&] { return KMeansStatistics(SeqCoff, centres, static_cast<std::size_t>(n_far)); },
                          TLock::Released);
              const py::ssize_t K = s.Cls, d = static_cast<py::ssize_t>(s.Dim), m = static_cast<py::ssize_t>(s.FarRows.size());
              std::vector<long long> far(s.FarRows.begin(), s.FarRows.end());
              return py::make_tuple(ToArray(s.Count, {K}), ToArray(s.Sum, {K, d}), ToArray(s.Square, {K, d}), s.Inertia,
                                    ToArray(far, {m}), ToArray(s.FarDistance, {m}));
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
    and far_distances their squared distances.

Raises
------
ValueError
    For no centres, centres of another dimension, or rows shorter than row 0.)doc");
    m.def("CentroidDistances",
          [](const TMatrix& SeqCoff, const TMatrix& centres) {
              const std::vector<double> out =
                  Compute([&] { return CentroidDistances(SeqCoff, centres); }, TLock::Released);
              const py::ssize_t K = static_cast<py::ssize_t>(centres.Rows());
              return ToArray(out, {static_cast<py::ssize_t>(out.size()) / K, K});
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
    Shape (rows, K): entry [i, c] is the square root of sum_k (centres[c, k] - x_ik)^2, summed in k order.

Raises
------
ValueError
    For no centres, centres of another dimension, or rows shorter than row 0.)doc");
}
