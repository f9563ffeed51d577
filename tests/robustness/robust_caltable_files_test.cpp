// Malformed calibration tables: made by the fixture writer with one object
// missing or misshapen, and made by truncating and corrupting a valid table
// at many offsets.  read_caltable ends the process on a bad table, so each
// load runs in a child process; a table that loads is then used for a few
// scans, so that a table accepted with odd extents is also read.
#include "caltable_writer.h"
#include "child_process.h"
#include "temp_path.h"
#include "file_bytes.h"
#include "quorvane.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace ct = quorvane::caltable;
namespace h4 = quorvane::hdf4;
using quorvane::test::ChildResult;
using quorvane::test::run_in_child;
using quorvane::test::temp_path;
using quorvane::test::damage_offsets;
using quorvane::test::hdf4_described_end;
using quorvane::test::read_bytes;
using quorvane::test::write_bytes;

// Loads the table, then calibrates three scans of 2021 day 33 with the gain
// codes and TDI codes varied.  Exit 0 when everything returned.
int load_and_calibrate(const std::string &path)
{
    // A refused table ends the child inside this call, so reaching the next line means the table
    // was accepted and the rest of the function reads from it.
    read_caltable(path.c_str());
    std::vector<short> counts(8 * 1285);
    // 8 bands of 1285 pixels make 10280 samples, with values cycling from 30 to 1029, so the
    // calibration meets a spread of counts rather than one constant.
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<short>(30 + i % 1000);
    std::vector<float> rads(8 * 1285);
    float dark[8] = {20.25f, 19.5f, 21.0f, 18.75f, 20.0f, 22.5f, 17.25f, 19.0f};
    float tel[16] = {};
    for (int scan = 0; scan < 3; ++scan) {
        short gain[8], tdi[8], fp[8];
        for (int b = 0; b < 8; ++b) {
            // Within a scan the eight bands use each gain code 0 to 3 twice, and the scan number
            // shifts the pairing: band 0 takes code 0, then 1, then 2. The TDI and focal-plane
            // values below also change with band and scan, so different table entries are looked
            // up; band 7 in scan 2 gets TDI 37 * 7 + 2 = 261 and fp 77 + 10 = 87.
            gain[b] = static_cast<short>((b + scan) % 4);
            tdi[b] = static_cast<short>(37 * b + scan);
            fp[b] = static_cast<short>(11 * b + 5 * scan);
        }
        cal_override ovr{};
        // The status is deliberately dropped, because what is tested is that the call comes back.
        // Successive scans differ in time by 167 and alternate the mirror side 0, 1, 0, so both
        // sides of the mirror data are used.
        l1b_rad(2021, 33, 1000, 3600000 + 167 * scan, "LAC", 1, 1, 1285, dark, gain, tdi, fp,
                tel, scan % 2, counts.data(), rads.data(), &ovr);
    }
    return 0;
}

// l1b_rad is handed no table, so what read_caltable loads is state of the process. A fresh child
// for each file keeps one table from standing in for the next, and the parent must not load one
// itself.
ChildResult load_in_child(const std::string &path)
{
    return run_in_child([&] { return load_and_calibrate(path); }, 20);
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// The reader's way of refusing a table: exit status 1 after exactly one
// error message from its own unit.
::testing::AssertionResult refused(const ChildResult &r)
{
    // The exit code means something only when the child exited, so a child killed by a signal is
    // turned away first and described.
    if (!r.exited || r.exit_code != 1) return ::testing::AssertionFailure() << r.describe();
    const std::string all = r.out + r.err;
    // Both streams are searched together, so a second message on either one fails the check. With
    // the count at one, finding the longer string shows that the single message is the one from
    // the reader's unit.
    if (count_of(all, "-E- ") != 1 || all.find("-E- get_cal_qrv.cpp ") == std::string::npos)
        return ::testing::AssertionFailure() << "not one message: " << r.describe();
    return ::testing::AssertionSuccess();
}

// A table with two epochs in the radiometric and mirror-side data sets,
// dark counts and a gain ratio, so that every object the reader knows is
// present.
ct::Table full_table()
{
    // Fields not assigned here keep the defaults of ct::Table. The epoch counts matter to the
    // malformed cases below: two radiometric, two mirror-side, one gain-ratio and one dark epoch
    // are the leading dimensions those cases reuse, so changing a count here would add a second
    // mismatch to them.
    ct::Table t;
    const float c[5] = {1.02f, 0.015f, 0.0021f, 0.004f, 0.00037f};
    t.radiometric = {ct::model_epoch(883612800, 0, c), ct::model_epoch(1577836800, 2, c)};
    t.mirror_side = {ct::mirror_epoch(883612800, 0, c), ct::mirror_epoch(1577836800, 1, c)};
    t.gain_ratio = std::vector<ct::ModelEpoch>{ct::model_epoch(978307200, 1, c)};
    std::vector<ct::DarkEpoch> dark(1);
    for (auto &row : dark[0].counts)
        for (float &v : row) v = 9.25f;
    t.dark_counts = dark;
    return t;
}

// The control for the other tests: if the undamaged table were refused, every refusal below would
// be meaningless.
TEST(robust_caltable_file, valid_fixture_loads_and_calibrates)
{
    const std::string path = temp_path("robust_table_valid.hdf");
    ct::write(path, full_table());
    const ChildResult r = load_in_child(path);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
    std::remove(path.c_str());
}

// T decides the number type stored in the file, so callers spell it out: values<float>(96, 1.0f)
// gives 96 float32 values, while values<double> gives the wrong-type cases their float64 data.
template <class T>
h4::TypedValues values(size_t n, T v)
{
    return h4::TypedValues::of(std::vector<T>(n, v));
}

// Replaces extents and values together, and the caller must keep them in step: {2, 5, 8} goes with
// 80 values. The file is then consistent in itself and the reader's own check of the shape or type
// has to refuse it.
void reshape(h4::File &f, const char *name, std::vector<int32_t> dims, h4::TypedValues v)
{
    h4::Dataset *d = ct::find_dataset(f, name);
    // ASSERT_NE returns from this helper alone, not from the calling test. It marks the test
    // failed and avoids the null dereference below.
    ASSERT_NE(d, nullptr) << name;
    d->dims = std::move(dims);
    d->values = std::move(v);
}

// Replaces the attribute, or adds it when the data set has none of that name, unlike
// set_file_attribute, which fails.
void set_dataset_attribute(h4::File &f, const char *dataset, const char *attr, h4::TypedValues v)
{
    h4::Dataset *d = ct::find_dataset(f, dataset);
    ASSERT_NE(d, nullptr) << dataset;
    for (h4::Attribute &a : d->attributes)
        if (a.name == attr) {
            a.values = std::move(v);
            return;
        }
    d->attributes.push_back(h4::Attribute{attr, std::move(v)});
}

void set_file_attribute(h4::File &f, const char *name, h4::TypedValues v)
{
    for (h4::Attribute &a : f.attributes)
        if (a.name == name) {
            a.values = std::move(v);
            return;
        }
    // A case aimed at an attribute the writer does not produce would otherwise leave the file
    // unchanged.
    FAIL() << name;
}

// A case fills one of the two hooks and leaves the other null. edit_table runs before the file is
// built, so the writer lays out the change itself; edit_file alters the built file and can produce
// contradictions, such as three epoch times for two epochs.
struct Malformation {
    const char *name;
    std::function<void(ct::Table &)> edit_table;
    std::function<void(h4::File &)> edit_file;
};

TEST(robust_caltable_file, writer_made_malformations_end_with_one_message_and_status_1)
{
    const std::vector<Malformation> cases = {
        {"no ftype", nullptr, [](h4::File &f) { ct::remove_dataset(f, "ftype"); }},
        {"no radiometric_coef", nullptr, [](h4::File &f) { ct::remove_dataset(f, "radiometric_coef"); }},
        {"no counts_to_radiance", nullptr, [](h4::File &f) { ct::remove_dataset(f, "counts_to_radiance"); }},
        {"no detector_offsets", nullptr, [](h4::File &f) { ct::remove_dataset(f, "detector_offsets"); }},
        {"no temperature_coef", nullptr, [](h4::File &f) { ct::remove_dataset(f, "temperature_coef"); }},
        {"no scan_mod_coef", nullptr, [](h4::File &f) { ct::remove_dataset(f, "scan_mod_coef"); }},
        {"no mirror_side_coef", nullptr, [](h4::File &f) { ct::remove_dataset(f, "mirror_side_coef"); }},
        {"no fp_temp", nullptr, [](h4::File &f) { ct::remove_dataset(f, "fp_temp"); }},
        {"no TDI_list", nullptr, [](h4::File &f) { ct::remove_dataset(f, "TDI_list"); }},
        {"no Reference Year", nullptr, [](h4::File &f) { ct::remove_file_attribute(f, "Reference Year"); }},
        {"no Reference Minute", nullptr, [](h4::File &f) { ct::remove_file_attribute(f, "Reference Minute"); }},
        {"Reference Day as int16", nullptr,
         [](h4::File &f) { set_file_attribute(f, "Reference Day", values<int16_t>(1, 1)); }},
        {"Reference Year with 3 values", nullptr,
         [](h4::File &f) { set_file_attribute(f, "Reference Year", values<int32_t>(3, 2020)); }},
        {"ftype of 16 bytes", [](ct::Table &t) { t.ftype = "QRVCAL-TOO-LONG!"; }, nullptr},
        {"radiometric_coef rank 2", nullptr,
         [](h4::File &f) { reshape(f, "radiometric_coef", {2, 48}, values<float>(96, 1.0f)); }},
        {"radiometric_coef with 5 rows", nullptr,
         [](h4::File &f) { reshape(f, "radiometric_coef", {2, 5, 8}, values<float>(80, 1.0f)); }},
        {"scan_mod_coef with 7 bands", nullptr,
         [](h4::File &f) { reshape(f, "scan_mod_coef", {1, 6, 7}, values<float>(42, 1.0f)); }},
        {"temperature_coef as float64", nullptr,
         [](h4::File &f) { reshape(f, "temperature_coef", {1, 6, 8}, values<double>(48, 1.0)); }},
        {"mirror_side_coef rank 3", nullptr,
         [](h4::File &f) { reshape(f, "mirror_side_coef", {2, 6, 16}, values<float>(192, 1.0f)); }},
        {"mirror_side_coef with 3 sides", nullptr,
         [](h4::File &f) { reshape(f, "mirror_side_coef", {2, 6, 3, 8}, values<float>(288, 1.0f)); }},
        {"counts_to_radiance 4 x 4 x 7", nullptr,
         [](h4::File &f) { reshape(f, "counts_to_radiance", {4, 4, 7}, values<float>(112, 0.01f)); }},
        {"counts_to_radiance as float64", nullptr,
         [](h4::File &f) { reshape(f, "counts_to_radiance", {4, 4, 8}, values<double>(128, 0.01)); }},
        {"detector_offsets as float32", nullptr,
         [](h4::File &f) { reshape(f, "detector_offsets", {4, 4, 8}, values<float>(128, 23.0f)); }},
        {"detector_offsets 5 x 4 x 8", nullptr,
         [](h4::File &f) { reshape(f, "detector_offsets", {5, 4, 8}, values<int32_t>(160, 23)); }},
        {"fp_temp 8 x 128", nullptr,
         [](h4::File &f) { reshape(f, "fp_temp", {8, 128}, values<float>(1024, 20.0f)); }},
        {"fp_temp 8 x 512", nullptr,
         [](h4::File &f) { reshape(f, "fp_temp", {8, 512}, values<float>(4096, 20.0f)); }},
        {"TDI_list 256 x 4", nullptr,
         [](h4::File &f) { reshape(f, "TDI_list", {256, 4}, values<int16_t>(1024, 2)); }},
        {"TDI_list as int32", nullptr,
         [](h4::File &f) { reshape(f, "TDI_list", {4, 256}, values<int32_t>(1024, 2)); }},
        {"k1_epochs with 3 values for 2 epochs", nullptr,
         [](h4::File &f) { set_dataset_attribute(f, "radiometric_coef", "k1_epochs", values<int32_t>(3, 0)); }},
        {"ms_epochs as float32", nullptr,
         [](h4::File &f) { set_dataset_attribute(f, "mirror_side_coef", "ms_epochs", values<float>(2, 0.0f)); }},
        {"two radiometric epochs without k1_epochs", nullptr,
         [](h4::File &f) {
             h4::Dataset *d = ct::find_dataset(f, "radiometric_coef");
             ASSERT_NE(d, nullptr);
             // Checking the result proves the attribute was there to remove; without that the case
             // would test an intact table.
             ASSERT_TRUE(ct::remove_attribute(*d, "k1_epochs"));
         }},
        {"no radiometric epoch", [](ct::Table &t) { t.radiometric.clear(); }, nullptr},
        {"dark_counts with 6 rows", nullptr,
         [](h4::File &f) { reshape(f, "dark_counts", {1, 6, 8}, values<float>(48, 9.0f)); }},
        {"gainratio_coef as int32", nullptr,
         [](h4::File &f) { reshape(f, "gainratio_coef", {1, 6, 8}, values<int32_t>(48, 1)); }},
    };
    int k = 0;
    for (const Malformation &m : cases) {
        SCOPED_TRACE(m.name);
        // Each case starts from a fresh table, so damage does not add up from one to the next.
        ct::Table t = full_table();
        // An empty std::function throws when called, hence the test of each hook.
        if (m.edit_table) m.edit_table(t);
        h4::File f = ct::build(t);
        if (m.edit_file) m.edit_file(f);
        const std::string path = temp_path("robust_table_malformed" + std::to_string(k++) + ".hdf");
        h4::write_file(path, f);
        EXPECT_TRUE(refused(load_in_child(path)));
        std::remove(path.c_str());
    }
}

TEST(robust_caltable_file, files_that_are_not_tables_end_with_the_open_message)
{
    const std::string empty = temp_path("robust_table_empty.hdf");
    const std::string text = temp_path("robust_table_text.hdf");
    write_bytes(empty, {}, 0);
    const std::string words = "radiometric_coef = 1\n";
    write_bytes(text, std::vector<char>(words.begin(), words.end()), words.size());
    // An existing directory serves as one of the paths, with /tmp as the fallback when the
    // variable is unset.
    const char *tmp = std::getenv("QUORVANE_TEST_TMP");
    const struct {
        std::string path;
        const char *cause;
    } cases[] = {{empty, "not an HDF4 file"},
                 {text, "not an HDF4 file"},
                 {std::string(tmp ? tmp : "/tmp"), "Is a directory"},
                 {temp_path("robust_table_absent.hdf"), "No such file or directory"}};
    for (const auto &c : cases) {
        const std::string &p = c.path;
        SCOPED_TRACE(p);
        const ChildResult r = load_in_child(p);
        // Stops the test if the refusal itself is wrong, since the wording checked next would then
        // say little.
        ASSERT_TRUE(refused(r));
        // Looks in stderr alone, and for the path as well as the cause, so the message must name
        // the file that failed.
        EXPECT_NE(r.err.find("SDstart(" + p + ", 1) failed: " + c.cause + "."), std::string::npos) << r.describe();
    }
    std::remove(empty.c_str());
    std::remove(text.c_str());
}

TEST(robust_caltable_file, every_truncation_ends_with_one_message_and_status_1)
{
    const std::string valid = temp_path("robust_table_full.hdf");
    ct::write(valid, full_table());
    const std::vector<char> bytes = read_bytes(valid);
    // Large enough for the offsets to run past the first 1024 bytes into the strided part.
    ASSERT_GT(bytes.size(), 4096u);
    const std::string cut = temp_path("robust_table_cut.hdf");
    // Every cut that removes a byte the file describes.
    const size_t described = hdf4_described_end(bytes);
    // hdf4_described_end gives 0 for a chain it cannot follow, and the loop would then pass
    // without cutting anything.
    ASSERT_GT(described, bytes.size() / 2);
    // The offsets stay below the described end, so each cut loses at least one described byte; the
    // first leaves an empty file. For an end of 5000 there would be 1024 + 76 = 1100 cuts. The odd
    // stride shifts the cut through every position within 4- and 8-byte values.
    for (size_t n : damage_offsets(described, 53)) {
        write_bytes(cut, bytes, n);
        EXPECT_TRUE(refused(load_in_child(cut))) << "truncated to " << n << " bytes";
    }
    std::remove(valid.c_str());
    std::remove(cut.c_str());
}

// A damaged byte may fall in a coefficient, so a table may load; what must
// never happen is a crash, a hang, or an exit without the message.
TEST(robust_caltable_file, corrupted_bytes_never_crash)
{
    const std::string valid = temp_path("robust_table_full2.hdf");
    ct::write(valid, full_table());
    const std::vector<char> bytes = read_bytes(valid);
    const std::string bad = temp_path("robust_table_bad.hdf");
    // 0xFF and 0x00 are stored as they are, while 0x80 means flip the top bit: a byte 0x12 becomes
    // 0xFF, 0x00 and 0x92 in turn.
    const unsigned char patterns[] = {0xFF, 0x00, 0x80};
    int failed = 0, loaded = 0;
    std::string crashes, first_crash;
    for (size_t at : damage_offsets(bytes.size(), 53)) {
        for (unsigned char pat : patterns) {
            std::vector<char> b = bytes;
            b[at] = static_cast<char>(pat == 0x80 ? (b[at] ^ 0x80) : pat);
            // Writing 0x00 over a zero byte changes nothing, and the valid table would be counted
            // as a damaged one that loaded.
            if (b[at] == bytes[at]) continue;
            write_bytes(bad, b, b.size());
            const ChildResult r = load_in_child(bad);
            if (r.exited && r.exit_code == 0) {
                ++loaded;
            } else if (refused(r)) {
                ++failed;
            } else {
                // Bad outcomes are gathered instead of failing one by one, so a single report
                // lists them all, with full output for the first. An entry reads " 37=255(signal
                // 11)": offset, pattern, how the child ended.
                if (first_crash.empty()) first_crash = r.describe();
                crashes += " " + std::to_string(at) + "=" + std::to_string(int(pat)) + "(" +
                           (r.exited ? "exit " + std::to_string(r.exit_code)
                                     : "signal " + std::to_string(r.signal)) + ")";
            }
        }
    }
    EXPECT_EQ(crashes, "") << "byte=pattern of the tables that crashed or ended without message; the first: "
                           << first_crash;
    // At least one refusal shows that the damage reaches the reader's checks. The number loaded is
    // printed but not tested, as it depends on which bytes are hit.
    EXPECT_GT(failed, 0);
    std::printf("corrupted tables: %d refused, %d loaded\n", failed, loaded);
    std::remove(valid.c_str());
    std::remove(bad.c_str());
}

}  // namespace
