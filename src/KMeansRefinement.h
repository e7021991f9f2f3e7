// The assignment of rows to their nearest centroids and the k-means refinement built on it, on the
// matrix of observations and plain arrays.
//
// A refinement keeps its state from step to step, each part in a file of its own: the per-row bounds
// that let a step skip the distance evaluations that cannot change a row's nearest centroid
// (KMeansBounds), the centroids and their movements (KMeansCentroids), the blocks of rows a step may
// leave unread and the epochs that tell how long (KMeansQuietBlocks), the per-cluster sums
// (KMeansSums) and how a pass runs on threads (KMeansPasses). A step is the sequence of those parts;
// every step gives the bits of the plain step that evaluates all distances.
#pragma once

#include <cstddef>
#include <vector>

#include "KMeansBounds.h"
#include "KMeansCentroids.h"
#include "KMeansGroups.h"
#include "KMeansQuietBlocks.h"
#include "KMeansSums.h"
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
    const long long* Count() const { return sums_.Count.data(); }
    const double* Sum(int j) const { return sums_.Sum(j); }
    const double* Square(int j) const { return sums_.Square(j); }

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
    // The parts of a step, in their order.
    void LoadCentroids();  // the centroids, their movements, whether the bounds and the epoch go on
    std::size_t MarkQuiet();  // the blocks left unread; returns the number of the others
    void Pass(bool sums);     // every row assigned and carried, with `sums` every cluster summed
    // Rows [first, last) of one block (a quiet block is not assigned): its rows' bounds tested and
    // brought up to date, the rows they cannot settle evaluated; OUT each row's nearest centroid or -1,
    // in bounds_.Own with bounds (nearest_ without); the block's summary.
    void AssignBlock(std::size_t first, std::size_t last, TScratch& scratch);
    // Full evaluation of the given rows, RowsInFlight at a time.
    void EvaluateAll(const std::size_t* rows, int count, TScratch& scratch);
    // The given rows evaluated group by group: with dOwn (the computed distance to each row's own
    // centroid) only the groups their bounds do not prove, without it every group.
    void SettleRows(const std::size_t* rows, int count, TScratch& scratch, const double* dOwn);
    // The clusters of rows [first, last) of one block from their nearest centroids (not read for a
    // quiet block, whose rows keep their clusters): label_, counts, changed clusters.
    void Carry(std::size_t first, std::size_t last);
    void Summarise(std::size_t first, std::size_t last);  // the block's summary from its rows' bounds
    void Estimate();  // IN counts, sums; OUT est_
    void CountPass();  // adds the last pass to counts_
    // The last step's sums and sums of squares taken again over its rows, and its estimate from them.
    void SumLastStep();

    const TMatrix& X_;
    TRule rule_;
    const bool prune_;
    const std::size_t num_, dim_, blocks_;
    TBoundArithmetic arith_;
    TRowBounds bounds_;
    bool haveBounds_ = false;  // the last step's bounds hold for the current centroids
    bool trusted_ = false;     // this step uses them
    TCentroids cent_;
    TGroups groups_;
    TEpoch epoch_;
    TBlockSummaries summaries_;
    TClusterSums sums_;

    // The last step's result.
    TEstimate est_;
    TCounts counts_;

    // Per pass.
    struct alignas(64) TScratch {  // a cache line of its own: threads write their counts side by side
        std::vector<double> Sq;  // squared distances of RowsInFlight rows, or of one row to the groups
        std::vector<int> Starts; // the blocks of columns a row evaluates
        TWideRows Wide;          // a block's rows widened from float32 data
        unsigned long long Evaluated = 0;
        unsigned long long RowsRead = 0;
    };
    std::vector<TScratch> scratch_;  // one per thread
    std::vector<int> nearest_;  // without bounds, per row: its nearest centroid, or -1
    std::vector<int> label_;    // per row: its cluster (-1: none), the last step's until the carry
    int lastK_ = 0, lastChanged_ = 0;  // the last step's number of clusters, and of changed clusters
    bool haveLabels_ = false;  // label_ and the sums are the last pass's
    std::vector<int> keptFrom_;  // per current centroid: the last pass's cluster whose rows it had (-1: none)
    bool fullSquares_ = true;  // a pass that sums every cluster afresh takes the sums of squares too
    bool track_ = false;       // the carry marks changed clusters
    int carried_ = -1;         // the cluster of the previous row
};

}  // namespace kovenda_kmeans
