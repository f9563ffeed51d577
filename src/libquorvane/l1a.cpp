// Dark-restore statistics of a scene: per band, mean and standard deviation
// of the readings within 15 % of the band's median.
#include "quorvane.h"

#include <gsl/gsl_sort.h>
#include <gsl/gsl_statistics_double.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int dark_rest_stat(const int16_t *dark_samples, int32_t nrec, float dark_mean[8],
                              float dark_sdev[8])
{
    const std::size_t n = nrec > 0 ? static_cast<std::size_t>(nrec) : 0;
    if (dark_mean == nullptr || dark_sdev == nullptr || (n > 0 && dark_samples == nullptr))
        return 0;
    if (n > SIZE_MAX / sizeof(double))
        return 0;
    // One element at least, so that an empty scene still gets a buffer
    // (malloc(0) may return null) and a null result always means failure.
    auto *buf = static_cast<double *>(std::malloc((n > 0 ? n : 1) * sizeof(double)));
    if (buf == nullptr)
        return 0;

    // None of the GSL calls below raises a GSL error, for any count
    // including 0: the median and mean of nothing are 0, the sd of nothing
    // is 0 and of one value NaN (divisor n - 1 = 0).  So no error handler,
    // the caller's or GSL's aborting default, is ever invoked.
    for (int b = 0; b < 8; ++b) {
        // Indexing in size_t: 8 * nrec can exceed the int range.
        for (std::size_t k = 0; k < n; ++k)
            buf[k] = dark_samples[8 * k + static_cast<std::size_t>(b)];
        gsl_sort(buf, 1, n);
        const double median = gsl_stats_median_from_sorted_data(buf, 1, n);
        const double lo = 0.85 * median;
        const double hi = median * 1.15;

        std::size_t j = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const double v = dark_samples[8 * k + static_cast<std::size_t>(b)];
            if (v > lo && v < hi)
                buf[j++] = v;
        }
        dark_mean[b] = static_cast<float>(gsl_stats_mean(buf, 1, j));
        dark_sdev[b] = static_cast<float>(gsl_stats_sd(buf, 1, j));
    }
    std::free(buf);
    return 0;
}
