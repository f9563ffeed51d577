// Regression: damage to an HDF4 file's block structure that made the HDF4
// library itself overrun a buffer (version record, descriptor lengths,
// vdata headers, vgroups), free a block twice (number-type records,
// data-set groups) or loop for ever (wildcard or duplicate descriptors, a
// descriptor block chained to itself).  Both calibration readers now check
// the structure before the library opens the file: the legacy loader
// returns -1, the table reader ends with its open-failure message.
#include "caltable_writer.h"
#include "child_process.h"
#include "file_bytes.h"
#include "hdf4_damage.h"
#include "legacy_cal_writer.h"
#include "quorvane.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using quorvane::test::ChildResult;
using quorvane::test::run_in_child;
using quorvane::test::temp_path;
using quorvane::test::read_bytes;
using quorvane::test::write_bytes;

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

// Every data set stored in one of HDF4's special forms in turn: n-bit,
// chunked and deflated, unlimited in two appends (linked blocks); chunk
// tables are appended vdatas (linked blocks) too.
quorvane::hdf4::File with_special_elements(quorvane::hdf4::File f)
{
    using quorvane::hdf4::Compression;
    for (size_t i = 0; i < f.datasets.size(); ++i) {
        quorvane::hdf4::Storage &s = f.datasets[i].storage;
        if (i % 3 == 0) s.compression = Compression::kNbit;
        if (i % 3 == 1) {
            s.compression = Compression::kDeflate;
            for (int32_t e : f.datasets[i].dims) s.chunk.push_back(e > 1 ? (e + 1) / 2 : 1);
        }
        if (i % 3 == 2) s.appends = 2;
    }
    for (quorvane::hdf4::Vdata &v : f.vdatas) v.appends = 2;
    return f;
}

// Damage to the headers of special elements and to what they point to: each
// is refused by the structure check (the walk of these elements is itself
// bounds-checked), on both paths, and the undamaged files load.
TEST(robust_hdf4_damage, special_element_damage_is_refused_on_both_paths)
{
    const std::string legacy = temp_path("robust_special_legacy.hdf");
    quorvane::hdf4::write_file(legacy, with_special_elements(quorvane::legacy_cal::to_hdf4(
                                           quorvane::legacy_cal::default_description())));
    const std::string table = temp_path("robust_special_table.hdf");
    quorvane::hdf4::write_file(table, with_special_elements(quorvane::caltable::build(quorvane::caltable::Table())));
    const ChildResult ok_legacy = run_in_child([&] { return -legacy_status(legacy); }, 20);
    EXPECT_TRUE(ok_legacy.exited && ok_legacy.exit_code == 0) << ok_legacy.describe();
    char message[512];
    EXPECT_EQ(quorvane_check_caltable(table.c_str(), message, sizeof message), 0) << message;

    const std::string bad = temp_path("robust_special_bad.hdf");
    for (const auto &damage : quorvane::test::special_element_damages()) {
        SCOPED_TRACE(damage.name);
        for (const std::string *file : {&legacy, &table}) {
            std::vector<char> b = read_bytes(*file);
            ASSERT_TRUE(damage.apply(b)) << *file;
            write_bytes(bad, b);
            if (file == &legacy) {
                const ChildResult r = run_in_child([&] { return -legacy_status(bad); }, 20);
                EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
            } else {
                const ChildResult r = run_in_child([&] {
                    return quorvane_check_caltable(bad.c_str(), nullptr, 0);
                }, 20);
                EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
            }
        }
    }
    std::remove(legacy.c_str());
    std::remove(table.c_str());
    std::remove(bad.c_str());
}

// Found by fuzz_legacy_file: the default fixture file (written under a bare
// file name, as the seed was) with 15 bytes changed, among them a
// number-type record made to name type 1 and width 0, made the HDF4 SD
// reader free one block twice inside SDstart (seen under AddressSanitizer).
TEST(robust_hdf4_damage, fuzz_finding_number_type_double_free_is_refused)
{
    const std::string dir = temp_path("robust_damage_nt_dir");
    const ChildResult r = run_in_child([&] {
        if (mkdir(dir.c_str(), 0755) != 0 || chdir(dir.c_str()) != 0) return 90;
        quorvane::legacy_cal::write("default.hdf", quorvane::legacy_cal::default_description());
        std::vector<char> b = read_bytes("default.hdf");
        static const struct { size_t at; unsigned char from, to; } changes[] = {
            {6112, 51, 54},   {6113, 51, 54},   {12625, 51, 150}, {23660, 22, 1},
            {23661, 16, 0},   {23662, 1, 16},   {23663, 0, 22},   {24054, 48, 53},
            {29452, 49, 95},  {29453, 95, 49},  {32241, 49, 50},  {39426, 110, 101},
            {39427, 101, 110}, {39428, 110, 116}, {39429, 116, 110}};
        if (b.size() != 39460) return 91;  // the fixture has changed: nothing to replay
        for (const auto &c : changes) {
            if (static_cast<unsigned char>(b[c.at]) != c.from) return 91;
            b[c.at] = static_cast<char>(c.to);
        }
        write_bytes("damaged.hdf", b);
        const int status = legacy_status("damaged.hdf");
        std::remove("default.hdf");
        std::remove("damaged.hdf");
        return status < 0 ? -status : 100 + status;
    }, 20);
    rmdir(dir.c_str());
    if (r.exited && r.exit_code == 91) GTEST_SKIP() << "the default fixture file has changed";
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
}

}  // namespace
