// The estimators' primitives: EM statistics and the M-step from them, k-means statistics and the
// distances to a codebook, each against EM_FromModel or a plain loop, on every instruction set.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "CodebookStatistics.h"
#include "GaussianMixture.h"
#include "support.h"

namespace {

using test_support::Rows;
using test_support::SameBits;
using test_support::SameModel;
using test_support::SameVector;

// 300 rows in three loose groups, three dimensions, with repeated rows.
Rows Groups() {
    Rows rows;
    for (int i = 0; i < 300; ++i) {
        const double g = static_cast<double>(i % 3) * 4.0;
        rows.push_back({g + std::sin(i * 1.3), g - std::cos(i * 0.7), std::sin(i * 0.31) * 2.0 + (i % 11 == 0)});
    }
    return rows;
}

// EM_Alg's loop (stop rule, likelihood of the model the E-step used) on the statistics of all rows.
RModelStage EmOnStatistics(const TMatrix& X, RModelStage rms) {
    TGaussianMixture gm;
    double StopIt = 100.0, lh = -1000.0;
    int rcs = 0;
    do {
        const TEmStatistics s = gm.EMStatistics(X, rms);
        RModelStage next = TGaussianMixture::EMFromStatistics(s, X.Rows(), 0.0, false);
        if (next.Cls == rms.Cls) {
            const double old = lh;
            lh = s.Fold;
            StopIt = lh - old;
        } else {
            StopIt = 100.0;
        }
        rms = std::move(next);
        ++rcs;
    } while (StopIt > EM_THRESH && rcs != MAXITERRATION);
    return rms;
}

}  // namespace

TEST(Statistics, EmOnOneBlockIsEmFromModel) {
    const TMatrix X(Groups());
    for (const auto isa : test_support::AvailableIsas()) {
        test_support::IsaGuard guard(isa);
        for (int n : {2, 3, 5}) {
            const RModelStage start = TLindeBuzoGray().LindeBuzoGray_N(X, n);
            EXPECT_TRUE(SameModel(EmOnStatistics(X, start), TGaussianMixture().EM_FromModel(X, start, 0.0))) << n;
        }
    }
}

TEST(Statistics, EmStatisticsAreTheSumsOfThePosteriors) {
    const Rows rows = Groups();
    const TMatrix X(rows);
    TGaussianMixture gm;
    const RModelStage model = gm.EM_Alg(X, 3);
    const TEmStatistics s = gm.EMStatistics(X, model);
    const std::vector<double> each = gm.RowLikelihoods(X, model);
    const Rows scores = gm.RowComponentScores(X, model);
    // The plain sums, row by row: posterior exp(score - total), total the row's PrbState sum.
    std::vector<double> w(model.Cls, 0.0), sum(model.Cls * 3, 0.0), sq(model.Cls * 3, 0.0);
    double logSum = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        logSum += each[i];
        for (int j = 0; j < model.Cls; ++j) {
            const double g = std::exp(scores[i][j] - each[i]);
            w[j] += g;
            for (int k = 0; k < 3; ++k) {
                sum[j * 3 + k] += rows[i][k] * g;
                sq[j * 3 + k] += (rows[i][k] * rows[i][k]) * g;
            }
        }
    }
    EXPECT_TRUE(SameVector(s.Weight, w, "weights"));
    EXPECT_TRUE(SameVector(s.Sum, sum, "sums"));
    EXPECT_TRUE(SameVector(s.Square, sq, "squares"));
    EXPECT_TRUE(SameBits(s.LogSum, logSum));
    EXPECT_TRUE(SameBits(s.Fold, gm.Likelihood(X, model)));
    // No rows: zeros in the model's dimension.
    const TEmStatistics none = gm.EMStatistics(TMatrix(), model);
    EXPECT_EQ(none.Sum, std::vector<double>(model.Cls * 3, 0.0));
    EXPECT_EQ(none.LogSum, 0.0);
}

TEST(Statistics, KeepingEveryComponentLeavesNoneEmptyOrRemoved) {
    // Component 1 has no weight at all, component 0 is constant in dimension 1.
    TEmStatistics s;
    s.Cls = 2;
    s.Dim = 2;
    s.Weight = {4.0, 0.0};
    s.Sum = {8.0, 12.0, 0.0, 0.0};
    s.Square = {20.0, 36.0, 0.0, 0.0};
    const RModelStage removed = TGaussianMixture::EMFromStatistics(s, 4, 0.0, false);
    EXPECT_EQ(removed.Cls, 0);
    const RModelStage kept = TGaussianMixture::EMFromStatistics(s, 4, 1e-6, true);
    ASSERT_EQ(kept.Cls, 2);
    const double total = 4.0 + 10 * std::numeric_limits<double>::epsilon();
    EXPECT_TRUE(SameBits(kept.Mean[0][0], 8.0 / total));
    EXPECT_TRUE(SameBits(kept.lnGaussPrb[0], std::log(total / 4.0)));
    EXPECT_EQ(kept.Mean[1], (std::vector<double>{0.0, 0.0}));
    EXPECT_TRUE(SameBits(kept.Var[1][0], std::sqrt(1e-6)));
    for (const auto& row : kept.lnVar)
        for (double v : row) EXPECT_TRUE(std::isfinite(v));
}

TEST(Statistics, KeepingEveryComponentClampsTheVarianceThenAddsTheFloor) {
    // One component over its statistics; the variance its spread must square to.
    struct Case {
        const char* what;
        double weight, sum, square, reg;
        double variance;
    };
    // Ten rows of 1e8 + 0.1: rounding makes the computed variance negative, clamped to 0.
    double tenSum = 0.0, tenSquare = 0.0;
    for (int i = 0; i < 10; ++i) {
        const double x = 1e8 + 0.1;
        tenSum += x;
        tenSquare += x * x;
    }
    const double tenTotal = 10.0 + 10 * std::numeric_limits<double>::epsilon();
    ASSERT_LT(tenSquare / tenTotal - (tenSum / tenTotal) * (tenSum / tenTotal), 0.0);
    const Case cases[] = {
        {"negative computed variance", 10.0, tenSum, tenSquare, 1e-6, 1e-6},
        {"reg_covar added, not a floor", 4.0, 8.0, 20.0, 0.5, 1.5},
    };
    for (const Case& c : cases) {
        TEmStatistics s;
        s.Cls = 1;
        s.Dim = 1;
        s.Weight = {c.weight};
        s.Sum = {c.sum};
        s.Square = {c.square};
        const RModelStage m = TGaussianMixture::EMFromStatistics(s, static_cast<std::size_t>(c.weight), c.reg, true);
        ASSERT_EQ(m.Cls, 1) << c.what;
        const double sd = m.Var[0][0];
        EXPECT_NEAR(sd * sd, c.variance, c.variance * 1e-9) << c.what;
        EXPECT_TRUE(SameBits(m.lnVar[0][0], std::log(sd))) << c.what;
    }
}

TEST(Statistics, KMeansStatisticsFollowThePlainAssignment) {
    const Rows rows = Groups();
    const Rows centres = {{0.0, 0.0, 0.0}, {4.0, 4.0, 0.0}, {8.0, 8.0, 0.0}, {4.0, 4.0, 0.0}};  // 3 ties with 1
    const std::size_t K = centres.size(), d = 3;
    // The plain loop: strict search in index order, sums in row order.
    std::vector<long long> count(K, 0);
    std::vector<double> sum(K * d, 0.0), sq(K * d, 0.0), dist(rows.size()), distances;
    double inertia = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::size_t best = 0;
        double bestSq = std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < K; ++c) {
            double s = 0.0;
            for (std::size_t k = 0; k < d; ++k) s += (centres[c][k] - rows[i][k]) * (centres[c][k] - rows[i][k]);
            distances.push_back(std::sqrt(s));
            if (std::sqrt(s) < std::sqrt(bestSq)) best = c, bestSq = s;
        }
        ++count[best];
        inertia += bestSq;
        dist[i] = bestSq;
        for (std::size_t k = 0; k < d; ++k) {
            sum[best * d + k] += rows[i][k];
            sq[best * d + k] += rows[i][k] * rows[i][k];
        }
    }
    std::vector<std::size_t> far(rows.size());
    for (std::size_t i = 0; i < far.size(); ++i) far[i] = i;
    std::stable_sort(far.begin(), far.end(), [&](std::size_t a, std::size_t b) { return dist[a] > dist[b]; });
    far.resize(7);
    for (const auto isa : test_support::AvailableIsas()) {
        test_support::IsaGuard guard(isa);
        const TKMeansStatistics s = KMeansStatistics(TMatrix(rows), TMatrix(centres), 7);
        EXPECT_EQ(s.Count, count);
        EXPECT_EQ(s.Count[3], 0);
        EXPECT_TRUE(SameVector(s.Sum, sum, "sums"));
        EXPECT_TRUE(SameVector(s.Square, sq, "squares"));
        EXPECT_TRUE(SameBits(s.Inertia, inertia));
        EXPECT_EQ(s.FarRows, far);
        EXPECT_TRUE(SameVector(CentroidDistances(TMatrix(rows), TMatrix(centres)), distances, "distances"));
    }
}

TEST(Statistics, KMeansStatisticsRefuseCentresThatDoNotFit) {
    const TMatrix X(Groups());
    EXPECT_THROW(KMeansStatistics(X, TMatrix(), 1), std::invalid_argument);
    EXPECT_THROW(KMeansStatistics(X, TMatrix(Rows{{1.0, 2.0}}), 1), std::invalid_argument);
    EXPECT_THROW(CentroidDistances(X, TMatrix(Rows{{1.0, 2.0, 3.0}, {1.0}})), std::invalid_argument);
    // No rows: empty clusters and nothing far.
    const TKMeansStatistics none = KMeansStatistics(TMatrix(), TMatrix(Rows{{1.0, 2.0}}), 3);
    EXPECT_EQ(none.Count, std::vector<long long>{0});
    EXPECT_TRUE(none.FarRows.empty());
}
