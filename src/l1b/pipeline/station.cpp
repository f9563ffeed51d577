/*
 * Gets the receiving station from an identification file and refuses values the product could not
 * carry. identify_station picks the path, and read_station checks the file, has the library parse
 * it and then validates each field. The library call runs with descriptor 1 redirected, so
 * standard output has to be put back before anything else prints.
 */
#include "station.h"

#include "../input_file.h"
#include "../product_metadata.h"

#include <quorvane.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quorvane::cli {
namespace {

std::string station_status_text(int st)
{
    switch (st) {
    case 2: return "out of memory (status 2)";
    case 6: return "no file named (status 6)";
    case 7: return "cannot be examined (status 7)";
    case 8: return "is empty (status 8)";
    case 9: return "cannot be opened (status 9)";
    case 10: return "cannot be read whole (status 10)";
    default: return "failed with status " + std::to_string(st);
    }
}

// GetStationInfo prints its line "Station information derived from ..."
// on standard output, where the program's output is only what the user
// asked for: the line is caught in a temporary file on descriptor 1 and
// handed to the caller (lost, if no temporary file can be made).  The
// setup runs before any thread that prints.
int station_info_caught(const std::string &path, StationInfo *info, std::string *line)
{
    // Text already buffered must reach the real standard output before descriptor 1 is switched,
    // or it would land in the temporary file.
    std::fflush(stdout);
    std::FILE *target = std::tmpfile();
    const bool caught = target != nullptr;
    // With /dev/null the library's line is lost, but standard output still stays free of it.
    if (!target) target = std::fopen("/dev/null", "w");
    std::unique_ptr<std::FILE, decltype(&std::fclose)> own(target, &std::fclose);
    const int saved = target ? dup(STDOUT_FILENO) : -1;
    const bool redirected = saved >= 0 && dup2(fileno(target), STDOUT_FILENO) >= 0;
    const int st = GetStationInfo(path.c_str(), info);
    // The library's line may still sit in the stdio buffer. Flushed after the descriptor is
    // restored, it would appear on the real standard output.
    std::fflush(stdout);
    if (redirected) dup2(saved, STDOUT_FILENO);
    if (saved >= 0) close(saved);
    if (redirected && caught) {
        // Descriptor 1 shared its file offset with target, so the offset now stands at the end of
        // what was written.
        std::rewind(target);
        char buf[512];
        size_t n;
        while (line->size() < 4096 && (n = std::fread(buf, 1, sizeof buf, target)) > 0) line->append(buf, n);
    }
    return st;
}

}  // namespace

Station read_station(const std::string &path, bool quiet)
{
    auto refuse = [&](const std::string &why) { return Error(kExitStation, "station file " + path + ": " + why); };
    require_regular_input("station file", path, kExitStation);
    struct stat sb;
    // The size is checked first because the library reads the whole file into memory.
    if (stat(path.c_str(), &sb) == 0) {
        if (sb.st_size > kMaxStationFileBytes)
            throw refuse(std::to_string(sb.st_size) + " bytes; a station identification file has at most " +
                         std::to_string(kMaxStationFileBytes));
    }  // else GetStationInfo reports the cause (status 7)
    // A field whose key is absent keeps what it held: NaN marks a missing coordinate.
    StationInfo info{};
    info.station_latitude = NAN;
    info.station_longitude = NAN;
    std::string line;
    int st = station_info_caught(path, &info, &line);
    if (!quiet) std::fputs(line.c_str(), stderr);
    // Both strings are owned before the status is tested, so a refusal frees them as well.
    std::unique_ptr<char, decltype(&std::free)> own_dc(info.data_center, &std::free);
    std::unique_ptr<char, decltype(&std::free)> own_sn(info.station_name, &std::free);
    if (st != 0) throw refuse(station_status_text(st));

    Station s;
    s.source = path;
    // strnlen bounds the copy if the code fills its array without a terminating zero.
    s.code.assign(info.code, strnlen(info.code, sizeof info.code));
    s.name = info.station_name ? info.station_name : "";
    s.data_center = info.data_center ? info.data_center : "";
    if (s.code.empty()) throw refuse("no station code (a \"code:\" line); not a station identification file?");
    auto coordinate = [&](float v, const char *key, float bound) {
        if (std::isnan(v)) throw refuse(std::string("no \"") + key + ":\" line, or its value is NaN");
        // NaN was refused above, so the finiteness test catches infinities. A latitude of 95 gives
        // "station latitude 95 is not within -90..90"; exactly 90 passes.
        if (!std::isfinite(v) || std::fabs(v) > bound) {
            char text[64];
            std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
            throw refuse(std::string(key) + " " + text + " is not within -" + std::to_string(int(bound)) + ".." +
                         std::to_string(int(bound)));
        }
        return v;
    };
    s.latitude = coordinate(info.station_latitude, "station latitude", 90.0f);
    s.longitude = coordinate(info.station_longitude, "station longitude", 180.0f);
    // The pairs hold references to the strings in s, so nothing is copied for the checks.
    for (const auto &[key, value] : {std::pair<const char *, const std::string &>{"code", s.code},
                                     {"station name", s.name},
                                     {"data center", s.data_center}}) {
        if (value.size() > kMaxStationText)
            throw refuse(std::string(key) + " is " + std::to_string(value.size()) + " bytes; at most " +
                         std::to_string(kMaxStationText));
        if (!printable_utf8(value)) throw refuse(std::string(key) + " holds control characters or is not UTF-8 text");
    }
    return s;
}

void print_station_info(const std::string &path)
{
    // A refusal throws here, before any of the listing is printed. The library's own line goes to
    // standard error.
    const Station s = read_station(path);
    std::printf("%s: station identification file\n", path.c_str());
    std::printf("  code             %s\n  station name     %s\n  data center      %s\n", s.code.c_str(), s.name.c_str(),
                s.data_center.c_str());
    std::printf("  latitude         %.4f\n  longitude        %.4f\n", static_cast<double>(s.latitude),
                static_cast<double>(s.longitude));
}

Station identify_station(const ProcessOptions &o)
{
    const char *env = std::getenv("HRPT_STATION_IDENTIFICATION_FILE");
    // A variable that is set but empty counts as unset. The Station returned then has an empty
    // source, which marks the station as unknown.
    if (o.station.empty() && !(env && *env)) return Station{};
    // The option wins over the environment; env is used only when the test above has shown it to
    // be non-null.
    return read_station(o.station.empty() ? env : o.station, o.quiet);
}

}  // namespace quorvane::cli
