// The opt-in parallel mode: how many threads a call may use, and a pool of worker threads that run
// the independent tasks of one pass.
//
// Work is only ever split where the result does not depend on the split: each task writes its own
// outputs, and every sum is still taken in its sequential order by one thread. So a call gives the
// same bits under any number of threads.
#pragma once

#include <functional>

namespace kovenda_parallel {

// The setting: 1 (the default) runs every call on the calling thread alone, as before; 0 means
// every core the process may run on (its CPU affinity); n >= 2 means n threads. Throws
// std::invalid_argument for a negative n.
void SetNumThreads(int n);
int NumThreads();

// The threads a call started now may use: the setting, with 0 resolved to the cores available.
int ThreadsPerCall();

// The cores the process may run on.
int AvailableCores();

// Runs fn(task, slot) once for every task in [0, tasks), on the calling thread and on at most
// threads - 1 workers of the pool; slot < threads tells the thread's place in this run (0 for the
// calling thread), for scratch space of its own. With threads 1, or a single task, everything runs
// on the calling thread in task order.
//
// Between its tasks the calling thread asks whether to stop (kovenda_stop::Poll). An exception from
// any task, or from that question, makes the other threads take no new task; Run returns once none
// of them runs any more, and rethrows the first exception.
void Run(int threads, int tasks, const std::function<void(int task, int slot)>& fn);

}  // namespace kovenda_parallel
