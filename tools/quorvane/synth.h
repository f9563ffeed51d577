// `quorvane synth`: a synthetic Level-1A scene and its calibration files.
#ifndef QUORVANE_PROGRAM_SYNTH_H
#define QUORVANE_PROGRAM_SYNTH_H

#include <string>

namespace quorvane::cli {

struct SynthOptions {
    std::string out_dir;
    int nscans = 400;
    std::string type = "LAC";
    std::string date = "2025-06-21";
    std::string time;            // HH:MM:SS UTC; empty: mid-morning local time at the start
    double start_lat = 42.0;     // sub-satellite point at the first scan, degrees
    double start_lon = -38.0;
    double roll_deg = 0.0;       // platform roll bias
    double tilt_deg = 0.0;       // along-track sensor tilt
    unsigned seed = 20250621;
    bool quiet = false;
    bool replace_scene = false;  // else an existing scene of the same name is refused
};
struct SynthResult {
    std::string scene, legacy_cal, caltable, station;
};
SynthResult run_synth(const SynthOptions &o);

}  // namespace quorvane::cli

#endif
