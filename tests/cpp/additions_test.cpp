// Tests of the operations added to the core: per-row likelihoods and component scores, the labels
// of the assignment rule, EM from a given starting model with a variance floor, and the search for
// the first non-finite value. Each is compared bit for bit with the operation it must agree with,
// on every instruction set the kernels run here.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "CodebookStatistics.h"
#include "GaussianMixture.h"
#include "Kernels.h"
#include "LindeBuzoGray.h"
#include "support.h"

namespace {

// 90 rows in three loose groups, four dimensions.
std::vector<std::vector<double>> Groups() {
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 90; ++i) {
        const double g = static_cast<double>(i % 3) * 5.0;
        rows.push_back({g + std::sin(i * 1.3), g - std::cos(i * 0.7), std::sin(i * 0.31) * 2.0, (i % 7) * 0.25});
    }
    return rows;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool SameRows(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (std::size_t k = 0; k < a[i].size(); ++k)
            if (!SameBits(a[i][k], b[i][k])) return false;
    }
    return true;
}

bool SameModel(const RModelStage& a, const RModelStage& b) {
    return a.Flag == b.Flag && a.Cls == b.Cls && a.indexCmp == b.indexCmp && a.indexCls == b.indexCls &&
           SameBits(a.maxVar, b.maxVar) && SameRows({a.lnGaussPrb}, {b.lnGaussPrb}) && SameRows(a.Mean, b.Mean) &&
           SameRows(a.Var, b.Var) && SameRows(a.lnVar, b.lnVar);
}

std::vector<kovenda_kernels::TIsa> Isas() {
    std::vector<kovenda_kernels::TIsa> out{kovenda_kernels::TIsa::Generic};
    if (kovenda_kernels::BestIsa() != kovenda_kernels::TIsa::Generic) out.push_back(kovenda_kernels::TIsa::Avx2);
    if (kovenda_kernels::BestIsa() == kovenda_kernels::TIsa::Avx512) out.push_back(kovenda_kernels::TIsa::Avx512);
    return out;
}

struct IsaGuard {
    kovenda_kernels::TIsa saved = kovenda_kernels::ActiveIsa();
    ~IsaGuard() { kovenda_kernels::SetActiveIsa(saved); }
};

}  // namespace

TEST(Additions, RowLikelihoodsAreOneRowLikelihoods) {
    IsaGuard guard;
    const TMatrix data(Groups());
    TGaussianMixture gm;
    for (int n : {1, 3, 5}) {
        const RModelStage model = gm.EM_Alg(data, n);
        for (auto isa : Isas()) {
            kovenda_kernels::SetActiveIsa(isa);
            const std::vector<double> rows = gm.RowLikelihoods(data, model);
            const std::vector<std::vector<double>> scores = gm.RowComponentScores(data, model);
            ASSERT_EQ(rows.size(), data.Rows());
            for (std::size_t t = 0; t < data.Rows(); ++t) {
                const TMatrix one(std::vector<std::vector<double>>{Groups()[t]});
                EXPECT_TRUE(SameBits(rows[t], gm.Likelihood(one, model))) << "n " << n << " row " << t;
                ASSERT_EQ(scores[t].size(), static_cast<std::size_t>(model.Cls));
            }
        }
    }
}

TEST(Additions, EmFromTheCodebookWithoutFloorIsEmAlg) {
    const TMatrix data(Groups());
    std::vector<std::vector<double>> constant = Groups();
    for (auto& r : constant) r.push_back(2.0);  // every component collapses in EM_Alg
    const TMatrix flat(constant);
    TLindeBuzoGray lbg;
    TGaussianMixture gm;
    // 8 clusters of 90 rows are refused by the codebook (11 rows each): both sides train nothing.
    for (const TMatrix* m : {&data, &flat})
        for (int n : {1, 2, 4, 8})
            EXPECT_TRUE(SameModel(gm.EM_FromModel(*m, lbg.LindeBuzoGray_N(*m, n), 0.0), gm.EM_Alg(*m, n))) << n;
    // With a floor the constant dimension keeps every component, its spread sqrt(0 + 1e-6).
    const RModelStage floored = gm.EM_FromModel(flat, lbg.LindeBuzoGray_N(flat, 3), 1e-6);
    EXPECT_EQ(gm.EM_Alg(flat, 3).Cls, 0);
    ASSERT_GE(floored.Cls, 3);
    for (int j = 0; j < floored.Cls; ++j) EXPECT_NEAR(floored.Var[j][4], 1e-3, 1e-9);
}

TEST(Additions, NearestCentroidsFollowTheAssignmentRule) {
    TLindeBuzoGray lbg;
    RModelStage m;
    m.Cls = 3;
    m.Mean = {{0.0, 0.0}, {2.0, 0.0}, {0.0, 0.0}};  // centroid 2 ties with 0 everywhere
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const TMatrix data(std::vector<std::vector<double>>{{1.0, 0.0}, {1.9, 0.0}, {3e10, 0.0}, {nan, 0.0}, {-1.0, 0.0}});
    // (1, 0) is as far from 0 as from 1: the lower index wins; rows beyond 1e10 or NaN keep the previous cluster.
    EXPECT_EQ(lbg.NearestCentroids(data, m), (std::vector<int>{0, 1, 1, 1, 0}));
    const TMatrix first_nan(std::vector<std::vector<double>>{{nan, 0.0}});
    EXPECT_THROW(lbg.NearestCentroids(first_nan, m), kovenda_core::TNoCentroid);
}

TEST(Additions, FirstNonFiniteByRowThenColumn) {
    const double inf = std::numeric_limits<double>::infinity();
    std::size_t row = 9, col = 9;
    EXPECT_FALSE(FirstNonFinite(TMatrix(Groups()), row, col));
    // Only the first d values of a row count: row 0's 2.
    EXPECT_TRUE(FirstNonFinite(TMatrix(std::vector<std::vector<double>>{{1.0, 2.0}, {3.0, 4.0, inf}, {5.0, -inf}}), row, col));
    EXPECT_EQ(row, 2u);
    EXPECT_EQ(col, 1u);
}

// ---------------------------------------------------------------- the codebook's rules on statistics

namespace {

using RowsD = std::vector<std::vector<double>>;

// One k-means step of `centres` over the rows, re-estimated from its statistics.
RModelStage StepFromStatistics(const TMatrix& X, const RowsD& centres) {
    const TKMeansStatistics s = KMeansStatistics(X, TMatrix(centres), 0);
    return EstimateCodebook(X.Rows(), s.Cls, s.Dim, s.Count.data(), s.Sum.data(), s.Square.data());
}

// The start of each row.
std::vector<const double*> Rows(const RowsD& rows) {
    std::vector<const double*> at;
    for (const auto& r : rows) at.push_back(r.data());
    return at;
}

double Moved(const RowsD& before, const RowsD& after) {
    const std::vector<const double*> a = Rows(before), b = Rows(after);
    return CodebookMoved(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                         before.empty() ? 0 : before[0].size());
}

RModelStage KMeansFromStatistics(const TMatrix& X, RowsD centres) {
    for (int steps = 1;; ++steps) {
        RModelStage m = StepFromStatistics(X, centres);
        if (steps == MAXITERRATION || !(Moved(centres, m.Mean) > KMEAN_THRESH)) return m;
        centres = m.Mean;
    }
}

// LindeBuzoGray_N rebuilt from the public rules and per-cluster statistics only (the reliability
// check left to the caller).
RModelStage LbgFromStatistics(const TMatrix& X, int NCls) {
    const std::size_t d = X.Dim();
    const TKMeansStatistics all = KMeansStatistics(X, TMatrix(RowsD{std::vector<double>(d, 0.0)}), 0);
    const RArg first = WidestVariance(1, d, all.Count.data(), all.Sum.data(), all.Square.data());
    std::vector<double> mean(d);
    for (std::size_t k = 0; k < d; ++k) mean[k] = all.Sum[k] / static_cast<double>(X.Rows());
    RModelStage model;
    if (NCls == 1) {
        model.Flag = true;
        model.Cls = 1;
        model.Mean = {mean};
        return model;
    }
    RowsD centres(2, std::vector<double>(d));
    SplitCentroid(mean.data(), d, first.indexCmp, first.maxVar, centres[0].data(), centres[1].data());
    model = KMeansFromStatistics(X, centres);
    TCodebookGrowth growth(X.Rows(), model.Cls);
    while (model.Cls < NCls) {
        const RowsD start = model.Mean;
        const TKMeansStatistics s = KMeansStatistics(X, TMatrix(start), 0);
        RArg widest;
        bool more = growth.Widest(s.Cls, d, s.Count.data(), s.Sum.data(), s.Square.data(), Rows(start).data(), widest);
        if (more) {
            RowsD grown = start;
            grown.resize(start.size() + 2, std::vector<double>(d));
            SplitCentroid(start[widest.indexCls].data(), d, widest.indexCmp, widest.maxVar,
                          grown[start.size()].data(), grown[start.size() + 1].data());
            model = KMeansFromStatistics(X, grown);
            more = growth.Grown(Rows(start).data(), s.Cls, Rows(model.Mean).data(), model.Cls, d);
        }
        if (!more) {
            model.Flag = false;
            return model;
        }
    }
    model.Flag = true;
    return model;
}

}  // namespace

TEST(CodebookRules, StatisticsDriverGivesTheBitsOfLindeBuzoGray) {
    // Loose groups; many duplicate rows (ties, and clusters that lose every row); and a spread over
    // scales where small clusters fall under the drop limit.
    RowsD duplicates, scales;
    for (int i = 0; i < 120; ++i) duplicates.push_back({static_cast<double>(i % 4), static_cast<double>(i % 4 == 0)});
    for (int i = 0; i < 200; ++i)
        scales.push_back({std::pow(1.07, i % 50) * (i % 2 ? 1 : -1), std::sin(i * 0.9) * 1e-3, i < 3 ? 1e3 : 0.0});
    for (const RowsD& rows : {Groups(), duplicates, scales}) {
        const TMatrix X(rows);
        for (int n = 1; n <= 8; ++n) {
            if (1.0 - 1.0 / std::sqrt(static_cast<double>(rows.size() / n)) < 0.7) continue;
            EXPECT_TRUE(SameModel(LbgFromStatistics(X, n), TLindeBuzoGray().LindeBuzoGray_N(X, n)))
                << rows.size() << " rows, " << n << " clusters";
        }
    }
    // The wine data stall at 6 clusters before the growth's rule past a stall takes over.
    const TMatrix wine(test_support::Wine().features);
    if (wine.Empty()) GTEST_SKIP() << "data not readable";
    for (int n : {7, 10}) {
        const RModelStage m = TLindeBuzoGray().LindeBuzoGray_N(wine, n);
        EXPECT_TRUE(m.Flag);
        EXPECT_TRUE(SameModel(LbgFromStatistics(wine, n), m)) << "wine, " << n << " clusters";
    }
}

// ---------------------------------------------------------------- the growth past a stall

// Statistics of one-dimensional clusters given as (rows, mean, variance), and their centroids.
struct GrowthStats {
    std::vector<long long> count;
    std::vector<double> sum, square;
    RowsD centroids;
    GrowthStats(std::initializer_list<std::array<double, 3>> clusters) {
        for (const auto& [n, mean, variance] : clusters) {
            count.push_back(static_cast<long long>(n));
            sum.push_back(n * mean);
            square.push_back(n * (variance + mean * mean));
            centroids.push_back({mean});
        }
    }
    int K() const { return static_cast<int>(count.size()); }
    // The cluster TCodebookGrowth splits next, or -1 when it gives up.
    int Split(TCodebookGrowth& g) const {
        RArg arg;
        return g.Widest(K(), 1, count.data(), sum.data(), square.data(), Rows(centroids).data(), arg) ? arg.indexCls
                                                                                                          : -1;
    }
};

// 100 rows; clusters at 0, 10 and 20 with variances 4, 1 and 2.25: cluster 0 is the widest.
const GrowthStats kThree{{40, 0, 4}, {30, 10, 1}, {30, 20, 2.25}};

// A growth that has split cluster 0 of kThree and got kThree back: past the stall, centroid 0 set aside.
TCodebookGrowth Stalled() {
    TCodebookGrowth g(100, 3);
    EXPECT_EQ(kThree.Split(g), 0);
    EXPECT_TRUE(g.Grown(Rows(kThree.centroids).data(), 3, Rows(kThree.centroids).data(), 3, 1));
    EXPECT_TRUE(g.Stalled());
    return g;
}

TEST(CodebookGrowth, BeforeAStallEveryClusterMaySplit) {
    TCodebookGrowth g(100, 3);
    // A cluster of 3 rows is below twice the drop threshold of 5 clusters (2 x 2), yet it is split.
    EXPECT_EQ(GrowthStats({{40, 0, 4}, {30, 10, 1}, {3, 20, 9}}).Split(g), 2);
    // A step that loses clusters is no stall.
    const RowsD two{{0.0}, {10.0}};
    EXPECT_TRUE(g.Grown(Rows(kThree.centroids).data(), 3, Rows(two).data(), 2, 1));
    EXPECT_FALSE(g.Stalled());
    // No spread above 0: the described split of cluster 0 with no spread.
    RArg none;
    const GrowthStats flat{{50, 1, 0}, {50, 2, 0}};
    EXPECT_TRUE(g.Widest(2, 1, flat.count.data(), flat.sum.data(), flat.square.data(), Rows(flat.centroids).data(), none));
    EXPECT_EQ(none.indexCls, 0);
    EXPECT_EQ(none.maxVar, 0.0);
}

TEST(CodebookGrowth, PastAStallTheNextEligibleClusterSplits) {
    {  // the centroid just split is set aside: the next widest, cluster 2, splits
        TCodebookGrowth g = Stalled();
        EXPECT_EQ(kThree.Split(g), 2);
    }
    {  // a cluster below twice the drop threshold of 5 clusters (2 x int(100 x 0.1 / 5) = 4) never splits
        TCodebookGrowth g = Stalled();
        EXPECT_EQ(GrowthStats({{40, 0, 4}, {30, 10, 1}, {3, 20, 9}}).Split(g), 1);
        EXPECT_EQ(GrowthStats({{40, 0, 4}, {30, 10, 1}, {4, 20, 9}}).Split(g), 2);  // at the threshold it does
    }
    {  // set aside by its values: the same centroid at another index stays aside, another at its index splits
        TCodebookGrowth g = Stalled();
        EXPECT_EQ(GrowthStats({{40, 5, 4}, {30, 0, 9}, {30, 20, 1}}).Split(g), 0);
    }
    {  // a new highest Cls clears the set: centroid 0 splits again
        TCodebookGrowth g = Stalled();
        const GrowthStats four{{40, 0, 4}, {30, 10, 1}, {20, 20, 2.25}, {10, 30, 1}};
        EXPECT_TRUE(g.Grown(Rows(kThree.centroids).data(), 3, Rows(four.centroids).data(), 4, 1));
        EXPECT_EQ(four.Split(g), 0);
        EXPECT_TRUE(g.Stalled());  // the rule past a stall stays for the rest of the growth
    }
    {  // a step without a new highest sets aside what it split, even when its codebook changed
        TCodebookGrowth g = Stalled();
        EXPECT_EQ(kThree.Split(g), 2);
        const RowsD two{{0.0}, {10.0}};
        EXPECT_TRUE(g.Grown(Rows(kThree.centroids).data(), 3, Rows(two).data(), 2, 1));
        EXPECT_EQ(kThree.Split(g), 1);
    }
}

TEST(CodebookGrowth, GivesUpWhenNothingMaySplitOrAfterMaxIterrationIdleSteps) {
    {  // every cluster set aside or without spread
        TCodebookGrowth g = Stalled();
        EXPECT_EQ(kThree.Split(g), 2);
        EXPECT_TRUE(g.Grown(Rows(kThree.centroids).data(), 3, Rows(kThree.centroids).data(), 3, 1));
        EXPECT_EQ(kThree.Split(g), 1);
        EXPECT_TRUE(g.Grown(Rows(kThree.centroids).data(), 3, Rows(kThree.centroids).data(), 3, 1));
        EXPECT_EQ(kThree.Split(g), -1);
        TCodebookGrowth flat = Stalled();
        EXPECT_EQ(GrowthStats({{40, 1, 0}, {30, 10, 0}, {30, 20, 0}}).Split(flat), -1);
    }
    {  // steps that never pass the highest Cls: the MAXITERRATION-th gives up
        TCodebookGrowth g(100, 3);
        const RowsD two{{0.0}, {10.0}}, one{{0.0}};
        for (int step = 1; step < MAXITERRATION; ++step)
            ASSERT_TRUE(g.Grown(Rows(two).data(), 2, Rows(one).data(), 1, 1)) << step;
        EXPECT_FALSE(g.Grown(Rows(two).data(), 2, Rows(one).data(), 1, 1));
    }
}

TEST(CodebookRules, DropRuleKeepsClustersAtTheLimit) {
    // 24 rows, three centroids: the limit int(24 * 0.1 / 3) is 0, so the empty third cluster stays
    // (its mean NaN); a cluster of 1 row stays at a limit of 1 and goes at 2.
    RowsD rows;
    for (int i = 0; i < 24; ++i) rows.push_back({static_cast<double>(i % 2 ? 6 : 0)});
    const TMatrix X(rows);
    const RModelStage kept = StepFromStatistics(X, {{0.0}, {5.0}, {100.0}});
    EXPECT_EQ(kept.Cls, 3);
    EXPECT_TRUE(std::isnan(kept.Mean[2][0]));
    const long long count[2] = {20, 1};
    const double sum[2] = {20.0, 7.0}, square[2] = {20.0, 49.0};
    EXPECT_EQ(EstimateCodebook(21, 2, 1, count, sum, square).Cls, 2);  // limit int(1.05) = 1: kept
    const RModelStage gone = EstimateCodebook(40, 2, 1, count, sum, square);  // limit 2
    ASSERT_EQ(gone.Cls, 1);
    EXPECT_TRUE(SameBits(gone.lnGaussPrb[0], 0.0));
}

TEST(CodebookRules, SplitAndWidestVariance) {
    const double c[3] = {1.0, 2.0, 3.0};
    double up[3], down[3];
    SplitCentroid(c, 3, 1, 4.0, up, down);
    EXPECT_TRUE(SameRows({{up[0], up[1], up[2]}, {down[0], down[1], down[2]}}, {{1.0, 2.0 + 0.01 * 4.0, 3.0}, {1.0, 2.0 - 0.01 * 4.0, 3.0}}));
    // Cluster 1 dimension 0 has variance 9 / 1 - 0 = 9 (mean 0), the largest; an empty cluster never wins.
    const long long count[3] = {2, 1, 0};
    const double sum[6] = {2.0, 2.0, 0.0, 1.0, 0.0, 0.0}, square[6] = {4.0, 2.0, 9.0, 1.0, 0.0, 0.0};
    const RArg w = WidestVariance(3, 2, count, sum, square);
    EXPECT_EQ(w.indexCls, 1);
    EXPECT_EQ(w.indexCmp, 0);
    EXPECT_TRUE(SameBits(w.maxVar, 3.0));
    const RArg none = WidestVariance(1, 2, count + 2, sum + 4, square + 4);
    EXPECT_EQ(none.indexCls, 0);
    EXPECT_EQ(none.indexCmp, 0);
    EXPECT_TRUE(SameBits(none.maxVar, 0.0));
}
