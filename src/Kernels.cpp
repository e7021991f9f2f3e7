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

__attribute__((always_inline)) inline void SumRowsBody(const TMatrix& X, std::size_t first, std::size_t last,
                                                       const int* cls, std::size_t dim, double* sum, double* sum2) {
    for (std::size_t i = first; i < last; ++i) {
        const double* x = X.Row(i);
        double* s = sum + cls[i - first] * dim;
        double* s2 = sum2 + cls[i - first] * dim;
        for (std::size_t k = 0; k < dim; ++k) {
            s[k] += x[k];
            s2[k] += x[k] * x[k];
        }
    }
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

template <int W>
__attribute__((always_inline)) inline void SumRowsW(const TMatrix& X, std::size_t first, std::size_t last,
                                                    const int* cls, std::size_t dim, double* sum, double* sum2) {
    SumRowsBody(X, first, last, cls, dim, sum, sum2);
}
KOVENDA_VARIANTS(SumRows,
                 (const TMatrix& X, std::size_t first, std::size_t last, const int* cls, std::size_t dim, double* sum,
                  double* sum2),
                 (X, first, last, cls, dim, sum, sum2), SumRowsW)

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

void SumRows(const TMatrix& X, std::size_t first, std::size_t last, const int* cls, std::size_t dim, double* sum,
             double* sum2) {
    switch (g_active) {
        case TIsa::Avx512: return SumRowsAvx512(X, first, last, cls, dim, sum, sum2);
        case TIsa::Avx2: return SumRowsAvx2(X, first, last, cls, dim, sum, sum2);
        default: return SumRowsGeneric(X, first, last, cls, dim, sum, sum2);
    }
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
