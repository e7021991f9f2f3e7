// Vector quantiser: model records, tuning constants and TLindeBuzoGray.
#pragma once

#include <cstddef>
#include <vector>

#include "CoreErrors.h"
#include "KMeansRefinement.h"
#include "Matrix.h"

const double KMEAN_THRESH = 0.0001;  // k-means goes on while centroids move farther than this
const int MAXITERRATION = 200;       // cap on k-means steps, stalled LBG growth steps and EM iterations

// Split statistics: where the widest spread lies and, for the first split, the data's mean and variance.
struct RArg {
    int indexCmp = 0;
    int indexCls = 0;
    double maxVar = 0.0;
    std::vector<double> Mean;
    std::vector<double> Var;
};

// A codebook or a diagonal Gaussian mixture. Var holds standard deviations, lnVar their logarithms.
struct RModelStage {
    bool Flag = false;
    int Cls = 0;
    int indexCmp = 0;
    int indexCls = 0;
    double maxVar = 0.0;
    std::vector<double> lnGaussPrb;
    std::vector<std::vector<double>> Mean;
    std::vector<std::vector<double>> Var;
    std::vector<std::vector<double>> lnVar;
};

namespace kovenda_kmeans {
struct TEstimate;
}

// The record of a k-means step's result (the refinement's TEstimate, rows of dim values): the one
// conversion between the two.
RModelStage ToModel(const kovenda_kmeans::TEstimate& e, std::size_t dim);

class TLindeBuzoGray {
    friend struct TLindeBuzoGrayAccess;  // the tests' window on the private steps
    friend class TGaussianMixture;       // completes a one-cluster codebook from FirstClaster's sums

    RArg FirstClaster(const TMatrix& SeqCoff);
    RArg MaxVariances(const TMatrix& SeqCoff, const RModelStage& Mdl);
    // Each cluster's row count, sums and sums of squares (rows of vsize values) under MaxVariances'
    // membership lists.
    void ClusterSums(const TMatrix& SeqCoff, const RModelStage& Mdl, std::vector<long long>& count,
                     std::vector<double>& sum, std::vector<double>& sum2);
    std::vector<std::vector<int>> SetClasterPoint(const TMatrix& SeqCoff, const RModelStage& Mdl);
    RModelStage __SetClasterPoint(const TMatrix& SeqCoff, const RModelStage& Mdl);
    double ClastersDistance(const RModelStage& InitMdl, const RModelStage& Mdl);

public:
    TLindeBuzoGray() = default;
    ~TLindeBuzoGray() = default;

    double EvklDistance(const double* Point1, const double* Point2, int size);
    RModelStage RandomInitPoint(const TMatrix& SeqCoff, int NCls);
    RModelStage LindeBuzoGray_N(const TMatrix& SeqCoff, int NCls);
    RModelStage K_MeanGeneral(const TMatrix& SeqCoff, RModelStage InitMdl);

    // Additions beyond the original operations.

    // How the k-means steps of K_MeanGeneral and LindeBuzoGray_N run: Plain evaluates every distance
    // at every step (the reference the faster steps are tested against; same results).
    struct TKMeansOptions {
        bool Plain = false;
    } KMeansOptions;
    // What their steps did, added up over the calls.
    kovenda_kmeans::TCounts KMeansCounts;

    // The cluster of every row by the k-means assignment rule: the nearest of the first Cls centroids
    // of Mdl.Mean (strict comparison in index order, so ties go to the lowest index; distances of 1e10
    // and beyond, and NaN, never win); a row with no winner keeps the previous row's cluster. Throws
    // kovenda_core::TNoCentroid when the first row has none.
    std::vector<int> NearestCentroids(const TMatrix& SeqCoff, const RModelStage& Mdl);
};

// Additions: the codebook's rules on per-cluster statistics, for drivers that gather the statistics
// themselves (count[c] rows in cluster c; sum and square hold K rows of dim values, x and x * x
// summed over the cluster's rows in row order).

// A k-means step's codebook from its clusters' statistics over `rows` rows, as K_MeanGeneral gives it:
// the drop rule, means, spreads, their logs, log weights and the widest spread (Flag false).
RModelStage EstimateCodebook(std::size_t rows, int K, std::size_t dim, const long long* count, const double* sum,
                             const double* square);

// Which cluster to split and along which dimension: the first largest variance above 0 (square / n -
// mean^2, by cluster then dimension; cluster 0, dimension 0 when there is none), with maxVar its square
// root. indexCmp, indexCls and maxVar are set; Mean and Var stay empty.
// With `eligible`, only the clusters c with eligible[c] nonzero are candidates.
RArg WidestVariance(int K, std::size_t dim, const long long* count, const double* sum, const double* square,
                    const char* eligible = nullptr);

// The growth's rule past a stall. Until a growth step gives back the codebook it started from (the
// same Cls and the same centroids, bit for bit), any cluster may be split, as LindeBuzoGray_N's growth
// describes. From that step on, for the rest of the growth, a cluster may be split only when it holds
// at least twice the drop threshold of the refinement that follows the split (so both halves can
// stay) and its centroid is not set aside. The stalling step and every later step that does not raise
// Cls above the highest so far set aside the centroid they split, identified by its values bit for
// bit; a step that raises Cls above the highest clears the set. The growth gives up (Flag false) when
// no cluster that may be split has a spread above 0, or after MAXITERRATION steps in a row without a
// new highest Cls.
class TCodebookGrowth {
public:
    // `rows` rows in all; `cls` clusters after the first split.
    TCodebookGrowth(std::size_t rows, int cls) : rows_(rows), highest_(cls) {}

    // The cluster and dimension the next growth step splits (WidestVariance over the clusters that may
    // be split), from the statistics of the codebook's K centroids, dim values each, under its
    // membership lists. False when none may be split: the growth gives up.
    bool Widest(int K, std::size_t dim, const long long* count, const double* sum, const double* square,
                const double* const* centroids, RArg& arg);

    // The step's outcome: the codebook it started from and the one it gave. False: the growth gives up.
    bool Grown(const double* const* start, int startCls, const double* const* result, int resultCls,
               std::size_t dim);

    bool Stalled() const { return stalled_; }  // a step has given back its own codebook

private:
    bool SetAside(const double* centroid, std::size_t dim) const;

    std::size_t rows_;
    int highest_;
    int idle_ = 0;          // steps in a row without a new highest Cls
    bool stalled_ = false;
    std::vector<double> split_;                // the centroid the last Widest chose, before the split
    std::vector<std::vector<double>> aside_;
};

// The split of a centroid of dim values: `up` and `down` are copies moved by + and - 0.01 * spread
// along dimension cmp.
void SplitCentroid(const double* centroid, std::size_t dim, int cmp, double spread, double* up, double* down);

// The pairing distance of the k-means stop rule between a step's centroids `before` and the means it
// returned `after` (ClastersDistance).
double CodebookMoved(const double* const* before, int countBefore, const double* const* after, int countAfter,
                     std::size_t dim);

// Addition: the first NaN or infinite value of the matrix (its first d values of each row), by row then
// column; false when every value is finite.
bool FirstNonFinite(const TMatrix& SeqCoff, std::size_t& row, std::size_t& col);
