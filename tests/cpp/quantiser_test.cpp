// Tests of the vector quantiser TLindeBuzoGray: the public operations and, through
// TLindeBuzoGrayAccess, the private steps of the k-means loop and of the splitting driver.
//
// Numbers are compared bit for bit. Expected values come either from worked examples or from
// the plain loop-by-loop reference implementation in namespace ref below, which follows the
// documented algorithms step by step without any restructuring.

#include "Kernels.h"
#include "LindeBuzoGray.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using Rows = std::vector<std::vector<double>>;

// The tests' window on the private members.
struct TLindeBuzoGrayAccess {
    static RArg FirstClaster(TLindeBuzoGray& q, const TMatrix& x) { return q.FirstClaster(x); }
    static RArg MaxVariances(TLindeBuzoGray& q, const TMatrix& x, const RModelStage& m) {
        return q.MaxVariances(x, m);
    }
    static std::vector<std::vector<int>> SetClasterPoint(TLindeBuzoGray& q, const TMatrix& x,
                                                         const RModelStage& m) {
        return q.SetClasterPoint(x, m);
    }
    static RModelStage __SetClasterPoint(TLindeBuzoGray& q, const TMatrix& x, const RModelStage& m) {
        return q.__SetClasterPoint(x, m);
    }
    static double ClastersDistance(TLindeBuzoGray& q, const RModelStage& a, const RModelStage& b) {
        return q.ClastersDistance(a, b);
    }
};
using Access = TLindeBuzoGrayAccess;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const char kRefusal[] = "A reliability is not enough!\nYou need either more points or less clusters!\n";

// ---------------------------------------------------------------- reference implementation

namespace ref {

double EvklDistance(const double* Point1, const double* Point2, int size) {
    if (size <= 0) return 0;
    double sum = 0;
    for (int i = 0; i < size; i++) sum += (Point1[i] - Point2[i]) * (Point1[i] - Point2[i]);
    return std::sqrt(sum);
}

// One assignment and re-estimation step.
RModelStage SetClasterPointStep(const Rows& SeqCoff, const RModelStage& Mdl) {
    const int num = static_cast<int>(SeqCoff.size());
    const int vsize = static_cast<int>(SeqCoff[0].size());
    const int K = Mdl.Cls;
    std::vector<int> count(K, 0);
    Rows sum(K, std::vector<double>(vsize, 0.0));
    Rows sum2(K, std::vector<double>(vsize, 0.0));

    int cls = -1;
    for (int i = 0; i < num; i++) {
        double best = 1e10;
        for (int j = 0; j < K; j++) {
            double dist = EvklDistance(Mdl.Mean[j].data(), SeqCoff[i].data(), vsize);
            if (dist < best) {
                best = dist;
                cls = j;
            }
        }
        if (cls < 0) throw std::invalid_argument("reference: first point has no centroid");
        count[cls] += 1;
        for (int d = 0; d < vsize; d++) {
            sum[cls][d] += SeqCoff[i][d];
            sum2[cls][d] += SeqCoff[i][d] * SeqCoff[i][d];
        }
    }

    const int limPoints = static_cast<int>(static_cast<double>(num) * 0.1 / K);

    RModelStage New;
    New.Cls = 0;
    double largest = 0.0;
    int indexCmp = -1, indexCls = -1;
    int RealNum = 0;
    for (int m = 0; m < K; m++) {
        if (count[m] < limPoints) continue;
        const int n = count[m];
        RealNum += n;
        std::vector<double> mean(vsize), spread(vsize), lnSpread(vsize);
        for (int d = 0; d < vsize; d++) {
            mean[d] = sum[m][d] / n;
            spread[d] = std::sqrt(sum2[m][d] / n - mean[d] * mean[d]);
            lnSpread[d] = std::log(spread[d]);
            if (spread[d] > largest) {
                largest = spread[d];
                indexCmp = d;
                indexCls = m;
            }
        }
        New.Mean.push_back(mean);
        New.Var.push_back(spread);
        New.lnVar.push_back(lnSpread);
        New.Cls += 1;
    }
    for (int m = 0; m < K; m++) {
        if (count[m] < limPoints) continue;
        New.lnGaussPrb.push_back(std::log(static_cast<double>(count[m]) / static_cast<double>(RealNum)));
    }
    New.indexCmp = indexCmp;
    New.indexCls = indexCls;
    New.maxVar = std::sqrt(largest);
    return New;
}

double ClastersDistance(const RModelStage& A, const RModelStage& B) {
    const int vsize = static_cast<int>(B.Mean[0].size());
    std::vector<int> used{-1};
    double FullDis = 0;
    for (int i = 0; i < B.Cls; i++) {
        double best = 1e20;
        int chosen = -1;
        for (int j = 0; j < A.Cls; j++) {
            if (std::find(used.begin(), used.end(), j) != used.end()) continue;
            double dist = EvklDistance(A.Mean[j].data(), B.Mean[i].data(), vsize);
            if (dist < best) {
                best = dist;
                chosen = j;
            }
        }
        if (chosen >= 0) used.push_back(chosen);
        FullDis += best;
    }
    return FullDis;
}

// K-means with an adjustable step cap (200 in the product); *steps receives the steps run.
RModelStage K_MeanGeneral(const Rows& SeqCoff, RModelStage InitMdl, int cap = MAXITERRATION,
                          int* steps = nullptr) {
    int count = 0;
    RModelStage current = InitMdl;
    RModelStage New;
    while (true) {
        New = SetClasterPointStep(SeqCoff, current);
        double FullDis = ClastersDistance(current, New);
        current = New;
        count += 1;
        if (count == cap) break;
        if (FullDis > KMEAN_THRESH) continue;
        break;
    }
    if (steps) *steps = count;
    return New;
}

RArg FirstClaster(const Rows& SeqCoff) {
    const int num = static_cast<int>(SeqCoff.size());
    const int vsize = static_cast<int>(SeqCoff[0].size());
    RArg Arg;
    std::vector<double> Mean(vsize, 0.0), Var(vsize, 0.0);
    double running = 0.0;
    for (int j = 0; j < vsize; j++) {
        for (int i = 0; i < num; i++) {
            Mean[j] += SeqCoff[i][j];
            Var[j] += SeqCoff[i][j] * SeqCoff[i][j];
        }
        Mean[j] = Mean[j] / num;
        Var[j] = Var[j] / num - Mean[j] * Mean[j];
        if (Var[j] > running) {
            running = Var[j];
            Arg.maxVar = std::sqrt(Var[j]);
            Arg.indexCmp = j;
            Arg.indexCls = 0;
        }
    }
    Arg.Mean = Mean;
    Arg.Var = Var;
    return Arg;
}

std::vector<std::vector<int>> SetClasterPoint(const Rows& SeqCoff, const RModelStage& Mdl) {
    const int num = static_cast<int>(SeqCoff.size());
    const int vsize = static_cast<int>(SeqCoff[0].size());
    std::vector<std::vector<int>> lists(Mdl.Cls);
    int cls = -1;
    for (int i = 0; i < num; i++) {
        double best = 1e20;
        for (int k = 0; k < Mdl.Cls; k++) {
            double dist = EvklDistance(Mdl.Mean[k].data(), SeqCoff[i].data(), vsize);
            if (dist < best) {
                best = dist;
                cls = k;
            }
        }
        if (cls >= 0) lists[cls].push_back(i);
    }
    return lists;
}

bool SameValues(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// With `least` and `aside`: only clusters of at least `least` rows whose centroid is none of `aside`.
RArg MaxVariances(const Rows& SeqCoff, const RModelStage& Mdl, int least = 0, const Rows& aside = {}) {
    RArg Arg;
    Arg.maxVar = 0.0;
    std::vector<std::vector<int>> lists = SetClasterPoint(SeqCoff, Mdl);
    const int vsize = static_cast<int>(SeqCoff[0].size());
    double running = 0.0;
    for (int i = 0; i < Mdl.Cls; i++) {
        const int numPntInCls = static_cast<int>(lists[i].size());
        if (numPntInCls < least) continue;
        bool setAside = false;
        for (const auto& c : aside) setAside = setAside || SameValues(c, Mdl.Mean[i]);
        if (setAside) continue;
        for (int j = 0; j < vsize; j++) {
            double sum = 0.0, sum2 = 0.0;
            for (int n : lists[i]) {
                sum += SeqCoff[n][j];
                sum2 += SeqCoff[n][j] * SeqCoff[n][j];
            }
            double mean = sum / numPntInCls;
            double variance = sum2 / numPntInCls - mean * mean;
            if (variance > running) {
                running = variance;
                Arg.maxVar = std::sqrt(variance);
                Arg.indexCmp = j;
                Arg.indexCls = i;
            }
        }
    }
    return Arg;
}

bool SameCodebook(const RModelStage& a, const std::vector<std::vector<double>>& start, int before) {
    if (a.Cls != before) return false;
    for (int c = 0; c < before; c++) {
        if (a.Mean[c].size() != start[c].size()) return false;
        if (std::memcmp(a.Mean[c].data(), start[c].data(), start[c].size() * sizeof(double)) != 0) return false;
    }
    return true;
}

// The splitting driver; *refused tells whether the reliability test refused the data, *clsPerStep
// (when given) receives Cls after each growth step and *splitPerStep the cluster each step split.
RModelStage LindeBuzoGray_N(const Rows& SeqCoff, int NCls, bool* refused, std::vector<int>* clsPerStep = nullptr,
                            std::vector<int>* splitPerStep = nullptr) {
    const double Mult = 0.01;
    const int num = static_cast<int>(SeqCoff.size());
    RModelStage Mdl;
    *refused = true;
    if (NCls < 1) return Mdl;
    const int q = num / NCls;
    const double reliability = 1.0 - 1.0 / std::sqrt(static_cast<double>(q));
    if (reliability < 0.7) return Mdl;
    *refused = false;

    RArg Arg = FirstClaster(SeqCoff);
    Mdl.Mean.push_back(Arg.Mean);
    if (NCls == 1) {
        Mdl.Flag = true;
        Mdl.Cls = 1;
        return Mdl;
    }
    Mdl.Mean.push_back(Arg.Mean);
    Mdl.Mean[1][Arg.indexCmp] = Mdl.Mean[1][Arg.indexCmp] - Mult * Arg.maxVar;
    Mdl.Mean[0][Arg.indexCmp] = Mdl.Mean[0][Arg.indexCmp] + Mult * Arg.maxVar;
    Mdl.Cls = 2;
    Mdl = K_MeanGeneral(SeqCoff, Mdl);

    // Progress is a Cls above the highest reached so far; MAXITERRATION steps in a row without it end
    // the growth. Once a step gives back the codebook it started from, only clusters of at least twice
    // the next refinement's drop threshold whose centroids are not set aside are split; every step
    // without progress from then on sets aside the centroid it split, and progress clears the set.
    int stalled = 0, highest = Mdl.Cls;
    bool pastStall = false;
    Rows aside;
    while (Mdl.Cls < NCls) {
        const int before = Mdl.Cls;
        const std::vector<std::vector<double>> start(Mdl.Mean.begin(), Mdl.Mean.begin() + before);
        if (!pastStall) {
            Arg = MaxVariances(SeqCoff, Mdl);
        } else {
            const int least = 2 * static_cast<int>(num * 0.1 / (Mdl.Cls + 2));
            Arg = MaxVariances(SeqCoff, Mdl, least, aside);
            if (Arg.maxVar == 0.0) {
                Mdl.Flag = false;
                return Mdl;
            }
        }
        const int k = Arg.indexCls, d = Arg.indexCmp;
        if (splitPerStep) splitPerStep->push_back(k);
        const int P = static_cast<int>(Mdl.Mean.size());
        const std::vector<double> copy = Mdl.Mean[k];
        Mdl.Mean.push_back(copy);
        Mdl.Mean.push_back(copy);
        Mdl.Mean[P + 1][d] = Mdl.Mean[P + 1][d] - Mult * Arg.maxVar;
        Mdl.Mean[P][d] = Mdl.Mean[P][d] + Mult * Arg.maxVar;
        Mdl.Cls = Mdl.Cls + 2;
        Mdl = K_MeanGeneral(SeqCoff, Mdl);
        if (clsPerStep) clsPerStep->push_back(Mdl.Cls);
        if (SameCodebook(Mdl, start, before)) pastStall = true;
        if (Mdl.Cls > highest) {
            highest = Mdl.Cls;
            stalled = 0;
            aside.clear();
        } else {
            stalled += 1;
            if (pastStall) aside.push_back(copy);
        }
        if (stalled == MAXITERRATION) {
            Mdl.Flag = false;
            return Mdl;
        }
    }
    Mdl.Flag = true;
    return Mdl;
}

}  // namespace ref

// ---------------------------------------------------------------- helpers

using test_support::SameBits;
using test_support::SameModel;
using test_support::SameRows;
using test_support::SameVector;
std::string Show(double v) { return test_support::Hex(v); }

::testing::AssertionResult SameArg(const RArg& a, const RArg& b) {
    if (a.indexCmp != b.indexCmp || a.indexCls != b.indexCls || !SameBits(a.maxVar, b.maxVar))
        return ::testing::AssertionFailure() << "(" << a.indexCmp << ", " << a.indexCls << ", " << Show(a.maxVar)
                                             << ") vs (" << b.indexCmp << ", " << b.indexCls << ", "
                                             << Show(b.maxVar) << ")";
    if (auto r = SameVector(a.Mean, b.Mean); !r) return ::testing::AssertionFailure() << "Mean: " << r.message();
    if (auto r = SameVector(a.Var, b.Var); !r) return ::testing::AssertionFailure() << "Var: " << r.message();
    return ::testing::AssertionSuccess();
}

Rows Column(std::initializer_list<double> values) {
    Rows r;
    for (double v : values) r.push_back({v});
    return r;
}

RModelStage Codebook(const Rows& centroids) {
    RModelStage m;
    m.Cls = static_cast<int>(centroids.size());
    m.Mean = centroids;
    return m;
}

// What a call threw: "none", "invalid_argument", "length_error" or "other"; *what gets the message.
std::string Thrown(const std::function<void()>& call, std::string* what = nullptr) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        if (what) *what = e.what();
        return "invalid_argument";
    } catch (const std::length_error& e) {
        if (what) *what = e.what();
        return "length_error";
    } catch (...) {
        return "other";
    }
    return "none";
}

// A deterministic, irregular data set of `num` rows and `dim` columns.
Rows Scattered(int num, int dim) {
    Rows x(num, std::vector<double>(dim));
    for (int i = 0; i < num; ++i)
        for (int j = 0; j < dim; ++j) x[i][j] = static_cast<double>((i * 37 + j * 11 + i * i * (j + 3)) % 97) / 8.0;
    return x;
}

Rows WineFeatures() { return test_support::Wine().features; }

class Quantiser : public ::testing::Test {
protected:
    TLindeBuzoGray q;

    RModelStage Step(const Rows& x, const RModelStage& m) { return Access::__SetClasterPoint(q, TMatrix(x), m); }
    RModelStage KMeans(const Rows& x, const RModelStage& m) { return q.K_MeanGeneral(TMatrix(x), m); }
    RModelStage Lbg(const Rows& x, int NCls, std::string* printed) {
        ::testing::internal::CaptureStdout();
        RModelStage m;
        try {
            m = q.LindeBuzoGray_N(TMatrix(x), NCls);
        } catch (...) {
            *printed = ::testing::internal::GetCapturedStdout();
            throw;
        }
        *printed = ::testing::internal::GetCapturedStdout();
        return m;
    }
};

// ---------------------------------------------------------------- EvklDistance

struct DistanceCase {
    std::vector<double> a, b;
    int size;
    double expected;
};

TEST_F(Quantiser, EvklDistanceWorkedExamples) {
    const DistanceCase cases[] = {
        {{0, 0, 0}, {1, 2, 2}, 3, 3.0},
        {{0, 0, 0}, {1, 2, 2}, 1, 1.0},  // only the first `size` values count
        {{0, 0, 0}, {1, 2, 2}, 2, std::sqrt(5.0)},
        {{3.0}, {1.5}, 1, 1.5},
        {{-1, 7}, {-1, 7}, 2, 0.0},
        {{0, 0}, {-3, -4}, 2, 5.0},
    };
    for (const DistanceCase& c : cases) {
        EXPECT_EQ(q.EvklDistance(c.a.data(), c.b.data(), c.size), c.expected) << "size " << c.size;
        EXPECT_EQ(q.EvklDistance(c.b.data(), c.a.data(), c.size), c.expected) << "swapped, size " << c.size;
    }
}

TEST_F(Quantiser, EvklDistanceOfNoElementsReadsNothing) {
    // Null pointers: any read would crash.
    EXPECT_EQ(q.EvklDistance(nullptr, nullptr, 0), 0.0);
    EXPECT_EQ(q.EvklDistance(nullptr, nullptr, -4), 0.0);
}

TEST_F(Quantiser, EvklDistanceIsThePlainSequentialSumAndPropagatesNaN) {
    const Rows x = WineFeatures();
    ASSERT_GE(x.size(), 2u);
    const int n = static_cast<int>(x[0].size());
    const double expected = ref::EvklDistance(x[0].data(), x[1].data(), n);
    EXPECT_TRUE(SameBits(q.EvklDistance(x[0].data(), x[1].data(), n), expected));
    EXPECT_TRUE(SameBits(q.EvklDistance(x[1].data(), x[0].data(), n), expected));
    EXPECT_EQ(q.EvklDistance(x[5].data(), x[5].data(), n), 0.0);

    const double a[] = {1.0, kNaN}, b[] = {2.0, 3.0};
    EXPECT_TRUE(std::isnan(q.EvklDistance(a, b, 2)));
    EXPECT_EQ(q.EvklDistance(a, b, 1), 1.0);
}

// ---------------------------------------------------------------- RandomInitPoint

struct Draw {
    std::vector<int> rows;  // row indices drawn, in drawn order
    int next;               // the generator's next value after the last draw
};

// Replays the drawing rule: rand() % num, a repeated index is drawn again.
Draw ReplayDraws(unsigned seed, int num, int NCls) {
    std::srand(seed);
    Draw d;
    while (static_cast<int>(d.rows.size()) < NCls) {
        int n = std::rand() % num;
        if (std::find(d.rows.begin(), d.rows.end(), n) != d.rows.end()) continue;
        d.rows.push_back(n);
    }
    d.next = std::rand();
    return d;
}

struct DrawCase {
    unsigned seed;
    int num;
    int NCls;
};

TEST_F(Quantiser, RandomInitPointDrawsDistinctRowsByRemainderWithRedraws) {
    const DrawCase cases[] = {{1, 10, 1}, {7, 10, 3}, {12345, 50, 20}, {99, 7, 7}, {3, 200, 150}, {5, 1, 1}};
    for (const DrawCase& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ", " + std::to_string(c.num) + " rows, NCls " +
                     std::to_string(c.NCls));
        const Rows x = Scattered(c.num, 3);
        const Draw expected = ReplayDraws(c.seed, c.num, c.NCls);

        std::srand(c.seed);
        const RModelStage m = q.RandomInitPoint(TMatrix(x), c.NCls);
        // Rejected draws advance the generator too: the next value must be the replay's.
        EXPECT_EQ(std::rand(), expected.next);

        ASSERT_EQ(m.Mean.size(), static_cast<std::size_t>(c.NCls));
        for (int k = 0; k < c.NCls; ++k) EXPECT_TRUE(SameVector(m.Mean[k], x[expected.rows[k]])) << "centroid " << k;
        EXPECT_FALSE(m.Flag);
        EXPECT_EQ(m.Cls, 0);
        EXPECT_EQ(m.indexCmp, 0);
        EXPECT_EQ(m.indexCls, 0);
        EXPECT_EQ(m.maxVar, 0.0);
        EXPECT_TRUE(m.Var.empty());
        EXPECT_TRUE(m.lnVar.empty());
        EXPECT_TRUE(m.lnGaussPrb.empty());
    }
}

TEST_F(Quantiser, RandomInitPointWithAllRowsTakesEachRowOnceAndWhole) {
    // Longer rows than row 0 are copied with all their values.
    const Rows x = {{1, 2}, {3, 4, 5}, {6, 7}, {8, 9, 10, 11}, {12, 13, 14}};
    std::srand(2024);
    const RModelStage m = q.RandomInitPoint(TMatrix(x), 5);
    ASSERT_EQ(m.Mean.size(), 5u);
    std::vector<int> seen(x.size(), 0);
    for (const std::vector<double>& c : m.Mean) {
        int found = -1;
        for (std::size_t r = 0; r < x.size(); ++r)
            if (SameVector(c, x[r])) found = static_cast<int>(r);
        ASSERT_GE(found, 0) << "a centroid is no row of the data";
        ++seen[found];
    }
    for (std::size_t r = 0; r < x.size(); ++r) EXPECT_EQ(seen[r], 1) << "row " << r;
}

TEST_F(Quantiser, RandomInitPointDistinguishesRowsByIndexNotValue) {
    const Rows x = {{4.5, -1.0}, {4.5, -1.0}};
    const RModelStage m = q.RandomInitPoint(TMatrix(x), 2);
    ASSERT_EQ(m.Mean.size(), 2u);
    EXPECT_TRUE(SameVector(m.Mean[0], x[0]));
    EXPECT_TRUE(SameVector(m.Mean[1], x[0]));
}

struct InitErrorCase {
    const char* name;
    Rows data;
    int NCls;
    const char* thrown;
    const char* names;  // text the message must hold, if any
};

TEST_F(Quantiser, RandomInitPointRejectsBadRequestsBeforeDrawing) {
    const InitErrorCase cases[] = {
        {"NCls 0", Scattered(5, 2), 0, "invalid_argument", nullptr},
        {"NCls above the rows", Scattered(5, 2), 6, "invalid_argument", nullptr},
        {"empty data", {}, 1, "invalid_argument", nullptr},
        {"negative NCls", Scattered(5, 2), -1, "length_error", nullptr},
        {"negative NCls, empty data", {}, -3, "length_error", nullptr},
        {"short rows", {{1, 2}, {3, 4}, {5}, {6, 7}, {8}}, 2, "invalid_argument", "row 2"},
    };
    for (const InitErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::srand(77);
        const int first = std::rand();
        std::srand(77);
        std::string what;
        EXPECT_EQ(Thrown([&] { q.RandomInitPoint(TMatrix(c.data), c.NCls); }, &what), c.thrown);
        EXPECT_EQ(std::rand(), first) << "a number was drawn";
        if (c.names) {
            EXPECT_NE(what.find(c.names), std::string::npos) << what;
            EXPECT_EQ(what.find("row 4"), std::string::npos) << "names a later row: " << what;
        }
    }
}

// ---------------------------------------------------------------- __SetClasterPoint

TEST_F(Quantiser, StepWithOneCentroidGivesPopulationStatistics) {
    // Row 2 is longer: only its first two values count.
    const Rows x = {{1.5, -2.0}, {3.25, 4.0}, {-0.75, 10.5, 99.0}, {2.0, 0.125}, {8.5, -3.5}};
    const RModelStage m = Step(x, Codebook({{100.0, 100.0}}));

    std::vector<double> mean(2), spread(2), lnSpread(2);
    for (int d = 0; d < 2; ++d) {
        double s = 0, s2 = 0;
        for (const auto& row : x) {
            s += row[d];
            s2 += row[d] * row[d];
        }
        mean[d] = s / 5;
        spread[d] = std::sqrt(s2 / 5 - mean[d] * mean[d]);
        lnSpread[d] = std::log(spread[d]);
    }
    EXPECT_FALSE(m.Flag);
    EXPECT_EQ(m.Cls, 1);
    EXPECT_TRUE(SameRows(m.Mean, {mean}));
    EXPECT_TRUE(SameRows(m.Var, {spread}));
    EXPECT_TRUE(SameRows(m.lnVar, {lnSpread}));
    EXPECT_TRUE(SameVector(m.lnGaussPrb, {0.0}));
    const int widest = spread[1] > spread[0] ? 1 : 0;
    EXPECT_EQ(m.indexCmp, widest);
    EXPECT_EQ(m.indexCls, 0);
    EXPECT_TRUE(SameBits(m.maxVar, std::sqrt(spread[widest])));
}

TEST_F(Quantiser, StepSendsEquidistantPointsToTheFirstCentroid) {
    // 0.0 lies midway between -1 and 1.
    const RModelStage m = Step(Column({0.0, -1.0, 5.0}), Codebook({{-1.0}, {1.0}}));
    ASSERT_EQ(m.Cls, 2);
    EXPECT_EQ(m.Mean[0][0], -0.5);
    EXPECT_EQ(m.Mean[1][0], 5.0);
    EXPECT_EQ(m.lnGaussPrb[0], std::log(2.0 / 3.0));
    EXPECT_EQ(m.lnGaussPrb[1], std::log(1.0 / 3.0));
}

TEST_F(Quantiser, StepDropsClustersBelowTheMinimumSizeAndKeepsInputIndices) {
    // 100 points, 4 centroids: at least 2 members (2.5 truncated). Cluster 0 has exactly 2 and
    // stays, cluster 1 has 1 and goes, the widest spread is in cluster 3.
    Rows x = Column({0.0, 1.0, 10.0});
    for (int i = 0; i < 48; ++i) x.push_back({i % 2 ? 21.0 : 19.0});
    for (int i = 0; i < 49; ++i) x.push_back({i % 2 ? 33.0 : 27.0});
    ASSERT_EQ(x.size(), 100u);
    const RModelStage init = Codebook({{0.0}, {10.0}, {20.0}, {30.0}});
    const RModelStage m = Step(x, init);

    EXPECT_EQ(m.Cls, 3);
    ASSERT_EQ(m.Mean.size(), 3u);
    EXPECT_EQ(m.Mean[0][0], 0.5);
    EXPECT_EQ(m.Mean[1][0], 20.0);
    // Weights over the 99 points of the kept clusters.
    EXPECT_TRUE(SameVector(m.lnGaussPrb, {std::log(2.0 / 99.0), std::log(48.0 / 99.0), std::log(49.0 / 99.0)}));
    EXPECT_EQ(m.indexCls, 3);  // counted in the input model, the dropped cluster included
    EXPECT_EQ(m.indexCmp, 0);
    EXPECT_TRUE(SameModel(m, ref::SetClasterPointStep(x, init)));
}

TEST_F(Quantiser, StepKeepsEmptyClustersWhenTooFewPointsToDrop) {
    // 30 points, 4 centroids: the minimum size is 0 (0.75 truncated); the far centroid gets nothing.
    Rows x;
    for (int i = 0; i < 15; ++i) x.push_back({i % 3 - 1.0});
    for (int i = 0; i < 14; ++i) x.push_back({10.0 + i % 2});
    x.push_back({20.0});  // a single member stays too
    const RModelStage init = Codebook({{0.0}, {10.0}, {20.0}, {1000.0}});
    const RModelStage m = Step(x, init);

    ASSERT_EQ(m.Cls, 4);
    EXPECT_EQ(m.Mean[2][0], 20.0);
    EXPECT_TRUE(std::isnan(m.Mean[3][0]));
    EXPECT_TRUE(std::isnan(m.Var[3][0]));
    EXPECT_TRUE(std::isnan(m.lnVar[3][0]));
    EXPECT_EQ(m.lnGaussPrb[3], -kInf);
    EXPECT_EQ(m.lnGaussPrb[2], std::log(1.0 / 30.0));
    EXPECT_TRUE(SameModel(m, ref::SetClasterPointStep(x, init)));
}

TEST_F(Quantiser, StepSpreadsWithoutFloor) {
    // Three members equal to 2.0: spread exactly 0, log -inf. Three equal to 0.1: rounding makes
    // the difference under the root negative, both NaN. Neither is a widest spread.
    const RModelStage m = Step(Column({2.0, 0.1, 2.0, 0.1, 2.0, 0.1}), Codebook({{2.0}, {0.1}}));
    ASSERT_EQ(m.Cls, 2);
    EXPECT_EQ(m.Var[0][0], 0.0);
    EXPECT_EQ(m.lnVar[0][0], -kInf);
    EXPECT_TRUE(std::isnan(m.Var[1][0]));
    EXPECT_TRUE(std::isnan(m.lnVar[1][0]));
    EXPECT_EQ(m.indexCmp, -1);
    EXPECT_EQ(m.indexCls, -1);
    EXPECT_EQ(m.maxVar, 0.0);
}

struct DegenerateCase {
    const char* name;
    Rows data;
    Rows centroids;
    int Cls;
    std::vector<double> mean;  // expected Mean of cluster 0; the others have no member
};

TEST_F(Quantiser, StepOnDataWithoutSpread) {
    const DegenerateCase cases[] = {
        {"all (2, 2), one centroid", {{2, 2}, {2, 2}, {2, 2}, {2, 2}}, {{0, 0}}, 1, {2, 2}},
        {"single point, one centroid", {{1.5, -4.0}}, {{9, 9}}, 1, {1.5, -4.0}},
        {"single point, three centroids", {{1.5, -4.0}}, {{1, -4}, {50, 50}, {-50, 0}}, 3,
         {1.5, -4.0}},
    };
    for (const DegenerateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RModelStage m = Step(c.data, Codebook(c.centroids));
        ASSERT_EQ(m.Cls, c.Cls);
        EXPECT_TRUE(SameVector(m.Mean[0], c.mean));
        for (std::size_t d = 0; d < 2; ++d) {
            EXPECT_EQ(m.Var[0][d], 0.0);
            EXPECT_EQ(m.lnVar[0][d], -kInf);
        }
        EXPECT_EQ(m.lnGaussPrb[0], 0.0);
        for (int k = 1; k < c.Cls; ++k) {
            EXPECT_EQ(m.lnGaussPrb[k], -kInf);
            for (std::size_t d = 0; d < 2; ++d)
                EXPECT_TRUE(std::isnan(m.Mean[k][d]) && std::isnan(m.Var[k][d]) && std::isnan(m.lnVar[k][d]));
        }
        EXPECT_EQ(m.indexCmp, -1);
        EXPECT_EQ(m.indexCls, -1);
        EXPECT_EQ(m.maxVar, 0.0);
    }
}

TEST_F(Quantiser, StepOnRowsOfLengthZero) {
    // Every distance is 0, so every point joins centroid 0; with 20 points the empty centroid 1 goes.
    const Rows x(20, std::vector<double>{});
    const RModelStage m = Step(x, Codebook({{}, {}}));
    EXPECT_EQ(m.Cls, 1);
    EXPECT_TRUE(SameRows(m.Mean, {{}}));
    EXPECT_TRUE(SameRows(m.Var, {{}}));
    EXPECT_TRUE(SameRows(m.lnVar, {{}}));
    EXPECT_TRUE(SameVector(m.lnGaussPrb, {0.0}));
    EXPECT_EQ(m.indexCmp, -1);
    EXPECT_EQ(m.indexCls, -1);
    EXPECT_EQ(m.maxVar, 0.0);
}

TEST_F(Quantiser, StepRefusesAFirstPointWithoutCentroid) {
    const Rows cases[] = {
        Column({kNaN, 0.0, 10.0}),
        Column({1e11, 2e11, 10.0}),
        {{0.0, kNaN}, {1.0, 1.0}},
    };
    for (const Rows& x : cases) {
        std::string what;
        EXPECT_EQ(Thrown([&] { Step(x, Codebook({{0.0, 0.0}, {10.0, 10.0}})); }, &what), "invalid_argument");
        EXPECT_NE(what.find("row 0"), std::string::npos) << what;
    }
}

TEST_F(Quantiser, StepKeepsALaterPointWithoutCentroidInThePreviousCluster) {
    // Row 1 is 1e11 from both centroids; it stays with row 0's cluster.
    const RModelStage m = Step(Column({0.0, 1e11, 10.0}), Codebook({{0.0}, {10.0}}));
    ASSERT_EQ(m.Cls, 2);
    EXPECT_EQ(m.Mean[0][0], 5e10);
    EXPECT_EQ(m.Mean[1][0], 10.0);
    EXPECT_EQ(m.lnGaussPrb[0], std::log(2.0 / 3.0));
}

// ---------------------------------------------------------------- ClastersDistance

struct PairingCase {
    const char* name;
    Rows a, b;
    double expected;
};

TEST_F(Quantiser, ClastersDistancePairsGreedilyInTheLaterModelsOrder) {
    const PairingCase cases[] = {
        {"each takes its nearest", Column({0, 10}), Column({9, 1}), 2.0},
        {"second one finds its nearest used", Column({0, 10}), Column({4, 3}), 11.0},
        {"permutation", {{1, 2}, {3, 4}, {5, 6}}, {{5, 6}, {1, 2}, {3, 4}}, 0.0},
        {"itself", {{1, 2}, {3, 4}}, {{1, 2}, {3, 4}}, 0.0},
        {"later model larger", Column({0}), Column({3, 5}), 3.0 + 1e20},
        {"fewer in the later model", Column({0, 7, 20}), Column({6}), 1.0},
        {"NaN centroid finds no partner", Column({0, 7}), Column({kNaN, 6}), 1e20 + 1.0},
        {"dimension of the later model", {{0, 100}}, {{3}}, 3.0},
        // 1 is as far from 0 as from 2: the lower index is claimed, and -5 gets 2.
        {"tie goes to the lower index", Column({0, 2}), Column({1, -5}), 1.0 + 7.0},
        {"tie among the centroids left free", Column({5, 0, 2}), Column({5, 1, -5}), 0.0 + 1.0 + 7.0},
    };
    for (const PairingCase& c : cases) {
        EXPECT_EQ(Access::ClastersDistance(q, Codebook(c.a), Codebook(c.b)), c.expected) << c.name;
    }
}

// ---------------------------------------------------------------- K_MeanGeneral

TEST_F(Quantiser, KMeanStopsAtTheThresholdInclusive) {
    // From centroids {c0, 2} the first step gives {0, 2}, having moved by c0 in all; the second
    // step would move 1.00002 over to the other cluster.
    const double p = 1.00002;
    const Rows x = Column({-p, p, 2.0});
    ASSERT_EQ(std::sqrt(KMEAN_THRESH * KMEAN_THRESH), KMEAN_THRESH);

    // Moved exactly KMEAN_THRESH: one step.
    RModelStage m = KMeans(x, Codebook({{KMEAN_THRESH}, {2.0}}));
    EXPECT_TRUE(SameRows(m.Mean, {{0.0}, {2.0}}));

    // Moved by one unit in the last place more: it goes on to the next partition.
    const double above = std::nextafter(KMEAN_THRESH, 1.0);
    m = KMeans(x, Codebook({{above}, {2.0}}));
    EXPECT_TRUE(SameRows(m.Mean, {{-p}, {(p + 2.0) / 2}}));
}

TEST_F(Quantiser, KMeanResultIsAStepOutputEvenWhenAlreadyStable) {
    const Rows x = Column({1.0, 3.0, 10.0, 14.0, 12.0});
    const RModelStage init = Codebook({{2.0}, {12.0}});
    const RModelStage m = KMeans(x, init);
    EXPECT_TRUE(SameModel(m, Step(x, init)));
    EXPECT_EQ(m.Var[0][0], 1.0);
    EXPECT_TRUE(SameVector(m.lnGaussPrb, {std::log(2.0 / 5.0), std::log(3.0 / 5.0)}));
}

// A domino of 205 clusters on a line: every step moves one more boundary point across, so the
// centroids keep moving for about 205 steps and the 200-step cap decides the result.
Rows DominoData(int clusters) {
    Rows x;
    x.push_back({-6.75});
    for (int k = 0; k < clusters; ++k) {
        x.push_back({10.0 * k - 1});
        x.push_back({10.0 * k + 1});
        if (k + 1 < clusters) x.push_back({10.0 * k + 3.25});
    }
    return x;
}

// Centroids at the means of the domino's clusters, except the first, which pulls the first
// boundary point over.
RModelStage DominoStart(int clusters) {
    Rows centroids;
    for (int k = 0; k < clusters; ++k) centroids.push_back({10.0 * k - 2.25});
    centroids[0][0] = 0.0;
    return Codebook(centroids);
}

TEST_F(Quantiser, KMeanStopsAfterMaxIterrationSteps) {
    const int K = 205;
    const Rows x = DominoData(K);
    const RModelStage init = DominoStart(K);

    const RModelStage m = KMeans(x, init);
    int steps = 0;
    const RModelStage expected = ref::K_MeanGeneral(x, init, MAXITERRATION, &steps);
    EXPECT_EQ(steps, MAXITERRATION);
    EXPECT_TRUE(SameModel(m, expected));
    ASSERT_EQ(m.Cls, K);
    // After step t, cluster t has lost its left boundary point and not yet gained its right one.
    EXPECT_EQ(m.Mean[200][0], 2000.0);
    EXPECT_NE(m.Mean[199][0], 1990.0);
    EXPECT_NE(m.Mean[201][0], 2010.0);
    EXPECT_FALSE(SameModel(m, ref::K_MeanGeneral(x, init, MAXITERRATION - 1)));
    EXPECT_FALSE(SameModel(m, ref::K_MeanGeneral(x, init, MAXITERRATION + 1)));
}

TEST_F(Quantiser, KMeanSumsAgainAClusterThatTookTheRowsOfADroppedOne) {
    // 410 rows: cluster 2 (10 rows at 12) falls below the minimum of 13 rows and is dropped; in the
    // next step its rows join cluster 1, whose sums must take them in.
    Rows x;
    for (double v : {0.0, 10.0, 12.0})
        for (int i = 0; i < (v == 12.0 ? 10 : 200); ++i) x.push_back({v});
    const RModelStage init = Codebook({{1.0}, {10.0}, {12.0}});
    for (int threads : {1, 2}) {
        test_support::ThreadsGuard parallel(threads);
        const RModelStage m = KMeans(x, init);
        ASSERT_EQ(m.Cls, 2) << threads << " threads";
        EXPECT_TRUE(test_support::SameBits(m.Mean[1][0], 2120.0 / 210)) << threads << " threads";
        EXPECT_TRUE(SameModel(m, ref::K_MeanGeneral(x, init))) << threads << " threads";
    }
}

TEST_F(Quantiser, KMeanKeepsAnEmptyClusterWhenNothingIsDropped) {
    // 5 points, 2 centroids: nothing is dropped, the far centroid becomes NaN and stays so.
    const Rows x = Column({0, 1, 2, 3, 4});
    const RModelStage m = KMeans(x, Codebook({{1.0}, {1000.0}}));
    ASSERT_EQ(m.Cls, 2);
    EXPECT_EQ(m.Mean[0][0], 2.0);
    EXPECT_TRUE(std::isnan(m.Mean[1][0]));
    EXPECT_TRUE(SameVector(m.lnGaussPrb, {0.0, -kInf}));
}

// Rows without values: every distance is 0, so many centroids form no groups of centroids.
TEST_F(Quantiser, KMeanOverRowsWithoutValuesAndManyCentroids) {
    RModelStage init;
    init.Cls = 3000;
    init.Mean.assign(3000, {});
    const RModelStage m = KMeans(Rows(5, std::vector<double>{}), init);
    EXPECT_EQ(m.Cls, 3000);
    EXPECT_EQ(m.lnGaussPrb[0], 0.0);
    EXPECT_EQ(m.indexCmp, -1);
}

TEST_F(Quantiser, KMeanLeavesItsArgumentAlone) {
    const Rows x = Scattered(40, 3);
    RModelStage init = Codebook({x[0], x[1], x[2]});
    init.Flag = true;
    init.lnGaussPrb = {-1.0, -2.0, -3.0};
    init.Var = {{1, 1, 1}};
    const RModelStage saved = init;
    const RModelStage m = KMeans(x, init);
    EXPECT_TRUE(SameModel(init, saved));
    EXPECT_FALSE(m.Flag);
    EXPECT_TRUE(SameModel(m, ref::K_MeanGeneral(x, saved)));
}

struct KMeanErrorCase {
    const char* name;
    Rows data;
    RModelStage init;
    const char* thrown;
};

TEST_F(Quantiser, KMeanRejectsModelsAndDataOutsideItsLimits) {
    const Rows good = Scattered(10, 2);
    RModelStage negative = Codebook({{0, 0}});
    negative.Cls = -1;
    RModelStage zero = Codebook({{0, 0}});
    zero.Cls = 0;
    RModelStage fewRows = Codebook({{0, 0}});
    fewRows.Cls = 2;
    const KMeanErrorCase cases[] = {
        {"empty data", {}, Codebook({{0, 0}}), "invalid_argument"},
        {"Cls 0", good, zero, "invalid_argument"},
        {"negative Cls", good, negative, "length_error"},
        {"fewer Mean rows than Cls", good, fewRows, "invalid_argument"},
        {"short Mean row", good, Codebook({{0, 0}, {1}}), "invalid_argument"},
        {"short data row", {{1, 2}, {3, 4}, {5}, {6, 7}}, Codebook({{0, 0}}), "invalid_argument"},
    };
    for (const KMeanErrorCase& c : cases) {
        std::string what;
        EXPECT_EQ(Thrown([&] { KMeans(c.data, c.init); }, &what), c.thrown) << c.name;
    }
    std::string what;
    Thrown([&] { KMeans({{1, 2}, {3, 4}, {5}, {6, 7}, {8}}, Codebook({{0, 0}})); }, &what);
    EXPECT_NE(what.find("row 2"), std::string::npos) << what;
    EXPECT_EQ(what.find("row 4"), std::string::npos) << what;
}

// ---------------------------------------------------------------- FirstClaster

struct FirstCase {
    const char* name;
    Rows data;
    int indexCmp;
    double maxVar;
    std::vector<double> mean, var;
};

TEST_F(Quantiser, FirstClasterFindsTheWidestDimension) {
    const FirstCase cases[] = {
        {"tie goes to the lower dimension", {{0, 10, 5}, {2, 12, 5}}, 0, 1.0, {1, 11, 5}, {1, 1, 0}},
        {"widest in dimension 1", {{0, 0}, {0, 4}}, 1, 2.0, {0, 2}, {0, 4}},
        {"no spread: no candidate", {{2, 2}, {2, 2}, {2, 2}}, 0, 0.0, {2, 2}, {0, 0}},
        {"longer rows count their first values only", {{0, 0}, {0, 4, 100}}, 1, 2.0, {0, 2}, {0, 4}},
    };
    for (const FirstCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RArg a = Access::FirstClaster(q, TMatrix(c.data));
        EXPECT_EQ(a.indexCmp, c.indexCmp);
        EXPECT_EQ(a.indexCls, 0);
        EXPECT_EQ(a.maxVar, c.maxVar);
        EXPECT_TRUE(SameVector(a.Mean, c.mean));
        EXPECT_TRUE(SameVector(a.Var, c.var));
    }
    const Rows x = WineFeatures();
    EXPECT_TRUE(SameArg(Access::FirstClaster(q, TMatrix(x)), ref::FirstClaster(x)));
}

// ---------------------------------------------------------------- SetClasterPoint and MaxVariances

TEST_F(Quantiser, SetClasterPointListsRowsInOrder) {
    // Row 1 (5.0) is 1 from centroids 2 and 5 and farther from the rest; row 3 is NaN and joins
    // row 2's list; rows 0 and 4 go to centroid 0.
    const Rows x = Column({-1.0, 5.0, 29.0, kNaN, 0.5, 11.0});
    const RModelStage m = Codebook({{0.0}, {10.0}, {4.0}, {20.0}, {30.0}, {6.0}});
    const std::vector<std::vector<int>> expected = {{0, 4}, {5}, {1}, {}, {2, 3}, {}};
    EXPECT_EQ(Access::SetClasterPoint(q, TMatrix(x), m), expected);
}

TEST_F(Quantiser, TiesAmongManyCentroidsGoToTheLowestIndex) {
    // 20 centroids on a line, 3 and 17 both 1 from the point 100, every other one farther.
    Rows centroids;
    for (int j = 0; j < 20; ++j) centroids.push_back({1000.0 + j});
    centroids[3][0] = 99.0;
    centroids[17][0] = 101.0;
    const Rows x = Column({100.0});
    const auto lists = Access::SetClasterPoint(q, TMatrix(x), Codebook(centroids));
    EXPECT_EQ(lists[3], std::vector<int>{0});
    EXPECT_TRUE(lists[17].empty());
    const RModelStage m = Step(x, Codebook(centroids));
    EXPECT_EQ(m.lnGaussPrb[3], 0.0);
    EXPECT_EQ(m.lnGaussPrb[17], -kInf);
}

TEST_F(Quantiser, SetClasterPointLeavesLeadingRowsWithoutCentroidOut) {
    const Rows x = Column({kNaN, 1e21, 1.0, kNaN, 9.0});
    const std::vector<std::vector<int>> expected = {{2, 3}, {4}};
    EXPECT_EQ(Access::SetClasterPoint(q, TMatrix(x), Codebook({{0.0}, {10.0}})), expected);
}

TEST_F(Quantiser, SetClasterPointTakesDistancesUpToItsOwnLimit) {
    // 5e10 is beyond the k-means step's limit but below the lists' 1e20: row 1 joins centroid 1.
    const std::vector<std::vector<int>> expected = {{0}, {1}};
    EXPECT_EQ(Access::SetClasterPoint(q, TMatrix(Column({0.0, 5e10})), Codebook({{0.0}, {1.0}})), expected);
}

TEST_F(Quantiser, SetClasterPointCoversEveryRowOnce) {
    const Rows x = WineFeatures();
    const RModelStage m = Codebook({x[3], x[60], x[100], x[150], x[170]});
    const auto lists = Access::SetClasterPoint(q, TMatrix(x), m);
    std::size_t total = 0;
    for (const auto& l : lists) {
        total += l.size();
        EXPECT_TRUE(std::is_sorted(l.begin(), l.end()));
    }
    EXPECT_EQ(total, x.size());
    EXPECT_EQ(lists, ref::SetClasterPoint(x, m));
}

struct VarianceCase {
    const char* name;
    Rows data;
    Rows centroids;
    int indexCmp, indexCls;
    double maxVar;
};

TEST_F(Quantiser, MaxVariancesFindsTheWidestClusterAndDimension) {
    const VarianceCase cases[] = {
        // Both clusters have variance 1 in dimension 0 and 0.25 in dimension 1.
        {"tie goes to the lower cluster", {{0, 0}, {2, 1}, {10, 5}, {12, 6}}, {{1, 0.5}, {11, 5.5}}, 0, 0, 1.0},
        {"tie, clusters listed the other way", {{0, 0}, {2, 1}, {10, 5}, {12, 6}}, {{11, 5.5}, {1, 0.5}}, 0, 0, 1.0},
        {"tie between dimensions", {{0, 5}, {2, 7}}, {{1, 6}}, 0, 0, 1.0},
        {"widest in the second cluster, dimension 1", {{0, 0}, {0, 2}, {10, 0}, {10, 4}}, {{0, 1}, {10, 2}}, 1, 1,
         2.0},
        {"empty cluster never wins", {{0, 0}, {0, 2}}, {{1000, 1000}, {0, 1}}, 1, 1, 1.0},
        {"no spread: no candidate", {{2, 2}, {2, 2}, {7, 7}}, {{2, 2}, {7, 7}, {-50, -50}}, 0, 0, 0.0},
    };
    for (const VarianceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RArg a = Access::MaxVariances(q, TMatrix(c.data), Codebook(c.centroids));
        EXPECT_EQ(a.indexCmp, c.indexCmp);
        EXPECT_EQ(a.indexCls, c.indexCls);
        EXPECT_EQ(a.maxVar, c.maxVar);
        EXPECT_TRUE(a.Mean.empty());
        EXPECT_TRUE(a.Var.empty());
    }
    const Rows x = WineFeatures();
    const RModelStage m = Codebook({x[3], x[60], x[100], x[150]});
    EXPECT_TRUE(SameArg(Access::MaxVariances(q, TMatrix(x), m), ref::MaxVariances(x, m)));
}

// ---------------------------------------------------------------- LindeBuzoGray_N

struct ReliabilityCase {
    int rows;
    int NCls;
    bool accepted;
};

TEST_F(Quantiser, LindeBuzoGrayNeedsTwelveRowsPerCluster) {
    const ReliabilityCase cases[] = {
        {0, 1, false},  {11, 1, false}, {12, 1, true},  {23, 2, false}, {24, 2, true},
        {35, 3, false}, {36, 3, true},  {5, 6, false},  {24, 0, false}, {24, -1, false},
        {24, -30, false},
    };
    for (const ReliabilityCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, NCls " + std::to_string(c.NCls));
        std::string printed;
        const RModelStage m = Lbg(Scattered(c.rows, 2), c.NCls, &printed);
        EXPECT_EQ(m.Flag, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(printed, "");
            EXPECT_GE(m.Cls, c.NCls);
        } else {
            EXPECT_EQ(printed, kRefusal);
            EXPECT_TRUE(SameModel(m, RModelStage{}));
        }
    }
}

TEST_F(Quantiser, LindeBuzoGrayWithOneClusterReturnsTheDataMean) {
    Rows x = Scattered(12, 3);
    x[5].push_back(1e6);  // a longer row: only its first three values count
    std::vector<double> mean(3, 0.0);
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 12; ++i) mean[j] += x[i][j];
        mean[j] /= 12;
    }
    std::string printed;
    const RModelStage m = Lbg(x, 1, &printed);
    RModelStage expected;
    expected.Flag = true;
    expected.Cls = 1;
    expected.Mean = {mean};
    EXPECT_TRUE(SameModel(m, expected));
    EXPECT_EQ(printed, "");
}

TEST_F(Quantiser, LindeBuzoGrayFirstSplitMovesTheMeanAlongTheWidestDimension) {
    // Both dimensions hold 8 times each of -1, 0 and 1 (equal variance, so dimension 0 is split),
    // in different row orders. Rows with 0 in dimension 0 are equally near both split centroids
    // and go to centroid 0, the raised one.
    Rows x;
    for (int i = 0; i < 24; ++i) x.push_back({static_cast<double>(i % 3 - 1), static_cast<double>((i / 3 + i) % 3 - 1)});
    std::vector<double> mean(2, 0.0), var(2, 0.0);
    for (int j = 0; j < 2; ++j) {
        for (const auto& row : x) {
            mean[j] += row[j];
            var[j] += row[j] * row[j];
        }
        mean[j] /= 24;
        var[j] = var[j] / 24 - mean[j] * mean[j];
    }
    ASSERT_EQ(var[0], var[1]);
    RModelStage split = Codebook({mean, mean});
    split.Mean[1][0] -= 0.01 * std::sqrt(var[0]);
    split.Mean[0][0] += 0.01 * std::sqrt(var[0]);

    std::string printed;
    const RModelStage m = Lbg(x, 2, &printed);
    RModelStage expected = KMeans(x, split);
    expected.Flag = true;
    EXPECT_TRUE(SameModel(m, expected));
    ASSERT_EQ(m.Cls, 2);
    EXPECT_GT(m.Mean[0][0], m.Mean[1][0]);
}

TEST_F(Quantiser, LindeBuzoGrayWithThreeClustersKeepsOrDropsTheMiddleCopy) {
    // Two groups of 30 with equal variance; the upper one (cluster 0 after the first split) is
    // split along its only dimension. Its unmoved centroid keeps the rows lying exactly on it, if
    // there are any.
    Rows withCentre, withoutCentre;
    for (int i = 0; i < 30; ++i) {
        withCentre.push_back({99.0 + i % 3});
        withoutCentre.push_back({i % 2 ? 101.0 : 99.0});
    }
    for (int i = 0; i < 30; ++i) {
        withCentre.push_back({-101.0 + i % 3});
        withoutCentre.push_back({i % 2 ? -101.0 : -99.0});
    }
    std::string printed;
    RModelStage m = Lbg(withCentre, 3, &printed);
    EXPECT_TRUE(m.Flag);
    EXPECT_EQ(m.Cls, 4);
    EXPECT_TRUE(SameRows(m.Mean, {{100.0}, {-100.0}, {101.0}, {99.0}}));

    m = Lbg(withoutCentre, 3, &printed);
    EXPECT_TRUE(m.Flag);
    EXPECT_EQ(m.Cls, 3);
    EXPECT_TRUE(SameRows(m.Mean, {{-100.0}, {101.0}, {99.0}}));

    // Rows 0.05 from the centre of a group of standard deviation about 7.07 lie nearer to the
    // copies moved by 0.0707 than to the unmoved centroid, which therefore goes.
    Rows nearCentre;
    for (double v : {90.0, 110.0, 99.95, 100.05})
        for (int i = 0; i < 10; ++i) nearCentre.push_back({v});
    for (int i = 0; i < 40; ++i) nearCentre.push_back({i % 2 ? -101.0 : -99.0});
    m = Lbg(nearCentre, 3, &printed);
    EXPECT_TRUE(m.Flag);
    ASSERT_EQ(m.Cls, 3);
    EXPECT_EQ(m.Mean[0][0], -100.0);
    EXPECT_GT(m.Mean[1][0], 105.0);
    EXPECT_LT(m.Mean[2][0], 95.0);
}

// A group of 40 rows around `centre`: 39 at centre + step and one at centre - 39 * step (mean
// `centre`, variance 39). Split along its dimension, the lone row is the only one near the lower
// copy and the unmoved centroid attracts nothing: both are dropped, and the group comes back as
// one cluster with the same centroid, now listed last.
void AddLopsidedGroup(Rows& x, double centre, double step) {
    for (int i = 0; i < 39; ++i) x.push_back({centre + step});
    x.push_back({centre - 39 * step});
}

// 40 rows around `centre` with variance 39 as well, in two halves that a split separates.
void AddEvenGroup(Rows& x, double centre) {
    for (double d : {9.0, -9.0})
        for (int i = 0; i < 5; ++i) x.push_back({centre + d});
    for (double d : {5.0, -5.0})
        for (int i = 0; i < 15; ++i) x.push_back({centre + d});
}

struct GrowthCase {
    const char* name;
    Rows data;
    int NCls;
    bool Flag;
    Rows mean;
    int steps;  // growth steps the reference runs
};

std::vector<GrowthCase> GrowthCases() {
    std::vector<GrowthCase> cases;
    {
        // Two distinct rows only: no cluster can be split, the copies attract nothing and are
        // dropped, and the step gives back the codebook it started from.
        Rows x;
        for (int i = 0; i < 60; ++i) x.push_back({i < 30 ? 0.0 : 1.0});
        cases.push_back({"two distinct rows, NCls 3", x, 3, false, {{1.0}, {0.0}}, 1});
        cases.push_back({"two distinct rows, NCls 4", x, 4, false, {{1.0}, {0.0}}, 1});
    }
    {
        // Equal variances: the lopsided group (cluster 0) is split first and comes back last
        // without raising Cls; the next step splits the even group, now cluster 0.
        Rows x;
        AddLopsidedGroup(x, 100.0, 1.0);
        AddEvenGroup(x, -100.0);
        cases.push_back({"a step without progress, then one with", x, 3, true, {{100.0}, {-94.0}, {-106.0}}, 2});
    }
    {
        // Two lopsided groups take turns: every step changes the order and none raises Cls, so
        // the growth ends after MAXITERRATION such steps (an even number: the first order again).
        Rows x;
        AddLopsidedGroup(x, 100.0, 1.0);
        AddLopsidedGroup(x, -100.0, 1.0);
        cases.push_back({"steps that only reorder", x, 3, false, {{100.0}, {-100.0}}, MAXITERRATION});
    }
    {
        // One dimension, mostly -25.0. The growth falls back and climbs again through the same
        // three codebooks: {the 58 lower rows, the two top rows 0.0 and 6.5} -> one cluster of the
        // 58 lower rows (the top pair is split and dropped) -> two clusters -> the first codebook.
        // Every climb only regains the Cls of the first split, so the growth ends after
        // MAXITERRATION steps, on the one-cluster codebook (200 = 3 * 66 + 2).
        Rows x = Column({0.0});
        for (int i = 0; i < 39; ++i) x.push_back({-25.0});
        for (double v : {6.5, -25.0, -25.0, -19.25, -25.0, -13.0}) x.push_back({v});
        for (int i = 0; i < 11; ++i) x.push_back({-25.0});
        for (double v : {-23.5, -23.25, -23.5}) x.push_back({v});
        double lower = 0.0;
        for (const auto& row : x)
            if (row[0] < 0.0) lower += row[0];
        cases.push_back({"a cycle through a lower Cls", x, 4, false, {{lower / 58}}, MAXITERRATION});
    }
    return cases;
}

TEST_F(Quantiser, LindeBuzoGrayGrowthWithoutProgress) {
    for (const GrowthCase& c : GrowthCases()) {
        SCOPED_TRACE(c.name);
        std::string printed;
        const RModelStage m = Lbg(c.data, c.NCls, &printed);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(m.Flag, c.Flag);
        EXPECT_TRUE(SameRows(m.Mean, c.mean));
        EXPECT_EQ(m.Cls, static_cast<int>(c.mean.size()));
        bool refused = true;
        std::vector<int> clsPerStep;
        EXPECT_TRUE(SameModel(m, ref::LindeBuzoGray_N(c.data, c.NCls, &refused, &clsPerStep)));
        EXPECT_FALSE(refused);
        EXPECT_EQ(clsPerStep.size(), static_cast<std::size_t>(c.steps));
    }
}

// Public data whose growth gives back its own codebook part of the way (at 6 clusters for the wine
// data, 3 for the tumours): past the stall the growth reaches the size asked for, with the bits of the
// plain transcription, on the pruned and the plain path, every instruction set and thread count.
TEST_F(Quantiser, LindeBuzoGrayGrowsPastAStall) {
    struct Case {
        const char* name;
        const Rows& data;
        std::vector<int> sizes;
    };
    const Case cases[] = {{"wine", test_support::Wine().features, {7, 8, 10}},
                          {"breast cancer", test_support::BreastCancer().features, {4, 6}}};
    for (const Case& c : cases) {
        if (c.data.empty()) GTEST_SKIP() << "data not readable";
        const TMatrix X(c.data);
        for (int NCls : c.sizes) {
            SCOPED_TRACE(std::string(c.name) + ", NCls " + std::to_string(NCls));
            bool refused = true;
            std::vector<int> clsPerStep;
            const RModelStage expected = ref::LindeBuzoGray_N(c.data, NCls, &refused, &clsPerStep);
            EXPECT_TRUE(expected.Flag);
            EXPECT_GE(expected.Cls, NCls);
            TLindeBuzoGray plain;
            plain.KMeansOptions.Plain = true;
            EXPECT_TRUE(SameModel(plain.LindeBuzoGray_N(X, NCls), expected));
            for (const auto& [isa, threads] : test_support::IsasAndThreads()) {
                if (threads > 2) continue;
                test_support::IsaGuard guard(isa);
                test_support::ThreadsGuard parallel(threads);
                EXPECT_TRUE(SameModel(TLindeBuzoGray().LindeBuzoGray_N(X, NCls), expected))
                    << "isa " << int(isa) << ", threads " << threads;
            }
        }
    }
}

TEST_F(Quantiser, LindeBuzoGrayOnRowsWithoutValues) {
    const Rows x(24, std::vector<double>{});
    std::string printed;
    EXPECT_EQ(Thrown([&] { Lbg(x, 2, &printed); }), "invalid_argument");
    EXPECT_EQ(printed, "");

    const RModelStage m = Lbg(x, 1, &printed);
    RModelStage expected;
    expected.Flag = true;
    expected.Cls = 1;
    expected.Mean = {{}};
    EXPECT_TRUE(SameModel(m, expected));
}

TEST_F(Quantiser, LindeBuzoGrayRejectsShortRowsBeforeAnythingElse) {
    for (int rows : {5, 30}) {  // too few rows for the reliability test, and enough
        Rows x = Scattered(rows, 2);
        x[3].pop_back();
        x[4].pop_back();
        std::string printed, what;
        EXPECT_EQ(Thrown([&] { Lbg(x, 2, &printed); }, &what), "invalid_argument");
        EXPECT_EQ(printed, "");
        EXPECT_NE(what.find("row 3"), std::string::npos) << what;
        EXPECT_EQ(what.find("row 4"), std::string::npos) << what;
    }
}

// ---------------------------------------------------------------- the wine data

using kovenda_kernels::TIsa;

std::vector<TIsa> AvailableIsas() {
    std::vector<TIsa> out{TIsa::Generic};
    if (kovenda_kernels::BestIsa() != TIsa::Generic) out.push_back(TIsa::Avx2);
    if (kovenda_kernels::BestIsa() == TIsa::Avx512) out.push_back(TIsa::Avx512);
    return out;
}

// The wine data and the long k-means run, on every instruction set this processor runs.
class WineData : public Quantiser, public ::testing::WithParamInterface<TIsa> {
protected:
    static Rows x;
    static void SetUpTestSuite() { x = WineFeatures(); }
    void SetUp() override {
        kovenda_kernels::SetActiveIsa(GetParam());
        ASSERT_EQ(x.size(), 178u);
        for (const auto& row : x) ASSERT_EQ(row.size(), 13u);
    }
    void TearDown() override { kovenda_kernels::SetActiveIsa(kovenda_kernels::BestIsa()); }
};
Rows WineData::x;

TEST_P(WineData, LindeBuzoGrayMatchesThePlainAlgorithm) {
    for (int NCls = 1; NCls <= 15; ++NCls) {
        SCOPED_TRACE("NCls " + std::to_string(NCls));
        std::string printed;
        const RModelStage m = Lbg(x, NCls, &printed);
        bool refused = false;
        const RModelStage expected = ref::LindeBuzoGray_N(x, NCls, &refused);
        EXPECT_TRUE(SameModel(m, expected));
        EXPECT_EQ(printed, refused ? kRefusal : "");
        if (NCls == 15) EXPECT_TRUE(refused);  // 178 / 15 = 11 rows per cluster
        if (NCls >= 2 && m.Flag) {
            EXPECT_TRUE(m.Cls == NCls || m.Cls == NCls + 1) << m.Cls;
            EXPECT_EQ(m.Mean.size(), static_cast<std::size_t>(m.Cls));
            EXPECT_EQ(m.Var.size(), static_cast<std::size_t>(m.Cls));
            EXPECT_EQ(m.lnVar.size(), static_cast<std::size_t>(m.Cls));
            EXPECT_EQ(m.lnGaussPrb.size(), static_cast<std::size_t>(m.Cls));
        }
    }
}

TEST_P(WineData, KMeanFromRandomCentroidsMatchesThePlainAlgorithm) {
    for (int NCls : {1, 3, 6, 20, 40, 70}) {
        SCOPED_TRACE("NCls " + std::to_string(NCls));
        std::srand(500 + NCls);
        RModelStage init = q.RandomInitPoint(TMatrix(x), NCls);
        init.Cls = NCls;
        EXPECT_TRUE(SameModel(KMeans(x, init), ref::K_MeanGeneral(x, init)));
    }
}

TEST_P(WineData, KMeanOverManyRowsAndCentroids) {
    const RModelStage init = DominoStart(205);
    const Rows data = DominoData(205);
    EXPECT_TRUE(SameModel(KMeans(data, init), ref::K_MeanGeneral(data, init)));
}

INSTANTIATE_TEST_SUITE_P(EachIsa, WineData, ::testing::ValuesIn(AvailableIsas()),
                         [](const ::testing::TestParamInfo<TIsa>& info) -> std::string {
                             switch (info.param) {
                                 case TIsa::Avx512: return "Avx512";
                                 case TIsa::Avx2: return "Avx2";
                                 default: return "Generic";
                             }
                         });

}  // namespace
