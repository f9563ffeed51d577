// Receiving station of the scene, from the station identification file
// (GetStationInfo), for the product's attributes.
#ifndef QUORVANE_PIPELINE_STATION_H
#define QUORVANE_PIPELINE_STATION_H

#include "process_options.h"

namespace quorvane::cli {

// GetStationInfo reads the whole file into memory and keeps every value
// whole, so a station file is refused above this size, before the library
// sees it, and a name or data centre longer than the text bound.
constexpr long kMaxStationFileBytes = 65536;
constexpr size_t kMaxStationText = 256;  // bytes of station name and of data centre

struct Station {
    std::string source;  // the file read; empty when none is named (station unknown)
    std::string code, name, data_center;
    float latitude = 0, longitude = 0;
};

// Reads --station FILE, else $HRPT_STATION_IDENTIFICATION_FILE when set.
// Refuses, with Error(kExitStation) naming the file: a file that is not a
// regular file or is over kMaxStationFileBytes; every non-zero status of
// GetStationInfo; no code; a latitude or longitude missing, not finite or
// outside -90..90 / -180..180; a name or data centre over kMaxStationText
// bytes, with control characters or not UTF-8.
// The line GetStationInfo prints on standard output is printed on
// standard error instead, unless `quiet` (o.quiet).
Station identify_station(const ProcessOptions &o);
Station read_station(const std::string &path, bool quiet = false);
// `quorvane info` of a station file: what read_station found.
void print_station_info(const std::string &path);

}  // namespace quorvane::cli

#endif
