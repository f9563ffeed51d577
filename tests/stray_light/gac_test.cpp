// Subsampled stray-light variant: window bookkeeping, codes and the
// in-sweep corrections.
#include "stray_test_support.h"

using namespace stray_test;

namespace {

// In a scene of three or more scans, scan k comes back on call k + 2, so n scans take n + 2 calls.
// Scenes of one or two scans have no such delay.
constexpr int kLag = 2;

// Run at 50..52 in the middle scan of five: -1 marks reach only the scans
// just before and after, and only pixels 2 and 3 away are corrected.
TEST(strayGac, RunAt50CodesMarksAndCorrections)
{
    const int npix = 248;
    std::vector<Scan> scans;
    for (int k = 0; k < 5; ++k)
        scans.push_back(dark_scan(npix, 4 + k));
    set_bright(scans[2], 50, 10.4f);
    set_bright(scans[2], 51, 11.9f);  // saturated
    set_bright(scans[2], 52, 10.6f);

    const std::vector<CallResult> calls = run_scene(stray_light_gac, scans, kLag);
    ASSERT_EQ(calls.size(), 7u);

    const std::vector<int> dark = codes_from(npix, {});
    const std::vector<int> marked = codes_from(npix, {{50, 52, -1, 0}});
    // A segment is first pixel, last pixel, first code and step per pixel, so 47..49 get 3, 2, 1
    // and 53..55 get 1, 2, 3: the distance to the nearer end of the run. Pixels outside the
    // segments expect -10, the code of a dark scan.
    const std::vector<int> run = codes_from(npix, {{47, 49, 3, -1}, {50, 52, 0, 0}, {53, 55, 1, 1}});
    const std::vector<const std::vector<int> *> want = {&dark, &marked, &run, &marked, &dark};
    // A fix names the pixel, the run end it is corrected from, the side and the distance: 48 is 50
    // - 2 and 47 is 50 - 3. Pixels 49 and 53, at distance 1, carry codes but get no fix.
    const Scan corrected = gac_oracle(scans[2], {{48, 50, kLeft, 2},
                                                 {47, 50, kLeft, 3},
                                                 {54, 52, kRight, 2},
                                                 {55, 52, kRight, 3}});
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE("scan " + std::to_string(k + 1));
        const CallResult &r = calls[static_cast<size_t>(k + kLag)];
        ASSERT_EQ(r.rc, 1);
        EXPECT_EQ(r.line, 1000 + 17 * k);
        expect_codes(r.codes, *want[static_cast<size_t>(k)], "codes");
        // Marks alone must leave radiances untouched, so the scans beside the middle one are
        // compared bit for bit with their inputs.
        expect_same_bits(r.scan, k == 2 ? corrected : scans[static_cast<size_t>(k)], "radiances");
    }
    // Bands with non-zero fractions really moved; 49 and 53 did not.
    const Scan &got = calls[4].scan;
    for (int b = 0; b < kBands; ++b) {
        EXPECT_NE(bits(got.at(b, 48)), bits(scans[2].at(b, 48))) << b;
        EXPECT_NE(bits(got.at(b, 54)), bits(scans[2].at(b, 54))) << b;
        EXPECT_EQ(bits(got.at(b, 49)), bits(scans[2].at(b, 49))) << b;
        EXPECT_EQ(bits(got.at(b, 53)), bits(scans[2].at(b, 53))) << b;
        // The fraction table starts at distance 2, so index 1 is distance 3. Pixel 47 must change
        // in exactly those bands whose fraction is non-zero, hence the comparison of two booleans.
        EXPECT_EQ(bits(got.at(b, 47)) != bits(scans[2].at(b, 47)), kGacFrac[kLeft][1][b] != 0.0f)
            << b;
    }
}

// Runs in two neighbouring scans: -1 marks inside the later run's reach are
// neither recoded nor corrected.
TEST(strayGac, MarksFromNeighbourRunsAreKept)
{
    const int npix = 90;
    std::vector<Scan> scans;
    for (int k = 0; k < 5; ++k)
        scans.push_back(dark_scan(npix, 2 * k));
    set_run(scans[1], 50, 52, 10.4f);
    set_run(scans[2], 54, 56, 10.4f);

    const std::vector<CallResult> calls = run_scene(stray_light_gac, scans, kLag);
    ASSERT_EQ(calls.size(), 7u);
    // One row per scan. In the second, the right side of 50..52 would give 53..55 the codes 1, 2,
    // 3, but 54 and 55 end as -1 from the next scan's run. In the third, the left side of 54..56
    // would give 51 and 52 the codes 3 and 2, but their -1 marks stay and only 53 gets 1.
    const std::vector<std::vector<Segment>> want = {
        {{50, 52, -1, 0}},
        {{47, 49, 3, -1}, {50, 52, 0, 0}, {53, 53, 1, 0}, {54, 56, -1, 0}},
        {{50, 52, -1, 0}, {53, 53, 1, 0}, {54, 56, 0, 0}, {57, 59, 1, 1}},
        {{54, 56, -1, 0}},
        {},
    };
    // Final codes do not tell the whole story here. The second scan is corrected at 54 and 55
    // although both end as -1, while the third gets no left-side fix because 51 and 52 hold marks
    // and 53 is at distance 1.
    const std::vector<Scan> radiances = {
        scans[0],
        gac_oracle(scans[1], {{48, 50, kLeft, 2}, {47, 50, kLeft, 3}, {54, 52, kRight, 2},
                              {55, 52, kRight, 3}}),
        gac_oracle(scans[2], {{58, 56, kRight, 2}, {59, 56, kRight, 3}}),
        scans[3],
        scans[4],
    };
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE("scan " + std::to_string(k + 1));
        const CallResult &r = calls[static_cast<size_t>(k + kLag)];
        ASSERT_EQ(r.rc, 1);
        expect_codes(r.codes, codes_from(npix, want[static_cast<size_t>(k)]), "codes");
        expect_same_bits(r.scan, radiances[static_cast<size_t>(k)], "radiances");
    }
}

struct GacCase {
    const char *name;
    int npix;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*paint)(Scan &);
    std::vector<Segment> codes;
    // Order matters because a pixel corrected early can be the source of a later fix, which must
    // then read the corrected value.
    std::vector<GacFix> fixes;  // in the order the sweep makes them
    // Cases that leave this out run with the usual edge fraction.
    float edge_frac = kEdgeFrac;
};

// In the first case pixel 11 lies 1 right of pixel 10 and 1 left of 12, giving 1 + 1000 * 1 =
// 1001. In the last case the run ending at 11 finds 12 and 13 already coded, so only 14 gets a new
// code, 14 - 11 = 3, and a fix from 11.
const GacCase kGacCases[] = {
    // Pixel 12 is first 2 right of the first run (and corrected from 10),
    // then a run of its own; its corrected radiance feeds 14 and 15.
    {"runs at 6..10 and 12 give 1001 and replace 3 by 1", 40,
     [](Scan &s) {
         set_run(s, 6, 10, 10.4f);
         // Pixel 13 is first coded 13 - 10 = 3 and corrected from 10, then recoded 13 - 12 = 1.
         // The earlier correction stays in its radiance.
         set_bright(s, 12, 10.2f);
     },
     {{3, 5, 3, -1}, {6, 10, 0, 0}, {11, 11, 1001, 0}, {12, 12, 0, 0}, {13, 15, 1, 1}},
     {{4, 6, kLeft, 2},
      {3, 6, kLeft, 3},
      {12, 10, kRight, 2},
      {13, 10, kRight, 3},
      {14, 12, kRight, 2},
      {15, 12, kRight, 3}}},
    {"falling edge before any run: run from pixel 0", 60,
     [](Scan &s) {
         // Values cycle through 9.70 to 9.73, so the plateau has no large step and the drop after
         // pixel 39 is the edge that closes the run.
         for (int p = 0; p <= 39; ++p)
             s.at(7, p) = 9.7f + 0.01f * static_cast<float>(p % 4);
     },
     {{0, 39, 0, 0}, {40, 42, 1, 1}},
     {{41, 39, kRight, 2}, {42, 39, kRight, 3}}},
    {"left side clipped at pixel 0", 30, [](Scan &s) { set_run(s, 2, 4, 10.4f); },
     {{0, 1, 2, -1}, {2, 4, 0, 0}, {5, 7, 1, 1}},
     {{0, 2, kLeft, 2}, {6, 4, kRight, 2}, {7, 4, kRight, 3}}},
    {"run reaching the last pixel gets no right side", 20,
     [](Scan &s) { set_run(s, 17, 19, 10.4f); },
     {{14, 16, 3, -1}, {17, 19, 0, 0}},
     {{15, 17, kLeft, 2}, {14, 17, kLeft, 3}}},
    {"one pixel above the knee", 1, [](Scan &s) { set_bright(s, 0, 11.7f); }, {{0, 0, 0, 0}}, {}},
    // A negative edge fraction makes every small step between bright pixels
    // both rising and falling: after the first run, each pair inside the
    // plateau closes a falling-edge run that starts at pixel 9 (below B),
    // and its right side keeps, uncorrected, the distances already there.
    {"negative edge fraction: falling-edge runs keep earlier distances", 40,
     [](Scan &s) { set_run(s, 10, 20, 10.4f); },
     {{7, 8, 3, -1}, {9, 19, 0, 0}, {20, 22, 3, 0}},
     {{8, 10, kLeft, 2},
      {7, 10, kLeft, 3},
      {12, 10, kRight, 2},
      {13, 10, kRight, 3},
      {14, 11, kRight, 3},
      {15, 12, kRight, 3},
      {16, 13, kRight, 3},
      {17, 14, kRight, 3},
      {18, 15, kRight, 3},
      {19, 16, kRight, 3},
      {20, 17, kRight, 3},
      {21, 18, kRight, 3},
      {22, 19, kRight, 3}},
     -0.5f},
};

TEST(strayGac, SweepCodesAndCorrectionsOnSingleScans)
{
    for (const GacCase &c : kGacCases) {
        SCOPED_TRACE(c.name);
        Scan in = dark_scan(c.npix, 9);
        c.paint(in);
        // A scene of one scan returns its result on the same call and must leave this flag at 1.
        int initial = 1;
        const CallResult r =
            call_variant(stray_light_gac, &initial, 1, &in, c.npix, 311, c.edge_frac);
        ASSERT_EQ(r.rc, 1);
        EXPECT_EQ(initial, 1);
        EXPECT_EQ(r.line, 311);
        expect_codes(r.codes, codes_from(c.npix, c.codes), "codes");
        // The expected radiances are built from the painted input after the call, so the input
        // must still hold its original values.
        expect_same_bits(r.scan, gac_oracle(in, c.fixes), "radiances");
    }
}

TEST(strayGac, WindowSequence)
{
    // Three is the shortest scene that goes through the window; with it, calls 1 and 2 return
    // nothing and calls 3 to 5 return the scans in order.
    for (int n : {3, 4, 7}) {
        SCOPED_TRACE("nscans " + std::to_string(n));
        std::vector<Scan> scans;
        for (int k = 0; k < n; ++k)
            scans.push_back(dark_scan(19, k));
        const std::vector<CallResult> calls = run_scene(stray_light_gac, scans, kLag);
        ASSERT_EQ(static_cast<int>(calls.size()), n + kLag);
        for (int k = 0; k < n + kLag; ++k) {
            SCOPED_TRACE("call " + std::to_string(k + 1));
            const CallResult &r = calls[static_cast<size_t>(k)];
            // While the window fills, the outputs must stay untouched, which the sentinels placed
            // in them reveal.
            if (k < kLag) {
                EXPECT_EQ(r.rc, 0);
                EXPECT_EQ(r.line, kLineSentinel);
                EXPECT_EQ(r.codes[0], kCodeSentinel);
                continue;
            }
            ASSERT_EQ(r.rc, 1);
            // Line numbers differ by 17 from scan to scan, so a scan returned out of order or with
            // another's number shows up; the third scan expects 1034.
            EXPECT_EQ(r.line, 1000 + 17 * (k - kLag));
            expect_same_bits(r.scan, scans[static_cast<size_t>(k - kLag)], "scan");
            expect_codes(r.codes, std::vector<int>(19, -10), "codes");
        }
    }
}

TEST(strayGac, ShortScenesHandEachScanStraightBack)
{
    for (int n : {1, 2}) {
        SCOPED_TRACE("nscans " + std::to_string(n));
        std::vector<Scan> scans;
        for (int k = 0; k < n; ++k) {
            scans.push_back(dark_scan(30, k));
            // The runs sit at different pixels, 10..11 and 16..17, so a mark leaking from one scan
            // into the other would break the expected codes.
            set_run(scans.back(), 10 + 6 * k, 11 + 6 * k, 10.4f);
        }
        const std::vector<CallResult> calls = run_scene(stray_light_gac, scans, kLag);
        ASSERT_EQ(static_cast<int>(calls.size()), n);
        for (int k = 0; k < n; ++k) {
            const CallResult &r = calls[static_cast<size_t>(k)];
            ASSERT_EQ(r.rc, 1);
            EXPECT_EQ(r.line, 1000 + 17 * k);
            // For the second scan a is 16: pixels 13..15 expect 3, 2, 1, the run 16..17 expects 0
            // and pixels 18..20 expect 1, 2, 3.
            const int a = 10 + 6 * k;
            expect_codes(r.codes,
                         codes_from(30, {{a - 3, a - 1, 3, -1}, {a, a + 1, 0, 0},
                                         {a + 2, a + 4, 1, 1}}),
                         "codes");
        }
    }
}

TEST(strayGac, ZeroPixelsStillAdvancesTheWindow)
{
    std::vector<Scan> scans(3);
    const std::vector<CallResult> calls = run_scene(stray_light_gac, scans, kLag);
    ASSERT_EQ(calls.size(), 5u);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(calls[static_cast<size_t>(k)].rc, k < kLag ? 0 : 1) << k;
        EXPECT_EQ(calls[static_cast<size_t>(k)].line, k < kLag ? kLineSentinel : 1000 + 17 * (k - kLag));
    }
}

}  // namespace
