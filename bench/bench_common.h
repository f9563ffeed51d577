// Shared pieces of the benchmark program: case registration with a floor,
// deterministic inputs, allocation counting and a timer for cases that must
// restore their input outside the timed region.
#ifndef QUORVANE_BENCH_COMMON_H
#define QUORVANE_BENCH_COMMON_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quorvane::bench {

constexpr int kFullPix = 1285;
constexpr int kBands = 8;

// One registered case.  `unit_pixels` is the number of pixels one iteration
// handles (time per pixel = time per iteration / unit_pixels); `goal` is the
// wanted ratio to the floor, 0 when none is set.  The floor is registered as
// "<name>/floor" and must do the least work the case needs on the same bytes.
struct CaseInfo {
    std::string name;
    std::string unit;  // what one iteration is: "scan", "call"
    int unit_pixels = 0;
    double goal = 0.0;
    std::string floor_note;
    // Timed with ManualTimer (SetIterationTime), for cases that restore their
    // input between iterations; the floor is then timed the same way.
    bool manual_time = false;
};

// Registers a case and its floor; both take the benchmark state.  Cases are
// reported in the order they are registered.
void add_case(const CaseInfo &info, std::function<void(benchmark::State &)> run,
              std::function<void(benchmark::State &)> floor);

// Registers a case without a floor of its own, compared with the floor of
// the case named `floor_of` (a second build of the library measured against
// the same floor).
void add_case_on_floor_of(const std::string &floor_of, const CaseInfo &info,
                          std::function<void(benchmark::State &)> run);

const CaseInfo *find_case(const std::string &name);

// Heap allocations (malloc, calloc, realloc, aligned forms) made by the
// process so far.  Stays 0 when the counter is compiled out (sanitizer
// builds), see alloc_counting_enabled().
long allocation_count();
bool alloc_counting_enabled();

// Sets the counters every case reports: pixels per iteration and heap
// allocations per iteration, the latter measured from `allocs_before`.
void report_counters(benchmark::State &state, int unit_pixels, long allocs_before);

// Deterministic generator (SplitMix64) so that every run sees the same
// scene.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next()
    {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }

private:
    uint64_t s_;
};

// Timer for manually timed cases: the cost of reading the clock twice is
// measured once and taken off every sample, so a case and its floor that
// are timed this way compare their work alone.
class ManualTimer {
public:
    static double overhead_seconds();
    void start() { t0_ = std::chrono::steady_clock::now(); }
    // Elapsed seconds since start(), less the clock overhead, never below 0.
    double stop() const
    {
        const auto t1 = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(t1 - t0_).count() - overhead_seconds();
        return s > 0.0 ? s : 0.0;
    }

private:
    std::chrono::steady_clock::time_point t0_;
};

// Entry `name` of the reference build of the library named by
// QUORVANE_BENCH_REFERENCE_LIB (scripts/bench.sh --reference), whose cases
// run in the same process, the same random order and against the same
// floors as this build's, so that both builds meet the same machine; null
// when no reference is named.  An unloadable library, a missing entry or
// one that resolves to this build ends the run (status 2): a comparison is
// never silently missing.  The library is opened with RTLD_DEEPBIND, so its
// calls between its own entry points reach its own copies and state.
void *reference_symbol(const char *name, const void *this_build);

template <class F>
F *reference_entry(const char *name, F *this_build)
{
    return reinterpret_cast<F *>(
        reference_symbol(name, reinterpret_cast<const void *>(this_build)));
}

// The reference build's path, for the notes of its cases; empty when none.
std::string reference_path();

// Directory for fixture files written by the benchmarks (QUORVANE_BENCH_TMP,
// else the system temporary directory).
std::string temp_dir();

}  // namespace quorvane::bench

#endif
