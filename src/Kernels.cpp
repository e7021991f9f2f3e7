#include "Kernels.h"

#include <immintrin.h>

#include <cmath>
#include <limits>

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
    static Vec Splat(double x) { return Vec{} + x; }
};

TIsa g_active = BestIsa();

// s[l] += x[l] and s2[l] += x[l] * x[l] for l < N, the lanes side by side.
template <int N>
__attribute__((always_inline)) inline void SumLanes(const double* x, double* s, double* s2) {
    typedef TV<N> V;
    const typename V::Vec v = V::Load(x);
    V::Store(s, V::Load(s) + v);
    V::Store(s2, V::Load(s2) + v * v);
}

// Squared distances of one row to NB * W consecutive centroids starting at `col`, each summed in
// dimension order.
template <int W, int NB>
__attribute__((always_inline)) inline void SquaredDistances(const double* x, std::size_t dim, const double* C,
                                                            int padded, int col, typename TV<W>::Vec* acc) {
    typedef TV<W> V;
    for (int b = 0; b < NB; ++b) acc[b] = typename V::Vec{};
    for (std::size_t k = 0; k < dim; ++k) {
        const typename V::Vec xk = V::Splat(x[k]);
        const double* c = C + k * padded + col;
        for (int b = 0; b < NB; ++b) {
            const typename V::Vec t = V::Load(c + b * W) - xk;
            acc[b] += t * t;
        }
    }
}

// The first centroid of a chunk with the smallest distance, as the strict in-order scan over
// sqrt(acc) would find it. sqrt never decreases, so that distance is sqrt(min acc); a centroid
// whose distance rounds to the same value has acc within a hair of min acc, and only those few
// are checked with the square root itself. NaN lanes (padding included) never win.
template <int W, int NB>
__attribute__((always_inline)) inline void ChunkBest(const typename TV<W>::Vec* acc, int col, int count,
                                                     double& best, int& win) {
    typedef TV<W> V;
    typename V::Vec m = V::Splat(std::numeric_limits<double>::infinity());
    for (int b = 0; b < NB; ++b) m = acc[b] < m ? acc[b] : m;
    double least = m[0];  // no lane of m is NaN
    for (int l = 1; l < W; ++l) least = m[l] < least ? m[l] : least;
    const double dist = std::sqrt(least);
    if (!(dist < best)) return;
    const typename V::Vec nearv = V::Splat(least * (1.0 + 0x1p-40) + 0x1p-1070);
    // All near lanes of the chunk as one bit set, so the usual case (one candidate) takes no
    // data-dependent branch.
    unsigned long long bits = 0;
    for (int b = 0; b < NB; ++b) {
        const typename V::Mask close = acc[b] <= nearv;
        for (int l = 0; l < W; ++l) bits |= static_cast<unsigned long long>(close[l] & 1) << (b * W + l);
    }
    while (bits) {
        const int l = __builtin_ctzll(bits);
        bits &= bits - 1;
        if (col + l >= count) return;
        if (std::sqrt(acc[l / W][l % W]) == dist) {
            best = dist;
            win = col + l;
            return;
        }
    }
}

// The same search with AVX-512 compare masks: the least value of the lanes and the lanes near it
// come from mask registers instead of lane-by-lane extraction.
template <int NB>
__attribute__((target("avx512f"), always_inline)) inline void ChunkBest512(const TV<8>::Vec* acc, int col, int count,
                                                                            double& best, int& win) {
    __m512d m = _mm512_set1_pd(std::numeric_limits<double>::infinity());
    for (int b = 0; b < NB; ++b) {
        const __m512d a = reinterpret_cast<const __m512d&>(acc[b]);
        m = _mm512_mask_mov_pd(m, _mm512_cmp_pd_mask(a, m, _CMP_LT_OQ), a);
    }
    // Halving by shuffles finds the same least value as a scan: no lane of m is NaN.
    typedef long long TIdx __attribute__((vector_size(64)));
    TV<8>::Vec v = reinterpret_cast<const TV<8>::Vec&>(m);
    TV<8>::Vec h = __builtin_shuffle(v, TIdx{4, 5, 6, 7, 0, 1, 2, 3});
    v = h < v ? h : v;
    h = __builtin_shuffle(v, TIdx{2, 3, 0, 1, 6, 7, 4, 5});
    v = h < v ? h : v;
    h = __builtin_shuffle(v, TIdx{1, 0, 3, 2, 5, 4, 7, 6});
    v = h < v ? h : v;
    const double least = v[0];
    const double dist = std::sqrt(least);
    if (!(dist < best)) return;
    const __m512d nearv = _mm512_set1_pd(least * (1.0 + 0x1p-40) + 0x1p-1070);
    // All near lanes of the chunk as one bit set, so the usual case (one candidate) takes no
    // data-dependent branch.
    unsigned long long bits = 0;
    for (int b = 0; b < NB; ++b)
        bits |= static_cast<unsigned long long>(
                    _mm512_cmp_pd_mask(reinterpret_cast<const __m512d&>(acc[b]), nearv, _CMP_LE_OQ))
                << (8 * b);
    while (bits) {
        const int l = __builtin_ctzll(bits);
        bits &= bits - 1;
        if (col + l >= count) return;
        if (std::sqrt(acc[l / 8][l % 8]) == dist) {
            best = dist;
            win = col + l;
            return;
        }
    }
}

template <int NB>
__attribute__((target("avx512f"), always_inline)) inline void NearestChunk512(const double* x, std::size_t dim,
                                                                               const TTransposed& C, int col,
                                                                               double& best, int& win) {
    TV<8>::Vec acc[NB];
    SquaredDistances<8, NB>(x, dim, C.Values.data(), C.Padded, col, acc);
    ChunkBest512<NB>(acc, col, C.Count, best, win);
}

template <int W, int NB>
__attribute__((always_inline)) inline void NearestChunk(const double* x, std::size_t dim, const TTransposed& C,
                                                        int col, double& best, int& win) {
    typename TV<W>::Vec acc[NB];
    SquaredDistances<W, NB>(x, dim, C.Values.data(), C.Padded, col, acc);
    ChunkBest<W, NB>(acc, col, C.Count, best, win);
}

// Walks one row's centroids in chunks of 8 * W (16 at least), then smaller ones, all multiples of
// kPad, in index order; a later chunk must be strictly nearer. CHUNK is the chunk search to use.
#define KOVENDA_NEAREST_ROWS(W, CHUNK)                                          \
    const int big = 8 * (W);                                                    \
    for (std::size_t i = first; i < last; ++i) {                                \
        const double* x = X.Row(i);                                             \
        double best = limit;                                                    \
        int win = -1;                                                           \
        for (int col = 0; col < C.Padded;) {                                    \
            const int left = C.Padded - col;                                    \
            if (left >= big) {                                                  \
                CHUNK(8)(x, C.Dim, C, col, best, win);                          \
                col += big;                                                     \
            } else if (big / 2 >= kPad && left >= big / 2) {                    \
                CHUNK(4)(x, C.Dim, C, col, best, win);                          \
                col += big / 2;                                                 \
            } else if (big / 4 >= kPad && left >= big / 4) {                    \
                CHUNK(2)(x, C.Dim, C, col, best, win);                          \
                col += big / 4;                                                 \
            } else {                                                            \
                CHUNK(kPad / (W))(x, C.Dim, C, col, best, win);                 \
                col += kPad;                                                    \
            }                                                                   \
        }                                                                       \
        out[i - first] = win;                                                   \
    }

template <int W>
__attribute__((always_inline)) inline void NearestBody(const TMatrix& X, std::size_t first, std::size_t last,
                                                       const TTransposed& C, double limit, int* out) {
#define KOVENDA_CHUNK(NB) NearestChunk<W, NB>
    KOVENDA_NEAREST_ROWS(W, KOVENDA_CHUNK)
#undef KOVENDA_CHUNK
}

// The AVX-512 walk, whose chunk search uses mask registers.
__attribute__((target("avx512f"), always_inline)) inline void NearestBody512(const TMatrix& X, std::size_t first,
                                                                              std::size_t last, const TTransposed& C,
                                                                              double limit, int* out) {
#define KOVENDA_CHUNK(NB) NearestChunk512<NB>
    KOVENDA_NEAREST_ROWS(8, KOVENDA_CHUNK)
#undef KOVENDA_CHUNK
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

// Each row's values are added to its cluster's sums W dimensions at a time, then halves, then single
// values: the lanes are independent sums, each still taken in row order.
template <int W>
__attribute__((always_inline)) inline void SumRowsBody(const TMatrix& X, std::size_t first, std::size_t last,
                                                       const int* cls, std::size_t dim, std::size_t stride,
                                                       double* sum, double* sum2) {
    for (std::size_t i = first; i < last; ++i) {
        const double* x = X.Row(i);
        double* s = sum + cls[i - first] * stride;
        double* s2 = sum2 + cls[i - first] * stride;
        std::size_t k = 0;
        for (; k + W <= dim; k += W) SumLanes<W>(x + k, s + k, s2 + k);
        if (W >= 4 && k + W / 2 <= dim) {
            SumLanes<(W >= 4 ? W / 2 : W)>(x + k, s + k, s2 + k);
            k += W / 2;
        }
        if (W >= 8 && k + 2 <= dim) {
            SumLanes<2>(x + k, s + k, s2 + k);
            k += 2;
        }
        for (; k < dim; ++k) {
            s[k] += x[k];
            s2[k] += x[k] * x[k];
        }
    }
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

// The least of W lanes, none of them NaN: min is exact, so any order gives the same value.
template <int W>
__attribute__((always_inline)) inline double LeastLane(typename TV<W>::Vec m) {
    double least = m[0];
    for (int l = 1; l < W; ++l) least = m[l] < least ? m[l] : least;
    return least;
}

// sqrt never decreases, so the smallest distance is sqrt(least sq); a centroid whose distance rounds
// to that same value has sq within a hair of the least, and only those few are checked with the
// square root itself, in index order. NaN lanes (padding included) never compare true.
template <int W>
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
        const typename V::Mask close = V::Load(sq + col) <= nearv;
        for (int l = 0; l < W; ++l)
            if (close[l] && col + l < count && std::sqrt(sq[col + l]) == out.Dist) {
                out.Win = col + l;
                break;
            }
    }
    Vec m2 = V::Splat(inf);
    for (int col = 0; col < padded; col += W) {
        Vec a = V::Load(sq + col);
        if (out.Win >= col && out.Win < col + W) a[out.Win - col] = inf;
        m2 = a < m2 ? a : m2;
    }
    out.SecondSq = LeastLane<W>(m2);
    return out;
}

// Each kernel once per instruction set: the same source, so the same operations in the same order.
#define KOVENDA_VARIANTS(NAME, PARAMS, ARGS, BODY)                                       \
    void NAME##Generic PARAMS { BODY<2> ARGS; }                                          \
    __attribute__((target("avx2"))) void NAME##Avx2 PARAMS { BODY<4> ARGS; }             \
    __attribute__((target("avx512f"))) void NAME##Avx512 PARAMS { BODY<8> ARGS; }

void NearestGeneric(const TMatrix& X, std::size_t first, std::size_t last, const TTransposed& C, double limit,
                    int* out) {
    NearestBody<2>(X, first, last, C, limit, out);
}
__attribute__((target("avx2"))) void NearestAvx2(const TMatrix& X, std::size_t first, std::size_t last,
                                                 const TTransposed& C, double limit, int* out) {
    NearestBody<4>(X, first, last, C, limit, out);
}
__attribute__((target("avx512f"))) void NearestAvx512(const TMatrix& X, std::size_t first, std::size_t last,
                                                      const TTransposed& C, double limit, int* out) {
    NearestBody512(X, first, last, C, limit, out);
}
KOVENDA_VARIANTS(Scores,
                 (const TMatrix& X, std::size_t first, int count, const TTransposed& M, const TTransposed& V,
                  const TTransposed& lnV, const double* lnW, double* S),
                 (X, first, count, M, V, lnV, lnW, S), ScoresBody)
KOVENDA_VARIANTS(Accumulate,
                 (const double* x, std::size_t dim, const double* g, int padded, double* sum, double* S1, double* S2),
                 (x, dim, g, padded, sum, S1, S2), AccumulateBody)

KOVENDA_VARIANTS(Squared, (const double* const* x, int R, const TTransposed& C, double* sq), (x, R, C, sq),
                 SquaredBody)
KOVENDA_VARIANTS(NearestTwo, (const double* sq, int count, int padded, double limit, TNearestTwo& out),
                 (sq, count, padded, limit), out = NearestTwoBody)
KOVENDA_VARIANTS(SumRows,
                 (const TMatrix& X, std::size_t first, std::size_t last, const int* cls, std::size_t dim,
                  std::size_t stride, double* sum, double* sum2),
                 (X, first, last, cls, dim, stride, sum, sum2), SumRowsBody)

}  // namespace

TIsa BestIsa() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return TIsa::Avx512;
    if (__builtin_cpu_supports("avx2")) return TIsa::Avx2;
    return TIsa::Generic;
}
TIsa ActiveIsa() { return g_active; }
void SetActiveIsa(TIsa isa) { g_active = isa; }

void TTransposed::Load(const std::vector<std::vector<double>>& rows, int count, std::size_t dim) {
    Count = count;
    Padded = (count + kPad - 1) / kPad * kPad;
    if (Padded == 0) Padded = kPad;
    Dim = dim;
    Values.assign(dim * Padded, std::numeric_limits<double>::quiet_NaN());
    for (int j = 0; j < count; ++j)
        for (std::size_t k = 0; k < dim; ++k) Values[k * Padded + j] = rows[j][k];
}

void NearestCentroids(const TMatrix& X, std::size_t first, std::size_t last, const TTransposed& C, double limit,
                      int* out) {
    switch (g_active) {
        case TIsa::Avx512: return NearestAvx512(X, first, last, C, limit, out);
        case TIsa::Avx2: return NearestAvx2(X, first, last, C, limit, out);
        default: return NearestGeneric(X, first, last, C, limit, out);
    }
}

void ComponentScores(const TMatrix& X, std::size_t first, int count, const TTransposed& M, const TTransposed& V,
                     const TTransposed& lnV, const double* lnW, double* S) {
    switch (g_active) {
        case TIsa::Avx512: return ScoresAvx512(X, first, count, M, V, lnV, lnW, S);
        case TIsa::Avx2: return ScoresAvx2(X, first, count, M, V, lnV, lnW, S);
        default: return ScoresGeneric(X, first, count, M, V, lnV, lnW, S);
    }
}

void SumRows(const TMatrix& X, std::size_t first, std::size_t last, const int* cls, std::size_t dim,
             std::size_t stride, double* sum, double* sum2) {
    switch (g_active) {
        case TIsa::Avx512: return SumRowsAvx512(X, first, last, cls, dim, stride, sum, sum2);
        case TIsa::Avx2: return SumRowsAvx2(X, first, last, cls, dim, stride, sum, sum2);
        default: return SumRowsGeneric(X, first, last, cls, dim, stride, sum, sum2);
    }
}

void SquaredDistances(const double* const* x, int R, const TTransposed& C, double* sq) {
    switch (g_active) {
        case TIsa::Avx512: return SquaredAvx512(x, R, C, sq);
        case TIsa::Avx2: return SquaredAvx2(x, R, C, sq);
        default: return SquaredGeneric(x, R, C, sq);
    }
}

TNearestTwo NearestTwo(const double* sq, int count, int padded, double limit) {
    TNearestTwo out;
    switch (g_active) {
        case TIsa::Avx512: NearestTwoAvx512(sq, count, padded, limit, out); break;
        case TIsa::Avx2: NearestTwoAvx2(sq, count, padded, limit, out); break;
        default: NearestTwoGeneric(sq, count, padded, limit, out); break;
    }
    return out;
}

void AccumulatePosteriors(const double* x, std::size_t dim, const double* g, int padded, double* sum, double* S1,
                          double* S2) {
    switch (g_active) {
        case TIsa::Avx512: return AccumulateAvx512(x, dim, g, padded, sum, S1, S2);
        case TIsa::Avx2: return AccumulateAvx2(x, dim, g, padded, sum, S1, S2);
        default: return AccumulateGeneric(x, dim, g, padded, sum, S1, S2);
    }
}

}  // namespace kovenda_kernels
