#include "timings.h"

#include <cstdio>

namespace quorvane::cli {
namespace {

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

void PhaseTimer::print() const
{
    std::fprintf(stderr, "phase         seconds\n");
    for (int p = 0; p < kPhases; ++p) std::fprintf(stderr, "%-13s %9.4f\n", kPhaseNames[p], seconds_[p]);
    std::fprintf(stderr, "%-13s %9.4f\n", "total", total());
}

}  // namespace quorvane::cli
