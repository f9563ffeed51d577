// Stray-light driver: variant selection, flag rule, argument checks and
// whole scenes of both variants interleaved.
#include "stray_test_support.h"

#include <cmath>
#include <limits>
#include <tuple>
#include <string>
#include <utility>

using namespace stray_test;

namespace {

// Differs from both values a flag word can be given, 0 and 256, so an untouched word can be told
// from a cleared one.
constexpr short kFlagSentinel = 0x1234;

// Everything one driver call can write. The line starts at its sentinel, so a call that leaves
// line_out alone is visible in the result.
struct DriverResult {
    int rc = 0;
    int line = kLineSentinel;
    Scan scan;
    std::vector<short> flags;
};

// Makes one driver call on a copy of the input, because the call overwrites the radiances with the
// scan it hands back. Use the same initial variable for all calls of a scene. At least one flag
// word exists even for npix 0, so that a test can see it was left alone.
DriverResult drive(int *initial, int nscans, const Scan &in, int line_in, const char *dtype,
                   const int *flag_dist, const Knees &kn = Knees())
{
    DriverResult r;
    r.scan = in;
    r.flags.assign(static_cast<size_t>(in.npix > 0 ? in.npix : 1), kFlagSentinel);
    r.rc = stray_light_corr(initial, nscans, in.npix, line_in, dtype, kGain, kEdgeFrac,
                            kBrightFrac, kn.ptr(), r.scan.rad.data(), &r.line, r.flags.data(),
                            flag_dist);
    return r;
}

// The expected flag for a code at distance c, worked out apart from the driver. Up to 999 the code
// is compared directly, and codes below -9 are not flagged at any distance. Larger codes pack two
// distances, and reaching either is enough: 14012 at c = 12 fails on 14 but passes on 12.
bool flag_rule(int code, int c)
{
    if (code <= 999)
        return code >= -9 && c >= code;
    return c >= code / 1000 || c >= code % 1000;
}

// Which variant ran shows in the lag of a 6-scan scene.
TEST(strayCorr, OnlyExactGACSelectsTheSubsampledVariant)
{
    struct Case {
        const char *dtype;
        bool subsampled;
    };
    const Case cases[] = {{"GAC", true},  {"gac", false}, {"GACX", false}, {"GA", false},
                          {"GAC ", false}, {"LAC", false}, {"", false},    {nullptr, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dtype ? std::string("\"") + c.dtype + "\"" : std::string("NULL"));
        // Fresh windows are not needed: each case starts its own scene.
        int initial = 1;
        const int dist = 2;
        int first_return = 0;
        // Six scans outlast the longer lag, so no call here runs past the scene. The loop stops at
        // the first returned scan and leaves the scene unfinished; the next case starts over with
        // initial = 1.
        for (int k = 1; k <= 6 && first_return == 0; ++k) {
            const DriverResult r = drive(&initial, 6, dark_scan(30, k), 500 + k, c.dtype, &dist);
            if (r.rc == 1)
                first_return = k;
        }
        // A lag of 2 gives the first scan back on call 3, a lag of 4 on call 5.
        EXPECT_EQ(first_return, c.subsampled ? 3 : 5);
    }
}

// Runs whose gaps give the codes 1003 (at 55) and 14012 (at 116).
Scan packed_scan()
{
    // A pixel between two runs gets the distance to the right-hand run in thousands and to the
    // left-hand run in the units. Pixel 55 is 1 from 56 and 3 from 52, hence 1003; pixel 116 is 14
    // from 130 and 12 from 104, hence 14012. Moving a run changes the codes the flag test asserts.
    Scan s = dark_scan(300, 5);
    set_run(s, 50, 52, 10.4f);
    set_run(s, 56, 58, 10.4f);
    set_run(s, 100, 104, 10.4f);
    set_run(s, 130, 132, 10.4f);
    return s;
}

TEST(strayCorr, FullResolutionFlagRule)
{
    const Scan in = packed_scan();
    int initial = 1;
    // The variant is called directly to get the codes, which the driver does not return. A scene
    // of one scan comes back on its first call, so no draining calls are needed.
    const CallResult ref = call_variant(stray_light_lac, &initial, 1, &in, in.npix, 9);
    ASSERT_EQ(ref.rc, 1);
    ASSERT_EQ(ref.codes[55], 1003);
    ASSERT_EQ(ref.codes[116], 14012);

    struct Case {
        int dist;
        bool at55, at116;
    };
    // The distances sit on either side of each threshold: 11 is below both parts of 14012, while
    // 12 meets its lower part. For 1003 a distance of 1 is already enough.
    const Case cases[] = {{-1, false, false}, {0, false, false}, {1, true, false},
                          {11, true, false},  {12, true, true},  {14, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE("flag_dist " + std::to_string(c.dist));
        initial = 1;
        const DriverResult r = drive(&initial, 1, in, 9, "LAC", &c.dist);
        ASSERT_EQ(r.rc, 1);
        EXPECT_EQ(r.line, 9);
        EXPECT_EQ(r.flags[55], c.at55 ? 256 : 0);
        EXPECT_EQ(r.flags[116], c.at116 ? 256 : 0);
        for (int p = 0; p < in.npix; ++p) {
            const int code = ref.codes[static_cast<size_t>(p)];
            EXPECT_EQ(r.flags[static_cast<size_t>(p)], flag_rule(code, c.dist) ? 256 : 0)
                << "pixel " << p << " code " << code;
        }
        // The choice of flag distance must affect the flags alone, so the radiances are compared
        // bit for bit with the direct call at each distance.
        expect_same_bits(r.scan, ref.scan, "radiances as the variant's");
    }
}

// GAC distances are converted to subsampled pixels, rounding up.
TEST(strayCorr, SubsampledFlagDistanceConversion)
{
    Scan in = dark_scan(120, 2);
    set_run(in, 50, 52, 10.4f);
    struct Case {
        int dist;
        int reach;  // flagged pixels 50 - reach .. 52 + reach; -1 none
    };
    // Dividing by 4 and rounding up turns 4 into 1, 5 into 2 and 9 into 3. The value 40 becomes
    // 10, yet the reach stays at 3 because the codes around this run go no farther out. At 0 just
    // the run itself is flagged, and -4 becomes -1, which is below the run's code 0.
    const Case cases[] = {{-5, -1}, {-4, -1}, {0, 0}, {1, 1}, {3, 1}, {4, 1},
                          {5, 2},   {8, 2},   {9, 3}, {12, 3}, {40, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE("flag_dist " + std::to_string(c.dist));
        int initial = 1;
        const DriverResult r = drive(&initial, 1, in, 21, "GAC", &c.dist);
        ASSERT_EQ(r.rc, 1);
        for (int p = 0; p < in.npix; ++p) {
            // The test for a negative reach is needed: with -1 the two bounds would both become 51
            // and wrongly expect that pixel to be flagged.
            const bool want = c.reach >= 0 && p >= 50 - c.reach && p <= 52 + c.reach;
            EXPECT_EQ(r.flags[static_cast<size_t>(p)], want ? 256 : 0) << "pixel " << p;
        }
    }
}

// Neighbour codes -2, -1 and bright 0 are flagged from distance 0 on; a
// negative distance still flags the marks it is not below.
TEST(strayCorr, NeighbourMarksFlaggedByTheRule)
{
    std::vector<Scan> scans;
    for (int k = 0; k < 5; ++k)
        scans.push_back(dark_scan(200, k));
    set_run(scans[2], 100, 102, 10.4f);
    // One row per scan, with the bright run in the third. Its direct neighbours get -1 over the
    // run and -2 at the pixels beside it; scans two away get just the -1. In the run's own scan
    // the codes fall from 14 at pixel 86 to 1 at 99, then rise from 1 at 103 to 12 at 114.
    const std::vector<std::vector<int>> codes = {
        codes_from(200, {{100, 102, -1, 0}}),
        codes_from(200, {{99, 99, -2, 0}, {100, 102, -1, 0}, {103, 103, -2, 0}}),
        codes_from(200, {{86, 99, 14, -1}, {100, 102, 0, 0}, {103, 114, 1, 1}}),
        codes_from(200, {{99, 99, -2, 0}, {100, 102, -1, 0}, {103, 103, -2, 0}}),
        codes_from(200, {{100, 102, -1, 0}}),
    };
    struct Case {
        int dist;
        int flagged[5];  // flagged pixels per scan
    };
    // These counts guard against an error shared by flag_rule and the driver. At -2 just the two
    // -2 pixels of the adjacent scans pass; at -1 the -1 pixels join them. At 2 the middle scan
    // has its 3 bright pixels plus 2 on each side, making 7.
    const Case cases[] = {{-3, {0, 0, 0, 0, 0}},
                          {-2, {0, 2, 0, 2, 0}},
                          {-1, {3, 5, 0, 5, 3}},
                          {0, {3, 5, 3, 5, 3}},
                          {2, {3, 5, 7, 5, 3}}};
    for (const Case &c : cases) {
        SCOPED_TRACE("flag_dist " + std::to_string(c.dist));
        int initial = 1;
        for (int k = 0; k < 9; ++k) {
            // After the fifth scan, dark scans push the remaining ones out of the window. Their
            // own content must not show in the results.
            const Scan in = k < 5 ? scans[static_cast<size_t>(k)] : dark_scan(200, 99);
            // The first four calls return 0 and so must not read the distance, which is why NULL
            // is passed. HRPT is not exactly GAC and therefore runs at full resolution with a lag
            // of 4.
            const DriverResult r = drive(&initial, 5, in, 70 + k, "HRPT", k < 4 ? nullptr : &c.dist);
            if (k < 4) {
                EXPECT_EQ(r.rc, 0);
                continue;
            }
            ASSERT_EQ(r.rc, 1);
            const int s = k - 4;
            EXPECT_EQ(r.line, 70 + s);
            int count = 0;
            for (int p = 0; p < 200; ++p) {
                const int code = codes[static_cast<size_t>(s)][static_cast<size_t>(p)];
                const bool want = flag_rule(code, c.dist);
                count += want;
                EXPECT_EQ(r.flags[static_cast<size_t>(p)], want ? 256 : 0)
                    << "scan " << s + 1 << " pixel " << p << " code " << code;
            }
            EXPECT_EQ(count, c.flagged[s]) << "scan " << s + 1;
        }
    }
}

// A call returning 0 zeroes the flags and touches neither line_out nor
// flag_dist (passed as NULL: reading it would crash).
TEST(strayCorr, CallsReturningZeroOnlyZeroTheFlags)
{
    for (const char *dtype : {"LAC", "GAC"}) {
        SCOPED_TRACE(dtype);
        const int lag = std::string(dtype) == "GAC" ? 2 : 4;
        int initial = 1;
        for (int k = 0; k < lag; ++k) {
            Scan in = dark_scan(48, k);
            set_run(in, 20, 22, 10.4f);
            // The flags arrive filled with the sentinel, so a zero in each word proves that the
            // call wrote it. The bright run makes sure that there is something to flag, had the
            // flags been set too early.
            const DriverResult r = drive(&initial, 8, in, 3 + k, dtype, nullptr);
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.line, kLineSentinel);
            for (short f : r.flags)
                EXPECT_EQ(f, 0);
        }
    }
}

// npix 0: no flag word is touched and the window still advances.  npix 1:
// the word is zeroed on every call and a pixel above the knee is flagged.
TEST(strayCorr, ZeroAndOnePixelScans)
{
    for (const char *dtype : {"LAC", "GAC"}) {
        for (int npix : {0, 1}) {
            SCOPED_TRACE(std::string(dtype) + " npix " + std::to_string(npix));
            const int lag = std::string(dtype) == "GAC" ? 2 : 4;
            const int dist = 3;
            int initial = 1;
            Scan in = dark_scan(npix, 0);
            if (npix == 1)
                set_bright(in, 0, 11.8f);
            for (int k = 0; k < 5 + lag; ++k) {
                // The input is the same on each call, so every returned one-pixel scan has to
                // match it. Bits are compared because a lone pixel is expected to come back with
                // its radiance unchanged.
                const DriverResult r = drive(&initial, 5, in, 40 + k, dtype, &dist);
                EXPECT_EQ(r.rc, k < lag ? 0 : 1) << k;
                EXPECT_EQ(r.line, k < lag ? kLineSentinel : 40 + k - lag) << k;
                // This word lies just past an empty scan and exists because drive allocates at
                // least one. Zeroing it would be a write out of bounds in a caller's buffer.
                if (npix == 0)
                    EXPECT_EQ(r.flags[0], kFlagSentinel) << k;
                else
                    EXPECT_EQ(r.flags[0], k < lag ? 0 : 256) << k;
                if (npix == 1 && k >= lag)
                    expect_same_bits(r.scan, in, "one-pixel scan");
            }
        }
    }
}

// Bad npix or gain index: -1 and nothing changes, neither the buffers nor
// the window; a scene with such calls between its own runs as if they were
// not there.
enum Entry { kLacEntry, kGacEntry, kCorrLac, kCorrGac };

// Gives the four entry points one signature so that a table can drive them. The variants take
// codes and the driver takes flags and dist; the buffers an entry does not use keep their
// sentinels. The final 99 is returned for no valid entry and matches no expected status.
int call_entry(Entry e, int *initial, int nscans, int npix, short gain, float *rad, int *line,
               int *codes, short *flags, const int *dist, const Knees &kn)
{
    switch (e) {
    case kLacEntry:
        return stray_light_lac(initial, nscans, npix, 5, gain, kEdgeFrac, kBrightFrac, kn.ptr(),
                               rad, line, codes);
    case kGacEntry:
        return stray_light_gac(initial, nscans, npix, 5, gain, kEdgeFrac, kBrightFrac, kn.ptr(),
                               rad, line, codes);
    case kCorrLac:
        return stray_light_corr(initial, nscans, npix, 5, "LAC", gain, kEdgeFrac, kBrightFrac,
                                kn.ptr(), rad, line, flags, dist);
    case kCorrGac:
        return stray_light_corr(initial, nscans, npix, 5, "GAC", gain, kEdgeFrac, kBrightFrac,
                                kn.ptr(), rad, line, flags, dist);
    }
    return 99;
}

TEST(strayCorr, BadArgumentsReturnMinusOneAndChangeNothing)
{
    struct Case {
        int npix;
        short gain;
    };
    // Eight bands of this width would overflow an int, so the width has to be refused before any
    // size is computed from it.
    const int big = std::numeric_limits<int>::max();
    // The bad widths start one past each limit, 1285 pixels at full resolution and 248 subsampled,
    // and the bad gains lie just outside 0 to 3. The driver must apply the limit of the variant it
    // selects: 1285 is valid for LAC but refused for GAC.
    const std::vector<std::pair<Entry, std::vector<Case>>> table = {
        {kLacEntry, {{-1, 2}, {1286, 2}, {big, 2}, {40, -1}, {40, 4}}},
        {kCorrLac, {{-1, 2}, {1286, 2}, {40, -1}, {40, 4}}},
        {kGacEntry, {{-1, 2}, {249, 2}, {big, 2}, {40, -1}, {40, 4}}},
        {kCorrGac, {{-1, 2}, {249, 2}, {1285, 2}, {40, -1}, {40, 4}}},
    };
    const Knees kn;
    for (const auto &[entry, bad] : table) {
        SCOPED_TRACE("entry " + std::to_string(entry));
        const bool gac = entry == kGacEntry || entry == kCorrGac;
        const int lag = gac ? 2 : 4;
        const int n = 6;
        std::vector<Scan> scans;
        for (int k = 0; k < n; ++k) {
            scans.push_back(dark_scan(40, k));
            set_run(scans.back(), 15 + k, 17 + k, 10.4f);
        }
        const Variant fn = gac ? stray_light_gac : stray_light_lac;
        // The undisturbed run is the reference. Statuses, lines, codes and radiances of the
        // disturbed run must match it call by call.
        const std::vector<CallResult> plain = run_scene(fn, scans, lag);

        // The same scene again, with every bad call before every good one.
        int initial = 1;
        // On the first pass the bad calls come while initial is still 1, so a refused call must
        // neither start the scene nor clear the request to start it. Later passes try the same
        // with the window partly full, full and draining.
        for (int k = 0; k < n + lag; ++k) {
            for (const Case &c : bad) {
                SCOPED_TRACE("npix " + std::to_string(c.npix) + " gain " + std::to_string(c.gain));
                // Buffers as large as a sane call of that width would need,
                // at most one full scan; anything written past them is a fault.
                const size_t width =
                    static_cast<size_t>(c.npix > 0 && c.npix <= 1286 ? c.npix : 1);
                // For a negative or huge width the buffers hold a single pixel, so a call that
                // touched more than that would leave them.
                std::vector<float> rad(kBands * width, 3.5f);
                std::vector<int> codes(width, kCodeSentinel);
                std::vector<short> flags(width, kFlagSentinel);
                int line = kLineSentinel;
                const int dist = 2;
                const int before = initial;
                EXPECT_EQ(call_entry(entry, &initial, n, c.npix, c.gain, rad.data(), &line,
                                     codes.data(), flags.data(), &dist, kn),
                          -1);
                EXPECT_EQ(initial, before);
                EXPECT_EQ(line, kLineSentinel);
                for (float v : rad)
                    EXPECT_EQ(bits(v), bits(3.5f));
                for (int v : codes)
                    EXPECT_EQ(v, kCodeSentinel);
                for (short v : flags)
                    EXPECT_EQ(v, kFlagSentinel);
            }
            // The line numbers follow the same rule as in run_scene, 1000 + 17k, or the comparison
            // with the reference would fail. Once the scans are used up the calls pass no input
            // and just drain the window.
            const Scan *in = k < n ? &scans[static_cast<size_t>(k)] : nullptr;
            const CallResult r = call_variant(fn, &initial, n, in, 40, in ? 1000 + 17 * k : -7);
            const CallResult &want = plain[static_cast<size_t>(k)];
            ASSERT_EQ(r.rc, want.rc) << "call " << k + 1;
            EXPECT_EQ(r.line, want.line);
            if (r.rc == 1) {
                expect_codes(r.codes, want.codes, "codes");
                expect_same_bits(r.scan, want.scan, "radiances");
            }
        }
    }
}

// Before any scene of a variant has started (initial never 1) the call
// returns -2 and changes nothing; a scene started afterwards is normal.
TEST(strayCorr, CallBeforeAnySceneReturnsMinusTwo)
{
    // The window outlives a call and a test, so the -2 needs a process in which neither variant
    // has started a scene. All four entries are therefore tried before the scenes further down
    // start one.
    for (Entry e : {kLacEntry, kGacEntry, kCorrLac, kCorrGac}) {
        SCOPED_TRACE("entry " + std::to_string(e));
        const Knees kn;
        Scan in = dark_scan(30, 1);
        int initial = 0;
        int line = kLineSentinel;
        std::vector<int> codes(30, kCodeSentinel);
        std::vector<short> flags(30, kFlagSentinel);
        const int dist = 1;
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(call_entry(e, &initial, 5, 30, kGain, in.rad.data(), &line, codes.data(),
                                 flags.data(), &dist, kn),
                      -2);
        EXPECT_EQ(initial, 0);
        EXPECT_EQ(line, kLineSentinel);
        expect_same_bits(in, dark_scan(30, 1), "l1b_data");
        for (int v : codes)
            EXPECT_EQ(v, kCodeSentinel);
    }
    // Now a scene of each variant is started with initial = 1, to show that the refused calls left
    // nothing behind that upsets the lag.
    std::vector<Scan> scans;
    for (int k = 0; k < 5; ++k)
        scans.push_back(dark_scan(30, k));
    for (const auto &[fn, lag] : {std::pair<Variant, int>{stray_light_lac, 4},
                                  std::pair<Variant, int>{stray_light_gac, 2}}) {
        const std::vector<CallResult> calls = run_scene(fn, scans, lag);
        for (int k = 0; k < 5 + lag; ++k)
            EXPECT_EQ(calls[static_cast<size_t>(k)].rc, k < lag ? 0 : 1);
    }
}

// Long scenes of both variants, interleaved call by call: every scan comes
// back once, in order, with its own line number; pixels far from every
// bright target in this and the neighbouring scans keep their radiances
// bit for bit and are not flagged; every bright pixel is flagged.
TEST(strayCorr, LongInterleavedScenes)
{
    // One scene in progress. Each stream has its own initial and its own count of returned scans,
    // as the two variants advance independently. Reach is the distance in pixels beyond which a
    // target must leave no trace, and the line0 values are far apart so that a scan from the other
    // stream would show.
    struct Stream {
        const char *dtype;
        int npix, lag, reach, line0;
        std::vector<Scan> scans;
        std::vector<std::vector<int>> bright;  // per scan: bright pixels
        int initial = 1;
        int next_back = 0;
    };
    const int n = 40;
    Stream lac{"LAC", 1285, 4, 16, 7000, {}, {}};
    Stream gac{"GAC", 248, 2, 4, 91000, {}, {}};
    // The fixed seed gives the same scenes on every run, so a failure can be repeated. The shift
    // by 8 drops the low bits, which have short periods in this kind of generator.
    unsigned rng = 12345u;
    auto next = [&rng](unsigned mod) {
        rng = rng * 1103515245u + 12345u;
        return static_cast<int>((rng >> 8) % mod);
    };
    for (Stream *st : {&lac, &gac}) {
        for (int k = 0; k < n; ++k) {
            Scan s = dark_scan(st->npix, k);
            std::vector<int> br;
            const int targets = next(3);
            for (int t = 0; t < targets; ++t) {
                const int len = 1 + next(4);
                // Keeps each run at least 5 pixels from the start and ends it at npix - 7 at the
                // latest. Two targets may overlap, which does no harm: the list of bright pixels
                // may then hold duplicates, but it is used just for marking and checking.
                const int at = 5 + next(static_cast<unsigned>(st->npix - 10 - len));
                set_run(s, at, at + len - 1, next(2) ? 10.4f : 12.2f);
                for (int p = at; p < at + len; ++p)
                    br.push_back(p);
            }
            st->scans.push_back(std::move(s));
            st->bright.push_back(std::move(br));
        }
    }
    const int dist = 2;
    for (int k = 0; k < n + 4; ++k) {
        for (Stream *st : {&lac, &gac}) {
            // The outer loop is long enough for the lag of 4. The GAC scene is complete two calls
            // earlier and must not be called past its end here.
            if (k >= n + st->lag)
                continue;
            SCOPED_TRACE(std::string(st->dtype) + " call " + std::to_string(k + 1));
            const Scan in = k < n ? st->scans[static_cast<size_t>(k)] : dark_scan(st->npix, 555);
            const DriverResult r = drive(&st->initial, n, in, st->line0 + 3 * k, st->dtype, &dist);
            if (k < st->lag) {
                EXPECT_EQ(r.rc, 0);
                continue;
            }
            ASSERT_EQ(r.rc, 1);
            const int s = st->next_back++;
            ASSERT_EQ(s, k - st->lag);
            EXPECT_EQ(r.line, st->line0 + 3 * s);

            // Two neighbours on each side for the lag of 4, one for the lag of 2. Targets in those
            // scans count as near, since they too can mark or correct this scan.
            const int span = st->lag / 2;  // neighbours that receive marks
            std::vector<bool> near(static_cast<size_t>(st->npix), false);
            for (int o = -span; o <= span; ++o) {
                const int t = s + o;
                if (t < 0 || t >= n)
                    continue;
                for (int p : st->bright[static_cast<size_t>(t)])
                    for (int q = p - st->reach; q <= p + st->reach; ++q)
                        if (q >= 0 && q < st->npix)
                            near[static_cast<size_t>(q)] = true;
            }
            const Scan &orig = st->scans[static_cast<size_t>(s)];
            int far_checked = 0;
            for (int p = 0; p < st->npix; ++p) {
                if (near[static_cast<size_t>(p)])
                    continue;
                ++far_checked;
                EXPECT_EQ(r.flags[static_cast<size_t>(p)], 0) << "pixel " << p;
                for (int b = 0; b < kBands; ++b)
                    ASSERT_EQ(bits(r.scan.at(b, p)), bits(orig.at(b, p)))
                        << "band " << b << " pixel " << p;
            }
            // Keeps the check from passing on too few pixels. For LAC at most 5 scans with 2
            // targets of 4 + 2 * 16 pixels are near, 360 in all, which leaves 925 of 1285 against
            // the 642 required.
            EXPECT_GT(far_checked, st->npix / 2);
            for (int p : st->bright[static_cast<size_t>(s)])
                EXPECT_EQ(r.flags[static_cast<size_t>(p)], 256) << "bright pixel " << p;
        }
    }
    EXPECT_EQ(lac.next_back, n);
    EXPECT_EQ(gac.next_back, n);
}

// NaN and infinite radiances or fractions, and a negative edge fraction
// (which lets a pair be rising and falling at once), keep every access in
// bounds and the window in step.
TEST(strayCorr, OddValuesKeepTheWindowInStep)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *name;
        float edge_frac, bright_frac;
        bool poison;
    };
    const Case cases[] = {{"NaN radiances", kEdgeFrac, kBrightFrac, true},
                          {"NaN edge fraction", nan, kBrightFrac, false},
                          {"NaN bright fraction", kEdgeFrac, nan, false},
                          {"negative edge fraction", -0.6f, 0.2f, false},
                          {"zero edge fraction, infinite radiances", 0.0f, kBrightFrac, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[fn, lag, npix] : {std::tuple<Variant, int, int>{stray_light_lac, 4, 1285},
                                            std::tuple<Variant, int, int>{stray_light_gac, 2, 248}}) {
            std::vector<Scan> scans;
            for (int k = 0; k < 6; ++k) {
                Scan s = dark_scan(npix, k);
                // Runs of 1 to 4 pixels start every 9 pixels, with levels from 9.0 to 12.0. The
                // bound p + 3 < npix keeps the longest run inside the scan.
                for (int p = 3; p + 3 < npix; p += 9)
                    set_run(s, p, p + (p % 4), 9.0f + 0.5f * static_cast<float>(p % 7));
                // Poisons every fifth pixel of the last band, starting one pixel later in each
                // scan so that the columns differ. The case with a zero edge fraction gets
                // infinities of alternating sign; the other poisoned case gets NaN.
                if (c.poison)
                    for (int p = k; p < npix; p += 5)
                        s.at(7, p) = c.edge_frac == 0.0f ? (p % 2 ? inf : -inf) : nan;
                scans.push_back(std::move(s));
            }
            const std::vector<CallResult> calls = run_scene(fn, scans, lag, c.edge_frac, c.bright_frac);
            ASSERT_EQ(static_cast<int>(calls.size()), 6 + lag);
            for (int k = 0; k < 6 + lag; ++k) {
                const CallResult &r = calls[static_cast<size_t>(k)];
                ASSERT_EQ(r.rc, k < lag ? 0 : 1);
                if (k >= lag) {
                    EXPECT_EQ(r.line, 1000 + 17 * (k - lag));
                    // Radiances have no defined expectation here, so the checks cover the order of
                    // the returned scans and the lower limit of the codes.
                    for (int v : r.codes)
                        ASSERT_GE(v, -10);
                }
            }
        }
    }
}

}  // namespace

namespace {

// Calls past the end of the sequence are outside the contract; they must
// still stay inside the window and hand back only scans of this scene.
TEST(strayCorr, CallsPastTheEndStayInsideTheWindow)
{
    for (const auto &[dtype, lag] :
         {std::pair<const char *, int>{"LAC", 4}, std::pair<const char *, int>{"GAC", 2}}) {
        SCOPED_TRACE(dtype);
        const int n = 6;
        const int dist = 1;
        int initial = 1;
        // The scene is complete after n + lag calls, and nine more follow. Each brings a new line
        // number, so a scan taken in after the end can be recognised.
        for (int k = 0; k < n + lag + 9; ++k) {
            Scan in = dark_scan(60, k);
            set_run(in, 30, 31, 10.4f);
            const DriverResult r = drive(&initial, n, in, 300 + k, dtype, &dist);
            if (k < lag) {
                EXPECT_EQ(r.rc, 0);
                continue;
            }
            // The extra calls are expected to return 1 as well, so each of them also has its line
            // checked.
            ASSERT_EQ(r.rc, 1) << "call " << k + 1;
            EXPECT_GE(r.line, 300) << "call " << k + 1;
            // The scene's own lines are 300 to 305. A line of 306 or above would mean that a scan
            // passed in after the sixth was handed back.
            EXPECT_LT(r.line, 300 + n) << "call " << k + 1;
        }
    }
}

}  // namespace
