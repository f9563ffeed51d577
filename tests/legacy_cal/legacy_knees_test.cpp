// Knee tables: sort_srads and calc_knees.
#include "legacy_oracle.h"

#include <climits>
#include <cmath>
#include <limits>

namespace {

using legacy_test::Knees;
using legacy_test::reference_knees;

// Ordered comparisons with a NaN are false, so a sort that swaps only when a comparison holds
// leaves it where it is.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The output is a list of indices, not sorted values: order[i] names the input that ranks i-th.
// For {3, 1, 2, 1} the two ones at indices 1 and 3 come first, then index 2, then index 0.
TEST(legacySortSrads, StableAscendingPermutation)
{
    struct Case {
        float srad[4];
        int order[4];
    };
    // In {1.5, NaN, 0.5, 2.5} the NaN also acts as a wall: 0.5 is smaller than 1.5 but cannot pass
    // it, so the order stays 0, 1, 2, 3. Negative and positive zero compare equal, so in the last
    // row only -1.25 moves.
    const Case cases[] = {
        {{3.f, 1.f, 2.f, 1.f}, {1, 3, 2, 0}},
        {{1.25f, 2.5f, 3.75f, 5.f}, {0, 1, 2, 3}},
        {{40.2f, 30.1f, 20.7f, 10.3f}, {3, 2, 1, 0}},
        {{2.385f, 2.385f, 2.385f, 2.385f}, {0, 1, 2, 3}},
        {{7.5f, 2.25f, 7.5f, 2.25f}, {1, 3, 0, 2}},   // equal values keep input order
        {{kNaN, 1.5f, 2.5f, 0.5f}, {0, 3, 1, 2}},    // NaN never swaps
        {{1.5f, kNaN, 0.5f, 2.5f}, {0, 1, 2, 3}},
        {{-0.0f, 0.0f, -1.25f, 0.0f}, {2, 0, 1, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.srad[0] << "," << c.srad[1] << "," << c.srad[2]
                                        << "," << c.srad[3]);
        const float copy[4] = {c.srad[0], c.srad[1], c.srad[2], c.srad[3]};
        // No index is -1, so a position that the sort leaves unwritten shows up.
        int order[4] = {-1, -1, -1, -1};
        sort_srads(c.srad, order);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(order[i], c.order[i]) << "position " << i;
        // The comparison is by bytes because a NaN is unequal to itself and -0.0 equals 0.0.
        EXPECT_EQ(std::memcmp(copy, c.srad, sizeof copy), 0);  // input untouched
    }
}

// The arguments of calc_knees. tdi[b] picks a row of tdi_list, and that row holds four detector
// numbers counted from 1, while offs and slopes are indexed [band][gain][detector] from 0.
struct Inputs {
    short tdi[8] = {};
    short tdi_list[256][4] = {};
    int32_t offs[8][4][4] = {};
    float slopes[8][4][4] = {};
};

// Offsets 23 and slopes 0.01..0.04 for detectors 1..4 in every band and gain,
// TDI code 7 of band b naming the detectors in the row given.
Inputs first_example(const short row[4])
{
    Inputs in;
    for (int b = 0; b < 8; ++b) {
        in.tdi[b] = 7;
        for (int g = 0; g < 4; ++g)
            for (int d = 0; d < 4; ++d) {
                in.offs[b][g][d] = 23;
                in.slopes[b][g][d] = 0.01f * static_cast<float>(d + 1);
            }
    }
    // The other rows stay zero, and 0 is not a detector number, so only code 7 leads to usable
    // detectors here.
    for (int k = 0; k < 4; ++k) in.tdi_list[7][k] = row[k];
    return in;
}

// k covers one band, so its arrays lack the band index. The comparison is exact, which requires
// calc_knees and the reference to round alike.
void expect_same_knees(const float counts[8][4][5], const float rads[8][4][5], int b,
                       const Knees &k)
{
    for (int g = 0; g < 4; ++g)
        for (int m = 0; m < 5; ++m) {
            EXPECT_EQ(counts[b][g][m], k.counts[g][m]) << "band " << b << " gain " << g << " knee " << m;
            EXPECT_EQ(rads[b][g][m], k.rads[g][m]) << "band " << b << " gain " << g << " knee " << m;
        }
}

// Full scale is 1023 - 23 = 1000 counts, so the detectors saturate at radiances 10, 20, 30 and 40.
// At radiance 10 they give 1000, 500, 333.33 and 250 counts, whose mean is 520.8333; at 20 the
// first two are held at 1000 and the mean is 791.6667.
TEST(legacyCalcKnees, FirstExampleAndPermutedRowGiveTheSameKnees)
{
    const short rows[][4] = {{1, 2, 3, 4}, {4, 2, 1, 3}, {3, 4, 2, 1}};
    // The reference gets the detectors in plain order for each row, so the result must not depend
    // on the order in which a row names them.
    const int det[4] = {0, 1, 2, 3};
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << row[0] << row[1] << row[2] << row[3]);
        Inputs in = first_example(row);
        float counts[8][4][5], rads[8][4][5];
        calc_knees(in.tdi, in.tdi_list, in.offs, in.slopes, counts, rads);
        const Knees want = reference_knees(det, in.offs[0], in.slopes[0]);
        for (int b = 0; b < 8; ++b) expect_same_knees(counts, rads, b, want);
        // The published values, to the digits given.
        const float c[5] = {0.f, 520.8333f, 791.6667f, 937.5f, 1000.f};
        const float r[5] = {0.f, 10.f, 20.f, 30.f, 40.f};
        for (int m = 0; m < 5; ++m) {
            // The added 1e-6 gives the zero count at knee 0 a tolerance; the radiance there has
            // none and must be exactly 0.
            EXPECT_NEAR(counts[3][2][m], c[m], 1e-4f * c[m] + 1e-6f);
            EXPECT_NEAR(rads[3][2][m], r[m], 1e-5f * r[m]);
        }
    }
}

TEST(legacyCalcKnees, RowNamingOneDetectorFourTimes)
{
    const short row[4] = {3, 3, 3, 3};
    Inputs in = first_example(row);
    // Detector 3 has index 2, so for band 5, gain 1 its full scale becomes 1023 - 41 = 982 counts.
    in.offs[5][1][2] = 41;
    float counts[8][4][5], rads[8][4][5];
    calc_knees(in.tdi, in.tdi_list, in.offs, in.slopes, counts, rads);
    const float srad = 982.0f * 0.03f;
    for (int m = 1; m < 5; ++m) {
        EXPECT_EQ(rads[5][1][m], srad);
        // Knees 1 to 3 may carry rounding from dividing a radiance by the slope and averaging, so
        // a few float steps are allowed; the last knee must be exact.
        EXPECT_NEAR(counts[5][1][m], 982.0f, 982.0f * 4 * std::numeric_limits<float>::epsilon());
    }
    EXPECT_EQ(counts[5][1][4], 982.0f);
    EXPECT_EQ(counts[5][1][0], 0.0f);
    EXPECT_EQ(rads[5][1][0], 0.0f);
}

TEST(legacyCalcKnees, EntropicInputsMatchReferenceAndInvariants)
{
    Inputs in;
    // The step between detectors is t % 3 + 1. Steps 1 and 3 name all four, while step 2 repeats a
    // pair: code 22, used by band 1, gives 3, 1, 3, 1.
    for (int t = 0; t < 256; ++t)
        for (int k = 0; k < 4; ++k) in.tdi_list[t][k] = static_cast<short>(1 + (t * 3 + k * (t % 3 + 1)) % 4);
    for (int b = 0; b < 8; ++b) {
        in.tdi[b] = static_cast<short>(17 * b + 5);
        for (int g = 0; g < 4; ++g)
            for (int d = 0; d < 4; ++d) {
                // Offsets lie between 11 and 47, so full-scale counts lie between 976 and 1012.
                // The slopes below are all positive.
                in.offs[b][g][d] = 11 + (b * 7 + g * 5 + d * 3) % 37;
                in.slopes[b][g][d] = 0.0137f * static_cast<float>(1 + g) + 0.00291f * static_cast<float>((b + 3 * d) % 5);
            }
    }
    float counts[8][4][5], rads[8][4][5];
    calc_knees(in.tdi, in.tdi_list, in.offs, in.slopes, counts, rads);
    for (int b = 0; b < 8; ++b) {
        int det[4];
        for (int k = 0; k < 4; ++k) det[k] = in.tdi_list[in.tdi[b]][k] - 1;
        expect_same_knees(counts, rads, b, reference_knees(det, in.offs[b], in.slopes[b]));
        for (int g = 0; g < 4; ++g) {
            for (int m = 1; m < 5; ++m) {
                // Rising up to rounding: a repeated detector's s/l may land an
                // ulp above its full-scale count.
                EXPECT_LE(counts[b][g][m - 1], counts[b][g][m] * (1.0f + 1e-6f));
                // No rounding margin is needed here, since equal detectors have equal saturation
                // radiances.
                EXPECT_LE(rads[b][g][m - 1], rads[b][g][m]);
            }
            EXPECT_LE(counts[b][g][4], 1023.0f);
        }
    }
}

// Out-of-range TDI codes are clamped; a band whose TDI row names a detector
// outside 1..4 keeps its previous knee rows.  Nothing is read outside the
// tables (the sanitizer build checks the reads).
TEST(legacyCalcKnees, ArgumentsOutsideTheTablesAreContained)
{
    const short row[4] = {1, 2, 3, 4};
    Inputs in = first_example(row);
    for (int k = 0; k < 4; ++k) {
        in.tdi_list[0][k] = static_cast<short>(4 - k);
        in.tdi_list[255][k] = 2;
        in.tdi_list[9][k] = static_cast<short>(k == 2 ? 5 : 1);
        in.tdi_list[10][k] = static_cast<short>(k == 0 ? 0 : 2);
        in.tdi_list[11][k] = static_cast<short>(k == 1 ? -32768 : 3);
    }
    // Code 300 is clamped to 255 and -4 to 0. Codes 9, 10 and 11 select the rows holding 5, 0 and
    // -32768.
    const short tdi[8] = {300, -4, 9, 10, 11, 255, 0, 7};
    std::memcpy(in.tdi, tdi, sizeof tdi);
    in.offs[7][0][0] = INT32_MIN;  // 1023 - offset does not fit 32 bits
    float counts[8][4][5], rads[8][4][5];
    for (auto &v : counts) for (auto &w : v) for (float &x : w) x = 6.25f;
    for (auto &v : rads) for (auto &w : v) for (float &x : w) x = -3.5f;
    calc_knees(in.tdi, in.tdi_list, in.offs, in.slopes, counts, rads);

    // These are the rows for codes 255 and 0 with 1 taken from each detector number, as the
    // reference expects.
    const int row255[4] = {1, 1, 1, 1}, row0[4] = {3, 2, 1, 0};
    expect_same_knees(counts, rads, 0, reference_knees(row255, in.offs[0], in.slopes[0]));
    expect_same_knees(counts, rads, 1, reference_knees(row0, in.offs[1], in.slopes[1]));
    for (int b : {2, 3, 4})
        for (int g = 0; g < 4; ++g)
            for (int m = 0; m < 5; ++m) {
                SCOPED_TRACE(testing::Message() << "band " << b);
                EXPECT_EQ(counts[b][g][m], 6.25f);
                EXPECT_EQ(rads[b][g][m], -3.5f);
            }
    expect_same_knees(counts, rads, 5, reference_knees(row255, in.offs[5], in.slopes[5]));
    EXPECT_TRUE(std::isfinite(rads[7][0][4]));
    EXPECT_GT(rads[7][0][4], 2.0e7f);  // 2147484671 * 0.01, no wrap-around
}

}  // namespace
