// geonav_ and geonav_lonlat_ called from many threads at once, starting
// before the first call of either routine: the set-up must happen once and be
// complete before any thread reads the tables, and every thread's results
// must equal a single-threaded run bit for bit.  Built and run under
// ThreadSanitizer too (scripts/test.sh --tsan), which reports any access to
// the set-up's state that is not ordered after its writes.
#include "nav_test_support.h"
#include "quorvane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace navtest;

namespace {

struct Job {
    const char *what;
    Scene scene;
    int32_t nsta, ninc, npix;
    bool lonlat;  // geonav_lonlat_ instead of geonav_
};

// Layouts of both routines, fills (past the horizon, entries outside the
// table) included.
std::vector<Job> jobs()
{
    return {
        {"full nadir", make_scene(37.42, -122.08, 191.7, 0.0, 0.0), 1, 1, 1285, false},
        {"full nadir lonlat", make_scene(37.42, -122.08, 191.7, 0.0, 0.0), 1, 1, 1285, true},
        {"subsampled tilted", make_scene(-41.7, 173.2, 12.4, 20.0, 0.0), 147, 4, 248, false},
        {"subsampled tilted lonlat", make_scene(-41.7, 173.2, 12.4, 20.0, 0.0), 147, 4, 248, true},
        {"past horizon, reversed", make_scene(-12.63, 47.9, 348.3, -20.0, 6.5), 1285, -1, 1285,
         false},
        {"entries off the table lonlat", make_scene(64.9, -18.3, 193.6, 0.0, 2.1), -31, 7, 203,
         true},
    };
}

struct Result {
    std::vector<float> v[6];  // lat, lon, sol_zen, sol_azi, sen_zen, sen_azi
};

Result run(const Job &j)
{
    Result r;
    for (auto &a : r.v) a.assign(j.npix, -7.25f);
    if (j.lonlat)
        geonav_lonlat_(j.scene.p, j.scene.m, j.scene.coef, nullptr, &j.nsta, &j.ninc, &j.npix,
                       r.v[0].data(), r.v[1].data());
    else
        geonav_(j.scene.p, j.scene.m, j.scene.coef, j.scene.sun, &j.nsta, &j.ninc, &j.npix,
                r.v[0].data(), r.v[1].data(), r.v[2].data(), r.v[3].data(), r.v[4].data(),
                r.v[5].data());
    return r;
}

bool same_bits(const Result &a, const Result &b)
{
    for (int k = 0; k < 6; ++k)
        if (a.v[k].size() != b.v[k].size() ||
            std::memcmp(a.v[k].data(), b.v[k].data(), a.v[k].size() * sizeof(float)) != 0)
            return false;
    return true;
}

// Threads released together at the first call; each starts at another job,
// so both routines make their first call in several threads at once, then
// every thread runs every job several rounds.
TEST(navThreads, ColdStartFromManyThreadsMatchesOneThread)
{
    constexpr int kThreads = 16, kRounds = 3;
    const std::vector<Job> table = jobs();
    const int njobs = static_cast<int>(table.size());
    std::vector<std::vector<Result>> got(kThreads, std::vector<Result>(njobs * kRounds));
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            for (int r = 0; r < kRounds; ++r)
                for (int k = 0; k < njobs; ++k) {
                    const int j = (t + k) % njobs;
                    got[t][r * njobs + j] = run(table[j]);
                }
        });
    for (auto &th : pool) th.join();

    for (int j = 0; j < njobs; ++j) {
        SCOPED_TRACE(table[j].what);
        const Result want = run(table[j]);
        ASSERT_NE(want.v[0][0], -7.25f);
        for (int t = 0; t < kThreads; ++t)
            for (int r = 0; r < kRounds; ++r)
                EXPECT_TRUE(same_bits(got[t][r * njobs + j], want))
                    << "thread " << t << ", round " << r;
    }
}

}  // namespace
