// calibrate_l1a and l1b_rad on the cached path: the file or table is loaded
// and the lookup built before timing, every timed call only calibrates.
#include "bench_cases.h"
#include "bench_common.h"

#include "caltable_writer.h"
#include "legacy_cal_writer.h"
#include "quorvane.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>


namespace quorvane::bench {
namespace {

// The entry points a case calls: this build's, or those of the reference
// build (see reference_entry).
struct Entries {
    // Each pointer has the type of the function declared in quorvane.h, so a signature change
    // there reaches every call in this file at compile time.
    decltype(&::calibrate_l1a) calibrate_l1a = nullptr;
    decltype(&::l1b_rad) l1b_rad = nullptr;
    decltype(&::read_caltable) read_caltable = nullptr;
};

// Lives at namespace scope, so the lambdas in register_calibration_cases use it without capturing
// it.
const Entries this_build{&::calibrate_l1a, &::l1b_rad, &::read_caltable};

// The reference build's entries, loaded once; nullptr when none is named.
const Entries *reference_entries()
{
    // The first lookup decides for all three: it is null only when no reference is named. With one
    // named, a missing entry ends the process inside reference_symbol, so a non-null result has
    // all three pointers set. The object is static, which keeps the returned pointer valid for the
    // whole run.
    static const Entries *const entries = []() -> const Entries * {
        static Entries e;
        e.calibrate_l1a = reference_entry("calibrate_l1a", &::calibrate_l1a);
        if (!e.calibrate_l1a) return nullptr;
        e.l1b_rad = reference_entry("l1b_rad", &::l1b_rad);
        e.read_caltable = reference_entry("read_caltable", &::read_caltable);
        return &e;
    }();
    return entries;
}

// 8 x 1285 = 10280 values, stored band after band: pixel j of band b is at b * kFullPix + j.
constexpr int kScanCounts = kBands * kFullPix;
constexpr int kScanPeriodMs = 167;  // six scans a second

// Level-1A counts of a full-resolution scan: a dark zero near 20, ocean a
// few tens of counts above it, land brighter in the infrared, clouds high
// and now and then saturated; pixel noise of a few counts.
std::vector<short> count_scan(uint64_t seed)
{
    // Counts above the dark zero, one per band; they fall with the band index, from 212 to 40.
    static const int ocean[kBands] = {212, 188, 160, 131, 104, 61, 48, 40};
    Rng rng(seed);
    std::vector<short> c(kScanCounts);
    int stretch = 0;
    double scale = 1.0, nir = 1.0;
    for (int j = 0; j < kFullPix; ++j) {
        // The test uses the value before the decrement, so a stretch of 10 covers 11 pixels: the
        // one that draws it and ten more. Scenes therefore last 11 to 90 pixels. Starting at 0
        // makes pixel 0 draw the first scene.
        if (stretch-- <= 0) {  // scene changes every few tens of pixels
            stretch = 10 + rng.below(80);
            // One draw picks the scene: below 0.12 cloud, from there to 0.3 land, otherwise ocean
            // with both factors left at 1. That is about 12, 18 and 70 % of the scenes.
            const double kind = rng.uniform();
            scale = 1.0;
            nir = 1.0;
            if (kind < 0.12) {
                scale = 3.4;
                nir = 9.5;
            } else if (kind < 0.3) {
                scale = 0.8;
                nir = 3.5;
            }
        }
        // All bands of a pixel share the scene, and only the noise differs. Bands with index 4 and
        // up take the infrared factor, the lower ones the plain scale.
        for (int b = 0; b < kBands; ++b) {
            const double lift = (b >= 4) ? nir : scale;
            int v = 20 + static_cast<int>(ocean[b] * lift * rng.uniform(0.95, 1.05)) +
                    rng.below(5) - 2;
            // Keeps the counts within ten bits. Band index 4 under cloud can reach 20 + 1037 + 2 =
            // 1059 and is cut to 1023, which gives the scene its saturated pixels.
            if (v > 1023) v = 1023;
            c[b * kFullPix + j] = static_cast<short>(v);
        }
    }
    return c;
}

// What both calibration entries take besides the counts.
struct ScanSettings {
    // Three letters and the terminating zero fill the array exactly.
    char dtype[4] = "LAC";
    float dark_rest[kBands] = {20.3f, 19.8f, 20.6f, 21.1f, 19.4f, 20.9f, 20.2f, 19.7f};
    short gain[kBands] = {0, 0, 0, 0, 0, 0, 0, 0};
    short tdi[kBands] = {0, 1, 2, 3, 4, 5, 6, 7};
    short fp_code[kBands] = {120, 121, 119, 122, 118, 120, 123, 121};
    float inst_tel[40] = {};
    // Value-initialised, so no member of the override block holds an indeterminate value when its
    // address is passed.
    cal_override ovr{};
    ScanSettings() { inst_tel[14] = 21.35f; }
};

// False on the first NaN or infinity; an empty vector passes.
bool all_finite(const std::vector<float> &v)
{
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// ---- legacy path -------------------------------------------------------

const std::string &legacy_file()
{
    // The file is written on the first call and its path kept, so this build's case and the
    // reference case read the same bytes. If writing throws, the static stays uninitialised and
    // the next call tries again; the case turns the exception into a benchmark error.
    static const std::string path = [] {
        auto d = legacy_cal::default_description();
        // A realistic modulation table: a shallow bowl across the scan.
        for (int r = 0; r < 2; ++r)
            for (int i = 0; i < kFullPix; ++i) {
                // x runs from -1 at pixel 0 to 1 at pixel 1284 and is 0 at pixel 642, where the
                // factor is exactly 1. For r = 0 the ends are 1 + 0.021 + 0.003 = 1.024 and 1 +
                // 0.021 - 0.003 = 1.018; the linear term tilts the bowl.
                const double x = (i - 642) / 642.0;
                d.scan_mod[r][i] = static_cast<float>(1.0 + (0.021 + 0.004 * r) * x * x - 0.003 * x);
            }
        const std::string p = temp_dir() + "/quorvane_bench_legacy.hdf";
        legacy_cal::write(p, d);
        return p;
    }();
    return path;
}

constexpr short kSyear = 2001, kSday = 152;
constexpr int kSmsec = 41234567;

// Runs the same steps for either build; lib decides whose code is called. Setup and the first call
// come before the allocation baseline, so neither their time nor their allocations enter the
// figures.
void calibrate_l1a_case(benchmark::State &state, const Entries &lib)
{
    ScanSettings s;
    const std::vector<short> counts = count_scan(0x11a);
    std::vector<short> l1a = counts;
    std::vector<float> l1b(kScanCounts);
    std::string path;
    try {
        path = legacy_file();
    } catch (const std::exception &e) {
        // After SkipWithError the state loop runs no iteration; the message reaches the summary,
        // which counts it as a problem.
        state.SkipWithError((std::string("legacy calibration file: ") + e.what()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    // First call loads the file and builds the lookup; not timed.
    int st = lib.calibrate_l1a(path.c_str(), kSyear, kSday, kSmsec, kSday, kSmsec, s.dtype, 1, 1,
                           kFullPix, s.dark_rest, s.gain, s.tdi, s.fp_code, s.inst_tel, 0,
                           l1a.data(), l1b.data(), &s.ovr);
    if (st != 0) {
        state.SkipWithError(("calibrate_l1a load failed: " + std::to_string(st)).c_str());
        for (auto _ : state) {
        }
        return;
    }
    long k = 0;
    const long a0 = allocation_count();
    for (auto _ : state) {
        // The scan time advances by one period per call and starts over after 200000 calls. The
        // latest is 41234567 + 199999 * 167 = 74634400 ms, below the 86400000 ms of a day, so the
        // fixed day argument stays right however long the benchmark runs.
        const int msec = kSmsec + static_cast<int>(k % 200000) * kScanPeriodMs;
        // Statuses are or-ed together, so one failing call among many still shows after the loop
        // without a branch in the timed path. The argument k & 1 alternates between 0 and 1 from
        // scan to scan.
        st |= lib.calibrate_l1a(path.c_str(), kSyear, kSday, kSmsec, kSday, msec, s.dtype, 1, 1,
                            kFullPix, s.dark_rest, s.gain, s.tdi, s.fp_code, s.inst_tel,
                            static_cast<short>(k & 1), l1a.data(), l1b.data(), &s.ovr);
        benchmark::ClobberMemory();
        ++k;
    }
    // Taken before the result check, so a message string built there is not counted as an
    // allocation of the timed calls. The check itself sees the radiances of the last call only.
    report_counters(state, kFullPix, a0);
    if (st != 0 || !all_finite(l1b)) state.SkipWithError("calibrate_l1a gave a bad result");
}

// ---- time-dependent path ------------------------------------------------

// Seconds on the yds2unix scale.
int32_t epoch_at(short year, short day)
{
    return static_cast<int32_t>(yds2unix(year, day, 0.0));
}

const std::string &caltable_file()
{
    // Built once like the legacy file and shared by both builds' cases.
    static const std::string path = [] {
        caltable::Table t;
        t.ref_year = 1997;
        t.ref_day = 247;
        t.ref_minute = 0;
        // Six epochs of degradation history, double exponential decay of
        // the radiometric response, the scan modulation a double
        // exponential across the scan (two exponentials per pixel).
        t.radiometric.clear();
        // The lists are emptied before the loop, so the table holds exactly the six epochs pushed
        // there.
        t.scan_mod.clear();
        t.temperature.clear();
        t.mirror_side.clear();
        std::vector<caltable::ModelEpoch> gain_ratio;
        std::vector<caltable::DarkEpoch> dark;
        for (int e = 0; e < 6; ++e) {
            // Epochs start on day 200 of 1997 to 2002. The benchmark's scan date, day 152 of 2001,
            // falls between the starts of the fourth and the fifth, so it has epochs on both
            // sides.
            const int32_t start = epoch_at(static_cast<short>(1997 + e), 200);
            // Moves the leading coefficients a little per epoch, from 1.000 to 1.005, so that the
            // epochs differ.
            const float de = 0.001f * e;
            t.radiometric.push_back(
                caltable::model_epoch(start, 0, {1.0f + de, 0.0213f, 0.00087f, 0.0119f, 0.00021f}));
            t.scan_mod.push_back(
                caltable::model_epoch(start, 0, {1.0f, 0.0061f, -0.00093f, -0.0042f, 0.00121f}));
            caltable::ModelEpoch temp{};
            temp.start = start;
            for (int b = 0; b < kBands; ++b) {
                temp.coef[0][b] = 0.00031f * (b + 1);
                temp.coef[1][b] = 20.5f;
            }
            t.temperature.push_back(temp);
            t.mirror_side.push_back(
                caltable::mirror_epoch(start, 1, {1.0f + de, 0.000013f, -0.0000002f, 0, 0}));
            gain_ratio.push_back(caltable::model_epoch(start, 2, {1.0f, 0.0031f, 0.0011f, 0.0000021f, 0}));
            // Band, gain and epoch each add their own step, so the entries can be told apart: the
            // lowest is 19.75 and the highest 19.75 + 0.875 + 1.5 + 0.3125 = 22.4375.
            caltable::DarkEpoch d{};
            d.start = start;
            for (int g = 0; g < 4; ++g)
                for (int b = 0; b < kBands; ++b) d.counts[g][b] = 19.75f + 0.125f * b + 0.5f * g + 0.0625f * e;
            dark.push_back(d);
        }
        t.gain_ratio = gain_ratio;
        t.dark_counts = dark;
        const std::string p = temp_dir() + "/quorvane_bench_caltable.hdf";
        caltable::write(p, t);
        return p;
    }();
    return path;
}

void l1b_rad_case(benchmark::State &state, const Entries &lib)
{
    ScanSettings s;
    const std::vector<short> counts = count_scan(0x11b);
    std::vector<short> l1a = counts;
    std::vector<float> l1b(kScanCounts);
    try {
        // l1b_rad takes no path, so the table has to be read beforehand, and by the same build
        // that will calibrate, since the reference build keeps its own state. The try also covers
        // writing the fixture file.
        lib.read_caltable(caltable_file().c_str());
    } catch (const std::exception &e) {
        state.SkipWithError((std::string("calibration table: ") + e.what()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    // One untimed call before the loop; its status stays in st and is judged with the others at
    // the end.
    int st = lib.l1b_rad(kSyear, kSday, kSmsec, kSmsec, s.dtype, 1, 1, kFullPix, s.dark_rest, s.gain,
                     s.tdi, s.fp_code, s.inst_tel, 0, l1a.data(), l1b.data(), &s.ovr);
    long k = 0;
    const long a0 = allocation_count();
    for (auto _ : state) {
        const int msec = kSmsec + static_cast<int>(k % 200000) * kScanPeriodMs;
        st |= lib.l1b_rad(kSyear, kSday, kSmsec, msec, s.dtype, 1, 1, kFullPix, s.dark_rest, s.gain,
                      s.tdi, s.fp_code, s.inst_tel, static_cast<int>(k & 1), l1a.data(),
                      l1b.data(), &s.ovr);
        benchmark::ClobberMemory();
        ++k;
    }
    report_counters(state, kFullPix, a0);
    if (st != 0 || !all_finite(l1b)) state.SkipWithError("l1b_rad gave a bad result");
}

// ---- floor: the scan's counts in and radiances out ----------------------

void calibration_floor(benchmark::State &state)
{
    const std::vector<short> counts = count_scan(0x11a);
    // Both destinations are allocated before the baseline, so the floor itself reports no
    // allocations. One iteration moves 20560 bytes of counts and 41120 bytes of radiances.
    std::vector<short> counts_copy(kScanCounts);
    std::vector<float> rad_src(kScanCounts, 1.5f), rad_out(kScanCounts);
    const long a0 = allocation_count();
    for (auto _ : state) {
        std::memcpy(counts_copy.data(), counts.data(), kScanCounts * sizeof(short));
        std::memcpy(rad_out.data(), rad_src.data(), kScanCounts * sizeof(float));
        benchmark::ClobberMemory();
    }
    report_counters(state, kFullPix, a0);
    benchmark::DoNotOptimize(counts_copy.data());
    benchmark::DoNotOptimize(rad_out.data());
}

}  // namespace

void register_calibration_cases()
{
    const char *floor_note =
        "memcpy of the scan's 8 x 1285 int16 counts and of 8 x 1285 float radiances";
    add_case({"calibrate_l1a", "scan", kFullPix, 3.5, floor_note},
             [](benchmark::State &s) { calibrate_l1a_case(s, this_build); },
             [](benchmark::State &s) { calibration_floor(s); });
    add_case({"l1b_rad", "scan", kFullPix, 4.0, floor_note},
             [](benchmark::State &s) { l1b_rad_case(s, this_build); },
             [](benchmark::State &s) { calibration_floor(s); });
    // Reference cases exist only when a reference is named. Their goal of 0 leaves them without a
    // verdict, and they borrow the floor registered above under the plain case name.
    if (const Entries *ref = reference_entries()) {
        const std::string note =
            "the reference build " + reference_path() + ", against the same floor";
        add_case_on_floor_of("calibrate_l1a",
                             {"calibrate_l1a@reference", "scan", kFullPix, 0.0, note},
                             [ref](benchmark::State &s) { calibrate_l1a_case(s, *ref); });
        add_case_on_floor_of("l1b_rad", {"l1b_rad@reference", "scan", kFullPix, 0.0, note},
                             [ref](benchmark::State &s) { l1b_rad_case(s, *ref); });
    }
}

}  // namespace quorvane::bench
