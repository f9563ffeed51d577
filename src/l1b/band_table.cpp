/*
 * Finds the installed band table and parses it into the fixed eight-entry arrays of BandTable. The
 * path search returns a name even when no candidate exists, so the failure surfaces in the reader,
 * with that path in its message. The reader walks the file once, holding it to an exact header
 * line and then bands 1 to 8 in order. A broken rule throws through one helper, which puts the
 * path, and the line where one applies, in the text, so a returned table is always complete.
 */
#include "band_table.h"

#include "input_file.h"

#ifndef QUORVANE_LIB_TO_DATA
#define QUORVANE_LIB_TO_DATA "../share/quorvane"
#endif

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <dlfcn.h>
#include <unistd.h>
#include <vector>

namespace quorvane::cli {
namespace {

constexpr const char *kHeader = "band,centre_um,width_um";
constexpr int kMaxLine = 256;  // longer lines are not a band table

// Line numbers start at 1; passing 0 leaves the line out, for faults of the file as a whole.
[[noreturn]] void bad(const std::string &path, int line, const std::string &what)
{
    throw Error(kExitBands, "band table " + path + (line > 0 ? ": line " + std::to_string(line) : "") + ": " + what);
}

// A finite number filling the whole field, or false.
bool parse_number(const std::string &s, double *v)
{
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    *v = std::strtod(s.c_str(), &end);
    // A value out of double's range sets errno, and trailing text such as "0.5um" leaves end short
    // of the NUL; isfinite turns away "nan" and "inf", which strtod accepts.
    return errno == 0 && *end == '\0' && std::isfinite(*v);
}

}  // namespace

std::string default_band_table_path()
{
    // Beside the object holding this code: libquorvane_l1b in <libdir>, or
    // a program in <bindir> that links the core in.
    std::vector<std::string> candidates;
    Dl_info info{};
    // The address of this very function identifies the object it was linked into, whether shared
    // library or program.
    if (dladdr(reinterpret_cast<void *>(&default_band_table_path), &info) && info.dli_fname) {
        std::string p(info.dli_fname);
        size_t k = p.find_last_of('/');
        const std::string dir = k == std::string::npos ? "." : p.substr(0, k);
        candidates.push_back(dir + "/" QUORVANE_LIB_TO_DATA "/bands-v1.csv");
        candidates.push_back(dir + "/../share/quorvane/bands-v1.csv");
    }
    char exe[PATH_MAX];
    // readlink adds no terminating NUL, hence the byte kept free for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = ".";
    if (n > 0) {
        exe[n] = '\0';
        std::string p(exe);
        size_t k = p.find_last_of('/');
        if (k != std::string::npos) dir = p.substr(0, k);
    }
    candidates.push_back(dir + "/../share/quorvane/bands-v1.csv");
    char resolved[PATH_MAX];
    for (const std::string &path : candidates)
        if (realpath(path.c_str(), resolved)) return resolved;
    // Never empty: the candidate built from the executable's directory, or from "." if that is
    // unknown, is always added.
    return candidates.back();
}

BandTable read_band_table(const std::string &path)
{
    require_regular_input("band table", path, kExitBands);
    std::ifstream in(path, std::ios::binary);
    if (!in) bad(path, 0, std::string("cannot open: ") + std::strerror(errno));
    in.seekg(0, std::ios::end);
    if (in.tellg() > 64 * kMaxLine) bad(path, 0, "too large for a band table");
    in.seekg(0);
    BandTable t;
    t.path = path;
    std::string line;
    int lineno = 0, rows = 0;
    bool header = false;
    while (std::getline(in, line)) {
        ++lineno;
        // Measured before the carriage return is dropped, so a CRLF line has room for 255
        // characters of text.
        if (line.size() > kMaxLine) bad(path, lineno, "line longer than " + std::to_string(kMaxLine) + " characters");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!header) {
            if (line != kHeader) bad(path, lineno, std::string("first line is not \"") + kHeader + "\"");
            header = true;
            continue;
        }
        if (line.empty()) continue;
        // Tested before anything is stored, so rows stays a valid index into the arrays.
        if (rows == kBands) bad(path, lineno, "more than 8 bands");
        std::string f[3];
        // With no first comma b takes npos from a, so the one test of b below covers both missing
        // commas.
        size_t a = line.find(','), b = a == std::string::npos ? a : line.find(',', a + 1);
        if (b == std::string::npos || line.find(',', b + 1) != std::string::npos)
            bad(path, lineno, "not three comma-separated fields");
        f[0] = line.substr(0, a);
        f[1] = line.substr(a + 1, b - a - 1);
        f[2] = line.substr(b + 1);
        double band, centre, width;
        if (!parse_number(f[0], &band) || band != rows + 1)
            bad(path, lineno, "band \"" + f[0] + "\" where band " + std::to_string(rows + 1) + " is due");
        if (!parse_number(f[1], &centre) || centre <= 0 || centre > 1000)
            bad(path, lineno, "centre wavelength \"" + f[1] + "\" is not a number in (0, 1000] um");
        // Keeps the lower edge, centre - width/2, above zero: a centre of 0.5 um allows widths
        // below 1.0 um.
        if (!parse_number(f[2], &width) || width <= 0 || width >= 2 * centre)
            bad(path, lineno, "width \"" + f[2] + "\" is not a number in (0, 2 x centre) um");
        t.centre_um[rows] = centre;
        t.width_um[rows] = width;
        ++rows;
    }
    // getline stops alike at end of file and on a failed read; this tells them apart before a
    // short count is blamed on the table.
    if (in.bad()) bad(path, lineno, "read error");
    if (!header) bad(path, 0, "empty file");
    if (rows != kBands) bad(path, 0, std::to_string(rows) + " bands; the radiometer has 8");
    return t;
}

}  // namespace quorvane::cli
