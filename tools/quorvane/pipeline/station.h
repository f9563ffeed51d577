// Receiving station of the scene, from the station identification file
// (GetStationInfo), for the product's attributes.
#ifndef QUORVANE_PIPELINE_STATION_H
#define QUORVANE_PIPELINE_STATION_H

#include "../cli.h"

namespace quorvane::cli {

struct Station {
    std::string source;  // the file read; empty when none is named (station unknown)
    std::string code, name, data_center;
    float latitude = 0, longitude = 0;
};

// Reads --station FILE, else $HRPT_STATION_IDENTIFICATION_FILE when set;
// throws Error(kExitStation) naming the file.
Station identify_station(const ProcessOptions &o);

}  // namespace quorvane::cli

#endif
