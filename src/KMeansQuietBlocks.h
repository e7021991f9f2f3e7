// Blocks of rows that a step may leave unread, and the epochs that tell how far the centroids moved
// while a block stayed so.
//
// An epoch is a run of steps with the same centroid indices (no cluster dropped, bounds trusted). It
// keeps, for every step t of it, an upper bound on how far each centroid moved since the epoch began
// and one on the sum of the largest movement of every step. A block's summary is the gap of its rows'
// bound tests when it was last read (BlockGap) and the epoch's step it was read at. Guarantee: a block
// marked quiet holds no row that can change cluster in this step; a block read again after quiet
// steps can bring its rows' bounds up to date from Drift and Since.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "KMeansBounds.h"

namespace kovenda_kmeans {

class TEpoch {
public:
    bool On = false;      // this step goes on with the last step's epoch
    bool Reread = false;  // the next pass reads every row (the blocks' summaries are stale)
    int Top = 0;          // the epoch's last step (this step's, in an epoch)

    // A new epoch from this step's K centroids.
    void Begin(int K);
    // This step goes on with the epoch when `goesOn` (and the epoch is not full): its movements
    // (move[j] for every centroid and the placeholder, moveMax the largest) are added. Returns On.
    bool Next(bool goesOn, const std::vector<double>& move, double moveMax);
    // The epoch's last step before this one: the step a block read in the last step was read at.
    int LastStep() const { return On ? Top - 1 : Top; }
    // Upper bounds since the epoch's step t0: on the summed largest movements, and on how far the
    // centroid o (an index of the epoch's; -1 or the placeholder: infinite) moved.
    double Since(int t0) const { return Up(driftMax_[Top] - driftMax_[t0]); }
    double Drift(int o, int t0) const {
        return o >= 0 && o + 1 < width_ ? Up(drift_[Top * width_ + o] - drift_[t0 * width_ + o])
                                        : std::numeric_limits<double>::infinity();
    }

private:
    int width_ = 0;  // values per step in drift_: the epoch's centroids and the placeholder
    std::vector<double> drift_, driftMax_;
};

class TBlockSummaries {
public:
    std::vector<double> Gap;   // per block: its gap when last read
    std::vector<int> ReadAt;   // per block: the epoch's step that last read it
    std::vector<char> Quiet;   // per block: left unread in this step

    void Resize(std::size_t blocks) {
        Gap.resize(blocks);
        ReadAt.resize(blocks);
    }
    // Marks the blocks whose rows cannot change cluster in this step, `factor` the bound test's
    // (testLo + testHi); returns the number of the others. Every block is read outside an epoch.
    std::size_t MarkQuiet(std::size_t blocks, const TEpoch& epoch, double factor);
    // Block b was read in this step; its rows' bounds give `gap`.
    void Summarise(std::size_t b, double gap, const TEpoch& epoch) {
        Gap[b] = gap;
        ReadAt[b] = epoch.On ? epoch.Top : 0;
    }
};

}  // namespace kovenda_kmeans
