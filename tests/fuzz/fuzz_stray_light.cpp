// stray_light_corr over fuzzed call sequences: scene length, pixel count,
// data type, gain index, edge and bright fractions (NaN included), knee
// radiances, bright runs in band 8, flagging distances, restarts in mid-scene
// and calls past the end of the drain.  Every buffer holds exactly what the
// call describes: 8 x npix radiances, npix flag words, 160 knee radiances.
#include "fuzz_input.h"
#include "quorvane.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using quorvane::fuzz::Reader;
    Reader in(data, size);

    const std::string dtype = in.text({"LAC", "GAC", "GAC", "HRPT", "gac", "GACX", "", "LAC"});
    const bool gac = dtype == "GAC";
    const int32_t nscans = in.integer(1, 12);
    const int32_t npix = in.integer(0, gac ? 248 : 1285);
    const int16_t gain_index = in.small(0, 3);
    const float edge_frac = in.real(0.12f);
    const float bright_frac = in.real(0.7f);
    int32_t flag_dist = in.integer(0, 15);

    std::vector<float> knees(8 * 4 * 5);
    for (int b = 0; b < 8; ++b)
        for (int g = 0; g < 4; ++g)
            for (int k = 0; k < 5; ++k)
                knees[(b * 4 + g) * 5 + k] = static_cast<float>(k) * (2.5f + static_cast<float>(b + g));
    for (int g = 0; g < 4; ++g) knees[(7 * 4 + g) * 5 + 1] = in.real(4.125f);

    // Beyond 65536 pixels the buffers would be too large for a fuzz run.
    if (npix > 1 << 16) return 0;
    const size_t n = npix > 0 ? static_cast<size_t>(npix) : 0;
    std::vector<float> scan(8 * n);
    std::vector<short> flags(n);

    // Calls of a well-formed sequence plus a few short of it or past it.
    const int32_t lag = gac ? 2 : 4;
    const int extra = static_cast<int>(in.u8() % 9) - 2;
    int64_t calls = (nscans > lag ? static_cast<int64_t>(nscans) + lag : (nscans > 0 ? nscans : 0)) + extra;
    if (calls > 64) calls = 64;

    // While the calls follow the documented sequence, the scan handed back
    // and the call that hands it back are known.
    const bool windowed = nscans > lag;
    const int64_t sequence = windowed ? static_cast<int64_t>(nscans) + lag : nscans;
    const bool args_ok = npix >= 0 && npix <= (gac ? 248 : 1285) && gain_index >= 0 &&
                         gain_index <= 3;
    bool contract = args_ok && nscans >= 1;

    int initial = 1;
    for (int64_t c = 0; c < calls; ++c) {
        const uint8_t ctl = in.u8();
        if (ctl == 0xA5) {  // a new scene in mid-sequence
            initial = 1;
            contract = false;
        }
        if (c >= sequence) contract = false;
        if (ctl == 0x5A) flag_dist = in.integer(-2, 15);
        const float dark = in.real(0.9f);
        const float bright = in.real(9.5f);
        for (size_t i = 0; i < scan.size(); ++i)
            scan[i] = dark * (1.0f + static_cast<float>(i % 13) / 64.0f);
        // Up to three bright runs, placed in band 8 and spilling into the others.
        for (unsigned runs = in.u8() % 4; runs > 0 && n > 0; --runs) {
            const size_t start = in.u16() % n;
            const size_t len = 1 + in.u8() % 24;
            for (size_t p = start; p < start + len && p < n; ++p) {
                scan[7 * n + p] = bright;
                scan[(in.u8() % 7) * n + p] = bright * 0.5f;
            }
        }
        const int line_in = static_cast<int>(c) + 100;
        int line_out = -12345;
        for (short &f : flags) f = 0x7f7f;
        const int r = stray_light_corr(&initial, nscans, npix, line_in, dtype.c_str(), gain_index,
                                       edge_frac, bright_frac, knees.data(), scan.data(),
                                       &line_out, flags.data(), &flag_dist);
        check(r >= -2 && r <= 1);
        // Bad arguments are refused with -1 before anything is touched.
        check((r == -1) == !args_ok);
        if (r == -1)
            for (short f : flags) check(f == 0x7f7f);
        if (!contract) continue;
        check(r == (windowed ? (c >= lag) : 1));
        if (r == 1) {
            check(line_out == (windowed ? 100 + static_cast<int>(c - lag) : line_in));
            for (short f : flags) check(f == 0 || f == 256);
        } else {
            for (short f : flags) check(f == 0);
        }
    }
    return 0;
}
