// The k-means loop that skips distance evaluations by its bounds, against the same loop evaluating
// every distance on one thread: each step, each field, bit for bit, on real and adversarial data, on
// every instruction set this processor runs, under 1, 2, 3 and all threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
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

using test_support::IsaGuard;

// Groups of centroids while it lives: from `from` centroids on, `perGroup` to a group.
struct GroupsGuard {
    kovenda_kmeans::TGroupOptions saved = kovenda_kmeans::GroupOptions();
    GroupsGuard(int from, int perGroup) { kovenda_kmeans::GroupOptions() = {from, perGroup}; }
    ~GroupsGuard() { kovenda_kmeans::GroupOptions() = saved; }
};
// The group settings every pruned-against-plain comparison runs under: as built, a group per
// centroid from 2 centroids on, and three to a group.
const std::pair<int, int> kGroupSettings[] = {{kovenda_kmeans::TGroupOptions().From, kovenda_kmeans::TGroupOptions().PerGroup}, {2, 1}, {2, 3}};
std::vector<TIsa> Available() { return test_support::AvailableIsas(); }

RModelStage Codebook(const Rows& centroids) {
    RModelStage m;
    m.Cls = static_cast<int>(centroids.size());
    m.Mean = centroids;
    return m;
}

const kovenda_kmeans::TRule kStepRule{1e10, kovenda_kmeans::TLeading::Refuse};

// A refinement of X started from the codebook's centroids.
std::unique_ptr<TRefinement> Started(const TMatrix& X, bool prune, const RModelStage& m) {
    std::unique_ptr<TRefinement> r(new TRefinement(X, kStepRule, prune));
    std::vector<const double*> at;
    for (const auto& c : m.Mean) at.push_back(c.data());
    r->Start(at.data(), m.Cls);
    return r;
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

// 1-D rows from a squared exponential law, in increasing order.
Rows SortedSkewed(int num, unsigned seed) {
    std::mt19937 rng(seed);
    std::exponential_distribution<double> e(1.0);
    std::vector<double> v(num);
    for (auto& x : v) x = e(rng) * e(rng);
    std::sort(v.begin(), v.end());
    Rows x;
    for (double d : v) x.push_back({d});
    return x;
}

// Drawn from `seed`: between 600 and 3000 sorted 1-D rows around 0, 5 and 10 (a draw that gives
// one dimension and three groups), and a starting codebook of rows.
std::pair<Rows, Rows> SortedGroups(unsigned seed) {
    std::mt19937 rng(seed);
    const int n = 600 + rng() % 2400, K = 2 + rng() % 5;
    rng();
    rng();
    std::normal_distribution<double> g;
    std::vector<double> v(n);
    for (auto& x : v) x = g(rng) + 5 * (rng() % 3);
    std::sort(v.begin(), v.end());
    Rows x, start;
    for (double d : v) x.push_back({d});
    for (int j = 0; j < K; ++j) start.push_back(x[rng() % n]);
    return {x, start};
}

// Every value rounded to a multiple of `step`.
Rows Snapped(Rows x, double step) {
    for (auto& r : x)
        for (auto& v : r) v = std::round(v / step) * step;
    return x;
}

Rows Scaled(Rows x, double scale, double offset) {
    for (auto& r : x)
        for (auto& v : r) v = offset + scale * v;
    return x;
}

struct LoopCase {
    std::string name;
    std::function<Rows()> data;
    std::function<Rows(const Rows&)> start;  // the starting codebook
    int lbgClusters;                         // for LindeBuzoGray_N; 0: not run
    bool mustSkip;                           // the bounds must skip most evaluations here
};

std::ostream& operator<<(std::ostream& os, const LoopCase& c) { return os << c.name; }

// "random mixtures, seed N": 1 to 3 dimensions, 2 to 7 blobs of uneven weights and spreads with
// Gaussian or heavy-tailed (Student t, 2 degrees) noise, 600 to 3,600 rows, sorted two times in
// three; a starting codebook of 2 to 10 rows, about a quarter of them moved off the data.
std::pair<Rows, Rows> RandomMixture(unsigned seed) {
    std::mt19937 rng(seed);
    const int dim = 1 + rng() % 3, blobs = 2 + rng() % 6, n = 600 + rng() % 3001, K = 2 + rng() % 9;
    const bool heavy = rng() % 2, sorted = rng() % 3 != 0;
    std::normal_distribution<double> g;
    std::student_t_distribution<double> t(2.0);
    std::uniform_real_distribution<double> u;
    std::vector<double> weight(blobs), spread(blobs);
    Rows centre(blobs, std::vector<double>(dim));
    for (int b = 0; b < blobs; ++b) {
        weight[b] = 0.05 + u(rng);
        spread[b] = 0.1 + 2 * u(rng);
        for (auto& v : centre[b]) v = 10 * g(rng);
    }
    std::discrete_distribution<int> pick(weight.begin(), weight.end());
    Rows x(n, std::vector<double>(dim));
    for (auto& r : x) {
        const int b = pick(rng);
        for (int k = 0; k < dim; ++k) r[k] = centre[b][k] + spread[b] * (heavy ? t(rng) : g(rng));
    }
    if (sorted) std::sort(x.begin(), x.end());
    Rows start;
    for (int j = 0; j < K; ++j) {
        start.push_back(x[rng() % n]);
        if (rng() % 4 == 0)
            for (auto& v : start.back()) v += (rng() % 2 ? 1 : -1) * (40 + 40 * u(rng));
    }
    return {x, start};
}

// The seeds of the random mixtures in the table: 708 fails when a quiet block's catch-up outside an
// epoch leaves out this step's movement of the row's own centroid; 259 and 1985 when the rows of a
// dropped cluster mark nothing changed on the carry; 401 when a quiet block's catch-up outside an
// epoch leaves out this step's largest movement of the other centroids.
const unsigned kMixtureSeeds[] = {259, 401, 708, 1985};

std::vector<LoopCase> AllCases();
const std::vector<LoopCase> kCases = AllCases();

std::vector<LoopCase> AllCases() {
    std::vector<LoopCase> cases = {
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
    // Near 1e-162 every square underflows to 0 or to the least subnormal: distinct points are at
    // computed distance 0. Centroid 0 starts two units from the rows at 0 (a nonzero distance) and
    // moves to 1.5 units, at computed distance 0 from them, by a computed distance of 0: the rows
    // at 0 now tie and join centroid 0, which only an absolute margin above these distances sees.
    {"squares underflow to zero near 1e-162",
     [] {
         const double q = 1e-162;
         Rows x(10, std::vector<double>{0.0});
         x.push_back({2 * q});
         x.push_back({q});
         return x;
     },
     [](const Rows&) { return Rows{{2e-162}, {0.0}}; }, 0, false},
    // Squares that overflow beside small values, U = 1e154. The rows at 0 see centroid 0 at 1.4 U,
    // whose square overflows, so their lower bound is the cap, not infinity. Rows that match no
    // centroid exactly are farther than 1e10 from all and take the previous row's cluster, which
    // steers the means: centroid 0 moves -1.4 U -> R -> 0 by finite steps, and in the third step
    // the rows at 0 tie between centroids 0 and 1 and join centroid 0.
    {"squares overflow beside small values",
     [] {
         const double U = 1e154, b0 = -1.4 * U, y = -0.35 * U, W = -1.5 * U;
         const double R = ((b0 + y) + y) / 3;  // centroid 0 after the first step
         Rows x(10, std::vector<double>{0.0});
         for (double v : {R, -R, W, b0, y, y}) x.push_back({v});
         return x;
     },
     [](const Rows&) { return Rows{{-1.4e154}, {0.0}, {-1.5e154}}; }, 0, false},
    // More centroids than the centroid-to-centroid bounds are kept for.
    {"260 centroids", [] { return Blobs(2000, 3, 30, 1.0, 12); }, [](const Rows& x) { return Pick(x, 260); }, 0,
     false},
    // Enough rows for a thread's task to hold several blocks of rows under 1, 2 and 3 threads.
    {"rows split across threads", [] { return Blobs(8 * 3 * 256 + 900, 4, 10, 1.2, 13); },
     [](const Rows& x) { return Pick(x, 12); }, 12, true},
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
    // Rows in increasing order, from a skewed law: the blocks inside a cluster stay quiet for many
    // steps while the centroids creep on, and are read again (their bounds catching up on the drift)
    // when a boundary comes near. LindeBuzoGray_N splits next to those boundaries.
    {"sorted rows, slow drift",
     [] { return SortedSkewed(12000, 21); }, [](const Rows&) { return Rows{{0.05}, {0.1}, {0.2}, {30.0}}; }, 8, true},
    // The same in three dimensions, blocks of rows near each other.
    {"sorted blobs, slow drift",
     [] {
         Rows x = Blobs(9000, 3, 6, 1.3, 22);
         std::sort(x.begin(), x.end());
         return x;
     },
     [](const Rows& x) { return Pick(x, 7); }, 7, true},
    // Sorted rows of three groups, two centroids: a block stays quiet only while the summed drift,
    // counted twice (the own centroid may come away as far as another comes nearer), is below its
    // margin; counted once, a row here keeps a centroid it has left.
    {"sorted groups, twice the drift", [] { return SortedGroups(24).first; },
     [](const Rows&) { return SortedGroups(24).second; }, 0, true},
    // Sorted rows of two groups and a last row with a NaN value, which joins the previous row's
    // cluster and makes its mean NaN: the rows of that cluster, quiet until then, must leave it.
    {"a NaN row turns a centroid NaN",
     [] {
         Rows x;
         for (int i = 0; i < 3000; ++i) x.push_back({i < 1500 ? i * 1e-3 : 10.0 + i * 1e-3});
         x.push_back({kNaN});
         return x;
     },
     [](const Rows&) { return Rows{{0.75}, {12.25}}; }, 0, false},
    // Two equal centroids: the second never wins.
    {"duplicate centroids", [] { return Blobs(900, 2, 3, 1.0, 8); },
     [](const Rows& x) {
         Rows c = Pick(x, 3);
         c.insert(c.begin() + 1, c[0]);
         return c;
     },
     0, true},
    // A quiet block passes its last row's cluster on: the next row, beyond the limit from every
    // centroid, joins it.
    {"a quiet block, then a row beyond the limit",
     [] {
         Rows x;
         for (int i = 0; i < 256; ++i) x.push_back({i * 1e-3});
         x.push_back({5e10});
         for (const auto& r : Scaled(SortedSkewed(3000, 21), 1.0, 2e9)) x.push_back(r);
         return x;
     },
     [](const Rows&) { return Rows{{0.0}, {2e9 + 0.05}, {2e9 + 3}}; }, 0, false},
    // A row beyond the step's limit and within the list limit, in a block of its own cluster's rows:
    // the pass under the list rule puts it elsewhere, and the step after it must read its block again.
    {"beyond the step limit, within the list limit",
     [] {
         Rows x;
         for (int i = 0; i < 255; ++i) x.push_back({i * 1e-3});
         x.push_back({5e10});
         for (int i = 0; i < 300; ++i) x.push_back({2e10 + i * 1e-3});
         return x;
     },
     [](const Rows&) { return Rows{{0.0}, {2e10}}; }, 0, false},
    // Many centroids, where the groups are on as built: values on a grid of halves (exact ties),
    // duplicate centroids, and a split codebook grown by LindeBuzoGray_N.
    {"128 centroids, grid values and duplicates",
     [] { return Snapped(Blobs(4000, 3, 40, 1.0, 31), 0.5); },
     [](const Rows& x) {
         Rows c = Pick(x, 124);
         for (int j = 0; j < 4; ++j) c.insert(c.begin() + 10 * j + 5, c[10 * j]);
         return c;
     },
     128, true},
    // NaN and huge rows among many centroids, one centroid NaN and one far out.
    {"256 centroids, NaN and huge values",
     [] {
         Rows x = Blobs(6000, 4, 60, 1.0, 32);
         for (int i = 11; i < 6000; i += 601) x[i][i % 4] = kNaN;
         for (int i = 17; i < 6000; i += 997) x[i][0] = 1e150;
         return x;
     },
     [](const Rows& x) {
         Rows c = Pick(x, 256, 3);
         c[7][1] = kNaN;
         c[100][0] = 1e9;
         return c;
     },
     0, false},
    // Ties within an ulp among 512 centroids: a fine grid in two dimensions, rows nudged by an ulp.
    {"512 centroids, ties within an ulp",
     [] {
         Rows x = Snapped(Blobs(6000, 2, 100, 0.8, 33), 0.125);
         for (std::size_t i = 0; i < x.size(); i += 3) x[i][i % 2] = std::nextafter(x[i][i % 2], 1e9);
         return x;
     },
     [](const Rows& x) { return Pick(x, 512, 1); }, 0, true},
    };
    for (unsigned seed : kMixtureSeeds)
        cases.push_back({"random mixtures, seed " + std::to_string(seed),
                         [seed] { return RandomMixture(seed).first; },
                         [seed](const Rows&) { return RandomMixture(seed).second; }, int(2 + seed % 9), false});
    return cases;
}

class PrunedLoop : public ::testing::TestWithParam<LoopCase> {
protected:
    void SetUp() override {
        data = GetParam().data();
        if (data.empty()) GTEST_SKIP() << "data not readable";
    }
    Rows data;
};

// The two refinements from the same codebook, each going on from its own last result, as
// K_MeanGeneral does.
TEST_P(PrunedLoop, EveryStepMatchesTheFullEvaluation) {
    const TMatrix X(data);
    for (const auto& [from, perGroup] : kGroupSettings)
    for (const auto& [isa, threads] : test_support::IsasAndThreads()) {
        GroupsGuard groups(from, perGroup);
        IsaGuard guard(isa);
        SCOPED_TRACE("groups from " + std::to_string(from) + ", " + std::to_string(perGroup) + " to a group, isa " +
                     std::to_string(int(isa)) + ", threads " + std::to_string(threads));
        const RModelStage start = Codebook(GetParam().start(data));
        auto pruned = Started(X, true, start), full = Started(X, false, start);
        for (int step = 1; step <= MAXITERRATION; ++step) {
            RModelStage a, b;
            std::string errA = "none", errB = "none";
            try {
                test_support::ThreadsGuard parallel(threads);
                a = ToModel(pruned->Step(), X.Dim());
            } catch (const std::exception& e) {
                errA = e.what();
            }
            try {
                b = ToModel(full->Step(), X.Dim());
            } catch (const std::exception& e) {
                errB = e.what();
            }
            ASSERT_EQ(errA, errB) << "step " << step;
            if (errA != "none") break;
            ASSERT_TRUE(SameModel(a, b)) << "step " << step;
        }
        if (GetParam().mustSkip) EXPECT_LT(pruned->Counts().Evaluated, pruned->Counts().Possible / 2);
    }
}

// The public operations, with the pruning on (under 1, 2, 3 and all threads) and off (one thread).
TEST_P(PrunedLoop, KMeanAndLindeBuzoGrayMatchTheFullEvaluation) {
    const TMatrix X(data);
    const RModelStage start = Codebook(GetParam().start(data));
    auto run = [&](bool prune, int NCls, int threads) {
        TLindeBuzoGray q;
        q.KMeansOptions.Plain = !prune;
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
        for (const auto& [from, perGroup] : kGroupSettings)
            for (int threads : test_support::ThreadCounts()) {
                GroupsGuard groups(from, perGroup);
                const auto pruned = run(true, NCls, threads);
                const std::string where = "NCls " + std::to_string(NCls) + ", threads " + std::to_string(threads) +
                                          ", groups from " + std::to_string(from) + ", " + std::to_string(perGroup);
                EXPECT_EQ(pruned.second, full.second) << where;
                EXPECT_TRUE(SameModel(pruned.first, full.first)) << where;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Data, PrunedLoop, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

// A refinement started again from another model starts its bounds afresh: its first step evaluates
// every distance, also when the model has as many centroids as the last one.
TEST(Refinement, AForeignModelStartsTheBoundsAfresh) {
    const Rows x = Blobs(800, 3, 4, 1.0, 9);
    const TMatrix X(x);
    for (int size : {5, 4}) {
        const RModelStage first = Codebook(Pick(x, 4)), other = Codebook(Pick(x, size, 7));
        auto pruned = Started(X, true, first);
        for (int step = 0; step < 4; ++step) pruned->Step();
        std::vector<const double*> at;
        for (const auto& c : other.Mean) at.push_back(c.data());
        pruned->Start(at.data(), other.Cls);
        const kovenda_kmeans::TCounts before = pruned->Counts();
        const RModelStage got = ToModel(pruned->Step(), X.Dim());
        const kovenda_kmeans::TCounts& after = pruned->Counts();
        EXPECT_EQ(after.Evaluated - before.Evaluated, after.Possible - before.Possible) << size << " centroids";
        EXPECT_TRUE(SameModel(got, ToModel(Started(X, false, other)->Step(), X.Dim()))) << size << " centroids";
    }
}

// The widest-spread search's pass (every row under the list rule, bounds carried on) and then more
// steps, with a split between or not, as LindeBuzoGray_N runs them: pruned against plain, on data
// with quiet blocks and with rows between the two limits.
TEST(Refinement, SumsUnderAnotherRuleAndSplitsCarryTheBoundsOn) {
    const kovenda_kmeans::TRule listRule{1e20, kovenda_kmeans::TLeading::Skip};
    for (const LoopCase& c : kCases) {
        const std::string name = c.name;
        if (name != "distances near the 1e10 limit" && name != "sorted blobs, slow drift" && name != "wine" &&
            name != "beyond the step limit, within the list limit" && name != "256 centroids, NaN and huge values")
            continue;
        const Rows x = c.data();
        if (x.empty()) continue;
        const TMatrix X(x);
        const RModelStage start = Codebook(c.start(x));
        for (bool split : {false, true}) {
            SCOPED_TRACE(name + (split ? ", split" : ", no split"));
            auto pruned = Started(X, true, start), plain = Started(X, false, start);
            for (int step = 0; step < 3; ++step) ASSERT_TRUE(SameModel(ToModel(pruned->Step(), X.Dim()), ToModel(plain->Step(), X.Dim())));
            pruned->SumUnder(listRule);
            plain->SumUnder(listRule);
            const int K = pruned->Result().Cls;
            for (int j = 0; j < K; ++j) {
                ASSERT_EQ(pruned->Count()[j], plain->Count()[j]) << "cluster " << j;
                for (std::size_t k = 0; k < X.Dim(); ++k) {
                    ASSERT_TRUE(test_support::SameBits(pruned->Sum(j)[k], plain->Sum(j)[k])) << "cluster " << j;
                    ASSERT_TRUE(test_support::SameBits(pruned->Square(j)[k], plain->Square(j)[k])) << "cluster " << j;
                }
            }
            if (split) {
                // Centroid 0 split along dimension 0 by a hundredth of its value, as a split moves it.
                std::vector<double> up(pruned->Result().Mean.begin(), pruned->Result().Mean.begin() + X.Dim()),
                    down = up;
                up[0] += 0.01 * std::fabs(up[0]) + 1e-3;
                down[0] -= 0.01 * std::fabs(down[0]) + 1e-3;
                pruned->Split(0, up.data(), down.data());
                plain->Split(0, up.data(), down.data());
            }
            for (int step = 0; step < 6; ++step) {
                std::string errA = "none", errB = "none";
                RModelStage a, b;
                try {
                    a = ToModel(pruned->Step(), X.Dim());
                } catch (const std::exception& e) {
                    errA = e.what();
                }
                try {
                    b = ToModel(plain->Step(), X.Dim());
                } catch (const std::exception& e) {
                    errB = e.what();
                }
                ASSERT_EQ(errA, errB) << "step " << step;
                if (errA != "none") break;
                ASSERT_TRUE(SameModel(a, b)) << "step " << step;
            }
        }
    }
}

// Leading rows with no centroid below the list limit join no cluster; once a centroid moves within
// reach of the first of them, the rows after it (still out of reach) join its cluster.
TEST(Refinement, LeadingRowsJoinTheClusterOfARowBeforeThem) {
    const kovenda_kmeans::TRule listRule{1e20, kovenda_kmeans::TLeading::Skip};
    Rows x{{2e20}};
    for (int i = 0; i < 8; ++i) x.push_back({5e20});
    for (int i = 0; i < 64; ++i) x.push_back({0.1 * i});
    const TMatrix X(x);
    const RModelStage start = Codebook({{0.0}, {1.0}});
    const double* at[] = {start.Mean[0].data(), start.Mean[1].data()};
    auto pruned = std::make_unique<TRefinement>(X, listRule, true), plain = std::make_unique<TRefinement>(X, listRule, false);
    pruned->Start(at, 2);
    plain->Start(at, 2);
    pruned->SumUnder(listRule);
    plain->SumUnder(listRule);
    ASSERT_EQ(pruned->Labels()[1], -1);
    const double far[] = {1.5e20};
    const double* moved[] = {start.Mean[0].data(), far};
    pruned->MoveTo(moved);
    plain->MoveTo(moved);
    pruned->SumUnder(listRule);
    plain->SumUnder(listRule);
    EXPECT_EQ(plain->Labels()[1], 1);
    EXPECT_EQ(pruned->Labels(), plain->Labels());
    EXPECT_EQ(pruned->Count()[1], plain->Count()[1]);
}

// A split's copies start as clusters without rows or sums, in places that held another cluster's
// sums: a cluster dropped from 4 leaves the sums of the last one behind, and the copies of the split
// after it (5 clusters over 45 rows keep even empty ones) must not take them up.
TEST(Refinement, ASplitsCopiesStartWithoutSums) {
    Rows x;
    for (int g = 0; g < 3; ++g)
        for (int i = 0; i < 15; ++i) x.push_back({100.0 * g + 0.1 * i});
    const TMatrix X(x);
    const RModelStage start = Codebook({{1.0}, {1e5}, {101.0}, {201.0}});
    auto pruned = Started(X, true, start), plain = Started(X, false, start);
    for (int step = 0; step < 2; ++step)
        ASSERT_TRUE(SameModel(ToModel(pruned->Step(), 1), ToModel(plain->Step(), 1))) << "step " << step;
    ASSERT_EQ(pruned->Result().Cls, 3);
    const double up = 5e4, down = 6e4;
    pruned->Split(0, &up, &down);
    plain->Split(0, &up, &down);
    const RModelStage got = ToModel(pruned->Step(), 1), want = ToModel(plain->Step(), 1);
    ASSERT_EQ(want.Cls, 5);
    EXPECT_TRUE(std::isnan(want.Mean[3][0]));
    EXPECT_TRUE(SameModel(got, want));
}

// Blocks left quiet through the last steps, then a split whose copy lands among their rows: the
// rows' lower bounds alone would prove their own centroid, and only the split's movement, added in
// the catch-up, sends the rows nearer the copy to it.
TEST(Refinement, AQuietBlockCatchesUpOnASplitsMovement) {
    Rows x;
    for (int i = 0; i < 1024; ++i) x.push_back({i * 1e-4});
    for (int i = 0; i < 1024; ++i) x.push_back({100 + i * 1e-4});
    const TMatrix X(x);
    const RModelStage start = Codebook({{0.05}, {100.05}});
    for (const auto& [isa, threads] : test_support::IsasAndThreads()) {
        IsaGuard guard(isa);
        test_support::ThreadsGuard parallel(threads);
        SCOPED_TRACE("isa " + std::to_string(int(isa)) + ", threads " + std::to_string(threads));
        auto pruned = Started(X, true, start), plain = Started(X, false, start);
        for (int step = 0; step < 4; ++step) {
            const kovenda_kmeans::TCounts before = pruned->Counts();
            ASSERT_TRUE(SameModel(ToModel(pruned->Step(), 1), ToModel(plain->Step(), 1))) << "step " << step;
            if (step == 3) ASSERT_EQ(pruned->Counts().RowsRead, before.RowsRead) << "the last step reads no row";
        }
        const double up = 100.08, down = 0.03;
        pruned->Split(1, &up, &down);
        plain->Split(1, &up, &down);
        const RModelStage got = ToModel(pruned->Step(), 1), want = ToModel(plain->Step(), 1);
        ASSERT_EQ(want.Cls, 4);
        ASSERT_TRUE(SameModel(got, want));
    }
}

// Outward rounding moves every positive value, from the least normal number to the largest.
TEST(Refinement, OutwardRoundingMovesEveryValue) {
    for (double v : {0x1p-1022, 1e-150, 0.1, 1.0, 1.5, 3.0, 1e150, std::numeric_limits<double>::max()}) {
        EXPECT_GT(kovenda_kmeans::Up(v), v) << v;
        EXPECT_LT(kovenda_kmeans::Down(v), v) << v;
    }
    EXPECT_EQ(kovenda_kmeans::Down(-1.0), 0.0);
}

// FloatDown gives the largest float not above its value: its rounding to a float, or the next float
// down from there when that rounded up.
TEST(Refinement, FloatDownIsTheLargestFloatNotAbove) {
    const double fmax = std::numeric_limits<float>::max(), inf = std::numeric_limits<double>::infinity();
    const double values[] = {0.0, 0x1p-160, 0x1p-149, 0x1.8p-149, 0x1p-126, 1e-30, 0.1, 1.0, 1.0 + 0x1p-30,
                             1.0 - 0x1p-60, 1.0 / 3.0, 2.5, 1e30, fmax, fmax * (1 + 0x1p-30), 1e300, inf};
    for (const double v : values) {
        float want = static_cast<float>(v);
        if (static_cast<double>(want) > v) want = std::nextafter(want, -std::numeric_limits<float>::infinity());
        EXPECT_EQ(kovenda_kmeans::FloatDown(v), want) << v;
        EXPECT_LE(static_cast<double>(kovenda_kmeans::FloatDown(v)), v) << v;
    }
}

// A block's gap never exceeds the real margin of any of its rows: the margins' arithmetic rounds, and
// with a slack of one rounding (2^-53) it would, by up to a few ulps. Rows with margins of a few ulps, against margins
// worked out in binary128 (products of doubles exact there).
TEST(Refinement, BlockGapStaysBelowTheRealMargin) {
    const double testLo = 1 - 0x1p-40, testHi = 1 + 0x1p-40, limit = 1e10;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(1.0, 2.0);
    int above = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        double upper[4], lower[4];
        const int own[4] = {0, 1, 2, 3};
        __float128 least = 1e300;
        for (int r = 0; r < 4; ++r) {
            upper[r] = unit(rng) * (r + 1);
            lower[r] = upper[r] * (testHi / testLo) * (1 + double(1 + rng() % 64) * 0x1p-52);
            const __float128 margin = (__float128)lower[r] * testLo - ((__float128)upper[r] * testHi + 3e-150);
            least = margin < least ? margin : least;
        }
        const double gap = kovenda_kmeans::BlockGap(upper, lower, own, 4, testLo, testHi, limit);
        ASSERT_TRUE(gap < 0 || (__float128)gap <= least) << "trial " << trial;
        const double smaller =
            kovenda_kmeans::BlockGap(upper, lower, own, 4, testLo, testHi, limit, kovenda_kmeans::kGapSlack / 8);
        above += smaller > 0 && (__float128)smaller > least;
    }
    EXPECT_GT(above, 0);  // a slack of one rounding is not enough
    // A row without an own centroid, or a margin not above 0, and the block is never quiet.
    double upper[2] = {1.0, 1.0}, lower[2] = {3.0, 3.0};
    const int none[2] = {0, -1};
    EXPECT_EQ(kovenda_kmeans::BlockGap(upper, lower, none, 2, testLo, testHi, limit), -kInf);
    const int own[2] = {0, 1};
    EXPECT_GT(kovenda_kmeans::BlockGap(upper, lower, own, 2, testLo, testHi, limit), 1.9);
    lower[1] = 1.0;
    EXPECT_EQ(kovenda_kmeans::BlockGap(upper, lower, own, 2, testLo, testHi, limit), -kInf);
    // The limit is a margin too: a row just below it leaves almost none.
    upper[1] = 9.9999e9;
    lower[1] = 1e12;
    EXPECT_LT(kovenda_kmeans::BlockGap(upper, lower, own, 2, testLo, testHi, limit), 1e6);
}

// Hamerly's test, case by case, with round constants that make exact ties possible.
struct BoundCase {
    const char* name;
    kovenda_kernels::TBoundTest t;
    double upper, lower, move, others, nearOther, nearMoved;
    double wantUpper, wantLower;
    bool proven;
};

const kovenda_kernels::TBoundTest kPlain{1.0, 1.0, 1.0, 1.0, 0.0, 10.0};
const BoundCase kBoundCases[] = {
    {"exact tie is not proven", kPlain, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 1.0, false},
    {"a hair above the tie", kPlain, 1.0, 1.0 + 0x1p-52, 0.0, 0.0, 0.0, 0.0, 1.0, 1.0 + 0x1p-52, true},
    {"drift keeps the lower bound above", kPlain, 1.0, 2.0, 0.5, 0.4, 0.0, 0.0, 1.5, 1.6, true},
    {"drift takes the lower bound below", kPlain, 1.0, 2.0, 0.5, 0.6, 0.0, 0.0, 1.5, 1.4, false},
    {"lower bound stops at 0", kPlain, 1.0, 1.0, 0.0, 5.0, 0.0, 0.0, 1.0, 0.0, false},
    {"near test uses the moved upper bound", kPlain, 1.0, 0.0, 1.0, 0.0, 3.5, 0.0, 2.0, 0.0, false},
    {"near test proves past the moved upper bound", kPlain, 1.0, 0.0, 1.0, 0.0, 4.5, 0.0, 2.0, 0.0, true},
    // Only centroids far from the own one moved: the others keep the lower bound, these are at least
    // nearMoved - U away (U = 1.5 after the own centroid's movement).
    {"far movements keep the lower bound", kPlain, 1.0, 2.0, 0.5, 5.0, 0.0, 10.0, 1.5, 2.0, true},
    {"a near movement takes it down to nearMoved - U", kPlain, 1.0, 2.0, 0.5, 5.0, 0.0, 3.25, 1.5, 1.75, true},
    {"one nearer still: not proven", kPlain, 1.0, 2.0, 0.5, 5.0, 0.0, 2.75, 1.5, 1.25, false},
    {"the largest movement may still do better", kPlain, 1.0, 2.0, 0.5, 0.25, 0.0, 2.75, 1.5, 1.75, true},
    {"below the limit", kPlain, 9.5, 100.0, 0.0, 0.0, 0.0, 0.0, 9.5, 100.0, true},
    {"at the limit", kPlain, 10.0, 100.0, 0.0, 0.0, 0.0, 0.0, 10.0, 100.0, false},
    // Each constant in its place: U = (1 + 1) * 2 = 4, L = (200 - 0) / 2 = 100, 100 / 4 > 4 * 4 + 1 < 100.
    {"constants in their places", {2.0, 0.5, 0.25, 4.0, 1.0, 100.0}, 1.0, 200.0, 1.0, 0.0, 0.0, 0.0, 4.0, 100.0, true},
    {"margin decides", {2.0, 0.5, 0.25, 4.0, 10.0, 100.0}, 1.0, 200.0, 1.0, 0.0, 0.0, 0.0, 4.0, 100.0, false},
    // nearMoved rounded down like the rest: L = max((200 - 300) / 2, 0) = 0, min(200, (9 - 4) / 2) = 2.5.
    {"nearMoved in its place", {2.0, 0.5, 0.25, 4.0, 1.0, 100.0}, 1.0, 200.0, 1.0, 300.0, 0.0, 9.0, 4.0, 2.5, false},
};

// The cases side by side: each call takes the cases of one set of constants, a row each, cycled over
// blocks of several lengths and from two starts, every row with its case's table entry, so that a row
// reading another lane's terms or another field fails.
TEST(BoundTests, TableOnEveryInstructionSet) {
    const int cases = static_cast<int>(std::size(kBoundCases));
    std::vector<kovenda_kernels::TBoundTerms> terms;
    for (const BoundCase& c : kBoundCases) terms.push_back({c.move, c.others, c.nearOther, c.nearMoved});
    for (int first = 0; first < cases; ++first) {
        std::vector<int> same;  // the cases with the constants of case `first`, when it is their first
        for (int k = 0; k < cases; ++k)
            if (std::memcmp(&kBoundCases[k].t, &kBoundCases[first].t, sizeof(kovenda_kernels::TBoundTest)) == 0)
                same.push_back(k);
        if (same[0] != first) continue;
        for (TIsa isa : Available())
            for (int n : {1, 8, 11, 37})
                for (int start : {0, 1}) {
                    IsaGuard guard(isa);
                    std::vector<int> index(n);
                    std::vector<double> upper(n), lower(n);
                    for (int r = 0; r < n; ++r) {
                        index[r] = same[(r + start) % same.size()];
                        upper[r] = kBoundCases[index[r]].upper;
                        lower[r] = kBoundCases[index[r]].lower;
                    }
                    std::vector<char> proven(n, 2);
                    kovenda_kernels::BoundTests(kBoundCases[first].t, upper.data(), lower.data(), index.data(),
                                                terms.data(), n, proven.data());
                    for (int r = 0; r < n; ++r) {
                        const BoundCase& c = kBoundCases[index[r]];
                        SCOPED_TRACE(std::string(c.name) + ", isa " + std::to_string(int(isa)) + ", n " +
                                     std::to_string(n) + ", row " + std::to_string(r));
                        EXPECT_TRUE(test_support::SameBits(upper[r], c.wantUpper));
                        EXPECT_TRUE(test_support::SameBits(lower[r], c.wantLower));
                        EXPECT_EQ(proven[r], c.proven ? 1 : 0);
                    }
                }
    }
}

}  // namespace
