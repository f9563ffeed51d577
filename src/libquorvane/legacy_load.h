// The legacy loader as calibrate_l1a uses it.  Internal.
#ifndef QUORVANE_LEGACY_LOAD_H
#define QUORVANE_LEGACY_LOAD_H

#include "quorvane.h"

namespace quorvane::detail {

// get_cal with one output more: on success, *kept_bands (when not null)
// receives the mask of bands whose TDI row names a detector outside 1..4,
// so that calc_knees kept their previous knee rows (bit b for band b).
// (get_cal.cpp)
int get_cal_kept(const char *cal_path, short syear, short sday, short eday, int msec, int npix,
                 int nsta, int ninc, short *tdi, short *entry_year, short *entry_day,
                 short *ref_year, short *ref_day, short *ref_min, float fp_temps[256][8],
                 float scan_mod[2][1285], double tfactor_const[8], double tfactor_linear_1[8],
                 double tfactor_exponential_1[8], double tfactor_linear_2[8],
                 double tfactor_exponential_2[8], double cal_offset[8], double inst_tcorr[8],
                 double inst_tref[8], double fp_tcorr[8], double fp_tref[8],
                 double mside1_const[8], double mside1_linear_1[8],
                 double mside1_exponential_1[8], double mside1_linear_2[8],
                 double mside1_exponential_2[8], double mside2_const[8],
                 double mside2_linear_1[8], double mside2_exponential_1[8],
                 double mside2_linear_2[8], double mside2_exponential_2[8],
                 float cal_counts[8][4][5], float cal_rads[8][4][5], unsigned *kept_bands);

}  // namespace quorvane::detail

#endif
