// Worker threads for the parallel stages of `quorvane process`
// (navigation, chunk compression).  A job's exception reaches the thread
// that waits for it, unchanged, so an error in a worker ends the program
// with the same message and status as on the main thread.
#ifndef QUORVANE_PIPELINE_WORKER_POOL_H
#define QUORVANE_PIPELINE_WORKER_POOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::cli {

// Jobs waited for: wait() rethrows the first job's exception.  Jobs of a
// pool without workers are kept here and run by wait(), on its thread.
class Ticket {
public:
    void add(std::future<void> f) { jobs_.push_back(std::move(f)); }
    void defer(std::packaged_task<void()> job);
    // True when wait() would not wait for another thread: every job done,
    // or deferred to wait() itself.
    bool ready() const;
    void wait();

private:
    std::vector<std::packaged_task<void()>> deferred_;
    std::vector<std::future<void>> jobs_;
};

class WorkerPool {
public:
    // `workers` threads; with none, each job runs on the thread that
    // waits for its ticket (the serial program).  Throws
    // Error(kExitInternal, "cannot start worker threads ...") when the
    // system gives fewer, after joining those it gave.
    explicit WorkerPool(int workers);
    // Drops jobs not started and joins the workers: whatever a job uses
    // must outlive the pool.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    bool parallel() const { return !workers_.empty(); }
    // Urgent jobs start before every normal one queued.
    enum Priority { kNormal, kUrgent };
    void run(std::function<void()> job, Ticket &t, Priority p = kNormal);

private:
    void work();
    void stop_workers();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<void()>> urgent_, normal_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// The number of processors this process may run on (sched_getaffinity).
int available_cores();
// Workers for --threads `threads` (0: available_cores()): as many, since
// the main and the reading thread mostly wait for them; 1 gives none.
int workers_for(int threads);

}  // namespace quorvane::cli

#endif
