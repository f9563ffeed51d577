/* quorvane_l1b.h: the processing core of libquorvane_l1b.
 *
 * A Level-1A scene (netCDF-4) through libquorvane to a CF Level-1B product
 * and an optional quicklook: the job of the program `quorvane process`, of
 * quorvane.process in Python, of the Satpy readers and of the Dask helper,
 * written once here.  Plain C; every function catches its own errors and
 * returns a status, never throws and never ends the process.
 *
 * Statuses (the program's exit statuses; quorvane_l1b_status_text gives the
 * text of each):
 *   0 done, 1 internal error (also: out of memory, cannot start threads),
 *   2 invalid option, 3 scene, 4 calibration file or table, 5 station file,
 *   6 output, 7 the library refused a scan, 8 band table,
 *   9 no usable scan, 10 --strict and at least one flagged scan,
 *   11 busy (see below), 12 site metadata file, 130 cancelled.
 *
 * Threads and processes: libquorvane holds one scene per process, so one
 * quorvane_l1b_process runs at a time in a process; a second call while one
 * runs returns QUORVANE_L1B_BUSY with "busy: another scene is being
 * processed in this process" before any file is opened.  Likewise it loads
 * one calibration table per process: a run with another table (or the same
 * one changed) than an earlier run of the process loaded returns 4, saying
 * so.  netCDF is not thread-safe: the scene functions and quorvane_l1b_info
 * wait while a run or another such call is in progress.
 *
 * fork(): a child forked while no run or scene call is in progress in any
 * thread may process and read scenes of its own.  A child forked while
 * another thread of the parent was in one (a process pool started during a
 * run) has netCDF and HDF5 as that thread left them, possibly stopped inside
 * a call, HDF5's own lock held for good, with that run's files open: every
 * function here that would enter netCDF (quorvane_l1b_process,
 * quorvane_l1b_info, quorvane_l1b_scene_open and _read) returns
 * QUORVANE_L1B_BUSY at once in such a child (and in its own children), with
 * "busy for good: this process was forked from process N while a scene was
 * being processed or read there; ...", and quorvane_l1b_scene_close does
 * nothing there.  Start such workers with spawn or forkserver, or fork
 * while no scene is in progress.  Such a child should end with _exit (as
 * multiprocessing's children do), not exit: HDF5's exit handler closes the
 * files it holds open, the parent's product among them, and may write to
 * it (a concern of any fork during a run, whether or not the child calls
 * this library).
 */
#ifndef QUORVANE_L1B_H
#define QUORVANE_L1B_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUORVANE_L1B_OK 0
#define QUORVANE_L1B_USAGE 2
#define QUORVANE_L1B_BUSY 11
#define QUORVANE_L1B_CANCELLED 130

#if defined(QUORVANE_L1B_BUILD)
#define QUORVANE_L1B_API __attribute__((visibility("default")))
#else
#define QUORVANE_L1B_API
#endif

/* Options of one run.  Strings are borrowed for the call; NULL or "" means
 * not given.  Fill with quorvane_l1b_options_init, then set fields.  A field
 * whose processing a build lacks is refused with status 2 when set, never
 * ignored. */
typedef struct quorvane_l1b_options {
    const char *scene;         /* Level-1A scene (required) */
    const char *out;           /* product path (required) */
    const char *cal;           /* legacy calibration file, or */
    const char *caltable;      /* calibration table: exactly one of the two */
    const char *station;       /* station file; NULL: $HRPT_STATION_IDENTIFICATION_FILE */
    const char *quicklook;     /* PNG path; NULL: none */
    const char *bands;         /* band table; NULL: the installed one */
    const char *metadata;      /* site metadata file (institution, creator, ...); NULL: none */
    const char *command_line;  /* as typed, for the product's history; NULL: none */
    float band6_factor;        /* default 1 */
    float edge_frac;           /* default 0.1 */
    float bright_frac;         /* default 0.9 */
    int flag_dist;             /* default 3 */
    int deflate;               /* deflate level 0..9, default 1 */
    int significant_bits;      /* 0: lossless (default); 1..23: netCDF BitRound of every
                                  float variable to N mantissa bits */
    int threads;               /* 0: the cores available */
    int strict;                /* nonzero: any flagged scan refuses the scene (status 10) */
    int quiet;                 /* nonzero: no station line on standard error */
    int keep_partial;          /* reserved, must be 0 */
} quorvane_l1b_options;

/* The program's defaults. */
QUORVANE_L1B_API void quorvane_l1b_options_init(quorvane_l1b_options *options);

/* The checks quorvane_l1b_process makes of its options before it opens any
 * file: required fields, ranges (flag_dist 0..1000, deflate 0..9, threads
 * 0..1024, finite non-negative fractions...), outputs that would replace an
 * input.  Returns 0, or 2 (the program's "invalid option") with the message
 * the program prints, naming the option by its command-line name. */
QUORVANE_L1B_API int quorvane_l1b_check_options(const quorvane_l1b_options *options, char *message, size_t size);

/* What a finished run saw. */
typedef struct quorvane_l1b_summary {
    int nscans, npix;
    long flagged_pixels;       /* stray-light flagged pixels */
    long misses;               /* pixels whose line of sight misses the Earth */
    long flagged_scans;        /* scans with a nonzero scan_quality */
    long flagged_by_cause[16]; /* scans with scan_quality bit k set, at [k]; see
                                * quorvane_l1b_quality_meaning */
    double seconds;            /* wall time of the run */
    float max_radiance[8];
    float mean_radiance[8];    /* NaN: no finite radiance on the Earth in the band */
    long nonfinite[8];
    float lat_min, lat_max, lon_min, lon_max;
    /* Wall-clock seconds per stage (the program's --timings), in this order:
     * read, calibrate, straylight, outofband, navigate, write, quicklook,
     * setup+finish; their sum is `seconds`. */
    double stage_seconds[8];
} quorvane_l1b_summary;

/* The flag_meanings word of scan_quality bit k (value 1 << k), e.g.
 * "gain_code_out_of_range"; NULL past the last bit.  Thread-safe. */
QUORVANE_L1B_API const char *quorvane_l1b_quality_meaning(int bit);

/* Name of stage i of quorvane_l1b_summary.stage_seconds; NULL outside 0..7. */
QUORVANE_L1B_API const char *quorvane_l1b_stage_name(int i);

/* Called after each scan calibrated, from the calling thread, with
 * scans_done 1..scans_total; a nonzero return cancels the run (status 130,
 * nothing left behind). */
typedef int (*quorvane_l1b_progress_fn)(void *user, int scans_done, int scans_total);

/* Outputs are written in private directories OUTPUT.tmp<pid>/ beside them
 * and renamed into place at the end.  Before making its own, a run removes
 * the temporaries that ended runs (a process killed while writing) left in
 * each output's directory: those of its own outputs, and for any other
 * output only a directory NAME.tmp<pid> that is not a link, is owned by
 * this user, has mode 0700, holds nothing but a regular file NAME, and
 * whose pid no process has (or has been taken since by a younger process).
 * Nothing else in the directory is removed.  docs/processing-program.md
 * gives the rules in full. */

/* Runs the main job, after the checks of quorvane_l1b_check_options.
 * progress may be NULL; cancel may be NULL, else the run stops (status 130,
 * nothing left behind) at the next scan after *cancel becomes nonzero (it
 * may be set from any thread or a signal handler; it is not looked at
 * while the scene and calibration file are checked at the start).  summary may
 * be NULL.  message receives the text of a failure ("" on success), cut to
 * size bytes with its terminating NUL; may be NULL when size is 0.
 * Returns one of the statuses above. */
QUORVANE_L1B_API int quorvane_l1b_process(const quorvane_l1b_options *options,
                                          quorvane_l1b_progress_fn progress, void *user,
                                          const volatile int *cancel, quorvane_l1b_summary *summary,
                                          char *message, size_t size);

/* Meaning of a status of quorvane_l1b_process; "unknown status" else. */
QUORVANE_L1B_API const char *quorvane_l1b_status_text(int status);

/* Nonzero once closing or abandoning a product failed in this process:
 * HDF5 then still holds the file and crashes in its exit handler, so the
 * process must end with _exit (after flushing its streams). */
QUORVANE_L1B_API int quorvane_l1b_product_left_open(void);

/* For a program: handlers of SIGHUP, SIGINT, SIGQUIT and SIGTERM that remove
 * the temporary outputs of a run in progress, end a child process checking
 * a calibration file, and end the process with status 128 + the signal.
 * A library caller (Python) uses the cancel flag instead. */
QUORVANE_L1B_API void quorvane_l1b_handle_signals(void);

/* `quorvane info` of one file: a scene or product (netCDF), a legacy
 * calibration file or table (HDF4, read in a child process after
 * libquorvane's checks), or a station file.  Prints the summary on standard
 * output and returns 0, or 3 (missing, of no known kind, bad scene or
 * product), 4 (bad or damaged calibration file or table) or 5 (bad station
 * file) with message naming the file and the cause. */
QUORVANE_L1B_API int quorvane_l1b_info(const char *path, char *message, size_t size);

/* A Level-1A scene opened and checked as quorvane_l1b_process checks it. */
typedef struct quorvane_l1b_scene quorvane_l1b_scene;

typedef struct quorvane_l1b_scene_header {
    int nscans, npix, nsta, ninc;
    char data_type[8];         /* "LAC" or "GAC" */
    short start_year, start_day;
    int start_msec;
    short end_year, end_day;
    int end_msec;
    char platform_name[256];   /* "" when the scene does not say */
    char sensor[256];
    char title[256];
} quorvane_l1b_scene_header;

/* Opens and checks a scene; returns 0 and *scene, or 3 with message naming
 * the file and the cause (2 when path or scene is NULL); *scene is NULL on
 * failure.  header may be NULL. */
QUORVANE_L1B_API int quorvane_l1b_scene_open(const char *path, quorvane_l1b_scene **scene,
                                             quorvane_l1b_scene_header *header, char *message, size_t size);
/* Reads scans first..first+count-1: counts int16[count][8][npix]; each other
 * array may be NULL, else holds count records of the per-scan values
 * (msec int32[count], mirror int16[count], gain/tdi/fp int16[count][8],
 * dark_restore float[count][8], telemetry float[count][32], orbit_pos
 * float[count][3], sensor_matrix float[count][9], scan_coef float[count][6],
 * sun_vec float[count][3]).  Returns 0, 2 for scans outside the scene (or
 * scene NULL), or 3 with message (a damaged block). */
QUORVANE_L1B_API int quorvane_l1b_scene_read(quorvane_l1b_scene *scene, int first, int count, short *counts,
                                             int *msec, short *mirror, short *gain, short *tdi, short *fp,
                                             float *dark_restore, float *telemetry, float *orbit_pos,
                                             float *sensor_matrix, float *scan_coef, float *sun_vec,
                                             char *message, size_t size);
QUORVANE_L1B_API void quorvane_l1b_scene_close(quorvane_l1b_scene *scene);

/* Run-time version of the core: libquorvane's, "MAJOR.MINOR.PATCH". */
QUORVANE_L1B_API const char *quorvane_l1b_version(void);

/* The warning every front end gives when libquorvane ignored the
 * QUORVANE_SIMD value of the environment ("QUORVANE_SIMD=... is not a
 * pixel-loop form (baseline, avx2, avx512); ignored"), or NULL when it took
 * it (or it is unset).  Static string; thread-safe. */
QUORVANE_L1B_API const char *quorvane_l1b_simd_warning(void);

#ifdef __cplusplus
}
#endif

#endif
