// libFuzzer target for the numerical core: the public operations with any input, and the private
// steps within the limits their callers keep. Built with the core's sources by scripts/fuzz.sh.
//
// An input is read as a little program (see TReader): an operation, a matrix of observations, a
// count and a model. Values come from a one-byte code (small numbers, special values) or from raw
// bytes; rows may be shorter or longer than row 0. The operations may refuse an input only with the
// exceptions they are meant to throw (std::invalid_argument, std::length_error); any other exception,
// any sanitizer report, a timeout or a broken result is a finding.
//
// With KOVENDA_FUZZ_PRINT set in the environment, each input is printed as the Python call it
// stands for, ready to become a case of tests/hostile/cases.py.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "GaussianMixture.h"
#include "LindeBuzoGray.h"

struct TLindeBuzoGrayAccess {
    static RArg FirstClaster(TLindeBuzoGray& q, const TMatrix& m) { return q.FirstClaster(m); }
    static RArg MaxVariances(TLindeBuzoGray& q, const TMatrix& m, const RModelStage& s) { return q.MaxVariances(m, s); }
};
struct TGaussianMixtureAccess {
    static double LAdd(TGaussianMixture& g, double x, double y) { return g.LAdd(x, y); }
};

namespace {

const double kSpecials[16] = {NAN, INFINITY, -INFINITY, -0.0, 1e10, -1e10, 9.99e9, 1e154, -1e154, 1.3e154,
                              1e-300, 5e-324, 1.7976931348623157e308, 0.1, 1e-7, 2.0};

class TReader {
public:
    TReader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    uint8_t Byte() { return p_ < n_ ? d_[p_++] : 0; }
    double Value() {
        const uint8_t c = Byte();
        if (c < 200) return (static_cast<int>(c) - 100) / 4.0;
        if (c < 216) return kSpecials[c - 200];
        double v = 0;
        uint8_t raw[8] = {0};
        for (auto& b : raw) b = Byte();
        std::memcpy(&v, raw, sizeof v);
        return v;
    }
    int Count() {
        const uint8_t c = Byte();
        if (c < 240) return static_cast<int>(c % 12) - 2;  // -2 .. 9
        static const int kEdges[4] = {0, -1, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
        if (c < 244) return kEdges[c - 240];
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(Byte()) << (8 * i);
        int v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }
    std::vector<double> Row(size_t dim) {
        const uint8_t mode = Byte();
        const size_t len = mode < 224 ? dim : mode % (dim + 3);
        std::vector<double> r(len);
        for (auto& v : r) v = Value();
        return r;
    }
    std::vector<std::vector<double>> Rows(size_t count, size_t dim) {
        std::vector<std::vector<double>> rows(count);
        for (auto& r : rows) r = Row(dim);
        return rows;
    }

private:
    const uint8_t* d_;
    size_t n_, p_ = 0;
};

void Print(const char* name, const std::vector<double>& v) {
    std::printf("%s[", name);
    for (double x : v) std::printf("%.17g, ", x);
    std::printf("]");
}

void PrintRows(const std::vector<std::vector<double>>& rows) {
    std::printf("[");
    for (const auto& r : rows) Print("", r), std::printf(", ");
    std::printf("]");
}

void PrintModel(const RModelStage& m) {
    std::printf("model(Cls=%d, lnGaussPrb=", m.Cls);
    Print("", m.lnGaussPrb);
    std::printf(", Mean="), PrintRows(m.Mean);
    std::printf(", Var="), PrintRows(m.Var);
    std::printf(", lnVar="), PrintRows(m.lnVar);
    std::printf(")");
}

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "broken result: %s\n", what);
    std::abort();
}

// What every model from the k-means re-estimation holds: Cls rows of dim values in each list.
void CheckCodebook(const RModelStage& m, size_t dim, int maxCls) {
    if (m.Cls < 1 || m.Cls > maxCls) Broken("Cls out of range");
    const size_t c = static_cast<size_t>(m.Cls);
    if (m.Mean.size() != c || m.Var.size() != c || m.lnVar.size() != c || m.lnGaussPrb.size() != c)
        Broken("lists not aligned with Cls");
    for (size_t j = 0; j < c; ++j)
        if (m.Mean[j].size() != dim || m.Var[j].size() != dim || m.lnVar[j].size() != dim) Broken("row length");
    if (m.indexCmp < -1 || m.indexCmp >= static_cast<int>(dim)) Broken("indexCmp");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool print = std::getenv("KOVENDA_FUZZ_PRINT") != nullptr;
    TReader in(data, size);
    const int op = in.Byte() % 8;
    const bool borrow = in.Byte() & 1;
    const size_t num = in.Byte() % 65, dim = in.Byte() % 6;
    std::vector<std::vector<double>> rows = in.Rows(num, dim);
    const int count = in.Count();
    RModelStage model;
    model.Cls = in.Count();
    model.lnGaussPrb = in.Row(in.Byte() % 9);
    model.Mean = in.Rows(in.Byte() % 9, dim);
    model.Var = in.Rows(in.Byte() % 9, dim);
    model.lnVar = in.Rows(in.Byte() % 9, dim);
    const double x = in.Value(), y = in.Value();

    // Equal rows may come as a borrowed block (as from a numpy array), sized exactly, so that any read
    // past the last value is seen.
    bool equal = true;
    for (const auto& r : rows) equal = equal && r.size() == (rows.empty() ? 0 : rows[0].size());
    TMatrix matrix(rows);
    double* exact = nullptr;
    if (borrow && equal && !rows.empty()) {
        const size_t cols = rows[0].size();
        exact = static_cast<double*>(std::malloc(std::max<size_t>(1, num * cols) * sizeof(double)));
        for (size_t i = 0; i < num && cols > 0; ++i) std::memcpy(exact + i * cols, rows[i].data(), cols * sizeof(double));
        matrix = TMatrix::Borrow(exact, num, cols, cols);
    }
    const size_t d = matrix.Dim();

    static const char* const kNames[8] = {"RandomInitPoint", "K_MeanGeneral", "LindeBuzoGray_N", "EM_Alg",
                                          "Likelihood", "EvklDistance", "FirstClaster/MaxVariances", "LAdd"};
    if (print) {
        std::printf("# %s%s\nrows = ", kNames[op], exact ? " (borrowed block)" : "");
        PrintRows(rows);
        std::printf("\ncount = %d\nm = ", count);
        PrintModel(model);
        std::printf("\nx, y = %.17g, %.17g\n", x, y);
        std::fflush(stdout);
    }

    TLindeBuzoGray q;
    TGaussianMixture g;
    try {
        switch (op) {
            case 0: {
                RModelStage r = q.RandomInitPoint(matrix, count);
                if (r.Mean.size() != static_cast<size_t>(count) || r.Cls != 0) Broken("RandomInitPoint");
                break;
            }
            case 1: {
                RModelStage r = q.K_MeanGeneral(matrix, model);
                CheckCodebook(r, d, model.Cls);
                break;
            }
            case 2: {
                RModelStage r = q.LindeBuzoGray_N(matrix, count);
                if (r.Cls >= 2 || (r.Cls == 1 && !r.Var.empty())) CheckCodebook(r, d, std::min(count, 1000) + 1);
                if (r.Flag && count >= 2 && r.Cls != count && r.Cls != count + 1) Broken("LBG count");
                break;
            }
            case 3: {
                RModelStage r = g.EM_Alg(matrix, count);
                if (r.Cls < 0 || r.Mean.size() != static_cast<size_t>(r.Cls) || r.lnGaussPrb.size() != r.Mean.size())
                    Broken("EM lists");
                for (const auto& row : r.Var)
                    for (double s : row)
                        if (!(s > 1e-7)) Broken("EM spread");
                break;
            }
            case 4: {
                const double l = g.Likelihood(matrix, model);
                if (matrix.Empty() && l != LSMALL) Broken("Likelihood of no rows");
                break;
            }
            case 5: {
                // Two points of exactly `count` values (when that is small), so reads stay in bounds.
                if (count < 0 || count > 64) {
                    if (q.EvklDistance(&x, &y, count < 0 ? count : 0) != 0) Broken("EvklDistance");
                    break;
                }
                std::vector<double> a(count, x), b(count, y);
                const double dist = q.EvklDistance(a.data(), b.data(), count);
                if (!(dist >= 0) && !std::isnan(dist)) Broken("EvklDistance sign");
                break;
            }
            case 6: {
                // The split statistics, within the limits the driver keeps: rows at least as long as
                // row 0, a model whose Cls rows of Mean are as long as the data's.
                if (matrix.Empty()) break;
                matrix.RequireRowsAsLongAsFirst();
                RArg a = TLindeBuzoGrayAccess::FirstClaster(q, matrix);
                if (a.Mean.size() != d || a.Var.size() != d) Broken("FirstClaster");
                if (model.Cls < 1 || model.Mean.size() < static_cast<size_t>(model.Cls)) break;
                bool longEnough = true;
                for (int j = 0; j < model.Cls; ++j) longEnough = longEnough && model.Mean[j].size() >= d;
                if (!longEnough) break;
                RArg b = TLindeBuzoGrayAccess::MaxVariances(q, matrix, model);
                if (b.indexCls < 0 || b.indexCls >= model.Cls || b.indexCmp < 0 ||
                    (d > 0 && b.indexCmp >= static_cast<int>(d)))
                    Broken("MaxVariances");
                break;
            }
            case 7: {
                const double s = TGaussianMixtureAccess::LAdd(g, x, y);
                if (!std::isnan(x) && !std::isnan(y) && s < std::max(x, y) - 1e-6 * std::fabs(std::max(x, y)) &&
                    std::max(x, y) >= LSMALL)
                    Broken("LAdd below its larger operand");
                break;
            }
        }
    } catch (const std::invalid_argument& e) {
        if (print) std::printf("# ValueError: %s\n", e.what());
    } catch (const std::length_error& e) {
        if (print) std::printf("# ValueError: %s\n", e.what());
    }
    std::free(exact);
    return 0;
}
