// Stand-in for the general utilities library.
#include "quorvane.h"

extern "C" {
int want_verbose = 0;
}
