"""C declarations of include/quorvane.h for cffi (ABI mode).

Kept by hand in the header's order; tests/test_binding.py parses both this
text and the header and fails on any function, variable or record that
differs (name, return type, argument names, order and types).
"""

CDEF = r"""
typedef struct cal_override {
    int32_t mode;
    double factor[8];
    double offset[8];
} cal_override;

typedef struct StationInfo {
    char code[5];
    char *data_center;
    char *station_name;
    float station_latitude;
    float station_longitude;
} StationInfo;

int calibrate_l1a(const char *cal_path, short syear, short sday, int smsec, short eday, int msec,
                  char *dtype, int nsta, int ninc, int npix, float *dark_rest, short *gain,
                  short *tdi, short *fp_code, float *inst_tel, short side, short *l1a_data,
                  float *l1b_data, cal_override *ovr);
int cal2jday(int year, int month, int day);
int jul2jday(int year, int yday);
int get_cal(const char *cal_path, short syear, short sday, short eday, int msec, int npix,
            int nsta, int ninc, char *dtype, short *tdi, short *entry_year, short *entry_day,
            short *ref_year, short *ref_day, short *ref_min, float fp_temps[256][8],
            float scan_mod[2][1285], double tfactor_const[8], double tfactor_linear_1[8],
            double tfactor_exponential_1[8], double tfactor_linear_2[8],
            double tfactor_exponential_2[8], double cal_offset[8], double inst_tcorr[8],
            double inst_tref[8], double fp_tcorr[8], double fp_tref[8], double mside1_const[8],
            double mside1_linear_1[8], double mside1_exponential_1[8], double mside1_linear_2[8],
            double mside1_exponential_2[8], double mside2_const[8], double mside2_linear_1[8],
            double mside2_exponential_1[8], double mside2_linear_2[8],
            double mside2_exponential_2[8], float cal_counts[8][4][5], float cal_rads[8][4][5]);
int get_ref_time(int32_t sd_id, short *ref_year, short *ref_day, short *ref_min);
int get_tindex(int32_t file_id, short syear, short sday, short eday, int msec,
               short *entry_year, short *entry_day);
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
                   short tdi_list[256][4]);
void setup_scanmod(int npix, int nsta, int ninc, float scan_mod[2][1285]);
void sort_srads(const float srad[4], int order[4]);
void calc_knees(const short tdi[8], const short tdi_list[256][4], const int32_t offs[8][4][4],
                const float slopes[8][4][4], float cal_counts[8][4][5], float cal_rads[8][4][5]);
extern float cal_counts[8][4][5];
extern float cal_rads[8][4][5];
extern int16_t gain8;

void read_caltable(const char *cal_path);
int quorvane_check_caltable(const char *path, char *message, size_t size);
float ***alloc3d_float(int ni, int nj, int nk);
float ****alloc4d_float(int ni, int nj, int nk, int nl);
int32_t ***alloc3d_long(int ni, int nj, int nk);
int get_epoch_idx(int selector, double time);
float apply_time_coef(short type, const float *c, double x);
int l1b_rad(int syear, int sday, int smsec, int msec, const char *dtype, int nsta, int ninc,
            int npix, float *dark_rest, short *gain, short *tdi, short *fp_code, float *inst_tel,
            int side, short *l1a_data, float *l1b_data, cal_override *ovr);
void calc_knees_two(const short tdi[8], float cal_counts[8][4][5], float cal_rads[8][4][5]);

int stray_light_corr(int *initial, int nscans, int npix, int line_in, const char *dtype,
                     short gain_index, float edge_frac, float bright_frac,
                     const float *knee_rads, float *l1b_data, int *line_out,
                     short *pixel_flags, const int *flag_dist);
int stray_light_lac(int *initial, int nscans, int npix, int line_in, short gain_index,
                    float edge_frac, float bright_frac, const float *knee_rads,
                    float *l1b_data, int *line_out, int *codes_out);
int stray_light_gac(int *initial, int nscans, int npix, int line_in, short gain_index,
                    float edge_frac, float bright_frac, const float *knee_rads,
                    float *l1b_data, int *line_out, int *codes_out);

void geonav_(const float *orbit_pos, const float *sensor_matrix, const float *scan_coef,
             const float *sun_vec, const int32_t *nsta, const int32_t *ninc,
             const int32_t *npix, float *lat, float *lon, float *sol_zen, float *sol_azi,
             float *sen_zen, float *sen_azi);
void geonav_lonlat_(const float *orbit_pos, const float *sensor_matrix, const float *scan_coef,
                    const void *unused, const int32_t *nsta, const int32_t *ninc,
                    const int32_t *npix, float *lat, float *lon);
typedef struct quorvane_navicom {
    float scan_sin[1285];
    float scan_cos[1285];
    double offset_sin;
    double offset_cos;
} quorvane_navicom;
extern quorvane_navicom navicom_;
typedef struct quorvane_gconst {
    double pi;
    double deg_per_rad;
    double equatorial_radius;
    double mean_radius;
    double flattening;
    double radius_ratio_sq;
    double earth_rotation;
} quorvane_gconst;
extern quorvane_gconst gconst_;

int out_band_corr(float *rads, int32_t npix, float band6_factor);
int dark_rest_stat(const int16_t *dark_samples, int32_t nrec, float dark_mean[8],
                   float dark_sdev[8]);
int GetStationInfo(const char *path, StationInfo *info);

double yds2unix(short year, short day, double secs);
extern int want_verbose;
"""
