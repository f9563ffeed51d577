// The per-scan arguments of the two calibration entries, decoded from fuzz
// input (and encoded by the seed writer) in one fixed order.
#ifndef QUORVANE_FUZZ_SCAN_ARGS_H
#define QUORVANE_FUZZ_SCAN_ARGS_H

#include "fuzz_input.h"
#include "quorvane.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::fuzz {

struct Scene {
    int16_t syear, sday;
    int32_t smsec;
    int16_t eday;
};

// Scenes against the time entries of the fixture files: inside the middle
// entry, inside the open-ended one, across a year end, before every entry
// (no time entry), and at the reference day.
inline const Scene kScenes[] = {
    {1998, 100, 3600000, 100}, {2005, 30, 500, 31}, {1999, 365, 86000000, 1},
    {1995, 10, 0, 10},         {2000, 1, 0, 1},     {1997, 247, 0, 247},
    {2021, 33, 43200000, 33},  {2020, 1, 0, 2}};
constexpr unsigned kSceneCount = sizeof kScenes / sizeof kScenes[0];

inline const std::vector<std::string> kDtypes = {"LAC", "SOL", "TDI", "IGC", "GAC",
                                                 "SOLX", "sol", "HRPT"};

// Counts are 8 x npix.  Past 65536 pixels the arrays would be too large for
// a fuzz run: such a scan is decoded with none and not calibrated.
constexpr int32_t kMaxArrayPixels = 1 << 16;

struct ScanArgs {
    Scene scene;
    int32_t msec;
    std::string dtype;
    int32_t nsta, ninc, npix;
    float dark_rest[8];
    short gain[8], tdi[8], fp_code[8];
    float inst_tel[16];
    short side;
    std::vector<short> counts;
    cal_override ovr;
};

inline ScanArgs decode_scan(Reader &in)
{
    ScanArgs a;
    const uint8_t tag = in.u8();
    if (tag < 224) {
        a.scene = kScenes[tag % kSceneCount];
    } else {
        a.scene.syear = in.i16();
        a.scene.sday = in.i16();
        a.scene.smsec = in.i32();
        a.scene.eday = in.i16();
    }
    a.msec = in.integer(0, 86399999);
    a.dtype = in.text(kDtypes);
    a.nsta = in.integer(1, 1285);
    a.ninc = in.integer(1, 4);
    a.npix = in.integer(0, 1285);
    for (float &d : a.dark_rest) d = in.real(20.25f);
    for (short &g : a.gain) g = in.small(0, 3);
    for (short &t : a.tdi) t = in.small(0, 255);
    for (short &f : a.fp_code) f = in.small(0, 255);
    for (float &t : a.inst_tel) t = in.real(18.5f);
    a.side = in.small(0, 1);
    a.ovr.mode = in.integer(0, 3);
    for (double &f : a.ovr.factor) f = in.real(1.0f);
    for (double &o : a.ovr.offset) o = in.real(0.385f);

    const size_t n = a.npix > 0 && a.npix <= kMaxArrayPixels ? static_cast<size_t>(a.npix) : 0;
    a.counts.resize(8 * n);
    const int16_t base = in.small(0, 1023);
    const int16_t step = in.small(0, 17);
    for (size_t i = 0; i < a.counts.size(); ++i)
        a.counts[i] = static_cast<short>(base + static_cast<int32_t>(step) * static_cast<int32_t>(i % 64));
    for (unsigned k = in.u8() % 17; k > 0 && !a.counts.empty(); --k) {
        const size_t at = in.u16() % a.counts.size();
        a.counts[at] = in.i16();
    }
    return a;
}

// The encoding of an ordinary scan of scene `scene` (an index of kScenes).
inline void encode_scan(Writer &w, unsigned scene, int32_t msec, unsigned dtype, int32_t nsta,
                        int32_t ninc, int32_t npix, short gain_code, short tdi, int mode)
{
    w.u8(static_cast<uint8_t>(scene));
    w.ranged(msec, 0, 86399999);
    w.name(dtype);
    w.ranged(nsta, 1, 1285);
    w.ranged(ninc, 1, 4);
    w.ranged(npix, 0, 1285);
    for (int b = 0; b < 8; ++b) w.real_base();
    for (int b = 0; b < 8; ++b) w.ranged(static_cast<short>((gain_code + b) % 4), 0, 3);
    for (int b = 0; b < 8; ++b) w.ranged(static_cast<short>((tdi + 3 * b) % 256), 0, 255);
    for (int b = 0; b < 8; ++b) w.ranged(static_cast<short>(40 + 17 * b), 0, 255);
    for (int i = 0; i < 16; ++i) w.real_base();
    w.ranged(1, 0, 1);
    w.ranged(mode, 0, 3);
    for (int b = 0; b < 16; ++b) w.real_base();
    w.ranged(37, 0, 1023);
    w.ranged(13, 0, 17);
    w.u8(0);
}

}  // namespace quorvane::fuzz

#endif
