// The library's own version, fixed when it is compiled; a program compiled
// against another header still reports the library it runs with.
#include "quorvane.h"

extern "C" const char *quorvane_version(void)
{
    return QUORVANE_VERSION_STRING;
}
