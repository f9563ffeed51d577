// Shared declarations of the quorvane processing program: the in-memory
// form of a Level-1A scene, errors with their exit codes, and the entry
// points of the subcommands.  No HDF4 or netCDF header is included here, so
// every unit of the program may include it.
#ifndef QUORVANE_CLI_H
#define QUORVANE_CLI_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::cli {

constexpr int kBands = 8;
constexpr int kFullScanPixels = 1285;
constexpr int kMaxGacPixels = 248;
constexpr int kTelemetry = 32;      // telemetry values per scan; [14] is the instrument temperature
constexpr int kTelemetryInstTemp = 14;
constexpr float kNavFill = 999.0f;  // navigation output where the line of sight misses
constexpr int kGeoFields = 6;       // lat, lon, solar zenith/azimuth, sensor zenith/azimuth

// Exit statuses of the program (documented in docs/processing-program.md).
enum ExitCode : int {
    kExitOk = 0,
    kExitInternal = 1,     // also the status with which read_caltable ends the process
    kExitUsage = 2,
    kExitScene = 3,        // missing or malformed Level-1A scene
    kExitCalibration = 4,  // missing or bad calibration file or table
    kExitStation = 5,      // station identification file
    kExitOutput = 6,       // product or quicklook cannot be written
    kExitLibrary = 7,      // the library refused a scan or lost one
    kExitBands = 8,        // missing or malformed band table
    kExitMetadata = 12,    // missing or malformed site metadata file (--metadata)
    kExitSignal = 128,     // plus the number of the signal that ended the run
};

// The one error type of the program: a message for the user and the exit
// status that goes with it.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string &message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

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
    // Reads scan `scan` (ascending order is fastest: whole chunks are read at
    // once).  counts receives 8*npix values.  No allocation after the first
    // call.
    void read_scan(int scan, ScanMeta &meta, int16_t *counts);

private:
    struct Impl;
    Impl *impl_;
};

// Level-1B product (NetCDF-4, CF), implemented in product_netcdf.cpp; what
// it holds is described by a ProductMetadata (product_metadata.h).
struct ProductMetadata;
struct Attribute;

struct ProductScan {
    const float *radiance = nullptr;   // band-major [8][row_stride], npix used per band
    int radiance_row_stride = 0;
    const float *lat = nullptr, *lon = nullptr;
    const float *sol_zen = nullptr, *sol_azi = nullptr, *sen_zen = nullptr, *sen_azi = nullptr;
    const int16_t *pixel_flags = nullptr;  // library flag words; bit 256 = stray light
    double time = 0.0;                     // seconds since time_units' origin
    int16_t mirror_side = 0;
    double sat_lat = 0, sat_lon = 0;       // satellite nadir point, geodetic degrees
    double sat_alt = 0;                    // satellite height above the ellipsoid, m
};

class ProductWriter {
public:
    // Chunk rows of every 2-D variable, filled by write_line.
    struct Block;

    // Creates the file and defines everything `meta` describes; 2-D
    // variables are chunked by blocks of scans and deflated at deflate_level
    // with the shuffle filter (0: not compressed).
    ProductWriter(const std::string &path, const ProductMetadata &meta, int deflate_level);
    ~ProductWriter();
    ProductWriter(const ProductWriter &) = delete;
    ProductWriter &operator=(const ProductWriter &) = delete;
    // Copies one finished line, in any order, into its block; returns the
    // block when this line completes it, else nullptr.  The caller may then
    // compress() and store() it, or leave it to close().
    Block *write_line(int line, const ProductScan &s);
    // The compression of a block: jobs 0..compress_jobs()-1, one per 2-D
    // variable.  Different jobs, and jobs of different blocks, may run on
    // several threads at once and alongside write_line; no file access.
    int compress_jobs() const;
    void compress(Block *b, int job) const;
    // Stores the compressed chunks of `b` and recycles it (serial).
    void store(Block *b);
    // Compresses and stores the blocks not stored yet (no compress job may
    // still run), writes the 1-D variables, adds `late` (global attributes
    // known only after the last scan) and closes the file.
    void close(const std::vector<Attribute> &late = {});

private:
    struct Impl;
    Impl *impl_;
};
// True once closing or abandoning a product failed.  HDF5 then still holds
// the file and crashes in its exit handler, so the program must end with
// _exit after its message.
bool product_left_open();

// netCDF file summary for `quorvane info` (scene or product).
void print_netcdf_info(const std::string &path);

// HDF4 calibration files, implemented in calfiles_hdf4.cpp.
enum class Hdf4Kind { kLegacyCalibration, kCalibrationTable, kUnknown };
Hdf4Kind hdf4_kind(const std::string &path);
void print_hdf4_info(const std::string &path);
// Checks everything read_caltable relies on, so that a bad table gives a
// message naming the object instead of ending the process; throws
// Error(kExitCalibration).
void validate_caltable(const std::string &path);

// Quicklook PNG, implemented in quicklook_png.cpp.
void write_png_rgb(const std::string &path, int width, int height, const uint8_t *rgb);

// Subcommands.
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
    int threads = 0;        // workers of the parallel stages; 0: the cores available (sched_getaffinity)
    bool quiet = false;
    bool timings = false;
};
struct ProcessSummary {
    int nscans = 0, npix = 0;
    long flagged = 0, misses = 0;
    double seconds = 0.0;
    float max_radiance[kBands] = {};
    float mean_radiance[kBands] = {};  // NaN: no finite radiance on the Earth in the band
    long nonfinite[kBands] = {};       // NaN or infinite radiances, every pixel counted
    float lat_min = 0, lat_max = 0, lon_min = 0, lon_max = 0;
};
ProcessSummary run_process(const ProcessOptions &o);

}  // namespace quorvane::cli

#endif
