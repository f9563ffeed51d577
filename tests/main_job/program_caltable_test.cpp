// The program takes every calibration table the library takes: a table
// stored in little-endian types, whose "TDI_list" rows for codes no scan
// uses hold fill values (0), gives the radiances of the same table stored
// plainly, bit for bit; a data set of one epoch without its epoch
// attribute, which the library documents as applying at all times, gives
// the radiances of the same table with the attribute.
#include "caltable_writer.h"
#include "mainjob_support.h"

#include <quorvane.h>

#include <cstring>

namespace {

namespace ct = quorvane::caltable;

std::vector<float> radiances(const std::string &product)
{
    Nc nc(product);
    std::vector<float> all;
    if (!nc.ok()) return all;
    for (int b = 1; b <= 8; ++b) {
        std::vector<float> v = nc.values<float>("radiance_band" + std::to_string(b));
        all.insert(all.end(), v.begin(), v.end());
    }
    return all;
}

TEST(ProgramCaltable, LittleEndianTableWithUnusedTdiRowsAtFillGivesThePlainRadiances)
{
    // synth's scenes use TDI codes 0 and 27 only.
    Scene s = synth("--scans 12");
    ct::Table plain;
    const std::string plain_path = s.dir + "/plain.hdf", sparse_path = s.dir + "/sparse.hdf";
    ct::write(plain_path, plain);

    ct::Table sparse = plain;
    for (auto &row : sparse.tdi_list)
        for (int code = 0; code < 256; ++code)
            if (code != 0 && code != 27) row[code] = 0;
    quorvane::hdf4::File f = ct::build(sparse);
    for (auto &d : f.datasets) d.storage.little_endian = true;
    quorvane::hdf4::write_file(sparse_path, f);

    const std::string a = s.dir + "/a.nc", b = s.dir + "/b.nc";
    CliRun ra = quorvane("process -q '" + s.scene + "' --out '" + a + "' --caltable '" + plain_path + "'", s.dir);
    ASSERT_EQ(ra.status, 0) << ra.err;
    CliRun rb = quorvane("process -q '" + s.scene + "' --out '" + b + "' --caltable '" + sparse_path + "'", s.dir);
    ASSERT_EQ(rb.status, 0) << rb.err;

    const std::vector<float> va = radiances(a), vb = radiances(b);
    ASSERT_FALSE(va.empty());
    ASSERT_EQ(va.size(), vb.size());
    EXPECT_EQ(std::memcmp(va.data(), vb.data(), va.size() * sizeof(float)), 0);
}

TEST(ProgramCaltable, SingleEpochDataSetsWithoutEpochAttributeGiveTheRadiancesOfTheTableWithIt)
{
    Scene s = synth("--scans 12");
    const ct::Table t;  // one epoch, starting at 0, in every epoch data set
    const std::string with_path = s.dir + "/with.hdf";
    ct::write(with_path, t);
    struct Case {
        const char *dataset, *attribute;
    } cases[] = {{"scan_mod_coef", "k4_epochs"},  {"radiometric_coef", "k1_epochs"},
                 {"temperature_coef", "k3_epochs"}, {"mirror_side_coef", "ms_epochs"}};
    const std::string a = s.dir + "/with.nc";
    CliRun ra = quorvane("process -q '" + s.scene + "' --out '" + a + "' --caltable '" + with_path + "'", s.dir);
    ASSERT_EQ(ra.status, 0) << ra.err;
    const std::vector<float> va = radiances(a);
    ASSERT_FALSE(va.empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute);
        quorvane::hdf4::File f = ct::build(t);
        quorvane::hdf4::Dataset *d = ct::find_dataset(f, c.dataset);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(ct::remove_attribute(*d, c.attribute));
        const std::string without_path = s.dir + "/without_" + c.attribute + ".hdf";
        quorvane::hdf4::write_file(without_path, f);
        char message[512];
        ASSERT_EQ(quorvane_check_caltable(without_path.c_str(), message, sizeof message), 0) << message;
        const std::string b = s.dir + "/without_" + c.attribute + ".nc";
        CliRun rb = quorvane("process -q '" + s.scene + "' --out '" + b + "' --caltable '" + without_path + "'", s.dir);
        ASSERT_EQ(rb.status, 0) << rb.err;
        const std::vector<float> vb = radiances(b);
        ASSERT_EQ(va.size(), vb.size());
        EXPECT_EQ(std::memcmp(va.data(), vb.data(), va.size() * sizeof(float)), 0);
    }
}

}  // namespace
