// Independent reference computations for the legacy calibration tests,
// written from the algorithm's description in the stated precision and order.
#ifndef QUORVANE_TESTS_LEGACY_ORACLE_H
#define QUORVANE_TESTS_LEGACY_ORACLE_H

#include "quorvane.h"
#include "temp_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace legacy_test {

using quorvane::test::temp_path;

struct Knees {
    float counts[4][5];
    float rads[4][5];
};

// Knees of one band from its four resolved detectors (0-based).
inline Knees reference_knees(const int det[4], const int32_t offs[4][4], const float slopes[4][4])
{
    Knees k{};
    for (int g = 0; g < 4; ++g) {
        int32_t c[4];
        float l[4], s[4];
        for (int i = 0; i < 4; ++i) {
            c[i] = 1023 - offs[g][det[i]];
            l[i] = slopes[g][det[i]];
            s[i] = static_cast<float>(c[i]) * l[i];
        }
        // Insertion sort: stable, ascending, the same permutation as an
        // adjacent-swap sort for NaN-free input.
        int o[4] = {0, 1, 2, 3};
        for (int i = 1; i < 4; ++i)
            for (int j = i; j > 0 && s[o[j - 1]] > s[o[j]]; --j) std::swap(o[j - 1], o[j]);
        k.rads[g][0] = 0.0f;
        for (int i = 0; i < 4; ++i) k.rads[g][i + 1] = s[o[i]];
        k.counts[g][0] = 0.0f;
        float sum = static_cast<float>(c[o[0]]);
        sum = sum + s[o[0]] / l[o[1]];
        sum = sum + s[o[0]] / l[o[2]];
        sum = sum + s[o[0]] / l[o[3]];
        k.counts[g][1] = 0.25f * sum;
        sum = static_cast<float>(c[o[0]] + c[o[1]]);
        sum = sum + s[o[1]] / l[o[2]];
        sum = sum + s[o[1]] / l[o[3]];
        k.counts[g][2] = 0.25f * sum;
        sum = static_cast<float>(c[o[0]] + c[o[1]] + c[o[2]]);
        sum = sum + s[o[2]] / l[o[3]];
        k.counts[g][3] = 0.25f * sum;
        const int32_t all = c[o[0]] + c[o[1]] + c[o[2]] + c[o[3]];
        k.counts[g][4] = static_cast<float>(0.25 * static_cast<double>(all));
    }
    return k;
}

// Lookup of one band at one gain row from rising, finite knees in 0..1023.
inline void reference_lookup(const float c[5], const float r[5], float out[1024])
{
    for (int j = 0; j < 4; ++j) {
        const int hi = static_cast<int>(c[j + 1]);
        int p = j;
        while (p > 0 && static_cast<int>(c[p]) == hi) --p;
        const int start = j == 0 ? 0 : static_cast<int>(c[p]) + 1;
        const int end = j == 3 ? 1023 : hi;
        const float g = (r[j + 1] - r[p]) / (c[j + 1] - c[p]);
        for (int o = start; o <= end; ++o) {
            float x = static_cast<float>(o) - c[p];
            x = x * g;
            out[o] = x + r[p];
        }
    }
}

}  // namespace legacy_test

#endif
