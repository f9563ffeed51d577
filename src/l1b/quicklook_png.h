// The quicklook PNG writer (quicklook_png.cpp).
#ifndef QUORVANE_L1B_QUICKLOOK_PNG_H
#define QUORVANE_L1B_QUICKLOOK_PNG_H

#include <cstdint>
#include <string>

namespace quorvane::cli {

// Quicklook PNG, implemented in quicklook_png.cpp.
void write_png_rgb(const std::string &path, int width, int height, const uint8_t *rgb);

}  // namespace quorvane::cli

#endif
