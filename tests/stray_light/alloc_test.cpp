// The stray-light calls allocate nothing: a whole scene of each variant,
// bright runs included, is pushed through with allocation counting armed.
#include "stray_test_support.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// The sanitizer build has its own allocator; count in the ordinary build.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
namespace {
// The allocator replacements below serve the whole test process, so they count only while this is
// true; set-up and gtest's own allocations stay out of the total.
bool counting = false;
long allocations = 0;
}  // namespace
// Takes the place of the C library's malloc for the whole program. The glibc entry point does the
// real work, since calling malloc by name here would recurse.
extern "C" void *malloc(size_t n)
{
    if (counting)
        ++allocations;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size)
{
    if (counting)
        ++allocations;
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n)
{
    if (counting)
        ++allocations;
    return __libc_realloc(p, n);
}
#define STRAY_COUNTS_ALLOCATIONS 1
#endif

using namespace stray_test;

namespace {

TEST(strayAlloc, ScenesAllocateNothing)
{
#if defined(STRAY_COUNTS_ALLOCATIONS)
    for (const auto &[dtype, npix, lag] :
         {std::tuple<const char *, int, int>{"LAC", 1285, 4},
          std::tuple<const char *, int, int>{"GAC", 248, 2}}) {
        SCOPED_TRACE(dtype);
        const int n = 8;
        std::vector<Scan> scans;
        // The lag calls after the last scan need buffers too, because a returned scan is written
        // over the radiances passed in.
        for (int k = 0; k < n + lag; ++k) {
            scans.push_back(dark_scan(npix, k));
            for (int p = 20 + k; p + 4 < npix; p += 61)
                set_run(scans.back(), p, p + 2, 10.4f);
        }
        std::vector<short> flags(static_cast<size_t>(npix));
        const Knees kn;
        const int dist = 3;
        int initial = 1, line = 0, returned = 0;
        allocations = 0;
        // Armed once the vectors are built and disarmed before the EXPECTs, as both may allocate.
        counting = true;
        for (int k = 0; k < n + lag; ++k)
            returned += stray_light_corr(&initial, n, npix, k, dtype, kGain, kEdgeFrac, kBrightFrac,
                                         kn.ptr(), scans[static_cast<size_t>(k)].rad.data(), &line,
                                         flags.data(), &dist);
        counting = false;
        EXPECT_EQ(returned, n);
        EXPECT_EQ(line, n - 1);
        EXPECT_EQ(allocations, 0);
    }
#else
    GTEST_SKIP() << "allocations are counted in the ordinary build";
#endif
}

}  // namespace
