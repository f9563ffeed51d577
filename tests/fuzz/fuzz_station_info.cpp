// GetStationInfo on arbitrary file contents.  The input is the whole file:
// NUL bytes, lone CR, long lines, no final line break and blank-only files
// all come from the mutator and the seeds.
#include "quorvane.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_path;

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every call prints its information line on standard output.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    const char *dir = std::getenv("TMPDIR");
    g_path = std::string(dir ? dir : "/tmp") + "/quorvane_fuzz_station." + std::to_string(getpid());
    std::atexit([] { unlink(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(g_path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    static char sentinel_center[] = "unchanged-dc";
    static char sentinel_name[] = "unchanged-sn";
    StationInfo info;
    std::memcpy(info.code, "QQQQ", 5);
    info.data_center = sentinel_center;
    info.station_name = sentinel_name;
    info.station_latitude = 2.385f;
    info.station_longitude = -7.25f;

    int status = GetStationInfo(g_path.c_str(), &info);
    check(status == 0 || status == 2 || status == 8);
    if (size == 0) check(status == 8);
    if (status != 0) {
        check(std::memcmp(info.code, "QQQQ", 5) == 0);
        check(info.data_center == sentinel_center && info.station_name == sentinel_name);
        return 0;
    }
    check(std::memchr(info.code, '\0', sizeof info.code) != nullptr);
    // Whatever the library hands over must be a string the caller can free.
    if (info.data_center != sentinel_center) {
        check(info.data_center != nullptr);
        (void)std::strlen(info.data_center);
        std::free(info.data_center);
    }
    if (info.station_name != sentinel_name) {
        check(info.station_name != nullptr);
        (void)std::strlen(info.station_name);
        std::free(info.station_name);
    }
    return 0;
}
