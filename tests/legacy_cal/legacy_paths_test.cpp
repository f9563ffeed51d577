// calibrate_l1a's two pixel loops, AVX2 and baseline: the same calls made in
// two child processes, one forced to the baseline path, must give the same
// status, radiances and override record bit for bit, over randomized counts
// of the whole int16 range, every remainder of the vector steps, reversed and
// subsampled layouts, both sides, the scaled-lookup threshold and non-finite
// inputs.  (The suite's other calibrate_l1a tests run on both paths too: CTest
// runs them once more with the baseline forced.)
#include "legacy_cal_writer.h"
#include "legacy_oracle.h"

#include "../robustness/child_process.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace lc = quorvane::legacy_cal;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kNaNd = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfd = std::numeric_limits<double>::infinity();

struct Case {
    const char *what;
    const char *dtype;
    int nsta, ninc, npix;
    short side;
    int mode;           // cal_override mode
    bool odd_dark;      // NaN, infinite, huge and half-way dark values
    bool odd_override;  // NaN, infinite, zero and huge factors and offsets
};

const Case kCases[] = {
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

// Counts: mostly over -60..1110 (below the zero offset, inside the lookup,
// beyond it), one in eight anywhere in the int16 range, ends included.
void fill_counts(std::vector<short> &c, unsigned seed)
{
    unsigned x = seed * 2654435761u + 977u;
    for (short &v : c) {
        x = x * 1103515245u + 12345u;
        const unsigned r = x >> 8;
        if (r % 8 == 0)
            v = static_cast<short>(static_cast<int>(r >> 3 & 0xffff) - 32768);
        else
            v = static_cast<short>(static_cast<int>(r % 1171u) - 60);
    }
    if (c.size() >= 3) {
        c[0] = -32768;
        c[1] = 32767;
        c[2] = 1023;
    }
}

// Runs every case in order in this process and returns the bytes of each
// call's status, radiances (with a guard past 8 x npix) and override record.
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
        short gain[8];
        short tdi[8], fp[8];
        for (int b = 0; b < 8; ++b) {
            gain[b] = static_cast<short>((b + k) % 4);
            tdi[b] = static_cast<short>((37 * b + 11 * k) % 256);
            fp[b] = static_cast<short>((53 * b + 7 * k) % 256);
        }
        cal_override ovr{};
        ovr.mode = c.mode;
        for (int b = 0; b < 8; ++b) {
            ovr.factor[b] = 0.9625 + 0.0125 * b;
            ovr.offset[b] = -0.0375 + 0.0125 * b;
        }
        if (c.odd_override) {
            const double f[8] = {kNaNd, kInfd, -kInfd, 0.0, -0.0, 1e300, 2.5, 1e-310};
            const double o[8] = {kInfd, kNaNd, 0.0, -kInfd, 1e30, -1e-30, 0.25, -0.0};
            std::copy(f, f + 8, ovr.factor);
            std::copy(o, o + 8, ovr.offset);
        }
        const int n = c.npix > 0 && c.npix <= 1285 ? c.npix : 0;
        std::vector<short> l1a(8 * static_cast<size_t>(n) + 8);
        fill_counts(l1a, 101u + static_cast<unsigned>(k));
        std::vector<float> l1b(8 * 1285 + 16, -777.25f);
        // The scene start changes with every case, so each case loads with
        // its own pixel layout.
        const int status =
            calibrate_l1a(path.c_str(), 1998, 123, 40000000 + 1000 * k, 123, 40123456 + 167 * k,
                          dtype, c.nsta, c.ninc, c.npix, dark, gain, tdi, fp, inst_tel, c.side,
                          l1a.data(), l1b.data(), &ovr);
        out.append(reinterpret_cast<const char *>(&status), sizeof status);
        out.append(reinterpret_cast<const char *>(l1b.data()), l1b.size() * sizeof(float));
        out.append(reinterpret_cast<const char *>(&ovr), sizeof ovr);
        ++k;
    }
    return out;
}

std::string run_forced(const std::string &path, const char *forced)
{
    const quorvane::test::ChildResult r = quorvane::test::run_in_child([&] {
        if (forced != nullptr)
            setenv("QUORVANE_SIMD", forced, 1);
        else
            unsetenv("QUORVANE_SIMD");
        const std::string bytes = run_cases(path);
        return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
    });
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe().substr(0, 300);
    return r.out;
}

TEST(legacyPaths, Avx2AndBaselineGiveTheSameBits)
{
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2: only the baseline path runs";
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

    const std::string avx2 = run_forced(path, nullptr);
    const std::string baseline = run_forced(path, "baseline");
    const size_t per_case = sizeof(int) + (8 * 1285 + 16) * sizeof(float) + sizeof(cal_override);
    ASSERT_EQ(avx2.size(), per_case * std::size(kCases));
    ASSERT_EQ(baseline.size(), avx2.size());
    int calibrated = 0;
    for (size_t k = 0; k < std::size(kCases); ++k) {
        SCOPED_TRACE(kCases[k].what);
        const char *a = avx2.data() + k * per_case, *b = baseline.data() + k * per_case;
        int status;
        std::memcpy(&status, a, sizeof status);
        calibrated += status == 0 && kCases[k].npix > 0;
        size_t first = per_case;
        for (size_t i = 0; i < per_case && first == per_case; ++i)
            if (a[i] != b[i]) first = i;
        EXPECT_EQ(first, per_case) << "first differing byte " << first << " (radiance "
                                   << (static_cast<long>(first) - 4) / 4 << ")";
    }
    EXPECT_EQ(calibrated, static_cast<int>(std::size(kCases)) - 3);
}

}  // namespace
