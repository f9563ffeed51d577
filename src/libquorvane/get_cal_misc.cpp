// Step functions of the legacy loader, the knee builder and the lookup build.
#include "quorvane.h"
#include "knee_lookup.h"

#include <climits>
#include <cmath>
#include <cstdint>

namespace quorvane::detail {
namespace {

// Float to 16-bit integer by truncation toward zero, as a C cast chain
// (float -> int -> short) behaves on x86-64, but without undefined
// behaviour for NaN or values outside the int range.
int truncate_to_short(float x)
{
    int32_t i;
    if (!(x > -2147483648.0f && x < 2147483648.0f))
        i = INT32_MIN;  // what cvttss2si yields for NaN and overflow
    else
        i = static_cast<int32_t>(x);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(i) & 0xFFFFu));
}

}  // namespace

void build_lookup(const float counts[8][4][5], const float rads[8][4][5],
                  const short gain_index[8], float lookup[8][1024])
{
    for (int b = 0; b < 8; ++b) {
        const float *c = counts[b][gain_index[b]];
        const float *r = rads[b][gain_index[b]];
        float *out = lookup[b];
        for (int j = 0; j < 4; ++j) {
            const int hi = truncate_to_short(c[j + 1]);
            // Base knee: the nearest knee at or below j in another whole
            // count.  When every knee 0..j shares knee j+1's whole count
            // (possible only below count 1), knee 0 serves as the base.
            int p = j;
            while (p > 0 && truncate_to_short(c[p]) == hi) --p;
            long start = (j == 0) ? 0 : static_cast<long>(truncate_to_short(c[p])) + 1;
            long end = (j < 3) ? hi : 1023;
            if (j == 3 && start > 1023) continue;
            // Segments whose knees fall outside 0..1023 (negative offsets,
            // degenerate slopes) are cut off at the table's ends.
            if (start < 0) start = 0;
            if (end > 1023) end = 1023;
            const float g = (r[j + 1] - r[p]) / (c[j + 1] - c[p]);
            for (long o = start; o <= end; ++o)
                out[o] = (static_cast<float>(o) - c[p]) * g + r[p];
        }
    }
}

void build_knees(const int det[8][4], const int offs[8][4][4], const float slopes[8][4][4],
                 float counts[8][4][5], float rads[8][4][5])
{
    for (int b = 0; b < 8; ++b) {
        for (int g = 0; g < 4; ++g) {
            // Full-scale counts are kept in 64 bits so that no offset can
            // overflow them; for every offset that fits the 32-bit sums the
            // results are those of 32-bit arithmetic.
            int64_t full[4];
            float slope[4], srad[4];
            for (int k = 0; k < 4; ++k) {
                full[k] = 1023 - static_cast<int64_t>(offs[b][g][det[b][k]]);
                slope[k] = slopes[b][g][det[b][k]];
                srad[k] = static_cast<float>(full[k]) * slope[k];
            }
            int o[4];
            sort_srads(srad, o);
            rads[b][g][0] = 0.0f;
            for (int k = 0; k < 4; ++k) rads[b][g][k + 1] = srad[o[k]];

            const float s0 = srad[o[0]], s1 = srad[o[1]], s2 = srad[o[2]];
            counts[b][g][0] = 0.0f;
            counts[b][g][1] = 0.25f * (((static_cast<float>(full[o[0]]) + s0 / slope[o[1]]) +
                                        s0 / slope[o[2]]) + s0 / slope[o[3]]);
            counts[b][g][2] = 0.25f * ((static_cast<float>(full[o[0]] + full[o[1]]) +
                                        s1 / slope[o[2]]) + s1 / slope[o[3]]);
            counts[b][g][3] = 0.25f * (static_cast<float>(full[o[0]] + full[o[1]] + full[o[2]]) +
                                       s2 / slope[o[3]]);
            counts[b][g][4] = static_cast<float>(
                0.25 * static_cast<double>(full[o[0]] + full[o[1]] + full[o[2]] + full[o[3]]));
        }
    }
}

}  // namespace quorvane::detail

extern "C" {

float cal_counts[8][4][5];
float cal_rads[8][4][5];
int16_t gain8;

void sort_srads(const float srad[4], int order[4])
{
    float v[4] = {srad[0], srad[1], srad[2], srad[3]};
    for (int i = 0; i < 4; ++i) order[i] = i;
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (int i = 0; i < 3; ++i) {
            if (v[i] > v[i + 1]) {  // false for NaN: never swaps
                const float tv = v[i];
                v[i] = v[i + 1];
                v[i + 1] = tv;
                const int to = order[i];
                order[i] = order[i + 1];
                order[i + 1] = to;
                swapped = true;
            }
        }
    }
}

void calc_knees(const short tdi[8], const short tdi_list[256][4], const int32_t offs[8][4][4],
                const float slopes[8][4][4], float counts[8][4][5], float rads[8][4][5])
{
    int det[8][4];
    for (int b = 0; b < 8; ++b)
        for (int k = 0; k < 4; ++k) det[b][k] = tdi_list[tdi[b]][k] - 1;
    quorvane::detail::build_knees(det, offs, slopes, counts, rads);
}

}  // extern "C"
