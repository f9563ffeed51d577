// The one check every input path passes before anything opens it: scene,
// calibration file or table, band table, station file, and each file
// `info` is given.  A FIFO would block the opener forever, a device or a
// directory would be read as whatever it yields; only regular files are
// read (a symbolic link to one is followed).
#ifndef QUORVANE_INPUT_FILE_H
#define QUORVANE_INPUT_FILE_H

#include <sys/types.h>

#include <string>

namespace quorvane::cli {

// "a FIFO", "a directory", ... for messages.
const char *file_type_text(mode_t mode);

// Throws Error(code, "<what> <path>: not a regular file (<type>)") when
// `path` names something other than a regular file.  A path that cannot be
// examined (missing, no permission) passes: its opener reports the cause
// in the words of that input.
void require_regular_input(const std::string &what, const std::string &path, int code);

}  // namespace quorvane::cli

#endif
