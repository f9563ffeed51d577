/*
 * Redraws a single terminal line in place from the done and total counts, deriving rate and time
 * left from the average since construction.
 */
#include "progress.h"

#include <cstdio>
#include <unistd.h>

namespace quorvane::program {

Progress::Progress(bool enabled) : enabled_(enabled && isatty(STDERR_FILENO)) {}

void Progress::update(int done, int total)
{
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    // The call with done equal to total skips the throttle, so the full bar is drawn however soon
    // it follows the last one.
    if (done < total && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    double el = std::chrono::duration<double>(now - start_).count();
    double rate = el > 0 ? done / el : 0.0;
    double left = rate > 0 ? (total - done) / rate : 0.0;
    const int width = 30;
    // With 50 of 400 done, 30 * 50 / 400 gives 3 marks; a zero total shows a full bar instead of
    // dividing by zero.
    int fill = total ? static_cast<int>(static_cast<long>(width) * done / total) : width;
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < fill ? '#' : '.';
    bar[width] = '\0';
    std::fprintf(stderr, "\r  [%s] %d/%d scans  %.0f scans/s  %d:%02d left ", bar, done, total, rate,
                 static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    std::fflush(stderr);
}

void Progress::finish()
{
    if (!enabled_) return;
    std::fprintf(stderr, "\r%*s\r", 79, "");
    std::fflush(stderr);
}

}  // namespace quorvane::program
