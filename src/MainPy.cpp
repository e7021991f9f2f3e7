// The Python module kovenda: its entry point and its docstring. The two records and the two tools
// are registered in that order, then the additions; each group has its file (Binding.h lists them).
//
// Arguments are converted inside the functions (PyConversions.h), so that a refused argument gives
// one sentence naming it and what it got. Pybind11Private.h holds the only code that reaches past
// pybind11's public API; Binding.h includes it before every other pybind11 header.
#include "Binding.h"

#ifndef KOVENDA_VERSION
#define KOVENDA_VERSION "0+unknown"
#endif

namespace py = pybind11;
using namespace kovenda_bind;

namespace {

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
    "KMeansStatistics, KMeansSteps, KMeansPlusPlus, CentroidDistances) and their own double-precision E-step (EstimatorStatistics,\n"
    "EstimatorScores). The estimators of kovenda_sklearn are built on them, and on the codebook's\n"
    "rules on per-cluster statistics (CodebookEstimate, WidestVariance, CodebookGrowth, SplitCentroid,\n"
    "CodebookMoved).";

void InitModule(py::module_& m) {
    m.doc() = kModuleDoc;
    RegisterRecords(m);
    RegisterQuantiser(m);
    RegisterMixture(m);
    RegisterAdditions(m);
    RegisterEstimatorStatistics(m);
    RegisterCodebookRules(m);
    RegisterEstimatorEStep(m);
    m.attr("__version__") = KOVENDA_VERSION;
    RegisterThreads(m);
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
