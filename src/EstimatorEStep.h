// The scikit-learn estimators' own E-step: a double-precision pass of its own, separate from the E-step
// of EM_Alg, Likelihood and EM_FromModel (TGaussianMixture), whose bits it leaves alone.
//
// The model is prepared once per pass: per component the constant c_j = ln w_j - sum_k ln sigma_jk and
// the half precisions h_jk = 0.5 / (sigma_jk * sigma_jk), so the row loop holds no division. Each row's
// log-sum-exp over the components is taken in double precision with this file's exp and log. The
// order of every operation is fixed and does not depend on the thread count or the instruction set:
//
//  - score s_j = c_j - q_j, q_j = sum over k in order of ((x_k - mu_jk) * (x_k - mu_jk)) * h_jk, each
//    term added by a fused multiply-add (rounded once: fma(t * t, h_jk, q));
//  - components are taken in groups of 8 (padded with s = -inf): m = the maximum of the scores, as the
//    running maximum of each of the 8 positions over the groups, then ((p0, p1), (p2, p3)),
//    ((p4, p5), (p6, p7)) pairwise (Max(a, b) = b > a ? b : a);
//  - e_j = Exp(s_j - m); the total T likewise: each position's sum over the groups in order, then
//    ((t0 + t1) + (t2 + t3)) + ((t4 + t5) + (t6 + t7));
//  - the row's log-likelihood L = m + Log(T), its posteriors g_j = e_j * (1 / T);
//  - the statistics add rows in row order within blocks of BlockRows rows, each from 0, and the blocks'
//    sums in block order, from 0; g_j x_k and g_j (x_k * x_k) are added by fused multiply-adds.
//
// Log-likelihoods leave out the constant -(d/2) ln(2 pi), as Likelihood does.
#pragma once

#include <cstddef>
#include <vector>

#include "LindeBuzoGray.h"
#include "Matrix.h"

namespace kovenda_estimator_estep {

const int BlockRows = 256;  // rows whose sums one task adds before they join the totals

// The sums of the E-step over all rows: Weight[j] = sum of g_j, Sum[j * Dim + k] = sum of g_j x_k,
// Square[j * Dim + k] = sum of g_j (x_k * x_k), LogSum = sum of the rows' L.
struct TEstimatorStatistics {
    int Cls = 0;
    std::size_t Dim = 0;
    std::vector<double> Weight, Sum, Square;
    double LogSum = 0.0;
};

// Each row's L, and its posteriors at Posterior[i * Cls + j].
struct TEstimatorScores {
    int Cls = 0;
    std::vector<double> LogLikelihood, Posterior;
};

// Plain: the same pass as plain scalar loops on the calling thread, which the tests compare the vector
// code with (it must give the same bits).
struct TEStepOptions {
    bool Plain = false;
};

// The pass over the rows of X under rms on `threads` threads (at least 1). The model must hold Cls
// entries in lnGaussPrb and Cls rows of at least d values in Mean, Var and lnVar, the rows of X at
// least d values each, d the length of row 0 (or, with no rows, of Mean[0]): otherwise
// std::invalid_argument (std::length_error for a negative Cls).
TEstimatorStatistics EstimatorStatistics(const TMatrix& X, const RModelStage& rms, int threads,
                                         TEStepOptions options = {});
TEstimatorScores EstimatorScores(const TMatrix& X, const RModelStage& rms, int threads, TEStepOptions options = {});
// The rows' L alone (EstimatorScores' LogLikelihood, the same bits), without the posteriors.
std::vector<double> EstimatorLogLikelihoods(const TMatrix& X, const RModelStage& rms, int threads,
                                            TEStepOptions options = {});

// The exp and log of the pass, lane by lane the same on every instruction set, within 1 ulp of the
// C library's (the tests hold them to it). Exp is exact at 0 and gives 0 below -746 and +inf above
// 710; Log gives -inf at 0 and NaN below it. Both propagate NaN.
void ExpOf(const double* x, double* out, std::size_t n, TEStepOptions options = {});
void LogOf(const double* x, double* out, std::size_t n, TEStepOptions options = {});

}  // namespace kovenda_estimator_estep
