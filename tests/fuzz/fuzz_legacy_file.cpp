// The legacy loader on arbitrary file contents: the input is the calibration
// file, mutated from valid fixture files.  Every input is loaded afresh (the
// scene start changes with each one), so each reaches the structure check
// and, when it passes, the HDF4 library and the loader's own reads.  A crash
// inside the HDF4 library is a crash here too: this target shows what the
// structure check does not yet catch.  Leaks HDF4 makes on its own failure
// paths are suppressed (lsan_hdf4_failed_open.supp, set by scripts/fuzz.sh).
#include "input_file.h"
#include "quorvane.h"

#include <cstdint>
#include <vector>

namespace {

quorvane::fuzz::InputFile *g_input = nullptr;

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_input = new quorvane::fuzz::InputFile("quorvane_fuzz_legacy_file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A new scene start for every input, so that every input is loaded.
    const int smsec = static_cast<int>(g_input->count() % 86400000u);
    const char *path = g_input->write(data, size);
    if (!path) return 0;

    std::vector<short> counts(8 * 64, 300);
    std::vector<float> rads(8 * 64);
    float dark[8] = {20.25f, 19.5f, 21.0f, 18.75f, 20.0f, 22.5f, 17.25f, 19.0f};
    short gain[8] = {0, 1, 2, 3, 0, 1, 2, 3}, tdi[8] = {0, 17, 33, 64, 100, 128, 200, 255};
    short fp[8] = {40, 57, 74, 91, 108, 125, 142, 159};
    float tel[16] = {};
    cal_override ovr{};
    char dtype[] = "LAC";
    const int status = calibrate_l1a(path, 1998, 100, smsec, 100, 3600000, dtype, 1, 1,
                                     64, dark, gain, tdi, fp, tel, 0, counts.data(), rads.data(),
                                     &ovr);
    check(status <= 0 && status >= -6 && status != -5);  // -6: a damaged TDI_list row
    return 0;
}
