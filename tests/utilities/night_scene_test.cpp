// A night scene through both calibration paths and the out-of-band
// correction: counts at the zero offset give radiances at or near 0, and
// none may come out NaN.  One band's detectors include one with full-scale
// count 0 (offset 1023), which puts knee 1 at (0, 0), the point of knee 0.
#include "caltable_writer.h"
#include "legacy_cal_writer.h"

#include "quorvane.h"
#include "temp_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

namespace lc = quorvane::legacy_cal;
namespace ct = quorvane::caltable;

constexpr int kPix = 1285, kScans = 40;

using quorvane::test::temp_path;

// Detectors of some spread: offsets 18..26, full scale about 11 to 24
// radiance units.  Band 6 (index 5), gain index 2, detector 3 has offset
// 1023 and so full-scale count 0.
int32_t offset_of(int b, int g, int d) { return b == 5 && g == 2 && d == 2 ? 1023 : 18 + (b * 7 + g * 3 + d * 5) % 9; }
float slope_of(int b, int g, int d)
{
    return static_cast<float>((24.0 - 1.6 * b) * (1.0 + 0.1 * g) * (0.985 + 0.01 * d) / (1023 - 22));
}
int16_t detector_of(int code, int slot) { return static_cast<int16_t>((((code >> (2 * slot)) + slot) & 3) + 1); }

struct Scene {
    std::vector<short> counts[kScans];
    float dark[kScans][8];
    short gain[kScans][8], tdi[kScans][8];
};

// Dark counts: the zero offset +-1, a few lights a little above it.  Band 6
// runs at gain code 1 (gain index 2) so its knees include the one at 0.
Scene night_scene()
{
    Scene s;
    std::mt19937 rng(1729u);
    for (int i = 0; i < kScans; ++i) {
        s.counts[i].resize(8 * kPix);
        for (int b = 0; b < 8; ++b) {
            s.dark[i][b] = 19.6f + 0.3f * b + 0.0125f * i;
            s.gain[i][b] = b == 5 ? 1 : static_cast<short>(i % 7 == 0 ? 2 : 0);
            s.tdi[i][b] = static_cast<short>(i >= kScans / 2 && b < 4 ? 27 : 0);
            for (int j = 0; j < kPix; ++j) {
                int c = static_cast<int>(std::lround(s.dark[i][b])) + static_cast<int>(rng() % 3) - 1;
                if (rng() % 97 == 0) c += 3 + static_cast<int>(rng() % 30);
                s.counts[i][b * kPix + j] = static_cast<short>(c);
            }
        }
    }
    return s;
}

// Calibrates every scan, applies the out-of-band correction and counts the
// radiances that are not finite, per band; `calibrate` runs one scan.
template <class Calibrate>
void expect_finite(Calibrate calibrate)
{
    long bad[8] = {}, dark = 0;
    std::vector<float> rads(8 * kPix);
    for (int i = 0; i < kScans; ++i) {
        ASSERT_EQ(calibrate(i, rads.data()), 0) << "scan " << i;
        out_band_corr(rads.data(), kPix, 1.0f);
        for (int b = 0; b < 8; ++b)
            for (int j = 0; j < kPix; ++j) {
                const float r = rads[b * kPix + j];
                bad[b] += !std::isfinite(r);
                dark += std::fabs(r) < 0.05f;
            }
    }
    for (int b = 0; b < 8; ++b) EXPECT_EQ(bad[b], 0) << "band " << b + 1;
    EXPECT_GT(dark, 8L * kPix * kScans / 2) << "not a night scene";
}

TEST(nightScene, LegacyPathGivesFiniteRadiances)
{
    lc::Description d = lc::default_description();
    for (lc::Record &r : d.records)
        for (int b = 0; b < 8; ++b) {
            r.band[b].cal_offs = 0.0;  // no added offset: dark stays near 0
            for (int g = 0; g < 4; ++g)
                for (int k = 0; k < 4; ++k) {
                    r.band[b].slopes[g][k] = slope_of(b, g, k);
                    r.band[b].offsets[g][k] = offset_of(b, g, k);
                }
        }
    for (int t = 0; t < 256; ++t)
        for (int k = 0; k < 4; ++k) d.tdi_list[t][k] = detector_of(t, k);
    const std::string path = temp_path("legacy.hdf");
    lc::write(path, d);
    const Scene s = night_scene();
    expect_finite([&](int i, float *rads) {
        short gain[8], tdi[8], fp[8] = {40, 57, 74, 91, 108, 125, 142, 159};
        std::copy(s.gain[i], s.gain[i] + 8, gain);
        std::copy(s.tdi[i], s.tdi[i] + 8, tdi);
        float dark[8], tel[16] = {};
        std::copy(s.dark[i], s.dark[i] + 8, dark);
        tel[14] = 18.5f;
        cal_override ovr{};
        char dtype[] = "LAC";
        return calibrate_l1a(path.c_str(), 1998, 100, 3600000, 100, 3600000 + 167 * i, dtype, 1, 1, kPix, dark,
                             gain, tdi, fp, tel, static_cast<short>(i % 2), const_cast<short *>(s.counts[i].data()),
                             rads, &ovr);
    });
}

TEST(nightScene, TablePathGivesFiniteRadiances)
{
    ct::Table t;
    for (int k = 0; k < 4; ++k)
        for (int g = 0; g < 4; ++g)
            for (int b = 0; b < 8; ++b) {
                t.counts_to_radiance[k][g][b] = slope_of(b, g, k);
                t.detector_offsets[k][g][b] = offset_of(b, g, k);
            }
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 256; ++c) t.tdi_list[k][c] = detector_of(c, k);
    const std::string path = temp_path("table.hdf");
    ct::write(path, t);
    read_caltable(path.c_str());
    const Scene s = night_scene();
    expect_finite([&](int i, float *rads) {
        short gain[8], tdi[8], fp[8] = {40, 57, 74, 91, 108, 125, 142, 159};
        std::copy(s.gain[i], s.gain[i] + 8, gain);
        std::copy(s.tdi[i], s.tdi[i] + 8, tdi);
        float dark[8];
        std::copy(s.dark[i], s.dark[i] + 8, dark);
        cal_override ovr{};
        return l1b_rad(2021, 45, 3600000, 3600000 + 167 * i, "LAC", 1, 1, kPix, dark, gain, tdi, fp, nullptr,
                       i % 2, const_cast<short *>(s.counts[i].data()), rads, &ovr);
    });
}

}  // namespace
