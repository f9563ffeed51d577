// The C interface of libquorvane_l1b (quorvane_l1b.h) over the processing
// core.  Every entry point catches what the core throws: no exception
// leaves through extern "C".  The library keeps one scene and one set of
// calibration tables per process, so runs are one at a time (a second
// concurrent run is refused as busy), and netCDF, which is not thread-safe,
// is entered by one call at a time.
#include "options_check.h"
#include "pipeline/interrupt.h"
#include "pipeline/timings.h"
#include "process_options.h"
#include "product.h"
#include "scan_quality.h"
#include "scene.h"
#include "status_text.h"

#include <quorvane_l1b.h>
#include <quorvane.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace qc = quorvane::cli;

struct quorvane_l1b_scene {
    explicit quorvane_l1b_scene(const std::string &path) : reader(path) {}
    qc::SceneReader reader;
    qc::ScanMeta meta;
    std::vector<int16_t> counts;
};

namespace {

// Held by a run from before it opens its first file to its end.
std::atomic<bool> g_running{false};
// Held by every call that enters netCDF (a run for its whole length).
std::mutex g_netcdf;
thread_local bool t_holds_netcdf = false;

struct NetcdfTurn {
    NetcdfTurn() : lock(g_netcdf) { t_holds_netcdf = true; }
    ~NetcdfTurn() { t_holds_netcdf = false; }
    std::lock_guard<std::mutex> lock;
};

// fork() while a thread holds g_netcdf: the child has the netCDF and HDF5
// state of that thread's call frozen at an unknown point (HDF5's own lock
// possibly held, for good), and that run's files open in it.  The child
// then never enters netCDF through the core; it refuses instead of hanging.
// A fork while no thread holds it leaves a child free to run its own scene.
// Per forking thread: of two threads forking at once, the second finds the
// lock taken by the first's fork, and its child refuses too.
thread_local bool g_fork_took_netcdf = false;
std::atomic<bool> g_inherited_netcdf{false};
std::atomic<long> g_inherited_from{0};

void before_fork()
{
    // The thread holding the lock may be the one forking (a run's own
    // child, a progress callback that forks): that is a fork in use too.
    g_fork_took_netcdf = !t_holds_netcdf && g_netcdf.try_lock();
}

void after_fork_in_parent()
{
    if (g_fork_took_netcdf) g_netcdf.unlock();
}

void after_fork_in_child()
{
    if (g_fork_took_netcdf) {
        g_netcdf.unlock();
        // A run that had claimed the process but not yet entered netCDF
        // has no thread here.
        g_running.store(false);
        return;
    }
    if (!g_inherited_netcdf.exchange(true)) g_inherited_from.store(static_cast<long>(getppid()));
}

[[maybe_unused]] const bool g_fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

// In a child forked while netCDF was in use: status and message, else 0.
int refused_after_fork(char *message, size_t size);

void put_message(char *message, size_t size, const std::string &text)
{
    if (!message || size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
}

// Runs f; an exception becomes its status and message.
template <class F>
int guarded(char *message, size_t size, F &&f)
{
    put_message(message, size, "");
    try {
        f();
        return qc::kExitOk;
    } catch (const qc::Error &e) {
        put_message(message, size, e.what());
        return e.code();
    } catch (const std::bad_alloc &) {
        put_message(message, size, "out of memory");
    } catch (const std::exception &e) {
        put_message(message, size, std::string("internal error: ") + e.what());
    } catch (...) {
        put_message(message, size, "internal error");
    }
    return qc::kExitInternal;
}

void copy_text(char *dst, size_t size, const std::string &s)
{
    const size_t n = std::min(s.size(), size - 1);
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

void fill_header(const qc::SceneHeader &h, quorvane_l1b_scene_header *out)
{
    *out = quorvane_l1b_scene_header{};
    out->nscans = h.nscans;
    out->npix = h.npix;
    out->nsta = h.nsta;
    out->ninc = h.ninc;
    copy_text(out->data_type, sizeof out->data_type, h.data_type);
    out->start_year = h.start_year;
    out->start_day = h.start_day;
    out->start_msec = h.start_msec;
    out->end_year = h.end_year;
    out->end_day = h.end_day;
    out->end_msec = h.end_msec;
    copy_text(out->platform_name, sizeof out->platform_name, h.platform_name);
    copy_text(out->sensor, sizeof out->sensor, h.sensor);
    copy_text(out->title, sizeof out->title, h.title);
}

void fill_summary(const qc::ProcessSummary &s, quorvane_l1b_summary *out)
{
    *out = quorvane_l1b_summary{};
    out->nscans = s.nscans;
    out->npix = s.npix;
    out->flagged_pixels = s.flagged;
    out->misses = s.misses;
    out->flagged_scans = s.flagged_scans;
    static_assert(qc::kQualityBits <= 16, "quorvane_l1b_summary.flagged_by_cause has 16 places");
    for (int k = 0; k < qc::kQualityBits; ++k) out->flagged_by_cause[k] = s.flagged_by_cause[k];
    out->seconds = s.seconds;
    for (int b = 0; b < qc::kBands; ++b) {
        out->max_radiance[b] = s.max_radiance[b];
        out->mean_radiance[b] = s.mean_radiance[b];
        out->nonfinite[b] = s.nonfinite[b];
    }
    out->lat_min = s.lat_min;
    out->lat_max = s.lat_max;
    out->lon_min = s.lon_min;
    out->lon_max = s.lon_max;
    static_assert(qc::kPhases == 8, "quorvane_l1b_summary.stage_seconds has 8 stages");
    for (int p = 0; p < qc::kPhases; ++p) out->stage_seconds[p] = s.stage_seconds[p];
}

int refused_after_fork(char *message, size_t size)
{
    if (!g_inherited_netcdf.load()) return 0;
    put_message(message, size,
                "busy for good: this process was forked from process " + std::to_string(g_inherited_from.load()) +
                    " while a scene was being processed or read there; the netCDF and HDF5 state it inherited may "
                    "be stopped inside that call and holds that run's files open, so no scene is opened in this "
                    "process (start worker processes with spawn or forkserver, or fork while no scene is in "
                    "progress)");
    return QUORVANE_L1B_BUSY;
}

}  // namespace

extern "C" {

void quorvane_l1b_options_init(quorvane_l1b_options *options)
{
    if (!options) return;
    const qc::ProcessOptions d;
    *options = quorvane_l1b_options{};
    options->band6_factor = d.band6_factor;
    options->edge_frac = d.edge_frac;
    options->bright_frac = d.bright_frac;
    options->flag_dist = d.flag_dist;
    options->deflate = d.deflate;
    options->threads = d.threads;
}

int quorvane_l1b_check_options(const quorvane_l1b_options *options, char *message, size_t size)
{
    return guarded(message, size, [&] { qc::check_options(qc::options_from_c(options)); });
}

int quorvane_l1b_process(const quorvane_l1b_options *options, quorvane_l1b_progress_fn progress, void *user,
                         const volatile int *cancel, quorvane_l1b_summary *summary, char *message, size_t size)
{
    if (summary) *summary = quorvane_l1b_summary{};
    if (const int st = refused_after_fork(message, size)) return st;
    bool expected = false;
    if (!g_running.compare_exchange_strong(expected, true)) {
        put_message(message, size, "busy: another scene is being processed in this process");
        return QUORVANE_L1B_BUSY;
    }
    int status;
    {
        NetcdfTurn netcdf;
        status = guarded(message, size, [&] {
            const qc::ProcessOptions o = qc::options_from_c(options);
            qc::RunHooks hooks;  // run_process checks the options first
            hooks.cancel = cancel;
            if (progress) hooks.progress = [&](int done, int total) { return progress(user, done, total) != 0; };
            const qc::ProcessSummary s = qc::run_process(o, hooks);
            if (summary) fill_summary(s, summary);
        });
    }
    g_running.store(false);
    return status;
}

const char *quorvane_l1b_status_text(int status) { return qc::status_text(status); }

const char *quorvane_l1b_stage_name(int i) { return qc::PhaseTimer::name(i); }

const char *quorvane_l1b_quality_meaning(int bit)
{
    return bit >= 0 && bit < qc::kQualityBits ? qc::quality_meaning(bit) : nullptr;
}

int quorvane_l1b_product_left_open(void) { return qc::product_left_open() ? 1 : 0; }

void quorvane_l1b_handle_signals(void) { qc::install_interrupt_handler(); }

int quorvane_l1b_info(const char *path, char *message, size_t size)
{
    if (!path) {
        put_message(message, size, "no file given");
        return qc::kExitUsage;
    }
    if (const int st = refused_after_fork(message, size)) return st;
    NetcdfTurn netcdf;
    return guarded(message, size, [&] { qc::describe_file(path); });
}

int quorvane_l1b_scene_open(const char *path, quorvane_l1b_scene **scene, quorvane_l1b_scene_header *header,
                            char *message, size_t size)
{
    if (scene) *scene = nullptr;
    if (!path || !scene) {
        put_message(message, size, "no scene or no place for its handle given");
        return qc::kExitUsage;
    }
    if (const int st = refused_after_fork(message, size)) return st;
    NetcdfTurn netcdf;
    return guarded(message, size, [&] {
        auto *s = new quorvane_l1b_scene(path);
        if (header) fill_header(s->reader.header(), header);
        *scene = s;
    });
}

int quorvane_l1b_scene_read(quorvane_l1b_scene *scene, int first, int count, short *counts, int *msec,
                            short *mirror, short *gain, short *tdi, short *fp, float *dark_restore,
                            float *telemetry, float *orbit_pos, float *sensor_matrix, float *scan_coef,
                            float *sun_vec, char *message, size_t size)
{
    if (!scene) {
        put_message(message, size, "no scene given");
        return qc::kExitUsage;
    }
    if (const int st = refused_after_fork(message, size)) return st;
    NetcdfTurn netcdf;
    return guarded(message, size, [&] {
        const qc::SceneHeader &h = scene->reader.header();
        if (first < 0 || count < 0 || first > h.nscans || count > h.nscans - first)
            throw qc::Error(qc::kExitUsage, "scans " + std::to_string(first) + ".." +
                                                std::to_string(static_cast<long>(first) + count - 1) +
                                                " outside the scene's 0.." + std::to_string(h.nscans - 1));
        const size_t per_scan = static_cast<size_t>(qc::kBands) * static_cast<size_t>(h.npix);
        scene->counts.resize(per_scan);
        for (int i = 0; i < count; ++i) {
            const size_t k = static_cast<size_t>(i);
            qc::ScanMeta &m = scene->meta;
            scene->reader.read_scan(first + i, m, scene->counts.data());
            if (counts) std::copy(scene->counts.begin(), scene->counts.end(), counts + k * per_scan);
            if (msec) msec[k] = m.msec;
            if (mirror) mirror[k] = m.mirror_side;
            if (gain) std::copy(m.gain, m.gain + qc::kBands, gain + k * qc::kBands);
            if (tdi) std::copy(m.tdi, m.tdi + qc::kBands, tdi + k * qc::kBands);
            if (fp) std::copy(m.fp_code, m.fp_code + qc::kBands, fp + k * qc::kBands);
            if (dark_restore) std::copy(m.dark_restore, m.dark_restore + qc::kBands, dark_restore + k * qc::kBands);
            if (telemetry) std::copy(m.telemetry, m.telemetry + qc::kTelemetry, telemetry + k * qc::kTelemetry);
            if (orbit_pos) std::copy(m.orbit_pos, m.orbit_pos + 3, orbit_pos + k * 3);
            if (sensor_matrix) std::copy(m.sensor_matrix, m.sensor_matrix + 9, sensor_matrix + k * 9);
            if (scan_coef) std::copy(m.scan_coef, m.scan_coef + 6, scan_coef + k * 6);
            if (sun_vec) std::copy(m.sun_vec, m.sun_vec + 3, sun_vec + k * 3);
        }
    });
}

void quorvane_l1b_scene_close(quorvane_l1b_scene *scene)
{
    // Not closed in a child forked while netCDF was in use: the handle's
    // memory is left, its file stays the parent's.
    if (!scene || g_inherited_netcdf.load()) return;
    NetcdfTurn netcdf;
    try {
        delete scene;
    } catch (...) {
    }
}

const char *quorvane_l1b_version(void) { return QUORVANE_L1B_VERSION; }

const char *quorvane_l1b_simd_warning(void)
{
    static const std::string text = [] {
        const char *unknown = nullptr;
        quorvane_simd_form(&unknown);
        return unknown ? std::string("QUORVANE_SIMD=") + unknown +
                             " is not a pixel-loop form (baseline, avx2, avx512); ignored"
                       : std::string();
    }();
    return text.empty() ? nullptr : text.c_str();
}

}  // extern "C"
