// Progress bar of `quorvane process` on standard error, only on a terminal.
#ifndef QUORVANE_PIPELINE_PROGRESS_H
#define QUORVANE_PIPELINE_PROGRESS_H

#include <chrono>

namespace quorvane::cli {

class Progress {
public:
    Progress(int total, bool enabled);
    void update(int done);  // redraws at most every 200 ms, and at the end
    void finish();          // clears the line

private:
    using Clock = std::chrono::steady_clock;
    int total_;
    bool enabled_;
    Clock::time_point start_ = Clock::now(), last_{};
};

}  // namespace quorvane::cli

#endif
