// The Gaussian mixture, TGaussianMixture.
#include "Binding.h"

#include "GaussianMixture.h"

namespace kovenda_bind {

// Binds the mixture's training and its scoring of data as a Python class. Each lambda builds a
// TCall, which converts the data, then converts the second argument, and only then starts the C++
// work. Python objects are thus read before the computation, which may run without the interpreter
// lock.
void RegisterMixture(py::module_& m) {
    py::class_<TGaussianMixture> cls(m, "TGaussianMixture",
                                     "The Gaussian mixture with diagonal covariances, trained by EM. It keeps no state\n"
                                     "between calls.");
    cls.def(py::init<>())
        .def("EM_Alg",
             [](TGaussianMixture& self, DataArg SetVectors, Arg<int> NCls) {
                 const TCall call("EM_Alg()", SetVectors.Value);
                 // Converted here rather than inside the lambda below, because in the parallel
                 // mode that lambda runs without the interpreter lock and must not touch a Python
                 // object.
                 const int n = call.Int(NCls, "NCls");
                 return call.RunNamingNonFinite([&] { return self.EM_Alg(call.Data(), n); });
             },
             py::arg("SetVectors"), py::arg("NCls"), py::pos_only(),
             DataDoc("A mixture trained by EM from the codebook LindeBuzoGray_N(SetVectors, NCls).", "SetVectors", R"doc(NCls : int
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
    For a row shorter than row 0.)doc").c_str())
        .def("Likelihood",
             [](TGaussianMixture& self, DataArg SeqCoff, Arg<RModelStage> rms) {
                 const TCall call("Likelihood()", SeqCoff.Value);
                 const RModelStage model = call.Model(rms, "rms");
                 // The lambda borrows the data and the model by reference; both belong to this
                 // call and outlive the run.
                 return call.Run([&] { return self.Likelihood(call.Data(), model); });
             },
             py::arg("SeqCoff"), py::arg("rms"), py::pos_only(),
             DataDoc("The log of the summed mixture densities of all rows, without the constant -(d/2) ln(2 pi).", "SeqCoff", R"doc(rms : RModelStage
    The mixture; it is not changed.

Returns
-------
float
    For one row, its log density plus (d/2) ln(2 pi); -5e9 for no rows.

Raises
------
ValueError
    When the model's lists are shorter than Cls or its rows shorter than the data's, or a row is
    shorter than row 0.)doc").c_str());
    RefusePickling(cls, "TGaussianMixture");
    // Must follow the py::init definition: it fetches the class's __init__ at once, to run it from
    // __new__.
    MakeWholeInNew(cls);
}

}  // namespace kovenda_bind
