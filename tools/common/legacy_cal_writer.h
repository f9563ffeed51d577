// Builds legacy calibration files (HDF4) from an in-memory description.
//
// A Description holds everything the legacy loader reads: the reference
// time attributes, the "Time" entries with one parameter set per band for
// each entry, and the three tables "TDI_list", "fp_temps" and "scan_mod".
// default_description() gives a complete, valid file with values of some
// entropy, so a test or tool changes only the few values it cares about:
//
//     auto d = quorvane::legacy_cal::default_description();
//     d.records[1].band[4].cal_offs = 0.385;
//     quorvane::legacy_cal::write(path, d);
//
// To omit or corrupt an object, convert to the generic HDF4 description,
// edit it, and write that:
//
//     quorvane::hdf4::File f = quorvane::legacy_cal::to_hdf4(d);
//     quorvane::legacy_cal::remove_vdata(f, "B5Parms");
//     quorvane::legacy_cal::find_dataset(f, "TDI_list")->dims = {128, 8};
//     quorvane::hdf4::write_file(path, f);
#ifndef QUORVANE_TOOLS_LEGACY_CAL_WRITER_H
#define QUORVANE_TOOLS_LEGACY_CAL_WRITER_H

#include "hdf4_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::legacy_cal {

// One record of the "Time" vdata.  eyear = 0: the entry has no end.
struct TimeEntry {
    int16_t syear = 0, sday = 0;
    int32_t smsec = 0;
    int16_t eyear = 0, eday = 0;
    int32_t emsec = 0;
    int16_t entry_year = 0, entry_day = 0;
};

// One band's parameters for one time entry: a record of "B<n>Slopes" and of
// "B<n>Parms".  Field names in the file are given beside each member.
struct BandParams {
    float slopes[4][4] = {};      // [gain index][detector], "g<G>d<D>", radiance per count
    int32_t offsets[4][4] = {};   // [gain index][detector], "g<G>offs<D>", counts
    double t_const = 1.0;         // "t_const"
    double t_linear_1 = 0.0;      // "t_linear_1"
    double t_exponential_1 = 0.0; // "t_exponential_1", per day
    double t_linear_2 = 0.0;      // "t_linear_2"
    double t_exponential_2 = 0.0; // "t_exponential_2", per day
    double cal_offs = 0.0;        // "cal_offs", radiance
    double inst_tcorr = 0.0;      // "inst_tcorr"
    double inst_tref = 0.0;       // "inst_tref"
    double fp_tcorr = 0.0;        // "fp_tcorr"
    double fp_tref = 0.0;         // "fp_tref"
    double ms1_const = 1.0, ms1_linear_1 = 0.0, ms1_exponential_1 = 0.0, ms1_linear_2 = 0.0,
           ms1_exponential_2 = 0.0;  // "ms1_*"
    double ms2_const = 1.0, ms2_linear_1 = 0.0, ms2_exponential_1 = 0.0, ms2_linear_2 = 0.0,
           ms2_exponential_2 = 0.0;  // "ms2_*"
};

// Time entry i and the parameter sets of record i of the sixteen band vdatas.
struct Record {
    TimeEntry time;
    BandParams band[8];
};

struct Description {
    int16_t reference_year = 1997;   // "Reference Year"
    int16_t reference_day = 247;     // "Reference Day"
    int16_t reference_minute = 0;    // "Reference Minute"
    std::vector<Record> records;     // record 0 is never selected by the loader
    int16_t tdi_list[256][4] = {};   // "TDI_list": detector numbers 1..4 per TDI code
    float fp_temps[256][8] = {};     // "fp_temps": [temperature code][band]
    float scan_mod[2][1285] = {};    // "scan_mod": [row][pixel]
};

// A complete valid file with three records:
//   0: 1990 day 1 .. 1996 day 366 (entry 1990/1), never selected;
//   1: 1997 day 1 ms 0 .. 1999 day 365 ms 86399999 (entry 1997/200);
//   2: 2000 day 1 ms 0, open-ended (eyear 0) (entry 2000/10).
// Reference time 1997 day 247 minute 0.  Slopes, offsets and coefficients
// differ by band, gain, detector and record; all slopes are positive and all
// offsets lie in 0..1023, so every knee table rises.  TDI rows name
// detectors 1..4 (some rows repeat a detector).
Description default_description();

// A band whose four detectors have the same offset and slope at every gain
// and whose corrections are all neutral (factors 1, offset 0).
BandParams neutral_band(float slope, int32_t offset);

// The generic HDF4 description of the file; objects appear in the order
// attributes, "TDI_list", "fp_temps", "scan_mod", "Time", "B1Slopes" ..
// "B8Slopes", "B1Parms" .. "B8Parms".
hdf4::File to_hdf4(const Description &d);

// Writes the file (replacing path).  Throws std::runtime_error on failure.
void write(const std::string &path, const Description &d);

// Editing helpers for corrupted fixtures.  find_* return nullptr when the
// object is absent; remove_* return whether something was removed.
hdf4::Vdata *find_vdata(hdf4::File &f, const std::string &name);
hdf4::VdataField *find_field(hdf4::File &f, const std::string &vdata, const std::string &field);
hdf4::Dataset *find_dataset(hdf4::File &f, const std::string &name);
hdf4::Attribute *find_attribute(hdf4::File &f, const std::string &name);
bool remove_vdata(hdf4::File &f, const std::string &name);
bool remove_field(hdf4::File &f, const std::string &vdata, const std::string &field);
bool remove_dataset(hdf4::File &f, const std::string &name);
bool remove_attribute(hdf4::File &f, const std::string &name);
// Keeps only the first n records of every vdata.
void truncate_records(hdf4::File &f, int32_t n);

}  // namespace quorvane::legacy_cal

#endif
