// Out-of-band correction: bit-exact single precision against an oracle
// written here from the coefficient table, row layout, pixel count limits.
#include "quorvane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kRow = 1285;
constexpr int kSize = 8 * kRow;

uint32_t bits(float x)
{
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Deterministic radiances with entropy, per band around a plausible level.
std::vector<float> scene(uint32_t seed)
{
    static const float level[8] = {9.81f, 8.47f, 7.02f, 5.93f, 4.66f, 3.35f, 2.21f, 1.38f};
    std::vector<float> r(kSize);
    uint32_t s = seed;
    for (int b = 0; b < 8; ++b)
        for (int j = 0; j < kRow; ++j) {
            s = s * 1664525u + 1013904223u;
            const float u = static_cast<float>(s >> 8) / 16777216.0f;  // [0, 1)
            r[b * kRow + j] = level[b] * (0.35f + 1.3f * u);
        }
    return r;
}

// One pixel, straight from the table: scale k, in-band weight W and the
// denominators in their bracketing, every step in float.
template <typename T>
void oracle_pixel(const T in[8], T band6_factor, T out[8])
{
    const T k[8] = {T(0.9943f), T(0.9949f), T(0.993f), T(0.9934f),
                    T(0.9734f), T(0.9856f), T(0.9844f), T(0.9417f)};
    T scaled[8];
    for (int b = 0; b < 8; ++b)
        scaled[b] = k[b] * in[b];
    const T a4 = scaled[4], a5 = scaled[5], a7 = scaled[7];
    const T w = scaled[6] * band6_factor;

    const T num7 = T(1013.592f) * a7;
    T sum = T(0.829f) * scaled[3] + T(0.583f) * scaled[0];
    sum = sum + T(6.251f) * a4;
    sum = sum + T(13.533f) * w;
    sum = sum + num7;
    const T den7 = T(9.374f) * ((a7 - w) + a7) + sum;
    const T out7 = in[7] * (num7 / den7);

    const T num5 = T(491.802f) * a5;
    const T den5 = T(2.112f) * out7 + (T(2.592f) * scaled[2] + num5);
    const T out5 = in[5] * (num5 / den5);

    const T num4 = T(488.215f) * a4;
    const T den4 = T(7.475f) * out5 + (T(5.261f) * scaled[1] + num4);
    const T out4 = (num4 / den4) * in[4];

    for (int b : {0, 1, 2, 3, 6})
        out[b] = scaled[b];
    out[4] = out4;
    out[5] = out5;
    out[7] = out7;
}

void expect_pixel_matches_oracle(const std::vector<float> &before, const float *after, int j,
                                 float band6_factor)
{
    float in[8], want[8];
    for (int b = 0; b < 8; ++b)
        in[b] = before[b * kRow + j];
    oracle_pixel<float>(in, band6_factor, want);
    for (int b = 0; b < 8; ++b)
        ASSERT_EQ(bits(after[b * kRow + j]), bits(want[b])) << "band " << b << " pixel " << j;
}

TEST(utilOutBandCorr, AllOnesGivesTheSevenDigitValues)
{
    std::vector<float> r(kSize, 1.0f);
    ASSERT_EQ(out_band_corr(r.data(), 1, 1.0f), 0);
    const char *want[8] = {"0.9943", "0.9949", "0.993", "0.9934",
                           "0.9740943", "0.9905525", "0.9844", "0.9702796"};
    for (int b = 0; b < 8; ++b) {
        char got[32];
        std::snprintf(got, sizeof got, "%.7g", static_cast<double>(r[b * kRow]));
        EXPECT_EQ(std::string(got), want[b]) << "band " << b;
        EXPECT_EQ(r[b * kRow + 1], 1.0f) << "pixel 1 of band " << b << " must stay";
    }
}

// Whole scenes with entropy, several band-6 factors: every pixel bit for bit
// the float oracle.  The same oracle in double disagrees somewhere, so the
// comparison would catch arithmetic done in double.
TEST(utilOutBandCorr, WholeScanMatchesSinglePrecisionOracle)
{
    const struct {
        uint32_t seed;
        float band6_factor;
    } cases[] = {{11u, 1.0f}, {2385u, 0.8731f}, {90210u, 1.2164f}, {7u, 0.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed << " band6_factor " << c.band6_factor);
        const std::vector<float> before = scene(c.seed);
        std::vector<float> r = before;
        ASSERT_EQ(out_band_corr(r.data(), kRow, c.band6_factor), 0);
        int differs_in_double = 0;
        for (int j = 0; j < kRow; ++j) {
            expect_pixel_matches_oracle(before, r.data(), j, c.band6_factor);
            double in[8], wide[8];
            for (int b = 0; b < 8; ++b)
                in[b] = before[b * kRow + j];
            oracle_pixel<double>(in, c.band6_factor, wide);
            for (int b = 0; b < 8; ++b)
                differs_in_double += static_cast<float>(wide[b]) != r[b * kRow + j];
        }
        EXPECT_GT(differs_in_double, 0);
    }
}

// npix limits: pixels 0..min(npix, 1285)-1 corrected, the rest of each row
// and everything after the 8 x 1285 array untouched.
TEST(utilOutBandCorr, CorrectsOnlyTheFirstNpixOfEachRow)
{
    constexpr int kGuard = 64;
    const struct {
        int32_t npix;
        int corrected;
    } cases[] = {{0, 0}, {-7, 0}, {INT32_MIN, 0}, {5, 5}, {1284, 1284}, {1285, 1285},
                 {1286, 1285}, {5000, 1285}, {INT32_MAX, 1285}};
    const std::vector<float> base = scene(4242u);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "npix " << c.npix);
        std::vector<float> r(kSize + kGuard, -3.75f);
        std::memcpy(r.data(), base.data(), kSize * sizeof(float));
        ASSERT_EQ(out_band_corr(r.data(), c.npix, 1.0437f), 0);
        for (int j = 0; j < c.corrected; ++j)
            expect_pixel_matches_oracle(base, r.data(), j, 1.0437f);
        for (int b = 0; b < 8; ++b)
            for (int j = c.corrected; j < kRow; ++j)
                ASSERT_EQ(bits(r[b * kRow + j]), bits(base[b * kRow + j]))
                    << "band " << b << " pixel " << j;
        for (int g = 0; g < kGuard; ++g)
            ASSERT_EQ(r[kSize + g], -3.75f) << "written past the array at " << g;
    }
}

TEST(utilOutBandCorr, ZeroBands4To7InputsComeOutZero)
{
    std::vector<float> r = scene(31337u);
    for (int b : {4, 5, 7})
        for (int j = 0; j < kRow; ++j)
            r[b * kRow + j] = 0.0f;
    ASSERT_EQ(out_band_corr(r.data(), kRow, 0.9625f), 0);
    for (int b : {4, 5, 7})
        for (int j = 0; j < kRow; ++j)
            ASSERT_EQ(bits(r[b * kRow + j]), bits(0.0f)) << "band " << b << " pixel " << j;
}

// band6_factor reaches band 7 directly and bands 5 and 4 through it only.
TEST(utilOutBandCorr, Band6FactorLeavesScaledBandsAlone)
{
    const std::vector<float> base = scene(555u);
    std::vector<float> a = base, b = base;
    out_band_corr(a.data(), kRow, 0.91f);
    out_band_corr(b.data(), kRow, 1.37f);
    for (int band = 0; band < 8; ++band) {
        int changed = 0;
        for (int j = 0; j < kRow; ++j)
            changed += bits(a[band * kRow + j]) != bits(b[band * kRow + j]);
        if (band == 4 || band == 5 || band == 7)
            EXPECT_GT(changed, kRow / 2) << "band " << band;
        else
            EXPECT_EQ(changed, 0) << "band " << band;
    }
}

// Open point, decided: a zero denominator has no in-band fraction, and the
// band keeps its radiance (fraction 1).  Dark pixels hit it: all radiances
// zero gave 0 * (0 / 0) = NaN in bands 4, 5 and 7, and so did zeros in just
// the bands a denominator is made of.
TEST(utilOutBandCorr, ZeroDenominatorKeepsTheRadiance)
{
    struct Case {
        const char *what;
        float l[8];
    };
    const Case cases[] = {
        {"all eight zero", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"bands 1, 4, 5 zero: band 4's denominator", {3.25f, 0, 2.5f, 1.75f, 0, 0, 1.125f, 0.875f}},
        {"bands 2, 5, 7 zero: band 5's denominator", {3.25f, 2.75f, 0, 1.75f, 1.5f, 0, 1.125f, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> r(kSize, 0.0f);
        // 37 pixels: the vector steps of every form, and a rest one by one.
        constexpr int n = 37;
        for (int j = 0; j < n; ++j)
            for (int b = 0; b < 8; ++b) r[b * kRow + j] = c.l[b];
        ASSERT_EQ(out_band_corr(r.data(), n, 1.0f), 0);
        for (int j = 0; j < n; ++j)
            for (int b : {4, 5, 7}) {
                const float out = r[b * kRow + j];
                EXPECT_TRUE(std::isfinite(out)) << "band " << b << " pixel " << j;
                if (c.l[b] == 0.0f) {
                    EXPECT_EQ(bits(out), bits(0.0f)) << "band " << b << " pixel " << j;
                }
            }
    }
}

}  // namespace
