// Shared by the tests that run the AVX2 and the baseline forms of the
// calibration pixel loops against each other: the same calls in two child
// processes, one with the baseline forced (QUORVANE_SIMD=baseline), and a
// byte comparison of everything the calls wrote.
#ifndef QUORVANE_TESTS_SIMD_PATHS_H
#define QUORVANE_TESTS_SIMD_PATHS_H

#include "quorvane.h"
#include "child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace simd_paths {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Case {
    const char *what;
    const char *dtype;
    int nsta, ninc, npix, side, mode;  // mode: cal_override mode
    bool odd_dark;      // NaN, infinite, huge and half-way dark values
    bool odd_override;  // NaN, infinite, zero and huge factors and offsets
};

// Counts: mostly over -60..1110 (below the zero offset, inside the lookup,
// beyond it), one in eight anywhere in the int16 range; the first three are
// the range's ends and the last lookup entry `top`.
inline void fill_counts(std::vector<short> &c, unsigned seed, short top)
{
    unsigned x = seed * 2654435761u + 977u;
    for (short &v : c) {
        x = x * 1103515245u + 12345u;
        const unsigned r = x >> 8;
        v = r % 8 == 0 ? static_cast<short>(static_cast<int>(r >> 3 & 0xffff) - 32768)
                       : static_cast<short>(static_cast<int>(r % 1171u) - 60);
    }
    if (c.size() >= 3) {
        c[0] = -32768;
        c[1] = 32767;
        c[2] = top;
    }
}

// The override record of case c (its mode, ordinary or odd values).
inline cal_override override_of(const Case &c)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    cal_override ovr{};
    ovr.mode = c.mode;
    for (int b = 0; b < 8; ++b) {
        ovr.factor[b] = 0.9625 + 0.0125 * b;
        ovr.offset[b] = -0.0375 + 0.0125 * b;
    }
    if (c.odd_override) {
        const double f[8] = {nan, inf, -inf, 0.0, -0.0, 1e300, 2.5, 1e-310};
        const double o[8] = {inf, nan, 0.0, -inf, 1e30, -1e-30, 0.25, -0.0};
        std::copy(f, f + 8, ovr.factor);
        std::copy(o, o + 8, ovr.offset);
    }
    return ovr;
}

// Codes per band that differ from band to band and from case to case.
inline void band_codes(int k, short gain[8], short tdi[8], short fp[8])
{
    for (int b = 0; b < 8; ++b) {
        gain[b] = static_cast<short>((b + k) % 4);
        tdi[b] = static_cast<short>((37 * b + 11 * k) % 256);
        fp[b] = static_cast<short>((53 * b + 7 * k) % 256);
    }
}

// Appends the bytes of one call's status, radiances and override record.
inline void append_call(std::string &out, int status, const std::vector<float> &l1b,
                        const cal_override &ovr)
{
    out.append(reinterpret_cast<const char *>(&status), sizeof status);
    out.append(reinterpret_cast<const char *>(l1b.data()), l1b.size() * sizeof(float));
    out.append(reinterpret_cast<const char *>(&ovr), sizeof ovr);
}

// What calls() returns in a child process with QUORVANE_SIMD set to forced,
// or unset for the processor's own choice.
inline std::string run_forced(const char *forced, const std::function<std::string()> &calls)
{
    const quorvane::test::ChildResult r = quorvane::test::run_in_child([&] {
        if (forced != nullptr)
            setenv("QUORVANE_SIMD", forced, 1);
        else
            unsetenv("QUORVANE_SIMD");
        const std::string bytes = calls();
        return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
    });
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe().substr(0, 300);
    return r.out;
}

// Both forms' results of the cases, one record of the given size per case,
// compared byte for byte; returns the number of cases with status 0 and
// pixels.
inline int expect_same_bytes(const std::string &avx2, const std::string &baseline,
                             const std::vector<Case> &cases,
                             const std::function<size_t(const Case &)> &record_size)
{
    EXPECT_EQ(baseline.size(), avx2.size());
    size_t at = 0;
    int calibrated = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t size = record_size(c);
        if (at + size > avx2.size() || at + size > baseline.size()) {
            ADD_FAILURE() << "results end early";
            return calibrated;
        }
        int status;
        std::memcpy(&status, avx2.data() + at, sizeof status);
        calibrated += status == 0 && c.npix > 0;
        size_t first = size;
        for (size_t i = 0; i < size && first == size; ++i)
            if (avx2[at + i] != baseline[at + i]) first = i;
        EXPECT_EQ(first, size) << "first differing byte " << first << " (radiance "
                               << (static_cast<long>(first) - 4) / 4 << ")";
        at += size;
    }
    EXPECT_EQ(at, avx2.size());
    return calibrated;
}

// The forms each test runs against the baseline: AVX2 and AVX-512 forced
// and the processor's own choice (null: QUORVANE_SIMD unset).  A form the
// machine lacks falls back to the next narrower one, which still has to
// give the baseline's bits.
inline const std::vector<const char *> &wide_forms()
{
    static const std::vector<const char *> forms = {"avx2", "avx512", nullptr};
    return forms;
}

// One call's record in the results of a test's calls: its name and size.
struct Record {
    std::string what;
    size_t size;
};

// A form's results against the baseline's, record by record, byte for byte.
inline void expect_same_records(const std::string &form, const std::string &baseline,
                                const std::vector<Record> &records)
{
    EXPECT_EQ(baseline.size(), form.size());
    size_t at = 0;
    for (const Record &r : records) {
        SCOPED_TRACE(r.what);
        if (at + r.size > form.size() || at + r.size > baseline.size()) {
            ADD_FAILURE() << "results end early";
            return;
        }
        size_t first = r.size;
        for (size_t i = 0; i < r.size && first == r.size; ++i)
            if (form[at + i] != baseline[at + i]) first = i;
        EXPECT_EQ(first, r.size) << "first differing byte " << first;
        at += r.size;
    }
    EXPECT_EQ(at, form.size());
}

}  // namespace simd_paths

#endif
