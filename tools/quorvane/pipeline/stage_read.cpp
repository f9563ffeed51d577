/*
 * Loads one scan's metadata and counts into the caller's record and stamps its line.
 */
#include "stage_read.h"

namespace quorvane::cli {

void ReadStage::read(int line, ScanRecord &rec)
{
    scene_.read_scan(line, rec.meta, rec.counts.data());
    rec.line = line;
}

}  // namespace quorvane::cli
