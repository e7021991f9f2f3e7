// Gaussian mixture with diagonal covariances, trained by EM from the quantiser's codebook.
#pragma once

#include <memory>
#include <vector>

#include "LindeBuzoGray.h"

const double LSMALL = -0.5E10;     // start of every log-domain sum; below it LAdd floors
const double EM_THRESH = 0.0001;   // EM goes on while the likelihood improves by more than this

class TGaussianMixture {
    friend struct TGaussianMixtureAccess;  // the tests' window on the private steps

    std::unique_ptr<TLindeBuzoGray> lbg;

    double LAdd(double x, double y);
    double PrbState(const TMatrix& SeqCoff, const RModelStage& rms, std::vector<double>& LcPrb, int _time);
    void PstPrbState(const TMatrix& SeqCoff, const RModelStage& rms, std::vector<double>& LcPrb, int _time);
    // The EM iterations of EM_Alg from the initial model `rms`; `rcs` receives how many ran.
    RModelStage Train(const TMatrix& SetVectors, RModelStage rms, int& rcs);

public:
    TGaussianMixture();
    ~TGaussianMixture();

    RModelStage EM_Alg(const TMatrix& SetVectors, int NCls);
    double Likelihood(const TMatrix& SeqCoff, const RModelStage& rms);
};
