// Regression: damage to an HDF4 file's block structure that made the HDF4
// library itself overrun a buffer (version record, descriptor lengths,
// vdata headers) or loop for ever (wildcard or duplicate descriptors, a
// descriptor block chained to itself).  Both calibration readers now check
// the structure before the library opens the file: the legacy loader
// returns -1, the table reader ends with its open-failure message.
#include "caltable_writer.h"
#include "child_process.h"
#include "hdf4_damage.h"
#include "legacy_cal_writer.h"
#include "quorvane.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using quorvane::test::ChildResult;
using quorvane::test::run_in_child;
using quorvane::test::temp_path;

std::vector<char> read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, const std::vector<char> &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int legacy_status(const std::string &path)
{
    std::vector<short> counts(8 * 64, 300);
    std::vector<float> rads(8 * 64);
    float dark[8] = {20.25f, 19.5f, 21.0f, 18.75f, 20.0f, 22.5f, 17.25f, 19.0f};
    short gain[8] = {0, 1, 2, 3, 0, 1, 2, 3}, tdi[8] = {}, fp[8] = {};
    float tel[16] = {};
    cal_override ovr{};
    char dtype[] = "LAC";
    return calibrate_l1a(path.c_str(), 1998, 100, 0, 100, 3600000, dtype, 1, 1, 64, dark, gain,
                         tdi, fp, tel, 0, counts.data(), rads.data(), &ovr);
}

TEST(robust_hdf4_damage, legacy_loader_refuses_each_damage_with_minus_1)
{
    const std::string valid = temp_path("robust_damage_legacy.hdf");
    quorvane::legacy_cal::write(valid, quorvane::legacy_cal::default_description());
    const std::vector<char> bytes = read_bytes(valid);
    const std::string bad = temp_path("robust_damage_legacy_bad.hdf");
    for (const auto &damage : quorvane::test::hdf4_damages()) {
        SCOPED_TRACE(damage.name);
        std::vector<char> b = bytes;
        ASSERT_TRUE(damage.apply(b));
        write_bytes(bad, b);
        const ChildResult r = run_in_child([&] { return -legacy_status(bad); }, 20);
        EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    }
    std::remove(valid.c_str());
    std::remove(bad.c_str());
}

TEST(robust_hdf4_damage, table_reader_refuses_each_damage_as_an_open_failure)
{
    const std::string valid = temp_path("robust_damage_table.hdf");
    quorvane::caltable::write(valid, quorvane::caltable::Table());
    const std::vector<char> bytes = read_bytes(valid);
    const std::string bad = temp_path("robust_damage_table_bad.hdf");
    int applied = 0;
    for (const auto &damage : quorvane::test::hdf4_damages()) {
        SCOPED_TRACE(damage.name);
        std::vector<char> b = bytes;
        if (!damage.apply(b)) continue;
        ++applied;
        write_bytes(bad, b);
        const ChildResult r = run_in_child([&] {
                    read_caltable(bad.c_str());
            return 0;
        }, 20);
        EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
        EXPECT_NE(r.err.find("SDstart(" + bad + ", 1) failed."), std::string::npos) << r.describe();
    }
    EXPECT_GE(applied, 5);
    std::remove(valid.c_str());
    std::remove(bad.c_str());
}

}  // namespace
