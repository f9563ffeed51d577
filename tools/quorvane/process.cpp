// `quorvane process`: one Level-1A scene through the library to a Level-1B
// product, as a pipeline of stages (pipeline/stage_*.h) passing ScanRecords.
// Per scan, in scan order: read, calibrate, navigate, then the stray-light
// window; each scan the window hands back is out-of-band corrected, then
// written, summarised and coloured into the quicklook.  Calibration and the
// stray-light window keep module state in the library and stay serial in
// scan order; navigation, out-of-band correction and the consumers of
// finished scans depend only on their record.
#include "band_table.h"
#include "cli.h"
#include "pipeline/output_file.h"
#include "pipeline/progress.h"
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
#include "product_metadata.h"

#include <cmath>
#include <cstdlib>

namespace quorvane::cli {
namespace {

void check_options(const ProcessOptions &o)
{
    if (!o.cal.empty() && !o.caltable.empty())
        throw Error(kExitUsage, "process: only one of --cal and --caltable may be given");
    if (o.cal.empty() && o.caltable.empty())
        throw Error(kExitUsage, "process: give one of --cal LEGACY.hdf and --caltable TABLE.hdf");
    if (o.out.empty()) throw Error(kExitUsage, "process: --out PRODUCT.nc is required");
    if (o.flag_dist < 0) throw Error(kExitUsage, "process: --flag-dist must be 0 or more");
    if (!std::isfinite(o.edge_frac) || !std::isfinite(o.bright_frac) || o.edge_frac < 0 || o.bright_frac < 0)
        throw Error(kExitUsage, "process: --edge-frac and --bright-frac must be finite and not negative");
    if (!std::isfinite(o.band6_factor)) throw Error(kExitUsage, "process: --band6-factor must be finite");
    const char *env_station = std::getenv("HRPT_STATION_IDENTIFICATION_FILE");
    check_outputs({{"--out", "product", o.out}, {"--quicklook", "quicklook", o.quicklook}},
                  {{"SCENE", "scene", o.scene},
                   {"--cal", "calibration file", o.cal},
                   {"--caltable", "calibration table", o.caltable},
                   {o.station.empty() ? "$HRPT_STATION_IDENTIFICATION_FILE" : "--station", "station file",
                    o.station.empty() && env_station ? env_station : o.station}});
}

// Records in flight: the scans in the stray-light window plus the one being
// read, with room to spare; a record is reused kRecords scans later.
constexpr int kRecords = 8;
static_assert(kRecords > StrayLightStage::kMaxInWindow, "a record is reused while the window holds it");

}  // namespace

ProcessSummary run_process(const ProcessOptions &o)
{
    PhaseTimer timer;
    check_options(o);

    // Setup: every input is checked before anything is written.
    ReadStage read(o.scene);
    const SceneHeader &h = read.header();
    CalibrateStage calibrate(o, h);
    const Station station = identify_station(o);
    const BandTable bands = read_band_table(o.bands.empty() ? default_band_table_path() : o.bands);
    NavigateStage navigate(h);
    StrayLightStage stray(h, o);
    OutOfBandStage outofband(h.npix, o.band6_factor);
    SummaryStage summary(h.nscans, h.npix);
    QuicklookStage quicklook(o.quicklook, h.nscans, h.npix);
    std::vector<ScanRecord> records(kRecords);
    for (ScanRecord &r : records) r.size_for(h.npix);
    WriteStage write(o.out, build_product_metadata(o, h, station, bands), o.deflate, h);
    Progress progress(h.nscans, !o.quiet);
    timer.mark(kSetup);

    // A scan handed back by the stray-light window.
    auto finish_scan = [&](ScanRecord &rec) {
        outofband.correct(rec);
        timer.mark(kOutOfBand);
        write.write(rec);
        summary.add(rec);
        timer.mark(kWrite);
        if (quicklook.enabled()) {
            quicklook.add(rec);
            timer.mark(kQuicklook);
        }
    };

    for (int i = 0; i < h.nscans; ++i) {
        ScanRecord &rec = records[static_cast<size_t>(i % kRecords)];
        read.read(i, rec);
        timer.mark(kRead);
        calibrate.calibrate(rec);
        timer.mark(kCalibrate);
        navigate.navigate(rec);
        timer.mark(kNavigate);
        ScanRecord *done = stray.push(rec);
        timer.mark(kStray);
        if (done) finish_scan(*done);
        progress.update(i + 1);
    }
    for (int d = 0; d < stray.drain_calls(); ++d) {
        ScanRecord *done = stray.drain(d);
        timer.mark(kStray);
        if (done) finish_scan(*done);
    }
    progress.finish();

    const ProcessSummary seen = summary.finish(0.0);
    write.close(closing_attributes(seen.lat_min, seen.lat_max, seen.lon_min, seen.lon_max, seen.misses,
                                   static_cast<long>(h.nscans) * h.npix));
    timer.mark(kWrite);
    if (quicklook.enabled()) {
        quicklook.finish();
        timer.mark(kQuicklook);
    }
    // Only now, with every output complete, does any take its final name.
    commit_outputs({&write.output(), quicklook.output()});
    timer.mark(kSetup);

    if (o.timings) timer.print();
    return summary.finish(timer.total());
}

}  // namespace quorvane::cli
