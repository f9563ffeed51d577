// Progress bar of `quorvane process` on standard error, only on a terminal,
// drawn from the core's progress callback.
#ifndef QUORVANE_PROGRAM_PROGRESS_H
#define QUORVANE_PROGRAM_PROGRESS_H

#include <chrono>

namespace quorvane::program {

class Progress {
public:
    explicit Progress(bool enabled);
    void update(int done, int total);  // redraws at most every 200 ms, and at the end
    void finish();          // clears the line

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    Clock::time_point start_ = Clock::now(), last_{};
};

}  // namespace quorvane::program

#endif
