// The satellite's nadir point: geodetic latitude, longitude and height
// above the WGS84 ellipsoid of an Earth-fixed position.
#ifndef QUORVANE_PIPELINE_SATELLITE_POSITION_H
#define QUORVANE_PIPELINE_SATELLITE_POSITION_H

namespace quorvane::cli {

// pos_km  in   Earth-centred Earth-fixed position, km (the scene's orbit_pos)
// lat_deg, lon_deg  out  geodetic latitude, longitude -180..180, degrees
// height_m  out  height above the ellipsoid along its normal, m
// Exact to far below a millimetre for heights of 0 to 40000 km, poles included.
void satellite_nadir(const double pos_km[3], double *lat_deg, double *lon_deg, double *height_m);

}  // namespace quorvane::cli

#endif
