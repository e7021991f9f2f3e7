#include "KMeansGroups.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kovenda_kmeans {

namespace {

// kMaxGroups (KMeansGroups.h): per row, G floats, at most 256 bytes
const int kMaxGroupSteps = 1 << 16;
const int kFormingSteps = 5;       // Lloyd steps over the centroids
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TGroupOptions& GroupOptions() {
    static TGroupOptions options;
    return options;
}

int GroupsFor(int K) {
    const TGroupOptions& o = GroupOptions();
    if (K < o.From) return 0;
    return std::max(2, std::min(kMaxGroups, K / o.PerGroup));
}

void TGroups::Form(const TCentroids& cent, int groups, std::size_t rows) {
    const int K = cent.K;
    const std::size_t dim = cent.Rows.size() / (K + 1);
    G = groups;
    FormedAt = K;
    // A few Lloyd steps over the finite centroids, from centroids spread over the indices; any parting
    // keeps the results exact, a compact one skips more.
    std::vector<double> centre(static_cast<std::size_t>(G) * dim);
    for (int g = 0; g < G; ++g) {
        const int j = static_cast<int>(static_cast<long long>(g) * K / G);
        std::copy(cent.At[j], cent.At[j] + dim, centre.begin() + g * dim);
    }
    of_.assign(K, 0);
    std::vector<double> sum;
    std::vector<int> count;
    for (int step = 0; step < kFormingSteps; ++step) {
        for (int j = 0; j < K; ++j) {
            if (!cent.Finite[j]) continue;
            double best = kInf;
            for (int g = 0; g < G; ++g) {
                const double d = kovenda_kernels::Distance(cent.At[j], &centre[g * dim], dim);
                if (d < best) {
                    best = d;
                    of_[j] = g;
                }
            }
        }
        sum.assign(centre.size(), 0.0);
        count.assign(G, 0);
        for (int j = 0; j < K; ++j) {
            if (!cent.Finite[j]) continue;
            ++count[of_[j]];
            for (std::size_t k = 0; k < dim; ++k) sum[of_[j] * dim + k] += cent.At[j][k];
        }
        for (int g = 0; g < G; ++g)
            if (count[g] > 0)
                for (std::size_t k = 0; k < dim; ++k) centre[g * dim + k] = sum[g * dim + k] / count[g];
    }
    lower_.assign(rows * G, 0.0f);
    since_.assign(rows, 0);
    top_ = 0;
    drift_.assign(G, 0.0);
    Layout(cent);
}

void TGroups::Follow(const TCentroids& cent) {
    const int K = cent.K;
    std::vector<int> of(K);
    for (int j = 0; j < K; ++j) of[j] = of_[cent.Origin[j]];
    of_.swap(of);
    // Each group's largest movement of a finite centroid (a non-finite one never wins).
    std::vector<double> move(G, 0.0);
    for (int j = 0; j < K; ++j)
        if (cent.Finite[j]) move[of_[j]] = std::max(move[of_[j]], cent.Move[j]);
    ++top_;
    drift_.resize(static_cast<std::size_t>(top_ + 1) * G);
    for (int g = 0; g < G; ++g) drift_[top_ * G + g] = Up(drift_[(top_ - 1) * G + g] + move[g]);
    Layout(cent);
}

bool TGroups::Full() const { return top_ >= kMaxGroupSteps; }

void TGroups::Layout(const TCentroids& cent) {
    const int K = cent.K;
    const std::size_t dim = cent.Rows.size() / (K + 1);
    std::vector<int>& count = size_;
    count.assign(G, 0);
    for (int j = 0; j < K; ++j) ++count[of_[j]];
    start_.assign(G + 1, 0);
    for (int g = 0; g < G; ++g)
        start_[g + 1] = start_[g] + (count[g] + kovenda_kernels::BlockColumns - 1) / kovenda_kernels::BlockColumns *
                                        kovenda_kernels::BlockColumns;
    const int columns = start_[G];
    column_.assign(columns, -1);
    std::vector<int> next(start_.begin(), start_.end() - 1);
    for (int j = 0; j < K; ++j) column_[next[of_[j]]++] = j;
    // Padding columns take the placeholder row of NaN: they never win and bound nothing.
    std::vector<const double*> at(columns, cent.Rows.data() + K * dim);
    for (int c = 0; c < columns; ++c)
        if (column_[c] >= 0) at[c] = cent.At[column_[c]];
    C_.Load(at.data(), columns, dim);
}

void TGroups::Shifts(int since, double* shift) const {
    const double* now = &drift_[static_cast<std::size_t>(top_) * G];
    const double* then = &drift_[static_cast<std::size_t>(since) * G];
    for (int g = 0; g < G; ++g) shift[g] = Up(now[g] - then[g]);
}

bool TGroups::Proves(std::size_t i, const double* shift, double upper, const TBoundArithmetic& arith, double limit,
                     double& lower) const {
    const kovenda_kernels::TBoundTest& t = arith.Test();
    const double right = upper * t.TestHi + t.Abs3;
    return right < limit && kovenda_kernels::GroupBoundsProve(&lower_[i * G], shift, G, kDown, t.TestLo, right, lower);
}

int TGroups::Settle(std::size_t i, const double* x, int own, double dOwn, double upper, bool all,
                    const TBoundArithmetic& arith, double limit, double* sq, int* starts, double& dist,
                    double& lower, unsigned long long& evaluated) {
    float* low = &lower_[i * G];
    const double* now = &drift_[static_cast<std::size_t>(top_) * G];
    const double* then = &drift_[static_cast<std::size_t>(since_[i]) * G];
    const kovenda_kernels::TBoundTest& t = arith.Test();
    const double right = upper * t.TestHi + t.Abs3;
    // Each group's bound lowered by its movement since; the groups it does not prove are evaluated.
    double bound[kMaxGroups];
    bool open[kMaxGroups];
    int n = 0;
    for (int g = 0; g < G; ++g) {
        bound[g] = Down(low[g] - Up(now[g] - then[g]));
        open[g] = all || !(bound[g] * t.TestLo > right);
        if (!open[g]) continue;
        for (int c = start_[g]; c < start_[g + 1]; c += kovenda_kernels::BlockColumns) starts[n++] = c;
        evaluated += size_[g];
    }
    if (n == 0) {
        // Every group proves the own centroid: the bounds stay as they are, for the step they were set.
        dist = dOwn;
        lower = kInf;
        for (int g = 0; g < G; ++g) lower = std::min(lower, bound[g]);
        return dOwn < limit ? own : -1;
    }
    kovenda_kernels::SquaredToBlocks(x, C_, starts, n, sq);
    // The nearest: the own centroid, or an evaluated one at a smaller distance or the same with a lower
    // index. sqrt never decreases, so only columns within a hair of the least square can reach it.
    double least = kInf;
    for (int g = 0; g < G; ++g)
        if (open[g])
            for (int c = start_[g]; c < start_[g + 1]; ++c) least = sq[c] < least ? sq[c] : least;
    int win = own;
    double best = own >= 0 ? dOwn : kInf;
    if (std::sqrt(least) <= best) {
        const double near = least * (1.0 + 0x1p-40) + 0x1p-1070;
        for (int g = 0; g < G; ++g)
            if (open[g])
                for (int c = start_[g]; c < start_[g + 1]; ++c) {
                    if (!(sq[c] <= near) || column_[c] < 0) continue;
                    const double d = std::sqrt(sq[c]);
                    const int j = column_[c];
                    if (d < best || (d == best && (win < 0 || j < win))) {
                        best = d;
                        win = j;
                    }
                }
    }
    dist = best;
    if (!(best < limit)) win = -1;
    // The new bounds: an evaluated group's least distance other than the nearest; a group left out
    // keeps its lowered bound, which takes in the old own centroid when another one won.
    lower = kInf;
    for (int g = 0; g < G; ++g) {
        double b = bound[g];
        if (open[g]) {
            double m = kInf;
            for (int c = start_[g]; c < start_[g + 1]; ++c)
                if (column_[c] != win) m = sq[c] < m ? sq[c] : m;
            b = arith.LowerOf(std::sqrt(m));
        } else if (own >= 0 && own != win && of_[own] == g) {
            b = std::min(b, arith.LowerOf(dOwn));
        }
        low[g] = FloatDown(b);
        lower = std::min(lower, static_cast<double>(low[g]));
    }
    since_[i] = top_;
    return win;
}

}  // namespace kovenda_kmeans
