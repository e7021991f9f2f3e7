// float32 data read in place give the very results of the same values as float64, on every
// instruction set and thread count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CodebookStatistics.h"
#include "EstimatorEStep.h"
#include "GaussianMixture.h"
#include "LindeBuzoGray.h"
#include "Matrix.h"
#include "support.h"

namespace {

using namespace test_support;

// Rows of float32 values with spare columns between them (a row-strided view), and the same values
// as a block of doubles.
struct TwoWidths {
    std::size_t rows, dim, stride;
    std::vector<float> narrow;
    std::vector<double> wide;
    TwoWidths(std::size_t n, std::size_t d, unsigned seed) : rows(n), dim(d), stride(d + 3), narrow(n * (d + 3)) {
        std::mt19937 gen(seed);
        std::normal_distribution<float> value(0.0f, 1.0f);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < d; ++k) {
                // Clusters apart, and values no double rounding would give back.
                narrow[i * stride + k] = value(gen) * (1.0f + k) + static_cast<float>(i % 5) * 3.0f + 1e-7f * k;
                wide.push_back(narrow[i * stride + k]);
            }
    }
    TMatrix Narrow() const { return TMatrix::Borrow(narrow.data(), rows, dim, stride); }
    TMatrix Wide() const { return TMatrix::Borrow(wide.data(), rows, dim, dim); }
};

// Every row, and every one of its values, reads back as the double it widens to.
TEST(Float32Matrix, ReadsTheWidenedValues) {
    const TwoWidths x(7, 5, 1);
    const TMatrix m = x.Narrow();
    ASSERT_TRUE(m.Narrow());
    EXPECT_EQ(m.Rows(), 7u);
    EXPECT_EQ(m.Dim(), 5u);
    std::vector<double> scratch(5);
    for (std::size_t i = 0; i < 7; ++i) {
        const double* r = m.Row(i, scratch.data());
        for (std::size_t k = 0; k < 5; ++k) {
            EXPECT_TRUE(SameBits(r[k], x.wide[i * 5 + k]));
            EXPECT_TRUE(SameBits(m.At(i, k), x.wide[i * 5 + k]));
        }
    }
    const TMatrix w = m.Widened();
    EXPECT_FALSE(w.Narrow());
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_TRUE(SameVector(std::vector<double>(w.Row(i), w.Row(i) + 5),
                               std::vector<double>(&x.wide[i * 5], &x.wide[i * 5] + 5)));
    std::vector<double> block(3 * 5);
    const TRowBlock b(m, 4, 3, block.data());
    for (std::size_t r = 0; r < 3; ++r)
        EXPECT_TRUE(SameVector(std::vector<double>(b.Row(r), b.Row(r) + 5),
                               std::vector<double>(&x.wide[(4 + r) * 5], &x.wide[(4 + r) * 5] + 5)));
}

// Runs `body` under every instruction set and thread count.
void EverySetting(const std::function<void()>& body) {
    for (const auto& [isa, threads] : IsasAndThreads()) {
        SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)) + ", threads " + std::to_string(threads));
        const IsaGuard isaGuard(isa);
        const ThreadsGuard threadsGuard(threads);
        body();
    }
}

// The mixture's passes: more rows than one chunk, so that the chunks' widened rows are kept apart.
TEST(Float32Matrix, MixturePassesGiveTheFloat64Bits) {
    const TwoWidths x(4096 + 700, 7, 2);
    const TMatrix narrow = x.Narrow(), wide = x.Wide();
    TGaussianMixture g;
    RModelStage model = TLindeBuzoGray().LindeBuzoGray_N(wide, 4);
    ASSERT_EQ(model.Cls, 4);
    EverySetting([&] {
        EXPECT_TRUE(SameBits(g.Likelihood(narrow, model), g.Likelihood(wide, model)));
        EXPECT_TRUE(SameVector(g.RowLikelihoods(narrow, model), g.RowLikelihoods(wide, model)));
        EXPECT_TRUE(SameRows(g.RowComponentScores(narrow, model), g.RowComponentScores(wide, model)));
        const TEmStatistics a = g.EMStatistics(narrow, model), b = g.EMStatistics(wide, model);
        EXPECT_TRUE(SameVector(a.Weight, b.Weight));
        EXPECT_TRUE(SameVector(a.Sum, b.Sum, "Sum"));
        EXPECT_TRUE(SameVector(a.Square, b.Square, "Square"));
        EXPECT_TRUE(SameBits(a.LogSum, b.LogSum));
        EXPECT_TRUE(SameBits(a.Fold, b.Fold));
        EXPECT_TRUE(SameModel(g.EM_FromModel(narrow, model, 1e-6), g.EM_FromModel(wide, model, 1e-6)));
    });
}

// The estimators' E-step, vectorised and plain.
TEST(Float32Matrix, EstimatorEStepGivesTheFloat64Bits) {
    const TwoWidths x(1000, 7, 3);
    const TMatrix narrow = x.Narrow(), wide = x.Wide();
    const RModelStage model = TGaussianMixture().EM_FromModel(wide, TLindeBuzoGray().LindeBuzoGray_N(wide, 4), 1e-6);
    for (const bool plain : {false, true})
        EverySetting([&] {
            SCOPED_TRACE(plain ? "plain" : "vector");
            const int threads = kovenda_parallel::NumThreads();
            const kovenda_estimator_estep::TEStepOptions options{plain};
            const auto a = kovenda_estimator_estep::EstimatorStatistics(narrow, model, threads, options);
            const auto b = kovenda_estimator_estep::EstimatorStatistics(wide, model, threads, options);
            EXPECT_TRUE(SameVector(a.Weight, b.Weight));
            EXPECT_TRUE(SameVector(a.Sum, b.Sum, "Sum"));
            EXPECT_TRUE(SameVector(a.Square, b.Square, "Square"));
            EXPECT_TRUE(SameBits(a.LogSum, b.LogSum));
            const auto c = kovenda_estimator_estep::EstimatorScores(narrow, model, threads, options);
            const auto e = kovenda_estimator_estep::EstimatorScores(wide, model, threads, options);
            EXPECT_TRUE(SameVector(c.LogLikelihood, e.LogLikelihood));
            EXPECT_TRUE(SameVector(c.Posterior, e.Posterior, "Posterior"));
        });
}

}  // namespace

namespace {

// The codebook's calls: growth and refinement, with the faster steps (quiet blocks skipped) and the
// plain ones, more rows than one block of the refinement; the statistics for given centres.
TEST(Float32Matrix, CodebookCallsGiveTheFloat64Bits) {
    const TwoWidths x(3000, 6, 4);
    const TMatrix narrow = x.Narrow(), wide = x.Wide();
    const TMatrix centres = TMatrix::Borrow(x.wide.data() + 6 * 100, 5, 6, 6 * 311);
    for (const bool plain : {false, true})
        EverySetting([&] {
            SCOPED_TRACE(plain ? "plain" : "faster");
            TLindeBuzoGray a, b;
            a.KMeansOptions.Plain = b.KMeansOptions.Plain = plain;
            const RModelStage book = b.LindeBuzoGray_N(wide, 6);
            EXPECT_TRUE(SameModel(a.LindeBuzoGray_N(narrow, 6), book));
            EXPECT_TRUE(SameModel(a.K_MeanGeneral(narrow, book), b.K_MeanGeneral(wide, book)));
            EXPECT_EQ(a.NearestCentroids(narrow, book), b.NearestCentroids(wide, book));
            std::srand(17);
            const RModelStage drawn = a.RandomInitPoint(narrow, 4);
            std::srand(17);
            EXPECT_TRUE(SameModel(drawn, b.RandomInitPoint(wide, 4)));
            EXPECT_TRUE(SameModel(TGaussianMixture().EM_Alg(narrow, 3), TGaussianMixture().EM_Alg(wide, 3)));
            const TKMeansStatistics s = KMeansStatistics(narrow, centres, 4), t = KMeansStatistics(wide, centres, 4);
            EXPECT_EQ(s.Count, t.Count);
            EXPECT_TRUE(SameVector(s.Sum, t.Sum, "Sum"));
            EXPECT_TRUE(SameVector(s.Square, t.Square, "Square"));
            EXPECT_TRUE(SameBits(s.Inertia, t.Inertia));
            EXPECT_EQ(s.FarRows, t.FarRows);
            EXPECT_TRUE(SameVector(s.FarDistance, t.FarDistance, "FarDistance"));
            EXPECT_TRUE(SameVector(CentroidDistances(narrow, centres), CentroidDistances(wide, centres)));
        });
}

}  // namespace
