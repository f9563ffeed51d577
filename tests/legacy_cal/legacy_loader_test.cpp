// The legacy loader: get_cal, its step functions, and bad files.
#include "legacy_cal_writer.h"
#include "legacy_oracle.h"

#include <mfhdf.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <vector>

namespace {

namespace lc = quorvane::legacy_cal;
namespace h4 = quorvane::hdf4;
using legacy_test::temp_path;

// get_cal's outputs, filled with sentinels so that what a call leaves alone
// can be seen.
struct Outputs {
    // Each scalar has its own negative value, so an output written to the wrong argument is
    // noticed as well as one not written.
    short entry_year = -11, entry_day = -12, ref_year = -13, ref_day = -14, ref_min = -15;
    float fp_temps[256][8];
    float scan_mod[2][1285];
    // Row j is one coefficient for all eight bands, in get_cal's argument order.
    double coef[20][8];
    float counts[8][4][5], rads[8][4][5];

    // The fill values are multiples of one half, which floats hold exactly, so later checks can
    // use plain equality.
    Outputs()
    {
        for (auto &r : fp_temps) std::fill(r, r + 8, -1.5f);
        for (auto &r : scan_mod) std::fill(r, r + 1285, -2.5f);
        for (auto &r : coef) std::fill(r, r + 8, -3.5);
        for (auto &b : counts) for (auto &g : b) std::fill(g, g + 5, -4.5f);
        for (auto &b : rads) for (auto &g : b) std::fill(g, g + 5, -5.5f);
    }
};

// With these defaults the last pixel is 147 + 247 * 4 = 1135, inside the 1285 entries of scan_mod.
// The time falls under record 1 of the default description, and the TDI codes include both ends of
// the table, 0 and 255.
struct Call {
    short syear = 1998, sday = 123, eday = 123;
    int msec = 40123456, npix = 248, nsta = 147, ninc = 4;
    short tdi[8] = {0, 3, 17, 45, 100, 200, 255, 7};
};

// Returns get_cal's status and leaves its results in o. The type string and the TDI codes are
// passed as local copies, so one Call can serve several runs unchanged.
int run_get_cal(const std::string &path, const Call &c, Outputs &o)
{
    char dtype[] = "GAC";
    short tdi[8];
    std::copy(c.tdi, c.tdi + 8, tdi);
    // k[j] is the start of row j, which turns the single table into the twenty separate arrays
    // that get_cal takes.
    double(*k)[8] = o.coef;
    return get_cal(path.c_str(), c.syear, c.sday, c.eday, c.msec, c.npix, c.nsta, c.ninc, dtype,
                   tdi, &o.entry_year, &o.entry_day, &o.ref_year, &o.ref_day, &o.ref_min,
                   o.fp_temps, o.scan_mod, k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], k[8],
                   k[9], k[10], k[11], k[12], k[13], k[14], k[15], k[16], k[17], k[18], k[19],
                   o.counts, o.rads);
}

// Coefficient j of get_cal's order (t_const .. ms2_exponential_2).
double coefficient(const lc::BandParams &p, int j)
{
    // The order here must match the k[0] to k[19] arguments in run_get_cal; index 5, for example,
    // is cal_offs in both.
    const double v[20] = {p.t_const, p.t_linear_1, p.t_exponential_1, p.t_linear_2,
                          p.t_exponential_2, p.cal_offs, p.inst_tcorr, p.inst_tref, p.fp_tcorr,
                          p.fp_tref, p.ms1_const, p.ms1_linear_1, p.ms1_exponential_1,
                          p.ms1_linear_2, p.ms1_exponential_2, p.ms2_const, p.ms2_linear_1,
                          p.ms2_exponential_1, p.ms2_linear_2, p.ms2_exponential_2};
    return v[j];
}

TEST(legacyGetCal, LoadsEveryObjectOfTheSelectedRecord)
{
    lc::Description d = lc::default_description();
    // The three reference values are replaced so that the outputs must come from this file's
    // attributes; the default year and day are 1997 and 247.
    d.reference_year = 1996;
    d.reference_day = 311;
    d.reference_minute = 1217;
    const std::string path = temp_path("cal.hdf");
    lc::write(path, d);
    Outputs o;
    Call c;
    ASSERT_EQ(run_get_cal(path, c, o), 0);
    EXPECT_EQ(o.ref_year, 1996);
    EXPECT_EQ(o.ref_day, 311);
    EXPECT_EQ(o.ref_min, 1217);
    // The entry date belongs to the selected time record, not to the reference time or to the
    // requested day.
    EXPECT_EQ(o.entry_year, 1997);
    EXPECT_EQ(o.entry_day, 200);
    for (int j = 0; j < 20; ++j)
        for (int b = 0; b < 8; ++b)
            EXPECT_EQ(o.coef[j][b], coefficient(d.records[1].band[b], j)) << "coefficient " << j << " band " << b;
    EXPECT_EQ(std::memcmp(o.fp_temps, d.fp_temps, sizeof o.fp_temps), 0);
    // The first npix entries are picked out of the full table. Pixel 0 comes from index 146 and
    // pixel 247 from 146 + 988 = 1134; from position 248 on the row still holds what the file has.
    for (int r = 0; r < 2; ++r) {
        for (int i = 0; i < c.npix; ++i)
            ASSERT_EQ(o.scan_mod[r][i], d.scan_mod[r][c.nsta - 1 + i * c.ninc]) << r << "," << i;
        for (int i = c.npix; i < 1285; ++i) ASSERT_EQ(o.scan_mod[r][i], d.scan_mod[r][i]);
    }
    // The expected knees use the selected record's offsets and slopes, and the byte comparison
    // leaves no room for different rounding.
    for (int b = 0; b < 8; ++b) {
        int det[4];
        for (int k = 0; k < 4; ++k) det[k] = d.tdi_list[c.tdi[b]][k] - 1;
        const legacy_test::Knees kn =
            legacy_test::reference_knees(det, d.records[1].band[b].offsets, d.records[1].band[b].slopes);
        EXPECT_EQ(std::memcmp(o.counts[b], kn.counts, sizeof kn.counts), 0) << "band " << b;
        EXPECT_EQ(std::memcmp(o.rads[b], kn.rads, sizeof kn.rads), 0) << "band " << b;
    }
}

TEST(legacyGetCal, TimeEntrySelection)
{
    lc::Description d = lc::default_description();
    // Each entry is start year, day and millisecond, then end year, day and millisecond, then the
    // entry year and day. The entry days 100 to 105 serve as labels that tell which record was
    // chosen.
    const lc::TimeEntry times[] = {
        {1990, 1, 0, 2100, 1, 0, 0, 100},               // never selected
        {1997, 10, 5000000, 1997, 20, 6000000, 0, 101},
        {1997, 15, 0, 1997, 30, 0, 0, 102},             // overlaps 1, wins
        {1997, 365, 0, 1997, 365, 86399999, 0, 103},
        {1998, 1, 0, 1998, 1, 86399999, 0, 104},
        {1999, 100, 1000, 0, 0, 0, 0, 105},             // no end
    };
    // The added records copy record 1, so they differ only in the times assigned below.
    d.records.resize(6, d.records[1]);
    for (int i = 0; i < 6; ++i) d.records[i].time = times[i];
    const std::string path = temp_path("cal.hdf");
    lc::write(path, d);

    struct Case {
        short syear, sday, eday;
        int msec;
        int entry_day;  // 100: none covers (-3, record 0's values)
    };
    // Noon is 43200000 ms. For 1997/365-1 at 3600000 ms the day looked up is therefore 1998/1,
    // which gives 104, while at 50000000 ms it is 1997/365, which gives 103. Where start and end
    // day are equal, the time of day matters only against a record's limits.
    const Case cases[] = {
        {1997, 12, 12, 0, 101},
        {1997, 10, 10, 5000000, 101},        // start is inclusive
        {1997, 10, 10, 4999999, 100},
        {1997, 17, 17, 7000000, 102},        // both cover: the higher index
        {1997, 30, 30, 0, 102},              // end is inclusive
        {1997, 30, 30, 1, 100},
        {1997, 365, 1, 3600000, 104},        // before noon: end day, next year
        {1997, 365, 1, 50000000, 103},       // after noon: start day
        {1998, 1, 2, 43199999, 100},         // before noon: day 2, not covered
        {1998, 1, 2, 43200000, 104},         // noon itself keeps the start day
        {1999, 100, 100, 999, 100},
        {1999, 100, 100, 1000, 105},
        {2050, 200, 200, 86399999, 105},     // eyear 0: however late
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.syear << "/" << c.sday << "-" << c.eday << " " << c.msec);
        Outputs o;
        Call call;
        call.syear = c.syear;
        call.sday = c.sday;
        call.eday = c.eday;
        call.msec = c.msec;
        // Label 100 means that no record after the first covers the time. The entry date is then
        // still filled in from record 0, but the status is -3.
        EXPECT_EQ(run_get_cal(path, call, o), c.entry_day == 100 ? -3 : 0);
        EXPECT_EQ(o.entry_day, c.entry_day);
        if (c.entry_day == 100) {
            EXPECT_EQ(o.coef[0][0], -3.5);  // nothing read
        }
    }
}

// The lone record starts in 1990 and has no end, so it would cover the default call in 1998, yet
// record 0 is not a candidate.
TEST(legacyGetCal, SingleTimeRecordFindsNothing)
{
    lc::Description d = lc::default_description();
    d.records.resize(1);
    d.records[0].time = {1990, 1, 0, 0, 0, 0, 1990, 77};
    const std::string path = temp_path("cal.hdf");
    lc::write(path, d);
    Outputs o;
    EXPECT_EQ(run_get_cal(path, Call{}, o), -3);
    EXPECT_EQ(o.entry_year, 1990);
    EXPECT_EQ(o.entry_day, 77);

    d.records.clear();  // no record at all: the entry outputs stay as they are
    // A separate path keeps this file apart from the one read above.
    lc::write(path + ".empty", d);
    Outputs none;
    EXPECT_EQ(run_get_cal(path + ".empty", Call{}, none), -3);
    EXPECT_EQ(none.entry_year, -11);
    EXPECT_EQ(none.entry_day, -12);
}

TEST(legacyGetCal, MissingBandVdataKeepsCoefficients)
{
    const lc::Description d = lc::default_description();
    // The description is turned into an in-memory HDF4 model first, so that one object can be
    // taken out before the file is written.
    h4::File f = lc::to_hdf4(d);
    ASSERT_TRUE(lc::remove_vdata(f, "B5Parms"));
    const std::string path = temp_path("cal.hdf");
    h4::write_file(path, f);
    Outputs o;
    EXPECT_EQ(run_get_cal(path, Call{}, o), -2);
    // The Vdatas of the other bands are still in the file, yet their coefficients stay untouched
    // too: one missing band withholds the whole set.
    for (int j = 0; j < 20; ++j)
        for (int b = 0; b < 8; ++b) ASSERT_EQ(o.coef[j][b], -3.5);
    // The knees depend on the offsets and slopes, so they keep their fill values after the failed
    // read.
    EXPECT_EQ(o.counts[0][0][1], -4.5f);
    EXPECT_EQ(o.rads[7][3][4], -5.5f);
    EXPECT_EQ(o.ref_year, 1997);  // written before the failure
}

// Every malformed file gives a negative status and nothing lands outside a
// buffer (the sanitizer build checks).  After each, a good file still loads:
// no failure leaves the HDF4 library in a bad state.
TEST(legacyGetCal, BadFiles)
{
    const lc::Description d = lc::default_description();
    const std::string good = temp_path("good.hdf");
    lc::write(good, d);
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // This keeps the truncated copies meaningful: even the shortest, a quarter of the file, has at
    // least 1000 bytes.
    ASSERT_GT(bytes.size(), 4000u);

    using Edit = void (*)(h4::File &);
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        Edit edit;  // nullptr: not an HDF4 edit, see `raw`
        const char *raw;
        // A 0 here stands for any negative status, because where a truncated file fails depends on
        // what was cut off.
        int status;
    };
    // Gives a dataset a new shape and resizes its data to match, so the file is consistent in
    // itself and only the loader can object. It is static so that the capture-free lambdas below
    // can call it.
    static auto set_dims = [](h4::File &f, const char *name, std::vector<int32_t> e) {
        h4::Dataset *ds = lc::find_dataset(f, name);
        // The element size comes from the present values and must be taken before they are
        // resized. For TDI_list as {256, 8}, n is 2048 and the added elements are zero.
        const size_t esize = ds->values.bytes.size() / ds->values.count;
        int32_t n = 1;
        for (int32_t x : e) n *= x;
        ds->dims = std::move(e);
        ds->values.bytes.resize(esize * n);
        ds->values.count = n;
    };
    // Some edits keep the amount of data and change only its layout: {1024} has as many values as
    // {256, 4}, and {1285, 2} as many as {2, 1285}. The two short Vdatas keep record 0 alone,
    // while the default call needs record 1. B8Parms divides each column by its three records
    // because its columns differ in width.
    const Case cases[] = {
        {"missing file", nullptr, "missing", -1},
        {"directory", nullptr, "directory", -1},
        {"text file", nullptr, "text", -1},
        {"empty file", nullptr, "empty", -1},
        {"truncated to 3/4", nullptr, "trunc3", 0},
        {"truncated to 1/2", nullptr, "trunc2", 0},
        {"truncated to 1/4", nullptr, "trunc1", 0},
        {"HDF4 with none of the objects", [](h4::File &f) {
             f = h4::File{};
             f.attributes.push_back(h4::attribute("Title", std::vector<int16_t>{7}));
             f.datasets.push_back(h4::dataset("other", {3}, std::vector<float>{1.5f, 2.5f, 3.5f})); }, nullptr, -1},
        {"attributes only", [](h4::File &f) { f.datasets.clear(); f.vdatas.clear(); }, nullptr, -2},
        {"no Reference Minute", [](h4::File &f) { lc::remove_attribute(f, "Reference Minute"); }, nullptr, -1},
        {"Reference Day as int32", [](h4::File &f) { *lc::find_attribute(f, "Reference Day") = h4::attribute("Reference Day", std::vector<int32_t>{247}); }, nullptr, -1},
        {"Reference Year with two values", [](h4::File &f) { *lc::find_attribute(f, "Reference Year") = h4::attribute("Reference Year", std::vector<int16_t>{1997, 1998}); }, nullptr, -1},
        {"no Time", [](h4::File &f) { lc::remove_vdata(f, "Time"); }, nullptr, -2},
        {"Time smsec as int16", [](h4::File &f) { lc::find_field(f, "Time", "smsec")->column = h4::TypedValues::of(std::vector<int16_t>{0, 0, 0}); }, nullptr, -2},
        {"Time eyear as float64", [](h4::File &f) { lc::find_field(f, "Time", "eyear")->column = h4::TypedValues::of(std::vector<double>{0, 0, 0}); }, nullptr, -2},
        {"Time without entry_day", [](h4::File &f) { lc::remove_field(f, "Time", "entry_day"); }, nullptr, -2},
        {"no B1Slopes", [](h4::File &f) { lc::remove_vdata(f, "B1Slopes"); }, nullptr, -2},
        {"B3Slopes g2d3 as float64", [](h4::File &f) { lc::find_field(f, "B3Slopes", "g2d3")->column = h4::TypedValues::of(std::vector<double>{0.1, 0.2, 0.3}); }, nullptr, -2},
        {"B7Parms without ms2_linear_2", [](h4::File &f) { lc::remove_field(f, "B7Parms", "ms2_linear_2"); }, nullptr, -2},
        {"B4Parms g3offs2 as int16", [](h4::File &f) { lc::find_field(f, "B4Parms", "g3offs2")->column = h4::TypedValues::of(std::vector<int16_t>{1, 2, 3}); }, nullptr, -2},
        {"B6Slopes one record short of the entry", [](h4::File &f) {
             h4::Vdata *v = lc::find_vdata(f, "B6Slopes");
             for (h4::VdataField &fl : v->fields) { fl.column.bytes.resize(4); fl.column.count = 1; } }, nullptr, -2},
        {"B8Parms one record short of the entry", [](h4::File &f) {
             h4::Vdata *v = lc::find_vdata(f, "B8Parms");
             for (h4::VdataField &fl : v->fields) { fl.column.bytes.resize(fl.column.bytes.size() / 3); fl.column.count = 1; } }, nullptr, -2},
        {"no TDI_list", [](h4::File &f) { lc::remove_dataset(f, "TDI_list"); }, nullptr, -2},
        {"TDI_list [256][8]", [](h4::File &f) { set_dims(f, "TDI_list", {256, 8}); }, nullptr, -2},
        {"TDI_list [128][4]", [](h4::File &f) { set_dims(f, "TDI_list", {128, 4}); }, nullptr, -2},
        {"TDI_list [1024]", [](h4::File &f) { set_dims(f, "TDI_list", {1024}); }, nullptr, -2},
        {"TDI_list as int32", [](h4::File &f) { lc::find_dataset(f, "TDI_list")->values = h4::TypedValues::of(std::vector<int32_t>(1024, 1)); }, nullptr, -2},
        {"fp_temps [256][4]", [](h4::File &f) { set_dims(f, "fp_temps", {256, 4}); }, nullptr, -2},
        {"fp_temps as float64", [](h4::File &f) { lc::find_dataset(f, "fp_temps")->values = h4::TypedValues::of(std::vector<double>(2048, 20.5)); }, nullptr, -2},
        {"scan_mod [1285][2]", [](h4::File &f) { set_dims(f, "scan_mod", {1285, 2}); }, nullptr, -2},
        {"scan_mod [2][1286]", [](h4::File &f) { set_dims(f, "scan_mod", {2, 1286}); }, nullptr, -2},
        {"scan_mod [2][1284]", [](h4::File &f) { set_dims(f, "scan_mod", {2, 1284}); }, nullptr, -2},
        {"no scan_mod", [](h4::File &f) { lc::remove_dataset(f, "scan_mod"); }, nullptr, -2},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One path per case: after HDF4 failed to start its SD interface on
        // a truncated file, it refuses to create a new file at that path in
        // the same process.
        const std::string path = temp_path("bad" + std::to_string(n++) + ".hdf");
        // An earlier run may have left a file or a directory at this path. Either would spoil the
        // missing case, and mkdir would fail on it.
        std::remove(path.c_str());
        rmdir(path.c_str());
        // Edit cases have a null raw, which must not reach the string constructor.
        std::string raw = c.raw ? c.raw : "";
        if (c.edit != nullptr) {
            h4::File f = lc::to_hdf4(d);
            c.edit(f);
            ASSERT_NO_THROW(h4::write_file(path, f));
        } else if (raw == "directory") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else if (raw != "missing") {
            // Opening the stream already creates the file, so the empty case needs no write. The
            // stream closes at the end of this block, which flushes the data before get_cal reads
            // it.
            std::ofstream out(path, std::ios::binary);
            if (raw == "text") out << "Reference Year = 1997\nTDI_list 1 2 3 4\n";
            // The digit after "trunc" is the number of quarters kept, so trunc3 writes the first
            // size * 3 / 4 bytes.
            if (raw.rfind("trunc", 0) == 0) out << bytes.substr(0, bytes.size() * (raw[5] - '0') / 4);
        }
        Outputs o;
        const int status = run_get_cal(path, Call{}, o);
        if (c.status == 0)
            EXPECT_LT(status, 0);
        else
            EXPECT_EQ(status, c.status);
        // The fresh Outputs and the good file show that the failure just seen left nothing behind
        // that blocks the next load.
        Outputs ok;
        ASSERT_EQ(run_get_cal(good, Call{}, ok), 0);
        if (raw == "directory") rmdir(path.c_str());
    }
}

// Called directly, the step functions check what they are given.
TEST(legacyStepFunctions, RejectWhatTheFileCannotServe)
{
    const lc::Description d = lc::default_description();
    const std::string path = temp_path("cal.hdf");
    lc::write(path, d);
    // Vdatas are reached through this file id and datasets through the SD id opened next, so the
    // step functions need both. Vstart has to come before any Vdata access on fid.
    const int32 fid = Hopen(path.c_str(), DFACC_READ, 0);
    ASSERT_GE(fid, 0);
    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    ASSERT_GE(sd, 0);
    ASSERT_EQ(Vstart(fid), SUCCEED);

    // Here the four gains and four detectors of a band form one row of 16, indexed gain * 4 +
    // detector.
    static int32_t offs[8][16];
    static float slopes[8][16];
    static Outputs o;
    static short tdi_list[256][4];
    double(*k)[8] = o.coef;
    // Each call reads one record into the same buffers, so a later read replaces the values of an
    // earlier one.
    auto read_rec = [&](int rec) {
        return read_parm_data(fid, sd, rec, offs, slopes, o.fp_temps, o.scan_mod, k[0], k[1],
                              k[2], k[3], k[4], k[5], k[6], k[7], k[8], k[9], k[10], k[11],
                              k[12], k[13], k[14], k[15], k[16], k[17], k[18], k[19], tdi_list);
    };
    // The default file has three records, so 3 is the first index past the end. The extreme values
    // would overflow a check that adds to or subtracts from the index.
    for (int rec : {3, 4, -1, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(rec);
        EXPECT_EQ(read_rec(rec), -2);
        // A rejected index must leave the fill value in place, which is why these calls come
        // before the first successful read.
        EXPECT_EQ(o.coef[0][0], -3.5);
    }
    // Record 0 is readable directly even though get_tindex never selects it.
    EXPECT_EQ(read_rec(0), 0);
    EXPECT_EQ(o.coef[5][3], d.records[0].band[3].cal_offs);
    // Record 2 is the last valid index, and its values must replace those of record 0 in the
    // shared buffers.
    EXPECT_EQ(read_rec(2), 0);
    EXPECT_EQ(o.coef[5][3], d.records[2].band[3].cal_offs);
    // Index 9 is gain 2, detector 1, since 2 * 4 + 1 = 9; index 14 in the next check is gain 3,
    // detector 2.
    EXPECT_EQ(offs[6][9], d.records[2].band[6].offsets[2][1]);
    EXPECT_EQ(slopes[1][14], d.records[2].band[1].slopes[3][2]);

    short ey = 5, ed = 6;
    // An invalid file id gives -2 here and -1 from get_ref_time, the same codes that get_cal
    // returns for failures in these steps.
    EXPECT_EQ(get_tindex(-1, 1998, 123, 123, 0, &ey, &ed), -2);
    // On success the result is the index of the record found, not a zero status; ed receives that
    // record's entry day.
    EXPECT_EQ(get_tindex(fid, 2001, 7, 7, 1234567, &ey, &ed), 2);
    EXPECT_EQ(ed, 10);
    short y = 0, dd = 0, m = 0;
    EXPECT_EQ(get_ref_time(-1, &y, &dd, &m), -1);
    EXPECT_EQ(get_ref_time(sd, &y, &dd, &m), 0);
    EXPECT_EQ(dd, 247);

    // The Vdata interface is closed before the file id it was started on.
    Vend(fid);
    Hclose(fid);
    SDend(sd);
}

// A request is accepted when npix is between 1 and 1285 and both the first pixel, nsta, and the
// last, nsta + (npix - 1) * ninc, lie in 1 to 1285. Otherwise the table must stay as it was.
TEST(legacySetupScanmod, CompactsInPlaceAndStaysInsideTheTable)
{
    struct Case {
        int npix, nsta, ninc;
        bool changes;
    };
    // From 297 the last pixel is 297 + 247 * 4 = 1285, and from 298 it is 1286. {5, 3, -1} would
    // end at -1. {1286, 1, 0} stays on one valid position but has more pixels than a row can hold.
    // With a step of 0x40000000, two steps make 2^31, which does not fit an int.
    const Case cases[] = {
        {3, 2, 4, true},       // entries 1, 5, 9 to positions 0, 1, 2
        {248, 147, 4, true},
        {248, 297, 4, true},   // last pixel is 1285
        {1285, 1, 1, true},    // identity
        {3, 7, 0, true},       // one position repeated
        {1285, 1285, -1, true},  // right to left: sources past the middle were overwritten in place
        {300, 900, -2, true},
        {248, 298, 4, false},  // last pixel would be 1286
        {1286, 1, 1, false},
        {1286, 1, 0, false},
        {2, 0, 1, false},
        {2, 1285, 1, false},
        {5, 3, -1, false},
        {3, 1, 0x40000000, false},
        {0, 5, 5, false},
        {-4, 5, 5, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.npix << " " << c.nsta << " " << c.ninc);
        static float before[2][1285], table[2][1285];
        // Every entry differs from the others: row 0 runs from 0.5 to about 1.78 and row 1 starts
        // at 3.75, so a value taken from the wrong row or position is caught.
        for (int r = 0; r < 2; ++r)
            for (int i = 0; i < 1285; ++i) before[r][i] = table[r][i] = 0.5f + 0.001f * i + 3.25f * r;
        setup_scanmod(c.npix, c.nsta, c.ninc, table);
        for (int r = 0; r < 2; ++r)
            for (int i = 0; i < 1285; ++i) {
                // The expected value comes from the copy made beforehand, so it is the original
                // entry even where the step is negative: for {1285, 1285, -1}, position 1284 must
                // hold the former entry 0. The source index is used only for accepted cases and
                // positions below npix, which keeps it inside the row.
                const float want = (c.changes && i < c.npix) ? before[r][c.nsta - 1 + i * c.ninc] : before[r][i];
                ASSERT_EQ(table[r][i], want) << "row " << r << " entry " << i;
            }
    }
}

TEST(legacyGetCal, PixelPositionsOutsideTheScanAreInvalid)
{
    Outputs o;
    Call c;
    // The last pixel becomes 298 + 247 * 4 = 1286, one past the end.
    c.nsta = 298;
    // The path names no file, which would give -1 if it were opened, so -5 shows that the pixel
    // range is checked first.
    EXPECT_EQ(run_get_cal(temp_path("never-opened.hdf"), c, o), -5);
    c.nsta = 1;
    // Starting at 1 with step 1, pixel 1286 is again one past the end, this time because of the
    // count.
    c.npix = 1286;
    c.ninc = 1;
    EXPECT_EQ(run_get_cal(temp_path("never-opened.hdf"), c, o), -5);
    // The reference time is the first output to be filled, so its fill value shows that the call
    // returned before reading anything.
    EXPECT_EQ(o.ref_year, -13);
}

}  // namespace
