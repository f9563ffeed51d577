#include "worker_pool.h"

#include "interrupt.h"
#include "errors.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <new>
#include <system_error>

namespace quorvane::cli {

void Ticket::defer(std::packaged_task<void()> job)
{
    jobs_.push_back(job.get_future());
    deferred_.push_back(std::move(job));
}

bool Ticket::ready() const
{
    if (!deferred_.empty()) return deferred_.size() == jobs_.size();
    for (const std::future<void> &f : jobs_)
        if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    return true;
}

void Ticket::wait()
{
    std::vector<std::packaged_task<void()>> deferred;
    deferred.swap(deferred_);
    for (std::packaged_task<void()> &job : deferred) job();
    // Every job is waited for before any error is passed on, so no job
    // still runs on the data when the caller unwinds.
    for (std::future<void> &f : jobs_) f.wait();
    std::vector<std::future<void>> jobs;
    jobs.swap(jobs_);
    for (std::future<void> &f : jobs) f.get();
}

WorkerPool::WorkerPool(int workers)
{
    // The workers start with the termination signals held and never take
    // them, so the handler runs on the main thread, where commit_outputs
    // holds them off while the outputs take their names.
    SignalsHeld held;
    try {
        workers_.reserve(static_cast<size_t>(workers > 0 ? workers : 0));
        for (int i = 0; i < workers; ++i) {
            workers_.emplace_back([this] { work(); });
            pthread_setname_np(workers_.back().native_handle(), "quorvane-work");  // for top -H, perf
        }
    } catch (const std::system_error &e) {
        // The threads started so far are joined before the error leaves:
        // a joinable thread destroyed would end the process.
        stop_workers();
        throw Error(kExitInternal, "cannot start worker threads (" + std::to_string(workers_.size()) + " of " +
                                       std::to_string(workers) + " started): " + e.what());
    } catch (const std::bad_alloc &) {
        stop_workers();
        throw;
    }
}

void WorkerPool::stop_workers()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        urgent_.clear();
        normal_.clear();
    }
    cv_.notify_all();
    for (std::thread &t : workers_)
        if (t.joinable()) t.join();
}

WorkerPool::~WorkerPool() { stop_workers(); }

void WorkerPool::run(std::function<void()> job, Ticket &t, Priority p)
{
    std::packaged_task<void()> task(std::move(job));
    if (workers_.empty()) {
        t.defer(std::move(task));
        return;
    }
    t.add(task.get_future());
    {
        std::lock_guard<std::mutex> lock(mu_);
        (p == kUrgent ? urgent_ : normal_).push_back(std::move(task));
    }
    cv_.notify_one();
}

void WorkerPool::work()
{
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return stop_ || !urgent_.empty() || !normal_.empty(); });
            if (stop_) return;
            std::deque<std::packaged_task<void()>> &q = urgent_.empty() ? normal_ : urgent_;
            task = std::move(q.front());
            q.pop_front();
        }
        task();
    }
}

int available_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

}  // namespace quorvane::cli

namespace quorvane::cli {

int workers_for(int threads)
{
    const int n = threads > 0 ? threads : available_cores();
    return n > 1 ? n : 0;
}

}  // namespace quorvane::cli
