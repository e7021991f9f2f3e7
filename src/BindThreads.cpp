// The parallel mode: its switch (set_num_threads, get_num_threads, KOVENDA_NUM_THREADS), the
// interpreter lock around a computation, and the stop check of long calls.
#include "Binding.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "Stop.h"

namespace kovenda_bind {

namespace {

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

}  // namespace

TReleased ReleaseLock() {
    const bool main = PyThread_get_thread_ident() == g_mainThread;
    PyThreadState* saved = PyEval_SaveThread();
    if (main) g_mainReleased = saved;
    return {saved, main};
}

void TakeLockBack(TReleased released) {
    PyThreadState* saved = released.Saved;
    if (released.Main) {
        saved = g_mainReleased;  // the stop check may have saved the state again
        g_mainReleased = nullptr;
    }
    try {
        PyEval_RestoreThread(saved);
    } catch (abi::__forced_unwind&) {
        for (;;) pause();
    }
}

void RegisterThreads(py::module_& m) {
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

}  // namespace kovenda_bind
