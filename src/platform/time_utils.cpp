// Stand-in for the time utilities library.
#include "quorvane.h"

#include <cstdint>

namespace {

// Days from 1970-01-01 to 1 January of a proleptic Gregorian year, valid for
// every year an int16 can hold (era arithmetic keeps the divisions exact for
// negative years too).
int64_t days_to_jan1(int64_t year)
{
    const int64_t y = year - 1;  // 1 January is day 306 of the March-based year y
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = 306;  // 1 January counted from 1 March
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

extern "C" double yds2unix(short year, short day, double secs)
{
    const int64_t days = days_to_jan1(year) + (static_cast<int64_t>(day) - 1);
    return static_cast<double>(days) * 86400.0 + secs;
}
