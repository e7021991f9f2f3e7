// Vector quantiser: model records, tuning constants and TLindeBuzoGray.
#pragma once

#include <cstddef>
#include <vector>

#include "CoreErrors.h"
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
RArg WidestVariance(int K, std::size_t dim, const long long* count, const double* sum, const double* square);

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
