// Full-resolution stray-light variant: window bookkeeping, edge sweep codes,
// neighbour marks and the kernel correction.
#include "stray_test_support.h"

using namespace stray_test;

namespace {

constexpr int kLag = 4;

// Run at 100..102 in the middle scan of five, with 101 saturated (above the
// knee) and 100, 102 only above the bright level.
TEST(strayLac, RunAt100CodesNeighbourMarksAndKernel)
{
    const int npix = 1285;
    std::vector<Scan> scans;
    for (int k = 0; k < 5; ++k)
        scans.push_back(dark_scan(npix, k));
    set_bright(scans[2], 100, 10.4f);
    set_bright(scans[2], 101, 12.05f);
    set_bright(scans[2], 102, 10.51f);

    const std::vector<CallResult> calls = run_scene(stray_light_lac, scans, kLag);
    ASSERT_EQ(calls.size(), 9u);

    const std::vector<std::vector<int>> want = {
        codes_from(npix, {{100, 102, -1, 0}}),
        codes_from(npix, {{99, 99, -2, 0}, {100, 102, -1, 0}, {103, 103, -2, 0}}),
        codes_from(npix, {{86, 99, 14, -1}, {100, 102, 0, 0}, {103, 114, 1, 1}}),
        codes_from(npix, {{99, 99, -2, 0}, {100, 102, -1, 0}, {103, 103, -2, 0}}),
        codes_from(npix, {{100, 102, -1, 0}}),
    };
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE("scan " + std::to_string(k + 1));
        const CallResult &r = calls[static_cast<size_t>(k + kLag)];
        ASSERT_EQ(r.rc, 1);
        EXPECT_EQ(r.line, 1000 + 17 * k);
        expect_codes(r.codes, want[static_cast<size_t>(k)], "codes");
        // Only the middle scan has positive codes; the others come back as
        // they went in.
        expect_same_bits(r.scan, kernel_oracle(scans[static_cast<size_t>(k)], r.codes),
                         "radiances");
    }
    // The kernel moved radiance at both sides of the run in every band.
    for (int b = 0; b < kBands; ++b) {
        EXPECT_NE(bits(calls[6].scan.at(b, 99)), bits(scans[2].at(b, 99))) << b;
        EXPECT_NE(bits(calls[6].scan.at(b, 103)), bits(scans[2].at(b, 103))) << b;
        EXPECT_EQ(bits(calls[6].scan.at(b, 85)), bits(scans[2].at(b, 85))) << b;
        EXPECT_EQ(bits(calls[6].scan.at(b, 115)), bits(scans[2].at(b, 115))) << b;
    }
}

// Runs in two neighbouring scans: marks left by one scan's run survive the
// other's sweep, positive codes of a corrected neighbour turn into marks,
// and pixel 0 never gets -2.
TEST(strayLac, MarksFromNeighbourRunsAreKept)
{
    const int npix = 160;
    std::vector<Scan> scans;
    for (int k = 0; k < 5; ++k)
        scans.push_back(dark_scan(npix, 11 + k));
    set_run(scans[1], 1, 3, 10.4f);
    set_run(scans[1], 100, 102, 10.4f);
    set_run(scans[2], 106, 108, 10.4f);

    const std::vector<CallResult> calls = run_scene(stray_light_lac, scans, kLag);
    ASSERT_EQ(calls.size(), 9u);
    const std::vector<std::vector<Segment>> want = {
        {{1, 3, -1, 0}, {4, 4, -2, 0}, {99, 99, -2, 0}, {100, 102, -1, 0}, {103, 103, -2, 0},
         {106, 108, -1, 0}},
        {{0, 0, 1, 0}, {1, 3, 0, 0}, {4, 15, 1, 1}, {86, 99, 14, -1}, {100, 102, 0, 0},
         {103, 104, 1, 1}, {105, 105, -2, 0}, {106, 108, -1, 0}, {109, 109, -2, 0},
         {110, 114, 8, 1}},
        {{1, 3, -1, 0}, {4, 4, -2, 0}, {92, 98, 14, -1}, {99, 99, -2, 0}, {100, 102, -1, 0},
         {103, 103, -2, 0}, {104, 105, 2, -1}, {106, 108, 0, 0}, {109, 120, 1, 1}},
        {{1, 3, -1, 0}, {100, 102, -1, 0}, {105, 105, -2, 0}, {106, 108, -1, 0},
         {109, 109, -2, 0}},
        {{106, 108, -1, 0}},
    };
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE("scan " + std::to_string(k + 1));
        const CallResult &r = calls[static_cast<size_t>(k + kLag)];
        ASSERT_EQ(r.rc, 1);
        expect_codes(r.codes, codes_from(npix, want[static_cast<size_t>(k)]), "codes");
    }
    // Scan 3 keeps its codes after its correction, so they show where the
    // kernel acted; marked pixels 99..103 were left alone.
    expect_same_bits(calls[6].scan, kernel_oracle(scans[2], calls[6].codes), "scan 3");
}

// One scan on its own (a short scene), band-8 profile built by the case.
struct SweepCase {
    const char *name;
    int npix;
    void (*paint)(Scan &);
    std::vector<Segment> codes;
    float edge_frac = kEdgeFrac;
    float bright_frac = kBrightFrac;
};

void ramp(Scan &s, int first, int last, float from, float step)
{
    for (int p = first; p <= last; ++p)
        s.at(7, p) = from + step * static_cast<float>(p - first);
}

const SweepCase kSweepCases[] = {
    {"two runs ten apart give 6005 between them", 300,
     [](Scan &s) {
         set_run(s, 196, 200, 10.4f);
         set_run(s, 211, 213, 10.7f);
     },
     {{182, 195, 14, -1},
      {196, 200, 0, 0},
      {201, 210, 10001, -999},  // (q - 200) + 1000 (211 - q); 205 -> 6005
      {211, 213, 0, 0},
      {214, 225, 1, 1}}},
    {"packed pairs 1003 and 14012; right side keeps earlier distances", 300,
     [](Scan &s) {
         set_run(s, 50, 52, 10.4f);
         set_run(s, 56, 58, 10.4f);
         set_run(s, 100, 104, 10.4f);
         set_run(s, 130, 132, 10.4f);
     },
     {{36, 49, 14, -1},
      {50, 52, 0, 0},
      {53, 55, 3001, -999},
      {56, 58, 0, 0},
      {59, 64, 7, 1},  // left by the first run, kept by the second
      {65, 70, 7, 1},
      {86, 99, 14, -1},
      {100, 104, 0, 0},
      {105, 115, 1, 1},
      {116, 116, 14012, 0},
      {117, 129, 13, -1},
      {130, 132, 0, 0},
      {133, 144, 1, 1}}},
    {"falling edge before any run starts at the last pixel below B", 260,
     [](Scan &s) {
         for (int p = 0; p <= 10; ++p)
             s.at(7, p) = 1.2f;
         ramp(s, 11, 44, 1.45f, 0.25f);
         for (int p = 45; p <= 59; ++p)
             s.at(7, p) = 9.95f;
         // A second slow rise and fall: its falling edge opens no run.
         for (int p = 90; p <= 100; ++p)
             s.at(7, p) = 1.2f;
         ramp(s, 101, 134, 1.45f, 0.25f);
         for (int p = 135; p <= 149; ++p)
             s.at(7, p) = 9.95f;
     },
     {{10, 59, 0, 0}, {60, 71, 1, 1}}},
    {"falling edge before any run with no pixel below B starts at 0", 120,
     [](Scan &s) {
         for (int p = 0; p <= 39; ++p)
             s.at(7, p) = 9.7f + 0.01f * static_cast<float>(p % 4);
     },
     {{0, 39, 0, 0}, {40, 51, 1, 1}}},
    {"saturated run at pixel 0 has no left side", 80,
     [](Scan &s) { set_run(s, 0, 4, 12.3f); },
     {{0, 4, 0, 0}, {5, 16, 1, 1}}},
    {"run reaching the last pixel gets no right side", 150,
     [](Scan &s) { set_run(s, 140, 149, 10.4f); },
     {{126, 139, 14, -1}, {140, 149, 0, 0}}},
    {"run ended by a falling edge above B", 150,
     [](Scan &s) {
         set_run(s, 60, 64, 10.4f);
         for (int p = 65; p <= 70; ++p)
             s.at(7, p) = 4.9f;
     },
     {{46, 59, 14, -1}, {60, 64, 0, 0}, {65, 76, 1, 1}}},
    {"bright but not above the bright level: no runs", 200,
     [](Scan &s) {
         for (int p = 40; p <= 90; ++p)
             s.at(7, p) = 8.45f;
     },
     {}},
    {"two pixels, rising edge at the last pair", 2, [](Scan &s) { set_bright(s, 1, 10.4f); },
     {{0, 0, 1, 0}, {1, 1, 0, 0}}},
    // 1.3625f lies just below the low level, the float product 1.25f * 1.09f
    // (1.3625001); with edge_frac 1 the step down to it is no falling edge,
    // so only the low level ends the run there.
    {"run ended by the low level at 1.3625f", 100,
     [](Scan &s) {
         set_run(s, 60, 62, 10.4f);
         s.at(7, 63) = 1.3625f;
     },
     {{46, 59, 14, -1}, {60, 62, 0, 0}, {63, 74, 1, 1}}, 1.0f},
    // With edge_frac 1 the threshold of a step up is L(p) - 1.09, so a step
    // up from 1.2 is no rising edge; the step down after the run is a
    // falling edge, whose run reaches back to 59.
    {"threshold taken from the bright side of the step", 100,
     [](Scan &s) {
         s.at(7, 59) = 1.2f;
         set_run(s, 60, 62, 10.4f);
     },
     {{59, 62, 0, 0}, {63, 74, 1, 1}}, 1.0f},
    {"saturated run at pixel 0 ended by the low level alone", 60,
     [](Scan &s) {
         set_run(s, 0, 4, 12.3f);
         s.at(7, 5) = 1.3f;
     },
     {{0, 4, 0, 0}, {5, 16, 1, 1}}, 1.0f},
    // Bright level 0.1 o = 1.162 lies below B, so the pixel before a
    // falling edge can itself be below B and is then the whole run.
    {"falling-edge run ending below B is that pixel alone", 80,
     [](Scan &s) {
         for (int p = 0; p <= 29; ++p)
             s.at(7, p) = 1.3f;
     },
     {{29, 29, 0, 0}, {30, 41, 1, 1}}, kEdgeFrac, 0.1f},
    {"one pixel above the knee", 1, [](Scan &s) { set_bright(s, 0, 11.625f); }, {{0, 0, 0, 0}}},
    {"one pixel at the knee", 1, [](Scan &s) { set_bright(s, 0, kKnee); }, {}},
};

TEST(strayLac, SweepCodesAndKernelOnSingleScans)
{
    for (const SweepCase &c : kSweepCases) {
        SCOPED_TRACE(c.name);
        Scan in = dark_scan(c.npix, 3);
        c.paint(in);
        int initial = 1;
        const CallResult r =
            call_variant(stray_light_lac, &initial, 1, &in, c.npix, 58, c.edge_frac, c.bright_frac);
        ASSERT_EQ(r.rc, 1);
        EXPECT_EQ(initial, 1);
        EXPECT_EQ(r.line, 58);
        expect_codes(r.codes, codes_from(c.npix, c.codes), "codes");
        expect_same_bits(r.scan, kernel_oracle(in, r.codes), "radiances");
    }
}

// Dark scans: every scan comes back once, in order, unchanged, on call k + 4.
TEST(strayLac, WindowSequence)
{
    for (int n : {5, 6, 11}) {
        SCOPED_TRACE("nscans " + std::to_string(n));
        std::vector<Scan> scans;
        for (int k = 0; k < n; ++k)
            scans.push_back(dark_scan(37, k));
        const std::vector<CallResult> calls = run_scene(stray_light_lac, scans, kLag);
        ASSERT_EQ(static_cast<int>(calls.size()), n + kLag);
        for (int k = 0; k < n + kLag; ++k) {
            SCOPED_TRACE("call " + std::to_string(k + 1));
            const CallResult &r = calls[static_cast<size_t>(k)];
            if (k < kLag) {
                EXPECT_EQ(r.rc, 0);
                EXPECT_EQ(r.line, kLineSentinel);
                EXPECT_EQ(r.codes[0], kCodeSentinel);
                continue;
            }
            ASSERT_EQ(r.rc, 1);
            EXPECT_EQ(r.line, 1000 + 17 * (k - kLag));
            expect_same_bits(r.scan, scans[static_cast<size_t>(k - kLag)], "scan");
            expect_codes(r.codes, std::vector<int>(37, -10), "codes");
        }
    }
}

// Short scenes are corrected scan by scan with no neighbours: a run in one
// scan marks nothing in the others.
TEST(strayLac, ShortScenesHandEachScanStraightBack)
{
    for (int n : {1, 2, 3, 4}) {
        SCOPED_TRACE("nscans " + std::to_string(n));
        std::vector<Scan> scans;
        for (int k = 0; k < n; ++k) {
            scans.push_back(dark_scan(64, k));
            set_run(scans.back(), 20 + 5 * k, 22 + 5 * k, 10.4f);
        }
        const std::vector<CallResult> calls = run_scene(stray_light_lac, scans, kLag);
        ASSERT_EQ(static_cast<int>(calls.size()), n);
        for (int k = 0; k < n; ++k) {
            const CallResult &r = calls[static_cast<size_t>(k)];
            ASSERT_EQ(r.rc, 1);
            EXPECT_EQ(r.line, 1000 + 17 * k);
            const int a = 20 + 5 * k;
            expect_codes(r.codes,
                         codes_from(64, {{a - 14, a - 1, 14, -1}, {a, a + 2, 0, 0},
                                         {a + 3, a + 14, 1, 1}}),
                         "codes");
            expect_same_bits(r.scan, kernel_oracle(scans[static_cast<size_t>(k)], r.codes),
                             "radiances");
        }
    }
}

TEST(strayLac, ZeroPixelsStillAdvancesTheWindow)
{
    std::vector<Scan> scans(5);
    const std::vector<CallResult> calls = run_scene(stray_light_lac, scans, kLag);
    ASSERT_EQ(calls.size(), 9u);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(calls[static_cast<size_t>(k)].rc, k < kLag ? 0 : 1) << k;
        EXPECT_EQ(calls[static_cast<size_t>(k)].line, k < kLag ? kLineSentinel : 1000 + 17 * (k - kLag));
        EXPECT_EQ(calls[static_cast<size_t>(k)].codes[0], kCodeSentinel) << k;
    }
}

// A new scene may start while one is still in progress; the new one is
// windowed from scratch.
TEST(strayLac, NewSceneRestartsTheWindow)
{
    std::vector<Scan> first;
    for (int k = 0; k < 7; ++k)
        first.push_back(dark_scan(40, k));
    int initial = 1;
    for (int k = 0; k < 6; ++k)
        call_variant(stray_light_lac, &initial, 7, &first[static_cast<size_t>(k)], 40, k);

    std::vector<Scan> second;
    for (int k = 0; k < 5; ++k) {
        second.push_back(dark_scan(40, 20 + k));
        set_run(second.back(), 10 + k, 12 + k, 10.4f);
    }
    const std::vector<CallResult> calls = run_scene(stray_light_lac, second, kLag);
    for (int k = 0; k < 9; ++k) {
        SCOPED_TRACE("call " + std::to_string(k + 1));
        const CallResult &r = calls[static_cast<size_t>(k)];
        ASSERT_EQ(r.rc, k < kLag ? 0 : 1);
        if (k < kLag)
            continue;
        EXPECT_EQ(r.line, 1000 + 17 * (k - kLag));
        EXPECT_EQ(r.codes[static_cast<size_t>(10 + k - kLag)], 0);
    }
}

}  // namespace
