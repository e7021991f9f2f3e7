#include "EstimatorEStep.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "Dispatch.h"
#include "Kernels.h"
#include "Parallel.h"

namespace kovenda_estimator_estep {

namespace {

const int kGroup = 8;            // components per group; the model is padded to whole groups
const int kBlocksPerChunk = 64;  // blocks whose sums are kept before they are added to the totals
const int kRowsInFlight = 4;     // rows scored side by side
const double kInf = std::numeric_limits<double>::infinity();

// W doubles side by side (W = 1 is a plain double). Every operation acts lane by lane, so a lane's
// result does not depend on W.
template <int W>
struct TLanes {
    typedef double D __attribute__((vector_size(W * sizeof(double))));
    typedef long long I __attribute__((vector_size(W * sizeof(long long))));
    typedef unsigned long long U __attribute__((vector_size(W * sizeof(long long))));
    static D Load(const double* p) {
        D v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static void Store(double* p, D v) { __builtin_memcpy(p, &v, sizeof v); }
    static D Splat(double c) { return c - D{}; }  // c - 0 is c, -0.0 too
    // a * b + c rounded once, lane by lane (in the vector sets, whose kernels are built with FMA, one
    // instruction; elsewhere the C library's fma, which rounds the same).
    static D Fma(D a, D b, D c) {
        double x[W], y[W], z[W];
        Store(x, a);
        Store(y, b);
        Store(z, c);
        for (int l = 0; l < W; ++l) x[l] = __builtin_fma(x[l], y[l], z[l]);
        return Load(x);
    }
};

// ---------------------------------------------------------------- exp and log

// exp(x) = 2^n exp(r), n = round(x / ln 2), r = x - n ln 2 in two parts (n * kLn2Hi is exact), exp(r)
// by its Taylor series to r^13 (|r| <= 0.35: the first term left out is below 1e-17 of the sum). 2^n
// is applied as two normal powers of two, so that a subnormal result is rounded once.
const double kLog2e = 1.4426950408889634;
const double kLn2Hi = 6.93147180369123816490e-01;  // ln 2 to 32 bits
const double kLn2Lo = 1.90821492927058770002e-10;  // ln 2 - kLn2Hi
const double kShift = 0x1.8p52;                    // x + kShift rounds x to an integer in the low bits

template <int W>
__attribute__((always_inline)) inline typename TLanes<W>::D Exp(typename TLanes<W>::D x) {
    typedef TLanes<W> L;
    typedef typename L::D D;
    typedef typename L::I I;
    x = x < -746.0 ? L::Splat(-746.0) : x;  // NaN passes both tests unchanged
    x = x > 710.0 ? L::Splat(710.0) : x;
    const D t = x * kLog2e + kShift;
    const D n = t - kShift;
    const D r = (x - n * kLn2Hi) - n * kLn2Lo;
    D p = L::Splat(1.0 / 6227020800.0);  // 1 / 13!
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    const D y = 1.0 + (r + (r * r) * p);
    const D n1 = (n * 0.5 + kShift) - kShift;
    const D n2 = n - n1;
    const I shift = (I)L::Splat(kShift);
    const D s1 = (D)(((I)(n1 + (kShift + 1023.0)) - shift) << 52);
    const D s2 = (D)(((I)(n2 + (kShift + 1023.0)) - shift) << 52);
    return (y * s1) * s2;
}

// log(x) = e ln 2 + log(1 + f), 1 + f the mantissa scaled into [sqrt(1/2), sqrt(2)], log(1 + f) from
// s = f / (2 + f) by the classic minimax series in s^2 (the fdlibm coefficients).
const double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01, kLg3 = 2.857142874366239149e-01,
             kLg4 = 2.222219843214978396e-01, kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01,
             kLg7 = 1.479819860511658591e-01;

template <int W>
__attribute__((always_inline)) inline typename TLanes<W>::D Log(typename TLanes<W>::D x) {
    typedef TLanes<W> L;
    typedef typename L::D D;
    typedef typename L::U U;
    const auto subnormal = x < 0x1p-1022;
    const D scaled = subnormal ? x * 0x1p54 : x;
    const U bits = (U)scaled;
    const U two52 = (U)L::Splat(0x1p52);
    D e = (D)((bits >> 52) | two52) - 0x1p52 - 1023.0;  // the biased exponent, then unbiased
    e = subnormal ? e - 54.0 : e;
    D m = (D)((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
    const auto high = m > 1.4142135623730951;
    m = high ? m * 0.5 : m;
    e = high ? e + 1.0 : e;
    const D f = m - 1.0;
    const D hfsq = 0.5 * f * f;
    const D s = f / (2.0 + f);
    const D z = s * s;
    const D w = z * z;
    const D t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
    const D t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
    const D R = t2 + t1;
    const D result = e * kLn2Hi - ((hfsq - (s * (hfsq + R) + e * kLn2Lo)) - f);
    // 0 gives -inf, a negative number NaN, +inf and NaN themselves.
    const D special = x == 0.0 ? L::Splat(-kInf) : (x < 0.0 ? L::Splat(std::numeric_limits<double>::quiet_NaN()) : x + x);
    return ((x > 0.0) & (x < kInf)) ? result : special;
}

// ---------------------------------------------------------------- the prepared model

struct TPrepared {
    int J = 0, P = 0;  // components, and padded to whole groups
    std::size_t d = 0;
    std::vector<double> Mean, Half;  // [k * P + j]; padding 0
    std::vector<double> Const;       // [j]; padding -inf
    void Load(const RModelStage& rms, std::size_t dim) {
        J = rms.Cls;
        P = (J + kGroup - 1) / kGroup * kGroup;
        d = dim;
        Mean.assign(d * P, 0.0);
        Half.assign(d * P, 0.0);
        Const.assign(P, -kInf);
        for (int j = 0; j < J; ++j) {
            double c = rms.lnGaussPrb[j];
            for (std::size_t k = 0; k < d; ++k) {
                const double sd = rms.Var[j][k];
                Mean[k * P + j] = rms.Mean[j][k];
                Half[k * P + j] = 0.5 / (sd * sd);
                c = c - rms.lnVar[j][k];
            }
            Const[j] = c;
        }
    }
};

double Max(double a, double b) { return b > a ? b : a; }
double MaxOfGroup(const double* p) {
    return Max(Max(Max(p[0], p[1]), Max(p[2], p[3])), Max(Max(p[4], p[5]), Max(p[6], p[7])));
}
double SumOfGroup(const double* p) { return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7])); }

// Scratch of one thread for one block: the rows (widened into Wide when X holds float32), their scores
// then posteriors [r * P + j], and per row the maximum, the total and L.
struct TScratch {
    std::vector<const double*> Rows;
    std::vector<double> Wide, G, Top, Total, Log;
    void Size(int P, const TMatrix& X) {
        Rows.resize(BlockRows);
        Wide.resize(X.Narrow() ? BlockRows * X.Dim() : 0);
        G.resize(static_cast<std::size_t>(BlockRows) * P);
        Top.resize(BlockRows);
        Total.resize(BlockRows);
        Log.resize(BlockRows);
    }
};

// ---------------------------------------------------------------- one block of rows, plainly

// Scores, then posteriors (unless only L is asked for), of the rows s.Rows[0..count): G[r * P + j], and
// their L in s.Log.
void PlainPosteriors(const TPrepared& m, TScratch& s, int count, bool posteriors) {
    const int P = m.P;
    for (int r = 0; r < count; ++r) {
        const double* x = s.Rows[r];
        double* g = &s.G[static_cast<std::size_t>(r) * P];
        for (int j = 0; j < P; ++j) {
            double q = 0.0;
            for (std::size_t k = 0; k < m.d; ++k) {
                const double t = x[k] - m.Mean[k * P + j];
                q = std::fma(t * t, m.Half[k * P + j], q);
            }
            g[j] = m.Const[j] - q;
        }
        double part[kGroup];
        for (int l = 0; l < kGroup; ++l) part[l] = g[l];
        for (int j = kGroup; j < P; ++j) part[j % kGroup] = Max(part[j % kGroup], g[j]);
        const double top = MaxOfGroup(part);
        for (int j = 0; j < P; ++j) g[j] = Exp<1>(TLanes<1>::Splat(g[j] - top))[0];
        for (int l = 0; l < kGroup; ++l) part[l] = g[l];
        for (int j = kGroup; j < P; ++j) part[j % kGroup] = part[j % kGroup] + g[j];
        const double total = SumOfGroup(part);
        s.Log[r] = top + Log<1>(TLanes<1>::Splat(total))[0];
        if (!posteriors) continue;
        const double inv = 1.0 / total;
        for (int j = 0; j < P; ++j) g[j] = g[j] * inv;
    }
}

// The block's sums, from 0, rows in order: w[j] += g_j, s1[k * P + j] += g_j x_k,
// s2[k * P + j] += g_j (x_k * x_k).
void PlainSums(const TPrepared& m, const TScratch& s, int count, double* w, double* s1, double* s2) {
    const int P = m.P;
    std::fill(w, w + P, 0.0);
    std::fill(s1, s1 + m.d * P, 0.0);
    std::fill(s2, s2 + m.d * P, 0.0);
    for (int r = 0; r < count; ++r) {
        const double* x = s.Rows[r];
        const double* g = &s.G[static_cast<std::size_t>(r) * P];
        for (int j = 0; j < P; ++j) {
            w[j] = w[j] + g[j];
            for (std::size_t k = 0; k < m.d; ++k) {
                s1[k * P + j] = std::fma(g[j], x[k], s1[k * P + j]);
                s2[k * P + j] = std::fma(g[j], x[k] * x[k], s2[k * P + j]);
            }
        }
    }
}

// ---------------------------------------------------------------- one block of rows, in vectors

// Lanes run across the components of a group (8 / W vectors), several rows side by side; each lane
// does the plain loops' operations in their order.
template <int W>
__attribute__((always_inline)) inline void VectorPosteriors(const TPrepared& m, TScratch& s, int count,
                                                             bool posteriors) {
    typedef TLanes<W> L;
    typedef typename L::D D;
    const int P = m.P, V = kGroup / W, R = kRowsInFlight;
    double* G = s.G.data();
    for (int r0 = 0; r0 < count; r0 += R) {
        const double* x[R];
        for (int r = 0; r < R; ++r) x[r] = s.Rows[std::min(r0 + r, count - 1)];
        for (int col = 0; col < P; col += kGroup) {
            D q[R][V];
            for (int r = 0; r < R; ++r)
                for (int v = 0; v < V; ++v) q[r][v] = D{};
            for (std::size_t k = 0; k < m.d; ++k) {
                D mean[V], half[V];
                for (int v = 0; v < V; ++v) {
                    mean[v] = L::Load(&m.Mean[k * P + col + v * W]);
                    half[v] = L::Load(&m.Half[k * P + col + v * W]);
                }
                for (int r = 0; r < R; ++r) {
                    const double xk = x[r][k];
                    for (int v = 0; v < V; ++v) {
                        const D t = xk - mean[v];
                        q[r][v] = L::Fma(t * t, half[v], q[r][v]);
                    }
                }
            }
            for (int r = 0; r < R && r0 + r < count; ++r)
                for (int v = 0; v < V; ++v)
                    L::Store(G + static_cast<std::size_t>(r0 + r) * P + col + v * W,
                             L::Load(&m.Const[col + v * W]) - q[r][v]);
        }
    }
    for (int r = 0; r < count; ++r) {
        double* g = G + static_cast<std::size_t>(r) * P;
        D part[V];
        for (int v = 0; v < V; ++v) part[v] = L::Load(g + v * W);
        for (int col = kGroup; col < P; col += kGroup)
            for (int v = 0; v < V; ++v) {
                const D a = L::Load(g + col + v * W);
                part[v] = a > part[v] ? a : part[v];
            }
        double lanes[kGroup];
        for (int v = 0; v < V; ++v) L::Store(lanes + v * W, part[v]);
        const double top = MaxOfGroup(lanes);
        for (int col = 0; col < P; col += kGroup)
            for (int v = 0; v < V; ++v) {
                const D e = Exp<W>(L::Load(g + col + v * W) - top);
                L::Store(g + col + v * W, e);
                part[v] = col == 0 ? e : part[v] + e;
            }
        for (int v = 0; v < V; ++v) L::Store(lanes + v * W, part[v]);
        s.Top[r] = top;
        s.Total[r] = SumOfGroup(lanes);
    }
    int r = 0;
    for (; r + W <= count; r += W) L::Store(&s.Log[r], Log<W>(L::Load(&s.Total[r])));
    for (; r < count; ++r) s.Log[r] = Log<1>(TLanes<1>::Splat(s.Total[r]))[0];
    for (r = 0; r < count; ++r) {
        s.Log[r] = s.Top[r] + s.Log[r];
        if (!posteriors) continue;
        const double inv = 1.0 / s.Total[r];
        double* g = G + static_cast<std::size_t>(r) * P;
        for (int col = 0; col < P; col += W) L::Store(g + col, L::Load(g + col) * inv);
    }
}

// PlainSums in vectors: the sums of KB dimensions and a group of components stay in registers while
// the rows are added in order. g: the group's posteriors, row r's kGroup at g + r * kGroup.
template <int W, int KB>
__attribute__((always_inline)) inline void SumDims(const TPrepared& m, const TScratch& s, const double* g, int count,
                                                   int col, std::size_t k, double* s1, double* s2) {
    typedef TLanes<W> L;
    typedef typename L::D D;
    const int P = m.P, V = kGroup / W;
    D a1[KB][V], a2[KB][V];
    for (int b = 0; b < KB; ++b)
        for (int v = 0; v < V; ++v) a1[b][v] = a2[b][v] = D{};
    for (int r = 0; r < count; ++r) {
        const double* x = s.Rows[r] + k;
        D gv[V];
        for (int v = 0; v < V; ++v) gv[v] = L::Load(g + r * kGroup + v * W);
        for (int b = 0; b < KB; ++b) {
            const double xb = x[b], xx = xb * xb;
            for (int v = 0; v < V; ++v) {
                a1[b][v] = L::Fma(gv[v], L::Splat(xb), a1[b][v]);
                a2[b][v] = L::Fma(gv[v], L::Splat(xx), a2[b][v]);
            }
        }
    }
    for (int b = 0; b < KB; ++b)
        for (int v = 0; v < V; ++v) {
            L::Store(s1 + (k + b) * P + col + v * W, a1[b][v]);
            L::Store(s2 + (k + b) * P + col + v * W, a2[b][v]);
        }
}

template <int W>
__attribute__((always_inline)) inline void VectorSums(const TPrepared& m, const TScratch& s, int count, double* w,
                                                      double* s1, double* s2) {
    typedef TLanes<W> L;
    typedef typename L::D D;
    const int P = m.P, V = kGroup / W;
    const int KB = W >= 8 ? 4 : (W == 4 ? 2 : 1);
    // Each group's posteriors are read once per block of dimensions: first copied side by side. In
    // place their rows lie P values apart, which at P a power of two maps them onto a few cache sets.
    alignas(64) double g[BlockRows * kGroup];
    for (int col = 0; col < P; col += kGroup) {
        for (int r = 0; r < count; ++r)
            std::copy_n(&s.G[static_cast<std::size_t>(r) * P + col], kGroup, g + r * kGroup);
        for (int v = 0; v < V; ++v) {
            D a = D{};
            for (int r = 0; r < count; ++r) a = a + L::Load(g + r * kGroup + v * W);
            L::Store(w + col + v * W, a);
        }
        std::size_t k = 0;
        for (; k + KB <= m.d; k += KB) SumDims<W, KB>(m, s, g, count, col, k, s1, s2);
        for (; k < m.d; ++k) SumDims<W, 1>(m, s, g, count, col, k, s1, s2);
    }
}

// ---------------------------------------------------------------- dispatch

using kovenda_kernels::Dispatch;

// Posteriors (or, with posteriors false, exponentiated scores) and L of the rows [first, first + count)
// of X into the scratch.
void BlockPosteriors(const TPrepared& m, const TMatrix& X, std::size_t first, int count, TScratch& s, bool plain,
                     bool posteriors = true) {
    if (X.Narrow()) {
        const std::size_t d = X.Dim();
        X.WidenRows(first, count, s.Wide.data());
        for (int r = 0; r < count; ++r) s.Rows[r] = s.Wide.data() + r * d;
    } else {
        for (int r = 0; r < count; ++r) s.Rows[r] = X.Row(first + r);
    }
    if (plain) return PlainPosteriors(m, s, count, posteriors);
    Dispatch([&](auto lanes) __attribute__((always_inline)) {
        VectorPosteriors<decltype(lanes)::value>(m, s, count, posteriors);
    });
}

void BlockSums(const TPrepared& m, const TScratch& s, int count, double* w, double* s1, double* s2, bool plain) {
    if (plain) return PlainSums(m, s, count, w, s1, s2);
    Dispatch([&](auto lanes) __attribute__((always_inline)) { VectorSums<decltype(lanes)::value>(m, s, count, w, s1, s2); });
}

// ---------------------------------------------------------------- checks

[[noreturn]] void Invalid(const char* op, const std::string& what) {
    throw std::invalid_argument(std::string(op) + ": " + what);
}

// The dimension of the pass, after the checks of the header.
std::size_t Checked(const char* op, const TMatrix& X, const RModelStage& rms) {
    if (rms.Cls < 0) throw std::length_error(std::string(op) + ": model Cls is negative (" + std::to_string(rms.Cls) + ")");
    X.RequireRowsAsLongAsFirst();
    const std::size_t J = static_cast<std::size_t>(rms.Cls);
    if (rms.lnGaussPrb.size() < J)
        Invalid(op, "model lnGaussPrb holds " + std::to_string(rms.lnGaussPrb.size()) + " entries, fewer than Cls (" +
                        std::to_string(J) + ")");
    const std::size_t d = X.Empty() ? (J > 0 && !rms.Mean.empty() ? rms.Mean[0].size() : 0) : X.Dim();
    const std::pair<const char*, const std::vector<std::vector<double>>*> fields[] = {
        {"Mean", &rms.Mean}, {"Var", &rms.Var}, {"lnVar", &rms.lnVar}};
    for (const auto& f : fields) {
        if (f.second->size() < J)
            Invalid(op, std::string("model ") + f.first + " holds " + std::to_string(f.second->size()) +
                            " rows, fewer than Cls (" + std::to_string(J) + ")");
        for (std::size_t j = 0; j < J; ++j)
            if ((*f.second)[j].size() < d)
                Invalid(op, std::string("model ") + f.first + " row " + std::to_string(j) + " has " +
                                std::to_string((*f.second)[j].size()) + " values, fewer than the data's " +
                                std::to_string(d));
    }
    return d;
}

int Blocks(std::size_t rows) { return static_cast<int>((rows + BlockRows - 1) / BlockRows); }

}  // namespace

TEstimatorStatistics EstimatorStatistics(const TMatrix& X, const RModelStage& rms, int threads, TEStepOptions options) {
    const std::size_t d = Checked("EstimatorStatistics", X, rms), num = X.Rows();
    TPrepared m;
    m.Load(rms, d);
    const int P = m.P;
    const int blocks = Blocks(num);
    threads = options.Plain ? 1 : std::max(1, std::min({threads, blocks, kBlocksPerChunk}));

    // Per block of a chunk: its LogSum, w (P), s1 and s2 (d * P), in one stretch.
    const std::size_t stride = 1 + P + 2 * d * P;
    std::vector<double> total(stride, 0.0);
    std::vector<double> parts(static_cast<std::size_t>(std::min(blocks, kBlocksPerChunk)) * stride);
    std::vector<TScratch> scratch(threads);
    for (TScratch& s : scratch) s.Size(P, X);
    for (int b0 = 0; b0 < blocks && P > 0; b0 += kBlocksPerChunk) {
        const int n = std::min(kBlocksPerChunk, blocks - b0);
        kovenda_parallel::Run(threads, n, [&](int task, int slot) {
            const std::size_t first = static_cast<std::size_t>(b0 + task) * BlockRows;
            const int count = static_cast<int>(std::min<std::size_t>(BlockRows, num - first));
            TScratch& s = scratch[slot];
            double* part = &parts[static_cast<std::size_t>(task) * stride];
            BlockPosteriors(m, X, first, count, s, options.Plain);
            double logSum = 0.0;
            for (int r = 0; r < count; ++r) logSum = logSum + s.Log[r];
            part[0] = logSum;
            BlockSums(m, s, count, part + 1, part + 1 + P, part + 1 + P + d * P, options.Plain);
        });
        for (int b = 0; b < n; ++b) {
            const double* part = &parts[static_cast<std::size_t>(b) * stride];
            for (std::size_t i = 0; i < stride; ++i) total[i] = total[i] + part[i];
        }
    }

    TEstimatorStatistics out;
    out.Cls = m.J;
    out.Dim = d;
    out.LogSum = m.J > 0 ? total[0] : (num > 0 ? -kInf : 0.0);
    out.Weight.assign(total.begin() + 1, total.begin() + 1 + m.J);
    out.Sum.resize(static_cast<std::size_t>(m.J) * d);
    out.Square.resize(static_cast<std::size_t>(m.J) * d);
    for (int j = 0; j < m.J; ++j)
        for (std::size_t k = 0; k < d; ++k) {
            out.Sum[j * d + k] = total[1 + P + k * P + j];
            out.Square[j * d + k] = total[1 + P + d * P + k * P + j];
        }
    return out;
}

namespace {

// Each row's L, and its posteriors when asked for.
TEstimatorScores Scores(const char* op, const TMatrix& X, const RModelStage& rms, int threads, TEStepOptions options,
                        bool posteriors) {
    const std::size_t d = Checked(op, X, rms), num = X.Rows();
    TPrepared m;
    m.Load(rms, d);
    const int J = m.J, P = m.P;
    threads = options.Plain ? 1 : std::max(1, std::min(threads, Blocks(num)));
    TEstimatorScores out;
    out.Cls = J;
    out.LogLikelihood.assign(num, -kInf);
    if (posteriors) out.Posterior.resize(num * J);
    if (J == 0) return out;
    std::vector<TScratch> scratch(threads);
    for (TScratch& s : scratch) s.Size(P, X);
    kovenda_parallel::Run(threads, Blocks(num), [&](int task, int slot) {
        const std::size_t first = static_cast<std::size_t>(task) * BlockRows;
        const int count = static_cast<int>(std::min<std::size_t>(BlockRows, num - first));
        TScratch& s = scratch[slot];
        BlockPosteriors(m, X, first, count, s, options.Plain, posteriors);
        for (int r = 0; r < count; ++r) {
            out.LogLikelihood[first + r] = s.Log[r];
            if (posteriors)
                std::copy(&s.G[static_cast<std::size_t>(r) * P], &s.G[static_cast<std::size_t>(r) * P] + J,
                          &out.Posterior[(first + r) * J]);
        }
    });
    return out;
}

}  // namespace

TEstimatorScores EstimatorScores(const TMatrix& X, const RModelStage& rms, int threads, TEStepOptions options) {
    return Scores("EstimatorScores", X, rms, threads, options, true);
}

std::vector<double> EstimatorLogLikelihoods(const TMatrix& X, const RModelStage& rms, int threads,
                                            TEStepOptions options) {
    return Scores("EstimatorLogLikelihoods", X, rms, threads, options, false).LogLikelihood;
}

void ExpOf(const double* x, double* out, std::size_t n, TEStepOptions options) {
    std::size_t i = 0;
    if (!options.Plain)
        Dispatch([&](auto lanes) __attribute__((always_inline)) {
            constexpr int W = decltype(lanes)::value;
            for (; i + W <= n; i += W) TLanes<W>::Store(out + i, Exp<W>(TLanes<W>::Load(x + i)));
        });
    for (; i < n; ++i) TLanes<1>::Store(out + i, Exp<1>(TLanes<1>::Load(x + i)));
}

void LogOf(const double* x, double* out, std::size_t n, TEStepOptions options) {
    std::size_t i = 0;
    if (!options.Plain)
        Dispatch([&](auto lanes) __attribute__((always_inline)) {
            constexpr int W = decltype(lanes)::value;
            for (; i + W <= n; i += W) TLanes<W>::Store(out + i, Log<W>(TLanes<W>::Load(x + i)));
        });
    for (; i < n; ++i) TLanes<1>::Store(out + i, Log<1>(TLanes<1>::Load(x + i)));
}

}  // namespace kovenda_estimator_estep
