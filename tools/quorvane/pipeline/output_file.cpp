/*
 * Builds the temporary name, then either renames it to the final path or deletes it on
 * destruction.
 */
#include "output_file.h"

#include "../cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace quorvane::cli {

// The process id keeps concurrent runs with the same final path from sharing a temporary file.
OutputFile::OutputFile(const std::string &what, const std::string &final_path)
    : what_(what), final_(final_path), temp_(final_path + ".tmp" + std::to_string(getpid()))
{
}

OutputFile::~OutputFile()
{
    if (!committed_) std::remove(temp_.c_str());
}

void OutputFile::commit()
{
    // A failed rename throws with committed_ still false, so the destructor removes the temporary
    // file.
    if (std::rename(temp_.c_str(), final_.c_str()) != 0)
        throw Error(kExitOutput, what_ + " " + final_ + ": cannot rename into place: " + std::strerror(errno));
    committed_ = true;
}

}  // namespace quorvane::cli
