// Inner loops shared by the quantiser and the mixture, built for several instruction sets.
//
// Every kernel gives the bits of the plain sequential loop it replaces: vector lanes run across
// independent centroids, components or rows, and each lane adds its terms in the same order as the
// plain loop. Nothing is contracted into FMA and nothing is reassociated.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "Matrix.h"

namespace kovenda_kernels {

enum class TIsa { Generic, Avx2, Avx512 };

// The widest instruction set this processor runs (the vector sets with FMA), and the one the kernels use
// (the tests switch it).
TIsa BestIsa();
TIsa ActiveIsa();
void SetActiveIsa(TIsa isa);

// Centroids (or component parameters) stored dimension-major: value k of item j at [k * Padded + j].
struct TTransposed {
    int Count = 0;      // items
    int Padded = 0;     // items rounded up to a whole number of lanes; padding holds NaN
    std::size_t Dim = 0;
    std::vector<double> Values;
    void Load(const std::vector<std::vector<double>>& rows, int count, std::size_t dim);
    void Load(const double* const* rows, int count, std::size_t dim);  // rows[j]: at least dim values
};

// The distance of the system: sqrt(sum_k (a[k] - b[k])^2), the sum in k order.
inline double Distance(const double* a, const double* b, std::size_t n) {
    double s = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double t = a[k] - b[k];
        s += t * t;
    }
    return std::sqrt(s);
}

// For rows [first, last) of X: out[i - first] = the lowest index j whose distance
// sqrt(sum_k (C[j][k] - x[k])^2) is the smallest one strictly below `limit` (NaN never wins),
// or -1 when none is. sq: scratch space for RowsInFlight * C.Padded values (null: allocated here).
void NearestCentroids(const TMatrix& X, std::size_t first, std::size_t last, const TTransposed& C, double limit,
                      int* out, double* sq = nullptr);

// Rows whose distances are summed side by side: one chain of additions per row and centroid vector
// is bound by the latency of the additions, several are bound by issue width.
const int RowsInFlight = 4;

// The strict in-order search over the distances sqrt(sum_k (C[j][k] - x[k])^2), sums in k order,
// j < C.Count: Win is the lowest index of the smallest distance strictly below `limit` (NaN never
// wins), or -1; Dist is that distance. SecondSq is the smallest squared sum over the other j (NaN left
// out; +inf when there is none): its square root is the second-nearest distance.
struct TNearestTwo {
    int Win;
    double Dist;
    double SecondSq;
};

// out[i] for the rows x[0], ..., x[n - 1] (C.Dim values each); sq is scratch space for
// RowsInFlight * C.Padded values.
void NearestTwoOfRows(const double* const* x, std::size_t n, const TTransposed& C, double limit, double* sq,
                      TNearestTwo* out);

// Squared distances of one row x (C.Dim values) to the columns of n blocks of C, block b holding the
// BlockColumns columns from starts[b]: sq[c] = sum_k (C[k][c] - x[k])^2, summed in k order, for every
// column c of those blocks; other entries of sq are left as they are.
const int BlockColumns = 8;
void SquaredToBlocks(const double* x, const TTransposed& C, const int* starts, int n, double* sq);

// A row's group bounds against its own centroid: with b[g] = max((low[g] - shift[g]) * down, 0), whether
// b[g] * testLo > right for every g < n; `least` (when so) the least b[g].
bool GroupBoundsProve(const float* low, const double* shift, int n, double down, double testLo, double right,
                      double& least);

// Hamerly's test of n rows, r < n, each with its terms T = terms[index[r]]: the upper bound on a
// row's distance to its own centroid grows by that centroid's movement T.Move, the lower bound on its
// distance to every other centroid shrinks by the largest movement among them, T.Others, each rounded
// outwards (times Up, times Down and not below 0), unless only centroids at least T.NearMoved from the
// own one moved (the others keep the old lower bound, these are at least T.NearMoved - upper away):
//   upper[r] = U = (upper[r] + T.Move) * Up,
//   lower[r] = L = max((lower[r] - T.Others) * Down, min(lower[r], max((T.NearMoved - U) * Down, 0)), 0).
// The own centroid is proven nearest when Z * TestLo > U * TestHi + Abs3 < Limit, with
// Z = max(L, max((T.NearOther - U) * Down, 0)): proven[r] = 1, else 0. T.NearMoved = 0 leaves it out.
// Rows of the same centroid share its terms: one table entry a centroid, no copy a row.
struct TBoundTest {
    double Up, Down, TestLo, TestHi, Abs3, Limit;
};
struct TBoundTerms {
    double Move, Others, NearOther, NearMoved;
};
void BoundTests(const TBoundTest& t, double* upper, double* lower, const int* index, const TBoundTerms* terms, int n,
                char* proven);

// Over n rows, with c[r] = lower[r] * testLo - upper[r] * testHi: the least c (NaN left out; +inf for
// none), the largest lower and upper bounds (from 0), and whether some row has own[r] < 0 or a NaN c.
// Least and largest values do not depend on the order in which they are taken.
struct TGapTerms {
    double Least, LowerMax, UpperMax;
    bool Without;
};
TGapTerms GapTerms(const double* upper, const double* lower, const int* own, std::size_t n, double testLo,
                   double testHi);

// Adds rows [first, last) to the sums of their clusters c = cls[i - first], dimensions side by side,
// each sum in row order: sum[c * stride + k] += x[k], sum2[c * stride + k] += x[k] * x[k], k < dim.
// When stride leaves room up to the next whole vector after dim, that room has 0 added to it. With
// sum2 null only the sums are taken.
void SumRows(const TMatrix& X, std::size_t first, std::size_t last, const int* cls, std::size_t dim,
             std::size_t stride, double* sum, double* sum2);
// The same for the rows rows[0], ..., rows[n - 1] (in that order), of clusters cls[rows[r]].
void SumListedRows(const TMatrix& X, const std::size_t* rows, std::size_t n, const int* cls, std::size_t dim,
                   std::size_t stride, double* sum, double* sum2);

// Component scores of rows [first, first + count) (count at most ScoreBlock): for row r and
// component j, S[r * C.Padded + j] = lnW[j] - sum_k (((M - x) / V)^2 * 0.5 + lnV) in k order.
const int ScoreBlock = 8;
void ComponentScores(const TMatrix& X, std::size_t first, int count, const TTransposed& M, const TTransposed& V,
                     const TTransposed& lnV, const double* lnW, double* S);

// Adds one row's posteriors g[j] (j < Padded; unused lanes 0) to the EM sums, lanes across
// components, each sum in row order: sum[j] += g[j], S1[k][j] += x[k] * g[j],
// S2[k][j] += (x[k] * x[k]) * g[j].
void AccumulatePosteriors(const double* x, std::size_t dim, const double* g, int padded, double* sum, double* S1,
                          double* S2);

// The same sums for `count` rows x[0], ..., x[count - 1] at once, row r's posteriors at G[r * padded],
// restricted to dimensions [k0, k1) and columns [c0, c1) (multiples of 8, at most padded); sum (when
// not null) receives its columns [c0, c1). Each sum still adds its rows in order, so this gives the
// bits of AccumulatePosteriors called row by row; disjoint ranges may run on different threads.
void AccumulatePosteriorRows(const double* const* x, int count, const double* G, int padded, std::size_t k0,
                             std::size_t k1, int c0, int c1, double* sum, double* S1, double* S2);

}  // namespace kovenda_kernels
