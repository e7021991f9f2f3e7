// The assignment of rows to their nearest centroids and the k-means refinement built on it, on the
// matrix of observations and plain arrays.
//
// A refinement keeps its state from step to step: the per-row bounds that let a step skip the
// distance evaluations that cannot change a row's nearest centroid, a summary of them per block of
// rows that lets a step leave a block unread while no row of it can change cluster, and the
// per-cluster sums. Every step gives the bits of the plain step that evaluates all distances.
#pragma once

#include <cstddef>
#include <vector>

#include "Kernels.h"
#include "Matrix.h"

namespace kovenda_kmeans {

const std::size_t kRowBlock = 256;             // rows assigned at a time, then summed while still in cache
const std::size_t kPollRows = 64 * kRowBlock;  // rows between two asks whether to stop

// What the steps of a refinement did, added up since it was made.
struct TCounts {
    unsigned long long Steps = 0;
    unsigned long long Evaluated = 0;  // distance evaluations
    unsigned long long Possible = 0;   // rows x centroids: the evaluations of the plain steps
    unsigned long long RowsRead = 0;   // rows whose bounds or values the assignment read
    unsigned long long Rows = 0;       // rows x steps
    // Steps by the share of the rows their assignment read: [k] for k/10 <= share < (k+1)/10, [10]
    // for all of them.
    unsigned long long ReadShare[11] = {};
    void Add(const TCounts& o) {
        Steps += o.Steps;
        Evaluated += o.Evaluated;
        Possible += o.Possible;
        RowsRead += o.RowsRead;
        Rows += o.Rows;
        for (int k = 0; k <= 10; ++k) ReadShare[k] += o.ReadShare[k];
    }
    // Add for counts that calls from several threads add to at once (relaxed atomic additions).
    void AddShared(const TCounts& o) {
        const auto add = [](unsigned long long& to, unsigned long long v) {
            __atomic_fetch_add(&to, v, __ATOMIC_RELAXED);
        };
        add(Steps, o.Steps);
        add(Evaluated, o.Evaluated);
        add(Possible, o.Possible);
        add(RowsRead, o.RowsRead);
        add(Rows, o.Rows);
        for (int k = 0; k <= 10; ++k) add(ReadShare[k], o.ReadShare[k]);
    }
};

// Outward rounding of the bound arithmetic: a result moved by 2^-50 relative, more than the 2^-53
// one rounding can take, so a bound stays on its side. Up for v >= 0; Down never gives less than 0.
const double kUp = 1.0 + 0x1p-50, kDown = 1.0 - 0x1p-50;
inline double Up(double v) { return v * kUp; }
inline double Down(double v) {
    const double w = v * kDown;
    return w > 0.0 ? w : 0.0;
}

// The gap of a block of n rows with bounds upper[r], lower[r] and own centroids own[r]: a lower bound
// on the least margin of the test that proves each row's own centroid nearest, lower testLo -
// (upper testHi + 3 kAbs), and on limit - (upper testHi + 3 kAbs). While the bounds' drifts add up
// to less than the gap (divided by testLo + testHi), every row keeps its own centroid. -inf when a
// row has no own centroid or a margin is not above 0. `slack` (relative to the largest lower bound)
// covers the rounding of the margins' arithmetic.
const double kGapSlack = 0x1p-50;
double BlockGap(const double* upper, const double* lower, const int* own, std::size_t n, double testLo,
                double testHi, double limit, double slack = kGapSlack);

// What a leading row with no centroid below the limit does (a row before the first that has one):
// it is refused (std::invalid_argument naming the row), joins no cluster, or joins centroid 0.
enum class TLeading { Refuse, Skip, JoinFirst };

// The assignment rule: a row joins the centroid at the smallest distance strictly below Limit, the
// lowest index on ties (NaN never wins); a row with no such centroid joins the previous row's
// cluster, and a leading one does as Leading says.
struct TRule {
    double Limit;
    TLeading Leading;

    // The cluster a row joins, given its nearest centroid below the limit (-1: none) and `carried`,
    // the previous row's cluster (-1 before the first), which it updates. -1: a skipped leading row.
    int Join(int nearest, int& carried, std::size_t row) const {
        if (nearest >= 0) return carried = nearest;
        if (carried >= 0) return carried;
        if (Leading == TLeading::Skip) return -1;
        if (Leading == TLeading::Refuse) Refuse(row);
        return carried = 0;
    }
    [[noreturn]] void Refuse(std::size_t row) const;
};

// The greedy pairing of two codebooks of dim values per centroid: each centroid of B in order takes
// the nearest centroid of A not taken yet (strictly below `limit`, the lowest index on ties; NaN
// never wins) and adds its distance, or adds `limit` when there is none. Returns the sum.
double MatchedDistance(const double* const* a, int countA, const double* const* b, int countB, std::size_t dim,
                       double limit);

// The result of one step: the clusters that kept at least the minimum number of rows, in input
// order. Mean, Var (standard deviations) and lnVar hold Cls rows of dim values, lnGaussPrb Cls values,
// Kept the input index of each; indexCmp, indexCls and maxVar tell where the widest spread lies.
struct TEstimate {
    int Cls = 0;
    std::vector<double> Mean, Var, lnVar, lnGaussPrb;
    std::vector<int> Kept;
    int indexCmp = -1, indexCls = -1;
    double maxVar = 0.0;
};

// The drop threshold of a k-means step of K clusters over `rows` rows: a cluster with fewer rows is
// dropped.
inline long long MinRows(std::size_t rows, int K) {
    return K > 0 ? static_cast<long long>(static_cast<double>(rows) * 0.1 / K) : 0;
}

// The re-estimation of a k-means step from its K clusters' row counts and their sums and sums of
// squares of dim values each (cluster m's at sum + m * stride and square + m * stride), over `rows`
// rows in all: clusters with fewer than (int)(rows * 0.1 / K) rows are dropped; each kept cluster gets
// its mean, its standard deviations sqrt(square / n - mean^2), their logs and the log of its share of
// the kept rows; the widest spread is the first largest one above 0, by cluster then dimension.
void Reestimate(std::size_t rows, int K, std::size_t dim, const long long* count, const double* sum,
                const double* square, std::size_t stride, TEstimate& out);

class TRefinement {
public:
    // X must outlive the refinement. `prune` false gives the plain evaluation of every distance.
    TRefinement(const TMatrix& X, TRule rule, bool prune);

    const TCounts& Counts() const { return counts_; }

    // The current centroids: the first dim values of centroids[0], ..., centroids[K - 1]. Bounds
    // start afresh. K < 0 is refused with std::length_error.
    void Start(const double* const* centroids, int K);

    // The cluster of every row under the current centroids (-1: a leading row that joins none).
    // Every distance is evaluated; the next step starts its bounds afresh.
    const std::vector<int>& Assign();

    // One step: assign every row, sum the clusters, re-estimate. The estimate's means become the
    // current centroids, and the next step carries this step's bounds over.
    const TEstimate& Step();

    // Steps until the matched distance (pairing limit `pairLimit`) between a step's centroids and
    // the means it returns is at most `threshold`, or until `maxSteps` steps ran; at least one step.
    // Returns the number of steps.
    int Run(double threshold, int maxSteps, double pairLimit);

    const TEstimate& Result() const { return est_; }

    // Every row assigned to the current centroids under `rule` (the refinement's own, or another), with
    // the bounds carried on, and every cluster's rows counted and summed in row order: cluster j's
    // count is Count()[j], its sums Sum(j)[0..dim), its sums of squares Square(j)[0..dim). The
    // centroids stay; the next step carries the bounds on from them.
    void SumUnder(TRule rule);
    const long long* Count() const { return count_.data(); }
    const double* Sum(int j) const { return sum_ + j * 2 * stride_; }
    const double* Square(int j) const { return sum_ + j * 2 * stride_ + stride_; }

    // The current centroids replaced by the first dim values of centroids[0], ..., centroids[K - 1],
    // centroid j moved from centroid j, with the bounds carried on as a step carries them to its means.
    void MoveTo(const double* const* centroids);
    // Each row's cluster after the last pass (-1: a leading row that joins none).
    const std::vector<int>& Labels() const { return label_; }

    // Two centroids more, after the current ones: `up` and `down`, copies of centroid `from` moved
    // apart by a split. The bounds go on: the new centroids count as moved from where centroid
    // `from` came from, and the rows of centroid `from` are evaluated in full.
    void Split(int from, const double* up, const double* down);

private:
    struct TScratch;
    // Phases of a step. IN: read only; OUT: written; INOUT: read and updated.
    void LoadCentroids();  // IN rows_, K_; OUT C_, finite_; movement bounds and trust when bounds are kept
    // Rows [first, last), at most kRowBlock of them and one whole block unless the pass is plain. IN
    // centroids; INOUT the rows' bounds and their block's summary; OUT nearest[i - first], the own
    // nearest centroid of row i or -1; INOUT the thread's scratch. Not called for a quiet block.
    void AssignBlock(std::size_t first, std::size_t last, int* nearest, TScratch& scratch);
    // IN nearest[i - first] (not read for a quiet block, whose rows keep their clusters); OUT
    // label_ of rows [first, last); INOUT carried cluster, counts.
    void Carry(std::size_t first, std::size_t last, const int* nearest);
    // Marks the blocks whose rows cannot change cluster in this step; returns the number of others.
    std::size_t MarkQuiet();
    // The block's summary from its rows' bounds, which now hold for the current centroids.
    void Summarise(std::size_t first, std::size_t last);
    void Prefetch(std::size_t first, std::size_t last) const;  // asks for rows [first, last) ahead
    void Estimate();  // IN counts, sums; OUT est_
    void CountPass();  // adds the last pass to counts_
    // The last step's sums and sums of squares taken again over its rows, and its estimate from them.
    void SumLastStep();
    double* Squares() const { return squares_ ? sum_ + stride_ : nullptr; }  // where the squares go
    void PlaceSums();  // room for K_ clusters' sums, kept from the last step while its labels are

    // The pass over the rows: every row assigned, and with `sums` every cluster's sums over its rows
    // in row order. On one thread each block may be summed while in cache (`fused`); otherwise the
    // rows are assigned first (blocks side by side on `threads`), then groups of clusters are summed
    // side by side, each cluster by one thread.
    void Pass(bool sums);
    void AssignAndSum(bool sums, int threads);
    void StartEpoch();  // a new epoch from this step's centroids
    void PassOneThread(bool fused);
    void AssignThreads(int threads);
    // The pass with sums on several threads: blocks assigned side by side, carried and summed in
    // order by one thread as they are done.
    void PassPipelined(int threads);
    // Between the two, the carry marks in changed_ the clusters that gained or lost a row since the
    // last step; Changed returns their number.
    void TrackChanges();
    int Changed();

    // Full evaluation of the given rows of the block starting at `first`, RowsInFlight at a time.
    void EvaluateAll(std::size_t first, const std::size_t* rows, int count, int* nearest, TScratch& scratch);
    double UpperOf(double d) const;  // bounds on a real distance from a computed one
    double LowerOf(double d) const;

    const TMatrix& X_;
    TRule rule_;
    const bool prune_;
    const std::size_t num_, dim_;
    // Bound arithmetic (see the .cpp): relative and absolute error of a computed distance.
    const double eps_, lo_, hi_, testLo_, testHi_, factor_;
    kovenda_kernels::TBoundTest test_;
    const std::size_t stride_;  // values from one cluster's sums to the next: dim_ rounded up to 8

    // Per row: its own nearest centroid of the last step (-1: evaluate in full), an upper bound on its
    // distance to that centroid and a lower bound on its distance to every other finite centroid.
    std::vector<int> own_;
    std::vector<double> upper_, lower_;
    bool haveBounds_ = false;  // the last step's bounds hold for the current centroids

    // The current centroids.
    int K_ = 0;
    kovenda_kernels::TTransposed C_;
    std::vector<double> rows_;          // row-major, K_ x dim_, then a placeholder row of NaN
    std::vector<const double*> at_;     // the start of each row of rows_
    std::vector<char> finite_;          // centroid j holds only finite values
    std::vector<double> move_;          // upper bound on how far centroid j moved since the last step
    std::vector<double> nearOther_;     // lower bound on its distance to the nearest other finite centroid
    std::vector<int> remap_;            // last step's centroid index -> this step's (K_: none or several)
    std::vector<int> origin_;           // per centroid: the last step's centroid it came from
    double moveMax_ = 0, moveSecond_ = 0;
    int moveArg_ = -1;
    bool trusted_ = false;              // the last step's bounds may be used
    bool reread_ = false;               // the next pass reads every row (the blocks' summaries are stale)

    // Quiet blocks. An epoch is a run of steps with the same centroid indices (no cluster dropped,
    // bounds trusted). drift_ holds, for every step t of the epoch, row t of K_ + 1 upper bounds on
    // how far each centroid moved since the epoch began (the last one, the placeholder, infinite), and
    // driftMax_[t] one on the sum of the largest movement of every step. A block last read at step
    // t0 stays quiet while 2 (driftMax_[t] - driftMax_[t0]), with the rounding of the test, is below
    // gap_ of the block: the least margin of its rows' bound tests when it was read. A block read
    // again brings its rows' bounds up to date from drift_ first.
    bool epoch_ = false;                // this step goes on with the last step's epoch
    int top_ = 0;                       // the epoch's last step in drift_ (this step's, in an epoch)
    int width_ = 0;                     // values per step in drift_: the epoch's centroids and one
    std::vector<double> drift_, driftMax_;
    std::vector<int> readAt_;           // per block: the epoch's step that last read it
    std::vector<double> gap_;           // per block: its summary
    std::vector<char> quiet_;           // per block: left unread in this step

    // The last step: its input centroids, which of them were finite, and its result.
    std::vector<double> lastIn_;
    std::vector<char> lastFinite_;
    TEstimate est_;
    TCounts counts_;

    // Per pass.
    struct alignas(64) TScratch {  // a cache line of its own: threads write their counts side by side
        std::vector<double> Sq;  // squared distances of RowsInFlight rows
        TWideRows Wide;          // a block's rows widened from float32 data
        unsigned long long Evaluated = 0;
        unsigned long long RowsRead = 0;
    };
    std::vector<TScratch> scratch_;  // one per thread
    std::vector<int> nearest_;  // per row of the blocks read: own nearest centroid, or -1
    std::vector<char> done_;    // per block: assigned (set with release, read with acquire)
    std::vector<int> label_;    // per row: its cluster (-1: none), the last step's until the carry
    std::vector<long long> count_;
    std::vector<double> acc_;   // holds the sums, 64-byte aligned: cluster j's at sum_ + 2 j stride_,
    double* sum_ = nullptr;     // its sums of squares stride_ further
    // The last step's number of clusters; which clusters changed since.
    std::vector<int> fromLast_, groupOf_;
    std::vector<char> changed_;
    int lastK_ = 0, lastChanged_ = 0;
    bool haveLabels_ = false;  // label_ and the sums are the last step's
    bool squares_ = true;      // the steps take the sums of squares
    bool track_ = false;       // the carry marks changed clusters
    int carried_ = -1;          // the cluster of the previous row
};

}  // namespace kovenda_kmeans
