/*
 * Splits elapsed time among phases without gaps: marks of kSetup at 2 s and kRead at 5 s give 2 s
 * and 3 s, total 5 s.
 */
#include "timings.h"

namespace quorvane::cli {
namespace {

// Indexed by Phase, so the order must match the enum.
const char *const kPhaseNames[kPhases] = {"read",     "calibrate", "straylight", "outofband",
                                          "navigate", "write",     "quicklook",  "setup+finish"};

}  // namespace

void PhaseTimer::mark(Phase p)
{
    auto now = std::chrono::steady_clock::now();
    seconds_[p] += std::chrono::duration<double>(now - t_).count();
    t_ = now;
}

double PhaseTimer::total() const
{
    double total = 0;
    for (double s : seconds_) total += s;
    return total;
}

void PhaseTimer::copy_to(double *seconds) const
{
    for (int p = 0; p < kPhases; ++p) seconds[p] = seconds_[p];
}

const char *PhaseTimer::name(int phase) { return phase >= 0 && phase < kPhases ? kPhaseNames[phase] : nullptr; }

}  // namespace quorvane::cli
