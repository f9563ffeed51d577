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

ReadStage::ReadStage(const std::string &scene_path, unsigned threads) : scene_(scene_path, threads)
{
    const SceneHeader &h = scene_.header();
    const size_t n = static_cast<size_t>(h.nscans);
    std::vector<int32_t> msec(n);
    quality_.resize(n);
    for (size_t s = 0; s < n; ++s) {
        const ScanMeta &m = scene_.meta(static_cast<int>(s));
        msec[s] = m.msec;
        quality_[s] = check_scan_values(m);
    }
    times_ = check_scene_times(msec, nominal_scan_seconds(h));
    for (size_t s = 0; s < n; ++s) quality_[s] |= times_.flags[s];
    header_ = h;
    // A header that starts after it ends is wrong in one of the two; the
    // scans carry no date, so the end's is taken for them (the day before,
    // when the scans cross midnight), with the first good scan's time.
    auto key = [](int y, int d, int32_t ms) { return (static_cast<long long>(y) * 400 + d) * 86400000LL + ms; };
    if (key(h.start_year, h.start_day, h.start_msec) > key(h.end_year, h.end_day, h.end_msec)) {
        header_.start_year = h.end_year;
        header_.start_day = h.end_day;
        if (times_.last_good >= 0 && times_.seconds[static_cast<size_t>(times_.last_good)] >= 86400.0) {
            if (h.end_day > 1) {
                header_.start_day = static_cast<int16_t>(h.end_day - 1);
            } else {
                const int y = h.end_year - 1;
                header_.start_year = static_cast<int16_t>(y);
                header_.start_day = static_cast<int16_t>((y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 366 : 365);
            }
        }
        if (times_.first_good >= 0) header_.start_msec = msec[static_cast<size_t>(times_.first_good)];
    }
}

void ReadStage::read(int line, ScanRecord &rec)
{
    scene_.read_scan(line, rec.meta, rec.counts.data());
    rec.line = line;
    rec.read_quality = quality_[static_cast<size_t>(line)];
    rec.time = times_.seconds[static_cast<size_t>(line)];
    rec.cal_quality = 0;
    rec.calibration_status = kCalibrationNotRun;
    rec.nav_quality = 0;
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
