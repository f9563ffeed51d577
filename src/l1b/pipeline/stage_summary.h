// Summary stage: figures of the finished scans for the program's report
// (coverage, flagged and off-Earth pixels, radiance per band, flagged scans).
#ifndef QUORVANE_PIPELINE_STAGE_SUMMARY_H
#define QUORVANE_PIPELINE_STAGE_SUMMARY_H

#include "scan_record.h"
#include "../process_options.h"

namespace quorvane::cli {

class SummaryStage {
public:
    SummaryStage(int nscans, int npix);
    // Takes one finished scan, in any order.  Means and maxima are over the
    // finite radiances of pixels on the Earth (a band without one has a NaN
    // mean); non-finite radiances are counted per band over every pixel.
    // Misses and the bounds are over the scans with navigation.
    // The means are sums in double precision, so their last bits depend on
    // the order of the scans.
    // Radiances of a scan flagged without them are left out; its quality
    // is counted.
    void add(const ScanRecord &rec);
    // Counts the scan_quality of a scan that is not added (never written).
    void add_quality(uint32_t q);
    // Scans with radiances and navigation so far.
    long usable() const { return usable_; }
    ProcessSummary finish(double seconds) const;

private:
    long usable_ = 0;
    ProcessSummary sum_;
    double rad_sum_[kBands] = {};
    long rad_n_[kBands] = {};
};

}  // namespace quorvane::cli

#endif
