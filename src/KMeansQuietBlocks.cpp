#include "KMeansQuietBlocks.h"

namespace kovenda_kmeans {

namespace {
const int kMaxEpoch = 4096;  // steps an epoch keeps drift bounds for
}  // namespace

void TEpoch::Begin(int K) {
    Reread = false;
    Top = 0;
    width_ = K + 1;
    drift_.assign(width_, 0.0);
    driftMax_.assign(1, 0.0);
}

bool TEpoch::Next(bool goesOn, const std::vector<double>& move, double moveMax) {
    On = goesOn && !Reread && Top < kMaxEpoch;
    if (!On) return false;
    ++Top;
    drift_.resize((Top + 1) * width_);
    for (int j = 0; j < width_; ++j) drift_[Top * width_ + j] = Up(drift_[(Top - 1) * width_ + j] + move[j]);
    driftMax_.push_back(Up(driftMax_[Top - 1] + moveMax));
    return true;
}

std::size_t TBlockSummaries::MarkQuiet(std::size_t blocks, const TEpoch& epoch, double factor) {
    Quiet.assign(blocks, 0);
    if (!epoch.On) return blocks;
    std::size_t read = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        // Every row's own centroid moved by at most the summed largest movements, and every other
        // one came at most as much nearer: the margin shrank by twice that at most.
        const double drift = Up(epoch.Since(ReadAt[b]) * factor);
        Quiet[b] = drift < Gap[b];
        read += !Quiet[b];
    }
    return read;
}

}  // namespace kovenda_kmeans
