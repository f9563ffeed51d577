/*
 * Looks at a path with stat, which follows symbolic links, and turns a file type other than
 * regular into an error that names the type.
 */
#include "input_file.h"

#include "errors.h"

#include <sys/stat.h>

namespace quorvane::cli {

const char *file_type_text(mode_t m)
{
    if (S_ISDIR(m)) return "a directory";
    if (S_ISCHR(m)) return "a character device";
    if (S_ISBLK(m)) return "a block device";
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISSOCK(m)) return "a socket";
    return "not a regular file";
}

void require_regular_input(const std::string &what, const std::string &path, int code)
{
    struct stat st;
    // The order matters: st is filled only once stat has succeeded.
    if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
    throw Error(code, what + " " + path + ": not a regular file (" + file_type_text(st.st_mode) + ")");
}

}  // namespace quorvane::cli
