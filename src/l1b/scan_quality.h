// Per-scan quality of `quorvane process`: one bit per cause a scan can have,
// the checks of a scan's values and of the scene's sequence of times, and
// what each cause costs the scan.  A flagged scan keeps its row in the
// product; the bits are written as the product's scan_quality variable and
// documented in docs/processing-program.md.  No file access here.
#ifndef QUORVANE_SCAN_QUALITY_H
#define QUORVANE_SCAN_QUALITY_H

#include "scene.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::cli {

enum ScanQualityBit : uint32_t {
    kQualityGain = 1u << 0,          // a gain code outside 0..3
    kQualityTdi = 1u << 1,           // a TDI code outside 0..255, or one the library found unusable
    kQualityTimeRange = 1u << 2,     // scan_msec outside 0..86399999
    kQualityTimeOrder = 1u << 3,     // time not after the previous good scan's
    kQualityTimeJump = 1u << 4,      // time further from the previous good scan's than the scan rate allows
    kQualityNavInput = 1u << 5,      // orbit position, sensor matrix, scan coefficients or sun vector not sound
    kQualityDarkTelemetry = 1u << 6, // a non-finite dark-restore or telemetry value
    kQualityCalibration = 1u << 7,   // the library refused to calibrate it (status in calibration_status)
    kQualityNotNavigated = 1u << 8,  // no navigation (unsound input, or a non-finite navigation output)
    kQualityNeverWritten = 1u << 9,  // the pipeline never handed the scan to the product
    kQualityMirrorSide = 1u << 10,   // mirror_side neither 0 nor 1
};
static_assert(kQualityMirrorSide == 1u << (kQualityBits - 1), "kQualityBits (scene.h) counts the bits");

// The flag_meanings word of bit k (0-based), in the order of the bits.
const char *quality_meaning(int k);

// Causes that leave the scan without radiances (it is not calibrated) or
// without navigation; the other causes keep both.
constexpr uint32_t kQualityNoRadiance =
    kQualityGain | kQualityTdi | kQualityTimeRange | kQualityDarkTelemetry | kQualityCalibration |
    kQualityNeverWritten | kQualityMirrorSide;
constexpr uint32_t kQualityNoNavigation = kQualityNavInput | kQualityNotNavigated | kQualityNeverWritten;
constexpr uint32_t kQualityTime = kQualityTimeRange | kQualityTimeOrder | kQualityTimeJump;

// A usable scan has both radiances and navigation.
inline bool scan_usable(uint32_t q) { return (q & (kQualityNoRadiance | kQualityNoNavigation)) == 0; }

// The value checks of one scan that need no other scan: gain, TDI, mirror
// side, navigation input, dark restore and telemetry.
uint32_t check_scan_values(const ScanMeta &m);

// The scene's times.  `seconds` of a scan is its time in seconds since the
// start day's midnight: past an accepted midnight wrap a day is added; a
// flagged scan keeps its millisecond of day as read, never shifted.
struct SceneTimes {
    std::vector<uint32_t> flags;   // kQualityTime bits per scan
    std::vector<double> seconds;
    int first_good = -1, last_good = -1;  // scans with a sound time, -1: none
};
// `scan_seconds` is the nominal time from one scan to the next.
SceneTimes check_scene_times(const std::vector<int32_t> &msec, double scan_seconds);

// Nominal time from one scan to the next: 1/6 s at full resolution, four
// times that for a subsampled scene (every fourth line).
double nominal_scan_seconds(const SceneHeader &h);

// "N of M scans flagged: 3 gain_code_out_of_range, 1 ..." from the per-bit
// counts; empty when no scan is flagged.
std::string quality_report(long flagged, long nscans, const long (&by_cause)[kQualityBits]);

}  // namespace quorvane::cli

#endif
