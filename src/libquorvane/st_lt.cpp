// st_lt: stray-light driver.  Picks the variant from the data type, passes
// the scan through and turns the handed-back scan's codes into flag bits.
#include "quorvane.h"
#include "stray_internal.h"

#include <cstddef>
#include <cstring>

namespace {

using namespace quorvane::detail;

constexpr short kStrayFlag = 256;

// Codes of the scan handed back; the larger variant's scan length.
int codes[kLacMaxPix];

bool is_flagged(int code, int dist)
{
    if (code <= 999)
        return code >= -9 && dist >= code;
    return dist >= code / 1000 || dist >= code % 1000;
}

}  // namespace

extern "C" int stray_light_corr(int *initial, int nscans, int npix, int line_in,
                                const char *dtype, short gain_index, float edge_frac,
                                float bright_frac, const float *knee_rads, float *l1b_data,
                                int *line_out, short *pixel_flags, const int *flag_dist)
{
    const bool subsampled = dtype != nullptr && std::strcmp(dtype, "GAC") == 0;
    if (!stray_args_ok(npix, gain_index, subsampled ? kGacMaxPix : kLacMaxPix))
        return kStrayBadArgument;

    if (npix > 0)
        std::memset(pixel_flags, 0, static_cast<std::size_t>(npix) * sizeof(short));

    const int status =
        subsampled ? stray_light_gac(initial, nscans, npix, line_in, gain_index, edge_frac,
                                     bright_frac, knee_rads, l1b_data, line_out, codes)
                   : stray_light_lac(initial, nscans, npix, line_in, gain_index, edge_frac,
                                     bright_frac, knee_rads, l1b_data, line_out, codes);
    if (status != 1)
        return status;

    int dist = *flag_dist;
    if (subsampled) {
        // Full-resolution pixels to subsampled ones, rounding a positive
        // remainder up: 1..4 -> 1, 5..8 -> 2.
        const int whole = dist / 4;
        dist = dist % 4 > 0 ? whole + 1 : whole;
    }
    for (int i = 0; i < npix; ++i)
        if (is_flagged(codes[i], dist))
            pixel_flags[i] = static_cast<short>(pixel_flags[i] + kStrayFlag);
    return 1;
}
