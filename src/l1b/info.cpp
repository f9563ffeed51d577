// `quorvane info` of one file.  A calibration file or table goes through
// libquorvane's own checks, in the child process of its first look, before
// HDF4 is asked to describe it: what the library refuses is reported with
// the library's reason, never described.
#include "calfiles.h"
#include "input_file.h"
#include "options_check.h"
#include "pipeline/first_look.h"
#include "pipeline/station.h"
#include "product.h"

#include <quorvane.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quorvane::cli {
namespace {

std::string without_newlines(std::string m)
{
    while (!m.empty() && m.back() == '\n') m.pop_back();
    std::replace(m.begin(), m.end(), '\n', ' ');
    return m;
}

// A calibration table is checked by quorvane_check_caltable, a legacy file
// by a load through calibrate_l1a (its structure and reference-time checks:
// status -1 or -2; a scan time outside the file's entries, -3, says nothing
// against the file).  Then the summary.
void check_and_print_hdf4(const std::string &path)
{
    char message[1024];
    const int table = quorvane_check_caltable(path.c_str(), message, sizeof message);
    if (table != 0) {
        const std::string table_why = without_newlines(message);
        int16_t codes[3][kBands] = {};
        float dark[kBands] = {}, telemetry[kTelemetry] = {};
        int16_t counts[kBands] = {};
        float radiance[kBands] = {};
        cal_override ovr{};
        char dtype[8] = "LAC";
        const int legacy = calibrate_l1a(path.c_str(), 2000, 1, 0, 1, 0, dtype, 1, 1, 1, dark, codes[0], codes[1],
                                         codes[2], telemetry, 0, counts, radiance, &ovr);
        if (legacy == -1 || legacy == -2) {
            switch (hdf4_kind(path)) {
            case Hdf4Kind::kCalibrationTable:
                throw Error(kExitCalibration, "calibration table " + path + ": refused by the library: " + table_why);
            case Hdf4Kind::kLegacyCalibration:
                throw Error(kExitCalibration, "calibration file " + path +
                                                  ": refused by the library: calibrate_l1a returns status " +
                                                  std::to_string(legacy) + " (" +
                                                  quorvane_status_text("calibrate_l1a", legacy) + ")");
            default: break;  // neither: described as an HDF4 file of unknown kind
            }
        }
    }
    print_hdf4_info(path);
}

}  // namespace

void describe_file(const std::string &path)
{
    // A file info cannot open or does not know gets the scene status (3);
    // each kind it knows, the status of that kind.
    require_regular_input("file", path, kExitScene);
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) throw Error(kExitScene, path + ": cannot open: " + std::strerror(errno));
    std::vector<unsigned char> head(4096);
    head.resize(std::fread(head.data(), 1, head.size(), f));
    std::fclose(f);
    auto starts = [&](const char *m, size_t n) { return head.size() >= n && std::memcmp(head.data(), m, n) == 0; };
    if (starts("\x0e\x03\x13\x01", 4))
        std::fputs(first_look_in_child(path, [&] { check_and_print_hdf4(path); }).c_str(), stdout);
    else if (starts("\x89HDF\r\n\x1a\n", 8) || starts("CDF", 3))
        print_netcdf_info(path);
    else if (starts("\x89PNG", 4))
        throw Error(kExitScene, path + ": a PNG image (a quicklook?), not a file info describes");
    else if (!head.empty() && std::find(head.begin(), head.end(), 0) == head.end())
        print_station_info(path);  // text: a station identification file, or refused as none
    else
        throw Error(kExitScene, path + ": not a scene, product, calibration file, table or station file");
    std::fflush(stdout);
}

}  // namespace quorvane::cli
