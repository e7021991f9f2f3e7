// Tests of TGaussianMixture: the log-domain kernel (LAdd, a row's scores and posteriors), the data
// likelihood and EM training.
//
// Exactness is the point of most cases: results are compared bit for bit with a plain, sequential
// transcription of the algorithms written below (one operation at a time, in the documented order,
// with expf/exp/log/sqrt), or with worked numbers. The EM reference keeps the textbook shape on
// purpose: a full posterior matrix, a separate E-step, an M-step component by component and
// dimension by dimension with one pass over the rows each, and a separate likelihood evaluation.
// The production code fuses these passes, so agreement here is what shows the fusion is exact.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "GaussianMixture.h"
#include "Kernels.h"
#include "LindeBuzoGray.h"
#include "support.h"

// The tests' window on the private steps of the mixture (declared a friend in the header).
struct TGaussianMixtureAccess {
    static double LAdd(TGaussianMixture& g, double x, double y) { return g.LAdd(x, y); }
    // EM from a chosen first model on the call's threads; rcs receives the number of iterations.
    static RModelStage Train(TGaussianMixture& g, const TMatrix& m, const RModelStage& rms, int& rcs) {
        return g.Train(m, rms, rcs, 0.0, kovenda_parallel::ThreadsPerCall());
    }
};

namespace {

using Rows = std::vector<std::vector<double>>;
using Access = TGaussianMixtureAccess;

const char kRefusal[] =
    "A reliability is not enough!\n"
    "You need either more points or less clusters!\n";

// ------------------------------------------------------------------ comparison helpers

using test_support::Bits;
using test_support::Hex;
using test_support::SameBits;
using test_support::SameModel;
using test_support::SameRows;
using test_support::SameVector;

// `word` occurs in `text` with no letter or digit glued to either side ("Var" is not in "lnVar").
bool MentionsWord(const std::string& text, const std::string& word) {
    for (std::size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) {
        const bool leftFree = p == 0 || !std::isalnum(static_cast<unsigned char>(text[p - 1]));
        const std::size_t e = p + word.size();
        const bool rightFree = e == text.size() || !std::isalnum(static_cast<unsigned char>(text[e]));
        if (leftFree && rightFree) return true;
    }
    return false;
}

// Runs `call`, expects an exception of type E, and returns its message ("" when none was thrown).
template <class E>
std::string ThrownMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "threw the wrong type: " << e.what();
        return "";
    }
    ADD_FAILURE() << "nothing was thrown";
    return "";
}

void ExpectEmptyModel(const RModelStage& m) {
    EXPECT_FALSE(m.Flag);
    EXPECT_EQ(m.Cls, 0);
    EXPECT_EQ(m.indexCmp, 0);
    EXPECT_EQ(m.indexCls, 0);
    EXPECT_EQ(m.maxVar, 0.0);
    EXPECT_TRUE(m.lnGaussPrb.empty());
    EXPECT_TRUE(m.Mean.empty());
    EXPECT_TRUE(m.Var.empty());
    EXPECT_TRUE(m.lnVar.empty());
}

// The instruction sets this processor runs; every one must give the same bits.
std::vector<kovenda_kernels::TIsa> Isas() {
    using kovenda_kernels::TIsa;
    std::vector<TIsa> out;
    for (TIsa isa : {TIsa::Generic, TIsa::Avx2, TIsa::Avx512})
        if (static_cast<int>(isa) <= static_cast<int>(kovenda_kernels::BestIsa())) out.push_back(isa);
    return out;
}

const char* IsaName(kovenda_kernels::TIsa isa) {
    switch (isa) {
        case kovenda_kernels::TIsa::Generic: return "generic";
        case kovenda_kernels::TIsa::Avx2: return "AVX2";
        case kovenda_kernels::TIsa::Avx512: return "AVX-512";
    }
    return "?";
}

// Runs `body` once under each instruction set, then puts the active one back.
void ForEachIsa(const std::function<void()>& body) {
    const kovenda_kernels::TIsa saved = kovenda_kernels::ActiveIsa();
    for (kovenda_kernels::TIsa isa : Isas()) {
        SCOPED_TRACE(IsaName(isa));
        kovenda_kernels::SetActiveIsa(isa);
        body();
    }
    kovenda_kernels::SetActiveIsa(saved);
}

// ------------------------------------------------------------------ reference transcription

// ln(e^x + e^y) with the single-precision intermediates.
double RefLAdd(double x, double y) {
    if (x < y) {
        float temp = static_cast<float>(x);
        x = y;
        y = static_cast<double>(temp);
    }
    float diff = static_cast<float>(y - x);
    if (diff < -30.0f) {
        if (x < LSMALL) return -1e10;
        return x;
    }
    float z = expf(diff);
    return x + std::log(1.0 + static_cast<double>(z));
}

double RefPrbState(const Rows& X, const RModelStage& rms, std::vector<double>& LcPrb, int t) {
    const std::size_t d = X[0].size();
    if (rms.Cls < 1) return LSMALL;
    double total = LSMALL;
    for (int j = 0; j < rms.Cls; ++j) {
        double s = 0.0;
        for (std::size_t k = 0; k < d; ++k) {
            double par = (rms.Mean[j][k] - X[t][k]) / rms.Var[j][k];
            s = s - (par * par * 0.5 + rms.lnVar[j][k]);
        }
        s = s + rms.lnGaussPrb[j];
        LcPrb[j] = s;
        total = RefLAdd(total, s);
    }
    return total;
}

void RefPstPrbState(const Rows& X, const RModelStage& rms, std::vector<double>& LcPrb, int t) {
    double total = RefPrbState(X, rms, LcPrb, t);
    for (int j = 0; j < rms.Cls; ++j) LcPrb[j] = std::exp(LcPrb[j] - total);
}

double RefLikelihood(const Rows& X, const RModelStage& rms) {
    std::vector<double> LcPrb(rms.Cls, 0.0);
    double sum = LSMALL;
    for (std::size_t t = 0; t < X.size(); ++t) {
        double s = RefPrbState(X, rms, LcPrb, static_cast<int>(t));
        sum = RefLAdd(sum, s);
    }
    return sum;
}

// A bare one-centroid codebook completed the way one k-means re-estimation of a single cluster
// fills it: every row is a member, population spread per dimension, its log, log weight ln(n/n).
RModelStage RefCompleteSingleCluster(const Rows& X, RModelStage rms) {
    const std::size_t vsize = X[0].size();
    int n = 0;
    std::vector<double> sum(vsize, 0.0), sum2(vsize, 0.0);
    for (std::size_t i = 0; i < X.size(); ++i) {
        n = n + 1;
        for (std::size_t k = 0; k < vsize; ++k) {
            sum[k] = sum[k] + X[i][k];
            sum2[k] = sum2[k] + X[i][k] * X[i][k];
        }
    }
    std::vector<double> mean(vsize), spread(vsize), lnSpread(vsize);
    for (std::size_t k = 0; k < vsize; ++k) {
        mean[k] = sum[k] / n;
        spread[k] = std::sqrt(sum2[k] / n - mean[k] * mean[k]);
        lnSpread[k] = std::log(spread[k]);
    }
    int RealNum = n;
    rms.Mean = {mean};
    rms.Var = {spread};
    rms.lnVar = {lnSpread};
    rms.lnGaussPrb = {std::log(static_cast<double>(n) / static_cast<double>(RealNum))};
    return rms;
}

// What one reference training went through.
struct RefTrace {
    int iterations = 0;
    int removalIterations = 0;         // iterations whose M-step removed a component
    int firstRemoval = 0;              // the first of them, counted from 1 (0: none)
    bool removedThenWentOn = false;    // a removal was followed by a further iteration
    std::vector<double> likelihoods;   // every likelihood evaluated, in order
    double lastStopIt = 0.0;           // the improvement measure the loop test saw last
};

// EM from the initial model `rms`, exactly in the textbook order.
RModelStage RefEM(const Rows& SetVectors, RModelStage rms, RefTrace* trace) {
    const int num = static_cast<int>(SetVectors.size());
    const std::size_t d = num > 0 ? SetVectors[0].size() : 0;
    double StopIt = 100.0, lh = -1000.0, Oldlh = 0.0;
    int rcs = 0;
    RModelStage NewRms;
    Rows LockPrb(num, std::vector<double>(rms.Cls, 0.0));
    bool lastRemoved = false;
    do {
        if (lastRemoved) trace->removedThenWentOn = true;
        std::vector<double> sum(rms.Cls, 0.0);
        // E-step.
        for (int i = 0; i < num; ++i) {
            RefPstPrbState(SetVectors, rms, LockPrb[i], i);
            for (int j = 0; j < rms.Cls; ++j) sum[j] = sum[j] + LockPrb[i][j];
        }
        // M-step.
        NewRms.Cls = 0;
        for (int j = 0; j < rms.Cls; ++j) {
            std::vector<double> mean, spread, lnSpread;
            bool removed = false;
            for (std::size_t k = 0; k < d; ++k) {
                double sum1 = 0.0, sum2 = 0.0;
                for (int i = 0; i < num; ++i) {
                    sum1 = sum1 + SetVectors[i][k] * LockPrb[i][j];
                    sum2 = sum2 + (SetVectors[i][k] * SetVectors[i][k]) * LockPrb[i][j];
                }
                double par_m = sum1 / sum[j];
                double par_d = std::sqrt(sum2 / sum[j] - par_m * par_m);
                double par_ld = std::log(par_d);
                if (par_d > 1e-7) {
                    mean.push_back(par_m);
                    spread.push_back(par_d);
                    lnSpread.push_back(par_ld);
                } else {
                    removed = true;
                    break;
                }
            }
            if (!removed) {
                NewRms.lnGaussPrb.push_back(std::log(sum[j] / num));
                NewRms.Mean.push_back(mean);
                NewRms.Var.push_back(spread);
                NewRms.lnVar.push_back(lnSpread);
                NewRms.Cls = NewRms.Cls + 1;
            }
        }
        // Evaluation of the model the E-step used.
        if (NewRms.Cls == rms.Cls) {
            Oldlh = lh;
            lh = RefLikelihood(SetVectors, rms);
            StopIt = lh - Oldlh;
            trace->likelihoods.push_back(lh);
            lastRemoved = false;
        } else {
            StopIt = 100.0;
            trace->removalIterations++;
            if (trace->firstRemoval == 0) trace->firstRemoval = rcs + 1;
            lastRemoved = true;
        }
        // Replacement.
        rms = NewRms;
        NewRms.Cls = 0;
        NewRms.lnGaussPrb.clear();
        NewRms.Mean.clear();
        NewRms.Var.clear();
        NewRms.lnVar.clear();
        rcs = rcs + 1;
    } while (StopIt > EM_THRESH && rcs != MAXITERRATION);
    trace->iterations = rcs;
    trace->lastStopIt = StopIt;
    return rms;
}

// ------------------------------------------------------------------ data

// Deterministic rows for cases that need some data but not particular values.
Rows Synthetic(int num, int dim) {
    Rows rows(num, std::vector<double>(dim));
    std::uint32_t state = 12345u;
    for (auto& row : rows)
        for (double& v : row) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<double>(state >> 8) / 16777216.0;
        }
    return rows;
}

// The wine data shipped with scikit-learn.
const char kWinePath[] = "scikit-learn's wine_data.csv";
const test_support::LabelledData& LoadWine() { return test_support::Wine(); }

// ================================================================== LAdd

TEST(MixtureLAdd, WorkedCases) {
    struct Case {
        const char* name;
        double x, y, expected;
    };
    const double ln2 = std::log(1.0 + 1.0);  // equal operands: diff 0, z = expf(0) = 1
    const double cut = static_cast<double>(expf(-30.0f));
    const Case cases[] = {
        {"equal operands give a + ln 2", -3.7, -3.7, -3.7 + ln2},
        {"equal operands under LSMALL are not floored", -6e9, -6e9, -6e9 + ln2},
        {"LSMALL first returns the other term exactly", LSMALL, -12.5, -12.5},
        {"LSMALL second returns the other term exactly", -12.5, LSMALL, -12.5},
        {"a term past the -30 cut-off is neglected", 0.0, -30.00001, 0.0},
        {"neglected whichever side it comes from", -30.00001, 0.0, 0.0},
        {"a difference of exactly -30 is still added", 2.0, -28.0, 2.0 + std::log(1.0 + cut)},
        {"the cut-off compares in single precision", 0.0, -30.0000001, 0.0 + std::log(1.0 + cut)},
        {"a neglected term under LSMALL gives the floor", -6e9, -6e9 - 1000.0, -1e10},
        {"the floor with the larger term second", -6e9 - 1000.0, -6e9, -1e10},
        {"a neglected term at LSMALL exactly gives LSMALL", LSMALL, LSMALL - 100.0, LSMALL},
        // -6e9 - 100 rounds to -6e9 in single precision when it comes first: the terms then tie.
        {"the smaller first operand is rounded to float", -6e9 - 100.0, -6e9, -6e9 + ln2},
        {"no rounding when the smaller operand comes second", -6e9, -6e9 - 100.0, -1e10},
        {"smaller first: float-rounded before the difference", 1000.1, 1000.3,
         1000.3 + std::log(1.0 + static_cast<double>(expf(
                                      static_cast<float>(static_cast<double>(static_cast<float>(1000.1)) - 1000.3))))},
        {"smaller second: difference of the doubles", 1000.3, 1000.1,
         1000.3 + std::log(1.0 + static_cast<double>(expf(static_cast<float>(1000.1 - 1000.3))))},
        {"ordinary case", 0.25, -1.5, 0.25 + std::log(1.0 + static_cast<double>(expf(-1.75f)))},
    };
    TGaussianMixture g;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(SameBits(Access::LAdd(g, c.x, c.y), c.expected));
    }
}

TEST(MixtureLAdd, OperandOrderChangesTheLastBits) {
    TGaussianMixture g;
    EXPECT_NE(Bits(Access::LAdd(g, 1000.1, 1000.3)), Bits(Access::LAdd(g, 1000.3, 1000.1)));
    EXPECT_NEAR(Access::LAdd(g, 1000.1, 1000.3), Access::LAdd(g, 1000.3, 1000.1), 1e-4);
}

TEST(MixtureLAdd, NaNPropagates) {
    TGaussianMixture g;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(Access::LAdd(g, nan, 1.0)));
    EXPECT_TRUE(std::isnan(Access::LAdd(g, 1.0, nan)));
    EXPECT_TRUE(std::isnan(Access::LAdd(g, LSMALL, nan)));
}

// ================================================================== a row's scores and posteriors

// A mixture model from weights, means and standard deviations; lnVar is their log.
RModelStage MakeModel(const std::vector<double>& weights, const Rows& means, const Rows& sds) {
    RModelStage m;
    m.Cls = static_cast<int>(weights.size());
    for (double w : weights) m.lnGaussPrb.push_back(std::log(w));
    m.Mean = means;
    m.Var = sds;
    for (const auto& row : sds) {
        std::vector<double> ln;
        for (double v : row) ln.push_back(std::log(v));
        m.lnVar.push_back(ln);
    }
    return m;
}

// What the mixture computes for row t of `rows`: the component scores (RowComponentScores), the row's
// one-row likelihood, its total log-added to LSMALL (RowLikelihoods), and the posteriors (the weights
// of EMStatistics over that row alone, read for row 0's length).
struct TRowView {
    std::vector<double> scores, posteriors;
    double likelihood;
};

TRowView RowView(TGaussianMixture& g, const Rows& rows, const RModelStage& model, int t) {
    const TMatrix X(rows);
    TRowView v;
    v.scores = g.RowComponentScores(X, model)[t];
    v.likelihood = g.RowLikelihoods(X, model)[t];
    const Rows one{std::vector<double>(rows[t].begin(), rows[t].begin() + rows[0].size())};
    v.posteriors = g.EMStatistics(TMatrix(one), model).Weight;
    return v;
}

class MixtureKernel : public ::testing::Test {
protected:
    TGaussianMixture g;
};

TEST_F(MixtureKernel, ScoresAndPosteriorsMatchTranscription) {
    struct Case {
        const char* name;
        Rows rows;
        RModelStage model;
        int t;
    };
    const Case cases[] = {
        {"one component", {{1.0, 2.0}, {0.5, -1.0}},
         MakeModel({1.0}, {{0.3, -0.2}}, {{0.7, 1.9}}), 1},
        {"three components", {{0.1, 0.2, 0.3}, {1.5, -2.25, 0.125}},
         MakeModel({0.2, 0.5, 0.3}, {{1.0, -2.0, 0.0}, {1.4, -2.1, 0.3}, {-3.0, 4.0, 5.0}},
                   {{0.9, 1.1, 0.4}, {0.3, 0.6, 2.5}, {1.7, 0.2, 0.8}}),
         1},
        {"a component far below the total", {{0.0, 0.0}},
         MakeModel({0.6, 0.4}, {{0.1, -0.1}, {40.0, 40.0}}, {{1.0, 1.0}, {1.5, 1.5}}), 0},
        {"every score far below LSMALL", {{1.1}},
         MakeModel({0.5, 0.5}, {{0.0}, {-0.1}}, {{1e-5}, {1e-5}}), 0},
        {"a row longer than row 0", {{1.0, 2.0}, {3.0, 4.0, 99.0, -7.0}},
         MakeModel({0.3, 0.7}, {{2.5, 3.5, 0.0}, {3.1, 4.4, 0.0}}, {{1.2, 0.8, 1.0}, {0.5, 0.25, 1.0}}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TRowView got = RowView(g, c.rows, c.model, c.t);
        std::vector<double> want(c.model.Cls);
        const double total = RefPrbState(c.rows, c.model, want, c.t);
        EXPECT_TRUE(SameVector(got.scores, want, "scores"));
        EXPECT_TRUE(SameBits(got.likelihood, RefLAdd(LSMALL, total)));
        RefPstPrbState(c.rows, c.model, want, c.t);
        EXPECT_TRUE(SameVector(got.posteriors, want, "posteriors"));
    }
}

TEST_F(MixtureKernel, NoComponentsScoreNothing) {
    const TRowView got = RowView(g, Rows{{1.0, 2.0}}, RModelStage(), 0);
    EXPECT_TRUE(got.scores.empty());
    EXPECT_TRUE(got.posteriors.empty());
    EXPECT_TRUE(SameBits(got.likelihood, RefLAdd(LSMALL, LSMALL)));
}

TEST_F(MixtureKernel, OneComponentTotalIsItsScoreAndPosteriorIsOne) {
    const Rows rows{{0.75, -1.25, 3.0}};
    const RModelStage model = MakeModel({1.0}, {{0.5, -1.0, 2.0}}, {{0.25, 2.0, 1.5}});
    // The score by hand: ln w - sum of (par^2 / 2 + ln sd), term by term.
    double s = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double par = (model.Mean[0][k] - rows[0][k]) / model.Var[0][k];
        s = s - (par * par * 0.5 + model.lnVar[0][k]);
    }
    s = s + model.lnGaussPrb[0];

    const TRowView got = RowView(g, rows, model, 0);
    EXPECT_TRUE(SameBits(got.scores[0], s));
    EXPECT_TRUE(SameBits(got.likelihood, s));
    EXPECT_TRUE(SameBits(got.posteriors[0], 1.0));
}

TEST_F(MixtureKernel, EmptyRowsScoreTheWeightsAlone) {
    // Row 0 is empty, so the dimension is 0 for every row, the longer row 1 included.
    const Rows rows{{}, {5.0, 6.0}};
    RModelStage model;
    model.Cls = 2;
    model.lnGaussPrb = {std::log(0.25), std::log(0.75)};
    model.Mean = model.Var = model.lnVar = Rows{{}, {}};
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        const TRowView got = RowView(g, rows, model, t);
        EXPECT_TRUE(SameVector(got.scores, model.lnGaussPrb, "scores"));
        const double total = RefLAdd(RefLAdd(LSMALL, model.lnGaussPrb[0]), model.lnGaussPrb[1]);
        EXPECT_TRUE(SameBits(got.likelihood, RefLAdd(LSMALL, total)));
    }
}

TEST_F(MixtureKernel, LongerRowsAreScoredOnTheirFirstValues) {
    const RModelStage model = MakeModel({0.4, 0.6}, {{0.0, 1.0}, {2.0, -1.0}}, {{1.0, 0.5}, {0.75, 2.0}});
    const TMatrix longer(Rows{{0.0, 0.0}, {1.5, 0.25, 1e6, -1e6}});
    const TMatrix trimmed(Rows{{0.0, 0.0}, {1.5, 0.25}});
    EXPECT_TRUE(SameVector(g.RowComponentScores(longer, model)[1], g.RowComponentScores(trimmed, model)[1], "scores"));
    EXPECT_TRUE(SameVector(g.RowLikelihoods(longer, model), g.RowLikelihoods(trimmed, model), "likelihoods"));
}

TEST_F(MixtureKernel, FarComponentKeepsATinyPosterior) {
    const RModelStage model = MakeModel({0.5, 0.5}, {{0.0}, {12.0}}, {{1.0}, {1.0}});
    const TRowView got = RowView(g, Rows{{0.0}}, model, 0);
    ASSERT_LT(got.scores[1], got.scores[0] - 30.0);
    EXPECT_TRUE(SameBits(got.likelihood, got.scores[0]));  // the far score does not move the total
    EXPECT_TRUE(SameBits(got.posteriors[0], 1.0));
    EXPECT_GT(got.posteriors[1], 0.0);
    EXPECT_LT(got.posteriors[1], std::exp(-30.0));
}

// ================================================================== Likelihood

class MixtureLikelihood : public ::testing::Test {
protected:
    TGaussianMixture g;
    const Rows rows{{0.5, 1.0}, {1.5, -0.5}, {-0.25, 0.75}, {2.0, 2.0}, {0.0, -1.0}};
    const RModelStage model =
        MakeModel({0.35, 0.65}, {{0.25, 0.5}, {1.5, -0.25}}, {{0.8, 1.1}, {0.6, 1.3}});
};

TEST_F(MixtureLikelihood, EmptyMatrixIsLSMALL) {
    EXPECT_TRUE(SameBits(g.Likelihood(TMatrix(Rows{}), model), LSMALL));
    EXPECT_TRUE(SameBits(g.Likelihood(TMatrix(Rows{}), RModelStage()), LSMALL));
}

TEST_F(MixtureLikelihood, OneRowIsThatRowsTotal) {
    std::vector<double> lc(model.Cls);
    const double total = RefPrbState(Rows{rows[3]}, model, lc, 0);
    ASSERT_GT(total, LSMALL + 30.0);
    EXPECT_TRUE(SameBits(g.Likelihood(TMatrix(Rows{rows[3]}), model), total));
}

TEST_F(MixtureLikelihood, MatchesTranscription) {
    // Totals far from zero: rounding the smaller operand to single precision shows in the result,
    // so the running sum must be the first argument of every log-addition.
    RModelStage shifted = model;
    for (double& w : shifted.lnGaussPrb) w -= 700.3;
    Rows longer = rows;  // rows after row 0 carry extra values that must be ignored
    longer[2].push_back(1e9);
    longer[4].insert(longer[4].end(), {-3.0, 7.0});
    // More rows than one scoring block, and a component count that leaves padding lanes.
    Rows many = Synthetic(21, 2);
    const RModelStage three = MakeModel({0.2, 0.3, 0.5}, {{0.2, 0.8}, {0.5, 0.5}, {0.9, 0.1}},
                                        {{0.3, 0.2}, {0.25, 0.4}, {0.1, 0.35}});
    ForEachIsa([&] {
        EXPECT_TRUE(SameBits(g.Likelihood(TMatrix(rows), model), RefLikelihood(rows, model)));
        EXPECT_TRUE(SameBits(g.Likelihood(TMatrix(rows), shifted), RefLikelihood(rows, shifted)));
        EXPECT_TRUE(SameBits(g.Likelihood(TMatrix(longer), model), RefLikelihood(rows, model)));
        EXPECT_TRUE(SameBits(g.Likelihood(TMatrix(many), three), RefLikelihood(many, three)));
    });
}

TEST_F(MixtureLikelihood, WineUnderItsCodebookMatchesTranscription) {
    const Rows& wine = LoadWine().features;
    if (wine.empty()) GTEST_SKIP() << "wine data not readable at " << kWinePath;
    const TMatrix m(wine);
    const RModelStage codebook = TLindeBuzoGray().LindeBuzoGray_N(m, 3);
    ASSERT_TRUE(codebook.Flag);
    const double want = RefLikelihood(wine, codebook);
    ForEachIsa([&] { EXPECT_TRUE(SameBits(g.Likelihood(m, codebook), want)); });
}

TEST_F(MixtureLikelihood, TwoCopiesAddLn2) {
    Rows twice = rows;
    twice.insert(twice.end(), rows.begin(), rows.end());
    const double once = g.Likelihood(TMatrix(rows), model);
    const double doubled = g.Likelihood(TMatrix(twice), model);
    EXPECT_NEAR(doubled - once, std::log(2.0), 1e-6);
    EXPECT_TRUE(SameBits(doubled, RefLikelihood(twice, model)));
}

TEST_F(MixtureLikelihood, NoComponentsGiveLSMALLPlusLnOfRowsPlusOne) {
    const double got = g.Likelihood(TMatrix(rows), RModelStage());
    EXPECT_NEAR(got - LSMALL, std::log(rows.size() + 1.0), 1e-5);
    EXPECT_TRUE(SameBits(got, RefLikelihood(rows, RModelStage())));
}

TEST_F(MixtureLikelihood, ShortModelFieldIsNamed) {
    struct Case {
        const char* field;
        std::function<void(RModelStage&)> spoil;
    };
    const Case cases[] = {
        {"lnGaussPrb", [](RModelStage& m) { m.lnGaussPrb.pop_back(); }},
        {"Mean", [](RModelStage& m) { m.Mean.pop_back(); }},
        {"Var", [](RModelStage& m) { m.Var.pop_back(); }},
        {"lnVar", [](RModelStage& m) { m.lnVar.pop_back(); }},
        {"Mean", [](RModelStage& m) { m.Mean[1].pop_back(); }},
        {"Var", [](RModelStage& m) { m.Var[0].pop_back(); }},
        {"lnVar", [](RModelStage& m) { m.lnVar[1].clear(); }},
    };
    const char* fields[] = {"lnGaussPrb", "Mean", "Var", "lnVar"};
    const TMatrix m(rows);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        RModelStage bad = model;
        c.spoil(bad);
        const std::string msg = ThrownMessage<std::invalid_argument>([&] { g.Likelihood(m, bad); });
        for (const char* f : fields) EXPECT_EQ(MentionsWord(msg, f), std::string(f) == c.field) << msg;
    }
}

TEST_F(MixtureLikelihood, NegativeClsIsALengthError) {
    RModelStage bad = model;
    bad.Cls = -1;
    EXPECT_THROW(g.Likelihood(TMatrix(rows), bad), std::length_error);
}

TEST_F(MixtureLikelihood, ShortDataRowIsNamed) {
    Rows bad = rows;
    bad[3].pop_back();
    const std::string msg = ThrownMessage<std::invalid_argument>([&] { g.Likelihood(TMatrix(bad), model); });
    EXPECT_NE(msg.find("row 3"), std::string::npos) << msg;
}

// ================================================================== EM training: edges

// The quantiser refuses too few rows per requested cluster; training then runs on no components
// and hands back an empty model. An empty matrix takes the same road without a row being read.
TEST(MixtureEM, RefusedDataGiveAnEmptyModel) {
    struct Case {
        const char* name;
        Rows rows;
        int NCls;
    };
    const Case cases[] = {
        {"23 rows, 2 clusters: 11 rows per cluster", Synthetic(23, 3), 2},
        {"11 rows, 1 cluster", Synthetic(11, 2), 1},
        {"empty matrix, 1 cluster", Rows{}, 1},
        {"empty matrix, 2 clusters", Rows{}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TGaussianMixture g;
        const TMatrix m(c.rows);
        testing::internal::CaptureStdout();
        const RModelStage got = g.EM_Alg(m, c.NCls);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), kRefusal);
        ExpectEmptyModel(got);
    }
}

TEST(MixtureEM, ShortRowIsNamed) {
    Rows rows = Synthetic(40, 3);
    rows[17].resize(1);
    TGaussianMixture g;
    const std::string msg = ThrownMessage<std::invalid_argument>([&] { g.EM_Alg(TMatrix(rows), 2); });
    EXPECT_NE(msg.find("row 17"), std::string::npos) << msg;
}

// The rows' totals log-added the other way round, each row's total first: not the rule, only a
// check that a case below tells the two orders apart.
double LikelihoodRowFirst(const Rows& X, const RModelStage& rms) {
    std::vector<double> LcPrb(rms.Cls, 0.0);
    double sum = LSMALL;
    for (std::size_t t = 0; t < X.size(); ++t) sum = RefLAdd(RefPrbState(X, rms, LcPrb, static_cast<int>(t)), sum);
    return sum;
}

// The first likelihood is compared with -1000: a first model scoring less than EM_THRESH above
// it ends training after one iteration, one scoring more goes on. The log weights of a fixed model
// are shifted to put its likelihood on either side. The last case lies about 1e-6 above the threshold
// with the running sum as the first operand of every log-addition, and as far below it with each
// row's total first: training sees which order was used.
TEST(MixtureEM, FirstImprovementAgainstThreshold) {
    const Rows rows = Synthetic(60, 2);
    const TMatrix m(rows);
    const RModelStage base = MakeModel({0.4, 0.6}, {{0.3, 0.3}, {0.7, 0.6}}, {{0.2, 0.25}, {0.3, 0.2}});
    const double L0 = RefLikelihood(rows, base);
    struct Case {
        double target;  // wanted likelihood of the first model
        bool stopsAtOnce;
        bool orderDecides;  // the rows' totals added the other way round would stop at once instead
    };
    for (const Case& c : {Case{-999.99995, true, false}, Case{-999.9998, false, false}, Case{-1000.5, true, false},
                          Case{-999.99989848, false, true}}) {
        SCOPED_TRACE(c.target);
        RModelStage first = base;
        for (double& w : first.lnGaussPrb) w += c.target - L0;
        const double L = RefLikelihood(rows, first);
        ASSERT_EQ(L - (-1000.0) > EM_THRESH, !c.stopsAtOnce) << Hex(L);
        if (c.orderDecides) ASSERT_LE(LikelihoodRowFirst(rows, first) - (-1000.0), EM_THRESH);

        RefTrace trace;
        const RModelStage want = RefEM(rows, first, &trace);
        ForEachIsa([&] {
            TGaussianMixture g;
            int rcs = -1;
            EXPECT_TRUE(SameModel(Access::Train(g, m, first, rcs), want));
            EXPECT_EQ(rcs, trace.iterations);
            if (c.stopsAtOnce) EXPECT_EQ(rcs, 1);
            else EXPECT_GT(rcs, 1);
        });
    }
}

// A component survives an M-step only with every spread above 1e-7. Two rows (100.5, a) and
// (99.5, -a), far from 20 rows in [0, 1)^2, are the whole of component 1 (every posterior is 0 or
// 1 exactly): its spread in dimension 1 comes out as a itself, one ulp above 1e-7, 1e-7, or one ulp
// below. The survivor keeps that spread to the last bit; the others are removed in the first
// M-step, and training goes on with component 0.
TEST(MixtureEM, RemovalThresholdToTheUlp) {
    struct Case {
        double spread;
        bool removed;
    };
    const Case cases[] = {
        {std::nextafter(1e-7, 1.0), false},
        {1e-7, true},
        {std::nextafter(1e-7, 0.0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.spread));
        Rows rows = Synthetic(20, 2);
        rows.push_back({100.5, c.spread});
        rows.push_back({99.5, -c.spread});
        const TMatrix m(rows);
        const RModelStage first = MakeModel({0.9, 0.1}, {{0.5, 0.5}, {100.0, 0.0}}, {{0.3, 0.3}, {0.5, 1e-3}});
        RefTrace trace;
        const RModelStage want = RefEM(rows, first, &trace);
        ASSERT_EQ(trace.removalIterations, c.removed ? 1 : 0);
        ASSERT_GT(trace.iterations, 1);
        ForEachIsa([&] {
            TGaussianMixture g;
            int rcs = -1;
            const RModelStage got = Access::Train(g, m, first, rcs);
            EXPECT_TRUE(SameModel(got, want));
            EXPECT_EQ(rcs, trace.iterations);
            ASSERT_EQ(got.Cls, c.removed ? 1 : 2);
            if (!c.removed) EXPECT_TRUE(SameBits(got.Var[1][1], c.spread));
        });
    }
}

// ================================================================== EM training against the reference

enum class Path {
    Any,
    StopsAfterFirstIteration,  // the initial model scores below -1000: one iteration, M_1 returned
    AllRemovedThenStops,       // every component removed at once; one more (empty) iteration
    RemovalThenGoesOn,         // a removal forces further iterations and some components survive
    LaterRemovalThenGoesOn,    // the same, the removal in a later iteration than the first
    HitsCap,                   // 200 iterations
};

struct EMCase {
    const char* name;
    std::function<Rows()> data;
    int NCls;
    Path path;
};

void PrintTo(const EMCase& c, std::ostream* os) { *os << c.name << ", NCls " << c.NCls; }

Rows WineFeatures() { return LoadWine().features; }

Rows WineClass(int label) {
    Rows out;
    const test_support::LabelledData& w = LoadWine();
    for (std::size_t i = 0; i < w.features.size(); ++i)
        if (w.labels[i] == label) out.push_back(w.features[i]);
    return out;
}

// Magnesium (column 4) and proline (column 12) brought down to the size of the other columns.
Rows WineRescaled() {
    Rows rows = WineFeatures();
    for (auto& r : rows) {
        r[4] *= 0.01;
        r[12] *= 0.001;
    }
    return rows;
}

Rows WineWithZeroColumn() {
    Rows rows = WineFeatures();
    for (auto& r : rows) r.insert(r.begin() + 5, 0.0);
    return rows;
}

// Eight copies of the columns, magnified 1e5 times: the spreads are so wide that the initial
// model's likelihood lies far below -1000.
Rows WineWideAndMagnified() {
    Rows rows;
    for (const auto& r : WineFeatures()) {
        std::vector<double> wide;
        for (int copy = 0; copy < 8; ++copy)
            for (double v : r) wide.push_back(v * 1e5);
        rows.push_back(wide);
    }
    return rows;
}

// Three groups far apart along the first column: a wide one, one whose second column varies by
// about 5.8e-8 (standard deviation) and one whose second column varies by about 2.3e-7. The
// component on the middle group is removed in the first M-step, the others survive and training
// goes on.
Rows ThreeGroupsTwoNarrow() {
    const Rows u = Synthetic(120, 2);
    Rows rows;
    for (int i = 0; i < 40; ++i) rows.push_back({u[i][0] * 60.0, u[i][1]});
    for (int i = 40; i < 80; ++i) rows.push_back({100.0 + u[i][0], (u[i][1] - 0.5) * 2e-7});
    for (int i = 80; i < 120; ++i) rows.push_back({200.0 + u[i][0], (u[i][1] - 0.5) * 8e-7});
    return rows;
}

// 60 rows spread over [0, 10)^2 and 16 copies of the row (14, 9) just outside them. The first
// M-step leaves the component on the copies a spread of about 0.25 and 0.08 from a small share of
// their neighbours; in the second it holds the copies alone, its spread in dimension 1 rounds to
// NaN and it is removed. Training goes on with the other two components.
Rows SpreadAndARepeatedRow() {
    Rows rows;
    for (const auto& r : Synthetic(60, 2)) rows.push_back({r[0] * 10.0, r[1] * 10.0});
    for (int i = 0; i < 16; ++i) rows.push_back({14.0, 9.0});
    return rows;
}

// 200 rows of one roughly normal blob in 4 dimensions (each value a centred sum of four uniform
// draws): four components over one blob drift so slowly that the likelihood still rises by more
// than EM_THRESH when the iteration cap is reached.
Rows SlowBlob() {
    Rows rows(200, std::vector<double>(4));
    std::uint32_t state = 2781u;
    for (auto& row : rows)
        for (double& v : row) {
            double s = 0.0;
            for (int q = 0; q < 4; ++q) {
                state = state * 1664525u + 1013904223u;
                s += static_cast<double>(state >> 8) / 16777216.0;
            }
            v = (s - 2.0) * 1.7;
        }
    return rows;
}

class MixtureEMReference : public ::testing::TestWithParam<EMCase> {};

TEST_P(MixtureEMReference, MatchesReferenceBitForBit) {
    const EMCase& c = GetParam();
    const Rows rows = c.data();
    if (rows.empty()) GTEST_SKIP() << "wine data not readable at " << kWinePath;
    const TMatrix m(rows);

    // The same first model the training starts from (the codebook must not depend on the
    // instruction set either, so one is enough).
    RModelStage initial = TLindeBuzoGray().LindeBuzoGray_N(m, c.NCls);
    ASSERT_TRUE(initial.Flag);
    if (c.NCls == 1) {
        ASSERT_EQ(initial.Cls, 1);
        ASSERT_TRUE(initial.Var.empty());
        initial = RefCompleteSingleCluster(rows, initial);
    }
    RefTrace trace;
    const RModelStage want = RefEM(rows, initial, &trace);

    RModelStage got;
    ForEachIsa([&] {
        TGaussianMixture g;
        testing::internal::CaptureStdout();
        got = g.EM_Alg(m, c.NCls);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(SameModel(got, want)) << "reference ran " << trace.iterations << " iterations";

        // The iterations alone, from the same first model: as many as the reference ran.
        int rcs = -1;
        EXPECT_TRUE(SameModel(Access::Train(g, m, initial, rcs), want));
        EXPECT_EQ(rcs, trace.iterations);
    });
    EXPECT_FALSE(got.Flag);
    EXPECT_EQ(got.indexCmp, 0);
    EXPECT_EQ(got.indexCls, 0);
    EXPECT_EQ(got.maxVar, 0.0);
    EXPECT_LE(got.Cls, initial.Cls);
    for (const auto& row : got.Var)
        for (double v : row) EXPECT_GT(v, 1e-7);

    switch (c.path) {
        case Path::Any:
            break;
        case Path::StopsAfterFirstIteration:
            EXPECT_EQ(trace.iterations, 1);
            ASSERT_EQ(trace.likelihoods.size(), 1u);
            EXPECT_LT(trace.likelihoods[0], -1000.0);
            EXPECT_EQ(got.Cls, initial.Cls);
            break;
        case Path::AllRemovedThenStops:
            EXPECT_EQ(trace.iterations, 2);
            EXPECT_EQ(trace.removalIterations, 1);
            ExpectEmptyModel(got);
            break;
        case Path::RemovalThenGoesOn:
            EXPECT_TRUE(trace.removedThenWentOn);
            EXPECT_GT(got.Cls, 0);
            EXPECT_LT(got.Cls, initial.Cls);
            break;
        case Path::LaterRemovalThenGoesOn:
            EXPECT_GT(trace.firstRemoval, 1);
            EXPECT_TRUE(trace.removedThenWentOn);
            EXPECT_GT(got.Cls, 0);
            EXPECT_LT(got.Cls, initial.Cls);
            break;
        case Path::HitsCap:
            EXPECT_EQ(trace.iterations, MAXITERRATION);
            EXPECT_GT(trace.lastStopIt, EM_THRESH);  // the cap, not the threshold, ended it
            break;
    }
}

Rows WineClass0() { return WineClass(0); }
Rows WineClass1() { return WineClass(1); }
Rows WineClass2() { return WineClass(2); }

INSTANTIATE_TEST_SUITE_P(
    Wine, MixtureEMReference,
    ::testing::Values(EMCase{"wine", WineFeatures, 1, Path::Any},
                      EMCase{"wine", WineFeatures, 2, Path::Any},
                      EMCase{"wine", WineFeatures, 3, Path::Any},
                      EMCase{"wine", WineFeatures, 4, Path::Any},
                      EMCase{"wine", WineFeatures, 6, Path::Any},
                      EMCase{"wine, magnesium and proline rescaled", WineRescaled, 1, Path::Any},
                      EMCase{"wine, magnesium and proline rescaled", WineRescaled, 2, Path::Any},
                      EMCase{"wine, magnesium and proline rescaled", WineRescaled, 3, Path::Any},
                      EMCase{"wine, magnesium and proline rescaled", WineRescaled, 4, Path::Any},
                      EMCase{"wine class 0", WineClass0, 2, Path::Any},
                      EMCase{"wine class 0", WineClass0, 4, Path::Any},
                      EMCase{"wine class 1", WineClass1, 1, Path::Any},
                      EMCase{"wine class 1", WineClass1, 3, Path::Any},
                      EMCase{"wine class 1", WineClass1, 5, Path::Any},
                      EMCase{"wine class 2", WineClass2, 2, Path::Any},
                      EMCase{"wine class 2", WineClass2, 4, Path::Any},
                      EMCase{"wine with a zero column", WineWithZeroColumn, 1, Path::AllRemovedThenStops},
                      EMCase{"wine with a zero column", WineWithZeroColumn, 2, Path::AllRemovedThenStops},
                      EMCase{"wine with a zero column", WineWithZeroColumn, 3, Path::AllRemovedThenStops},
                      EMCase{"wine widened and magnified", WineWideAndMagnified, 1,
                             Path::StopsAfterFirstIteration},
                      EMCase{"wine widened and magnified", WineWideAndMagnified, 2,
                             Path::StopsAfterFirstIteration}));

INSTANTIATE_TEST_SUITE_P(
    Constructed, MixtureEMReference,
    ::testing::Values(EMCase{"three groups, two narrow", ThreeGroupsTwoNarrow, 3, Path::RemovalThenGoesOn},
                      EMCase{"a spread and a repeated row", SpreadAndARepeatedRow, 3, Path::LaterRemovalThenGoesOn},
                      EMCase{"one blob, four components", SlowBlob, 4, Path::HitsCap}));

}  // namespace
