// Gaussian mixture with diagonal covariances, trained by EM from the quantiser's codebook.
#pragma once

#include <memory>
#include <vector>

#include "LindeBuzoGray.h"

const double LSMALL = -0.5E10;     // start of every log-domain sum; below it LAdd floors
const double EM_THRESH = 0.0001;   // EM goes on while the likelihood improves by more than this

// E-step statistics of a block of rows under a mixture of Cls components in Dim dimensions: every
// sum runs over the rows in row order. Blocks' statistics add up to those of their rows together (up
// to the order of the additions), which is how a training spread over blocks combines them.
struct TEmStatistics {
    int Cls = 0;
    std::size_t Dim = 0;
    std::vector<double> Weight;  // [j]: sum of the posteriors of component j
    std::vector<double> Sum;     // [j * Dim + k]: sum of x_k times the posterior of j
    std::vector<double> Square;  // [j * Dim + k]: sum of (x_k * x_k) times the posterior of j
    double LogSum = 0.0;         // the sum of the rows' log-likelihoods (as RowLikelihoods gives them)
    double Fold = LSMALL;        // the block's Likelihood: LSMALL log-added with every row's total
};

class TGaussianMixture {
    friend struct TGaussianMixtureAccess;  // the tests' window on the private steps

    std::unique_ptr<TLindeBuzoGray> lbg;

    double LAdd(double x, double y);
    // Completes the one-cluster codebook of LindeBuzoGray_N (a bare mean) with its spreads and weight.
    void CompleteBareMean(const TMatrix& X, RModelStage& m);
    // The EM iterations of EM_Alg from the initial model `rms` on `threads` threads (the calling
    // operation's count); `rcs` receives how many ran. `reg_covar` is added to every variance the
    // M-step estimates (0 for EM_Alg: nothing is added).
    RModelStage Train(const TMatrix& SetVectors, RModelStage rms, int& rcs, double reg_covar, int threads);

public:
    TGaussianMixture();
    ~TGaussianMixture();

    RModelStage EM_Alg(const TMatrix& SetVectors, int NCls);
    double Likelihood(const TMatrix& SeqCoff, const RModelStage& rms);

    // Additions beyond the original two operations.
    // Each row's log-likelihood: entry t equals Likelihood of the one-row matrix holding row t.
    std::vector<double> RowLikelihoods(const TMatrix& SeqCoff, const RModelStage& rms);
    // Each row's component scores: [t][j] = ln w_j - sum_k (((x_tk - mu_jk) / sigma_jk)^2 / 2 + lnVar_jk).
    std::vector<std::vector<double>> RowComponentScores(const TMatrix& SeqCoff, const RModelStage& rms);
    // EM training from the given starting model. With reg_covar above 0, it is added to the variance of
    // every starting spread and of every spread each M-step estimates; with 0 the training is EM_Alg's
    // own, so EM_FromModel(X, LindeBuzoGray_N(X, n), 0) gives EM_Alg(X, n).
    RModelStage EM_FromModel(const TMatrix& SetVectors, RModelStage InitMdl, double reg_covar);
    // The E-step statistics of the rows of SeqCoff under rms (the same bits under any thread count).
    // Empty data give zero sums in the model's dimension.
    TEmStatistics EMStatistics(const TMatrix& SeqCoff, const RModelStage& rms);
    // The M-step from statistics summed over `rows` rows. Without keepAll it is EM_Alg's: reg_covar is
    // added to each variance and a component with any spread at or below 1e-7 (or NaN) is removed.
    // With keepAll no component is removed: each weight total first gets 10 machine epsilons (so an
    // empty component stays finite, as scikit-learn does) and each variance is clamped at 0 before
    // reg_covar is added.
    static RModelStage EMFromStatistics(const TEmStatistics& s, std::size_t rows, double reg_covar, bool keepAll);
};
