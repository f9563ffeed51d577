// The stray-light calls allocate nothing: a whole scene of each variant,
// bright runs included, is pushed through with allocation counting armed.
#include "stray_test_support.h"
#include "alloc_counter.h"

using namespace stray_test;

namespace {

TEST(strayAlloc, ScenesAllocateNothing)
{
    if (!quorvane::test::allocations_counted())
        GTEST_SKIP() << "allocations are counted in the ordinary build";
    // The third value is the window's lag: with 8 scans, LAC hands back scan 0 on call k = 4 and
    // GAC on k = 2.
    for (const auto &[dtype, npix, lag] :
         {std::tuple<const char *, int, int>{"LAC", 1285, 4},
          std::tuple<const char *, int, int>{"GAC", 248, 2}}) {
        SCOPED_TRACE(dtype);
        const int n = 8;
        std::vector<Scan> scans;
        // The last lag scans only feed the draining calls, which still need a radiance buffer to
        // write into.
        for (int k = 0; k < n + lag; ++k) {
            scans.push_back(dark_scan(npix, k));
            // Runs shift one pixel per scan (20..22, then 21..23), so neighbouring scans have
            // overlapping runs.
            for (int p = 20 + k; p + 4 < npix; p += 61)
                set_run(scans.back(), p, p + 2, 10.4f);
        }
        std::vector<short> flags(static_cast<size_t>(npix));
        const Knees kn;
        const int dist = 3;
        int initial = 1, line = 0, returned = 0;
        // Scans, flags and knees are built above, so their own allocations stay out of the count.
        quorvane::test::start_counting_allocations();
        for (int k = 0; k < n + lag; ++k)
            returned += stray_light_corr(&initial, n, npix, k, dtype, kGain, kEdgeFrac, kBrightFrac,
                                         kn.ptr(), scans[static_cast<size_t>(k)].rad.data(), &line,
                                         flags.data(), &dist);
        // Counting stops before the checks, which may allocate themselves.
        const long allocations = quorvane::test::stop_counting_allocations();
        EXPECT_EQ(returned, n);
        // Line numbers passed in are k, so the last scan returned reports 7.
        EXPECT_EQ(line, n - 1);
        EXPECT_EQ(allocations, 0);
    }
}

}  // namespace
