// Bounds on real distances from computed ones, and the per-row state of a refinement built on them.
//
// Guarantees: a bound made by UpperOf or LowerOf from a computed distance, and moved by the triangle
// inequality with outward rounding, stays on its side of the real distance; a row whose test passes
// (kovenda_kernels::BoundTests with Test()) has its own centroid's computed distance strictly below
// every other finite centroid's and strictly below the limit, so the plain search would pick it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kernels.h"

namespace kovenda_kmeans {

// Outward rounding of the bound arithmetic: a result moved by 2^-50 relative, more than the 2^-53
// one rounding can take, so a bound stays on its side. Up for v >= 0; Down never gives less than 0.
const double kUp = 1.0 + 0x1p-50, kDown = 1.0 - 0x1p-50;
inline double Up(double v) { return v * kUp; }
inline double Down(double v) {
    const double w = v * kDown;
    return w > 0.0 ? w : 0.0;
}
// Rounded towards -inf by more than one rounding can take.
inline double Lower(double v) { return v >= 0 ? v * kDown : v * kUp; }
// The largest float not above v (v >= 0): v rounded to a float, one float lower when that rounded
// up (then the float is above 0, and the one below it has the bits less one), without a branch.
inline float FloatDown(double v) {
    const float f = static_cast<float>(v);
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    bits -= static_cast<double>(f) > v;
    float down;
    std::memcpy(&down, &bits, sizeof down);
    return down;
}

// The absolute error a computed distance may carry besides its relative one (squares that underflow).
const double kAbs = 1e-150;

// The gap of a block of n rows with bounds upper[r], lower[r] and own centroids own[r]: a lower bound
// on the least margin of the test that proves each row's own centroid nearest, lower testLo -
// (upper testHi + 3 kAbs), and on limit - (upper testHi + 3 kAbs). While the bounds' drifts add up
// to less than the gap (divided by testLo + testHi), every row keeps its own centroid. -inf when a
// row has no own centroid or a margin is not above 0. `slack` (relative to the largest lower bound)
// covers the rounding of the margins' arithmetic.
const double kGapSlack = 0x1p-50;
double BlockGap(const double* upper, const double* lower, const int* own, std::size_t n, double testLo,
                double testHi, double limit, double slack = kGapSlack);

// The constants of the bound arithmetic for distances over dim values, and the test under a limit.
class TBoundArithmetic {
public:
    TBoundArithmetic(std::size_t dim, double limit);
    double UpperOf(double d) const { return Up(Up(d + kAbs) * hi_); }  // D <= UpperOf(d)
    double LowerOf(double d) const { return Down(Down(std::min(d, 1e150) - kAbs) * lo_); }  // D >= LowerOf(d)
    double TestLo() const { return testLo_; }
    double TestHi() const { return testHi_; }
    // An upper bound on (testLo + testHi): the factor by which a drift eats a block's gap.
    double Factor() const { return factor_; }
    const kovenda_kernels::TBoundTest& Test() const { return test_; }
    void SetLimit(double limit) { test_.Limit = limit; }

private:
    double eps_, lo_, hi_, testLo_, testHi_, factor_;
    kovenda_kernels::TBoundTest test_;
};

// Per row: its own nearest centroid of the last step (-1: evaluate in full), an upper bound on its
// distance to that centroid and a lower bound on its distance to every other finite centroid.
struct TRowBounds {
    std::vector<int> Own;
    std::vector<double> Upper, Lower;
    void Reset(std::size_t rows) {
        Own.assign(rows, -1);
        Upper.resize(rows);
        Lower.resize(rows);
    }
};

}  // namespace kovenda_kmeans
