// stray_light_corr on a full-resolution scene, per scan in steady state.
#include "bench_cases.h"
#include "bench_common.h"

#include "quorvane.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace quorvane::bench {
namespace {

// The scene is a ring: scan number line uses entry line % 48, so a run of any length needs only 48
// scans in memory.
constexpr int kSceneScans = 48;  // distinct scans, handed in round robin
constexpr int kScanFloats = kBands * kFullPix;

// Band-8 knee radiance the scene is set against, and the call's fractions.
constexpr float kKneeRad8 = 10.0f;
constexpr float kEdgeFrac = 0.25f;
constexpr float kBrightFrac = 0.5f;
constexpr int kFlagDist = 5;

// The two shares describe the generated scene and are reported as counters beside the timings.
struct Scene {
    std::vector<float> scans;  // kSceneScans x [8][1285]
    double bright_runs_per_scan = 0.0;
    double bright_pixel_share = 0.0;
};

// Ocean with cumulus: elliptical cloud cells spread over several scans, most
// of them above band 8's knee, with a sun-glint speck now and then.  About
// three bright runs and 4 % bright pixels a scan.
Scene make_scene()
{
    static const float ocean[kBands] = {9.8f, 8.1f, 6.7f, 5.3f, 4.4f, 2.1f, 1.45f, 1.12f};
    // centre and half_width are in pixels, scan0 and half_height in scans; peak is the radiance
    // before the band factor.
    struct Cell {
        double centre, half_width, scan0, half_height, peak;
    };
    Rng rng(0x57a7);
    std::vector<Cell> cells;
    for (int k = 0; k < 16; ++k)
        cells.push_back({rng.uniform(20, 1265), rng.uniform(4, 32), rng.uniform(0, kSceneScans),
                         rng.uniform(2, 9), rng.uniform(8.5, 19.0)});
    Scene sc;
    sc.scans.resize(static_cast<size_t>(kSceneScans) * kScanFloats);
    long bright = 0, runs = 0;
    for (int s = 0; s < kSceneScans; ++s) {
        float *scan = &sc.scans[static_cast<size_t>(s) * kScanFloats];
        std::vector<float> cloud(kFullPix, 0.0f);
        for (const Cell &c : cells) {
            double ds = std::fabs(s - c.scan0);
            // Takes the shorter way round the ring, so a cell continues from scan 47 into scan 0:
            // for s = 47 and scan0 = 1 the distance is 48 - 46 = 2.
            ds = std::fmin(ds, kSceneScans - ds);  // the ring wraps
            // Also keeps the argument of the square root below positive.
            if (ds >= c.half_height) continue;
            // Width of the ellipse at this scan: a half width of 20 and a half height of 5 give 20
            // * sqrt(1 - 0.36) = 16 pixels at a distance of 3 scans. Where cells overlap, the
            // later one's peak stands.
            const double hw = c.half_width * std::sqrt(1.0 - (ds / c.half_height) * (ds / c.half_height));
            for (int j = static_cast<int>(c.centre - hw); j <= static_cast<int>(c.centre + hw); ++j)
                if (j >= 0 && j < kFullPix) cloud[j] = static_cast<float>(c.peak);
        }
        if (rng.below(3) == 0) {  // glint speck, 1..3 pixels
            // The start is at most 1281 and the offset at most 2, so the speck ends at pixel 1283
            // or before.
            const int j = rng.below(kFullPix - 3);
            for (int q = 0; q < 1 + rng.below(3); ++q) cloud[j + q] = 14.0f;
        }
        for (int j = 0; j < kFullPix; ++j) {
            // cloud doubles as the mask: 0 means ocean. Bright here means covered by a cell or a
            // speck, not above the knee.
            const bool is_bright = cloud[j] > 0.0f;
            if (is_bright) {
                ++bright;
                // A run is counted at its first pixel, where the left neighbour is ocean or there
                // is none, so touching cells count as one.
                if (j == 0 || cloud[j - 1] == 0.0f) ++runs;
            }
            for (int b = 0; b < kBands; ++b) {
                const float noise = static_cast<float>(rng.uniform(0.97, 1.03));
                // The factor falls from 1.6 in the first band to 1.04 in the eighth. A peak of 8.5
                // gives 8.84 there, under the knee of 10, and a peak of 19 gives 19.76, well over
                // it.
                const float v = is_bright ? cloud[j] * (1.6f - 0.08f * b) : ocean[b];
                scan[b * kFullPix + j] = v * noise;
            }
        }
    }
    sc.bright_runs_per_scan = static_cast<double>(runs) / kSceneScans;
    sc.bright_pixel_share = static_cast<double>(bright) / (kSceneScans * kFullPix);
    return sc;
}

const Scene &scene()
{
    // Built once and only read afterwards, so the case, its floor and the reference case all see
    // the same scans.
    static const Scene sc = make_scene();
    return sc;
}

void knee_table(float knee[8][4][5])
{
    // For g = 0 the five entries are 7, 8, 9, 10 and 11; a higher g divides them by 1 + g, so g =
    // 1 has 3.5 to 5.5.
    for (int b = 0; b < 8; ++b)
        for (int g = 0; g < 4; ++g)
            for (int k = 0; k < 5; ++k) knee[b][g][k] = kKneeRad8 * (0.7f + 0.1f * k) / (1 + g);
    // Replaces the 8 that the loop put here, so this entry is the knee the scene is set against.
    knee[7][0][1] = kKneeRad8;
}

void stray_light_case(benchmark::State &state, decltype(&::stray_light_corr) corr)
{
    const Scene &sc = scene();
    static float knee[8][4][5];
    knee_table(knee);
    std::vector<float> buf(kScanFloats);
    std::vector<short> flags(kFullPix);
    // line is shared by the warm-up and the timed loop, so the scan numbers handed to corr run on
    // without a gap.
    int initial = 1, line_out = 0, line = 0;
    const int flag_dist = kFlagDist;
    // A scene long enough never to drain; the window fills on the first
    // calls, which are not timed.
    const int nscans = INT_MAX / 2;
    auto hand_in = [&]() {
        std::memcpy(buf.data(), &sc.scans[static_cast<size_t>(line % kSceneScans) * kScanFloats],
                    kScanFloats * sizeof(float));
    };
    for (int k = 0; k < 8; ++k, ++line) {
        hand_in();
        corr(&initial, nscans, kFullPix, line, "LAC", 0, kEdgeFrac, kBrightFrac, &knee[0][0][0],
             buf.data(), &line_out, flags.data(), &flag_dist);
    }
    ManualTimer timer;
    long flagged = 0, returned = 0;
    const long a0 = allocation_count();
    for (auto _ : state) {
        hand_in();  // the caller's scan; not the library's work
        // Makes the compiler finish the copy into buf before the clock starts; the second one
        // keeps the call's results from being moved past the stop.
        benchmark::ClobberMemory();
        timer.start();
        const int r = corr(&initial, nscans, kFullPix, line, "LAC", 0, kEdgeFrac, kBrightFrac,
                           &knee[0][0][0], buf.data(), &line_out, flags.data(), &flag_dist);
        benchmark::ClobberMemory();
        state.SetIterationTime(timer.stop());
        // Adds up the return values for the check after the loop, which expects the total to equal
        // the number of iterations.
        returned += r;
        for (short f : flags) flagged += f != 0;
        ++line;
    }
    report_counters(state, kFullPix, a0);
    if (returned != static_cast<long>(state.iterations()))
        state.SkipWithError("stray_light_corr did not hand back a scan on every call");
    state.counters["runs/scan"] = sc.bright_runs_per_scan;
    state.counters["bright%"] = 100.0 * sc.bright_pixel_share;
    state.counters["flagged/scan"] =
        static_cast<double>(flagged) / static_cast<double>(state.iterations());
}

void stray_light_floor(benchmark::State &state)
{
    const Scene &sc = scene();
    std::vector<float> buf(kScanFloats);
    // Static because its 205600 bytes are better kept off the stack. It starts at zero, so the
    // first few scans copied out are zeros, at the same number of bytes.
    static float window[5][kScanFloats];
    int line = 0;
    ManualTimer timer;
    const long a0 = allocation_count();
    for (auto _ : state) {
        std::memcpy(buf.data(), &sc.scans[static_cast<size_t>(line % kSceneScans) * kScanFloats],
                    kScanFloats * sizeof(float));
        benchmark::ClobberMemory();
        timer.start();
        // One scan into its window slot, the oldest slot back out.
        std::memcpy(window[line % 5], buf.data(), kScanFloats * sizeof(float));
        std::memcpy(buf.data(), window[(line + 1) % 5], kScanFloats * sizeof(float));
        benchmark::ClobberMemory();
        state.SetIterationTime(timer.stop());
        ++line;
    }
    report_counters(state, kFullPix, a0);
    benchmark::DoNotOptimize(buf.data());
}

}  // namespace

void register_stray_light_cases()
{
    // The trailing true selects manual time for the case and its floor alike. Both set the
    // iteration time themselves, so the refill of buf stays out of the ratio.
    add_case({"stray_light_corr", "scan", kFullPix, 4.0,
              "memcpy of one scan (8 x 1285 floats) into a window slot and one out; "
              "input restored outside the timed region",
              true},
             [](benchmark::State &s) { stray_light_case(s, &::stray_light_corr); },
             [](benchmark::State &s) { stray_light_floor(s); });
    // Null when no reference is named, and then no second case is registered. The reference case
    // is manually timed too, as it shares this floor.
    if (auto *ref = reference_entry("stray_light_corr", &::stray_light_corr))
        add_case_on_floor_of("stray_light_corr",
                             {"stray_light_corr@reference", "scan", kFullPix, 0.0,
                              "the reference build " + reference_path() + ", against the same floor",
                              true},
                             [ref](benchmark::State &s) { stray_light_case(s, ref); });
}

}  // namespace quorvane::bench
