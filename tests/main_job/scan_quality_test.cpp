// The checks behind scan_quality: one scan's values, and the scene's
// sequence of times with its one midnight wrap.
#include "scan_quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <vector>

namespace {

namespace qc = quorvane::cli;

// Milliseconds in a day. A valid time runs from 0 to kDay - 1; the "out of the day" case expects
// kDay itself to be flagged.
constexpr int32_t kDay = 86400000;

// A scan the navigation can use: 705 km up, the identity attitude, a unit
// Sun vector and a scan path with coefficients.
qc::ScanMeta sound_scan()
{
    // Gain, TDI and mirror side are not set below, so the "sound" case, which expects no bits,
    // also relies on the initial values ScanMeta gives them.
    qc::ScanMeta m;
    m.msec = 48812274;
    // Kilometres from the Earth's centre: the vector is about 7090 long. The failing cases move
    // that length to about 5196 (three times 3000) and to about 11077.
    m.orbit_pos[0] = 2385.25f, m.orbit_pos[1] = -4123.5f, m.orbit_pos[2] = 5251.75f;
    // In a flat 3 by 3 matrix the indices 0, 4 and 8 are the diagonal, hence k % 4.
    for (int k = 0; k < 9; ++k) m.sensor_matrix[k] = k % 4 == 0 ? 1.0f : 0.0f;
    // 0.36 + 0.64 = 1, so the length is one as long as the third component stays zero.
    m.sun_vec[0] = 0.6f, m.sun_vec[1] = 0.8f;
    for (int k = 0; k < 6; ++k) m.scan_coef[k] = 0.125f * static_cast<float>(k + 1);
    for (int b = 0; b < qc::kBands; ++b) m.dark_restore[b] = 19.6f + 0.3f * static_cast<float>(b);
    m.telemetry[qc::kTelemetryInstTemp] = 18.5f;
    return m;
}

TEST(ScanQuality, EachValueCheckSetsItsOwnBit)
{
    // Each row damages a sound scan and gives the whole bit mask expected. The pairs around a
    // limit pin it down: gain 3 and TDI 255 pass, while gain 4, TDI 256 and -1 in either field
    // fail. Different faults in orbit, matrix, Sun vector or scan coefficients share one
    // navigation bit.
    const struct {
        const char *name;
        std::function<void(qc::ScanMeta &)> damage;
        uint32_t bits;
    } cases[] = {
        {"sound", [](qc::ScanMeta &) {}, 0},
        {"gain -1", [](qc::ScanMeta &m) { m.gain[0] = -1; }, qc::kQualityGain},
        {"gain 4", [](qc::ScanMeta &m) { m.gain[7] = 4; }, qc::kQualityGain},
        {"gain 3, TDI 255 still sound", [](qc::ScanMeta &m) { m.gain[2] = 3, m.tdi[2] = 255; }, 0},
        {"TDI 256", [](qc::ScanMeta &m) { m.tdi[3] = 256; }, qc::kQualityTdi},
        {"TDI -1", [](qc::ScanMeta &m) { m.tdi[0] = -1; }, qc::kQualityTdi},
        {"mirror side 2", [](qc::ScanMeta &m) { m.mirror_side = 2; }, qc::kQualityMirrorSide},
        {"orbit NaN", [](qc::ScanMeta &m) { m.orbit_pos[2] = NAN; }, qc::kQualityNavInput},
        {"orbit inside the Earth", [](qc::ScanMeta &m) { m.orbit_pos[0] = m.orbit_pos[1] = m.orbit_pos[2] = 3000; },
         qc::kQualityNavInput},
        {"orbit at 10000 km", [](qc::ScanMeta &m) { m.orbit_pos[2] = 10000; }, qc::kQualityNavInput},
        {"matrix not a rotation", [](qc::ScanMeta &m) { m.sensor_matrix[3] = 0.01f; }, qc::kQualityNavInput},
        {"matrix infinite", [](qc::ScanMeta &m) { m.sensor_matrix[8] = INFINITY; }, qc::kQualityNavInput},
        {"sun vector of length 0.5", [](qc::ScanMeta &m) { m.sun_vec[0] = 0.3f, m.sun_vec[1] = 0.4f; },
         qc::kQualityNavInput},
        {"scan coefficients zero", [](qc::ScanMeta &m) { std::fill(m.scan_coef, m.scan_coef + 6, 0.0f); },
         qc::kQualityNavInput},
        {"scan coefficient NaN", [](qc::ScanMeta &m) { m.scan_coef[4] = NAN; }, qc::kQualityNavInput},
        {"dark restore NaN", [](qc::ScanMeta &m) { m.dark_restore[6] = NAN; }, qc::kQualityDarkTelemetry},
        {"telemetry infinite", [](qc::ScanMeta &m) { m.telemetry[31] = -INFINITY; }, qc::kQualityDarkTelemetry},
        {"two causes", [](qc::ScanMeta &m) { m.gain[1] = 9, m.sun_vec[2] = NAN; },
         qc::kQualityGain | qc::kQualityNavInput},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so the damage of one case cannot leak into the next.
        qc::ScanMeta m = sound_scan();
        c.damage(m);
        // The full mask is compared, not just the expected bit, so a check that also fires for a
        // neighbour's fault fails here.
        EXPECT_EQ(qc::check_scan_values(m), c.bits);
    }
}

// Full-resolution steps: 1/6 s is 167 or 166 whole milliseconds.
std::vector<int32_t> steady(int32_t first, int n, int step = 167)
{
    std::vector<int32_t> t(static_cast<size_t>(n));
    // With first = kDay - 500 and a step of 167, scans 0 to 2 read kDay - 500, kDay - 333 and kDay
    // - 166, and scan 3 reads kDay + 1, which wraps to 1.
    for (int i = 0; i < n; ++i) t[static_cast<size_t>(i)] = (first + i * step) % kDay;  // wraps at midnight
    return t;
}

TEST(ScanQuality, TimesAreJudgedAsASequenceWithOneMidnightWrapAtMost)
{
    // Seconds per scan at full resolution and for subsampled data, about 166.7 and 666.7 ms. The
    // same 667 ms steps are sound under gac and jumps under lac.
    const double lac = 1.0 / 6.0, gac = 4.0 / 6.0;
    // Replaces the times at the given scan indices. The vector is taken by value, so the caller's
    // sequence stays as it was; indices are not checked and must lie inside it.
    auto edit = [](std::vector<int32_t> t, std::map<int, int32_t> at) {
        for (const auto &kv : at) t[static_cast<size_t>(kv.first)] = kv.second;
        return t;
    };
    std::vector<int32_t> back_an_hour = steady(48812274, 10);
    // Scans 5 to 9 keep their regular steps among themselves, yet all five are expected to be
    // flagged, because each lies before the time reached at scan 4.
    for (int i = 5; i < 10; ++i) back_an_hour[static_cast<size_t>(i)] -= 3600000;
    const struct {
        const char *name;
        std::vector<int32_t> msec;
        double scan_seconds;
        // Lists only the scans that should carry a flag; a scan left out must have flags of
        // exactly 0.
        std::map<int, uint32_t> flagged;
        // The outermost scans without a flag. Flagged scans between them do not move these ends.
        int first_good, last_good;
        // Zero marks the cases that cross midnight: it turns on the extra day in the loop below
        // and skips the separate check of the last scan.
        double last_seconds;  // of the last scan
    } cases[] = {
        {"steady", steady(48812274, 10), lac, {}, 0, 9, 48812.274 + 9 * 0.167},
        {"one scan", {48812274}, lac, {}, 0, 0, 48812.274},
        {"subsampled steps of 2/3 s", steady(48812274, 10, 667), gac, {}, 0, 9, 48812.274 + 9 * 0.667},
        {"subsampled steps at full resolution's rate", steady(48812274, 3, 667), lac,
         {{1, qc::kQualityTimeJump}, {2, qc::kQualityTimeJump}}, 0, 0, 48812.274 + 2 * 0.667},
        {"a repeated time", edit(steady(48812274, 10), {{6, 48812274 + 5 * 167}}), lac,
         {{6, qc::kQualityTimeOrder}}, 0, 9, 48812.274 + 9 * 0.167},
        {"back an hour from scan 5", back_an_hour, lac,
         {{5, qc::kQualityTimeOrder}, {6, qc::kQualityTimeOrder}, {7, qc::kQualityTimeOrder},
          {8, qc::kQualityTimeOrder}, {9, qc::kQualityTimeOrder}},
         0, 4, 48812.274 + 9 * 0.167 - 3600},
        {"one scan ten seconds late", edit(steady(48812274, 10), {{4, 48812274 + 4 * 167 + 10000}}), lac,
         {{4, qc::kQualityTimeJump}}, 0, 9, 48812.274 + 9 * 0.167},
        {"a gap of ten seconds from scan 4 on",
         [] {
             std::vector<int32_t> t = steady(48812274, 10);
             // All later scans move together, so only the step from scan 3 to 4 is too long, at
             // 10167 ms. Scan 4 alone is flagged and scan 9 is still the last good one.
             for (int i = 4; i < 10; ++i) t[static_cast<size_t>(i)] += 10000;
             return t;
         }(),
         lac, {{4, qc::kQualityTimeJump}}, 0, 9, 48812.274 + 9 * 0.167 + 10},
        // The scan after the gap is flagged, whichever way the sequence is followed.
        {"a gap after scan 1",
         [] {
             std::vector<int32_t> t = steady(48812274, 10);
             // Here the early scans move instead, so the last time has no 10 s added. The long
             // step is from scan 1 to 2, and the flag belongs to scan 2.
             for (int i = 0; i < 2; ++i) t[static_cast<size_t>(i)] -= 10000;
             return t;
         }(),
         lac, {{2, qc::kQualityTimeJump}}, 0, 9, 48812.274 + 9 * 0.167},
        {"a gap before the anchor",
         {48812274, -1, 48812274 + 334, 48812274 + 10501, 48812274 + 10668, 48812274 + 10835}, lac,
         {{1, qc::kQualityTimeRange}, {2, qc::kQualityTimeJump}}, 0, 5, 48812.274 + 10.835},
        {"the first scan a minute early", edit(steady(48812274, 10), {{0, 48812274 - 60000}}), lac,
         {{0, qc::kQualityTimeJump}}, 1, 9, 48812.274 + 9 * 0.167},
        {"the first scan after the second", edit(steady(48812274, 10), {{0, 48812274 + 200}}), lac,
         {{0, qc::kQualityTimeOrder}}, 1, 9, 48812.274 + 9 * 0.167},
        {"out of the day", edit(steady(48812274, 10), {{2, -5}, {3, kDay}}), lac,
         {{2, qc::kQualityTimeRange}, {3, qc::kQualityTimeRange}}, 0, 9, 48812.274 + 9 * 0.167},
        {"a gap of two bad scans", edit(steady(48812274, 10), {{3, -1}, {4, -1}}), lac,
         {{3, qc::kQualityTimeRange}, {4, qc::kQualityTimeRange}}, 0, 9, 48812.274 + 9 * 0.167},
        {"midnight", steady(kDay - 500, 10), lac, {}, 0, 9, 0},
        {"midnight before the anchor", edit(steady(kDay - 500, 10), {{0, 3600000}}), lac,
         {{0, qc::kQualityTimeJump}}, 1, 9, 0},
        {"a time just after midnight in the afternoon", edit(steady(48812274, 10), {{5, 40}}), lac,
         {{5, qc::kQualityTimeOrder}}, 0, 9, 48812.274 + 9 * 0.167},
        // Scan 5 looks like a wrap, but scan 6 goes on before midnight: the
        // wrap comes at scan 7.
        {"a wrap the next scan does not continue",
         {kDay - 1000, kDay - 833, kDay - 666, kDay - 499, kDay - 332, 2, kDay - 10, 157}, lac,
         {{5, qc::kQualityTimeOrder}}, 0, 7, 0},
        // Back before midnight after the wrap: a day ahead, then behind.
        {"two wraps", edit(steady(kDay - 500, 10), {{6, kDay - 200}, {7, 10}}), lac,
         {{6, qc::kQualityTimeJump}, {7, qc::kQualityTimeOrder}}, 0, 9, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const qc::SceneTimes t = qc::check_scene_times(c.msec, c.scan_seconds);
        const size_t n = c.msec.size();
        for (size_t i = 0; i < n; ++i) {
            auto it = c.flagged.find(static_cast<int>(i));
            const uint32_t expected = it == c.flagged.end() ? 0 : it->second;
            EXPECT_EQ(t.flags[i], expected) << "scan " << i;
            // As read where flagged or before midnight; a day on after an accepted wrap.
            const bool after_wrap = !expected && i > 0 && c.msec[i] < c.msec[0] && c.last_seconds == 0;
            // In the "midnight" case scan 3 reads 1 and must give 86400.001 s. A flagged scan gets
            // no extra day: scan 7 of "two wraps" reads 10 and stays at 0.010 s. The comparison is
            // exact, so the day is added in milliseconds before the one division.
            EXPECT_EQ(t.seconds[i], (c.msec[i] + (after_wrap ? double(kDay) : 0.0)) / 1000.0) << "scan " << i;
        }
        EXPECT_EQ(t.first_good, c.first_good);
        EXPECT_EQ(t.last_good, c.last_good);
        if (c.last_seconds != 0) {
            // A tolerance is needed because the table builds its value from decimal fractions,
            // which round differently from a division of whole milliseconds.
            EXPECT_NEAR(t.seconds[n - 1], c.last_seconds, 1e-9);
        }
    }
}

TEST(ScanQuality, TheReportNamesEachCauseWithItsCount)
{
    long by_cause[qc::kQualityBits] = {};
    // With nothing flagged the report is empty, not "0 of 200".
    EXPECT_EQ(qc::quality_report(0, 200, by_cause), "");
    // The causes add up to 4 for 3 flagged scans, since one scan can have several. Causes with a
    // zero count are left out, and the rest follow in index order.
    by_cause[0] = 2, by_cause[5] = 1, by_cause[8] = 1;
    EXPECT_EQ(qc::quality_report(3, 200, by_cause),
              "3 of 200 scans flagged: 2 gain_code_out_of_range, 1 navigation_input_unsound, 1 not_navigated");
}

}  // namespace
