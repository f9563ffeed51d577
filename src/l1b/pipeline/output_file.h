// Outputs written under a temporary name next to their final path
// (<path>.tmp<pid>) and renamed into place together at the end, so a failed
// or interrupted run leaves no partial file and replaces nothing.
#ifndef QUORVANE_PIPELINE_OUTPUT_FILE_H
#define QUORVANE_PIPELINE_OUTPUT_FILE_H

#include <string>
#include <vector>

namespace quorvane::cli {

class OutputFile {
public:
    // `what` names the output in messages ("product", "quicklook").  First
    // removes the temporaries of final_path left by runs whose process is
    // gone (see remove_stale_temporaries); the new temporary is removed by
    // the termination-signal handler too.
    OutputFile(const std::string &what, const std::string &final_path);
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    const std::string &temp_path() const { return temp_; }
    const std::string &final_path() const { return final_; }

private:
    friend void commit_outputs(const std::vector<OutputFile *> &outputs);
    std::string what_, final_, temp_;
    int slot_ = -1;
    bool committed_ = false;
};

// Renames every complete output into place (null entries are skipped), with
// the termination signals held off.  When a rename fails, the outputs
// already renamed are removed again; throws Error(kExitOutput).
void commit_outputs(const std::vector<OutputFile *> &outputs);

// Removes every <final_path>.tmp<pid> in its directory whose run is over:
// no process has that pid, or the one that has it started after the file
// was last written (the pid was reused).  Returns how many were removed.
int remove_stale_temporaries(const std::string &final_path);

// A file the program reads or writes, named for messages by its option.
struct NamedFile {
    std::string option;  // "--out", "--cal", "SCENE", ...
    std::string what;    // "product", "calibration file", "scene", ...
    std::string path;    // empty: not given
};

// Before any work: refuses (Error(kExitUsage)) an output that is the same
// file as an input or as another output (same device and inode, or the same
// resolved path when one does not exist yet) or that exists and is not a
// regular file; an output whose directory is missing or not writable gives
// Error(kExitOutput).
void check_outputs(const std::vector<NamedFile> &outputs, const std::vector<NamedFile> &inputs);

}  // namespace quorvane::cli

#endif
