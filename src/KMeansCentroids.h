// The centroids of a refinement's step and how far each moved since the last step's.
//
// Guarantees: Move[j] is an upper bound on the real distance centroid j moved since the last step's
// centroid it came from (Origin[j]), exactly 0 when it holds the same values; MoveMax bounds every
// finite centroid's movement, MoveSecond every one but MoveArg's; Terms[j] holds Move[j], the bound
// on the others' movements (MoveSecond for MoveArg, else MoveMax), NearOther, a lower bound on the
// real distance from centroid j to every other finite centroid (0 when not kept), and NearMoved, one
// on that to every other finite centroid that moved (+inf for none, 0 when not kept); Remap takes a last
// step's index to this step's (K for none, or for a centroid that several came from). These hold when
// Measure returned true.
#pragma once

#include <cstddef>
#include <vector>

#include "KMeansBounds.h"
#include "Kernels.h"

namespace kovenda_kmeans {

class TCentroids {
public:
    explicit TCentroids(std::size_t dim) : dim_(dim) {}

    // The current centroids, row-major, K x dim, then a placeholder row of NaN: the own centroid of rows
    // without a usable one (index K).
    int K = 0;
    std::vector<double> Rows;
    std::vector<const double*> At;  // the start of each centroid
    std::vector<char> Finite;       // centroid j holds only finite values
    kovenda_kernels::TTransposed C; // the same, dimension-major, for the kernels

    // Movements since the last step (see above), indexed by this step's centroids and the placeholder.
    std::vector<double> Move;
    std::vector<kovenda_kernels::TBoundTerms> Terms;  // as the bound test takes them
    std::vector<int> Remap;   // [old + 1]: this step's index of the last step's centroid old
    bool SameIndices = false; // Remap takes every last step's centroid old >= 0 to old itself
    std::vector<int> Origin;  // per centroid: the last step's centroid it came from
    double MoveMax = 0, MoveSecond = 0;
    int MoveArg = -1;

    // The last step's input centroids and which of them were finite.
    std::vector<double> LastIn;
    std::vector<char> LastFinite;

    // New centroids: the first dim values of centroids[0..K).
    void Start(const double* const* centroids, int K);
    // At, Finite and C from Rows.
    void Load();
    // The movements since the last step. False when
    // they cannot be bounded (a centroid that could not win before can now, or moved by an infinite
    // amount); `lost` tells whether a centroid that could win before cannot now.
    bool Measure(const TBoundArithmetic& bounds, bool& lost);
    // The step's means become the current centroids; these become the last step's.
    void Advance(const std::vector<double>& means, int count, const std::vector<int>& kept);
    // The current centroids stay, as the last step's too (no centroid moved).
    void KeepAsLast();
    // Two centroids more, after the current ones, that count as moved from where `from` came from.
    void Split(int from, const double* up, const double* down);

private:
    std::size_t dim_;
    std::vector<double> pairs_;  // K x K: the lower bounds between finite centroids, when pairsK_ == K
    int pairsK_ = -1;
};

}  // namespace kovenda_kmeans
