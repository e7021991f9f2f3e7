// One EM iteration of TGaussianMixture::EM_Alg on the core, timed with Google Benchmark.
//
// EM_Alg builds its first model with LindeBuzoGray_N and then runs its EM iterations (the private
// step Train). The codebook is built once, outside the timing; each repetition times Train from it
// and reports the time divided by the number of iterations Train ran. Counters: em_iterations and
// components (of the trained model).
//
// It also times LindeBuzoGray_N end to end with the k-means loop's pruning on and off, and reports
// the share of distance evaluations the pruning skipped (counter skipped_share), the number of
// k-means steps (steps), the share of rows their assignments read (rows_read_share) and the steps by
// that share in tenths (steps_reading_tenths_k: k/10 <= share < (k+1)/10; 10: every row); the two
// codebooks must hold the same bits.
//
// And it times one k-means step of the refinement (the loop of K_MeanGeneral) at its fixed point and
// in mid-refinement, on 1 and 2 threads, against its floor: one streaming pass over the bytes a step
// must read, the data and the per-row state of the bounds (an own centroid, an upper and a lower
// bound: 20 bytes a row), split over the threads as a step splits its rows. Counters: rows_per_s and
// GB_per_s (of those bytes).
//
// Usage: kovenda_bench --data=FILE --rows=N --cols=D --clusters=K [--threads=T] [Google Benchmark flags]
// --threads sets the parallel mode's thread count (default 1; 0: every core).
// FILE holds N*D float64 values, row after row, in native byte order (numpy's ndarray.tofile).
// It is used in place, as the module uses a C-ordered float64 numpy array.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "GaussianMixture.h"
#include "KMeansRefinement.h"
#include "Parallel.h"

struct TGaussianMixtureAccess {
    static RModelStage Train(TGaussianMixture& gm, const TMatrix& data, const RModelStage& start, int& rcs) {
        return gm.Train(data, start, rcs, 0.0, kovenda_parallel::ThreadsPerCall());
    }
};

namespace {

const kovenda_kmeans::TRule kStepRule{1e10, kovenda_kmeans::TLeading::Refuse};

void EmIteration(benchmark::State& state, const TMatrix* data, const RModelStage* codebook) {
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        TGaussianMixture gm;
        int iterations = 0;
        const auto t0 = Clock::now();
        const RModelStage model = TGaussianMixtureAccess::Train(gm, *data, *codebook, iterations);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(model.Cls);
        if (iterations < 1) {
            state.SkipWithError("EM ran no iteration");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / iterations);
        state.counters["em_iterations"] = iterations;
        state.counters["components"] = model.Cls;
    }
}

bool SameModel(const RModelStage& a, const RModelStage& b) {
    auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
    };
    if (a.Cls != b.Cls || a.Mean.size() != b.Mean.size() || !same(a.lnGaussPrb, b.lnGaussPrb)) return false;
    for (std::size_t j = 0; j < a.Mean.size(); ++j)
        if (!same(a.Mean[j], b.Mean[j]) || !same(a.Var[j], b.Var[j]) || !same(a.lnVar[j], b.lnVar[j])) return false;
    return true;
}

void Codebook(benchmark::State& state, const TMatrix* data, int clusters, bool prune, const RModelStage* want) {
    for (auto _ : state) {
        TLindeBuzoGray q;
        q.KMeansOptions.Plain = !prune;
        const RModelStage model = q.LindeBuzoGray_N(*data, clusters);
        const kovenda_kmeans::TCounts& counts = q.KMeansCounts;
        if (!SameModel(model, *want)) {
            state.SkipWithError("the codebook differs from the pruned one");
            break;
        }
        state.counters["skipped_share"] = 1.0 - double(counts.Evaluated) / double(counts.Possible);
        state.counters["clusters"] = model.Cls;
        state.counters["steps"] = double(counts.Steps);
        state.counters["rows_read_share"] = double(counts.RowsRead) / double(counts.Rows);
        state.counters["evaluated_per_row_step"] = double(counts.Evaluated) / double(counts.Rows);
        for (int k = 0; k <= 10; ++k)
            state.counters["steps_reading_tenths_" + std::to_string(k)] = double(counts.ReadShare[k]);
    }
}

// The bytes a step reads: the data, and per row an int and two doubles of state.
struct TFloorData {
    const TMatrix* X;
    std::vector<int> own;
    std::vector<double> upper, lower;
};

// XOR of 64-bit words, eight independent lanes: bound by the loads, not by a chain of additions.
inline std::uint64_t Fold(const void* p, std::size_t bytes) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    std::uint64_t a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 64 <= bytes; i += 64)
        for (int l = 0; l < 8; ++l) {
            std::uint64_t w;
            std::memcpy(&w, c + i + 8 * l, 8);
            a[l] ^= w;
        }
    for (; i < bytes; ++i) a[0] ^= c[i];
    return a[0] ^ a[1] ^ a[2] ^ a[3] ^ a[4] ^ a[5] ^ a[6] ^ a[7];
}

void Floor(benchmark::State& state, TFloorData* d, int threads) {
    const std::size_t num = d->X->Rows(), dim = d->X->Dim();
    const std::size_t perTask = 8 * kovenda_kmeans::kRowBlock;
    const int tasks = static_cast<int>((num + perTask - 1) / perTask);
    std::vector<std::uint64_t> out(tasks);
    for (auto _ : state) {
        kovenda_parallel::Run(threads, tasks, [&](int t, int) {
            const std::size_t first = t * perTask, last = std::min(num, first + perTask);
            out[t] = Fold(d->X->Row(first), (last - first) * dim * sizeof(double)) ^
                     Fold(&d->own[first], (last - first) * sizeof(int)) ^
                     Fold(&d->upper[first], (last - first) * sizeof(double)) ^
                     Fold(&d->lower[first], (last - first) * sizeof(double));
        });
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(num), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["GB_per_s"] = benchmark::Counter(double(num) * (dim * 8 + 20) / 1e9,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

std::vector<const double*> RowsOf(const std::vector<double>& flat, int count, std::size_t dim) {
    std::vector<const double*> at(count);
    for (int j = 0; j < count; ++j) at[j] = flat.data() + j * dim;
    return at;
}

// A codebook that is its own fixed point: refined from the LBG codebook until a step gives back its
// centroids bit for bit.
std::vector<double> FixedPoint(const TMatrix& X, const RModelStage& codebook, int& K) {
    const std::size_t dim = X.Dim();
    std::vector<double> c;
    for (int j = 0; j < codebook.Cls; ++j) c.insert(c.end(), codebook.Mean[j].begin(), codebook.Mean[j].end());
    K = codebook.Cls;
    for (int call = 0; call < 50; ++call) {
        kovenda_kmeans::TRefinement r(X, kStepRule, true);
        r.Start(RowsOf(c, K, dim).data(), K);
        const kovenda_kmeans::TEstimate& e = r.Step();
        if (e.Cls == K && std::memcmp(e.Mean.data(), c.data(), c.size() * sizeof(double)) == 0) return c;
        r.Run(KMEAN_THRESH, MAXITERRATION, 1e20);
        c = r.Result().Mean;
        K = r.Result().Cls;
    }
    return c;
}

// One step at the fixed point (every row proven by its bounds) or in mid-refinement (steps 6 to 25
// from K rows spread over the data), on `threads` threads.
void KMeansStep(benchmark::State& state, const TMatrix* X, const std::vector<double>* fixed, int K, bool mid,
                int threads) {
    using Clock = std::chrono::steady_clock;
    const std::size_t num = X->Rows(), dim = X->Dim();
    std::vector<double> start;
    for (int j = 0; j < K; ++j) start.insert(start.end(), X->Row(j * (num / K)), X->Row(j * (num / K)) + dim);
    kovenda_parallel::SetNumThreads(threads);
    for (auto _ : state) {
        kovenda_kmeans::TRefinement r(*X, kStepRule, true);
        const int steps = mid ? 20 : 10;
        r.Start(RowsOf(mid ? start : *fixed, K, dim).data(), K);
        for (int s = 0; s < (mid ? 5 : 2); ++s) r.Step();
        const kovenda_kmeans::TCounts before = r.Counts();
        const auto t0 = Clock::now();
        for (int s = 0; s < steps; ++s) r.Step();
        const auto t1 = Clock::now();
        const kovenda_kmeans::TCounts& after = r.Counts();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / steps);
        state.counters["evaluated_share"] =
            double(after.Evaluated - before.Evaluated) / double(after.Possible - before.Possible);
    }
    kovenda_parallel::SetNumThreads(1);
    state.counters["rows_per_s"] = benchmark::Counter(double(num), benchmark::Counter::kIsIterationInvariantRate);
}

bool Flag(const std::string& arg, const char* name, std::string& value) {
    const std::string prefix = std::string("--") + name + "=";
    if (arg.compare(0, prefix.size(), prefix) != 0) return false;
    value = arg.substr(prefix.size());
    return true;
}

int Usage(const char* what) {
    std::fprintf(stderr, "kovenda_bench: %s\nusage: kovenda_bench --data=FILE --rows=N --cols=D --clusters=K "
                         "[--threads=T] [Google Benchmark flags]\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Only the codebook's counters asked for (run.py --codebook): the fixed point, which takes a long
    // K_MeanGeneral run at many clusters, is not needed.
    bool codebookOnly = false;
    for (int i = 1; i < argc; ++i)
        codebookOnly |= std::string(argv[i]).rfind("--benchmark_filter=LindeBuzoGray_N", 0) == 0;
    benchmark::Initialize(&argc, argv);  // takes the --benchmark_* flags out of argv

    std::string path, value;
    long rows = 0, cols = 0, clusters = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (Flag(arg, "data", value)) path = value;
        else if (Flag(arg, "rows", value)) rows = std::strtol(value.c_str(), nullptr, 10);
        else if (Flag(arg, "cols", value)) cols = std::strtol(value.c_str(), nullptr, 10);
        else if (Flag(arg, "clusters", value)) clusters = std::strtol(value.c_str(), nullptr, 10);
        else if (Flag(arg, "threads", value)) kovenda_parallel::SetNumThreads(std::atoi(value.c_str()));
        else return Usage(("unknown argument " + arg).c_str());
    }
    if (path.empty() || rows < 1 || cols < 1 || clusters < 1) return Usage("--data, --rows, --cols and --clusters are needed");

    std::vector<double> values(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
    if (!in || in.peek() != std::char_traits<char>::eof())
        return Usage(("cannot read exactly rows*cols float64 values from " + path).c_str());
    const TMatrix data = TMatrix::Borrow(values.data(), rows, cols, cols);
    const RModelStage codebook = TLindeBuzoGray().LindeBuzoGray_N(data, static_cast<int>(clusters));

    for (bool prune : {true, false})
        benchmark::RegisterBenchmark(("LindeBuzoGray_N/" + std::string(prune ? "pruned" : "full") + "/rows:" +
                                      std::to_string(rows) + "/clusters:" + std::to_string(clusters)).c_str(),
                                     Codebook, &data, static_cast<int>(clusters), prune, &codebook)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    if (codebookOnly) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    const std::string name = "EM_Alg_iteration/rows:" + std::to_string(rows) + "/cols:" + std::to_string(cols) +
                             "/clusters:" + std::to_string(clusters);
    benchmark::RegisterBenchmark(name.c_str(), EmIteration, &data, &codebook)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    TFloorData floor{&data, std::vector<int>(rows, 1), std::vector<double>(rows, 1.0), std::vector<double>(rows, 2.0)};
    int K = 0;
    const std::vector<double> fixed = FixedPoint(data, codebook, K);
    const std::string shape = "/rows:" + std::to_string(rows) + "/cols:" + std::to_string(cols) + "/clusters:";
    for (int threads : {1, 2}) {
        const std::string t = "/threads:" + std::to_string(threads);
        benchmark::RegisterBenchmark(("Floor/rows:" + std::to_string(rows) + "/cols:" + std::to_string(cols) + t).c_str(),
                                     Floor, &floor, threads)
            ->MinTime(0.2)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        for (bool mid : {false, true})
            benchmark::RegisterBenchmark(("KMeansStep/" + std::string(mid ? "mid" : "fixed") + shape +
                                          std::to_string(K) + t).c_str(),
                                         KMeansStep, &data, &fixed, K, mid, threads)
                ->UseManualTime()
                ->Iterations(5)
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
