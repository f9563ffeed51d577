// Wall-clock seconds per stage of `quorvane process` (--timings).
#ifndef QUORVANE_PIPELINE_TIMINGS_H
#define QUORVANE_PIPELINE_TIMINGS_H

#include <chrono>

namespace quorvane::cli {

enum Phase { kRead, kCalibrate, kStray, kOutOfBand, kNavigate, kWrite, kQuicklook, kSetup, kPhases };

class PhaseTimer {
public:
    // Charges the time since the previous mark to phase p.
    void mark(Phase p);
    double total() const;
    // Seconds per phase, kPhases of them.
    void copy_to(double *seconds) const;
    static const char *name(int phase);  // nullptr outside 0..kPhases-1

private:
    double seconds_[kPhases] = {};
    std::chrono::steady_clock::time_point t_ = std::chrono::steady_clock::now();
};

}  // namespace quorvane::cli

#endif
