// Navigate stage: geolocation and sun/sensor angles of every pixel of a
// scan (geonav_).  Each scan depends only on its own record: scans may be
// navigated in any order.
#ifndef QUORVANE_PIPELINE_STAGE_NAVIGATE_H
#define QUORVANE_PIPELINE_STAGE_NAVIGATE_H

#include "scan_record.h"

namespace quorvane::cli {

class NavigateStage {
public:
    explicit NavigateStage(const SceneHeader &h) : nsta_(h.nsta), ninc_(h.ninc) {}
    // Fills geo and nav_quality of `rec` from its meta; a scan whose
    // navigation input is unsound, or whose navigation is not finite, gets
    // kNavFill everywhere and the not_navigated bit.
    void navigate(ScanRecord &rec) const;

private:
    int32_t nsta_, ninc_;
};

}  // namespace quorvane::cli

#endif
