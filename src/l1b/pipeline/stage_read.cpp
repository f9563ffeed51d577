#include "stage_read.h"

#include "interrupt.h"
#include "product_hdf5.h"

#include <pthread.h>

#include <system_error>

namespace quorvane::cli {

std::mutex &file_library_mutex()
{
    static std::mutex m;
    return m;
}

void ReadStage::read(int line, ScanRecord &rec)
{
    scene_.read_scan(line, rec.meta, rec.counts.data());
    rec.line = line;
}

ReadAheadStage::ReadAheadStage(ReadStage &read, std::vector<ScanRecord> &ring,
                               std::function<void(ScanRecord &)> on_read, bool threaded)
    : read_(read), ring_(ring), on_read_(std::move(on_read)), nscans_(read.header().nscans), held_(ring.size(), -1)
{
    if (threaded) {
        SignalsHeld held;  // inherited: the reading thread never takes a termination signal
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &e) {
            throw Error(kExitInternal, std::string("cannot start worker threads (the reading thread): ") + e.what());
        }
        pthread_setname_np(thread_.native_handle(), "quorvane-read");
    }
}

ReadAheadStage::~ReadAheadStage()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ReadAheadStage::read_into(int line)
{
    ScanRecord &rec = ring_[slot(line)];
    {
        std::lock_guard<std::mutex> lock(file_library_mutex());
        read_.read(line, rec);
    }
    on_read_(rec);
}

void ReadAheadStage::run()
{
    // As on the main thread, where netCDF turned them off: a damaged scene
    // gives the program's message alone.
    quiet_hdf5_errors();
    try {
        for (int i = 0; i < nscans_; ++i) {
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return stop_ || held_[slot(i)] < 0; });
                if (stop_) return;
                held_[slot(i)] = i;
            }
            read_into(i);
            {
                std::lock_guard<std::mutex> lock(mu_);
                published_ = i + 1;
            }
            cv_.notify_all();
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        error_ = std::current_exception();
        cv_.notify_all();
    }
}

ScanRecord &ReadAheadStage::next(int line)
{
    std::unique_lock<std::mutex> lock(mu_);
    const int before = held_[slot(line)];
    // The record still holds a scan far behind this one: the window never
    // handed it back, and the reader would wait for it for ever.
    if (before >= 0 && before < line)
        throw Error(kExitLibrary, "scan " + std::to_string(before) + " was never handed back by the stray-light correction");
    if (!thread_.joinable()) {
        held_[slot(line)] = line;
        lock.unlock();
        read_into(line);
        lock.lock();
        published_ = line + 1;
    }
    cv_.wait(lock, [&] { return published_ > line || error_; });
    if (published_ <= line) std::rethrow_exception(error_);
    return ring_[slot(line)];
}

void ReadAheadStage::release(const ScanRecord &rec)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        held_[slot(rec.line)] = -1;
    }
    cv_.notify_all();
}

}  // namespace quorvane::cli
