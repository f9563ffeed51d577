// Read stage: scans of the Level-1A scene, in ascending order, into records;
// ReadAheadStage runs it ahead of the rest on a thread of its own.
#ifndef QUORVANE_PIPELINE_STAGE_READ_H
#define QUORVANE_PIPELINE_STAGE_READ_H

#include "../scan_quality.h"
#include "scan_record.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvane::cli {

// netCDF is not thread-safe: its calls, and the product's HDF5 writes, are
// made by one thread at a time under this lock.
std::mutex &file_library_mutex();

class ReadStage {
public:
    // Opens and checks the scene (on up to `threads` threads); throws
    // Error(kExitScene) naming the file.  Judges every scan's values and
    // the scene's times (scan_quality.h).
    explicit ReadStage(const std::string &scene_path, unsigned threads = 1);
    // The scene's header; one that starts after it ends gets its start
    // from the end's date and the first good scan's time.
    const SceneHeader &header() const { return header_; }
    // Fills line, meta, counts, quality and time of `rec` (sized for the scene).
    void read(int line, ScanRecord &rec);
    // scan_quality bits found before any scan is processed.
    uint32_t quality(int line) const { return quality_[static_cast<size_t>(line)]; }
    // First and last scan with a sound time (-1: none), and scan times in
    // seconds since the start day's midnight.
    const SceneTimes &times() const { return times_; }

private:
    SceneReader scene_;
    SceneHeader header_;
    SceneTimes times_;
    std::vector<uint32_t> quality_;
};

class ReadAheadStage {
public:
    // Reads scans 0, 1, ... into `ring` (scan i into ring[i % ring.size()])
    // as far ahead of the caller as free records allow: on a thread of its
    // own when `threaded`, else inside next().  `on_read` is called with
    // each record read, on the reading thread.
    ReadAheadStage(ReadStage &read, std::vector<ScanRecord> &ring, std::function<void(ScanRecord &)> on_read,
                   bool threaded);
    ~ReadAheadStage();  // stops the reading thread
    ReadAheadStage(const ReadAheadStage &) = delete;
    ReadAheadStage &operator=(const ReadAheadStage &) = delete;

    // The record of scan `line` (0, 1, ... in turn), once read; rethrows
    // the reader's error.  Throws Error(kExitLibrary) when the record's
    // earlier scan was never released: the stray-light window lost it.
    ScanRecord &next(int line);
    // The caller is done with `rec`: its record may take a later scan.
    void release(const ScanRecord &rec);

private:
    size_t slot(int line) const { return static_cast<size_t>(line) % ring_.size(); }
    void read_into(int line);
    void run();

    ReadStage &read_;
    std::vector<ScanRecord> &ring_;
    std::function<void(ScanRecord &)> on_read_;
    const int nscans_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> held_;  // per record: the scan it holds until released, or -1
    int published_ = 0;      // scans 0..published_-1 are read
    std::exception_ptr error_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace quorvane::cli

#endif
