// calibrate_l1a end to end on files made by the legacy calibration writer.
#include "child_process.h"
#include "legacy_cal_writer.h"
#include "legacy_oracle.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace lc = quorvane::legacy_cal;
using legacy_test::reference_knees;
using legacy_test::reference_lookup;
using legacy_test::temp_path;

// Fill value for the output buffer. It is exactly representable as a float, so a plain != against
// it tells a written entry from an unwritten one.
constexpr float kUntouched = -777.25f;

// One calibrate_l1a call; every argument has a default of some entropy.
struct Scan {
    // run() passes tdi, fp_code and ovr by address, and calibrate_l1a writes to them: codes
    // outside 0..255 come back clamped, and ovr receives the factors and offsets in reporting
    // modes. A test that reuses a Scan therefore starts its next call from what the last one left,
    // unless it sets these again.
    std::string path;
    short syear = 1998, sday = 123;
    int smsec = 40000000;
    short eday = 123;
    int msec = 40123456;
    std::string dtype = "GAC";
    // With 1-based positions the last pixel is 147 + 247 * 4 = 1135, inside the 1285 a scan may
    // have. A test that raises nsta or ninc has to keep that sum within range or the load is
    // refused.
    int nsta = 147, ninc = 4, npix = 248;
    // Chosen around the rounding rule, truncation of value + 0.5: 20.4 gives 20, 19.49 gives 19,
    // 18.5 gives 19, 22.5 gives 23 and -0.7 gives 0.
    float dark_rest[8] = {20.4f, 18.5f, 21.7f, 19.49f, 22.5f, 17.2f, -0.7f, 23.8f};
    short gain[8] = {0, 1, 2, 3, 0, 1, 2, 3};
    short tdi[8] = {0, 3, 17, 45, 100, 200, 255, 7};
    short fp_code[8] = {12, 40, 77, 128, 3, 250, 99, 0};
    float inst_tel[40] = {};
    short side = 0;
    std::vector<short> l1a;
    std::vector<float> l1b;
    cal_override ovr{};

    explicit Scan(std::string p) : path(std::move(p))
    {
        // Different values in all 40 entries make a read of the wrong one visible in the
        // radiances. The reference uses entry 14, which gets a value off this ramp.
        for (int i = 0; i < 40; ++i) inst_tel[i] = 3.5f + 0.75f * static_cast<float>(i);
        inst_tel[14] = 24.37f;
        fill_counts(1);
    }

    // Counts spread over -60..1110, so that some fall below the zero offset
    // and some lie more than 1023 above it.
    void fill_counts(unsigned seed)
    {
        // Sizes the counts from npix, so a test that changes npix calls this again before run().
        // The max keeps a negative npix from turning into a huge size_t; it yields an empty vector
        // instead.
        l1a.assign(8 * static_cast<size_t>(std::max(npix, 0)), 0);
        unsigned x = seed * 2654435761u + 12345u;
        for (short &c : l1a) {
            // A linear congruential step in unsigned arithmetic, where overflow wraps by
            // definition, so a seed gives the same counts on every platform. The low bits of such
            // a generator have short periods, hence the shift by 8 below.
            x = x * 1103515245u + 12345u;
            c = static_cast<short>(static_cast<int>((x >> 8) % 1171u) - 60);
        }
    }

    int run()
    {
        // Refilled before every call, so radiances of an earlier run cannot pass for output of
        // this one. The size is one pixel per band more than the largest legal scan, which leaves
        // room to notice a write past 8 * 1285.
        l1b.assign(8 * 1286, kUntouched);
        return calibrate_l1a(path.c_str(), syear, sday, smsec, eday, msec, dtype.data(), nsta,
                             ninc, npix, dark_rest, gain, tdi, fp_code, inst_tel, side,
                             l1a.data(), l1b.data(), &ovr);
    }
};

// What a scan should produce. l1b holds exactly 8 * npix values, with no padding, and
// expect_scan_equal takes its size as the point from which the real buffer must still be
// untouched.
struct Reference {
    std::vector<float> l1b;
    // Kept apart from the radiances because reporting modes hand this value back to the caller,
    // while modes 1 and 3 multiply it by the caller's factor first.
    double tf[8];  // time factor before any override
};

// The scan's radiances computed from the file description: record rec, the
// scan-modulation table compacted with the load-time nsta/ninc, and the
// offsets in force (cal_offs unless a mode-2/3 call replaced them).
Reference reference_scan(const lc::Description &d, int rec, const Scan &s, int load_nsta,
                         int load_ninc, const double offset[8])
{
    // Gain codes index the knee rows with 1 and 2 exchanged: code 1 reads row 2 and code 2 reads
    // row 1.
    static const int kRow[4] = {0, 2, 1, 3};
    Reference out;
    out.l1b.assign(8 * static_cast<size_t>(std::max(s.npix, 0)), 0.0f);
    // Days since the reference time, with a fraction. From 1997 day 247, minute 0, to 1998 day 123
    // is 241 days; msec 40123456 adds about 0.4644, so t is about 241.4644.
    const double t = static_cast<double>(jul2jday(s.syear, s.sday) -
                                         jul2jday(d.reference_year, d.reference_day)) -
                     d.reference_minute / 1440.0 + s.msec / 86400000.0;
    // The match is exact and case-sensitive: "SOLX", "sol" and "SO" are still modulated.
    const bool modulate = !(s.dtype == "SOL" || s.dtype == "TDI" || s.dtype == "IGC");
    for (int b = 0; b < 8; ++b) {
        const lc::BandParams &p = d.records[rec].band[b];
        // The same clamping the library applies to the caller's arrays, done here on copies, so
        // the reference can be computed from a Scan whose codes are still out of range: 300 reads
        // row 255 and -4 reads row 0.
        const int code = std::clamp<int>(s.tdi[b], 0, 255);
        const int fpc = std::clamp<int>(s.fp_code[b], 0, 255);
        int det[4];
        // The file numbers detectors 1..4, while the offset and slope arrays are indexed 0..3. A
        // row used here must hold valid detectors, since nothing below checks them.
        for (int k = 0; k < 4; ++k) det[k] = d.tdi_list[code][k] - 1;
        const legacy_test::Knees kn = reference_knees(det, p.offsets, p.slopes);
        float lut[1024] = {};
        const int g = kRow[s.gain[b]];
        reference_lookup(kn.counts[g], kn.rads[g], lut);

        // Evaluated in double and compared with == against the reported factor, so regrouping the
        // terms could break the match in the last bit. At t = 0 both exponential terms vanish and
        // the factor is 1 / t_const.
        double tf = 1.0 / (p.t_const - p.t_linear_1 * (1.0 - std::exp(-p.t_exponential_1 * t)) -
                           p.t_linear_2 * (1.0 - std::exp(-p.t_exponential_2 * t)));
        out.tf[b] = tf;
        if (s.ovr.mode == 1 || s.ovr.mode == 3) tf *= s.ovr.factor[b];
        // Modes 2 and 3 take the offset from the call itself. In other modes the caller of this
        // function must pass the offset in force, which may come from an earlier mode-2 or mode-3
        // call rather than from the file.
        const double off = (s.ovr.mode == 2 || s.ovr.mode == 3) ? s.ovr.offset[b] : offset[b];
        const double bracket1 = p.ms1_const - p.ms1_linear_1 * (1.0 - std::exp(-p.ms1_exponential_1 * t)) -
                                p.ms1_linear_2 * (1.0 - std::exp(-p.ms1_exponential_2 * t));
        const double bracket2 = p.ms2_const - p.ms2_linear_1 * (1.0 - std::exp(-p.ms2_exponential_1 * t)) -
                                p.ms2_linear_2 * (1.0 - std::exp(-p.ms2_exponential_2 * t));
        // Side 0 divides by its bracket, any other value, -2 included, multiplies by the second
        // one. The factor is narrowed to float here, before it meets the lookup value, and the two
        // factors below are narrowed in the same way.
        const float mf = static_cast<float>(s.side == 0 ? 1.0 / bracket1 : bracket2);
        const float fpf = static_cast<float>((static_cast<double>(d.fp_temps[fpc][b]) - p.fp_tref) * p.fp_tcorr + 1.0);
        const float itf = static_cast<float>((static_cast<double>(s.inst_tel[14]) - p.inst_tref) * p.inst_tcorr + 1.0);
        // The cast truncates toward zero, so -1.5 becomes -1. It is defined only for values that
        // fit an int; NaN and 1e30 are therefore tested against the lookup directly in
        // DarkRestRoundingAndClamping, not through this function.
        const int z = static_cast<int>(static_cast<double>(s.dark_rest[b]) + 0.5);
        for (int j = 0; j < s.npix; ++j) {
            // The difference is cut to 16 bits before it is clamped. Count 1000 with a zero offset
            // of -39999 gives 40999, which wraps to -24537 and so selects index 0, not 1023.
            const short v = static_cast<short>(s.l1a[b * s.npix + j] - z);
            const int idx = v < 0 ? 0 : (v > 1023 ? 1023 : v);
            // One float product per statement, in this order. Each step rounds, so multiplying the
            // factors together first would change the last bits and fail the bit-exact comparison.
            float x = lut[idx] * mf;
            x = x * fpf;
            x = x * itf;
            // Even and odd bands use separate rows of the table. The position is 1-based in the
            // call: with nsta 147 and ninc 4, pixel 0 reads entry 146 and pixel 247 reads entry
            // 1134.
            if (modulate) x = x * d.scan_mod[b % 2][load_nsta - 1 + j * load_ninc];
            // The time factor and offset are applied in double, and the result is rounded to float
            // once.
            out.l1b[b * s.npix + j] = static_cast<float>(static_cast<double>(x) * tf + off);
        }
    }
    return out;
}

// Bit-exact comparison of a scan; reports the first difference.
void expect_scan_equal(const std::vector<float> &want, const Scan &s)
{
    int bad = 0, first = -1;
    // memcmp compares bit patterns, so 0 and -0 count as different and equal NaN patterns as the
    // same. The && keeps bad++ from running on matching entries, so first is set at the first
    // mismatch alone.
    for (size_t i = 0; i < want.size(); ++i)
        if (std::memcmp(&want[i], &s.l1b[i], sizeof(float)) != 0 && bad++ == 0) first = static_cast<int>(i);
    // The index splits as band * npix + pixel: with 248 pixels, 500 is band 2, pixel 4.
    EXPECT_EQ(bad, 0) << "first difference at band " << first / std::max(s.npix, 1) << " pixel "
                      << first % std::max(s.npix, 1) << ": "
                      << (first >= 0 ? want[first] : 0.f) << " vs " << (first >= 0 ? s.l1b[first] : 0.f);
    for (size_t i = want.size(); i < s.l1b.size(); ++i)
        if (s.l1b[i] != kUntouched) {
            ADD_FAILURE() << "written past 8*npix at " << i;
            break;
        }
}

// The offsets in force right after a load of record rec. Tests that replace offsets through ovr
// keep their own running copy from there.
void file_offsets(const lc::Description &d, int rec, double out[8])
{
    for (int b = 0; b < 8; ++b) out[b] = d.records[rec].band[b].cal_offs;
}

// reference_scan takes its time from the library's own jul2jday, so an error in that function
// would appear on both sides of the radiance comparisons. The fixed day numbers here pin it
// independently.
TEST(legacyDates, JulianDayNumbers)
{
    struct Case {
        int year, month, day, jday;
    };
    const Case cases[] = {
        {2000, 1, 1, 2451545}, {1997, 9, 4, 2450696}, {2000, 2, 28, 2451603},
        {2000, 3, 1, 2451605}, {1999, 12, 31, 2451544}, {2099, 12, 31, 2488069},
        {1901, 3, 1, 2415445},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
        EXPECT_EQ(cal2jday(c.year, c.month, c.day), c.jday);
    }
    // 2000 is a leap year, so 29 February lies between the two dates. For the same reason day 61
    // below is 1 March: 31 + 29 = 60 days come before it.
    EXPECT_EQ(cal2jday(2000, 3, 1) - cal2jday(2000, 2, 28), 2);
    EXPECT_EQ(jul2jday(2000, 1), 2451545);
    EXPECT_EQ(jul2jday(1997, 247), cal2jday(1997, 9, 4));
    EXPECT_EQ(jul2jday(2000, 61), cal2jday(2000, 3, 1));
}

// A sequence of scans of one scene against the reference.  The file is
// removed after the first call: later calls (new gains, sides, data types,
// modes) must work from what was loaded.
TEST(legacyCalibrate, MatchesReferenceBitForBit)
{
    const lc::Description d = lc::default_description();
    Scan s(temp_path("cal.hdf"));
    lc::write(s.path, d);
    const short tdi_in[8] = {300, -4, 17, 45, 100, 200, 255, 3};
    const short fp_in[8] = {-7, 999, 77, 128, 3, 250, 99, 256};
    std::copy(tdi_in, tdi_in + 8, s.tdi);
    std::copy(fp_in, fp_in + 8, s.fp_code);
    double offset[8];
    // Record 1 is the time entry expected to cover 1998 day 123. From here on the array follows
    // the offsets in force as the steps replace them.
    file_offsets(d, 1, offset);

    struct Step {
        const char *dtype;
        short side;
        short gain[8];
        int mode;
        unsigned seed;
    };
    // The order matters. Mode 1 leaves the offsets alone, modes 7 and -1 act as reporting modes
    // like 0, and the mode-3 step comes just before a final mode-0 step, which has to use and
    // report the offsets that mode 3 left behind.
    const Step steps[] = {
        {"GAC", 0, {0, 1, 2, 3, 0, 1, 2, 3}, 0, 1},
        {"SOL", 1, {3, 3, 2, 2, 1, 1, 0, 0}, 1, 2},
        {"TDI", -2, {1, 0, 3, 2, 2, 3, 0, 1}, 0, 3},
        {"IGC", 0, {2, 2, 2, 2, 2, 2, 2, 2}, 7, 4},
        {"SOLX", 0, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 5},
        {"sol", 1, {0, 1, 2, 3, 3, 2, 1, 0}, -1, 6},
        {"SO", 0, {3, 2, 1, 0, 3, 2, 1, 0}, 3, 7},
        {"LAC", 1, {0, 1, 2, 3, 0, 1, 2, 3}, 0, 8},
    };
    int n = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(testing::Message() << "step " << n << " dtype " << st.dtype << " mode " << st.mode);
        s.dtype = st.dtype;
        s.side = st.side;
        std::copy(st.gain, st.gain + 8, s.gain);
        s.msec += 61357;  // not a reload key
        s.fill_counts(st.seed);
        s.ovr.mode = st.mode;
        // Set in reporting steps too, so that the read-back has to overwrite these numbers to
        // pass.
        for (int b = 0; b < 8; ++b) {
            s.ovr.factor[b] = 1.0173 + 0.0113 * b;
            s.ovr.offset[b] = 0.2385 - 0.0417 * b;
        }
        const Reference want = reference_scan(d, 1, s, s.nsta, s.ninc, offset);
        ASSERT_EQ(s.run(), 0);
        expect_scan_equal(want.l1b, s);
        for (int b = 0; b < 8; ++b) {
            // Updated after the comparison, because replaced offsets stay in force for the
            // following steps. For band 2 the value is 0.2385 - 0.0834 = 0.1551.
            if (st.mode == 2 || st.mode == 3) offset[b] = 0.2385 - 0.0417 * b;
            if (st.mode < 1 || st.mode > 3) {
                EXPECT_EQ(s.ovr.factor[b], want.tf[b]) << "band " << b;
                EXPECT_EQ(s.ovr.offset[b], offset[b]) << "band " << b;
            }
        }
        // The first step is the one that loads, so this is where the clamped codes and the knee
        // tables built from them are checked.
        if (n++ == 0) {
            const short tdi_out[8] = {255, 0, 17, 45, 100, 200, 255, 3};
            const short fp_out[8] = {0, 255, 77, 128, 3, 250, 99, 255};
            for (int b = 0; b < 8; ++b) {
                EXPECT_EQ(s.tdi[b], tdi_out[b]);
                EXPECT_EQ(s.fp_code[b], fp_out[b]);
                int det[4];
                for (int k = 0; k < 4; ++k) det[k] = d.tdi_list[tdi_out[b]][k] - 1;
                const legacy_test::Knees kn =
                    reference_knees(det, d.records[1].band[b].offsets, d.records[1].band[b].slopes);
                // Compares all four gain rows of the band, in the file's row order and not in the
                // order of the gain codes.
                EXPECT_EQ(std::memcmp(cal_counts[b], kn.counts, sizeof kn.counts), 0) << "band " << b;
                EXPECT_EQ(std::memcmp(cal_rads[b], kn.rads, sizeof kn.rads), 0) << "band " << b;
            }
            // Passing the unclamped codes again keeps the scene: no reload.
            std::copy(tdi_in, tdi_in + 8, s.tdi);
            ASSERT_EQ(std::remove(s.path.c_str()), 0);
        }
    }
}

TEST(legacyCalibrate, ReloadKeys)
{
    struct Case {
        const char *what;
        void (*change)(Scan &);
        bool reloads;
    };
    const Case cases[] = {
        {"nothing", [](Scan &) {}, false},
        {"smsec", [](Scan &s) { s.smsec += 1; }, true},
        {"syear", [](Scan &s) { s.syear = 1999; }, true},
        {"sday", [](Scan &s) { s.sday = 124; s.eday = 124; }, true},
        {"one TDI code", [](Scan &s) { s.tdi[5] = 201; }, true},
        {"TDI 300 after 255", [](Scan &s) { s.tdi[6] = 300; }, false},
        {"msec", [](Scan &s) { s.msec += 3600000; }, false},
        {"eday", [](Scan &s) { s.eday = 124; }, false},
        {"gain", [](Scan &s) { s.gain[2] = 0; }, false},
        {"fp_code", [](Scan &s) { s.fp_code[1] = 9; }, false},
        {"npix, nsta, ninc", [](Scan &s) { s.npix = 100; s.nsta = 1; s.ninc = 1; s.fill_counts(2); }, false},
        {"dtype", [](Scan &s) { s.dtype = "SOL"; }, false},
        {"cal_path", [](Scan &s) { s.path += ".elsewhere"; }, false},
        {"quorvane_legacy_reload", [](Scan &) { quorvane_legacy_reload(); }, true},
    };
    const std::string path = temp_path("cal.hdf");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lc::write(path, lc::default_description());
        Scan s(path);
        ASSERT_EQ(s.run(), 0);  // loads: first call, or a retry after the previous case
        ASSERT_EQ(std::remove(path.c_str()), 0);
        c.change(s);
        EXPECT_EQ(s.run(), c.reloads ? -1 : 0);
    }
}

TEST(legacyCalibrate, FirstCallLoadsEvenWhenAllKeysAreZero)
{
    lc::Description d = lc::default_description();
    d.records[1].time = {0, 0, 0, 0, 0, 0, 1, 1};  // open-ended from year 0 day 0
    Scan s(temp_path("cal.hdf"));
    lc::write(s.path, d);
    // If this is the first call of the process, all-zero keys equal zero-initialized remembered
    // ones. A library that did nothing but compare keys would skip the load and calibrate with
    // empty tables.
    s.syear = 0;
    s.sday = 0;
    s.smsec = 0;
    s.eday = 0;
    std::fill(s.tdi, s.tdi + 8, 0);
    double offset[8];
    file_offsets(d, 1, offset);
    const Reference want = reference_scan(d, 1, s, s.nsta, s.ninc, offset);
    ASSERT_EQ(s.run(), 0);
    expect_scan_equal(want.l1b, s);
}

// Neutral corrections (all factors 1, offset 0, no scan modulation): the
// radiance is the lookup entry itself.
lc::Description neutral_description(const float row_slope[4])
{
    lc::Description d = lc::default_description();
    for (lc::Record &r : d.records)
        for (lc::BandParams &p : r.band) {
            p = lc::neutral_band(0.0f, 23);
            // Within a row the four detectors get 1, 1.125, 1.25 and 1.375 times row_slope[g], so
            // their saturation radiances differ and the lookup has distinct knees. A test that
            // wants a straight line must name a single detector in tdi_list.
            for (int g = 0; g < 4; ++g)
                for (int k = 0; k < 4; ++k) p.slopes[g][k] = row_slope[g] * (1.0f + 0.125f * static_cast<float>(k));
        }
    return d;
}

// A scan in which the lookup index is the count itself: the zero offset is 0 and "SOL" turns scan
// modulation off. npix is set before fill_counts, which sizes the counts from it; a caller that
// changes npix must refill them.
Scan neutral_scan(const std::string &path)
{
    Scan s(path);
    s.dtype = "SOL";
    s.npix = 4;
    s.nsta = 1;
    s.ninc = 1;
    s.fill_counts(1);
    std::fill(s.tdi, s.tdi + 8, 0);
    std::fill(s.dark_rest, s.dark_rest + 8, 0.0f);
    return s;
}

TEST(legacyCalibrate, GainCodesOneAndTwoTradeRows)
{
    const float row_slope[4] = {0.011f, 0.023f, 0.037f, 0.052f};
    lc::Description d = neutral_description(row_slope);
    for (auto &row : d.tdi_list) std::fill(row, row + 4, 1);  // detector 1 only: a straight line
    Scan s = neutral_scan(temp_path("cal.hdf"));
    lc::write(s.path, d);
    const short gain[8] = {0, 1, 2, 3, 3, 2, 1, 0};
    // Code 1 must read slope 0.037, so 500 counts give 18.5; without the exchange it would read
    // 0.023 and give 11.5.
    const int row[8] = {0, 2, 1, 3, 3, 1, 2, 0};
    std::copy(gain, gain + 8, s.gain);
    std::fill(s.l1a.begin(), s.l1a.end(), 500);
    ASSERT_EQ(s.run(), 0);
    for (int b = 0; b < 8; ++b)  // 500 counts on a line through 0; float rounding only
        EXPECT_NEAR(s.l1b[b * s.npix], 500.0f * row_slope[row[b]], 1e-4f) << "band " << b;
}

TEST(legacyCalibrate, DarkRestRoundingAndClamping)
{
    const float row_slope[4] = {0.0131f, 0.0257f, 0.0389f, 0.0523f};
    const lc::Description d = neutral_description(row_slope);
    Scan s = neutral_scan(temp_path("cal.hdf"));
    lc::write(s.path, d);
    ASSERT_EQ(s.run(), 0);
    float lut[1024] = {};
    // The lookup is rebuilt from the knees the library has just published, so this has to follow a
    // successful run. With the knees taken as given, the cases below test nothing but the choice
    // of index.
    reference_lookup(cal_counts[0][0], cal_rads[0][0], lut);

    struct Case {
        float dark;
        short count;
        int index;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Traced for 10.5: 10.5 + 0.5 is 11, so count 11 gives index 0 and count 12 gives 1. For 10.49
    // the sum 10.99 truncates to 10, and count 11 already gives 1. With 2.385 the zero offset is
    // 2, so 1026 gives 1024, which is clamped to 1023.
    const Case cases[] = {
        {10.5f, 11, 0},      {10.5f, 12, 1},     {10.5f, 10, 0},  {10.49f, 10, 0},
        {10.49f, 11, 1},     {-0.7f, 0, 0},      {-0.7f, 5, 5},   {-1.5f, 5, 6},
        {2.385f, 1025, 1023}, {2.385f, 1026, 1023}, {2.385f, 900, 898},
        {-40000.0f, 1000, 0},   // 1000 + 39999 wraps to a negative 16-bit value
        {nan, 7, 7}, {1e30f, 7, 7}, {-1e30f, 7, 7},  // no usable offset: the count itself
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "dark " << c.dark << " count " << c.count);
        s.dark_rest[0] = c.dark;
        s.l1a[0] = c.count;
        ASSERT_EQ(s.run(), 0);
        EXPECT_EQ(s.l1b[0], lut[c.index]);
    }
}

TEST(legacyCalibrate, ModeTwoOffsetStaysUntilReload)
{
    const lc::Description d = lc::default_description();
    Scan s(temp_path("cal.hdf"));
    lc::write(s.path, d);
    s.ovr.mode = 2;
    for (int b = 0; b < 8; ++b) s.ovr.offset[b] = 5.0 + 0.25 * b;
    ASSERT_EQ(s.run(), 0);
    double offset[8];
    for (int b = 0; b < 8; ++b) offset[b] = 5.0 + 0.25 * b;

    s.ovr.mode = 0;
    // A value that must neither be applied nor survive: mode 0 uses the offsets left by the mode-2
    // call and writes them over these.
    for (int b = 0; b < 8; ++b) s.ovr.offset[b] = -1.0;
    const Reference want = reference_scan(d, 1, s, s.nsta, s.ninc, offset);
    ASSERT_EQ(s.run(), 0);
    expect_scan_equal(want.l1b, s);
    for (int b = 0; b < 8; ++b) EXPECT_EQ(s.ovr.offset[b], 5.0 + 0.25 * b);

    s.smsec += 1;  // reload restores the file's offsets
    ASSERT_EQ(s.run(), 0);
    for (int b = 0; b < 8; ++b) EXPECT_EQ(s.ovr.offset[b], d.records[1].band[b].cal_offs);
}

TEST(legacyCalibrate, ReportingModeFillsEveryBandWithoutPixels)
{
    const lc::Description d = lc::default_description();
    Scan s(temp_path("cal.hdf"));
    lc::write(s.path, d);
    double offset[8];
    file_offsets(d, 1, offset);
    for (int npix : {0, -3}) {  // a negative count places no pixel
        SCOPED_TRACE(npix);
        s.npix = npix;
        s.fill_counts(1);
        s.ovr.mode = 4;
        // Neither value can come from this file description, so a band that was skipped keeps -9
        // and fails the comparison.
        std::fill(s.ovr.factor, s.ovr.factor + 8, -9.0);
        std::fill(s.ovr.offset, s.ovr.offset + 8, -9.0);
        const Reference want = reference_scan(d, 1, s, s.nsta, s.ninc, offset);
        ASSERT_EQ(s.run(), 0);
        for (int b = 0; b < 8; ++b) {
            EXPECT_EQ(s.ovr.factor[b], want.tf[b]);
            EXPECT_EQ(s.ovr.offset[b], offset[b]);
        }
        EXPECT_EQ(s.l1b[0], kUntouched);
    }
}

TEST(legacyCalibrate, MirrorSidesWithEqualCoefficientsAreReciprocal)
{
    lc::Description d = lc::default_description();
    for (lc::BandParams &p : d.records[1].band) {
        p.ms2_const = p.ms1_const = 1.0213;
        p.ms2_linear_1 = p.ms1_linear_1 = 0.0317;
        p.ms2_exponential_1 = p.ms1_exponential_1 = 0.00191;
        p.ms2_linear_2 = p.ms1_linear_2 = -0.0042;
        p.ms2_exponential_2 = p.ms1_exponential_2 = 0.0133;
    }
    Scan s(temp_path("cal.hdf"));
    lc::write(s.path, d);
    s.ovr.mode = 0;
    ASSERT_EQ(s.run(), 0);
    // Copied, because the next run() refills s.l1b.
    const std::vector<float> side0 = s.l1b;
    s.side = 1;
    ASSERT_EQ(s.run(), 0);
    const std::vector<float> side1 = s.l1b;
    // Side 0 applies 1/B, side 1 applies B: their radiances less the offset
    // differ by B^2.  Float rounding of the factor and the products bounds
    // the relative error to a few ulp; 1e-5 leaves room.
    const double t = static_cast<double>(jul2jday(s.syear, s.sday) - jul2jday(1997, 247)) +
                     s.msec / 86400000.0;
    // About 1.0136 for this scan time, so the radiances of the two sides differ by a factor of
    // about 1.027.
    const double bracket = 1.0213 - 0.0317 * (1.0 - std::exp(-0.00191 * t)) -
                           -0.0042 * (1.0 - std::exp(-0.0133 * t));
    // Were the bracket close to 1, the ratio check would pass even if the side were ignored.
    ASSERT_GT(std::fabs(bracket - 1.0), 0.01);
    int checked = 0;
    for (int b = 0; b < 8; ++b)
        for (int j = 0; j < s.npix; ++j) {
            // The mode-0 call reported the offset in force here. It has to be subtracted first,
            // since it is added after the mirror factor and would spoil the ratio.
            const double off = s.ovr.offset[b];
            const double a = side0[b * s.npix + j] - off, c = side1[b * s.npix + j] - off;
            if (std::fabs(c) < 1.0) continue;  // the offset's rounding would dominate
            EXPECT_NEAR(a / c * bracket * bracket, 1.0, 1e-5) << "band " << b << " pixel " << j;
            ++checked;
        }
    // Out of 8 * 248 = 1984 pixels, enough must survive the skip above for the test to mean
    // something.
    EXPECT_GT(checked, 1000);
}

TEST(legacyCalibrate, FirstExampleLookupAndZeroWideSegments)
{
    struct Case {
        const char *what;
        float slopes[4];
    };
    // Nearly equal slopes give nearly equal saturation radiances, so neighbouring knees fall into
    // one whole count and the segment between them covers no table entry. The lookup must still
    // come out without holes.
    const Case cases[] = {
        {"distinct knees", {0.01f, 0.02f, 0.03f, 0.04f}},
        {"knees 1 and 2 in one whole count", {0.01f, 0.01001f, 0.03f, 0.04f}},
        {"knees 1 to 3 in one whole count", {0.02f, 0.020001f, 0.020002f, 0.0401f}},
        {"all four equal", {0.0237f, 0.0237f, 0.0237f, 0.0237f}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lc::Description d = lc::default_description();
        for (lc::BandParams &p : d.records[1].band) {
            p = lc::neutral_band(0.0f, 23);
            for (int g = 0; g < 4; ++g)
                for (int k = 0; k < 4; ++k) p.slopes[g][k] = c.slopes[k];
        }
        Scan s = neutral_scan(temp_path("cal.hdf"));
        s.smsec += n++;  // a new scene per case, so that each file is loaded
        s.npix = 1024;
        s.fill_counts(1);
        s.tdi[0] = 0;
        for (int k = 0; k < 4; ++k) d.tdi_list[0][k] = static_cast<short>(k + 1);
        // Band 0 gets a ramp over every index. With the zero offset at 0, l1b[j] is lookup entry
        // j.
        for (int j = 0; j < 1024; ++j) s.l1a[j] = static_cast<short>(j);
        s.dark_rest[0] = -0.7f;
        lc::write(s.path, d);
        ASSERT_EQ(s.run(), 0);
        float lut[1024] = {};
        reference_lookup(cal_counts[0][0], cal_rads[0][0], lut);
        for (int j = 0; j < 1024; ++j) {
            ASSERT_EQ(s.l1b[j], lut[j]) << "count " << j;
            if (j > 0) {
                // An entry that no segment wrote would be 0, so a positive value at every count
                // above 0 shows that the segments join.
                ASSERT_GT(s.l1b[j], 0.0f) << "gap at count " << j;
                ASSERT_GE(s.l1b[j], s.l1b[j - 1]) << "count " << j;
            }
        }
        // True for the first case alone. There each detector saturates at 1000 counts, the first
        // at radiance 10, where the mean count is (1000 + 500 + 333.33 + 250) / 4 = 520.8333. The
        // last segment runs from (937.5, 30) to (1000, 40), slope 0.16, and continues to 40 + 23 *
        // 0.16 = 43.68 at count 1023.
        if (c.slopes[1] == 0.02f) {
            EXPECT_EQ(s.l1b[0], 0.0f);
            EXPECT_NEAR(s.l1b[520], 10.0 * 520 / 520.8333, 1e-4);
            EXPECT_NEAR(s.l1b[1000], 40.0f, 1e-4);
            EXPECT_NEAR(s.l1b[1023], 43.68f, 0.005);
        }
    }
}

// A failed load does not leave stale tables in use: the same scene retries
// the load, and returns the error again while the file stays bad.
TEST(legacyCalibrate, FailedLoadIsRetried)
{
    const lc::Description d = lc::default_description();
    Scan s(temp_path("cal.hdf"));
    lc::write(s.path, d);
    ASSERT_EQ(s.run(), 0);

    quorvane::hdf4::File bad = lc::to_hdf4(d);
    ASSERT_TRUE(lc::remove_vdata(bad, "B5Parms"));
    quorvane::hdf4::write_file(s.path, bad);
    s.smsec += 1;
    // The scene stays the same across attempts. Had the failed load stored its keys, the second
    // attempt would find them unchanged and return 0 with unusable tables.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        s.ovr.mode = 0;
        std::fill(s.ovr.factor, s.ovr.factor + 8, -9.0);
        EXPECT_EQ(s.run(), -2);
        EXPECT_EQ(s.l1b[0], kUntouched);
        EXPECT_EQ(s.ovr.factor[0], -9.0);
    }
    // The file is repaired without touching any key, so success here comes from the pending retry.
    lc::write(s.path, d);
    double offset[8];
    file_offsets(d, 1, offset);
    const Reference want = reference_scan(d, 1, s, s.nsta, s.ninc, offset);
    ASSERT_EQ(s.run(), 0);
    expect_scan_equal(want.l1b, s);
}

// Invalid arguments return -5 before anything changes: no radiance, no
// override read-back, no clamping of the caller's codes, no remembered keys.
TEST(legacyCalibrate, InvalidArgumentsChangeNothing)
{
    struct Case {
        const char *what;
        void (*change)(Scan &);
    };
    // The position limits, worked out: nsta 298 ends at 298 + 247 * 4 = 1286, one past the scan,
    // and ninc -1 from 100 ends at 100 - 247 = -147. With the huge ninc, 247 * ninc does not fit
    // 32 bits.
    const Case cases[] = {
        {"npix 1286", [](Scan &s) { s.npix = 1286; s.nsta = 1; s.ninc = 1; }},
        {"gain code 4", [](Scan &s) { s.gain[3] = 4; }},
        {"gain code -1", [](Scan &s) { s.gain[7] = -1; }},
        {"nsta 0", [](Scan &s) { s.nsta = 0; }},
        {"last pixel past 1285", [](Scan &s) { s.nsta = 298; }},
        {"huge ninc", [](Scan &s) { s.ninc = 0x7fffffff; }},
        {"negative ninc leaving the scan", [](Scan &s) { s.ninc = -1; s.nsta = 100; }},
    };
    const lc::Description d = lc::default_description();
    const std::string path = temp_path("cal.hdf");
    lc::write(path, d);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scan s(path);
        s.syear = 2001;  // a new scene: the positions would be used
        c.change(s);
        s.fill_counts(3);
        s.tdi[0] = 300;
        s.fp_code[0] = -3;
        s.ovr.mode = 0;
        std::fill(s.ovr.factor, s.ovr.factor + 8, -9.0);
        EXPECT_EQ(s.run(), -5);
        EXPECT_EQ(s.l1b[0], kUntouched);
        EXPECT_EQ(s.ovr.factor[0], -9.0);
        EXPECT_EQ(s.tdi[0], 300);
        EXPECT_EQ(s.fp_code[0], -3);
    }
    // Nothing was remembered: the first valid call still loads.
    Scan s(path);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_EQ(s.run(), -1);
}

// nsta and ninc only place the pixels when the file is loaded; later calls of
// the same scene may pass anything for them.
TEST(legacyCalibrate, PixelPositionsAreCheckedAtLoadOnly)
{
    const lc::Description d = lc::default_description();
    Scan s(temp_path("cal.hdf"));
    lc::write(s.path, d);
    ASSERT_EQ(s.run(), 0);
    const int load_nsta = s.nsta, load_ninc = s.ninc;
    // Both values would be refused at a load. The reference keeps using the pair from the first
    // call, as the compacted modulation table does.
    s.nsta = 0;
    s.ninc = 999;
    double offset[8];
    file_offsets(d, 1, offset);
    const Reference want = reference_scan(d, 1, s, load_nsta, load_ninc, offset);
    ASSERT_EQ(s.run(), 0);
    expect_scan_equal(want.l1b, s);
    s.smsec += 1;  // now they would be used
    EXPECT_EQ(s.run(), -5);
}

// "TDI_list" rows are checked where a scan's code names them.  A file whose
// unused rows hold the fill value 0 loads and calibrates as the same file
// with every row valid.  A code naming a row with a detector outside 1..4
// refuses the scan with -6 (and every scan of the same keys): no radiance,
// no override read-back, that band's knee rows as they were, every other
// band built as usual; the next scan with usable codes comes out bit for bit
// as if the refused ones had not been.
TEST(legacyCalibrate, TdiRowsAreCheckedWhereTheScanNamesThem)
{
    const lc::Description valid = lc::default_description();
    lc::Description sparse = valid;
    Scan s(temp_path("cal.hdf"));
    for (int t = 0; t < 256; ++t)
        if (std::find(s.tdi, s.tdi + 8, t) == s.tdi + 8) std::fill(sparse.tdi_list[t], sparse.tdi_list[t] + 4, 0);
    lc::write(s.path, sparse);
    double offset[8];
    file_offsets(valid, 1, offset);
    ASSERT_EQ(s.run(), 0);
    expect_scan_equal(reference_scan(valid, 1, s, s.nsta, s.ninc, offset).l1b, s);
    const std::vector<float> first = s.l1b;
    const cal_override first_ovr = s.ovr;
    float counts[8][4][5], rads[8][4][5];
    std::memcpy(counts, cal_counts, sizeof counts);
    std::memcpy(rads, cal_rads, sizeof rads);

    struct Row {
        const char *what;
        int16_t detectors[4];
    };
    const Row bad_rows[] = {
        {"fill value 0", {0, 0, 0, 0}},
        {"one detector 5", {1, 2, 5, 4}},
        {"one detector -32768", {3, -32768, 3, 3}},
    };
    const short bad_code = 99;  // named by no band of the first scan
    const auto expect_refused = [&s] {
        s.ovr.mode = 0;
        std::fill(s.ovr.factor, s.ovr.factor + 8, -9.0);
        EXPECT_EQ(s.run(), -6);
        EXPECT_TRUE(std::all_of(s.l1b.begin(), s.l1b.end(), [](float v) { return v == kUntouched; }));
        EXPECT_EQ(s.ovr.factor[0], -9.0);
    };
    for (const Row &row : bad_rows) {
        SCOPED_TRACE(row.what);
        std::copy(row.detectors, row.detectors + 4, sparse.tdi_list[bad_code]);
        lc::write(s.path, sparse);
        const short code3 = s.tdi[3];
        s.tdi[3] = bad_code;  // a reload: the TDI codes changed
        expect_refused();
        EXPECT_EQ(std::memcmp(cal_counts, counts, sizeof counts), 0);
        EXPECT_EQ(std::memcmp(cal_rads, rads, sizeof rads), 0);
        {
            SCOPED_TRACE("same keys again: no reload, still refused");
            expect_refused();
        }
        s.tdi[3] = code3;
        s.ovr = first_ovr;
        ASSERT_EQ(s.run(), 0);
        EXPECT_EQ(std::memcmp(s.l1b.data(), first.data(), first.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&s.ovr, &first_ovr, sizeof first_ovr), 0);
    }

    // A fresh library state: the first build of band 3 names the bad row.
    std::memset(cal_counts[3], 0, sizeof cal_counts[3]);
    std::memset(cal_rads[3], 0, sizeof cal_rads[3]);
    s.tdi[3] = bad_code;
    s.smsec += 1;
    expect_refused();
    for (int b = 0; b < 8; ++b) {
        if (b == 3) continue;
        EXPECT_EQ(std::memcmp(cal_counts[b], counts[b], sizeof counts[b]), 0) << "band " << b;
    }
    const float zero[4][5] = {};
    EXPECT_EQ(std::memcmp(cal_counts[3], zero, sizeof zero), 0);
}

// A scene in which some scans name an unusable "TDI_list" row: those scans
// get -6 and nothing else, and every other scan's radiances and read-back
// are bit for bit those of the same scene without the damage.  Each scene
// runs in a fresh process (the library keeps its state).
TEST(legacyCalibrate, UnusableTdiRowRefusesOnlyItsScans)
{
    lc::Description d = lc::default_description();
    const short bad_code = 99;
    const int16_t bad_row[4] = {2, 7, 1, 3};
    std::copy(bad_row, bad_row + 4, d.tdi_list[bad_code]);
    const std::string path = temp_path("cal.hdf");
    lc::write(path, d);
    constexpr int kScans = 7;

    // Statuses, radiances and override records of the scene's scans, the
    // scans in `damaged` with band 5's TDI code naming the bad row.
    const auto scene = [&path](std::vector<int> damaged) {
        const quorvane::test::ChildResult r = quorvane::test::run_in_child([&] {
            Scan s(path);
            std::string out;
            for (int k = 0; k < kScans; ++k) {
                s.msec += 40037 * k;
                s.fill_counts(static_cast<unsigned>(k + 11));
                for (int b = 0; b < 8; ++b) s.gain[b] = static_cast<short>((b + k / 2) % 4);
                s.tdi[5] = std::find(damaged.begin(), damaged.end(), k) != damaged.end() ? bad_code : 200;
                s.side = static_cast<short>(k % 2);
                s.ovr.mode = 0;
                std::fill(s.ovr.factor, s.ovr.factor + 8, -9.0);
                const int status = s.run();
                out.append(reinterpret_cast<const char *>(&status), sizeof status);
                out.append(reinterpret_cast<const char *>(s.l1b.data()), s.l1b.size() * sizeof(float));
                out.append(reinterpret_cast<const char *>(&s.ovr), sizeof s.ovr);
            }
            return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
        });
        EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe().substr(0, 300);
        return r.out;
    };
    const size_t record = sizeof(int) + 8 * 1286 * sizeof(float) + sizeof(cal_override);
    const std::string clean = scene({});
    ASSERT_EQ(clean.size(), kScans * record);

    const std::vector<int> cases[] = {{3}, {2, 3}, {0}, {kScans - 1}, {1, 4}};
    for (const std::vector<int> &damaged : cases) {
        SCOPED_TRACE(testing::Message() << "damaged scans starting " << damaged[0] << ", " << damaged.size() << " in all");
        const std::string got = scene(damaged);
        ASSERT_EQ(got.size(), clean.size());
        for (int k = 0; k < kScans; ++k) {
            SCOPED_TRACE(k);
            const char *g = got.data() + k * record, *c = clean.data() + k * record;
            int status, clean_status;
            std::memcpy(&status, g, sizeof status);
            std::memcpy(&clean_status, c, sizeof clean_status);
            EXPECT_EQ(clean_status, 0);
            if (std::find(damaged.begin(), damaged.end(), k) != damaged.end()) {
                EXPECT_EQ(status, -6);
                std::vector<float> l1b(8 * 1286);
                std::memcpy(l1b.data(), g + sizeof status, l1b.size() * sizeof(float));
                EXPECT_TRUE(std::all_of(l1b.begin(), l1b.end(), [](float v) { return v == kUntouched; }));
            } else {
                EXPECT_EQ(std::memcmp(g, c, record), 0);
            }
        }
    }
}

// Every pointer but cal_path and dtype is needed (l1a_data and l1b_data
// only with pixels): NULL is an invalid argument, refused before anything
// changes, as l1b_rad refuses it, instead of a crash.
TEST(legacyCalibrate, NullPointersAreInvalidArguments)
{
    const lc::Description d = lc::default_description();
    const std::string path = temp_path("cal.hdf");
    lc::write(path, d);
    const char *const names[] = {"dark_rest", "gain", "tdi", "fp_code", "inst_tel", "l1a_data",
                                 "l1b_data", "ovr"};
    for (int which = 0; which < 8; ++which) {
        SCOPED_TRACE(names[which]);
        Scan s(path);
        s.tdi[0] = 300;
        s.l1b.assign(8 * 1286, kUntouched);
        const auto arg = [which](int k, auto *p) { return k == which ? nullptr : p; };
        EXPECT_EQ(calibrate_l1a(s.path.c_str(), s.syear, s.sday, s.smsec, s.eday, s.msec,
                                s.dtype.data(), s.nsta, s.ninc, s.npix, arg(0, s.dark_rest),
                                arg(1, s.gain), arg(2, s.tdi), arg(3, s.fp_code),
                                arg(4, s.inst_tel), s.side, arg(5, s.l1a.data()),
                                arg(6, s.l1b.data()), arg(7, &s.ovr)),
                  -5);
        EXPECT_EQ(s.tdi[0], 300);
        EXPECT_EQ(s.l1b[0], kUntouched);
    }
    // No pixels: the count and radiance arrays are not needed.
    Scan s(path);
    s.npix = 0;
    EXPECT_EQ(calibrate_l1a(s.path.c_str(), s.syear, s.sday, s.smsec, s.eday, s.msec, nullptr,
                            s.nsta, s.ninc, 0, s.dark_rest, s.gain, s.tdi, s.fp_code,
                            s.inst_tel, s.side, nullptr, nullptr, &s.ovr),
              0);
}

}  // namespace
