// Options and summary of one run of the main job (process.cpp).
#ifndef QUORVANE_L1B_PROCESS_OPTIONS_H
#define QUORVANE_L1B_PROCESS_OPTIONS_H

#include "scene.h"

#include <functional>
#include <string>

namespace quorvane::cli {

struct ProcessOptions {
    std::string scene;
    std::string out;
    std::string cal;        // legacy calibration file
    std::string caltable;   // calibration table
    std::string station;    // station identification file (else $HRPT_STATION_IDENTIFICATION_FILE)
    std::string quicklook;
    std::string bands;      // band table; empty: the one installed with the program
    std::string metadata;   // site metadata file (institution, creator, ...); empty: none
    std::string command_line;  // as typed, for the product's history
    float band6_factor = 1.0f;
    float edge_frac = 0.1f;
    float bright_frac = 0.9f;
    int flag_dist = 3;
    int deflate = 1;
    int significant_bits = 0;  // 0: floats stored as computed; 1..23: BitRound to that many mantissa bits
    int threads = 0;        // workers of the parallel stages; 0: the cores available (sched_getaffinity)
    bool quiet = false;
    bool timings = false;
    bool strict = false;    // any flagged scan refuses the scene (kExitStrict), nothing written
};
struct ProcessSummary {
    int nscans = 0, npix = 0;
    long flagged = 0, misses = 0;      // stray-light flagged and off-Earth pixels
    long flagged_scans = 0;            // scans with a nonzero scan_quality
    long flagged_by_cause[kQualityBits] = {};  // scans per scan_quality bit
    double seconds = 0.0;
    float max_radiance[kBands] = {};
    float mean_radiance[kBands] = {};  // NaN: no finite radiance on the Earth in the band
    long nonfinite[kBands] = {};       // NaN or infinite radiances, every pixel counted
    float lat_min = 0, lat_max = 0, lon_min = 0, lon_max = 0;
    double stage_seconds[8] = {};      // per phase of pipeline/timings.h, summing to `seconds`
};
// What the caller sees of a run: progress after each scan calibrated (a
// true return cancels), and a flag it may set from any thread.  Either
// ends the run with Error(kExitCancelled), nothing left behind.
struct RunHooks {
    std::function<bool(int done, int total)> progress;
    const volatile int *cancel = nullptr;
};
ProcessSummary run_process(const ProcessOptions &o, const RunHooks &hooks = {});

}  // namespace quorvane::cli

#endif
