// Errors of the processing core: a message for the user and the status
// (the program's exit status) that goes with it.
#ifndef QUORVANE_L1B_ERRORS_H
#define QUORVANE_L1B_ERRORS_H

#include <stdexcept>
#include <string>

namespace quorvane::cli {

// Exit statuses of the program (documented in docs/processing-program.md).
enum ExitCode : int {
    kExitOk = 0,
    kExitInternal = 1,     // also the status with which read_caltable ends the process
    kExitUsage = 2,
    kExitScene = 3,        // missing or malformed Level-1A scene
    kExitCalibration = 4,  // missing or bad calibration file or table
    kExitStation = 5,      // station identification file
    kExitOutput = 6,       // product or quicklook cannot be written
    kExitLibrary = 7,      // the library refused a scan or lost one
    kExitBands = 8,        // missing or malformed band table
    kExitNoUsableScan = 9, // every scan flagged without radiances or navigation
    kExitStrict = 10,      // --strict and at least one flagged scan
    kExitBusy = 11,        // another run holds the library's scene in this process
    kExitMetadata = 12,    // missing or malformed site metadata file (--metadata)
    kExitCancelled = 130,  // the caller's cancel flag or progress callback
    kExitSignal = 128,     // plus the number of the signal that ended the run
};

// The one error type of the program: a message for the user and the exit
// status that goes with it.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string &message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace quorvane::cli

#endif
