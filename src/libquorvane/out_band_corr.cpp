// Out-of-band correction of one scan's radiances.
#include "quorvane.h"

namespace {

constexpr int kRowLength = 1285;

}  // namespace

extern "C" int out_band_corr(float *rads, int32_t npix, float band6_factor)
{
    if (rads == nullptr || npix <= 0)
        return 0;
    // The array is always 8 rows of 1285; more pixels than a row holds would
    // run into the next row and past the end.
    const int n = npix < kRowLength ? npix : kRowLength;

    float *r0 = rads;
    float *r1 = rads + 1 * kRowLength;
    float *r2 = rads + 2 * kRowLength;
    float *r3 = rads + 3 * kRowLength;
    float *r4 = rads + 4 * kRowLength;
    float *r5 = rads + 5 * kRowLength;
    float *r6 = rads + 6 * kRowLength;
    float *r7 = rads + 7 * kRowLength;

    // Single precision throughout, every literal a float and the sums
    // bracketed in the fixed order: the results are reproduced bit for bit.
    // A zero denominator is not guarded; its quotient (NaN or an infinity)
    // is stored as it comes.
    for (int j = 0; j < n; ++j) {
        const float l4 = r4[j];
        const float l5 = r5[j];
        const float l7 = r7[j];

        const float l0c = 0.9943f * r0[j];
        const float l1c = 0.9949f * r1[j];
        const float l2c = 0.993f * r2[j];
        const float l3c = 0.9934f * r3[j];
        const float l6c = 0.9844f * r6[j];

        const float a4 = 0.9734f * l4;
        const float a5 = 0.9856f * l5;
        const float a7 = 0.9417f * l7;
        const float w = l6c * band6_factor;

        const float in7 = 1013.592f * a7;
        const float s = (((0.829f * l3c + 0.583f * l0c) + 6.251f * a4) + 13.533f * w) + in7;
        const float d7 = 9.374f * ((a7 - w) + a7) + s;
        const float l7c = l7 * (in7 / d7);

        const float in5 = 491.802f * a5;
        const float d5 = 2.112f * l7c + (2.592f * l2c + in5);
        const float l5c = l5 * (in5 / d5);

        const float in4 = 488.215f * a4;
        const float d4 = 7.475f * l5c + (5.261f * l1c + in4);
        const float l4c = (in4 / d4) * l4;

        r0[j] = l0c;
        r1[j] = l1c;
        r2[j] = l2c;
        r3[j] = l3c;
        r4[j] = l4c;
        r5[j] = l5c;
        r6[j] = l6c;
        r7[j] = l7c;
    }
    return 0;
}
