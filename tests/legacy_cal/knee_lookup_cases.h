// Random knee sets for the lookup-build tests of both calibration paths, and
// a frozen copy of the lookup build as it was before knees at count 0 and
// knee counts beyond 16 bits were handled: the oracle for every entry that
// build made finite.
#ifndef QUORVANE_TESTS_KNEE_LOOKUP_CASES_H
#define QUORVANE_TESTS_KNEE_LOOKUP_CASES_H

#include "legacy_oracle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

namespace lookup_test {

struct KneeSet {
    float c[5];
    float r[5];
};

// The earlier build: whole counts as 16-bit values (NaN and values beyond
// the int range as 0), knee 0 as the base when no earlier distinct knee
// exists, starts below 0 clamped to 0.
inline int frozen_truncate_to_short(float x)
{
    int32_t i;
    if (!(x > -2147483648.0f && x < 2147483648.0f))
        i = INT32_MIN;
    else
        i = static_cast<int32_t>(x);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(i) & 0xFFFFu));
}

inline void frozen_build_lookup(const float c[5], const float r[5], float out[1024])
{
    for (int j = 0; j < 4; ++j) {
        const int hi = frozen_truncate_to_short(c[j + 1]);
        int p = j;
        while (p > 0 && frozen_truncate_to_short(c[p]) == hi) --p;
        long start = (j == 0) ? 0 : static_cast<long>(frozen_truncate_to_short(c[p])) + 1;
        long end = (j < 3) ? hi : 1023;
        if (j == 3 && start > 1023) continue;
        if (start < 0) start = 0;
        if (end > 1023) end = 1023;
        const float g = (r[j + 1] - r[p]) / (c[j + 1] - c[p]);
        for (long o = start; o <= end; ++o) out[o] = (static_cast<float>(o) - c[p]) * g + r[p];
    }
}

// Finite knee sets of every shape the lookup build distinguishes: knees in
// one whole count, exactly equal knees (also at count 0), knees a few ulps
// apart, counts beyond 1023 and beyond 32767, radiances from 0 to near the
// float range; and knees made by the knee builder from detectors with
// full-scale counts from 0 (offset 1023) to beyond 16 bits (large negative
// offsets).
class KneeGenerator {
public:
    explicit KneeGenerator(unsigned seed) : rng_(seed) {}

    // Counts that never fall, from knee 0 = (0, 0) unless `general`.
    KneeSet rising(bool general = false)
    {
        if (pick(4) == 0) return from_detectors();
        KneeSet k{};
        k.c[0] = general && pick(4) == 0 ? uniform(0.0f, 2.5f) : 0.0f;
        for (int i = 1; i < 5; ++i) k.c[i] = k.c[i - 1] + step();
        fill_radiances(k, general);
        return k;
    }

    // Counts in any order, negative ones included, all below 32768 in size.
    KneeSet any_below_16_bits()
    {
        KneeSet k = rising(true);
        if (pick(2) == 0)
            for (float &c : k.c) c = pick(3) == 0 ? -uniform(0.0f, 1500.0f) : uniform(0.0f, 1500.0f);
        if (pick(3) == 0) std::shuffle(std::begin(k.c), std::end(k.c), rng_);
        for (float &c : k.c)
            if (!(std::fabs(c) < 32768.0f)) c = std::fmod(c, 32767.0f);
        return k;
    }

private:
    std::mt19937 rng_;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

    float step()
    {
        switch (pick(9)) {
        case 0: return 0.0f;                                // equal knees
        case 1: return std::ldexp(1.0f, -(20 + pick(130)));  // a few ulps, or subnormal
        case 2: return uniform(0.0f, 1.0f);                  // within a whole count
        case 3: return uniform(1000.0f, 40000.0f);           // past 1023, maybe 32767
        case 4: return pick(2) ? uniform(1e5f, 1e9f) : std::ldexp(1.0f, 60 + pick(60));
        default: return uniform(0.0f, 420.0f);
        }
    }

    float radiance()
    {
        switch (pick(8)) {
        case 0: return 0.0f;
        case 1: return std::ldexp(1.0f, -(pick(140)));
        case 2: return (pick(2) ? 1.0f : -1.0f) * std::ldexp(1.0f, 60 + pick(67));  // to 2^126
        case 3: return -uniform(0.0f, 60.0f);
        default: return uniform(0.0f, 60.0f);
        }
    }

    void fill_radiances(KneeSet &k, bool general)
    {
        for (float &r : k.r) r = radiance();
        if (pick(4) != 0) std::sort(std::begin(k.r), std::end(k.r));
        if (!general) k.r[0] = 0.0f;
    }

    KneeSet from_detectors()
    {
        int32_t offs[4][4];
        float slopes[4][4];
        for (int d = 0; d < 4; ++d) {
            switch (pick(5)) {
            case 0: offs[0][d] = 1023; break;                               // full scale 0
            case 1: offs[0][d] = -static_cast<int32_t>(rng_() % 200000u); break;  // beyond 16 bits
            default: offs[0][d] = static_cast<int32_t>(rng_() % 1024u); break;
            }
            // Repeated slopes give equal saturation radiances.
            slopes[0][d] = d > 0 && pick(4) == 0 ? slopes[0][pick(d)] : uniform(1e-4f, 0.08f);
        }
        for (int g = 1; g < 4; ++g)
            for (int d = 0; d < 4; ++d) {
                offs[g][d] = offs[0][d];
                slopes[g][d] = slopes[0][d];
            }
        int det[4];
        for (int &d : det) d = pick(4);
        const legacy_test::Knees kn = legacy_test::reference_knees(det, offs, slopes);
        KneeSet k;
        std::memcpy(k.c, kn.counts[0], sizeof k.c);
        std::memcpy(k.r, kn.rads[0], sizeof k.r);
        return k;
    }
};

inline std::string describe(const KneeSet &k)
{
    std::ostringstream o;
    o.precision(9);
    o << "counts";
    for (float c : k.c) o << " " << c;
    o << ", radiances";
    for (float r : k.r) o << " " << r;
    return o.str();
}

// Rounds of eight rising knee sets (knee 0 at (0, 0) in even rounds, a
// general knee 0 in odd ones) through expand(k), the path under test; then
// finite(b) says whether band b's lookup came out finite.  Returns the
// number of knee sets that did not, reporting the first few.
template <class Expand, class Finite>
int count_rising_sets_not_finite(unsigned seed, int rounds, Expand expand, Finite finite)
{
    KneeGenerator gen(seed);
    int bad_sets = 0;
    for (int round = 0; round < rounds; ++round) {
        KneeSet k[8];
        for (KneeSet &s : k) s = gen.rising(round % 2 == 1);
        expand(k);
        for (int b = 0; b < 8; ++b)
            if (!finite(b) && bad_sets++ < 5) ADD_FAILURE() << "a lookup not finite from " << describe(k[b]);
    }
    return bad_sets;
}

// The frozen build beside the path under test on one sequence of knee sets
// with counts below 32768, where both cut segments alike: first knees that
// cover every entry, so that entries no later segment writes (falling knees)
// carry the same history in both; then rounds of eight sets through
// expand(k), each followed by compare(b, frozen lookup of band b).
template <class Expand, class Compare>
void run_beside_frozen_build(unsigned seed, int rounds, Expand expand, Compare compare)
{
    float frozen[8][1024];
    KneeSet k[8];
    for (KneeSet &s : k) s = {{0.0f, 250.5f, 500.25f, 750.75f, 1000.0f}, {0.0f, 5.0f, 10.0f, 15.0f, 20.0f}};
    expand(k);
    for (int b = 0; b < 8; ++b) frozen_build_lookup(k[b].c, k[b].r, frozen[b]);
    KneeGenerator gen(seed);
    for (int round = 0; round < rounds; ++round) {
        for (KneeSet &s : k) s = gen.any_below_16_bits();
        expand(k);
        for (int b = 0; b < 8; ++b) {
            frozen_build_lookup(k[b].c, k[b].r, frozen[b]);
            compare(b, frozen[b]);
        }
    }
}

inline uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

}  // namespace lookup_test

#endif
