// The Level-1B product writer (product_netcdf.cpp).
#ifndef QUORVANE_L1B_PRODUCT_H
#define QUORVANE_L1B_PRODUCT_H

#include "scene.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::cli {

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
    uint32_t quality = 0;                  // scan_quality bits (scan_quality.h)
    int32_t calibration_status = 0;        // the library's status; kCalibrationNotRun: not calibrated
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
    // with the shuffle filter (0: not compressed).  significant_bits 1..23
    // rounds every float variable with netCDF's BitRound to that many
    // mantissa bits and records it as netCDF does; 0 stores them as given.
    ProductWriter(const std::string &path, const ProductMetadata &meta, int deflate_level, int significant_bits = 0);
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
    // known only after the last scan) and closes the file.  A line never
    // written gets fill values and the never_written bit of scan_quality;
    // returns how many there were.
    long close(const std::vector<Attribute> &late = {});

private:
    struct Impl;
    Impl *impl_;
};
// True once closing or abandoning a product failed.  HDF5 then still holds
// the file and crashes in its exit handler, so the program must end with
// _exit after its message.
bool product_left_open();

}  // namespace quorvane::cli

#endif
