// The counts-to-radiance lookup as l1b_rad builds it, read through the
// interpolation of each pixel: finite from every finite knee set that never
// falls, and unchanged wherever the earlier build was finite.
#include "timecal_support.h"
#include "../legacy_cal/knee_lookup_cases.h"

#include "quorvane.h"

#include <cmath>
#include <vector>

namespace {

using namespace timecal;
using lookup_test::KneeSet;

// l1b_rad on the default table (every factor 1, offset 0) with "SOL" (no
// scan modulation).  Pixel j has count j + 1; dark value 1.0 reads entry j
// alone (weights 1 and 0), dark value 0.75 mixes entries j and j + 1 with
// weights 0.75 and 0.25, so entry 1023 shows too.  A gain change rebuilds
// the lookup from cal_counts and cal_rads, as they are.
class TableLookup {
public:
    static constexpr int kPix = 1024;
    static constexpr float kDark[2] = {1.0f, 0.75f};

    TableLookup()
    {
        read_caltable(write_table(ct::Table()).c_str());
        for (int b = 0; b < 8; ++b)
            for (int j = 0; j < kPix; ++j) l1a_[b * kPix + j] = static_cast<short>(j + 1);
    }

    // Expands knees[b] at a gain row other than the last call's; fills
    // out[d][b][j] with pixel j's radiance at dark value kDark[d].
    void expand(const KneeSet knees[8], float out[2][8][kPix])
    {
        gain_code_ = gain_code_ == 0 ? 3 : 0;
        for (int b = 0; b < 8; ++b) {
            std::memcpy(cal_counts[b][gain_code_], knees[b].c, sizeof knees[b].c);
            std::memcpy(cal_rads[b][gain_code_], knees[b].r, sizeof knees[b].r);
        }
        for (int d = 0; d < 2; ++d) {
            float dark[8];
            short gain[8], tdi[8] = {}, fp[8] = {};
            std::fill(dark, dark + 8, kDark[d]);
            std::fill(gain, gain + 8, gain_code_);
            cal_override ovr{};
            ASSERT_EQ(l1b_rad(2021, 45, 3600000, 3600250, "SOL", 1, 1, kPix, dark, gain, tdi, fp, nullptr, 0,
                              l1a_, &out[d][0][0], &ovr),
                      0);
        }
    }

    // The radiance l1b_rad gives from lookup lut at dark value kDark[d].
    static float pixel(const float lut[1024], int d, int j)
    {
        const int lo = j < 1022 ? j : 1022;
        const float frac = d == 0 ? 0.0f : 0.25f;
        const float l = (1.0f - frac) * lut[lo] + frac * lut[lo + 1];
        return l * 1.0f + 0.0f;
    }

private:
    short l1a_[8 * kPix];
    short gain_code_ = 0;
};

TEST(timecalLookup, EveryEntryFiniteFromKneesThatNeverFall)
{
    TableLookup lookup;
    static float out[2][8][TableLookup::kPix];
    const int bad = lookup_test::count_rising_sets_not_finite(
        4099u, 1500, [&](const KneeSet k[8]) { lookup.expand(k, out); },
        [&](int b) {
            for (int d = 0; d < 2; ++d)
                for (int j = 0; j < TableLookup::kPix; ++j)
                    if (!std::isfinite(out[d][b][j])) return false;
            return true;
        });
    EXPECT_EQ(bad, 0);
}

// As on the legacy path: every radiance formed from entries the frozen build
// made finite keeps its bits.
TEST(timecalLookup, EntriesTheEarlierBuildMadeFiniteAreUnchanged)
{
    TableLookup lookup;
    static float out[2][8][TableLookup::kPix];
    long compared = 0, differing = 0;
    lookup_test::run_beside_frozen_build(
        65537u, 1500, [&](const KneeSet k[8]) { lookup.expand(k, out); },
        [&](int b, const float frozen[1024]) {
            for (int d = 0; d < 2; ++d)
                for (int j = 0; j < TableLookup::kPix; ++j) {
                    const float want = TableLookup::pixel(frozen, d, j);
                    if (!std::isfinite(want)) continue;
                    ++compared;
                    if (bits(want) != bits(out[d][b][j]) && differing++ < 5)
                        ADD_FAILURE() << "pixel " << j << " at dark " << TableLookup::kDark[d] << ": "
                                      << out[d][b][j] << " where the earlier build gave " << want;
                }
        });
    EXPECT_EQ(differing, 0);
    EXPECT_GT(compared, 1000L * 2 * 8 * 1024);
}

}  // namespace
