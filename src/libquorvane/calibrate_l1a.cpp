// Legacy calibration entry: calibrate_l1a and the date functions.
#include "quorvane.h"
#include "codes.h"
#include "knee_lookup.h"
#include "legacy_load.h"
#include "simd_dispatch.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

int first_call = 1;
// Set when a load fails and cleared by the next successful one, so that a
// failed load is retried instead of being followed by silent computation on
// half-replaced tables.
int load_failed = 0;
short pr_syear = 0, pr_sday = 0;
int pr_smsec = 0;
short pr_tdi[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
short pr_gain[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
int called_get_call = 0;
// Bands of the last load whose TDI row names a detector outside 1..4: every
// scan of that load is refused (-6) until the next load.
unsigned unusable_tdi_bands = 0;
short ref_year = 0, ref_day = 0, ref_min = 0;
int ref_jday = 0;
double tfactor_const[8], tfactor_linear_1[8], tfactor_exponential_1[8], tfactor_linear_2[8],
    tfactor_exponential_2[8];
double cal_offset[8];
double inst_tcorr[8], inst_tref[8];
double fp_tcorr[8], fp_tref[8];
double mside1_const[8], mside1_linear_1[8], mside1_exponential_1[8], mside1_linear_2[8],
    mside1_exponential_2[8];
double mside2_const[8], mside2_linear_1[8], mside2_exponential_1[8], mside2_linear_2[8],
    mside2_exponential_2[8];
float fp_temps[256][8];
float scan_mod[2][1285];
float g_f[8][1024];
unsigned g_f_build = 0;  // counts the rebuilds of g_f

// Per mirror side and band, g_f times the band's factors, ((g_f * mf) * fpf)
// * itf: the first three products of every pixel, which depend only on the
// count.  Kept with their exact key (the factors' bits and the g_f build),
// one set per side since scans alternate sides and the factors of a side
// change seldom from scan to scan.  Built only for scans of at least 1024
// pixels, so that a rebuild never costs more than the pixels it serves.
constexpr int kScaledMinPixels = 1024;
struct ScaledKey {
    uint32_t mf = 0, fpf = 0, itf = 0;
    unsigned build = 0;
    bool valid = false;
};
float scaled_lut[2][8][1024];
ScaledKey scaled_key[2][8];

using quorvane::detail::clamp_code;
using quorvane::detail::kGainIndex;

// trunc(d) as a 32-bit int.  NaN and values outside the int range give
// INT32_MIN, which is what the conversion instruction yields on x86-64, so
// ordinary values convert exactly as a C cast would, without undefined
// behaviour for the rest.
int32_t truncate_to_int(double d)
{
    if (!(d > -2147483649.0 && d < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(d);
}

bool is_unmodulated_type(const char *dtype)
{
    return dtype != nullptr &&
           (std::strcmp(dtype, "SOL") == 0 || std::strcmp(dtype, "TDI") == 0 ||
            std::strcmp(dtype, "IGC") == 0);
}

// One pixel: lookup, then x formed in single precision, multiplied left to
// right; the time factor and offset are applied in double.
template <bool kModulate, bool kScaled>
inline float pixel_radiance(float lut_value, float mf, float fpf, float itf, float modulation,
                            double tf, double offset)
{
    float x = kScaled ? lut_value : lut_value * mf * fpf * itf;
    if (kModulate) x = x * modulation;
    return static_cast<float>(static_cast<double>(x) * tf + offset);
}

// Lookup index of a count: count - z with 16-bit wrap-around (only z's low
// 16 bits matter), clamped to 0..1023.
inline int lookup_index(short count, uint16_t zero)
{
    const int16_t v =
        static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(count) - zero));
    return v < 0 ? 0 : (v > 1023 ? 1023 : v);
}

#if defined(__SSE2__)
// The single-precision stage of four pixels whose lookup indices are
// ix[0..3]: lookups, the three factors (unless the lookup is scaled, which
// holds them) left to right, then the modulation of pixels at..at+3.  The
// SSE2 and the AVX2 loops both take it, so their products are alike.
template <bool kModulate, bool kScaled>
__attribute__((always_inline)) inline __m128 single_precision4(const float *lut, const int16_t *ix,
                                                               __m128 vmf, __m128 vfpf,
                                                               __m128 vitf,
                                                               const float *modulation, int at)
{
    __m128 x = _mm_setr_ps(lut[ix[0]], lut[ix[1]], lut[ix[2]], lut[ix[3]]);
    if (!kScaled) x = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(x, vmf), vfpf), vitf);
    if (kModulate) x = _mm_mul_ps(x, _mm_loadu_ps(modulation + at));
    return x;
}

// float(double(x) * tf + offset), lane by lane.
inline __m128 radiance4(__m128 x, __m128d tf, __m128d offset)
{
    const __m128d lo = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(x), tf), offset);
    const __m128d hi = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), tf), offset);
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}
#endif

uint32_t float_bits(float x)
{
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// scaled_lut of band b for the side slot, rebuilt when its key changed.
const float *scaled_lookup(int slot, int b, float mf, float fpf, float itf)
{
    ScaledKey &k = scaled_key[slot][b];
    float *h = scaled_lut[slot][b];
    if (k.valid && k.build == g_f_build && k.mf == float_bits(mf) && k.fpf == float_bits(fpf) &&
        k.itf == float_bits(itf))
        return h;
    const float *g = g_f[b];
    int i = 0;
#if defined(__SSE2__)
    const __m128 vmf = _mm_set1_ps(mf), vfpf = _mm_set1_ps(fpf), vitf = _mm_set1_ps(itf);
    for (; i < 1024; i += 4)
        _mm_storeu_ps(h + i,
                      _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(g + i), vmf), vfpf), vitf));
#endif
    for (; i < 1024; ++i) h[i] = g[i] * mf * fpf * itf;
    k.mf = float_bits(mf);
    k.fpf = float_bits(fpf);
    k.itf = float_bits(itf);
    k.build = g_f_build;
    k.valid = true;
    return h;
}

// One band of one scan.  With SSE2 the scan runs in three short passes over
// chunks of pixels: lookup indices eight at a time, the lookups (written to
// out as scratch), then the factors four pixels at a time.  Each lane does
// the scalar operations in the scalar order, so the bits are the same.
// With kScaled, lut is the band's scaled_lut and already holds the first
// three products.
template <bool kModulate, bool kScaled>
void calibrate_band(const short *counts, int npix, uint16_t zero, const float *lut, float mf,
                    float fpf, float itf, const float *modulation, double tf, double offset,
                    float *out)
{
    int j = 0;
#if defined(__SSE2__)
    const __m128i z = _mm_set1_epi16(static_cast<short>(zero));
    const __m128i lo = _mm_setzero_si128(), hi = _mm_set1_epi16(1023);
    const __m128 vmf = _mm_set1_ps(mf), vfpf = _mm_set1_ps(fpf), vitf = _mm_set1_ps(itf);
    const __m128d vtf = _mm_set1_pd(tf), voff = _mm_set1_pd(offset);
    alignas(16) int16_t index[1288];
    while (npix - j >= 8) {
        const int chunk = (npix - j) / 8 * 8 < 1288 ? (npix - j) / 8 * 8 : 1288;
        for (int k = 0; k < chunk; k += 8) {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(counts + j + k));
            // Wrapping 16-bit subtraction, then the signed clamp.
            const __m128i v = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(c, z), lo), hi);
            _mm_store_si128(reinterpret_cast<__m128i *>(index + k), v);
        }
        float *o = out + j;
        for (int k = 0; k < chunk; k += 8) {
            const __m128 x0 = single_precision4<kModulate, kScaled>(lut, index + k, vmf, vfpf,
                                                                    vitf, modulation, j + k);
            const __m128 x1 = single_precision4<kModulate, kScaled>(lut, index + k + 4, vmf, vfpf,
                                                                    vitf, modulation, j + k + 4);
            _mm_storeu_ps(o + k, radiance4(x0, vtf, voff));
            _mm_storeu_ps(o + k + 4, radiance4(x1, vtf, voff));
        }
        j += chunk;
    }
#endif
    for (; j < npix; ++j)
        out[j] = pixel_radiance<kModulate, kScaled>(lut[lookup_index(counts[j], zero)], mf, fpf, itf,
                                           kModulate ? modulation[j] : 1.0f, tf, offset);
}

#if defined(QUORVANE_HAVE_AVX2_PATH)
// float(double(x) * tf + offset), lane by lane, four doubles per instruction.
__attribute__((target("avx2"))) inline __m128 radiance4_avx2(__m128 x, __m256d tf, __m256d offset)
{
    return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(x), tf), offset));
}

// The AVX2 form of calibrate_band, compiled for AVX2 alone (no FMA: every
// product and sum stays separately rounded) and called only where the
// processor has it.  The baseline's passes: lookup indices sixteen at a time
// into a buffer, then pixels in groups of four, their lookups and single-
// precision products in one 128-bit register and the time-factor stage in
// one 256-bit register of four doubles (no float register to split, so no
// shuffles for it), each lane doing the scalar operations in the scalar
// order; the pixels left over take the baseline's scalar code.  So every
// pixel gets the baseline's bits.  The lookups are plain loads, from an index
// buffer complete before they start (loads right behind the vector store of
// their indices wait on store forwarding); a gather instruction measured
// slower on AMD Zen 4 (docs/performance.md).
template <bool kModulate, bool kScaled>
__attribute__((target("avx2"))) void calibrate_band_avx2(const short *counts, int npix,
                                                         uint16_t zero, const float *lut,
                                                         float mf, float fpf, float itf,
                                                         const float *modulation, double tf,
                                                         double offset, float *out)
{
    using namespace quorvane::detail;
    const __m128 vmf = _mm_set1_ps(mf), vfpf = _mm_set1_ps(fpf), vitf = _mm_set1_ps(itf);
    const __m256d vtf = _mm256_set1_pd(tf), voff = _mm256_set1_pd(offset);
    alignas(32) int16_t index[kIndexChunk];
    int j = 0;
    while (npix - j >= 8) {
        const int chunk = index_chunk(npix - j);
        // Wrapping 16-bit subtraction, then the signed clamp.
        clamped_indices<false>(counts + j, chunk, static_cast<short>(zero), 1023, index);
        float *o = out + j;
        // Two groups of four per step (chunk is a multiple of 8): half the
        // loop's bookkeeping, which measured a few per cent.
        for (int k = 0; k < chunk; k += 8) {
            const __m128 x = single_precision4<kModulate, kScaled>(lut, index + k, vmf, vfpf, vitf,
                                                                   modulation, j + k);
            const __m128 y = single_precision4<kModulate, kScaled>(lut, index + k + 4, vmf, vfpf,
                                                                   vitf, modulation, j + k + 4);
            _mm_storeu_ps(o + k, radiance4_avx2(x, vtf, voff));
            _mm_storeu_ps(o + k + 4, radiance4_avx2(y, vtf, voff));
        }
        j += chunk;
    }
    for (; j < npix; ++j)
        out[j] = pixel_radiance<kModulate, kScaled>(lut[lookup_index(counts[j], zero)], mf, fpf, itf,
                                           kModulate ? modulation[j] : 1.0f, tf, offset);
}

// The single-precision stage of eight pixels, as single_precision4 does it
// for four, in one 256-bit register.
template <bool kModulate, bool kScaled>
__attribute__((target("avx2"), always_inline)) inline __m256
single_precision8(const float *lut, const int16_t *ix, __m256 vmf, __m256 vfpf, __m256 vitf,
                  const float *modulation, int at)
{
    __m256 x = _mm256_setr_ps(lut[ix[0]], lut[ix[1]], lut[ix[2]], lut[ix[3]], lut[ix[4]],
                              lut[ix[5]], lut[ix[6]], lut[ix[7]]);
    if (!kScaled) x = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(x, vmf), vfpf), vitf);
    if (kModulate) x = _mm256_mul_ps(x, _mm256_loadu_ps(modulation + at));
    return x;
}

// float(double(x) * tf + offset) of eight pixels, eight doubles per
// instruction.  (GCC 12 warns of the undefined pass-through register that
// its own _mm512_cvtpd_ps hands the conversion, whose lanes are all written.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx2,avx512f"), always_inline)) inline __m256
radiance8_avx512(__m256 x, __m512d tf, __m512d offset)
{
    return _mm512_cvtpd_ps(_mm512_add_pd(_mm512_mul_pd(_mm512_cvtps_pd(x), tf), offset));
}

// The AVX-512 form: the AVX2 form's passes, with the pixels in groups of
// eight, their single-precision stage in one 256-bit register and the
// time-factor stage in one 512-bit register.  Per pixel it issues fewer
// instructions than the AVX2 form, whose throughput bounds this loop (the
// 512-bit double stage halves the conversions, products and sums, the
// modulation product and the store): 5-13 % faster than the AVX2 form on
// AMD Zen 4, measured side by side (docs/performance.md).  Each lane does
// the scalar operations in the scalar order: the same bits as the other
// forms.  The passes repeat the AVX2 form's: GCC inlines no body compiled
// for AVX-512 into a shared helper compiled for AVX2 alone.
template <bool kModulate, bool kScaled>
__attribute__((target("avx2,avx512f"))) void
calibrate_band_avx512(const short *counts, int npix, uint16_t zero, const float *lut, float mf,
                      float fpf, float itf, const float *modulation, double tf, double offset,
                      float *out)
{
    using namespace quorvane::detail;
    const __m256 vmf = _mm256_set1_ps(mf), vfpf = _mm256_set1_ps(fpf), vitf = _mm256_set1_ps(itf);
    const __m512d vtf = _mm512_set1_pd(tf), voff = _mm512_set1_pd(offset);
    alignas(32) int16_t index[kIndexChunk];
    int j = 0;
    while (npix - j >= 8) {
        const int chunk = index_chunk(npix - j);
        clamped_indices<false>(counts + j, chunk, static_cast<short>(zero), 1023, index);
        float *o = out + j;
        int k = 0;
        for (; k + 16 <= chunk; k += 16) {
            const __m256 x = single_precision8<kModulate, kScaled>(lut, index + k, vmf, vfpf, vitf,
                                                                   modulation, j + k);
            const __m256 y = single_precision8<kModulate, kScaled>(lut, index + k + 8, vmf, vfpf,
                                                                   vitf, modulation, j + k + 8);
            _mm256_storeu_ps(o + k, radiance8_avx512(x, vtf, voff));
            _mm256_storeu_ps(o + k + 8, radiance8_avx512(y, vtf, voff));
        }
        if (k < chunk) {  // chunk is a multiple of 8: one group of eight left
            const __m256 x = single_precision8<kModulate, kScaled>(lut, index + k, vmf, vfpf, vitf,
                                                                   modulation, j + k);
            _mm256_storeu_ps(o + k, radiance8_avx512(x, vtf, voff));
        }
        j += chunk;
    }
    for (; j < npix; ++j)
        out[j] = pixel_radiance<kModulate, kScaled>(lut[lookup_index(counts[j], zero)], mf, fpf, itf,
                                           kModulate ? modulation[j] : 1.0f, tf, offset);
}
#pragma GCC diagnostic pop
#endif

template <bool kModulate, bool kScaled>
void calibrate_band_dispatched(const short *counts, int npix, uint16_t zero, const float *lut,
                               float mf, float fpf, float itf, const float *modulation, double tf,
                               double offset, float *out)
{
#if defined(QUORVANE_HAVE_AVX2_PATH)
    if (quorvane::detail::use_avx512()) {
        calibrate_band_avx512<kModulate, kScaled>(counts, npix, zero, lut, mf, fpf, itf,
                                                  modulation, tf, offset, out);
        return;
    }
    if (quorvane::detail::use_avx2()) {
        calibrate_band_avx2<kModulate, kScaled>(counts, npix, zero, lut, mf, fpf, itf, modulation,
                                                tf, offset, out);
        return;
    }
#endif
    calibrate_band<kModulate, kScaled>(counts, npix, zero, lut, mf, fpf, itf, modulation, tf,
                                       offset, out);
}

}  // namespace

extern "C" {

int cal2jday(int year, int month, int day)
{
    // Integer divisions truncate toward zero; no Gregorian century rule.
    return 367 * year - (7 * (year + (month + 9) / 12)) / 4 + (275 * month) / 9 + day + 1721014;
}

int jul2jday(int year, int yday)
{
    return cal2jday(year, 1, yday);
}

void quorvane_legacy_reload(void)
{
    // The keys stay; first_call alone makes the next call load, so a scene
    // with the previous one's keys gets the tables of its own file and
    // layout, and the lookup is rebuilt after that load.
    first_call = 1;
}

int calibrate_l1a(const char *cal_path, short syear, short sday, int smsec, short eday, int msec,
                  char *dtype, int nsta, int ninc, int npix, float *dark_rest, short *gain,
                  short *tdi, short *fp_code, float *inst_tel, short side, short *l1a_data,
                  float *l1b_data, cal_override *ovr)
{
    // Arguments are checked before anything is changed, the caller's TDI
    // and temperature codes included.
    if (npix > 1285) return -5;
    if (gain == nullptr || tdi == nullptr || fp_code == nullptr || dark_rest == nullptr ||
        inst_tel == nullptr || ovr == nullptr || (npix > 0 && (l1a_data == nullptr || l1b_data == nullptr)))
        return -5;
    short gain_index[8], tdi_clamped[8];
    for (int b = 0; b < 8; ++b) {
        if (!quorvane::detail::gain_code_valid(gain[b])) return -5;
        gain_index[b] = kGainIndex[gain[b]];
        tdi_clamped[b] = clamp_code(tdi[b]);
    }
    bool reload = first_call != 0 || load_failed != 0 || syear != pr_syear || sday != pr_sday ||
                  smsec != pr_smsec;
    for (int b = 0; b < 8; ++b) reload = reload || tdi_clamped[b] != pr_tdi[b];
    // nsta and ninc place the pixels only when the file is loaded.
    if (reload && !quorvane::detail::scan_positions_fit(npix, nsta, ninc)) return -5;

    for (int b = 0; b < 8; ++b) {
        tdi[b] = tdi_clamped[b];
        fp_code[b] = clamp_code(fp_code[b]);
    }

    if (reload) {
        pr_sday = sday;
        pr_syear = syear;
        pr_smsec = smsec;
        std::memcpy(pr_tdi, tdi_clamped, sizeof pr_tdi);
        first_call = 0;
        short entry_year = 0, entry_day = 0;
        const short status = static_cast<short>(quorvane::detail::get_cal_kept(
            cal_path, syear, sday, eday, msec, npix, nsta, ninc, tdi, &entry_year,
            &entry_day, &ref_year, &ref_day, &ref_min, fp_temps, scan_mod, tfactor_const,
            tfactor_linear_1, tfactor_exponential_1, tfactor_linear_2, tfactor_exponential_2,
            cal_offset, inst_tcorr, inst_tref, fp_tcorr, fp_tref, mside1_const, mside1_linear_1,
            mside1_exponential_1, mside1_linear_2, mside1_exponential_2, mside2_const,
            mside2_linear_1, mside2_exponential_1, mside2_linear_2, mside2_exponential_2,
            cal_counts, cal_rads, &unusable_tdi_bands));
        if (status < 0) {
            load_failed = 1;
            return status;
        }
        load_failed = 0;
        ref_jday = jul2jday(ref_year, ref_day);
        called_get_call = 1;
    }
    // Refused before the lookup, the override record and the radiances: the
    // next load (the TDI codes must change for the scan to be usable)
    // rebuilds everything a calibrated scan depends on.
    if (unusable_tdi_bands != 0) return -6;

    if (called_get_call != 0 || std::memcmp(gain_index, pr_gain, sizeof pr_gain) != 0) {
        std::memcpy(pr_gain, gain_index, sizeof pr_gain);
        called_get_call = 0;
        quorvane::detail::build_lookup(cal_counts, cal_rads, gain_index, g_f);
        ++g_f_build;
    }

    // Days since the file's reference time, from the scene start day.
    const double t = static_cast<double>(jul2jday(syear, sday) - ref_jday) - ref_min / 1440.0 +
                     msec / 86400000.0;
    const bool modulate = !is_unmodulated_type(dtype);
    const int n = npix > 0 ? npix : 0;

    for (int b = 0; b < 8; ++b) {
        double tf = 1.0 / (tfactor_const[b] -
                           tfactor_linear_1[b] * (1.0 - std::exp(-tfactor_exponential_1[b] * t)) -
                           tfactor_linear_2[b] * (1.0 - std::exp(-tfactor_exponential_2[b] * t)));
        switch (ovr->mode) {
        case 1:
            tf = tf * ovr->factor[b];
            break;
        case 2:
            cal_offset[b] = ovr->offset[b];  // stays in force until the next load
            break;
        case 3:
            tf = tf * ovr->factor[b];
            cal_offset[b] = ovr->offset[b];
            break;
        default:
            ovr->factor[b] = tf;
            ovr->offset[b] = cal_offset[b];
            break;
        }
        float mf;
        if (side == 0)
            mf = static_cast<float>(
                1.0 / (mside1_const[b] -
                       mside1_linear_1[b] * (1.0 - std::exp(-mside1_exponential_1[b] * t)) -
                       mside1_linear_2[b] * (1.0 - std::exp(-mside1_exponential_2[b] * t))));
        else
            mf = static_cast<float>(
                mside2_const[b] -
                mside2_linear_1[b] * (1.0 - std::exp(-mside2_exponential_1[b] * t)) -
                mside2_linear_2[b] * (1.0 - std::exp(-mside2_exponential_2[b] * t)));
        const float fpf =
            static_cast<float>((fp_temps[fp_code[b]][b] - fp_tref[b]) * fp_tcorr[b] + 1.0);
        const float itf = static_cast<float>((inst_tel[14] - inst_tref[b]) * inst_tcorr[b] + 1.0);
        const uint16_t zero = static_cast<uint16_t>(
            static_cast<uint32_t>(truncate_to_int(static_cast<double>(dark_rest[b]) + 0.5)));

        const short *counts = l1a_data + static_cast<std::ptrdiff_t>(b) * n;
        float *out = l1b_data + static_cast<std::ptrdiff_t>(b) * n;
        const float *mod = modulate ? scan_mod[b % 2] : nullptr;
        if (n >= kScaledMinPixels) {
            const float *h = scaled_lookup(side != 0 ? 1 : 0, b, mf, fpf, itf);
            if (modulate)
                calibrate_band_dispatched<true, true>(counts, n, zero, h, mf, fpf, itf, mod, tf,
                                           cal_offset[b], out);
            else
                calibrate_band_dispatched<false, true>(counts, n, zero, h, mf, fpf, itf, mod, tf,
                                            cal_offset[b], out);
        } else if (modulate) {
            calibrate_band_dispatched<true, false>(counts, n, zero, g_f[b], mf, fpf, itf, mod, tf,
                                        cal_offset[b], out);
        } else {
            calibrate_band_dispatched<false, false>(counts, n, zero, g_f[b], mf, fpf, itf, mod, tf,
                                         cal_offset[b], out);
        }
    }
    return 0;
}

}  // extern "C"
