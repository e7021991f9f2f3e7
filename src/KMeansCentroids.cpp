#include "KMeansCentroids.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kovenda_kmeans {

namespace {

const int kMaxPairs = 256;  // centroid-to-centroid bounds only up to this many centroids
const long long kMaxMovedPairs = 1 << 16;  // bounds to the moved centroids only up to this many pairs
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool AllFinite(const double* v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

}  // namespace

void TCentroids::Start(const double* const* centroids, int count) {
    K = count;
    pairsK_ = -1;
    Rows.assign(static_cast<std::size_t>(K + 1) * dim_, kNaN);
    for (int j = 0; j < K; ++j) std::copy(centroids[j], centroids[j] + dim_, Rows.begin() + j * dim_);
}

void TCentroids::Load() {
    At.resize(K);
    Finite.resize(K);
    for (int j = 0; j < K; ++j) {
        At[j] = Rows.data() + j * dim_;
        Finite[j] = AllFinite(At[j], dim_);
    }
    C.Load(At.data(), K, dim_);
}

bool TCentroids::Measure(const TBoundArithmetic& bounds, bool& lost) {
    // Remap[old + 1]: this step's index of the last step's centroid old, K for none (and for old = -1,
    // a row without an own centroid). A centroid that several came from (a split) maps to K too: its
    // rows are evaluated in full.
    Remap.assign(LastFinite.size() + 1, K);
    std::vector<int> heirs(LastFinite.size(), 0);
    for (int j = 0; j < K; ++j) ++heirs[Origin[j]];
    for (int j = 0; j < K; ++j)
        if (Finite[j] && heirs[Origin[j]] == 1) Remap[Origin[j] + 1] = j;
    SameIndices = true;
    for (std::size_t old = 0; old < LastFinite.size(); ++old) SameIndices &= Remap[old + 1] == static_cast<int>(old);
    Move.assign(K + 1, kInf);
    MoveMax = MoveSecond = 0;
    MoveArg = -1;
    lost = false;
    bool trusted = true;
    for (int j = 0; j < K && trusted; ++j) {
        if (!Finite[j]) {
            lost |= LastFinite[Origin[j]] != 0;
            continue;
        }
        // A centroid that could not win before could not be bounded: start afresh.
        if (!LastFinite[Origin[j]]) {
            trusted = false;
            break;
        }
        // A centroid whose cluster kept its rows has the same values: it did not move at all.
        const double* last = LastIn.data() + Origin[j] * dim_;
        Move[j] = std::memcmp(last, At[j], dim_ * sizeof(double)) == 0
                      ? 0.0
                      : bounds.UpperOf(kovenda_kernels::Distance(last, At[j], dim_));
        if (!(Move[j] < kInf)) trusted = false;
        if (Move[j] > MoveMax) {
            MoveSecond = MoveMax;
            MoveMax = Move[j];
            MoveArg = j;
        } else if (Move[j] > MoveSecond) {
            MoveSecond = Move[j];
        }
    }
    Terms.resize(K + 1);
    for (int j = 0; j <= K; ++j) Terms[j] = {Move[j], j == MoveArg ? MoveSecond : MoveMax, 0.0, 0.0};
    if (!trusted) {
        pairsK_ = -1;
        return false;
    }
    std::vector<int> moved;
    for (int j = 0; j < K; ++j)
        if (Finite[j] && Move[j] > 0) moved.push_back(j);
    const auto between = [&](int j, int k) {
        return bounds.LowerOf(kovenda_kernels::Distance(At[j], At[k], dim_));
    };
    if (K <= kMaxPairs) {
        // The bounds between centroids, kept from the last step: with the same indices, only those of
        // the centroids that moved are computed again (the distance is symmetric).
        bool same = pairsK_ == K && static_cast<int>(LastFinite.size()) == K;
        for (int j = 0; same && j < K; ++j) same = Origin[j] == j;
        const std::size_t k2 = static_cast<std::size_t>(K);
        if (!same) {
            pairs_.assign(k2 * k2, kInf);
            for (int j = 0; j < K; ++j)
                for (int k = j + 1; k < K; ++k)
                    if (Finite[j] && Finite[k]) pairs_[j * k2 + k] = pairs_[k * k2 + j] = between(j, k);
        } else {
            for (int j : moved)
                for (int k = 0; k < K; ++k)
                    if (k != j && Finite[k]) pairs_[j * k2 + k] = pairs_[k * k2 + j] = between(j, k);
        }
        pairsK_ = K;
        for (int j = 0; j < K; ++j) {
            if (!Finite[j]) continue;
            double least = kInf, leastMoved = kInf;
            const double* row = &pairs_[j * k2];
            for (int k = 0; k < K; ++k)
                if (k != j && Finite[k]) {
                    least = std::min(least, row[k]);
                    if (Move[k] > 0) leastMoved = std::min(leastMoved, row[k]);
                }
            Terms[j].NearOther = least;
            Terms[j].NearMoved = leastMoved;
        }
    } else if (static_cast<long long>(moved.size()) * K <= kMaxMovedPairs) {
        for (int j = 0; j < K; ++j) {
            if (!Finite[j]) continue;
            double leastMoved = kInf;
            for (int k : moved)
                if (k != j) leastMoved = std::min(leastMoved, between(j, k));
            Terms[j].NearMoved = leastMoved;
        }
    }
    return trusted;
}

void TCentroids::Advance(const std::vector<double>& means, int count, const std::vector<int>& kept) {
    Origin = kept;
    LastIn.swap(Rows);
    LastFinite.swap(Finite);
    K = count;
    Rows.assign(means.begin(), means.end());
    Rows.resize(static_cast<std::size_t>(K + 1) * dim_, kNaN);
}

void TCentroids::KeepAsLast() {
    LastIn = Rows;
    LastFinite = Finite;
    Origin.resize(K);
    for (int j = 0; j < K; ++j) Origin[j] = j;
}

void TCentroids::Split(int from, const double* up, const double* down) {
    Rows.resize(static_cast<std::size_t>(K) * dim_);
    Rows.insert(Rows.end(), up, up + dim_);
    Rows.insert(Rows.end(), down, down + dim_);
    Rows.resize(static_cast<std::size_t>(K + 3) * dim_, kNaN);
    Origin.resize(K);
    const int came = Origin[from];
    Origin.push_back(came);
    Origin.push_back(came);
    K += 2;
}

}  // namespace kovenda_kmeans
