// One EM iteration of TGaussianMixture::EM_Alg on the core, timed with Google Benchmark.
//
// EM_Alg builds its first model with LindeBuzoGray_N and then runs its EM iterations (the private
// step Train). The codebook is built once, outside the timing; each repetition times Train from it
// and reports the time divided by the number of iterations Train ran. Counters: em_iterations and
// components (of the trained model).
//
// It also times LindeBuzoGray_N end to end with the k-means loop's pruning on and off, and reports
// the share of distance evaluations the pruning skipped (counter skipped_share); the two codebooks
// must hold the same bits.
//
// Usage: kovenda_bench --data=FILE --rows=N --cols=D --clusters=K [--threads=T] [Google Benchmark flags]
// --threads sets the parallel mode's thread count (default 1; 0: every core).
// FILE holds N*D float64 values, row after row, in native byte order (numpy's ndarray.tofile).
// It is used in place, as the module uses a C-ordered float64 numpy array.

#include <benchmark/benchmark.h>

#include <chrono>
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
        return gm.Train(data, start, rcs);
    }
};

namespace {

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
        kovenda_kmeans::SetPruning(prune);
        kovenda_kmeans::ResetCounts();
        const RModelStage model = TLindeBuzoGray().LindeBuzoGray_N(*data, clusters);
        const kovenda_kmeans::TCounts counts = kovenda_kmeans::Counts();
        kovenda_kmeans::SetPruning(true);
        if (!SameModel(model, *want)) {
            state.SkipWithError("the codebook differs from the pruned one");
            break;
        }
        state.counters["skipped_share"] = 1.0 - double(counts.Evaluated) / double(counts.Possible);
        state.counters["clusters"] = model.Cls;
    }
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

    const std::string name = "EM_Alg_iteration/rows:" + std::to_string(rows) + "/cols:" + std::to_string(cols) +
                             "/clusters:" + std::to_string(clusters);
    benchmark::RegisterBenchmark(name.c_str(), EmIteration, &data, &codebook)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (bool prune : {true, false})
        benchmark::RegisterBenchmark(("LindeBuzoGray_N/" + std::string(prune ? "pruned" : "full") + "/rows:" +
                                      std::to_string(rows) + "/clusters:" + std::to_string(clusters)).c_str(),
                                     Codebook, &data, static_cast<int>(clusters), prune, &codebook)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
