// The scene reader on whole scene files, mutated from synthetic scenes
// (scripts/fuzz.sh writes them with `quorvane synth`).  Each input is
// opened as the program opens a scene: the first open in a child process,
// which takes a crash of HDF5 or netCDF on a damaged file as damage, then
// the open here and a read of every scan.  What this process does must
// never crash, hang, leak or trip a sanitizer, whatever the bytes; a
// refusal is an Error with the scene's status, or std::bad_alloc.
#include "input_file.h"

#include "scene.h"

#include <cstdint>
#include <new>
#include <vector>

namespace {

namespace qc = quorvane::cli;

quorvane::fuzz::InputFile *g_input = nullptr;

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_input = new quorvane::fuzz::InputFile("quorvane_fuzz_scene_file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = g_input->write(data, size);
    if (!path) return 0;
    try {
        qc::SceneReader scene(path, 1);
        const qc::SceneHeader &h = scene.header();
        check(h.nscans >= 1 && h.npix >= 1 && h.npix <= qc::kFullScanPixels);
        std::vector<int16_t> counts(static_cast<size_t>(qc::kBands) * static_cast<size_t>(h.npix));
        qc::ScanMeta meta;
        for (int s = 0; s < h.nscans; ++s) scene.read_scan(s, meta, counts.data());
    } catch (const qc::Error &e) {
        check(e.code() == qc::kExitScene || e.code() == qc::kExitInternal);
    } catch (const std::bad_alloc &) {
    }
    return 0;
}
