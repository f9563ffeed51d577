// Read stage: scans of the Level-1A scene, in ascending order, into records.
#ifndef QUORVANE_PIPELINE_STAGE_READ_H
#define QUORVANE_PIPELINE_STAGE_READ_H

#include "scan_record.h"

namespace quorvane::cli {

class ReadStage {
public:
    // Opens and checks the scene; throws Error(kExitScene) naming the file.
    explicit ReadStage(const std::string &scene_path) : scene_(scene_path) {}
    const SceneHeader &header() const { return scene_.header(); }
    // Fills line, meta and counts of `rec` (sized for the scene).
    void read(int line, ScanRecord &rec);

private:
    SceneReader scene_;
};

}  // namespace quorvane::cli

#endif
