// What the binding's files share: the registration of each group, the pieces every class uses, and
// TCall, the one path of a data-taking function (data in, model in, compute without the lock, result
// out).
//
// Pybind11Private.h must come before every other pybind11 header in every file of the binding (it
// chooses the module's own pybind11 internals): include this header first.
#pragma once

#include "Pybind11Private.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreErrors.h"
#include "LindeBuzoGray.h"
#include "Parallel.h"
#include "PyConversions.h"

namespace kovenda_bind {

namespace py = pybind11;
using kovenda_conv::Arg;
using kovenda_conv::DataArg;

// The groups, registered in this order by the module's entry (MainPy.cpp).
void RegisterRecords(py::module_& m);              // BindRecords.cpp: RArg, RModelStage
void RegisterQuantiser(py::module_& m);            // BindQuantiser.cpp: TLindeBuzoGray
void RegisterMixture(py::module_& m);              // BindMixture.cpp: TGaussianMixture
void RegisterAdditions(py::module_& m);            // BindAdditions.cpp: per-row work, EM_FromModel
void RegisterEstimatorStatistics(py::module_& m);  // BindEstimatorStatistics.cpp
void RegisterCodebookRules(py::module_& m);        // BindCodebookRules.cpp: the codebook's rules on statistics
void RegisterEstimatorEStep(py::module_& m);       // BindEstimatorEStep.cpp: the estimators' own E-step
void RegisterThreads(py::module_& m);              // BindThreads.cpp: the parallel mode, the stop check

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

// The tools hold no state worth keeping: pickling one is refused under every protocol.
template <typename Tool>
void RefusePickling(py::class_<Tool>& cls, const char* name) {
    const std::string message = std::string("cannot pickle '") + name + "' object: it holds no state; make a new one";
    cls.def("__reduce__", [message](py::handle) -> py::object { throw py::type_error(message); },
            "Refused with TypeError: the object holds no state worth keeping.");
}

// ---------------------------------------------------------------- docstrings

// The docstring of a function whose first parameter is the data: its one-line summary, the paragraph
// on the data argument `data` (written here once), then `rest`, the other parameters and the sections
// that follow. pybind11 copies a docstring when it registers the function.
inline std::string DataDoc(const char* summary, const char* data, const char* rest) {
    return std::string(summary) + "\n\nParameters\n----------\n" + data +
           " : list[list[float]] or 2-D array\n"
           "    The data, one row per observation; the length of row 0 is the\n"
           "    dimension d, and every row must be at least that long.\n" +
           rest;
}

// ---------------------------------------------------------------- arguments and results

// A new numpy array holding a copy of v, of the given shape (one-dimensional when none is given).
template <typename T>
py::array_t<T> ToArray(const std::vector<T>& v, std::vector<py::ssize_t> shape = {}) {
    if (shape.empty()) shape.push_back(static_cast<py::ssize_t>(v.size()));
    py::array_t<T> out(shape);
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// Flattens rows that must all hold `d` values (a (J, d) array or nested lists) for `call`.
inline std::vector<double> Flat(const std::vector<std::vector<double>>& rows, std::size_t d, const std::string& call,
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

// ---------------------------------------------------------------- computing without the lock

// The interpreter lock around a computation (BindThreads.cpp). ReleaseLock lets other Python threads
// go on (and lets the main thread's stop check take the lock back for a moment); TakeLockBack takes it
// back exactly once. At interpreter exit, taking the lock back ends a daemon thread by a forced
// unwinding of its stack (pthread_exit), which would run the destructors of the converted arguments
// without the lock while the interpreter is torn down (a crash), and a catch-all handler that took the
// lock again would abort the process: a thread told to end there waits for the process to end instead.
struct TReleased {
    PyThreadState* Saved;
    bool Main;
};
TReleased ReleaseLock();
void TakeLockBack(TReleased released);

// Whether a computation releases the lock: only in the parallel mode, or always (the estimators'
// passes, so that several Python threads, a Dask worker's say, run them side by side in every mode).
enum class TLock { HeldUnlessParallel, Released };

// Runs a computation on converted inputs, releasing the lock as `lock` says; the lock is held again
// before anything else touches Python.
template <typename Work>
auto Compute(Work&& work, TLock lock = TLock::HeldUnlessParallel) -> decltype(work()) {
    if (lock == TLock::HeldUnlessParallel && kovenda_parallel::NumThreads() == 1) return work();
    std::optional<decltype(work())> result;
    std::exception_ptr error;
    const TReleased released = ReleaseLock();
    try {
        result.emplace(work());
    } catch (...) {
        error = std::current_exception();
    }
    TakeLockBack(released);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// ---------------------------------------------------------------- one data-taking call

// A call of a data-taking function. It converts its arguments in the order the function reads them,
// each refusal naming the call and the argument; runs the computation on them (Run); and the function
// builds its Python result from what Run returns. The data stay converted (a borrowed numpy block held)
// until the call ends.
class TCall {
public:
    TCall(const char* name, py::handle data) : Name(name), Data_(data, name) {}
    TCall(const TCall&) = delete;
    TCall& operator=(const TCall&) = delete;

    const TMatrix& Data() const { return Data_.Matrix(); }
    // A model argument, copied: the computation owns it while another thread may change the record.
    RModelStage Model(Arg<RModelStage> v, const char* name) const { return kovenda_conv::ToModel(v.Value, Name, name); }
    // A second data argument (a codebook's centres, say).
    kovenda_conv::TData MoreData(DataArg v) const { return kovenda_conv::TData(v.Value, Name); }
    int Int(Arg<int> v, const char* name) const { return kovenda_conv::ToInt(v.Value, Name, name); }
    double Double(Arg<double> v, const char* name) const { return kovenda_conv::ToDouble(v.Value, Name, name); }

    template <typename Work>
    auto Run(Work&& work, TLock lock = TLock::HeldUnlessParallel) const -> decltype(work()) {
        return Compute(std::forward<Work>(work), lock);
    }

    // Run, for the k-means assignment: its "no centroid at a distance below 1e10" mostly comes from
    // NaN or infinite data, so when the data hold such a value the message names the first one.
    template <typename Work>
    auto RunNamingNonFinite(Work&& work) const -> decltype(work()) {
        try {
            return Compute(std::forward<Work>(work));
        } catch (const kovenda_core::TNoCentroid& e) {
            std::size_t row = 0, col = 0;
            if (!FirstNonFinite(Data(), row, col)) throw;
            const double v = Data().Row(row)[col];
            throw py::value_error(std::string(e.what()) + "; the data hold " +
                                  (std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf") + " at row " + std::to_string(row) +
                                  ", column " + std::to_string(col));
        }
    }

    const char* const Name;  // "EM_Alg()": how refusals name the call

private:
    const kovenda_conv::TData Data_;
};

}  // namespace kovenda_bind
