// Helpers of the program's end-to-end tests: running `quorvane` with its
// output captured, a fresh directory per case, a synthetic scene with its
// calibration files, and a read-only view of a netCDF file.
#ifndef QUORVANE_TESTS_MAINJOB_SUPPORT_H
#define QUORVANE_TESTS_MAINJOB_SUPPORT_H

#include <gtest/gtest.h>
#include <netcdf.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// In the unnamed namespace, like the tests that include it: one copy per
// test program, found before the library's namespace quorvane.
namespace {

struct CliRun {
    int status = -1;
    std::string out, err;
};

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A fresh directory per test case.
inline std::string make_case_dir()
{
    const char *base = std::getenv("MAINJOB_TMP");
    std::string tmpl = std::string(base ? base : "/tmp") + "/case-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "/tmp";
    return buf.data();
}

inline CliRun quorvane(const std::string &args, const std::string &dir)
{
    CliRun r;
    std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
    std::string cmd = std::string("'") + QUORVANE_CLI_PATH + "' " + args + " >'" + out + "' 2>'" + err + "'";
    int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

inline std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Read-only view of a netCDF file.
class Nc {
public:
    explicit Nc(const std::string &path) { ok_ = nc_open(path.c_str(), NC_NOWRITE, &id_) == NC_NOERR; }
    ~Nc()
    {
        if (ok_) nc_close(id_);
    }
    bool ok() const { return ok_; }
    int var(const std::string &name) const
    {
        int v = -1;
        return nc_inq_varid(id_, name.c_str(), &v) == NC_NOERR ? v : -1;
    }
    size_t dim(const std::string &name) const
    {
        int d;
        size_t n = 0;
        if (nc_inq_dimid(id_, name.c_str(), &d) == NC_NOERR) nc_inq_dimlen(id_, d, &n);
        return n;
    }
    std::string text(const std::string &var_name, const std::string &att) const
    {
        int v = var_name.empty() ? NC_GLOBAL : var(var_name);
        size_t len = 0;
        nc_type t = NC_NAT;
        if (nc_inq_att(id_, v, att.c_str(), &t, &len) != NC_NOERR) return "<missing>";
        if (t == NC_STRING) {  // text that is not ASCII: one UTF-8 string
            char *p = nullptr;
            if (len != 1 || nc_get_att_string(id_, v, att.c_str(), &p) != NC_NOERR) return "<not one string>";
            std::string s = p ? p : "";
            nc_free_string(1, &p);
            return s;
        }
        std::string s(len, '\0');
        nc_get_att_text(id_, v, att.c_str(), &s[0]);
        return s;
    }
    double number(const std::string &var_name, const std::string &att) const
    {
        int v = var_name.empty() ? NC_GLOBAL : var(var_name);
        double d = NAN;
        nc_get_att_double(id_, v, att.c_str(), &d);
        return d;
    }
    template <class T>
    std::vector<T> values(const std::string &name) const;

private:
    int id_ = -1;
    bool ok_ = false;
};

inline int get_var(int nc, int v, float *out) { return nc_get_var_float(nc, v, out); }
inline int get_var(int nc, int v, double *out) { return nc_get_var_double(nc, v, out); }
inline int get_var(int nc, int v, int *out) { return nc_get_var_int(nc, v, out); }

// The whole variable, converted to T by netCDF; empty when it is missing.
template <class T>
inline std::vector<T> Nc::values(const std::string &name) const
{
    const int v = var(name);
    if (v < 0) return {};
    int nd = 0, dims[NC_MAX_VAR_DIMS];
    nc_inq_varndims(id_, v, &nd);
    nc_inq_vardimid(id_, v, dims);
    size_t n = 1;
    for (int i = 0; i < nd; ++i) {
        size_t l = 0;
        nc_inq_dimlen(id_, dims[i], &l);
        n *= l;
    }
    std::vector<T> out(n);
    if (get_var(id_, v, out.data()) != NC_NOERR) out.clear();
    return out;
}

// What copy_netcdf may change on the way: the length of each dimension, the
// storage of each variable (called between its definition and nc_enddef,
// with the output's id), and the rows of dimension 0 copied per variable.
struct NetcdfCopy {
    int cmode = NC_NETCDF4;
    bool variable_attributes = false;
    std::function<size_t(const std::string &dim, size_t len)> dim_len;
    std::function<void(int out, int var, const std::string &name, int nd, const int *in_dims)> define;
    std::function<size_t(const std::string &var, size_t rows)> rows;
};

// A copy of the netCDF file src as dst: dimensions, global attributes,
// variables (their attributes with variable_attributes) and their values.
inline void copy_netcdf(const std::string &src, const std::string &dst, const NetcdfCopy &how)
{
    int in, out;
    ASSERT_EQ(nc_open(src.c_str(), NC_NOWRITE, &in), NC_NOERR) << src;
    ASSERT_EQ(nc_create(dst.c_str(), how.cmode | NC_CLOBBER, &out), NC_NOERR) << dst;
    int ndims, nvars, natts;
    nc_inq(in, &ndims, &nvars, &natts, nullptr);
    for (int d = 0; d < ndims; ++d) {
        char name[NC_MAX_NAME + 1];
        size_t len;
        int id;
        nc_inq_dim(in, d, name, &len);
        nc_def_dim(out, name, how.dim_len ? how.dim_len(name, len) : len, &id);
    }
    for (int a = 0; a < natts; ++a) {
        char name[NC_MAX_NAME + 1];
        nc_inq_attname(in, NC_GLOBAL, a, name);
        nc_copy_att(in, NC_GLOBAL, name, out, NC_GLOBAL);
    }
    for (int v = 0; v < nvars; ++v) {
        char name[NC_MAX_NAME + 1];
        nc_type type;
        int nd, dims[NC_MAX_VAR_DIMS], nva, id;
        nc_inq_var(in, v, name, &type, &nd, dims, &nva);
        ASSERT_EQ(nc_def_var(out, name, type, nd, dims, &id), NC_NOERR) << name;
        for (int a = 0; how.variable_attributes && a < nva; ++a) {
            char att[NC_MAX_NAME + 1];
            nc_inq_attname(in, v, a, att);
            nc_copy_att(in, v, att, out, id);
        }
        if (how.define) how.define(out, id, name, nd, dims);
    }
    ASSERT_EQ(nc_enddef(out), NC_NOERR);
    for (int v = 0; v < nvars; ++v) {
        char name[NC_MAX_NAME + 1];
        int nd, dims[NC_MAX_VAR_DIMS];
        nc_inq_var(in, v, name, nullptr, &nd, dims, nullptr);
        size_t start[NC_MAX_VAR_DIMS] = {}, count[NC_MAX_VAR_DIMS], n = 1;
        for (int k = 0; k < nd; ++k) nc_inq_dimlen(in, dims[k], &count[k]);
        if (nd > 0 && how.rows) count[0] = how.rows(name, count[0]);
        for (int k = 0; k < nd; ++k) n *= count[k];
        if (n == 0) continue;
        std::vector<double> buf(n);  // room for any element type
        ASSERT_EQ(nc_get_vara(in, v, start, count, buf.data()), NC_NOERR) << name;
        ASSERT_EQ(nc_put_vara(out, v, start, count, buf.data()), NC_NOERR) << name;
    }
    nc_close(in);
    ASSERT_EQ(nc_close(out), NC_NOERR);
}

// A synthetic scene and its calibration files in a fresh directory.
struct Scene {
    std::string dir, scene, legacy, table, station;
};

inline Scene synth(const std::string &extra)
{
    Scene s;
    s.dir = make_case_dir();
    CliRun r = quorvane("synth -q --out '" + s.dir + "' " + extra, s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::getline(lines, s.scene);
    std::getline(lines, s.legacy);
    std::getline(lines, s.table);
    std::getline(lines, s.station);
    return s;
}

}  // namespace

#endif
