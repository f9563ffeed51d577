// Fixtures for the stray-light tests: synthetic scans, a scene runner and
// independent single-precision re-computations of the corrections.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "quorvane.h"

namespace stray_test {

// Levels of every fixture: knee o = 11.62, bright level m = 0.73 o = 8.4826,
// low level B = 1.3625.  Dark band-8 pixels stay below 0.9 (under B).
constexpr float kKnee = 11.62f;
constexpr float kBrightFrac = 0.73f;
constexpr float kEdgeFrac = 0.25f;
constexpr short kGain = 2;
constexpr int kBands = 8;

inline uint32_t bits(float x)
{
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

struct Knees {
    float t[8][4][5];
    explicit Knees(float knee = kKnee, short gain = kGain)
    {
        for (int b = 0; b < 8; ++b)
            for (int g = 0; g < 4; ++g)
                for (int k = 0; k < 5; ++k)
                    t[b][g][k] = 50.0f + 3.125f * static_cast<float>(b * 20 + g * 5 + k);
        t[7][gain][1] = knee;
    }
    const float *ptr() const { return &t[0][0][0]; }
};

struct Scan {
    int npix = 0;
    std::vector<float> rad;  // band-major [8][npix]

    float &at(int b, int p) { return rad[static_cast<size_t>(b * npix + p)]; }
    float at(int b, int p) const { return rad[static_cast<size_t>(b * npix + p)]; }
};

// Dark scan: band 8 in 0.85..0.8944 (no edges, below B), other bands with
// some structure so that the kernel has something to move.
inline Scan dark_scan(int npix, int seed = 0)
{
    Scan s;
    s.npix = npix;
    s.rad.resize(static_cast<size_t>(kBands * npix));
    for (int p = 0; p < npix; ++p) {
        for (int b = 0; b < 7; ++b)
            s.at(b, p) = 2.0f + 0.35f * static_cast<float>(b) +
                         0.013f * static_cast<float>((p * 5 + b + seed) % 11);
        s.at(7, p) = 0.85f + 0.0037f * static_cast<float>((p * 7 + seed) % 13);
    }
    return s;
}

// Makes p bright with band-8 radiance v; the other bands brighten too.
inline void set_bright(Scan &s, int p, float v)
{
    for (int b = 0; b < 7; ++b)
        s.at(b, p) = 21.5f + 1.75f * static_cast<float>(b) + 0.0625f * static_cast<float>(p % 7);
    s.at(7, p) = v;
}

inline void set_run(Scan &s, int first, int last, float v)
{
    for (int p = first; p <= last; ++p)
        set_bright(s, p, v + 0.0375f * static_cast<float>(p % 3));
}

using Variant = int (*)(int *, int, int, int, short, float, float, const float *, float *, int *,
                        int *);

struct CallResult {
    int rc = 0;
    int line = 0;
    Scan scan;  // l1b_data after the call
    std::vector<int> codes;
};

constexpr int kLineSentinel = -424242;
constexpr int kCodeSentinel = 0x5a5a5a5a;

// One call of a variant.  in is handed in (or, after the last scan, a buffer
// of garbage is passed with a bogus line number).
inline CallResult call_variant(Variant fn, int *initial, int nscans, const Scan *in, int npix,
                               int line_in, float edge_frac = kEdgeFrac,
                               float bright_frac = kBrightFrac, const Knees &kn = Knees())
{
    CallResult r;
    if (in) {
        r.scan = *in;
    } else {
        r.scan.npix = npix;
        r.scan.rad.assign(static_cast<size_t>(kBands * npix), 777.25f);
    }
    r.codes.assign(static_cast<size_t>(npix > 0 ? npix : 1), kCodeSentinel);
    r.line = kLineSentinel;
    r.rc = fn(initial, nscans, npix, line_in, kGain, edge_frac, bright_frac, kn.ptr(),
              r.scan.rad.data(), &r.line, r.codes.data());
    return r;
}

// Pushes a whole scene through a variant, draining calls included (lag 4
// or 2); line numbers are 1000 + 17 k for scan k (0-based).
inline std::vector<CallResult> run_scene(Variant fn, const std::vector<Scan> &scans, int lag,
                                         float edge_frac = kEdgeFrac,
                                         float bright_frac = kBrightFrac)
{
    const int n = static_cast<int>(scans.size());
    const bool windowed = n > lag;
    const int calls = windowed ? n + lag : n;
    const int npix = scans.front().npix;
    std::vector<CallResult> out;
    int initial = 1;
    for (int k = 0; k < calls; ++k) {
        const Scan *in = k < n ? &scans[static_cast<size_t>(k)] : nullptr;
        out.push_back(call_variant(fn, &initial, n, in, npix, in ? 1000 + 17 * k : -7, edge_frac,
                                   bright_frac));
        EXPECT_EQ(initial, windowed ? 0 : 1) << "call " << k + 1;
    }
    return out;
}

// Spread kernel, typed in again from the instrument tables.
inline const float kKernel[8][29] = {
    {0, 0, 0, 0, 0, 0, 0.00004f, 0.0001f, 0.0003f, 0.0008f, 0.0024f, 0.00639f, 0.01757f, 0.13172f,
     0.73254f, 0.06387f, 0.01998f, 0.01038f, 0.0035f, 0.003f, 0.0023f, 0.002f, 0.0014f, 0.0011f,
     0.0005f, 0.00013f, 0, 0, 0},
    {0, 0, 0.00005f, 0.00014f, 0.00029f, 0.00048f, 0.00071f, 0.00086f, 0.00105f, 0.00124f,
     0.00141f, 0.00494f, 0.01271f, 0.09747f, 0.83142f, -0.00424f, 0.03237f, 0.01271f, 0.00419f,
     0.00141f, 0.00052f, 0.00019f, 0.00007f, 0.00002f, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0.00004f, 0.0001f, 0.00025f, 0.00073f, 0.00195f, 0.00534f, 0.01531f,
     0.21432f, 0.73217f, -0.00267f, 0.01956f, 0.00607f, 0.00176f, 0.00146f, 0.00108f, 0.00083f,
     0.00065f, 0.00049f, 0.00031f, 0.0002f, 0.00007f, 0, 0},
    {0, 0, 0.00006f, 0.0002f, 0.00034f, 0.00052f, 0.0007f, 0.00078f, 0.0009f, 0.00104f, 0.00157f,
     0.00444f, 0.01044f, 0.10994f, 0.86085f, -0.00104f, -0.00418f, 0.00914f, 0.00301f, 0.0009f,
     0.00026f, 0.00008f, 0.00003f, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0.00002f, 0.00005f, 0.00015f, 0.00045f, 0.00135f, 0.00343f, 0.00925f,
     0.06548f, 0.67127f, 0.23406f, 0.00737f, 0.00298f, 0.0015f, 0.00059f, 0.00052f, 0.00045f,
     0.00035f, 0.0003f, 0.00022f, 0.00015f, 0.00007f, 0, 0},
    {0, 0, 0.00005f, 0.00016f, 0.00027f, 0.00048f, 0.00076f, 0.00098f, 0.00129f, 0.0014f, 0.00168f,
     0.00292f, 0.00599f, 0.05577f, 0.70802f, 0.19771f, 0.01381f, 0.0055f, 0.00194f, 0.00081f,
     0.0003f, 0.00011f, 0.00004f, 0.00002f, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0.00003f, 0.0001f, 0.00031f, 0.00096f, 0.00232f, 0.00758f, 0.18735f,
     0.67749f, 0.09616f, 0.01971f, 0.00372f, 0.00133f, 0.00079f, 0.00061f, 0.00044f, 0.00031f,
     0.00028f, 0.00021f, 0.00014f, 0.0001f, 0.00007f, 0.00003f},
    {0, 0, 0.00003f, 0.0001f, 0.00016f, 0.00026f, 0.00039f, 0.00048f, 0.00064f, 0.00086f,
     0.00118f, 0.00239f, 0.0071f, 0.23668f, 0.66297f, 0.05512f, 0.01586f, 0.00796f, 0.00382f,
     0.00191f, 0.00089f, 0.00048f, 0.00029f, 0.00016f, 0.0001f, 0.0001f, 0.00006f, 0.00003f, 0},
};

// Full-resolution correction of a scan from its codes: 2 L - S / W at each
// positive code, S and W summed in float over pixels j-14..j+12 (clipped)
// in increasing order, from the uncorrected radiances.
inline Scan kernel_oracle(const Scan &orig, const std::vector<int> &codes)
{
    Scan out = orig;
    const int n = orig.npix;
    for (int j = 0; j < n; ++j) {
        if (codes[static_cast<size_t>(j)] <= 0)
            continue;
        for (int b = 0; b < kBands; ++b) {
            float w = 0.0f, s = 0.0f;
            for (int p = (j - 14 < 0 ? 0 : j - 14); p <= j + 12 && p < n; ++p) {
                const float k = kKernel[b][14 + j - p];
                w += k;
                s += k * orig.at(b, p);
            }
            const float twice = 2.0f * orig.at(b, j);
            out.at(b, j) = twice - s / w;
        }
    }
    return out;
}

// Subsampled fractions: [side][distance - 2][band], side 0 right, 1 left.
inline const float kGacFrac[2][2][8] = {
    {{-0.00733f, -0.0011f, -0.00303f, -0.00043f, -0.00194f, -0.00061f, -0.00199f, -0.00233f},
     {-0.0009f, -0.00001f, -0.00055f, 0, -0.00053f, 0, -0.00055f, -0.00033f}},
    {{-0.00079f, -0.00363f, -0.00069f, -0.00322f, -0.00028f, -0.00359f, -0.00027f, -0.00201f},
     {0, -0.0006f, 0, -0.00074f, 0, -0.00055f, 0, -0.00037f}},
};
enum Side { kRight = 0, kLeft = 1 };

struct GacFix {
    int q, edge, side, dist;
};

// Applies subsampled corrections in the given order, each band's product
// rounded to float before the sum.
inline Scan gac_oracle(const Scan &orig, const std::vector<GacFix> &fixes)
{
    Scan out = orig;
    for (const GacFix &f : fixes) {
        for (int b = 0; b < kBands; ++b) {
            const float share = kGacFrac[f.side][f.dist - 2][b] * out.at(b, f.edge);
            out.at(b, f.q) = out.at(b, f.q) + share;
        }
    }
    return out;
}

inline void expect_same_bits(const Scan &got, const Scan &want, const char *what)
{
    ASSERT_EQ(got.rad.size(), want.rad.size()) << what;
    int bad = 0;
    for (int b = 0; b < kBands; ++b)
        for (int p = 0; p < want.npix; ++p)
            if (bits(got.at(b, p)) != bits(want.at(b, p)) && bad++ < 8)
                ADD_FAILURE() << what << ": band " << b << " pixel " << p << " got "
                              << got.at(b, p) << " want " << want.at(b, p);
    EXPECT_EQ(bad, 0) << what;
}

// Expected codes: -10 everywhere except the listed segments, each running
// from first to last with code first_code + k * step.
struct Segment {
    int first, last, first_code, step;
};

inline std::vector<int> codes_from(int npix, const std::vector<Segment> &segs)
{
    std::vector<int> c(static_cast<size_t>(npix), -10);
    for (const Segment &s : segs)
        for (int p = s.first; p <= s.last; ++p)
            c[static_cast<size_t>(p)] = s.first_code + (p - s.first) * s.step;
    return c;
}

inline void expect_codes(const std::vector<int> &got, const std::vector<int> &want,
                         const char *what)
{
    ASSERT_GE(got.size(), want.size()) << what;
    int bad = 0;
    for (size_t p = 0; p < want.size(); ++p)
        if (got[p] != want[p] && bad++ < 8)
            ADD_FAILURE() << what << ": pixel " << p << " code " << got[p] << " want " << want[p];
    EXPECT_EQ(bad, 0) << what;
}

}  // namespace stray_test
