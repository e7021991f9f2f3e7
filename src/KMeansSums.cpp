#include "KMeansSums.h"

#include <algorithm>
#include <cstdint>

#include "Kernels.h"
#include "KMeansRefinement.h"
#include "Parallel.h"

namespace kovenda_kmeans {

// Rows are read sparsely by the bound tests (only those they cannot settle) and then all of them by
// the sums: asking for the next block's rows ahead keeps the sparse reads from waiting on memory.
void PrefetchRows(const TMatrix& X, std::size_t first, std::size_t last) {
    const std::size_t bytes = X.Dim() * X.ValueBytes();
    if (first >= last || bytes == 0) return;
    const char* from = X.RowBytes(first);
    const char* to = X.RowBytes(last - 1) + bytes;
    for (const char* p = from; p < to; p += 64) __builtin_prefetch(p);
}

bool TClusterSums::Place(int K, bool keep) {
    // Each cluster's sums and sums of squares side by side, each on cache lines of their own: whole-
    // vector loads and stores of them never straddle two lines. Kept from step to step, so that
    // clusters without changes keep their sums; room made for more clusters keeps them too.
    const std::size_t slots = static_cast<std::size_t>(K) * 2 * stride_;
    keep = keep && sum_ != nullptr;
    if (keep && slots + 8 <= acc_.size()) {
        if (squared_.size() < static_cast<std::size_t>(K)) squared_.resize(K, 0);
        return true;
    }
    std::vector<double> kept;
    if (keep) kept.assign(sum_, acc_.data() + acc_.size());
    acc_.assign(std::max(slots, kept.size()) + 8, 0.0);
    const std::size_t skew = reinterpret_cast<std::uintptr_t>(acc_.data()) / sizeof(double) % 8;
    sum_ = acc_.data() + (8 - skew) % 8;
    std::copy(kept.begin(), kept.end(), sum_);
    if (!keep) {
        squared_.clear();
        listed_ = false;
    }
    if (squared_.size() < static_cast<std::size_t>(K)) squared_.resize(K, 0);
    return keep;
}

void TClusterSums::Zero(int K) {
    std::fill(sum_, sum_ + static_cast<std::size_t>(K) * 2 * stride_, 0.0);
    squared_.assign(K, TakeSquares);
    listed_ = false;
}

void TClusterSums::AddRows(const TMatrix& X, std::size_t first, std::size_t last, const int* label) {
    std::size_t from = first;  // leading rows that join no cluster are not summed
    while (from < last && label[from - first] < 0) ++from;
    kovenda_kernels::SumRows(X, from, last, &label[from - first], dim_, 2 * stride_, sum_, Squares());
}

void TClusterSums::Track(const std::vector<int>& kept, int lastK, int K, bool lists) {
    lists_ = lists && Lists;
    // A cluster keeps its members when no row joined or left it: the rows of this step's cluster j are
    // those of the last step's cluster kept[j], in the same order. The carry marks the others.
    fromLast_.assign(lastK + 1, -1);  // [m + 1]: this step's index of the last step's cluster m
    changed_.assign(K, 0);
    moves_.clear();
    for (int j = 0; j < K; ++j) {
        if (kept[j] >= 0)
            fromLast_[kept[j] + 1] = j;
        else
            changed_[j] = 1;
    }
}

int TClusterSums::Changed(int K) const {
    int n = 0;
    for (int j = 0; j < K; ++j) n += changed_[j];
    return n;
}

void TClusterSums::SumChanged(const TMatrix& X, const std::vector<int>& label, const std::vector<int>& kept, int K,
                              int threads) {
    // The last step's sums of the clusters kept, moved to this step's places (kept[j] >= j, so no place
    // is written before it is read); those of the changed clusters are summed again.
    for (int j = 0; j < K; ++j) {
        if (!changed_[j] && kept[j] != j) {
            std::copy(Sum(kept[j]), Sum(kept[j] + 1), Sum(j));
            squared_[j] = squared_[kept[j]];
        }
    }
    List(label, kept, K);
    SumMarked(X, label, K, threads);
}

void TClusterSums::CompleteSquares(const TMatrix& X, const std::vector<int>& label, int K, int threads) {
    changed_.assign(K, 0);
    for (int j = 0; j < K; ++j) changed_[j] = !squared_[j];
    if (!listed_) List(label, {}, K);
    SumMarked(X, label, K, threads);
}

void TClusterSums::List(const std::vector<int>& label, const std::vector<int>& kept, int K) {
    if (!Lists) {
        listed_ = false;
        return;
    }
    if (!listed_) {
        rows_.resize(K);
        for (auto& r : rows_) r.clear();
        for (std::size_t i = 0; i < label.size(); ++i)
            if (label[i] >= 0) rows_[label[i]].push_back(i);
        listed_ = true;
        return;
    }
    // The last lists in this step's places (kept[j] >= j), new clusters empty.
    if (rows_.size() < static_cast<std::size_t>(K)) rows_.resize(K);
    for (int j = 0; j < K; ++j) {
        if (kept[j] < 0)
            rows_[j].clear();
        else if (kept[j] != j)
            rows_[j].swap(rows_[kept[j]]);
    }
    rows_.resize(K);
    left_.resize(K);
    joined_.resize(K);
    for (const TMove& m : moves_) {
        if (m.Before >= 0) left_[m.Before].push_back(m.Row);
        if (m.Now >= 0) joined_[m.Now].push_back(m.Row);
    }
    // Each changed cluster's rows: the last ones without those that left, with those that joined, all
    // in row order.
    std::vector<std::size_t> merged;
    for (int j = 0; j < K; ++j) {
        if (!changed_[j] || (left_[j].empty() && joined_[j].empty())) continue;
        const std::vector<std::size_t>&old = rows_[j], &left = left_[j], &joined = joined_[j];
        merged.clear();
        std::size_t l = 0, n = 0;
        for (std::size_t i : old) {
            if (l < left.size() && left[l] == i) {
                ++l;
                continue;
            }
            while (n < joined.size() && joined[n] < i) merged.push_back(joined[n++]);
            merged.push_back(i);
        }
        merged.insert(merged.end(), joined.begin() + n, joined.end());
        rows_[j].swap(merged);
        left_[j].clear();
        joined_[j].clear();
    }
    moves_.clear();
}

void TClusterSums::SumMarked(const TMatrix& X, const std::vector<int>& label, int K, int threads) {
    std::vector<int> marked;
    for (int j = 0; j < K; ++j) {
        if (!changed_[j]) continue;
        marked.push_back(j);
        std::fill(Sum(j), Sum(j + 1), 0.0);
        squared_[j] = TakeSquares;
    }
    if (marked.empty()) return;
    const std::size_t num = X.Rows();
    if (!listed_) {
        // Without lists: each thread reads every row's label and sums its clusters' rows, a block at a
        // time, so each sum still runs over all its rows in row order.
        const int groups = std::max(1, std::min<int>(threads, marked.size()));
        groupOf_.assign(K, -1);
        for (std::size_t m = 0; m < marked.size(); ++m) groupOf_[marked[m]] = static_cast<int>(m) % groups;
        kovenda_parallel::Run(threads, groups, [&](int g, int) {
            std::size_t mine[kRowBlock];
            for (std::size_t first = 0; first < num; first += kRowBlock) {
                const std::size_t last = std::min(num, first + kRowBlock);
                std::size_t n = 0;
                for (std::size_t i = first; i < last; ++i) {
                    mine[n] = i;
                    n += label[i] >= 0 && groupOf_[label[i]] == g;
                }
                if (n > kRowBlock / 4) PrefetchRows(X, last, std::min(num, last + kRowBlock));
                kovenda_kernels::SumListedRows(X, mine, n, label.data(), dim_, 2 * stride_, sum_, Squares());
            }
        });
        return;
    }
    // The changed clusters shared among the threads, each summing its clusters' rows in row order.
    const int tasks = std::max(1, std::min<int>(threads, marked.size()));
    kovenda_parallel::Run(threads, tasks, [&](int t, int) {
        for (std::size_t m = t; m < marked.size(); m += tasks) {
            const std::vector<std::size_t>& rows = rows_[marked[m]];
            kovenda_kernels::SumListedRows(X, rows.data(), rows.size(), label.data(), dim_, 2 * stride_, sum_,
                                           Squares());
        }
    });
}

}  // namespace kovenda_kmeans
