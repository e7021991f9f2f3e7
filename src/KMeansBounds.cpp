#include "KMeansBounds.h"

#include <algorithm>
#include <limits>

namespace kovenda_kmeans {

// Why a skipped centroid cannot win.
//
// Let D be the real distance between two stored vectors of n values and d the computed one: the
// square root of the sum, in index order, of the rounded squares of the rounded differences. With
// unit roundoff u = 2^-53, each term carries at most two roundings of relative size u (difference,
// square), the sum n - 1 more, the root halves the relative error of its argument and adds one:
// |d - D| <= (n/2 + 2) u D, so |d - D| <= eps D with eps = (n + 4) 2^-52, four times that. Squares that
// underflow add at most n 2^-1075 to the sum, so at most sqrt(n) 2^-537 to the root: kAbs covers it
// for any n that fits in memory. A sum that overflows (or comes near to) only makes d larger than
// the relation allows, which no upper bound takes from; lower bounds take min(d, 1e150): a computed
// d above that means a real D above it too (the sum reached 1e300, or a square overflowed).
//
// Bounds are kept on real distances: a computed d gives D <= (d + kAbs) / (1 - eps) <= (d + kAbs)(1 +
// 2 eps) and D >= (d - kAbs) / (1 + eps) >= (d - kAbs)(1 - 2 eps). The triangle inequality moves them
// from step to step exactly as for real distances. A row's centroid a is proven nearest when every
// other finite centroid j has D_j >= Z with Z (1 - eps) > U (1 + eps) + 2 kAbs, U >= D_a: then
// d_j >= D_j (1 - eps) - kAbs > D_a (1 + eps) + kAbs >= d_a, so j loses the strict comparison whatever
// its index. A non-finite centroid has a NaN or infinite distance and never wins.
//
// The bound arithmetic rounds too. Up and Down move a result by 2^-50 relative, more than the 2^-53
// that one rounding can take, so every stored bound stays on its side. The test itself, with Z the
// larger of L and (distance between the centroids - U), is Z testLo > U testHi + 3 kAbs: Z >= 0, so
// the rounded Z testLo stays below Z (1 - eps), and testHi, 2^-48 above 1 + 2 eps, keeps the rounded
// right side above U (1 + eps) + 2 kAbs.
TBoundArithmetic::TBoundArithmetic(std::size_t dim, double limit)
    : eps_((static_cast<double>(dim) + 4) * 0x1p-52),
      lo_(1.0 - 2 * eps_),
      hi_(1.0 + 2 * eps_),
      testLo_(lo_ * (1.0 - 0x1p-48)),
      testHi_(hi_ * (1.0 + 0x1p-48)),
      factor_(Up(testLo_ + testHi_)),
      test_{kUp, kDown, testLo_, testHi_, 3 * kAbs, limit} {}

// One pass of plain arithmetic over the rows, then the rounding once: each computed difference
// c = (L testLo) - (U testHi) is within 2^-53 (L testLo + U testHi + |c|) of the real one, which is
// below 2^-50 L when c > 0 (and underflow adds far less than kAbs); a block whose least c is not
// above 0 is never quiet anyway.
double BlockGap(const double* upper, const double* lower, const int* own, std::size_t n, double testLo,
                double testHi, double limit, double slack) {
    const kovenda_kernels::TGapTerms t = kovenda_kernels::GapTerms(upper, lower, own, n, testLo, testHi);
    if (t.Without || !(t.Least > 0)) return -std::numeric_limits<double>::infinity();
    const double right = Up(Up(t.UpperMax * testHi) + 3 * kAbs);
    return std::min(Lower(Lower(t.Least - Up(t.LowerMax * slack)) - 4 * kAbs), Lower(limit - right));
}

}  // namespace kovenda_kmeans
