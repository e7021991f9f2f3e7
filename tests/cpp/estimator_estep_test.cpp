// The estimators' double-precision E-step: its exp and log against the C library's, the vector pass
// against its plain loops (the same bits on every instruction set and thread count), and both against
// a long-double reference of the formulas.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "EstimatorEStep.h"
#include "support.h"

namespace {

namespace es = kovenda_estimator_estep;
using test_support::Rows;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// How many representable doubles lie between a and b (0 when both are the same number or NaN).
double UlpsApart(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return 0;
    if (a == b) return 0;
    if (std::isnan(a) || std::isnan(b) || std::isinf(a) || std::isinf(b)) return kInf;
    auto ordered = [](double x) {
        std::int64_t i;
        std::memcpy(&i, &x, sizeof i);
        return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
    };
    return std::fabs(static_cast<double>(ordered(a) - ordered(b)));
}

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Exp and Log on the active instruction set (vectors, with a scalar tail) and plainly.
std::vector<double> Apply(void (*f)(const double*, double*, std::size_t, es::TEStepOptions),
                          const std::vector<double>& x, bool plain) {
    std::vector<double> out(x.size());
    f(x.data(), out.data(), x.size(), es::TEStepOptions{plain});
    return out;
}

struct TMathCase {
    const char* name;
    void (*ours)(const double*, double*, std::size_t, es::TEStepOptions);
    double (*theirs)(double);
    std::vector<double> x;
};

std::vector<TMathCase> MathCases() {
    std::mt19937_64 gen(7);
    std::vector<double> ex = {0.0, -0.0, 1.0, -1.0, 0.5, -0.34657359027997264, 0.34657359027997264, -708.39,
                              -708.4, -709.0, -720.5, -744.4, -745.13, -745.2, -746.0, -1000.0, 709.78, 709.79,
                              710.0, 800.0, -kInf, kInf, kNaN, 1e-300, -1e-300, 1e-17};
    std::uniform_real_distribution<double> wide(-750.0, 712.0), near(-40.0, 0.0);
    for (int i = 0; i < 200000; ++i) ex.push_back(wide(gen));
    for (int i = 0; i < 200000; ++i) ex.push_back(near(gen));
    std::vector<double> lx = {0.0, -0.0, 1.0, 2.0, 0.5, 1.4142135623730951, 1.4142135623730949, 0.7071067811865476,
                              1.0000000000000002, 0.9999999999999999, 4.9e-324, 2.2250738585072014e-308,
                              2.2250738585072009e-308, 1.7976931348623157e308, kInf, -1.0, -kInf, kNaN, 64.0, 3.0};
    std::uniform_int_distribution<std::uint64_t> bits(1, 0x7fefffffffffffffULL);  // every positive finite double
    std::uniform_real_distribution<double> sums(1.0, 65.0);
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t b = bits(gen);
        double v;
        std::memcpy(&v, &b, sizeof v);
        lx.push_back(v);
    }
    for (int i = 0; i < 200000; ++i) lx.push_back(sums(gen));
    return {{"Exp", es::ExpOf, [](double v) { return std::exp(v); }, ex},
            {"Log", es::LogOf, [](double v) { return std::log(v); }, lx}};
}

}  // namespace

TEST(EstimatorMath, WithinOneUlpOfTheCLibrary) {
    for (const TMathCase& c : MathCases()) {
        const std::vector<double> ours = Apply(c.ours, c.x, true);
        double worst = 0;
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.x.size(); ++i) {
            const double u = UlpsApart(ours[i], c.theirs(c.x[i]));
            if (u > worst) worst = u, at = i;
        }
        EXPECT_LE(worst, 1.0) << c.name << "(" << c.x[at] << ") = " << ours[at] << ", the C library's "
                              << c.theirs(c.x[at]);
    }
}

TEST(EstimatorMath, SameBitsOnEveryInstructionSet) {
    for (const TMathCase& c : MathCases()) {
        const std::vector<double> plain = Apply(c.ours, c.x, true);
        for (const auto isa : test_support::AvailableIsas()) {
            test_support::IsaGuard guard(isa);
            EXPECT_TRUE(SameBits(Apply(c.ours, c.x, false), plain)) << c.name << " on ISA " << static_cast<int>(isa);
        }
    }
}

TEST(EstimatorMath, ExactValuesAtTheEnds) {
    const std::vector<double> x = {0.0, -746.0, -kInf, 710.0, kInf};
    const std::vector<double> e = Apply(es::ExpOf, x, false);
    EXPECT_EQ(e, (std::vector<double>{1.0, 0.0, 0.0, kInf, kInf}));
    const std::vector<double> l = Apply(es::LogOf, {1.0, 0.0, kInf, -2.0}, false);
    EXPECT_EQ(l[0], 0.0);
    EXPECT_EQ(l[1], -kInf);
    EXPECT_EQ(l[2], kInf);
    EXPECT_TRUE(std::isnan(l[3]));
}

namespace {

// A mixture of J components in d dimensions and n rows drawn around its means (some far out).
struct TProblem {
    TMatrix X;
    RModelStage model;
};

TProblem Problem(std::size_t n, std::size_t d, int J, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit(0.2, 2.0);
    RModelStage m;
    m.Cls = J;
    double wsum = 0;
    std::vector<double> w(J);
    for (int j = 0; j < J; ++j) wsum += (w[j] = unit(gen));
    for (int j = 0; j < J; ++j) {
        m.lnGaussPrb.push_back(std::log(w[j] / wsum));
        std::vector<double> mean(d), sd(d), lnsd(d);
        for (std::size_t k = 0; k < d; ++k) {
            mean[k] = 3.0 * normal(gen);
            sd[k] = unit(gen);
            lnsd[k] = std::log(sd[k]);
        }
        m.Mean.push_back(mean);
        m.Var.push_back(sd);
        m.lnVar.push_back(lnsd);
    }
    Rows rows(n, std::vector<double>(d));
    for (std::size_t i = 0; i < n; ++i) {
        const int j = static_cast<int>(i * 7919 % J);
        const double spread = i % 97 == 0 ? 6.0 : 1.0;
        for (std::size_t k = 0; k < d; ++k) rows[i][k] = m.Mean[j][k] + spread * m.Var[j][k] * normal(gen);
    }
    return {TMatrix(rows), m};
}

// The formulas in long double, the log-sum-exp shifted by the largest score.
struct TReference {
    std::vector<long double> L, G, W, S1, S2;
    long double LogSum = 0;
};

TReference Reference(const TProblem& p) {
    const std::size_t n = p.X.Rows(), d = p.X.Dim();
    const int J = p.model.Cls;
    TReference r;
    r.W.assign(J, 0);
    r.S1.assign(J * d, 0);
    r.S2.assign(J * d, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* x = p.X.Row(i);
        std::vector<long double> s(J);
        long double top = -INFINITY;
        for (int j = 0; j < J; ++j) {
            long double v = p.model.lnGaussPrb[j];
            for (std::size_t k = 0; k < d; ++k) {
                const long double z = (static_cast<long double>(x[k]) - p.model.Mean[j][k]) / p.model.Var[j][k];
                v -= 0.5L * z * z + logl(p.model.Var[j][k]);
            }
            s[j] = v;
            top = std::max(top, v);
        }
        long double total = 0;
        for (int j = 0; j < J; ++j) total += expl(s[j] - top);
        const long double L = top + logl(total);
        r.L.push_back(L);
        r.LogSum += L;
        for (int j = 0; j < J; ++j) {
            const long double g = expl(s[j] - L);
            r.G.push_back(g);
            r.W[j] += g;
            for (std::size_t k = 0; k < d; ++k) {
                r.S1[j * d + k] += g * x[k];
                r.S2[j * d + k] += g * x[k] * x[k];
            }
        }
    }
    return r;
}

// Every problem shape the vector code treats apart: components short of a group, several groups,
// dimensions short of a register block, a partial last block, more blocks than a chunk holds.
struct TShape {
    std::size_t n, d;
    int J;
};
const TShape kShapes[] = {{1, 1, 1}, {300, 3, 5}, {1000, 7, 13}, {600, 26, 32}, {17000, 4, 9}};

}  // namespace

TEST(EstimatorEStep, AgreesWithTheFormulasInLongDouble) {
    for (const TShape& shape : kShapes) {
        const TProblem p = Problem(shape.n, shape.d, shape.J, 3);
        const TReference ref = Reference(p);
        const es::TEstimatorScores scores = es::EstimatorScores(p.X, p.model, 1);
        const es::TEstimatorStatistics stats = es::EstimatorStatistics(p.X, p.model, 1);
        double worstL = 0, worstG = 0;
        for (std::size_t i = 0; i < ref.L.size(); ++i)
            worstL = std::max(worstL, static_cast<double>(fabsl(scores.LogLikelihood[i] - ref.L[i]) / (1 + fabsl(ref.L[i]))));
        for (std::size_t i = 0; i < ref.G.size(); ++i)
            if (ref.G[i] > 1e-300L)
                worstG = std::max(worstG, static_cast<double>(fabsl(scores.Posterior[i] - ref.G[i]) / ref.G[i]));
        EXPECT_LT(worstL, 1e-14) << shape.n << " x " << shape.d << ", J " << shape.J;
        EXPECT_LT(worstG, 1e-12) << shape.n << " x " << shape.d << ", J " << shape.J;
        EXPECT_LT(fabsl(stats.LogSum - ref.LogSum) / fabsl(ref.LogSum), 1e-13L);
        for (int j = 0; j < shape.J; ++j) {
            EXPECT_LT(fabsl(stats.Weight[j] - ref.W[j]) / (1 + ref.W[j]), 1e-12L);
            for (std::size_t k = 0; k < shape.d; ++k) {
                const std::size_t at = j * shape.d + k;
                EXPECT_LT(fabsl(stats.Sum[at] - ref.S1[at]) / (1 + fabsl(ref.S2[at])), 1e-12L);
                EXPECT_LT(fabsl(stats.Square[at] - ref.S2[at]) / (1 + fabsl(ref.S2[at])), 1e-12L);
            }
        }
    }
}

TEST(EstimatorEStep, VectorsAndThreadsGiveThePlainLoopsBits) {
    for (const TShape& shape : kShapes) {
        const TProblem p = Problem(shape.n, shape.d, shape.J, 11);
        const es::TEstimatorScores plainScores = es::EstimatorScores(p.X, p.model, 1, {true});
        const es::TEstimatorStatistics plain = es::EstimatorStatistics(p.X, p.model, 1, {true});
        for (const auto& [isa, threads] : test_support::IsasAndThreads()) {
            test_support::IsaGuard guard(isa);
            const es::TEstimatorScores scores = es::EstimatorScores(p.X, p.model, threads);
            const es::TEstimatorStatistics stats = es::EstimatorStatistics(p.X, p.model, threads);
            const std::string where = std::to_string(shape.n) + " x " + std::to_string(shape.d) + ", J " +
                                      std::to_string(shape.J) + ", ISA " + std::to_string(static_cast<int>(isa)) +
                                      ", threads " + std::to_string(threads);
            EXPECT_TRUE(SameBits(scores.LogLikelihood, plainScores.LogLikelihood)) << where;
            EXPECT_TRUE(SameBits(scores.Posterior, plainScores.Posterior)) << where;
            EXPECT_TRUE(SameBits(stats.Weight, plain.Weight)) << where;
            EXPECT_TRUE(SameBits(stats.Sum, plain.Sum)) << where;
            EXPECT_TRUE(SameBits(stats.Square, plain.Square)) << where;
            EXPECT_TRUE(SameBits({stats.LogSum}, {plain.LogSum})) << where;
        }
    }
}

TEST(EstimatorEStep, StatisticsOfTheScoredRows) {
    // The LogSum is the sum of the rows' L, the weights those of their posteriors, and the sums those of
    // g x and g (x * x) by fused multiply-adds, each in blocks.
    const std::size_t n = 700, d = 5;
    const int J = 6;
    const TProblem p = Problem(n, d, J, 5);
    const es::TEstimatorScores scores = es::EstimatorScores(p.X, p.model, 2);
    const es::TEstimatorStatistics stats = es::EstimatorStatistics(p.X, p.model, 2);
    double logSum = 0.0;
    std::vector<double> w(J, 0.0), s1(J * d, 0.0), s2(J * d, 0.0);
    for (std::size_t b = 0; b < n; b += es::BlockRows) {
        double block = 0.0;
        std::vector<double> bw(J, 0.0), b1(J * d, 0.0), b2(J * d, 0.0);
        for (std::size_t i = b; i < std::min<std::size_t>(n, b + es::BlockRows); ++i) {
            block = block + scores.LogLikelihood[i];
            const double* x = p.X.Row(i);
            for (int j = 0; j < J; ++j) {
                const double g = scores.Posterior[i * J + j];
                bw[j] = bw[j] + g;
                for (std::size_t k = 0; k < d; ++k) {
                    b1[j * d + k] = std::fma(g, x[k], b1[j * d + k]);
                    b2[j * d + k] = std::fma(g, x[k] * x[k], b2[j * d + k]);
                }
            }
        }
        logSum = logSum + block;
        for (int j = 0; j < J; ++j) w[j] = w[j] + bw[j];
        for (std::size_t at = 0; at < J * d; ++at) {
            s1[at] = s1[at] + b1[at];
            s2[at] = s2[at] + b2[at];
        }
    }
    EXPECT_TRUE(SameBits({stats.LogSum}, {logSum}));
    EXPECT_TRUE(SameBits(stats.Weight, w));
    EXPECT_TRUE(SameBits(stats.Sum, s1));
    EXPECT_TRUE(SameBits(stats.Square, s2));
}

TEST(EstimatorEStep, EdgeCases) {
    const TProblem p = Problem(10, 3, 2, 1);
    // No rows: zero sums in the model's dimension, no scores.
    const es::TEstimatorStatistics none = es::EstimatorStatistics(TMatrix(), p.model, 2);
    EXPECT_EQ(none.Dim, 3u);
    EXPECT_EQ(none.Weight, std::vector<double>(2, 0.0));
    EXPECT_EQ(none.Sum, std::vector<double>(6, 0.0));
    EXPECT_EQ(none.LogSum, 0.0);
    EXPECT_TRUE(es::EstimatorScores(TMatrix(), p.model, 1).LogLikelihood.empty());
    // No components: every row's likelihood is an empty sum.
    RModelStage empty;
    const es::TEstimatorScores zero = es::EstimatorScores(p.X, empty, 1);
    EXPECT_EQ(zero.LogLikelihood, std::vector<double>(10, -kInf));
    EXPECT_EQ(es::EstimatorStatistics(p.X, empty, 1).LogSum, -kInf);
    // One component: every posterior is 1 and L is the component's own score.
    RModelStage one = p.model;
    one.Cls = 1;
    const es::TEstimatorScores single = es::EstimatorScores(p.X, one, 1);
    EXPECT_EQ(single.Posterior, std::vector<double>(10, 1.0));
}

TEST(EstimatorEStep, RefusesModelsThatDoNotFitTheData) {
    const TProblem p = Problem(10, 3, 2, 1);
    struct TCase {
        const char* what;
        void (*spoil)(RModelStage&);
    };
    const TCase cases[] = {
        {"short lnGaussPrb", [](RModelStage& m) { m.lnGaussPrb.pop_back(); }},
        {"short Mean", [](RModelStage& m) { m.Mean.pop_back(); }},
        {"short Var row", [](RModelStage& m) { m.Var[1].pop_back(); }},
        {"short lnVar row", [](RModelStage& m) { m.lnVar[0].pop_back(); }},
    };
    for (const TCase& c : cases) {
        RModelStage m = p.model;
        c.spoil(m);
        EXPECT_THROW(es::EstimatorStatistics(p.X, m, 1), std::invalid_argument) << c.what;
        EXPECT_THROW(es::EstimatorScores(p.X, m, 1), std::invalid_argument) << c.what;
    }
    RModelStage negative = p.model;
    negative.Cls = -1;
    EXPECT_THROW(es::EstimatorStatistics(p.X, negative, 1), std::length_error);
    EXPECT_THROW(es::EstimatorScores(TMatrix(Rows{{1, 2, 3}, {1, 2}}), p.model, 1), std::invalid_argument);
}

TEST(EstimatorEStep, LogSumOfEmptyPasses) {
    // An empty sum of rows is 0 whatever the components; a row under no component has L = -inf.
    struct TCase {
        std::size_t rows;
        int components;
        double logSum;
    };
    const TCase cases[] = {{0, 0, 0.0}, {3, 0, -kInf}, {0, 2, 0.0}};
    for (const TCase& c : cases) {
        const TProblem p = Problem(c.rows, 3, std::max(c.components, 1), 2);
        RModelStage m = p.model;
        if (c.components == 0) m = RModelStage();
        const TMatrix X = c.rows ? p.X : TMatrix();
        const double logSum = es::EstimatorStatistics(X, m, 1).LogSum;
        EXPECT_TRUE(SameBits({logSum}, {c.logSum})) << c.rows << " rows, " << c.components << " components: " << logSum;
    }
}

TEST(EstimatorEStep, ScoresInTheDocumentedOrder) {
    // The header's order, restated once with the pass's own exp and log: components padded to groups
    // of 8 with -inf, each position's running maximum and sum over the groups, then the positions
    // paired ((0, 1), (2, 3)), ((4, 5), (6, 7)).
    const int J = 13, P = 16;
    const std::size_t d = 3, n = 3000;
    const TProblem p = Problem(n, d, J, 21);
    auto exp1 = [](double v) { double out; es::ExpOf(&v, &out, 1); return out; };
    auto log1 = [](double v) { double out; es::LogOf(&v, &out, 1); return out; };
    auto max = [](double a, double b) { return b > a ? b : a; };
    std::vector<double> L, G;
    for (std::size_t i = 0; i < n; ++i) {
        const double* x = p.X.Row(i);
        std::vector<double> s(P, -kInf);
        for (int j = 0; j < J; ++j) {
            double c = p.model.lnGaussPrb[j], q = 0.0;
            for (std::size_t k = 0; k < d; ++k) {
                const double t = x[k] - p.model.Mean[j][k];
                q = std::fma(t * t, 0.5 / (p.model.Var[j][k] * p.model.Var[j][k]), q);
                c = c - p.model.lnVar[j][k];
            }
            s[j] = c - q;
        }
        double part[8];
        for (int l = 0; l < 8; ++l) part[l] = s[l];
        for (int j = 8; j < P; ++j) part[j % 8] = max(part[j % 8], s[j]);
        const double top = max(max(max(part[0], part[1]), max(part[2], part[3])),
                               max(max(part[4], part[5]), max(part[6], part[7])));
        std::vector<double> e(P);
        for (int j = 0; j < P; ++j) e[j] = exp1(s[j] - top);
        for (int l = 0; l < 8; ++l) part[l] = e[l];
        for (int j = 8; j < P; ++j) part[j % 8] = part[j % 8] + e[j];
        const double total = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
        L.push_back(top + log1(total));
        for (int j = 0; j < J; ++j) G.push_back(e[j] * (1.0 / total));
    }
    for (bool plain : {true, false}) {
        const es::TEstimatorScores scores = es::EstimatorScores(p.X, p.model, 2, {plain});
        EXPECT_TRUE(SameBits(scores.LogLikelihood, L)) << (plain ? "plain" : "vectors");
        EXPECT_TRUE(SameBits(scores.Posterior, G)) << (plain ? "plain" : "vectors");
        EXPECT_TRUE(SameBits(es::EstimatorLogLikelihoods(p.X, p.model, 2, {plain}), L)) << (plain ? "plain" : "vectors");
    }
}
