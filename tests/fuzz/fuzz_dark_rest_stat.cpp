// dark_rest_stat on arbitrary readings and record counts.  The reading
// buffer holds exactly the records passed (none for a negative count).
#include "fuzz_input.h"
#include "quorvane.h"

#include <cstdint>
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
    const uint8_t mode = in.u8();
    int32_t nrec;
    if (mode < 200) {
        nrec = static_cast<int32_t>(in.remaining() / 16);
    } else {
        // Zero and negative counts, with no readings behind them.
        static const int32_t odd[] = {0, -1, -8, -2147483647 - 1, -65536};
        nrec = odd[mode % 5];
    }
    std::vector<int16_t> samples(nrec > 0 ? static_cast<size_t>(nrec) * 8 : 0);
    for (int16_t &s : samples) s = in.i16();

    float mean[8], sdev[8];
    check(dark_rest_stat(samples.empty() ? nullptr : samples.data(), nrec, mean, sdev) == 0);
    return 0;
}
