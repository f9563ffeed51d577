// What the Level-1B product holds: dimensions, variables and attributes, in
// the order they are defined.  Built in one place (product_metadata.cpp);
// the writer (product_netcdf.cpp) defines exactly this and decides only
// storage (chunks, compression, caches).  No netCDF header here.
#ifndef QUORVANE_PRODUCT_METADATA_H
#define QUORVANE_PRODUCT_METADATA_H

#include "process_options.h"
#include "product.h"

#include <string>
#include <utility>
#include <vector>

namespace quorvane::cli {

enum class ValueType { kByte, kUByte, kInt, kFloat, kDouble, kText };

// Text is written as a netCDF character attribute when it is ASCII and as
// a UTF-8 string attribute (NC_STRING) otherwise, so that every reader of
// HDF5 sees its encoding; bytes that are not UTF-8 are replaced first
// (U+FFFD), since texts from the scene are not to be trusted.
struct Attribute {
    std::string name;
    ValueType type = ValueType::kText;
    std::string text;            // kText
    std::vector<double> values;  // numbers, converted to `type` when written
};
Attribute text_attribute(const std::string &name, const std::string &v);
Attribute number_attribute(const std::string &name, ValueType t, std::vector<double> v);

// Which data of a scan a variable holds.  kScanCoordinate and kPixelNumber
// are the coordinate variables of the two dimensions: the scan's nominal
// time in seconds since 1970-01-01 (so that products of one pass join in
// time order), the pixel position in the full scan, 1-based.
enum class Content {
    kRadiance, kGeometry, kStrayLightFlag, kScanTime, kMirrorSide, kSatellite, kScanCoordinate, kPixelNumber,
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

// `scan_dim` is unlimited (the record dimension of NCO), so that granules
// of one pass concatenate along it.
struct ProductMetadata {
    std::string scan_dim = "scan", pixel_dim = "pixel";
    int nscans = 0, npix = 0;
    int first_pixel = 1, pixel_step = 1;  // values of the pixel coordinate: first_pixel + j * pixel_step
    // The scan coordinate, seconds since 1970-01-01T00:00:00Z: the scans'
    // nominal times, from the scene's start time to its end time in equal
    // steps (scan_time holds each scan's own).  Equal steps keep GDAL, which
    // takes the coordinate of the image's rows for a grid, from warning of
    // an uneven one.
    double scan_start_unix = 0, scan_step = 0;
    std::vector<Attribute> global;
    std::vector<Variable> variables;
};

struct Station;
struct BandTable;

// Site metadata file (--metadata FILE): the discovery attributes a site
// sets for its products, one "key = value" a line.  Lines empty or
// starting with '#' are skipped; keys are those of kSiteMetadataKeys, each
// at most once; values are trimmed, not empty, printable UTF-8 of at most
// kMaxSiteValue bytes.  Pairs in the file's order.
using SiteMetadata = std::vector<std::pair<std::string, std::string>>;
constexpr long kMaxSiteMetadataBytes = 65536;
constexpr size_t kMaxSiteValue = 1024;
inline constexpr const char *kSiteMetadataKeys[] = {
    "institution", "project", "license", "naming_authority", "acknowledgement", "references",
    "creator_name", "creator_email", "creator_url", "creator_type", "creator_institution",
    "publisher_name", "publisher_email", "publisher_url", "publisher_type", "publisher_institution",
    "contributor_name", "contributor_role"};
inline constexpr size_t kSiteMetadataKeyCount = sizeof kSiteMetadataKeys / sizeof kSiteMetadataKeys[0];
// Throws Error(kExitMetadata) naming the file (and the line) on anything
// else: not a regular file, over kMaxSiteMetadataBytes, unreadable.
SiteMetadata read_site_metadata(const std::string &path);

// Printable UTF-8: no control characters (C0, DEL, C1), no malformed,
// overlong or surrogate sequences.
bool printable_utf8(const std::string &s);

// time_coverage_start/end (and their duration and resolution) come from
// the scans with a sound time: `start` and `end` are the first's and the
// last's, seconds since the start day's midnight, `scans` from the first to
// the last; without one (known false), from the header.
struct TimeCoverage {
    bool known = false;
    double start = 0, end = 0;
    int scans = 0;
};

// The product of scene `h` processed with options `o`, band wavelengths
// from `bands`, site attributes from `site`.
ProductMetadata build_product_metadata(const ProcessOptions &o, const SceneHeader &h, const Station &station,
                                       const BandTable &bands, const SiteMetadata &site = {},
                                       const TimeCoverage &coverage = {});

// The swath's outline and extent, from the navigated scans in any order,
// for the global attributes known only once every scan is navigated.
class SwathOutline {
public:
    SwathOutline(int nscans, int npix);
    // Line `line`'s latitudes and longitudes, degrees; kNavFill: missed the Earth.
    void add(int line, const float *lat, const float *lon);
    // geospatial_lat/lon_min/max (lon_min > lon_max when the swath crosses
    // 180 degrees), geospatial_bounds (WKT, EPSG:4326 axis order: latitude
    // first; split at 180 degrees, closed over a pole the swath covers)
    // and their units; none when no pixel saw the Earth.
    std::vector<Attribute> attributes() const;

private:
    struct Edge {
        bool seen = false;
        float lat[2] = {}, lon[2] = {};  // first and last pixel on the Earth
    };
    int npix_ = 0, step_ = 1;
    std::vector<Edge> edges_;  // per line
    int first_ = -1, last_ = -1;                     // lines on the Earth with the lowest and highest numbers
    std::vector<float> first_row_, last_row_;        // lat, lon pairs along those lines, every step_ pixels
    float lat_min_ = 1000, lat_max_ = -1000;
    float lon_min_ = 1000, lon_max_ = -1000;         // -180..180
    float east_min_ = 1000, east_max_ = -1000;       // 0..360
};

// WKT of the region enclosed by the ring of (latitude, longitude) points,
// degrees, in EPSG:4326 axis order: a POLYGON, or a MULTIPOLYGON when the
// region crosses 180 degrees; a ring that winds round a pole is closed
// along the pole.  Exposed for its tests.
std::string bounds_wkt(const std::vector<std::pair<double, double>> &ring);

// The command line as a shell would take it back: arguments quoted where
// they hold anything but letters, digits and -_./=:,+@%.
std::string command_line(int argc, char **argv);

}  // namespace quorvane::cli

#endif
