// The pool of the parallel mode: every task runs once, each thread in a slot of its own, a failure
// stops the run and comes out of it after every thread has left, several callers share the pool,
// and a forked child gets a working pool.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Parallel.h"
#include "Stop.h"

namespace {

using kovenda_parallel::Run;

// Runs `tasks` tasks on `threads` threads; checks each ran once and no slot was used by two
// threads at the same time.
::testing::AssertionResult EachTaskOnce(int threads, int tasks) {
    std::vector<std::atomic<int>> runs(tasks);
    std::vector<std::atomic<int>> busy(threads);
    std::atomic<bool> shared{false}, outOfRange{false};
    Run(threads, tasks, [&](int task, int slot) {
        if (slot < 0 || slot >= threads) {
            outOfRange = true;
            return;
        }
        if (busy[slot]++ != 0) shared = true;
        ++runs[task];
        std::this_thread::yield();
        --busy[slot];
    });
    for (int t = 0; t < tasks; ++t)
        if (runs[t] != 1) return ::testing::AssertionFailure() << "task " << t << " ran " << runs[t] << " times";
    if (outOfRange) return ::testing::AssertionFailure() << "a slot out of [0, threads)";
    if (shared) return ::testing::AssertionFailure() << "two threads in one slot";
    return ::testing::AssertionSuccess();
}

TEST(Pool, EveryTaskRunsOnceInASlotOfItsOwn) {
    const struct {
        int threads, tasks;
    } cases[] = {{1, 5}, {2, 1}, {2, 2}, {2, 1000}, {3, 7}, {8, 3}, {8, 500}};
    for (const auto& c : cases) EXPECT_TRUE(EachTaskOnce(c.threads, c.tasks)) << c.threads << " threads, " << c.tasks;
    EXPECT_TRUE(EachTaskOnce(2, 0));
}

// A task that throws: the exception comes out of Run, no thread is still in a task then, and the
// tasks not started are not started.
TEST(Pool, AFailureStopsTheRunAndComesOut) {
    for (int threads : {1, 2, 4}) {
        std::atomic<int> inside{0}, started{0};
        std::atomic<bool> late{false};
        bool caught = false;
        try {
            kovenda_parallel::Run(threads, 10000, [&](int task, int) {
                ++inside;
                ++started;
                if (task == 20) {
                    --inside;
                    throw std::runtime_error("task 20");
                }
                std::this_thread::yield();
                --inside;
            });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "task 20";
            late = inside != 0;
        }
        EXPECT_TRUE(caught) << threads << " threads";
        EXPECT_FALSE(late) << threads << " threads";
        EXPECT_LT(started, 10000) << threads << " threads";
    }
}

// The check between the calling thread's tasks stops the run.
TEST(Pool, TheStopCheckEndsTheRun) {
    static std::atomic<int> asked{0};
    asked = 0;
    kovenda_stop::SetCheck([] { return ++asked > 3; });
    std::atomic<int> ran{0};
    const auto task = [&](int, int) {
        ++ran;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    };
    EXPECT_THROW(kovenda_parallel::Run(2, 10000, task), kovenda_stop::TStopped);
    kovenda_stop::SetCheck(nullptr);
    EXPECT_LT(ran, 10000);
}

// Callers on several threads at once: each run still gets every task once.
TEST(Pool, ConcurrentCallersShareThePool) {
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int c = 0; c < 6; ++c)
        callers.emplace_back([&, c] {
            for (int rep = 0; rep < 50; ++rep)
                if (!EachTaskOnce(2 + c % 3, 37 + rep)) ++failures;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures, 0);
}

// fork() while the pool's workers exist: the child's first run works (and does not hang: an alarm
// ends a child that would).
TEST(Pool, AForkedChildRunsInParallel) {
    ASSERT_TRUE(EachTaskOnce(3, 100));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        _exit(EachTaskOnce(3, 1000) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(EachTaskOnce(3, 100));
}

TEST(Pool, TheSetting) {
    EXPECT_EQ(kovenda_parallel::NumThreads(), 1);
    kovenda_parallel::SetNumThreads(0);
    EXPECT_EQ(kovenda_parallel::ThreadsPerCall(), kovenda_parallel::AvailableCores());
    kovenda_parallel::SetNumThreads(5);
    EXPECT_EQ(kovenda_parallel::ThreadsPerCall(), 5);
    EXPECT_THROW(kovenda_parallel::SetNumThreads(-1), std::invalid_argument);
    EXPECT_EQ(kovenda_parallel::NumThreads(), 5);
    kovenda_parallel::SetNumThreads(1);
}

}  // namespace
