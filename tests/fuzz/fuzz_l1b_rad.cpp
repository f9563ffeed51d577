// l1b_rad on arbitrary per-scan arguments.  The calibration table is
// written once per process by the fixture writer and loaded once, as a
// processing program does; it has several epochs per model, all three model
// types, dark counts and a gain ratio, so every branch of the radiance
// computation is reachable.
#include "caltable_writer.h"
#include "scan_args.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace ct = quorvane::caltable;
using quorvane::fuzz::ScanArgs;

std::string g_path;

void check(bool ok)
{
    // Traps rather than using assert, so a failed check still stops the run when NDEBUG is
    // defined.
    if (!ok) __builtin_trap();
}

ct::Table rich_table()
{
    ct::Table t;
    // Epochs on the yds2unix scale: 1998-01-01, 2001-01-01, 2020-01-01.
    const int32_t starts[3] = {883612800, 978307200, 1577836800};
    const float type0[5] = {1.02f, 0.015f, 0.0021f, 0.004f, 0.00037f};
    const float type1[5] = {0.997f, 1.5e-5f, -2.5e-8f, 0.0f, 0.0f};
    const float type2[5] = {1.01f, 0.02f, 0.0013f, 1.1e-6f, 0.0f};
    t.radiometric = {ct::model_epoch(starts[0], 0, type0), ct::model_epoch(starts[1], 1, type1),
                     ct::model_epoch(starts[2], 2, type2)};
    // No epoch here begins at starts[1], so for a 2001 to 2019 scan the latest start differs from
    // the radiometric one.
    t.scan_mod = {ct::model_epoch(starts[0], 1, type1), ct::model_epoch(starts[2], 2, type2)};
    t.gain_ratio = std::vector<ct::ModelEpoch>{ct::model_epoch(starts[1], 0, type0)};
    t.mirror_side = {ct::mirror_epoch(starts[0], 0, type0), ct::mirror_epoch(starts[2], 2, type2)};
    std::vector<ct::DarkEpoch> dark(2);
    for (int e = 0; e < 2; ++e) {
        dark[e].start = starts[e];
        // Each epoch, gain and band step shifts the count: e = 1, g = 3, b = 7 gives 9.25 + 4 +
        // 0.875 = 14.125.
        for (int g = 0; g < 4; ++g)
            for (int b = 0; b < 8; ++b)
                dark[e].counts[g][b] = 9.25f + static_cast<float>(e + g) + 0.125f * static_cast<float>(b);
    }
    t.dark_counts = dark;
    // The remainder plus one keeps each entry in 1..4; k = 3, c = 255 gives 258 % 4 + 1 = 3.
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 256; ++c) t.tdi_list[k][c] = static_cast<int16_t>((k + c) % 4 + 1);
    for (int b = 0; b < 8; ++b)
        for (int c = 0; c < 256; ++c) t.fp_temp[b][c] = 15.0f + 0.0625f * static_cast<float>(c);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = std::getenv("TMPDIR");
    // The process id keeps parallel fuzz processes from overwriting each other's table.
    g_path = std::string(dir ? dir : "/tmp") + "/quorvane_fuzz_caltable." +
             std::to_string(getpid()) + ".hdf";
    ct::write(g_path, rich_table());
    read_caltable(g_path.c_str());
    // The file can go once loaded: l1b_rad takes no path and works from the table read_caltable
    // left in memory.
    unlink(g_path.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quorvane::fuzz::Reader in(data, size);
    ScanArgs a = quorvane::fuzz::decode_scan(in);
    if (a.npix > quorvane::fuzz::kMaxArrayPixels) return 0;
    const int side = a.side;

    // Sized from the counts buffer rather than npix, so rads has room for as many values per band
    // as there are counts.
    const size_t n = a.counts.size() / 8;
    const float sentinel = -2.385e-7f;
    std::vector<float> rads(8 * n, sentinel);
    // Copied before the call, because l1b_rad receives a.ovr by pointer and a failure must leave
    // it unchanged.
    const cal_override ovr_before = a.ovr;
    short tdi[8], fp[8];
    std::memcpy(tdi, a.tdi, sizeof tdi);
    std::memcpy(fp, a.fp_code, sizeof fp);

    const int status = l1b_rad(a.scene.syear, a.scene.sday, a.scene.smsec, a.msec, a.dtype.c_str(),
                               a.nsta, a.ninc, a.npix, a.dark_rest, a.gain, tdi, fp, a.inst_tel,
                               side, a.counts.data(), rads.data(), &a.ovr);
    check(status == 0 || status == -5);
    if (status != 0) {
        // Compares bits, so even a NaN written before the failure is noticed.
        for (float r : rads) check(std::memcmp(&r, &sentinel, sizeof r) == 0);
        check(std::memcmp(&a.ovr, &ovr_before, sizeof a.ovr) == 0);
    } else {
        // On success the codes, passed as modifiable arrays, must lie in 0..255, the index range
        // of the 256-entry tdi_list and fp_temp rows.
        for (int b = 0; b < 8; ++b) {
            check(tdi[b] >= 0 && tdi[b] <= 255);
            check(fp[b] >= 0 && fp[b] <= 255);
        }
    }
    return 0;
}
