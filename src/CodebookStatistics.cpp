#include "CodebookStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "KMeansRefinement.h"
#include "Kernels.h"
#include "Parallel.h"

namespace {

const std::size_t kTaskRows = 2048;  // rows per task in the parallel mode
// Every finite distance may win; a leading row without one joins centre 0.
const kovenda_kmeans::TRule kRule{std::numeric_limits<double>::infinity(), kovenda_kmeans::TLeading::JoinFirst};

kovenda_kernels::TTransposed LoadCentres(const char* op, const TMatrix& SeqCoff, const TMatrix& Centres) {
    if (Centres.Empty()) throw std::invalid_argument(std::string(op) + ": centres holds no centre");
    Centres.RequireRowsAsLongAsFirst();
    SeqCoff.RequireRowsAsLongAsFirst();
    const std::size_t d = Centres.Dim();
    if (!SeqCoff.Empty() && SeqCoff.Dim() != d)
        throw std::invalid_argument(std::string(op) + ": the data have " + std::to_string(SeqCoff.Dim()) +
                                    " columns and the centres " + std::to_string(d));
    std::vector<const double*> rows(Centres.Rows());
    for (std::size_t c = 0; c < rows.size(); ++c) rows[c] = Centres.Row(c);
    kovenda_kernels::TTransposed C;
    C.Load(rows.data(), static_cast<int>(rows.size()), d);
    return C;
}

// Squared distances of the rows row(0), ..., row(count - 1) to every centre, the r-th's at
// sq[r * Padded], given to each(row, nearest centre, squared distances) in that order.
template <typename RowOf, typename Each>
void SquaredDistancesOf(const TMatrix& X, std::size_t count, RowOf&& row, const kovenda_kernels::TTransposed& C,
                        std::vector<double>& sq, Each&& each) {
    const std::size_t R = kovenda_kernels::RowsInFlight;
    const double* x[kovenda_kernels::RowsInFlight];
    kovenda_kernels::TNearestTwo near[kovenda_kernels::RowsInFlight];
    sq.resize(R * C.Padded);
    TWideRows wide(X, R);
    for (std::size_t p = 0; p < count; p += R) {
        const std::size_t n = std::min(R, count - p);
        // The next rows are asked for while these are measured: listed rows need not follow each other.
        for (std::size_t q = p + R; q < std::min(count, p + 2 * R); ++q)
            kovenda_kmeans::PrefetchRows(X, row(q), row(q) + 1);
        for (std::size_t r = 0; r < n; ++r) x[r] = X.Row(row(p + r), wide[r]);
        kovenda_kernels::NearestTwoOfRows(x, n, C, kRule.Limit, sq.data(), near);
        for (std::size_t r = 0; r < n; ++r) each(row(p + r), near[r].Win, &sq[r * C.Padded]);
    }
}

// The same for rows [first, last).
template <typename Each>
void SquaredDistances(const TMatrix& X, std::size_t first, std::size_t last, const kovenda_kernels::TTransposed& C,
                      std::vector<double>& sq, Each&& each) {
    SquaredDistancesOf(X, last - first, [first](std::size_t p) { return first + p; }, C, sq,
                       std::forward<Each>(each));
}

int Blocks(std::size_t n) { return static_cast<int>((n + kTaskRows - 1) / kTaskRows); }

// Inertia and the nFar farthest rows from every row's squared distance to its centre.
void Farthest(const std::vector<double>& dist, std::size_t nFar, TKMeansStatistics& s) {
    const std::size_t num = dist.size();
    s.Inertia = 0.0;
    for (std::size_t i = 0; i < num; ++i) s.Inertia += dist[i];
    // The m farthest in one pass: a heap of those kept so far, the nearest of them on top, which a
    // row replaces when it comes before it (farther, or as far and of a lower index: never, in row
    // order). Distances are never NaN here, so the order is total and the result unique.
    const auto before = [&](std::size_t a, std::size_t b) {
        return dist[a] > dist[b] || (dist[a] == dist[b] && a < b);
    };
    const std::size_t m = std::min(nFar, num);
    std::vector<std::size_t> kept;
    kept.reserve(m);
    for (std::size_t i = 0; i < num && m > 0; ++i) {
        if (kept.size() < m) {
            kept.push_back(i);
            std::push_heap(kept.begin(), kept.end(), before);
        } else if (dist[i] > dist[kept.front()]) {
            std::pop_heap(kept.begin(), kept.end(), before);
            kept.back() = i;
            std::push_heap(kept.begin(), kept.end(), before);
        }
    }
    std::sort_heap(kept.begin(), kept.end(), before);
    s.FarRows.assign(kept.begin(), kept.end());
    s.FarDistance.clear();
    for (const std::size_t i : s.FarRows) s.FarDistance.push_back(dist[i]);
}

}  // namespace

TKMeansStatistics KMeansStatistics(const TMatrix& SeqCoff, const TMatrix& Centres, std::size_t nFar) {
    const kovenda_kernels::TTransposed C = LoadCentres("KMeansStatistics", SeqCoff, Centres);
    const std::size_t num = SeqCoff.Rows(), d = C.Dim;
    const int K = C.Count, threads = kovenda_parallel::ThreadsPerCall();

    // Each row's nearest centre (-1 for none) and squared distance, blocks of rows side by side.
    std::vector<int> label(num);
    std::vector<double> dist(num);
    std::vector<std::vector<double>> scratch(threads);
    kovenda_parallel::Run(threads, Blocks(num), [&](int task, int slot) {
        const std::size_t a = task * kTaskRows, b = std::min(a + kTaskRows, num);
        SquaredDistances(SeqCoff, a, b, C, scratch[slot], [&](std::size_t i, int win, const double* sq) {
            label[i] = win;
            dist[i] = win < 0 ? std::numeric_limits<double>::infinity() : sq[win];
        });
    });

    TKMeansStatistics s;
    s.Cls = K;
    s.Dim = d;
    s.Count.assign(K, 0);
    s.Sum.assign(static_cast<std::size_t>(K) * d, 0.0);
    s.Square.assign(static_cast<std::size_t>(K) * d, 0.0);
    int carried = -1;
    for (std::size_t i = 0; i < num; ++i) {
        label[i] = kRule.Join(label[i], carried, i);
        ++s.Count[label[i]];
    }
    kovenda_kernels::SumRows(SeqCoff, 0, num, label.data(), d, d, s.Sum.data(), s.Square.data());
    Farthest(dist, nFar, s);
    return s;
}

TKMeansSteps::TKMeansSteps(const TMatrix& SeqCoff, bool prune) : X_(SeqCoff), refinement_(SeqCoff, kRule, prune) {}

const TKMeansStatistics& TKMeansSteps::Step(const TMatrix& Centres, std::size_t nFar) {
    LoadCentres("KMeansSteps.step", X_, Centres);  // the same refusals as KMeansStatistics
    const std::size_t num = X_.Rows(), d = Centres.Dim();
    const int K = static_cast<int>(Centres.Rows());
    std::vector<const double*> at(K);
    for (int c = 0; c < K; ++c) at[c] = Centres.Row(c);
    if (K == K_)
        refinement_.MoveTo(at.data());
    else
        refinement_.Start(at.data(), K);
    K_ = K;
    refinement_.SumUnder(kRule);

    s_.Cls = K;
    s_.Dim = d;
    s_.Count.assign(refinement_.Count(), refinement_.Count() + K);
    s_.Sum.resize(static_cast<std::size_t>(K) * d);
    s_.Square.resize(s_.Sum.size());
    for (int c = 0; c < K; ++c) {
        std::copy(refinement_.Sum(c), refinement_.Sum(c) + d, s_.Sum.begin() + c * d);
        std::copy(refinement_.Square(c), refinement_.Square(c) + d, s_.Square.begin() + c * d);
    }
    // Every row's squared distance to its centre, summed in dimension order as the assignment sums
    // it; infinite for a row with no finite distance to any centre (it took the previous row's). A row
    // that kept its centre, whose values did not change (bit for bit), keeps its last distance: only
    // the others are read.
    const std::vector<int>& label = refinement_.Labels();
    std::vector<char> same(K, 0);
    if (static_cast<int>(distCentres_.size()) == K * static_cast<int>(d))
        for (int c = 0; c < K; ++c)
            same[c] = std::memcmp(at[c], &distCentres_[c * d], d * sizeof(double)) == 0;
    dist_.resize(num);
    distLabel_.resize(num, -1);
    const int threads = kovenda_parallel::ThreadsPerCall();
    kovenda_parallel::Run(threads, Blocks(num), [&](int task, int) {
        const std::size_t a = task * kTaskRows, b = std::min(a + kTaskRows, num);
        std::vector<std::size_t> rows;
        for (std::size_t i = a; i < b; ++i)
            if (label[i] != distLabel_[i] || !same[label[i]]) rows.push_back(i);
        // Four rows side by side, each its own chain of additions in dimension order.
        const std::size_t R = 4;
        TWideRows wide(X_, R);
        for (std::size_t p = 0; p < rows.size(); p += R) {
            const std::size_t n = std::min(R, rows.size() - p);
            for (std::size_t q = p + R; q < std::min(rows.size(), p + 2 * R); ++q)
                kovenda_kmeans::PrefetchRows(X_, rows[q], rows[q] + 1);
            const double* x[R];
            const double* c[R];
            for (std::size_t r = 0; r < R; ++r) {
                const std::size_t i = rows[p + std::min(r, n - 1)];
                x[r] = X_.Row(i, wide[r]);
                c[r] = at[label[i]];
            }
            double sq[R] = {};
            for (std::size_t k = 0; k < d; ++k)
                for (std::size_t r = 0; r < R; ++r) {
                    const double t = c[r][k] - x[r][k];
                    sq[r] += t * t;
                }
            for (std::size_t r = 0; r < n; ++r) {
                const std::size_t i = rows[p + r];
                dist_[i] = sq[r] < std::numeric_limits<double>::infinity() ? sq[r] : std::numeric_limits<double>::infinity();
                distLabel_[i] = label[i];
            }
        }
    });
    distCentres_.resize(static_cast<std::size_t>(K) * d);
    for (int c = 0; c < K; ++c) std::copy(at[c], at[c] + d, distCentres_.begin() + c * d);
    Farthest(dist_, nFar, s_);
    return s_;
}

std::vector<double> CentroidDistances(const TMatrix& SeqCoff, const TMatrix& Centres) {
    const kovenda_kernels::TTransposed C = LoadCentres("CentroidDistances", SeqCoff, Centres);
    const std::size_t num = SeqCoff.Rows(), K = C.Count;
    const int threads = kovenda_parallel::ThreadsPerCall();
    std::vector<double> out(num * K);
    std::vector<std::vector<double>> scratch(threads);
    kovenda_parallel::Run(threads, Blocks(num), [&](int task, int slot) {
        const std::size_t a = task * kTaskRows, b = std::min(a + kTaskRows, num);
        SquaredDistances(SeqCoff, a, b, C, scratch[slot], [&](std::size_t i, int, const double* sq) {
            for (std::size_t c = 0; c < K; ++c) out[i * K + c] = std::sqrt(sq[c]);
        });
    });
    return out;
}

namespace {

// numpy's minimum: NaN when either is NaN (the first of them), else the smaller.
double NumpyMinimum(double a, double b) {
    if (std::isnan(a)) return a;
    if (std::isnan(b)) return b;
    return b < a ? b : a;
}

const std::size_t kSeedBlock = 256;  // rows tested, evaluated and summed at a time

}  // namespace

TKMeansPlusPlus::TKMeansPlusPlus(const TMatrix& SeqCoff, bool prune)
    : X_(SeqCoff), prune_(prune), arith_(SeqCoff.Empty() ? 0 : SeqCoff.Dim(), kRule.Limit) {
    X_.RequireRowsAsLongAsFirst();
}

void TKMeansPlusPlus::Start(std::size_t first) {
    const std::size_t num = X_.Rows();
    if (first >= num)
        throw std::invalid_argument("KMeansPlusPlus.start: row " + std::to_string(first) + " of " +
                                    std::to_string(num) + " rows");
    const std::size_t d = X_.Dim();
    TWideRows wide(X_, 1);
    const double* c = X_.Row(first, wide[0]);
    centres_.assign(c, c + d);
    count_ = 1;
    kovenda_kernels::TTransposed C;
    C.Load(&c, 1, d);
    closest_.resize(num);
    upper_.resize(num);
    own_.assign(num, 0);
    std::vector<double> sq;
    SquaredDistances(X_, 0, num, C, sq, [&](std::size_t i, int, const double* s) {
        const double dist = std::sqrt(s[0]);
        closest_[i] = dist * dist;
        upper_[i] = arith_.UpperOf(dist);
    });
    evaluated_ += num;
    rowsOf_.clear();
    distOf_.clear();
    reach_.assign(1, 0.0);
    for (const double u : upper_) reach_[0] = std::isnan(u) || u > reach_[0] ? u : reach_[0];
    candidates_.clear();
}

const std::vector<double>& TKMeansPlusPlus::Trial(const std::vector<std::size_t>& candidates) {
    const std::size_t num = X_.Rows(), d = X_.Dim(), T = candidates.size();
    if (count_ == 0) throw std::invalid_argument("KMeansPlusPlus.trial: no centre yet (start first)");
    if (T == 0 || T > static_cast<std::size_t>(MaxTrials))
        throw std::invalid_argument("KMeansPlusPlus.trial: 1 to " + std::to_string(MaxTrials) +
                                    " candidates, got " + std::to_string(T));
    for (const std::size_t i : candidates)
        if (i >= num)
            throw std::invalid_argument("KMeansPlusPlus.trial: row " + std::to_string(i) + " of " +
                                        std::to_string(num) + " rows");
    candidates_ = candidates;
    std::vector<std::vector<double>> values(T);
    std::vector<const double*> at(T);
    TWideRows wide(X_, 1);
    for (std::size_t t = 0; t < T; ++t) {
        const double* c = X_.Row(candidates[t], wide[0]);
        values[t].assign(c, c + d);
        at[t] = values[t].data();
    }
    trialC_.Load(at.data(), static_cast<int>(T), d);

    // A row at computed distance d_a from its centre a is proven no nearer to candidate t when
    // Z = Down(LowerOf(d(t, a)) - U) passes Z testLo > U testHi + 3 kAbs, U an upper bound on its real
    // distance to a: then its computed distance to t is above d_a, so the minimum is its own. The
    // test with a centre's largest U (its reach) settles all its rows at once.
    const double testLo = arith_.TestLo(), testHi = arith_.TestHi();
    const auto proves = [&](double lowerToCentre, double U) {
        const double Z = kovenda_kmeans::Down(lowerToCentre - U);
        return Z * testLo > U * testHi + 3 * kovenda_kmeans::kAbs;
    };
    // The test only grows with the lower bound, so a row proven for its centre's nearest candidate is
    // proven for all of them: one test a row, with the least bound over the candidates.
    std::vector<double> lowerTo;  // per centre: the least of its lower bounds to the candidates
    std::vector<char> settled(count_, 0);  // per centre: every row of it proven for every candidate
    if (prune_) {
        lowerTo.resize(count_);
        for (int a = 0; a < count_; ++a) {
            double least = std::numeric_limits<double>::infinity();
            for (std::size_t t = 0; t < T; ++t)
                least = std::min(least, arith_.LowerOf(kovenda_kernels::Distance(centres_.data() + a * d, at[t], d)));
            lowerTo[a] = least;
            settled[a] = proves(least, reach_[a]);
        }
    }

    // Blocks of rows side by side: each tests its rows and evaluates those left; then the potentials
    // are summed in row order on this thread.
    const std::size_t blocks = (num + kSeedBlock - 1) / kSeedBlock;
    rowsOf_.resize(blocks);
    distOf_.resize(blocks);
    const int threads = kovenda_parallel::ThreadsPerCall();
    std::vector<std::vector<double>> scratch(threads);
    std::vector<unsigned long long> evaluated(threads, 0);
    kovenda_parallel::Run(threads, static_cast<int>(blocks), [&](int b, int slot) {
        const std::size_t first = b * kSeedBlock, last = std::min(num, first + kSeedBlock);
        std::vector<std::size_t>& rows = rowsOf_[b];
        rows.clear();
        for (std::size_t i = first; i < last; ++i)
            if (!(prune_ && (settled[own_[i]] || proves(lowerTo[own_[i]], upper_[i])))) rows.push_back(i);
        std::vector<double>& dist = distOf_[b];
        dist.resize(rows.size() * T);
        double* out = dist.data();
        SquaredDistancesOf(X_, rows.size(), [&](std::size_t p) { return rows[p]; }, trialC_, scratch[slot],
                           [&](std::size_t, int, const double* s) {
                               for (std::size_t t = 0; t < T; ++t) *out++ = std::sqrt(s[t]);
                           });
        evaluated[slot] += rows.size() * T;
    });
    for (const unsigned long long e : evaluated) evaluated_ += e;

    // The potentials in row order, from row 0's minima (numpy's sum over the rows starts there).
    double sum[MaxTrials] = {};
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t first = b * kSeedBlock, last = std::min(num, first + kSeedBlock);
        const std::vector<std::size_t>& rows = rowsOf_[b];
        std::size_t next = 0;
        for (std::size_t i = first; i < last; ++i) {
            const double own = closest_[i];
            double m[MaxTrials];
            if (next < rows.size() && rows[next] == i) {
                const double* dist = &distOf_[b][next++ * T];
                for (std::size_t t = 0; t < T; ++t) m[t] = NumpyMinimum(own, dist[t] * dist[t]);
            } else {
                for (std::size_t t = 0; t < T; ++t) m[t] = own;
            }
            if (i == 0)
                std::copy(m, m + T, sum);
            else
                for (std::size_t t = 0; t < T; ++t) sum[t] += m[t];
        }
    }
    potential_.assign(sum, sum + T);
    return potential_;
}

void TKMeansPlusPlus::Choose(int t) {
    const std::size_t T = candidates_.size(), d = X_.Dim();
    if (t < 0 || static_cast<std::size_t>(t) >= T)
        throw std::invalid_argument("KMeansPlusPlus.choose: candidate " + std::to_string(t) + " of " +
                                    std::to_string(T) + " of the last trial");
    double reach = 0.0;
    for (std::size_t b = 0; b < rowsOf_.size(); ++b) {
        const std::vector<std::size_t>& rows = rowsOf_[b];
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const std::size_t i = rows[r];
            const double dist = distOf_[b][r * T + t], sq = dist * dist, was = closest_[i];
            const double now = NumpyMinimum(was, sq);
            if (std::isnan(was) || !(std::isnan(now) || now < was)) continue;
            closest_[i] = now;
            own_[i] = count_;
            // A row whose minimum is NaN is never proven again.
            upper_[i] = std::isnan(now) ? now : arith_.UpperOf(dist);
            reach = std::isnan(upper_[i]) || upper_[i] > reach ? upper_[i] : reach;
        }
    }
    centres_.resize(static_cast<std::size_t>(count_ + 1) * d);
    for (std::size_t k = 0; k < d; ++k) centres_[count_ * d + k] = trialC_.Values[k * trialC_.Padded + t];
    reach_.push_back(reach);
    ++count_;
    candidates_.clear();
}
