// Step functions of the legacy loader, the knee builder and the lookup build.
#include "quorvane.h"
#include "codes.h"
#include "knee_lookup.h"
#include "hdf_utils.h"

#include <mfhdf.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quorvane::detail {
namespace {

// Whole count of a knee: its count truncated toward zero, kept as a float,
// which holds it exactly for every float count, so that counts beyond the
// 16-bit range (large negative offsets) keep their real value.  NaN has no
// whole count and counts as 0.
float whole_count(float x)
{
    return x == x ? std::trunc(x) : 0.0f;
}

// Whole count w as an entry bound, held to -1..1024: beyond the table both
// ends act alike, and the bound cannot overflow for any float.
long entry_bound(float w)
{
    if (w < -1.0f) return -1;
    if (w > 1024.0f) return 1024;
    return static_cast<long>(w);
}

// The line from (cp, rp) to (cq, rq) at count o, in double and held to the
// float range: used only where the single-precision line overflows
// (radiances near the float range, or knees a few ulps apart).  For finite
// knees with cq != cp the double result is finite.
float line_in_double(long o, float cp, float rp, float cq, float rq)
{
    const double v = (static_cast<double>(o) - cp) *
                         ((static_cast<double>(rq) - rp) / (static_cast<double>(cq) - cp)) + rp;
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(v);
}

}  // namespace

void build_lookup(const float counts[8][4][5], const float rads[8][4][5],
                  const short gain_index[8], float lookup[8][1024])
{
    for (int b = 0; b < 8; ++b) {
        const float *c = counts[b][gain_index[b]];
        const float *r = rads[b][gain_index[b]];
        float *out = lookup[b];
        for (int j = 0; j < 4; ++j) {
            const float hi = whole_count(c[j + 1]);
            // Base knee: the nearest knee at or below j in another whole
            // count, else knee 0 (every knee 0..j shares knee j+1's whole
            // count, possible only below count 1).
            int p = j;
            while (p > 0 && whole_count(c[p]) == hi) --p;
            // Segments are cut off on the knees' real whole counts: a count
            // beyond 1023 (negative offsets) ends a segment at 1023, and a
            // segment starting beyond 1023 writes nothing.
            const long start = (j == 0) ? 0 : entry_bound(whole_count(c[p])) + 1;
            long end = (j < 3) ? entry_bound(hi) : 1023;
            if (end > 1023) end = 1023;
            if (c[j + 1] == c[p]) {
                // Knee 0 as base at knee j+1's very count: no line through
                // both.  The segment takes knee j+1's radiance, which for
                // knees at count 0 is where the detectors saturate.
                for (long o = start; o <= end; ++o) out[o] = r[j + 1];
                continue;
            }
            const float g = (r[j + 1] - r[p]) / (c[j + 1] - c[p]);
            for (long o = start; o <= end; ++o) {
                float v = (static_cast<float>(o) - c[p]) * g + r[p];
                if (!std::isfinite(v)) v = line_in_double(o, c[p], r[p], c[j + 1], r[j + 1]);
                out[o] = v;
            }
        }
    }
}

unsigned build_knees(const int det[8][4], const int offs[8][4][4], const float slopes[8][4][4],
                     float counts[8][4][5], float rads[8][4][5])
{
    unsigned kept = 0;
    for (int b = 0; b < 8; ++b) {
        bool usable = true;
        for (int k = 0; k < 4; ++k) usable = usable && detector_number_valid(det[b][k] + 1);
        if (!usable) {
            kept |= 1u << b;
            continue;
        }
        for (int g = 0; g < 4; ++g) {
            // Full-scale counts are kept in 64 bits so that no offset can
            // overflow them; for every offset that fits the 32-bit sums the
            // results are those of 32-bit arithmetic.
            int64_t full[4];
            float slope[4], srad[4];
            for (int k = 0; k < 4; ++k) {
                full[k] = 1023 - static_cast<int64_t>(offs[b][g][det[b][k]]);
                slope[k] = slopes[b][g][det[b][k]];
                srad[k] = static_cast<float>(full[k]) * slope[k];
            }
            int o[4];
            sort_srads(srad, o);
            rads[b][g][0] = 0.0f;
            for (int k = 0; k < 4; ++k) rads[b][g][k + 1] = srad[o[k]];

            const float s0 = srad[o[0]], s1 = srad[o[1]], s2 = srad[o[2]];
            counts[b][g][0] = 0.0f;
            counts[b][g][1] = 0.25f * (((static_cast<float>(full[o[0]]) + s0 / slope[o[1]]) +
                                        s0 / slope[o[2]]) + s0 / slope[o[3]]);
            counts[b][g][2] = 0.25f * ((static_cast<float>(full[o[0]] + full[o[1]]) +
                                        s1 / slope[o[2]]) + s1 / slope[o[3]]);
            counts[b][g][3] = 0.25f * (static_cast<float>(full[o[0]] + full[o[1]] + full[o[2]]) +
                                       s2 / slope[o[3]]);
            counts[b][g][4] = static_cast<float>(
                0.25 * static_cast<double>(full[o[0]] + full[o[1]] + full[o[2]] + full[o[3]]));
        }
    }
    return kept;
}

bool scan_positions_fit(int npix, int nsta, int ninc)
{
    if (npix > 1285) return false;
    if (npix <= 0) return true;  // nothing is compacted
    // k runs linearly from nsta-1 to nsta-1 + (npix-1)*ninc; 64 bits cannot
    // overflow for any int arguments.
    const int64_t first = static_cast<int64_t>(nsta) - 1;
    const int64_t last = first + static_cast<int64_t>(npix - 1) * ninc;
    return first >= 0 && first <= 1284 && last >= 0 && last <= 1284;
}

unsigned calc_knees_kept(const short tdi[8], const short tdi_list[256][4],
                         const int32_t offs[8][4][4], const float slopes[8][4][4],
                         float counts[8][4][5], float rads[8][4][5])
{
    // TDI codes are clamped as the calibration entries clamp them.
    int det[8][4];
    for (int b = 0; b < 8; ++b) {
        const int t = clamp_code(tdi[b]);
        for (int k = 0; k < 4; ++k) det[b][k] = tdi_list[t][k] - 1;
    }
    return build_knees(det, offs, slopes, counts, rads);
}

}  // namespace quorvane::detail

namespace {

const char *const slp_names[8] = {"B1Slopes", "B2Slopes", "B3Slopes", "B4Slopes",
                                  "B5Slopes", "B6Slopes", "B7Slopes", "B8Slopes"};
const char *const parm_names[8] = {"B1Parms", "B2Parms", "B3Parms", "B4Parms",
                                   "B5Parms", "B6Parms", "B7Parms", "B8Parms"};
const char slp_flds[] =
    "g1d1,g1d2,g1d3,g1d4,g2d1,g2d2,g2d3,g2d4,g3d1,g3d2,g3d3,g3d4,g4d1,g4d2,g4d3,g4d4";
const char OFFSET_FLDS[] =
    "g1offs1,g1offs2,g1offs3,g1offs4,g2offs1,g2offs2,g2offs3,g2offs4,"
    "g3offs1,g3offs2,g3offs3,g3offs4,g4offs1,g4offs2,g4offs3,g4offs4";
const char TFACTOR_FLDS_NEW[] =
    "t_const,t_linear_1,t_exponential_1,t_linear_2,t_exponential_2,"
    "cal_offs,inst_tcorr,inst_tref,fp_tcorr,fp_tref";
const char MIRROR_FLDS[] =
    "ms1_const,ms1_linear_1,ms1_exponential_1,ms1_linear_2,ms1_exponential_2,"
    "ms2_const,ms2_linear_1,ms2_exponential_1,ms2_linear_2,ms2_exponential_2";

// One int16 attribute with exactly one value; anything else would not fit
// the caller's short.
int read_short_attr(int32_t sd_id, const char *name, short *out)
{
    const int32 index = SDfindattr(sd_id, name);
    if (index < 0) return -1;
    char attr_name[H4_MAX_NC_NAME + 1];
    int32 nt = 0, count = 0;
    if (SDattrinfo(sd_id, index, attr_name, &nt, &count) != SUCCEED) return -1;
    if (!hdf4_same_type(nt, DFNT_INT16) || count != 1) return -1;
    int16 value = 0;
    if (SDreadattr(sd_id, index, &value) != SUCCEED) return -1;
    *out = value;
    return 0;
}

// (y1, d1, m1) compared with (y2, d2, m2): year, then day, then millisecond.
int compare_time(int16_t y1, int16_t d1, int32_t m1, int16_t y2, int16_t d2, int32_t m2)
{
    if (y1 != y2) return y1 < y2 ? -1 : 1;
    if (d1 != d2) return d1 < d2 ? -1 : 1;
    if (m1 != m2) return m1 < m2 ? -1 : 1;
    return 0;
}

}  // namespace

extern "C" {

float cal_counts[8][4][5];
float cal_rads[8][4][5];
int16_t gain8;

void sort_srads(const float srad[4], int order[4])
{
    float v[4] = {srad[0], srad[1], srad[2], srad[3]};
    for (int i = 0; i < 4; ++i) order[i] = i;
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (int i = 0; i < 3; ++i) {
            if (v[i] > v[i + 1]) {  // false for NaN: never swaps
                const float tv = v[i];
                v[i] = v[i + 1];
                v[i + 1] = tv;
                const int to = order[i];
                order[i] = order[i + 1];
                order[i + 1] = to;
                swapped = true;
            }
        }
    }
}

void calc_knees(const short tdi[8], const short tdi_list[256][4], const int32_t offs[8][4][4],
                const float slopes[8][4][4], float counts[8][4][5], float rads[8][4][5])
{
    quorvane::detail::calc_knees_kept(tdi, tdi_list, offs, slopes, counts, rads);
}

int get_ref_time(int32_t sd_id, short *ref_year, short *ref_day, short *ref_min)
{
    if (read_short_attr(sd_id, "Reference Year", ref_year) != 0) return -1;
    if (read_short_attr(sd_id, "Reference Day", ref_day) != 0) return -1;
    if (read_short_attr(sd_id, "Reference Minute", ref_min) != 0) return -1;
    return 0;
}

int get_tindex(int32_t file_id, short syear, short sday, short eday, int msec,
               short *entry_year, short *entry_day)
{
    const int32_t vd = attach_vdata(file_id, "Time");
    if (vd < 0) return -2;
    const int32 n = VSelts(vd);
    if (n < 0) {
        VSdetach(vd);
        return -2;
    }
    if (n == 0) {  // no records: outputs stay as they are
        VSdetach(vd);
        return -3;
    }
    const std::size_t un = static_cast<std::size_t>(n);
    int16_t *sh[6] = {};
    int32_t *lg[2] = {};
    bool alloc_ok = true;
    for (auto &p : sh) alloc_ok = alloc_ok && (p = static_cast<int16_t *>(std::malloc(un * sizeof(int16_t))));
    for (auto &p : lg) alloc_ok = alloc_ok && (p = static_cast<int32_t *>(std::malloc(un * sizeof(int32_t))));
    int status = alloc_ok ? -3 : -4;
    if (alloc_ok) {
        int16_t *ys = sh[0], *ds = sh[1], *ye = sh[2], *de = sh[3], *ey = sh[4], *ed = sh[5];
        int32_t *ms = lg[0], *me = lg[1];
        // A field that cannot be read whole in its stored type would leave
        // the selection working on undefined values.
        const bool read_ok =
            rdvdata(vd, "syear", 0, n, ys, un * sizeof(int16_t)) >= 0 &&
            rdvdata(vd, "sday", 0, n, ds, un * sizeof(int16_t)) >= 0 &&
            rdvdata(vd, "smsec", 0, n, ms, un * sizeof(int32_t)) >= 0 &&
            rdvdata(vd, "eyear", 0, n, ye, un * sizeof(int16_t)) >= 0 &&
            rdvdata(vd, "eday", 0, n, de, un * sizeof(int16_t)) >= 0 &&
            rdvdata(vd, "emsec", 0, n, me, un * sizeof(int32_t)) >= 0 &&
            rdvdata(vd, "entry_year", 0, n, ey, un * sizeof(int16_t)) >= 0 &&
            rdvdata(vd, "entry_day", 0, n, ed, un * sizeof(int16_t)) >= 0;
        if (!read_ok) {
            status = -2;
        } else {
            int16_t year = syear, day = sday;
            if (sday != eday && msec <= 43199999) {  // before noon of a scene crossing midnight
                day = eday;
                if (sday > eday) year = static_cast<int16_t>(syear + 1);
            }
            int found = -1;
            for (int32 i = n - 1; i >= 1 && found < 0; --i) {
                const bool after_start = compare_time(year, day, msec, ys[i], ds[i], ms[i]) >= 0;
                const bool before_end =
                    ye[i] == 0 || compare_time(year, day, msec, ye[i], de[i], me[i]) <= 0;
                if (after_start && before_end) found = i;
            }
            const int pick = found < 0 ? 0 : found;
            *entry_year = ey[pick];
            *entry_day = ed[pick];
            status = found < 0 ? -3 : found;
        }
    }
    for (auto p : sh) std::free(p);
    for (auto p : lg) std::free(p);
    VSdetach(vd);
    return status;
}

int read_parm_data(int32_t file_id, int32_t sd_id, int rec, int32_t offs[8][16],
                   float slopes[8][16], float fp_temps[256][8], float scan_mod[2][1285],
                   double tfactor_const[8], double tfactor_linear_1[8],
                   double tfactor_exponential_1[8], double tfactor_linear_2[8],
                   double tfactor_exponential_2[8], double cal_offset[8], double inst_tcorr[8],
                   double inst_tref[8], double fp_tcorr[8], double fp_tref[8],
                   double mside1_const[8], double mside1_linear_1[8],
                   double mside1_exponential_1[8], double mside1_linear_2[8],
                   double mside1_exponential_2[8], double mside2_const[8],
                   double mside2_linear_1[8], double mside2_exponential_1[8],
                   double mside2_linear_2[8], double mside2_exponential_2[8],
                   short tdi_list[256][4])
{
    double tfactor[8][10], mirror[8][10];
    for (int b = 0; b < 8; ++b) {
        // rdvdata checks rec against the record count before it seeks.
        int32_t vd = attach_vdata(file_id, slp_names[b]);
        if (vd < 0) return -2;
        bool ok = rdvdata(vd, slp_flds, rec, 1, slopes[b], sizeof slopes[b]) >= 0;
        VSdetach(vd);
        if (!ok) return -2;

        vd = attach_vdata(file_id, parm_names[b]);
        if (vd < 0) return -2;
        ok = rdvdata(vd, OFFSET_FLDS, rec, 1, offs[b], sizeof offs[b]) >= 0 &&
             rdvdata(vd, TFACTOR_FLDS_NEW, rec, 1, tfactor[b], sizeof tfactor[b]) >= 0 &&
             rdvdata(vd, MIRROR_FLDS, rec, 1, mirror[b], sizeof mirror[b]) >= 0;
        VSdetach(vd);
        if (!ok) return -2;
    }

    double *const tdest[10] = {tfactor_const, tfactor_linear_1, tfactor_exponential_1,
                               tfactor_linear_2, tfactor_exponential_2, cal_offset,
                               inst_tcorr, inst_tref, fp_tcorr, fp_tref};
    double *const mdest[10] = {mside1_const, mside1_linear_1, mside1_exponential_1,
                               mside1_linear_2, mside1_exponential_2, mside2_const,
                               mside2_linear_1, mside2_exponential_1, mside2_linear_2,
                               mside2_exponential_2};
    for (int b = 0; b < 8; ++b)
        for (int f = 0; f < 10; ++f) {
            tdest[f][b] = tfactor[b][f];
            mdest[f][b] = mirror[b][f];
        }

    static const int32_t tdi_dims[2] = {256, 4};
    static const int32_t fp_dims[2] = {256, 8};
    static const int32_t sm_dims[2] = {2, 1285};
    // Rows are checked where a scan's TDI code names them (calc_knees): a
    // file may leave the rows of codes it never uses at fill values.
    if (read_SDS(sd_id, "TDI_list", tdi_list, DFNT_INT16, 2, tdi_dims) != 0) return -2;
    if (read_SDS(sd_id, "fp_temps", fp_temps, DFNT_FLOAT32, 2, fp_dims) != 0) return -2;
    if (read_SDS(sd_id, "scan_mod", scan_mod, DFNT_FLOAT32, 2, sm_dims) != 0) return -2;
    return 0;
}

void setup_scanmod(int npix, int nsta, int ninc, float scan_mod[2][1285])
{
    // Positions outside the full scan leave the table as it is.
    if (npix <= 0 || !quorvane::detail::scan_positions_fit(npix, nsta, ninc)) return;
    // Compacting straight in place is safe only while k >= i (ninc >= 1);
    // a scan sampled right to left (ninc < 0) would read entries already
    // overwritten, so the source rows are copied first.  Once per load.
    float source[2][1285];
    std::memcpy(source, scan_mod, sizeof source);
    for (int i = 0; i < npix; ++i) {
        const int k = nsta - 1 + i * ninc;
        scan_mod[0][i] = source[0][k];
        scan_mod[1][i] = source[1][k];
    }
}

}  // extern "C"
