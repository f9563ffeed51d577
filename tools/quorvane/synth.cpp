// `quorvane synth`: a synthetic Level-1A scene with its calibration files.
//
// The orbit and the Sun are synth_orbit's, the ground, the instrument's
// settings and the counts synth_radiometry's, and every file but the scans
// synth_files'.  Each scan's sensor frame and scan-path coefficients come
// from scan_geometry; the Earth rotates under the orbit.
#include "errors.h"
#include "scene.h"
#include "synth.h"
#include "pipeline/output_file.h"
#include "synth_files.h"
#include "synth_orbit.h"
#include "synth_radiometry.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::cli {
namespace {

// What the options ask for, once checked.
struct Pass {
    bool gac;
    double day_start;  // UTC midnight of --date, Unix seconds
    int time_of_day;   // seconds after it of the first scan; -1: as the orbit passes
};

bool parse_date(const std::string &s, int &y, int &m, int &d)
{
    return std::sscanf(s.c_str(), "%4d-%2d-%2d", &y, &m, &d) == 3 && y >= 1901 && y <= 2099 && m >= 1 &&
           m <= 12 && d >= 1 && d <= 31;
}

Pass check_options(const SynthOptions &o)
{
    if (o.out_dir.empty()) throw Error(kExitUsage, "synth: --out DIR is required");
    const bool gac = o.type == "GAC";
    if (!gac && o.type != "LAC") throw Error(kExitUsage, "synth: --type must be LAC or GAC");
    if (o.nscans < 1 || o.nscans > 100000) throw Error(kExitUsage, "synth: --scans must be 1..100000");
    int year, month, mday;
    if (!parse_date(o.date, year, month, mday)) throw Error(kExitUsage, "synth: --date must be YYYY-MM-DD (1901..2099)");
    if (std::fabs(o.start_lat) > 80.0) throw Error(kExitUsage, "synth: --lat must lie within -80..80");
    if (std::fabs(o.roll_deg) > 30.0 || std::fabs(o.tilt_deg) > 30.0)
        throw Error(kExitUsage, "synth: --roll and --tilt must lie within -30..30 degrees");

    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = mday;
    const double day_start = static_cast<double>(timegm(&tm));

    int hh = -1, mm = 0, ss = 0;
    if (!o.time.empty() && (std::sscanf(o.time.c_str(), "%2d:%2d:%2d", &hh, &mm, &ss) != 3 || hh > 23 || mm > 59 ||
                            ss > 59 || hh < 0 || mm < 0 || ss < 0))
        throw Error(kExitUsage, "synth: --time must be HH:MM:SS");
    return {gac, day_start, hh >= 0 ? hh * 3600 + mm * 60 + ss : -1};
}

// The four files' final paths.  The scene's name holds only the start time:
// a run that differs in --scans, --type or --seed alone would silently
// replace another scene, so an existing one is refused unless asked.
SynthResult output_paths(const SynthOptions &o, const SceneHeader &h, double t0)
{
    SynthResult res;
    res.scene = o.out_dir + "/" + synth::scene_name(t0, h.data_type);
    struct stat existing;
    if (!o.replace_scene && stat(res.scene.c_str(), &existing) == 0)
        throw Error(kExitOutput, "synth: " + res.scene +
                                     " exists (a scene is named by its start time): give another --date or --time, "
                                     "or remove it");
    res.legacy_cal = o.out_dir + "/legacy_cal.hdf";
    res.caltable = o.out_dir + "/caltable.hdf";
    res.station = o.out_dir + "/station.txt";
    return res;
}

void show_progress(const SynthOptions &o, int i)
{
    if (!o.quiet && isatty(2) && (i % 200 == 199 || i + 1 == o.nscans))
        std::fprintf(stderr, "\r  synth: %d/%d scans", i + 1, o.nscans);
}

}  // namespace

SynthResult run_synth(const SynthOptions &o)
{
    const Pass pass = check_options(o);
    const synth::ScanLayout layout = synth::scan_layout(pass.gac);
    const double roll = o.roll_deg * synth::kDeg, tilt = o.tilt_deg * synth::kDeg;

    // --lat and --lon are geodetic and name where the first scan's centre
    // pixel looks with neither roll nor tilt.
    synth::Orbit orbit;
    const double t0 = synth::place_first_scan(orbit, pass.day_start, pass.time_of_day, o.start_lat, o.start_lon);

    synth::make_dir(o.out_dir);
    const SceneHeader h = synth::scene_header(o, layout, t0, orbit.inc);
    const SynthResult res = output_paths(o, h, t0);

    // Each file under a temporary name, all renamed into place at the end.
    OutputFile legacy_file("legacy calibration file", res.legacy_cal), table_file("calibration table", res.caltable),
        station_file("station file", res.station), scene_file("scene", res.scene);
    try {
        synth::write_calibration(legacy_file.temp_path(), table_file.temp_path());
    } catch (const std::exception &e) {
        throw Error(kExitOutput, std::string("synth: writing calibration files: ") + e.what());
    }
    synth::write_station_file(station_file.temp_path(), res.station);

    synth::SceneRadiometry radiometry(o.seed, layout, h.start_year, h.start_day);
    radiometry.place_bright_cells(orbit, t0, o.nscans, tilt, roll);

    SceneWriter writer(scene_file.temp_path(), h);
    std::vector<int16_t> counts(static_cast<size_t>(kBands) * layout.npix);
    ScanMeta m;
    for (int i = 0; i < o.nscans; ++i) {
        const double t = t0 + i * layout.dt;
        const synth::ScanView v = orbit.view(t, tilt, roll);
        int16_t year, day;
        synth::utc_day_msec(t, year, day, m.msec);
        m.mirror_side = static_cast<int16_t>(i % 2);
        synth::set_navigation(v, m);
        synth::set_scan_settings(i, o.nscans, layout.dt, m);
        radiometry.scan_counts(i, v, m, counts.data());
        writer.write_scan(i, m, counts.data());
        show_progress(o, i);
    }
    if (!o.quiet && isatty(2)) std::fprintf(stderr, "\r%40s\r", "");
    writer.close();
    commit_outputs({&scene_file, &legacy_file, &table_file, &station_file});
    return res;
}

}  // namespace quorvane::cli
