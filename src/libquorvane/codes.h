// Facts about a scan's codes that both calibration paths (and, through
// quorvane_gain_index, the program and Python) use: one definition each.
// Internal.
#ifndef QUORVANE_CODES_H
#define QUORVANE_CODES_H

namespace quorvane::detail {

// Gain code 0..3 -> gain index, the row of every table with a gain
// dimension: codes 1 and 2 trade places.
constexpr short kGainIndex[4] = {0, 2, 1, 3};

constexpr bool gain_code_valid(int code)
{
    return code >= 0 && code <= 3;
}

// A TDI or focal-plane temperature code clamped into the tables' 0..255.
constexpr short clamp_code(short v)
{
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// A "TDI_list" entry names a detector 1..4.
constexpr bool detector_number_valid(int d)
{
    return d >= 1 && d <= 4;
}

// True when npix <= 1285 and every position nsta + i*ninc (i < npix) lies in
// 1..1285; trivially true for npix <= 0, which places no pixel.
// (get_cal_misc.cpp)
bool scan_positions_fit(int npix, int nsta, int ninc);

}  // namespace quorvane::detail

#endif
