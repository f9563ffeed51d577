// Meaning of every status of every function that returns one: the one table
// the program, Python and the other front ends report from.  A test holds it
// against the "Returns" lists of quorvane.h, both ways.
#include "quorvane.h"

#include <climits>
#include <cstring>

namespace {

// Looks up the text for a status by function name and number, in a constant table scanned from the
// top. The name is part of the key because the same number means different things: 1 is a failed
// open for quorvane_check_caltable but a handed-back scan for stray_light_corr. Each row covers an
// inclusive range of statuses, usually a single one. A pair without a row gives a null pointer, so
// callers must be ready for that.
struct StatusText {
    const char *function;
    int lo, hi;  // statuses lo..hi share the text
    const char *text;
};

// Builds a row whose range is a single status, lo equal to hi. Being constexpr, it lets the whole
// table be initialized at compile time, so lookups work even during static initialization.
constexpr StatusText one(const char *function, int status, const char *text)
{
    return {function, status, status, text};
}

// Ranges of one function must not overlap, since the first match wins; otherwise the order of rows
// is free. The get_tindex row up to INT_MAX gives every positive index the same text, while its
// status 0 has no row.
const StatusText STATUS_TEXTS[] = {
    one("calibrate_l1a", 0, "the scan is calibrated"),
    one("calibrate_l1a", -1, "file or attribute access"),
    one("calibrate_l1a", -2, "read or malformed file"),
    one("calibrate_l1a", -3, "no time entry covers the scan"),
    one("calibrate_l1a", -4, "out of memory"),
    one("calibrate_l1a", -5, "invalid argument"),
    one("calibrate_l1a", -6, "unusable TDI row"),

    one("get_cal", 0, "the file is loaded"),
    one("get_cal", -1, "file or attribute access"),
    one("get_cal", -2, "read or malformed file"),
    one("get_cal", -3, "no time entry covers the scan"),
    one("get_cal", -4, "out of memory"),
    one("get_cal", -5, "invalid argument"),

    one("get_ref_time", 0, "all three read"),
    one("get_ref_time", -1, "an attribute missing or unreadable"),

    {"get_tindex", 1, INT_MAX, "index of the record covering the scan"},
    one("get_tindex", -2, "\"Time\" missing or unreadable"),
    one("get_tindex", -3, "no time entry covers the scan"),
    one("get_tindex", -4, "out of memory"),

    one("read_parm_data", 0, "the record is read"),
    one("read_parm_data", -2, "read or malformed file"),

    one("quorvane_check_caltable", 0, "the table is sound"),
    one("quorvane_check_caltable", 1, "the open fails"),
    one("quorvane_check_caltable", 2, "a data set is refused"),
    one("quorvane_check_caltable", 3, "a reference attribute is refused"),

    one("quorvane_load_caltable", 0, "the table is loaded"),
    one("quorvane_load_caltable", 1, "the open fails"),
    one("quorvane_load_caltable", 2, "a data set is refused"),
    one("quorvane_load_caltable", 3, "a reference attribute is refused"),
    one("quorvane_load_caltable", 4, "a table is already loaded"),

    one("l1b_rad", 0, "the scan is calibrated"),
    one("l1b_rad", -5, "invalid argument"),

    one("stray_light_corr", 1, "a scan is handed back"),
    one("stray_light_corr", 0, "no scan is handed back"),
    one("stray_light_corr", -1, "invalid argument"),
    one("stray_light_corr", -2, "no scene started"),
    one("stray_light_lac", 1, "a scan is handed back"),
    one("stray_light_lac", 0, "no scan is handed back"),
    one("stray_light_lac", -1, "invalid argument"),
    one("stray_light_lac", -2, "no scene started"),
    one("stray_light_gac", 1, "a scan is handed back"),
    one("stray_light_gac", 0, "no scan is handed back"),
    one("stray_light_gac", -1, "invalid argument"),
    one("stray_light_gac", -2, "no scene started"),

    one("out_band_corr", 0, "always"),
    one("dark_rest_stat", 0, "always"),

    one("GetStationInfo", 0, "the file is read"),
    one("GetStationInfo", 2, "out of memory"),
    one("GetStationInfo", 6, "path NULL and the variable unset"),
    one("GetStationInfo", 7, "stat() failed"),
    one("GetStationInfo", 8, "length 0 or less"),
    one("GetStationInfo", 9, "open failed"),
    one("GetStationInfo", 10, "fewer bytes read than the length"),
};

} // namespace

extern "C" const char *quorvane_status_text(const char *function, int status)
{
    // Checked first because strcmp needs a valid string.
    if (function == nullptr)
        return nullptr;
    // The range test comes first and spares most string compares. For get_tindex and 57, the row
    // 1..INT_MAX matches on range and then on name. Names must match exactly, case included. The
    // text returned is a string literal: it lives as long as the program and must not be freed.
    for (const StatusText &e : STATUS_TEXTS)
        if (status >= e.lo && status <= e.hi && std::strcmp(function, e.function) == 0)
            return e.text;
    // Reached for an unknown function as well as for a known one with an unlisted status; the
    // caller cannot tell the two apart.
    return nullptr;
}
