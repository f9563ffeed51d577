// The quicklook stage draws north up and west on the left whichever way the
// pass flew: the same radiances under the four combinations of ascending or
// descending pass and pixel 1 on the east or west side must give the image
// of the north-west-first case, mirrored accordingly.
#include "pipeline/stage_quicklook.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace qc = quorvane::cli;

constexpr int kScans = 5, kPix = 7;

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t *at(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

Image read_png(const std::string &path)
{
    Image im;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return im;
    png.format = PNG_FORMAT_RGB;
    im.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, im.rgb.data(), 0, nullptr)) return Image{};
    im.width = static_cast<int>(png.width);
    im.height = static_cast<int>(png.height);
    return im;
}

// A pass over 40..40.4 N, 10..10.6 E: line 0 at the north end when
// descending, pixel 0 at the west end when west_first.  Radiances depend on
// line and pixel only, so every case colours the same raw lines.
Image draw(const std::string &path, bool descending, bool west_first)
{
    qc::QuicklookStage stage(path, kScans, kPix);
    qc::ScanRecord rec;
    rec.size_for(kPix);
    for (int b = 0; b < qc::kBands; ++b) rec.full_scale[b] = 10.0f;
    for (int line = 0; line < kScans; ++line) {
        rec.line = line;
        for (int j = 0; j < kPix; ++j) {
            const int north_index = descending ? kScans - 1 - line : line;
            const int east_index = west_first ? j : kPix - 1 - j;
            rec.geo_field(0)[j] = 40.0f + 0.1f * north_index;
            // Near the date line the longitudes wrap; orientation must not.
            rec.geo_field(1)[j] = 179.8f + 0.1f * east_index - (179.8f + 0.1f * east_index > 180.0f ? 360.0f : 0.0f);
            rec.band(5)[j] = 1.0f + j;     // red: pixel
            rec.band(4)[j] = 1.5f * line;  // green: line
            rec.band(1)[j] = 0.0f;
        }
        stage.add(rec);
    }
    stage.finish();
    qc::commit_outputs({stage.output()});
    return read_png(path);
}

TEST(Quicklook, NorthUpWestLeftForEveryPassDirection)
{
    const char *base = std::getenv("MAINJOB_TMP");
    const std::string dir = base ? base : "/tmp";
    const Image ref = draw(dir + "/ql-ref.png", true, true);
    ASSERT_EQ(ref.width, kPix);
    ASSERT_EQ(ref.height, kScans);
    // Every line and every pixel has a colour of its own, so a flip shows.
    EXPECT_NE(ref.at(0, 0)[0], ref.at(kPix - 1, 0)[0]);
    EXPECT_NE(ref.at(0, 0)[1], ref.at(0, kScans - 1)[1]);

    struct Case {
        bool descending, west_first;
    };
    for (const Case c : {Case{true, false}, Case{false, true}, Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.descending ? "descending" : "ascending") + (c.west_first ? ", pixel 1 west" : ", pixel 1 east"));
        const Image im = draw(dir + "/ql-case.png", c.descending, c.west_first);
        ASSERT_EQ(im.width, kPix);
        ASSERT_EQ(im.height, kScans);
        for (int y = 0; y < kScans; ++y)
            for (int x = 0; x < kPix; ++x) {
                const int ry = c.descending ? y : kScans - 1 - y, rx = c.west_first ? x : kPix - 1 - x;
                for (int k = 0; k < 3; ++k) ASSERT_EQ(im.at(x, y)[k], ref.at(rx, ry)[k]) << x << ", " << y;
            }
    }
}

}  // namespace
