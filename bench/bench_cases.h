// Registration of the benchmark cases, one function per family.
#ifndef QUORVANE_BENCH_CASES_H
#define QUORVANE_BENCH_CASES_H

namespace quorvane::bench {

void register_calibration_cases();  // calibrate_l1a, l1b_rad
void register_stray_light_cases();  // stray_light_corr
void register_navigation_cases();   // geonav_, geonav_lonlat_
void register_utility_cases();      // out_band_corr, dark_rest_stat

}  // namespace quorvane::bench

#endif
