#include "Kernels.h"
#include "Dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace kovenda_kernels {

namespace {

const int kPad = 8;  // items are padded to a multiple of this, the widest vector's lane count

// A vector of W doubles; W is 8 with AVX-512, 4 with AVX2 and 2 otherwise.
template <int W>
struct TV {
    typedef double Vec __attribute__((vector_size(W * sizeof(double))));
    typedef long long Mask __attribute__((vector_size(W * sizeof(long long))));
    static Vec Load(const double* p) {
        Vec v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static void Store(double* p, Vec v) { __builtin_memcpy(p, &v, sizeof v); }
    static Vec Splat(double x);  // every lane x itself, -0.0 and NaN included
};

// Lane 0 copied to every lane: one broadcast instruction.
template <>
__attribute__((always_inline)) inline TV<2>::Vec TV<2>::Splat(double x) {
    const Vec v = {x};
    return __builtin_shufflevector(v, v, 0, 0);
}
template <>
__attribute__((always_inline)) inline TV<4>::Vec TV<4>::Splat(double x) {
    const Vec v = {x};
    return __builtin_shufflevector(v, v, 0, 0, 0, 0);
}
template <>
__attribute__((always_inline)) inline TV<8>::Vec TV<8>::Splat(double x) {
    const Vec v = {x};
    return __builtin_shufflevector(v, v, 0, 0, 0, 0, 0, 0, 0, 0);
}

TIsa g_active = BestIsa();

// s[l] += x[l] and, with Sq, s2[l] += x[l] * x[l] for l < N, the lanes side by side.
template <int N, bool Sq>
__attribute__((always_inline)) inline void SumLanes(const double* x, double* s, double* s2) {
    typedef TV<N> V;
    const typename V::Vec v = V::Load(x);
    V::Store(s, V::Load(s) + v);
    if (Sq) V::Store(s2, V::Load(s2) + v * v);
}

template <int W, int NB>
__attribute__((always_inline)) inline void ScoreChunk(const double* x, std::size_t dim, const TTransposed& M,
                                                      const TTransposed& V, const TTransposed& lnV,
                                                      const double* lnW, int col, double* S) {
    typedef TV<W> T;
    const int padded = M.Padded;
    typename T::Vec s[NB];
    for (int b = 0; b < NB; ++b) s[b] = typename T::Vec{};
    const typename T::Vec half = T::Splat(0.5);
    for (std::size_t k = 0; k < dim; ++k) {
        const typename T::Vec xk = T::Splat(x[k]);
        const std::size_t at = k * padded + col;
        for (int b = 0; b < NB; ++b) {
            const typename T::Vec par = (T::Load(&M.Values[at + b * W]) - xk) / T::Load(&V.Values[at + b * W]);
            s[b] = s[b] - (par * par * half + T::Load(&lnV.Values[at + b * W]));
        }
    }
    for (int b = 0; b < NB; ++b) T::Store(S + col + b * W, s[b] + T::Load(lnW + col + b * W));
}

template <int W>
__attribute__((always_inline)) inline void ScoresBody(const TMatrix& X, std::size_t first, int count,
                                                      const TTransposed& M, const TTransposed& V,
                                                      const TTransposed& lnV, const double* lnW, double* S) {
    const int big = 4 * W >= kPad ? 4 * W : kPad;
    for (int r = 0; r < count; ++r) {
        const double* x = X.Row(first + r);
        double* row = S + static_cast<std::size_t>(r) * M.Padded;
        for (int col = 0; col < M.Padded;) {
            if (M.Padded - col >= big) {
                ScoreChunk<W, big / W>(x, M.Dim, M, V, lnV, lnW, col, row);
                col += big;
            } else {
                ScoreChunk<W, kPad / W>(x, M.Dim, M, V, lnV, lnW, col, row);
                col += kPad;
            }
        }
    }
}

template <int W>
__attribute__((always_inline)) inline void AccumulateBody(const double* x, std::size_t dim, const double* g,
                                                          int padded, double* sum, double* S1, double* S2) {
    typedef TV<W> V;
    for (int col = 0; col < padded; col += W) {
        const typename V::Vec gv = V::Load(g + col);
        V::Store(sum + col, V::Load(sum + col) + gv);
        for (std::size_t k = 0; k < dim; ++k) {
            const std::size_t at = k * padded + col;
            V::Store(S1 + at, V::Load(S1 + at) + V::Splat(x[k]) * gv);
            V::Store(S2 + at, V::Load(S2 + at) + V::Splat(x[k] * x[k]) * gv);
        }
    }
}

// KB dimensions' sums of W columns at `col`, kept in registers while the rows are added in order.
template <int W, int KB>
__attribute__((always_inline)) inline void AccumulateDims(const double* const* x, int count, const double* G,
                                                          int padded, std::size_t k, int col, double* S1,
                                                          double* S2) {
    typedef TV<W> V;
    typename V::Vec a1[KB], a2[KB];
    for (int b = 0; b < KB; ++b) {
        a1[b] = V::Load(S1 + (k + b) * padded + col);
        a2[b] = V::Load(S2 + (k + b) * padded + col);
    }
    for (int r = 0; r < count; ++r) {
        const typename V::Vec gv = V::Load(G + static_cast<std::size_t>(r) * padded + col);
        const double* xr = x[r] + k;
        for (int b = 0; b < KB; ++b) {
            a1[b] = a1[b] + V::Splat(xr[b]) * gv;
            a2[b] = a2[b] + V::Splat(xr[b] * xr[b]) * gv;
        }
    }
    for (int b = 0; b < KB; ++b) {
        V::Store(S1 + (k + b) * padded + col, a1[b]);
        V::Store(S2 + (k + b) * padded + col, a2[b]);
    }
}

template <int W>
__attribute__((always_inline)) inline void AccumulateRowsBody(const double* const* x, int count, const double* G,
                                                              int padded, std::size_t k0, std::size_t k1, int c0,
                                                              int c1, double* sum, double* S1, double* S2) {
    typedef TV<W> V;
    for (int col = c0; col < c1; col += W) {
        if (sum) {
            typename V::Vec a = V::Load(sum + col);
            for (int r = 0; r < count; ++r) a = a + V::Load(G + static_cast<std::size_t>(r) * padded + col);
            V::Store(sum + col, a);
        }
        std::size_t k = k0;
        for (; k + 4 <= k1; k += 4) AccumulateDims<W, 4>(x, count, G, padded, k, col, S1, S2);
        for (; k < k1; ++k) AccumulateDims<W, 1>(x, count, G, padded, k, col, S1, S2);
    }
}

// The last R values before `end` in lanes 0 .. R - 1, the other lanes 0: the vector of the last W
// values, its lanes moved down (W values must lie before `end`).
template <int W, int R, std::size_t... L>
__attribute__((always_inline)) inline typename TV<W>::Vec LastValues(const double* end, std::index_sequence<L...>) {
    typedef TV<W> V;
    return __builtin_shufflevector(V::Load(end - W), typename V::Vec{}, (L < R ? W - R + L : W)...);
}
// The same for R = n, any 0 < n <= R.
template <int W, int R>
__attribute__((always_inline)) inline typename TV<W>::Vec LastValues(const double* end, std::size_t n) {
    if constexpr (R == 1) {
        return LastValues<W, 1>(end, std::make_index_sequence<W>());
    } else {
        if (n == R) return LastValues<W, R>(end, std::make_index_sequence<W>());
        return LastValues<W, R - 1>(end, n);
    }
}

// Each row's values are added to its cluster's sums W dimensions at a time: the lanes are independent
// sums, each still taken in row order. When the sums leave room for a whole last vector (`padded`),
// the last values, fewer than W, go in one vector whose other lanes add 0 to the room (read as the
// row's last W values, moved down); otherwise by halves, then a quarter vector and a single value.
template <int W, bool Sq>
__attribute__((always_inline)) inline void SumRow(const double* x, std::size_t dim, bool padded, double* s,
                                                  double* s2) {
    typedef TV<W> V;
    std::size_t k = 0;
    for (; k + W <= dim; k += W) SumLanes<W, Sq>(x + k, s + k, s2 + k);
    if (k == dim) return;
    if (padded && dim >= static_cast<std::size_t>(W)) {
        const typename V::Vec v = LastValues<W, W - 1>(x + dim, dim - k);
        V::Store(s + k, V::Load(s + k) + v);
        if (Sq) V::Store(s2 + k, V::Load(s2 + k) + v * v);
        return;
    }
    if (W >= 4 && k + W / 2 <= dim) {
        SumLanes<(W >= 4 ? W / 2 : W), Sq>(x + k, s + k, s2 + k);
        k += W / 2;
    }
    if (W >= 8 && k + 2 <= dim) {
        SumLanes<2, Sq>(x + k, s + k, s2 + k);
        k += 2;
    }
    // At most one value is left; as a loop the compiler would vectorise it behind alias checks that
    // cost more than the whole row.
    if (k < dim) {
        s[k] += x[k];
        if (Sq) s2[k] += x[k] * x[k];
    }
}

// Rows added to their clusters' sums (and, with Sq, sums of squares) in order: the r-th is row(r), of
// cluster cluster(r). The row ahead(r) is asked for as the rows go (none when it is X.Rows()), so
// that the rows to come are in cache when they are read, without a burst of requests.
template <int W, bool Sq, typename RowAt, typename ClusterAt, typename AheadAt>
__attribute__((always_inline)) inline void SumRowsOf(const TMatrix& X, std::size_t n, RowAt row, ClusterAt cluster,
                                                     AheadAt ahead, std::size_t dim, std::size_t stride, double* sum,
                                                     double* sum2) {
    const bool padded = stride >= (dim + W - 1) / W * W;
    TWideRows wide(X, 1);
    const std::size_t rows = X.Rows(), bytes = dim * X.ValueBytes();
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t i = row(r), next = ahead(r);
        if (bytes > 0 && next < rows) {
            const char* p = X.RowBytes(next);
            __builtin_prefetch(p);
            __builtin_prefetch(p + bytes - 1);
        }
        const std::size_t c = cluster(r);
        SumRow<W, Sq>(X.Row(i, wide[0]), dim, padded, sum + c * stride, Sq ? sum2 + c * stride : nullptr);
    }
}

template <int W>
__attribute__((always_inline)) inline TGapTerms GapTermsBody(const double* upper, const double* lower,
                                                             const int* own, std::size_t n, double testLo,
                                                             double testHi) {
    typedef TV<W> V;
    typedef typename V::Vec Vec;
    typedef typename V::Mask Mask;
    typedef int Ints __attribute__((vector_size(W * sizeof(int))));
    const double inf = std::numeric_limits<double>::infinity();
    const Vec lo = V::Splat(testLo), hi = V::Splat(testHi);
    Vec least = V::Splat(inf), lowerMax = V::Splat(0.0), upperMax = V::Splat(0.0);
    Mask without = Mask{};
    std::size_t r = 0;
    for (; r + W <= n; r += W) {
        const Vec L = V::Load(lower + r), U = V::Load(upper + r);
        const Vec c = L * lo - U * hi;
        least = c < least ? c : least;
        lowerMax = L > lowerMax ? L : lowerMax;
        upperMax = U > upperMax ? U : upperMax;
        Ints o;
        __builtin_memcpy(&o, own + r, sizeof o);
        without |= __builtin_convertvector(o < 0, Mask) | (c != c);
    }
    TGapTerms t{inf, 0.0, 0.0, false};
    for (int l = 0; l < W; ++l) {
        t.Least = least[l] < t.Least ? least[l] : t.Least;
        t.LowerMax = lowerMax[l] > t.LowerMax ? lowerMax[l] : t.LowerMax;
        t.UpperMax = upperMax[l] > t.UpperMax ? upperMax[l] : t.UpperMax;
        t.Without |= without[l] != 0;
    }
    for (; r < n; ++r) {
        const double c = lower[r] * testLo - upper[r] * testHi;
        t.Least = c < t.Least ? c : t.Least;
        t.LowerMax = lower[r] > t.LowerMax ? lower[r] : t.LowerMax;
        t.UpperMax = upper[r] > t.UpperMax ? upper[r] : t.UpperMax;
        t.Without |= own[r] < 0 || c != c;
    }
    return t;
}

// Squared distances of R rows to the centroids, two centroid vectors at a time (then one): each
// accumulator is one row's sums for W centroids, in dimension order; the R * 2 chains of additions
// are independent, so they overlap instead of waiting on each other.
template <int W, int R>
__attribute__((always_inline)) inline void SquaredRowsBody(const double* const* x, const TTransposed& C,
                                                           double* sq) {
    typedef TV<W> V;
    typedef typename V::Vec Vec;
    const int P = C.Padded;
    const std::size_t dim = C.Dim;
    const double* base = C.Values.data();
    int col = 0;
    for (; col + 2 * W <= P; col += 2 * W) {
        Vec a0[R], a1[R];
        for (int r = 0; r < R; ++r) a0[r] = a1[r] = Vec{};
        for (std::size_t k = 0; k < dim; ++k) {
            const Vec c0 = V::Load(base + k * P + col), c1 = V::Load(base + k * P + col + W);
            for (int r = 0; r < R; ++r) {
                const Vec xk = V::Splat(x[r][k]);
                const Vec t0 = c0 - xk, t1 = c1 - xk;
                a0[r] += t0 * t0;
                a1[r] += t1 * t1;
            }
        }
        for (int r = 0; r < R; ++r) {
            V::Store(sq + r * P + col, a0[r]);
            V::Store(sq + r * P + col + W, a1[r]);
        }
    }
    for (; col < P; col += W) {
        Vec a[R];
        for (int r = 0; r < R; ++r) a[r] = Vec{};
        for (std::size_t k = 0; k < dim; ++k) {
            const Vec c = V::Load(base + k * P + col);
            for (int r = 0; r < R; ++r) {
                const Vec t = c - V::Splat(x[r][k]);
                a[r] += t * t;
            }
        }
        for (int r = 0; r < R; ++r) V::Store(sq + r * P + col, a[r]);
    }
}

// One row against blocks of kPad columns, two blocks at a time: their accumulators' chains of additions
// overlap.
template <int W, int NB>
__attribute__((always_inline)) inline void SquaredBlocksBody(const double* x, const TTransposed& C, const int* at,
                                                             double* sq) {
    typedef TV<W> V;
    typedef typename V::Vec Vec;
    constexpr int PerBlock = kPad / W;
    const int P = C.Padded;
    const double* base = C.Values.data();
    Vec a[NB * PerBlock];
    for (int v = 0; v < NB * PerBlock; ++v) a[v] = Vec{};
    for (std::size_t k = 0; k < C.Dim; ++k) {
        const Vec xk = V::Splat(x[k]);
        const double* row = base + k * P;
        for (int b = 0; b < NB; ++b)
            for (int v = 0; v < PerBlock; ++v) {
                const Vec t = V::Load(row + at[b] + v * W) - xk;
                a[b * PerBlock + v] += t * t;
            }
    }
    for (int b = 0; b < NB; ++b)
        for (int v = 0; v < PerBlock; ++v) V::Store(sq + at[b] + v * W, a[b * PerBlock + v]);
}

template <int W>
__attribute__((always_inline)) inline void SquaredBody(const double* const* x, int R, const TTransposed& C,
                                                       double* sq) {
    switch (R) {
        case 1: return SquaredRowsBody<W, 1>(x, C, sq);
        case 2: return SquaredRowsBody<W, 2>(x, C, sq);
        case 3: return SquaredRowsBody<W, 3>(x, C, sq);
        default: return SquaredRowsBody<W, 4>(x, C, sq);
    }
}

// The least of W lanes, none of them NaN, by halving: min is exact, so any order gives the same value.
template <int W>
__attribute__((always_inline)) inline double LeastLane(typename TV<W>::Vec m) {
    typedef typename TV<W>::Vec Vec;
    if constexpr (W == 8) {
        const Vec h = __builtin_shufflevector(m, m, 4, 5, 6, 7, 0, 1, 2, 3);
        m = h < m ? h : m;
    }
    if constexpr (W == 8) {
        const Vec h = __builtin_shufflevector(m, m, 2, 3, 0, 1, 6, 7, 4, 5);
        m = h < m ? h : m;
    } else if constexpr (W == 4) {
        const Vec h = __builtin_shufflevector(m, m, 2, 3, 0, 1);
        m = h < m ? h : m;
    }
    return m[1] < m[0] ? m[1] : m[0];
}

// sqrt never decreases, so the smallest distance is sqrt(least sq); a centroid whose distance rounds
// to that same value has sq within a hair of the least, and only those few are checked with the
// square root itself, in index order. NaN lanes (padding included) never compare true.
template <int W, bool Second>
__attribute__((always_inline)) inline TNearestTwo NearestTwoBody(const double* sq, int count, int padded,
                                                                 double limit) {
    typedef TV<W> V;
    typedef typename V::Vec Vec;
    const double inf = std::numeric_limits<double>::infinity();
    Vec m = V::Splat(inf);
    for (int col = 0; col < padded; col += W) {
        const Vec a = V::Load(sq + col);
        m = a < m ? a : m;
    }
    const double least = LeastLane<W>(m);
    TNearestTwo out{-1, std::sqrt(least), inf};
    if (!(out.Dist < limit)) return out;
    const Vec nearv = V::Splat(least * (1.0 + 0x1p-40) + 0x1p-1070);
    for (int col = 0; col < padded && out.Win < 0; col += W) {
        // The near lanes as one bit set: in the usual case one bit, one square root.
        const typename V::Mask close = V::Load(sq + col) <= nearv;
        unsigned bits = 0;
        for (int l = 0; l < W; ++l) bits |= static_cast<unsigned>(close[l] & 1) << l;
        for (; bits; bits &= bits - 1) {
            const int j = col + __builtin_ctz(bits);
            if (j < count && (sq[j] == least || std::sqrt(sq[j]) == out.Dist)) {
                out.Win = j;
                break;
            }
        }
    }
    if (!Second) return out;
    Vec m2 = V::Splat(inf);
    for (int col = 0; col < padded; col += W) {
        Vec a = V::Load(sq + col);
        if (out.Win >= col && out.Win < col + W) a[out.Win - col] = inf;
        m2 = a < m2 ? a : m2;
    }
    out.SecondSq = LeastLane<W>(m2);
    return out;
}

template <int W>
__attribute__((always_inline)) inline bool GroupBoundsBody(const float* low, const double* shift, int n, double down,
                                                          double testLo, double right, double& least) {
    typedef TV<W> V;
    typedef typename V::Vec Vec;
    typedef float Floats __attribute__((vector_size(W * sizeof(float))));
    const Vec zero = V::Splat(0.0), d = V::Splat(down), lo = V::Splat(testLo), r = V::Splat(right);
    Vec m = V::Splat(std::numeric_limits<double>::infinity());
    typename V::Mask ok = ~typename V::Mask{};
    int g = 0;
    for (; g + W <= n; g += W) {
        Floats f;
        __builtin_memcpy(&f, low + g, sizeof f);
        Vec b = (__builtin_convertvector(f, Vec) - V::Load(shift + g)) * d;
        b = b > zero ? b : zero;
        ok &= b * lo > r;
        m = b < m ? b : m;
    }
    bool all = true;
    for (int l = 0; l < W; ++l) all &= ok[l] != 0;
    double out = LeastLane<W>(m);
    for (; g < n; ++g) {
        double b = (static_cast<double>(low[g]) - shift[g]) * down;
        b = b > 0.0 ? b : 0.0;
        all &= b * testLo > right;
        out = b < out ? b : out;
    }
    least = out;
    return all;
}

// The terms of rows index[0..W), one vector a field: four rows' entries loaded whole and transposed
// with AVX2, lane by lane otherwise.
template <int W>
__attribute__((always_inline)) inline void LoadTerms(const TBoundTerms* terms, const int* index,
                                                     typename TV<W>::Vec& move, typename TV<W>::Vec& others,
                                                     typename TV<W>::Vec& nearOther,
                                                     typename TV<W>::Vec& nearMoved) {
    typedef TV<W> V;
    if constexpr (W == 4) {
        const auto row = [&](int l) { return V::Load(&terms[index[l]].Move); };
        const typename V::Vec t0 = row(0), t1 = row(1), t2 = row(2), t3 = row(3);
        // a: the movements and nearest distances of rows 0 and 1, b: the others' movements and nearest
        // moved distances of rows 0 and 1; c and d the same for rows 2 and 3.
        const typename V::Vec a = __builtin_shufflevector(t0, t1, 0, 4, 2, 6),
                              b = __builtin_shufflevector(t0, t1, 1, 5, 3, 7),
                              c = __builtin_shufflevector(t2, t3, 0, 4, 2, 6),
                              d = __builtin_shufflevector(t2, t3, 1, 5, 3, 7);
        move = __builtin_shufflevector(a, c, 0, 1, 4, 5);
        nearOther = __builtin_shufflevector(a, c, 2, 3, 6, 7);
        others = __builtin_shufflevector(b, d, 0, 1, 4, 5);
        nearMoved = __builtin_shufflevector(b, d, 2, 3, 6, 7);
    } else {
        for (int l = 0; l < W; ++l) {
            const TBoundTerms& e = terms[index[l]];
            move[l] = e.Move;
            others[l] = e.Others;
            nearOther[l] = e.NearOther;
            nearMoved[l] = e.NearMoved;
        }
    }
}

template <int W>
__attribute__((always_inline)) inline void BoundTestsBody(const TBoundTest& t, double* upper, double* lower,
                                                          const int* index, const TBoundTerms* terms, int n,
                                                          char* proven) {
    typedef TV<W> V;
    typedef typename V::Vec Vec;
    const Vec zero = V::Splat(0.0), up = V::Splat(t.Up), down = V::Splat(t.Down), lo = V::Splat(t.TestLo),
              hi = V::Splat(t.TestHi), abs3 = V::Splat(t.Abs3), limit = V::Splat(t.Limit);
    // The outcome per lane by selects of vectors, as the bit pattern 1 or 0 (`one` is the least
    // subnormal, only ever moved, never computed with), then copied to bytes: a mask of the two
    // compares, read lane by lane, compiled to a scalar compare per lane.
    const std::uint64_t oneBits = 1;
    double oneValue;
    __builtin_memcpy(&oneValue, &oneBits, sizeof oneValue);
    const Vec one = V::Splat(oneValue);
    int r = 0;
    for (; r + W <= n; r += W) {
        Vec move, others, nearOther, nearMoved;
        LoadTerms<W>(terms, index + r, move, others, nearOther, nearMoved);
        const Vec U = (V::Load(upper + r) + move) * up;
        const Vec old = V::Load(lower + r);
        Vec L = (old - others) * down;
        L = L > zero ? L : zero;
        Vec M = (nearMoved - U) * down;
        M = M > zero ? M : zero;
        M = old < M ? old : M;
        L = L < M ? M : L;
        Vec D = (nearOther - U) * down;
        D = D > zero ? D : zero;
        const Vec Z = L < D ? D : L;
        const Vec right = U * hi + abs3;
        Vec ok = Z * lo > right ? one : zero;
#ifndef __clang__
        __asm__("" : "+v"(ok));  // keeps GCC from fusing the two selects into a mask
#endif
        ok = right < limit ? ok : zero;
        V::Store(upper + r, U);
        V::Store(lower + r, L);
        std::uint64_t bits[W];
        __builtin_memcpy(bits, &ok, sizeof ok);
        for (int l = 0; l < W; ++l) proven[r + l] = static_cast<char>(bits[l]);
    }
    for (; r < n; ++r) {
        const TBoundTerms& e = terms[index[r]];
        const double U = (upper[r] + e.Move) * t.Up;
        const double old = lower[r];
        double L = (old - e.Others) * t.Down;
        L = L > 0.0 ? L : 0.0;
        double M = (e.NearMoved - U) * t.Down;
        M = M > 0.0 ? M : 0.0;
        M = old < M ? old : M;
        L = L < M ? M : L;
        double D = (e.NearOther - U) * t.Down;
        D = D > 0.0 ? D : 0.0;
        const double Z = L < D ? D : L;
        const double right = U * t.TestHi + t.Abs3;
        upper[r] = U;
        lower[r] = L;
        proven[r] = (Z * t.TestLo > right) & (right < t.Limit);
    }
}

}  // namespace

TIsa BestIsa() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("fma")) return TIsa::Generic;
    if (__builtin_cpu_supports("avx512f")) return TIsa::Avx512;
    if (__builtin_cpu_supports("avx2")) return TIsa::Avx2;
    return TIsa::Generic;
}
TIsa ActiveIsa() { return g_active; }
void SetActiveIsa(TIsa isa) { g_active = isa; }

void TTransposed::Load(const std::vector<std::vector<double>>& rows, int count, std::size_t dim) {
    std::vector<const double*> at(count);
    for (int j = 0; j < count; ++j) at[j] = rows[j].data();
    Load(at.data(), count, dim);
}

void TTransposed::Load(const double* const* rows, int count, std::size_t dim) {
    Count = count;
    Padded = (count + kPad - 1) / kPad * kPad;
    if (Padded == 0) Padded = kPad;
    Dim = dim;
    Values.assign(dim * Padded, std::numeric_limits<double>::quiet_NaN());
    for (int j = 0; j < count; ++j)
        for (std::size_t k = 0; k < dim; ++k) Values[k * Padded + j] = rows[j][k];
}

void NearestTwoOfRows(const double* const* x, std::size_t n, const TTransposed& C, double limit, double* sq,
                      TNearestTwo* out) {
    Dispatch([&](auto lanes) __attribute__((always_inline)) {
        for (std::size_t i = 0; i < n; i += RowsInFlight) {
            const int R = static_cast<int>(std::min<std::size_t>(RowsInFlight, n - i));
            SquaredBody<decltype(lanes)::value>(x + i, R, C, sq);
            for (int r = 0; r < R; ++r)
                out[i + r] = NearestTwoBody<decltype(lanes)::value, true>(&sq[r * C.Padded], C.Count, C.Padded, limit);
        }
    });
}

void SquaredToBlocks(const double* x, const TTransposed& C, const int* starts, int n, double* sq) {
    static_assert(BlockColumns == kPad, "a block is the widest vector's lanes");
    Dispatch([&](auto lanes) __attribute__((always_inline)) {
        constexpr int W = decltype(lanes)::value;
        int b = 0;
        for (; b + 2 <= n; b += 2) SquaredBlocksBody<W, 2>(x, C, starts + b, sq);
        if (b < n) SquaredBlocksBody<W, 1>(x, C, starts + b, sq);
    });
}

void NearestCentroids(const TMatrix& X, std::size_t first, std::size_t last, const TTransposed& C, double limit,
                      int* out, double* scratch) {
    std::vector<double> own(scratch ? 0 : static_cast<std::size_t>(RowsInFlight) * C.Padded);
    double* sq = scratch ? scratch : own.data();
    TWideRows wide(X, RowsInFlight);
    Dispatch([&](auto lanes) __attribute__((always_inline)) {
        const double* x[RowsInFlight];
        for (std::size_t i = first; i < last; i += RowsInFlight) {
            const int R = static_cast<int>(std::min<std::size_t>(RowsInFlight, last - i));
            for (int r = 0; r < R; ++r) x[r] = X.Row(i + r, wide[r]);
            SquaredBody<decltype(lanes)::value>(x, R, C, sq);
            for (int r = 0; r < R; ++r)
                out[i - first + r] =
                    NearestTwoBody<decltype(lanes)::value, false>(&sq[r * C.Padded], C.Count, C.Padded, limit).Win;
        }
    });
}

bool GroupBoundsProve(const float* low, const double* shift, int n, double down, double testLo, double right,
                      double& least) {
    bool all = false;
    Dispatch([&](auto lanes) __attribute__((always_inline)) {
        all = GroupBoundsBody<decltype(lanes)::value>(low, shift, n, down, testLo, right, least);
    });
    return all;
}

void BoundTests(const TBoundTest& t, double* upper, double* lower, const int* index, const TBoundTerms* terms, int n,
                char* proven) {
    Dispatch([&](auto lanes) __attribute__((always_inline)) {
        BoundTestsBody<decltype(lanes)::value>(t, upper, lower, index, terms, n, proven);
    });
}

void ComponentScores(const TMatrix& X, std::size_t first, int count, const TTransposed& M, const TTransposed& V,
                     const TTransposed& lnV, const double* lnW, double* S) {
    Dispatch([&](auto lanes) __attribute__((always_inline)) { ScoresBody<decltype(lanes)::value>(X, first, count, M, V, lnV, lnW, S); });
}

TGapTerms GapTerms(const double* upper, const double* lower, const int* own, std::size_t n, double testLo,
                   double testHi) {
    TGapTerms t;
    Dispatch([&](auto lanes) __attribute__((always_inline)) {
        t = GapTermsBody<decltype(lanes)::value>(upper, lower, own, n, testLo, testHi);
    });
    return t;
}

void SumRows(const TMatrix& X, std::size_t first, std::size_t last, const int* cls, std::size_t dim,
             std::size_t stride, double* sum, double* sum2) {
    // Rows in order: the one a block ahead.
    const auto row = [first](std::size_t r) { return first + r; };
    const auto cluster = [cls](std::size_t r) { return cls[r]; };
    const auto ahead = [first](std::size_t r) { return first + r + 256; };
    Dispatch([&](auto lanes) __attribute__((always_inline)) {
        if (sum2)
            SumRowsOf<decltype(lanes)::value, true>(X, last - first, row, cluster, ahead, dim, stride, sum, sum2);
        else
            SumRowsOf<decltype(lanes)::value, false>(X, last - first, row, cluster, ahead, dim, stride, sum, sum2);
    });
}

void SumListedRows(const TMatrix& X, const std::size_t* rows, std::size_t n, const int* cls, std::size_t dim,
                   std::size_t stride, double* sum, double* sum2) {
    // Rows scattered over the data: the one a few places further in the list.
    const auto row = [rows](std::size_t r) { return rows[r]; };
    const auto cluster = [rows, cls](std::size_t r) { return cls[rows[r]]; };
    const std::size_t end = X.Rows();
    const auto ahead = [rows, n, end](std::size_t r) { return r + 8 < n ? rows[r + 8] : end; };
    Dispatch([&](auto lanes) __attribute__((always_inline)) {
        if (sum2)
            SumRowsOf<decltype(lanes)::value, true>(X, n, row, cluster, ahead, dim, stride, sum, sum2);
        else
            SumRowsOf<decltype(lanes)::value, false>(X, n, row, cluster, ahead, dim, stride, sum, sum2);
    });
}

void AccumulatePosteriors(const double* x, std::size_t dim, const double* g, int padded, double* sum, double* S1,
                          double* S2) {
    Dispatch([&](auto lanes) __attribute__((always_inline)) { AccumulateBody<decltype(lanes)::value>(x, dim, g, padded, sum, S1, S2); });
}

void AccumulatePosteriorRows(const double* const* x, int count, const double* G, int padded, std::size_t k0,
                             std::size_t k1, int c0, int c1, double* sum, double* S1, double* S2) {
    Dispatch([&](auto lanes) __attribute__((always_inline)) {
        AccumulateRowsBody<decltype(lanes)::value>(x, count, G, padded, k0, k1, c0, c1, sum, S1, S2);
    });
}

}  // namespace kovenda_kernels
