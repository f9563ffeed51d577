// Smallest complete use of the legacy calibration path: writes a sample
// legacy calibration file, calibrates a few synthetic scans with
// calibrate_l1a and prints a per-band summary of the radiances.
//
//   quorvane_example [DIR]      (default ./quorvane-example)
#include "legacy_cal_writer.h"
#include "quorvane.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    const std::string dir = argc > 1 ? argv[1] : "quorvane-example";
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "quorvane_example: cannot create %s: %s\n", dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const std::string cal_path = dir + "/legacy_cal.hdf";
    try {
        quorvane::legacy_cal::write(cal_path, quorvane::legacy_cal::default_description());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quorvane_example: %s\n", e.what());
        return 1;
    }

    const int npix = 1285, nscans = 5;
    char dtype[] = "LAC";
    float dark_rest[8] = {20.3f, 21.1f, 19.8f, 20.6f, 18.9f, 22.4f, 20.0f, 19.5f};
    short gain[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    short tdi[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    short fp_code[8] = {120, 121, 119, 122, 120, 118, 121, 120};
    float inst_tel[40] = {};
    inst_tel[14] = 21.5f;  // instrument temperature
    cal_override ovr = {};  // mode 0: the library reports the factors it used

    std::vector<short> counts(8 * npix);
    std::vector<float> rads(8 * npix);
    double sum[8] = {}, lo[8], hi[8];
    for (int b = 0; b < 8; ++b) {
        lo[b] = HUGE_VAL;
        hi[b] = -HUGE_VAL;
    }

    for (int s = 0; s < nscans; ++s) {
        // A dark ocean with a brighter band of land across the middle of the scan.
        for (int b = 0; b < 8; ++b)
            for (int j = 0; j < npix; ++j) {
                const bool land = j > 500 && j < 800;
                counts[b * npix + j] =
                    static_cast<short>(40 + 12 * b + (land ? 180 : 0) + (j * 7 + s * 13) % 23);
            }
        const int msec = 43200000 + s * 167;  // six scans a second
        const int status = calibrate_l1a(cal_path.c_str(), 2001, 100, 43200000, 100, msec, dtype,
                                         1, 1, npix, dark_rest, gain, tdi, fp_code, inst_tel, 0,
                                         counts.data(), rads.data(), &ovr);
        if (status != 0) {
            std::fprintf(stderr, "quorvane_example: calibrate_l1a returned %d for scan %d of %s\n",
                         status, s, cal_path.c_str());
            return 1;
        }
        for (int b = 0; b < 8; ++b)
            for (int j = 0; j < npix; ++j) {
                const double r = rads[b * npix + j];
                sum[b] += r;
                lo[b] = r < lo[b] ? r : lo[b];
                hi[b] = r > hi[b] ? r : hi[b];
            }
    }

    std::printf("Calibrated %d scans of %d pixels with %s\n", nscans, npix, cal_path.c_str());
    std::printf("band   time factor        min       mean        max\n");
    for (int b = 0; b < 8; ++b)
        std::printf("%4d  %12.6f %10.4f %10.4f %10.4f\n", b + 1, ovr.factor[b], lo[b],
                    sum[b] / (nscans * npix), hi[b]);
    return 0;
}
