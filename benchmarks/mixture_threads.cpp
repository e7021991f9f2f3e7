// Wall and CPU time of the mixture's operations on 1 and on 2 threads, on the core alone (no Python
// conversions). Seeded data: 100,000 rows x 13 around 16 centres; the model EM_FromModel trains from
// a LindeBuzoGray_N codebook. EM_FromModel is timed from that trained model (two or three EM passes).
// Each figure is the best of REPS runs (default 5); the order 1, 2, 1, 2 shows the noise.
//
// From the repository root, after building into build/:
//   g++ -std=c++17 -O2 -ffp-contract=off -Isrc benchmarks/mixture_threads.cpp build/src/libkovenda_core.a \
//       -lpthread -o build/mixture_threads && build/mixture_threads [REPS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "GaussianMixture.h"
#include "Parallel.h"

namespace {

double CpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

struct TTime {
    double wall = 1e30, cpu = 0.0;  // ms of the fastest run, and the CPU time of that run
};

template <class F>
TTime Best(F f, int reps) {
    TTime best;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = CpuSeconds();
        f();
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (wall < best.wall) best = {wall, (CpuSeconds() - c0) * 1e3};
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = 100000, d = 13, K = 16, reps = argc > 1 ? std::atoi(argv[1]) : 5;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::vector<double>> centres(K, std::vector<double>(d)), rows(n, std::vector<double>(d));
    for (auto& c : centres)
        for (double& v : c) v = 4.0 * noise(rng);
    for (auto& r : rows)
        for (int k = 0; k < d; ++k) r[k] = centres[rng() % K][k] + noise(rng);
    const TMatrix X(rows);
    TGaussianMixture gm;
    const RModelStage model = gm.EM_FromModel(X, TLindeBuzoGray().LindeBuzoGray_N(X, K), 0.0);
    std::printf("%d x %d, %d components trained\n", n, d, model.Cls);
    for (const int threads : {1, 2, 1, 2}) {
        kovenda_parallel::SetNumThreads(threads);
        const TTime em = Best([&] { gm.EM_FromModel(X, model, 0.0); }, reps);
        const TTime lk = Best([&] { gm.Likelihood(X, model); }, reps);
        const TTime rl = Best([&] { gm.RowLikelihoods(X, model); }, reps);
        const TTime rs = Best([&] { gm.RowComponentScores(X, model); }, reps);
        std::printf("%d thread(s), wall/CPU ms: EM_FromModel %.1f/%.1f  Likelihood %.1f/%.1f  RowLikelihoods "
                    "%.1f/%.1f  RowComponentScores %.1f/%.1f\n",
                    threads, em.wall, em.cpu, lk.wall, lk.cpu, rl.wall, rl.cpu, rs.wall, rs.cpu);
    }
}
