#include "Kernels.h"

#include <cmath>
#include <limits>

namespace kovenda_kernels {

namespace {

const int kLanes = 8;  // doubles per vector; the narrower instruction sets split it
typedef double TVec __attribute__((vector_size(kLanes * sizeof(double))));
typedef long long TMask __attribute__((vector_size(kLanes * sizeof(long long))));

TIsa g_active = BestIsa();

inline TVec Load(const double* p) {
    TVec v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void Store(double* p, TVec v) { __builtin_memcpy(p, &v, sizeof v); }
inline TVec Splat(double x) { return TVec{} + x; }

// Distances of one row to NB * kLanes consecutive centroids starting at `col`, squared, summed in
// dimension order per centroid.
template <int NB>
__attribute__((always_inline)) inline void SquaredDistances(const double* x, std::size_t dim, const double* C,
                                                            int padded, int col, TVec* acc) {
    for (int b = 0; b < NB; ++b) acc[b] = TVec{};
    for (std::size_t k = 0; k < dim; ++k) {
        const TVec xk = Splat(x[k]);
        const double* c = C + k * padded + col;
        for (int b = 0; b < NB; ++b) {
            const TVec t = Load(c + b * kLanes) - xk;
            acc[b] += t * t;
        }
    }
}

// The first centroid of a chunk with the smallest distance, as the strict in-order scan over
// sqrt(acc) would find it. sqrt never decreases, so that distance is sqrt(min acc); a centroid
// whose distance rounds to the same value has acc within a hair of min acc, and only those few
// are checked with the square root itself. NaN lanes (padding included) never win.
template <int NB>
__attribute__((always_inline)) inline void ChunkBest(const TVec* acc, int col, int count, double& best, int& win) {
    TVec m = Splat(std::numeric_limits<double>::infinity());
    for (int b = 0; b < NB; ++b) m = acc[b] < m ? acc[b] : m;
    double least = m[0];
    for (int l = 1; l < kLanes; ++l) least = m[l] < least ? m[l] : least;
    const double dist = std::sqrt(least);
    if (!(dist < best)) return;
    const double near = least * (1.0 + 0x1p-40) + 0x1p-1070;
    for (int b = 0; b < NB; ++b)
        for (int l = 0; l < kLanes; ++l) {
            const int j = col + b * kLanes + l;
            if (j >= count) return;
            if (acc[b][l] <= near && std::sqrt(acc[b][l]) == dist) {
                best = dist;
                win = j;
                return;
            }
        }
}

template <int NB>
__attribute__((always_inline)) inline void NearestChunk(const double* x, std::size_t dim, const TTransposed& C,
                                                        int col, double& best, int& win) {
    TVec acc[NB];
    SquaredDistances<NB>(x, dim, C.Values.data(), C.Padded, col, acc);
    ChunkBest<NB>(acc, col, C.Count, best, win);
}

__attribute__((always_inline)) inline void NearestBody(const TMatrix& X, std::size_t first, std::size_t last,
                                                       const TTransposed& C, double limit, int* out) {
    const std::size_t dim = C.Dim;
    for (std::size_t i = first; i < last; ++i) {
        const double* x = X.Row(i);
        double best = limit;
        int win = -1;
        // Chunks of up to 64 centroids, in index order; a later chunk must be strictly nearer.
        for (int col = 0; col < C.Padded;) {
            const int left = C.Padded - col;
            if (left >= 8 * kLanes) {
                NearestChunk<8>(x, dim, C, col, best, win);
                col += 8 * kLanes;
            } else if (left >= 4 * kLanes) {
                NearestChunk<4>(x, dim, C, col, best, win);
                col += 4 * kLanes;
            } else if (left >= 2 * kLanes) {
                NearestChunk<2>(x, dim, C, col, best, win);
                col += 2 * kLanes;
            } else {
                NearestChunk<1>(x, dim, C, col, best, win);
                col += kLanes;
            }
        }
        out[i - first] = win;
    }
}

template <int NB>
__attribute__((always_inline)) inline void ScoreChunk(const double* x, std::size_t dim, const TTransposed& M,
                                                      const TTransposed& V, const TTransposed& lnV,
                                                      const double* lnW, int col, double* S) {
    const int padded = M.Padded;
    TVec s[NB];
    for (int b = 0; b < NB; ++b) s[b] = TVec{};
    const TVec half = Splat(0.5);
    for (std::size_t k = 0; k < dim; ++k) {
        const TVec xk = Splat(x[k]);
        const std::size_t at = k * padded + col;
        for (int b = 0; b < NB; ++b) {
            const TVec par = (Load(&M.Values[at + b * kLanes]) - xk) / Load(&V.Values[at + b * kLanes]);
            s[b] = s[b] - (par * par * half + Load(&lnV.Values[at + b * kLanes]));
        }
    }
    for (int b = 0; b < NB; ++b) Store(S + col + b * kLanes, s[b] + Load(lnW + col + b * kLanes));
}

__attribute__((always_inline)) inline void ScoresBody(const TMatrix& X, std::size_t first, int count,
                                                      const TTransposed& M, const TTransposed& V,
                                                      const TTransposed& lnV, const double* lnW, double* S) {
    const std::size_t dim = M.Dim;
    for (int r = 0; r < count; ++r) {
        const double* x = X.Row(first + r);
        double* row = S + static_cast<std::size_t>(r) * M.Padded;
        for (int col = 0; col < M.Padded;) {
            const int left = M.Padded - col;
            if (left >= 4 * kLanes) {
                ScoreChunk<4>(x, dim, M, V, lnV, lnW, col, row);
                col += 4 * kLanes;
            } else if (left >= 2 * kLanes) {
                ScoreChunk<2>(x, dim, M, V, lnV, lnW, col, row);
                col += 2 * kLanes;
            } else {
                ScoreChunk<1>(x, dim, M, V, lnV, lnW, col, row);
                col += kLanes;
            }
        }
    }
}

__attribute__((always_inline)) inline void AccumulateBody(const double* x, std::size_t dim, const double* g,
                                                          int padded, double* sum, double* S1, double* S2) {
    for (int col = 0; col < padded; col += kLanes) {
        const TVec gv = Load(g + col);
        Store(sum + col, Load(sum + col) + gv);
        for (std::size_t k = 0; k < dim; ++k) {
            const std::size_t at = k * padded + col;
            Store(S1 + at, Load(S1 + at) + Splat(x[k]) * gv);
            Store(S2 + at, Load(S2 + at) + Splat(x[k] * x[k]) * gv);
        }
    }
}

void AccumulateGeneric(const double* x, std::size_t dim, const double* g, int padded, double* sum, double* S1,
                       double* S2) {
    AccumulateBody(x, dim, g, padded, sum, S1, S2);
}
__attribute__((target("avx2"))) void AccumulateAvx2(const double* x, std::size_t dim, const double* g, int padded,
                                                    double* sum, double* S1, double* S2) {
    AccumulateBody(x, dim, g, padded, sum, S1, S2);
}
__attribute__((target("avx512f"))) void AccumulateAvx512(const double* x, std::size_t dim, const double* g,
                                                         int padded, double* sum, double* S1, double* S2) {
    AccumulateBody(x, dim, g, padded, sum, S1, S2);
}

void NearestGeneric(const TMatrix& X, std::size_t first, std::size_t last, const TTransposed& C, double limit,
                    int* out) {
    NearestBody(X, first, last, C, limit, out);
}
__attribute__((target("avx2"))) void NearestAvx2(const TMatrix& X, std::size_t first, std::size_t last,
                                                 const TTransposed& C, double limit, int* out) {
    NearestBody(X, first, last, C, limit, out);
}
__attribute__((target("avx512f"))) void NearestAvx512(const TMatrix& X, std::size_t first, std::size_t last,
                                                      const TTransposed& C, double limit, int* out) {
    NearestBody(X, first, last, C, limit, out);
}

void ScoresGeneric(const TMatrix& X, std::size_t first, int count, const TTransposed& M, const TTransposed& V,
                   const TTransposed& lnV, const double* lnW, double* S) {
    ScoresBody(X, first, count, M, V, lnV, lnW, S);
}
__attribute__((target("avx2"))) void ScoresAvx2(const TMatrix& X, std::size_t first, int count,
                                                const TTransposed& M, const TTransposed& V, const TTransposed& lnV,
                                                const double* lnW, double* S) {
    ScoresBody(X, first, count, M, V, lnV, lnW, S);
}
__attribute__((target("avx512f"))) void ScoresAvx512(const TMatrix& X, std::size_t first, int count,
                                                     const TTransposed& M, const TTransposed& V,
                                                     const TTransposed& lnV, const double* lnW, double* S) {
    ScoresBody(X, first, count, M, V, lnV, lnW, S);
}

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
    Padded = (count + kLanes - 1) / kLanes * kLanes;
    if (Padded == 0) Padded = kLanes;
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

void AccumulatePosteriors(const double* x, std::size_t dim, const double* g, int padded, double* sum, double* S1,
                          double* S2) {
    switch (g_active) {
        case TIsa::Avx512: return AccumulateAvx512(x, dim, g, padded, sum, S1, S2);
        case TIsa::Avx2: return AccumulateAvx2(x, dim, g, padded, sum, S1, S2);
        default: return AccumulateGeneric(x, dim, g, padded, sum, S1, S2);
    }
}

}  // namespace kovenda_kernels
