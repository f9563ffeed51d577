// The band table: centre wavelength and width of each of the eight bands,
// read from a versioned CSV file the program installs
// (share/quorvane/bands-v1.csv; format in docs/processing-program.md).
#ifndef QUORVANE_BAND_TABLE_H
#define QUORVANE_BAND_TABLE_H

#include "scene.h"

#include <string>

namespace quorvane::cli {

struct BandTable {
    std::string path;           // the file read
    double centre_um[kBands] = {};  // centre wavelength, micrometres
    double width_um[kBands] = {};   // full width, micrometres; the band spans centre -+ width/2
};

// The installed table: <directory of the executable>/../share/quorvane/bands-v1.csv.
std::string default_band_table_path();

// Reads and checks a version-1 table; throws Error(kExitBands) naming the
// file and the line.
BandTable read_band_table(const std::string &path);

}  // namespace quorvane::cli

#endif
