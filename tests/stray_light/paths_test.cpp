// The stray-light forms (baseline, AVX2, AVX-512) against each other: the
// same scenes pushed through stray_light_corr and the two variants in child
// processes, each with a form forced, must give the same statuses, line
// numbers, radiances, codes and flags byte for byte.  The scenes have bright
// runs at the scan ends and close together (two-distance codes), every
// remainder of the vector steps, NaN and infinite radiances, and a negative
// edge fraction (pairs rising and falling at once).
#include "stray_test_support.h"

#include "simd_paths.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace stray_test;

namespace {

struct Case {
    const char *what;
    const char *dtype;  // "LAC" or "GAC" through stray_light_corr; null: the variants directly
    bool subsampled;
    int npix, nscans, dist;
    float edge_frac;
    bool odd;  // NaN and infinite band-8 radiances
};

const std::vector<Case> kCases = {
    {"full scans", "LAC", false, 1285, 9, 5, kEdgeFrac, false},
    {"full scans, dist 1", "LAC", false, 1285, 7, 1, kEdgeFrac, false},
    {"full scans, odd radiances", "LAC", false, 1285, 7, 3, kEdgeFrac, true},
    {"full scans, negative edge fraction", "LAC", false, 1285, 7, 4, -0.6f, false},
    {"full-resolution variant", nullptr, false, 1285, 8, 0, kEdgeFrac, false},
    {"1 pixel", "LAC", false, 1, 6, 2, kEdgeFrac, false},
    {"15 pixels", "LAC", false, 15, 6, 2, kEdgeFrac, false},
    {"16 pixels", "LAC", false, 16, 6, 2, kEdgeFrac, false},
    {"17 pixels", "LAC", false, 17, 6, 3, kEdgeFrac, false},
    {"31 pixels", "LAC", false, 31, 6, 3, kEdgeFrac, false},
    {"33 pixels", "LAC", false, 33, 6, 3, kEdgeFrac, true},
    {"65 pixels", "LAC", false, 65, 6, 9, kEdgeFrac, false},
    {"1283 pixels", "LAC", false, 1283, 6, 5, kEdgeFrac, false},
    {"short scene", "LAC", false, 700, 3, 5, kEdgeFrac, false},
    {"subsampled", "GAC", true, 248, 9, 5, kEdgeFrac, false},
    {"subsampled, odd radiances", "GAC", true, 248, 6, 8, kEdgeFrac, true},
    {"subsampled, 37 pixels", "GAC", true, 37, 6, 2, -0.6f, false},
    {"subsampled variant", nullptr, true, 248, 6, 0, kEdgeFrac, false},
};

int calls_of(const Case &c) { return c.nscans + (c.subsampled ? 2 : 4); }

size_t record_size(const Case &c)
{
    const size_t n = static_cast<size_t>(c.npix);
    const size_t per_call = 2 * sizeof(int) + kBands * n * sizeof(float) +
                            n * (c.dtype ? sizeof(short) : sizeof(int));
    return static_cast<size_t>(calls_of(c)) * per_call;
}

// Scan k of case ci: dark, with bright runs (above and below the knee) of
// 1..6 pixels, some 2..15 pixels apart, some at the first and last pixels.
Scan scene_scan(const Case &c, int ci, int k)
{
    Scan s = dark_scan(c.npix, 3 * ci + k);
    unsigned x = 2654435761u * static_cast<unsigned>(ci * 131 + k + 1);
    auto next = [&x](int mod) {
        x = x * 1103515245u + 12345u;
        return static_cast<int>((x >> 8) % static_cast<unsigned>(mod));
    };
    const int runs = 1 + c.npix / 40;
    int p = next(3) == 0 ? 0 : next(c.npix);
    for (int r = 0; r < runs && p < c.npix; ++r) {
        const int len = 1 + next(6);
        set_run(s, p, std::min(c.npix - 1, p + len - 1), next(2) ? 10.4f : 12.2f);
        p += len + (next(2) ? 2 + next(14) : 20 + next(80));
    }
    if (next(2) == 0) set_run(s, c.npix - 1, c.npix - 1, 12.5f);
    // Pairs on the edge threshold: from 9 to 11.6367 is rising by
    // (11.6367 - 1.09) / 4 at the fixture's edge fraction, and back falling;
    // a few floats either side of it.
    if (c.npix >= 40) {
        const int q = 5 + next(c.npix - 10);
        float b = 11.6367f;
        for (int u = next(7); u > 3; --u) b = std::nextafter(b, 20.0f);
        for (int u = next(4); u > 0; --u) b = std::nextafter(b, 0.0f);
        s.at(7, q) = 9.0f;
        s.at(7, q + 1) = b;
        s.at(7, q + 2) = 9.0f;
    }
    if (c.odd) {
        const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
        for (int q = k % 5; q < c.npix; q += 7) s.at(7, q) = odd[q % 3];
    }
    return s;
}

template <class T>
void append(std::string &out, const T *p, size_t n)
{
    out.append(reinterpret_cast<const char *>(p), n * sizeof(T));
}

std::string run_cases()
{
    std::string out;
    const Knees kn;
    for (size_t ci = 0; ci < kCases.size(); ++ci) {
        const Case &c = kCases[ci];
        int initial = 1;
        for (int k = 0; k < calls_of(c); ++k) {
            Scan s = scene_scan(c, static_cast<int>(ci), k);
            int line = kLineSentinel;
            int rc;
            if (c.dtype != nullptr) {
                std::vector<short> flags(static_cast<size_t>(c.npix), 0x1234);
                rc = stray_light_corr(&initial, c.nscans, c.npix, 100 + k, c.dtype, kGain,
                                      c.edge_frac, kBrightFrac, kn.ptr(), s.rad.data(), &line,
                                      flags.data(), &c.dist);
                append(out, &rc, 1);
                append(out, &line, 1);
                append(out, s.rad.data(), s.rad.size());
                append(out, flags.data(), flags.size());
            } else {
                std::vector<int> codes(static_cast<size_t>(c.npix), kCodeSentinel);
                rc = (c.subsampled ? stray_light_gac : stray_light_lac)(
                    &initial, c.nscans, c.npix, 100 + k, kGain, c.edge_frac, kBrightFrac,
                    kn.ptr(), s.rad.data(), &line, codes.data());
                append(out, &rc, 1);
                append(out, &line, 1);
                append(out, s.rad.data(), s.rad.size());
                append(out, codes.data(), codes.size());
            }
        }
    }
    return out;
}

TEST(strayPaths, EveryFormGivesTheBaselineBits)
{
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2: only the baseline form runs";
    std::vector<simd_paths::Record> records;
    for (const Case &c : kCases) records.push_back({c.what, record_size(c)});
    const std::string baseline = simd_paths::run_forced("baseline", run_cases);

    // The fixture reaches what the forms differ in: corrected pixels, and
    // codes that carry two distances (above 999) in the variants' output.
    size_t at = 0;
    int corrected = 0, two_distances = 0;
    for (size_t ci = 0; ci < kCases.size(); ++ci) {
        const Case &c = kCases[ci];
        const size_t n = static_cast<size_t>(c.npix);
        for (int k = 0; k < calls_of(c) && at < baseline.size(); ++k) {
            int rc, line;
            std::memcpy(&rc, baseline.data() + at, sizeof rc);
            std::memcpy(&line, baseline.data() + at + sizeof rc, sizeof line);
            const char *rad = baseline.data() + at + 2 * sizeof(int);
            if (rc == 1 && c.npix == 1285 && c.dtype != nullptr && !c.odd) {
                const Scan in = scene_scan(c, static_cast<int>(ci), line - 100);
                corrected += std::memcmp(rad, in.rad.data(), in.rad.size() * sizeof(float)) != 0;
            }
            if (c.dtype == nullptr)
                for (size_t q = 0; q < n; ++q) {
                    int code;
                    std::memcpy(&code, rad + kBands * n * sizeof(float) + q * sizeof(int), sizeof code);
                    two_distances += code > 999;
                }
            at += 2 * sizeof(int) + kBands * n * sizeof(float) +
                  n * (c.dtype ? sizeof(short) : sizeof(int));
        }
    }
    EXPECT_GT(corrected, 5);
    EXPECT_GT(two_distances, 0);

    for (const char *form : simd_paths::wide_forms()) {
        SCOPED_TRACE(form ? form : "the processor's own choice");
        simd_paths::expect_same_records(simd_paths::run_forced(form, run_cases), baseline, records);
    }
}

}  // namespace
