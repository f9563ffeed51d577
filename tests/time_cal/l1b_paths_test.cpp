// l1b_rad's two pixel loops, AVX2 and baseline: the same calls made in two
// child processes, one forced to the baseline loop, must give the same
// status, radiances and override record bit for bit, over randomized counts
// of the whole int16 range, every remainder of the vector steps, layouts
// beyond the modulation cache, both sides and non-finite inputs.  (The other
// time-dependent tests run on both loops too: CTest runs them once more with
// the baseline forced.)
#include "timecal_support.h"

#include "quorvane.h"

#include "simd_paths.h"

#include <string>
#include <vector>

namespace {

using simd_paths::Case;
using simd_paths::kInf;
using simd_paths::kNaN;

const std::vector<Case> kCases = {
    {"full scan", "LAC", 1, 1, 1285, 0, 0, false, false},
    {"full scan, other side", "LAC", 1, 1, 1285, 1, 0, false, false},
    {"unmodulated", "SOL", 1, 1, 1285, 0, 0, false, false},
    {"subsampled", "GAC", 147, 4, 248, 1, 0, false, false},
    {"one pixel", "LAC", 643, 1, 1, 0, 0, false, false},
    {"7 pixels", "IGC", 5, 3, 7, 1, 0, false, false},
    {"8 pixels", "LAC", 9, 2, 8, 0, 0, false, false},
    {"9 pixels", "LAC", 100, 7, 9, 1, 0, false, false},
    {"15 pixels", "LAC", 1, 1, 15, 0, 0, false, false},
    {"16 pixels", "TDI", 30, 1, 16, 1, 0, false, false},
    {"17 pixels", "LAC", 1, 80, 17, 0, 0, false, false},
    {"24 pixels", "LAC", 1, 1, 24, 1, 0, false, false},
    {"1279 pixels", "LAC", 7, 1, 1279, 0, 0, false, false},
    {"right to left", "LAC", 1285, -1, 1285, 1, 0, false, false},
    {"beyond the modulation cache", "LAC", 1, 1, 1400, 0, 0, false, false},
    {"odd dark values", "LAC", 1, 1, 1285, 0, 0, true, false},
    {"odd dark values, short", "SOL", 11, 3, 333, 1, 0, true, false},
    {"odd factors", "LAC", 1, 1, 1285, 1, 1, false, true},
    {"odd offsets", "LAC", 1, 1, 1285, 0, 2, false, true},
    {"odd factors and offsets, short", "LAC", 3, 2, 600, 1, 3, false, true},
    {"no pixels", "LAC", 1, 1, 0, 0, 0, false, false},
    {"invalid side", "LAC", 1, 1, 64, 2, 0, false, false},
};

size_t record_size(const Case &c)
{
    const size_t n = c.npix > 0 ? static_cast<size_t>(c.npix) : 0;
    return sizeof(int) + (8 * n + 16) * sizeof(float) + sizeof(cal_override);
}

// Loads the table and runs every case in order; the bytes of each call's
// results.
std::string run_cases(const std::string &path)
{
    read_caltable(path.c_str());
    std::string out;
    int k = 0;
    for (const Case &c : kCases) {
        float dark[8] = {9.25f, 10.0f, 3.5f, 0.0f, 12.125f, 7.75f, 1.5f, 20.3f};
        if (c.odd_dark) {
            // Beyond 16 bits too, where the loops take the scalar code.
            const float odd[8] = {kNaN, kInf, -kInf, 1e10f, -40000.5f, -0.5f, 1023.0f, 32767.25f};
            std::copy(odd, odd + 8, dark);
        }
        short gain[8], tdi[8], fp[8];
        simd_paths::band_codes(k, gain, tdi, fp);
        cal_override ovr = simd_paths::override_of(c);
        const size_t n = c.npix > 0 ? static_cast<size_t>(c.npix) : 0;
        std::vector<short> l1a(8 * n + 8);
        simd_paths::fill_counts(l1a, 211u + static_cast<unsigned>(k), 1022);
        std::vector<float> l1b(8 * n + 16, -7777.25f);
        const int status = l1b_rad(2021, 45, 3600000 + 1000 * k, 3600250 + 167 * k, c.dtype,
                                   c.nsta, c.ninc, c.npix, dark, gain, tdi, fp, nullptr, c.side,
                                   l1a.data(), l1b.data(), &ovr);
        simd_paths::append_call(out, status, l1b, ovr);
        ++k;
    }
    return out;
}

TEST(timecalPaths, Avx2AndBaselineGiveTheSameBits)
{
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2: only the baseline loop runs";
    // Double-exponential scan modulation, a gain ratio, time dependence in
    // every model; no dark counts, so the dark values come from the call.
    namespace ct = quorvane::caltable;
    ct::Table t;
    const int32_t start = static_cast<int32_t>(yds2unix(2020, 200, 0.0));
    t.radiometric = {ct::model_epoch(start, 0, {1.0213f, 0.0213f, 0.00087f, 0.0119f, 0.00021f})};
    t.scan_mod = {ct::model_epoch(start, 0, {1.0f, 0.0061f, -0.00093f, -0.0042f, 0.00121f})};
    t.mirror_side = {ct::mirror_epoch(start, 1, {1.013f, 0.000013f, -0.0000002f, 0, 0})};
    t.gain_ratio = std::vector<ct::ModelEpoch>{
        ct::model_epoch(start, 2, {1.0f, 0.0031f, 0.0011f, 0.0000021f, 0})};
    for (int b = 0; b < 8; ++b)
        for (int g = 0; g < 4; ++g)
            for (int d = 0; d < 4; ++d) {
                t.counts_to_radiance[d][g][b] = 0.0113f * (1.0f + 0.31f * g) * (1.0f + 0.07f * d);
                t.detector_offsets[d][g][b] = 19 + 3 * d + g;
            }
    const std::string path = timecal::write_table(t);

    const auto calls = [&] { return run_cases(path); };
    const std::string avx2 = simd_paths::run_forced(nullptr, calls);
    const std::string baseline = simd_paths::run_forced("baseline", calls);
    const int calibrated = simd_paths::expect_same_bytes(avx2, baseline, kCases, record_size);
    EXPECT_EQ(calibrated, static_cast<int>(kCases.size()) - 2);
}

}  // namespace
