// What the C++ tests share: bit-for-bit comparison of numbers and models, and the real data sets
// that ship with Debian's scikit-learn.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Kernels.h"
#include "LindeBuzoGray.h"
#include "Parallel.h"

namespace test_support {

using Rows = std::vector<std::vector<double>>;

// The instruction sets this processor runs, each of which the kernels are built for.
inline std::vector<kovenda_kernels::TIsa> AvailableIsas() {
    using kovenda_kernels::TIsa;
    std::vector<TIsa> out{TIsa::Generic};
    if (kovenda_kernels::BestIsa() != TIsa::Generic) out.push_back(TIsa::Avx2);
    if (kovenda_kernels::BestIsa() == TIsa::Avx512) out.push_back(TIsa::Avx512);
    return out;
}

// Runs the kernels on one instruction set while it lives.
struct IsaGuard {
    explicit IsaGuard(kovenda_kernels::TIsa isa) { kovenda_kernels::SetActiveIsa(isa); }
    ~IsaGuard() { kovenda_kernels::SetActiveIsa(kovenda_kernels::BestIsa()); }
};

// Calls use this many threads while it lives (1 again afterwards).
struct ThreadsGuard {
    explicit ThreadsGuard(int n) { kovenda_parallel::SetNumThreads(n); }
    ~ThreadsGuard() { kovenda_parallel::SetNumThreads(1); }
};

// The thread counts the parallel tests compare: 1, 2, 3 and every core.
inline std::vector<int> ThreadCounts() {
    std::vector<int> out{1, 2, 3};
    const int cores = kovenda_parallel::AvailableCores();
    if (cores > 3) out.push_back(cores);
    return out;
}

// Every instruction set with every thread count.
inline std::vector<std::pair<kovenda_kernels::TIsa, int>> IsasAndThreads() {
    std::vector<std::pair<kovenda_kernels::TIsa, int>> out;
    for (kovenda_kernels::TIsa isa : AvailableIsas())
        for (int threads : ThreadCounts()) out.emplace_back(isa, threads);
    return out;
}

inline std::uint64_t Bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline std::string Hex(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g (%a)", v, v);
    return buf;
}

inline ::testing::AssertionResult SameBits(double actual, double expected) {
    if (Bits(actual) == Bits(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << Hex(actual) << ", expected " << Hex(expected);
}

inline ::testing::AssertionResult SameVector(const std::vector<double>& a, const std::vector<double>& b,
                                             const std::string& what = "values") {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << what << ": " << a.size() << " entries, expected " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Bits(a[i]) != Bits(b[i]))
            return ::testing::AssertionFailure() << what << "[" << i << "]: got " << Hex(a[i]) << ", expected "
                                                 << Hex(b[i]);
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult SameRows(const Rows& a, const Rows& b, const std::string& what = "rows") {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << what << ": " << a.size() << " rows, expected " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto r = SameVector(a[i], b[i], what + "[" + std::to_string(i) + "]");
        if (!r) return r;
    }
    return ::testing::AssertionSuccess();
}

// Every field, every bit.
inline ::testing::AssertionResult SameModel(const RModelStage& a, const RModelStage& b) {
    if (a.Flag != b.Flag) return ::testing::AssertionFailure() << "Flag " << a.Flag << " vs " << b.Flag;
    if (a.Cls != b.Cls) return ::testing::AssertionFailure() << "Cls " << a.Cls << " vs " << b.Cls;
    if (a.indexCmp != b.indexCmp || a.indexCls != b.indexCls)
        return ::testing::AssertionFailure() << "indexCmp/indexCls " << a.indexCmp << "/" << a.indexCls << " vs "
                                             << b.indexCmp << "/" << b.indexCls;
    if (Bits(a.maxVar) != Bits(b.maxVar))
        return ::testing::AssertionFailure() << "maxVar " << Hex(a.maxVar) << " vs " << Hex(b.maxVar);
    auto r = SameVector(a.lnGaussPrb, b.lnGaussPrb, "lnGaussPrb");
    if (r) r = SameRows(a.Mean, b.Mean, "Mean");
    if (r) r = SameRows(a.Var, b.Var, "Var");
    if (r) r = SameRows(a.lnVar, b.lnVar, "lnVar");
    return r;
}

// A data set of scikit-learn's: comma-separated lines (after a header line, if `header`), the class
// label last.
struct LabelledData {
    Rows features;
    std::vector<int> labels;
};

inline LabelledData ParseLabelled(std::FILE* in, bool header) {
    LabelledData d;
    std::string line;
    for (int c; (c = std::fgetc(in)) != EOF;) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        if (!header && !line.empty()) {
            std::vector<double> values;
            std::stringstream ss(line);
            std::string cell;
            while (std::getline(ss, cell, ',')) values.push_back(std::strtod(cell.c_str(), nullptr));
            d.labels.push_back(static_cast<int>(values.back()));
            values.pop_back();
            d.features.push_back(values);
        }
        header = false;
        line.clear();
    }
    return d;
}

const char kSklearnData[] = "/usr/lib/python3/dist-packages/sklearn/datasets/data/";

// One of scikit-learn's comma-separated data files with a header line. Empty when it is not there.
inline LabelledData ReadSklearnCsv(const char* name) {
    std::FILE* in = std::fopen((std::string(kSklearnData) + name).c_str(), "r");
    if (!in) return LabelledData{};
    LabelledData d = ParseLabelled(in, true);
    std::fclose(in);
    return d;
}

// 178 wines x 13 measurements, 3 cultivars.
inline const LabelledData& Wine() {
    static const LabelledData wine = ReadSklearnCsv("wine_data.csv");
    return wine;
}

// 569 tumours x 30 measurements, 2 classes.
inline const LabelledData& BreastCancer() {
    static const LabelledData cancer = ReadSklearnCsv("breast_cancer.csv");
    return cancer;
}

// 1797 handwritten digits x 64 pixels (0 to 16, several always 0), 10 classes; read through gzip.
inline const LabelledData& Digits() {
    static const LabelledData digits = [] {
        const std::string cmd = std::string("gzip -dc ") + kSklearnData + "digits.csv.gz 2>/dev/null";
        std::FILE* in = popen(cmd.c_str(), "r");
        if (!in) return LabelledData{};
        LabelledData d = ParseLabelled(in, false);
        pclose(in);
        return d;
    }();
    return digits;
}

}  // namespace test_support
