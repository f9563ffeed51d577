// The calibration-table check on arbitrary file contents: the input is the
// table file, mutated from valid tables stored plainly and in HDF4's special
// forms (compressed, chunked, appended).  Every input is written under a new
// name and checked with quorvane_check_caltable, which runs every step of
// read_caltable without ending the process, so each input reaches the
// structure check and, when it passes, the HDF4 library and the reader's
// own checks.
#include "input_file.h"
#include "quorvane.h"

#include <cstdint>
#include <cstring>

// HDF4 keeps part of what it set up when it fails half-way through opening
// a damaged file (docs/robustness.md); leaks of this library's own code are
// still reported.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libdfalt.so\nleak:libmfhdfalt.so\n";
}

namespace {

quorvane::fuzz::InputFile *g_input = nullptr;

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_input = new quorvane::fuzz::InputFile("quorvane_fuzz_caltable_file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = g_input->write(data, size);
    if (!path) return 0;

    // A buffer shorter than most messages, and guard bytes after it.
    char message[72 + 8];
    std::memset(message, 0x5a, sizeof message);
    const int family = quorvane_check_caltable(path, message, 72);
    check(family >= 0 && family <= 3);
    const size_t len = strnlen(message, 72);
    check(len < 72);
    for (size_t i = 72; i < sizeof message; ++i) check(message[i] == 0x5a);
    check(family == 0 ? len == 0 : std::strncmp(message, "-E- get_cal_qrv.cpp ", 20) == 0);
    return 0;
}
