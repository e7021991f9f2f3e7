#include "KMeansRefinement.h"

#include "CoreErrors.h"
#include "KMeansPasses.h"
#include "Parallel.h"
#include "Stop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace kovenda_kmeans {

namespace {

const std::size_t kBlocksToShare = 8;  // a step reading fewer blocks runs on one thread

using kovenda_kernels::Distance;

bool HasNaN(const double* v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (std::isnan(v[k])) return true;
    return false;
}

// 0, 1, ..., kRowBlock - 1: the rows of a block that have their terms each.
const std::array<int, kRowBlock> kRowIndex = [] {
    std::array<int, kRowBlock> index{};
    for (std::size_t r = 0; r < kRowBlock; ++r) index[r] = static_cast<int>(r);
    return index;
}();

// Whether rows r to r + 7 (all below n) are proven: most are, and are passed over eight at a time.
bool AllProven(const char* proven, int r, int n) {
    if (r + 8 > n) return false;
    std::uint64_t word;
    std::memcpy(&word, proven + r, sizeof word);
    return word == 0x0101010101010101ull;
}

// Whether eight rows' nearest centroids are their clusters, all of them centroids (not -1).
bool SameClusters(const int* nearest, const int* label) {
    int negative = 0;
    for (int k = 0; k < 8; ++k) negative |= nearest[k];
    return negative >= 0 && std::memcmp(nearest, label, 8 * sizeof(int)) == 0;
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
      blocks_((num_ + kRowBlock - 1) / kRowBlock),
      arith_(dim_, rule.Limit),
      cent_(dim_),
      sums_(dim_) {
    if (prune_) bounds_.Reset(num_);
}

void TRefinement::Start(const double* const* centroids, int K) {
    if (K < 0) throw std::length_error("model: Cls is negative");
    cent_.Start(centroids, K);
    haveBounds_ = haveLabels_ = false;
}

void TRefinement::LoadCentroids() {
    cent_.Load();
    trusted_ = prune_ && haveBounds_;
    bool lost = false;  // a centroid that could win before and cannot now
    if (trusted_) trusted_ = cent_.Measure(arith_, lost);
    // Groups of centroids when there are many: formed when the bounds start afresh, and again (the
    // bounds starting afresh) when the centroids have doubled since. Rows without values have every
    // distance 0: no groups.
    const int groups = prune_ && dim_ > 0 ? GroupsFor(cent_.K) : 0;
    if (trusted_ && groups > 0 && (groups_.G == 0 || cent_.K >= 2 * groups_.FormedAt || groups_.Full()))
        trusted_ = false;
    if (trusted_ && groups_.G > 0)
        groups_.Follow(cent_);
    else if (!trusted_ && groups > 0)
        groups_.Form(cent_, groups, num_);
    else if (!trusted_)
        groups_.Off();
    // The epoch goes on while no cluster was dropped and no centroid became NaN or infinite (its
    // rows must leave it, however quiet they were); its drift bounds take this step's movements.
    epoch_.Next(trusted_ && !lost && cent_.Origin.size() == cent_.LastFinite.size(), cent_.Move, cent_.MoveMax);
}

std::size_t TRefinement::MarkQuiet() { return summaries_.MarkQuiet(blocks_, epoch_, arith_.Factor()); }

void TRefinement::AssignBlock(std::size_t first, std::size_t last, TScratch& scratch) {
    std::size_t pending[kRowBlock];
    int waiting = 0;
    scratch.RowsRead += last - first;
    const int K = cent_.K;
    if (!trusted_) {
        if (!prune_) {
            // The plain path: every distance, no bounds to keep.
            scratch.Sq.resize(static_cast<std::size_t>(kovenda_kernels::RowsInFlight) * cent_.C.Padded);
            kovenda_kernels::NearestCentroids(X_, first, last, cent_.C, rule_.Limit, &nearest_[first],
                                              scratch.Sq.data());
            scratch.Evaluated += static_cast<unsigned long long>(last - first) * K;
            return;
        }
        for (std::size_t i = first; i < last; ++i) pending[waiting++] = i;
        EvaluateAll(pending, waiting, scratch);
        Summarise(first, last);
        return;
    }
    // The passes below do not branch on a row's outcome: each writes its rows' results and appends
    // the rows it could not settle to the next pass's list. A row whose own centroid was dropped or
    // is not finite has the placeholder centroid K (infinite movement, NaN values): it fails both
    // tests and is evaluated in full.
    const int n = static_cast<int>(last - first);
    int* own = &bounds_.Own[first];
    // Each row's own centroid in this step's indices, then the tests: in a block read in the last step,
    // each row takes its centroid's terms from the table; a block that was quiet in the steps before
    // catches up, its own terms a row: the epoch's drift since it was read, in the indices of the last
    // step, bounds its rows' movements (with this step's, in an epoch).
    kovenda_kernels::TBoundTerms caughtUpTerms[kRowBlock];
    const int t0 = summaries_.ReadAt[first / kRowBlock];
    const bool caughtUp = t0 == epoch_.LastStep(), inEpoch = epoch_.On;
    const int* remap = cent_.Remap.data();
    const kovenda_kernels::TBoundTerms* terms = cent_.Terms.data();
    const int* termOf = own;
    if (caughtUp && cent_.SameIndices) {
        // Most steps: only rows without a centroid (-1) take the placeholder, several rows an instruction.
        for (int r = 0; r < n; ++r) own[r] = own[r] < 0 ? K : own[r];
    } else if (caughtUp) {
        for (int r = 0; r < n; ++r) own[r] = remap[own[r] + 1];
    } else {
        const double behind = epoch_.Since(t0);
        for (int r = 0; r < n; ++r) {
            const int o = own[r], a = remap[o + 1];
            own[r] = a;
            const double drift = epoch_.Drift(o, t0), others = terms[a].Others;
            // The other centroids' movements while it was quiet are not known: no NearMoved.
            caughtUpTerms[r] = {inEpoch ? drift : Up(drift + terms[a].Move), inEpoch ? behind : Up(behind + others),
                                terms[a].NearOther, 0.0};
        }
        terms = caughtUpTerms;
        termOf = kRowIndex.data();
    }
    char proven[kRowBlock];
    double* upperOf = &bounds_.Upper[0];
    double* lowerOf = &bounds_.Lower[0];
    kovenda_kernels::BoundTests(arith_.Test(), upperOf + first, lowerOf + first, termOf, terms, n, proven);
    if (groups_.G > 0) {
        // The rows the single bound cannot settle try their group bounds before their values are read
        // (the groups' movements since a row's group step, for the rows of the same step at once).
        double shift[kMaxGroups];
        int shiftSince = -1;
        for (int r = 0; r < n; ++r) {
            if (AllProven(proven, r, n)) {
                r += 7;
                continue;
            }
            if (proven[r]) continue;
            const std::size_t i = first + r;
            if (own[r] >= K) {
                pending[waiting++] = i;
                continue;
            }
            if (groups_.Since(i) != shiftSince) groups_.Shifts(shiftSince = groups_.Since(i), shift);
            double lower;
            if (groups_.Proves(i, shift, upperOf[i], arith_, rule_.Limit, lower)) {
                lowerOf[i] = std::max(lowerOf[i], lower);
                continue;
            }
            pending[waiting++] = i;
        }
    } else {
        for (int r = 0; r < n; ++r) {
            if (AllProven(proven, r, n)) {
                r += 7;
                continue;
            }
            pending[waiting] = first + r;
            waiting += !proven[r];
        }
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
    double upper[kRowBlock], lower[kRowBlock], dOwn[kRowBlock];
    kovenda_kernels::TBoundTerms unmoved[kRowBlock];
    const int* ownOf = bounds_.Own.data();
    for (int t = 0; t < waiting; ++t) {
        const std::size_t i = pending[t];
        dOwn[t] = Distance(cent_.Rows.data() + ownOf[i] * dim_, X_.Row(i, scratch.Wide[0]), dim_);
        upper[t] = arith_.UpperOf(dOwn[t]);
        lower[t] = lowerOf[i];
        unmoved[t] = {0.0, 0.0, cent_.Terms[ownOf[i]].NearOther, 0.0};
    }
    scratch.Evaluated += waiting;
    kovenda_kernels::BoundTests(arith_.Test(), upper, lower, kRowIndex.data(), unmoved, waiting, proven);
    int full = 0;
    for (int t = 0; t < waiting; ++t) {
        const std::size_t i = pending[t];
        upperOf[i] = upper[t];
        lowerOf[i] = lower[t];
        pending[full] = i;
        dOwn[full] = dOwn[t];
        full += !proven[t];
    }
    if (groups_.G > 0)
        SettleRows(pending, full, scratch, dOwn);
    else
        EvaluateAll(pending, full, scratch);
    Summarise(first, last);
}

void TRefinement::Summarise(std::size_t first, std::size_t last) {
    summaries_.Summarise(first / kRowBlock,
                         BlockGap(&bounds_.Upper[first], &bounds_.Lower[first], &bounds_.Own[first], last - first,
                                  arith_.TestLo(), arith_.TestHi(), rule_.Limit),
                         epoch_);
}

void TRefinement::EvaluateAll(const std::size_t* rows, int count, TScratch& scratch) {
    if (groups_.G > 0) return SettleRows(rows, count, scratch, nullptr);
    const double* x[kRowBlock];
    kovenda_kernels::TNearestTwo found[kRowBlock];
    for (int r = 0; r < count; ++r) x[r] = X_.Row(rows[r], scratch.Wide[r]);
    scratch.Sq.resize(static_cast<std::size_t>(kovenda_kernels::RowsInFlight) * cent_.C.Padded);
    kovenda_kernels::NearestTwoOfRows(x, count, cent_.C, rule_.Limit, scratch.Sq.data(), found);
    scratch.Evaluated += static_cast<unsigned long long>(count) * cent_.K;
    for (int r = 0; r < count; ++r) {
        const std::size_t i = rows[r];
        const kovenda_kernels::TNearestTwo& t = found[r];
        // A row with a value that is not finite is at NaN or infinite distance from every centroid:
        // it never has an own centroid, and is evaluated in full at every step.
        bounds_.Own[i] = t.Win;
        bounds_.Upper[i] = arith_.UpperOf(t.Dist);
        bounds_.Lower[i] = arith_.LowerOf(std::sqrt(t.SecondSq));
    }
}

void TRefinement::SettleRows(const std::size_t* rows, int count, TScratch& scratch, const double* dOwn) {
    const std::size_t columns = groups_.Columns();
    if (scratch.Sq.size() < columns) scratch.Sq.resize(columns);
    scratch.Starts.resize(columns / kovenda_kernels::BlockColumns);
    for (int r = 0; r < count; ++r) {
        const std::size_t i = rows[r];
        // A row whose own centroid is the placeholder (dropped, split, not finite) evaluates every group.
        const int a = bounds_.Own[i];
        const bool known = dOwn != nullptr && a >= 0 && a < cent_.K;
        double dist, lower;
        const int win = groups_.Settle(i, X_.Row(i, scratch.Wide[0]), known ? a : -1, known ? dOwn[r] : 0.0,
                                       known ? bounds_.Upper[i] : 0.0, !known, arith_, rule_.Limit,
                                       scratch.Sq.data(), scratch.Starts.data(), dist, lower, scratch.Evaluated);
        bounds_.Own[i] = win;
        bounds_.Upper[i] = arith_.UpperOf(dist);
        bounds_.Lower[i] = lower;
    }
}

void TRefinement::Carry(std::size_t first, std::size_t last) {
    // With bounds, each row's own centroid is its nearest one after the assignment.
    const int* nearest = prune_ ? &bounds_.Own[first] : &nearest_[first];
    const bool inEpoch = epoch_.On;
    for (std::size_t from = first; from < last;) {
        const std::size_t to = std::min(last, (from / kRowBlock + 1) * kRowBlock);
        if (inEpoch && summaries_.Quiet[from / kRowBlock]) {
            // Its rows keep their own centroids, which they join, counted already.
            carried_ = label_[to - 1];
            from = to;
            continue;
        }
        for (std::size_t i = from; i < to; ++i) {
            // In an epoch, eight rows that keep their clusters (each its nearest centroid) are passed
            // over at once.
            if (inEpoch && i + 8 <= to && SameClusters(&nearest[i - first], &label_[i])) {
                carried_ = label_[i + 7];
                i += 7;
                continue;
            }
            const int c = rule_.Join(nearest[i - first], carried_, i);
            // In an epoch the clusters keep their indices: a row that stays changes no count and no
            // cluster (most rows; their counts' read-modify-write chains are left out).
            if (inEpoch && c == label_[i]) continue;
            const int before = track_ ? sums_.Before(label_[i]) : -1;
            // In an epoch the counts go on from the last step's.
            if (inEpoch && label_[i] >= 0) --sums_.Count[label_[i]];
            label_[i] = c;
            if (c >= 0) ++sums_.Count[c];
            // Both clusters of a row that moved have changed.
            if (track_ && before != c) sums_.Moved(i, before, c);
        }
        from = to;
    }
}

void TRefinement::Pass(bool sums) {
    const int K = cent_.K;
    carried_ = -1;
    track_ = false;
    if (!epoch_.On) sums_.Count.assign(K, 0);
    if (!prune_) nearest_.resize(num_);
    label_.resize(num_, -1);
    if (prune_) summaries_.Resize(blocks_);
    // Threads when the blocks to read are enough to share (on one thread no task is handed over).
    const std::size_t toRead = MarkQuiet();
    const int threads = toRead >= kBlocksToShare ? kovenda_parallel::ThreadsPerCall() : 1;
    scratch_.resize(std::max<std::size_t>(scratch_.size(), threads));
    for (TScratch& s : scratch_) s.Evaluated = s.RowsRead = 0;
    for (TScratch& s : scratch_) s.Wide = TWideRows(X_, kRowBlock);

    const auto rowsOf = [this](std::size_t b) {
        return std::make_pair(b * kRowBlock, std::min(num_, (b + 1) * kRowBlock));
    };
    const TAssignBlock assign = [&](std::size_t b, int slot) {
        const auto [first, last] = rowsOf(b);
        if (!summaries_.Quiet[b]) AssignBlock(first, last, scratch_[slot]);
    };
    // On one thread without the sums, the next block's rows are asked for while this one is assigned
    // (with groups, few rows are read, and few clusters summed again: asking for all would cost more).
    const bool ahead = groups_.G == 0;
    const TAssignBlock assignAhead = [&](std::size_t b, int slot) {
        const auto [first, last] = rowsOf(b);
        if (ahead && b + 1 < blocks_ && !summaries_.Quiet[b + 1])
            PrefetchRows(X_, last, std::min(num_, last + kRowBlock));
        assign(b, slot);
    };
    const TCarryBlock carry = [&](std::size_t b) {
        const auto [first, last] = rowsOf(b);
        Carry(first, last);
    };
    const TCarryBlock carryAndSum = [&](std::size_t b) {
        const auto [first, last] = rowsOf(b);
        Carry(first, last);
        sums_.AddRows(X_, first, last, &label_[first]);
    };
    const auto assignOnly = [&] {
        if (threads == 1)
            PassInOrder(blocks_, assignAhead, carry);
        else
            PassSideBySide(threads, blocks_, assign, carry);
    };

    if (!sums) {
        assignOnly();
        sums_.Forget();
    } else {
        // Each block is assigned and summed while in cache, unless few clusters changed in the last
        // step: then the rows are assigned first, and only the clusters that gained or lost a row are
        // summed again; the others keep the last step's sums.
        const bool reuse = prune_ && haveLabels_, changedOnly = reuse && 4 * lastChanged_ <= K;
        sums_.Lists = groups_.G > 0;
        if (reuse) {
            sums_.Track(keptFrom_, lastK_, K, changedOnly);
            track_ = true;
        }
        if (!changedOnly) {
            sums_.TakeSquares = fullSquares_;
            sums_.Zero(K);
            if (threads == 1)
                PassInOrder(blocks_, assign, carryAndSum);
            else
                PassPipelined(threads, blocks_, assign, carryAndSum);
            lastChanged_ = reuse ? sums_.Changed(K) : K;
        } else {
            assignOnly();
            lastChanged_ = sums_.Changed(K);
            // Few rows to sum again: their squares are cheap, and spare a pass over every row later.
            sums_.TakeSquares = true;
            sums_.SumChanged(X_, label_, keptFrom_, K, threads);
        }
        track_ = false;
    }
    if (prune_ && !epoch_.On) epoch_.Begin(K);  // every block was read for this step's centroids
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
    Reestimate(num_, cent_.K, dim_, sums_.Count.data(), sums_.Sum(0), sums_.Square(0), sums_.Stride(), est_);
}

void TRefinement::CountPass() {
    ++counts_.Steps;
    unsigned long long read = 0;
    for (const TScratch& s : scratch_) {
        counts_.Evaluated += s.Evaluated;
        read += s.RowsRead;
    }
    counts_.Possible += static_cast<unsigned long long>(num_) * cent_.K;
    counts_.RowsRead += read;
    counts_.Rows += num_;
    if (num_ > 0) ++counts_.ReadShare[read * 10 / num_];
}

const TEstimate& TRefinement::Step() {
    LoadCentroids();
    if (!sums_.Place(cent_.K, haveLabels_)) haveLabels_ = false;
    Pass(true);
    CountPass();
    Estimate();
    // This step's centroids stay for the next step's movement bounds, its clusters for the next
    // step's test of which clusters changed; its means are the next step's centroids.
    haveBounds_ = haveLabels_ = prune_;
    lastK_ = cent_.K;
    keptFrom_ = est_.Kept;
    cent_.Advance(est_.Mean, est_.Cls, est_.Kept);
    return est_;
}

void TRefinement::SumUnder(TRule rule) {
    const TRule own = rule_;
    // Under another rule every row is read: the blocks' summaries hold for the refinement's own limit,
    // and those made now for the other one.
    const bool other = rule.Limit != own.Limit || rule.Leading != own.Leading;
    rule_ = rule;
    arith_.SetLimit(rule.Limit);
    epoch_.Reread = epoch_.Reread || other;
    LoadCentroids();
    // The last pass's labels and sums go on: only the clusters that gained or lost a row are summed
    // again (a row the other rule places elsewhere counts as one that moved).
    if (!sums_.Place(cent_.K, haveLabels_)) haveLabels_ = false;
    try {
        Pass(true);
    } catch (...) {
        rule_ = own;
        arith_.SetLimit(own.Limit);
        haveBounds_ = haveLabels_ = false;
        throw;
    }
    if (!other) CountPass();  // a pass under the refinement's own rule counts as one of its steps
    rule_ = own;
    arith_.SetLimit(own.Limit);
    epoch_.Reread = other;
    // The bounds now hold for the current centroids, which did not move.
    haveBounds_ = haveLabels_ = prune_;
    cent_.KeepAsLast();
    lastK_ = cent_.K;
    keptFrom_.resize(lastK_);
    for (int j = 0; j < lastK_; ++j) keptFrom_[j] = j;
}

void TRefinement::MoveTo(const double* const* centroids) {
    for (int j = 0; j < cent_.K; ++j) std::copy(centroids[j], centroids[j] + dim_, cent_.Rows.begin() + j * dim_);
}

void TRefinement::Split(int from, const double* up, const double* down) {
    // The last pass's clusters keep their rows and sums; the two new ones start empty.
    cent_.Split(from, up, down);
    keptFrom_.push_back(-1);
    keptFrom_.push_back(-1);
}

int TRefinement::Run(double threshold, int maxSteps, double pairLimit) {
    // The stop rule needs only the means: steps that sum every cluster afresh leave the sums of squares
    // out, and the last step's missing ones are taken afterwards, over its clusters' rows in row order
    // as a step would.
    struct TSquaresBack {
        bool& on;
        ~TSquaresBack() { on = true; }
    } back{fullSquares_};
    fullSquares_ = false;
    std::vector<const double*> before, after;
    for (int steps = 1;; ++steps) {
        const int K = cent_.K;
        Step();
        before.resize(K);
        for (int j = 0; j < K; ++j) before[j] = cent_.LastIn.data() + j * dim_;
        after.resize(est_.Cls);
        for (int j = 0; j < est_.Cls; ++j) after[j] = est_.Mean.data() + j * dim_;
        const double moved = MatchedDistance(before.data(), K, after.data(), est_.Cls, dim_, pairLimit);
        if (steps == maxSteps || !(moved > threshold)) {
            fullSquares_ = true;
            SumLastStep();
            return steps;
        }
    }
}

void TRefinement::SumLastStep() {
    // The last step's clusters (lastK_ of them) and their rows' labels are still in place; its means
    // came from these very sums, so only the spreads change. The clusters summed without their squares
    // are summed again: over their lists of rows when they are few, else in one pass over every row.
    sums_.TakeSquares = true;
    int missing = 0;
    for (int j = 0; j < lastK_; ++j) missing += !sums_.Squared(j);
    if (4 * missing <= lastK_) {
        kovenda_stop::Poll();
        sums_.CompleteSquares(X_, label_, lastK_, kovenda_parallel::ThreadsPerCall());
    } else {
        sums_.Zero(lastK_);
        for (std::size_t first = 0; first < num_; first += kPollRows) {
            kovenda_stop::Poll();
            const std::size_t last = std::min(num_, first + kPollRows);
            sums_.AddRows(X_, first, last, &label_[first]);
        }
    }
    Reestimate(num_, lastK_, dim_, sums_.Count.data(), sums_.Sum(0), sums_.Square(0), sums_.Stride(), est_);
}

}  // namespace kovenda_kmeans
