// Regression: damage to an HDF4 file's block structure that made the HDF4
// library itself overrun a buffer (version record, descriptor lengths,
// vdata headers, vgroups, names and classes too long for its buffers),
// dereference a null name (dimension and data-set vgroups without one),
// free a block twice (number-type records, data-set groups) or loop for
// ever (wildcard or duplicate descriptors, a descriptor block chained to
// itself).  Both calibration readers now check
// the structure before the library opens the file: the legacy loader
// returns -1, the table reader ends with its open-failure message.
#include "caltable_writer.h"
#include "child_process.h"
#include "temp_path.h"
#include "file_bytes.h"
#include "hdf4_damage.h"
#include "legacy_cal_writer.h"
#include "legacy_scan.h"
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
using quorvane::test::legacy_scan_status;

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
        const ChildResult r = run_in_child([&] { return -legacy_scan_status(bad); }, 20);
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
        EXPECT_NE(r.err.find("SDstart(" + bad + ", 1) failed: "), std::string::npos) << r.describe();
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

// The default legacy file and table with special elements, removed at the
// end of the test; status() loads one on its path in a child process:
// legacy -status, table the check's family.
struct SpecialFixtures {
    std::string legacy, table;
    explicit SpecialFixtures(const std::string &stem)
        : legacy(temp_path(stem + "_legacy.hdf")), table(temp_path(stem + "_table.hdf"))
    {
        quorvane::hdf4::write_file(legacy, with_special_elements(quorvane::legacy_cal::to_hdf4(
                                               quorvane::legacy_cal::default_description())));
        quorvane::hdf4::write_file(table, with_special_elements(quorvane::caltable::build(quorvane::caltable::Table())));
    }
    ~SpecialFixtures()
    {
        std::remove(legacy.c_str());
        std::remove(table.c_str());
    }
    ChildResult status(const std::string *file, const std::string &path) const
    {
        return run_in_child([&] {
            return file == &legacy ? -legacy_scan_status(path) : quorvane_check_caltable(path.c_str(), nullptr, 0);
        }, 20);
    }
};

// Damage to the headers of special elements and to what they point to: each
// is refused by the structure check (the walk of these elements is itself
// bounds-checked), on both paths, and the undamaged files load.
TEST(robust_hdf4_damage, special_element_damage_is_refused_on_both_paths)
{
    const SpecialFixtures fx("robust_special");
    const std::string bad = temp_path("robust_special_bad.hdf");
    for (const std::string *file : {&fx.legacy, &fx.table}) {
        const ChildResult ok = fx.status(file, *file);
        EXPECT_TRUE(ok.exited && ok.exit_code == 0) << *file << ": " << ok.describe();
    }
    for (const auto &damage : quorvane::test::special_element_damages()) {
        SCOPED_TRACE(damage.name);
        for (const std::string *file : {&fx.legacy, &fx.table}) {
            std::vector<char> b = read_bytes(*file);
            ASSERT_TRUE(damage.apply(b)) << *file;
            write_bytes(bad, b);
            const ChildResult r = fx.status(file, bad);
            EXPECT_TRUE(r.exited && r.exit_code == 1) << *file << ": " << r.describe();
        }
    }
    std::remove(bad.c_str());
}

// Bytes of the special elements and of what they point to: every byte of
// each chunked or compressed header; of the first three linked-block
// headers, block tables and compressed data elements, every byte of the
// header, the first 8 of the table, every seventh of the first 70 of the
// data.  (Other linked elements repeat the same layout.)
std::vector<size_t> special_element_bytes(const std::vector<char> &b)
{
    using namespace quorvane::test;
    std::vector<size_t> at;
    int linked = 0, tables = 0, compressed = 0;
    const auto take = [&](size_t o, size_t n, size_t limit, size_t step) {
        for (size_t i = 0; i < n && i < limit; i += step) at.push_back(o + i);
    };
    for (const DescriptorAt &d : descriptors(b)) {
        if (d.offset < 0 || d.length < 2) continue;
        const size_t o = static_cast<size_t>(d.offset), n = static_cast<size_t>(d.length);
        if (is_special(d.tag) && get_be16(b, o) != kSpecialLinked) {
            take(o, n, n, 1);
        } else if (is_special(d.tag)) {
            if (linked++ < 3) take(o, n, n, 1);
        } else if (d.tag == kTagLinked) {
            if (tables++ < 3) take(o, n, 8, 1);
        } else if (d.tag == 40) {
            if (compressed++ < 3) take(o, n, 70, 7);
        }
    }
    return at;
}

// Single bytes of those elements damaged in three ways: never a crash or a
// hang on either path, only a status (legacy 0 or -1..-4, table check 0..3).
TEST(robust_hdf4_damage, damaged_special_elements_never_crash)
{
    const SpecialFixtures fx("robust_special_sweep");
    const std::string bad = temp_path("robust_special_sweep_bad.hdf");
    for (const std::string *file : {&fx.legacy, &fx.table}) {
        SCOPED_TRACE(*file);
        const std::vector<char> bytes = read_bytes(*file);
        const std::vector<size_t> offsets = special_element_bytes(bytes);
        EXPECT_GT(offsets.size(), 200u);
        std::string crashes;
        int refused = 0, loaded = 0;
        for (size_t at : offsets) {
            for (unsigned char pat : {0xFF, 0x00, 0x80}) {
                std::vector<char> b = bytes;
                b[at] = static_cast<char>(pat == 0x80 ? (b[at] ^ 0x80) : pat);
                if (b[at] == bytes[at]) continue;
                write_bytes(bad, b);
                const ChildResult r = fx.status(file, bad);
                if (r.exited && r.exit_code == 0) {
                    ++loaded;
                } else if (r.exited && ((r.exit_code >= 1 && r.exit_code <= 4) || r.exit_code == 6)) {
                    // 6: calibrate_l1a's -6, a damaged "TDI_list" row
                    ++refused;
                } else {
                    crashes += " " + std::to_string(at) + "=" + std::to_string(int(pat)) + "(" +
                               r.describe().substr(0, 60) + ")";
                }
            }
        }
        EXPECT_EQ(crashes, "");
        EXPECT_GT(refused, 0);
        std::printf("damaged special elements of %s: %d refused, %d loaded\n", file->c_str(), refused, loaded);
    }
    std::remove(bad.c_str());
}

// The name checks stop at HDF4's own limits: a file with names at them, or
// longer only after a NUL (which the library does not copy), loads on both
// paths as the undamaged file does.
TEST(robust_hdf4_damage, names_at_the_library_limits_load_on_both_paths)
{
    const std::string legacy = temp_path("robust_limits_legacy.hdf");
    const std::string table = temp_path("robust_limits_table.hdf");
    quorvane::legacy_cal::write(legacy, quorvane::legacy_cal::default_description());
    quorvane::caltable::write(table, quorvane::caltable::Table());
    const std::vector<char> legacy_bytes = read_bytes(legacy), table_bytes = read_bytes(table);
    const std::string edited = temp_path("robust_limits_edited.hdf");
    for (const auto &edit : quorvane::test::hdf4_names_at_their_limits()) {
        SCOPED_TRACE(edit.name);
        std::vector<char> b = legacy_bytes;
        ASSERT_TRUE(edit.apply(b));
        write_bytes(edited, b);
        ChildResult r = run_in_child([&] { return -legacy_scan_status(edited); }, 20);
        EXPECT_TRUE(r.exited && r.exit_code == 0) << "legacy: " << r.describe();
        b = table_bytes;
        ASSERT_TRUE(edit.apply(b));
        write_bytes(edited, b);
        r = run_in_child([&] {
            read_caltable(edited.c_str());
            return 0;
        }, 20);
        EXPECT_TRUE(r.exited && r.exit_code == 0) << "table: " << r.describe();
    }
    std::remove(legacy.c_str());
    std::remove(table.c_str());
    std::remove(edited.c_str());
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
        const int status = legacy_scan_status("damaged.hdf");
        std::remove("default.hdf");
        std::remove("damaged.hdf");
        return status < 0 ? -status : 100 + status;
    }, 20);
    rmdir(dir.c_str());
    if (r.exited && r.exit_code == 91) GTEST_SKIP() << "the default fixture file has changed";
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
}

}  // namespace
