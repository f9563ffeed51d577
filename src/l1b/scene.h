// The in-memory form of a Level-1A scene and its netCDF-4 reader and
// writer (scene_netcdf.cpp).  No netCDF header is included here.
#ifndef QUORVANE_L1B_SCENE_H
#define QUORVANE_L1B_SCENE_H

#include "errors.h"

#include <cstdint>
#include <string>

namespace quorvane::cli {

constexpr int kBands = 8;
constexpr int kFullScanPixels = 1285;
constexpr int kMaxGacPixels = 248;
constexpr int kTelemetry = 32;      // telemetry values per scan; [14] is the instrument temperature
constexpr int kTelemetryInstTemp = 14;
constexpr float kNavFill = 999.0f;  // navigation output where the line of sight misses
constexpr int kGeoFields = 6;       // lat, lon, solar zenith/azimuth, sensor zenith/azimuth
constexpr int kQualityBits = 11;    // causes of a flagged scan (scan_quality.h)
// calibration_status of a scan never handed to the library (netCDF's int fill).
constexpr int32_t kCalibrationNotRun = -2147483647;

// Scene-wide description of a Level-1A scene.
struct SceneHeader {
    int nscans = 0;
    int npix = 0;
    int nsta = 1;   // first pixel in the 1285-pixel scan, 1-based
    int ninc = 1;   // pixel step
    std::string data_type = "LAC";
    int16_t start_year = 0, start_day = 0;
    int32_t start_msec = 0;
    int16_t end_year = 0, end_day = 0;
    int32_t end_msec = 0;
    std::string title;
    std::string history;
    std::string source_description;  // how the scene was made (synth parameters)
    std::string platform_name;       // e.g. the satellite's name; empty: not given by the scene
    std::string sensor;              // the instrument's name; empty: not given
};

// Everything of one scan but its counts.
struct ScanMeta {
    int32_t msec = 0;                       // millisecond of day (wraps at midnight)
    int16_t mirror_side = 0;                // 0 or 1
    int16_t gain[kBands] = {};              // gain codes 0..3
    int16_t tdi[kBands] = {};               // TDI codes 0..255
    int16_t fp_code[kBands] = {};           // focal-plane temperature codes 0..255
    float dark_restore[kBands] = {};        // zero offset, counts
    float telemetry[kTelemetry] = {};
    float orbit_pos[3] = {};                // km, Earth-fixed
    float sensor_matrix[9] = {};            // Earth-fixed -> sensor, column-major
    float scan_coef[6] = {};                // scan-path conic c1..c6
    float sun_vec[3] = {};                  // unit vector to the Sun, Earth-fixed
};

// Level-1A scene file (NetCDF-4), implemented in scene_netcdf.cpp.
class SceneWriter {
public:
    SceneWriter(const std::string &path, const SceneHeader &h);
    ~SceneWriter();
    SceneWriter(const SceneWriter &) = delete;
    SceneWriter &operator=(const SceneWriter &) = delete;
    // Scans must be written in order 0..nscans-1; counts holds 8*npix values.
    void write_scan(int scan, const ScanMeta &meta, const int16_t *counts);
    void close();

private:
    struct Impl;
    Impl *impl_;
};

class SceneReader {
public:
    // Where the first open of the file runs: in a child process (a crash
    // there is reported as damage; call it while the process has one
    // thread), or in this one (fuzzing, tests of the checks themselves).
    enum class FirstLook { kChild, kInProcess };
    // Opens and checks the scene; throws Error(kExitScene) naming the file,
    // std::bad_alloc when memory runs out.  Every compressed chunk is
    // inflated once in the checks, on up to `threads` threads.
    explicit SceneReader(const std::string &path, unsigned threads = 1, FirstLook first_look = FirstLook::kChild);
    ~SceneReader();
    SceneReader(const SceneReader &) = delete;
    SceneReader &operator=(const SceneReader &) = delete;
    const SceneHeader &header() const;
    // Everything of scan `scan` but its counts, as the file holds it (read
    // at open; values are not checked).
    const ScanMeta &meta(int scan) const;
    // Reads scan `scan` (ascending order is fastest: whole chunks are read at
    // once).  counts receives 8*npix values.  No allocation after the first
    // call.
    void read_scan(int scan, ScanMeta &meta, int16_t *counts);

private:
    struct Impl;
    Impl *impl_;
};

// netCDF file summary for `quorvane info` (scene or product).
void print_netcdf_info(const std::string &path);

}  // namespace quorvane::cli

#endif
