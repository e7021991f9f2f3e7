#include "Parallel.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "Stop.h"

namespace kovenda_parallel {

namespace {

std::atomic<int> g_setting{1};

// One run of Run: its tasks are taken one at a time by whichever thread is free.
struct TJob {
    const std::function<void(int, int)>* Fn = nullptr;
    int Tasks = 0;
    int MaxHelpers = 0;     // workers that may join: threads - 1
    int Helpers = 0;        // workers that joined (under the pool's lock)
    int Running = 0;        // workers still in it (under the pool's lock)
    std::atomic<int> Next{0};
    std::atomic<bool> Failed{false};
    std::exception_ptr Error;  // the first exception (under the pool's lock)

    // Takes tasks until none is left or one failed.
    void Work(int slot, std::mutex& lock) {
        for (;;) {
            if (Failed.load(std::memory_order_relaxed)) return;
            const int t = Next.fetch_add(1);
            if (t >= Tasks) return;
            try {
                (*Fn)(t, slot);
            } catch (...) {
                Fail(std::current_exception(), lock);
                return;
            }
        }
    }
    void Fail(std::exception_ptr e, std::mutex& lock) {
        std::lock_guard<std::mutex> hold(lock);
        if (!Error) Error = e;
        Failed = true;
    }
};

// Workers are started on first use, as many as the widest run has asked for, and then reused; they
// wait for jobs and never end. The pool is never destroyed: at exit a worker may still be waiting,
// and a thread object destroyed while its thread runs would end the process.
class TPool {
public:
    void Run(int threads, int tasks, const std::function<void(int, int)>& fn) {
        TJob job;
        job.Fn = &fn;
        job.Tasks = tasks;
        job.MaxHelpers = threads - 1;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Workers are few (the largest thread count asked for); starting one is rare.
            while (workers_ < job.MaxHelpers) {
                std::thread(&TPool::Worker, this).detach();
                ++workers_;
            }
            jobs_.push_back(&job);
        }
        wake_.notify_all();
        // The calling thread works too, and asks between its tasks whether to stop.
        for (;;) {
            try {
                kovenda_stop::Poll();
            } catch (...) {
                job.Fail(std::current_exception(), lock_);
                break;
            }
            if (job.Failed.load(std::memory_order_relaxed)) break;
            const int t = job.Next.fetch_add(1);
            if (t >= tasks) break;
            try {
                fn(t, 0);
            } catch (...) {
                job.Fail(std::current_exception(), lock_);
                break;
            }
        }
        std::unique_lock<std::mutex> hold(lock_);
        jobs_.remove(&job);  // no worker joins from now on
        done_.wait(hold, [&] { return job.Running == 0; });
        if (job.Error) std::rethrow_exception(job.Error);
    }

    // fork() copies only the thread that called it: the child's pool has no workers, and its lock
    // may have been held by one. Around fork the lock is taken, so the child's copy is consistent.
    void BeforeFork() { lock_.lock(); }
    void AfterForkInParent() { lock_.unlock(); }
    void AfterForkInChild() {
        // The child's only thread is the one that forked. No worker exists in it, and the jobs
        // listed belonged to the parent's other threads. The lock and the condition variables are
        // made anew: the copies may still count waiters that do not exist in the child.
        new (&lock_) std::mutex;
        new (&wake_) std::condition_variable;
        new (&done_) std::condition_variable;
        workers_ = 0;
        jobs_.clear();
    }

private:
    void Worker() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            TJob* job = nullptr;
            wake_.wait(hold, [&] {
                job = Open();
                return job != nullptr;
            });
            const int slot = ++job->Helpers;
            ++job->Running;
            hold.unlock();
            job->Work(slot, lock_);
            hold.lock();
            if (--job->Running == 0) done_.notify_all();
        }
    }

    // The oldest job a worker may still join (under the lock).
    TJob* Open() {
        for (TJob* job : jobs_)
            if (job->Helpers < job->MaxHelpers && job->Next.load() < job->Tasks && !job->Failed) return job;
        return nullptr;
    }

    std::mutex lock_;
    std::condition_variable wake_, done_;
    std::list<TJob*> jobs_;
    int workers_ = 0;
};

TPool& Pool() {
    static TPool* pool = [] {
        TPool* p = new TPool;
        pthread_atfork([] { Pool().BeforeFork(); }, [] { Pool().AfterForkInParent(); },
                       [] { Pool().AfterForkInChild(); });
        return p;
    }();
    return *pool;
}

}  // namespace

void SetNumThreads(int n) {
    if (n < 0) throw std::invalid_argument("the number of threads must be at least 0, got " + std::to_string(n));
    g_setting = n;
}

int NumThreads() { return g_setting; }

int AvailableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

int ThreadsPerCall() {
    const int n = g_setting;
    return n == 0 ? AvailableCores() : n;
}

void Run(int threads, int tasks, const std::function<void(int, int)>& fn) {
    if (tasks <= 0) return;
    if (threads <= 1 || tasks == 1) {
        for (int t = 0; t < tasks; ++t) {
            kovenda_stop::Poll();
            fn(t, 0);
        }
        return;
    }
    Pool().Run(threads < tasks ? threads : tasks, tasks, fn);
}

}  // namespace kovenda_parallel
