// The thread pool of the parallel mode: every task runs exactly once on a slot below the thread count,
// errors and stops reach the caller, and several callers share the pool at once. Run under
// ThreadSanitizer by scripts/robust.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Parallel.h"
#include "Stop.h"

namespace {

namespace par = kovenda_parallel;

// Runs `tasks` tasks on `threads` threads; returns how often each task ran, and checks the slots.
std::vector<int> RunCounts(int threads, int tasks) {
    std::vector<std::atomic<int>> runs(tasks);
    std::atomic<int> badSlot{0};
    par::Run(threads, tasks, [&](int task, int slot) {
        runs[task].fetch_add(1);
        if (slot < 0 || slot >= threads) badSlot.fetch_add(1);
    });
    EXPECT_EQ(badSlot.load(), 0);
    std::vector<int> out;
    for (auto& r : runs) out.push_back(r.load());
    return out;
}

TEST(Pool, EveryTaskRunsOnceOnASlotBelowTheThreadCount) {
    for (int threads : {1, 2, 3, 8})
        for (int tasks : {0, 1, 2, 7, 1000}) EXPECT_EQ(RunCounts(threads, tasks), std::vector<int>(tasks, 1));
}

TEST(Pool, OneThreadRunsTheTasksInOrderOnTheCaller) {
    std::vector<int> order;
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    par::Run(1, 5, [&](int task, int) {
        order.push_back(task);
        elsewhere |= std::this_thread::get_id() != caller;
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(elsewhere);
}

// Per-slot scratch written without locks: slots of one run are never shared by two threads at once.
TEST(Pool, SlotsAreNotSharedWithinARun) {
    const int threads = 4;
    std::vector<std::atomic<int>> busy(threads);
    std::atomic<int> clashes{0};
    par::Run(threads, 2000, [&](int, int slot) {
        if (busy[slot].fetch_add(1) != 0) clashes.fetch_add(1);
        std::this_thread::yield();
        busy[slot].fetch_sub(1);
    });
    EXPECT_EQ(clashes.load(), 0);
}

TEST(Pool, TheFirstErrorReachesTheCallerAndLaterTasksAreSkipped) {
    for (int threads : {1, 3}) {
        std::atomic<int> ran{0};
        EXPECT_THROW(par::Run(threads, 10000,
                              [&](int task, int) {
                                  ran.fetch_add(1);
                                  if (task == 10) throw std::runtime_error("task 10");
                                  std::this_thread::sleep_for(std::chrono::microseconds(20));
                              }),
                     std::runtime_error);
        EXPECT_LT(ran.load(), 5000) << threads << " threads";
    }
    // The pool still works afterwards.
    EXPECT_EQ(RunCounts(3, 50), std::vector<int>(50, 1));
}

// Two tasks fail on two threads, the second only once the first has thrown: the caller gets the
// first exception, not the later one.
TEST(Pool, OfTwoErrorsTheFirstReachesTheCaller) {
    std::atomic<int> started{0};
    std::atomic<bool> firstThrown{false};
    try {
        par::Run(2, 2, [&](int, int) {
            if (started.fetch_add(1) == 0) {
                while (started.load() < 2) std::this_thread::yield();  // both tasks run at once
                firstThrown = true;
                throw std::runtime_error("first");
            }
            while (!firstThrown.load()) std::this_thread::yield();
            // Generous: the first error is recorded a few instructions after its throw.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            throw std::runtime_error("second");
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
}

std::atomic<int> g_polls{0};
bool StopAfterTenPolls() { return g_polls.fetch_add(1) >= 10; }

TEST(Pool, AStopBetweenTasksReachesTheCaller) {
    for (int threads : {1, 3}) {
        g_polls = 0;
        kovenda_stop::SetCheck(StopAfterTenPolls);
        std::atomic<int> ran{0};
        // Tasks of some length: the calling thread, which asks, gets many turns before the end.
        EXPECT_THROW(par::Run(threads, 10000,
                              [&](int, int) {
                                  ran.fetch_add(1);
                                  std::this_thread::sleep_for(std::chrono::microseconds(50));
                              }),
                     kovenda_stop::TStopped);
        kovenda_stop::SetCheck(nullptr);
        EXPECT_LT(ran.load(), 1000) << threads << " threads";
    }
}

TEST(Pool, CallersOnSeveralThreadsShareThePool) {
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 6; ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) {
                std::vector<long> out(300, 0);
                par::Run(2 + c % 3, 300, [&](int task, int) { out[task] = static_cast<long>(task) * (c + 1); });
                for (int t = 0; t < 300; ++t)
                    if (out[t] != static_cast<long>(t) * (c + 1)) wrong.fetch_add(1);
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// In the child of a fork only the forking thread exists: its pool must start workers anew, even when
// another thread of the parent was inside a run at the fork. The child's run must end (no hang).
bool ChildRunsAfterFork(bool busyParent) {
    EXPECT_EQ(RunCounts(3, 500), std::vector<int>(500, 1));  // the parent's workers exist
    std::atomic<bool> stop{false};
    std::thread busy;
    if (busyParent)
        busy = std::thread([&] {
            while (!stop) RunCounts(3, 200);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t pid = fork();
    if (pid == 0) _exit(RunCounts(3, 500) == std::vector<int>(500, 1) ? 0 : 3);
    stop = true;
    if (busy.joinable()) busy.join();
    int status = 0;
    for (int waited = 0; waited < 12000; ++waited) {  // up to 120 s
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child hung";
    return false;
}

TEST(Pool, AForkedChildRunsTasks) {
    EXPECT_TRUE(ChildRunsAfterFork(false));
#ifdef __SANITIZE_ADDRESS__
    // GCC 12's AddressSanitizer runtime does not take its allocator's locks around fork: a child
    // forked while another thread allocates can wait forever on a lock copied in the held state.
    GTEST_SKIP() << "forks of a busy parent run in the plain build only";
#endif
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(ChildRunsAfterFork(true)) << "fork " << i << " with a busy parent";
}

TEST(Setting, ZeroResolvesToTheAvailableCoresAndNegativeIsRefused) {
    const int before = kovenda_parallel::NumThreads();
    kovenda_parallel::SetNumThreads(0);
    EXPECT_EQ(kovenda_parallel::ThreadsPerCall(), kovenda_parallel::AvailableCores());
    kovenda_parallel::SetNumThreads(5);
    EXPECT_EQ(kovenda_parallel::ThreadsPerCall(), 5);
    EXPECT_THROW(kovenda_parallel::SetNumThreads(-1), std::invalid_argument);
    EXPECT_EQ(kovenda_parallel::NumThreads(), 5);
    kovenda_parallel::SetNumThreads(before);
}

}  // namespace
