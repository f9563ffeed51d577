// Seconds scale, epoch selection and the correction models.
#include "timecal_support.h"

#include "quorvane.h"

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace timecal;

// Gregorian rule run backwards without a break, year 0 included. A multiple has remainder 0 in C++
// whatever its sign, so -400 is leap, while -100 % 400 is -100 and -100 is not.
bool is_leap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

TEST(timecalTime, KnownInstants)
{
    // Expected values are whole or binary fractions, so the exact comparison below is fair. Day 1
    // is offset 0: 1900 day 60 is 59 * 86400 = 5097600 seconds after 1 January, and 2001 day -364
    // lies 365 days before 1 January 2001, which is 2 January 2000 because 2000 has 366 days.
    struct Case {
        short year, day;
        double secs, expect;
    } cases[] = {
        {1970, 1, 0.0, 0.0},
        {1970, 1, 0.125, 0.125},
        {2000, 1, 0.0, 946684800.0},
        {1900, 1, 0.0, -2208988800.0},
        {1900, 60, 0.0, -2203891200.0},  // 1 March: 1900 has no 29 February
        {2100, 1, 0.0, 4102444800.0},
        {2024, 60, 43200.5, 1709164800.0 + 43200.5},  // 29 February
        {1, 1, 0.0, -62135596800.0},
        {0, 1, 0.0, -62167219200.0},  // year 0 is a leap year
        {1970, 0, 0.0, -86400.0},     // days run on past the year's ends
        {2001, -364, 0.0, 946684800.0 + 86400.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << " day " << c.day);
        EXPECT_EQ(yds2unix(c.year, c.day, c.secs), c.expect);
    }
}

// Every year an int16 holds, against a year-by-year count of days.
TEST(timecalTime, EveryInt16YearAgainstDayCount)
{
    // Days from 1 January 1970 to 1 January of each year. The shift by 32768 puts year -32768 at
    // index 0 and year 32767 at index 65535.
    std::vector<long long> jan1(65536);  // index year + 32768
    jan1[1970 + 32768] = 0;
    // Going forward adds the length of the year just finished, y - 1.
    for (int y = 1971; y <= 32767; ++y) jan1[y + 32768] = jan1[y - 1 + 32768] + (is_leap(y - 1) ? 366 : 365);
    // Going back subtracts the length of year y itself, so 1969 gets -365.
    for (int y = 1969; y >= -32768; --y) jan1[y + 32768] = jan1[y + 1 + 32768] - (is_leap(y) ? 366 : 365);
    int bad = 0;
    // The counter is an int because a short could not pass 32767 to end the loop.
    for (int y = -32768; y <= 32767; ++y) {
        const short ys = static_cast<short>(y);
        const double start = static_cast<double>(jan1[y + 32768]) * 86400.0;
        const short last = is_leap(y) ? 366 : 365;
        // Both ends of the year are tried. The sums stay far below 2^53, so the 7.5 seconds
        // survive exactly in a double.
        if (yds2unix(ys, 1, 0.0) != start || yds2unix(ys, last, 7.5) != start + (last - 1) * 86400.0 + 7.5)
            ++bad;
        // The second increment moves bad past 1, so just the first wrong year is named; bad stays
        // 0 when no year is wrong.
        if (bad == 1) {
            ADD_FAILURE() << "first wrong year " << y;
            ++bad;
        }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(yds2unix(2000, 367, 0.0), yds2unix(2001, 1, 0.0));  // 2000 is leap
    EXPECT_EQ(yds2unix(1900, 366, 0.0), yds2unix(1901, 1, 0.0));  // 1900 is not
    EXPECT_EQ(yds2unix(2100, 366, 0.0), yds2unix(2101, 1, 0.0));  // 2100 is not
    EXPECT_EQ(yds2unix(-400, 367, 0.0), yds2unix(-399, 1, 0.0));
    EXPECT_EQ(yds2unix(-100, 366, 0.0), yds2unix(-99, 1, 0.0));
}

TEST(timecalModel, TypesAgainstDoubleFormulas)
{
    // An expect of 0 can serve as the marker because no listed factor is 0. The hand values are
    // simple reciprocals: type 1 with {1, 0.5, 0} at x = 2 expects 1 / (1 + 0.5 * 2) = 0.5.
    struct Case {
        short type;
        float c[5];
        double x;
        float expect;  // 0 means: the independent formula
    } cases[] = {
        // The example values.
        {0, {1.385f, 0.2f, 0.03f, 0.1f, 0.004f}, 0.0, 1.0f / 1.385f},
        {1, {1.385f, 0.2f, 0.03f, 0.f, 0.f}, 0.0, 1.0f / 1.385f},
        {2, {1.385f, 0.2f, 0.03f, 0.1f, 0.f}, 0.0, 1.0f / 1.385f},
        {1, {1.0f, 0.5f, 0.0f, 0.f, 0.f}, 2.0, 0.5f},
        {2, {2.0f, 0.0f, 0.0f, 0.5f, 0.f}, 2.0, 1.0f},
        // Mission-like coefficients over days and over pixel offsets.
        {0, {1.0213f, 0.0137f, 0.00219f, 0.00413f, 0.000171f}, 2851.3125, 0.f},
        {0, {0.9871f, -0.0213f, 0.0417f, 0.0092f, 0.0031f}, 17.75, 0.f},
        {1, {1.0031f, 2.17e-5f, -3.31e-8f, 0.f, 0.f}, -642.0, 0.f},
        {1, {0.9987f, -1.3e-6f, 4.4e-9f, 0.f, 0.f}, 3650.5, 0.f},
        {2, {1.0407f, 0.0211f, 0.0033f, 1.9e-6f, 0.f}, 1201.0625, 0.f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " x " << c.x);
        const float want = c.expect != 0.0f ? c.expect : model_factor(c.type, c.c, c.x);
        EXPECT_EQ(bits(apply_time_coef(c.type, c.c, c.x)), bits(want));
    }
    // With all coefficients zero the result must be positive infinity, with no guard value put in
    // its place.
    const float zero[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(apply_time_coef(1, zero, 3.0), std::numeric_limits<float>::infinity());
}

// A type with no model gives the factor 1, so the correction is skipped.
TEST(timecalModel, UnknownTypeGivesOne)
{
    const float c[5] = {2.385f, 0.5f, 0.25f, 0.125f, 0.0625f};
    for (short type : {-1, 3, 4, 7, 255, -32768, 32767}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(apply_time_coef(type, c, 19.5), 1.0f);
    }
}

TEST(timecalEpoch, SelectionRule)
{
    ct::Table t;
    const float unit[5] = {1.0f, 0.f, 0.f, 0.f, 0.f};
    t.radiometric = {ct::model_epoch(100, 1, unit), ct::model_epoch(200, 1, unit),
                     ct::model_epoch(300, 1, unit)};
    // Both copies keep the default coefficients and differ in start alone. They are stored as 300
    // then 100, so list order and time order disagree.
    ct::ModelEpoch temp = t.temperature[0];
    temp.start = 300;
    ct::ModelEpoch temp2 = temp;
    temp2.start = 100;
    t.temperature = {temp, temp2};
    t.mirror_side = {ct::mirror_epoch(-50, 1, unit)};
    t.gain_ratio = std::vector<ct::ModelEpoch>{ct::model_epoch(1000, 1, unit),
                                               ct::model_epoch(2000, 1, unit)};
    h4::File f = ct::build(t);
    ct::remove_attribute(*ct::find_dataset(f, "scan_mod_coef"), "k4_epochs");  // one epoch, no list
    read_caltable(write_file(f).c_str());

    // The expected index is the last one in list order whose start is strictly before the time, or
    // 0 if there is none. Time 200 therefore still gives 0 with starts 100, 200, 300, and 200.001
    // gives 1. With the unsorted starts 300, 100, time 400 gives 1 although index 0 starts later.
    struct Case {
        int selector;
        double time;
        int expect;
    } cases[] = {
        {0, 50, 0}, {0, 100, 0}, {0, 150, 0}, {0, 200, 0}, {0, 200.001, 1}, {0, 250, 1},
        {0, 300, 1}, {0, 301, 2}, {0, 1e12, 2},
        {1, 200, 1}, {1, 400, 1}, {1, 50, 0}, {1, 300.5, 1},  // unsorted 300, 100
        {3, -51, 0}, {3, 1e9, 0},
        {2, -1e9, 0}, {2, 1e9, 0},                             // no epoch list
        {4, 1500, 0}, {4, 2000.5, 1},
        {5, 1e9, 0},                                           // no dark counts
        {-1, 1e9, 0}, {6, 1e9, 0}, {1000, 250, 0},             // no such list
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "selector " << c.selector << " time " << c.time);
        EXPECT_EQ(get_epoch_idx(c.selector, c.time), c.expect);
    }
}

TEST(timecalEpoch, NothingLoadedSelectsZero)
{
    // This needs a state with no table loaded: with the table from SelectionRule in place,
    // selector 0 at 1e9 would give 2. The range runs one past the valid selectors at the low end.
    for (int s = -1; s <= 6; ++s) EXPECT_EQ(get_epoch_idx(s, 1e9), 0);
}

}  // namespace
