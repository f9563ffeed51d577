// HDF4 calibration files as the core recognises and summarises them
// (calfiles_hdf4.cpp).
#ifndef QUORVANE_L1B_CALFILES_H
#define QUORVANE_L1B_CALFILES_H

#include <string>

namespace quorvane::cli {

// HDF4 calibration files, implemented in calfiles_hdf4.cpp.
enum class Hdf4Kind { kLegacyCalibration, kCalibrationTable, kUnknown };
Hdf4Kind hdf4_kind(const std::string &path);
void print_hdf4_info(const std::string &path);
// The table as libquorvane checks it (quorvane_check_caltable), so that
// read_caltable has nothing to end the process on; a refusal throws
// Error(kExitCalibration) naming the object and the cause where a walk of
// the table finds it, else with the library's message.
void validate_caltable(const std::string &path);

}  // namespace quorvane::cli

#endif
