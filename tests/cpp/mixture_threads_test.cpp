// The mixture in the parallel mode: under any thread count EM_Alg, EM_FromModel, Likelihood,
// RowLikelihoods, RowComponentScores and the estimators' statistics give the bits of the sequential path, on every instruction
// set; and a stop inside a parallel EM call leaves it cleanly.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CodebookStatistics.h"
#include "GaussianMixture.h"
#include "LindeBuzoGray.h"
#include "Parallel.h"
#include "Stop.h"
#include "support.h"

namespace {

using test_support::Rows;
using test_support::SameBits;
using test_support::SameModel;
using test_support::SameRows;
using test_support::SameVector;

using test_support::ThreadsGuard;

// The thread counts compared with one thread.
std::vector<int> ThreadCounts() {
    std::vector<int> out = test_support::ThreadCounts();
    out.erase(std::remove(out.begin(), out.end(), 1), out.end());
    return out;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// `n` rows of `d` values around `k` well separated centres (seeded).
Rows Blobs(std::size_t n, std::size_t d, int k, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    Rows centres(k, std::vector<double>(d));
    for (auto& c : centres)
        for (double& v : c) v = noise(rng) * 10.0;
    Rows out(n, std::vector<double>(d));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) out[i][j] = centres[i % k][j] + noise(rng);
    return out;
}

RModelStage Codebook(const Rows& rows, int k) { return TLindeBuzoGray().LindeBuzoGray_N(TMatrix(rows), k); }

// A complete model of the given means, unit spreads and equal weights.
RModelStage HandModel(const Rows& means) {
    RModelStage m;
    m.Cls = static_cast<int>(means.size());
    m.Mean = means;
    for (const auto& mean : means) {
        m.Var.emplace_back(mean.size(), 1.0);
        m.lnVar.emplace_back(mean.size(), 0.0);
        m.lnGaussPrb.push_back(-std::log(static_cast<double>(means.size())));
    }
    return m;
}

struct Case {
    std::string name;
    std::function<Rows()> data;
    std::function<RModelStage(const Rows&)> start;  // EM_FromModel's starting model
    int emAlgK;                                     // EM_Alg's NCls; 0: not called (its codebook would refuse)
    double reg;                                     // the reg_covar > 0 run of EM_FromModel
    int components;                                 // EM_FromModel's (reg_covar 0) when it removes some, else -1
};

// Everything one thread count gives for a case.
struct Outcome {
    RModelStage emAlg, fromModel, fromModelReg;
    double likelihood = 0.0;
    std::vector<double> rowLikelihoods;
    Rows rowScores;
    TEmStatistics statistics;
    TKMeansStatistics kmeans;
    std::vector<double> distances;
};

Outcome Compute(const Case& c, const Rows& rows, const RModelStage& start, const RModelStage& scoring) {
    const TMatrix X(rows);
    TGaussianMixture gm;
    Outcome o;
    if (c.emAlgK > 0) o.emAlg = gm.EM_Alg(X, c.emAlgK);
    o.fromModel = gm.EM_FromModel(X, start, 0.0);
    o.fromModelReg = gm.EM_FromModel(X, start, c.reg);
    o.likelihood = gm.Likelihood(X, scoring);
    o.rowLikelihoods = gm.RowLikelihoods(X, scoring);
    o.rowScores = gm.RowComponentScores(X, scoring);
    o.statistics = gm.EMStatistics(X, scoring);
    const TMatrix centres(scoring.Mean);
    o.kmeans = KMeansStatistics(X, centres, 5);
    o.distances = CentroidDistances(X, centres);
    return o;
}

// Every NaN made the same quiet NaN.
Rows AnyNaN(Rows rows) {
    for (auto& r : rows)
        for (double& v : r)
            if (std::isnan(v)) v = kNaN;
    return rows;
}

Rows WithBadRows(Rows rows) {
    rows[1][0] = kNaN;
    rows[5][rows[5].size() - 1] = kInf;
    rows[rows.size() - 1][0] = -kInf;
    return rows;
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = [] {
        const auto wine = [] { return test_support::Wine().features; };
        const auto codebook = [](int k) { return [k](const Rows& r) { return Codebook(r, k); }; };
        std::vector<Case> v;
        v.push_back({"wine K=3", wine, codebook(3), 3, 1e-3, -1});
        // 9 components: two groups of columns in the sums.
        v.push_back({"wine K=9", wine, codebook(9), 9, 1e-3, -1});
        v.push_back({"wine K=1", wine, codebook(1), 1, 1e-3, -1});
        // Constant pixels: without a floor every component is removed.
        v.push_back({"digits K=4", [] { return test_support::Digits().features; }, codebook(4), 4, 1e-2, 0});
        // Over two chunks of rows and not a multiple of any block size.
        v.push_back({"blobs 8709 x 3, K=10", [] { return Blobs(8709, 3, 10, 1); }, codebook(10), 10, 1e-3, -1});
        v.push_back({"1 dimension", [] { return Blobs(1029, 1, 3, 2); }, codebook(3), 3, 1e-3, -1});
        v.push_back({"1 row", [] { return Rows{{1.0, -2.0, 0.5}}; },
                     [](const Rows&) { return HandModel({{0.0, 0.0, 0.0}, {1.0, -1.0, 1.0}}); }, 0, 0.5, 0});
        // Rows with NaN and infinities: the codebook of the clean rows, then training and scoring on all.
        v.push_back({"NaN and inf rows", [] { return WithBadRows(Blobs(700, 4, 3, 3)); },
                     [](const Rows&) { return Codebook(Blobs(700, 4, 3, 3), 3); }, 0, 1e-3, 0});
        // Twenty copies of one far row: the component on them gets spread 0 and is removed, the other
        // two go on training.
        v.push_back({"component removed", [] {
                         Rows r = Blobs(1500, 2, 2, 4);
                         r.insert(r.begin() + 600, 20, std::vector<double>{500.0, -500.0});
                         return r;
                     },
                     [](const Rows&) {
                         RModelStage m = Codebook(Blobs(1500, 2, 2, 4), 2);
                         m.Mean.push_back({500.0, -500.0});
                         return HandModel(m.Mean);
                     },
                     0, 1e-3, 2});
        return v;
    }();
    return cases;
}

TEST(MixtureThreads, SameBitsUnderAnyThreadCount) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Rows rows = c.data();
        ASSERT_FALSE(rows.empty()) << "data set missing";
        const RModelStage start = c.start(rows);
        for (const auto isa : test_support::AvailableIsas()) {
            SCOPED_TRACE("instruction set " + std::to_string(static_cast<int>(isa)));
            test_support::IsaGuard isaGuard(isa);
            // Scoring uses a trained model when there is one, else the complete starting model.
            TGaussianMixture gm;
            const RModelStage trained = gm.EM_FromModel(TMatrix(rows), start, c.reg);
            const RModelStage& scoring = trained.Cls > 0 ? trained : start;
            const Outcome one = Compute(c, rows, start, scoring);
            if (c.components >= 0) EXPECT_EQ(one.fromModel.Cls, c.components) << "components kept";
            for (const int n : ThreadCounts()) {
                SCOPED_TRACE(std::to_string(n) + " threads");
                ThreadsGuard threads(n);
                ASSERT_EQ(kovenda_parallel::ThreadsPerCall(), n);
                const Outcome many = Compute(c, rows, start, scoring);
                if (c.emAlgK > 0) EXPECT_TRUE(SameModel(many.emAlg, one.emAlg)) << "EM_Alg";
                EXPECT_TRUE(SameModel(many.fromModel, one.fromModel)) << "EM_FromModel";
                EXPECT_TRUE(SameModel(many.fromModelReg, one.fromModelReg)) << "EM_FromModel with reg_covar";
                EXPECT_TRUE(SameBits(many.likelihood, one.likelihood)) << "Likelihood";
                EXPECT_TRUE(SameVector(many.rowLikelihoods, one.rowLikelihoods, "RowLikelihoods"));
                EXPECT_TRUE(SameRows(many.rowScores, one.rowScores, "RowComponentScores"));
                // Sums over NaN rows are NaN of either sign, which nothing reads: any NaN matches.
                const TEmStatistics &a = many.statistics, &b = one.statistics;
                EXPECT_TRUE(SameRows(AnyNaN({a.Weight, a.Sum, a.Square, {a.LogSum, a.Fold}}),
                                     AnyNaN({b.Weight, b.Sum, b.Square, {b.LogSum, b.Fold}}), "EMStatistics"));
                const TKMeansStatistics &p = many.kmeans, &q = one.kmeans;
                EXPECT_EQ(p.Count, q.Count);
                EXPECT_EQ(p.FarRows, q.FarRows);
                EXPECT_TRUE(SameRows({p.Sum, p.Square, p.FarDistance, {p.Inertia}},
                                     {q.Sum, q.Square, q.FarDistance, {q.Inertia}}, "KMeansStatistics"));
                EXPECT_TRUE(SameVector(many.distances, one.distances, "CentroidDistances"));
            }
        }
    }
}

std::atomic<int> g_polls{0};
bool StopOnThirdPoll() { return ++g_polls >= 3; }

TEST(MixtureThreads, StopInsideParallelEmPropagates) {
    const Rows rows = Blobs(8709, 3, 4, 5);
    const TMatrix X(rows);
    const RModelStage start = Codebook(rows, 4);
    RModelStage expected = TGaussianMixture().EM_FromModel(X, start, 0.0);
    ThreadsGuard threads(2);
    g_polls = 0;
    kovenda_stop::SetCheck(StopOnThirdPoll);
    EXPECT_THROW(TGaussianMixture().EM_FromModel(X, start, 0.0), kovenda_stop::TStopped);
    EXPECT_THROW(TGaussianMixture().Likelihood(X, expected), kovenda_stop::TStopped);
    kovenda_stop::SetCheck(nullptr);
    EXPECT_GE(g_polls.load(), 3);
    // The pool serves the next call as before.
    EXPECT_TRUE(SameModel(TGaussianMixture().EM_FromModel(X, start, 0.0), expected));
}

}  // namespace
