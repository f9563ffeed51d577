// Legacy calibration file loader.
#include "quorvane.h"
#include "hdf_utils.h"

#include <mfhdf.h>

#include <cstdint>

namespace quorvane::detail {
bool scan_positions_fit(int npix, int nsta, int ninc);  // get_cal_misc.cpp
}

extern "C" {

int get_cal(const char *cal_path, short syear, short sday, short eday, int msec, int npix,
            int nsta, int ninc, char * /*dtype*/, short *tdi, short *entry_year,
            short *entry_day, short *ref_year, short *ref_day, short *ref_min,
            float fp_temps[256][8], float scan_mod[2][1285], double tfactor_const[8],
            double tfactor_linear_1[8], double tfactor_exponential_1[8],
            double tfactor_linear_2[8], double tfactor_exponential_2[8], double cal_offset[8],
            double inst_tcorr[8], double inst_tref[8], double fp_tcorr[8], double fp_tref[8],
            double mside1_const[8], double mside1_linear_1[8], double mside1_exponential_1[8],
            double mside1_linear_2[8], double mside1_exponential_2[8], double mside2_const[8],
            double mside2_linear_1[8], double mside2_exponential_1[8],
            double mside2_linear_2[8], double mside2_exponential_2[8],
            float cal_counts[8][4][5], float cal_rads[8][4][5])
{
    if (!quorvane::detail::scan_positions_fit(npix, nsta, ninc)) return -5;
    if (cal_path == nullptr) return -1;
    // Damaged block structures make HDF4 overrun its own buffers or loop,
    // and a truncated file makes it fail halfway through starting its
    // interfaces and leak what it had set up (once per retried load): such
    // files never reach it.
    if (hdf4_check_file(cal_path) != 0) return -1;
    const int32 file_id = Hopen(cal_path, DFACC_READ, 0);
    if (file_id < 0) return -1;
    // A failed SDstart leaves sd_id negative; get_ref_time then fails with -1.
    const int32 sd_id = SDstart(cal_path, DFACC_READ);
    Vinitialize(file_id);

    short tdi_list[256][4];
    int32_t offs[8][16];
    float slopes[8][16];

    int status = get_ref_time(sd_id, ref_year, ref_day, ref_min);
    if (status == 0) {
        const int rec = get_tindex(file_id, syear, sday, eday, msec, entry_year, entry_day);
        status = rec < 0 ? rec
                         : read_parm_data(file_id, sd_id, rec, offs, slopes, fp_temps, scan_mod,
                                          tfactor_const, tfactor_linear_1,
                                          tfactor_exponential_1, tfactor_linear_2,
                                          tfactor_exponential_2, cal_offset, inst_tcorr,
                                          inst_tref, fp_tcorr, fp_tref, mside1_const,
                                          mside1_linear_1, mside1_exponential_1,
                                          mside1_linear_2, mside1_exponential_2,
                                          mside2_const, mside2_linear_1,
                                          mside2_exponential_1, mside2_linear_2,
                                          mside2_exponential_2, tdi_list);
    }
    if (status == 0) {
        // [8][16] as read is [band][gain][detector].
        calc_knees(tdi, tdi_list, reinterpret_cast<const int32_t(*)[4][4]>(offs),
                   reinterpret_cast<const float(*)[4][4]>(slopes), cal_counts, cal_rads);
        setup_scanmod(npix, nsta, ninc, scan_mod);
    }

    Vfinish(file_id);
    const bool closed = Hclose(file_id) == SUCCEED;
    const bool sd_ended = sd_id < 0 || SDend(sd_id) == SUCCEED;
    if (status != 0) return status;
    return closed && sd_ended ? 0 : -1;
}

}  // extern "C"
