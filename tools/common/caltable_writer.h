// Builds time-dependent calibration tables (HDF4 SD files) from an in-memory
// description, for test fixtures and sample data.
//
// Usage:
//   quorvane::caltable::Table t;              // every object, neutral values
//   t.radiometric[0].coef[0][3] = 1.25f;      // state only what matters
//   t.dark_counts = {{yds2unix_epoch, {...}}}; // optional objects are absent
//   quorvane::caltable::write(path, t);
//
// To omit or malform an object, build the generic description first and edit
// it before writing:
//   quorvane::hdf4::File f = quorvane::caltable::build(t);
//   quorvane::caltable::remove_dataset(f, "ftype");
//   quorvane::caltable::find_dataset(f, "fp_temp")->dims = {8, 128};
//   quorvane::hdf4::write_file(path, f);
//
// Defaults of a Table, chosen so that every correction factor is 1 and the
// knees are well spaced:
//   - one epoch starting at 0 (1970-01-01) in every epoch data set;
//   - model rows of type 1 (quadratic) with c0 = 1, other coefficients 0;
//   - temperature rows: coefficient 0 and reference temperature 20;
//   - slopes 0.01 * (detector + 1) * (gain index + 1) * (1 + band / 8),
//     offsets 23 for every detector;
//   - TDI list: slot k is detector k + 1 for every TDI code;
//   - focal-plane temperature 20 for every band and code;
//   - ftype "QRVCAL" (char8, 6 bytes);
//   - reference 2020, day 1, minute 0; no dark counts, no gain ratio.
#ifndef QUORVANE_TOOLS_CALTABLE_WRITER_H
#define QUORVANE_TOOLS_CALTABLE_WRITER_H

#include "hdf4_writer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::caltable {

// One epoch of a model data set: coef[row][band], rows 0..4 the
// coefficients c0..c4, row 5 the model type (0, 1 or 2 as a float).  For
// "temperature_coef" row 0 is the temperature coefficient and row 1 the
// reference temperature.
struct ModelEpoch {
    int32_t start = 0;  // epoch start, seconds on the yds2unix scale
    float coef[6][8] = {};
};

// One epoch of "mirror_side_coef": coef[row][side][band].
struct MirrorEpoch {
    int32_t start = 0;
    float coef[6][2][8] = {};
};

// One epoch of "dark_counts": counts[gain index][band].
struct DarkEpoch {
    int32_t start = 0;
    float counts[4][8] = {};
};

// A model epoch with type `type` and coefficients c0 = c[0] .. c4 = c[4]
// for every band.
ModelEpoch model_epoch(int32_t start, int type, const float (&c)[5]);
MirrorEpoch mirror_epoch(int32_t start, int type, const float (&c)[5]);

struct Table {
    Table();

    std::string ftype;                            // "ftype", char8 [size]
    std::vector<ModelEpoch> radiometric;          // "radiometric_coef", "k1_epochs"
    std::optional<std::vector<DarkEpoch>> dark_counts;   // "dark_counts", "dn0_epochs"
    std::optional<std::vector<ModelEpoch>> gain_ratio;   // "gainratio_coef", "gr_epochs"
    float counts_to_radiance[4][4][8];            // [detector][gain index][band], as stored
    int32_t detector_offsets[4][4][8];            // [detector][gain index][band], as stored
    std::vector<ModelEpoch> temperature;          // "temperature_coef", "k3_epochs"
    std::vector<ModelEpoch> scan_mod;             // "scan_mod_coef", "k4_epochs"
    std::vector<MirrorEpoch> mirror_side;         // "mirror_side_coef", "ms_epochs"
    float fp_temp[8][256];                        // [band][temperature code]
    int16_t tdi_list[4][256];                     // [detector slot][TDI code], 1..4
    std::optional<int32_t> ref_year, ref_day, ref_minute;  // int32 file attributes
};

// The generic HDF4 description of t: data sets in the order the reader reads
// them, each epoch list an int32 attribute of its data set, then the three
// reference attributes.  An absent optional writes nothing.  An empty epoch
// vector gives a data set whose first (unlimited) extent is 0 and no epoch
// attribute, since HDF4 stores no attribute without values.
hdf4::File build(const Table &t);

// build(t) written to path.  Throws std::runtime_error on failure.
void write(const std::string &path, const Table &t);

// Editing helpers on a built description.
hdf4::Dataset *find_dataset(hdf4::File &f, const std::string &name);  // nullptr if absent
bool remove_dataset(hdf4::File &f, const std::string &name);
bool remove_attribute(hdf4::Dataset &d, const std::string &name);
bool remove_file_attribute(hdf4::File &f, const std::string &name);

}  // namespace quorvane::caltable

#endif
