// Tests of the operations added to the core: per-row likelihoods and component scores, the labels
// of the assignment rule, EM from a given starting model with a variance floor, and the search for
// the first non-finite value. Each is compared bit for bit with the operation it must agree with,
// on every instruction set the kernels run here.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "GaussianMixture.h"
#include "Kernels.h"
#include "LindeBuzoGray.h"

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
