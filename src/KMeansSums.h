// The per-cluster sums of a refinement's steps: each cluster's row count, the sums of its rows'
// values and of their squares, each sum taken over the cluster's rows in row order.
//
// Guarantee: the sums equal those of one pass adding every row to its cluster in row order. Between
// steps they are kept: a cluster that no row joined or left keeps its sums (the same rows in the same
// order give the same bits), and only the clusters marked changed are summed again: with Lists, over
// lists of their rows kept from step to step (the last lists with the rows that left taken out and
// those that joined merged in, in row order); else by reading every row's label. A cluster's sums of
// squares are in place when Squared(j) says so.
#pragma once

#include <cstddef>
#include <vector>

#include "Matrix.h"

namespace kovenda_kmeans {

// Asks for rows [first, last) of X ahead of their reading.
void PrefetchRows(const TMatrix& X, std::size_t first, std::size_t last);

class TClusterSums {
public:
    explicit TClusterSums(std::size_t dim) : dim_(dim), stride_((dim + 7) / 8 * 8) {}

    std::vector<long long> Count;
    bool TakeSquares = true;  // the sums of squares are taken too
    // The changed clusters are summed over row lists kept from step to step (with many clusters, each
    // a small share of the rows); else over every row's label, a block at a time.
    bool Lists = true;

    double* Sum(int j) const { return sum_ + j * 2 * stride_; }
    double* Square(int j) const { return sum_ + j * 2 * stride_ + stride_; }
    std::size_t Stride() const { return 2 * stride_; }  // values from one cluster's sums to the next

    // Room for K clusters' sums; `keep`: the last step's stay (moved to larger room when there is not
    // enough). Returns whether they were kept.
    bool Place(int K, bool keep);
    // Whether cluster j's sums of squares are in place.
    bool Squared(int j) const { return squared_[j] != 0; }
    void Zero(int K);
    // Adds rows [first, last) of X to the sums of their clusters label[i] (leading rows of cluster -1
    // are left out), in row order.
    void AddRows(const TMatrix& X, std::size_t first, std::size_t last, const int* label);

    // Tracking the clusters that changed since the last step: this step's cluster j is the last step's
    // kept[j] (of lastK; -1: a new cluster, marked changed). Before gives this step's index of a last
    // step's cluster (-1: dropped or none). `lists`: the moves are kept for the row lists (for
    // SumChanged; a step that sums every cluster afresh needs none).
    void Track(const std::vector<int>& kept, int lastK, int K, bool lists);
    int Before(int lastCluster) const { return fromLast_[lastCluster + 1]; }
    // Row `row`, in row order, left cluster `before` for cluster `now` (this step's indices, -1: none).
    void Moved(std::size_t row, int before, int now) {
        if (now >= 0) changed_[now] = 1;
        if (before >= 0) changed_[before] = 1;
        if (lists_) moves_.push_back({row, before, now});
    }
    // The labels changed without the moves being told: the row lists are made again when needed.
    void Forget() { listed_ = false; }
    // The number of clusters marked.
    int Changed(int K) const;
    // The last step's sums of the unchanged clusters moved to this step's places, the changed ones
    // from 0; then the changed clusters' rows summed again, in groups, one thread each.
    void SumChanged(const TMatrix& X, const std::vector<int>& label, const std::vector<int>& kept, int K,
                    int threads);
    // The sums of squares of the K clusters (labels as the last pass left them) that lack them: those
    // clusters summed again, with their squares.
    void CompleteSquares(const TMatrix& X, const std::vector<int>& label, int K, int threads);

private:
    double* Squares() const { return TakeSquares ? sum_ + stride_ : nullptr; }
    // The rows of the clusters marked in changed_ summed again from 0, in groups, one thread each.
    void SumMarked(const TMatrix& X, const std::vector<int>& label, int K, int threads);
    // The row lists brought to the labels: the last ones moved to this step's places and the moves
    // applied, or (when they were not kept) made from the labels.
    void List(const std::vector<int>& label, const std::vector<int>& kept, int K);

    std::size_t dim_, stride_;  // stride_: dim_ rounded up to 8
    std::vector<double> acc_;   // holds the sums, 64-byte aligned: cluster j's at sum_ + 2 j stride_,
    double* sum_ = nullptr;     // its sums of squares stride_ further
    std::vector<int> fromLast_, groupOf_;
    std::vector<char> changed_;
    std::vector<char> squared_;  // per cluster: its sums of squares are in place
    struct TMove {
        std::size_t Row;
        int Before, Now;
    };
    std::vector<TMove> moves_;  // this pass's, in row order
    std::vector<std::vector<std::size_t>> rows_;  // per cluster: its rows in row order
    bool listed_ = false;  // rows_ holds the labels' clusters, but for moves_
    bool lists_ = false;   // this pass keeps its moves
    std::vector<std::vector<std::size_t>> left_, joined_;  // per cluster, this pass's moves
};

}  // namespace kovenda_kmeans
