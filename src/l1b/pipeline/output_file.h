// Outputs written under a temporary name next to their final path and
// renamed into place together at the end, so a failed or interrupted run
// leaves no partial file and replaces nothing.  The temporary is
// <dir>/<name>.tmp<pid>/<name>: a private directory (mode 0700, made by
// mkdir, which never follows a link) holding the file, so no link planted
// beside the output is ever followed, and the rename makes the final name
// the file this run wrote.  The directory is also the run's claim on the
// output: a run that finds another live run's claim on one of its outputs
// refuses (exit 6), so a product and a quicklook always come from one run.
#ifndef QUORVANE_PIPELINE_OUTPUT_FILE_H
#define QUORVANE_PIPELINE_OUTPUT_FILE_H

#include <string>
#include <vector>

namespace quorvane::cli {

class OutputFile {
public:
    // `what` names the output in messages ("product", "quicklook").  First
    // removes the temporaries of final_path left by runs whose process is
    // gone (see remove_stale_temporaries), then makes the private
    // directory; the temporary is removed by the termination-signal handler
    // too.  Throws Error(kExitOutput) when the directory cannot be made or
    // another live run holds the output.
    OutputFile(const std::string &what, const std::string &final_path);
    ~OutputFile();  // removes the temporary file and its directory unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    const std::string &temp_path() const { return temp_; }
    const std::string &final_path() const { return final_; }

private:
    friend void commit_outputs(const std::vector<OutputFile *> &outputs);
    std::string what_, final_, dir_, temp_;
    int slot_ = -1, dir_slot_ = -1;
    bool committed_ = false;
};

// Renames every complete output into place (null entries are skipped), with
// the termination signals held off.  When a rename fails, the outputs
// already renamed are removed again; throws Error(kExitOutput).
void commit_outputs(const std::vector<OutputFile *> &outputs);

// Removes every <final_path>.tmp<pid> in its directory whose run is over:
// no process has that pid, or the one that has it started after the entry
// was last changed (the pid was reused).  A file or a link is unlinked
// (never followed), a directory is emptied of what this program puts in
// one and removed.  Returns how many were removed.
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
// regular file; an output whose directory is missing or not writable, or
// whose name is too long once the temporary suffix is added, gives
// Error(kExitOutput).
void check_outputs(const std::vector<NamedFile> &outputs, const std::vector<NamedFile> &inputs);

}  // namespace quorvane::cli

#endif
