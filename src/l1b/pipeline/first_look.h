// The first look at an input file, in a child process.  HDF4, HDF5 and the
// library's loaders trust the block structure of a file: a damaged one can
// overrun a buffer, crash or loop inside them.  So every first reading of a
// calibration file or table (its kind, the table checks, the first load,
// the `info` summary) and of a scene (its storage and structure checks)
// runs in a forked child making the same calls; only when the child came
// through does the parent make them itself.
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
// Error(code) when `look` throws (its message; code is then the status of
// the error `look` threw when that is not 1, 6 or 0, so that "out of
// memory" keeps its own), or when the child exits with a status of its own
// (the library ended it), dies of a signal or runs out of time (the file is
// reported damaged); a termination signal that reached only the child ends
// the program as if it came to the parent.  Call it while this process has
// one thread: the child has only the calling one.
std::string first_look_in_child(const std::string &what, const std::function<void()> &look,
                                int code = 4 /* kExitCalibration */);

}  // namespace quorvane::cli

#endif
