// An output written under a temporary name next to its final path and
// renamed into place at the end, so a failed run leaves no partial file.
#ifndef QUORVANE_PIPELINE_OUTPUT_FILE_H
#define QUORVANE_PIPELINE_OUTPUT_FILE_H

#include <string>

namespace quorvane::cli {

class OutputFile {
public:
    // `what` names the output in messages ("product", "quicklook").
    OutputFile(const std::string &what, const std::string &final_path);
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    const std::string &temp_path() const { return temp_; }
    // Renames the temporary file into place; throws Error(kExitOutput).
    void commit();

private:
    std::string what_, final_, temp_;
    bool committed_ = false;
};

}  // namespace quorvane::cli

#endif
