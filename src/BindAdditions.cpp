// Module-level additions: per-row work in one call (numpy arrays) and EM from a chosen starting model.
#include "Binding.h"

#include <cstdint>
#include <stdexcept>

#include "GaussianMixture.h"

namespace kovenda_bind {

// Adds four functions to the Python module that run mixture and k-means work on a whole data
// matrix in one call. Each one wraps its data argument in a TCall, turns the model argument into
// an RModelStage, and then runs the core method inside a lambda handed to that TCall. The core
// object is a temporary built in the lambda, so no state passes from one call to the next. Per-row
// results are copied into numpy arrays once the core method has returned, while EM_FromModel gives
// back the trained model itself.
void RegisterAdditions(py::module_& m) {
    // The std::string from DataDoc is a temporary that lives until the end of this m.def
    // statement; that is long enough, since pybind11 copies the docstring while registering. With
    // pos_only, the names in py::arg appear in the signature but can't be used as keywords.
    m.def("RowLikelihoods",
          [](DataArg SeqCoff, Arg<RModelStage> rms) {
              const TCall call("RowLikelihoods()", SeqCoff.Value);
              const RModelStage model = call.Model(rms, "rms");
              return ToArray(call.Run([&] { return TGaussianMixture().RowLikelihoods(call.Data(), model); }));
          },
          py::arg("SeqCoff"), py::arg("rms"), py::pos_only(),
          DataDoc("Addition: each row's log-likelihood under a mixture, in one call.", "SeqCoff", R"doc(rms : RModelStage
    The mixture.

Returns
-------
numpy.ndarray
    float64, one entry per row: entry t equals Likelihood([row t], rms) bit for bit (each row read for its first d values):
    the row's log density plus (d/2) ln(2 pi).

Raises
------
ValueError
    As Likelihood.)doc").c_str());
    m.def("RowComponentScores",
          [](DataArg SeqCoff, Arg<RModelStage> rms) {
              const TCall call("RowComponentScores()", SeqCoff.Value);
              const RModelStage model = call.Model(rms, "rms");
              const std::vector<std::vector<double>> scores =
                  call.Run([&] { return TGaussianMixture().RowComponentScores(call.Data(), model); });
              // With no rows there is no scores[0] to measure, so the width comes from Cls: no
              // rows and Cls 3 give shape (0, 3). The clamp to 0 matters because a negative Cls
              // cast to size_t would become a huge column count.
              const std::size_t cols = scores.empty() ? static_cast<std::size_t>(std::max(model.Cls, 0)) : scores[0].size();
              // The new array's memory is not initialised, so the loop below has to fill every
              // cell.
              py::array_t<double> out({static_cast<py::ssize_t>(scores.size()), static_cast<py::ssize_t>(cols)});
              double* to = out.mutable_data();
              for (const auto& row : scores) {
                  // Checked before the copy: a longer row could write past the end of the array,
                  // and a shorter one would shift all later rows and leave the tail unset.
                  if (row.size() != cols) throw std::logic_error("RowComponentScores: rows of different lengths");
                  // std::copy returns the position after the last value written, which is where
                  // the next row starts in the row-major block: with 3 columns, offsets 0, 3, 6.
                  to = std::copy(row.begin(), row.end(), to);
              }
              return out;
          },
          py::arg("SeqCoff"), py::arg("rms"), py::pos_only(),
          DataDoc("Addition: the score of every component for every row, in one call.", "SeqCoff", R"doc(rms : RModelStage
    The mixture.

Returns
-------
numpy.ndarray
    float64, shape (rows, Cls): [t, j] = ln w_j - sum_k (((x_tk - mu_jk) / sigma_jk)^2 / 2 + lnVar_jk): component j's
    weighted log density at row t plus (d/2) ln(2 pi).

Raises
------
ValueError
    As Likelihood.)doc").c_str());
    m.def("NearestCentroids",
          [](DataArg SeqCoff, Arg<RModelStage> Mdl) {
              const TCall call("NearestCentroids()", SeqCoff.Value);
              const RModelStage model = call.Model(Mdl, "Mdl");
              const std::vector<int> labels =
                  call.RunNamingNonFinite([&] { return TLindeBuzoGray().NearestCentroids(call.Data(), model); });
              // Widens the int labels so that the array is int64 on every platform, whatever the
              // size of int.
              return ToArray(std::vector<std::int64_t>(labels.begin(), labels.end()));
          },
          py::arg("SeqCoff"), py::arg("Mdl"), py::pos_only(),
          DataDoc("Addition: the cluster of every row by the k-means assignment rule, in one call.", "SeqCoff", R"doc(Mdl : RModelStage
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
    with no centroid below the distance 1e10.)doc").c_str());
    m.def("EM_FromModel",
          [](DataArg SetVectors, Arg<RModelStage> InitMdl, Arg<double> reg_covar) {
              const TCall call("EM_FromModel()", SetVectors.Value);
              // Not const, unlike the models above, because the lambda below moves from it.
              RModelStage start = call.Model(InitMdl, "InitMdl");
              const double reg = call.Double(reg_covar, "reg_covar");
              // The move leaves start in an unspecified state, so this lambda can be run only once
              // and start must not be read afterwards.
              return call.Run([&] { return TGaussianMixture().EM_FromModel(call.Data(), std::move(start), reg); });
          },
          py::arg("SetVectors"), py::arg("InitMdl"), py::arg("reg_covar"), py::pos_only(),
          DataDoc("Addition: EM training from a given starting model, with a variance floor.", "SetVectors", R"doc(InitMdl : RModelStage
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
    whose lists are shorter than Cls or whose rows are shorter than the data's.)doc").c_str());
}

}  // namespace kovenda_bind
