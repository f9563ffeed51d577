/*
 * Builds an RGB image in memory, one row per scan, and writes it once the scans are in. Each add()
 * paints the row given by rec.line and records that line's centre latitude and scan direction, so
 * the order of calls does not matter. finish() uses those records to turn the image upright before
 * encoding it, so it must follow the last add(). An empty rgb_ marks the stage as off.
 */
#include "stage_quicklook.h"

#include "../quicklook_png.h"

#include <algorithm>
#include <cmath>

namespace quorvane::cli {
namespace {

void paint_miss(uint8_t *px) { px[0] = 255, px[1] = 0, px[2] = 255; }

}  // namespace

QuicklookStage::QuicklookStage(const std::string &path, int nscans, int npix)
    : path_(path), nscans_(nscans), npix_(npix)
{
    if (!path.empty()) {
        rgb_.assign(static_cast<size_t>(nscans) * static_cast<size_t>(npix) * 3, 0);
        centre_lat_.assign(static_cast<size_t>(nscans), kNavFill);
    }
    // Tabulated so that each sample costs a lookup instead of a pow() call.
    for (int i = 0; i < 1024; ++i) gamma_[i] = static_cast<uint8_t>(std::lround(255.0 * std::pow(i / 1023.0, 1 / 2.2)));
}

void QuicklookStage::add(const ScanRecord &rec)
{
    if (!enabled()) return;
    note_orientation(rec);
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
            // An unusable full scale falls back to 1, so the division cannot by itself turn a
            // finite radiance into a non-finite one.
            float fs = std::isfinite(rec.full_scale[b]) && rec.full_scale[b] > 0 ? rec.full_scale[b] : 1.0f;
            float v = rec.band(b)[j] / fs;
            finite = finite && std::isfinite(v);
            // The clamps keep k within the table's 0..1023: v = 0.5 gives 511, which encodes to
            // 186, and anything from 1 up gives 1023.
            int k = !(v > 0) ? 0 : v >= 1 ? 1023 : static_cast<int>(v * 1023.0f);  // NaN: 0, coloured below
            px[c] = gamma_[k];
        }
        if (!finite) {
            paint_miss(px);
            continue;
        }
        // Halfway to yellow, so the scene still shows through: a grey of 100 becomes 177, 177, 50.
        if (rec.flags[static_cast<size_t>(j)] & 256) {
            px[0] = static_cast<uint8_t>((px[0] + 255) / 2);
            px[1] = static_cast<uint8_t>((px[1] + 255) / 2);
            px[2] = static_cast<uint8_t>(px[2] / 2);
        }
    }
}

void QuicklookStage::note_orientation(const ScanRecord &rec)
{
    const float *lat = rec.lat(), *lon = rec.lon();
    // Stored before the edge test below, so a line whose ends miss the Earth still counts towards
    // the row order.
    centre_lat_[static_cast<size_t>(rec.line)] = lat[npix_ / 2];
    const float w = lon[0], e = lon[npix_ - 1];
    if (w == kNavFill || e == kNavFill) return;
    // From 179 to -179 the difference is -358, which becomes 2: eastward.
    float d = e - w;  // across the date line the short way round
    if (d > 180) d -= 360;
    if (d < -180) d += 360;
    eastward_lines_ += d > 0 ? 1 : d < 0 ? -1 : 0;
}

// Scan order is north to south for a descending pass, and pixel 1 lies
// east of the track on a descending pass (the scan runs left to right of
// the track): flip the rows when the last line lies north of the first, the
// columns when most lines run westward.
void QuicklookStage::orient()
{
    auto valid = [](float v) { return v != kNavFill && std::isfinite(v); };
    const auto first = std::find_if(centre_lat_.begin(), centre_lat_.end(), valid);
    // Searching from the end gives the last valid line. If there is none, first is the end
    // iterator too, and the test below stops before dereferencing either.
    const auto last = std::find_if(centre_lat_.rbegin(), centre_lat_.rend(), valid);
    const bool flip_rows = first != centre_lat_.end() && *last > *first;
    const bool flip_cols = eastward_lines_ < 0;
    const size_t row = static_cast<size_t>(npix_) * 3;
    if (flip_rows)
        for (size_t a = 0, b = static_cast<size_t>(nscans_) - 1; a < b; ++a, --b)
            std::swap_ranges(rgb_.begin() + a * row, rgb_.begin() + (a + 1) * row, rgb_.begin() + b * row);
    // Pixels move as whole triples, which keeps red, green and blue in order.
    if (flip_cols)
        for (size_t y = 0; y < static_cast<size_t>(nscans_); ++y)
            for (size_t a = 0, b = static_cast<size_t>(npix_) - 1; a < b; ++a, --b)
                std::swap_ranges(rgb_.begin() + y * row + a * 3, rgb_.begin() + y * row + a * 3 + 3,
                                 rgb_.begin() + y * row + b * 3);
}

void QuicklookStage::finish()
{
    if (!enabled()) return;
    orient();
    file_.reset(new OutputFile("quicklook", path_));
    write_png_rgb(file_->temp_path(), npix_, nscans_, rgb_.data());
}

}  // namespace quorvane::cli
