// The lossy mode: BitRound of the float variables to N significant bits.
// The rounding against an arithmetic reference and against netCDF-C's own
// quantization of the same values; the program's products with it, each
// float variable within its error bound and marked as netCDF marks it, and
// the default still lossless.
#include "chunk_codec.h"
#include "mainjob_support.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace {

namespace qc = quorvane::cli;

std::string q(const std::string &s) { return "'" + s + "'"; }

uint32_t bits_of(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Rounding to `bits` mantissa bits in plain arithmetic, half away from
// zero, in double (exact for floats): the quantum of a normal value is its
// binade's 2^(e - bits), of a denormal the smallest normal binade's.  A
// result beyond FLT_MAX becomes inf by the conversion.
float reference_round(float x, int bits)
{
    if (x == 0 || std::isinf(x)) return x;
    int e = std::ilogb(x);
    if (e < FLT_MIN_EXP - 1) e = FLT_MIN_EXP - 1;
    const double q = std::ldexp(1.0, e - bits);
    return static_cast<float>(std::copysign(std::floor(std::fabs(static_cast<double>(x)) / q + 0.5) * q, x));
}

const float kFill = -999.0f;

std::vector<float> table_of_values()
{
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 3.14159265f, -2.71828183f, 1.0f / 3.0f, 0.1f, 123456.789f,
                            -0.000123456f, 1.5f, 1.75f, 1.9999999f, 65535.0f, 6.0221e23f, 1e-30f,
                            FLT_MAX, -FLT_MAX, FLT_MIN, -FLT_MIN, std::numeric_limits<float>::denorm_min(),
                            FLT_MIN / 3.0f, -FLT_MIN * 0.7f, INFINITY, -INFINITY, kFill, kFill * 1.0001f};
    // Halfway cases of 8 bits: 1 + 2^-9 rounds up, 1 + 2^-9 - ulp down.
    v.push_back(1.0f + std::ldexp(1.0f, -9));
    v.push_back(std::nextafter(1.0f + std::ldexp(1.0f, -9), 0.0f));
    for (int i = 1; i < 200; ++i) v.push_back(std::sin(static_cast<float>(i)) * std::pow(10.0f, static_cast<float>(i % 13 - 6)));
    return v;
}

TEST(BitRound, FiniteValuesAsTheArithmeticReferenceFillKept)
{
    const std::vector<float> in = table_of_values();
    for (int bits : {1, 2, 8, 12, 16, 22, 23}) {
        SCOPED_TRACE(bits);
        std::vector<float> out(in.size());
        qc::bitround_floats(in.data(), in.size(), bits, kFill, out.data());
        for (size_t i = 0; i < in.size(); ++i) {
            SCOPED_TRACE(in[i]);
            const float want = in[i] == kFill ? kFill : reference_round(in[i], bits);
            EXPECT_EQ(bits_of(out[i]), bits_of(want));
            if (std::isnormal(in[i]) && std::isfinite(out[i])) {
                EXPECT_LE(std::fabs((out[i] - in[i]) / in[i]), std::ldexp(1.0, -(bits + 1)));
            }
        }
        // In place gives the same.
        std::vector<float> same = in;
        qc::bitround_floats(same.data(), same.size(), bits, kFill, same.data());
        EXPECT_EQ(std::memcmp(same.data(), out.data(), out.size() * sizeof(float)), 0);
    }
}

TEST(BitRound, NaNAsNetcdfRoundsIt)
{
    const float qnan = std::numeric_limits<float>::quiet_NaN();
    float in[3] = {qnan, -qnan, qnan}, out[3];
    // A NaN fill is never equal to itself: rounded like any NaN.
    qc::bitround_floats(in, 3, 8, qnan, out);
    for (float f : out) EXPECT_TRUE(std::isnan(f));
    EXPECT_EQ(bits_of(out[0]), bits_of(qnan));
    EXPECT_EQ(bits_of(out[1]), bits_of(-qnan));
}

// netCDF-C's quantization of the same values, with the same fill value:
// written through nc_put_var_float into a variable under
// NC_QUANTIZE_BITROUND and read back.
TEST(BitRound, BitIdenticalToNetcdf)
{
    std::vector<float> in = table_of_values();
    in.push_back(std::numeric_limits<float>::quiet_NaN());
    const std::string dir = make_case_dir();
    for (int bits : {1, 8, 12, 16, 23}) {
        SCOPED_TRACE(bits);
        const std::string path = dir + "/q" + std::to_string(bits) + ".nc";
        int nc, dim, var;
        ASSERT_EQ(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc), NC_NOERR);
        ASSERT_EQ(nc_def_dim(nc, "n", in.size(), &dim), NC_NOERR);
        ASSERT_EQ(nc_def_var(nc, "v", NC_FLOAT, 1, &dim, &var), NC_NOERR);
        ASSERT_EQ(nc_def_var_fill(nc, var, NC_FILL, &kFill), NC_NOERR);
        ASSERT_EQ(nc_def_var_quantize(nc, var, NC_QUANTIZE_BITROUND, bits), NC_NOERR);
        ASSERT_EQ(nc_enddef(nc), NC_NOERR);
        ASSERT_EQ(nc_put_var_float(nc, var, in.data()), NC_NOERR);
        ASSERT_EQ(nc_close(nc), NC_NOERR);
        ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
        std::vector<float> theirs(in.size()), ours(in.size());
        ASSERT_EQ(nc_get_var_float(nc, var, theirs.data()), NC_NOERR);
        nc_close(nc);
        qc::bitround_floats(in.data(), in.size(), bits, kFill, ours.data());
        for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(bits_of(ours[i]), bits_of(theirs[i])) << in[i];
    }
}

// Variable name -> number of significant bits recorded, 0: none; for every
// float variable of the product.
std::map<std::string, int> recorded_bits(const std::string &path)
{
    std::map<std::string, int> out;
    int nc, nvars = 0;
    if (nc_open(path.c_str(), NC_NOWRITE, &nc) != NC_NOERR) return out;
    nc_inq_nvars(nc, &nvars);
    for (int v = 0; v < nvars; ++v) {
        char name[NC_MAX_NAME + 1];
        nc_type t;
        nc_inq_var(nc, v, name, &t, nullptr, nullptr, nullptr);
        if (t != NC_FLOAT) continue;
        int bits = 0;
        nc_type at;
        size_t len = 0;
        if (nc_inq_att(nc, v, NC_QUANTIZE_BITROUND_ATT_NAME, &at, &len) == NC_NOERR && at == NC_INT && len == 1)
            nc_get_att_int(nc, v, NC_QUANTIZE_BITROUND_ATT_NAME, &bits);
        out[name] = bits;
    }
    nc_close(nc);
    return out;
}

TEST(SignificantBits, ProductsRoundedWithinTheBoundAndMarked)
{
    const Scene s = synth("--scans 130");
    const std::string lossless = s.dir + "/lossless.nc", zero = s.dir + "/zero.nc";
    auto run = [&](const std::string &out, const std::string &extra) {
        CliRun r = quorvane("process -q " + q(s.scene) + " --out " + q(out) + " --cal " + q(s.legacy) + " " + extra, s.dir);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    run(lossless, "");
    run(zero, "--significant-bits 0");
    const std::map<std::string, int> plain = recorded_bits(lossless);
    ASSERT_GE(plain.size(), 17u);  // 8 radiances, 6 geometry fields, 3 satellite coordinates
    Nc a(lossless), z(zero);
    bool low_bits_seen = false;
    for (const auto &[name, bits] : plain) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bits, 0);
        EXPECT_EQ(recorded_bits(zero).at(name), 0);
        const std::vector<float> va = a.values<float>(name), vz = z.values<float>(name);
        ASSERT_EQ(va.size(), vz.size());
        EXPECT_EQ(std::memcmp(va.data(), vz.data(), va.size() * sizeof(float)), 0);
        for (float f : va) low_bits_seen = low_bits_seen || (std::isfinite(f) && (bits_of(f) & 0xff) != 0);
    }
    EXPECT_TRUE(low_bits_seen) << "the lossless product holds no float with its low mantissa bits set";

    for (int n : {8, 12, 16}) {
        SCOPED_TRACE(n);
        const std::string out = s.dir + "/bits" + std::to_string(n) + ".nc";
        run(out, "--significant-bits " + std::to_string(n));
        Nc r(out);
        ASSERT_TRUE(r.ok());
        const uint32_t dropped = (uint32_t{1} << (23 - n)) - 1;
        for (const auto &[name, bits] : recorded_bits(out)) {
            SCOPED_TRACE(name);
            EXPECT_EQ(bits, n);
            const std::vector<float> exact = a.values<float>(name), rounded = r.values<float>(name);
            ASSERT_EQ(exact.size(), rounded.size());
            ASSERT_FALSE(exact.empty());
            double worst = 0;
            for (size_t i = 0; i < exact.size(); ++i) {
                if (std::isnan(exact[i])) {
                    EXPECT_TRUE(std::isnan(rounded[i]));
                    continue;
                }
                EXPECT_EQ(bits_of(rounded[i]) & dropped, 0u) << exact[i];
                if (exact[i] != 0) worst = std::max(worst, std::fabs(static_cast<double>(rounded[i]) - exact[i]) / std::fabs(exact[i]));
            }
            EXPECT_LE(worst, std::ldexp(1.0, -n));
        }
    }
    // The other variables are unchanged.
    Nc r(s.dir + "/bits8.nc");
    EXPECT_EQ(r.values<double>("scan_time"), a.values<double>("scan_time"));
    EXPECT_EQ(r.values<int>("stray_light_flag"), a.values<int>("stray_light_flag"));
}

}  // namespace
