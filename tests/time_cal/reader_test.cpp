// Loading the calibration table: what is read, what is refused, messages.
#include "timecal_support.h"

#include "quorvane.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <regex>
#include <vector>

namespace {

using namespace timecal;

// "-E- get_cal_qrv.cpp Line <n>:  <text>\n" and nothing else.
std::string stdout_message(const std::string &text)
{
    // The pattern is anchored at both ends, so extra output before or after the message fails the
    // match. These messages spell "Line" with a capital and two blanks after the colon, while the
    // ones matched on stderr below use a lower-case "line" and one blank.
    return "^-E- get_cal_qrv\\.cpp Line [0-9]+:  " + literal(text) + "\n$";
}

// Returns the number after the first " Line " in the output, or -1 when there is none. The search
// is case-sensitive, so a message with a lower-case "line" also gives -1.
int reported_line(const std::string &out)
{
    // The match refers to characters inside out, so m[1] may be read only while that string lives.
    // As a const reference it outlasts this function's use of it.
    std::smatch m;
    const std::regex re(" Line ([0-9]+):");
    return std::regex_search(out, m, re) ? std::stoi(m[1]) : -1;
}

// EXPECT_EXIT runs each load in a death-test child and matches the pattern against that child's
// stderr. Three causes share one message form: no such file, a file that is not HDF4, and a null
// path, which is printed as "(null)".
TEST(timecalReader, UnopenableFileIsFatalOnStderr)
{
    const std::string missing = scratch_path("absent");
    EXPECT_EXIT(read_caltable(missing.c_str()), testing::ExitedWithCode(1),
                "^-E- get_cal_qrv\\.cpp line [0-9]+: SDstart\\(" + literal(missing) +
                    ", 1\\) failed: No such file or directory\\.\n$");
    // This file exists and can be opened, so the cause must come from its contents and not from
    // the system error text expected above.
    const std::string text = scratch_path("text");
    std::FILE *fp = std::fopen(text.c_str(), "w");
    ASSERT_TRUE(fp);
    std::fputs("not a table\n", fp);
    std::fclose(fp);
    EXPECT_EXIT(read_caltable(text.c_str()), testing::ExitedWithCode(1),
                "^-E- get_cal_qrv\\.cpp line [0-9]+: SDstart\\(" + literal(text) + ", 1\\) failed: not an HDF4 file\\.\n$");
    EXPECT_EXIT(read_caltable(nullptr), testing::ExitedWithCode(1),
                "^-E- get_cal_qrv\\.cpp line [0-9]+: SDstart\\(\\(null\\), 1\\) failed: no path given\\.\n$");
}

// Each malformed object ends the load with the message naming it, before
// anything is read beyond its extents.
TEST(timecalReader, MalformedObjectsAreFatal)
{
    using Edit = std::function<void(h4::File &)>;
    // Replaces extents and values together, so the data set stays consistent and only its shape is
    // at fault: {1, 5, 8} gets 1 * 5 * 8 = 40 values. The new values are float32 whatever the data
    // set held before.
    auto dims = [](const char *n, std::vector<int32_t> d) {
        return Edit([n, d](h4::File &f) {
            h4::Dataset *ds = ct::find_dataset(f, n);
            int64_t count = 1;
            for (int32_t e : d) count *= e;
            ds->dims = d;
            ds->values = h4::TypedValues::of(std::vector<float>(static_cast<size_t>(count), 1.5f));
        });
    };
    auto drop = [](const char *n) { return Edit([n](h4::File &f) { ct::remove_dataset(f, n); }); };
    auto drop_attr = [](const char *n, const char *a) {
        return Edit([n, a](h4::File &f) { ct::remove_attribute(*ct::find_dataset(f, n), a); });
    };
    // The old attribute of that name is removed before the new one is added, because a plain
    // push_back would leave two attributes with the same name in the file.
    auto set_attr = [](const char *n, h4::Attribute a) {
        return Edit([n, a](h4::File &f) {
            h4::Dataset *ds = ct::find_dataset(f, n);
            ct::remove_attribute(*ds, a.name);
            ds->attributes.push_back(a);
        });
    };
    // Only the values change here and the extents stay, so the caller must pass as many values as
    // the extents call for: 48 for 1 x 6 x 8, 128 for 4 x 4 x 8, 1024 for 4 x 256.
    auto retype = [](const char *n, h4::TypedValues v) {
        return Edit([n, v](h4::File &f) { ct::find_dataset(f, n)->values = v; });
    };
    auto set_file_attr = [](h4::Attribute a) {
        return Edit([a](h4::File &f) {
            ct::remove_file_attribute(f, a.name);
            f.attributes.push_back(a);
        });
    };
    ct::Table two;  // radiometric and dark counts with two epochs
    two.radiometric.push_back(two.radiometric[0]);
    two.radiometric[1].start = 500;
    two.dark_counts = std::vector<ct::DarkEpoch>(2);
    // One gain-ratio epoch puts gainratio_coef into the file, so that the int32 case below has a
    // data set to retype; its 48 values fit 1 x 6 x 8.
    two.gain_ratio = std::vector<ct::ModelEpoch>{two.radiometric[0]};
    ct::Table empty_radiometric;
    empty_radiometric.radiometric.clear();  // first extent 0: row 0 would not exist

    // One refusal. A null table means the default one, and an empty edit leaves the built file as
    // it is. The text goes between "Error reading " and " from <path>", and the cause follows the
    // path, with the final full stop added by the loop.
    struct Case {
        const char *what;
        const ct::Table *table;
        Edit edit;
        std::string text;   // message text after "Line n:  "
        std::string cause;  // after the path and ": "
    } cases[] = {
        {"ftype missing", nullptr, drop("ftype"), "SDS ftype",
         "data set \"ftype\" missing"},
        {"ftype of 9 bytes", nullptr,
         [](h4::File &f) {
             // Nine one-byte values are one more than the eight bytes allowed, so this is the
             // smallest char8 vector that is refused.
             h4::Dataset *d = ct::find_dataset(f, "ftype");
             d->dims = {9};
             d->values = h4::TypedValues::of(std::vector<char>(9, 'x'));
         },
         "SDS ftype",
         "data set \"ftype\" must have rank 1 to 3 and hold at most 8 bytes (9 char8)"},
        {"ftype of 2 x 5 bytes", nullptr,
         [](h4::File &f) {
             // Neither extent exceeds 8, but 2 * 5 = 10 bytes do: the limit applies to the product
             // of the extents.
             h4::Dataset *d = ct::find_dataset(f, "ftype");
             d->dims = {2, 5};
             d->values = h4::TypedValues::of(std::vector<char>(10, 'x'));
         },
         "SDS ftype",
         "data set \"ftype\" must have rank 1 to 3 and hold at most 8 bytes (2 x 5 char8)"},
        {"ftype of 3 int32", nullptr,
         [](h4::File &f) {
             // Three values are fewer than eight, yet 3 * 4 = 12 bytes are too many: the limit
             // counts bytes, not elements.
             h4::Dataset *d = ct::find_dataset(f, "ftype");
             d->dims = {3};
             d->values = h4::TypedValues::of(std::vector<int32_t>{1, 2, 3});
         },
         "SDS ftype",
         "data set \"ftype\" must have rank 1 to 3 and hold at most 8 bytes (3 int32)"},
        {"ftype of rank 4", nullptr,
         [](h4::File &f) {
             // Two bytes are well within the size limit, so rank 4 alone causes this refusal.
             h4::Dataset *d = ct::find_dataset(f, "ftype");
             d->dims = {1, 1, 1, 2};
             d->values = h4::TypedValues::of(std::vector<char>{'a', 'b'});
         },
         "SDS ftype",
         "data set \"ftype\" must have rank 1 to 3 and hold at most 8 bytes (1 x 1 x 1 x 2 char8)"},
        {"radiometric missing", nullptr, drop("radiometric_coef"), "SDS radiometric_coef",
         "data set \"radiometric_coef\" missing"},
        {"radiometric 5 rows", nullptr, dims("radiometric_coef", {1, 5, 8}), "SDS radiometric_coef",
         "data set \"radiometric_coef\" has extents 1 x 5 x 8, expected n x 6 x 8 with n >= 1 epochs"},
        {"radiometric 9 bands", nullptr, dims("radiometric_coef", {1, 6, 9}), "SDS radiometric_coef",
         "data set \"radiometric_coef\" has extents 1 x 6 x 9, expected n x 6 x 8 with n >= 1 epochs"},
        {"radiometric rank 2", nullptr, dims("radiometric_coef", {6, 8}), "SDS radiometric_coef",
         "data set \"radiometric_coef\" has extents 6 x 8, expected n x 6 x 8 with n >= 1 epochs"},
        {"radiometric float64", nullptr,
         retype("radiometric_coef", h4::TypedValues::of(std::vector<double>(48, 1.0))),
         "SDS radiometric_coef",
         "data set \"radiometric_coef\" is float64, expected float32"},
        {"radiometric no epochs", &empty_radiometric, nullptr, "SDS radiometric_coef",
         "data set \"radiometric_coef\" has extents 0 x 6 x 8, expected n x 6 x 8 with n >= 1 epochs"},
        {"k1_epochs one short", &two, set_attr("radiometric_coef", h4::attribute("k1_epochs", std::vector<int32_t>{7})),
         "SDS radiometric_coef",
         "data set \"radiometric_coef\" has 2 epochs and an epoch attribute \"k1_epochs\" of 1 value"},
        {"k1_epochs one too many", nullptr,
         set_attr("radiometric_coef", h4::attribute("k1_epochs", std::vector<int32_t>{7, 9})),
         "SDS radiometric_coef",
         "data set \"radiometric_coef\" has 1 epoch and an epoch attribute \"k1_epochs\" of 2 values"},
        {"k1_epochs int16", nullptr,
         set_attr("radiometric_coef", h4::attribute("k1_epochs", std::vector<int16_t>{7})),
         "SDS radiometric_coef",
         "data set \"radiometric_coef\" has an epoch attribute \"k1_epochs\" of int16, expected int32"},
        {"two epochs, no k1_epochs", &two, drop_attr("radiometric_coef", "k1_epochs"),
         "SDS radiometric_coef",
         "data set \"radiometric_coef\" has 2 epochs and no epoch attribute \"k1_epochs\""},
        {"dark_counts 6 rows", nullptr,
         [](h4::File &f) {
             // The data set is appended whole with a matching one-epoch list, which leaves the 6
             // rows in place of 4 as the only fault.
             f.datasets.push_back(h4::dataset("dark_counts", {1, 6, 8}, std::vector<float>(48, 4.0f),
                                              {h4::attribute("dn0_epochs", std::vector<int32_t>{0})}));
         },
         "SDS dark_counts",
         "data set \"dark_counts\" has extents 1 x 6 x 8, expected n x 4 x 8 with n >= 1 epochs"},
        {"dn0_epochs three", &two,
         set_attr("dark_counts", h4::attribute("dn0_epochs", std::vector<int32_t>{1, 2, 3})),
         "SDS dark_counts",
         "data set \"dark_counts\" has 2 epochs and an epoch attribute \"dn0_epochs\" of 3 values"},
        {"gainratio int32", &two,
         retype("gainratio_coef", h4::TypedValues::of(std::vector<int32_t>(48, 1))),
         "SDS gainratio_coef",
         "data set \"gainratio_coef\" is int32, expected float32"},
        {"counts_to_radiance in memory order", nullptr, dims("counts_to_radiance", {8, 4, 4}),
         "SDS counts_to_radiance",
         "data set \"counts_to_radiance\" has extents 8 x 4 x 4, expected 4 x 4 x 8"},
        {"counts_to_radiance missing", nullptr, drop("counts_to_radiance"), "SDS counts_to_radiance",
         "data set \"counts_to_radiance\" missing"},
        {"detector_offsets float32", nullptr,
         retype("detector_offsets", h4::TypedValues::of(std::vector<float>(128, 23.0f))),
         "SDS detector_offsets",
         "data set \"detector_offsets\" is float32, expected int32"},
        {"detector_offsets missing", nullptr, drop("detector_offsets"), "SDS detector_offsets",
         "data set \"detector_offsets\" missing"},
        {"temperature missing", nullptr, drop("temperature_coef"), "SDS temperature_coef",
         "data set \"temperature_coef\" missing"},
        {"temperature 2 rows", nullptr, dims("temperature_coef", {1, 2, 8}), "SDS temperature_coef",
         "data set \"temperature_coef\" has extents 1 x 2 x 8, expected n x 6 x 8 with n >= 1 epochs"},
        {"scan_mod missing", nullptr, drop("scan_mod_coef"), "SDS scan_mod_coef",
         "data set \"scan_mod_coef\" missing"},
        {"mirror rank 3", nullptr, dims("mirror_side_coef", {1, 6, 16}), "SDS mirror_side_coef",
         "data set \"mirror_side_coef\" has extents 1 x 6 x 16, expected n x 6 x 2 x 8 with n >= 1 epochs"},
        {"mirror 3 sides", nullptr, dims("mirror_side_coef", {1, 6, 3, 8}), "SDS mirror_side_coef",
         "data set \"mirror_side_coef\" has extents 1 x 6 x 3 x 8, expected n x 6 x 2 x 8 with n >= 1 epochs"},
        {"ms_epochs two", nullptr,
         set_attr("mirror_side_coef", h4::attribute("ms_epochs", std::vector<int32_t>{1, 2})),
         "SDS mirror_side_coef",
         "data set \"mirror_side_coef\" has 1 epoch and an epoch attribute \"ms_epochs\" of 2 values"},
        {"fp_temp 128 codes", nullptr, dims("fp_temp", {8, 128}), "SDS fp_temp",
         "data set \"fp_temp\" has extents 8 x 128, expected 8 x 256"},
        {"fp_temp missing", nullptr, drop("fp_temp"), "SDS fp_temp",
         "data set \"fp_temp\" missing"},
        {"TDI_list int32", nullptr,
         retype("TDI_list", h4::TypedValues::of(std::vector<int32_t>(1024, 1))), "SDS TDI_list",
         "data set \"TDI_list\" is int32, expected int16"},
        {"TDI_list transposed", nullptr,
         [](h4::File &f) { ct::find_dataset(f, "TDI_list")->dims = {256, 4}; }, "SDS TDI_list",
         "data set \"TDI_list\" has extents 256 x 4, expected 4 x 256"},
        {"Reference Year missing", nullptr,
         [](h4::File &f) { ct::remove_file_attribute(f, "Reference Year"); }, "Reference Year",
         "file attribute \"Reference Year\" missing"},
        {"Reference Year int16", nullptr,
         set_file_attr(h4::attribute("Reference Year", std::vector<int16_t>{2020})), "Reference Year",
         "file attribute \"Reference Year\" is not one int32 value"},
        {"Reference Day float64", nullptr,
         set_file_attr(h4::attribute("Reference Day", std::vector<double>{1.0})), "Reference Day",
         "file attribute \"Reference Day\" is not one int32 value"},
        {"Reference Day missing", nullptr,
         [](h4::File &f) { ct::remove_file_attribute(f, "Reference Day"); }, "Reference Day",
         "file attribute \"Reference Day\" missing"},
        {"Reference Minute two values", nullptr,
         set_file_attr(h4::attribute("Reference Minute", std::vector<int32_t>{0, 30})),
         "Reference Minute",
         "file attribute \"Reference Minute\" is not one int32 value"},
        {"Reference Minute missing", nullptr,
         [](h4::File &f) { ct::remove_file_attribute(f, "Reference Minute"); }, "Reference Minute",
         "file attribute \"Reference Minute\" missing"},
    };
    const ct::Table plain;
    // The counter gives each case a file name of its own, so no case reads a table left by
    // another.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a freshly built file, so an edit never carries over into the next
        // case.
        h4::File f = ct::build(c.table ? *c.table : plain);
        // The case without epochs has its fault in the table and carries no edit. Calling an empty
        // std::function would throw std::bad_function_call.
        if (c.edit) c.edit(f);
        const std::string path = write_file(f, "case" + std::to_string(n++));
        // A refused load ends the process, so it runs in a child whose exit status and two output
        // streams are examined here.
        const ChildResult r = run_in_child([&] { read_caltable(path.c_str()); });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_search(r.out, std::regex(stdout_message("Error reading " + c.text + " from " + path +
                                                                       ": " + c.cause + "."))))
            << r.out;
        EXPECT_EQ(r.err, "");
        // The non-fatal check refuses it with the very same message.
        char message[512];
        // The search from position 0 is a prefix test. A data set text such as "SDS fp_temp"
        // expects status 2, and a file attribute such as "Reference Year" expects status 3.
        const int family = std::string(c.text).rfind("SDS ", 0) == 0 ? 2 : 3;
        EXPECT_EQ(quorvane_check_caltable(path.c_str(), message, sizeof message), family);
        // The comparison covers the whole message, including the reported line number and the
        // newline. The check and the fatal load must therefore name the same source line.
        EXPECT_EQ(message, r.out);
    }
}

// The check's message is the fatal one, cut to the caller's buffer and
// always terminated; 0 and an empty message for a sound table.
TEST(timecalReader, CheckReportsWithoutEnding)
{
    const std::string missing = scratch_path("absent");
    // The expected text is taken from a real fatal load and not written out here, so the check is
    // held to that wording and line number.
    const ChildResult fatal = run_in_child([&] { read_caltable(missing.c_str()); });
    ASSERT_FALSE(fatal.err.empty());
    char message[512];
    EXPECT_EQ(quorvane_check_caltable(missing.c_str(), message, sizeof message), 1);
    EXPECT_EQ(message, fatal.err);
    const ChildResult null_path = run_in_child([&] { read_caltable(nullptr); });
    EXPECT_EQ(quorvane_check_caltable(nullptr, message, sizeof message), 1);
    EXPECT_EQ(message, null_path.err);

    char small[12];
    std::memset(small, 'x', sizeof small);
    // The size passed is 9 although the buffer has 12 bytes. Eight characters, "-E- get_", and a
    // terminator at index 8 fit, and the 'x' at index 9 shows that nothing is written past the
    // stated size.
    EXPECT_EQ(quorvane_check_caltable(missing.c_str(), small, 9), 1);
    EXPECT_EQ(std::string(small), fatal.err.substr(0, 8));
    EXPECT_EQ(small[9], 'x');
    // A null buffer of size 0 is allowed for callers that want only the status.
    EXPECT_EQ(quorvane_check_caltable(missing.c_str(), nullptr, 0), 1);
    small[0] = 'x';
    // With size 0 not even a terminator is written, so the 'x' must survive.
    EXPECT_EQ(quorvane_check_caltable(missing.c_str(), small, 0), 1);
    EXPECT_EQ(small[0], 'x');

    const std::string good = write_table(ct::Table{}, "good");
    // Filling the buffer first makes the empty message below proof that the check wrote a
    // terminator, not a leftover zero.
    std::memset(message, 'x', sizeof message);
    EXPECT_EQ(quorvane_check_caltable(good.c_str(), message, sizeof message), 0);
    EXPECT_EQ(message[0], '\0');
}

// Checking touches no loaded table, before or after the load.
TEST(timecalReader, CheckLeavesTheLoadedTablesAlone)
{
    ct::Table t;
    // File element [2][1][5] is detector 2, gain 1, band 5, so it can only show through
    // cal_rads[5][1]. The two tables differ there in the span up to full scale: 1023 - 97 = 926
    // counts against 1023 - 3 = 1020.
    t.detector_offsets[2][1][5] = 97;
    const std::string first = write_table(t, "first");
    ct::Table other;
    other.detector_offsets[2][1][5] = 3;
    const std::string second = write_table(other, "second");
    const short tdi[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float counts[8][4][5] = {};
    // With no table loaded calc_knees_two writes nothing, so the zeros set above remain. This
    // holds only in a process where no earlier test has loaded a table.
    calc_knees_two(tdi, counts, cal_rads);
    EXPECT_EQ(counts[5][1][4], 0.0f);  // nothing loaded, and the check loads nothing
    EXPECT_EQ(quorvane_check_caltable(second.c_str(), nullptr, 0), 0);
    calc_knees_two(tdi, counts, cal_rads);
    EXPECT_EQ(counts[5][1][4], 0.0f);
    read_caltable(first.c_str());
    calc_knees_two(tdi, cal_counts, cal_rads);
    const float before = cal_rads[5][1][4];
    // The second table is sound, so the check reads it through to status 0. The knees built next
    // must still come from the first table.
    EXPECT_EQ(quorvane_check_caltable(second.c_str(), nullptr, 0), 0);
    calc_knees_two(tdi, cal_counts, cal_rads);
    EXPECT_EQ(bits(cal_rads[5][1][4]), bits(before));
}

// What the reader accepts beyond the default table.
TEST(timecalReader, AcceptedVariants)
{
    using Edit = std::function<void(h4::File &)>;
    // Sets extents and values together, since the variants differ in both. The caller keeps them
    // in agreement.
    auto ftype = [](std::vector<int32_t> dims, h4::TypedValues v) {
        return Edit([dims, v](h4::File &f) {
            h4::Dataset *d = ct::find_dataset(f, "ftype");
            d->dims = dims;
            d->values = v;
        });
    };
    // The four ftype variants each hold exactly 8 bytes (8 * 1, 4 * 2, 1 * 8 and 2 * 2 * 2 * 1),
    // the most that is accepted, and the last has the highest accepted rank, 3. A single epoch may
    // also lack its epoch list, while two epochs without one are refused above.
    struct Case {
        const char *what;
        Edit edit;
    } cases[] = {
        {"ftype char8[8]", ftype({8}, h4::TypedValues::of(std::vector<char>(8, 'q')))},
        {"ftype int16[4]", ftype({4}, h4::TypedValues::of(std::vector<int16_t>{1, 2, 3, 4}))},
        {"ftype float64[1]", ftype({1}, h4::TypedValues::of(std::vector<double>{2.385}))},
        {"ftype char8[2][2][2]", ftype({2, 2, 2}, h4::TypedValues::of(std::vector<char>(8, 'r')))},
        {"one epoch without its list",
         [](h4::File &f) { ct::remove_attribute(*ct::find_dataset(f, "mirror_side_coef"), "ms_epochs"); }},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        h4::File f = ct::build(ct::Table{});
        // Unlike in the table of refusals, each case here has an edit, so it is called without a
        // test. A new case must supply one too.
        c.edit(f);
        const std::string path = write_file(f, "ok" + std::to_string(n++));
        const ChildResult r = run_in_child([&] { read_caltable(path.c_str()); });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(quorvane_check_caltable(path.c_str(), nullptr, 0), 0);
    }
}

// Distinct report sites give distinct lines.
TEST(timecalReader, ReferenceMessagesReportTheirOwnLines)
{
    std::vector<int> lines;
    // The order matters: the comparisons after the loop expect the report sites for year, day and
    // minute to stand in this order in the source.
    for (const char *attr : {"Reference Year", "Reference Day", "Reference Minute"}) {
        h4::File f = ct::build(ct::Table{});
        ct::remove_file_attribute(f, attr);
        const std::string path = write_file(f, attr);
        const ChildResult r = run_in_child([&] { read_caltable(path.c_str()); });
        EXPECT_EQ(r.status, 1);
        lines.push_back(reported_line(r.out));
    }
    // reported_line gives -1 when no line number is found, so this keeps a missing message from
    // passing the ordering tests below.
    EXPECT_GT(lines[0], 0);
    EXPECT_LT(lines[0], lines[1]);
    EXPECT_LT(lines[1], lines[2]);
}

// The load that returns instead of ending: the refusals of the check (and
// nothing loaded by them), one table per process, and the same tables as
// read_caltable loads.
TEST(timecalReader, LoadReturnsItsStatusAndLoadsWhatReadCaltableLoads)
{
    ct::Table t;
    t.detector_offsets[2][1][5] = 97;
    // A coefficient other than the default is set as well, so the loaded table differs from the
    // default one in more than its offsets.
    t.radiometric[0].coef[0][3] = 1.25f;
    const std::string good = write_table(t, "good");
    h4::File broken = ct::build(t);
    // Extents and values are cut to 4 bands together, 1 * 6 * 4 = 24 values, so the file itself
    // stays consistent.
    ct::find_dataset(broken, "scan_mod_coef")->dims = {1, 6, 4};
    ct::find_dataset(broken, "scan_mod_coef")->values = h4::TypedValues::of(std::vector<float>(24, 1.0f));
    const std::string bad = write_file(broken, "bad");
    const std::string missing = scratch_path("absent");

    // Radiances of one scan as bit patterns, one line per value.
    auto scan_bits = [] {
        constexpr int kPix = 16;
        short l1a[8 * kPix];
        // The counts rise in steps of 13 from 40 to 40 + 13 * 127 = 1691 over the 8 * 16 samples.
        for (int i = 0; i < 8 * kPix; ++i) l1a[i] = static_cast<short>(40 + 13 * i);
        float rad[8 * kPix], dark[8] = {3, 3, 3, 3, 2, 2, 2, 2}, tel[32] = {};
        // Each of the four gains is used by two bands, so the scan draws on the knees of every
        // gain.
        short gain[8] = {0, 1, 2, 3, 0, 1, 2, 3}, tdi[8] = {}, fp[8] = {};
        cal_override ovr{};
        // The first line holds the status of l1b_rad and the radiances follow, so one string
        // comparison covers both.
        std::string out = std::to_string(l1b_rad(2021, 45, 3600000, 3600250, "LAC", 1, 1, kPix, dark, gain, tdi,
                                                 fp, tel, 0, l1a, rad, &ovr)) + "\n";
        // Bit patterns make the comparison exact, where decimal text could hide a difference in
        // the last digits.
        for (float r : rad) out += std::to_string(bits(r)) + "\n";
        return out;
    };
    // The reference scan runs in a child because a process loads only one table. Here the parent
    // must stay without one for the refusals and for the single load further down.
    const ChildResult by_read = run_in_child([&] {
        read_caltable(good.c_str());
        std::fputs(scan_bits().c_str(), stdout);
    });
    ASSERT_TRUE(by_read.exited);
    ASSERT_EQ(by_read.status, 0);
    // The reference must begin with status 0. Otherwise two failed scans could agree and the
    // comparisons below would show nothing.
    ASSERT_EQ(by_read.out.substr(0, 2), "0\n");

    struct Refused {
        const std::string *path;
        int status;
    } refused[] = {{&missing, 1}, {&bad, 2}};
    for (const Refused &c : refused) {
        SCOPED_TRACE(*c.path);
        char checked[512], message[512];
        // The check runs first and supplies the expected status and message. The load must then
        // repeat both, down to the line number.
        ASSERT_EQ(quorvane_check_caltable(c.path->c_str(), checked, sizeof checked), c.status);
        EXPECT_EQ(quorvane_load_caltable(c.path->c_str(), message, sizeof message), c.status);
        EXPECT_STREQ(message, checked);
        EXPECT_NE(std::string(message).find(*c.path), std::string::npos);
    }
    EXPECT_EQ(quorvane_load_caltable(nullptr, nullptr, 0), 1);

    // Nothing above loaded anything: the good table still loads, once.
    char message[512] = "x";
    EXPECT_EQ(quorvane_load_caltable(good.c_str(), message, sizeof message), 0);
    EXPECT_STREQ(message, "");
    // The table loaded here in the parent must give the same status and the same radiance bits as
    // the one read_caltable loaded in the child.
    EXPECT_EQ(scan_bits(), by_read.out);
    // Status 4 means that a table is already loaded. It is returned even for the path just loaded,
    // and the message names the path that is not read.
    EXPECT_EQ(quorvane_load_caltable(good.c_str(), message, sizeof message), 4);
    EXPECT_TRUE(std::regex_search(std::string(message),
                                  std::regex("^-E- get_cal_qrv\\.cpp line [0-9]+: a calibration table is already "
                                             "loaded; " + literal(good) + " is not read\\.\n$")))
        << message;
    // In a process without a table this path would end the program. Control coming back here, with
    // the same scan as before, shows that the file is not read.
    read_caltable(bad.c_str());  // loaded: read_caltable reads nothing, ends nothing
    EXPECT_EQ(scan_bits(), by_read.out);
}

TEST(timecalReader, GainRatioMessageWhenVerbose)
{
    ct::Table with;
    // The gain-ratio data set is optional: the table written below without it also loads with
    // status 0 and prints no note.
    with.gain_ratio = std::vector<ct::ModelEpoch>{with.radiometric[0]};
    const std::string good = write_table(with, "good");
    h4::File broken = ct::build(with);
    ct::find_dataset(broken, "gainratio_coef")->dims = {1, 6, 4};
    ct::find_dataset(broken, "gainratio_coef")->values =
        h4::TypedValues::of(std::vector<float>(24, 1.0f));
    const std::string bad = write_file(broken, "bad");
    const std::string without = write_table(ct::Table{}, "without");
    const std::string note = "\nGain 3 correction applied.\n";

    // One load at a given verbosity. The out_pattern describes the whole of stdout, so silence is
    // expected as firmly as text. In the broken case the note comes before the error, so it is
    // printed before the extents are refused.
    struct Case {
        const std::string *path;
        int verbose;
        int status;
        std::string out_pattern;
    } cases[] = {
        {&good, 1, 0, "^" + literal(note) + "$"},
        {&good, 0, 0, "^$"},
        {&without, 1, 0, "^$"},
        {&bad, 1, 1,
         "^" + literal(note) + "-E- get_cal_qrv\\.cpp Line [0-9]+:  " +
             literal("Error reading SDS gainratio_coef from " + bad +
                     ": data set \"gainratio_coef\" has extents 1 x 6 x 4, expected n x 6 x 8 with n >= 1 epochs.") +
             "\n$"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.path + " verbose " + std::to_string(c.verbose));
        const ChildResult r = run_in_child([&] {
            // The flag is set inside the child and before the load, so it governs this case alone.
            want_verbose = c.verbose;
            read_caltable(c.path->c_str());
            read_caltable(c.path->c_str());  // no second load, no second message
        });
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(std::regex_search(r.out, std::regex(c.out_pattern))) << r.out;
    }
}

// The second call reads nothing: a path that cannot be opened is not fatal.
TEST(timecalReader, SecondCallIsIgnored)
{
    ct::Table t;
    t.detector_offsets[2][1][5] = 97;
    read_caltable(write_table(t).c_str());
    const short tdi[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    calc_knees_two(tdi, cal_counts, cal_rads);
    const float before = cal_rads[5][1][4];

    ct::Table other;
    other.detector_offsets[2][1][5] = 3;
    // This table is sound and would change the offset from 97 to 3 if it were read. The absent
    // path after it would end the process if it were opened.
    read_caltable(write_table(other, "other").c_str());
    read_caltable(scratch_path("absent").c_str());
    calc_knees_two(tdi, cal_counts, cal_rads);
    EXPECT_EQ(bits(cal_rads[5][1][4]), bits(before));
}

// The file's [detector][gain][band] tables become [band][gain][detector]:
// the knees of calc_knees_two over the loaded table equal those of
// calc_knees over the transposed slopes, offsets and TDI list, bit for bit.
TEST(timecalReader, KneeBuildersAgreeOnReversedTables)
{
    ct::Table t;
    float slopes[8][4][4];
    int32_t offs[8][4][4];
    for (int d = 0; d < 4; ++d)
        for (int g = 0; g < 4; ++g)
            for (int b = 0; b < 8; ++b) {
                // Slopes and offsets vary with detector, gain and band, so mixed-up indices show.
                // For d = 2, g = 1, b = 5 the remainder is 42 % 11 = 9, which gives 0.0113 * 10 +
                // 0.00071 * 5 = 0.11655. The offset is 11 + 138 % 41 = 26.
                const float s = 0.0113f * static_cast<float>(1 + ((d * 7 + g * 3 + b * 5) % 11)) +
                                0.00071f * static_cast<float>(b);
                const int32_t o = 11 + (d * 13 + g * 17 + b * 19) % 41;
                t.counts_to_radiance[d][g][b] = s;
                t.detector_offsets[d][g][b] = o;
                // The same value is stored with its indices reversed, [band][gain][detector],
                // which is the order calc_knees takes.
                slopes[b][g][d] = s;
                offs[b][g][d] = o;
            }
    // Detectors 1 and 3 tie at gain 2, band 3, because slope and offset are both made equal. Each
    // change must be made in the file table and in the transposed copy, or the two builders would
    // work from different data.
    t.counts_to_radiance[1][2][3] = t.counts_to_radiance[3][2][3];  // equal saturation radiances
    slopes[3][2][1] = slopes[3][2][3];
    t.detector_offsets[1][2][3] = t.detector_offsets[3][2][3];
    offs[3][2][1] = offs[3][2][3];
    short legacy_list[256][4];
    for (int code = 0; code < 256; ++code)
        for (int k = 0; k < 4; ++k) {
            // Permutations and repeats of the four detectors.
            const int16_t det = static_cast<int16_t>(1 + (code * (k + 1) + k * (code / 64)) % 4);
            // Detector numbers in the list start at 1. Code 5 gives 2, 3, 4, 1, a permutation,
            // code 2 gives 3, 1, 3, 1, and code 0 gives detector 1 four times. The list is stored
            // as [position][code] in the file and as [code][position] for calc_knees.
            t.tdi_list[k][code] = det;
            legacy_list[code][k] = det;
        }
    read_caltable(write_table(t).c_str());

    // Band 5, gain 1, detector 2 in memory is file element [2][1][5].
    short tdi[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Each band's code equals its band number, so band 5 reads entry 5 of the list in the loop
    // below.
    calc_knees_two(tdi, cal_counts, cal_rads);
    float hi = 0.0f;
    for (int k = 0; k < 4; ++k) {
        // The list counts detectors from 1 and the tables from 0, hence the subtraction.
        const int d = t.tdi_list[k][5] - 1;
        // The last knee is the highest saturation radiance among the four listed detectors. Here
        // that is detector 2, with (1023 - 26) * 0.11655, about 116.2. The product is formed in
        // float because the result is compared bit for bit.
        hi = std::max(hi, static_cast<float>(1023 - t.detector_offsets[d][1][5]) *
                              t.counts_to_radiance[d][1][5]);
    }
    EXPECT_EQ(bits(cal_rads[5][1][4]), bits(hi));

    // The sets cover the first codes, the last code 255, codes on both sides of 64 and from 128
    // up, where code / 64 changes the list formula, one code shared by all bands, and a mixed set.
    const short tdi_sets[][8] = {
        {0, 1, 2, 3, 4, 5, 6, 7},
        {255, 254, 128, 129, 64, 65, 63, 200},
        {17, 17, 17, 17, 17, 17, 17, 17},
        {91, 3, 250, 66, 12, 199, 140, 33},
    };
    for (const auto &set : tdi_sets) {
        float c2[8][4][5], r2[8][4][5], c1[8][4][5], r1[8][4][5];
        // The results of calc_knees_two start from a known pattern, so an element it fails to
        // write keeps 0x5a bytes and differs from what calc_knees writes there.
        std::memset(c2, 0x5a, sizeof c2);
        std::memset(r2, 0x5a, sizeof r2);
        calc_knees_two(set, c2, r2);
        calc_knees(set, legacy_list, offs, slopes, c1, r1);
        EXPECT_EQ(std::memcmp(c1, c2, sizeof c1), 0);
        EXPECT_EQ(std::memcmp(r1, r2, sizeof r1), 0);
    }
}

// This needs a process in which no table has been loaded. A loaded table stays for the life of the
// process, and the builder would then fill both arrays.
TEST(timecalReader, KneeBuilderBeforeLoadWritesNothing)
{
    float c[8][4][5], r[8][4][5];
    std::memset(c, 0x3c, sizeof c);
    std::memset(r, 0x3c, sizeof r);
    const short tdi[8] = {};
    calc_knees_two(tdi, c, r);
    // A third array with the same fill is the reference for both results, so a single changed byte
    // in either one is found.
    float c0[8][4][5];
    std::memset(c0, 0x3c, sizeof c0);
    EXPECT_EQ(std::memcmp(c, c0, sizeof c), 0);
    EXPECT_EQ(std::memcmp(r, c0, sizeof r), 0);
}

// Blocks are the caller's; freed level by level.
template <class T>
void free3(T ***t, int ni, int nj)
{
    // Rows go first, then the pointers to them, then the top block, because each level is reached
    // through the one above it. The extents must be those of the allocation: larger ones would
    // read past the pointer blocks, smaller ones would leave memory unfreed.
    for (int i = 0; i < ni; ++i) {
        for (int j = 0; j < nj; ++j) std::free(t[i][j]);
        std::free(t[i]);
    }
    std::free(t);
}

// Each allocation is filled or probed at its far corner, so extents taken in the wrong order would
// show, and then freed level by level, which requires each row to be a separate block.
TEST(timecalReader, AllocatorsShapes)
{
    float ***f3 = alloc3d_float(3, 5, 7);
    ASSERT_TRUE(f3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 5; ++j)
            for (int k = 0; k < 7; ++k) f3[i][j][k] = static_cast<float>(i * 100 + j * 10 + k);
    // The digits of the value are the indices: 2 * 100 + 4 * 10 + 6 = 246. Element [0][0][0] is
    // read after all writes and must still be 0, so no later row may overlap it.
    EXPECT_EQ(f3[2][4][6], 246.0f);
    EXPECT_EQ(f3[0][0][0], 0.0f);
    free3(f3, 3, 5);

    float ****f4 = alloc4d_float(2, 6, 2, 8);
    ASSERT_TRUE(f4);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 6; ++j)
            for (int k = 0; k < 2; ++k)
                for (int l = 0; l < 8; ++l) f4[i][j][k][l] = static_cast<float>(((i * 6 + j) * 2 + k) * 8 + l);
    // The value is the running index of the element, ((1 * 6 + 5) * 2 + 1) * 8 + 7 = 191, the last
    // of the 2 * 6 * 2 * 8 = 192 elements.
    EXPECT_EQ(f4[1][5][1][7], 191.0f);
    // Each f4[i] is a three-level block in its own right, which free3 releases down to its own
    // pointer. Only the top block is then left to free.
    for (int i = 0; i < 2; ++i) free3(f4[i], 6, 2);
    std::free(f4);

    int32_t ***l3 = alloc3d_long(8, 4, 4);
    ASSERT_TRUE(l3);
    // Values at both ends of the 32-bit range go into opposite corners, and both must read back
    // unchanged.
    l3[7][3][3] = -2147483647;
    l3[0][0][0] = 2147483647;
    EXPECT_EQ(l3[7][3][3], -2147483647);
    EXPECT_EQ(l3[0][0][0], 2147483647);
    free3(l3, 8, 4);

    // Empty extents make only the upper blocks.
    float ***e0 = alloc3d_float(-3, 5, 7);
    // A negative first extent still gives a non-null top block. It has no entries, so it is freed
    // with extents of 0.
    ASSERT_TRUE(e0);
    free3(e0, 0, 0);
    float ***e1 = alloc3d_float(2, 0, 7);
    ASSERT_TRUE(e1);
    // With a middle extent of 0 the block for each i is still allocated and must be freed, though
    // it leads to no rows.
    ASSERT_TRUE(e1[1]);
    free3(e1, 2, 0);
    int32_t ***e2 = alloc3d_long(2, 3, 0);
    ASSERT_TRUE(e2);
    // Even rows of length 0 are non-null here, and free3 releases each of the 2 * 3 rows like any
    // other.
    ASSERT_TRUE(e2[1][2]);
    free3(e2, 2, 3);
}

}  // namespace
