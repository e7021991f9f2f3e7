// The statistics the estimators' EM and k-means loops run on, and the distances to a codebook. Their
// passes release the interpreter lock in every mode.
#include "Binding.h"

#include <atomic>

#include "CodebookStatistics.h"
#include "GaussianMixture.h"

namespace kovenda_bind {

namespace {

// The rows a KMeansSteps object holds (a numpy array held, not copied) and its steps over them.
struct TKMeansStepper {
    // Steps is built on the matrix inside Rows. Members are initialised in the order of their
    // declaration, not of this list, so Rows must stay declared above Steps.
    explicit TKMeansStepper(py::handle rows) : Rows(rows, "KMeansSteps()"), Steps(Rows.Matrix()) {}
    const kovenda_conv::TData Rows;
    // Carries its bounds from one step to the next and owns the statistics that Step hands back by
    // reference, which is why two steps must not overlap.
    TKMeansSteps Steps;
    std::atomic<bool> Busy{false};  // a step runs without the interpreter lock: one at a time
};

// One call at a time on an object whose work runs without the interpreter lock.
class TOneAtATime {
public:
    // exchange sets the flag and reads its old value in one atomic operation, so of two threads
    // arriving together one sees false and goes on, and the other sees true and throws.
    TOneAtATime(std::atomic<bool>& busy, const char* name) : busy_(busy) {
        // Throws instead of waiting: a thread that waited here with the interpreter lock held
        // would keep the running step from taking that lock back, and neither could go on. As the
        // constructor does not finish, the destructor does not run, so the refused call leaves the
        // flag of the running one set.
        if (busy_.exchange(true)) throw py::value_error(std::string(name) + ": the object is busy in another thread");
    }
    // Runs on a normal return and when the work throws, so a failed step leaves the object usable.
    ~TOneAtATime() { busy_ = false; }
    // A copy would clear the flag a second time, possibly while another call already holds it.
    TOneAtATime(const TOneAtATime&) = delete;
    TOneAtATime& operator=(const TOneAtATime&) = delete;

private:
    // A reference to the flag in the guarded object, which therefore has to outlive the guard.
    std::atomic<bool>& busy_;
};

// The rows a KMeansPlusPlus object holds (a numpy array held, not copied) and its seeding over them.
struct TSeeding {
    // As in TKMeansStepper, Seeds reads the matrix inside Rows, so the order of the two members
    // matters. `prune` is fixed for the life of the object.
    TSeeding(py::handle rows, bool prune) : Rows(rows, "KMeansPlusPlus()"), Seeds(Rows.Matrix(), prune) {}
    const kovenda_conv::TData Rows;
    TKMeansPlusPlus Seeds;
    // One flag for start, trial, choose and closest, since they share the state in Seeds.
    std::atomic<bool> Busy{false};
};

}  // namespace

void RegisterEstimatorStatistics(py::module_& m) {
    m.def("EMStatistics",
          [](DataArg SeqCoff, Arg<RModelStage> rms) {
              const TCall call("EMStatistics()", SeqCoff.Value);
              // Read from the Python object while the interpreter lock is still held; the pass
              // below works on this C++ copy.
              const RModelStage model = call.Model(rms, "rms");
              // The mixture object is a temporary that ends with the lambda. The lambda returns
              // the statistics by value, so `s` does not depend on it.
              const TEmStatistics s =
                  call.Run([&] { return TGaussianMixture().EMStatistics(call.Data(), model); }, TLock::Released);
              // J components by d dimensions: the flat sums and squares become arrays of that
              // shape, and the weights one of length J.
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
    // Sees statistics alone, never the rows, so a driver can add up EMStatistics over several
    // blocks and call this once. That is also why the number of rows is an argument. A component
    // with a total of 25 out of 100 rows gets the log weight ln(0.25), about -1.386, when keep_all
    // is False.
    m.def("EMFromStatistics",
          [](Arg<std::vector<double>> weights, Arg<std::vector<std::vector<double>>> sums,
             Arg<std::vector<std::vector<double>>> squares, Arg<int> rows, Arg<double> reg_covar, Arg<bool> keep_all) {
              const char* call = "EMFromStatistics()";
              TEmStatistics s;
              s.Weight = kovenda_conv::ToList(weights.Value, call, "weights");
              const std::vector<std::vector<double>> sumRows = kovenda_conv::ToRows(sums.Value, call, "sums");
              const std::vector<std::vector<double>> squareRows = kovenda_conv::ToRows(squares.Value, call, "squares");
              // The number of weights sets the number of components, and the two tables must match
              // it before they are flattened.
              if (sumRows.size() != s.Weight.size() || squareRows.size() != s.Weight.size())
                  kovenda_conv::Refuse(call, "sums and squares must hold one row per weight (" +
                                                 std::to_string(s.Weight.size()) + "), got " +
                                                 std::to_string(sumRows.size()) + " and " +
                                                 std::to_string(squareRows.size()));
              s.Cls = static_cast<int>(s.Weight.size());
              // sumRows[0] exists only when there is at least one component; without any, the
              // dimension is 0. The squares are flattened with this same dimension.
              s.Dim = sumRows.empty() ? 0 : sumRows[0].size();
              s.Sum = Flat(sumRows, s.Dim, call, "sums");
              s.Square = Flat(squareRows, s.Dim, call, "squares");
              const int n = kovenda_conv::ToInt(rows.Value, call, "rows");
              // The totals are divided by this number, so 0 is refused here as well as negative
              // values.
              if (n < 1) throw py::value_error(std::string(call) + ": rows must be at least 1, got " + std::to_string(n));
              const double reg = kovenda_conv::ToDouble(reg_covar.Value, call, "reg_covar");
              // The negated comparison refuses NaN along with negative numbers, and isfinite
              // refuses positive infinity, which would make every variance infinite. The message
              // shows the value as Python prints it.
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
              const TCall call("KMeansStatistics()", SeqCoff.Value);
              // The centres become the second data set of the same call, so problems with them are
              // reported under the same function name.
              const kovenda_conv::TData codebook = call.MoreData(centres);
              const int far = call.Int(n_far, "n_far");
              // Tested before the cast to size_t in the lambda, where a negative number would turn
              // into a huge one.
              if (far < 0) throw py::value_error(std::string(call.Name) + ": n_far must be at least 0, got " + std::to_string(far));
              const TKMeansStatistics s = call.Run(
                  [&] { return KMeansStatistics(call.Data(), codebook.Doubles(), static_cast<std::size_t>(far)); },
                  TLock::Released);
              // m is the number of rows the pass really listed, not n_far, so the shapes of the
              // last two arrays match their data.
              const py::ssize_t K = s.Cls, d = static_cast<py::ssize_t>(s.Dim),
                                m = static_cast<py::ssize_t>(s.FarRows.size());
              // Row numbers are copied from the library's index type into long long, which gives
              // Python a signed integer array.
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
    py::class_<TKMeansStepper> steps(m, "KMeansSteps", R"doc(Addition: the k-means steps of an estimator's loop over rows in memory, each with the bits of
KMeansStatistics, the bounds of the k-means refinement carried from step to step.

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The rows, read in place by every step (a numpy array is held, not copied): they must not
    change while the object is used.)doc");
    // The factory returns a pointer because a TKMeansStepper can be neither copied nor moved: its
    // atomic flag forbids both. pybind11 takes ownership of the object.
    steps
        .def(py::init([](DataArg SeqCoff) { return new TKMeansStepper(SeqCoff.Value); }), py::arg("SeqCoff"),
             py::pos_only())
        .def("step",
             [](TKMeansStepper& self, DataArg centres, Arg<int> n_far) {
                 const char* name = "KMeansSteps.step()";
                 // The arguments are converted before the guard is taken, so a bad codebook or
                 // n_far raises without marking the object busy or touching the carried bounds.
                 const kovenda_conv::TData codebook(centres.Value, name);
                 const int far = kovenda_conv::ToInt(n_far.Value, name, "n_far");
                 if (far < 0) throw py::value_error(std::string(name) + ": n_far must be at least 0, got " + std::to_string(far));
                 // Held to the end of the function, not just for the pass: `s` refers to data the
                 // stepper owns, and another step could overwrite it while the arrays below are
                 // being filled.
                 const TOneAtATime once(self.Busy, name);
                 // The lambda returns an address, so Compute hands back a pointer and the
                 // statistics are not copied on the way. It is dereferenced at once, and the guard
                 // keeps the target unchanged.
                 const TKMeansStatistics& s = *Compute(
                     [&] { return &self.Steps.Step(codebook.Doubles(), static_cast<std::size_t>(far)); }, TLock::Released);
                 const py::ssize_t K = s.Cls, d = static_cast<py::ssize_t>(s.Dim),
                                   m = static_cast<py::ssize_t>(s.FarRows.size());
                 const std::vector<long long> rows(s.FarRows.begin(), s.FarRows.end());
                 // The tuple is complete before `once` is destroyed, as a return value is built
                 // before the locals go.
                 return py::make_tuple(ToArray(s.Count, {K}), ToArray(s.Sum, {K, d}), ToArray(s.Square, {K, d}),
                                       s.Inertia, ToArray(rows, {m}), ToArray(s.FarDistance, {m}));
             },
             py::arg("centres"), py::arg("n_far"), py::pos_only(),
             R"doc(One k-means assignment pass of the rows to `centres` and the sums of the clusters it gives.

Parameters
----------
centres : list[list[float]] or 2-D array
    K centres of the rows' dimension. With as many centres as the last step's, centre c counts as
    moved from the last step's centre c, and the rows that cannot change centre are not evaluated
    again; with another number the bounds start afresh.
n_far : int
    How many of the rows farthest from their centres to list.

Returns
-------
tuple
    KMeansStatistics(SeqCoff, centres, n_far), bit for bit. The interpreter lock is released while
    it computes.

Raises
------
ValueError
    For no centres, centres of another dimension, or a call while another thread steps the object.)doc")
        .def_property_readonly("evaluated", [](const TKMeansStepper& self) { return self.Steps.Counts().Evaluated; },
                               "The distances the steps have evaluated so far (a plain pass evaluates rows x K).");
    MakeWholeInNew(steps);

    // The order of calls is `start`, then `trial` and `choose` once per further centre, because
    // `choose` takes over the minima of the last trial. With closest = (0, 4, 9) and a candidate
    // at squared distances (9, 1, 0), the minima are (0, 1, 0), so the trial reports a potential
    // of 1 and choosing it makes them the new closest.
    py::class_<TSeeding> seeding(m, "KMeansPlusPlus", R"doc(Addition: greedy k-means++ seeding over rows in memory, one centre at a time.

The caller draws the candidates from `closest`; `trial` gives the potential each would leave and
`choose` takes one. The bits are those of the numpy loop over CentroidDistances: closest is
CentroidDistances(SeqCoff, centres).min(axis=1) ** 2 and a trial's potentials are
np.minimum(closest[:, None], CentroidDistances(SeqCoff, SeqCoff[candidates]) ** 2).sum(axis=0); rows
whose bounds prove a candidate no nearer than their own centre are not evaluated.

Parameters
----------
SeqCoff : list[list[float]] or 2-D array
    The rows, read in place (a numpy array is held, not copied): they must not change while the
    object is used.
prune : bool, default True
    False evaluates every row against every candidate (the reference the bounds are tested against).)doc");
    // Built through a pointer for the same reason as KMeansSteps: the atomic flag makes TSeeding
    // impossible to copy or move. `prune` can be given by keyword only.
    seeding
        .def(py::init([](DataArg SeqCoff, Arg<bool> prune) {
                 return new TSeeding(SeqCoff.Value, kovenda_conv::ToBool(prune.Value, "KMeansPlusPlus()", "prune"));
             }),
             py::arg("SeqCoff"), py::pos_only(), py::kw_only(), py::arg("prune") = true)
        .def("start",
             [](TSeeding& self, Arg<int> first) {
                 const char* name = "KMeansPlusPlus.start()";
                 const int row = kovenda_conv::ToInt(first.Value, name, "first");
                 // Only the sign is tested here, before the cast to size_t; a row past the end is
                 // left to Start, which knows the number of rows.
                 if (row < 0) throw py::value_error(std::string(name) + ": first must be at least 0, got " + std::to_string(row));
                 const TOneAtATime once(self.Busy, name);
                 // The lambda returns true just to give Compute a value to pass back. If Start
                 // throws, `once` still clears the busy flag.
                 Compute([&] { self.Seeds.Start(static_cast<std::size_t>(row)); return true; }, TLock::Released);
             },
             py::arg("first"), py::pos_only(),
             R"doc(The first centre: row `first`; every row's distance to it is evaluated.

Raises
------
ValueError
    For a row that is not there.)doc")
        .def("trial",
             [](TSeeding& self, py::handle candidates) {
                 const char* name = "KMeansPlusPlus.trial()";
                 // Converted to plain indices while the interpreter lock is held, as the pass
                 // cannot read the Python sequence without it. MaxTrials is passed along as the
                 // limit on their number.
                 const std::vector<std::size_t> rows =
                     kovenda_conv::ToIndices(candidates, name, "candidates", TKMeansPlusPlus::MaxTrials);
                 const TOneAtATime once(self.Busy, name);
                 // `p` refers to a vector inside Seeds that a later trial may rewrite, so the
                 // guard has to last until the array below has been filled from it.
                 const std::vector<double>& p = *Compute([&] { return &self.Seeds.Trial(rows); }, TLock::Released);
                 return ToArray(p, {static_cast<py::ssize_t>(p.size())});
             },
             py::arg("candidates"), py::pos_only(),
             R"doc(The potential each candidate would leave.

Parameters
----------
candidates : sequence of int
    1 to 64 row indices.

Returns
-------
numpy.ndarray
    One value per candidate: the sum over the rows, in row order from row 0's value, of
    min(closest, squared distance to the candidate). The interpreter lock is released.

Raises
------
ValueError
    Before start, or for a row that is not there.)doc")
        .def("choose",
             [](TSeeding& self, Arg<int> t) {
                 const char* name = "KMeansPlusPlus.choose()";
                 // No range test at this point: the valid range depends on how many candidates the
                 // last trial had, which Seeds knows.
                 const int which = kovenda_conv::ToInt(t.Value, name, "t");
                 const TOneAtATime once(self.Busy, name);
                 Compute([&] { self.Seeds.Choose(which); return true; }, TLock::Released);
             },
             py::arg("t"), py::pos_only(),
             R"doc(Candidate t of the last trial becomes a centre: closest takes that trial's minima.

Raises
------
ValueError
    For a candidate the last trial did not have.)doc")
        .def_property_readonly(
            "closest",
            [](TSeeding& self) {
                // Reading needs the guard as well: `choose` changes these values without the
                // interpreter lock, so a reader in another thread could otherwise see a
                // half-updated vector. For the same reason, reading `closest` during a running
                // trial raises an error.
                const TOneAtATime once(self.Busy, "KMeansPlusPlus.closest");
                const std::vector<double>& c = self.Seeds.Closest();
                // The array is a copy, so what Python holds stays as it was when a later `choose`
                // lowers the distances.
                return ToArray(c, {static_cast<py::ssize_t>(c.size())});
            },
            "Each row's squared distance to its nearest centre so far (a copy; empty before start).")
        .def_property_readonly("evaluated", [](const TSeeding& self) { return self.Seeds.Evaluated(); },
                               "The row-to-candidate distances computed so far.");
    MakeWholeInNew(seeding);

    // Works without any state between calls, unlike KMeansPlusPlus, and fills the whole table. A
    // row (0, 0) and a centre (3, 4) give sqrt(9 + 16) = 5, the distance itself, which callers
    // square when they need a potential.
    m.def("CentroidDistances",
          [](DataArg SeqCoff, DataArg centres) {
              const TCall call("CentroidDistances()", SeqCoff.Value);
              const kovenda_conv::TData codebook = call.MoreData(centres);
              // A flat table, one row of data after another: the distance of row i to centre c
              // sits at i * K + c, which is the layout the shape below gives it.
              const std::vector<double> out =
                  call.Run([&] { return CentroidDistances(call.Data(), codebook.Doubles()); }, TLock::Released);
              // K comes from the codebook because the flat result alone does not tell how it
              // divides into rows and centres.
              const py::ssize_t K = static_cast<py::ssize_t>(codebook.Matrix().Rows());
              return ToArray(out, {static_cast<py::ssize_t>(call.Data().Rows()), K});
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

}  // namespace kovenda_bind
