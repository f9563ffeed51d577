// Fixtures of the time-dependent calibration tests: table files in the test
// scratch directory and child processes for paths that end the process.
#ifndef QUORVANE_TESTS_TIMECAL_SUPPORT_H
#define QUORVANE_TESTS_TIMECAL_SUPPORT_H

#include "caltable_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace timecal {

namespace ct = quorvane::caltable;
namespace h4 = quorvane::hdf4;

// A fresh path in the scratch directory, unique to the running test.
std::string scratch_path(const std::string &stem);

std::string write_table(const ct::Table &t, const std::string &stem = "table");
std::string write_file(const h4::File &f, const std::string &stem = "table");

struct ChildResult {
    bool exited = false;  // ended by exit or _exit, not by a signal
    int status = -1;      // its exit status
    std::string out, err;
};

// Runs fn in a child process with standard output and error captured; a
// child whose fn returns exits with status 0.
ChildResult run_in_child(const std::function<void()> &fn);

// Regular expression matching s literally.
std::string literal(const std::string &s);

inline uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Lookup of one band at one gain index from the exported knee tables,
// written for knees whose whole counts are distinct and ascending: segment
// j covers the whole counts after knee j up to knee j+1, the first from
// count 0, the last on to 1023.
void knee_lookup(int band, int gain_index, float out[1024]);

// Reciprocal model value, double arithmetic, rounded to float.
float model_factor(int type, const float c[5], double x);

}  // namespace timecal

#endif
