#include "KMeansRefinement.h"

#include "CoreErrors.h"
#include "Parallel.h"
#include "Stop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace kovenda_kmeans {

namespace {

const int kMaxPairs = 256;  // centroid-to-centroid bounds only up to this many centroids
const double kInf = std::numeric_limits<double>::infinity();

// Why a skipped centroid cannot win.
//
// Let D be the real distance between two stored vectors of n values and d the computed one: the
// square root of the sum, in index order, of the rounded squares of the rounded differences. With
// unit roundoff u = 2^-53, each term carries at most two roundings of relative size u (difference,
// square), the sum n - 1 more, the root halves the relative error of its argument and adds one:
// |d - D| <= (n/2 + 2) u D, so |d - D| <= eps D with eps = (n + 4) 2^-52, four times that. Squares that
// underflow add at most n 2^-1075 to the sum, so at most sqrt(n) 2^-537 to the root: kAbs covers it
// for any n that fits in memory. A sum that overflows (or comes near to) only makes d larger than
// the relation allows, which no upper bound takes from; lower bounds take min(d, 1e150): a computed
// d above that means a real D above it too (the sum reached 1e300, or a square overflowed).
//
// Bounds are kept on real distances: a computed d gives D <= (d + kAbs) / (1 - eps) <= (d + kAbs)(1 +
// 2 eps) and D >= (d - kAbs) / (1 + eps) >= (d - kAbs)(1 - 2 eps). The triangle inequality moves them
// from step to step exactly as for real distances. A row's centroid a is proven nearest when every
// other finite centroid j has D_j >= Z with Z (1 - eps) > U (1 + eps) + 2 kAbs, U >= D_a: then
// d_j >= D_j (1 - eps) - kAbs > D_a (1 + eps) + kAbs >= d_a, so j loses the strict comparison whatever
// its index. A non-finite centroid has a NaN or infinite distance and never wins.
//
// The bound arithmetic rounds too. Up and Down move a result by 2^-50 relative, more than the 2^-53
// that one rounding can take, so every stored bound stays on its side. The test itself, with Z the
// larger of L and (distance between the centroids - U), is Z testLo > U testHi + 3 kAbs: Z >= 0, so
// the rounded Z testLo stays below Z (1 - eps), and testHi, 2^-48 above 1 + 2 eps, keeps the rounded
// right side above U (1 + eps) + 2 kAbs.
const double kAbs = 1e-150;
const int kMaxEpoch = 4096;  // steps an epoch keeps drift bounds for
const std::size_t kBlocksToShare = 8;  // a step reading fewer blocks runs on one thread

// Rounded towards -inf by more than one rounding can take.
inline double Lower(double v) { return v >= 0 ? v * kDown : v * kUp; }

using kovenda_kernels::Distance;

bool AllFinite(const double* v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

bool HasNaN(const double* v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (std::isnan(v[k])) return true;
    return false;
}

// A limit as the code writes it: 1e10, not 1e+10.
std::string LimitText(double limit) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", limit);
    std::string s = buf;
    const std::size_t e = s.find("e+");
    if (e != std::string::npos) {
        std::size_t digits = e + 2;
        while (digits + 1 < s.size() && s[digits] == '0') ++digits;
        s = s.substr(0, e + 1) + s.substr(digits);
    }
    return s;
}

}  // namespace

void TRule::Refuse(std::size_t row) const { throw kovenda_core::TNoCentroid(row, LimitText(Limit)); }

double MatchedDistance(const double* const* a, int countA, const double* const* b, int countB, std::size_t dim,
                       double limit) {
    // The greedy pairing, without the searches that cannot change it: a centroid with a NaN among its
    // dim values is at NaN distance from everything, so as a centroid of A it never wins and as one
    // of B it wins none (it adds the limit); and a distance of 0 cannot be beaten. Only free
    // centroids of A without NaN are visited, in increasing index order. With thousands of centroids
    // over a few rows (all but a few of them NaN, or all of them empty) a step stays linear in the
    // centroid count.
    std::vector<int> cand;  // centroids of A without NaN, in increasing index order
    for (int j = 0; j < countA; ++j)
        if (!HasNaN(a[j], dim)) cand.push_back(j);
    // The free candidates as a circular list in increasing order: after[p] is the position of the next
    // free candidate; position n is the head (and the end).
    const std::size_t n = cand.size();
    std::vector<std::size_t> after(n + 1);
    for (std::size_t p = 0; p <= n; ++p) after[p] = p == n ? 0 : p + 1;
    double sum = 0;
    for (int i = 0; i < countB; ++i) {
        double best = limit;
        std::size_t chosen = n, chosenPrev = n;
        if (!HasNaN(b[i], dim)) {
            for (std::size_t prev = n, p = after[n]; p != n; prev = p, p = after[p]) {
                const double dist = Distance(a[cand[p]], b[i], dim);
                if (dist < best) {
                    best = dist;
                    chosen = p;
                    chosenPrev = prev;
                    if (best == 0) break;
                }
            }
        }
        if (chosen != n) after[chosenPrev] = after[chosen];
        sum += best;
    }
    return sum;
}

TRefinement::TRefinement(const TMatrix& X, TRule rule, bool prune)
    : X_(X),
      rule_(rule),
      prune_(prune && (X.Dim() + 4) < (std::size_t(1) << 30)),
      num_(X.Rows()),
      dim_(X.Dim()),
      eps_((static_cast<double>(dim_) + 4) * 0x1p-52),
      lo_(1.0 - 2 * eps_),
      hi_(1.0 + 2 * eps_),
      testLo_(lo_ * (1.0 - 0x1p-48)),
      testHi_(hi_ * (1.0 + 0x1p-48)),
      factor_(Up(testLo_ + testHi_)),
      test_{kUp, kDown, testLo_, testHi_, 3 * kAbs, rule.Limit},
      stride_((dim_ + 7) / 8 * 8) {
    if (!prune_) return;
    own_.assign(num_, -1);
    upper_.resize(num_);
    lower_.resize(num_);
}

void TRefinement::Start(const double* const* centroids, int K) {
    if (K < 0) throw std::length_error("model: Cls is negative");
    K_ = K;
    // Row K is the placeholder centroid of rows without a usable own centroid: NaN values.
    rows_.assign(static_cast<std::size_t>(K + 1) * dim_, std::numeric_limits<double>::quiet_NaN());
    for (int j = 0; j < K; ++j) std::copy(centroids[j], centroids[j] + dim_, rows_.begin() + j * dim_);
    haveBounds_ = haveLabels_ = false;
}

void TRefinement::LoadCentroids() {
    const int K = K_;
    epoch_ = false;
    at_.resize(K);
    finite_.resize(K);
    for (int j = 0; j < K; ++j) {
        at_[j] = rows_.data() + j * dim_;
        finite_[j] = AllFinite(at_[j], dim_);
    }
    C_.Load(at_.data(), K, dim_);

    trusted_ = prune_ && haveBounds_;
    if (!trusted_) return;
    // remap_[old + 1]: this step's index of the last step's centroid old, K for none (and for old = -1,
    // a row without an own centroid). A centroid that several came from (a split) maps to K too: its
    // rows are evaluated in full.
    const std::vector<int>& kept = origin_;
    remap_.assign(lastFinite_.size() + 1, K);
    std::vector<int> heirs(lastFinite_.size(), 0);
    for (int j = 0; j < K; ++j) ++heirs[kept[j]];
    for (int j = 0; j < K; ++j)
        if (finite_[j] && heirs[kept[j]] == 1) remap_[kept[j] + 1] = j;
    move_.assign(K + 1, kInf);
    moveMax_ = moveSecond_ = 0;
    moveArg_ = -1;
    bool lost = false;  // a centroid that could win before and cannot now
    for (int j = 0; j < K && trusted_; ++j) {
        if (!finite_[j]) {
            lost |= lastFinite_[kept[j]] != 0;
            continue;
        }
        // A centroid that could not win before could not be bounded: start afresh.
        if (!lastFinite_[kept[j]]) {
            trusted_ = false;
            break;
        }
        const double d = Distance(lastIn_.data() + kept[j] * dim_, at_[j], dim_);
        move_[j] = UpperOf(d);
        if (!(move_[j] < kInf)) trusted_ = false;
        if (move_[j] > moveMax_) {
            moveSecond_ = moveMax_;
            moveMax_ = move_[j];
            moveArg_ = j;
        } else if (move_[j] > moveSecond_) {
            moveSecond_ = move_[j];
        }
    }
    nearOther_.assign(K + 1, 0.0);
    if (trusted_ && K <= kMaxPairs)
        for (int j = 0; j < K; ++j) {
            if (!finite_[j]) continue;
            double least = kInf;
            for (int k = 0; k < K; ++k)
                if (k != j && finite_[k]) least = std::min(least, LowerOf(Distance(at_[j], at_[k], dim_)));
            nearOther_[j] = least;
        }

    // The epoch goes on while no cluster was dropped and no centroid became NaN or infinite (its
    // rows must leave it, however quiet they were); its drift bounds take this step's movements.
    epoch_ = trusted_ && !lost && !reread_ && kept.size() == lastFinite_.size() && top_ < kMaxEpoch;
    if (!epoch_) return;
    ++top_;
    drift_.resize((top_ + 1) * width_);
    for (int j = 0; j < width_; ++j)
        drift_[top_ * width_ + j] = Up(drift_[(top_ - 1) * width_ + j] + move_[j]);
    driftMax_.push_back(Up(driftMax_[top_ - 1] + moveMax_));
}

std::size_t TRefinement::MarkQuiet() {
    const std::size_t blocks = (num_ + kRowBlock - 1) / kRowBlock;
    quiet_.assign(blocks, 0);
    if (!epoch_) return blocks;
    std::size_t read = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        // Every row's own centroid moved by at most the summed largest movements, and every other
        // one came at most as much nearer: the margin shrank by twice that at most.
        const double drift = Up(Up(driftMax_[top_] - driftMax_[readAt_[b]]) * factor_);
        quiet_[b] = drift < gap_[b];
        read += !quiet_[b];
    }
    return read;
}

// One pass of plain arithmetic over the rows, then the rounding once: each computed difference
// c = (L testLo) - (U testHi) is within 2^-53 (L testLo + U testHi + |c|) of the real one, which is
// below 2^-50 L when c > 0 (and underflow adds far less than kAbs); a block whose least c is not
// above 0 is never quiet anyway.
double BlockGap(const double* upper, const double* lower, const int* own, std::size_t n, double testLo,
                double testHi, double limit, double slack) {
    const kovenda_kernels::TGapTerms t = kovenda_kernels::GapTerms(upper, lower, own, n, testLo, testHi);
    if (t.Without || !(t.Least > 0)) return -kInf;
    const double right = Up(Up(t.UpperMax * testHi) + 3 * kAbs);
    return std::min(Lower(Lower(t.Least - Up(t.LowerMax * slack)) - 4 * kAbs), Lower(limit - right));
}

void TRefinement::Summarise(std::size_t first, std::size_t last) {
    gap_[first / kRowBlock] = BlockGap(&upper_[first], &lower_[first], &own_[first], last - first, testLo_, testHi_,
                                       rule_.Limit);
    readAt_[first / kRowBlock] = epoch_ ? top_ : 0;
}

void TRefinement::StartEpoch() {
    reread_ = false;
    top_ = 0;
    width_ = K_ + 1;
    drift_.assign(width_, 0.0);
    driftMax_.assign(1, 0.0);
}

// Bounds on the real distance from a computed one.
inline double TRefinement::UpperOf(double d) const { return Up(Up(d + kAbs) * hi_); }
inline double TRefinement::LowerOf(double d) const { return Down(Down(std::min(d, 1e150) - kAbs) * lo_); }

void TRefinement::AssignBlock(std::size_t first, std::size_t last, int* nearest, TScratch& scratch) {
    std::size_t pending[kRowBlock];
    int waiting = 0;
    scratch.RowsRead += last - first;
    if (!trusted_) {
        if (!prune_) {
            // The plain path: every distance, no bounds to keep.
            scratch.Sq.resize(static_cast<std::size_t>(kovenda_kernels::RowsInFlight) * C_.Padded);
            kovenda_kernels::NearestCentroids(X_, first, last, C_, rule_.Limit, nearest, scratch.Sq.data());
            scratch.Evaluated += static_cast<unsigned long long>(last - first) * K_;
            return;
        }
        for (std::size_t i = first; i < last; ++i) pending[waiting++] = i;
        EvaluateAll(first, pending, waiting, nearest, scratch);
        Summarise(first, last);
        return;
    }
    // The passes below do not branch on a row's outcome: each writes its rows' results and appends
    // the rows it could not settle to the next pass's list. A row whose own centroid was dropped or
    // is not finite has the placeholder centroid K_ (infinite movement, NaN values): it fails both
    // tests and is evaluated in full.
    const int n = static_cast<int>(last - first);
    int* own = &own_[first];
    // The tables' entries of each row's own centroid, then the tests on plain arrays, a vector of
    // rows at a time.
    double move[kRowBlock], others[kRowBlock], near[kRowBlock];
    // A block that was quiet in the steps before catches up: the epoch's drift since it was read, in
    // the indices of the last step, bounds its rows' movements (with this step's, in an epoch).
    const int t0 = readAt_[first / kRowBlock], lastStep = epoch_ ? top_ - 1 : top_;
    const double behind = t0 == lastStep ? 0.0 : Up(driftMax_[top_] - driftMax_[t0]);
    // The tables in locals: the stores below could otherwise alias them.
    const int* remap = remap_.data();
    const double* moved = move_.data();
    const double* nearOther = nearOther_.data();
    const int moveArg = moveArg_;
    const double moveMax = moveMax_, moveSecond = moveSecond_;
    if (t0 == lastStep) {
        for (int r = 0; r < n; ++r) {
            const int a = remap[own[r] + 1];
            own[r] = a;
            nearest[r] = a;
            move[r] = moved[a];
            others[r] = a == moveArg ? moveSecond : moveMax;
            near[r] = nearOther[a];
        }
    } else {
        for (int r = 0; r < n; ++r) {
            const int o = own[r], a = remap[o + 1];
            own[r] = a;
            nearest[r] = a;
            near[r] = nearOther[a];
            const double drift =
                o >= 0 && o + 1 < width_ ? Up(drift_[top_ * width_ + o] - drift_[t0 * width_ + o]) : kInf;
            move[r] = epoch_ ? drift : Up(drift + moved[a]);
            others[r] = epoch_ ? behind : Up(behind + (a == moveArg ? moveSecond : moveMax));
        }
    }
    char proven[kRowBlock];
    kovenda_kernels::BoundTests(test_, &upper_[first], &lower_[first], move, others, near, n, proven);
    for (int r = 0; r < n; ++r) {
        pending[waiting] = first + r;
        waiting += !proven[r];
    }
    // Tighten the upper bound with the distance to the own centroid, several rows side by side, and
    // test again (with no movement: the bounds only round outwards once more). Their rows are asked
    // for first, all at once: read one after the other, each would wait on memory in turn.
    const std::size_t bytes = dim_ * X_.ValueBytes();
    for (int t = 0; t < waiting && bytes > 0; ++t) {
        const char* p = X_.RowBytes(pending[t]);
        __builtin_prefetch(p);
        __builtin_prefetch(p + bytes - 1);
    }
    double upper[kRowBlock], lower[kRowBlock];
    for (int t = 0; t < waiting; ++t) {
        const std::size_t i = pending[t];
        upper[t] = UpperOf(Distance(rows_.data() + own_[i] * dim_, X_.Row(i, scratch.Wide[0]), dim_));
        lower[t] = lower_[i];
        near[t] = nearOther_[own_[i]];
        move[t] = others[t] = 0.0;
    }
    scratch.Evaluated += waiting;
    kovenda_kernels::BoundTests(test_, upper, lower, move, others, near, waiting, proven);
    int full = 0;
    for (int t = 0; t < waiting; ++t) {
        const std::size_t i = pending[t];
        upper_[i] = upper[t];
        lower_[i] = lower[t];
        pending[full] = i;
        full += !proven[t];
    }
    EvaluateAll(first, pending, full, nearest, scratch);
    Summarise(first, last);
}

void TRefinement::EvaluateAll(std::size_t first, const std::size_t* rows, int count, int* nearest,
                              TScratch& scratch) {
    const double* x[kRowBlock];
    kovenda_kernels::TNearestTwo found[kRowBlock];
    for (int r = 0; r < count; ++r) x[r] = X_.Row(rows[r], scratch.Wide[r]);
    scratch.Sq.resize(static_cast<std::size_t>(kovenda_kernels::RowsInFlight) * C_.Padded);
    kovenda_kernels::NearestTwoOfRows(x, count, C_, rule_.Limit, scratch.Sq.data(), found);
    scratch.Evaluated += static_cast<unsigned long long>(count) * K_;
    for (int r = 0; r < count; ++r) {
        const std::size_t i = rows[r];
        const kovenda_kernels::TNearestTwo& t = found[r];
        nearest[i - first] = t.Win;
        // A row with a value that is not finite is at NaN or infinite distance from every centroid:
        // it never has an own centroid, and is evaluated in full at every step.
        own_[i] = t.Win;
        upper_[i] = UpperOf(t.Dist);
        lower_[i] = LowerOf(std::sqrt(t.SecondSq));
    }
}

// Rows are read sparsely by the bound tests (only those they cannot settle) and then all of them by
// the sums: asking for the next block's rows ahead keeps the sparse reads from waiting on memory.
void TRefinement::Prefetch(std::size_t first, std::size_t last) const {
    if (first >= last || dim_ == 0) return;
    const char* from = X_.RowBytes(first);
    const char* to = X_.RowBytes(last - 1) + dim_ * X_.ValueBytes();
    for (const char* p = from; p < to; p += 64) __builtin_prefetch(p);
}

void TRefinement::Carry(std::size_t first, std::size_t last, const int* nearest) {
    for (std::size_t from = first; from < last;) {
        const std::size_t to = std::min(last, (from / kRowBlock + 1) * kRowBlock);
        if (epoch_ && quiet_[from / kRowBlock]) {
            // Its rows keep their own centroids, which they join, counted already.
            carried_ = label_[to - 1];
            from = to;
            continue;
        }
        for (std::size_t i = from; i < to; ++i) {
            const int c = rule_.Join(nearest[i - first], carried_, i);
            // In an epoch the clusters keep their indices: a row that stays changes no count and no
            // cluster (most rows; their counts' read-modify-write chains are left out).
            if (epoch_ && c == label_[i]) continue;
            const int before = track_ ? fromLast_[label_[i] + 1] : -1;
            // In an epoch the counts go on from the last step's.
            if (epoch_ && label_[i] >= 0) --count_[label_[i]];
            label_[i] = c;
            if (c >= 0) ++count_[c];
            // Both clusters of a row that moved have changed.
            if (track_ && before != c) {
                if (c >= 0) changed_[c] = 1;
                if (before >= 0) changed_[before] = 1;
            }
        }
        from = to;
    }
}

void TRefinement::PassOneThread(bool fused) {
    int nearest[kRowBlock];
    for (std::size_t first = 0; first < num_; first += kRowBlock) {
        if (first % kPollRows == 0) kovenda_stop::Poll();
        const std::size_t last = std::min(num_, first + kRowBlock), b = first / kRowBlock;
        if (!fused && b + 1 < quiet_.size() && !quiet_[b + 1]) Prefetch(last, std::min(num_, last + kRowBlock));
        if (!quiet_[b]) AssignBlock(first, last, nearest, scratch_[0]);
        Carry(first, last, nearest);
        if (!fused) continue;
        std::size_t from = first;  // leading rows that join no cluster are not summed
        while (from < last && label_[from] < 0) ++from;
        kovenda_kernels::SumRows(X_, from, last, &label_[from], dim_, 2 * stride_, sum_, Squares());
    }
}

void TRefinement::PassPipelined(int threads) {
    // Blocks are assigned by whichever thread takes them next; the lead (task 0) carries and sums
    // them in row order as they are done, and assigns blocks itself while the next one is not done.
    const std::size_t blocks = (num_ + kRowBlock - 1) / kRowBlock;
    done_.assign(blocks, 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto assignNext = [&](int slot) {
        const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= blocks) return false;
        const std::size_t first = b * kRowBlock, last = std::min(num_, first + kRowBlock);
        if (!quiet_[b]) AssignBlock(first, last, &nearest_[first], scratch_[slot]);
        __atomic_store_n(&done_[b], 1, __ATOMIC_RELEASE);
        return true;
    };
    kovenda_parallel::Run(threads, threads, [&](int task, int slot) {
        if (task != 0) {
            try {
                while (!failed.load(std::memory_order_relaxed) && assignNext(slot))
                    if (slot == 0) kovenda_stop::Poll();
            } catch (...) {
                failed = true;
                throw;
            }
            return;
        }
        try {
            for (std::size_t first = 0; first < num_; first += kRowBlock) {
                const std::size_t last = std::min(num_, first + kRowBlock), b = first / kRowBlock;
                if (slot == 0 && first % kPollRows == 0) kovenda_stop::Poll();
                while (!__atomic_load_n(&done_[b], __ATOMIC_ACQUIRE)) {
                    if (failed.load(std::memory_order_relaxed)) return;
                    if (!assignNext(slot)) std::this_thread::yield();
                }
                Carry(first, last, &nearest_[first]);
                std::size_t from = first;  // leading rows that join no cluster are not summed
                while (from < last && label_[from] < 0) ++from;
                kovenda_kernels::SumRows(X_, from, last, &label_[from], dim_, 2 * stride_, sum_, Squares());
            }
        } catch (...) {
            failed = true;
            throw;
        }
    });
}

void TRefinement::AssignThreads(int threads) {
    // Rows: tasks of one to eight blocks, at least four tasks a thread when there are rows enough;
    // each row's bounds and nearest centroid are its own.
    const std::size_t blocks = (num_ + kRowBlock - 1) / kRowBlock;
    const std::size_t perTask = kRowBlock * std::max<std::size_t>(1, std::min<std::size_t>(8, blocks / (4 * threads)));
    const int tasks = static_cast<int>((num_ + perTask - 1) / perTask);
    kovenda_parallel::Run(threads, tasks, [&](int task, int slot) {
        const std::size_t end = std::min(num_, (task + 1) * perTask);
        for (std::size_t first = task * perTask; first < end; first += kRowBlock) {
            const std::size_t last = std::min(end, first + kRowBlock);
            if (!quiet_[first / kRowBlock]) AssignBlock(first, last, &nearest_[first], scratch_[slot]);
        }
    });
    Carry(0, num_, nearest_.data());
}

void TRefinement::TrackChanges() {
    // A cluster keeps its members when no row joined or left it: the rows of this step's cluster j are
    // those of the last step's cluster kept[j], in the same order. The carry marks the others.
    const std::vector<int>& kept = est_.Kept;
    fromLast_.assign(lastK_ + 1, -1);  // [m + 1]: this step's index of the last step's cluster m
    for (int j = 0; j < K_; ++j) fromLast_[kept[j] + 1] = j;
    changed_.assign(K_, 0);
    track_ = true;
}

int TRefinement::Changed() {
    track_ = false;
    int n = 0;
    for (int j = 0; j < K_; ++j) n += changed_[j];
    return n;
}

void TRefinement::Pass(bool sums) {
    carried_ = -1;
    track_ = false;
    if (!epoch_) count_.assign(K_, 0);
    nearest_.resize(num_);
    label_.resize(num_, -1);
    const std::size_t blocks = (num_ + kRowBlock - 1) / kRowBlock;
    if (prune_) {
        gap_.resize(blocks);
        readAt_.resize(blocks);
    }
    // Threads when the blocks to read are enough to share (on one thread no task is handed over).
    const std::size_t toRead = MarkQuiet();
    const int threads = toRead >= kBlocksToShare ? kovenda_parallel::ThreadsPerCall() : 1;
    scratch_.resize(std::max<std::size_t>(scratch_.size(), threads));
    for (TScratch& s : scratch_) s.Evaluated = s.RowsRead = 0;
    for (TScratch& s : scratch_) s.Wide = TWideRows(X_, kRowBlock);
    AssignAndSum(sums, threads);
    if (prune_ && !epoch_) StartEpoch();  // every block was read for this step's centroids
}

void TRefinement::AssignAndSum(bool sums, int threads) {
    const std::size_t slots = static_cast<std::size_t>(K_) * 2 * stride_;
    if (!sums) {
        if (threads == 1)
            PassOneThread(false);
        else
            AssignThreads(threads);
        return;
    }
    // On one thread, each block is assigned and summed while in cache, unless few clusters changed
    // in the last step: then the rows are assigned first, and only the clusters that gained or lost a
    // row are summed again; the others keep the last step's sums.
    const bool reuse = prune_ && haveLabels_;
    if (reuse) TrackChanges();
    if (!(reuse && 4 * lastChanged_ <= K_)) {
        std::fill(sum_, sum_ + slots, 0.0);
        if (threads == 1)
            PassOneThread(true);
        else
            PassPipelined(threads);
        lastChanged_ = reuse ? Changed() : K_;
        return;
    }
    if (threads == 1)
        PassOneThread(false);
    else
        AssignThreads(threads);
    if (reuse) {
        lastChanged_ = Changed();
        // The last step's sums of the clusters kept, moved to this step's places (kept[j] >= j, so
        // no place is written before it is read); those of the changed clusters start from 0.
        const std::vector<int>& kept = est_.Kept;
        for (int j = 0; j < K_; ++j) {
            double* to = sum_ + j * 2 * stride_;
            if (changed_[j])
                std::fill(to, to + 2 * stride_, 0.0);
            else if (kept[j] != j)
                std::copy(sum_ + kept[j] * 2 * stride_, sum_ + (kept[j] + 1) * 2 * stride_, to);
        }
    } else {
        lastChanged_ = K_;
        changed_.assign(K_, 1);
        std::fill(sum_, sum_ + slots, 0.0);
    }
    if (lastChanged_ == 0) return;
    // The changed clusters in groups, one thread each: each thread sums the rows of its group's
    // clusters, a block at a time, so each sum still runs over all its rows in row order.
    const int groups = std::max(1, std::min(threads, lastChanged_));
    groupOf_.assign(K_, -1);
    for (int c = 0, g = 0; c < K_; ++c)
        if (changed_[c]) groupOf_[c] = g++ % groups;
    kovenda_parallel::Run(threads, groups, [&](int g, int) {
        std::size_t mine[kRowBlock];
        for (std::size_t first = 0; first < num_; first += kRowBlock) {
            const std::size_t last = std::min(num_, first + kRowBlock);
            std::size_t n = 0;
            for (std::size_t i = first; i < last; ++i) {
                mine[n] = i;
                n += label_[i] >= 0 && groupOf_[label_[i]] == g;
            }
            if (n > kRowBlock / 4) Prefetch(last, std::min(num_, last + kRowBlock));
            kovenda_kernels::SumListedRows(X_, mine, n, label_.data(), dim_, 2 * stride_, sum_, Squares());
        }
    });
}

const std::vector<int>& TRefinement::Assign() {
    // Every distance evaluated; bounds kept from here would belong to these centroids, not to the
    // last step's, so the next step starts afresh.
    haveBounds_ = haveLabels_ = false;
    LoadCentroids();
    Pass(false);
    return label_;
}

void Reestimate(std::size_t rows, int K, std::size_t dim, const long long* count, const double* sum,
                const double* square, std::size_t stride, TEstimate& out) {
    const long long limPoints = MinRows(rows, K);
    out.Cls = 0;
    out.Mean.clear();
    out.Var.clear();
    out.lnVar.clear();
    out.lnGaussPrb.clear();
    out.Kept.clear();
    double largest = 0.0;
    int indexCmp = -1, indexCls = -1;
    long long RealNum = 0;
    for (int m = 0; m < K; ++m) {
        if (count[m] < limPoints) continue;
        out.Kept.push_back(m);
        const double n = static_cast<double>(count[m]);
        RealNum += count[m];
        for (std::size_t d = 0; d < dim; ++d) {
            const double mean = sum[m * stride + d] / n;
            const double spread = std::sqrt(square[m * stride + d] / n - mean * mean);
            out.Mean.push_back(mean);
            out.Var.push_back(spread);
            out.lnVar.push_back(std::log(spread));
            if (spread > largest) {
                largest = spread;
                indexCmp = static_cast<int>(d);
                indexCls = m;
            }
        }
        ++out.Cls;
    }
    for (int m : out.Kept)
        out.lnGaussPrb.push_back(std::log(static_cast<double>(count[m]) / static_cast<double>(RealNum)));
    out.indexCmp = indexCmp;
    out.indexCls = indexCls;
    out.maxVar = std::sqrt(largest);
}

void TRefinement::Estimate() {
    Reestimate(num_, K_, dim_, count_.data(), sum_, sum_ + stride_, 2 * stride_, est_);
}

void TRefinement::PlaceSums() {
    // Each cluster's sums and sums of squares side by side, each on cache lines of their own: whole-
    // vector loads and stores of them never straddle two lines. Kept from step to step (a step only
    // drops clusters), so that clusters without changes keep their sums.
    const std::size_t slots = static_cast<std::size_t>(K_) * 2 * stride_;
    if (!haveLabels_ || sum_ == nullptr || slots + 8 > acc_.size()) {
        acc_.assign(slots + 8, 0.0);
        const std::size_t skew = reinterpret_cast<std::uintptr_t>(acc_.data()) / sizeof(double) % 8;
        sum_ = acc_.data() + (8 - skew) % 8;
        haveLabels_ = false;
    }
}

void TRefinement::CountPass() {
    ++counts_.Steps;
    unsigned long long read = 0;
    for (const TScratch& s : scratch_) {
        counts_.Evaluated += s.Evaluated;
        read += s.RowsRead;
    }
    counts_.Possible += static_cast<unsigned long long>(num_) * K_;
    counts_.RowsRead += read;
    counts_.Rows += num_;
    if (num_ > 0) ++counts_.ReadShare[read * 10 / num_];
}

const TEstimate& TRefinement::Step() {
    LoadCentroids();
    PlaceSums();
    Pass(true);
    CountPass();
    Estimate();
    // This step's centroids stay for the next step's movement bounds, its clusters for the next
    // step's test of which clusters changed; its means are the next step's centroids.
    haveBounds_ = haveLabels_ = prune_;
    origin_ = est_.Kept;
    lastK_ = K_;
    lastIn_.swap(rows_);
    lastFinite_.swap(finite_);
    K_ = est_.Cls;
    rows_.assign(est_.Mean.begin(), est_.Mean.end());
    rows_.resize(static_cast<std::size_t>(K_ + 1) * dim_, std::numeric_limits<double>::quiet_NaN());
    return est_;
}

void TRefinement::SumUnder(TRule rule) {
    const TRule own = rule_;
    // Under another rule every row is read: the blocks' summaries hold for the refinement's own limit,
    // and those made now for the other one.
    const bool other = rule.Limit != own.Limit || rule.Leading != own.Leading;
    rule_ = rule;
    test_.Limit = rule.Limit;
    reread_ = reread_ || other;
    LoadCentroids();
    haveLabels_ = false;
    PlaceSums();
    try {
        Pass(true);
    } catch (...) {
        rule_ = own;
        test_.Limit = own.Limit;
        haveBounds_ = false;
        throw;
    }
    if (!other) CountPass();  // a pass under the refinement's own rule counts as one of its steps
    rule_ = own;
    test_.Limit = own.Limit;
    reread_ = other;
    // The bounds now hold for the current centroids, which did not move.
    haveBounds_ = prune_;
    lastIn_ = rows_;
    lastFinite_ = finite_;
    lastK_ = K_;
    origin_.resize(K_);
    for (int j = 0; j < K_; ++j) origin_[j] = j;
}

void TRefinement::MoveTo(const double* const* centroids) {
    for (int j = 0; j < K_; ++j) std::copy(centroids[j], centroids[j] + dim_, rows_.begin() + j * dim_);
}

void TRefinement::Split(int from, const double* up, const double* down) {
    rows_.resize(static_cast<std::size_t>(K_) * dim_);
    rows_.insert(rows_.end(), up, up + dim_);
    rows_.insert(rows_.end(), down, down + dim_);
    rows_.resize(static_cast<std::size_t>(K_ + 3) * dim_, std::numeric_limits<double>::quiet_NaN());
    origin_.resize(K_);
    const int came = origin_[from];
    origin_.push_back(came);
    origin_.push_back(came);
    K_ += 2;
    haveLabels_ = false;
}

int TRefinement::Run(double threshold, int maxSteps, double pairLimit) {
    // The stop rule needs only the means: the steps leave the sums of squares out, and the last
    // step's are taken afterwards, over its clusters' rows in row order as a step would.
    struct TSquaresBack {
        bool& on;
        ~TSquaresBack() { on = true; }
    } back{squares_};
    squares_ = false;
    std::vector<const double*> before, after;
    for (int steps = 1;; ++steps) {
        const int K = K_;
        Step();
        before.resize(K);
        for (int j = 0; j < K; ++j) before[j] = lastIn_.data() + j * dim_;
        after.resize(est_.Cls);
        for (int j = 0; j < est_.Cls; ++j) after[j] = est_.Mean.data() + j * dim_;
        const double moved = MatchedDistance(before.data(), K, after.data(), est_.Cls, dim_, pairLimit);
        if (steps == maxSteps || !(moved > threshold)) {
            squares_ = true;
            SumLastStep();
            return steps;
        }
    }
}

void TRefinement::SumLastStep() {
    // The last step's clusters (lastK_ of them) and their rows' labels are still in place; its means
    // came from these very sums, so only the spreads change.
    const std::size_t slots = static_cast<std::size_t>(lastK_) * 2 * stride_;
    std::fill(sum_, sum_ + slots, 0.0);
    std::size_t from = 0;  // leading rows that join no cluster are not summed
    while (from < num_ && label_[from] < 0) ++from;
    for (std::size_t first = from; first < num_; first += kPollRows) {
        kovenda_stop::Poll();
        const std::size_t last = std::min(num_, first + kPollRows);
        kovenda_kernels::SumRows(X_, first, last, &label_[first], dim_, 2 * stride_, sum_, Squares());
    }
    Reestimate(num_, lastK_, dim_, count_.data(), sum_, sum_ + stride_, 2 * stride_, est_);
}

}  // namespace kovenda_kmeans
