// The checks of a run's options, made once here for every front end: the
// program, the C interface and through it Python.
#ifndef QUORVANE_L1B_OPTIONS_CHECK_H
#define QUORVANE_L1B_OPTIONS_CHECK_H

#include "process_options.h"

#include <quorvane_l1b.h>

namespace quorvane::cli {

// Option ranges, named by the program's options (also the C fields' ranges).
constexpr int kMaxFlagDist = 1000;
constexpr int kMaxDeflate = 9;
// Mantissa bits BitRound keeps of a float (netCDF's NC_QUANTIZE_MAX_FLOAT_NSB);
// 0: lossless.
constexpr int kMaxSignificantBits = 23;
constexpr int kMaxThreads = 1024;

// The C options as the core's; NULL strings are empty.  Throws
// Error(kExitUsage) for a NULL options pointer, and for the fields this
// build does not implement yet when they are set.
ProcessOptions options_from_c(const quorvane_l1b_options *c);

// Required options, ranges, finite values, then outputs that would replace
// an input or cannot be made (check_outputs): throws Error(kExitUsage, the
// program's message) or Error(kExitOutput).  Opens no file.
void check_options(const ProcessOptions &o);

// `quorvane info` of one file (info.cpp): the summary on standard output,
// or Error(kExitScene / kExitCalibration / kExitStation) naming the file.
void describe_file(const std::string &path);

}  // namespace quorvane::cli

#endif
