#include "stage_straylight.h"

#include "../scan_quality.h"

#include <quorvane.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quorvane::cli {

StrayLightStage::StrayLightStage(const SceneHeader &h, const ProcessOptions &o)
    : nscans_(h.nscans),
      npix_(h.npix),
      gac_(h.data_type == "GAC"),
      lag_(gac_ ? 2 : 4),
      short_scene_(h.nscans <= lag_),
      edge_frac_(o.edge_frac),
      bright_frac_(o.bright_frac),
      flag_dist_(o.flag_dist),
      window_rads_(static_cast<size_t>(kBands) * static_cast<size_t>(h.npix)),
      window_flags_(static_cast<size_t>(h.npix))
{
    std::snprintf(dtype_, sizeof dtype_, "%s", h.data_type.c_str());
}

ScanRecord *StrayLightStage::push(ScanRecord &rec)
{
    recent_[rec.line % kRing] = &rec;
    std::memcpy(window_rads_.data(), rec.radiance.data(), window_rads_.size() * sizeof(float));
    // Call i+1 of the window corrects scan i (short scene), i-2 (full
    // resolution) or i-1 (subsampled).
    int i = rec.line;
    return call(i, short_scene_ ? i : gac_ ? i - 1 : i - 2);
}

ScanRecord *StrayLightStage::drain(int d)
{
    int call_scan = nscans_ + d;  // the scan this call would have handed in
    int corrected = gac_ ? call_scan - 1 : call_scan - 2;
    return call(-1, corrected < nscans_ ? corrected : -1);
}

// `corrected` is the scan the call corrects (-1 if none): its own band-8
// knee radiances and gain index go in, not those of the scan handed in,
// which may differ after a gain or TDI change.
ScanRecord *StrayLightStage::call(int line_in, int corrected)
{
    const ScanRecord *c = recent_[(corrected >= 0 ? corrected : std::max(line_in, 0)) % kRing];
    short gain_index = 0;
    if (c) {
        std::memcpy(knee_scratch_[7], c->knee8, sizeof c->knee8);
        gain_index = static_cast<short>(c->gain_index8);
    } else {
        std::memset(knee_scratch_[7], 0, sizeof knee_scratch_[7]);
    }
    int line_out = -1;
    int ret = stray_light_corr(&initial_, nscans_, npix_, line_in, dtype_, gain_index, edge_frac_, bright_frac_,
                               &knee_scratch_[0][0][0], window_rads_.data(), &line_out, window_flags_.data(),
                               &flag_dist_);
    if (ret != 1) return nullptr;
    ScanRecord *out = line_out >= 0 && line_out < nscans_ ? recent_[line_out % kRing] : nullptr;
    if (!out || out->line != line_out)
        throw Error(kExitLibrary, "the stray-light correction handed back line " + std::to_string(line_out) +
                                      ", which is not in its window");
    if ((out->read_quality | out->cal_quality) & kQualityNoRadiance) {
        // It went through the window as zeros: no bright target, no flag.
        std::fill(out->radiance.begin(), out->radiance.end(), NAN);
        std::fill(out->flags.begin(), out->flags.end(), 0);
        return out;
    }
    std::memcpy(out->radiance.data(), window_rads_.data(), window_rads_.size() * sizeof(float));
    std::memcpy(out->flags.data(), window_flags_.data(), window_flags_.size() * sizeof(int16_t));
    return out;
}

}  // namespace quorvane::cli
