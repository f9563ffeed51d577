// `quorvane process`: one Level-1A scene through the library to a Level-1B
// product, as a pipeline of stages (pipeline/stage_*.h) passing ScanRecords.
// A scan passes, in this order (calibration and the stray-light window keep
// module state in the library and stay serial in scan order; the other
// stages depend only on their record):
//   read          serial, on its own thread, ahead of the rest
//   navigate      parallel: each scan a job on the worker pool
//   calibrate     serial, in scan order (library state)
//   stray light   serial, in scan order (the library's window)
//   out-of-band   serial, on each scan the window hands back
//   write         serial: the scan copied into its block of chunk rows
//     compress    parallel: a full block's chunks, one job per variable
//     store       serial: the compressed chunks into the file
//   summary, quicklook  serial, on finished scans
// A scan whose values or times are damaged is flagged (scan_quality.h) and
// keeps its row; what it cannot have is filled.  --strict refuses such a
// scene instead, and a scene without a usable scan is refused either way.
// --threads N: N workers beside the main and the reading thread, which
// mostly wait; with --threads 1 every job runs on the main thread where it
// is waited for.  The values written do not depend on the number of threads.
#include "band_table.h"
#include "options_check.h"
#include "process_options.h"
#include "pipeline/output_file.h"
#include "pipeline/stage_calibrate.h"
#include "pipeline/stage_navigate.h"
#include "pipeline/stage_outofband.h"
#include "pipeline/stage_quicklook.h"
#include "pipeline/stage_read.h"
#include "pipeline/stage_straylight.h"
#include "pipeline/stage_summary.h"
#include "pipeline/stage_write.h"
#include "pipeline/station.h"
#include "pipeline/timings.h"
#include "pipeline/worker_pool.h"
#include "product_metadata.h"
#include "scan_quality.h"

#include <algorithm>
#include <deque>

namespace quorvane::cli {
namespace {

// Records in flight: the scans read ahead, navigated and in the stray-light
// window; a record is reused kRecords scans later, when the scan it held is
// written.  Two blocks of chunk rows of reading ahead keep the workers fed.
constexpr int kRecords = 128;
static_assert(kRecords > StrayLightStage::kMaxInWindow + 1, "a record is reused while the window holds it");
// Full blocks being compressed at once, beyond which the main thread waits.
constexpr size_t kBlocksInFlight = 4;

// "scan 50 (gain_code_out_of_range, ...)"
std::string flagged_scan_text(int line, uint32_t q)
{
    std::string s = (line >= 0 ? "scan " + std::to_string(line) : std::string("a scan")) + " (";
    const char *sep = "";
    for (int k = 0; k < kQualityBits; ++k)
        if (q & (1u << k)) {
            s += sep;
            s += quality_meaning(k);
            sep = ", ";
        }
    return s + ")";
}

[[noreturn]] void refuse_strict(const ProcessOptions &o, int line, uint32_t q)
{
    throw Error(kExitStrict, "scene " + o.scene + ": " + flagged_scan_text(line, q) +
                                 " is flagged, and --strict refuses a scene with a flagged scan; nothing written");
}

[[noreturn]] void refuse_unusable(const ProcessOptions &o, const ProcessSummary &s)
{
    throw Error(kExitNoUsableScan, "scene " + o.scene + ": no usable scan (with radiances and navigation): " +
                                       quality_report(s.flagged_scans, s.nscans, s.flagged_by_cause) +
                                       "; nothing written");
}

}  // namespace

ProcessSummary run_process(const ProcessOptions &o, const RunHooks &hooks)
{
    PhaseTimer timer;
    check_options(o);

    // Setup: every input is checked before anything is written.  The
    // stages, and where each runs:
    // Serial, on the reading thread (`ahead`); its checks at open inflate
    // the scene's chunks on the cores the workers will have.
    ReadStage read(o.scene, static_cast<unsigned>(std::max(1, workers_for(o.threads))));
    const SceneHeader &h = read.header();
    TimeCoverage coverage;
    if (read.times().first_good >= 0) {
        coverage.known = true;
        coverage.start = read.times().seconds[static_cast<size_t>(read.times().first_good)];
        coverage.end = read.times().seconds[static_cast<size_t>(read.times().last_good)];
        coverage.scans = read.times().last_good - read.times().first_good + 1;
    }
    // The first look at the calibration file forks: it runs here, before
    // the pool and the reading thread exist.
    CalibrateStage calibrate(o, h);                    // serial, main thread
    const Station station = identify_station(o);
    const BandTable bands = read_band_table(o.bands.empty() ? default_band_table_path() : o.bands);
    const SiteMetadata site = o.metadata.empty() ? SiteMetadata{} : read_site_metadata(o.metadata);
    // What the scans' values and times already tell, once every input is
    // checked and before anything is written: --strict refuses, and a scene
    // without a usable scan ends.
    {
        SummaryStage seen(h.nscans, h.npix);
        for (int i = 0; i < h.nscans; ++i) {
            if (o.strict && read.quality(i)) refuse_strict(o, i, read.quality(i));
            seen.add_quality(read.quality(i));
        }
        if (seen.usable() == 0) refuse_unusable(o, seen.finish(0.0));
    }
    NavigateStage navigate(h);                         // parallel, on the pool
    StrayLightStage stray(h, o);                       // serial, main thread
    OutOfBandStage outofband(h.npix, o.band6_factor);  // serial, main thread
    SummaryStage summary(h.nscans, h.npix);            // serial, main thread
    QuicklookStage quicklook(o.quicklook, h.nscans, h.npix);  // serial, main thread
    std::vector<ScanRecord> records(static_cast<size_t>(std::min(kRecords, std::max(h.nscans, 1))));
    for (ScanRecord &r : records) r.size_for(h.npix);
    std::vector<Ticket> navigated(records.size());  // per record
    // Copy and store serial on the main thread, compression parallel on the pool.
    WriteStage write(o.out, build_product_metadata(o, h, station, bands, site, coverage), o.deflate,
                     o.significant_bits, h);
    SwathOutline outline(h.nscans, h.npix);            // serial, main thread
    struct Compressing {
        WriteStage::Block *block;
        Ticket done;
    };
    std::deque<Compressing> compressing;  // in the order the blocks filled
    // Declared after everything their jobs use, so that on an error they
    // stop before it goes.
    WorkerPool pool(workers_for(o.threads));
    ReadAheadStage ahead(read, records, [&](ScanRecord &rec) {
        pool.run([&navigate, &rec] { navigate.navigate(rec); }, navigated[static_cast<size_t>(rec.line) % records.size()],
                 WorkerPool::kUrgent);
    }, pool.parallel());
    timer.mark(kSetup);

    // Stores the blocks whose compression is done, in order; all of them
    // when `all`, and at least the oldest when too many are in flight.
    auto store_compressed = [&](bool all) {
        while (!compressing.empty() && (all || compressing.size() > kBlocksInFlight || compressing.front().done.ready())) {
            compressing.front().done.wait();
            write.store(compressing.front().block);
            compressing.pop_front();
        }
    };

    // A scan handed back by the stray-light window.
    auto finish_scan = [&](ScanRecord &rec) {
        navigated[static_cast<size_t>(rec.line) % records.size()].wait();
        timer.mark(kNavigate);
        if (o.strict && rec.quality()) refuse_strict(o, rec.line, rec.quality());
        outofband.correct(rec);
        timer.mark(kOutOfBand);
        if (WriteStage::Block *b = write.write(rec)) {
            compressing.push_back({b, Ticket()});
            for (int job = 0; job < write.compress_jobs(); ++job)
                pool.run([&write, b, job] { write.compress(b, job); }, compressing.back().done);
        }
        summary.add(rec);
        outline.add(rec.line, rec.lat(), rec.lon());
        store_compressed(false);
        timer.mark(kWrite);
        if (quicklook.enabled()) {
            quicklook.add(rec);
            timer.mark(kQuicklook);
        }
        ahead.release(rec);
    };

    for (int i = 0; i < h.nscans; ++i) {
        ScanRecord &rec = ahead.next(i);
        timer.mark(kRead);
        calibrate.calibrate(rec);
        timer.mark(kCalibrate);
        ScanRecord *done = stray.push(rec);
        timer.mark(kStray);
        if (done) finish_scan(*done);
        if ((hooks.cancel && *hooks.cancel) || (hooks.progress && hooks.progress(i + 1, h.nscans)))
            throw Error(kExitCancelled, "cancelled");
    }
    for (int d = 0; d < stray.drain_calls(); ++d) {
        ScanRecord *done = stray.drain(d);
        timer.mark(kStray);
        if (done) finish_scan(*done);
    }

    store_compressed(true);
    const long never_written = write.close(outline.attributes());
    for (long k = 0; k < never_written; ++k) summary.add_quality(kQualityNeverWritten);
    timer.mark(kWrite);
    if (o.strict && never_written) refuse_strict(o, -1, kQualityNeverWritten);
    if (summary.usable() == 0) refuse_unusable(o, summary.finish(0.0));
    if (quicklook.enabled()) {
        quicklook.finish();
        timer.mark(kQuicklook);
    }
    // Only now, with every output complete, does any take its final name.
    commit_outputs({&write.output(), quicklook.output()});
    timer.mark(kSetup);

    ProcessSummary done = summary.finish(timer.total());
    timer.copy_to(done.stage_seconds);
    return done;
}

}  // namespace quorvane::cli
