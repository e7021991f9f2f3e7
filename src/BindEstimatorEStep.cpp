// The estimators' own E-step (EstimatorEStep.h): their statistics and scores in double precision, on
// as many threads as the caller asks for. The interpreter lock is released while they compute.
#include "Binding.h"

#include "EstimatorEStep.h"

namespace kovenda_bind {

namespace {

// n_threads: 0 for every core the process may run on, else at least 1.
int Threads(const TCall& call, Arg<int> n_threads) {
    // Turns the Python argument into the number of threads a pass gets. The three functions below
    // share it, so they accept the same range and name themselves in the message through
    // call.Name.
    const int n = call.Int(n_threads, "n_threads");
    if (n < 0 || n > kovenda_conv::ThreadCount::Max)
        throw py::value_error(std::string(call.Name) + ": n_threads must be 0 (every core) or 1 to " +
                              std::to_string(kovenda_conv::ThreadCount::Max) + ", got " + std::to_string(n));
    // 0 is resolved on each call, so the passes receive a real number of threads and never the 0
    // itself.
    return n == 0 ? kovenda_parallel::AvailableCores() : n;
}

// Shared by the three docstrings. Floating-point addition is not associative, so the result
// depends on how the rows are grouped; fixed blocks keep the grouping apart from the number of
// threads. 600 rows make blocks of 256, 256 and 88, whether 1 thread or 8 work on them.
const char* const kOrder =
    "The same bits for any n_threads and on every instruction set: every sum runs in a fixed order\n"
    "(rows in order within blocks of 256, the blocks in order).";

}  // namespace

void RegisterEstimatorEStep(py::module_& m) {
    namespace es = kovenda_estimator_estep;
    m.def("EstimatorStatistics",
          [](DataArg SeqCoff, Arg<RModelStage> rms, Arg<int> n_threads) {
              const TCall call("EstimatorStatistics()", SeqCoff.Value);
              // The model and the thread count are read from their Python objects here, before the
              // lock is released: code that runs without the interpreter lock must not touch
              // Python objects.
              const RModelStage model = call.Model(rms, "rms");
              const int threads = Threads(call, n_threads);
              // The lambda captures by reference, which is sound because Run hands back its result
              // before `call`, `model` or `threads` go out of scope.
              const es::TEstimatorStatistics s =
                  call.Run([&] { return es::EstimatorStatistics(call.Data(), model, threads); }, TLock::Released);
              // Signed copies of the sizes, as numpy shapes are signed. The arrays are built after
              // Run, with the interpreter lock held again, since creating Python objects needs it.
              const py::ssize_t J = s.Cls, d = static_cast<py::ssize_t>(s.Dim);
              return py::make_tuple(ToArray(s.Weight, {J}), ToArray(s.Sum, {J, d}), ToArray(s.Square, {J, d}),
                                    s.LogSum);
          },
          py::arg("SeqCoff"), py::arg("rms"), py::arg("n_threads"), py::pos_only(),
          (std::string(R"doc(Addition: the estimators' E-step statistics, in double precision, in one pass.

The estimators' own E-step, not EM_Alg's: each component's precisions and log-normaliser are
folded in once, and each row's log-sum-exp over the components is taken in double precision.
)doc") + kOrder + R"doc(

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The rows; every row must be at least as long as row 0.
rms : RModelStage
    The mixture, J = rms.Cls components.
n_threads : int
    Threads to use: 0 for every core the process may run on, else 1 or more.

Returns
-------
tuple
    (weights, sums, squares, loglik), laid out as EMStatistics gives them: weights[j] the sum of the
    posteriors of component j, sums[j, k] of x_k times that posterior, squares[j, k] of x_k * x_k
    times it, loglik the sum of the rows' log-likelihoods (without -(d/2) ln(2 pi), as Likelihood).
    No rows give zeros.

Raises
------
ValueError
    As RowLikelihoods, and for n_threads below 0.)doc")
              .c_str());
    // The docstring is put together in a temporary string that lives until m.def returns; pybind11
    // keeps its own copy of the text, so c_str() need not stay valid longer.
    m.def("EstimatorScores",
          [](DataArg SeqCoff, Arg<RModelStage> rms, Arg<int> n_threads) {
              const TCall call("EstimatorScores()", SeqCoff.Value);
              const RModelStage model = call.Model(rms, "rms");
              const int threads = Threads(call, n_threads);
              const es::TEstimatorScores s =
                  call.Run([&] { return es::EstimatorScores(call.Data(), model, threads); }, TLock::Released);
              // The number of rows is taken from the log-likelihoods, not from the posteriors,
              // which are empty for a mixture of no components. The shapes are then (n,) and (n,
              // 0).
              const py::ssize_t n = static_cast<py::ssize_t>(s.LogLikelihood.size());
              return py::make_tuple(ToArray(s.LogLikelihood, {n}), ToArray(s.Posterior, {n, s.Cls}));
          },
          py::arg("SeqCoff"), py::arg("rms"), py::arg("n_threads"), py::pos_only(),
          (std::string(R"doc(Addition: each row's log-likelihood and posteriors by the estimators' E-step.

)doc") + kOrder + R"doc(

Parameters
----------
SeqCoff, rms, n_threads
    As EstimatorStatistics.

Returns
-------
tuple
    (loglik, posteriors): loglik[i] the log-likelihood of row i (without -(d/2) ln(2 pi)), and
    posteriors[i, j] the posterior of component j for row i, shape (rows, J); -inf and no
    posteriors for a mixture of no components.

Raises
------
ValueError
    As EstimatorStatistics.)doc")
              .c_str());
    // For callers that need no posteriors, which take far more room than the scores: 1,000,000
    // rows under 64 components would fill 64,000,000 doubles, or 512 MB, against 8 MB for the
    // log-likelihoods.
    m.def("EstimatorLogLikelihoods",
          [](DataArg SeqCoff, Arg<RModelStage> rms, Arg<int> n_threads) {
              const TCall call("EstimatorLogLikelihoods()", SeqCoff.Value);
              const RModelStage model = call.Model(rms, "rms");
              const int threads = Threads(call, n_threads);
              const std::vector<double> L =
                  call.Run([&] { return es::EstimatorLogLikelihoods(call.Data(), model, threads); }, TLock::Released);
              // One value per row, so the shape follows from the length of the result, and no rows
              // give an empty array.
              return ToArray(L, {static_cast<py::ssize_t>(L.size())});
          },
          py::arg("SeqCoff"), py::arg("rms"), py::arg("n_threads"), py::pos_only(),
          (std::string(R"doc(Addition: each row's log-likelihood by the estimators' E-step, without the posteriors.

)doc") + kOrder + R"doc(

Parameters
----------
SeqCoff, rms, n_threads
    As EstimatorStatistics.

Returns
-------
numpy.ndarray
    loglik[i], the log-likelihood of row i (without -(d/2) ln(2 pi)): the bits of EstimatorScores'
    first result; -inf for a mixture of no components.

Raises
------
ValueError
    As EstimatorStatistics.)doc")
              .c_str());
}

}  // namespace kovenda_bind
