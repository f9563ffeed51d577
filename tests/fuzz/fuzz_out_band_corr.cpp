// out_band_corr on arbitrary radiances, pixel counts and band-6 factors.
// The scan buffer is exactly 8 x 1285 floats, so any access past a row's
// end is an AddressSanitizer report.
#include "fuzz_input.h"
#include "quorvane.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quorvane::fuzz::Reader in(data, size);
    const int32_t npix = in.integer(-2, 1290);
    const float band6_factor = in.real(1.0f);
    const float base = in.real(50.0f);

    std::vector<float> rads(8 * 1285);
    for (size_t i = 0; i < rads.size(); ++i)
        rads[i] = in.empty() ? base * static_cast<float>(1 + i % 97) / 97.0f : in.real(base);
    const std::vector<float> before = rads;

    check(out_band_corr(rads.data(), npix, band6_factor) == 0);

    // Only pixels 0..npix-1 of each row may change.
    const int32_t done = npix < 0 ? 0 : (npix > 1285 ? 1285 : npix);
    for (int b = 0; b < 8; ++b)
        check(std::memcmp(&rads[b * 1285 + done], &before[b * 1285 + done],
                          sizeof(float) * static_cast<size_t>(1285 - done)) == 0);
    return 0;
}
