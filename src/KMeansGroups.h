// Bounds per group of centroids (Yinyang k-means), for refinements with many centroids.
//
// The centroids are parted into groups, formed when the bounds start afresh (a few Lloyd steps over
// the centroids) and followed from step to step: a kept centroid stays in its group, a split's copies
// join the group of the centroid they came from. Each row keeps, per group, a lower bound (a float,
// rounded down) on its distance to every finite centroid of the group other than its own, set at the
// group step Since[row]. A row that the single bound cannot settle evaluates only the groups whose
// bound, lowered by the group's summed movement since, does not prove its own centroid.
//
// Guarantee: Settle gives the centroid the plain search gives (the smallest computed distance strictly
// below the limit, the lowest index on ties, NaN never wins): every centroid it leaves out has a
// computed distance strictly above the own centroid's, by the same test as the single bound.
#pragma once

#include <cstddef>
#include <vector>

#include "KMeansBounds.h"
#include "KMeansCentroids.h"
#include "Kernels.h"

namespace kovenda_kmeans {

// When centroids get groups: from `From` centroids on, `PerGroup` to a group (at most 64 groups). The
// tests change them.
struct TGroupOptions {
    int From = 48;
    int PerGroup = 8;
};
TGroupOptions& GroupOptions();
const int kMaxGroups = 64;
int GroupsFor(int K);

class TGroups {
public:
    int G = 0;        // groups; 0: none (the single bound alone)
    int FormedAt = 0; // centroids when the groups were formed

    // New groups of the current centroids; every row's bounds are set afresh by Settle with `all`.
    void Form(const TCentroids& cent, int groups, std::size_t rows);
    void Off() { G = 0; }
    // The groups of this step's centroids from the last step's (through Origin), their layout and
    // their movements added to the summed movements.
    void Follow(const TCentroids& cent);
    // The summed movements have run for too many steps: the groups must be formed again.
    bool Full() const;
    int Columns() const { return C_.Padded; }  // scratch values Settle needs

    // Whether row i's group bounds, lowered by the groups' movements since, prove its own centroid
    // nearest (and below `limit`) with `upper` its upper bound, without reading the row; `lower`
    // then is the least of them.
    // shift: the groups' movements since the row's group step (Shifts(Since(i))).
    bool Proves(std::size_t i, const double* shift, double upper, const TBoundArithmetic& arith, double limit,
                double& lower) const;
    int Since(std::size_t i) const { return since_[i]; }
    void Shifts(int since, double* shift) const;  // G values

    // Row i, values x, own centroid `own` at computed distance dOwn (own -1: none) and upper bound
    // `upper` on its real distance: evaluates the groups whose bound does not prove it (every group
    // with `all`), and sets the row's group bounds. Returns the row's own nearest centroid (-1: none
    // below `limit`); `dist` its computed distance, `lower` the least group bound (for the single
    // bound). sq: scratch of Columns() values, starts of Columns() / BlockColumns. `evaluated` counts
    // the distances computed.
    int Settle(std::size_t i, const double* x, int own, double dOwn, double upper, bool all,
               const TBoundArithmetic& arith, double limit, double* sq, int* starts, double& dist, double& lower,
               unsigned long long& evaluated);

private:
    void Layout(const TCentroids& cent);

    std::vector<int> of_;        // per centroid: its group
    kovenda_kernels::TTransposed C_;  // the centroids, group by group, each padded to whole blocks
    std::vector<int> start_;     // group g's columns: [start_[g], start_[g + 1])
    std::vector<int> size_;      // group g's centroids
    std::vector<int> column_;    // per column: its centroid (-1: padding)
    int top_ = 0;                // the last group step
    std::vector<double> drift_;  // per group step t and group g: [t * G + g], summed movements
    std::vector<float> lower_;   // per row and group: [i * G + g]
    std::vector<int> since_;     // per row: the group step its bounds hold for
};

}  // namespace kovenda_kmeans
