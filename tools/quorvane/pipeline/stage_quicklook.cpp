/*
 * Builds an RGB image in memory from three bands, scaled by the record's full_scale and passed
 * through a gamma table, and writes it as a PNG at the end. add() places a scan by its line
 * number, so scans may come in any order, but finish() has to follow the last of them.
 */
#include "stage_quicklook.h"

#include <cmath>

namespace quorvane::cli {
namespace {

void paint_miss(uint8_t *px) { px[0] = 255, px[1] = 0, px[2] = 255; }

}  // namespace

QuicklookStage::QuicklookStage(const std::string &path, int nscans, int npix)
    : path_(path), nscans_(nscans), npix_(npix)
{
    if (!path.empty()) rgb_.assign(static_cast<size_t>(nscans) * static_cast<size_t>(npix) * 3, 0);
    // Gamma 1/2.2 over 1024 steps: index 0 gives 0, 512 gives 186 and 1023 gives 255.
    for (int i = 0; i < 1024; ++i) gamma_[i] = static_cast<uint8_t>(std::lround(255.0 * std::pow(i / 1023.0, 1 / 2.2)));
}

void QuicklookStage::add(const ScanRecord &rec)
{
    if (!enabled()) return;
    static const int kRgbBand[3] = {5, 4, 1};
    const float *lat = rec.lat();
    uint8_t *px = rgb_.data() + static_cast<size_t>(rec.line) * static_cast<size_t>(npix_) * 3;
    for (int j = 0; j < npix_; ++j, px += 3) {
        if (lat[j] == kNavFill) {
            paint_miss(px);
            continue;
        }
        bool finite = true;
        for (int c = 0; c < 3; ++c) {
            int b = kRgbBand[c];
            // A full scale that is not finite or not positive falls back to 1, so the division
            // stays defined.
            float fs = std::isfinite(rec.full_scale[b]) && rec.full_scale[b] > 0 ? rec.full_scale[b] : 1.0f;
            float v = rec.band(b)[j] / fs;
            finite = finite && std::isfinite(v);
            // The tests keep the index within 0..1023 before the cast: v = 0.5 gives 511, and
            // infinity gives 1023.
            int k = !(v > 0) ? 0 : v >= 1 ? 1023 : static_cast<int>(v * 1023.0f);  // NaN: 0, coloured below
            px[c] = gamma_[k];
        }
        if (!finite) {
            paint_miss(px);
            continue;
        }
        // Bit 256 is the one the product stores as stray_light_flag; it tints towards yellow, so
        // (100, 100, 100) becomes (177, 177, 50).
        if (rec.flags[static_cast<size_t>(j)] & 256) {
            px[0] = static_cast<uint8_t>((px[0] + 255) / 2);
            px[1] = static_cast<uint8_t>((px[1] + 255) / 2);
            px[2] = static_cast<uint8_t>(px[2] / 2);
        }
    }
}

void QuicklookStage::finish()
{
    if (!enabled()) return;
    // Left uncommitted here: run_process commits it together with the product.
    file_.reset(new OutputFile("quicklook", path_));
    write_png_rgb(file_->temp_path(), npix_, nscans_, rgb_.data());
}

}  // namespace quorvane::cli
