// calibrate_l1a on arbitrary per-scan arguments, against legacy calibration
// files written once per process by the fixture writer: a valid one, one
// with degenerate but well-formed values (zero and negative slopes, offsets
// outside 0..1023, huge and non-finite coefficients and tables), one with a
// malformed TDI list, and a path that does not exist.  Module state carries
// over from input to input, as it does from scan to scan.
#include "legacy_cal_writer.h"
#include "scan_args.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace lc = quorvane::legacy_cal;
using quorvane::fuzz::ScanArgs;

std::vector<std::string> g_paths;  // valid, degenerate, malformed TDI list, missing

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

lc::Description degenerate_description()
{
    lc::Description d = lc::default_description();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (lc::Record &r : d.records)
        for (int b = 0; b < 8; ++b) {
            lc::BandParams &p = r.band[b];
            for (int g = 0; g < 4; ++g)
                for (int k = 0; k < 4; ++k) {
                    const int sel = (b + g + k) % 6;
                    p.slopes[g][k] = sel == 0 ? 0.0f : sel == 1 ? -0.02f : sel == 2 ? nan
                                   : sel == 3 ? 3e38f : 0.0125f * static_cast<float>(k + 1);
                    p.offsets[g][k] = sel == 4 ? -40000 : sel == 5 ? 2000000000 : 23 * k;
                }
            p.t_const = b == 0 ? 0.0 : 1.0;  // a zero time-factor bracket
            p.t_exponential_1 = b == 1 ? -800.0 : 0.0;  // exp overflows
            p.ms1_const = b == 2 ? 0.0 : 1.0;
            p.fp_tcorr = b == 3 ? 1e300 : 0.0;
            p.inst_tcorr = b == 4 ? std::numeric_limits<double>::quiet_NaN() : 0.0;
        }
    for (int t = 0; t < 256; ++t)
        for (int b = 0; b < 8; ++b) d.fp_temps[t][b] = t % 3 ? inf : nan;
    for (int i = 0; i < 1285; ++i) d.scan_mod[i % 2][i] = i % 5 ? -inf : nan;
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = std::getenv("TMPDIR");
    const std::string stem =
        std::string(dir ? dir : "/tmp") + "/quorvane_fuzz_legacy." + std::to_string(getpid());
    g_paths = {stem + ".valid.hdf", stem + ".degenerate.hdf", stem + ".bad_tdi.hdf",
               stem + ".missing.hdf"};
    lc::write(g_paths[0], lc::default_description());
    lc::write(g_paths[1], degenerate_description());
    lc::Description bad = lc::default_description();
    for (int t = 0; t < 256; ++t) bad.tdi_list[t][t % 4] = static_cast<int16_t>(t % 2 ? 0 : 9);
    lc::write(g_paths[2], bad);
    std::atexit([] {
        for (const std::string &p : g_paths) unlink(p.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quorvane::fuzz::Reader in(data, size);
    const uint8_t which = in.u8() % 8;
    const std::string &path = g_paths[which < 5 ? 0 : which - 4];
    ScanArgs a = quorvane::fuzz::decode_scan(in);
    if (a.npix > quorvane::fuzz::kMaxArrayPixels) return 0;

    const size_t n = a.counts.size() / 8;
    const float sentinel = -2.385e-7f;
    std::vector<float> rads(8 * n, sentinel);
    short tdi[8], fp[8];
    std::memcpy(tdi, a.tdi, sizeof tdi);
    std::memcpy(fp, a.fp_code, sizeof fp);
    const cal_override ovr_before = a.ovr;

    const int status = calibrate_l1a(path.c_str(), a.scene.syear, a.scene.sday, a.scene.smsec,
                                     a.scene.eday, a.msec, a.dtype.data(), a.nsta, a.ninc, a.npix,
                                     a.dark_rest, a.gain, tdi, fp, a.inst_tel, a.side,
                                     a.counts.data(), rads.data(), &a.ovr);
    check(status <= 0 && status >= -6);  // -6: the malformed TDI list
    if (status < 0) {
        // Nothing is written on a failure.
        for (float r : rads) check(std::memcmp(&r, &sentinel, sizeof r) == 0);
        check(std::memcmp(&a.ovr, &ovr_before, sizeof a.ovr) == 0);
    }
    if (status != -5) {
        for (int b = 0; b < 8; ++b) {
            check(tdi[b] >= 0 && tdi[b] <= 255);
            check(fp[b] >= 0 && fp[b] <= 255);
        }
    }
    return 0;
}
