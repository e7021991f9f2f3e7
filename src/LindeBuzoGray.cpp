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
// The k-means step refuses leading rows without a centroid; the membership lists leave them out.
const kovenda_kmeans::TRule kStepRule{kAssignLimit, kovenda_kmeans::TLeading::Refuse};
const kovenda_kmeans::TRule kListRule{kListLimit, kovenda_kmeans::TLeading::Skip};

[[noreturn]] void Invalid(const std::string& what) { throw std::invalid_argument(what); }

// The rows of a codebook's first `count` centroids.
std::vector<const double*> RowsOf(const std::vector<std::vector<double>>& mean, int count) {
    std::vector<const double*> at(count);
    for (int j = 0; j < count; ++j) at[j] = mean[j].data();
    return at;
}

std::vector<std::vector<double>> Split(const std::vector<double>& flat, int rows, std::size_t dim) {
    std::vector<std::vector<double>> out(rows);
    for (int j = 0; j < rows; ++j) out[j].assign(flat.begin() + j * dim, flat.begin() + (j + 1) * dim);
    return out;
}

// The cluster of every row under the first Cls centroids of Mdl, every distance evaluated.
std::vector<int> Labels(const TMatrix& SeqCoff, const RModelStage& Mdl, kovenda_kmeans::TRule rule) {
    kovenda_kmeans::TRefinement assignment(SeqCoff, rule, false);
    assignment.Start(RowsOf(Mdl.Mean, Mdl.Cls).data(), Mdl.Cls);
    return assignment.Assign();
}

}  // namespace

RModelStage ToModel(const kovenda_kmeans::TEstimate& e, std::size_t dim) {
    RModelStage m;
    m.Cls = e.Cls;
    m.indexCmp = e.indexCmp;
    m.indexCls = e.indexCls;
    m.maxVar = e.maxVar;
    m.lnGaussPrb = e.lnGaussPrb;
    m.Mean = Split(e.Mean, e.Cls, dim);
    m.Var = Split(e.Var, e.Cls, dim);
    m.lnVar = Split(e.lnVar, e.Cls, dim);
    return m;
}

// ---------------------------------------------------------------- TLindeBuzoGray

double TLindeBuzoGray::EvklDistance(const double* Point1, const double* Point2, int size) {
    return size <= 0 ? 0 : kovenda_kernels::Distance(Point1, Point2, static_cast<std::size_t>(size));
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
        Mdl.Mean[count].resize(SeqCoff.RowSize(n));
        for (std::size_t k = 0; k < Mdl.Mean[count].size(); ++k) Mdl.Mean[count][k] = SeqCoff.At(n, k);
        ++count;
    }
    return Mdl;
}

RModelStage TLindeBuzoGray::__SetClasterPoint(const TMatrix& SeqCoff, const RModelStage& Mdl) {
    // One plain step: every distance evaluated.
    if (Mdl.Cls < 0) throw std::length_error("model: Cls is negative");
    kovenda_kmeans::TRefinement step(SeqCoff, kStepRule, false);
    step.Start(RowsOf(Mdl.Mean, Mdl.Cls).data(), Mdl.Cls);
    return ToModel(step.Step(), SeqCoff.Dim());
}

double TLindeBuzoGray::ClastersDistance(const RModelStage& InitMdl, const RModelStage& Mdl) {
    const std::size_t vsize = Mdl.Mean[0].size();
    return CodebookMoved(RowsOf(InitMdl.Mean, InitMdl.Cls).data(), InitMdl.Cls, RowsOf(Mdl.Mean, Mdl.Cls).data(),
                         Mdl.Cls, vsize);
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
    // __SetClasterPoint, and its stopping test is ClastersDistance's pairing.
    kovenda_kmeans::TRefinement refinement(SeqCoff, kStepRule, !KMeansOptions.Plain);
    refinement.Start(RowsOf(InitMdl.Mean, InitMdl.Cls).data(), InitMdl.Cls);
    refinement.Run(KMEAN_THRESH, MAXITERRATION, kListLimit);  // asks whether to stop as it goes
    // Calls on one quantiser may run side by side in threads that released the interpreter lock.
    KMeansCounts.AddShared(refinement.Counts());
    return ToModel(refinement.Result(), vsize);
}

RArg TLindeBuzoGray::FirstClaster(const TMatrix& SeqCoff) {
    const std::size_t num = SeqCoff.Rows();
    const std::size_t vsize = SeqCoff.Dim();
    std::vector<double> Mean(vsize, 0.0), Var(vsize, 0.0);
    TWideRows wide(SeqCoff, 1);
    // Row by row with one accumulator per dimension: each sum still runs in row order.
    for (std::size_t i = 0; i < num; ++i) {
        if (i % kovenda_kmeans::kPollRows == 0) kovenda_stop::Poll();
        const double* x = SeqCoff.Row(i, wide[0]);
        for (std::size_t j = 0; j < vsize; ++j) {
            Mean[j] += x[j];
            Var[j] += x[j] * x[j];
        }
    }
    const long long count = static_cast<long long>(num);
    RArg Arg = WidestVariance(1, vsize, &count, Mean.data(), Var.data());
    for (std::size_t j = 0; j < vsize; ++j) {
        Mean[j] /= num;
        Var[j] = Var[j] / num - Mean[j] * Mean[j];
    }
    Arg.Mean = std::move(Mean);
    Arg.Var = std::move(Var);
    return Arg;
}

std::vector<std::vector<int>> TLindeBuzoGray::SetClasterPoint(const TMatrix& SeqCoff, const RModelStage& Mdl) {
    std::vector<std::vector<int>> lists(Mdl.Cls);
    // Leading rows with no centroid below the limit have no cluster to join: they join none.
    const std::vector<int> cls = Labels(SeqCoff, Mdl, kListRule);
    for (std::size_t i = 0; i < cls.size(); ++i)
        if (cls[i] >= 0) lists[cls[i]].push_back(static_cast<int>(i));
    return lists;
}

void TLindeBuzoGray::ClusterSums(const TMatrix& SeqCoff, const RModelStage& Mdl, std::vector<long long>& count,
                                 std::vector<double>& sum, std::vector<double>& sum2) {
    const std::vector<std::vector<int>> lists = SetClasterPoint(SeqCoff, Mdl);
    const std::size_t vsize = SeqCoff.Dim();
    // Each cluster's sums, clusters side by side in the parallel mode: one walk over the cluster's
    // rows, one accumulator pair per dimension, in list order.
    count.assign(Mdl.Cls, 0);
    sum.assign(static_cast<std::size_t>(Mdl.Cls) * vsize, 0.0);
    sum2.assign(sum.size(), 0.0);
    kovenda_parallel::Run(kovenda_parallel::ThreadsPerCall(), Mdl.Cls, [&](int i, int) {
        count[i] = static_cast<long long>(lists[i].size());
        double* s = sum.data() + i * vsize;
        double* s2 = sum2.data() + i * vsize;
        TWideRows wide(SeqCoff, 1);
        for (int n : lists[i]) {
            const double* x = SeqCoff.Row(n, wide[0]);
            for (std::size_t j = 0; j < vsize; ++j) {
                s[j] += x[j];
                s2[j] += x[j] * x[j];
            }
        }
    });
}

RArg TLindeBuzoGray::MaxVariances(const TMatrix& SeqCoff, const RModelStage& Mdl) {
    std::vector<long long> count;
    std::vector<double> sum, sum2;
    ClusterSums(SeqCoff, Mdl, count, sum, sum2);
    return WidestVariance(Mdl.Cls, SeqCoff.Dim(), count.data(), sum.data(), sum2.data());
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

    // The k-means refinement goes on from split to split, its bounds with it (the plain path starts
    // every refinement afresh, as K_MeanGeneral and MaxVariances do): the rows far from a split keep
    // their nearest centroids unread.
    const std::size_t vsize = SeqCoff.Dim();
    const bool carry = !KMeansOptions.Plain;
    kovenda_kmeans::TRefinement refinement(SeqCoff, kStepRule, true);
    struct TAddCounts {
        kovenda_kmeans::TCounts& to;
        const kovenda_kmeans::TRefinement& from;
        ~TAddCounts() { to.AddShared(from.Counts()); }
    } addCounts{KMeansCounts, refinement};
    // K_MeanGeneral from Mdl, whose last two centroids come from splitting centroid `split` (-1: none).
    auto refine = [&](RModelStage m, int split) {
        if (!carry) return K_MeanGeneral(SeqCoff, std::move(m));
        if (split < 0)
            refinement.Start(RowsOf(m.Mean, m.Cls).data(), m.Cls);
        else
            refinement.Split(split, m.Mean[m.Cls - 2].data(), m.Mean[m.Cls - 1].data());
        refinement.Run(KMEAN_THRESH, MAXITERRATION, kListLimit);
        return ToModel(refinement.Result(), vsize);
    };
    // The split of the next growth step from the membership lists of the refinement's last codebook,
    // Mdl: MaxVariances' choice, under the growth's rule past a stall. False: nothing may be split.
    std::vector<long long> count;
    std::vector<double> sum, square;
    auto widest = [&](const RModelStage& m, TCodebookGrowth& growth, RArg& arg) {
        if (!carry) {
            ClusterSums(SeqCoff, m, count, sum, square);
        } else {
            refinement.SumUnder(kListRule);
            count.assign(refinement.Count(), refinement.Count() + m.Cls);
            sum.resize(static_cast<std::size_t>(m.Cls) * vsize);
            square.resize(sum.size());
            for (int j = 0; j < m.Cls; ++j) {
                std::copy(refinement.Sum(j), refinement.Sum(j) + vsize, sum.begin() + j * vsize);
                std::copy(refinement.Square(j), refinement.Square(j) + vsize, square.begin() + j * vsize);
            }
        }
        return growth.Widest(m.Cls, vsize, count.data(), sum.data(), square.data(), RowsOf(m.Mean, m.Cls).data(), arg);
    };

    // First split: the data mean, moved up (centroid 0) and down (centroid 1) along the widest dimension.
    Mdl.Mean.push_back(Arg.Mean);
    SplitCentroid(Arg.Mean.data(), Arg.Mean.size(), Arg.indexCmp, Arg.maxVar, Mdl.Mean[0].data(), Mdl.Mean[1].data());
    Mdl.Cls = 2;
    Mdl = refine(std::move(Mdl), -1);

    // Growth: split the widest cluster along its widest dimension and refine, until NCls are reached,
    // under the growth's rule past a stall (TCodebookGrowth); when it gives up, the codebook reached
    // is returned with Flag false.
    TCodebookGrowth growth(SeqCoff.Rows(), Mdl.Cls);
    while (Mdl.Cls < NCls) {
        const int before = Mdl.Cls;
        const std::vector<std::vector<double>> start(Mdl.Mean.begin(), Mdl.Mean.begin() + before);
        if (!widest(Mdl, growth, Arg)) {
            Mdl.Flag = false;
            return Mdl;
        }
        const std::size_t P = Mdl.Mean.size();
        Mdl.Mean.push_back(Mdl.Mean[Arg.indexCls]);
        Mdl.Mean.push_back(Mdl.Mean[Arg.indexCls]);
        SplitCentroid(Mdl.Mean[Arg.indexCls].data(), Mdl.Mean[P].size(), Arg.indexCmp, Arg.maxVar, Mdl.Mean[P].data(),
                      Mdl.Mean[P + 1].data());
        Mdl.Cls += 2;
        Mdl = refine(std::move(Mdl), Arg.indexCls);
        if (!growth.Grown(RowsOf(start, before).data(), before, RowsOf(Mdl.Mean, Mdl.Cls).data(), Mdl.Cls, vsize)) {
            Mdl.Flag = false;
            return Mdl;
        }
    }
    Mdl.Flag = true;
    return Mdl;
}

// ---------------------------------------------------------------- the growth past a stall

bool TCodebookGrowth::SetAside(const double* centroid, std::size_t dim) const {
    for (const std::vector<double>& c : aside_)
        if (c.size() == dim && std::memcmp(c.data(), centroid, dim * sizeof(double)) == 0) return true;
    return false;
}

bool TCodebookGrowth::Widest(int K, std::size_t dim, const long long* count, const double* sum, const double* square,
                             const double* const* centroids, RArg& arg) {
    if (K < 1) return false;  // no cluster to split
    if (!stalled_) {
        arg = WidestVariance(K, dim, count, sum, square);
    } else {
        // Both halves of the split must be able to keep the drop threshold of the K + 2 clusters
        // that the refinement after the split starts from.
        const long long least = 2 * kovenda_kmeans::MinRows(rows_, K + 2);
        std::vector<char> eligible(K);
        for (int c = 0; c < K; ++c) eligible[c] = count[c] >= least && !SetAside(centroids[c], dim);
        arg = WidestVariance(K, dim, count, sum, square, eligible.data());
        if (!(arg.maxVar > 0.0)) return false;
    }
    split_.assign(centroids[arg.indexCls], centroids[arg.indexCls] + dim);
    return true;
}

bool TCodebookGrowth::Grown(const double* const* start, int startCls, const double* const* result, int resultCls,
                            std::size_t dim) {
    bool same = resultCls == startCls;
    for (int c = 0; same && c < startCls; ++c) same = std::memcmp(start[c], result[c], dim * sizeof(double)) == 0;
    // The described growth would repeat this step forever; from here on the rule past a stall holds.
    if (same) stalled_ = true;
    if (resultCls > highest_) {
        highest_ = resultCls;
        idle_ = 0;
        aside_.clear();
    } else {
        ++idle_;
        if (stalled_) aside_.push_back(split_);
    }
    return idle_ < MAXITERRATION;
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
    const std::size_t vsize = SeqCoff.Dim();
    for (int j = 0; j < Mdl.Cls; ++j)
        if (Mdl.Mean[j].size() < vsize)
            Invalid("NearestCentroids: model Mean row " + std::to_string(j) + " has " +
                    std::to_string(Mdl.Mean[j].size()) + " values, fewer than the data's " + std::to_string(vsize));
    return Labels(SeqCoff, Mdl, kStepRule);
}

RModelStage EstimateCodebook(std::size_t rows, int K, std::size_t dim, const long long* count, const double* sum,
                             const double* square) {
    if (K < 0) throw std::length_error("EstimateCodebook: K is negative (" + std::to_string(K) + ")");
    kovenda_kmeans::TEstimate e;
    kovenda_kmeans::Reestimate(rows, K, dim, count, sum, square, dim, e);
    return ToModel(e, dim);
}

RArg WidestVariance(int K, std::size_t dim, const long long* count, const double* sum, const double* square,
                    const char* eligible) {
    RArg Arg;
    double largest = 0.0;
    for (int i = 0; i < K; ++i) {
        if (eligible && !eligible[i]) continue;
        const double n = static_cast<double>(count[i]);
        for (std::size_t j = 0; j < dim; ++j) {
            const double mean = sum[i * dim + j] / n;
            const double variance = square[i * dim + j] / n - mean * mean;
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

void SplitCentroid(const double* centroid, std::size_t dim, int cmp, double spread, double* up, double* down) {
    const double step = kMult * spread;
    std::copy(centroid, centroid + dim, up);
    std::copy(centroid, centroid + dim, down);
    down[cmp] -= step;
    up[cmp] += step;
}

double CodebookMoved(const double* const* before, int countBefore, const double* const* after, int countAfter,
                     std::size_t dim) {
    return kovenda_kmeans::MatchedDistance(before, countBefore, after, countAfter, dim, kListLimit);
}

bool FirstNonFinite(const TMatrix& SeqCoff, std::size_t& row, std::size_t& col) {
    const std::size_t d = SeqCoff.Dim();
    for (std::size_t i = 0; i < SeqCoff.Rows(); ++i) {
        for (std::size_t k = 0; k < d && k < SeqCoff.RowSize(i); ++k)
            if (!std::isfinite(SeqCoff.At(i, k))) {
                row = i;
                col = k;
                return true;
            }
    }
    return false;
}
