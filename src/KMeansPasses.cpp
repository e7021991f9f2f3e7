/*
 * Drives the two callbacks of a pass over the blocks in one of three schedules. Assign may run in
 * any order and on any thread, while carry runs from block 0 upwards and after its block's assign,
 * since it may build on what earlier carries left. The schedules differ in when a block is
 * carried: at once, as soon as it is done, or after all are assigned.
 */
#include "KMeansPasses.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "KMeansRefinement.h"
#include "Parallel.h"
#include "Stop.h"

namespace kovenda_kmeans {

namespace {
const std::size_t kPollBlocks = kPollRows / kRowBlock;
}

void PassInOrder(std::size_t blocks, const TAssignBlock& assign, const TCarryBlock& carry) {
    for (std::size_t b = 0; b < blocks; ++b) {
        if (b % kPollBlocks == 0) kovenda_stop::Poll();
        assign(b, 0);
        carry(b);
    }
}

void PassPipelined(int threads, std::size_t blocks, const TAssignBlock& assign, const TCarryBlock& carry) {
    std::vector<char> done(blocks, 0);  // per block: assigned (set with release, read with acquire)
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto assignNext = [&](int slot) {
        // Relaxed order is enough to hand out each index once; the block's results are published
        // by its done flag.
        const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= blocks) return false;
        assign(b, slot);
        __atomic_store_n(&done[b], 1, __ATOMIC_RELEASE);
        return true;
    };
    kovenda_parallel::Run(threads, threads, [&](int task, int slot) {
        if (task != 0) {
            try {
                while (!failed.load(std::memory_order_relaxed) && assignNext(slot))
                    if (slot == 0) kovenda_stop::Poll();
            } catch (...) {
                // A block whose assign threw never gets its flag, so without this the lead would
                // wait for it forever.
                failed = true;
                throw;
            }
            return;
        }
        try {
            for (std::size_t b = 0; b < blocks; ++b) {
                if (slot == 0 && b % kPollBlocks == 0) kovenda_stop::Poll();
                // The acquire makes all that assign wrote for block b visible to carry, whichever
                // thread ran it.
                while (!__atomic_load_n(&done[b], __ATOMIC_ACQUIRE)) {
                    if (failed.load(std::memory_order_relaxed)) return;
                    if (!assignNext(slot)) std::this_thread::yield();
                }
                carry(b);
            }
        } catch (...) {
            failed = true;
            throw;
        }
    });
}

void PassSideBySide(int threads, std::size_t blocks, const TAssignBlock& assign, const TCarryBlock& carry) {
    // With 100 blocks on 4 threads, 100 / 16 gives 6 a task, so 17 tasks, the last with 4 blocks.
    const std::size_t perTask = std::max<std::size_t>(1, std::min<std::size_t>(8, blocks / (4 * threads)));
    const int tasks = static_cast<int>((blocks + perTask - 1) / perTask);
    kovenda_parallel::Run(threads, tasks, [&](int task, int slot) {
        const std::size_t end = std::min(blocks, (task + 1) * perTask);
        for (std::size_t b = task * perTask; b < end; ++b) assign(b, slot);
    });
    for (std::size_t b = 0; b < blocks; ++b) carry(b);
}

}  // namespace kovenda_kmeans
