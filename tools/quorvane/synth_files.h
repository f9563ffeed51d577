// The synthetic scene's files but the scans: the legacy calibration file and
// the calibration table of the detector model, the station identification
// file, and the scene's name and header.
#ifndef QUORVANE_SYNTH_FILES_H
#define QUORVANE_SYNTH_FILES_H

#include "errors.h"
#include "scene.h"
#include "synth.h"
#include "synth_radiometry.h"

#include <string>

namespace quorvane::cli::synth {

// Creates dir and its missing parents; Error(kExitOutput) naming the one
// that cannot be made.
void make_dir(const std::string &dir);

// The header of a scene of o.nscans scans laid out as `layout`, the first at
// t0, from an orbit of the given inclination (rad).
SceneHeader scene_header(const SynthOptions &o, const ScanLayout &layout, double t0, double inclination);

// Q<year><day of year><HHMMSS>.L1A_<type>.nc after the first scan's time t0.
std::string scene_name(double t0, const std::string &data_type);

// Both calibration files describing the detector model.  Throws what the
// writers throw.
void write_calibration(const std::string &legacy_path, const std::string &table_path);

// The station file at path; Error(kExitOutput) naming `name` when it cannot
// be written.
void write_station_file(const std::string &path, const std::string &name);

}  // namespace quorvane::cli::synth

#endif
