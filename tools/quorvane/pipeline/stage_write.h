// Write stage: finished scans into the Level-1B product, in any order; the
// product appears under its final name only after commit().
#ifndef QUORVANE_PIPELINE_STAGE_WRITE_H
#define QUORVANE_PIPELINE_STAGE_WRITE_H

#include "output_file.h"
#include "scan_record.h"

namespace quorvane::cli {

struct ProductMetadata;

class WriteStage {
public:
    // Creates the product under a temporary name with everything `meta`
    // describes; throws Error(kExitOutput).
    WriteStage(const std::string &out, const ProductMetadata &meta, int deflate_level, const SceneHeader &h);
    // Writes one finished scan; throws Error(kExitLibrary) for a line
    // outside the scene or written twice.
    void write(const ScanRecord &rec);
    // Writes what is buffered, adds the global attributes `late` and closes
    // the file; throws Error(kExitLibrary) if a scan is missing.
    void close(const std::vector<Attribute> &late) { writer_.close(late); }
    // The product's file, renamed into place by commit_outputs once closed.
    OutputFile &output() { return file_; }

private:
    OutputFile file_;
    ProductWriter writer_;
    int32_t start_msec_;
};

}  // namespace quorvane::cli

#endif
