#include "CodebookStatistics.h"

#include <algorithm>
#include <cmath>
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

// Squared distances of rows [first, last) to every centre, row r's at sq[(r - first) * Padded];
// `x` is scratch for RowsInFlight row pointers.
template <typename Each>
void SquaredDistances(const TMatrix& X, std::size_t first, std::size_t last, const kovenda_kernels::TTransposed& C,
                      std::vector<double>& sq, Each&& each) {
    const std::size_t R = kovenda_kernels::RowsInFlight;
    const double* x[kovenda_kernels::RowsInFlight];
    kovenda_kernels::TNearestTwo near[kovenda_kernels::RowsInFlight];
    sq.resize(R * C.Padded);
    TWideRows wide(X, R);
    for (std::size_t i = first; i < last; i += R) {
        const std::size_t n = std::min(R, last - i);
        for (std::size_t r = 0; r < n; ++r) x[r] = X.Row(i + r, wide[r]);
        kovenda_kernels::NearestTwoOfRows(x, n, C, kRule.Limit, sq.data(), near);
        for (std::size_t r = 0; r < n; ++r) each(i + r, near[r].Win, &sq[r * C.Padded]);
    }
}

int Blocks(std::size_t n) { return static_cast<int>((n + kTaskRows - 1) / kTaskRows); }

// Inertia and the nFar farthest rows from every row's squared distance to its centre.
void Farthest(const std::vector<double>& dist, std::size_t nFar, TKMeansStatistics& s) {
    const std::size_t num = dist.size();
    s.Inertia = 0.0;
    for (std::size_t i = 0; i < num; ++i) s.Inertia += dist[i];
    std::vector<std::size_t> order(num);
    for (std::size_t i = 0; i < num; ++i) order[i] = i;
    const std::size_t m = std::min(nFar, num);
    std::partial_sort(order.begin(), order.begin() + m, order.end(), [&](std::size_t a, std::size_t b) {
        return dist[a] > dist[b] || (dist[a] == dist[b] && a < b);
    });
    s.FarRows.assign(order.begin(), order.begin() + m);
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
    // it; infinite for a row with no finite distance to any centre (it took the previous row's).
    const std::vector<int>& label = refinement_.Labels();
    std::vector<double> dist(num);
    const int threads = kovenda_parallel::ThreadsPerCall();
    kovenda_parallel::Run(threads, Blocks(num), [&](int task, int) {
        const std::size_t a = task * kTaskRows, b = std::min(a + kTaskRows, num);
        TWideRows wide(X_, 1);
        for (std::size_t i = a; i < b; ++i) {
            const double* x = X_.Row(i, wide[0]);
            const double* c = at[label[i]];
            double sq = 0;
            for (std::size_t k = 0; k < d; ++k) {
                const double t = c[k] - x[k];
                sq += t * t;
            }
            dist[i] = sq < std::numeric_limits<double>::infinity() ? sq : std::numeric_limits<double>::infinity();
        }
    });
    Farthest(dist, nFar, s_);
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
