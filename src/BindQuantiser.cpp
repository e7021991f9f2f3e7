// The vector quantiser, TLindeBuzoGray.
#include "Binding.h"

namespace kovenda_bind {

// Binds the quantiser's distance, its random start, its splitting and its k-means refinement as
// one Python class. The distance takes plain numbers and converts them itself; the other three go
// through TCall, which converts the data first and the second argument after it. RandomInitPoint
// is called directly, while the splitting and the refinement run through RunNamingNonFinite, which
// may release the interpreter lock. A codebook from RandomInitPoint can be refined by
// K_MeanGeneral once its Cls is set.
void RegisterQuantiser(py::module_& m) {
    py::class_<TLindeBuzoGray> cls(m, "TLindeBuzoGray",
                                   "The Linde-Buzo-Gray vector quantiser. It keeps no state between calls: one object\n"
                                   "serves any number of calls and data sets.");
    cls.def(py::init<>())
        .def("EvklDistance",
             [](TLindeBuzoGray& self, Arg<double> Point1, Arg<double> Point2, Arg<int> size) {
                 const char* call = "EvklDistance()";
                 // A named local, because the quantiser takes each point by address: &p1 serves as
                 // an array of one coordinate.
                 double p1 = kovenda_conv::ToDouble(Point1.Value, call, "Point1");
                 double p2 = kovenda_conv::ToDouble(Point2.Value, call, "Point2");
                 // Zero and negative sizes pass the check below; for them the distance is 0.0,
                 // whatever the points hold.
                 const int n = kovenda_conv::ToInt(size.Value, call, "size");
                 // Each point crosses the boundary as one value, so it has one coordinate.
                 if (n > 1)
                     throw py::value_error("EvklDistance: each point holds one coordinate; size must be at most 1, got " +
                                           std::to_string(n));
                 // n is at most 1 here, which matches the single double behind each pointer.
                 // Points 2.0 and 5.0 with size 1 give 3.0.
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
                 const TCall call("RandomInitPoint()", SeqCoff.Value);
                 // Keeps the interpreter lock in every mode.
                 return self.RandomInitPoint(call.Data(), call.Int(NCls, "NCls"));
             },
             py::arg("SeqCoff"), py::arg("NCls"), py::pos_only(),
             DataDoc("A random initial codebook: NCls distinct rows of the data.", "SeqCoff", R"doc(NCls : int
    The number of rows to draw.

Returns
-------
RModelStage
    Mean holds the rows drawn, by index, with the C library's rand() (which the module never
    seeds). Cls stays 0: set it before passing the record to K_MeanGeneral.

Raises
------
ValueError
    For empty data, NCls below 1 or above the number of rows, or a row shorter than row 0.)doc").c_str())
        .def("LindeBuzoGray_N",
             [](TLindeBuzoGray& self, DataArg SeqCoff, Arg<int> NCls) {
                 const TCall call("LindeBuzoGray_N()", SeqCoff.Value);
                 // An NCls that cannot be converted is refused here, after the data have been
                 // accepted and before any quantising starts.
                 const int n = call.Int(NCls, "NCls");
                 return call.RunNamingNonFinite([&] { return self.LindeBuzoGray_N(call.Data(), n); });
             },
             py::arg("SeqCoff"), py::arg("NCls"), py::pos_only(),
             DataDoc("A codebook of NCls clusters by LBG splitting, each split refined by k-means.", "SeqCoff", R"doc(NCls : int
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
    distance 1e10 (the message names the first NaN or infinite value of the data).)doc").c_str())
        .def("K_MeanGeneral",
             [](TLindeBuzoGray& self, DataArg SeqCoff, Arg<RModelStage> InitMdl) {
                 const TCall call("K_MeanGeneral()", SeqCoff.Value);
                 // Not const, so that the line below can move it. It is the call's own copy, so
                 // the caller's record keeps its values.
                 RModelStage start = call.Model(InitMdl, "InitMdl");
                 // The move relies on Compute invoking the lambda once, whichever of its paths it
                 // takes; a second run would start from a moved-from model.
                 return call.RunNamingNonFinite([&] { return self.K_MeanGeneral(call.Data(), std::move(start)); });
             },
             py::arg("SeqCoff"), py::arg("InitMdl"), py::pos_only(),
             DataDoc("Refines a codebook by k-means until its centroids stop moving (at most 200 steps).", "SeqCoff", R"doc(InitMdl : RModelStage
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
    first row with no centroid below the distance 1e10.)doc").c_str());
    RefusePickling(cls, "TLindeBuzoGray");
    // Runs last because it reads the __init__ that py::init<>() defined above; for a Python
    // subclass, __new__ runs that __init__ without arguments.
    MakeWholeInNew(cls);
}

}  // namespace kovenda_bind
