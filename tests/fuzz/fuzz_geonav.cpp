// geonav_ and geonav_lonlat_ on arbitrary orbit positions, sensor matrices,
// scan-path coefficients, Sun vectors and pixel selections (table entries
// out of 1..1285, steps that overflow int32).  The output arrays hold exactly
// npix elements; geonav_lonlat_ must agree with geonav_ bit for bit.
#include "fuzz_input.h"
#include "quorvane.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// A plausible geometry: a satellite 7078 km from the centre, looking down,
// with the scan-path conic worked out on the scale geonav_ assumes.
struct Geometry {
    float pos[3];
    float smat[9];  // column-major
    float coef[6];
    float sun[3];
};

Geometry base_geometry(float lat_deg, float lon_deg)
{
    const double e = (1.0 - 1.0 / 298.257223563) * (1.0 - 1.0 / 298.257223563);
    const double re = 6378.137, r = 7078.0;
    const double la = lat_deg * M_PI / 180.0, lo = lon_deg * M_PI / 180.0;
    const double p[3] = {r * std::cos(la) * std::cos(lo), r * std::cos(la) * std::sin(lo),
                         r * std::sin(la)};
    // Sensor axes: 3 towards nadir, 1 along the scan (east), 2 completing.
    const double down[3] = {-p[0] / r, -p[1] / r, -p[2] / r};
    const double east[3] = {-std::sin(lo), std::cos(lo), 0.0};
    const double n2[3] = {down[1] * east[2] - down[2] * east[1],
                          down[2] * east[0] - down[0] * east[2],
                          down[0] * east[1] - down[1] * east[0]};
    const double *rows[3] = {east, n2, down};
    Geometry g;
    for (int i = 0; i < 3; ++i) g.pos[i] = static_cast<float>(p[i]);
    for (int rr = 0; rr < 3; ++rr)
        for (int c = 0; c < 3; ++c) g.smat[rr + 3 * c] = static_cast<float>(rows[rr][c]);
    auto wdot = [e](const double *a, const double *b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] / e;
    };
    g.coef[0] = static_cast<float>(wdot(east, east));
    g.coef[1] = static_cast<float>(2.0 * wdot(east, down));
    g.coef[2] = static_cast<float>(wdot(down, down));
    g.coef[3] = static_cast<float>(2.0 * wdot(east, p));
    g.coef[4] = static_cast<float>(2.0 * wdot(down, p));
    g.coef[5] = static_cast<float>(wdot(p, p) - re * re);
    g.sun[0] = 0.42f;
    g.sun[1] = -0.31f;
    g.sun[2] = 0.85f;
    return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quorvane::fuzz::Reader in(data, size);
    const float lat0 = static_cast<float>(in.integer(-90, 90));
    const float lon0 = static_cast<float>(in.integer(-180, 180));
    Geometry g = base_geometry(lat0, lon0);
    for (float &v : g.pos) v = in.real(v);
    for (float &v : g.smat) v = in.real(v);
    for (float &v : g.coef) v = in.real(v);
    for (float &v : g.sun) v = in.real(v);
    const int32_t nsta = in.integer(1, 1285);
    const int32_t ninc = in.integer(-4, 8);
    const int32_t npix = in.integer(0, 1285);

    // Arrays of exactly npix elements.  Beyond 65536 pixels the arrays would
    // be too large for a fuzz run, so such inputs are not called.
    if (npix > 1 << 16) return 0;
    const size_t n = npix > 0 ? static_cast<size_t>(npix) : 0;
    std::vector<float> lat(n), lon(n), solz(n), sola(n), senz(n), sena(n);
    std::vector<float> lat2(n), lon2(n);
    geonav_(g.pos, g.smat, g.coef, g.sun, &nsta, &ninc, &npix, lat.data(), lon.data(),
            solz.data(), sola.data(), senz.data(), sena.data());
    geonav_lonlat_(g.pos, g.smat, g.coef, nullptr, &nsta, &ninc, &npix, lat2.data(),
                   lon2.data());
    // Table entries outside 1..1285 are the caller's error and get whatever
    // the routines choose; within the table both must agree bit for bit.
    bool in_table = true;
    for (int64_t i = 0; i < npix && in_table; ++i) {
        const int64_t k = nsta + i * static_cast<int64_t>(ninc);
        in_table = k >= 1 && k <= 1285;
    }
    if (in_table && n > 0) {
        check(std::memcmp(lat.data(), lat2.data(), sizeof(float) * n) == 0);
        check(std::memcmp(lon.data(), lon2.data(), sizeof(float) * n) == 0);
    }
    return 0;
}
