/* A user's program built against the installed package.  Prints the version
 * it was compiled against and the one of the library it runs with; the
 * install test compares both with pkg-config's, the CMake package's
 * (CONSUMER_PACKAGE_VERSION, when built through find_package) and Python's. */
#include <quorvane.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    int jd = jul2jday(1997, 247);
    const char *text = quorvane_status_text("calibrate_l1a", -3);
    printf("jul2jday(1997, 247) = %d\n", jd);
    printf("header %s library %s\n", QUORVANE_VERSION_STRING, quorvane_version());
    if (jd != 2450696 || text == NULL || strcmp(quorvane_version(), QUORVANE_VERSION_STRING) != 0)
        return 1;
#ifdef CONSUMER_PACKAGE_VERSION
    printf("package %s\n", CONSUMER_PACKAGE_VERSION);
    if (strcmp(CONSUMER_PACKAGE_VERSION, quorvane_version()) != 0)
        return 1;
#endif
    return 0;
}
