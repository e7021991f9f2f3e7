#include "LindeBuzoGray.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "Kernels.h"
#include "KMeansRefinement.h"
#include "Parallel.h"
#include "Stop.h"

namespace {

const double kReliability = 0.7;  // 1 - 1/sqrt(rows per cluster) must reach this
const double kMult = 0.01;        // a split moves two copies by +/- kMult standard deviations
const double kAssignLimit = 1e10; // k-means: distances from here up never win
const double kListLimit = 1e20;   // membership lists and centroid pairing: likewise
const std::size_t kRowBlock = 256; // rows assigned at a time
const std::size_t kTaskRows = 4 * kRowBlock;  // rows of one task of a pass (between two asks whether to stop)
const std::size_t kPollRows = 64 * kRowBlock;  // rows between two asks whether to stop

[[noreturn]] void Invalid(const std::string& what) { throw std::invalid_argument(what); }

// The first `count` centroids of `a` and `b` hold the same bits (NaN and -0.0 included).
bool SameCentroids(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b,
                   int count) {
    for (int c = 0; c < count; ++c) {
        if (a[c].size() != b[c].size()) return false;
        if (std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(double)) != 0) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- TMatrix

TMatrix::TMatrix(const std::vector<std::vector<double>>& rows) {
    std::size_t values = 0;
    for (const auto& r : rows) values += r.size();
    Reserve(rows.size(), values);
    for (const auto& r : rows) {
        BeginRow();
        own_.insert(own_.end(), r.begin(), r.end());
    }
}

TMatrix TMatrix::Borrow(const double* data, std::size_t num, std::size_t cols, std::size_t stride) {
    TMatrix m;
    m.borrowed_ = true;
    m.base_ = data;
    m.num_ = num;
    m.cols_ = cols;
    m.stride_ = stride;
    return m;
}

void TMatrix::Reserve(std::size_t rows, std::size_t values) {
    starts_.reserve(rows);
    own_.reserve(values);
}

void TMatrix::BeginRow() { starts_.push_back(own_.size()); }

std::size_t TMatrix::RowSize(std::size_t i) const {
    if (borrowed_) return cols_;
    std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : own_.size();
    return end - starts_[i];
}

void TMatrix::RequireRowsAsLongAsFirst() const {
    const std::size_t dim = Dim();
    for (std::size_t i = 1; i < Rows(); ++i)
        if (RowSize(i) < dim)
            Invalid("data: row " + std::to_string(i) + " has " + std::to_string(RowSize(i)) +
                    " values, fewer than the " + std::to_string(dim) + " of row 0");
}

// ---------------------------------------------------------------- TLindeBuzoGray

double TLindeBuzoGray::EvklDistance(const double* Point1, const double* Point2, int size) {
    if (size <= 0) return 0;
    double sum = 0;
    for (int i = 0; i < size; ++i) {
        const double t = Point1[i] - Point2[i];
        sum += t * t;
    }
    return std::sqrt(sum);
}

RModelStage TLindeBuzoGray::RandomInitPoint(const TMatrix& SeqCoff, int NCls) {
    if (NCls < 0)
        throw std::length_error("RandomInitPoint: NCls is negative (" + std::to_string(NCls) + ")");
    const std::size_t num = SeqCoff.Rows();
    if (num == 0) Invalid("RandomInitPoint: the data hold no rows");
    if (NCls == 0) Invalid("RandomInitPoint: NCls must be at least 1");
    if (static_cast<std::size_t>(NCls) > num)
        Invalid("RandomInitPoint: NCls (" + std::to_string(NCls) + ") exceeds the number of rows (" +
                std::to_string(num) + ")");
    SeqCoff.RequireRowsAsLongAsFirst();

    RModelStage Mdl;
    Mdl.Mean.resize(NCls);
    // Which rows are drawn already: the same rejections as comparing with every earlier draw.
    std::vector<char> drawn(num, 0);
    const int n_rows = static_cast<int>(num);
    for (unsigned long draws = 1, count = 0; count < static_cast<unsigned long>(NCls); ++draws) {
        if (draws % (1ul << 20) == 0) kovenda_stop::Poll();  // draws near the end can be many
        const int n = std::rand() % n_rows;
        if (drawn[n]) continue;
        drawn[n] = 1;
        const double* row = SeqCoff.Row(n);
        Mdl.Mean[count].assign(row, row + SeqCoff.RowSize(n));
        ++count;
    }
    return Mdl;
}

RModelStage TLindeBuzoGray::__SetClasterPoint(const TMatrix& SeqCoff, const RModelStage& Mdl) {
    // One plain step: every distance evaluated.
    return kovenda_kmeans::TRefinement(SeqCoff, false).Step(Mdl);
}

double TLindeBuzoGray::ClastersDistance(const RModelStage& InitMdl, const RModelStage& Mdl) {
    const int vsize = static_cast<int>(Mdl.Mean[0].size());
    // The greedy pairing, without the searches that cannot change it: a centroid with a NaN among its
    // first vsize values is at NaN distance from everything, so as a centroid of A it never wins and as
    // one of B it wins none (it adds 1e20); and a distance of 0 cannot be beaten. Only free centroids of
    // A without NaN are visited, in increasing index order. With thousands of centroids over a few rows
    // (all but a few of them NaN, or all of them empty) a step stays linear in the centroid count.
    const auto hasNaN = [vsize](const std::vector<double>& c) {
        for (int k = 0; k < vsize; ++k)
            if (std::isnan(c[k])) return true;
        return false;
    };
    std::vector<int> cand;  // centroids of A without NaN, in increasing index order
    for (int j = 0; j < InitMdl.Cls; ++j)
        if (!hasNaN(InitMdl.Mean[j])) cand.push_back(j);
    // The free candidates as a circular list in increasing order: after[p] is the position of the next
    // free candidate; position n is the head (and the end).
    const std::size_t n = cand.size();
    std::vector<std::size_t> after(n + 1);
    for (std::size_t p = 0; p <= n; ++p) after[p] = p == n ? 0 : p + 1;
    double FullDis = 0;
    for (int i = 0; i < Mdl.Cls; ++i) {
        double best = kListLimit;
        std::size_t chosen = n, chosenPrev = n;
        if (!hasNaN(Mdl.Mean[i])) {
            for (std::size_t prev = n, p = after[n]; p != n; prev = p, p = after[p]) {
                const double dist = EvklDistance(InitMdl.Mean[cand[p]].data(), Mdl.Mean[i].data(), vsize);
                if (dist < best) {
                    best = dist;
                    chosen = p;
                    chosenPrev = prev;
                    if (best == 0) break;
                }
            }
        }
        if (chosen != n) after[chosenPrev] = after[chosen];
        FullDis += best;
    }
    return FullDis;
}

RModelStage TLindeBuzoGray::K_MeanGeneral(const TMatrix& SeqCoff, RModelStage InitMdl) {
    if (InitMdl.Cls < 0)
        throw std::length_error("K_MeanGeneral: model Cls is negative (" + std::to_string(InitMdl.Cls) + ")");
    if (SeqCoff.Empty()) Invalid("K_MeanGeneral: the data hold no rows");
    if (InitMdl.Cls < 1) Invalid("K_MeanGeneral: model Cls must be at least 1 (set it to the number of centroids)");
    if (InitMdl.Mean.size() < static_cast<std::size_t>(InitMdl.Cls))
        Invalid("K_MeanGeneral: model Mean holds " + std::to_string(InitMdl.Mean.size()) +
                " rows, fewer than Cls (" + std::to_string(InitMdl.Cls) + ")");
    const std::size_t vsize = SeqCoff.Dim();
    for (int j = 0; j < InitMdl.Cls; ++j)
        if (InitMdl.Mean[j].size() < vsize)
            Invalid("K_MeanGeneral: model Mean row " + std::to_string(j) + " has " +
                    std::to_string(InitMdl.Mean[j].size()) + " values, fewer than the data's " +
                    std::to_string(vsize));
    SeqCoff.RequireRowsAsLongAsFirst();

    // The refinement keeps its bounds and sums from step to step; each step gives the bits of
    // __SetClasterPoint.
    kovenda_kmeans::TRefinement refinement(SeqCoff, kovenda_kmeans::Pruning());
    RModelStage current = std::move(InitMdl);
    for (int steps = 1;; ++steps) {
        RModelStage next = refinement.Step(current);  // asks whether to stop as it goes
        const double FullDis = ClastersDistance(current, next);
        current = std::move(next);
        if (steps == MAXITERRATION || !(FullDis > KMEAN_THRESH)) break;
    }
    return current;
}

RArg TLindeBuzoGray::FirstClaster(const TMatrix& SeqCoff) {
    const std::size_t num = SeqCoff.Rows();
    const std::size_t vsize = SeqCoff.Dim();
    RArg Arg;
    std::vector<double> Mean(vsize, 0.0), Var(vsize, 0.0);
    // Row by row with one accumulator per dimension: each sum still runs in row order.
    for (std::size_t i = 0; i < num; ++i) {
        if (i % kPollRows == 0) kovenda_stop::Poll();
        const double* x = SeqCoff.Row(i);
        for (std::size_t j = 0; j < vsize; ++j) {
            Mean[j] += x[j];
            Var[j] += x[j] * x[j];
        }
    }
    double largest = 0.0;
    for (std::size_t j = 0; j < vsize; ++j) {
        Mean[j] /= num;
        Var[j] = Var[j] / num - Mean[j] * Mean[j];
        if (Var[j] > largest) {
            largest = Var[j];
            Arg.maxVar = std::sqrt(Var[j]);
            Arg.indexCmp = static_cast<int>(j);
            Arg.indexCls = 0;
        }
    }
    Arg.Mean = std::move(Mean);
    Arg.Var = std::move(Var);
    return Arg;
}

std::vector<std::vector<int>> TLindeBuzoGray::SetClasterPoint(const TMatrix& SeqCoff, const RModelStage& Mdl) {
    const std::size_t num = SeqCoff.Rows();
    const std::size_t vsize = SeqCoff.Dim();
    std::vector<std::vector<int>> lists(Mdl.Cls);
    kovenda_kernels::TTransposed centroids;
    centroids.Load(Mdl.Mean, Mdl.Cls, vsize);
    // Each row's nearest centroid, blocks of rows side by side in the parallel mode.
    std::vector<int> nearest(num);
    const int tasks = static_cast<int>((num + kTaskRows - 1) / kTaskRows);
    kovenda_parallel::Run(kovenda_parallel::ThreadsPerCall(), tasks, [&](int task, int) {
        const std::size_t end = std::min(num, (task + 1) * kTaskRows);
        for (std::size_t first = task * kTaskRows; first < end; first += kRowBlock) {
            const std::size_t last = std::min(end, first + kRowBlock);
            kovenda_kernels::NearestCentroids(SeqCoff, first, last, centroids, kListLimit, &nearest[first]);
        }
    });
    int cls = -1;  // carries over from row to row
    for (std::size_t i = 0; i < num; ++i) {
        if (nearest[i] >= 0) cls = nearest[i];
        // Leading rows with no centroid below the limit have no cluster to join: they join none.
        if (cls >= 0) lists[cls].push_back(static_cast<int>(i));
    }
    return lists;
}

RArg TLindeBuzoGray::MaxVariances(const TMatrix& SeqCoff, const RModelStage& Mdl) {
    RArg Arg;
    Arg.maxVar = 0.0;
    const std::vector<std::vector<int>> lists = SetClasterPoint(SeqCoff, Mdl);
    const std::size_t vsize = SeqCoff.Dim();
    // Each cluster's variances, clusters side by side in the parallel mode: one walk over the
    // cluster's rows, one accumulator pair per dimension, in list order.
    std::vector<double> variances(static_cast<std::size_t>(Mdl.Cls) * vsize);
    kovenda_parallel::Run(kovenda_parallel::ThreadsPerCall(), Mdl.Cls, [&](int i, int) {
        const int numPntInCls = static_cast<int>(lists[i].size());
        std::vector<double> sum(vsize, 0.0), sum2(vsize, 0.0);
        for (int n : lists[i]) {
            const double* x = SeqCoff.Row(n);
            for (std::size_t j = 0; j < vsize; ++j) {
                sum[j] += x[j];
                sum2[j] += x[j] * x[j];
            }
        }
        for (std::size_t j = 0; j < vsize; ++j) {
            const double mean = sum[j] / numPntInCls;
            variances[i * vsize + j] = sum2[j] / numPntInCls - mean * mean;
        }
    });
    double largest = 0.0;
    for (int i = 0; i < Mdl.Cls; ++i) {
        for (std::size_t j = 0; j < vsize; ++j) {
            const double variance = variances[i * vsize + j];
            if (variance > largest) {
                largest = variance;
                Arg.maxVar = std::sqrt(variance);
                Arg.indexCmp = static_cast<int>(j);
                Arg.indexCls = i;
            }
        }
    }
    return Arg;
}

RModelStage TLindeBuzoGray::LindeBuzoGray_N(const TMatrix& SeqCoff, int NCls) {
    SeqCoff.RequireRowsAsLongAsFirst();
    const long long num = static_cast<long long>(SeqCoff.Rows());
    RModelStage Mdl;

    // Reliability test; a count below 1 takes the same refusal instead of dividing by zero.
    const long long q = NCls >= 1 ? num / NCls : 0;
    const double reliability = 1.0 - 1.0 / std::sqrt(static_cast<double>(q));
    if (NCls < 1 || reliability < kReliability) {
        Mdl.Flag = false;
        std::cout << "A reliability is not enough!" << std::endl;
        std::cout << "You need either more points or less clusters!" << std::endl;
        return Mdl;
    }
    if (NCls >= 2 && SeqCoff.Dim() == 0)
        Invalid("LindeBuzoGray_N: the rows hold no values; splitting needs at least one dimension");

    RArg Arg = FirstClaster(SeqCoff);
    Mdl.Mean.push_back(Arg.Mean);
    if (NCls == 1) {
        Mdl.Flag = true;
        Mdl.Cls = 1;
        return Mdl;
    }

    // First split: the data mean, moved up (centroid 0) and down (centroid 1) along the widest dimension.
    Mdl.Mean.push_back(std::move(Arg.Mean));
    const double step0 = kMult * Arg.maxVar;
    Mdl.Mean[1][Arg.indexCmp] -= step0;
    Mdl.Mean[0][Arg.indexCmp] += step0;
    Mdl.Cls = 2;
    Mdl = K_MeanGeneral(SeqCoff, std::move(Mdl));

    // Growth: split the widest cluster along its widest dimension and refine, until NCls are reached.
    // Progress is a Cls above the highest reached so far: the codebook can also fall back and climb
    // again through the same codebooks in a cycle (2 -> 2 -> 1 -> 2 -> ...), which a count reset on
    // every rise would never end.
    int stalled = 0, highest = Mdl.Cls;
    while (Mdl.Cls < NCls) {
        const int before = Mdl.Cls;
        const std::vector<std::vector<double>> start(Mdl.Mean.begin(), Mdl.Mean.begin() + before);
        Arg = MaxVariances(SeqCoff, Mdl);
        const int k = Arg.indexCls;
        const int d = Arg.indexCmp;
        const double step = kMult * Arg.maxVar;
        const std::size_t P = Mdl.Mean.size();
        Mdl.Mean.push_back(Mdl.Mean[k]);
        Mdl.Mean.push_back(Mdl.Mean[k]);
        Mdl.Mean[P + 1][d] -= step;
        Mdl.Mean[P][d] += step;
        Mdl.Cls += 2;
        Mdl = K_MeanGeneral(SeqCoff, std::move(Mdl));

        // A step that gives back the codebook it started from would repeat forever; a long run of
        // steps that never raise Cls above its highest is given up too. Either way the codebook
        // reached is returned.
        if (Mdl.Cls > highest) {
            highest = Mdl.Cls;
            stalled = 0;
        } else {
            ++stalled;
        }
        const bool unchanged = Mdl.Cls == before && SameCentroids(Mdl.Mean, start, before);
        if (unchanged || stalled == MAXITERRATION) {
            Mdl.Flag = false;
            return Mdl;
        }
    }
    Mdl.Flag = true;
    return Mdl;
}

// ---------------------------------------------------------------- additions

std::vector<int> TLindeBuzoGray::NearestCentroids(const TMatrix& SeqCoff, const RModelStage& Mdl) {
    if (Mdl.Cls < 0)
        throw std::length_error("NearestCentroids: model Cls is negative (" + std::to_string(Mdl.Cls) + ")");
    if (Mdl.Cls < 1) Invalid("NearestCentroids: model Cls must be at least 1");
    if (Mdl.Mean.size() < static_cast<std::size_t>(Mdl.Cls))
        Invalid("NearestCentroids: model Mean holds " + std::to_string(Mdl.Mean.size()) + " rows, fewer than Cls (" +
                std::to_string(Mdl.Cls) + ")");
    SeqCoff.RequireRowsAsLongAsFirst();
    const std::size_t num = SeqCoff.Rows();
    const std::size_t vsize = SeqCoff.Dim();
    for (int j = 0; j < Mdl.Cls; ++j)
        if (Mdl.Mean[j].size() < vsize)
            Invalid("NearestCentroids: model Mean row " + std::to_string(j) + " has " +
                    std::to_string(Mdl.Mean[j].size()) + " values, fewer than the data's " + std::to_string(vsize));
    // Each row's nearest centroid (-1: none below the limit), blocks of rows side by side in the
    // parallel mode; then the carry from row to row.
    std::vector<int> out(num);
    const int tasks = static_cast<int>((num + kTaskRows - 1) / kTaskRows);
    kovenda_parallel::Run(kovenda_parallel::ThreadsPerCall(), tasks, [&](int task, int) {
        for (std::size_t i = task * kTaskRows; i < std::min(num, (task + 1) * kTaskRows); ++i) {
            const double* x = SeqCoff.Row(i);
            double best = kAssignLimit;
            int nearest = -1;
            for (int j = 0; j < Mdl.Cls; ++j) {
                const double dist = EvklDistance(Mdl.Mean[j].data(), x, static_cast<int>(vsize));
                if (dist < best) {
                    best = dist;
                    nearest = j;
                }
            }
            out[i] = nearest;
        }
    });
    int cls = -1;
    for (std::size_t i = 0; i < num; ++i) {
        if (out[i] >= 0)
            cls = out[i];
        else if (cls < 0)
            throw kovenda_core::TNoCentroid(i);
        out[i] = cls;
    }
    return out;
}

bool FirstNonFinite(const TMatrix& SeqCoff, std::size_t& row, std::size_t& col) {
    const std::size_t d = SeqCoff.Dim();
    for (std::size_t i = 0; i < SeqCoff.Rows(); ++i) {
        const double* x = SeqCoff.Row(i);
        for (std::size_t k = 0; k < d && k < SeqCoff.RowSize(i); ++k)
            if (!std::isfinite(x[k])) {
                row = i;
                col = k;
                return true;
            }
    }
    return false;
}
