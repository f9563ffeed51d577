// out_band_corr's forms (baseline, AVX2, AVX-512) against each other: the
// same calls in child processes, each with a form forced, must write the
// same bytes, over every remainder of the vector steps and the inputs whose
// results hinge on the order and the rounding of each step: zero
// denominators, NaN, infinities, subnormals, huge and negative radiances.
#include "quorvane.h"

#include "simd_paths.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int kRow = 1285;
constexpr int kSize = 8 * kRow;
constexpr float kSub = std::numeric_limits<float>::denorm_min();

struct Case {
    const char *what;
    int32_t npix;
    float band6_factor;
    bool odd;  // odd values sprinkled over every band
};

const std::vector<Case> kCases = {
    {"whole scan", kRow, 0.9625f, false},
    {"whole scan, odd values", kRow, 1.0437f, true},
    {"band-6 factor 0", kRow, 0.0f, true},
    {"NaN band-6 factor", 700, std::numeric_limits<float>::quiet_NaN(), false},
    {"1 pixel", 1, 1.0f, true},
    {"3 pixels", 3, 1.0f, true},
    {"4 pixels", 4, 1.0f, true},
    {"7 pixels", 7, 0.91f, true},
    {"8 pixels", 8, 0.91f, true},
    {"15 pixels", 15, 1.37f, true},
    {"16 pixels", 16, 1.37f, true},
    {"17 pixels", 17, 1.37f, true},
    {"31 pixels", 31, 1.0f, true},
    {"33 pixels", 33, 1.0f, false},
    {"1284 pixels", 1284, 0.9625f, true},
    {"beyond a row", 5000, 0.9625f, true},
};

std::vector<float> radiances(unsigned seed, bool odd)
{
    static const float level[8] = {9.81f, 8.47f, 7.02f, 5.93f, 4.66f, 3.35f, 2.21f, 1.38f};
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float odd_values[] = {0.0f, -0.0f, nan, inf, -inf, kSub, -kSub, 3e38f, -2.5f, 1e-30f};
    std::vector<float> r(kSize);
    unsigned s = seed * 2654435761u + 17u;
    for (int b = 0; b < 8; ++b)
        for (int j = 0; j < kRow; ++j) {
            s = s * 1664525u + 1013904223u;
            r[b * kRow + j] = level[b] * (0.35f + 1.3f * static_cast<float>(s >> 8) / 16777216.0f);
            if (odd && (s >> 4) % 5 == 0) r[b * kRow + j] = odd_values[(s >> 12) % 10];
        }
    if (odd) {
        // Every band zero at pixel 2 (all denominators 0), bands 1, 4, 5
        // zero at pixel 9 (band 4's alone).
        for (int b = 0; b < 8; ++b) r[b * kRow + 2] = 0.0f;
        for (int b : {1, 4, 5}) r[b * kRow + 9] = 0.0f;
    }
    return r;
}

std::string run_cases()
{
    std::string out;
    unsigned k = 0;
    for (const Case &c : kCases) {
        std::vector<float> r = radiances(101u + k++, c.odd);
        const int status = out_band_corr(r.data(), c.npix, c.band6_factor);
        out.append(reinterpret_cast<const char *>(&status), sizeof status);
        out.append(reinterpret_cast<const char *>(r.data()), r.size() * sizeof(float));
    }
    return out;
}

TEST(utilOutBandPaths, EveryFormGivesTheBaselineBits)
{
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2: only the baseline form runs";
    std::vector<simd_paths::Record> records;
    for (const Case &c : kCases) records.push_back({c.what, sizeof(int) + kSize * sizeof(float)});
    const std::string baseline = simd_paths::run_forced("baseline", run_cases);
    // The first call does correct its scan: a form that wrote nothing would
    // match a baseline that wrote nothing.
    const std::vector<float> input = radiances(101u, false);
    ASSERT_GE(baseline.size(), sizeof(int) + kSize * sizeof(float));
    EXPECT_NE(baseline.compare(sizeof(int), kSize * sizeof(float),
                               reinterpret_cast<const char *>(input.data()), kSize * sizeof(float)),
              0);
    for (const char *form : simd_paths::wide_forms()) {
        SCOPED_TRACE(form ? form : "the processor's own choice");
        simd_paths::expect_same_records(simd_paths::run_forced(form, run_cases), baseline, records);
    }
}

}  // namespace
