// Legacy calibration entry: calibrate_l1a and the date functions.
#include "quorvane.h"

extern "C" {

int cal2jday(int year, int month, int day)
{
    // Integer divisions truncate toward zero; no Gregorian century rule.
    return 367 * year - (7 * (year + (month + 9) / 12)) / 4 + (275 * month) / 9 + day + 1721014;
}

int jul2jday(int year, int yday)
{
    return cal2jday(year, 1, yday);
}

}  // extern "C"
