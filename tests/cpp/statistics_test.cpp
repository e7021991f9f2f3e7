// The estimators' primitives: EM statistics and the M-step from them, k-means statistics and the
// distances to a codebook, each against EM_FromModel or a plain loop, on every instruction set.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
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
    // Row i belongs to group i % 3, whose offset is 0, 4 or 8 in the first two dimensions; row 5,
    // for instance, is centred on (8, 8). The third dimension does not separate the groups: it is
    // a sine of amplitude 2, raised by 1 on each eleventh row because the bool converts to 1.0.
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
    // The starting likelihood of -1000 serves only as the first "old" value: a first Fold of -5
    // gives a StopIt of 995, so the loop does not end merely because it has nothing to compare
    // with.
    double StopIt = 100.0, lh = -1000.0;
    int rcs = 0;
    do {
        // Fold belongs to `rms`, the model going into this step, not to `next`. The likelihood
        // therefore trails the M-step by one pass.
        const TEmStatistics s = gm.EMStatistics(X, rms);
        RModelStage next = TGaussianMixture::EMFromStatistics(s, X.Rows(), 0.0, false);
        // The M-step may return fewer components than it was given. Likelihoods across such a
        // change are not compared: StopIt goes back to 100 and `lh` keeps its older value for the
        // next comparison.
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

// ---------------------------------------------------------------- k-means steps with bounds

// `num` rows of `dim` values around `blobs` centres, some rows repeated.
Rows NoisyBlobs(int num, int dim, int blobs, unsigned seed) {
    // All draws come from this one generator, so their order is part of the data: adding or moving
    // a draw changes the rows that follow.
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> place(-10.0, 10.0);
    Rows centres(blobs, std::vector<double>(dim));
    for (auto& c : centres)
        for (double& v : c) v = place(gen);
    Rows rows;
    for (int i = 0; i < num; ++i) {
        // Rows 5, 22, 39 and so on copy rows 2, 11 and 19. Each pass appends exactly one row, so
        // rows.size() equals i here and rows[i / 2] already exists.
        if (i % 17 == 5) {
            rows.push_back(rows[i / 2]);
            continue;
        }
        std::vector<double> r = centres[gen() % blobs];
        for (double& v : r) v += noise(gen);
        rows.push_back(r);
    }
    return rows;
}

// The estimators' k-means from `centres`: each step's means, an empty cluster re-seeded at the
// farthest row not taken yet. Every step of TKMeansSteps (with bounds, and plain) must give the
// bits of KMeansStatistics; `jumpAt` moves centre 0 onto row 0 at that step (a re-seeding's jump).
// Returns the number of re-seedings.
int StepsMatchStatistics(const Rows& rows, Rows centres, int steps, int jumpAt = -1) {
    const TMatrix X(rows);
    // Both objects live through all the steps, so what the bounded one carries over from earlier
    // centres is tested as the centres move.
    TKMeansSteps pruned(X), plain(X, false);
    const std::size_t d = rows[0].size(), K = centres.size();
    int reseeded = 0;
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Computed afresh from the current centres, with nothing carried between steps. Asking for
        // K far rows gives a separate one to each empty cluster, as long as there are that many
        // rows.
        const TKMeansStatistics expected = KMeansStatistics(X, TMatrix(centres), K);
        for (TKMeansSteps* s : {&pruned, &plain}) {
            const TKMeansStatistics& got = s->Step(TMatrix(centres), K);
            EXPECT_EQ(got.Count, expected.Count);
            EXPECT_TRUE(SameVector(got.Sum, expected.Sum, "sums"));
            EXPECT_TRUE(SameVector(got.Square, expected.Square, "squares"));
            EXPECT_TRUE(SameBits(got.Inertia, expected.Inertia));
            EXPECT_EQ(got.FarRows, expected.FarRows);
            EXPECT_TRUE(SameVector(got.FarDistance, expected.FarDistance, "far distances"));
            // Stops at the first mismatch, before the centres move on. HasFailure covers the whole
            // running test, so an earlier failure also ends this call after its first comparison.
            if (::testing::Test::HasFailure()) return reseeded;
        }
        // Starts again at each step: the first empty cluster takes FarRows[0], the second
        // FarRows[1], and the modulo wraps round if the list is shorter.
        std::size_t far = 0;
        for (std::size_t c = 0; c < K; ++c) {
            // An empty cluster has no mean; without this branch the division below would be 0 / 0
            // and put NaN into the centre.
            if (expected.Count[c] == 0) {
                centres[c] = rows[expected.FarRows[far++ % expected.FarRows.size()]];
                ++reseeded;
                continue;
            }
            // The means come from `expected`, not from either tested object, so both are given
            // identical centres at the next step.
            for (std::size_t k = 0; k < d; ++k)
                centres[c][k] = expected.Sum[c * d + k] / static_cast<double>(expected.Count[c]);
        }
        // Applied after the means, so the step after `jumpAt` is the first to see the moved
        // centre. The default of -1 matches no step.
        if (step == jumpAt) centres[0] = rows[0];
    }
    // Equal results would also come from bounds that never skip anything. This check demands that
    // the bounded run evaluated strictly less than the plain one.
    EXPECT_LT(pruned.Counts().Evaluated, plain.Counts().Evaluated);
    return reseeded;
}

TEST(Statistics, KMeansStepsGiveTheBitsOfKMeansStatistics) {
    const Rows blobs = NoisyBlobs(3000, 4, 9, 3), wide = NoisyBlobs(2500, 39, 40, 5);
    for (const auto& [isa, threads] : test_support::IsasAndThreads()) {
        // Keeps one and two threads only, which limits the running time of the many steps below.
        if (threads > 2) continue;
        SCOPED_TRACE("isa " + std::to_string(int(isa)) + ", threads " + std::to_string(threads));
        test_support::IsaGuard guard(isa);
        test_support::ThreadsGuard parallel(threads);
        // Centres on rows 2 to 17, rows 2 and 5 equal: centre 5 gets no row and is re-seeded.
        EXPECT_GT(StepsMatchStatistics(blobs, Rows(blobs.begin() + 2, blobs.begin() + 18), 25), 0);
        // Centre 0 jumps onto row 0 after step 6, so steps 7 to 24 must recover from bounds built
        // up before a sudden move.
        StepsMatchStatistics(blobs, Rows(blobs.begin(), blobs.begin() + 12), 25, 6);
        StepsMatchStatistics(wide, Rows(wide.begin(), wide.begin() + 128), 12);
    }
}

TEST(Statistics, KMeansStepsOnTiesRowsWithoutAFiniteDistanceAndANewNumberOfCentres) {
    // The square of 1e200 overflows to infinity. One such row leads and the other follows an
    // ordinary row, while both 0.5 rows lie exactly between centres 0 and 1, and again between
    // 0.25 and 0.75.
    const Rows rows = {{1e200}, {0.0}, {1.0}, {1e200}, {0.5}, {2.0}, {0.5}, {3.0}};
    const TMatrix X(rows);
    // One object serves all the codebooks below, whose sizes run 2, 2, 3, 1, 2, so anything kept
    // from one call must not distort the next when the number of centres changes.
    TKMeansSteps steps(X);
    for (const Rows& centres : {Rows{{0.0}, {1.0}}, Rows{{0.25}, {0.75}}, Rows{{0.0}, {1.0}, {1.0}}, Rows{{3.0}},
                                Rows{{0.0}, {1.0}}}) {
        const TKMeansStatistics expected = KMeansStatistics(X, TMatrix(centres), 3);
        const TKMeansStatistics& got = steps.Step(TMatrix(centres), 3);
        EXPECT_EQ(got.Count, expected.Count);
        EXPECT_TRUE(SameVector(got.Sum, expected.Sum, "sums"));
        EXPECT_TRUE(SameBits(got.Inertia, expected.Inertia));
        EXPECT_EQ(got.FarRows, expected.FarRows);
        EXPECT_TRUE(SameVector(got.FarDistance, expected.FarDistance, "far distances"));
    }
    // Both refusals are asked of an object that has already done valid steps: first no centres at
    // all, then centres of two values against rows of one.
    EXPECT_THROW(steps.Step(TMatrix(), 1), std::invalid_argument);
    EXPECT_THROW(steps.Step(TMatrix(Rows{{1.0, 2.0}}), 1), std::invalid_argument);
}

}  // namespace

TEST(Statistics, EmOnOneBlockIsEmFromModel) {
    const TMatrix X(Groups());
    for (const auto isa : test_support::AvailableIsas()) {
        test_support::IsaGuard guard(isa);
        // The data has three groups, so 2 and 5 also cover too few and too many components.
        for (int n : {2, 3, 5}) {
            // Both sides start from the same model, so a difference can only arise in the EM loop
            // itself.
            const RModelStage start = TLindeBuzoGray().LindeBuzoGray_N(X, n);
            EXPECT_TRUE(SameModel(EmOnStatistics(X, start), TGaussianMixture().EM_FromModel(X, start, 0.0))) << n;
        }
    }
}

TEST(Statistics, EmStatisticsAreTheSumsOfThePosteriors) {
    const Rows rows = Groups();
    const TMatrix X(rows);
    TGaussianMixture gm;
    // The statistics, likelihoods and scores below are all taken from this one model; otherwise
    // exp(score - total) would not be the posterior the statistics used.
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
            // Scores and totals are logarithms: a score of -3 in a row whose total is -1 gives
            // exp(-2), a share of about 0.135.
            const double g = std::exp(scores[i][j] - each[i]);
            w[j] += g;
            for (int k = 0; k < 3; ++k) {
                sum[j * 3 + k] += rows[i][k] * g;
                // The parentheses matter because the comparison is by bits: (x * x) * g can round
                // differently from x * (x * g).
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
    // An empty matrix has no width of its own, so the size of the sums has to come from the model.
    EXPECT_EQ(none.Sum, std::vector<double>(model.Cls * 3, 0.0));
    EXPECT_EQ(none.LogSum, 0.0);
}

TEST(Statistics, KeepingEveryComponentLeavesNoneEmptyOrRemoved) {
    // Component 1 has no weight at all, component 0 is constant in dimension 1.
    TEmStatistics s;
    s.Cls = 2;
    s.Dim = 2;
    // Sum and Square are laid out component by component, Dim values each. Component 0 has means 8
    // / 4 = 2 and 12 / 4 = 3, and variances 20 / 4 - 4 = 1 and 36 / 4 - 9 = 0.
    s.Weight = {4.0, 0.0};
    s.Sum = {8.0, 12.0, 0.0, 0.0};
    s.Square = {20.0, 36.0, 0.0, 0.0};
    const RModelStage removed = TGaussianMixture::EMFromStatistics(s, 4, 0.0, false);
    // Without keeping, both components go: one for its zero weight, the other for its zero
    // variance in dimension 1.
    EXPECT_EQ(removed.Cls, 0);
    const RModelStage kept = TGaussianMixture::EMFromStatistics(s, 4, 1e-6, true);
    ASSERT_EQ(kept.Cls, 2);
    // The expected divisor is the weight plus ten epsilons, about 2.2e-15. That is more than the
    // spacing of doubles near 4, so leaving it out would change the bits; for component 1 it turns
    // 0 / 0 into 0.
    const double total = 4.0 + 10 * std::numeric_limits<double>::epsilon();
    EXPECT_TRUE(SameBits(kept.Mean[0][0], 8.0 / total));
    EXPECT_TRUE(SameBits(kept.lnGaussPrb[0], std::log(total / 4.0)));
    EXPECT_EQ(kept.Mean[1], (std::vector<double>{0.0, 0.0}));
    // Var holds the standard deviation, not the variance: 0 + 1e-6 is stored as its root, 1e-3.
    EXPECT_TRUE(SameBits(kept.Var[1][0], std::sqrt(1e-6)));
    for (const auto& row : kept.lnVar)
        for (double v : row) EXPECT_TRUE(std::isfinite(v));
}

TEST(Statistics, KeepingEveryComponentClampsTheVarianceThenAddsTheFloor) {
    // One component over its statistics; the variance its spread must square to.
    struct Case {
        const char* what;
        // `weight` also serves as the number of rows passed to the M-step, so it must be a whole
        // number.
        double weight, sum, square, reg;
        double variance;
    };
    // Ten rows of 1e8 + 0.1: rounding makes the computed variance negative, clamped to 0.
    double tenSum = 0.0, tenSquare = 0.0;
    // Adding one value at a time imitates row-by-row accumulation. The squares are near 1e16,
    // where neighbouring doubles are 2 apart, so a true variance of 0 can come out below zero.
    for (int i = 0; i < 10; ++i) {
        const double x = 1e8 + 0.1;
        tenSum += x;
        tenSquare += x * x;
    }
    const double tenTotal = 10.0 + 10 * std::numeric_limits<double>::epsilon();
    // Checks the premise of the first case: if rounding gave zero or more here, the clamp would
    // not be exercised.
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
        // Second case: 20 / 4 - (8 / 4)^2 = 1, plus 0.5 is 1.5, whereas a floor of 0.5 would have
        // left 1.
        const RModelStage m = TGaussianMixture::EMFromStatistics(s, static_cast<std::size_t>(c.weight), c.reg, true);
        ASSERT_EQ(m.Cls, 1) << c.what;
        const double sd = m.Var[0][0];
        // A relative tolerance, since squaring a rounded root and the tiny addition to the weight
        // both disturb the last bits.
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
            // Compares roots, not squares: two different squares can round to the same root, and
            // the strict test then keeps the lower index. Centre 3 therefore never displaces its
            // twin, centre 1.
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
    // Farthest first; stability keeps equally distant rows in index order.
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
        // The distances are roots, row after row with K values each: 300 rows by 4 centres make
        // 1200 entries.
        EXPECT_TRUE(SameVector(CentroidDistances(TMatrix(rows), TMatrix(centres)), distances, "distances"));
    }
}

// One input with its expected outcome: `nFar` is how many far rows to request, `count` the rows
// per centre and `far` the row indices, farthest first.
struct StatisticsCase {
    const char* name;
    Rows rows, centres;
    std::size_t nFar;
    std::vector<long long> count;
    std::vector<std::size_t> far;
};

TEST(Statistics, KMeansStatisticsOnTiesAndRowsWithoutAFiniteDistance) {
    const StatisticsCase cases[] = {
        // Rows 0 and 2 are equally far: the lower index first.
        {"far rows on equal distances", {{-1.0}, {0.0}, {1.0}}, {{0.0}}, 1, {3}, {0}},
        {"several far rows on equal distances", {{-1.0}, {1.0}, {1.0}, {-1.0}}, {{0.0}}, 4, {4}, {0, 1, 2, 3}},
        // 1e200 squared overflows: the row keeps the previous row's centre.
        {"no finite distance", {{0.0}, {1.0}, {1e200}}, {{0.0}, {1.0}}, 1, {1, 2}, {2}},
        // A leading row without a finite distance goes to centre 0, and the next one follows it.
        {"leading rows without a finite distance", {{1e200}, {1e200}, {1.0}}, {{0.0}, {1.0}}, 0, {2, 1}, {}},
    };
    for (const StatisticsCase& c : cases)
        for (const auto isa : test_support::AvailableIsas()) {
            test_support::IsaGuard guard(isa);
            // In the third case row 2 follows row 1 to centre 1, giving counts {1, 2}, and its
            // infinite distance also makes it the farthest row.
            const TKMeansStatistics s = KMeansStatistics(TMatrix(c.rows), TMatrix(c.centres), c.nFar);
            EXPECT_EQ(s.Count, c.count) << c.name;
            EXPECT_EQ(s.FarRows, c.far) << c.name;
        }
}

TEST(Statistics, KMeansStatisticsRefuseCentresThatDoNotFit) {
    const TMatrix X(Groups());
    EXPECT_THROW(KMeansStatistics(X, TMatrix(), 1), std::invalid_argument);
    EXPECT_THROW(KMeansStatistics(X, TMatrix(Rows{{1.0, 2.0}}), 1), std::invalid_argument);
    // The second centre is shorter than the first. The check accepts the exception whether it
    // comes from building the matrix or from the call.
    EXPECT_THROW(CentroidDistances(X, TMatrix(Rows{{1.0, 2.0, 3.0}, {1.0}})), std::invalid_argument);
    // No rows: empty clusters and nothing far.
    const TKMeansStatistics none = KMeansStatistics(TMatrix(), TMatrix(Rows{{1.0, 2.0}}), 3);
    // The braces make a vector with one entry of 0, not an empty one: there is still one count per
    // centre.
    EXPECT_EQ(none.Count, std::vector<long long>{0});
    EXPECT_TRUE(none.FarRows.empty());
}

