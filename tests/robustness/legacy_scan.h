// One 64-pixel scan of 1998 day 100 on the legacy path, for the tests that
// only ask whether a calibration file loads.
#ifndef QUORVANE_TESTS_LEGACY_SCAN_H
#define QUORVANE_TESTS_LEGACY_SCAN_H

#include "quorvane.h"

#include <string>
#include <vector>

namespace quorvane::test {

// calibrate_l1a's status.  The scene starts at smsec: a new value makes it
// load the file again.
inline int legacy_scan_status(const std::string &path, int smsec = 0)
{
    std::vector<short> counts(8 * 64, 300);
    std::vector<float> rads(8 * 64);
    float dark[8] = {20.25f, 19.5f, 21.0f, 18.75f, 20.0f, 22.5f, 17.25f, 19.0f};
    short gain[8] = {0, 1, 2, 3, 0, 1, 2, 3}, tdi[8] = {}, fp[8] = {};
    float tel[16] = {};
    cal_override ovr{};
    char dtype[] = "LAC";
    return calibrate_l1a(path.c_str(), 1998, 100, smsec, 100, 3600000, dtype, 1, 1, 64, dark, gain,
                         tdi, fp, tel, 0, counts.data(), rads.data(), &ovr);
}

}  // namespace quorvane::test

#endif
