// Quicklook stage: a colour composite of the finished scans, written as a
// PNG at the end.  Red, green, blue = bands 6, 5, 2, each scaled to its
// full-scale radiance at the scan's gain and gamma-encoded; stray-light
// flags tinted yellow; pixels off the Earth, and pixels where one of the
// three radiances is not finite, magenta.  Drawn north up and west on the
// left, whichever way the pass flew: the scans run top to bottom when the
// pass descends, and each scan west to east.
#ifndef QUORVANE_PIPELINE_STAGE_QUICKLOOK_H
#define QUORVANE_PIPELINE_STAGE_QUICKLOOK_H

#include "output_file.h"
#include "scan_record.h"

#include <memory>

namespace quorvane::cli {

class QuicklookStage {
public:
    // An empty path turns the stage off.
    QuicklookStage(const std::string &path, int nscans, int npix);
    bool enabled() const { return !rgb_.empty(); }
    // Colours the line of one finished scan, in any order.
    void add(const ScanRecord &rec);
    // Writes the PNG under its temporary name; throws Error(kExitOutput).
    void finish();
    // The PNG's file after finish(), for commit_outputs; null when disabled.
    OutputFile *output() { return file_.get(); }

private:
    std::string path_;
    int nscans_, npix_;
    std::vector<uint8_t> rgb_;  // [nscans][npix][3]
    uint8_t gamma_[1024];
    std::unique_ptr<OutputFile> file_;
    // Orientation, decided when every scan is in: the latitude of each
    // line's centre pixel, and how many lines run east minus west.
    std::vector<float> centre_lat_;
    long eastward_lines_ = 0;
    void note_orientation(const ScanRecord &rec);
    void orient();
};

}  // namespace quorvane::cli

#endif
