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

}  // namespace quorvane::cli

#endif
