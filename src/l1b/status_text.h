// Meaning of each status of a run (the program's exit statuses).
#ifndef QUORVANE_L1B_STATUS_TEXT_H
#define QUORVANE_L1B_STATUS_TEXT_H

namespace quorvane::cli {

// "unknown status" for any other value.
const char *status_text(int status);

}  // namespace quorvane::cli

#endif
