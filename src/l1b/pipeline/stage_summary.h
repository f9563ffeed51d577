// Summary stage: figures of the finished scans for the program's report
// (coverage, flagged and off-Earth pixels, radiance per band).
#ifndef QUORVANE_PIPELINE_STAGE_SUMMARY_H
#define QUORVANE_PIPELINE_STAGE_SUMMARY_H

#include "scan_record.h"

namespace quorvane::cli {

class SummaryStage {
public:
    SummaryStage(int nscans, int npix);
    // Takes one finished scan, in any order.  Means and maxima are over the
    // finite radiances of pixels on the Earth (a band without one has a NaN
    // mean); non-finite radiances are counted per band over every pixel.
    // The means are sums in double precision, so their last bits depend on
    // the order of the scans.
    void add(const ScanRecord &rec);
    ProcessSummary finish(double seconds) const;

private:
    ProcessSummary sum_;
    double rad_sum_[kBands] = {};
    long rad_n_[kBands] = {};
};

}  // namespace quorvane::cli

#endif
