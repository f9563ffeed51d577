// What the Level-1B product holds: dimensions, variables and attributes, in
// the order they are defined.  Built in one place (product_metadata.cpp);
// the writer (product_netcdf.cpp) defines exactly this and decides only
// storage (chunks, compression, caches).  No netCDF header here.
#ifndef QUORVANE_PRODUCT_METADATA_H
#define QUORVANE_PRODUCT_METADATA_H

#include "cli.h"

#include <string>
#include <vector>

namespace quorvane::cli {

enum class ValueType { kByte, kUByte, kInt, kFloat, kDouble, kText };

struct Attribute {
    std::string name;
    ValueType type = ValueType::kText;
    std::string text;            // kText
    std::vector<double> values;  // numbers, converted to `type` when written
};
Attribute text_attribute(const std::string &name, const std::string &v);
Attribute number_attribute(const std::string &name, ValueType t, std::vector<double> v);

// Which data of a scan a variable holds.  kScanLine and kPixelNumber are
// the coordinate variables of the two dimensions (scan number from 0; pixel
// position in the full scan, 1-based).
enum class Content {
    kRadiance, kGeometry, kStrayLightFlag, kScanTime, kMirrorSide, kSatellite, kScanLine, kPixelNumber,
    kScanQuality, kCalibrationStatus
};

// Dimensions of a variable.
enum class Shape { kScanPixel, kScan, kPixel };

struct Variable {
    std::string name;
    ValueType type = ValueType::kFloat;
    Shape shape = Shape::kScanPixel;
    Content content = Content::kRadiance;
    // band 0..7 of kRadiance; field 0..5 of kGeometry (lat, lon, sol_zen,
    // sol_azi, sen_zen, sen_azi); 0..2 of kSatellite (lat, lon, height)
    int index = 0;
    bool has_fill = false;
    double fill = 0;
    std::vector<Attribute> attributes;
};

struct ProductMetadata {
    std::string scan_dim = "scan", pixel_dim = "pixel";
    int nscans = 0, npix = 0;
    int first_pixel = 1, pixel_step = 1;  // values of the pixel coordinate: first_pixel + j * pixel_step
    std::vector<Attribute> global;
    std::vector<Variable> variables;
};

struct Station;
struct BandTable;

// The product of scene `h` processed with options `o`, band wavelengths from `bands`.
// time_coverage_start/end are the times of scans first_good and last_good
// (seconds since the start day's midnight); without a good scan, the header's.
struct TimeCoverage {
    bool known = false;
    double start = 0, end = 0;
};
ProductMetadata build_product_metadata(const ProcessOptions &o, const SceneHeader &h, const Station &station,
                                       const BandTable &bands, const TimeCoverage &coverage = {});

// Global attributes known only once every scan is navigated: the
// geospatial bounds, degrees; none when no pixel saw the Earth (misses ==
// pixels).
std::vector<Attribute> closing_attributes(float lat_min, float lat_max, float lon_min, float lon_max, long misses,
                                          long pixels);

// The command line as a shell would take it back: arguments quoted where
// they hold anything but letters, digits and -_./=:,+@%.
std::string command_line(int argc, char **argv);

}  // namespace quorvane::cli

#endif
