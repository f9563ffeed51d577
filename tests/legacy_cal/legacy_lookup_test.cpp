// The counts-to-radiance lookup as calibrate_l1a builds it: finite from every
// finite knee set that never falls, unchanged wherever the earlier build was
// finite, and the knee sets that build turned into NaN or overwrote.
#include "knee_lookup_cases.h"
#include "legacy_cal_writer.h"

#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

namespace {

namespace lc = quorvane::legacy_cal;
using namespace lookup_test;

// calibrate_l1a on a file whose corrections are all neutral (factors 1,
// offset 0, no scan modulation for "SOL", zero offset 0): the radiance of
// count j is lookup entry j, with -0 read as +0.  A gain change rebuilds the
// lookup from cal_counts and cal_rads without a reload, so knees written
// there are expanded as they are.
class LegacyLookup {
public:
    static constexpr int kPix = 1024;

    explicit LegacyLookup(const lc::Description &d) : path_(legacy_test::temp_path("cal.hdf"))
    {
        lc::write(path_, d);
        for (int j = 0; j < kPix; ++j)
            for (int b = 0; b < 8; ++b) l1a_[b * kPix + j] = static_cast<short>(j);
        status_ = call(0);
    }

    static lc::Description neutral_description()
    {
        lc::Description d = lc::default_description();
        for (lc::Record &r : d.records)
            for (lc::BandParams &p : r.band) p = lc::neutral_band(0.0137f, 23);
        return d;
    }

    int status() const { return status_; }

    // Expands knees[b] for every band at a gain row other than the last
    // call's, and reads the eight lookups back.
    void expand(const KneeSet knees[8], float out[8][1024])
    {
        gain_code_ = gain_code_ == 0 ? 3 : 0;
        const int row = gain_code_;  // codes 0 and 3 are rows 0 and 3
        for (int b = 0; b < 8; ++b) {
            std::memcpy(cal_counts[b][row], knees[b].c, sizeof knees[b].c);
            std::memcpy(cal_rads[b][row], knees[b].r, sizeof knees[b].r);
        }
        ASSERT_EQ(call(gain_code_), 0);
        for (int b = 0; b < 8; ++b) std::memcpy(out[b], &l1b_[b * kPix], sizeof out[b]);
    }

    // The same knees in every band; band 0's lookup into out.
    void expand_one(const KneeSet &knees, float out[1024])
    {
        KneeSet k[8];
        std::fill(k, k + 8, knees);
        float all[8][1024];
        expand(k, all);
        std::memcpy(out, all[0], sizeof all[0]);
    }

private:
    std::string path_;
    short l1a_[8 * kPix];
    float l1b_[8 * kPix];
    int status_ = 0;
    short gain_code_ = 0;

    int call(short gain_code)
    {
        float dark[8];
        short gain[8], tdi[8] = {}, fp[8];
        std::fill(dark, dark + 8, -0.7f);
        std::fill(gain, gain + 8, gain_code);
        std::fill(fp, fp + 8, static_cast<short>(77));
        float tel[40] = {};
        tel[14] = 24.37f;
        cal_override ovr{};
        char dtype[] = "SOL";
        return calibrate_l1a(path_.c_str(), 1998, 123, 40000000, 123, 40123456, dtype, 1, 1, kPix, dark,
                             gain, tdi, fp, tel, 0, l1a_, l1b_, &ovr);
    }
};

TEST(legacyLookup, EveryEntryFiniteFromKneesThatNeverFall)
{
    LegacyLookup lookup(LegacyLookup::neutral_description());
    ASSERT_EQ(lookup.status(), 0);
    float out[8][1024];
    const int bad = count_rising_sets_not_finite(
        20251221u, 1500, [&](const KneeSet k[8]) { lookup.expand(k, out); },
        [&](int b) { return std::all_of(out[b], out[b] + 1024, [](float x) { return std::isfinite(x); }); });
    EXPECT_EQ(bad, 0);
}

TEST(legacyLookup, EntriesTheEarlierBuildMadeFiniteAreUnchanged)
{
    LegacyLookup lookup(LegacyLookup::neutral_description());
    ASSERT_EQ(lookup.status(), 0);
    float out[8][1024];
    long compared = 0, differing = 0;
    run_beside_frozen_build(7919u, 1500, [&](const KneeSet k[8]) { lookup.expand(k, out); },
                            [&](int b, const float frozen[1024]) {
                                for (int o = 0; o < 1024; ++o) {
                                    if (!std::isfinite(frozen[o])) continue;
                                    ++compared;
                                    if (bits(frozen[o] + 0.0f) != bits(out[b][o]) && differing++ < 5)
                                        ADD_FAILURE() << "entry " << o << ": " << out[b][o]
                                                      << " where the earlier build gave " << frozen[o];
                                }
                            });
    EXPECT_EQ(differing, 0);
    EXPECT_GT(compared, 1000L * 8 * 1024);  // most entries are finite in both
}

// The line of segment j at count o, with knee j as its base.
float segment_line(const KneeSet &k, int j, int o)
{
    const float g = (k.r[j + 1] - k.r[j]) / (k.c[j + 1] - k.c[j]);
    return (static_cast<float>(o) - k.c[j]) * g + k.r[j];
}

// The segment whose whole counts hold count o, for knees in distinct whole
// counts from knee 0 at 0.
int segment_of(const KneeSet &k, int o)
{
    int j = 0;
    while (j < 3 && static_cast<double>(o) > std::trunc(static_cast<double>(k.c[j + 1]))) ++j;
    return j;
}

// Knee sets the earlier build turned into NaN or overwrote, with the
// entries they give now.
TEST(legacyLookup, KneesAtCountZeroAndBeyondSixteenBits)
{
    LegacyLookup lookup(LegacyLookup::neutral_description());
    ASSERT_EQ(lookup.status(), 0);
    struct Case {
        const char *what;
        KneeSet k;
        float (*want)(const KneeSet &, int);
    };
    const Case cases[] = {
        // A detector with full-scale count 0 puts knee 1 at (0, 0), knee 0's
        // point: segment 0 had 0/0 as its slope, so entry 0 was NaN.  It
        // takes knee 1's radiance.
        {"knee 1 at count 0",
         {{0.0f, 0.0f, 512.25f, 768.5f, 1000.0f}, {0.0f, 0.0f, 12.5f, 18.75f, 24.0f}},
         [](const KneeSet &k, int o) { return o == 0 ? k.r[1] : segment_line(k, segment_of(k, o), o); }},
        // Every detector at full-scale count 0: no line at all.  Count 0
        // takes knee 1's radiance, every other count knee 4's (saturation).
        {"all knees at count 0", {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
         [](const KneeSet &, int) { return 0.0f; }},
        {"all knees at count 0, radiances apart",
         {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.5f, 2.5f, 3.5f, 4.75f}},
         [](const KneeSet &k, int o) { return o == 0 ? k.r[1] : k.r[4]; }},
        // Knee 3 at 40000 wrapped to -25536 in 16 bits: segment 2 wrote
        // nothing, and segment 3 started at 0 and overwrote the whole table
        // with the line from knee 3 to knee 4.
        {"knee 3 beyond 32767",
         {{0.0f, 300.5f, 700.25f, 40000.0f, 40001.0f}, {0.0f, 3.0f, 7.0f, 400.0f, 400.01f}},
         [](const KneeSet &k, int o) { return segment_line(k, segment_of(k, o), o); }},
        // Counts beyond 2^31 were read as whole count 0: segment 3 wrote
        // entries 1..1023 on the line from knee 0 to knee 4.  Now segment 0
        // covers the table.
        {"knees beyond 2^31", {{0.0f, 3e9f, 3e9f, 3e9f, 4e9f}, {0.0f, 30.0f, 30.0f, 30.0f, 50.0f}},
         [](const KneeSet &k, int o) { return segment_line(k, 0, o); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        float out[1024];
        lookup.expand_one(c.k, out);
        int wrong = 0;
        for (int o = 0; o < 1024; ++o) {
            const float want = c.want(c.k, o) + 0.0f;
            if (bits(out[o]) != bits(want) && wrong++ == 0)
                ADD_FAILURE() << "entry " << o << ": " << out[o] << " where " << want << " is due";
        }
        EXPECT_EQ(wrong, 0);
    }
}

// Radiances near the float range, or knees a few ulps apart, make the
// single-precision line overflow; those entries follow the line in double,
// held to the float range.
TEST(legacyLookup, OverflowingLinesStayInTheFloatRange)
{
    LegacyLookup lookup(LegacyLookup::neutral_description());
    ASSERT_EQ(lookup.status(), 0);
    const float big = 3.0e38f;
    struct Case {
        const char *what;
        KneeSet k;
        int at;      // an entry whose float line overflows
        float want;  // its value
    };
    const Case cases[] = {
        {"last segment runs past FLT_MAX", {{0.0f, 100.0f, 200.0f, 300.0f, 400.0f}, {0.0f, 1.0f, 2.0f, 3.0f, big}},
         1023, FLT_MAX},
        {"and below -FLT_MAX", {{0.0f, 100.0f, 200.0f, 300.0f, 400.0f}, {0.0f, -1.0f, -2.0f, -3.0f, -big}},
         1023, -FLT_MAX},
        // Slope 1e33 / 6e-8 overflows; the line still passes through knee 2.
        {"knees one ulp apart", {{0.0f, 0.99999994f, 1.0f, 2.0f, 3.0f}, {0.0f, 1.0f, 1e33f, 1.5e33f, 2e33f}},
         1, 1e33f},
        // Slope 10 / 1e-40 overflows; 0 times it was NaN at entry 0.
        {"subnormal knee 1", {{0.0f, 1e-40f, 500.0f, 600.0f, 700.0f}, {0.0f, 10.0f, 20.0f, 30.0f, 40.0f}}, 0,
         0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        float out[1024];
        lookup.expand_one(c.k, out);
        EXPECT_EQ(out[c.at], c.want);
        EXPECT_TRUE(std::all_of(out, out + 1024, [](float x) { return std::isfinite(x); }));
    }
}

}  // namespace
