// The first look at a calibration file or table, in a child process.  HDF4
// and the library's loaders trust the block structure of a file: a damaged
// one can overrun a buffer, crash or loop inside them.  So every first
// reading of such a file (its kind, the table checks, the first load, the
// `info` summary) runs in a forked child making the same calls; only when
// the child came through does the parent make them itself.
#ifndef QUORVANE_PIPELINE_FIRST_LOOK_H
#define QUORVANE_PIPELINE_FIRST_LOOK_H

#include <functional>
#include <string>

namespace quorvane::cli {

// Seconds a first look may take before the file counts as damaged.
constexpr unsigned kFirstLookSeconds = 60;

// Runs `look` in a child process and returns what it wrote on standard
// output; its standard error is passed on when it succeeds.  `what` names
// the file in messages ("calibration file cal.hdf").  Throws
// Error(kExitCalibration) when `look` throws (its message), or when the
// child exits with a status of its own (the library ended it), dies of a
// signal or runs out of time (the file is reported damaged); a termination
// signal that reached only the child ends the program as if it came to the
// parent.
std::string first_look_in_child(const std::string &what, const std::function<void()> &look);

}  // namespace quorvane::cli

#endif
