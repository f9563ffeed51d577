/* The public header compiles as C99 and the library links from C. */
#include "quorvane.h"

#include <stdio.h>

int main(void)
{
    cal_override ovr = {0, {0}, {0}};
    StationInfo info = {{0}, NULL, NULL, 0.0f, 0.0f};
    (void)ovr;
    (void)info;
    if (cal2jday(2000, 1, 1) != 2451545) {
        fprintf(stderr, "cal2jday(2000, 1, 1) = %d\n", cal2jday(2000, 1, 1));
        return 1;
    }
    if (yds2unix(2000, 1, 0.0) != 946684800.0) {
        fprintf(stderr, "yds2unix(2000, 1, 0) = %f\n", yds2unix(2000, 1, 0.0));
        return 1;
    }
    return 0;
}
