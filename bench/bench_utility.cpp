// out_band_corr per scan, dark_rest_stat for 1000 records.
#include "bench_cases.h"
#include "bench_common.h"

#include "quorvane.h"

#include <gsl/gsl_sort.h>

#include <cstring>
#include <vector>

namespace quorvane::bench {
namespace {

// A full-resolution scan of radiances, rows of 1285 as out_band_corr wants
// them: a clear-sky ocean with land and cloud stretches, bands falling from
// blue to near infrared.
std::vector<float> radiance_scan(uint64_t seed)
{
    static const float base[kBands] = {9.8f, 8.1f, 6.7f, 5.3f, 4.4f, 2.1f, 1.45f, 1.12f};
    Rng rng(seed);
    std::vector<float> r(kBands * kFullPix);
    for (int j = 0; j < kFullPix; ++j) {
        const double kind = rng.uniform();
        double scale = 1.0, nir = 1.0;
        if (kind < 0.08) {  // cloud: bright and flat in every band
            scale = 2.5;
            nir = 9.0;
        } else if (kind < 0.25) {  // land: red edge lifts the infrared bands
            scale = 0.9;
            nir = 3.2;
        }
        for (int b = 0; b < kBands; ++b) {
            const double lift = (b >= 4) ? nir : 1.0;
            r[b * kFullPix + j] =
                static_cast<float>(base[b] * scale * lift * rng.uniform(0.93, 1.07));
        }
    }
    return r;
}

void out_band_corr_case(benchmark::State &state, decltype(&::out_band_corr) corr)
{
    const std::vector<float> pristine = radiance_scan(0x0bc0ffee);
    std::vector<float> work(pristine.size());
    ManualTimer timer;
    const long a0 = allocation_count();
    for (auto _ : state) {
        // The correction works in place, so every scan starts from the same
        // radiances; the restore is not timed.
        std::memcpy(work.data(), pristine.data(), pristine.size() * sizeof(float));
        benchmark::ClobberMemory();
        timer.start();
        corr(work.data(), kFullPix, 0.9625f);
        benchmark::ClobberMemory();
        state.SetIterationTime(timer.stop());
    }
    report_counters(state, kFullPix, a0);
    benchmark::DoNotOptimize(work.data());
}

void out_band_corr_floor(benchmark::State &state)
{
    const std::vector<float> pristine = radiance_scan(0x0bc0ffee);
    std::vector<float> work(pristine.size()), dest(pristine.size());
    ManualTimer timer;
    const long a0 = allocation_count();
    for (auto _ : state) {
        std::memcpy(work.data(), pristine.data(), pristine.size() * sizeof(float));
        benchmark::ClobberMemory();
        timer.start();
        // Reads and writes the 8 x 1285 radiances once, as the in-place
        // correction must.
        std::memcpy(dest.data(), work.data(), work.size() * sizeof(float));
        benchmark::ClobberMemory();
        state.SetIterationTime(timer.stop());
    }
    report_counters(state, kFullPix, a0);
    benchmark::DoNotOptimize(dest.data());
}

constexpr int kDarkRecords = 1000;

// Dark-restore readings around 21 counts per band with a few stray values.
std::vector<int16_t> dark_records()
{
    Rng rng(0xda4c);
    std::vector<int16_t> d(kDarkRecords * kBands);
    for (int k = 0; k < kDarkRecords; ++k)
        for (int b = 0; b < kBands; ++b) {
            int v = 19 + b / 3 + rng.below(5);
            if (rng.below(100) == 0) v += 40 + rng.below(200);  // spikes
            d[k * kBands + b] = static_cast<int16_t>(v);
        }
    return d;
}

void dark_rest_stat_case(benchmark::State &state)
{
    const std::vector<int16_t> d = dark_records();
    float mean[kBands], sdev[kBands];
    const long a0 = allocation_count();
    for (auto _ : state) {
        dark_rest_stat(d.data(), kDarkRecords, mean, sdev);
        benchmark::DoNotOptimize(mean);
        benchmark::DoNotOptimize(sdev);
        benchmark::ClobberMemory();
    }
    report_counters(state, kDarkRecords, a0);
}

void dark_rest_stat_floor(benchmark::State &state)
{
    const std::vector<int16_t> d = dark_records();
    std::vector<double> buf(kDarkRecords);
    const long a0 = allocation_count();
    for (auto _ : state) {
        // The part no implementation can skip: gather each band as doubles
        // and sort it for the median.
        for (int b = 0; b < kBands; ++b) {
            for (int k = 0; k < kDarkRecords; ++k) buf[k] = d[k * kBands + b];
            gsl_sort(buf.data(), 1, kDarkRecords);
            benchmark::DoNotOptimize(buf.data());
        }
        benchmark::ClobberMemory();
    }
    report_counters(state, kDarkRecords, a0);
}

}  // namespace

void register_utility_cases()
{
    add_case({"out_band_corr", "scan", kFullPix, 3.0,
              "memcpy of the scan's 8 x 1285 radiances (the bytes the in-place correction "
              "reads and writes); input restored outside the timed region",
              true},
             [](benchmark::State &s) { out_band_corr_case(s, &::out_band_corr); },
             [](benchmark::State &s) { out_band_corr_floor(s); });
    if (auto *ref = reference_entry("out_band_corr", &::out_band_corr))
        add_case_on_floor_of("out_band_corr",
                             {"out_band_corr@reference", "scan", kFullPix, 0.0,
                              "the reference build " + reference_path() + ", against the same floor",
                              true},
                             [ref](benchmark::State &s) { out_band_corr_case(s, ref); });
    add_case({"dark_rest_stat", "call", kDarkRecords, 0.0,
              "per band: copy the 1000 readings to doubles and gsl_sort them (the median "
              "needs it); per pixel = per record"},
             [](benchmark::State &s) { dark_rest_stat_case(s); },
             [](benchmark::State &s) { dark_rest_stat_floor(s); });
}

}  // namespace quorvane::bench
