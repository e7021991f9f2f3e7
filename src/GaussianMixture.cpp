#include "GaussianMixture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "Kernels.h"
#include "Parallel.h"

namespace {

const float kMinLogExp = -30.0f;     // LAdd neglects a term this far below the other
const double kLogFloor = -1e10;      // what LAdd gives for a neglected term under LSMALL
const double kMinSpread = 1e-7;      // an EM component survives only with every spread above this
const double kStartLikelihood = -1000.0;
const double kForcedStop = 100.0;    // StopIt before the first iteration and after a removal
const double kExpUnderflow = -746.0; // exp(x) is exactly 0 for every x below this
// Added to every weight total by the M-step that keeps all components, as scikit-learn adds it: an
// empty component then gets mean 0 and the variance floor instead of 0 / 0.
const double kEmptyWeight = 10 * std::numeric_limits<double>::epsilon();

// ln(e^x + e^y) with the single-precision steps of LAdd (which calls this).
inline double LogAdd(double x, double y) {
    if (x < y) {
        const float temp = static_cast<float>(x);
        x = y;
        y = static_cast<double>(temp);
    }
    const float diff = static_cast<float>(y - x);
    if (diff < kMinLogExp) return x < LSMALL ? kLogFloor : x;
    const float z = expf(diff);
    return x + std::log(1.0 + static_cast<double>(z));
}

// A model laid out for the score kernel: parameters dimension-major, weights padded with NaN.
struct TScoring {
    kovenda_kernels::TTransposed Mean, Var, lnVar;
    std::vector<double> lnW;
    void Load(const RModelStage& rms, std::size_t d) {
        Mean.Load(rms.Mean, rms.Cls, d);
        Var.Load(rms.Var, rms.Cls, d);
        lnVar.Load(rms.lnVar, rms.Cls, d);
        lnW.assign(Mean.Padded, std::numeric_limits<double>::quiet_NaN());
        std::copy(rms.lnGaussPrb.begin(), rms.lnGaussPrb.begin() + rms.Cls, lnW.begin());
    }
    // Scores of rows [first, first + count) into S (count x Padded), and each row's total, LSMALL
    // log-added with its scores: the rows' chains of log-additions advance side by side, each in
    // component order.
    void Score(const TMatrix& X, std::size_t first, int count, double* S, double* total) const {
        const int J = Mean.Count, P = Mean.Padded;
        for (int r = 0; r < count; ++r) total[r] = LSMALL;
        if (J < 1) return;
        kovenda_kernels::ComponentScores(X, first, count, Mean, Var, lnVar, lnW.data(), S);
        for (int j = 0; j < J; ++j)
            for (int r = 0; r < count; ++r) total[r] = LogAdd(total[r], S[r * P + j]);
    }
};

// The parallel mode works on chunks of rows (buffered between the passes over them) and gives each
// scoring task a block of rows; both are multiples of ScoreBlock.
const std::size_t kChunkRows = 4096;
const std::size_t kTaskRows = 512;
const int kColumnGroup = 8;  // columns per sums task: whole vectors on every instruction set

int Blocks(std::size_t n, std::size_t size) { return static_cast<int>((n + size - 1) / size); }

// A component's posterior at a row, from its score and the row's total. exp of anything below -746 is
// 0 (below half the least subnormal): the call is skipped.
inline double Posterior(double score, double total) {
    const double e = score - total;
    return e < kExpUnderflow ? 0.0 : std::exp(e);
}

// Scores rows [first, last) block by block with the scratch S (and `wide`, room for a block of rows
// as doubles); row i's total goes to total[i - first].
void ScoreRows(const TScoring& model, const TMatrix& X, std::size_t first, std::size_t last, double* S,
               double* wide, double* total) {
    for (std::size_t b = first; b < last; b += kovenda_kernels::ScoreBlock) {
        const int count = static_cast<int>(std::min<std::size_t>(kovenda_kernels::ScoreBlock, last - b));
        const TRowBlock rows(X, b, count, wide);
        model.Score(rows.Matrix(), rows.First(), count, S, total + (b - first));
    }
}

// Likelihood chunk by chunk: a chunk's rows are scored in tasks of rows, and while one chunk is
// scored, one more task log-adds the previous chunk's totals to the running sum in row order (on one
// thread the tasks run in order: the fold, then the rows).
double ChunkedLikelihood(const TMatrix& X, const TScoring& model, int threads) {
    const std::size_t num = X.Rows();
    const int R = kovenda_kernels::ScoreBlock, P = model.Mean.Padded;
    const std::size_t chunk = std::min(num, kChunkRows);
    std::vector<double> totals[2] = {std::vector<double>(chunk), std::vector<double>(chunk)};
    std::vector<double> S(static_cast<std::size_t>(threads) * R * P);
    TWideRows W(X, static_cast<std::size_t>(threads) * R);  // a block of rows per thread
    double sum = LSMALL;
    std::size_t previous = 0;  // rows of the previous chunk, still to be folded
    const double* before = nullptr;
    for (std::size_t start = 0, c = 0; start < num; start += chunk, ++c) {
        const std::size_t n = std::min(chunk, num - start);
        double* now = totals[c % 2].data();
        const int fold = previous > 0 ? 1 : 0;
        kovenda_parallel::Run(threads, fold + Blocks(n, kTaskRows), [&](int task, int slot) {
            if (task < fold) {
                for (std::size_t i = 0; i < previous; ++i) sum = LogAdd(sum, before[i]);
                return;
            }
            const std::size_t a = (task - fold) * kTaskRows, b = std::min(a + kTaskRows, n);
            ScoreRows(model, X, start + a, start + b, &S[static_cast<std::size_t>(slot) * R * P],
                      W[static_cast<std::size_t>(slot) * R], now + a);
        });
        previous = n;
        before = now;
    }
    for (std::size_t i = 0; i < previous; ++i) sum = LogAdd(sum, before[i]);
    return sum;
}

// One E-step pass over all rows under a model (each row's total, the M-step's posterior sums
// dimension-major and padded like the model's layout, and the Likelihood fold), chunk by chunk on
// `threads` threads. First the chunk's rows are scored and their posteriors stored, in tasks of rows.
// Then each sum adds the chunk's rows in row order within one task: the tasks split the dimensions
// and the columns, and the first dimension range also takes the columns' weight sums. Beside them one
// task folds the chunk's row totals into the log-likelihood, again in row order. On several threads
// a chunk's scoring runs beside the last chunk's sums, so that no thread waits between the two. Every
// value is therefore computed by the same operations in the same order under any number of threads;
// on one thread the tasks run in order. The buffers are kept from one call to the next, so a training
// allocates them once.
struct TEmPass {
    TScoring model;
    std::vector<double> rowTotal, sum, sum1, sum2;
    // Two chunks' buffers: on several threads one chunk's rows are scored while the last one's are
    // summed. G: a chunk's posteriors; W: a float32 chunk's rows widened to doubles.
    std::vector<double> G[2];
    TWideRows W[2];
    std::vector<const double*> rows[2];
    std::vector<double> S;  // each thread's scores of one block
    double fold = LSMALL;   // the Likelihood of the pass's model: LSMALL log-added with every row total

    void Run(const TMatrix& X, const RModelStage& rms, std::size_t d, int threads) {
        const std::size_t num = X.Rows();
        model.Load(rms, d);
        const int J = model.Mean.Count, P = model.Mean.Padded, R = kovenda_kernels::ScoreBlock;
        rowTotal.resize(num);
        sum.assign(P, 0.0);
        sum1.assign(d * P, 0.0);
        sum2.assign(d * P, 0.0);
        // Alone, a chunk of one task's rows: its posteriors stay in the cache for the sums that read them.
        const std::size_t chunk = std::min(num, threads == 1 ? kTaskRows : kChunkRows);
        const int buffers = threads == 1 ? 1 : 2;
        for (int b = 0; b < buffers; ++b) {
            G[b].assign(chunk * P, 0.0);  // lanes past J stay 0
            rows[b].assign(chunk, nullptr);
            W[b] = TWideRows(X, chunk);
        }
        S.assign(static_cast<std::size_t>(threads) * R * P, 0.0);
        const int columnGroups = P / kColumnGroup;
        const int dimRanges = static_cast<int>(
            std::max<std::size_t>(1, std::min<std::size_t>(d, Blocks(2 * threads, columnGroups))));
        const int sumTasks = J < 1 ? 0 : dimRanges * columnGroups;
        fold = LSMALL;
        if (num == 0) return;
        // Chunk c's rows scored and their posteriors stored, in tasks of rows.
        const auto score = [&](std::size_t start, std::size_t n, int task, int slot) {
            const int b = buffers == 1 ? 0 : static_cast<int>(start / chunk % 2);
            const std::size_t a = start + task * kTaskRows, e = std::min(a + kTaskRows, start + n);
            double* s = &S[static_cast<std::size_t>(slot) * R * P];
            for (std::size_t first = a; first < e; first += R) {
                const int count = static_cast<int>(std::min<std::size_t>(R, e - first));
                const TRowBlock block(X, first, count, W[b][first - start]);
                model.Score(block.Matrix(), block.First(), count, s, &rowTotal[first]);
                if (J < 1) continue;
                for (int r = 0; r < count; ++r) {
                    const std::size_t i = first + r - start;
                    double* g = &G[b][i * P];
                    for (int j = 0; j < J; ++j) g[j] = Posterior(s[r * P + j], rowTotal[first + r]);
                    rows[b][i] = block.Row(r);
                }
            }
        };
        // Then each sum adds the chunk's rows in row order within one task, and one task folds its
        // row totals.
        const auto add = [&](std::size_t start, std::size_t n, int task) {
            const int b = buffers == 1 ? 0 : static_cast<int>(start / chunk % 2);
            if (task == 0) {
                for (std::size_t i = start; i < start + n; ++i) fold = LogAdd(fold, rowTotal[i]);
                return;
            }
            const int range = (task - 1) / columnGroups, c0 = (task - 1) % columnGroups * kColumnGroup;
            kovenda_kernels::AccumulatePosteriorRows(rows[b].data(), static_cast<int>(n), G[b].data(), P,
                                                     d * range / dimRanges, d * (range + 1) / dimRanges, c0,
                                                     c0 + kColumnGroup, range == 0 ? sum.data() : nullptr,
                                                     sum1.data(), sum2.data());
        };
        if (threads == 1) {
            for (std::size_t start = 0; start < num; start += chunk) {
                const std::size_t n = std::min(chunk, num - start);
                kovenda_parallel::Run(1, Blocks(n, kTaskRows), [&](int task, int slot) { score(start, n, task, slot); });
                kovenda_parallel::Run(1, 1 + sumTasks, [&](int task, int) { add(start, n, task); });
            }
            return;
        }
        // On several threads, one run a chunk: the chunk's scoring beside the last chunk's sums, in
        // the other buffers.
        for (std::size_t start = 0; start < num + chunk; start += chunk) {
            const std::size_t n = start < num ? std::min(chunk, num - start) : 0;
            const std::size_t before = start - chunk, m = start == 0 ? 0 : std::min(chunk, num - before);
            const int scoring = Blocks(n, kTaskRows), summing = m > 0 ? 1 + sumTasks : 0;
            kovenda_parallel::Run(threads, summing + scoring, [&](int task, int slot) {
                if (task < summing)
                    add(before, m, task);
                else
                    score(start, n, task - summing, slot);
            });
        }
    }

    // The sums by component; with `totals`, also the rows' log-likelihoods added up in row order and
    // the Likelihood fold.
    void Export(std::size_t d, bool totals, TEmStatistics& out) {
        const int J = model.Mean.Count, P = model.Mean.Padded;
        out.Cls = J;
        out.Dim = d;
        out.Weight.assign(sum.begin(), sum.begin() + J);
        out.Sum.resize(static_cast<std::size_t>(J) * d);
        out.Square.resize(static_cast<std::size_t>(J) * d);
        for (int j = 0; j < J; ++j)
            for (std::size_t k = 0; k < d; ++k) {
                out.Sum[j * d + k] = sum1[k * P + j];
                out.Square[j * d + k] = sum2[k * P + j];
            }
        out.LogSum = 0.0;
        out.Fold = LSMALL;
        if (!totals) return;
        for (const double t : rowTotal) out.LogSum += LogAdd(LSMALL, t);
        out.Fold = fold;
    }
};

[[noreturn]] void Invalid(const std::string& what) { throw std::invalid_argument(what); }

// The checks of every operation that scores rows under a model, named in the messages: Cls at least
// 0, every row at least as long as row 0, and every model list holding Cls entries, each row at least
// as long as the data's (when there is data to read).
void RequireScorable(const char* op, const TMatrix& SeqCoff, const RModelStage& rms) {
    if (rms.Cls < 0)
        throw std::length_error(std::string(op) + ": model Cls is negative (" + std::to_string(rms.Cls) + ")");
    SeqCoff.RequireRowsAsLongAsFirst();
    const std::size_t d = SeqCoff.Dim();
    const bool rows = !SeqCoff.Empty();
    if (rms.lnGaussPrb.size() < static_cast<std::size_t>(rms.Cls))
        Invalid(std::string(op) + ": model lnGaussPrb holds " + std::to_string(rms.lnGaussPrb.size()) +
                " entries, fewer than Cls (" + std::to_string(rms.Cls) + ")");
    const std::pair<const char*, const std::vector<std::vector<double>>*> fields[] = {
        {"Mean", &rms.Mean}, {"Var", &rms.Var}, {"lnVar", &rms.lnVar}};
    for (const auto& f : fields) {
        if (f.second->size() < static_cast<std::size_t>(rms.Cls))
            Invalid(std::string(op) + ": model " + f.first + " holds " + std::to_string(f.second->size()) +
                    " rows, fewer than Cls (" + std::to_string(rms.Cls) + ")");
        if (!rows) continue;
        for (int j = 0; j < rms.Cls; ++j)
            if ((*f.second)[j].size() < d)
                Invalid(std::string(op) + ": model " + f.first + " row " + std::to_string(j) + " has " +
                        std::to_string((*f.second)[j].size()) + " values, fewer than the data's " +
                        std::to_string(d));
    }
}

}  // namespace

TGaussianMixture::TGaussianMixture() : lbg(new TLindeBuzoGray) {}

// A one-centroid codebook (LindeBuzoGray_N with NCls 1) comes as a bare mean: complete it as one
// k-means re-estimation of a single cluster would (population spread per dimension, its log, log
// weight 0), from the sums of FirstClaster, which the first split reads too. Any other model is left
// as it is.
void TGaussianMixture::CompleteBareMean(const TMatrix& X, RModelStage& m) {
    if (m.Cls != 1 || !m.lnGaussPrb.empty()) return;
    RArg whole = lbg->FirstClaster(X);
    const std::size_t d = X.Dim();
    std::vector<double> sd(d), lnsd(d);
    for (std::size_t k = 0; k < d; ++k) {
        sd[k] = std::sqrt(whole.Var[k]);
        lnsd[k] = std::log(sd[k]);
    }
    m.Mean.assign(1, std::move(whole.Mean));
    m.Var.assign(1, std::move(sd));
    m.lnVar.assign(1, std::move(lnsd));
    m.lnGaussPrb.assign(1, 0.0);
}
TGaussianMixture::~TGaussianMixture() = default;

double TGaussianMixture::LAdd(double x, double y) { return LogAdd(x, y); }

double TGaussianMixture::Likelihood(const TMatrix& SeqCoff, const RModelStage& rms) {
    RequireScorable("Likelihood", SeqCoff, rms);
    TScoring model;
    model.Load(rms, SeqCoff.Dim());
    return ChunkedLikelihood(SeqCoff, model, kovenda_parallel::ThreadsPerCall());
}

RModelStage TGaussianMixture::EM_Alg(const TMatrix& SetVectors, int NCls) {
    SetVectors.RequireRowsAsLongAsFirst();
    const int threads = kovenda_parallel::ThreadsPerCall();
    RModelStage rms = lbg->LindeBuzoGray_N(SetVectors, NCls);
    CompleteBareMean(SetVectors, rms);
    int rcs = 0;
    return Train(SetVectors, std::move(rms), rcs, 0.0, threads);
}

RModelStage TGaussianMixture::Train(const TMatrix& SetVectors, RModelStage rms, int& rcs, double reg_covar,
                                    int threads) {
    const std::size_t num = SetVectors.Rows();
    const std::size_t d = SetVectors.Dim();
    double StopIt = kForcedStop, lh = kStartLikelihood, Oldlh = kStartLikelihood;
    rcs = 0;
    TEmPass pass;
    TEmStatistics stats;
    do {
        pass.Run(SetVectors, rms, d, threads);
        pass.Export(d, false, stats);
        RModelStage NewRms = EMFromStatistics(stats, num, reg_covar, false);

        // Evaluation: the likelihood of the model the E-step used, from the row totals it gave.
        if (NewRms.Cls == rms.Cls) {
            Oldlh = lh;
            lh = pass.fold;
            StopIt = lh - Oldlh;
        } else {
            StopIt = kForcedStop;
        }

        rms = std::move(NewRms);
        ++rcs;
    } while (StopIt > EM_THRESH && rcs != MAXITERRATION);
    return rms;
}

RModelStage TGaussianMixture::EMFromStatistics(const TEmStatistics& s, std::size_t rows, double reg_covar,
                                               bool keepAll) {
    const std::size_t d = s.Dim;
    RModelStage NewRms;
    for (int j = 0; j < s.Cls; ++j) {
        const double total = keepAll ? s.Weight[j] + kEmptyWeight : s.Weight[j];
        std::vector<double> mean, sd, lnsd;
        mean.reserve(d);
        sd.reserve(d);
        lnsd.reserve(d);
        bool removed = false;
        for (std::size_t k = 0; k < d; ++k) {
            const double par_m = s.Sum[j * d + k] / total;
            double variance = s.Square[j * d + k] / total - par_m * par_m;
            if (keepAll)
                variance = (variance < 0.0 ? 0.0 : variance) + reg_covar;
            else if (reg_covar != 0.0)
                variance += reg_covar;  // EM_FromModel's variance floor
            const double par_d = std::sqrt(variance);
            const double par_ld = std::log(par_d);
            if (!keepAll && !(par_d > kMinSpread)) {  // a collapsed (or NaN) spread removes the component
                removed = true;
                break;
            }
            mean.push_back(par_m);
            sd.push_back(par_d);
            lnsd.push_back(par_ld);
        }
        if (removed) continue;
        NewRms.lnGaussPrb.push_back(std::log(total / static_cast<double>(rows)));
        NewRms.Mean.push_back(std::move(mean));
        NewRms.Var.push_back(std::move(sd));
        NewRms.lnVar.push_back(std::move(lnsd));
        ++NewRms.Cls;
    }
    return NewRms;
}

// ---------------------------------------------------------------- additions

std::vector<double> TGaussianMixture::RowLikelihoods(const TMatrix& SeqCoff, const RModelStage& rms) {
    RequireScorable("RowLikelihoods", SeqCoff, rms);
    const int threads = kovenda_parallel::ThreadsPerCall();
    const std::size_t num = SeqCoff.Rows();
    TScoring model;
    model.Load(rms, SeqCoff.Dim());
    std::vector<double> out(num);
    // Blocks of rows side by side, each row's total log-added to LSMALL as a one-row Likelihood does.
    const std::size_t block = static_cast<std::size_t>(kovenda_kernels::ScoreBlock) * model.Mean.Padded;
    std::vector<double> S(threads * block);
    TWideRows W(SeqCoff, static_cast<std::size_t>(threads) * kovenda_kernels::ScoreBlock);  // a block per thread
    kovenda_parallel::Run(threads, Blocks(num, kTaskRows), [&](int task, int slot) {
        const std::size_t a = task * kTaskRows, b = std::min(a + kTaskRows, num);
        ScoreRows(model, SeqCoff, a, b, &S[slot * block], W[slot * kovenda_kernels::ScoreBlock], &out[a]);
        for (std::size_t i = a; i < b; ++i) out[i] = LogAdd(LSMALL, out[i]);
    });
    return out;
}

std::vector<std::vector<double>> TGaussianMixture::RowComponentScores(const TMatrix& SeqCoff, const RModelStage& rms) {
    RequireScorable("RowComponentScores", SeqCoff, rms);
    const int threads = kovenda_parallel::ThreadsPerCall();
    const std::size_t num = SeqCoff.Rows();
    TScoring model;
    model.Load(rms, SeqCoff.Dim());
    const int J = rms.Cls, P = model.Mean.Padded;
    std::vector<std::vector<double>> out(num);
    const int R = kovenda_kernels::ScoreBlock;
    const std::size_t block = static_cast<std::size_t>(R) * P;
    std::vector<double> S(threads * block);
    TWideRows W(SeqCoff, static_cast<std::size_t>(threads) * kovenda_kernels::ScoreBlock);  // a block per thread
    kovenda_parallel::Run(threads, Blocks(num, kTaskRows), [&](int task, int slot) {
        const std::size_t a = task * kTaskRows, b = std::min(a + kTaskRows, num);
        double* s = &S[slot * block];
        double total[kovenda_kernels::ScoreBlock];
        for (std::size_t first = a; first < b; first += R) {
            const int count = static_cast<int>(std::min<std::size_t>(R, b - first));
            const TRowBlock rows(SeqCoff, first, count, W[slot * R]);
            model.Score(rows.Matrix(), rows.First(), count, s, total);
            for (int r = 0; r < count; ++r) out[first + r].assign(s + r * P, s + r * P + J);
        }
    });
    return out;
}

RModelStage TGaussianMixture::EM_FromModel(const TMatrix& SetVectors, RModelStage InitMdl, double reg_covar) {
    if (!(reg_covar >= 0.0) || !std::isfinite(reg_covar))
        Invalid("EM_FromModel: reg_covar must be a finite number of at least 0, got " + std::to_string(reg_covar));
    if (InitMdl.Cls < 0)
        throw std::length_error("EM_FromModel: model Cls is negative (" + std::to_string(InitMdl.Cls) + ")");
    if (SetVectors.Empty()) Invalid("EM_FromModel: the data hold no rows");
    SetVectors.RequireRowsAsLongAsFirst();
    const std::size_t d = SetVectors.Dim();
    const int threads = kovenda_parallel::ThreadsPerCall();

    CompleteBareMean(SetVectors, InitMdl);
    RequireScorable("EM_FromModel", SetVectors, InitMdl);

    // The floor applies to the starting spreads too: a codebook cluster that is constant in some
    // dimension has spread 0, which would score every row NaN or -inf and remove every component.
    if (reg_covar > 0.0)
        for (int j = 0; j < InitMdl.Cls; ++j)
            for (std::size_t k = 0; k < d; ++k) {
                const double v = InitMdl.Var[j][k];
                InitMdl.Var[j][k] = std::sqrt(v * v + reg_covar);
                InitMdl.lnVar[j][k] = std::log(InitMdl.Var[j][k]);
            }
    int rcs = 0;
    return Train(SetVectors, std::move(InitMdl), rcs, reg_covar, threads);
}

TEmStatistics TGaussianMixture::EMStatistics(const TMatrix& SeqCoff, const RModelStage& rms) {
    RequireScorable("EMStatistics", SeqCoff, rms);
    const std::size_t d = SeqCoff.Empty() ? (rms.Cls > 0 ? rms.Mean[0].size() : 0) : SeqCoff.Dim();
    TEmPass pass;
    pass.Run(SeqCoff, rms, d, kovenda_parallel::ThreadsPerCall());
    TEmStatistics out;
    pass.Export(d, true, out);
    return out;
}
