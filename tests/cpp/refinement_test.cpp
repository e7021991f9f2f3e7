// The k-means loop that skips distance evaluations by its bounds, against the same loop evaluating
// every distance on one thread: each step, each field, bit for bit, on real and adversarial data, on
// every instruction set this processor runs, under 1, 2, 3 and all threads.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KMeansRefinement.h"
#include "Kernels.h"
#include "LindeBuzoGray.h"
#include "support.h"

namespace {

using kovenda_kernels::TIsa;
using kovenda_kmeans::TRefinement;
using test_support::Rows;
using test_support::SameModel;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct PruningOff {
    PruningOff() { kovenda_kmeans::SetPruning(false); }
    ~PruningOff() { kovenda_kmeans::SetPruning(true); }
};

using test_support::IsaGuard;
std::vector<TIsa> Available() { return test_support::AvailableIsas(); }

RModelStage Codebook(const Rows& centroids) {
    RModelStage m;
    m.Cls = static_cast<int>(centroids.size());
    m.Mean = centroids;
    return m;
}

// Rows `every` apart, from `first`: a starting codebook drawn from the data itself.
Rows Pick(const Rows& x, int count, std::size_t first = 0) {
    Rows c;
    const std::size_t every = x.size() / count;
    for (int j = 0; j < count; ++j) c.push_back(x[first + j * every]);
    return c;
}

// Overlapping Gaussian blobs, seeded.
Rows Blobs(int num, int dim, int blobs, double spread, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Rows centres(blobs, std::vector<double>(dim));
    for (auto& c : centres)
        for (auto& v : c) v = 4 * normal(rng);
    Rows x(num, std::vector<double>(dim));
    for (auto& r : x) {
        const auto& c = centres[rng() % blobs];
        for (int k = 0; k < dim; ++k) r[k] = c[k] + spread * normal(rng);
    }
    return x;
}

Rows Scaled(Rows x, double scale, double offset) {
    for (auto& r : x)
        for (auto& v : r) v = offset + scale * v;
    return x;
}

struct LoopCase {
    const char* name;
    std::function<Rows()> data;
    std::function<Rows(const Rows&)> start;  // the starting codebook
    int lbgClusters;                         // for LindeBuzoGray_N; 0: not run
    bool mustSkip;                           // the bounds must skip most evaluations here
};

std::ostream& operator<<(std::ostream& os, const LoopCase& c) { return os << c.name; }

const LoopCase kCases[] = {
    {"wine", [] { return test_support::Wine().features; }, [](const Rows& x) { return Pick(x, 6); }, 8, true},
    {"digits", [] { return test_support::Digits().features; }, [](const Rows& x) { return Pick(x, 10, 3); }, 10,
     true},
    {"overlapping blobs", [] { return Blobs(3000, 5, 12, 1.5, 1); }, [](const Rows& x) { return Pick(x, 16); }, 16,
     true},
    // Small integers on a grid with symmetric centroids: many rows at exactly equal distances.
    {"exact ties on a grid",
     [] {
         Rows x;
         for (int i = 0; i < 600; ++i) x.push_back({double(i % 7), double((i / 7) % 5)});
         return x;
     },
     [](const Rows&) { return Rows{{1, 1}, {5, 1}, {1, 3}, {5, 3}, {3, 2}, {3, 2}}; }, 4, true},
    // Rows one ulp apart on either side of the midpoint of two centroids.
    {"near-ties within one ulp",
     [] {
         Rows x;
         for (int i = 0; i < 400; ++i) {
             const int k = i % 41 - 20;
             const double side = (i / 41) % 2 ? 1.0 : -1.0;
             x.push_back({side * (1.0 + k * 0x1p-52), std::ldexp(double(i % 3), -60)});
         }
         return x;
     },
     [](const Rows&) { return Rows{{-1.0, 0.0}, {1.0, 0.0}, {0.0, 0x1p-40}}; }, 3, true},
    // A row equidistant from four centroids, many times, among scattered rows.
    {"equidistant from several centroids",
     [] {
         Rows x = Blobs(500, 2, 4, 0.7, 2);
         for (int i = 0; i < 500; i += 5) x[i] = {0.0, 0.0};
         return x;
     },
     [](const Rows&) { return Rows{{1, 0}, {0, 1}, {-1, 0}, {0, -1}}; }, 4, true},
    // Fewer than ten rows per centroid: clusters without members stay, with NaN centroids, and the
    // loop never settles (each NaN centroid adds 1e20 to the distance moved): all 200 steps run.
    {"NaN centroids, all 200 steps",
     [] { return Blobs(40, 3, 2, 1.0, 3); },
     [](const Rows& x) {
         Rows c = Pick(x, 3);
         c.push_back({1e6, 1e6, 1e6});
         c.push_back({-1e6, 0, 0});
         return c;
     },
     0, true},
    // Values near 1e154: squares of differences overflow, so the bounds cannot be trusted.
    {"values near 1e154",
     [] {
         Rows x;
         for (int i = 0; i < 300; ++i) x.push_back({(i % 3 - 1) * 1e154, (i % 2) * 0.7e154});
         return x;
     },
     [](const Rows&) { return Rows{{-1e154, 0}, {0, 0.7e154}, {1e154, 0}}; }, 0, false},
    {"large offset, small spread", [] { return Scaled(Blobs(2000, 4, 6, 1.0, 4), 1e-3, 1e8); },
     [](const Rows& x) { return Pick(x, 8); }, 8, true},
    {"tiny values, squares underflow", [] { return Scaled(Blobs(1500, 3, 5, 1.0, 5), 1e-160, 0.0); },
     [](const Rows& x) { return Pick(x, 6); }, 6, false},
    {"one dimension", [] { return Blobs(2000, 1, 7, 0.5, 6); }, [](const Rows& x) { return Pick(x, 9); }, 9, true},
    // Rows with NaN or infinite values take the previous row's cluster.
    {"non-finite rows",
     [] {
         Rows x = Blobs(1200, 3, 5, 1.0, 7);
         for (int i = 7; i < 1200; i += 97) x[i][i % 3] = (i / 97) % 2 ? kNaN : -kInf;
         return x;
     },
     [](const Rows& x) { return Pick(x, 5, 1); }, 5, false},
    // Rows whose distances straddle the 1e10 limit: those above it take the previous row's cluster.
    {"distances near the 1e10 limit",
     [] {
         Rows x;
         for (int i = 0; i < 500; ++i) {
             const double off = (i % 11 - 5) * 1e-6 * (i % 3 + 1);
             x.push_back({i % 4 == 0 ? 1e10 + off * 1e3 : (i % 2 ? 1.0 : -1.0) + off, 0.5 * (i % 5)});
         }
         x[0] = {0.5, 0.0};
         return x;
     },
     [](const Rows&) { return Rows{{-1.0, 1.0}, {1.0, 1.0}, {0.0, 0.0}}; }, 0, true},
    // Two equal centroids: the second never wins.
    {"duplicate centroids", [] { return Blobs(900, 2, 3, 1.0, 8); },
     [](const Rows& x) {
         Rows c = Pick(x, 3);
         c.insert(c.begin() + 1, c[0]);
         return c;
     },
     0, true},
};

class PrunedLoop : public ::testing::TestWithParam<LoopCase> {
protected:
    void SetUp() override {
        data = GetParam().data();
        if (data.empty()) GTEST_SKIP() << "data not readable";
    }
    Rows data;
};

// The two refinements from the same codebook, each fed its own last result, as K_MeanGeneral does.
TEST_P(PrunedLoop, EveryStepMatchesTheFullEvaluation) {
    const TMatrix X(data);
    for (const auto& [isa, threads] : test_support::IsasAndThreads()) {
        IsaGuard guard(isa);
        SCOPED_TRACE("isa " + std::to_string(int(isa)) + ", threads " + std::to_string(threads));
        TRefinement pruned(X, true), full(X, false);
        unsigned long long evaluated = 0, possible = 0;
        RModelStage model = Codebook(GetParam().start(data));
        for (int step = 1; step <= MAXITERRATION; ++step) {
            RModelStage a, b;
            std::string errA = "none", errB = "none";
            kovenda_kmeans::ResetCounts();
            try {
                test_support::ThreadsGuard parallel(threads);
                a = pruned.Step(model);
            } catch (const std::exception& e) {
                errA = e.what();
            }
            evaluated += kovenda_kmeans::Counts().Evaluated;
            possible += kovenda_kmeans::Counts().Possible;
            try {
                b = full.Step(model);
            } catch (const std::exception& e) {
                errB = e.what();
            }
            ASSERT_EQ(errA, errB) << "step " << step;
            if (errA != "none") break;
            ASSERT_TRUE(SameModel(a, b)) << "step " << step;
            model = std::move(a);
        }
        if (GetParam().mustSkip) EXPECT_LT(evaluated, possible / 2);
    }
}

// The public operations, with the pruning on (under 1, 2, 3 and all threads) and off (one thread).
TEST_P(PrunedLoop, KMeanAndLindeBuzoGrayMatchTheFullEvaluation) {
    const TMatrix X(data);
    const RModelStage start = Codebook(GetParam().start(data));
    TLindeBuzoGray q;
    auto run = [&](bool prune, int NCls, int threads) {
        std::unique_ptr<PruningOff> off(prune ? nullptr : new PruningOff);
        test_support::ThreadsGuard parallel(threads);
        ::testing::internal::CaptureStdout();
        RModelStage m;
        std::string err = "none";
        try {
            m = NCls ? q.LindeBuzoGray_N(X, NCls) : q.K_MeanGeneral(X, start);
        } catch (const std::exception& e) {
            err = e.what();
        }
        ::testing::internal::GetCapturedStdout();
        return std::make_pair(m, err);
    };
    std::vector<int> runs{0};  // 0: K_MeanGeneral from the case's codebook
    if (GetParam().lbgClusters) runs.push_back(GetParam().lbgClusters);
    for (int NCls : runs) {
        const auto full = run(false, NCls, 1);
        for (int threads : test_support::ThreadCounts()) {
            const auto pruned = run(true, NCls, threads);
            EXPECT_EQ(pruned.second, full.second) << "NCls " << NCls << ", threads " << threads;
            EXPECT_TRUE(SameModel(pruned.first, full.first)) << "NCls " << NCls << ", threads " << threads;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Data, PrunedLoop, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// A step from a model that is not the last one returned starts its bounds afresh.
TEST(Refinement, AForeignModelStartsTheBoundsAfresh) {
    const Rows x = Blobs(800, 3, 4, 1.0, 9);
    const TMatrix X(x);
    TRefinement pruned(X, true), full(X, false);
    const RModelStage first = Codebook(Pick(x, 4)), other = Codebook(Pick(x, 5, 7));
    RModelStage m = pruned.Step(first);
    for (int step = 0; step < 3; ++step) m = pruned.Step(m);
    EXPECT_TRUE(SameModel(pruned.Step(other), full.Step(other)));
}

}  // namespace
