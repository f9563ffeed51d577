// Meaning of every status of every function that returns one: the one table
// the program, Python and the other front ends report from.  A test holds it
// against the "Returns" lists of quorvane.h, both ways.
#include "quorvane.h"

#include <climits>
#include <cstring>

namespace {

struct StatusText {
    const char *function;
    int lo, hi;  // statuses lo..hi share the text
    const char *text;
};

#define QV_ONE(f, s, t) {f, s, s, t}

const StatusText STATUS_TEXTS[] = {
    QV_ONE("calibrate_l1a", 0, "the scan is calibrated"),
    QV_ONE("calibrate_l1a", -1, "file or attribute access"),
    QV_ONE("calibrate_l1a", -2, "read or malformed file"),
    QV_ONE("calibrate_l1a", -3, "no time entry covers the scan"),
    QV_ONE("calibrate_l1a", -4, "out of memory"),
    QV_ONE("calibrate_l1a", -5, "invalid argument"),
    QV_ONE("calibrate_l1a", -6, "unusable TDI row"),

    QV_ONE("get_cal", 0, "the file is loaded"),
    QV_ONE("get_cal", -1, "file or attribute access"),
    QV_ONE("get_cal", -2, "read or malformed file"),
    QV_ONE("get_cal", -3, "no time entry covers the scan"),
    QV_ONE("get_cal", -4, "out of memory"),
    QV_ONE("get_cal", -5, "invalid argument"),

    QV_ONE("get_ref_time", 0, "all three read"),
    QV_ONE("get_ref_time", -1, "an attribute missing or unreadable"),

    {"get_tindex", 1, INT_MAX, "index of the record covering the scan"},
    QV_ONE("get_tindex", -2, "\"Time\" missing or unreadable"),
    QV_ONE("get_tindex", -3, "no time entry covers the scan"),
    QV_ONE("get_tindex", -4, "out of memory"),

    QV_ONE("read_parm_data", 0, "the record is read"),
    QV_ONE("read_parm_data", -2, "read or malformed file"),

    QV_ONE("quorvane_check_caltable", 0, "the table is sound"),
    QV_ONE("quorvane_check_caltable", 1, "the open fails"),
    QV_ONE("quorvane_check_caltable", 2, "a data set is refused"),
    QV_ONE("quorvane_check_caltable", 3, "a reference attribute is refused"),

    QV_ONE("l1b_rad", 0, "the scan is calibrated"),
    QV_ONE("l1b_rad", -5, "invalid argument"),

    QV_ONE("stray_light_corr", 1, "a scan is handed back"),
    QV_ONE("stray_light_corr", 0, "no scan is handed back"),
    QV_ONE("stray_light_corr", -1, "invalid argument"),
    QV_ONE("stray_light_corr", -2, "no scene started"),
    QV_ONE("stray_light_lac", 1, "a scan is handed back"),
    QV_ONE("stray_light_lac", 0, "no scan is handed back"),
    QV_ONE("stray_light_lac", -1, "invalid argument"),
    QV_ONE("stray_light_lac", -2, "no scene started"),
    QV_ONE("stray_light_gac", 1, "a scan is handed back"),
    QV_ONE("stray_light_gac", 0, "no scan is handed back"),
    QV_ONE("stray_light_gac", -1, "invalid argument"),
    QV_ONE("stray_light_gac", -2, "no scene started"),

    QV_ONE("out_band_corr", 0, "always"),
    QV_ONE("dark_rest_stat", 0, "always"),

    QV_ONE("GetStationInfo", 0, "the file is read"),
    QV_ONE("GetStationInfo", 2, "out of memory"),
    QV_ONE("GetStationInfo", 6, "path NULL and the variable unset"),
    QV_ONE("GetStationInfo", 7, "stat() failed"),
    QV_ONE("GetStationInfo", 8, "length 0 or less"),
    QV_ONE("GetStationInfo", 9, "open failed"),
    QV_ONE("GetStationInfo", 10, "fewer bytes read than the length"),
};

#undef QV_ONE

} // namespace

extern "C" const char *quorvane_status_text(const char *function, int status)
{
    if (function == nullptr)
        return nullptr;
    for (const StatusText &e : STATUS_TEXTS)
        if (status >= e.lo && status <= e.hi && std::strcmp(function, e.function) == 0)
            return e.text;
    return nullptr;
}
