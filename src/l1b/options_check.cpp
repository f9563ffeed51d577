/*
 * Copies the C options into the core's ProcessOptions, then judges them in a separate step.
 * Conversion tests no range, so a converted value can still be out of bounds until check_options
 * has run. The checks stop at the first failure, so their order decides which message the user
 * sees, and paths are compared only once the plain values have passed.
 */
#include "options_check.h"

#include "band_table.h"
#include "pipeline/output_file.h"

#include <cmath>
#include <cstdlib>

namespace quorvane::cli {
namespace {

// Constructing std::string from a null pointer is undefined, hence the test; the checks below read
// an empty string as not given.
std::string text_of(const char *s) { return s ? std::string(s) : std::string(); }

}  // namespace

ProcessOptions options_from_c(const quorvane_l1b_options *c)
{
    if (!c) throw Error(kExitUsage, "no options given");
    ProcessOptions o;
    o.scene = text_of(c->scene);
    o.out = text_of(c->out);
    o.cal = text_of(c->cal);
    o.caltable = text_of(c->caltable);
    o.station = text_of(c->station);
    o.quicklook = text_of(c->quicklook);
    o.bands = text_of(c->bands);
    o.metadata = text_of(c->metadata);
    o.command_line = text_of(c->command_line);
    o.band6_factor = c->band6_factor;
    o.edge_frac = c->edge_frac;
    o.bright_frac = c->bright_frac;
    o.flag_dist = c->flag_dist;
    o.deflate = c->deflate;
    o.significant_bits = c->significant_bits;
    o.threads = c->threads;
    // Any nonzero value, not just 1, turns the flag on.
    o.quiet = c->quiet != 0;
    o.strict = c->strict != 0;
    // Options of the interface whose processing this build lacks: refused
    // rather than ignored.
    if (c->keep_partial) throw Error(kExitUsage, "keep_partial is reserved and must be 0");
    return o;
}

void check_options(const ProcessOptions &o)
{
    if (o.flag_dist < 0 || o.flag_dist > kMaxFlagDist)
        throw Error(kExitUsage, "--flag-dist must be 0.." + std::to_string(kMaxFlagDist));
    if (o.deflate < 0 || o.deflate > kMaxDeflate)
        throw Error(kExitUsage, "--deflate must be 0.." + std::to_string(kMaxDeflate));
    if (o.significant_bits < 0 || o.significant_bits > kMaxSignificantBits)
        throw Error(kExitUsage, "--significant-bits must be 0.." + std::to_string(kMaxSignificantBits) + " (0: lossless)");
    // 0: the cores available; the program passes an explicit --threads 0 as
    // out of range.
    if (o.threads < 0 || o.threads > kMaxThreads)
        throw Error(kExitUsage, "--threads must be 1.." + std::to_string(kMaxThreads));
    if (o.scene.empty()) throw Error(kExitUsage, "process needs exactly one SCENE");
    if (o.out.empty()) throw Error(kExitUsage, "process needs --out PRODUCT.nc");
    if (!o.cal.empty() && !o.caltable.empty()) throw Error(kExitUsage, "only one of --cal and --caltable may be given");
    // With the line above, exactly one calibration source remains.
    if (o.cal.empty() && o.caltable.empty()) throw Error(kExitUsage, "process needs one of --cal and --caltable");
    // NaN compares false with everything, so the < 0 tests alone would let it through.
    if (!std::isfinite(o.edge_frac) || !std::isfinite(o.bright_frac) || o.edge_frac < 0 || o.bright_frac < 0)
        throw Error(kExitUsage, "--edge-frac and --bright-frac must be finite and not negative");
    // Only finiteness is asked here: zero and negative factors pass.
    if (!std::isfinite(o.band6_factor)) throw Error(kExitUsage, "--band6-factor must be finite");
    const char *env_station = std::getenv("HRPT_STATION_IDENTIFICATION_FILE");
    // Inputs left out of the options are listed under the source that replaces them, so a clash
    // with an output can name it. With no station option and the variable unset, the entry keeps
    // the variable's label and an empty path.
    check_outputs({{"--out", "product", o.out}, {"--quicklook", "quicklook", o.quicklook}},
                  {{"SCENE", "scene", o.scene},
                   {"--cal", "calibration file", o.cal},
                   {"--caltable", "calibration table", o.caltable},
                   {"--metadata", "metadata file", o.metadata},
                   {o.station.empty() ? "$HRPT_STATION_IDENTIFICATION_FILE" : "--station", "station file",
                    o.station.empty() && env_station ? env_station : o.station},
                   {o.bands.empty() ? "the installed default" : "--bands", "band table",
                    o.bands.empty() ? default_band_table_path() : o.bands}});
}

}  // namespace quorvane::cli
