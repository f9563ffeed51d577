// Write stage: finished scans into the Level-1B product, in any order; the
// product takes its final name in commit_outputs, with the other outputs.
// Scans gather in blocks of chunk rows; a full block is compressed, one job
// per variable (on any threads), then stored (serial).
#ifndef QUORVANE_PIPELINE_STAGE_WRITE_H
#define QUORVANE_PIPELINE_STAGE_WRITE_H

#include "output_file.h"
#include "scan_record.h"
#include "../product.h"
#include "../process_options.h"

namespace quorvane::cli {

struct ProductMetadata;

class WriteStage {
public:
    // Creates the product under a temporary name with everything `meta`
    // describes; throws Error(kExitOutput).
    WriteStage(const std::string &out, const ProductMetadata &meta, int deflate_level, int significant_bits,
               const SceneHeader &h);
    using Block = ProductWriter::Block;
    // Copies one finished scan into its block; returns the block when the
    // scan completes it.  Throws Error(kExitLibrary) for a line outside the
    // scene or written twice.
    Block *write(const ScanRecord &rec);
    int compress_jobs() const { return writer_.compress_jobs(); }
    void compress(Block *b, int job) const { writer_.compress(b, job); }
    // Stores a compressed block; throws Error(kExitOutput).
    void store(Block *b);
    // Writes what is left, adds the global attributes `late` and closes the
    // file; returns how many scans were never written (their rows filled
    // and flagged never_written).
    long close(const std::vector<Attribute> &late);
    // The product's file, renamed into place by commit_outputs once closed.
    OutputFile &output() { return file_; }

private:
    OutputFile file_;
    ProductWriter writer_;
};

}  // namespace quorvane::cli

#endif
