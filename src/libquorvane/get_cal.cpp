// Legacy calibration file loader.
#include "quorvane.h"
#include "codes.h"
#include "hdf4_check.h"
#include "hdf_utils.h"
#include "knee_lookup.h"
#include "legacy_load.h"

#include <mfhdf.h>

#include <cstdint>
#include <cstring>

namespace {

// An access id of file_id's, started and ended at once.  HDF4 numbers
// access ids one after another, so every id a later call starts lies above
// it.  FAIL when the file has no element to start one on.
int32 access_id_mark(int32 file_id)
{
    const int32 aid = Hstartread(file_id, DFTAG_WILDCARD, DFREF_WILDCARD);
    if (aid != FAIL) Hendaccess(aid);
    return aid;
}

// Ends every access id on the file at path (under any file id) started
// after mark.  HDF4 4.2.15 returns from some calls on damaged files with an
// access id of its own still open: Vinitialize on some vdata headers (with
// FAIL), SDstart on an attribute vdata without records (with success).
// Hclose and SDend then cannot close the file, and HDF4 keeps it, its
// descriptor and up to about 50 KB (more the later in the file the damage)
// for the rest of the process, handing the stale file to every later open
// of the same path.  Called when no access id of
// the loader's own is open, so every id found is such a leftover.
void end_leftover_access_ids(int32 file_id, const char *path, int32 mark)
{
    const int32 end = access_id_mark(file_id);
    if (mark == FAIL || end == FAIL) return;
    // Most ids between the marks are ended already; Hinquire fails on those.
    for (int32 aid = mark + 1; aid < end; ++aid) {
        int32 owner = FAIL;
        char *name = nullptr;
        intn access = 0, attach = 0;
        if (HQueryfileid(aid, &owner) == SUCCEED &&
            Hfidinquire(owner, &name, &access, &attach) == SUCCEED && name != nullptr &&
            std::strcmp(name, path) == 0)
            Hendaccess(aid);
    }
}

// Closes the file ids on path that a failed SDstart left open.  SDstart
// opens the file under a file id of its own (above file_id, since HDF4
// numbers file ids one after another), and HDF4 4.2.15 returns from some
// failures without closing it: the file would stay open, as above.  Called
// after end_leftover_access_ids, so that nothing is attached to them.
void close_leftover_file_ids(int32 file_id, const char *path)
{
    const int32 end = Hopen(path, DFACC_READ, 0);
    if (end == FAIL) return;
    for (int32 fid = file_id + 1; fid < end; ++fid) {
        char *name = nullptr;
        intn access = 0, attach = 0;
        if (Hfidinquire(fid, &name, &access, &attach) == SUCCEED && name != nullptr &&
            std::strcmp(name, path) == 0) {
            Vfinish(fid);  // fails harmlessly where SDstart had not started it
            Hclose(fid);
        }
    }
    Hclose(end);
}

}  // namespace

namespace quorvane::detail {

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
                 float cal_counts[8][4][5], float cal_rads[8][4][5], unsigned *kept_bands)
{
    if (!scan_positions_fit(npix, nsta, ninc)) return -5;
    if (cal_path == nullptr) return -1;
    // Damaged block structures make HDF4 overrun its own buffers or loop,
    // and a truncated file makes it fail halfway through starting its
    // interfaces and leak what it had set up (once per retried load): such
    // files never reach it.
    if (hdf4_check_file(cal_path) != 0) return -1;
    const int32 file_id = Hopen(cal_path, DFACC_READ, 0);
    if (file_id < 0) return -1;
    const int32 mark = access_id_mark(file_id);
    // The V interface starts first, while this id is the file's only one,
    // so that a failed start can be cleaned up and the file closed before
    // SDstart opens it a second time.
    if (Vinitialize(file_id) == FAIL) {
        end_leftover_access_ids(file_id, cal_path, mark);
        Vfinish(file_id);
        Hclose(file_id);
        return -1;
    }
    // A failed SDstart leaves sd_id negative; get_ref_time then fails with -1.
    const int32 sd_id = SDstart(cal_path, DFACC_READ);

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
        const unsigned kept =
            calc_knees_kept(tdi, tdi_list, reinterpret_cast<const int32_t(*)[4][4]>(offs),
                            reinterpret_cast<const float(*)[4][4]>(slopes), cal_counts, cal_rads);
        if (kept_bands != nullptr) *kept_bands = kept;
        setup_scanmod(npix, nsta, ninc, scan_mod);
    }

    end_leftover_access_ids(file_id, cal_path, mark);
    if (sd_id < 0) close_leftover_file_ids(file_id, cal_path);
    Vfinish(file_id);
    const bool closed = Hclose(file_id) == SUCCEED;
    const bool sd_ended = sd_id < 0 || SDend(sd_id) == SUCCEED;
    if (status != 0) return status;
    return closed && sd_ended ? 0 : -1;
}

}  // namespace quorvane::detail

extern "C" int get_cal(const char *cal_path, short syear, short sday, short eday, int msec,
                       int npix, int nsta, int ninc, char * /*dtype*/, short *tdi,
                       short *entry_year, short *entry_day, short *ref_year, short *ref_day,
                       short *ref_min, float fp_temps[256][8], float scan_mod[2][1285],
                       double tfactor_const[8], double tfactor_linear_1[8],
                       double tfactor_exponential_1[8], double tfactor_linear_2[8],
                       double tfactor_exponential_2[8], double cal_offset[8],
                       double inst_tcorr[8], double inst_tref[8], double fp_tcorr[8],
                       double fp_tref[8], double mside1_const[8], double mside1_linear_1[8],
                       double mside1_exponential_1[8], double mside1_linear_2[8],
                       double mside1_exponential_2[8], double mside2_const[8],
                       double mside2_linear_1[8], double mside2_exponential_1[8],
                       double mside2_linear_2[8], double mside2_exponential_2[8],
                       float counts[8][4][5], float rads[8][4][5])
{
    return quorvane::detail::get_cal_kept(
        cal_path, syear, sday, eday, msec, npix, nsta, ninc, tdi, entry_year, entry_day,
        ref_year, ref_day, ref_min, fp_temps, scan_mod, tfactor_const, tfactor_linear_1,
        tfactor_exponential_1, tfactor_linear_2, tfactor_exponential_2, cal_offset, inst_tcorr,
        inst_tref, fp_tcorr, fp_tref, mside1_const, mside1_linear_1, mside1_exponential_1,
        mside1_linear_2, mside1_exponential_2, mside2_const, mside2_linear_1,
        mside2_exponential_1, mside2_linear_2, mside2_exponential_2, counts, rads, nullptr);
}
