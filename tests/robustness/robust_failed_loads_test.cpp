// Regression: failed loads of damaged legacy files used to poison the
// process.  HDF4 4.2.15 returns from Vinitialize (some vdata headers) and
// SDstart (an attribute vdata without records) with an access id still
// open, or from a failed SDstart without closing its own file id; the
// loader then could not close the file, and HDF4 kept it: a descriptor and
// up to 53 KB (25 KB on average) per failed load of these files, and a later
// valid file failed once the descriptors ran out, or at once at the path of
// a failed one (HDF4 keys open files by name).
//
// What HDF4 itself loses on the way out of those failures (the record of
// the vdata whose header it could not read, nodes of the SD attribute
// reader) no caller can free: a few hundred bytes per load of these files
// on average, a few KB at most.  The heap bound sits above that and far
// below the file HDF4 used to keep.
#include "child_process.h"
#include "temp_path.h"
#include "file_bytes.h"
#include "hdf4_damage.h"
#include "heap_in_use.h"
#include "legacy_cal_writer.h"
#include "legacy_scan.h"
#include "quorvane.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace qt = quorvane::test;

// Damaged files that pass the structure check, most of which fail inside
// HDF4 and leave the file open: every vdata header whose descriptor claims
// 128 bytes more (Vinitialize then reads the header's version from the
// wrong bytes and, for most, fails with an access id open), every attribute
// vdata with no records (SDstart succeeds with an access id open, the
// attribute read fails), and every vdata's data moved 2 bytes back or 4 on
// (where that changes a dimension's size, SDstart fails without closing
// its own file id).
std::vector<std::vector<char>> damaged_variants(const std::vector<char> &valid)
{
    std::vector<std::vector<char>> out;
    for (const qt::DescriptorAt &d : qt::descriptors(valid)) {
        std::vector<char> b = valid;
        if (d.tag == qt::kTagVdata && d.offset >= 2) {
            for (int shift : {-2, 4}) {
                b = valid;
                qt::put_be32(b, d.pos + 4, static_cast<uint32_t>(d.offset + shift));
                out.push_back(std::move(b));
            }
            continue;
        }
        if (d.tag != qt::kTagVdataHeader) continue;
        qt::put_be32(b, d.pos + 8, static_cast<uint32_t>(d.length + 128));
        out.push_back(std::move(b));
        const size_t fields = qt::get_be16(valid, static_cast<size_t>(d.offset) + 8);
        if (qt::string_of(valid, d, static_cast<int>(fields) + 1) != "Attr0.0") continue;
        b = valid;
        qt::put_be32(b, static_cast<size_t>(d.offset) + 2, 0);
        out.push_back(std::move(b));
    }
    return out;
}

TEST(robust_failed_loads, leave_no_descriptor_and_no_stale_file_behind)
{
    const std::string valid_path = qt::temp_path("robust_failed_valid.hdf");
    quorvane::legacy_cal::write(valid_path, quorvane::legacy_cal::default_description());
    const std::vector<char> valid = qt::read_bytes(valid_path);
    const std::string stem = qt::temp_path("robust_failed_load");
    int call = 0;

    // Warm-up (HDF4's one-time state and free lists, stdio buffers), which
    // also keeps the variants that fail to load.
    std::vector<std::vector<char>> variants;
    for (std::vector<char> &b : damaged_variants(valid)) {
        const std::string path = stem + ".warm" + std::to_string(call);
        qt::write_bytes(path, b);
        if (qt::legacy_scan_status(path, call++) < 0) variants.push_back(std::move(b));
        std::remove(path.c_str());
    }
    ASSERT_GE(variants.size(), 20u);
    ASSERT_EQ(qt::legacy_scan_status(valid_path, call++), 0);

    const int loads = 5000;
    std::string path;
    std::vector<long> growth(variants.size(), 0);
    const int fds_before = qt::open_descriptors();
    const long heap_before = qt::heap_in_use();
    int loaded = 0;
    for (int i = 0; i < loads; ++i) {
        if (!path.empty()) std::remove(path.c_str());
        path = stem + "." + std::to_string(i);
        const size_t k = static_cast<size_t>(i) % variants.size();
        qt::write_bytes(path, variants[k]);
        const long h = qt::heap_in_use();
        loaded += qt::legacy_scan_status(path, call++) >= 0;
        growth[k] += qt::heap_in_use() - h;
    }
    const long heap_after = qt::heap_in_use();
    const int fds_after = qt::open_descriptors();

    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(fds_after, fds_before) << "descriptors left open after " << loads << " failed loads";
    // HDF4's own losses on these files: 0.5 KB per load on average.
    const long per_load_bound = 2048;
    EXPECT_LT(heap_after - heap_before, per_load_bound * loads)
        << "heap grew by " << heap_after - heap_before << " bytes";
    EXPECT_EQ(qt::legacy_scan_status(valid_path, call++), 0) << "a valid file at a new path";
    const std::string renamed = stem + ".valid";
    qt::write_bytes(renamed, valid);
    ASSERT_EQ(std::rename(renamed.c_str(), path.c_str()), 0);
    EXPECT_EQ(qt::legacy_scan_status(path, call++), 0) << "a valid file renamed over the last failed one";

    const int per_variant = loads / static_cast<int>(variants.size());
    std::printf("%d failed loads: descriptors %d -> %d, heap %ld -> %ld bytes; per load of a variant "
                "%ld to %ld bytes\n",
                loads, fds_before, fds_after, heap_before, heap_after,
                *std::min_element(growth.begin(), growth.end()) / per_variant,
                *std::max_element(growth.begin(), growth.end()) / per_variant);
    std::remove(path.c_str());
    std::remove(valid_path.c_str());
}

}  // namespace
