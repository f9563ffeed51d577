/*
 * Picks the station file, has GetStationInfo read it and copies the result into strings the
 * Station owns. A failing status becomes an exception whose text names the file and the status
 * number.
 */
#include "station.h"

#include <quorvane.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quorvane::cli {
namespace {

std::string station_status_text(int st)
{
    switch (st) {
    case 2: return "out of memory (status 2)";
    case 6: return "no file named (status 6)";
    case 7: return "cannot be examined (status 7)";
    case 8: return "is empty (status 8)";
    case 9: return "cannot be opened (status 9)";
    case 10: return "cannot be read whole (status 10)";
    default: return "failed with status " + std::to_string(st);
    }
}

}  // namespace

Station identify_station(const ProcessOptions &o)
{
    Station s;
    const char *env = std::getenv("HRPT_STATION_IDENTIFICATION_FILE");
    // A variable set to the empty string counts as unset.
    if (o.station.empty() && !(env && *env)) return s;
    s.source = o.station.empty() ? env : o.station;
    // GetStationInfo prints to standard output: keep it after what is already there.
    if (!o.quiet) std::fflush(stdout);
    StationInfo info{};
    // Without --station the library is given null rather than the variable's value; s.source keeps
    // that value for messages and attributes.
    int st = GetStationInfo(o.station.empty() ? nullptr : o.station.c_str(), &info);
    // Both strings are owned before the status is tested, so the throw below frees them too.
    std::unique_ptr<char, decltype(&std::free)> own_dc(info.data_center, &std::free);
    std::unique_ptr<char, decltype(&std::free)> own_sn(info.station_name, &std::free);
    if (st != 0) throw Error(kExitStation, "station file " + s.source + ": " + station_status_text(st));
    // strnlen bounds the copy when the code fills its array without a terminator.
    s.code.assign(info.code, strnlen(info.code, sizeof info.code));
    s.name = info.station_name ? info.station_name : "";
    s.data_center = info.data_center ? info.data_center : "";
    s.latitude = info.station_latitude;
    s.longitude = info.station_longitude;
    return s;
}

}  // namespace quorvane::cli
