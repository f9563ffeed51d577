// Dark-restore statistics: median window selection against a brute-force
// oracle; the statistics of the selected readings come from GSL here too,
// so results compare bit for bit.
#include "quorvane.h"

#include <gsl/gsl_statistics_double.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Large allocations fail (null, no abort) as they would for want of memory;
// every other test here allocates a few kilobytes at most.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=16";
}
#endif

namespace {

uint32_t bits(float x)
{
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

struct Stats {
    float mean;
    float sdev;
};

Stats gsl_of(const std::vector<double> &v)
{
    return {static_cast<float>(gsl_stats_mean(v.data(), 1, v.size())),
            static_cast<float>(gsl_stats_sd(v.data(), 1, v.size()))};
}

// Median by full sort, window (0.85 m, 1.15 m) open at both ends, selection
// in record order.
std::vector<double> oracle_selection(const std::vector<int16_t> &samples, int band)
{
    const size_t n = samples.size() / 8;
    std::vector<double> sorted;
    for (size_t k = 0; k < n; ++k)
        sorted.push_back(samples[8 * k + band]);
    std::sort(sorted.begin(), sorted.end());
    double m = 0.0;
    if (n > 0)
        m = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
    std::vector<double> sel;
    for (size_t k = 0; k < n; ++k) {
        const double v = samples[8 * k + band];
        if (v > 0.85 * m && v < m * 1.15)
            sel.push_back(v);
    }
    return sel;
}

void expect_same(float got, float want, const char *what)
{
    if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << what << " " << got;
    else
        EXPECT_EQ(bits(got), bits(want)) << what << " " << got << " vs " << want;
}

// Each row's readings go into one band; the other bands hold noise, so a
// mix-up of band and record index shows.
TEST(utilDarkRestStat, MedianWindowSelection)
{
    const struct {
        const char *name;
        int band;
        std::vector<int16_t> counts;
        std::vector<double> selected;  // written by hand, record order
    } cases[] = {
        {"one outlier", 3, {100, 100, 100, 100, 200}, {100, 100, 100, 100}},
        {"even count, all inside", 0, {10, 11, 12, 13}, {10, 11, 12, 13}},
        {"all zero", 7, {0, 0, 0, 0, 0, 0}, {}},
        {"negative median", 5, {-40, -50, -45, -44}, {}},
        {"exactly one selected", 2, {10, 100, 300}, {100}},
        {"bounds are strict", 6, {17, 20, 23, 20, 21}, {20, 20, 21}},  // 0.85 * 20 and 20 * 1.15 exact
        {"record order kept", 1, {523, 498, 611, 402, 517, 530, 489}, {523, 498, 517, 530, 489}},
        {"int16 extremes", 4, {-32768, 32767, 32767}, {32767, 32767}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.counts.size();
        std::vector<int16_t> samples(8 * n);
        for (size_t k = 0; k < n; ++k)
            for (int b = 0; b < 8; ++b)
                samples[8 * k + b] = b == c.band ? c.counts[k] : static_cast<int16_t>(700 + 37 * b + 13 * (k % 5));
        ASSERT_EQ(oracle_selection(samples, c.band), c.selected);
        const std::vector<int16_t> copy = samples;
        float mean[8], sdev[8];
        ASSERT_EQ(dark_rest_stat(samples.data(), static_cast<int32_t>(n), mean, sdev), 0);
        EXPECT_EQ(samples, copy);
        for (int b = 0; b < 8; ++b) {
            SCOPED_TRACE(testing::Message() << "band " << b);
            const Stats want = gsl_of(oracle_selection(samples, b));
            expect_same(mean[b], want.mean, "mean");
            expect_same(sdev[b], want.sdev, "sdev");
        }
    }
}

// The figures of the worked examples, independent of GSL.
TEST(utilDarkRestStat, WorkedExamples)
{
    const int16_t outlier[5 * 8] = {100, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0,
                                    100, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0,
                                    200, 0, 0, 0, 0, 0, 0, 0};
    float mean[8], sdev[8];
    dark_rest_stat(outlier, 5, mean, sdev);
    EXPECT_EQ(mean[0], 100.0f);
    EXPECT_EQ(sdev[0], 0.0f);
    for (int b = 1; b < 8; ++b) {  // median 0 selects nothing: GSL gives 0 and 0
        EXPECT_EQ(bits(mean[b]), bits(0.0f));
        EXPECT_EQ(bits(sdev[b]), bits(0.0f));
    }

    int16_t ramp[4 * 8] = {};
    for (int k = 0; k < 4; ++k)
        ramp[8 * k + 6] = static_cast<int16_t>(10 + k);
    dark_rest_stat(ramp, 4, mean, sdev);
    EXPECT_EQ(mean[6], 11.5f);
    // sqrt(5/3); a float ulp of slack for GSL's own summation.
    EXPECT_NEAR(sdev[6], 1.2909944f, 1.2e-7f);

    const int16_t single[3 * 8] = {10, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0,
                                   300, 0, 0, 0, 0, 0, 0, 0};
    dark_rest_stat(single, 3, mean, sdev);
    EXPECT_EQ(mean[0], 100.0f);
    EXPECT_TRUE(std::isnan(sdev[0])) << "GSL's sd of one value divides 0 by 0";
}

// No records (and, decided, a negative count taken as none): every band is
// summarised over nothing, giving GSL's 0 and 0; no record is read.
TEST(utilDarkRestStat, NoRecords)
{
    for (int32_t nrec : {0, -1, -123456, INT32_MIN}) {
        SCOPED_TRACE(testing::Message() << "nrec " << nrec);
        float mean[8], sdev[8];
        std::fill(mean, mean + 8, 7.25f);
        std::fill(sdev, sdev + 8, -3.5f);
        ASSERT_EQ(dark_rest_stat(nullptr, nrec, mean, sdev), 0);
        for (int b = 0; b < 8; ++b) {
            EXPECT_EQ(bits(mean[b]), bits(0.0f));
            EXPECT_EQ(bits(sdev[b]), bits(0.0f));
        }
    }
}

// A scene of readings with entropy against the oracle; then one band's
// readings change and no other band's result moves by a bit.
TEST(utilDarkRestStat, SceneMatchesOracleAndBandsAreIndependent)
{
    const int nrec = 997;
    std::vector<int16_t> samples(8 * nrec);
    uint32_t s = 2385u;
    for (int k = 0; k < nrec; ++k)
        for (int b = 0; b < 8; ++b) {
            s = s * 1103515245u + 12345u;
            const int spread = 40 + 17 * b;
            int v = 180 + 71 * b + static_cast<int>((s >> 16) % (2 * spread + 1)) - spread;
            if ((s >> 9) % 23 == 0)
                v *= 3;  // outliers outside the window
            samples[8 * k + b] = static_cast<int16_t>(v);
        }
    float mean[8], sdev[8];
    ASSERT_EQ(dark_rest_stat(samples.data(), nrec, mean, sdev), 0);
    for (int b = 0; b < 8; ++b) {
        SCOPED_TRACE(testing::Message() << "band " << b);
        const std::vector<double> sel = oracle_selection(samples, b);
        ASSERT_GT(sel.size(), 1u);
        ASSERT_LT(sel.size(), static_cast<size_t>(nrec));
        const Stats want = gsl_of(sel);
        expect_same(mean[b], want.mean, "mean");
        expect_same(sdev[b], want.sdev, "sdev");
    }

    for (int k = 0; k < nrec; ++k)
        samples[8 * k + 5] = static_cast<int16_t>(samples[8 * k + 5] / 2 + 9 * (k % 7));
    float mean2[8], sdev2[8];
    dark_rest_stat(samples.data(), nrec, mean2, sdev2);
    for (int b = 0; b < 8; ++b) {
        if (b == 5) {
            EXPECT_NE(bits(mean2[b]), bits(mean[b]));
            continue;
        }
        EXPECT_EQ(bits(mean2[b]), bits(mean[b])) << "band " << b;
        EXPECT_EQ(bits(sdev2[b]), bits(sdev[b])) << "band " << b;
    }
}

// Child body for the allocation failure: the readings live in a private
// mapping, outside the allocator, and the allocator is then kept from
// handing out the 32 MiB buffer: by the sanitizer's allocation size limit
// in the sanitizer build, by an address-space cap just above what the
// process already uses in the ordinary one.  Exits 0 if the outputs came
// through untouched.
[[noreturn]] void call_without_room_for_the_buffer()
{
    const int32_t nrec = 1 << 22;
    const size_t bytes = static_cast<size_t>(8) * nrec * sizeof(int16_t);
    void *map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        _exit(3);
    auto *samples = static_cast<int16_t *>(map);
    for (size_t i = 0; i < static_cast<size_t>(8) * nrec; ++i)
        samples[i] = static_cast<int16_t>(300 + i % 41);
    float mean[8], sdev[8];
    std::fill(mean, mean + 8, 7.25f);
    std::fill(sdev, sdev + 8, -3.5f);
#if !defined(__SANITIZE_ADDRESS__)
    long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    if (pages <= 0)
        _exit(4);
    const rlim_t cap =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (8u << 20);
    const struct rlimit lim = {cap, cap};
    if (setrlimit(RLIMIT_AS, &lim) != 0)
        _exit(4);
#endif
    // volatile: the compiler may not elide the probe and assume success
    static void *volatile probe;
    probe = std::malloc(static_cast<size_t>(nrec) * sizeof(double));
    if (probe != nullptr)
        _exit(5);  // the limit does not bite; the test would prove nothing
    const int status = dark_rest_stat(samples, nrec, mean, sdev);
    bool untouched = status == 0;
    for (int b = 0; b < 8; ++b)
        untouched = untouched && mean[b] == 7.25f && sdev[b] == -3.5f;
    _exit(untouched ? 0 : 1);
}

// Open point, decided: when the working buffer cannot be allocated the
// outputs stay as they were.
TEST(utilDarkRestStat, AllocationFailureLeavesOutputsUntouched)
{
    EXPECT_EXIT(call_without_room_for_the_buffer(), testing::ExitedWithCode(0), "");
}

}  // namespace
