// calibrate_l1a's pixel loops, AVX-512, AVX2 and baseline: the same calls made
// in child processes, each held to one loop, must give the same status,
// radiances and override record bit for bit, over randomized counts
// of the whole int16 range, every remainder of the vector steps, reversed and
// subsampled layouts, both sides, the scaled-lookup threshold and non-finite
// inputs.  (The suite's other calibrate_l1a tests run on every loop too: CTest
// runs them once more with AVX2 and once with the baseline forced.)
#include "legacy_cal_writer.h"
#include "legacy_oracle.h"

#include "simd_paths.h"

#include <string>
#include <vector>

namespace {

namespace lc = quorvane::legacy_cal;
using simd_paths::Case;
using simd_paths::kInf;
using simd_paths::kNaN;

const std::vector<Case> kCases = {
    {"full scan", "LAC", 1, 1, 1285, 0, 0, false, false},
    {"full scan again, other side", "LAC", 1, 1, 1285, 1, 0, false, false},
    {"full scan, same side: cached scaled lookup", "LAC", 1, 1, 1285, 1, 0, false, false},
    {"1024 pixels, unmodulated", "SOL", 1, 1, 1024, 0, 0, false, false},
    {"1023 pixels, unscaled lookup", "LAC", 2, 1, 1023, 1, 0, false, false},
    {"subsampled", "GAC", 147, 4, 248, 0, 0, false, false},
    {"one pixel", "LAC", 643, 1, 1, 0, 0, false, false},
    {"7 pixels", "IGC", 5, 3, 7, 1, 0, false, false},
    {"8 pixels", "LAC", 9, 2, 8, 0, 0, false, false},
    {"9 pixels", "TDI", 100, 7, 9, 0, 0, false, false},
    {"15 pixels", "LAC", 1, 1, 15, 1, 0, false, false},
    {"16 pixels", "LAC", 30, 1, 16, 0, 0, false, false},
    {"17 pixels", "LAC", 1, 80, 17, 1, 0, false, false},
    {"24 pixels", "LAC", 1, 1, 24, 1, 0, false, false},
    {"1279 pixels", "LAC", 7, 1, 1279, 0, 0, false, false},
    {"right to left", "LAC", 1285, -1, 1285, 1, 0, false, false},
    {"right to left, subsampled", "GAC", 1285, -5, 257, 0, 0, false, false},
    {"odd dark values", "LAC", 1, 1, 1285, 0, 0, true, false},
    {"odd dark values, short scan", "LAC", 11, 3, 333, 1, 0, true, false},
    {"odd factors", "LAC", 1, 1, 1285, 1, 1, false, true},
    {"odd offsets", "LAC", 1, 1, 1285, 0, 2, false, true},
    {"odd factors and offsets, short", "SOL", 3, 2, 600, 1, 3, false, true},
    {"reporting mode", "LAC", 1, 1, 1285, 0, 0, false, false},
    {"no pixels", "LAC", 1, 1, 0, 0, 0, false, false},
    {"negative npix", "LAC", 1, 1, -3, 0, 0, false, false},
    {"too many pixels", "LAC", 1, 1, 1286, 0, 0, false, false},
};

constexpr size_t kRecord = sizeof(int) + (8 * 1285 + 16) * sizeof(float) + sizeof(cal_override);

// Every case in order, in this process; the bytes of each call's results.
std::string run_cases(const std::string &path)
{
    std::string out;
    float inst_tel[40];
    for (int i = 0; i < 40; ++i) inst_tel[i] = 2.75f + 0.5f * static_cast<float>(i);
    inst_tel[14] = 23.81f;
    int k = 0;
    for (const Case &c : kCases) {
        char dtype[8];
        std::snprintf(dtype, sizeof dtype, "%s", c.dtype);
        float dark[8] = {20.4f, 18.5f, 21.7f, 19.49f, 22.5f, 17.2f, -0.7f, 23.8f};
        if (c.odd_dark) {
            const float odd[8] = {kNaN, kInf, -kInf, 1e10f, -1e10f, -0.5f, 1023.5f, 32767.6f};
            std::copy(odd, odd + 8, dark);
        }
        short gain[8], tdi[8], fp[8];
        simd_paths::band_codes(k, gain, tdi, fp);
        cal_override ovr = simd_paths::override_of(c);
        const int n = c.npix > 0 && c.npix <= 1285 ? c.npix : 0;
        std::vector<short> l1a(8 * static_cast<size_t>(n) + 8);
        simd_paths::fill_counts(l1a, 101u + static_cast<unsigned>(k), 1023);
        std::vector<float> l1b(8 * 1285 + 16, -777.25f);
        // The scene start changes with every case, so each case loads with
        // its own pixel layout.
        const int status =
            calibrate_l1a(path.c_str(), 1998, 123, 40000000 + 1000 * k, 123, 40123456 + 167 * k,
                          dtype, c.nsta, c.ninc, c.npix, dark, gain, tdi, fp, inst_tel,
                          static_cast<short>(c.side), l1a.data(), l1b.data(), &ovr);
        simd_paths::append_call(out, status, l1b, ovr);
        ++k;
    }
    return out;
}

TEST(legacyPaths, EveryLoopGivesTheBaselineBits)
{
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2: only the baseline loop runs";
    // The processor's own choice is the AVX-512 loop where it has AVX-512F;
    // elsewhere it is the AVX2 loop again.
    if (!__builtin_cpu_supports("avx512f")) std::printf("no AVX-512F: the AVX2 loop runs twice\n");
    lc::Description d = lc::default_description();
    // Non-finite and zero entries in both modulation rows.
    for (int r = 0; r < 2; ++r) {
        d.scan_mod[r][100 + r] = kNaN;
        d.scan_mod[r][200 + r] = kInf;
        d.scan_mod[r][300 + r] = 0.0f;
        d.scan_mod[r][1284 - r] = -kInf;
        d.scan_mod[r][642] = -1.75f;
    }
    const std::string path = legacy_test::temp_path("cal.hdf");
    lc::write(path, d);

    const auto calls = [&] { return run_cases(path); };
    const std::string baseline = simd_paths::run_forced("baseline", calls);
    for (const char *form : {"avx2", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(form ? form : "the processor's own choice");
        const std::string bytes = simd_paths::run_forced(form, calls);
        const int calibrated = simd_paths::expect_same_bytes(bytes, baseline, kCases,
                                                             [](const Case &) { return kRecord; });
        EXPECT_EQ(calibrated, static_cast<int>(kCases.size()) - 3);
    }
}

}  // namespace
