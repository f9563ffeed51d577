/*
 * Turns a run's exit status into a short English phrase with a single switch, keeping no state.
 */
#include "status_text.h"

#include "errors.h"

namespace quorvane::cli {

// Each result is a string literal, never null: it stays valid for the whole run and must not be
// freed.
const char *status_text(int status)
{
    switch (status) {
    case kExitOk: return "done";
    case kExitInternal: return "internal error (also: out of memory, cannot start threads)";
    case kExitUsage: return "invalid option";
    case kExitScene: return "missing or malformed Level-1A scene";
    case kExitCalibration: return "missing or bad calibration file or table";
    case kExitStation: return "missing or bad station identification file";
    case kExitOutput: return "product or quicklook cannot be written";
    case kExitLibrary: return "the library refused a scan";
    case kExitBands: return "missing or malformed band table";
    // 9 and 10 are matched as plain numbers, so a kExit constant given either value would be a
    // duplicate case and not compile. GetStationInfo's own returns 9 and 10 mean other things.
    case 9: return "no usable scan";
    case 10: return "--strict and at least one flagged scan";
    case kExitBusy: return "busy: another scene is being processed in this process";
    case kExitMetadata: return "missing or malformed site metadata file";
    case kExitCancelled: return "cancelled";
    default: return "unknown status";
    }
}

}  // namespace quorvane::cli
