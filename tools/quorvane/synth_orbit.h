// The synthetic scene's orbit and Sun: a circular sun-synchronous orbit
// 705 km up, descending on the day side with a 10:30 local time of the
// descending node, and a low-precision solar ephemeris (about 0.01 degree).
// Positions in km, Earth-centred Earth-fixed unless said otherwise; times in
// Unix seconds (UTC).
#ifndef QUORVANE_SYNTH_ORBIT_H
#define QUORVANE_SYNTH_ORBIT_H

#include <cstdint>

namespace quorvane::cli {
struct ScanMeta;
}

namespace quorvane::cli::synth {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kAltitude = 705.0;  // km
constexpr double kLacScanSeconds = 1.0 / 6.0;

// Greenwich mean sidereal angle, rad.
double gmst(double unix_seconds);

// The satellite's state and its scan's sensor frame at one time.
struct ScanView {
    double pos[3], vel[3];  // km, km/s
    double rows[3][3];      // sensor frame (scan_geometry's rows)
    double sun[3];          // unit vector to the Sun
};

struct Orbit {
    double a;    // semi-major axis, km
    double n;    // mean motion, rad/s
    double inc;  // inclination, rad: sun-synchronous for a
    double raan0 = 0, u0 = 0, t0 = 0;  // node and argument of latitude at t0

    Orbit();
    void state(double t, double pos[3], double vel[3]) const;
    // The state at t, the sensor frame with the given along-track tilt and
    // roll (rad) and the Sun.
    ScanView view(double t, double tilt, double roll) const;
};

// Places the orbit so that the centre pixel of the first scan, with neither
// roll nor tilt, looks at geodetic lat, lon (degrees); returns that scan's
// time.  time_of_day is seconds after day_start (a UTC midnight) or, when
// negative, the orbit passes over the point at the time of day its
// descending node brings.
double place_first_scan(Orbit &orbit, double day_start, int time_of_day, double lat, double lon);

// The scan's navigation in its record: orbit position, Sun vector, sensor
// matrix and scan-path coefficients.
void set_navigation(const ScanView &v, ScanMeta &m);

// UTC year, day of year and milliseconds of the day of t.
void utc_day_msec(double t, int16_t &year, int16_t &day, int32_t &msec);

}  // namespace quorvane::cli::synth

#endif
