// Level-1B radiances from the loaded calibration table.
#include "timecal_support.h"
#include "alloc_counter.h"

#include "quorvane.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>


namespace {

using namespace timecal;

// Gain code of a scan to gain index of the table and knee arrays: codes 1 and 2 swap places, 0 and
// 3 stay. With gain code 1, dark counts and lookup come from index 2.
constexpr short kGainIndex[4] = {0, 2, 1, 3};
// Prefill of the radiance buffer. It is exact in float, so a test can compare with == to show that
// a rejected call wrote nothing.
constexpr float kUntouched = -7777.25f;

// The arguments of one l1b_rad call, valid by default, which a test alters before run(). Pixel
// arrays are band after band, npix values each, and are sized once in the constructor, so npix
// must not be changed alone. The call writes to tdi, fp_code, l1b and ovr, so a second run()
// starts from what the first left there.
struct Scan {
    int syear = 2021, sday = 45, smsec = 3600000, msec = 3600250;
    std::string dtype = "LAC";
    int nsta = 1, ninc = 1, npix;
    float dark_rest[8] = {9.25f, 10.0f, 3.5f, 0.0f, 12.125f, 7.75f, 1.5f, 20.0f};
    short gain[8] = {0, 1, 2, 3, 0, 1, 2, 3};
    short tdi[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    short fp_code[8] = {0, 10, 20, 30, 40, 50, 60, 70};
    float inst_tel[40] = {};
    int side = 0;
    std::vector<short> l1a;
    std::vector<float> l1b;
    cal_override ovr{};

    explicit Scan(int n) : npix(n), l1a(8 * static_cast<size_t>(n)), l1b(8 * static_cast<size_t>(n), kUntouched)
    {
        // Counts span -20 to 1079, which reaches below the dark value and past the last lookup
        // entry. Band 1, pixel 30: (1110 + 101) % 1100 - 20 = 91.
        for (int b = 0; b < 8; ++b)
            for (int j = 0; j < n; ++j) l1a[b * n + j] = static_cast<short>((j * 37 + b * 101) % 1100 - 20);
        ovr.mode = 0;
    }
    int run()
    {
        return l1b_rad(syear, sday, smsec, msec, dtype.c_str(), nsta, ninc, npix, dark_rest, gain, tdi,
                       fp_code, inst_tel, side, l1a.data(), l1b.data(), &ovr);
    }
    float at(int b, int j) const { return l1b[b * npix + j]; }
};

// Interpolated lookup at count - D, as an independent float computation.
float lookup_at(const float lut[1024], float D, int count)
{
    // With D = 9.25 and count 15: c = 10, frac = 0.75, v = 5, so the result is 0.25 * lut[5] +
    // 0.75 * lut[6]. Clamping lo to 1022 keeps lo + 1 inside the 1024 entries, and frac still
    // applies at both ends. D must be finite and fit an int, or the cast is undefined.
    const float ceil_d = std::ceil(D);
    const int c = static_cast<int>(ceil_d);
    const float frac = static_cast<float>(c) - D;
    const int v = count - c;
    const int lo = v < 0 ? 0 : (v > 1022 ? 1022 : v);
    return (1.0f - frac) * lut[lo] + frac * lut[lo + 1];
}

// Index of the last epoch in list order that starts strictly before time; an epoch starting
// exactly at time is not yet in force. When none has started the result is 0, so the list the
// index is used on needs at least one entry.
int last_before(const std::vector<int32_t> &starts, double time)
{
    int idx = 0;
    for (size_t i = 0; i < starts.size(); ++i)
        if (time > starts[i]) idx = static_cast<int>(i);
    return idx;
}

// Needs only a start member, so it serves the model, mirror and dark epochs alike.
template <class Epochs>
std::vector<int32_t> starts_of(const Epochs &e)
{
    std::vector<int32_t> s;
    for (const auto &x : e) s.push_back(x.start);
    return s;
}

// One band's model out of an epoch: rows 0 to 4 are the coefficients, row 5 is the model type
// stored as a float.
void column(const float (&coef)[6][8], int b, float c[5], int &type)
{
    for (int r = 0; r < 5; ++r) c[r] = coef[r][b];
    type = static_cast<int>(coef[5][b]);
}

// Holds only while no table has been loaded in this process, so it has to run ahead of the tests
// that call read_caltable. The TDI code 300 and the factor 3.5 must survive, which shows that the
// call returns before it clamps codes or fills the record.
TEST(timecalL1b, BeforeAnyLoadIsInvalid)
{
    Scan s(4);
    s.tdi[2] = 300;
    s.ovr.factor[0] = 3.5;
    EXPECT_EQ(s.run(), -5);
    for (float v : s.l1b) EXPECT_EQ(v, kUntouched);
    EXPECT_EQ(s.tdi[2], 300);
    EXPECT_EQ(s.ovr.factor[0], 3.5);
}

// Every factor in play, epochs switching, dark counts from the table: each
// radiance against an independent float computation, bit for bit.
TEST(timecalL1b, EveryPixelBitExact)
{
    ct::Table t;
    const int32_t y2021 = static_cast<int32_t>(yds2unix(2021, 1, 0.0));
    const int32_t y2021d40 = static_cast<int32_t>(yds2unix(2021, 40, 0.0));
    // Epochs start at 0, at the first day of 2021 and at day 40. The type (b + e) % 3 rotates, so
    // each band meets the three model types across the epochs and neighbouring bands differ within
    // one.
    for (int e = 0; e < 3; ++e) {
        ct::ModelEpoch m;
        m.start = e == 0 ? 0 : (e == 1 ? y2021 : y2021d40);
        for (int b = 0; b < 8; ++b) {
            const float fb = static_cast<float>(b);
            const int type = (b + e) % 3;
            m.coef[0][b] = 1.0213f + 0.0071f * fb - 0.013f * static_cast<float>(e);
            // Type 1 gets much smaller coefficients in rows 1 and 2 than the other types.
            m.coef[1][b] = type == 1 ? 1.7e-5f * (fb + 1.0f) : 0.0137f + 0.001f * fb;
            m.coef[2][b] = type == 1 ? -2.3e-9f : 0.00219f * (1.0f + 0.1f * fb);
            m.coef[3][b] = type == 2 ? 3.1e-6f : 0.00413f;
            m.coef[4][b] = 0.000171f * (fb + 1.0f);
            m.coef[5][b] = static_cast<float>(type);
        }
        t.radiometric.push_back(m);
    }
    // The table comes with one epoch in front of the three pushed above. Once it is gone, index 1
    // is the 2021 epoch, which the next line copies.
    t.radiometric.erase(t.radiometric.begin());  // the default unit epoch
    ct::ModelEpoch gr = t.radiometric[1];
    for (int b = 0; b < 8; ++b) gr.coef[0][b] = 0.9713f + 0.003f * static_cast<float>(b);
    // Two epochs against three in the radiometric list: on day 45 the gain ratio uses index 1
    // while the radiometric factor uses index 2, so an index shared between the lists would show.
    t.gain_ratio = std::vector<ct::ModelEpoch>{t.radiometric[0], gr};
    // Row 0 is the change per degree, row 1 the reference temperature. Band 1 with code 10: T = 12
    // + 0.625 + 0.5 = 13.125, so F = 0.00254 * (13.125 - 18.75) + 1, about 0.9857.
    ct::ModelEpoch temp;
    for (int b = 0; b < 8; ++b) {
        temp.coef[0][b] = 0.00127f * static_cast<float>(b + 1);
        temp.coef[1][b] = 18.5f + 0.25f * static_cast<float>(b);
        for (int code = 0; code < 256; ++code)
            t.fp_temp[b][code] = 12.0f + 0.0625f * static_cast<float>(code) + 0.5f * static_cast<float>(b);
    }
    t.temperature = {temp};
    ct::ModelEpoch sm;
    for (int b = 0; b < 8; ++b) {
        const int type = b % 3;
        sm.coef[0][b] = 1.0031f;
        sm.coef[1][b] = type == 1 ? 2.17e-5f : 0.0041f;
        sm.coef[2][b] = type == 1 ? -3.31e-8f : 0.0023f;
        sm.coef[3][b] = type == 2 ? 1.9e-6f : 0.0011f;
        sm.coef[4][b] = 0.0017f;
        sm.coef[5][b] = static_cast<float>(type);
    }
    t.scan_mod = {sm};
    const float ms0[5] = {1.0087f, 0.0021f, 0.0031f, 0.0004f, 0.0019f};
    const float ms1[5] = {0.9937f, 1.3e-6f, 2.2e-10f, 0.0f, 0.0f};
    // The four cases lie after the start of 2021, so the second mirror epoch is the one in force;
    // using the first would change the radiances.
    t.mirror_side = {ct::mirror_epoch(0, 0, ms0), ct::mirror_epoch(y2021, 1, ms1)};
    // Day 39 gets the flat 30.5, day 45 the values that vary with gain and band. Band 1 with gain
    // code 1 (index 2): 11 + 4.75 + 0.8125 = 16.5625. Both differ from the scan's own dark_rest,
    // which the table's counts must displace.
    std::vector<ct::DarkEpoch> dark(2);
    dark[1].start = y2021d40;
    for (int g = 0; g < 4; ++g)
        for (int b = 0; b < 8; ++b) {
            dark[0].counts[g][b] = 30.5f;
            dark[1].counts[g][b] = 11.0f + 2.375f * static_cast<float>(g) + 0.8125f * static_cast<float>(b);
        }
    t.dark_counts = dark;
    t.ref_year = 2019;
    t.ref_day = 182;
    t.ref_minute = 317;
    read_caltable(write_table(t).c_str());

    // Day 39 at 86399999 ms is one millisecond short of the day 40 epochs, so it selects
    // radiometric epoch 1 and dark epoch 0, where the day 45 cases select 2 and 1.
    struct Case {
        int sday, msec, side;
        const char *dtype;
    } cases[] = {
        {45, 3600250, 0, "LAC"},
        {45, 3600250, 1, "LAC"},
        {39, 86399999, 1, "GAC"},  // before the last epochs
        {45, 3600250, 0, "SOL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "day " << c.sday << " side " << c.side << " " << c.dtype);
        Scan s(157);
        s.sday = c.sday;
        s.msec = c.msec;
        s.side = c.side;
        s.dtype = c.dtype;
        // Pixel numbers run 3, 11, ... 1251, so the scan modulation's argument p - 643 goes from
        // -640 to 608 and takes both signs.
        s.nsta = 3;
        s.ninc = 8;
        ASSERT_EQ(s.run(), 0);

        // The epoch search and the elapsed days use the scan's own time msec, not the scene start
        // smsec. The days stay in double until model_factor.
        const double E = yds2unix(2021, static_cast<short>(c.sday), c.msec / 1000.0);
        const double days = (E - yds2unix(2019, 182, 317 * 60.0)) / 86400.0;
        const ct::ModelEpoch &rk = t.radiometric[last_before(starts_of(t.radiometric), E)];
        const ct::ModelEpoch &rg = (*t.gain_ratio)[last_before(starts_of(*t.gain_ratio), E)];
        const ct::MirrorEpoch &rm = t.mirror_side[last_before(starts_of(t.mirror_side), E)];
        const ct::DarkEpoch &rd = dark[last_before(starts_of(dark), E)];
        for (int b = 0; b < 8; ++b) {
            SCOPED_TRACE(b);
            float cf[5];
            int type;
            column(rk.coef, b, cf, type);
            const float K = model_factor(type, cf, days);
            // In mode 0 the call hands back the radiometric factor in the record, which lets K be
            // checked apart from the pixels.
            EXPECT_EQ(bits(static_cast<float>(s.ovr.factor[b])), bits(K));
            EXPECT_EQ(s.ovr.offset[b], 0.0);
            column(rg.coef, b, cf, type);
            // The gain ratio enters as the reciprocal of its model, while K is used as the model
            // gives it.
            const float G = 1.0f / model_factor(type, cf, days);
            const float T = t.fp_temp[b][s.fp_code[b]];
            const float F = temp.coef[0][b] * (T - temp.coef[1][b]) + 1.0f;
            for (int r = 0; r < 5; ++r) cf[r] = rm.coef[r][c.side][b];
            float M = model_factor(static_cast<int>(rm.coef[5][c.side][b]), cf, days);
            // Only side 1 takes the reciprocal; side 0 uses the model's value directly.
            if (c.side == 1) M = 1.0f / M;
            const int gi = kGainIndex[s.gain[b]];
            const float D = rd.counts[gi][b];
            float lut[1024];
            knee_lookup(b, gi, lut);
            // Reuses cf and type, so K, G and M must be finished by now.
            column(sm.coef, b, cf, type);
            // Counts the band's differing pixels so that only the first is reported; bad++ runs
            // only when the bits differ.
            int bad = 0;
            for (int j = 0; j < s.npix; ++j) {
                const short p = static_cast<short>(s.nsta + j * s.ninc);
                const float S = std::string(c.dtype) == "SOL" ? 1.0f : model_factor(type, cf, p - 643);
                // The grouping is part of the expectation: float products round at each step, so
                // another order can change the last bit. Adding 0.0f stands for the zero offset
                // and turns a -0.0 product into +0.0, which a comparison of bits would tell apart.
                const float want = lookup_at(lut, D, s.l1a[b * s.npix + j]) * ((((K * G) * F) * S) * M) + 0.0f;
                if (bits(s.at(b, j)) != bits(want) && bad++ == 0)
                    ADD_FAILURE() << "pixel " << j << ": " << s.at(b, j) << " want " << want;
            }
        }
    }
}

// Dark value and lookup pair with every factor 1: the radiance is the
// interpolated lookup itself.  No "dark_counts", so D comes from the caller.
TEST(timecalL1b, DarkValueAndLookupPair)
{
    read_caltable(write_table(ct::Table{}).c_str());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // lo and frac are written out by hand instead of taken from lookup_at, whose cast to int is
    // undefined for 1e12 or 3e9. For D = -2.375 and count 0: the ceiling is -2, so frac = 0.375
    // and lo = 0 + 2 = 2. The huge values have no fraction and pin the lookup to entry 0 or entry
    // 1022.
    struct Case {
        float D;
        short count;
        int lo;
        float frac;  // weight of entry lo + 1
    } cases[] = {
        {10.0f, 15, 5, 0.0f},
        {9.25f, 15, 5, 0.75f},
        {9.25f, 3, 0, 0.75f},       // v < 0
        {9.25f, -32768, 0, 0.75f},
        {9.25f, 1032, 1022, 0.75f}, // v = 1022
        {9.25f, 1033, 1022, 0.75f}, // v = 1023
        {9.25f, 32767, 1022, 0.75f},
        {0.5f, 1023, 1022, 0.5f},
        {-2.375f, 0, 2, 0.375f},
        {1e12f, 32767, 0, 0.0f},    // c beyond every count
        {-1e12f, -32768, 1022, 0.0f},
        {3e9f, 500, 0, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "D " << c.D << " count " << c.count);
        Scan s(1);
        for (int b = 0; b < 8; ++b) {
            s.dark_rest[b] = c.D;
            s.l1a[b] = c.count;
        }
        ASSERT_EQ(s.run(), 0);
        for (int b = 0; b < 8; ++b) {
            float lut[1024];
            knee_lookup(b, kGainIndex[s.gain[b]], lut);
            const float want = (1.0f - c.frac) * lut[c.lo] + c.frac * lut[c.lo + 1];
            EXPECT_EQ(bits(s.at(b, 0)), bits(want)) << "band " << b;
        }
    }
    // No usable dark value: NaN radiances, no fault.
    for (float D : {nan, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        Scan s(3);
        for (float &d : s.dark_rest) d = D;
        // An unusable dark value is not an error status; it shows only in the pixels.
        ASSERT_EQ(s.run(), 0);
        for (float v : s.l1b) EXPECT_TRUE(std::isnan(v)) << D;
    }
}

TEST(timecalL1b, MirrorSides)
{
    ct::Table t;
    const float c[5] = {1.25f, 0.0f, 0.0f, 0.0f, 0.0f};
    t.mirror_side = {ct::mirror_epoch(0, 1, c)};
    // Indexed by coefficient row, side, band. The sides get different values so that mixing them
    // up is visible.
    for (int b = 0; b < 8; ++b) t.mirror_side[0].coef[0][1][b] = 0.625f;  // side 1
    read_caltable(write_table(t).c_str());
    // M is 0.8 for side 0 and about 0.625 for side 1. The double reciprocal is spelled out because
    // 1 / 0.625 is rounded in float, and the expected value has to go through the same rounding.
    struct Case {
        int side;
        float M;
    } cases[] = {{0, 1.0f / 1.25f}, {1, 1.0f / (1.0f / 0.625f)}};
    for (const Case &c : cases) {
        Scan s(40);
        s.side = c.side;
        ASSERT_EQ(s.run(), 0);
        for (int b = 0; b < 8; ++b) {
            float lut[1024];
            knee_lookup(b, kGainIndex[s.gain[b]], lut);
            for (int j = 0; j < s.npix; ++j)
                ASSERT_EQ(bits(s.at(b, j)), bits(lookup_at(lut, s.dark_rest[b], s.l1a[b * 40 + j]) * c.M + 0.0f))
                    << "side " << c.side << " band " << b << " pixel " << j;
        }
    }
}

TEST(timecalL1b, OverrideModes)
{
    ct::Table t;
    const float c[5] = {0.8125f, 0.0021f, -3.7e-7f, 0.0f, 0.0f};
    t.radiometric = {ct::model_epoch(0, 1, c)};
    read_caltable(write_table(t).c_str());
    // The table's default reference is the start of 2020, a leap year: 366 + 44 days and one hour,
    // about 410.04 days.
    const double days = (yds2unix(2021, 45, 3600.25) - yds2unix(2020, 1, 0.0)) / 86400.0;
    const float K = model_factor(1, c, days);
    // Modes 7 and -1 are expected to act like 0.
    for (int mode : {0, 1, 2, 3, 7, -1}) {
        SCOPED_TRACE(mode);
        Scan s(25);
        s.ovr.mode = mode;
        for (int b = 0; b < 8; ++b) {
            s.ovr.factor[b] = 1.1 + 0.0137 * b;
            s.ovr.offset[b] = 0.5 + 1.25 * b;
        }
        // Kept apart because run() may overwrite the record, and the expectations need the values
        // that went in.
        const cal_override given = s.ovr;
        ASSERT_EQ(s.run(), 0);
        // Mode 1 applies the factors, mode 2 the offsets, mode 3 both.
        const bool scale = mode == 1 || mode == 3, shift = mode == 2 || mode == 3;
        for (int b = 0; b < 8; ++b) {
            SCOPED_TRACE(b);
            // K times the double factor is formed in double and narrowed once; narrowing the
            // factor first could round differently.
            const float k = scale ? static_cast<float>(K * given.factor[b]) : K;
            const float off = shift ? static_cast<float>(given.offset[b]) : 0.0f;
            // In modes 1 to 3 the record keeps both arrays as given, even the one the mode does
            // not apply. In the other modes it is overwritten with K and a zero offset.
            if (scale || shift) {
                EXPECT_EQ(s.ovr.factor[b], given.factor[b]);
                EXPECT_EQ(s.ovr.offset[b], given.offset[b]);
            } else {
                EXPECT_EQ(s.ovr.factor[b], static_cast<double>(K));
                EXPECT_EQ(s.ovr.offset[b], 0.0);
            }
            float lut[1024];
            knee_lookup(b, kGainIndex[s.gain[b]], lut);
            for (int j = 0; j < s.npix; ++j)
                ASSERT_EQ(bits(s.at(b, j)),
                          bits(lookup_at(lut, s.dark_rest[b], s.l1a[b * 25 + j]) * ((((k * 1.0f) * 1.0f) * 1.0f) * 1.0f) + off))
                    << "pixel " << j;
        }
    }
}

TEST(timecalL1b, ScanModulationByDataType)
{
    ct::Table t;
    const float c[5] = {1.0031f, 2.17e-4f, -3.31e-7f, 0.0f, 0.0f};
    t.scan_mod = {ct::model_epoch(0, 1, c)};
    read_caltable(write_table(t).c_str());
    // Only the exact names SOL, TDI and IGC switch the modulation off: a longer name, lower case
    // or an empty string leaves it on.
    struct Case {
        const char *dtype;
        bool modulated;
        int nsta, ninc;
    } cases[] = {
        {"SOL", false, 5, 4}, {"TDI", false, 5, 4},  {"IGC", false, 5, 4},
        {"LAC", true, 5, 4},  {"GAC", true, 147, 4}, {"SOLAR", true, 5, 4},
        {"sol", true, 5, 4},  {"tdi", true, 5, 4},   {"", true, 5, 4},
        {"LAC", true, 32700, 3},  // pixel numbers wrap as 16-bit values
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(testing::Message() << '"' << cs.dtype << "\" nsta " << cs.nsta);
        Scan s(300);
        s.dtype = cs.dtype;
        s.nsta = cs.nsta;
        s.ninc = cs.ninc;
        ASSERT_EQ(s.run(), 0);
        for (int b = 0; b < 8; ++b) {
            float lut[1024];
            knee_lookup(b, kGainIndex[s.gain[b]], lut);
            for (int j = 0; j < s.npix; ++j) {
                // From nsta 32700 in steps of 3, pixel 22 is 32766 and pixel 23 is 32769, which
                // wraps to -32767; the model then gets -33410.
                const short p = static_cast<short>(cs.nsta + j * cs.ninc);
                const float S = cs.modulated ? model_factor(1, c, p - 643) : 1.0f;
                ASSERT_EQ(bits(s.at(b, j)), bits(lookup_at(lut, s.dark_rest[b], s.l1a[b * 300 + j]) * ((1.0f * S) * 1.0f) + 0.0f))
                    << "band " << b << " pixel " << j;
            }
        }
    }
}

// Knees are rebuilt when a scene key or TDI code changes, the lookup also
// when a gain code changes; otherwise neither.  Doubling the exported knee
// radiances shows which was rebuilt: a lookup built from them doubles every
// radiance exactly, a knee build restores them.
TEST(timecalL1b, RebuildTriggers)
{
    read_caltable(write_table(ct::Table{}).c_str());
    Scan s(64);
    ASSERT_EQ(s.run(), 0);
    // built is the reference for the rest of the test. It can stand for a rebuild under other keys
    // because this table yields the same knees for the codes and dates tried below.
    float built[8][4][5], c2[8][4][5], r2[8][4][5];
    std::memcpy(built, cal_rads, sizeof built);
    calc_knees_two(s.tdi, c2, r2);
    EXPECT_EQ(std::memcmp(c2, cal_counts, sizeof c2), 0);
    EXPECT_EQ(std::memcmp(r2, cal_rads, sizeof r2), 0);
    const std::vector<float> first = s.l1b;
    // Works on the module's exported array in place, so its effect lasts until the next knee build
    // and doubles again if none comes between.
    auto sabotage = [] {
        for (auto &band : cal_rads)
            for (auto &g : band)
                for (float &r : g) r *= 2.0f;
    };
    // A knee build restores the first values bit for bit; otherwise the doubled ones are still
    // there.
    auto knees_rebuilt = [&] { return std::memcmp(built, cal_rads, sizeof built) == 0; };

    sabotage();
    s.msec += 777;  // time only: no rebuild at all
    ASSERT_EQ(s.run(), 0);
    EXPECT_FALSE(knees_rebuilt());
    // The knees are doubled by now, so unchanged radiances show that the lookup was not rebuilt
    // from them either.
    EXPECT_EQ(std::memcmp(first.data(), s.l1b.data(), first.size() * sizeof(float)), 0);

    s.gain[3] = 1;  // one band's gain: lookup of every band, no knees
    ASSERT_EQ(s.run(), 0);
    EXPECT_FALSE(knees_rebuilt());
    // Band 0's own gain did not change, yet its radiances double, so its lookup was rebuilt too.
    // Doubling is exact in float, which allows the comparison of bits; the first 64 values of
    // first are band 0.
    for (int j = 0; j < s.npix; ++j)
        ASSERT_EQ(bits(s.at(0, j)), bits(2.0f * first[j])) << "band 0 pixel " << j;

    // Changes pile up on the same scan, so each entry must differ from what the one before left.
    // The last leaves tdi[0] at 255, since the call clamps 999 in place.
    struct Key {
        const char *what;
        void (*change)(Scan &);
    } keys[] = {
        {"smsec", [](Scan &x) { x.smsec += 1; }},
        {"syear", [](Scan &x) { x.syear += 1; }},
        {"sday", [](Scan &x) { x.sday -= 3; }},
        {"one TDI code", [](Scan &x) { x.tdi[6] = 200; }},
        {"TDI code clamped to a new value", [](Scan &x) { x.tdi[0] = 999; }},
    };
    for (const Key &k : keys) {
        SCOPED_TRACE(k.what);
        sabotage();
        k.change(s);
        ASSERT_EQ(s.run(), 0);
        EXPECT_TRUE(knees_rebuilt());
    }
    sabotage();
    // Keys are compared after clamping, so a different out-of-range code that lands on 255 is no
    // change.
    s.tdi[0] = 4000;  // clamps to 255 as before: unchanged
    ASSERT_EQ(s.run(), 0);
    EXPECT_FALSE(knees_rebuilt());
}

// A scan with the keys of the one before allocates nothing.
TEST(timecalL1b, SteadyScanAllocatesNothing)
{
    if (!quorvane::test::allocations_counted())
        GTEST_SKIP() << "allocations are counted in the ordinary build";
    ct::Table t;
    const float c[5] = {1.0031f, 0.0041f, 0.0023f, 0.0011f, 0.0017f};
    t.scan_mod = {ct::model_epoch(0, 0, c)};
    // Gain ratio and dark counts are optional in the table; setting them puts their code on the
    // measured path as well.
    t.gain_ratio = std::vector<ct::ModelEpoch>{t.radiometric[0]};
    t.dark_counts = std::vector<ct::DarkEpoch>(1);
    read_caltable(write_table(t).c_str());
    Scan s(1285);
    // The first scan builds knees and lookup and may allocate, so it runs before the count is
    // armed.
    ASSERT_EQ(s.run(), 0);
    // The time moves on while scene, TDI and gain codes stay.
    s.msec += 40;
    quorvane::test::start_counting_allocations();
    // Only the call itself lies between start and stop. The checks wait until the count is
    // disarmed, because the test framework's own allocations would be counted too.
    const int status = s.run();
    const long allocations = quorvane::test::stop_counting_allocations();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(allocations, 0);
}

TEST(timecalL1b, CodesClampedInPlace)
{
    ct::Table t;
    // The table entries the clamped codes reach get temperatures of their own: code 300 becomes
    // 255, T = 31.5 and F = 0.0125 * 11.5 + 1 = 1.14375; code -4 becomes 0, T = 12.25 and F =
    // 0.903125. A wrong clamp therefore shows in the radiances as well as in the arrays.
    for (int b = 0; b < 8; ++b) {
        t.temperature[0].coef[0][b] = 0.0125f;
        t.temperature[0].coef[1][b] = 20.0f;
        t.fp_temp[b][0] = 12.25f;
        t.fp_temp[b][255] = 31.5f;
        t.fp_temp[b][17] = 19.0f;
    }
    read_caltable(write_table(t).c_str());
    Scan s(10);
    const short in[8] = {300, -4, 0, 255, 256, -32768, 32767, 17};
    const short out[8] = {255, 0, 0, 255, 255, 0, 255, 17};
    std::memcpy(s.tdi, in, sizeof in);
    std::memcpy(s.fp_code, in, sizeof in);
    ASSERT_EQ(s.run(), 0);
    for (int b = 0; b < 8; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(s.tdi[b], out[b]);
        EXPECT_EQ(s.fp_code[b], out[b]);
        const float F = 0.0125f * (t.fp_temp[b][out[b]] - 20.0f) + 1.0f;
        float lut[1024];
        knee_lookup(b, kGainIndex[s.gain[b]], lut);
        for (int j = 0; j < s.npix; ++j)
            ASSERT_EQ(bits(s.at(b, j)), bits(lookup_at(lut, s.dark_rest[b], s.l1a[b * 10 + j]) * (((1.0f * F) * 1.0f) * 1.0f) + 0.0f));
    }
}

TEST(timecalL1b, NoPixels)
{
    ct::Table t;
    const float c[5] = {0.9375f, 0.0f, 0.0f, 0.0f, 0.0f};
    t.radiometric = {ct::model_epoch(0, 1, c)};
    read_caltable(write_table(t).c_str());
    Scan s(0);
    s.ovr.mode = 0;
    // Called directly so that the telemetry and both pixel arrays can be null, which is accepted
    // with no pixels.
    EXPECT_EQ(l1b_rad(s.syear, s.sday, s.smsec, s.msec, "LAC", 1, 1, 0, s.dark_rest, s.gain, s.tdi,
                      s.fp_code, nullptr, 0, nullptr, nullptr, &s.ovr),
              0);
    // The factors are still worked out and reported: 1 / 0.9375, about 1.0667.
    for (int b = 0; b < 8; ++b) EXPECT_EQ(s.ovr.factor[b], static_cast<double>(1.0f / 0.9375f));
    float c2[8][4][5], r2[8][4][5];
    calc_knees_two(s.tdi, c2, r2);
    // The knees are built as well, from the scan's codes. The check after this one rules out that
    // both sides are merely zero.
    EXPECT_EQ(std::memcmp(r2, cal_rads, sizeof r2), 0);
    EXPECT_GT(cal_rads[0][0][4], 0.0f);
}

// An invalid call writes no radiance, leaves the record and the caller's
// codes alone and keeps the module's keys: the next valid call with the
// earlier keys rebuilds nothing.
TEST(timecalL1b, InvalidArgumentsChangeNothing)
{
    read_caltable(write_table(ct::Table{}).c_str());
    Scan good(12);
    ASSERT_EQ(good.run(), 0);
    // Marks the exported knees, so that a rebuild by any later call would wipe the marks out.
    for (auto &band : cal_rads)
        for (auto &g : band)
            for (float &r : g) r += 1.5f;
    float marked[8][4][5];
    std::memcpy(marked, cal_rads, sizeof marked);

    struct Case {
        const char *what;
        void (*spoil)(Scan &);
    } cases[] = {
        {"gain 4", [](Scan &x) { x.gain[4] = 4; }},
        {"gain -1", [](Scan &x) { x.gain[0] = -1; }},
        {"gain 32767", [](Scan &x) { x.gain[7] = 32767; }},
        {"side 2", [](Scan &x) { x.side = 2; }},
        {"side -1", [](Scan &x) { x.side = -1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh scan for each case, with changed keys and out-of-range codes that a valid call
        // would act on; only the spoiled argument may stop it.
        Scan s(12);
        s.tdi[1] = 300;  // would rebuild the knees
        s.fp_code[2] = -9;
        s.smsec += 5;
        s.ovr.factor[3] = 2.385;
        c.spoil(s);
        EXPECT_EQ(s.run(), -5);
        for (float v : s.l1b) EXPECT_EQ(v, kUntouched);
        EXPECT_EQ(s.tdi[1], 300);
        EXPECT_EQ(s.fp_code[2], -9);
        EXPECT_EQ(s.ovr.factor[3], 2.385);
        EXPECT_EQ(std::memcmp(marked, cal_rads, sizeof marked), 0);
    }
    // Had a rejected call stored its keys, this scan would look changed and rebuild the knees.
    // Equal radiances also show that the lookup still dates from before the marks.
    Scan again(12);
    ASSERT_EQ(again.run(), 0);
    EXPECT_EQ(std::memcmp(marked, cal_rads, sizeof marked), 0);
    EXPECT_EQ(std::memcmp(again.l1b.data(), good.l1b.data(), good.l1b.size() * sizeof(float)), 0);
}

// "TDI_list" rows are checked where a scan's code names them.  A table whose
// unused rows hold the fill value 0 (or other detectors outside 1..4) loads,
// and its knees are those of the legacy builder on the valid rows; a code
// naming such a row leaves that band's knee rows as they were (zero before
// the first build: lookup 0), and every other band is built as usual.
TEST(timecalL1b, TdiRowsAreCheckedWhereTheScanNamesThem)
{
    // Made before the table, because its codes 0 to 7 decide which rows are filled in.
    Scan s(300);
    ct::Table t;
    short legacy_list[256][4];
    for (int code = 0; code < 256; ++code)
        for (int k = 0; k < 4; ++k) {
            const bool named = std::find(s.tdi, s.tdi + 8, code) != s.tdi + 8;
            // Each row is a permutation of detectors 1 to 4; code 1 gives 4, 1, 2, 3. The legacy
            // list is filled for every code, the table only for those the scan names, so equal
            // knees show that the other rows had no influence.
            legacy_list[code][k] = static_cast<short>(1 + (code * 3 + k) % 4);
            t.tdi_list[k][code] = named ? legacy_list[code][k] : 0;
        }
    // One row of zeros, one with a single detector above 4, one with a single detector below 1:
    // one bad entry is enough to reject a row.
    const short bad_codes[3] = {99, 100, 101};
    const int16_t bad_rows[3][4] = {{0, 0, 0, 0}, {1, 2, 5, 4}, {3, -32768, 3, 3}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k) t.tdi_list[k][bad_codes[i]] = bad_rows[i][k];
    // The legacy builder wants band, gain, detector; the table stores detector, gain, band.
    int32_t offs[8][4][4];
    float slopes[8][4][4];
    for (int b = 0; b < 8; ++b)
        for (int g = 0; g < 4; ++g)
            for (int d = 0; d < 4; ++d) {
                offs[b][g][d] = t.detector_offsets[d][g][b];
                slopes[b][g][d] = t.counts_to_radiance[d][g][b];
            }
    read_caltable(write_table(t).c_str());

    ASSERT_EQ(s.run(), 0);
    float counts[8][4][5], rads[8][4][5];
    calc_knees(s.tdi, legacy_list, offs, slopes, counts, rads);
    EXPECT_EQ(std::memcmp(cal_counts, counts, sizeof counts), 0);
    EXPECT_EQ(std::memcmp(cal_rads, rads, sizeof rads), 0);
    const std::vector<float> first = s.l1b;
    for (short code : bad_codes) {
        SCOPED_TRACE(code);
        const short code3 = s.tdi[3];
        // The new code changes the keys, so the knees are rebuilt, and band 3 has to come through
        // with its earlier rows and radiances.
        s.tdi[3] = code;
        ASSERT_EQ(s.run(), 0);
        EXPECT_EQ(std::memcmp(cal_counts, counts, sizeof counts), 0);
        EXPECT_EQ(std::memcmp(cal_rads, rads, sizeof rads), 0);
        EXPECT_EQ(std::memcmp(s.l1b.data(), first.data(), first.size() * sizeof(float)), 0);
        // Put back for the next round; code3 is read again from here.
        s.tdi[3] = code3;
    }

    // Puts band 3 in its state before the first build. The last scan used code 101, so code 99
    // counts as a change and sets off a build, which leaves these zeros alone; the lookup made
    // from them gives radiance 0.
    std::memset(cal_counts[3], 0, sizeof cal_counts[3]);
    std::memset(cal_rads[3], 0, sizeof cal_rads[3]);
    s.tdi[3] = bad_codes[0];
    ASSERT_EQ(s.run(), 0);
    for (int j = 0; j < s.npix; ++j) ASSERT_EQ(s.at(3, j), 0.0f) << "pixel " << j;
}

// Coefficient 5 as a model type: truncated, narrowed to 16 bits; NaN and
// values beyond the int range select no model (factor 1).
TEST(timecalL1b, ModelTypeFromCoefficient)
{
    ct::Table t;
    const float c[5] = {1.0625f, 0.0113f, 0.0021f, 0.0047f, 0.00031f};
    ct::ModelEpoch m = ct::model_epoch(0, 0, c);
    const float c5[8] = {std::numeric_limits<float>::quiet_NaN(), 3e9f, 65537.0f, 2.9f,
                         -0.7f, 5.0f, -65535.0f, -1e20f};
    // The type each value should select: 65537 and -65535 both keep 1 in their low 16 bits, 2.9
    // becomes 2, -0.7 becomes 0. A result outside 0 to 2, such as 5 or the -1 used here for
    // unusable values, means factor 1.
    const int type[8] = {-1, -1, 1, 2, 0, 5, 1, -1};
    for (int b = 0; b < 8; ++b) m.coef[5][b] = c5[b];
    t.radiometric = {m};
    read_caltable(write_table(t).c_str());
    Scan s(2);
    ASSERT_EQ(s.run(), 0);
    const double days = (yds2unix(2021, 45, 3600.25) - yds2unix(2020, 1, 0.0)) / 86400.0;
    for (int b = 0; b < 8; ++b) {
        SCOPED_TRACE(b);
        const float want = type[b] >= 0 && type[b] <= 2 ? model_factor(type[b], c, days) : 1.0f;
        EXPECT_EQ(bits(static_cast<float>(s.ovr.factor[b])), bits(want));
    }
}

// The parameter is the reference minute within its day.
class timecalReferenceMinute : public testing::TestWithParam<int> {};

// The reference instant is the start of the reference day plus the minute.
TEST_P(timecalReferenceMinute, ShiftsElapsedDays)
{
    ct::Table t;
    const float c[5] = {1.0f, 0.0137f, 0.0f, 0.0f, 0.0f};
    t.radiometric = {ct::model_epoch(0, 1, c)};
    // The reference lies one day before the scan, so the minute is a large part of the elapsed
    // time. With minute 90 the scan is 86400 + 3600.25 - 5400 = 84600.25 s later, about 0.979 days
    // instead of 1.042.
    t.ref_year = 2021;
    t.ref_day = 44;
    t.ref_minute = GetParam();
    read_caltable(write_table(t).c_str());
    Scan s(1);
    ASSERT_EQ(s.run(), 0);
    const double E = yds2unix(2021, 45, 3600.25);
    const double at_minute = (E - (yds2unix(2021, 44, 0.0) + 60.0 * GetParam())) / 86400.0;
    EXPECT_EQ(bits(static_cast<float>(s.ovr.factor[0])), bits(model_factor(1, c, at_minute)));
    // At minute 0 both instants coincide, so there is no difference to look for. For the others
    // this shows that the minute really reaches the factor.
    if (GetParam() != 0) {
        const double at_day_start = (E - yds2unix(2021, 44, 0.0)) / 86400.0;
        EXPECT_NE(bits(static_cast<float>(s.ovr.factor[0])), bits(model_factor(1, c, at_day_start)));
    }
}

// No shift, a moderate one, and the last minute of a day.
INSTANTIATE_TEST_SUITE_P(Minutes, timecalReferenceMinute, testing::Values(0, 90, 1439));

}  // namespace
