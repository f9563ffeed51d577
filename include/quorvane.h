/* quorvane.h - public interface of libquorvane.
 *
 * Instrument-specific processing steps of an eight-band scanning radiometer:
 * two calibration paths (legacy calibration file, time-dependent calibration
 * table), stray-light correction over a rolling window of scans, pixel
 * navigation with solar and viewing geometry, an out-of-band correction,
 * dark-restore statistics and receiving-station identification.
 *
 * Conventions shared by every family below:
 *   - Bands are indexed 0..7.  Scan arrays are band-major: band b, pixel j at
 *     b * npix + j.  Counts are int16, radiances float.
 *   - Pixel positions in the full-resolution scan are 1-based, 1..1285.
 *   - Gain codes 0,1,2,3 map to gain indices (rows of every table with a gain
 *     dimension) 0,2,1,3 on both calibration paths (quorvane_gain_index).
 *   - The library keeps module state in static storage.  One process
 *     handles one scene per service.
 *   - Threads.  May be called from several threads at once, with each other
 *     and with any other function: geonav_ and geonav_lonlat_ (their one
 *     set-up is synchronised, see there), and the functions that keep no
 *     state: cal2jday, jul2jday, apply_time_coef, out_band_corr (on arrays
 *     no other thread touches), dark_rest_stat, yds2unix and the library
 *     information (quorvane_version, quorvane_simd_form,
 *     quorvane_gain_index, quorvane_status_text).  GetStationInfo
 *     keeps no state either but reads the environment and LC_NUMERIC: it
 *     may run in several threads while no thread changes them.
 *     Everything else keeps module state and is not reentrant; call it from
 *     one thread at a time: the legacy calibration family, the calibration-
 *     table family (read_caltable, get_epoch_idx, l1b_rad, calc_knees_two,
 *     which also share cal_counts and cal_rads with the legacy path) and the
 *     stray-light family (which reads the knee radiances it is passed,
 *     normally cal_rads, so not while a calibration call runs).  A program
 *     may navigate scans in worker threads while one thread calibrates and
 *     corrects stray light.
 *   - No function ends the process except read_caltable on a bad table.
 *   - Pointers: an argument may be NULL only where its description says so;
 *     every other pointer must point to the extent given ([8]: 8 elements,
 *     [8*npix]: 8 * npix), and no function checks it.  calibrate_l1a and
 *     l1b_rad check theirs and return -5 on NULL.
 *
 * Plain C; usable from C and C++.  Needs no other library's header.
 */
#ifndef QUORVANE_H
#define QUORVANE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QUORVANE_API
#elif defined(__GNUC__)
#define QUORVANE_API __attribute__((visibility("default")))
#else
#define QUORVANE_API
#endif

/* QUORVANE_VERSION_MAJOR, _MINOR, _PATCH and QUORVANE_VERSION_STRING: the
 * version compiled against (generated from the build's one version). */
#include "quorvane_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Shared records                                                           */
/* ------------------------------------------------------------------------ */

/* Override and read-back record of a calibration entry (calibrate_l1a,
 * l1b_rad).
 * mode    1: multiply each band's time factor by factor[b];
 *         2: use offset[b] as the band's additive radiance offset;
 *         3: both;
 *         any other value: the library writes the factor and offset it used
 *         into factor[] and offset[] (reporting mode). */
typedef struct cal_override {
    int32_t mode;
    double factor[8];
    double offset[8];
} cal_override;

/* Receiving-station record filled by GetStationInfo.  data_center and
 * station_name, when set by the library, are malloc'ed copies that the caller
 * owns and releases with free(). */
typedef struct StationInfo {
    char code[5];
    char *data_center;
    char *station_name;
    float station_latitude;
    float station_longitude;
} StationInfo;

/* ------------------------------------------------------------------------ */
/* Legacy calibration path  (units calibrate_l1a, get_cal, get_cal_misc)     */
/* ------------------------------------------------------------------------ */

/* Converts one scan of counts to radiances on the legacy calibration path.
 * cal_path  in   legacy calibration file (HDF4); read only when a load is due:
 *                on the first call, when a reload key (syear, sday, smsec,
 *                clamped TDI codes) changes, after a failed load, or after
 *                quorvane_legacy_reload
 * syear, sday, smsec in  scene start; reload keys.  sday also dates the scan
 * eday      in   scene end day; selects the time entry at load
 * msec      in   scan time, millisecond of day
 * dtype     in   data type; exactly "SOL", "TDI" or "IGC" skips scan modulation
 *                (any other string, "SOLX" or "sol" included, and NULL apply
 *                it)
 * nsta, ninc in  first pixel (1-based) and step in the 1285-pixel scan.  Used,
 *                and checked, only when the file is loaded: every position
 *                nsta + i*ninc (i < npix) must lie in 1..1285.  The scan-
 *                modulation table keeps that load's layout until the next load
 * npix      in   pixels per band, at most 1285; 0 or negative: no pixel
 * dark_rest in   [8] zero offset in counts per band; z = trunc(dark_rest + 0.5)
 *                in double, applied to the counts in 16-bit arithmetic.  NaN
 *                or a value beyond the int range gives z = INT32_MIN, which
 *                acts as 0 in 16 bits
 * gain      in   [8] gain code per band, 0..3 (knee rows 0,2,1,3)
 * tdi       in/out [8] TDI code per band; clamped to 0..255 in place.  Only
 *                the "TDI_list" rows these codes name are used and checked:
 *                a row naming a detector outside 1..4 makes the load's
 *                scans -6
 * fp_code   in/out [8] focal-plane temperature code; clamped to 0..255 in place
 * inst_tel  in   telemetry, at least 15 elements; only element 14
 *                (instrument temperature) is read
 * side      in   mirror side: 0 side-1 coefficients (reciprocal applied),
 *                other values side 2 (bracket applied as is)
 * l1a_data  in   [8*npix] counts, band-major
 * l1b_data  out  [8*npix] radiances, band-major; untouched on a negative status
 * ovr       in/out override record (see cal_override); mode 2 and 3 replace
 *                the stored offset until the next load; untouched on a
 *                negative status
 * Only cal_path and dtype may be NULL (cal_path NULL: -1 when a load is due);
 * l1a_data and l1b_data too when npix <= 0.
 * Returns  0  the scan is calibrated
 *         -1  file or attribute access: missing file, directory, not HDF4,
 *             truncated file or a damaged HDF4 block structure, refused
 *             before the HDF4 library reads it (see docs/robustness.md)
 *         -2  read or malformed file: an object missing, of another type or
 *             shape, an unreadable "Time" field
 *         -3  no time entry covers the scan
 *         -4  out of memory
 *         -5  invalid argument: npix > 1285, a gain code outside 0..3, a NULL
 *             pointer (above), or pixel positions outside the full scan
 *             when a load is due; returned before anything changes: no
 *             radiance, no ovr read-back, no clamping of tdi and fp_code, no
 *             reload key remembered
 *         -6  unusable TDI row: the "TDI_list" row of a band's TDI code
 *             names a detector outside 1..4.  The file is loaded and the
 *             codes clamped, but no radiance is written and ovr is untouched;
 *             every scan with these keys gets -6, and the next load (other
 *             TDI codes or scene) calibrates as if this scan had not been.
 * A failed load (-1..-4) keeps the new scene's keys but leaves the library
 *         due to reload: every later call retries the load, and fails again
 *         while the file stays bad, instead of computing with tables the
 *         failed load may have partly replaced.
 * The cached path (no load, no gain change) allocates nothing and reads no
 * file.  Pixel loop: the widest form the processor and operating system
 * support, decided once per process at the first call: AVX-512 (AVX-512F,
 * for the double-precision stage, eight doubles per instruction), else
 * AVX2, else the baseline x86-64 (SSE2) form; all give the same bits (no
 * FMA; every lane does the scalar operations in the scalar order; tested
 * bit for bit with non-finite inputs too).  QUORVANE_SIMD in the
 * environment at the first call caps the form: "avx2" (the 512-bit
 * registers stay unused, for processors that lower their clock for them)
 * or "baseline" (the tests run every form); quorvane_simd_form reports the
 * form and an unknown value, which is ignored.
 * Keeps module state; not reentrant.
 * Files: any form in which HDF4 stores and reads back a data set or vdata
 * (compression, chunks, appends, either byte order) is read as the same
 * values; a file whose structure HDF4 could misread is refused with -1
 * before HDF4 reads it.  The rules: docs/robustness.md, "Structure check". */
QUORVANE_API int calibrate_l1a(const char *cal_path, short syear, short sday, int smsec,
                               short eday, int msec, char *dtype, int nsta, int ninc, int npix,
                               float *dark_rest, short *gain, short *tdi, short *fp_code,
                               float *inst_tel, short side, short *l1a_data, float *l1b_data,
                               cal_override *ovr);

/* Makes the next calibrate_l1a call load its file whatever its keys.  The
 * keys are the scene's start and TDI codes only: a program calibrating
 * several scenes in one process calls this before each scene, so that a
 * scene with the previous one's start time (the same pass at another
 * resolution, or with another file) is calibrated with its own file and
 * pixel layout, as in a fresh process.  Keeps module state; not
 * reentrant (as calibrate_l1a). */
QUORVANE_API void quorvane_legacy_reload(void);

/* Integer Julian day number of a calendar date (no Gregorian century rule:
 * right for 1901..2099).  cal2jday(2000, 1, 1) = 2451545. */
QUORVANE_API int cal2jday(int year, int month, int day);
/* Julian day number of day-of-year yday (1 January = 1) of year. */
QUORVANE_API int jul2jday(int year, int yday);

/* Loads the legacy calibration file for one scan: reference time, the time
 * entry covering the scan, its parameters, the knee tables (calc_knees) and
 * the scan-modulation table compacted to the scan's pixels (setup_scanmod).
 * Arrays of 8 are per band; tdi must hold codes 0..255 (others are clamped by
 * calc_knees).  dtype is not used.
 * Returns  0  the file is loaded
 *         -1  file or attribute access (as calibrate_l1a)
 *         -2  read or malformed file
 *         -3  no time entry covers the scan
 *         -4  out of memory
 *         -5  invalid argument: npix > 1285 or a pixel position outside
 *             1..1285; the file is not opened
 * Outputs written
 * before a failure stay written (reference time; on a failure in the data
 * sets also the coefficients, fp_temps and scan_mod); cal_counts and
 * cal_rads change only on success.  Files are checked as for calibrate_l1a
 * (a truncated or damaged file, or names HDF4 would overrun on, is -1).
 * A failed load leaves no file or descriptor open, so a valid file loads
 * afterwards at any path; HDF4 itself loses a few hundred bytes per failed
 * load on a damaged file (docs/robustness.md).
 * Every pointer but cal_path (NULL: -1) must be valid.  Prints nothing. */
QUORVANE_API int get_cal(const char *cal_path, short syear, short sday, short eday, int msec,
                         int npix, int nsta, int ninc, char *dtype, short *tdi,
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
                         float cal_counts[8][4][5], float cal_rads[8][4][5]);

/* Reads the int16 file attributes "Reference Year", "Reference Day",
 * "Reference Minute" through the SD interface id sd_id.
 * Returns  0  all three read
 *         -1  an attribute missing or unreadable (the first such) */
QUORVANE_API int get_ref_time(int32_t sd_id, short *ref_year, short *ref_day, short *ref_min);

/* Selects the "Time" record (1..n-1, highest index wins) covering the scan.
 * file_id is an HDF4 file id with the V interface started.  Record 0 is
 * never selected.  entry_year/entry_day receive the selected record's
 * entry date, record 0's when none covers, nothing when "Time" is empty.
 * Returns  1..  index of the record covering the scan
 *         -2  "Time" missing or unreadable: any of its eight fields
 *             unreadable in its stored type (int16, or int32 for smsec and
 *             emsec)
 *         -3  no time entry covers the scan
 *         -4  out of memory */
QUORVANE_API int get_tindex(int32_t file_id, short syear, short sday, short eday, int msec,
                            short *entry_year, short *entry_day);

/* Reads record rec of the 16 band vdatas and the three data sets "TDI_list"
 * (int16 [256][4]), "fp_temps" (float32 [256][8]) and "scan_mod" (float32
 * [2][1285]).  offs and slopes are [band][gain*4 + detector].  The twenty
 * coefficient arrays change only once all band vdatas are read.
 * Returns  0  the record is read
 *         -2  read or malformed file: a failed attach or read, a record rec
 *             outside the vdatas' records, a data set of another type or
 *             shape
 * "TDI_list" values are not checked here: a file may hold fill values (0) in
 * the rows of TDI codes it never uses; calc_knees checks the rows a scan
 * names. */
QUORVANE_API int read_parm_data(int32_t file_id, int32_t sd_id, int rec, int32_t offs[8][16],
                                float slopes[8][16], float fp_temps[256][8],
                                float scan_mod[2][1285], double tfactor_const[8],
                                double tfactor_linear_1[8], double tfactor_exponential_1[8],
                                double tfactor_linear_2[8], double tfactor_exponential_2[8],
                                double cal_offset[8], double inst_tcorr[8], double inst_tref[8],
                                double fp_tcorr[8], double fp_tref[8], double mside1_const[8],
                                double mside1_linear_1[8], double mside1_exponential_1[8],
                                double mside1_linear_2[8], double mside1_exponential_2[8],
                                double mside2_const[8], double mside2_linear_1[8],
                                double mside2_exponential_1[8], double mside2_linear_2[8],
                                double mside2_exponential_2[8], short tdi_list[256][4]);

/* Compacts, in place, the scan-modulation factors of the scan's pixels
 * (entry nsta-1 + i*ninc for i = 0..npix-1) into entries 0..npix-1 of both
 * rows.  Does nothing when npix <= 0, npix > 1285, or any position
 * nsta + i*ninc falls outside 1..1285: the table is then left as it is. */
QUORVANE_API void setup_scanmod(int npix, int nsta, int ninc, float scan_mod[2][1285]);

/* Stable ascending sort of four values; order[i] receives the input index of
 * the value that ends in position i.  NaN never swaps. */
QUORVANE_API void sort_srads(const float srad[4], int order[4]);

/* Builds the knee tables (count, radiance) of every band and gain index from
 * the detector offsets and slopes and the TDI list (row = TDI code, entries
 * = detector numbers 1..4).  Single precision.  TDI codes outside 0..255 are
 * clamped; a band whose TDI row names a detector outside 1..4 keeps its
 * previous rows in cal_counts and cal_rads (zero before the first build,
 * which the lookup turns into radiance 0).  Full-scale counts 1023 - offset
 * are formed without overflow for any int32 offset. */
QUORVANE_API void calc_knees(const short tdi[8], const short tdi_list[256][4],
                             const int32_t offs[8][4][4], const float slopes[8][4][4],
                             float cal_counts[8][4][5], float cal_rads[8][4][5]);

/* Knee tables [band][gain index][knee], written by whichever calibration path
 * built them last.  Zero before the first build.
 *
 * Lookup build (calibrate_l1a and l1b_rad, each into its own table): the
 * knees of each band at its gain index become the radiances of counts
 * 0..1023, segment j (knee j to j+1) covering the whole counts after its
 * base knee up to knee j+1's, segment 0 from count 0, segment 3 on to 1023.
 * The base is knee j, or the nearest knee below it in another whole count.
 * Single precision: (count - c[p]) * ((r[j+1] - r[p]) / (c[j+1] - c[p]))
 * + r[p].  Choices where the arithmetic alone has no answer:
 *   - No earlier knee in another whole count (knees 0..j+1 all below 1):
 *     knee 0 is the base, unless it sits at knee j+1's very count (a
 *     detector with full-scale count 0 puts knee 1 at (0, 0)); the segment
 *     then has no slope and takes knee j+1's radiance, which for knees all
 *     at count 0 is the saturation radiance for every count above 0.
 *   - Whole counts keep their real value, however large: a count beyond
 *     1023 (negative offsets) ends its segment at 1023 and a segment
 *     starting beyond 1023 writes nothing.  NaN counts as 0.
 *   - An entry whose single-precision line overflows (radiances near the
 *     float range, knees a few ulps apart) takes the line in double, held
 *     to +-FLT_MAX.
 * So finite knees that never fall give finite entries 0..1023; every entry
 * the plain single-precision line makes finite is that value.  Entries no
 * segment covers (falling knees) keep their previous values. */
QUORVANE_API extern float cal_counts[8][4][5];
QUORVANE_API extern float cal_rads[8][4][5];
/* Reserved; no library function reads or writes it. */
QUORVANE_API extern int16_t gain8;

/* ------------------------------------------------------------------------ */
/* Time-dependent calibration path  (unit get_cal_qrv)                       */
/* ------------------------------------------------------------------------ */

/* Loads the calibration table (HDF4 SD file) at cal_path into the unit's
 * tables on the first call; later calls return at once, read no file and
 * ignore the path.  Call it once before the first l1b_rad.
 *
 * Data sets, stored types and extents (file order, n epochs, n >= 1):
 *   "ftype"               any type, rank 1..3, 1 to 8 bytes in all
 *   "radiometric_coef"    float32 [n][6][8]      epochs "k1_epochs"
 *   "dark_counts"         float32 [n][4][8]      epochs "dn0_epochs"  optional
 *   "gainratio_coef"      float32 [n][6][8]      epochs "gr_epochs"   optional
 *   "counts_to_radiance"  float32 [4][4][8]  [detector][gain index][band]
 *   "detector_offsets"    int32   [4][4][8]  likewise; both held as
 *                                            [band][gain index][detector]
 *   "temperature_coef"    float32 [n][6][8]      epochs "k3_epochs"
 *   "scan_mod_coef"       float32 [n][6][8]      epochs "k4_epochs"
 *   "mirror_side_coef"    float32 [n][6][2][8]   epochs "ms_epochs"
 *   "fp_temp"             float32 [8][256]
 *   "TDI_list"            int16   [4][256], detector numbers; only the rows a
 *                                            scan's TDI codes name are used
 *                                            and checked (calc_knees_two),
 *                                            so unused rows may hold 0
 * and the int32 file attributes "Reference Year", "Reference Day",
 * "Reference Minute" (one value each).  Each type may be stored in either
 * byte order, and each data set in any form HDF4 writes (docs/robustness.md,
 * "Structure check").  An epoch attribute is int32 with
 * one value per epoch (seconds on the yds2unix scale); a data set of a
 * single epoch may lack it, and that row then applies at all times.
 *
 * Every problem is fatal: one message, then exit status 1 (stdout flushed):
 *   SDstart fails (also cal_path NULL, printed "(null)"), on stderr:
 *     "-E- get_cal_qrv.cpp line N: SDstart(<path>, 1) failed: <cause>."
 *     Files the structure check refuses (get_cal's -1) get this message
 *     before HDF4 opens them.
 *   a data set missing (required ones), of another rank, extent or type, an
 *   epoch attribute of another type or count, several epochs without one,
 *   memory exhausted, or a read failing, on
 *   stdout:
 *     "-E- get_cal_qrv.cpp Line N:  Error reading SDS <name> from <path>:
 *     data set "<name>" <cause>."
 *   a reference attribute missing, not one int32, or unreadable, on stdout:
 *     "-E- get_cal_qrv.cpp Line N:  Error reading Reference Year from <path>:
 *     file attribute "Reference Year" <cause>."
 *     (likewise "Reference Day", "Reference Minute")
 * N is the line of the reporting statement; <cause> says what is wrong
 * (e.g. "not an HDF4 file", "missing", "is float64, expected float32", "has
 * extents 8 x 128, expected 8 x 256").  Checking the extents before
 * reading bounds what a table can make the reader allocate.  With
 * want_verbose non-zero and "gainratio_coef" present, "\nGain 3 correction
 * applied.\n" goes to stdout once, before that data set is checked or read.
 * The reference instant is yds2unix(year, day, minute * 60). */
QUORVANE_API void read_caltable(const char *cal_path);

/* Runs every check read_caltable makes on the table at path, reading the
 * whole table as it would, without ending the process and without touching
 * the loaded tables (it may be called before or after read_caltable).
 * path     in   the table; NULL gives 1, as read_caltable
 * message  out  when not NULL and size > 0: the message read_caltable would
 *               print for this file, final newline included, cut to size - 1
 *               bytes and always NUL-terminated; "" when the table is sound
 * Returns  0  the table is sound: read_caltable would load it
 *          1  the open fails (the message read_caltable prints on stderr)
 *          2  a data set is refused (stdout)
 *          3  a reference attribute is refused (stdout)
 * Ends every HDF4 access it starts and releases all it allocates, on every
 * path; the gain-ratio note is never printed.  Not reentrant (HDF4). */
QUORVANE_API int quorvane_check_caltable(const char *path, char *message, size_t size);

/* read_caltable without the exit: checks the table at path as
 * quorvane_check_caltable does and, when it is sound, loads it into the
 * tables read_caltable fills (reading the file once).  On a refusal the
 * loaded tables stay as they were.  With want_verbose non-zero the
 * gain-ratio note is printed as read_caltable prints it.
 * path     in   the table; NULL gives 1
 * message  out  as quorvane_check_caltable's; for 4:
 *               "-E- get_cal_qrv.cpp line N: a calibration table is already
 *               loaded; <path> is not read."
 * Returns  0  the table is loaded
 *          1  the open fails
 *          2  a data set is refused
 *          3  a reference attribute is refused
 *          4  a table is already loaded (by either function); nothing is
 *             read.  One table per process.
 * Ends every HDF4 access it starts, on every path.  Not reentrant. */
QUORVANE_API int quorvane_load_caltable(const char *path, char *message, size_t size);

/* Nested tables ni x nj x nk (x nl): a block of ni pointers, each to a block
 * of nj pointers, each to a block of nk elements (alloc4d_float: one level
 * more), every block from malloc, never initialised.  Extents <= 0 make
 * empty blocks and nothing below them.  Returns NULL when memory runs out
 * (blocks made so far are not released).  Returned memory is the caller's;
 * each block is released with free(). */
QUORVANE_API float ***alloc3d_float(int ni, int nj, int nk);
QUORVANE_API float ****alloc4d_float(int ni, int nj, int nk, int nl);
QUORVANE_API int32_t ***alloc3d_long(int ni, int nj, int nk);

/* Index of the last epoch strictly before time (seconds on the yds2unix
 * scale) in the epoch list named by selector: 0 radiometric, 1 temperature,
 * 2 scan modulation, 3 mirror side, 4 gain ratio, 5 dark counts.  The list
 * need not be sorted: the result is the highest index i with time >
 * epoch[i], else 0.  An empty or absent list, a selector outside 0..5, or no
 * table loaded gives 0. */
QUORVANE_API int get_epoch_idx(int selector, double time);

/* Reciprocal of the model value m with coefficients c[0..4] at x, double
 * arithmetic, result (float)(1.0 / m):
 *   type 0  c0 - c1 (1 - exp(-c2 x)) - c3 (1 - exp(-c4 x))
 *   type 1  c2 x x + (c1 x + c0)
 *   type 2  c0 - c1 (1 - exp(-c2 x)) - c3 x
 * A model value of 0 gives infinity.  Any other type selects no model and
 * gives 1.0 (no correction) without reading c (which may then be NULL).  In
 * tables the type is coefficient 5 truncated toward zero and narrowed to 16
 * bits; NaN or a value outside the int range counts as type -1, so factor
 * 1.0. */
QUORVANE_API float apply_time_coef(short type, const float *c, double x);

/* Converts one scan of counts to radiances with the loaded calibration table.
 * syear, sday, smsec  in  scene keys; a change rebuilds the knee tables
 *                 (calc_knees_two) and the lookup.  syear, sday date the scan
 * msec      in   scan time, millisecond of day: scan instant
 *                yds2unix(syear, sday, msec / 1000.0); days since the
 *                table's reference instant drive the time models
 * dtype     in   exactly "SOL", "TDI" or "IGC" skips scan modulation
 * nsta, ninc in  first pixel (1-based) and step in the 1285-pixel scan; the
 *                modulation argument is pixel - 643, the pixel number
 *                wrapping as an int16
 * npix      in   pixels per band; <= 0 writes no radiance
 * dark_rest in   [8] dark value in counts per band, used only when the table
 *                has no "dark_counts" (then it must not be NULL)
 * gain      in   [8] gain code per band, 0..3 (gain index 0,2,1,3); a change
 *                of any rebuilds the lookup of all bands, not the knees
 * tdi       in/out [8] TDI code per band; clamped to 0..255 in place
 * fp_code   in/out [8] focal-plane temperature code; clamped to 0..255 in place
 * inst_tel  in   not read; may be NULL
 * side      in   mirror side: 0 (reciprocal model) or 1 (model value)
 * l1a_data  in   [8*npix] counts, band-major
 * l1b_data  out  [8*npix] radiances, band-major:
 *                L * ((((K * G) * F) * S) * M) + offset in float, L the
 *                lookup interpolated at count - dark value (first or last
 *                pair of entries beyond 0..1023).  A NaN or infinite dark
 *                value gives NaN radiances.
 * ovr       in/out override record (see cal_override); in the reporting
 *                mode factor[b] receives K alone (before the gain ratio) and
 *                offset[b] 0.0
 * Returns  0  the scan is calibrated
 *         -5  invalid argument: no table loaded, a gain code outside 0..3,
 *             side other than 0 or 1, or a NULL array the call needs;
 *             nothing is written (radiances, codes, record, module state)
 * Pixel loop: an AVX2 form where the processor has it, else the baseline
 * (SSE2) form, chosen as for calibrate_l1a (same QUORVANE_SIMD override;
 * there is no AVX-512 form here); the same bits on both.
 * Keeps module state; allocates nothing; not reentrant.  The knee tables are
 * shared with calibrate_l1a: a rebuild there goes unnoticed here. */
QUORVANE_API int l1b_rad(int syear, int sday, int smsec, int msec, const char *dtype, int nsta,
                         int ninc, int npix, float *dark_rest, short *gain, short *tdi,
                         short *fp_code, float *inst_tel, int side, short *l1a_data,
                         float *l1b_data, cal_override *ovr);

/* Builds the knee tables from the loaded table's slopes and offsets with the
 * calc_knees algorithm; its TDI list is [detector slot][TDI code], the
 * transpose of calc_knees's, and the results are bit for bit those of
 * calc_knees on the transposed inputs.  TDI codes outside 0..255 are taken
 * as clamped.  As in calc_knees, a band whose TDI row names a detector
 * outside 1..4 keeps its previous rows (l1b_rad still returns 0).  Writes
 * nothing when no table is loaded. */
QUORVANE_API void calc_knees_two(const short tdi[8], float cal_counts[8][4][5],
                                 float cal_rads[8][4][5]);

/* ------------------------------------------------------------------------ */
/* Stray-light correction  (units st_lt, lac_st, gac_st)                     */
/* ------------------------------------------------------------------------ */

/* Stray-light correction over a rolling window of scans (unit st_lt).
 * Bright targets are found in band 8 (index 7); the pixels next to them are
 * corrected in all bands and flagged.
 *
 * initial     in/out  set to 1 by the caller before the first call of a
 *                     scene; set to 0 on that call when the scene is windowed
 *                     (nscans > 4 full resolution, > 2 subsampled); a short
 *                     scene leaves it 1 and every call hands its own scan
 *                     straight back, corrected alone
 * nscans      in   scans in the scene
 * npix        in   pixels per band: 0..1285 full resolution, 0..248 subsampled
 * line_in     in   line number of the scan handed in; comes back with it
 * dtype       in   exactly "GAC" (case-sensitive, nothing after it) selects
 *                  the subsampled variant (3-scan window); any other text, or
 *                  NULL, the full-resolution one (5-scan window)
 * gain_index  in   gain index 0..3 of band 8 (quorvane_gain_index of its
 *                  gain code) of the scan this call corrects, used unmapped
 * edge_frac   in   factor of the edge threshold
 * bright_frac in   the bright side of an edge must exceed bright_frac times
 *                  band 8's knee radiance
 * knee_rads   in   float [8][4][5] laid out like cal_rads, as they were when
 *                  the scan this call corrects was calibrated; only
 *                  [7][gain_index][1] is read, and only on calls that correct.
 *                  The scan corrected is not the one handed in: call k + 2
 *                  (k + 1 subsampled) corrects scan k, draining calls
 *                  included; a short scene corrects the scan handed in.  So
 *                  a caller keeps each scan's band-8 gain index and knee
 *                  radiances until that call
 * l1b_data    in/out  band-major float [8][npix]; read when a scan is handed
 *                  in (ignored on the draining calls), holds the scan handed
 *                  back when the call returns 1
 * line_out    out  line number of the scan handed back; written only on 1
 * pixel_flags out  npix flag words, set to 0 on every call with valid
 *                  arguments (not or'ed into); 256 marks a pixel of the scan
 *                  handed back whose code (below) is flagged at distance c:
 *                  -10 never, other codes up to 999 when code <= c, a
 *                  packed pair when either distance is <= c
 * flag_dist   in   flagging distance c in full-resolution pixels, read only
 *                  when the call returns 1; for "GAC" rounded up to
 *                  subsampled pixels (1..4 -> 1, 5..8 -> 2, 0 -> 0)
 * Returns  1  a scan is handed back
 *          0  no scan is handed back (the first 4 calls of a windowed
 *             full-resolution scene, the first 2 of a subsampled one)
 *         -1  invalid argument: npix outside 0..1285 (0..248 for "GAC") or
 *             gain_index outside 0..3; checked first, so pixel_flags is
 *             untouched too
 *         -2  no scene started: none of the chosen variant yet (the value
 *             at initial has never been 1); pixel_flags has been zeroed
 * Scan k comes back on call k + 4 (k + 2): after the last scan call 4 (2)
 * more times to drain.  Negative statuses leave the window, l1b_data,
 * line_out and *initial as they were.
 * The full-resolution and subsampled windows are separate: one scene of each
 * can be in progress, interleaved call by call; a new scene (initial 1)
 * may start at any call and drops the one in progress.  edge_frac and
 * bright_frac follow gain_index, in that order, in all three entries.
 * Single precision throughout; comparisons are strict, so a NaN radiance is
 * never bright and never forms an edge.  Pixel loops (band-8 scans, kernel,
 * flag rule; all three entries): the widest form the processor and
 * operating system support, decided once per process: AVX-512 (AVX-512F),
 * else AVX2, else the baseline x86-64 (SSE2) form; all give the same bits
 * (no FMA, every lane the scalar operations in the scalar order; tested bit
 * for bit, NaN and infinite radiances included).  QUORVANE_SIMD in the
 * environment at the first call caps the form as for calibrate_l1a:
 * "avx512", "avx2" or "baseline".  Keeps module state; not reentrant;
 * allocates nothing. */
QUORVANE_API int stray_light_corr(int *initial, int nscans, int npix, int line_in,
                                  const char *dtype, short gain_index, float edge_frac,
                                  float bright_frac, const float *knee_rads, float *l1b_data,
                                  int *line_out, short *pixel_flags, const int *flag_dist);

/* The two variants (units lac_st, gac_st), with stray_light_corr's
 * arguments less dtype, pixel_flags and flag_dist; codes_out receives the
 * npix stray-light codes of the scan handed back (written only on 1):
 *   -10          no bright target near
 *   0            bright: band 8 above the knee radiance, or inside a run
 *   -1           same pixel is bright in a scan up to two scans away (one
 *                for the subsampled variant)
 *   -2           full resolution only: next to either end of a run in the
 *                scan just before or after (never at pixel 0)
 *   d            distance from one run: 1..12 right of it and 1..14 left of
 *                it at full resolution, 1..3 either side subsampled
 *   d + 1000 d'  between two runs: d right of the left one, d' left of the
 *                right one
 * A scan's codes are final when it comes back: marks from the scans after it
 * (-1, -2) can replace distances at pixels that were already corrected.
 * stray_light_lac corrects every pixel with a positive code in all bands
 * with a 29-tap along-scan kernel applied to a copy of the scan taken after
 * the edge sweep.  stray_light_gac subtracts fixed fractions of the run's
 * edge pixel from the pixels 2 and 3 places from it, in place during the
 * sweep.  Statuses as stray_light_corr; nothing is changed on a negative one:
 * Returns  1  a scan is handed back
 *          0  no scan is handed back
 *         -1  invalid argument: npix above 1285 (stray_light_lac) or 248
 *             (stray_light_gac), below 0, or gain_index outside 0..3
 *         -2  no scene started */
QUORVANE_API int stray_light_lac(int *initial, int nscans, int npix, int line_in,
                                 short gain_index, float edge_frac, float bright_frac,
                                 const float *knee_rads, float *l1b_data, int *line_out,
                                 int *codes_out);
QUORVANE_API int stray_light_gac(int *initial, int nscans, int npix, int line_in,
                                 short gain_index, float edge_frac, float bright_frac,
                                 const float *knee_rads, float *l1b_data, int *line_out,
                                 int *codes_out);

/* ------------------------------------------------------------------------ */
/* Navigation  (units geonav, geonav_lonlat)                                 */
/* ------------------------------------------------------------------------ */

/* Pixel navigation (unit geonav): geodetic position and solar and sensor
 * angles of the pixels of one scan.  Every argument by pointer; nothing
 * returned, no error reported.
 * orbit_pos      in   satellite position P, Earth-fixed (axis 3 polar), any
 *                     length unit, the same as the coefficients'
 * sensor_matrix  in   float[9], rotation M Earth-fixed -> sensor frame, column
 *                     by column (M(r,c) at (r-1) + 3(c-1)); row r is sensor
 *                     axis r; axes 1 and 3 span the scan plane
 * scan_coef      in   c1..c6 of the scan plane's trace of the ellipsoid on the
 *                     scale where c1 x^2 + c2 xz + c3 z^2 + c4 x + c5 z + c6
 *                     = G.W.G - R^2, W = diag(1, 1, 1/(1-f)^2), G = P + x m1
 *                     + z m3 (so c4 = 2 m1.W.P, c5 = 2 m3.W.P); the
 *                     out-of-plane correction is right only on this scale
 * sun_vec        in   direction to the Sun, Earth-fixed; its length is
 *                     irrelevant
 * nsta, ninc     in   output i (0-based) belongs to scan-table entry
 *                     n = nsta + i * ninc (1..1285, centre 643); ninc may be
 *                     negative
 * npix           in   number of pixels N; N < 1 writes nothing (the first
 *                     call still sets up gconst_ and navicom_)
 * lat, lon       out  float[N], geodetic latitude and longitude, degrees
 *                     (lon -180..180)
 * sol_zen, sol_azi, sen_zen, sen_azi
 *                out  float[N], solar and sensor zenith angles and azimuths,
 *                     degrees; azimuths clockwise from north, 0..360, and
 *                     exactly 0 when the zenith angle is 0.05 or less
 * Fill value 999.0 in all six outputs of a pixel when
 *   - its line of sight misses the Earth (discriminant q < 0);
 *   - it grazes the Earth (q exactly 0, where the first-order out-of-plane
 *     factor would divide by zero);
 *   - its entry n lies outside 1..1285 (no table entry is read).  n is formed
 *     exactly, in 64 bits: an extreme nsta or ninc never wraps back into the
 *     table.
 * The other pixels are computed as usual; each pixel's outputs depend only on
 * its entry and the call's inputs.
 * A ground point on the polar axis has no east direction; the routine then
 * takes Earth-fixed axis 2, (0, 1, 0), the east of longitude 0, and north =
 * up x east (so (-1, 0, 0) at the north pole): finite angles, no NaN.
 * Precision: single, with sqrtf and atan2f, dot products summed in component
 * order 1, 2, 3, products and sums evaluated left to right as written
 * (c1 X X is (c1 X) X); in double, each rounded to float where stored: the
 * out-of-plane coefficient h = 2 m2.W.P, 4 c6 o and p^2 - 4 c6 o (p^2 itself
 * single), the division by 2o, the factor 1 + h sin(a)/sqrt(q) and its
 * product with the root, sin(a) times that, (1-f)^2 sqrt(G1^2 + G2^2), the
 * norm sqrt((1-f)^4 (G1^2 + G2^2) + G3^2) of the vertical (then held in
 * single) and (1-f)^2 G1 and G2 over it (G3 over it in single), every
 * conversion to degrees and the comparisons with 0.05.  Inside those double
 * steps the squares and their sum G1^2 + G2^2, and G3^2, are single-precision
 * products (sqrtf(G1^2 + G2^2) too); only the rest is double.  An azimuth
 * below 0 gets 360 added in single.
 * Accuracy: distance on the ground between the output point (lat, lon on
 * the ellipsoid) and the exact intersection of the full line of sight with
 * the ellipsoid, in double, over six scenes 705.3 km up (75 S..75 N, six
 * headings), all 1285 entries (printed by the test
 * navGeometry.AccuracyOverScenes, `nav_tests --gtest_filter='*Accuracy*'`):
 *                       entry 643   |n - 643| <= 321   entries 1, 1285
 *   scan plane upright  0.37 m      1.72 m             7.59 m
 *   tilted 20 degrees   0.98 m      2.20 m             38.7 m
 * (tilt fore or aft about the cross-track sensor axis).  The method's error
 * (second-order terms in the out-of-plane angle a) dominates at the scan
 * ends; single-precision rounding adds about 1 m.  The first-order factor is
 * worth 28 m at the ends of an upright scan and 228 m at the centre, 5.5 km
 * at the ends, of a tilted one.
 * No trigonometry for scan angles after the first call, no allocation.
 * Set-up: the first call of either routine, in any thread, runs cdata_ (which
 * fills gconst_) and fills navicom_, once per process (a thread-safe static
 * initialisation); a call in another thread meanwhile waits for it.  After that both blocks are
 * only read.  Thread-safe: any number of threads may call geonav_ and
 * geonav_lonlat_ at once, cold start included; results do not depend on the
 * thread or on other calls. */
QUORVANE_API void geonav_(const float *orbit_pos, const float *sensor_matrix,
                          const float *scan_coef, const float *sun_vec, const int32_t *nsta,
                          const int32_t *ninc, const int32_t *npix, float *lat, float *lon,
                          float *sol_zen, float *sol_azi, float *sen_zen, float *sen_azi);

/* Latitude and longitude only (unit geonav_lonlat): arguments 1..3 and 5..9
 * as for geonav_, with the same fills (999.0 in lat and lon) and the same
 * arithmetic, so lat and lon equal geonav_'s bit for bit whichever routine is
 * called first.  The fourth argument is never read (it may be NULL or
 * dangling).  Shares geonav_'s one set-up: whichever routine is called
 * first fills gconst_ and navicom_, and the other never writes them again
 * (so it does not restore blocks a caller has overwritten).  Thread-safe
 * like geonav_. */
QUORVANE_API void geonav_lonlat_(const float *orbit_pos, const float *sensor_matrix,
                                 const float *scan_coef, const void *unused,
                                 const int32_t *nsta, const int32_t *ninc,
                                 const int32_t *npix, float *lat, float *lon);

/* Scan-angle tables, zero until the first call of either navigation routine,
 * which fills them once per process; read-only for callers (the routines
 * never refill them).  Entry n (index n-1) of scan_sin and scan_cos holds cos(a) sin(s_n)
 * and cos(a) cos(s_n), s_n = (n - 643) * 0.0015911 rad, formed in double and
 * rounded once; a is the fixed angle between each line of sight and the scan
 * plane, offset_sin = sin a, offset_cos = cos a (read by no routine; already
 * in the tables).  The line of sight of entry n in the sensor frame is
 * (scan_cos[n-1], offset_sin, scan_sin[n-1]). */
typedef struct quorvane_navicom {
    float scan_sin[1285];
    float scan_cos[1285];
    double offset_sin;
    double offset_cos;
} quorvane_navicom;
QUORVANE_API extern quorvane_navicom navicom_;

/* Earth constants (WGS84), zero until the first call of either navigation
 * routine sets them, once per process; read-only for callers.  The navigation reads deg_per_rad and radius_ratio_sq
 * only. */
typedef struct quorvane_gconst {
    double pi;
    double deg_per_rad;
    double equatorial_radius; /* km */
    double mean_radius;       /* km */
    double flattening;
    double radius_ratio_sq;   /* (1 - f)^2 */
    double earth_rotation;    /* rad/s */
} quorvane_gconst;
QUORVANE_API extern quorvane_gconst gconst_;

/* ------------------------------------------------------------------------ */
/* Utilities  (units out_band_corr, l1a, GetStationInfo)                     */
/* ------------------------------------------------------------------------ */

/* Out-of-band correction of one scan, in place (unit out_band_corr).
 * rads          in/out  [8][1285] radiances, band-major; the row length is
 *                       always 1285, whatever the scan's pixel count
 * npix          in      pixels corrected in each row, 0..npix-1.  Above 1285
 *                       only 1285 are corrected: nothing past the 8 x 1285
 *                       array is read or written.  0 or negative, or rads
 *                       NULL: nothing changes
 * band6_factor  in      scales the band-6 radiance inside the band-7 fraction
 * Bands 0-3 and 6 are scaled by fixed factors; bands 7, 5, 4 (in that order)
 * are multiplied by their in-band fraction.  Single precision throughout in
 * a fixed order of operations: results are reproducible bit for bit.
 * A zero denominator has no in-band fraction: the band then keeps its
 * radiance (fraction 1).  Dark pixels reach it (all eight radiances 0, or
 * zeros in the bands one denominator is made of), which would otherwise
 * come out as 0 * (0/0) = NaN; they stay 0.  Other quotients are the plain
 * float result.
 * Pixel loop: sixteen pixels per step on AVX-512 (AVX-512F), eight on
 * AVX2, four in the baseline (SSE2) form, the widest the processor has,
 * capped by QUORVANE_SIMD as for calibrate_l1a ("avx512", "avx2" or
 * "baseline"); all give the same bits.
 * Returns  0  always
 * Prints nothing, keeps no state (the form is chosen once per process,
 * safely from any thread). */
QUORVANE_API int out_band_corr(float *rads, int32_t npix, float band6_factor);

/* Dark-restore statistics (unit l1a).
 * dark_samples in   [nrec][8] counts; band b of record k at 8k + b; not changed
 * nrec         in   number of records; a negative value is taken as 0
 * dark_mean    out  [8] per band, mean of the readings v with
 *                   0.85 m < v < 1.15 m, m the median of all nrec readings
 * dark_sdev    out  [8] their sample standard deviation (divisor j - 1)
 * Double arithmetic (GSL sort, median, mean, sd), rounded to float on store.
 * No reading selected (nrec 0, or m <= 0): mean 0 and sdev 0; exactly one:
 * mean that reading and sdev NaN, as GSL gives them.  No GSL error handler
 * is ever invoked, for any count.
 * If the working buffer of nrec doubles cannot be allocated (or any pointer
 * needed is NULL) the outputs are left untouched.
 * Returns  0  always
 * Prints nothing, keeps no state. */
QUORVANE_API int dark_rest_stat(const int16_t *dark_samples, int32_t nrec, float dark_mean[8],
                                float dark_sdev[8]);

/* Receiving-station identification (unit GetStationInfo).
 * path  in   station file, or NULL for $HRPT_STATION_IDENTIFICATION_FILE
 * info  out  filled from the keys "code", "data center", "station name",
 *            "station latitude", "station longitude" (matched without regard
 *            to case or runs of blanks); a key that is absent leaves its
 *            field as it was, and what the record held is never read or
 *            freed.  data_center and station_name become malloc'ed copies
 *            the caller owns; code gets up to four characters, NUL-padded;
 *            the coordinates are read with strtod (in the caller's
 *            LC_NUMERIC locale) and rounded to float, 0 when not a number.
 *            NULL: the file is read and checked, nothing is stored.
 * Prints "Station information derived from <path>" on stdout once the path
 * is known; messages go to stderr.
 * Returns  0  the file is read (also when no key matched)
 *          2  out of memory (also for a value copy, and for a file length
 *             no buffer can hold)
 *          6  path NULL and the variable unset
 *          7  stat() failed
 *          8  length 0 or less (also FIFOs and devices, never opened)
 *          9  open failed
 *         10  fewer bytes read than the length (e.g. a directory)
 * info changes only on 0; every buffer of the call is released on every
 * path.  Keeps no state. */
QUORVANE_API int GetStationInfo(const char *path, StationInfo *info);

/* ------------------------------------------------------------------------ */
/* Library information  (units version, codes, status_text)                 */
/* ------------------------------------------------------------------------ */

/* Version of the library in use, "MAJOR.MINOR.PATCH": the one it was built
 * as, which may differ from QUORVANE_VERSION_STRING of the header a program
 * was compiled with.  Static string; thread-safe. */
QUORVANE_API const char *quorvane_version(void);

/* Pixel-loop form of the calibration entries in this process: "avx512",
 * "avx2" or "baseline" (see calibrate_l1a), decided now if no call has yet.
 * QUORVANE_SIMD in the environment at that decision caps it: "baseline",
 * "avx2", "avx512" (no cap); unset or "" is no cap.  Any other value is
 * ignored (no cap) and reported: unknown_request, when not NULL, receives
 * it (static copy, cut to 63 bytes), else NULL.  A library built with
 * clang (the fuzzing build) has the baseline form only.  Thread-safe. */
QUORVANE_API const char *quorvane_simd_form(const char **unknown_request);

/* Gain index of gain code `code` (unit codes): 0, 1, 2, 3 -> 0, 2, 1, 3, the
 * map both calibration entries apply; -1 for any other code (which they
 * refuse with -5).  stray_light_corr takes band 8's index.  Thread-safe. */
QUORVANE_API int quorvane_gain_index(int code);

/* Meaning of status `status` of the function named `function` (its exact
 * name, e.g. "calibrate_l1a"): the first words of that status in the
 * function's "Returns" list above, e.g. "no time entry covers the scan".
 * Returns a static string, or NULL when function is NULL, names no function
 * with a "Returns" list, or status is not in its list.  Thread-safe. */
QUORVANE_API const char *quorvane_status_text(const char *function, int status);

/* ------------------------------------------------------------------------ */
/* Platform utilities exported for processing programs                      */
/* ------------------------------------------------------------------------ */

/* Seconds since 1970-01-01 00:00:00 UTC (86400 s a day, no leap seconds) of
 * second secs of day-of-year day of year, proleptic Gregorian calendar, exact
 * for every int16 year (year 0 and negative years included).  day and secs
 * may run past the year's or the day's ends: day 0 is 31 December of the
 * year before. */
QUORVANE_API double yds2unix(short year, short day, double secs);

/* Non-zero asks for verbose messages (read_caltable's gain-ratio note); 0 by
 * default.  Set it before the call it should affect. */
QUORVANE_API extern int want_verbose;

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_H */
