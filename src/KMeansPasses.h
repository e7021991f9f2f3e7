// How a pass over the blocks of rows runs on threads.
//
// A pass assigns every block (Assign(b, slot): independent of the other blocks, `slot` the thread's
// scratch) and carries it (Carry(b): the blocks in row order, each after its Assign). Guarantee:
// every block is assigned once and carried once, in row order, whatever the number of threads, so the
// bits do not depend on it. The calling thread polls for a stop every kPollRows rows.
#pragma once

#include <cstddef>
#include <functional>

namespace kovenda_kmeans {

using TAssignBlock = std::function<void(std::size_t block, int slot)>;
using TCarryBlock = std::function<void(std::size_t block)>;

// On the calling thread: each block assigned, then carried while its rows are in cache.
void PassInOrder(std::size_t blocks, const TAssignBlock& assign, const TCarryBlock& carry);
// Blocks assigned side by side by whichever thread takes them next; the lead (task 0) carries them
// in row order as they are done, and assigns blocks itself while the next one is not done.
void PassPipelined(int threads, std::size_t blocks, const TAssignBlock& assign, const TCarryBlock& carry);
// Blocks assigned side by side, in tasks of one to eight blocks (at least four tasks a thread when
// there are blocks enough); then carried in order on the calling thread.
void PassSideBySide(int threads, std::size_t blocks, const TAssignBlock& assign, const TCarryBlock& carry);

}  // namespace kovenda_kmeans
