// Every vectorised kernel, on every instruction set this processor runs, against the plain loop it
// replaces: the results must agree bit for bit, on data with ties, NaN, infinities and -0.0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "Kernels.h"
#include "support.h"

namespace {

using kovenda_kernels::TIsa;
using Rows = std::vector<std::vector<double>>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Comparing the bytes tells -0.0 from 0.0, which == calls equal, and lets a NaN match a NaN of the
// same bits, which == never does.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using test_support::IsaGuard;
std::vector<TIsa> Available() { return test_support::AvailableIsas(); }

// Small integers make many equal distances; a few special values go in on purpose.
Rows MakeRows(int n, int d, unsigned seed, bool special) {
    // The caller's seed alone decides the draw, so a failing shape gives the same rows when it is
    // run again.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> small(-3, 3);
    Rows rows(n, std::vector<double>(d));
    // The values are multiples of 0.5 from -1.5 to 1.5. Their differences and the squares of those
    // are exact in binary, so two centroids equally far on paper have equal sums in double too,
    // and ties are real ones.
    for (auto& r : rows)
        for (auto& v : r) v = small(rng) * 0.5;
    // Row 8 and column 1 are written below, so smaller sets must stay as drawn. For the shape with
    // one dimension, asking for special values therefore changes nothing.
    if (special && n > 8 && d > 1) {
        rows[3][0] = kNaN;
        rows[5][1] = kInf;
        rows[6][0] = -kInf;
        rows[7][d - 1] = -0.0;
        rows[8][0] = 1e160;  // its square overflows
    }
    return rows;
}

// Nearest centroid by the plain loop: distances summed in dimension order, square root, strict
// comparison in index order starting from the limit.
int PlainNearest(const double* x, const Rows& C, int K, std::size_t d, double limit) {
    // The limit is an exclusive bound: a centroid at exactly that distance does not win. When no
    // centroid is nearer the result stays -1, as for a row that holds a NaN or an infinity.
    double best = limit;
    int win = -1;
    for (int j = 0; j < K; ++j) {
        double s = 0;
        for (std::size_t k = 0; k < d; ++k) {
            const double t = C[j][k] - x[k];
            s += t * t;
        }
        const double dist = std::sqrt(s);
        // The roots are compared, not the squared sums, because two different sums can round to
        // one root and then count as a tie. The strict test leaves a tie with the lower index, and
        // a NaN distance fails it, so it never wins.
        if (dist < best) {
            best = dist;
            win = j;
        }
    }
    return win;
}

// One problem size. The cluster count also goes into the seeds of several tests, so shapes with
// different counts draw different data, and the score test takes it as the number of components.
struct Shape {
    int rows, dim, clusters;
};
// Cluster counts around every chunk boundary of the kernels (8, 16, 32, 64 lanes).
const Shape kShapes[] = {{40, 1, 1}, {40, 3, 2},  {60, 2, 7},  {60, 4, 8},   {60, 5, 9},  {80, 13, 16},
                         {80, 3, 17}, {90, 2, 24}, {90, 6, 33}, {100, 3, 64}, {120, 2, 65}, {130, 4, 100}};

TEST(NearestCentroids, MatchesPlainLoopOnEveryInstructionSet) {
    // A limit of 1.0 lies among the distances these small values produce, so some rows end with no
    // winner or lose centroids at exactly 1. The two large limits shut out just the non-finite
    // distances.
    for (const Shape& s : kShapes)
        for (bool special : {false, true})
            for (double limit : {1e10, 1e20, 1.0}) {
                const Rows rows = MakeRows(s.rows, s.dim, 7 + s.clusters, special);
                Rows C = MakeRows(s.clusters, s.dim, 99 + s.clusters, false);
                // The NaN spoils the centroid's sum in dimension 0, and adding the other
                // dimensions cannot mend it. The size test keeps at least two ordinary centroids
                // in the running.
                if (special && s.clusters > 2) C[1][0] = kNaN;  // a centroid that never wins
                const TMatrix X(rows);
                kovenda_kernels::TTransposed T;
                T.Load(C, s.clusters, s.dim);
                for (TIsa isa : Available()) {
                    // The guard needs a name so that it lives to the end of the loop body. An
                    // unnamed temporary would be destroyed before the kernel is called.
                    IsaGuard guard(isa);
                    std::vector<int> got(rows.size());
                    kovenda_kernels::NearestCentroids(X, 0, rows.size(), T, limit, got.data());
                    for (std::size_t i = 0; i < rows.size(); ++i)
                        ASSERT_EQ(got[i], PlainNearest(rows[i].data(), C, s.clusters, s.dim, limit))
                            << "isa " << int(isa) << " K " << s.clusters << " d " << s.dim << " row " << i;
                }
            }
}

TEST(NearestCentroids, DistancesThatRoundToTheSameRootTieToTheLowerIndex) {
    // Squared distances 4 + 2^-50 (centroid 0) and 4 (centroid 1) have the same square root in
    // double precision: both centroids are equally near, so centroid 0 wins although its squared
    // distance is the larger one.
    const double t = std::ldexp(1.0, -25);
    // These two checks hold up the whole case. Doubles in [4, 8) are 2^-50 apart, so 4 + 2^-50 is
    // the next one after 4. Its true root lies just under 2 + 2^-52, which is half a step above 2,
    // and so it rounds down to 2.
    ASSERT_TRUE(SameBits(std::sqrt(4.0 + t * t), 2.0));
    ASSERT_NE(4.0 + t * t, 4.0);
    const Rows C = {{2.0, t}, {2.0, 0.0}};
    const Rows rows = {{0.0, 0.0}};
    const TMatrix X(rows);
    kovenda_kernels::TTransposed T;
    T.Load(C, 2, 2);
    ASSERT_EQ(PlainNearest(rows[0].data(), C, 2, 2, 1e10), 0);
    for (TIsa isa : Available()) {
        IsaGuard guard(isa);
        // Neither an index nor the -1 of a row without a winner, so a kernel that writes no result
        // cannot pass by luck.
        int got = -2;
        kovenda_kernels::NearestCentroids(X, 0, 1, T, 1e10, &got);
        EXPECT_EQ(got, 0) << "isa " << int(isa);
    }
}

TEST(NearestCentroids, SquaredDistancesUlpsApartWithTheSameRootTieToTheLowerIndex) {
    // From the row (0, 0), centroid (1, a) is at squared distance 1.98 + 2 ulps and (1, b) at 1.98:
    // two ulps apart, the most two squares in [1, 2) can be apart with one square root. The one
    // with the larger square comes first and must win, wherever the pair sits among the lanes and
    // chunks; every other centroid is far.
    const double a = 0x1.fadaa8f7eed53p-1, b = 0x1.fadaa8f7eed51p-1;
    // Written in the order the plain loop adds, dimension 0 first and then the square of a or b,
    // so these are the very sums it reaches. Another grouping could shift the last bits on which
    // the case depends.
    const double near = (0.0 + 1.0 * 1.0) + b * b, far = (0.0 + 1.0 * 1.0) + a * a;
    ASSERT_TRUE(SameBits(near, 1.98));
    ASSERT_TRUE(SameBits(far, std::nextafter(std::nextafter(near, 2.0), 2.0)));
    ASSERT_TRUE(SameBits(std::sqrt(far), std::sqrt(near)));
    struct Case {
        int clusters, first, second;
    };
    // With columns taken in eights, 6 and 7 share a block, 3 and 12 lie in neighbouring blocks,
    // and 60 and 69 fall on either side of column 64. A tie must be settled by index both inside a
    // block and when the winners of blocks are merged.
    const Case cases[] = {{2, 0, 1}, {8, 6, 7}, {16, 3, 12}, {40, 17, 33}, {70, 9, 62}, {70, 60, 69}};
    const Rows rows = {{0.0, 0.0}};
    const TMatrix X(rows);
    for (const Case& c : cases) {
        // The filler centroids have squared distance 5000, a root of about 70.7. That is far below
        // the limit of 1e10, so they are real candidates that lose on distance and are not merely
        // cut off.
        Rows C(c.clusters, std::vector<double>{50.0, 50.0});
        C[c.first] = {1.0, a};
        C[c.second] = {1.0, b};
        kovenda_kernels::TTransposed T;
        T.Load(C, c.clusters, 2);
        // The reference is checked first, so a badly built pair fails here and is not blamed on a
        // kernel.
        ASSERT_EQ(PlainNearest(rows[0].data(), C, c.clusters, 2, 1e10), c.first);
        for (TIsa isa : Available()) {
            IsaGuard guard(isa);
            int got = -2;
            kovenda_kernels::NearestCentroids(X, 0, 1, T, 1e10, &got);
            EXPECT_EQ(got, c.first) << "isa " << int(isa) << ", " << c.clusters << " centroids, pair " << c.first
                                    << " and " << c.second;
        }
    }
}

// Every row, and (listed) only the rows of clusters 0 and 2: cluster 1's sums stay 0.
TEST(SumRows, MatchesPlainRowOrderSums) {
    const Rows rows = MakeRows(70, 5, 3, true);
    const TMatrix X(rows);
    std::vector<int> cls(rows.size());
    std::vector<std::size_t> listed;
    for (std::size_t i = 0; i < cls.size(); ++i) {
        // As 7 leaves remainder 1 when divided by 3, the clusters simply cycle 0, 1, 2 along the
        // rows. The NaN of row 3 and the -infinity of row 6 thus fall in cluster 0, the infinity
        // of row 5 and the 1e160 of row 8 in cluster 2.
        cls[i] = static_cast<int>((i * 7) % 3);
        if (cls[i] != 1) listed.push_back(i);
    }
    for (bool onlyListed : {false, true}) {
        std::vector<double> want(3 * 5, 0.0), want2(3 * 5, 0.0);
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (int k = 0; k < 5; ++k) {
                // Skipping inside the same loop keeps the remaining rows in rising order, the
                // order in which they were listed for the kernel.
                if (onlyListed && cls[i] == 1) continue;
                want[cls[i] * 5 + k] += rows[i][k];
                want2[cls[i] * 5 + k] += rows[i][k] * rows[i][k];
            }
        // Packed sums, and sums a padded stride apart whose padding must keep its value; with and
        // without the sums of squares (then left alone).
        for (std::size_t stride : {std::size_t(5), std::size_t(8)})
            for (bool squares : {true, false})
                for (TIsa isa : Available()) {
                    IsaGuard guard(isa);
                    std::vector<double> sum(3 * stride, 0.0), sum2(3 * stride, 0.0);
                    // At stride 8, columns 5 to 7 of each cluster are padding and start at -7.0,
                    // so a write there shows. At stride 5 the condition is never true.
                    for (std::size_t i = 0; i < sum.size(); ++i)
                        if (i % stride >= 5) sum[i] = sum2[i] = -7.0;
                    double* to2 = squares ? sum2.data() : nullptr;
                    if (onlyListed)
                        kovenda_kernels::SumListedRows(X, listed.data(), listed.size(), cls.data(), 5, stride,
                                                       sum.data(), to2);
                    else
                        kovenda_kernels::SumRows(X, 0, rows.size(), cls.data(), 5, stride, sum.data(), to2);
                    for (std::size_t i = 0; i < sum.size(); ++i) {
                        // Turns a position in the strided sums into one in the packed reference:
                        // at stride 8, i = 17 is cluster 2, dimension 1, hence 11. For padding the
                        // number means nothing and can pass the end (i = 23 gives 17 of 15
                        // entries), so pad has to be tested before the reference is read.
                        const std::size_t at = i / stride * 5 + i % stride;
                        const bool pad = i % stride >= 5;
                        EXPECT_TRUE(SameBits(sum[i], pad ? -7.0 : want[at])) << "isa " << int(isa) << " at " << i;
                        EXPECT_TRUE(SameBits(sum2[i], pad ? -7.0 : squares ? want2[at] : 0.0))
                            << "isa " << int(isa) << " at " << i;
                    }
                }
    }
}

TEST(GapTerms, MatchesThePlainPassForAnyNumberOfRows) {
    // Bounds with NaN, infinities, -0.0 and ties, a row without own centroid at each place in turn.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> small(0, 6);
    const double special[] = {kNaN, kInf, -0.0, 0.0};
    // The cast matters: compared with an unsigned n, the mark -1 would become a huge number and
    // the loop would never run. With n = 0 there is one pass, where the least gap stays infinite,
    // both maxima stay 0 and no row is reported.
    for (std::size_t n = 0; n <= 19; ++n)
        for (int mark = -1; mark < static_cast<int>(n); ++mark) {
            std::vector<double> upper(n), lower(n);
            std::vector<int> own(n, 2);
            for (std::size_t r = 0; r < n; ++r) {
                upper[r] = small(rng) * 0.25;
                lower[r] = small(rng) * 0.75;
            }
            if (mark >= 0) own[mark] = -1;
            // Special values go in only when no row is marked. Even s writes to lower and odd s to
            // upper, at position 5s modulo n: for n = 7 that is NaN in lower[0], infinity in
            // upper[5], -0.0 in lower[3] and 0.0 in upper[1].
            if (n > 6 && mark < 0)
                for (int s = 0; s < 4; ++s) (s % 2 ? upper : lower)[(s * 5 + n) % n] = special[s];
            double least = kInf, lowerMax = 0, upperMax = 0;
            bool without = false;
            for (std::size_t r = 0; r < n; ++r) {
                const double c = lower[r] * 0.9 - upper[r] * 1.1;
                // The way each comparison is written decides what a NaN does: the test is false
                // and the old value stays. std::min(c, least) would return the NaN instead.
                // Likewise a -0.0 is not greater than the starting 0, so the maxima keep +0.0.
                least = c < least ? c : least;
                lowerMax = lower[r] > lowerMax ? lower[r] : lowerMax;
                upperMax = upper[r] > upperMax ? upper[r] : upperMax;
                // A value differs from itself only when it is NaN, so a row whose gap cannot be
                // computed is reported just like a row without a centroid of its own.
                without |= own[r] < 0 || c != c;
            }
            for (TIsa isa : Available()) {
                IsaGuard guard(isa);
                const kovenda_kernels::TGapTerms t =
                    kovenda_kernels::GapTerms(upper.data(), lower.data(), own.data(), n, 0.9, 1.1);
                EXPECT_TRUE(SameBits(t.Least, least) && SameBits(t.LowerMax, lowerMax) &&
                            SameBits(t.UpperMax, upperMax) && t.Without == without)
                    << "isa " << int(isa) << ", " << n << " rows, row " << mark << " without own centroid";
            }
        }
}

TEST(ComponentScores, MatchesThePlainScoreOfEveryComponent) {
    for (const Shape& s : kShapes) {
        const int J = s.clusters;
        const std::size_t d = s.dim;
        // Three rows more than a block, so the kernel is called once with a full block and once
        // with a short one that starts at a non-zero row.
        const Rows rows = MakeRows(kovenda_kernels::ScoreBlock + 3, s.dim, 11, true);
        Rows M = MakeRows(J, s.dim, 12, false), V = MakeRows(J, s.dim, 13, false), L(J, std::vector<double>(d));
        for (int j = 0; j < J; ++j)
            for (std::size_t k = 0; k < d; ++k) {
                // Spreads lie between 0.25 and 1.75, except in dimension 0 of every fifth
                // component, where a drawn 0 stays 0. There the quotient is infinite or NaN and
                // the logarithm is -infinity, so the score becomes NaN and the kernel has to give
                // that too.
                V[j][k] = std::fabs(V[j][k]) + (j % 5 == 4 && k == 0 ? 0.0 : 0.25);  // some zero spreads
                L[j][k] = std::log(V[j][k]);
            }
        std::vector<double> lnW(J);
        for (int j = 0; j < J; ++j) lnW[j] = -0.1 * j;
        kovenda_kernels::TTransposed TM, TV, TL;
        TM.Load(M, J, d);
        TV.Load(V, J, d);
        TL.Load(L, J, d);
        // The weights fill the padded width, with NaN past the last component. Were a padding lane
        // mixed into a real one, the score would turn into NaN and fail the comparison.
        std::vector<double> W(TM.Padded, kNaN);
        std::copy(lnW.begin(), lnW.end(), W.begin());
        const TMatrix X(rows);
        for (TIsa isa : Available()) {
            IsaGuard guard(isa);
            // Room for a whole block of rows, each as wide as the padded component count, so the
            // score of row r and component j is at r * Padded + j. The second call reuses the
            // buffer and only its first three rows are read back.
            std::vector<double> S(kovenda_kernels::ScoreBlock * TM.Padded);
            for (std::size_t first : {std::size_t(0), std::size_t(kovenda_kernels::ScoreBlock)}) {
                const int count = first == 0 ? kovenda_kernels::ScoreBlock : 3;
                kovenda_kernels::ComponentScores(X, first, count, TM, TV, TL, W.data(), S.data());
                for (int r = 0; r < count; ++r)
                    for (int j = 0; j < J; ++j) {
                        const double* x = rows[first + r].data();
                        double want = 0.0;
                        // The terms are taken off one dimension at a time and the log weight is
                        // added last; another order rounds differently. With mean - x = 0.5 and
                        // spread 0.25, par is 2, the term is 2 + ln 0.25, about 0.614, and the
                        // score drops by that much.
                        for (std::size_t k = 0; k < d; ++k) {
                            const double par = (M[j][k] - x[k]) / V[j][k];
                            want = want - (par * par * 0.5 + L[j][k]);
                        }
                        want = want + lnW[j];
                        ASSERT_TRUE(SameBits(S[r * TM.Padded + j], want))
                            << "isa " << int(isa) << " J " << J << " row " << first + r << " component " << j;
                    }
            }
        }
    }
}

TEST(AccumulatePosteriors, MatchesPlainRowOrderSums) {
    // P rounds the 19 components up to a multiple of eight. The weights of columns 19 to 23 stay
    // 0.
    const int J = 19, P = 24;
    const std::size_t d = 4;
    const Rows rows = MakeRows(50, d, 21, true);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Rows g(rows.size(), std::vector<double>(P, 0.0));
    for (auto& r : g)
        for (int j = 0; j < J; ++j) r[j] = unit(rng);
    std::vector<double> want(P, 0.0), want1(d * P, 0.0), want2(d * P, 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (int j = 0; j < J; ++j) {
            want[j] = want[j] + g[i][j];
            for (std::size_t k = 0; k < d; ++k) {
                want1[k * P + j] += rows[i][k] * g[i][j];
                // The square is formed before the weight is applied. For x = 1.5, 2.25 * g rounds
                // once while 1.5 * (1.5 * g) rounds twice, so the grouping is part of the expected
                // result. Entries lie by dimension first: k = 2, j = 5 is at 2 * 24 + 5 = 53.
                want2[k * P + j] += (rows[i][k] * rows[i][k]) * g[i][j];
            }
        }
    for (TIsa isa : Available()) {
        IsaGuard guard(isa);
        std::vector<double> sum(P, 0.0), s1(d * P, 0.0), s2(d * P, 0.0);
        // Each call adds one row to the running sums, so the buffers are zeroed once per
        // instruction set and the rows must come in rising order, as in the reference.
        for (std::size_t i = 0; i < rows.size(); ++i)
            kovenda_kernels::AccumulatePosteriors(rows[i].data(), d, g[i].data(), P, sum.data(), s1.data(), s2.data());
        // Only real components are compared. In the padded columns a NaN or infinite value times
        // the weight 0 is NaN, while the reference never touches them.
        for (int j = 0; j < J; ++j) {
            EXPECT_TRUE(SameBits(sum[j], want[j])) << "isa " << int(isa);
            for (std::size_t k = 0; k < d; ++k) {
                EXPECT_TRUE(SameBits(s1[k * P + j], want1[k * P + j])) << "isa " << int(isa);
                EXPECT_TRUE(SameBits(s2[k * P + j], want2[k * P + j])) << "isa " << int(isa);
            }
        }
    }
}

// The plain search, keeping the second-nearest squared sum too.
kovenda_kernels::TNearestTwo PlainNearestTwo(const double* x, const Rows& C, int K, std::size_t d, double limit) {
    // The winner comes from the root-based search and a second pass fills in the rest. With no
    // winner, no index matches, so Dist stays 0 and SecondSq takes the smallest sum of all. With a
    // single centroid that wins, SecondSq stays infinite.
    kovenda_kernels::TNearestTwo t{PlainNearest(x, C, K, d, limit), 0.0, kInf};
    for (int j = 0; j < K; ++j) {
        double s = 0;
        for (std::size_t k = 0; k < d; ++k) {
            const double u = C[j][k] - x[k];
            s += u * u;
        }
        // The winner is recognised by index, not by having the smallest sum: when two sums share a
        // root, the second-nearest sum can be the smaller one. NaN sums fail the comparison and
        // are passed over.
        if (j == t.Win) t.Dist = std::sqrt(s);
        else if (s < t.SecondSq) t.SecondSq = s;
    }
    return t;
}

TEST(NearestTwoOfRows, MatchesThePlainSearchForAnyNumberOfRows) {
    for (const Shape& s : kShapes)
        for (bool special : {false, true}) {
            const Rows rows = MakeRows(s.rows, s.dim, 31 + s.clusters, special);
            Rows C = MakeRows(s.clusters, s.dim, 77 + s.clusters, false);
            if (special && s.clusters > 2) C[1][0] = kNaN;
            kovenda_kernels::TTransposed T;
            T.Load(C, s.clusters, s.dim);
            std::vector<const double*> x;
            for (const auto& r : rows) x.push_back(r.data());
            // Working space for the squared sums of as many rows as the kernel handles together,
            // one padded line of columns per row. Its size does not grow with n.
            std::vector<double> sq(kovenda_kernels::RowsInFlight * T.Padded);
            for (TIsa isa : Available()) {
                IsaGuard guard(isa);
                for (double limit : {1e10, 1.0})
                    for (std::size_t n : {std::size_t(1), std::size_t(3), rows.size()}) {
                        std::vector<kovenda_kernels::TNearestTwo> got(n);
                        kovenda_kernels::NearestTwoOfRows(x.data(), n, T, limit, sq.data(), got.data());
                        for (std::size_t i = 0; i < n; ++i) {
                            const auto want = PlainNearestTwo(x[i], C, s.clusters, s.dim, limit);
                            ASSERT_EQ(got[i].Win, want.Win) << "isa " << int(isa) << " K " << s.clusters << " row " << i;
                            // Without a winner the other two fields are not compared; the -1 is
                            // all that is checked for such a row.
                            if (want.Win < 0) continue;
                            ASSERT_TRUE(SameBits(got[i].Dist, want.Dist)) << "isa " << int(isa) << " row " << i;
                            ASSERT_TRUE(SameBits(got[i].SecondSq, want.SecondSq)) << "isa " << int(isa) << " row " << i;
                        }
                    }
            }
        }
}

TEST(NearestTwoOfRows, NearTieAndTheSecondOfAnExactTie) {
    // Squared distances 4 + 2^-50 (centroid 0) and 4 (centroid 1) share their root: centroid 0 wins,
    // and the second nearest is centroid 1 at squared distance 4. Centroid 3 ties with centroid 1.
    const double t = std::ldexp(1.0, -25);
    // Centroid 2, at squared distance 9, sits between the tied ones, so the equal sums are not all
    // neighbours.
    const Rows C = {{2.0, t}, {2.0, 0.0}, {0.0, 3.0}, {2.0, 0.0}};
    kovenda_kernels::TTransposed T;
    T.Load(C, 4, 2);
    const double zero[2] = {0.0, 0.0};
    const double* x[1] = {zero};
    for (TIsa isa : Available()) {
        IsaGuard guard(isa);
        std::vector<double> sq(kovenda_kernels::RowsInFlight * T.Padded);
        kovenda_kernels::TNearestTwo got;
        kovenda_kernels::NearestTwoOfRows(x, 1, T, 1e10, sq.data(), &got);
        EXPECT_EQ(got.Win, 0) << "isa " << int(isa);
        EXPECT_TRUE(SameBits(got.Dist, 2.0));
        // The second-nearest sum is smaller than the winner's own, 4 + 2^-50. A kernel that simply
        // reported the two lowest sums in order would name the wrong winner.
        EXPECT_TRUE(SameBits(got.SecondSq, 4.0));
    }
}

// One row against chosen blocks of columns, in any order and count (odd counts take the single-block
// path): each column's squared sum has the plain loop's bits, and entries outside the blocks stay.
TEST(SquaredToBlocks, MatchesThePlainSumOfTheChosenColumns) {
    for (const Shape& s : kShapes)
        for (bool special : {false, true}) {
            const Rows rows = MakeRows(s.rows, s.dim, 41 + s.clusters, special);
            Rows C = MakeRows(s.clusters, s.dim, 55 + s.clusters, false);
            if (special && s.clusters > 2) C[1][0] = kNaN;
            kovenda_kernels::TTransposed T;
            T.Load(C, s.clusters, s.dim);
            const int blocks = T.Padded / kovenda_kernels::BlockColumns;
            std::vector<int> starts;  // every block, last first, then the first again
            for (int b = blocks - 1; b >= 0; --b) starts.push_back(b * kovenda_kernels::BlockColumns);
            for (TIsa isa : Available()) {
                IsaGuard guard(isa);
                for (int n : {1, 2, 3, blocks})
                    for (const auto& x : rows) {
                        // Small shapes can have fewer blocks than n asks for. The cap keeps the
                        // call within the list of starts.
                        const int chosen = std::min(n, blocks);
                        // No sum of squares is negative, so a column that still holds -1 was
                        // certainly not written.
                        std::vector<double> sq(T.Padded, -1.0);
                        kovenda_kernels::SquaredToBlocks(x.data(), T, starts.data(), chosen, sq.data());
                        for (int c = 0; c < T.Padded; ++c) {
                            // c / 8 * 8 is the first column of the block that holds c, for example
                            // 8 for c = 13. It has to agree with BlockColumns, from which the
                            // starts are built.
                            const bool in = std::find(starts.begin(), starts.begin() + chosen,
                                                      c / 8 * 8) != starts.begin() + chosen;
                            double want = -1.0;
                            if (in && c < s.clusters) {
                                want = 0;
                                for (int k = 0; k < s.dim; ++k) {
                                    const double t = C[c][k] - x[k];
                                    want += t * t;
                                }
                            }
                            // Padding columns of a chosen block must come out as NaN: a NaN fails
                            // every "less than" test, so such a column can never be taken for a
                            // nearest centroid.
                            if (in && c >= s.clusters) ASSERT_TRUE(std::isnan(sq[c])) << "padding column " << c;
                            else
                                ASSERT_TRUE(SameBits(sq[c], want)) << "column " << c << ", isa " << int(isa);
                        }
                    }
            }
        }
}

// The group bounds' test against the plain loop, for any number of groups on every instruction set:
// one group below the line (in every position), exact ties at the line, bounds that fall to 0.
TEST(GroupBoundsProve, MatchesThePlainLoop) {
    // Both factors are exact doubles just below 1. The first lowers a bound after its shift is
    // taken off, the second lowers it again for the test alone, so rounding cannot make a bound
    // look larger than it is.
    const double down = 1.0 - 0x1p-50, testLo = 1.0 - 0x1p-40;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 4.0);
    for (int n : {1, 2, 7, 8, 9, 16, 33, 64})
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<float> low(n);
            std::vector<double> shift(n);
            for (int g = 0; g < n; ++g) {
                low[g] = static_cast<float>(2.0 + u(rng));
                shift[g] = trial % 3 == 0 ? 0.0 : u(rng) * 0.5;
            }
            // Unshifted bounds start at 2 or more and clear 1.5, so every third trial is proven
            // unless a line below spoils it. A low of 0.5 falls short, and a shift of 10 exceeds
            // any low, which is at most 6. Using trial % n moves the spoiled group through all
            // positions.
            double right = 1.5;
            if (trial % 5 == 1) low[trial % n] = 0.5f;                            // one group fails
            if (trial % 5 == 2) shift[trial % n] = 10.0;                          // falls to 0
            if (trial % 5 == 3) right = (double(low[0]) - shift[0]) * down * testLo;  // a tie: not proven
            bool want = true;
            double least = std::numeric_limits<double>::infinity();
            for (int g = 0; g < n; ++g) {
                double b = (double(low[g]) - shift[g]) * down;
                b = b > 0.0 ? b : 0.0;
                // The comparison is strict, so the tie built above, where right is computed by the
                // same operations as this product, counts as not proven.
                want &= b * testLo > right;
                least = std::min(least, b);
            }
            for (TIsa isa : Available()) {
                IsaGuard guard(isa);
                double got = -1.0;
                const bool proven =
                    kovenda_kernels::GroupBoundsProve(low.data(), shift.data(), n, down, testLo, right, got);
                // The least bound is compared only when the proof succeeds; after a failed one,
                // nothing is asked of got.
                ASSERT_EQ(proven, want) << "n " << n << ", trial " << trial << ", isa " << int(isa);
                if (want) ASSERT_TRUE(SameBits(got, least)) << "n " << n << ", trial " << trial;
            }
        }
}

}  // namespace
