// Malformed legacy calibration files: made by the fixture writer with one
// object missing or misshapen, and made by truncating and corrupting a valid
// file at many offsets.  Each load runs in a child process with a fresh
// library, so a crash or hang anywhere (in the HDF4 library too) shows up as
// a signal instead of ending the test, and the reload keys of one file do
// not hide the next.
#include "child_process.h"
#include "temp_path.h"
#include "file_bytes.h"
#include "legacy_cal_writer.h"
#include "quorvane.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace lc = quorvane::legacy_cal;
namespace h4 = quorvane::hdf4;
using quorvane::test::ChildResult;
using quorvane::test::run_in_child;
using quorvane::test::temp_path;
using quorvane::test::damage_offsets;
using quorvane::test::hdf4_described_end;
using quorvane::test::read_bytes;
using quorvane::test::write_bytes;

// One full-resolution scan of 1998 day 100, inside time entry 1 of the
// default file.  Returns calibrate_l1a's status, negated, as the exit code.
int calibrate_one_scan(const std::string &path)
{
    // Room for eight values at each of 1285 samples, 10280 in all; counts goes in and rads, of the
    // same size, takes the result. Both must match the 1285 passed to the call.
    std::vector<short> counts(8 * 1285);
    // A ramp that repeats after 900 entries: the counts run from 40 to 939 and so fit a short.
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<short>(40 + i % 900);
    std::vector<float> rads(8 * 1285);
    float dark[8] = {20.25f, 19.5f, 21.0f, 18.75f, 20.0f, 22.5f, 17.25f, 19.0f};
    short gain[8] = {0, 1, 2, 3, 0, 1, 2, 3};
    // The values reach both ends of 0 to 255, the row range of a 256-row "TDI_list". Damage in a
    // row named here can surface as -6, which the corruption test therefore accepts.
    short tdi[8] = {0, 17, 33, 64, 100, 128, 200, 255};
    short fp[8] = {40, 57, 74, 91, 108, 125, 142, 159};
    float tel[16] = {};
    tel[14] = 18.5f;
    cal_override ovr{};
    char dtype[] = "LAC";
    const int status = calibrate_l1a(path.c_str(), 1998, 100, 3600000, 100, 3600500, dtype, 1, 1,
                                     1285, dark, gain, tdi, fp, tel, 0, counts.data(),
                                     rads.data(), &ovr);
    // An exit code cannot carry a negative number, so -2 leaves the child as 2. An unexpected
    // positive status becomes 100, which lies outside every range the tests accept and cannot pass
    // for a success or a documented failure.
    return status < 0 ? -status : (status == 0 ? 0 : 100);
}

ChildResult load_in_child(const std::string &path)
{
    return run_in_child([&] { return calibrate_one_scan(path); }, 20);
}

// The control for the tests below: a refusal of a damaged file means something only if the same
// fixture, undamaged, gives status 0 in the same kind of child.
TEST(robust_legacy_file, valid_fixture_loads)
{
    const std::string path = temp_path("robust_legacy_valid.hdf");
    lc::write(path, lc::default_description());
    const ChildResult r = load_in_child(path);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
    std::remove(path.c_str());
}

// One way to spoil the default file, with the status it must give. Either hook may be null, since
// the loop tests it before the call; an edit made after conversion can produce types and shapes
// directly in the file model.
struct Malformation {
    const char *name;
    std::function<void(lc::Description &)> edit_description;  // before conversion
    std::function<void(h4::File &)> edit_file;                // after conversion
    int status;                                              // calibrate_l1a's status
};

// Replaces the number type, count and values together. ASSERT_NE returns only from this helper,
// which must be void for that: with a name not found the test is marked failed, but the caller
// goes on and loads the unedited file.
void set_attribute_type(h4::File &f, const char *name, h4::TypedValues v)
{
    h4::Attribute *a = lc::find_attribute(f, name);
    ASSERT_NE(a, nullptr) << name;
    a->values = std::move(v);
}

// Swaps the column of one field and leaves its neighbours alone, so the new column needs as many
// records as they have when only the type is meant to be wrong.
void set_field(h4::File &f, const char *vdata, const char *field, h4::TypedValues v)
{
    h4::VdataField *fl = lc::find_field(f, vdata, field);
    ASSERT_NE(fl, nullptr) << vdata << "." << field;
    fl->column = std::move(v);
}

// The product of dims must equal the number of values given, as in {256, 4} with 1024; nothing
// here checks it.
void set_dataset(h4::File &f, const char *name, std::vector<int32_t> dims, h4::TypedValues v)
{
    h4::Dataset *d = lc::find_dataset(f, name);
    ASSERT_NE(d, nullptr) << name;
    d->dims = std::move(dims);
    d->values = std::move(v);
}

// T selects the number type stored in the file, so callers spell it out: values<int32_t>(1, 0) and
// values<int16_t>(1, 0) hold the same number but differ in type.
template <class T>
h4::TypedValues values(size_t n, T v)
{
    return h4::TypedValues::of(std::vector<T>(n, v));
}

TEST(robust_legacy_file, writer_made_malformations_fail_with_their_status)
{
    // Taken from the default description, so that replaced columns keep the record count of the
    // rest of their vdata and the wrong type is the only difference.
    const size_t nrec = lc::default_description().records.size();
    // Expected statuses follow the object: -1 for the reference attributes, -2 for a missing or
    // misshapen vdata, field or data set, -3 for the time table cut to one record. Some shapes
    // keep the element count on purpose: 128 x 8 holds the same 1024 values as 256 x 4, so a check
    // of the total alone would let it through.
    const std::vector<Malformation> cases = {
        {"no Reference Year", nullptr, [](h4::File &f) { lc::remove_attribute(f, "Reference Year"); }, -1},
        {"no Reference Minute", nullptr, [](h4::File &f) { lc::remove_attribute(f, "Reference Minute"); }, -1},
        {"Reference Day as float32", nullptr,
         [](h4::File &f) { set_attribute_type(f, "Reference Day", values<float>(1, 247.0f)); }, -1},
        {"Reference Year with 4 values", nullptr,
         [](h4::File &f) { set_attribute_type(f, "Reference Year", values<int16_t>(4, 1997)); }, -1},
        {"Reference Minute as int32", nullptr,
         [](h4::File &f) { set_attribute_type(f, "Reference Minute", values<int32_t>(1, 0)); }, -1},
        {"no Time vdata", nullptr, [](h4::File &f) { lc::remove_vdata(f, "Time"); }, -2},
        {"Time without emsec", nullptr, [](h4::File &f) { lc::remove_field(f, "Time", "emsec"); }, -2},
        {"Time smsec as int16", nullptr,
         [nrec](h4::File &f) { set_field(f, "Time", "smsec", values<int16_t>(nrec, 0)); }, -2},
        {"Time entry_day as float64", nullptr,
         [nrec](h4::File &f) { set_field(f, "Time", "entry_day", values<double>(nrec, 1.0)); }, -2},
        {"Time with one record", nullptr, [](h4::File &f) { lc::truncate_records(f, 1); }, -3},
        {"no B5Parms", nullptr, [](h4::File &f) { lc::remove_vdata(f, "B5Parms"); }, -2},
        {"no B1Slopes", nullptr, [](h4::File &f) { lc::remove_vdata(f, "B1Slopes"); }, -2},
        {"B3Slopes without g4d4", nullptr, [](h4::File &f) { lc::remove_field(f, "B3Slopes", "g4d4"); }, -2},
        {"B8Parms ms2_exponential_2 as float32", nullptr,
         [nrec](h4::File &f) { set_field(f, "B8Parms", "ms2_exponential_2", values<float>(nrec, 0.0f)); }, -2},
        {"B2Parms g1offs3 as int16", nullptr,
         [nrec](h4::File &f) { set_field(f, "B2Parms", "g1offs3", values<int16_t>(nrec, 23)); }, -2},
        {"B6Parms with the selected record missing", nullptr,
         [](h4::File &f) {
             h4::Vdata *v = lc::find_vdata(f, "B6Parms");
             ASSERT_NE(v, nullptr);
             for (h4::VdataField &fl : v->fields) {
                 // Bytes per counted value, which has to be worked out before count is
                 // overwritten: 12 bytes with a count of 3 give 4, and the column is then cut to
                 // those 4 bytes. Only record 0 is left, while the scan selects entry 1.
                 const int32_t size = static_cast<int32_t>(fl.column.bytes.size()) / fl.column.count;
                 fl.column.count = 1;
                 fl.column.bytes.resize(static_cast<size_t>(size));
             }
         },
         -2},
        {"no TDI_list", nullptr, [](h4::File &f) { lc::remove_dataset(f, "TDI_list"); }, -2},
        {"TDI_list 128 x 8", nullptr,
         [](h4::File &f) { set_dataset(f, "TDI_list", {128, 8}, values<int16_t>(1024, 1)); }, -2},
        {"TDI_list as int32", nullptr,
         [](h4::File &f) { set_dataset(f, "TDI_list", {256, 4}, values<int32_t>(1024, 1)); }, -2},
        {"TDI_list rank 1", nullptr,
         [](h4::File &f) { set_dataset(f, "TDI_list", {1024}, values<int16_t>(1024, 1)); }, -2},
        {"TDI_list larger, 512 x 4", nullptr,
         [](h4::File &f) { set_dataset(f, "TDI_list", {512, 4}, values<int16_t>(2048, 2)); }, -2},
        {"fp_temps 8 x 256", nullptr,
         [](h4::File &f) { set_dataset(f, "fp_temps", {8, 256}, values<float>(2048, 20.0f)); }, -2},
        {"fp_temps as float64", nullptr,
         [](h4::File &f) { set_dataset(f, "fp_temps", {256, 8}, values<double>(2048, 20.0)); }, -2},
        {"scan_mod 2 x 1000", nullptr,
         [](h4::File &f) { set_dataset(f, "scan_mod", {2, 1000}, values<float>(2000, 1.0f)); }, -2},
        {"scan_mod 3 x 1285", nullptr,
         [](h4::File &f) { set_dataset(f, "scan_mod", {3, 1285}, values<float>(3855, 1.0f)); }, -2},
        {"no scan_mod", nullptr, [](h4::File &f) { lc::remove_dataset(f, "scan_mod"); }, -2},
    };
    int k = 0;
    for (const Malformation &m : cases) {
        SCOPED_TRACE(m.name);
        // Built anew for each case, so that one edit cannot leak into the next.
        lc::Description d = lc::default_description();
        if (m.edit_description) m.edit_description(d);
        h4::File f = lc::to_hdf4(d);
        if (m.edit_file) m.edit_file(f);
        const std::string path = temp_path("robust_legacy_malformed" + std::to_string(k++) + ".hdf");
        h4::write_file(path, f);
        const ChildResult r = load_in_child(path);
        EXPECT_TRUE(r.exited) << r.describe();
        // Undoes the negation made in the child: exit code 2 is compared as -2. The 100 of a
        // positive status becomes -100 and matches no case.
        EXPECT_EQ(-r.exit_code, m.status) << r.describe();
        std::remove(path.c_str());
    }
}

TEST(robust_legacy_file, files_that_are_not_calibration_files_fail_with_minus_1)
{
    const std::string empty = temp_path("robust_legacy_empty.hdf");
    const std::string text = temp_path("robust_legacy_text.hdf");
    // The last argument is the number of bytes to write, here none, which leaves a file that
    // exists but is empty.
    write_bytes(empty, {}, 0);
    const std::string words = "Reference Year: 1997\nTime: always\n";
    write_bytes(text, std::vector<char>(words.begin(), words.end()), words.size());
    // A path that exists but is a directory. The variable is tested before use because a
    // std::string must not be built from a null pointer.
    const std::string dir = std::string(std::getenv("QUORVANE_TEST_TMP") ? std::getenv("QUORVANE_TEST_TMP") : "/tmp");
    // The last path is not created, so only the first two need removing afterwards.
    for (const std::string &p : {empty, text, dir, temp_path("robust_legacy_absent.hdf")}) {
        SCOPED_TRACE(p);
        const ChildResult r = load_in_child(p);
        EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    }
    std::remove(empty.c_str());
    std::remove(text.c_str());
}

TEST(robust_legacy_file, every_truncation_fails_with_a_negative_status)
{
    const std::string valid = temp_path("robust_legacy_full.hdf");
    lc::write(valid, lc::default_description());
    const std::vector<char> bytes = read_bytes(valid);
    ASSERT_GT(bytes.size(), 4096u);
    const std::string cut = temp_path("robust_legacy_cut.hdf");
    int loaded = 0;
    // Every cut that removes a byte the file describes.
    const size_t described = hdf4_described_end(bytes);
    // Guards the sweep itself: a described end found too early would leave the loop with few cuts
    // to try and the test would pass almost idle.
    ASSERT_GT(described, bytes.size() / 2);
    // Cuts stop at the described end and not at the file size, because a cut beyond it loses
    // nothing the file refers to and may rightly load.
    for (size_t n : damage_offsets(described, 61)) {
        write_bytes(cut, bytes, n);
        const ChildResult r = load_in_child(cut);
        // A crash ends the test at the first cut that shows it, while a wrong status below is only
        // recorded and the sweep goes on.
        ASSERT_TRUE(r.exited) << "truncated to " << n << " bytes: " << r.describe();
        EXPECT_GE(r.exit_code, 1) << "truncated to " << n << " bytes loaded";
        EXPECT_LE(r.exit_code, 4) << "truncated to " << n << " bytes: " << r.describe();
        loaded += r.exit_code == 0;
    }
    EXPECT_EQ(loaded, 0);
    std::remove(valid.c_str());
    std::remove(cut.c_str());
}

// A damaged byte may fall in a value the loader reads as an ordinary number,
// so a load may succeed; what must never happen is a crash, a hang or a
// status outside the documented ones.
TEST(robust_legacy_file, corrupted_bytes_never_crash)
{
    const std::string valid = temp_path("robust_legacy_full2.hdf");
    lc::write(valid, lc::default_description());
    const std::vector<char> bytes = read_bytes(valid);
    const std::string bad = temp_path("robust_legacy_bad.hdf");
    const unsigned char patterns[] = {0xFF, 0x00, 0x80};
    int failed = 0, loaded = 0;
    std::string crashes, first_crash;
    // Unlike the truncation sweep this covers the whole file, since a load that succeeds is
    // acceptable here.
    for (size_t at : damage_offsets(bytes.size(), 61)) {
        for (unsigned char pat : patterns) {
            std::vector<char> b = bytes;
            // 0xFF and 0x00 overwrite the byte, but 0x80 flips its top bit: 0x05 becomes 0x85, and
            // 0x85 becomes 0x05.
            b[at] = static_cast<char>(pat == 0x80 ? (b[at] ^ 0x80) : pat);
            // A byte that already holds the pattern, such as 0x00 under 0x00, would give the
            // undamaged file and count as a load that proves nothing.
            if (b[at] == bytes[at]) continue;
            write_bytes(bad, b, b.size());
            const ChildResult r = load_in_child(bad);
            // -6 (exit 6): the damage fell in a "TDI_list" row the scan names.
            if (!r.exited || r.exit_code == 5 || r.exit_code > 6) {
                // Failures are gathered, not asserted, so one run lists every offending byte; the
                // full description is kept for the first alone.
                if (first_crash.empty()) first_crash = r.describe();
                // An entry reads like " 122=255(signal 11)": offset, pattern in decimal, outcome.
                // 128 stands for the flipped bit, not for the value written.
                crashes += " " + std::to_string(at) + "=" + std::to_string(int(pat)) + "(" +
                           (r.exited ? "exit " + std::to_string(r.exit_code)
                                     : "signal " + std::to_string(r.signal)) + ")";
                continue;
            }
            (r.exit_code == 0 ? loaded : failed) += 1;
        }
    }
    EXPECT_EQ(crashes, "") << "byte=pattern of the files that crashed or gave no status; the first: " << first_crash;
    // Most damage lands in the descriptor blocks or the data and is caught.
    EXPECT_GT(failed, 0);
    // For information only: the split between rejected and loaded is not checked beyond at least
    // one rejection.
    std::printf("corrupted legacy files: %d rejected, %d loaded\n", failed, loaded);
    std::remove(valid.c_str());
    std::remove(bad.c_str());
}

}  // namespace
