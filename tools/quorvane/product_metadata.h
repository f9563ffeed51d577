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

// Which data of a scan a variable holds.
enum class Content { kRadiance, kGeometry, kStrayLightFlag, kScanTime, kMirrorSide };

struct Variable {
    std::string name;
    ValueType type = ValueType::kFloat;
    bool per_pixel = true;  // dimensions (scan, pixel); else (scan)
    Content content = Content::kRadiance;
    int index = 0;          // band 0..7 of kRadiance; field 0..5 of kGeometry (lat, lon, sol_zen, sol_azi, sen_zen, sen_azi)
    bool has_fill = false;
    double fill = 0;
    std::vector<Attribute> attributes;
};

struct ProductMetadata {
    std::string scan_dim = "scan", pixel_dim = "pixel";
    int nscans = 0, npix = 0;
    std::vector<Attribute> global;
    std::vector<Variable> variables;
};

struct Station;

// The product of scene `h` processed with options `o`.
ProductMetadata build_product_metadata(const ProcessOptions &o, const SceneHeader &h, const Station &station);

}  // namespace quorvane::cli

#endif
