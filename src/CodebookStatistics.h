// The statistics of k-means steps and the distances to a codebook, for estimators that run their own
// k-means loop (on all rows at once, or block by block and adding the blocks up).
#pragma once

#include <cstddef>
#include <vector>

#include "KMeansRefinement.h"
#include "Matrix.h"

// One assignment pass of rows to their nearest centre and the sums of the clusters it gives.
struct TKMeansStatistics {
    int Cls = 0;
    std::size_t Dim = 0;
    std::vector<long long> Count;      // [c]: rows assigned to centre c
    std::vector<double> Sum;           // [c * Dim + k]: sum of x_k over the rows of c, in row order
    std::vector<double> Square;        // [c * Dim + k]: sum of x_k * x_k over the rows of c, in row order
    double Inertia = 0.0;              // sum in row order of each row's squared distance to its centre
    std::vector<std::size_t> FarRows;  // the rows farthest from their centres, farthest first
    std::vector<double> FarDistance;   // their squared distances
};

// Every row of SeqCoff goes to the nearest of the rows of Centres by Euclidean distance (strict
// comparison in index order, so ties go to the lowest index; NaN never wins; a row with no finite
// distance keeps the previous row's centre, the first row centre 0). FarRows lists the nFar rows (or
// all, if fewer) of largest squared distance, ties to the lower row. Same bits under any thread count.
// Throws std::invalid_argument for no centres, centres of another dimension than the data, or rows
// shorter than row 0.
TKMeansStatistics KMeansStatistics(const TMatrix& SeqCoff, const TMatrix& Centres, std::size_t nFar);

// The k-means steps of an estimator's own loop over rows held in memory: each Step gives the bits of
// KMeansStatistics(SeqCoff, Centres, nFar), with the k-means refinement's bounds carried from the last
// step's centres when the number of centres stays (centre c moved from centre c), so that a step
// evaluates only the distances that can change a row's centre. The rows must outlive the steps and
// stay as they are between them.
class TKMeansSteps {
public:
    // `prune` false evaluates every distance (the reference the bounds are tested against).
    explicit TKMeansSteps(const TMatrix& SeqCoff, bool prune = true);
    const TKMeansStatistics& Step(const TMatrix& Centres, std::size_t nFar);
    const kovenda_kmeans::TCounts& Counts() const { return refinement_.Counts(); }

private:
    const TMatrix& X_;
    kovenda_kmeans::TRefinement refinement_;
    int K_ = -1;  // centres of the last step (-1: none yet)
    TKMeansStatistics s_;
    // Each row's squared distance to its centre, the centre it was taken to (-1: none yet) and the
    // centres' values then.
    std::vector<double> dist_;
    std::vector<int> distLabel_;
    std::vector<double> distCentres_;
};

// Greedy k-means++ seeding over rows held in memory, one centre at a time: the caller draws the
// candidates from Closest(), Trial gives the potential each candidate would leave, Choose takes one.
// Closest()[i] is d(i)^2, d(i) row i's computed distance (as CentroidDistances computes it) to its
// nearest centre so far; Trial's potential of candidate t is, in row order from row 0's value,
// sum_i min(Closest()[i], d(i, t)^2) (min of a NaN: NaN), and Choose(t) takes those minima as the new
// Closest(). A row whose bounds prove its candidate distance at least its own is not evaluated: its
// minimum is its own. The bits do not depend on the pruning (`prune` false evaluates every row).
class TKMeansPlusPlus {
public:
    explicit TKMeansPlusPlus(const TMatrix& SeqCoff, bool prune = true);
    // The first centre: row `first`. Refuses (std::invalid_argument) a row that is not there.
    void Start(std::size_t first);
    const std::vector<double>& Closest() const { return closest_; }
    // The candidates' potentials (rows of the data, at most MaxTrials of them); after Start.
    const std::vector<double>& Trial(const std::vector<std::size_t>& candidates);
    // Candidate t of the last trial becomes a centre.
    void Choose(int t);
    unsigned long long Evaluated() const { return evaluated_; }  // candidate distances computed
    static const int MaxTrials = 64;

private:
    const TMatrix& X_;
    const bool prune_;
    kovenda_kmeans::TBoundArithmetic arith_;
    std::vector<double> centres_;  // the centres' values, dim each
    int count_ = 0;                // centres
    std::vector<double> closest_, upper_;  // per row: d^2, and an upper bound on its real distance
    std::vector<int> own_;                 // per row: the centre at d
    std::vector<double> reach_;            // per centre: the largest U of the rows that joined it (NaN: any)
    // The last trial: its candidates, their values and potentials, and per block of rows the rows it
    // evaluated (ascending) with their distances to each candidate.
    std::vector<std::size_t> candidates_;
    kovenda_kernels::TTransposed trialC_;
    std::vector<double> potential_;
    std::vector<std::vector<std::size_t>> rowsOf_;
    std::vector<std::vector<double>> distOf_;
    unsigned long long evaluated_ = 0;
};

// The Euclidean distance of every row to every centre, row-major: [i * K + c] for K centres; each
// squared sum in dimension order, as the assignment measures it.
std::vector<double> CentroidDistances(const TMatrix& SeqCoff, const TMatrix& Centres);
