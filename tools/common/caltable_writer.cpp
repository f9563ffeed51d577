/*
 * Turns an in-memory calibration table into a generic HDF4 description and writes that to disk.
 * The Table constructor sets neutral values, callers overwrite what they need, build flattens
 * arrays and epoch lists into data sets, and write passes the result to hdf4::write_file. Arrays
 * are copied as one contiguous block with the last index varying fastest, so element counts and
 * extents must be changed together. The find and remove helpers edit a built description, so they
 * have to run between build and hdf4::write_file.
 */
#include "caltable_writer.h"

#include <algorithm>

namespace quorvane::caltable {
namespace {

// HDF4 stores no attribute without values: no epochs, no attribute.
std::vector<hdf4::Attribute> epoch_attributes(const std::string &attr,
                                              const std::vector<int32_t> &starts)
{
    // An empty list can go straight into the data set, so callers need no case of their own for
    // zero epochs.
    if (starts.empty()) return {};
    return {hdf4::attribute(attr, starts)};
}

// With the higher coefficients 0 the model stays at 1 however much time has passed since the epoch
// start.
ModelEpoch unit_model()
{
    const float c[5] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    return model_epoch(0, 1, c);
}

// Values and start times are gathered in one pass, so entry i of the attribute belongs to block i
// of the data. Two epochs give 96 floats, extents {2, 6, 8} and two start times.
hdf4::Dataset model_dataset(const std::string &name, const std::string &attr,
                            const std::vector<ModelEpoch> &epochs)
{
    std::vector<float> v;
    std::vector<int32_t> starts;
    for (const ModelEpoch &e : epochs) {
        starts.push_back(e.start);
        v.insert(v.end(), &e.coef[0][0], &e.coef[0][0] + 6 * 8);
    }
    return hdf4::dataset(name, {static_cast<int32_t>(epochs.size()), 6, 8}, v,
                         epoch_attributes(attr, starts));
}

}  // namespace

ModelEpoch model_epoch(int32_t start, int type, const float (&c)[5])
{
    ModelEpoch e;
    e.start = start;
    for (int b = 0; b < 8; ++b) {
        for (int r = 0; r < 5; ++r) e.coef[r][b] = c[r];
        // The type shares the float array with the coefficients, hence the cast.
        e.coef[5][b] = static_cast<float>(type);
    }
    return e;
}

MirrorEpoch mirror_epoch(int32_t start, int type, const float (&c)[5])
{
    MirrorEpoch e;
    e.start = start;
    // Both mirror sides get the same values; a test that needs them to differ edits coef
    // afterwards.
    for (int s = 0; s < 2; ++s)
        for (int b = 0; b < 8; ++b) {
            for (int r = 0; r < 5; ++r) e.coef[r][s][b] = c[r];
            e.coef[5][s][b] = static_cast<float>(type);
        }
    return e;
}

// The dark counts and the gain ratio are not set here and stay absent, so build leaves them out
// until a caller assigns them.
Table::Table()
    : ftype("QRVCAL"), ref_year(2020), ref_day(1), ref_minute(0)
{
    radiometric = {unit_model()};
    scan_mod = {unit_model()};
    // A new epoch is all zeros, so setting row 1 is enough: row 0, the temperature coefficient,
    // stays 0.
    ModelEpoch temp;
    for (int b = 0; b < 8; ++b) temp.coef[1][b] = 20.0f;
    temperature = {temp};
    const float c[5] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    mirror_side = {mirror_epoch(0, 1, c)};
    for (int d = 0; d < 4; ++d)
        for (int g = 0; g < 4; ++g)
            for (int b = 0; b < 8; ++b) {
                // Differs by detector, gain and band so that mixed-up indices show. For d = 1, g =
                // 2, b = 4 it is 0.01 * 6 * 1.5 = 0.09.
                counts_to_radiance[d][g][b] = 0.01f * static_cast<float>((d + 1) * (g + 1)) *
                                              (1.0f + static_cast<float>(b) / 8.0f);
                detector_offsets[d][g][b] = 23;
            }
    for (auto &row : fp_temp) std::fill(std::begin(row), std::end(row), 20.0f);
    for (int k = 0; k < 4; ++k) std::fill(std::begin(tdi_list[k]), std::end(tdi_list[k]),
                                          static_cast<int16_t>(k + 1));
}

hdf4::File build(const Table &t)
{
    hdf4::File f;
    // Copies the characters without a terminating NUL, so the extent equals the string length.
    std::vector<char> ft(t.ftype.begin(), t.ftype.end());
    f.datasets.push_back(hdf4::dataset("ftype", {static_cast<int32_t>(ft.size())}, ft));
    f.datasets.push_back(model_dataset("radiometric_coef", "k1_epochs", t.radiometric));
    // Tests presence, not content: a list that is present but empty still yields a data set, with
    // first extent 0.
    if (t.dark_counts) {
        std::vector<float> v;
        std::vector<int32_t> starts;
        for (const DarkEpoch &e : *t.dark_counts) {
            starts.push_back(e.start);
            v.insert(v.end(), &e.counts[0][0], &e.counts[0][0] + 4 * 8);
        }
        f.datasets.push_back(hdf4::dataset("dark_counts",
                                           {static_cast<int32_t>(t.dark_counts->size()), 4, 8}, v,
                                           epoch_attributes("dn0_epochs", starts)));
    }
    if (t.gain_ratio) f.datasets.push_back(model_dataset("gainratio_coef", "gr_epochs", *t.gain_ratio));
    f.datasets.push_back(hdf4::dataset(
        "counts_to_radiance", {4, 4, 8},
        std::vector<float>(&t.counts_to_radiance[0][0][0], &t.counts_to_radiance[0][0][0] + 128)));
    f.datasets.push_back(hdf4::dataset(
        "detector_offsets", {4, 4, 8},
        std::vector<int32_t>(&t.detector_offsets[0][0][0], &t.detector_offsets[0][0][0] + 128)));
    f.datasets.push_back(model_dataset("temperature_coef", "k3_epochs", t.temperature));
    f.datasets.push_back(model_dataset("scan_mod_coef", "k4_epochs", t.scan_mod));
    {
        std::vector<float> v;
        std::vector<int32_t> starts;
        for (const MirrorEpoch &e : t.mirror_side) {
            starts.push_back(e.start);
            // One epoch is 6 rows of 2 sides of 8 bands, 96 floats.
            v.insert(v.end(), &e.coef[0][0][0], &e.coef[0][0][0] + 6 * 2 * 8);
        }
        f.datasets.push_back(hdf4::dataset("mirror_side_coef",
                                           {static_cast<int32_t>(t.mirror_side.size()), 6, 2, 8},
                                           v, epoch_attributes("ms_epochs", starts)));
    }
    f.datasets.push_back(hdf4::dataset(
        "fp_temp", {8, 256}, std::vector<float>(&t.fp_temp[0][0], &t.fp_temp[0][0] + 2048)));
    f.datasets.push_back(hdf4::dataset(
        "TDI_list", {4, 256}, std::vector<int16_t>(&t.tdi_list[0][0], &t.tdi_list[0][0] + 1024)));
    // These too test presence, so the default minute 0 is written although its value is zero.
    if (t.ref_year) f.attributes.push_back(hdf4::attribute("Reference Year", std::vector<int32_t>{*t.ref_year}));
    if (t.ref_day) f.attributes.push_back(hdf4::attribute("Reference Day", std::vector<int32_t>{*t.ref_day}));
    if (t.ref_minute)
        f.attributes.push_back(hdf4::attribute("Reference Minute", std::vector<int32_t>{*t.ref_minute}));
    return f;
}

void write(const std::string &path, const Table &t)
{
    hdf4::write_file(path, build(t));
}

// Returns the first match. The pointer leads into f.datasets, so adding or removing data sets can
// invalidate it.
hdf4::Dataset *find_dataset(hdf4::File &f, const std::string &name)
{
    for (hdf4::Dataset &d : f.datasets)
        if (d.name == name) return &d;
    return nullptr;
}

// Removes the first match and keeps the order of the rest. False means f was left as it was.
bool remove_dataset(hdf4::File &f, const std::string &name)
{
    const auto it = std::find_if(f.datasets.begin(), f.datasets.end(),
                                 [&](const hdf4::Dataset &d) { return d.name == name; });
    if (it == f.datasets.end()) return false;
    f.datasets.erase(it);
    return true;
}

bool remove_attribute(hdf4::Dataset &d, const std::string &name)
{
    const auto it = std::find_if(d.attributes.begin(), d.attributes.end(),
                                 [&](const hdf4::Attribute &a) { return a.name == name; });
    if (it == d.attributes.end()) return false;
    d.attributes.erase(it);
    return true;
}

// For attributes of the file itself, such as "Reference Year"; epoch lists belong to their data
// sets and need remove_attribute.
bool remove_file_attribute(hdf4::File &f, const std::string &name)
{
    const auto it = std::find_if(f.attributes.begin(), f.attributes.end(),
                                 [&](const hdf4::Attribute &a) { return a.name == name; });
    if (it == f.attributes.end()) return false;
    f.attributes.erase(it);
    return true;
}

}  // namespace quorvane::caltable
