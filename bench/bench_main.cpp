// Benchmark program: every case is measured beside its floor, the least
// work the hardware must do for it, in the same process; a summary at the
// end gives the time per iteration, per pixel and the ratio to the floor.
#include "bench_common.h"
#include "bench_cases.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#ifndef QUORVANE_BENCH_NO_ALLOC_COUNT
#include <cstddef>
// Every heap allocation of the process, the library's included, passes
// through these wrappers; glibc exports its own entry points under the
// __libc_ names.
extern "C" {
// These reach the allocator directly. Calling malloc from the wrapper below would enter the
// wrapper again without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}
namespace {
// Counts calls, not bytes, and is not lowered when memory is freed; callers take the difference of
// two readings.
long g_allocations = 0;
}
extern "C" {
// The count goes up before the attempt, so a failed request counts too. The block comes from
// glibc's own allocator, which is why free needs no wrapper here.
void *malloc(size_t n)
{
    ++g_allocations;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m)
{
    ++g_allocations;
    return __libc_calloc(n, m);
}
// Counts as one allocation even if the block is resized in place.
void *realloc(void *p, size_t n)
{
    ++g_allocations;
    return __libc_realloc(p, n);
}
void *aligned_alloc(size_t a, size_t n)
{
    ++g_allocations;
    return __libc_memalign(a, n);
}
void *memalign(size_t a, size_t n)
{
    ++g_allocations;
    return __libc_memalign(a, n);
}
// Reports failure through its return value and leaves *p untouched then, as callers of the POSIX
// function expect.
int posix_memalign(void **p, size_t a, size_t n)
{
    ++g_allocations;
    void *q = __libc_memalign(a, n);
    if (!q) return 12;  // ENOMEM
    *p = q;
    return 0;
}
}
#endif

namespace quorvane::bench {

namespace {

struct Registered {
    CaseInfo info;
    // Equal to info.name for a case with its own floor; the summary appends "/floor" to it to find
    // the floor's figures.
    std::string floor_of;  // the case whose floor this one is compared with
};

// A function-local static, so the list exists whenever the first case is registered. Its order is
// the order of the summary rows.
std::vector<Registered> &registry()
{
    static std::vector<Registered> r;
    return r;
}

// The fastest of the repetitions: on a shared machine other work only ever
// adds time, so the least is the cost of the code itself.
double least(const std::vector<double> &v)
{
    // The guard matters because min_element on an empty range returns the end iterator, which must
    // not be dereferenced.
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

}  // namespace

void add_case(const CaseInfo &info, std::function<void(benchmark::State &)> run,
              std::function<void(benchmark::State &)> floor)
{
    // The entry starts out with its own name as floor_of; add_case_on_floor_of replaces that
    // afterwards.
    registry().push_back({info, info.name});
    auto *b =
        benchmark::RegisterBenchmark(info.name.c_str(), [run](benchmark::State &s) { run(s); });
    b->Unit(benchmark::kMicrosecond);
    // The statistic's name is a contract with FloorReporter, which picks out the aggregate called
    // "min" for its best column.
    b->ComputeStatistics("min", least);
    if (info.manual_time) b->UseManualTime();
    // An empty function means that no floor is registered, which is how add_case_on_floor_of uses
    // this.
    if (floor) {
        auto *f = benchmark::RegisterBenchmark((info.name + "/floor").c_str(),
                                               [floor](benchmark::State &s) { floor(s); });
        f->Unit(benchmark::kMicrosecond);
        f->ComputeStatistics("min", least);
        if (info.manual_time) f->UseManualTime();
    }
}

void add_case_on_floor_of(const std::string &floor_of, const CaseInfo &info,
                          std::function<void(benchmark::State &)> run)
{
    add_case(info, std::move(run), nullptr);
    // Relies on add_case having appended exactly one entry, so back() is the case just registered.
    // For "calibrate_l1a@reference" the summary then divides by "calibrate_l1a/floor".
    registry().back().floor_of = floor_of;
}

// The pointer goes into the registry's vector, so a later registration may invalidate it. Null if
// the name is unknown.
const CaseInfo *find_case(const std::string &name)
{
    for (const auto &r : registry())
        if (r.info.name == name) return &r.info;
    return nullptr;
}

long allocation_count()
{
#ifndef QUORVANE_BENCH_NO_ALLOC_COUNT
    return g_allocations;
#else
    return 0;
#endif
}

bool alloc_counting_enabled()
{
#ifndef QUORVANE_BENCH_NO_ALLOC_COUNT
    return true;
#else
    return false;
#endif
}

void report_counters(benchmark::State &state, int unit_pixels, long allocs_before)
{
    // Read first, because filling the counters map may itself allocate.
    const long allocs = allocation_count() - allocs_before;
    state.counters["npix"] = benchmark::Counter(unit_pixels);
    // The rate is pixels per second over all iterations, and kInvert turns it into seconds per
    // pixel: 12.85 us per scan of 1285 pixels comes out as 10 ns.
    state.counters["per_px"] = benchmark::Counter(
        unit_pixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs),
                                                  benchmark::Counter::kAvgIterations);
}

double ManualTimer::overhead_seconds()
{
    // Measured on the first call and then reused. ManualTimer::stop reads the clock before it
    // calls this, so the measurement does not lengthen the sample being taken.
    static const double overhead = [] {
        // Median of many back-to-back clock pairs.
        std::vector<double> v(2001);
        for (auto &x : v) {
            const auto a = std::chrono::steady_clock::now();
            const auto b = std::chrono::steady_clock::now();
            x = std::chrono::duration<double>(b - a).count();
        }
        // Only the middle element, index 1000 of 2001, needs to be in its sorted place. The median
        // keeps a few interrupted pairs from inflating the overhead, which is taken off every
        // sample.
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }();
    return overhead;
}

std::string reference_path()
{
    // An unset variable and an empty one both give an empty path, which means no reference.
    const char *path = std::getenv("QUORVANE_BENCH_REFERENCE_LIB");
    return path ? path : "";
}

void *reference_symbol(const char *name, const void *this_build)
{
    // Opened once, on the first lookup, and not closed again, so the entries handed out stay
    // valid. RTLD_NOW makes unresolved functions fail here instead of in the middle of a
    // benchmark.
    static void *const handle = []() -> void * {
        const std::string path = reference_path();
        if (path.empty()) return nullptr;
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!h) {
            std::fprintf(stderr, "reference library %s: %s\n", path.c_str(), dlerror());
            std::exit(2);
        }
        return h;
    }();
    if (!handle) return nullptr;
    void *entry = dlsym(handle, name);
    if (!entry) {
        std::fprintf(stderr, "reference library %s: no %s\n", reference_path().c_str(), name);
        std::exit(2);
    }
    // Equal addresses would mean comparing this build with itself, so the run stops.
    if (entry == this_build) {
        std::fprintf(stderr, "reference library %s: %s resolves to this build\n",
                     reference_path().c_str(), name);
        std::exit(2);
    }
    return entry;
}

std::string temp_dir()
{
    // The first variable that is set and not empty wins, then /tmp. No slash is appended, so
    // callers add their own.
    const char *d = std::getenv("QUORVANE_BENCH_TMP");
    if (!d || !*d) d = std::getenv("TMPDIR");
    if (!d || !*d) d = "/tmp";
    return d;
}

namespace {

// Console output as usual, plus the figures each case needs for the
// summary.  With repetitions the median aggregate is used.
class FloorReporter : public benchmark::ConsoleReporter {
public:
    struct Figure {
        double seconds = 0.0;  // real time per iteration
        double allocs = 0.0;   // heap allocations per iteration
        bool from_median = false;
        double least = 0.0;  // fastest repetition's real time; 0 without repetitions
        double cv = NAN;     // coefficient of variation of the repetitions
    };

    explicit FloorReporter(OutputOptions opts) : ConsoleReporter(opts) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        // The base class prints first, so the usual console table does not depend on what is
        // collected below.
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            // The registered name without the suffixes the library adds for repetitions or manual
            // time, so it matches the registry's names and their "/floor" form.
            const std::string name = r.run_name.function_name;
            // A failed run leaves no figure, so its case gets no summary row from it and appears
            // in the error list instead.
            if (r.error_occurred) {
                errors_.push_back(name + ": " + r.error_message);
                continue;
            }
            const bool is_median =
                r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
                // The adjusted time is in the benchmark's unit; dividing by the multiplier gives
                // seconds, as 250 us / 1e6 = 0.00025 s.
                figures_[name].least =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
                continue;
            }
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "cv") {
                // Reported as a ratio; its time is not scaled by the unit.
                figures_[name].cv = r.real_accumulated_time;
                continue;
            }
            // Of the aggregates only the median gets past this point. Plain runs pass as well, so
            // a run without repetitions still has a figure.
            if (r.run_type == Run::RT_Aggregate && !is_median) continue;
            Figure &f = figures_[name];
            // A median, once stored, is not overwritten by a plain run, whichever order they are
            // reported in.
            if (f.from_median && !is_median) continue;
            f.seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            auto it = r.counters.find("allocs");
            f.allocs = it != r.counters.end() ? static_cast<double>(it->second.value) : 0.0;
            f.from_median = is_median;
        }
    }

    // Prints the summary; returns the number of problems found (errors, or
    // heap allocations on a measured path).
    int summary(std::FILE *out)
    {
        int problems = 0;
        // A smoke run (scripts/bench.sh --smoke) only proves the cases run;
        // its times are too short to compare with a goal.
        const char *smoke_env = std::getenv("QUORVANE_BENCH_SMOKE");
        // Unset, empty and "0" all mean a normal run.
        const bool smoke = smoke_env && *smoke_env && std::strcmp(smoke_env, "0") != 0;
        std::fprintf(out, "\nSummary (real time; per pixel = per scan / pixels per scan;"
                          " ratio = case / floor, of the medians; best = of the fastest"
                          " repetitions; cv = the case's coefficient of variation)%s\n",
                     smoke ? " -- smoke run, times not meaningful" : "");
        std::fprintf(out, "%-26s %6s %13s %11s %13s %8s %6s %6s %7s %6s %s\n", "case", "per",
                     "time/it [us]", "ns/pixel", "floor [us]", "ratio", "best", "cv", "allocs",
                     "goal", "verdict");
        for (const auto &reg : registry()) {
            const CaseInfo &c = reg.info;
            auto it = figures_.find(c.name);
            // Cases that were filtered out or failed have no figure and get no row.
            if (it == figures_.end()) continue;
            const Figure &f = it->second;
            auto fl = figures_.find(reg.floor_of + "/floor");
            // A floor time of 0 is possible, since ManualTimer cuts negative samples to 0; it is
            // treated as no floor so that the ratio never divides by zero.
            const bool have_floor = fl != figures_.end() && fl->second.seconds > 0.0;
            const double ratio = have_floor ? f.seconds / fl->second.seconds : NAN;
            // Columns start as a dash and are overwritten only when their value exists.
            char floor_s[32] = "-", ratio_s[32] = "-", goal_s[32] = "-", px_s[32] = "-";
            char best_s[32] = "-", cv_s[32] = "-";
            if (have_floor) std::snprintf(floor_s, sizeof floor_s, "%.3f", fl->second.seconds * 1e6);
            if (have_floor) std::snprintf(ratio_s, sizeof ratio_s, "%.2fx", ratio);
            if (have_floor && f.least > 0.0 && fl->second.least > 0.0)
                std::snprintf(best_s, sizeof best_s, "%.2fx", f.least / fl->second.least);
            if (std::isfinite(f.cv)) std::snprintf(cv_s, sizeof cv_s, "%.0f%%", f.cv * 100.0);
            if (c.goal > 0) std::snprintf(goal_s, sizeof goal_s, "%gx", c.goal);
            if (c.unit_pixels > 0)
                std::snprintf(px_s, sizeof px_s, "%.3f", f.seconds * 1e9 / c.unit_pixels);
            const char *verdict = "";
            // A ratio equal to the goal still counts as met. MISSED is only printed: it does not
            // add to problems, so it leaves the exit status alone.
            if (c.goal > 0 && have_floor && !smoke) verdict = ratio <= c.goal ? "met" : "MISSED";
            std::fprintf(out, "%-26s %6s %13.3f %11s %13s %8s %6s %6s %7.2f %6s %s\n",
                         c.name.c_str(), c.unit.c_str(), f.seconds * 1e6, px_s, floor_s, ratio_s,
                         best_s, cv_s, f.allocs, goal_s, verdict);
            // Matched as a substring, so dark_rest_stat is exempt under a longer case name too.
            // For the others even a fraction of an allocation per iteration is a problem.
            if (f.allocs > 0.0 && c.name.find("dark_rest_stat") == std::string::npos) {
                std::fprintf(out, "  ^ heap allocation on a measured per-scan path\n");
                ++problems;
            }
        }
        std::fprintf(out, "\nFloors:\n");
        for (const auto &reg : registry())
            if (!reg.info.floor_note.empty() && figures_.count(reg.info.name) != 0)
                std::fprintf(out, "  %-26s %s\n", reg.info.name.c_str(), reg.info.floor_note.c_str());
        if (!alloc_counting_enabled())
            std::fprintf(out, "  (allocation counting compiled out in this build)\n");
        for (const auto &e : errors_) {
            std::fprintf(out, "ERROR %s\n", e.c_str());
            ++problems;
        }
        return problems;
    }

private:
    // Keyed by benchmark name, cases and floors alike.
    std::map<std::string, Figure> figures_;
    std::vector<std::string> errors_;
};

}  // namespace
}  // namespace quorvane::bench

int main(int argc, char **argv)
{
    using namespace quorvane::bench;
    // The console reporter is ours, so the colour choice is made here:
    // colour only on a terminal, unless --benchmark_color says otherwise.
    bool color = isatty(STDOUT_FILENO) != 0;
    // Has to run before Initialize, which removes the flags it recognises from argv. If both forms
    // are given, the last one wins.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--benchmark_color=false") == 0) color = false;
        if (std::strcmp(argv[i], "--benchmark_color=true") == 0) color = true;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    // Registration must come before RunSpecifiedBenchmarks, and its order sets the order of the
    // summary.
    register_calibration_cases();
    register_stray_light_cases();
    register_navigation_cases();
    register_utility_cases();
    FloorReporter reporter(color ? benchmark::ConsoleReporter::OO_ColorTabular
                                 : benchmark::ConsoleReporter::OO_Tabular);
    const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    const int problems = reporter.summary(stdout);
    std::fflush(stdout);
    benchmark::Shutdown();
    // A filter that matches nothing is a failure, so a mistyped name does not pass as success.
    // Exit status 2 is left for bad arguments and an unusable reference library.
    if (ran == 0) {
        std::fprintf(stderr, "no benchmark matched\n");
        return 1;
    }
    return problems == 0 ? 0 : 1;
}
