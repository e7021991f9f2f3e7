// The state of one k-means refinement, kept from step to step: the per-row bounds that let a step
// skip the distance evaluations that cannot change a row's nearest centroid, and the per-cluster
// sums. Every step gives the bits of the plain step that evaluates all distances.
#pragma once

#include <cstddef>
#include <vector>

#include "Kernels.h"
#include "LindeBuzoGray.h"

namespace kovenda_kmeans {

// Whether refinements may skip distance evaluations by their bounds (the default). Off, every step
// evaluates every distance; the tests compare the two.
void SetPruning(bool on);
bool Pruning();

// Distance evaluations since the last reset, against the rows x centroids a plain step evaluates.
struct TCounts {
    unsigned long long Evaluated = 0;
    unsigned long long Possible = 0;
};
TCounts Counts();
void ResetCounts();

// Outward rounding of the bound arithmetic: a result moved by 2^-50 relative, more than the 2^-53
// one rounding can take, so a bound stays on its side. Up for v >= 0; Down never gives less than 0.
const double kUp = 1.0 + 0x1p-50, kDown = 1.0 - 0x1p-50;
inline double Up(double v) { return v * kUp; }
inline double Down(double v) {
    const double w = v * kDown;
    return w > 0.0 ? w : 0.0;
}

class TRefinement {
public:
    // X must outlive the refinement. `prune` false gives the plain evaluation of every distance.
    TRefinement(const TMatrix& X, bool prune);

    // One step from the first Mdl.Cls centroids of Mdl.Mean: assign every row to its nearest centroid,
    // sum the clusters, re-estimate. When Mdl is the model the previous step returned, the bounds of
    // that step carry over; otherwise they start afresh.
    RModelStage Step(const RModelStage& Mdl);

private:
    // Phases of a step. IN: read only; OUT: written; INOUT: read and updated.
    void LoadCentroids(const RModelStage& Mdl);     // IN Mdl; OUT centroids, movement bounds, trust
    // Rows [first, last), at most kRowBlock of them. IN centroids; INOUT the rows' bounds; OUT
    // nearest[i - first], the own nearest centroid of row i or -1; INOUT the thread's scratch.
    struct TScratch;
    void Assign(std::size_t first, std::size_t last, int* nearest, TScratch& scratch);
    // IN nearest[i - first]; OUT nearest[i - first], the cluster row i joins; INOUT carried cluster, counts.
    void Carry(std::size_t first, std::size_t last, int* nearest);
    void Prefetch(std::size_t first, std::size_t last) const;  // asks for rows [first, last) ahead
    RModelStage Estimate();                            // IN counts, sums; OUT the new model, kept_

    // The passes over the rows: one thread, each block assigned and summed while in cache; or
    // `threads` of them, assigning blocks of rows side by side, then summing groups of clusters
    // side by side, each cluster's sums over all its rows in row order by one thread.
    void PassOneThread();
    void PassThreads(int threads);

    // Full evaluation of the given rows of the block starting at `first`, RowsInFlight at a time.
    void EvaluateAll(std::size_t first, const std::size_t* rows, int count, int* nearest, TScratch& scratch);
    bool Matches(const RModelStage& Mdl) const;      // Mdl is the model the last step returned
    double UpperOf(double d) const;                  // bounds on a real distance from a computed one
    double LowerOf(double d) const;

    const TMatrix& X_;
    const bool prune_;
    const std::size_t num_, dim_;
    // Bound arithmetic (see the .cpp): relative and absolute error of a computed distance.
    const double eps_, lo_, hi_, testLo_, testHi_;
    const kovenda_kernels::TBoundTest test_;
    const std::size_t stride_;  // values from one cluster's sums to the next: dim_ rounded up to 8

    // Per row: its own nearest centroid of the last step (-1: evaluate in full), an upper bound on its
    // distance to that centroid and a lower bound on its distance to every other finite centroid.
    std::vector<int> own_;
    std::vector<double> upper_, lower_;
    bool haveBounds_ = false;

    // This step's centroids.
    int K_ = 0;
    kovenda_kernels::TTransposed C_;
    std::vector<double> rows_;          // row-major copy, K_ x dim_
    std::vector<char> finite_;          // centroid j holds only finite values
    std::vector<double> move_;          // upper bound on how far centroid j moved since the last step
    std::vector<double> nearOther_;     // lower bound on its distance to the nearest other finite centroid
    std::vector<int> remap_;            // last step's centroid index -> this step's (-1: dropped)
    double moveMax_ = 0, moveSecond_ = 0;
    int moveArg_ = -1;
    bool trusted_ = false;              // the last step's bounds may be used

    // Last step, to carry the bounds over.
    std::vector<double> lastIn_, lastOut_;  // its input centroids and the centroids it returned
    std::vector<char> lastFinite_;
    std::vector<int> kept_;                 // its input index of each centroid it returned

    // Per step.
    struct alignas(64) TScratch {  // a cache line of its own: threads write their counts side by side
        std::vector<double> Sq;  // squared distances of RowsInFlight rows
        unsigned long long Evaluated = 0;
    };
    std::vector<TScratch> scratch_;  // one per thread
    std::vector<int> nearest_;  // per row of the current block (of every row, with threads): own nearest, or -1
    std::vector<int> count_;
    std::vector<double> acc_;         // holds the sums, 64-byte aligned
    double* sum_ = nullptr;
    double* sum2_ = nullptr;
    int carried_ = -1;          // the cluster of the previous row
};

}  // namespace kovenda_kmeans
