// Quicklook writer: an 8-bit RGB PNG through libpng.
#include "errors.h"
#include "quicklook_png.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace quorvane::cli {
namespace {

// libpng's message and the errno of the failed write, kept for the
// program's own message instead of libpng printing them.
struct PngFailure {
    char text[160] = {};
    int error = 0;
};

extern "C" void on_png_error(png_structp png, png_const_charp msg)
{
    auto *f = static_cast<PngFailure *>(png_get_error_ptr(png));
    f->error = errno;
    std::snprintf(f->text, sizeof f->text, "%s", msg);
    png_longjmp(png, 1);
}

extern "C" void on_png_warning(png_structp, png_const_charp) {}

}  // namespace

void write_png_rgb(const std::string &path, int width, int height, const uint8_t *rgb)
{
    // A new file, never one that is there already or a link: O_EXCL and
    // O_NOFOLLOW, then a stream over the descriptor.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f && fd >= 0) close(fd);
    if (!f) throw Error(kExitOutput, "quicklook " + path + ": cannot create: " + std::strerror(errno));
    PngFailure failure;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(f);
        throw Error(kExitOutput, "quicklook " + path + ": libpng cannot start");
    }
    // libpng reports errors by longjmp; nothing with a destructor lives
    // between here and the end of the writes.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        throw Error(kExitOutput, "quicklook " + path + ": write failed: " + failure.text +
                                     (failure.error ? std::string(" (") + std::strerror(failure.error) + ")" : ""));
    }
    errno = 0;  // what a failed write leaves is its cause
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A quicklook is looked at, not archived: fastest zlib level, one cheap filter.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgb + static_cast<size_t>(y) * static_cast<size_t>(width) * 3));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(f) != 0) throw Error(kExitOutput, "quicklook " + path + ": write failed: " + std::strerror(errno));
}

}  // namespace quorvane::cli
