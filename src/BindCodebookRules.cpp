// The codebook's rules on per-cluster statistics, for drivers that gather the statistics themselves:
// the re-estimation of a k-means step, the choice of the cluster to split, the split, the stop distance.
#include "Binding.h"

#include <cmath>

namespace kovenda_bind {

namespace {

// Per-cluster statistics as the functions below take them, each argument checked.
struct TClusterSums {
    // Count holds one whole number per cluster. Sum and Square are flat tables of K rows of Dim
    // values, cluster after cluster, so value k of cluster j sits at j * Dim + k.
    std::vector<long long> Count;
    std::vector<double> Sum, Square;
    // Length of a row of sums; it stays 0 when there are no clusters.
    std::size_t Dim = 0;

    // Turns the three Python arguments into flat tables the library can read through raw pointers.
    // The code after each Refuse relies on it not returning. `call` names the Python function in
    // the messages, so one constructor serves CodebookEstimate, WidestVariance and
    // CodebookGrowth.widest.
    TClusterSums(py::handle counts, py::handle sums, py::handle squares, const char* call) {
        for (double c : kovenda_conv::ToList(counts, call, "counts")) {
            // The test is a negated conjunction so that NaN is refused too: each comparison with
            // NaN is false. The upper bound is 2^53, up to which a double holds every whole number
            // exactly; infinity fails there, and 2.5 fails the floor test.
            if (!(c >= 0.0 && c <= 9007199254740992.0 && c == std::floor(c)))
                kovenda_conv::Refuse(call, "counts must be whole numbers of at least 0, got " + std::to_string(c));
            // Exact after the test above: the value is whole and well inside the range of long
            // long.
            Count.push_back(static_cast<long long>(c));
        }
        const std::vector<std::vector<double>> sumRows = kovenda_conv::ToRows(sums, call, "sums");
        const std::vector<std::vector<double>> squareRows = kovenda_conv::ToRows(squares, call, "squares");
        // The row counts must agree before the tables are flattened, since the library walks all
        // three with the same K and would read past the end of a shorter one.
        if (sumRows.size() != Count.size() || squareRows.size() != Count.size())
            kovenda_conv::Refuse(call, "sums and squares must hold one row per count (" + std::to_string(Count.size()) +
                                           "), got " + std::to_string(sumRows.size()) + " and " +
                                           std::to_string(squareRows.size()));
        // The empty case is tested first because sumRows[0] does not exist without clusters.
        // Squares get no dimension of their own: they are flattened with the one taken from sums.
        Dim = sumRows.empty() ? 0 : sumRows[0].size();
        Sum = Flat(sumRows, Dim, call, "sums");
        Square = Flat(squareRows, Dim, call, "squares");
    }
    // The library functions take the number of clusters as int, while the vectors count in size_t.
    int K() const { return static_cast<int>(Count.size()); }
};

}  // namespace

void RegisterCodebookRules(py::module_& m) {
    // By the rule in the docstring, 100 rows and 4 clusters give int(100 * 0.1 / 4) = 2, so a
    // cluster of 1 row is dropped and one of 2 rows is kept.
    m.def("CodebookEstimate",
          [](Arg<int> rows, py::object counts, py::object sums, py::object squares) {
              const char* call = "CodebookEstimate()";
              const int n = kovenda_conv::ToInt(rows.Value, call, "rows");
              // A negative number must stop here: the cast to size_t below would turn -1 into the
              // largest value of that type.
              if (n < 0) throw py::value_error(std::string(call) + ": rows must be at least 0, got " + std::to_string(n));
              // A named local, because the pointers handed to EstimateCodebook lead into its
              // vectors and must stay valid until that call returns.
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
    // Indices 0, 0 are also a valid answer, so a caller has to look at maxVar to tell a split from
    // no split: it is 0 when no variance lies above 0.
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
    // The object keeps its state between calls. A driver asks `widest` for the cluster, splits and
    // refines, then reports to `grown`. Since `grown` receives the two codebooks but not the index
    // that was split, both calls must go to the same object, one pair per step. With 1000 rows and
    // 8 clusters, a cluster needs 2 * int(1000 * 0.1 / 10) = 20 rows to be split after a stall.
    py::class_<TCodebookGrowth> growth(m, "CodebookGrowth", R"doc(Addition: LindeBuzoGray_N's growth rule past a stall, for drivers that gather the statistics themselves.

Until a growth step gives back the codebook it started from, any cluster may be split. From that step
on, a cluster may be split only when it holds at least 2 * int(rows * 0.1 / (K + 2)) rows (K the
clusters before the split) and its centroid is not set aside; every step that does not raise the number
of clusters above the highest so far sets aside the centroid it split (by its values, bit for bit), and
a step that does clears the set. The growth gives up when nothing may be split or after 200 steps in a
row without a new highest number of clusters.

Parameters
----------
rows : int
    The rows of the data.
clusters : int
    The clusters after the first split.)doc");
    growth
        .def(py::init([](Arg<int> rows, Arg<int> clusters) {
                 const char* call = "CodebookGrowth()";
                 const int n = kovenda_conv::ToInt(rows.Value, call, "rows");
                 const int k = kovenda_conv::ToInt(clusters.Value, call, "clusters");
                 // One test for both values, since the message reports both; after it the cast of
                 // n to size_t cannot wrap.
                 if (n < 0 || k < 0)
                     throw py::value_error(std::string(call) + ": rows and clusters must be at least 0, got " +
                                           std::to_string(n) + " and " + std::to_string(k));
                 return TCodebookGrowth(static_cast<std::size_t>(n), k);
             }),
             py::arg("rows"), py::arg("clusters"), py::pos_only())
        .def("widest",
             [](TCodebookGrowth& self, py::object counts, py::object sums, py::object squares,
                py::object centroids) -> py::object {
                 const char* call = "CodebookGrowth.widest()";
                 const TClusterSums s(counts, sums, squares, call);
                 const std::vector<std::vector<double>> c = kovenda_conv::ToRows(centroids, call, "centroids");
                 // The library gets one pointer per cluster and K from the counts, so a codebook
                 // with fewer rows would leave it reading past the end of the pointer table.
                 if (c.size() != s.Count.size())
                     kovenda_conv::Refuse(call, "centroids must hold one row per count (" +
                                                    std::to_string(s.Count.size()) + "), got " + std::to_string(c.size()));
                 // Flattened with the dimension of the statistics, so that centroids and sums
                 // describe rows of the same length.
                 const std::vector<double> flat = Flat(c, s.Dim, call, "centroids");
                 std::vector<const double*> at(c.size());
                 // Each pointer marks the start of a row inside `flat`: with Dim 3, cluster 2
                 // starts at offset 6. `flat` must not change or go away before Widest returns.
                 for (std::size_t j = 0; j < at.size(); ++j) at[j] = flat.data() + j * s.Dim;
                 RArg arg;
                 // A false result becomes None, which tells the driver to stop growing; `arg` is
                 // not handed out then.
                 if (!self.Widest(s.K(), s.Dim, s.Count.data(), s.Sum.data(), s.Square.data(), at.data(), arg))
                     return py::none();
                 return py::cast(std::move(arg));
             },
             py::arg("counts"), py::arg("sums"), py::arg("squares"), py::arg("centroids"), py::pos_only(),
             R"doc(The split of the next growth step, from the statistics of the codebook's centroids.

Parameters
----------
counts, sums, squares : arrays
    As WidestVariance takes them, under the codebook's membership lists.
centroids : array
    The codebook, one row per count.

Returns
-------
RArg or None
    WidestVariance over the clusters that may be split; None when none may be (the growth gives up).)doc")
        .def("grown",
             [](TCodebookGrowth& self, py::object start, py::object result) {
                 const char* call = "CodebookGrowth.grown()";
                 const std::vector<std::vector<double>> a = kovenda_conv::ToRows(start, call, "start");
                 const std::vector<std::vector<double>> b = kovenda_conv::ToRows(result, call, "result");
                 // An empty codebook has no row length, so the dimension comes from start, else
                 // from result, else it is 0. An empty start and a result of rows of 3 values give
                 // 3.
                 const std::size_t d = !a.empty() ? a[0].size() : !b.empty() ? b[0].size() : 0;
                 // Both are flattened with the one dimension d, because Grown takes a single
                 // length for the two codebooks.
                 const std::vector<double> fa = Flat(a, d, call, "start"), fb = Flat(b, d, call, "result");
                 std::vector<const double*> at(a.size()), bt(b.size());
                 for (std::size_t j = 0; j < at.size(); ++j) at[j] = fa.data() + j * d;
                 for (std::size_t j = 0; j < bt.size(); ++j) bt[j] = fb.data() + j * d;
                 // The sizes are passed separately, as start and result may hold different numbers
                 // of clusters.
                 return self.Grown(at.data(), static_cast<int>(at.size()), bt.data(), static_cast<int>(bt.size()), d);
             },
             py::arg("start"), py::arg("result"), py::pos_only(),
             R"doc(Records a growth step's outcome.

Parameters
----------
start, result : arrays
    The codebook the step started from and the one its refinement gave.

Returns
-------
bool
    False when the growth gives up (LindeBuzoGray_N returns with Flag False).)doc")
        .def_property_readonly("stalled", &TCodebookGrowth::Stalled,
                               "Whether a growth step has given back the codebook it started from.");
    MakeWholeInNew(growth);

    m.def("SplitCentroid",
          [](py::object centroid, Arg<int> dimension, Arg<double> spread) {
              const char* call = "SplitCentroid()";
              const std::vector<double> c = kovenda_conv::ToList(centroid, call, "centroid");
              const int k = kovenda_conv::ToInt(dimension.Value, call, "dimension");
              // The sign is tested first, so the cast to size_t sees no negative number. An empty
              // centroid has no valid dimension, so every value is refused for it.
              if (k < 0 || static_cast<std::size_t>(k) >= c.size())
                  throw py::value_error(std::string(call) + ": dimension must be in [0, " + std::to_string(c.size()) +
                                        "), got " + std::to_string(k));
              // Both outputs get their full length beforehand, as SplitCentroid receives bare
              // pointers and cannot resize them. Centroid (1, 2), dimension 1 and spread 0.5 give
              // up = (1, 2.005) and down = (1, 1.995).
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
              const TCall call("CodebookMoved()", before.Value);
              const kovenda_conv::TData b = call.MoreData(after);
              const TMatrix& a = call.Doubles();
              const std::size_t dim = a.Dim();
              // The lengths are compared only when both sides have rows, so an empty codebook on
              // either side is accepted.
              if (b.Matrix().Rows() > 0 && a.Rows() > 0 && b.Matrix().Dim() != dim)
                  throw py::value_error(std::string(call.Name) + ": before and after must hold rows of the same length");
              // Tables of row pointers, as the library takes codebooks. They lead into the data
              // that `call` and `b` hold, so both locals must outlive the call below.
              std::vector<const double*> at(a.Rows()), bt(b.Matrix().Rows());
              for (std::size_t j = 0; j < at.size(); ++j) at[j] = a.Row(j);
              for (std::size_t j = 0; j < bt.size(); ++j) bt[j] = b.Doubles().Row(j);
              // With no rows before, the dimension comes from `after`. In that case no centroid
              // finds a partner, and 3 centroids in `after` add up to 3e20.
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

}  // namespace kovenda_bind
