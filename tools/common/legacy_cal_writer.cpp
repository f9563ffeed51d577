/*
 * Converts a per-record description of calibration values into the column layout that HDF4 vdatas
 * use, and edits the result by object name. Data flows one way: default_description() or a caller
 * fills a Description, to_hdf4() copies it into a generic hdf4::File, and hdf4::write_file() puts
 * that on disk. The find, remove and truncate helpers work on the hdf4::File, so they must run
 * between to_hdf4() and write_file(); write() does both steps at once and leaves no room for them.
 * No state is kept between calls.
 */
#include "legacy_cal_writer.h"

#include <algorithm>
#include <string>

namespace quorvane::legacy_cal {
namespace {

// Gathers one value per record, in record order, so that element i of every column belongs to
// records[i]. T is named by the caller and decides the number type stored in the file, whatever
// get returns. No records gives an empty column.
template <class T, class Get>
std::vector<T> column(const Description &d, Get get)
{
    std::vector<T> v;
    v.reserve(d.records.size());
    for (const Record &r : d.records) v.push_back(get(r));
    return v;
}

// Erases the first match only; a second element of the same name stays. Erasing shifts later
// elements, so pointers obtained earlier from find_named into the same vector no longer hold.
template <class Seq>
bool erase_named(Seq &seq, const std::string &name)
{
    const auto it = std::find_if(seq.begin(), seq.end(), [&](const auto &e) { return e.name == name; });
    if (it == seq.end()) return false;
    seq.erase(it);
    return true;
}

// The pointer refers to the element inside seq, so edits through it change the file description
// directly. It is valid until seq grows or loses an element.
template <class Seq>
auto *find_named(Seq &seq, const std::string &name)
{
    const auto it = std::find_if(seq.begin(), seq.end(), [&](const auto &e) { return e.name == name; });
    return it == seq.end() ? nullptr : &*it;
}

}  // namespace

BandParams neutral_band(float slope, int32_t offset)
{
    // The corrections stay neutral through BandParams' own member initialisers; only slopes and
    // offsets are set here.
    BandParams p;
    for (int g = 0; g < 4; ++g)
        for (int k = 0; k < 4; ++k) {
            p.slopes[g][k] = slope;
            p.offsets[g][k] = offset;
        }
    return p;
}

Description default_description()
{
    // The reference time is not set below and comes from Description's member initialisers.
    Description d;
    // 86399999 is the last millisecond of a day (24 * 3600 * 1000 - 1), so record 1 ends just
    // before record 2 begins, with no gap or overlap.
    const TimeEntry times[3] = {
        {1990, 1, 0, 1996, 366, 86399999, 1990, 1},
        {1997, 1, 0, 1999, 365, 86399999, 1997, 200},
        {2000, 1, 0, 0, 0, 0, 2000, 10},
    };
    static const float gain_scale[4] = {1.0f, 0.517f, 2.063f, 0.262f};
    for (int rec = 0; rec < 3; ++rec) {
        Record r;
        r.time = times[rec];
        for (int b = 0; b < 8; ++b) {
            BandParams &p = r.band[b];
            for (int g = 0; g < 4; ++g)
                for (int k = 0; k < 4; ++k) {
                    // Each index has its own factor. For b = 2, g = 1, k = 3, rec = 1: 0.0167 *
                    // 0.517 * 1.129 * 1.0017, about 0.00976.
                    p.slopes[g][k] = (0.0105f + 0.0031f * static_cast<float>(b)) * gain_scale[g] *
                                     (1.0f + 0.043f * static_cast<float>(k)) *
                                     (1.0f + 0.0017f * static_cast<float>(rec));
                    // Runs from 17 (all indices 0) to 17 + 9 + 3 + 7 + 2 = 38.
                    p.offsets[g][k] = 17 + 3 * k + g + b + rec;
                }
            // Of the double parameters, only t_const and cal_offs vary with rec; the others are
            // equal in all three records.
            p.t_const = 1.0 + 0.0123 * b + 0.0011 * rec;
            p.t_linear_1 = 0.0211 + 0.0007 * b;
            p.t_exponential_1 = 0.00137;
            p.t_linear_2 = -0.0043;
            p.t_exponential_2 = 0.0221 + 0.0003 * b;
            p.cal_offs = 0.0317 * (b + 1) + 0.0029 * rec;
            p.inst_tcorr = 0.00113 + 0.00005 * b;
            p.inst_tref = 22.5;
            p.fp_tcorr = -0.00207 + 0.00011 * b;
            p.fp_tref = 19.75;
            p.ms1_const = 1.0031 - 0.0002 * b;
            p.ms1_linear_1 = 0.0012;
            p.ms1_exponential_1 = 0.0009;
            p.ms1_linear_2 = 0.00041;
            p.ms1_exponential_2 = 0.0173;
            p.ms2_const = 0.9962 + 0.0003 * b;
            p.ms2_linear_1 = 0.0017;
            p.ms2_exponential_1 = 0.0011;
            p.ms2_linear_2 = -0.00029;
            p.ms2_exponential_2 = 0.0087;
        }
        d.records.push_back(r);
    }
    // Codes with t % 7 == 3 get detectors 1, 2, 2, 3, a row with a repeat. Other codes get a
    // rotation of 1..4: t = 0 gives 1, 2, 3, 4 and t = 1 gives 2, 3, 4, 1.
    for (int t = 0; t < 256; ++t)
        for (int k = 0; k < 4; ++k)
            d.tdi_list[t][k] = static_cast<int16_t>(t % 7 == 3 ? 1 + (k + 1) / 2 : 1 + (t + k) % 4);
    for (int t = 0; t < 256; ++t)
        for (int b = 0; b < 8; ++b)
            d.fp_temps[t][b] = 17.25f + 0.0625f * static_cast<float>(t) + 0.15f * static_cast<float>(b);
    for (int row = 0; row < 2; ++row)
        for (int i = 0; i < 1285; ++i) {
            // x runs from -1 at pixel 0 through 0 at pixel 642 to 1 at pixel 1284. The factor is
            // therefore exactly 1 at the centre, and row 0 reaches 1 + 0.0213 + 0.0093 = 1.0306 at
            // the last pixel.
            const float x = static_cast<float>(i - 642) / 642.0f;
            d.scan_mod[row][i] = 1.0f + (row == 0 ? 0.0213f : -0.0171f) * x + 0.0093f * x * x;
        }
    return d;
}

hdf4::File to_hdf4(const Description &d)
{
    using hdf4::attribute;
    using hdf4::dataset;
    hdf4::File f;
    // The vector's element type selects the stored number type, so int16_t must be spelled out; a
    // vector of int would be stored as int32.
    f.attributes.push_back(attribute("Reference Year", std::vector<int16_t>{d.reference_year}));
    f.attributes.push_back(attribute("Reference Day", std::vector<int16_t>{d.reference_day}));
    f.attributes.push_back(attribute("Reference Minute", std::vector<int16_t>{d.reference_minute}));

    // The table is copied as one row-major run: code t, slot k lands at 4 * t + k. The dims must
    // multiply to the number of values copied.
    f.datasets.push_back(dataset("TDI_list", {256, 4},
                                 std::vector<int16_t>(&d.tdi_list[0][0], &d.tdi_list[0][0] + 256 * 4)));
    f.datasets.push_back(dataset("fp_temps", {256, 8},
                                 std::vector<float>(&d.fp_temps[0][0], &d.fp_temps[0][0] + 256 * 8)));
    f.datasets.push_back(dataset("scan_mod", {2, 1285},
                                 std::vector<float>(&d.scan_mod[0][0], &d.scan_mod[0][0] + 2 * 1285)));

    hdf4::Vdata time;
    time.name = "Time";
    time.field("syear", column<int16_t>(d, [](const Record &r) { return r.time.syear; }))
        .field("sday", column<int16_t>(d, [](const Record &r) { return r.time.sday; }))
        .field("smsec", column<int32_t>(d, [](const Record &r) { return r.time.smsec; }))
        .field("eyear", column<int16_t>(d, [](const Record &r) { return r.time.eyear; }))
        .field("eday", column<int16_t>(d, [](const Record &r) { return r.time.eday; }))
        .field("emsec", column<int32_t>(d, [](const Record &r) { return r.time.emsec; }))
        .field("entry_year", column<int16_t>(d, [](const Record &r) { return r.time.entry_year; }))
        .field("entry_day", column<int16_t>(d, [](const Record &r) { return r.time.entry_day; }));
    f.vdatas.push_back(time);

    for (int b = 0; b < 8; ++b) {
        hdf4::Vdata v;
        v.name = "B" + std::to_string(b + 1) + "Slopes";
        // Names count from 1 and indices from 0: "g3d2" holds slopes[2][1].
        for (int g = 0; g < 4; ++g)
            for (int k = 0; k < 4; ++k)
                v.field("g" + std::to_string(g + 1) + "d" + std::to_string(k + 1),
                        column<float>(d, [&](const Record &r) { return r.band[b].slopes[g][k]; }));
        f.vdatas.push_back(v);
    }
    using Member = double BandParams::*;
    // Pairs each field name with its member; the order here is the field order in the file. The
    // bound must equal the number of entries, since a shorter list would leave null names to be
    // turned into std::string.
    static const std::pair<const char *, Member> kDoubles[20] = {
        {"t_const", &BandParams::t_const},
        {"t_linear_1", &BandParams::t_linear_1},
        {"t_exponential_1", &BandParams::t_exponential_1},
        {"t_linear_2", &BandParams::t_linear_2},
        {"t_exponential_2", &BandParams::t_exponential_2},
        {"cal_offs", &BandParams::cal_offs},
        {"inst_tcorr", &BandParams::inst_tcorr},
        {"inst_tref", &BandParams::inst_tref},
        {"fp_tcorr", &BandParams::fp_tcorr},
        {"fp_tref", &BandParams::fp_tref},
        {"ms1_const", &BandParams::ms1_const},
        {"ms1_linear_1", &BandParams::ms1_linear_1},
        {"ms1_exponential_1", &BandParams::ms1_exponential_1},
        {"ms1_linear_2", &BandParams::ms1_linear_2},
        {"ms1_exponential_2", &BandParams::ms1_exponential_2},
        {"ms2_const", &BandParams::ms2_const},
        {"ms2_linear_1", &BandParams::ms2_linear_1},
        {"ms2_exponential_1", &BandParams::ms2_exponential_1},
        {"ms2_linear_2", &BandParams::ms2_linear_2},
        {"ms2_exponential_2", &BandParams::ms2_exponential_2},
    };
    for (int b = 0; b < 8; ++b) {
        hdf4::Vdata v;
        v.name = "B" + std::to_string(b + 1) + "Parms";
        for (int g = 0; g < 4; ++g)
            for (int k = 0; k < 4; ++k)
                v.field("g" + std::to_string(g + 1) + "offs" + std::to_string(k + 1),
                        column<int32_t>(d, [&](const Record &r) { return r.band[b].offsets[g][k]; }));
        // m = member makes a copy because C++17 does not let a lambda capture a structured binding
        // by name.
        for (const auto &[name, member] : kDoubles)
            v.field(name, column<double>(d, [&, m = member](const Record &r) { return r.band[b].*m; }));
        f.vdatas.push_back(v);
    }
    return f;
}

void write(const std::string &path, const Description &d)
{
    hdf4::write_file(path, to_hdf4(d));
}

hdf4::Vdata *find_vdata(hdf4::File &f, const std::string &name)
{
    return find_named(f.vdatas, name);
}

// Null covers both a missing vdata and a missing field.
hdf4::VdataField *find_field(hdf4::File &f, const std::string &vdata, const std::string &field)
{
    hdf4::Vdata *v = find_vdata(f, vdata);
    return v == nullptr ? nullptr : find_named(v->fields, field);
}

hdf4::Dataset *find_dataset(hdf4::File &f, const std::string &name)
{
    return find_named(f.datasets, name);
}

// Searches the file's global attributes, not those attached to a data set or vdata.
hdf4::Attribute *find_attribute(hdf4::File &f, const std::string &name)
{
    return find_named(f.attributes, name);
}

bool remove_vdata(hdf4::File &f, const std::string &name)
{
    return erase_named(f.vdatas, name);
}

// The vdata itself remains, even when its last field goes.
bool remove_field(hdf4::File &f, const std::string &vdata, const std::string &field)
{
    hdf4::Vdata *v = find_vdata(f, vdata);
    return v != nullptr && erase_named(v->fields, field);
}

bool remove_dataset(hdf4::File &f, const std::string &name)
{
    return erase_named(f.datasets, name);
}

bool remove_attribute(hdf4::File &f, const std::string &name)
{
    return erase_named(f.attributes, name);
}

// Data sets and attributes keep their contents. n must not be negative.
void truncate_records(hdf4::File &f, int32_t n)
{
    for (hdf4::Vdata &v : f.vdatas)
        for (hdf4::VdataField &fld : v.fields) {
            // Shorter columns are left alone rather than padded. With n at least 0, this also
            // keeps a zero count out of the division below.
            if (fld.column.count <= n) continue;
            // Bytes per value, taken before count changes: an int16 column of 3 records has 6 / 3
            // = 2, so n = 1 keeps 2 bytes.
            const size_t size = fld.column.bytes.size() / static_cast<size_t>(fld.column.count);
            fld.column.bytes.resize(size * static_cast<size_t>(n));
            fld.column.count = n;
        }
}

}  // namespace quorvane::legacy_cal
