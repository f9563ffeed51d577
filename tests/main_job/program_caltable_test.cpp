// The program takes every calibration table the library takes: a table
// stored in little-endian types, whose "TDI_list" rows for codes no scan
// uses hold fill values (0), gives the radiances of the same table stored
// plainly, bit for bit.
#include "caltable_writer.h"
#include "mainjob_support.h"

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

}  // namespace
