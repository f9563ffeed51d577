// libquorvane_l1b through its C interface: the option checks the program
// makes, one run at a time per process, cancelling, status texts, the scene
// reader, and the product against the program's.
#include "../robustness/hdf4_damage.h"
#include "mainjob_support.h"

#include <quorvane.h>
#include <quorvane_l1b.h>

#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// The quotes make a path one word for the shell that std::system starts, even with spaces in it. A
// single quote inside s would end the quoting early, so s must hold none.
std::string q(const std::string &s) { return "'" + s + "'"; }

bool exists(const std::string &path)
{
    // Success of stat is the whole test: a directory counts as existing, and a path that cannot be
    // examined for whatever reason counts as absent.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The files of dir with ".tmp" in their name.
std::vector<std::string> temporaries(const std::string &dir)
{
    // The match is on ".tmp" anywhere in the name, not only at its end, so a temporary with a
    // suffix after it, such as "p.nc.tmp123", is found too.
    std::vector<std::string> t;
    for (const std::string &n : list_dir(dir))
        if (n.find(".tmp") != std::string::npos) t.push_back(n);
    return t;
}

const Scene &scene()
{
    // Built at the first call and shared by the later tests of the same process, which also write
    // into its directory. Outputs therefore carry names of their own: a file left by one test
    // would upset another's check that nothing was written.
    static const Scene s = synth("--scans 12");
    return s;
}

quorvane_l1b_options options_for(const Scene &s, const std::string &out)
{
    // The struct borrows the character data of s and out and copies none of it here. Both must
    // stay alive and unchanged until the last call that uses the options, so callers keep out in a
    // named string rather than pass a temporary.
    quorvane_l1b_options o;
    quorvane_l1b_options_init(&o);
    o.scene = s.scene.c_str();
    o.out = out.c_str();
    o.cal = s.legacy.c_str();
    o.quiet = 1;
    return o;
}

TEST(CoreOptions, DefaultsAreTheProgramsAndPassTheCheck)
{
    quorvane_l1b_options o;
    // Filled with a pattern first, so that a field the init function forgets cannot pass as a zero
    // by luck: an int left alone would read 0x5a5a5a5a, which is 1515870810.
    std::memset(&o, 0x5a, sizeof o);
    quorvane_l1b_options_init(&o);
    EXPECT_EQ(o.scene, nullptr);
    EXPECT_EQ(o.band6_factor, 1.0f);
    // Compared exactly as floats. The literals need their f suffix, since the double 0.1 is a
    // different number from the float 0.1f.
    EXPECT_EQ(o.edge_frac, 0.1f);
    EXPECT_EQ(o.bright_frac, 0.9f);
    EXPECT_EQ(o.flag_dist, 3);
    EXPECT_EQ(o.deflate, 1);
    EXPECT_EQ(o.threads, 0);
    EXPECT_EQ(o.strict, 0);
    const std::string out = scene().dir + "/defaults.nc";
    quorvane_l1b_options ok = options_for(scene(), out);
    // Starts as "x" so that the empty string expected below must have been written by the check
    // and is not merely what the buffer held before.
    char message[512] = "x";
    EXPECT_EQ(quorvane_l1b_check_options(&ok, message, sizeof message), 0) << message;
    EXPECT_STREQ(message, "");
    // A null options pointer is an answerable mistake: it gives the usage status instead of being
    // read through.
    EXPECT_EQ(quorvane_l1b_check_options(nullptr, message, sizeof message), QUORVANE_L1B_USAGE);
}

// Each bad value: the core's check, the core's run and the program refuse
// it with status 2 and the same message, before any file is written.
TEST(CoreOptions, EveryBadValueIsRefusedAlikeByTheCheckTheRunAndTheProgram)
{
    const Scene &s = scene();
    const std::string out = s.dir + "/bad.nc";
    // Each case puts one bad value into options that are otherwise accepted. The setter is a
    // std::function because two of the lambdas capture s, which a plain function pointer could not
    // carry. The message is a fragment, searched for within the full text.
    struct Case {
        const char *name;
        std::function<void(quorvane_l1b_options &)> set;
        std::string args;  // the program's options for the same value; empty: none
        const char *message;
    } cases[] = {
        {"flag-dist 5000", [](quorvane_l1b_options &o) { o.flag_dist = 5000; }, "--flag-dist 5000",
         "--flag-dist must be 0..1000"},
        {"flag-dist -1", [](quorvane_l1b_options &o) { o.flag_dist = -1; }, "--flag-dist -1",
         "--flag-dist must be 0..1000"},
        {"deflate 10", [](quorvane_l1b_options &o) { o.deflate = 10; }, "--deflate 10", "--deflate must be 0..9"},
        {"deflate -1", [](quorvane_l1b_options &o) { o.deflate = -1; }, "--deflate -1", "--deflate must be 0..9"},
        {"significant-bits 24", [](quorvane_l1b_options &o) { o.significant_bits = 24; }, "--significant-bits 24",
         "--significant-bits must be 0..23"},
        {"significant-bits -1", [](quorvane_l1b_options &o) { o.significant_bits = -1; }, "--significant-bits -1",
         "--significant-bits must be 0..23"},
        {"threads 1025", [](quorvane_l1b_options &o) { o.threads = 1025; }, "--threads 1025",
         "--threads must be 1..1024"},
        {"threads -2", [](quorvane_l1b_options &o) { o.threads = -2; }, "--threads -2", "--threads must be 1..1024"},
        {"edge-frac -1", [](quorvane_l1b_options &o) { o.edge_frac = -1; }, "--edge-frac -1",
         "--edge-frac and --bright-frac must be finite and not negative"},
        {"bright-frac inf", [](quorvane_l1b_options &o) { o.bright_frac = INFINITY; }, "--bright-frac inf",
         "--edge-frac and --bright-frac must be finite and not negative"},
        {"band6-factor nan", [](quorvane_l1b_options &o) { o.band6_factor = NAN; }, "--band6-factor nan",
         "--band6-factor must be finite"},
        {"both calibrations", [&](quorvane_l1b_options &o) { o.caltable = s.table.c_str(); },
         "--caltable " + q(s.table), "only one of --cal and --caltable may be given"},
        {"product over the scene", [&](quorvane_l1b_options &o) { o.out = s.scene.c_str(); }, "",
         "is the scene itself"},
        {"reserved field", [](quorvane_l1b_options &o) { o.keep_partial = 1; }, "",
         "keep_partial is reserved and must be 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh options for each case, so that a refusal can only come from the value set on the
        // next line and not from one left by the case before.
        quorvane_l1b_options o = options_for(s, out);
        c.set(o);
        char checked[512], ran[512];
        EXPECT_EQ(quorvane_l1b_check_options(&o, checked, sizeof checked), 2);
        EXPECT_NE(std::string(checked).find(c.message), std::string::npos) << checked;
        EXPECT_EQ(quorvane_l1b_process(&o, nullptr, nullptr, nullptr, nullptr, ran, sizeof ran), 2);
        // The run must use the very words of the check, compared in full here, where the fragment
        // above only shows that the right rule was hit.
        EXPECT_STREQ(ran, checked);
        EXPECT_FALSE(exists(out));
        // The last two cases have no program arguments and are tried through the C interface
        // alone.
        if (!c.args.empty()) {
            CliRun r = quorvane("process -q " + q(s.scene) + " --out " + q(out) + " --cal " + q(s.legacy) + " " + c.args,
                                s.dir);
            EXPECT_EQ(r.status, 2) << r.err;
            // The prefix before and the newline after the message pin down its end: a program that
            // added words to the core's text would fail, while other lines on standard error are
            // allowed.
            EXPECT_NE(r.err.find(std::string("quorvane: ") + checked + "\n"), std::string::npos) << r.err;
        }
    }
    // Missing fields, which the program's parser reports first.
    quorvane_l1b_options o;
    // From here the fields are filled in one at a time, and each check must name the next one
    // missing: first the scene, then the product, then the calibration. The order of these
    // assignments is the order in which the check looks.
    quorvane_l1b_options_init(&o);
    char m[512];
    EXPECT_EQ(quorvane_l1b_check_options(&o, m, sizeof m), 2);
    EXPECT_STREQ(m, "process needs exactly one SCENE");
    o.scene = s.scene.c_str();
    EXPECT_EQ(quorvane_l1b_check_options(&o, m, sizeof m), 2);
    EXPECT_STREQ(m, "process needs --out PRODUCT.nc");
    o.out = out.c_str();
    EXPECT_EQ(quorvane_l1b_check_options(&o, m, sizeof m), 2);
    EXPECT_STREQ(m, "process needs one of --cal and --caltable");
    // A message is cut to the caller's buffer, NUL included.
    char small[8];
    // The options still lack a calibration, so the full text is "process needs one of --cal and
    // --caltable". Eight bytes hold the seven letters of "process" and the NUL.
    EXPECT_EQ(quorvane_l1b_check_options(&o, small, sizeof small), 2);
    EXPECT_STREQ(small, "process");
}

TEST(CoreStatus, EveryStatusHasItsTextAndOthersAreUnknown)
{
    for (int st : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, QUORVANE_L1B_BUSY, 12, QUORVANE_L1B_CANCELLED}) {
        SCOPED_TRACE(st);
        ASSERT_NE(quorvane_l1b_status_text(st), nullptr);
        EXPECT_STRNE(quorvane_l1b_status_text(st), "unknown status");
    }
    // The unknown values sit right at the edges of the known ones: -1 below 0, 13 above 12, and
    // 129 and 131 on both sides of the cancelled status 130, which stands apart from the others.
    for (int st : {-1, 13, 129, 131}) EXPECT_STREQ(quorvane_l1b_status_text(st), "unknown status");
    EXPECT_STREQ(quorvane_l1b_status_text(QUORVANE_L1B_BUSY),
                 "busy: another scene is being processed in this process");
    // Stages are numbered 0 to 7. The null for 8 lets a caller walk the names until none is left,
    // without knowing how many there are.
    for (int i = 0; i < 8; ++i) EXPECT_NE(quorvane_l1b_stage_name(i), nullptr);
    EXPECT_EQ(quorvane_l1b_stage_name(8), nullptr);
    EXPECT_EQ(quorvane_l1b_stage_name(-1), nullptr);
}

// One version: the core's is libquorvane's, and the program names both as
// it runs with them.
TEST(CoreVersion, TheCoresIsTheLibrarysAndTheProgramPrintsBoth)
{
    // The first comparison is between the two libraries as they run, the second with the version
    // string this test was compiled against, so a library that does not match its header is
    // noticed as well.
    EXPECT_STREQ(quorvane_l1b_version(), quorvane_version());
    EXPECT_STREQ(quorvane_l1b_version(), QUORVANE_VERSION_STRING);
    CliRun r = quorvane("--version", scene().dir);
    ASSERT_EQ(r.status, 0);
    // The pixel-loop form is asked of the library in this process, so the program, started
    // separately, must arrive at the same choice for the lines to agree.
    EXPECT_EQ(r.out, std::string("quorvane ") + QUORVANE_VERSION_STRING + " (libquorvane " + quorvane_version() + ", " +
                         quorvane_simd_form(nullptr) + " form; libquorvane_l1b " + quorvane_l1b_version() + ")\n");
}

// An unknown QUORVANE_SIMD is said on standard error and otherwise ignored;
// a known one, and none, say nothing.
TEST(CoreVersion, TheProgramReportsAnUnknownPixelLoopForm)
{
    const Scene &s = scene();
    for (const char *value : {"sse9", "baseline", ""}) {
        SCOPED_TRACE(value);
        // An assignment in front of the command sets the variable for that command only, so this
        // process and the later tests keep their environment. With the empty value the variable is
        // set but empty, which must count as none.
        const std::string cmd = std::string("QUORVANE_SIMD=") + value + " '" + QUORVANE_CLI_PATH + "' info " + q(s.scene) +
                                " >/dev/null 2>'" + s.dir + "/simd.err'";
        const int st = std::system(cmd.c_str());
        // std::system returns a wait status, not an exit code. WEXITSTATUS means something only
        // after a normal exit, so that is asserted first.
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
        const std::string err = slurp(s.dir + "/simd.err");
        if (std::string(value) == "sse9")
            EXPECT_EQ(err, "quorvane: QUORVANE_SIMD=sse9 is not a pixel-loop form (baseline, avx2, avx512); ignored\n");
        else
            EXPECT_EQ(err, "");
    }
}

// The library's product is the program's, value for value; the progress
// callback sees every scan once, in order; the stages add up.
TEST(CoreRun, ProductIsTheProgramsAndProgressCountsEveryScan)
{
    const Scene &s = scene();
    const std::string lib_out = s.dir + "/lib.nc", cli_out = s.dir + "/cli.nc";
    quorvane_l1b_options o = options_for(s, lib_out);
    o.station = s.station.c_str();
    // The total starts at -1, which no scene can report, so a callback that is never called cannot
    // look like one that was.
    struct Seen {
        std::vector<int> done;
        int total = -1;
    } seen;
    // The lambda captures nothing, as it must to become the plain function pointer of a C
    // interface. What it records goes through the user pointer instead. Returning 0 lets the run
    // go on; a nonzero value would cancel it.
    auto progress = [](void *user, int done, int total) {
        auto *p = static_cast<Seen *>(user);
        p->done.push_back(done);
        p->total = total;
        return 0;
    };
    quorvane_l1b_summary sum;
    char message[512];
    ASSERT_EQ(quorvane_l1b_process(&o, progress, &seen, nullptr, &sum, message, sizeof message), 0) << message;
    EXPECT_STREQ(message, "");
    EXPECT_EQ(sum.nscans, 12);
    EXPECT_EQ(sum.npix, 1285);
    EXPECT_EQ(seen.total, 12);
    // The callback is given the number of scans finished, so the sequence runs from 1 to 12 rather
    // than from 0 to 11. Comparing whole vectors catches a scan left out, reported twice or out of
    // order.
    std::vector<int> expected(12);
    for (int i = 0; i < 12; ++i) expected[static_cast<size_t>(i)] = i + 1;
    EXPECT_EQ(seen.done, expected);
    double stages = 0;
    for (double t : sum.stage_seconds) {
        EXPECT_GE(t, 0.0);
        stages += t;
    }
    // The sum of floating-point stage times need not equal the total to the last bit. The margin
    // is one part in 1e9 plus a fixed 1e-9 s, which keeps it above zero for a very short run: for
    // 2 s it comes to 3e-9 s.
    EXPECT_NEAR(stages, sum.seconds, 1e-9 + 1e-9 * sum.seconds);

    CliRun r = quorvane("process -q " + q(s.scene) + " --out " + q(cli_out) + " --cal " + q(s.legacy) + " --station " +
                            q(s.station),
                        s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    Nc a(lib_out), b(cli_out);
    for (const char *v : {"radiance_band1", "radiance_band8", "latitude", "longitude"}) {
        SCOPED_TRACE(v);
        std::vector<float> va = a.values<float>(v), vb = b.values<float>(v);
        // Two empty vectors would agree with each other, so the comparison proves something only
        // once there are values.
        ASSERT_FALSE(va.empty());
        ASSERT_EQ(va.size(), vb.size());
        // Bytes are compared rather than floats because a NaN is not equal to itself, while the
        // same NaN in both products has the same bytes. It is also stricter for zeros: 0 and -0
        // differ here.
        EXPECT_EQ(std::memcmp(va.data(), vb.data(), va.size() * sizeof(float)), 0);
    }
}

// Damaged scans through the C interface: counted per cause, named by
// quorvane_l1b_quality_meaning; strict refuses the scene, nothing written.
TEST(CoreRun, FlaggedScansAreCountedByCauseAndStrictRefuses)
{
    const Scene &s = scene();
    // The damage goes into a copy, because the scene itself is shared with the other tests of the
    // process.
    const std::string damaged = s.dir + "/damaged.nc", out = s.dir + "/flagged.nc", strict_out = s.dir + "/strict.nc";
    {
        // The inner block ends the life of both streams, so the copy is flushed and closed before
        // netCDF opens it for writing.
        std::ifstream src(s.scene, std::ios::binary);
        std::ofstream dst(damaged, std::ios::binary);
        dst << src.rdbuf();
    }
    int nc, gain, orbit;
    ASSERT_EQ(nc_open(damaged.c_str(), NC_WRITE, &nc), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(nc, "gain", &gain), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(nc, "orbit_pos", &orbit), NC_NOERR);
    // Index pairs with a count of 1 by 1, so exactly one value is overwritten in each variable:
    // gain of scan 3 at index 6, which is its seventh band, and the first component of orbit_pos
    // of scan 7.
    const size_t g_at[2] = {3, 6}, o_at[2] = {7, 0}, one[2] = {1, 1};
    const short code = 9;
    const float nan = std::nanf("");
    ASSERT_EQ(nc_put_vara_short(nc, gain, g_at, one, &code), NC_NOERR);
    ASSERT_EQ(nc_put_vara_float(nc, orbit, o_at, one, &nan), NC_NOERR);
    ASSERT_EQ(nc_close(nc), NC_NOERR);

    quorvane_l1b_options o = options_for(s, out);
    o.scene = damaged.c_str();
    quorvane_l1b_summary sum;
    char message[512];
    ASSERT_EQ(quorvane_l1b_process(&o, nullptr, nullptr, nullptr, &sum, message, sizeof message), 0) << message;
    // Scans and causes are counted separately. Scan 3 has one cause, bit 0, while scan 7 has two,
    // bits 5 and 8, so the table below adds up to three although only two scans are flagged.
    EXPECT_EQ(sum.flagged_scans, 2);
    const struct {
        int bit;
        const char *meaning;
        long scans;
    } causes[] = {{0, "gain_code_out_of_range", 1}, {1, "tdi_code_unusable", 0}, {5, "navigation_input_unsound", 1},
                  {8, "not_navigated", 1}, {10, "mirror_side_invalid", 0}};
    for (const auto &c : causes) {
        SCOPED_TRACE(c.meaning);
        EXPECT_STREQ(quorvane_l1b_quality_meaning(c.bit), c.meaning);
        EXPECT_EQ(sum.flagged_by_cause[c.bit], c.scans);
    }
    // Bit 10 still has a meaning and 11 has none; on both sides of the range the answer is null,
    // not a placeholder text.
    EXPECT_EQ(quorvane_l1b_quality_meaning(11), nullptr);
    EXPECT_EQ(quorvane_l1b_quality_meaning(-1), nullptr);
    // The product stores the causes as a bit mask: bit 0 alone gives 1 << 0 = 1, so this also
    // shows that scan 3 carries no second cause.
    EXPECT_EQ(Nc(out).values<int>("scan_quality")[3], 1);

    o.out = strict_out.c_str();
    o.strict = 1;
    // The same damaged scene that just succeeded with two flagged scans is now refused. The
    // message names scan 3, the first of the two, with its cause.
    EXPECT_EQ(quorvane_l1b_process(&o, nullptr, nullptr, nullptr, &sum, message, sizeof message), 10);
    EXPECT_NE(std::string(message).find("scan 3 (gain_code_out_of_range) is flagged"), std::string::npos) << message;
    EXPECT_FALSE(exists(strict_out));
}

// Scenes of one start time run one after another in this process (a pass
// at full resolution, the same pass subsampled, the first again): each
// calibrated as the program, a fresh process, calibrates it.  The legacy
// entry's own reload keys are the scene's start and TDI codes alone.
TEST(CoreRun, ScenesOfOneStartTimeAreCalibratedEachAsInAFreshProcess)
{
    const Scene lac = synth("--scans 12"), gac = synth("--type GAC --scans 12");
    // The return to the first scene is the point of the third run: tables left over from the
    // subsampled pass would show there, just as tables left from the first would show in the
    // second.
    const Scene *runs[] = {&lac, &gac, &lac};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Scene &s = *runs[i];
        // The run number is part of the name because the first and third runs share one scene and
        // so one directory.
        const std::string lib_out = s.dir + "/same" + std::to_string(i) + ".nc";
        const std::string cli_out = s.dir + "/same-cli" + std::to_string(i) + ".nc";
        quorvane_l1b_options o = options_for(s, lib_out);
        char message[512];
        ASSERT_EQ(quorvane_l1b_process(&o, nullptr, nullptr, nullptr, nullptr, message, sizeof message), 0)
            << message;
        CliRun r = quorvane("process -q " + q(s.scene) + " --out " + q(cli_out) + " --cal " + q(s.legacy), s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        Nc a(lib_out), b(cli_out);
        for (int band = 1; band <= 8; ++band) {
            const std::string v = "radiance_band" + std::to_string(band);
            SCOPED_TRACE(v);
            std::vector<float> va = a.values<float>(v), vb = b.values<float>(v);
            ASSERT_FALSE(va.empty());
            ASSERT_EQ(va.size(), vb.size());
            EXPECT_EQ(std::memcmp(va.data(), vb.data(), va.size() * sizeof(float)), 0);
        }
    }
}

// libquorvane keeps the first calibration table a process loads: a run
// with another table, or with the same one changed, is refused (status 4)
// instead of calibrating with the tables loaded; the same table runs again
// without being read again.
TEST(CoreRun, OneCalibrationTablePerProcess)
{
    const Scene &s = scene();
    const std::string other = s.dir + "/other_table.hdf", first_out = s.dir + "/table1.nc",
                      again_out = s.dir + "/table2.nc", other_out = s.dir + "/table3.nc";
    {
        // A byte-for-byte copy under another name, so the refusal expected for it cannot come from
        // different contents.
        std::ifstream in(s.table, std::ios::binary);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the copy before a run opens it.
        std::ofstream(other, std::ios::binary) << in.rdbuf();
    }
    auto run = [&](const std::string &table, const std::string &out, std::string &message) {
        quorvane_l1b_options o = options_for(s, out);
        // options_for has set the legacy calibration, and giving both kinds is a usage error
        // (status 2), so it must be cleared for the table to be used at all.
        o.cal = nullptr;
        o.caltable = table.c_str();
        char buf[1024];
        const int st = quorvane_l1b_process(&o, nullptr, nullptr, nullptr, nullptr, buf, sizeof buf);
        message = buf;
        return st;
    };
    std::string m;
    // This run settles which table the process holds. It is asserted because the refusals below
    // mean nothing unless the table was really loaded.
    ASSERT_EQ(run(s.table, first_out, m), 0) << m;
    EXPECT_EQ(run(s.table, again_out, m), 0) << m;
    EXPECT_EQ(run(other, other_out, m), 4);
    EXPECT_EQ(m, "calibration table " + other + ": libquorvane keeps one table per process, and " + s.table +
                     " is loaded; run this table in another process");
    EXPECT_FALSE(exists(other_out));
    // The loaded table rewritten: refused as changed.
    {
        std::ifstream in(other, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(s.table + ".new", std::ios::binary) << bytes;
        // The replacement is written in full under another name and then renamed over the table,
        // so the path never holds half a file. Its bytes equal the old ones, so the refusal that
        // follows rests on the file having been replaced, not on what it contains, and the table
        // stays readable for other tests.
        ASSERT_EQ(std::rename((s.table + ".new").c_str(), s.table.c_str()), 0);
    }
    EXPECT_EQ(run(s.table, other_out, m), 4);
    EXPECT_NE(m.find(s.table + " changed since it was loaded"), std::string::npos) << m;
    Nc a(first_out), b(again_out);
    const std::vector<float> va = a.values<float>("radiance_band1"), vb = b.values<float>("radiance_band1");
    ASSERT_FALSE(va.empty());
    EXPECT_EQ(va, vb);
}

// Failing inputs through the core and through the program: the same status
// and the same message (the program's stderr line "quorvane: MESSAGE").
TEST(CoreRun, FailingInputsGiveTheProgramsStatusAndMessage)
{
    const Scene &s = scene();
    const std::string d = s.dir, out = d + "/failing.nc";
    const std::string text = d + "/text.txt";
    std::ofstream(text) << "not a scene\n";
    // An empty string in a case means that the option is not given. The statuses tell which input
    // failed: 3 for the scene, 4 for the calibration, 5 for the station and 6 for the product.
    struct Case {
        const char *name;
        std::string scene, cal, caltable, station, out;
        int status;
    } cases[] = {
        {"scene missing", d + "/none.nc", s.legacy, "", "", out, 3},
        {"scene not netCDF", text, s.legacy, "", "", out, 3},
        {"scene is a calibration file", s.legacy, s.legacy, "", "", out, 3},
        {"legacy file missing", s.scene, d + "/none.hdf", "", "", out, 4},
        {"legacy file not HDF4", s.scene, text, "", "", out, 4},
        {"table not HDF4", s.scene, "", text, "", out, 4},
        {"table is a legacy file", s.scene, "", s.legacy, "", out, 4},
        {"station missing", s.scene, s.legacy, "", d + "/none.txt", out, 5},
        {"product directory missing", s.scene, s.legacy, "", "", d + "/no/dir/p.nc", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        quorvane_l1b_options o;
        quorvane_l1b_options_init(&o);
        o.scene = c.scene.c_str();
        o.out = c.out.c_str();
        // Empty becomes null, the value the init function leaves for a file not given. Otherwise a
        // case with one kind of calibration would hand over pointers for both.
        o.cal = c.cal.empty() ? nullptr : c.cal.c_str();
        o.caltable = c.caltable.empty() ? nullptr : c.caltable.c_str();
        o.station = c.station.empty() ? nullptr : c.station.c_str();
        o.quiet = 1;
        char message[1024];
        EXPECT_EQ(quorvane_l1b_process(&o, nullptr, nullptr, nullptr, nullptr, message, sizeof message), c.status);
        // Without this an empty message would weaken the search below to the bare prefix and a
        // newline.
        EXPECT_NE(std::string(message), "");
        std::string args = "process -q " + q(c.scene) + " --out " + q(c.out);
        if (!c.cal.empty()) args += " --cal " + q(c.cal);
        if (!c.caltable.empty()) args += " --caltable " + q(c.caltable);
        if (!c.station.empty()) args += " --station " + q(c.station);
        CliRun r = quorvane(args, d);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(std::string("quorvane: ") + message + "\n"), std::string::npos)
            << "core: " << message << "\nprogram: " << r.err;
        EXPECT_FALSE(exists(c.out));
    }
}

// A scene stored big-endian is a scene: opened, read and processed as the
// same scene stored little-endian, to the same product.
TEST(CoreRun, BigEndianSceneGivesTheSameProduct)
{
    const Scene &s = scene();
    const std::string big = s.dir + "/big_endian.L1A_LAC.nc";
    NetcdfCopy how;
    how.variable_attributes = true;
    // Byte order is set on numeric types wider than one byte. Characters, bytes and strings have
    // no byte order to choose and are left alone. netCDF accepts the setting only while the
    // variable is still being defined, hence the hook into the copying.
    how.define = [](int out, int var, const std::string &, int, const int *) {
        nc_type t;
        nc_inq_vartype(out, var, &t);
        if (t != NC_CHAR && t != NC_STRING && t != NC_BYTE && t != NC_UBYTE) nc_def_var_endian(out, var, NC_ENDIAN_BIG);
    };
    copy_netcdf(s.scene, big, how);
    {
        int nc = -1, var = -1, endian = 0;
        ASSERT_EQ(nc_open(big.c_str(), NC_NOWRITE, &nc), NC_NOERR);
        // These two only expect, so that the file is closed even if one fails. The assertion after
        // nc_close then stops the test if the copy is not big-endian, since it would otherwise
        // compare two little-endian scenes.
        EXPECT_EQ(nc_inq_varid(nc, "counts", &var), NC_NOERR);
        EXPECT_EQ(nc_inq_var_endian(nc, var, &endian), NC_NOERR);
        nc_close(nc);
        ASSERT_EQ(endian, NC_ENDIAN_BIG);
    }
    quorvane_l1b_scene *sc = nullptr;
    quorvane_l1b_scene_header h;
    char m[1024];
    ASSERT_EQ(quorvane_l1b_scene_open(big.c_str(), &sc, &h, m, sizeof m), 0) << m;
    quorvane_l1b_scene_close(sc);
    const std::string little_out = s.dir + "/little.nc", big_out = s.dir + "/big.nc";
    for (const std::string *scene_path : {&s.scene, &big}) {
        // The loop goes over pointers, so comparing addresses tells which of the two scenes is
        // being run. options_for always points at the shared scene, and the next line replaces it.
        quorvane_l1b_options o = options_for(s, scene_path == &big ? big_out : little_out);
        o.scene = scene_path->c_str();
        ASSERT_EQ(quorvane_l1b_process(&o, nullptr, nullptr, nullptr, nullptr, m, sizeof m), 0) << m;
    }
    Nc a(little_out), b(big_out);
    for (const char *v : {"radiance_band1", "radiance_band8", "latitude"}) {
        SCOPED_TRACE(v);
        // Plain equality of values is used here, so a NaN in either product would make the test
        // fail.
        EXPECT_EQ(a.values<float>(v), b.values<float>(v));
    }
}

// Cancelled from the callback, or by the flag: status 130 and nothing
// left, neither product nor quicklook nor a temporary.
TEST(CoreRun, CancelledRunLeavesNothingBehind)
{
    const Scene &s = scene();
    const std::string out = s.dir + "/cancelled.nc", png = s.dir + "/cancelled.png";
    for (bool by_flag : {false, true}) {
        SCOPED_TRACE(by_flag ? "flag" : "callback");
        quorvane_l1b_options o = options_for(s, out);
        // A quicklook is asked for as well, so that the cleanup has two outputs to deal with.
        o.quicklook = png.c_str();
        // Volatile because the run reads it through a pointer while the callback may change it, so
        // the reads must not be optimised into a single one.
        volatile int cancel = 0;
        struct Ctx {
            bool by_flag;
            volatile int *cancel;
        } ctx{by_flag, &cancel};
        auto progress = [](void *user, int done, int) {
            auto *c = static_cast<Ctx *>(user);
            // Scans 1 to 4 pass, and the stop is asked for at 5 of 12, when work is under way and
            // more remains. In the flag case the callback still returns 0, so only the flag can
            // end the run.
            if (done < 5) return 0;
            if (c->by_flag) {
                *c->cancel = 1;
                return 0;
            }
            return 1;
        };
        char message[512];
        EXPECT_EQ(quorvane_l1b_process(&o, progress, &ctx, &cancel, nullptr, message, sizeof message),
                  QUORVANE_L1B_CANCELLED);
        EXPECT_STREQ(message, "cancelled");
        EXPECT_FALSE(exists(out));
        EXPECT_FALSE(exists(png));
        // The directory is shared, so this also relies on the earlier tests having left no
        // temporary there.
        EXPECT_TRUE(temporaries(s.dir).empty());
    }
}

// While one run is in progress, a run from another thread is refused as
// busy before it opens anything (its scene does not exist: opening it would
// give status 3); the first run is unharmed and the next one runs.
TEST(CoreThreads, SecondConcurrentRunIsBusyBeforeAnyFileIsOpened)
{
    const Scene &s = scene();
    const std::string out = s.dir + "/first.nc";
    std::mutex m;
    std::condition_variable cv;
    bool started = false, others_done = false;
    struct Ctx {
        std::mutex *m;
        std::condition_variable *cv;
        bool *started, *others_done;
    } ctx{&m, &cv, &started, &others_done};
    auto progress = [](void *user, int done, int) {
        auto *c = static_cast<Ctx *>(user);
        // The callback runs inside the first run, so blocking here at its first scan holds that
        // run in progress for as long as the others need. Waiting gives up the mutex, which lets
        // the main thread see started and later set others_done.
        if (done == 1) {
            std::unique_lock<std::mutex> lock(*c->m);
            *c->started = true;
            c->cv->notify_all();
            c->cv->wait(lock, [c] { return *c->others_done; });
        }
        return 0;
    };
    int first_status = -1;
    char first_message[512];
    std::thread first([&] {
        quorvane_l1b_options o = options_for(s, out);
        first_status = quorvane_l1b_process(&o, progress, &ctx, nullptr, nullptr, first_message, sizeof first_message);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return started; });
    }
    constexpr int kOthers = 7;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The main thread reads them after the joins. -1 is not a status, so a thread that
    // never ran would show.
    std::vector<int> status(kOthers, -1);
    std::vector<std::string> message(kOthers);
    std::vector<std::thread> others;
    const std::string missing = s.dir + "/no-such-scene.nc";
    for (int t = 0; t < kOthers; ++t)
        others.emplace_back([&, t] {
            const std::string other_out = s.dir + "/other" + std::to_string(t) + ".nc";
            quorvane_l1b_options o = options_for(s, other_out);
            o.scene = missing.c_str();
            char buf[512];
            status[static_cast<size_t>(t)] = quorvane_l1b_process(&o, nullptr, nullptr, nullptr, nullptr, buf, sizeof buf);
            message[static_cast<size_t>(t)] = buf;
        });
    // All the others are joined before the first run is let go. Only that order makes sure that
    // each of the seven met a run in progress.
    for (std::thread &t : others) t.join();
    {
        std::lock_guard<std::mutex> lock(m);
        // Changed under the mutex, so it cannot fall between the callback's test of the condition
        // and its going to sleep, where the wakeup would be lost.
        others_done = true;
    }
    cv.notify_all();
    first.join();
    for (int t = 0; t < kOthers; ++t) {
        EXPECT_EQ(status[static_cast<size_t>(t)], QUORVANE_L1B_BUSY);
        EXPECT_EQ(message[static_cast<size_t>(t)], "busy: another scene is being processed in this process");
    }
    EXPECT_EQ(first_status, 0) << first_message;
    EXPECT_TRUE(exists(out));
    // Free again: the missing scene is now opened, and refused.
    const std::string after = s.dir + "/after.nc";
    quorvane_l1b_options o = options_for(s, after);
    o.scene = missing.c_str();
    char buf[512];
    // Status 3 from the same missing scene shows both that the first run has given up its claim
    // and that the busy answers above came before any attempt to open the file.
    EXPECT_EQ(quorvane_l1b_process(&o, nullptr, nullptr, nullptr, nullptr, buf, sizeof buf), 3) << buf;
}

// What a forked child may do: refused at once, naming the parent, when
// forked while another thread runs a scene (netCDF and HDF5 are held as
// that thread left them); free to run its own scene when forked while none
// is in progress.  The child's status is its exit code.
int in_child(const std::function<int()> &run)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // The default action of SIGALRM ends the child, so a hang comes back to the parent as 128
        // + 14 = 142 instead of blocking waitpid for ever.
        alarm(60);  // a hang fails
        // _exit, not exit: the child has copies of the parent's static objects, exit handlers and
        // unwritten output buffers, and must not run or flush them a second time.
        _exit(run());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(CoreThreads, ForkedChildIsRefusedDuringARunAndFreeOtherwise)
{
    const Scene &s = scene();
    // Taken before any fork, since the child must name its parent and getpid in the child would
    // give its own number.
    const std::string parent = std::to_string(getpid());
    auto run_in_child = [&](const std::string &out, const std::string &expected) {
        // The strings are captured by value, so the returned function does not depend on the
        // caller's arguments still being alive when it runs.
        return [&s, out, expected] {
            quorvane_l1b_options o = options_for(s, out);
            char message[1024];
            const int st = quorvane_l1b_process(&o, nullptr, nullptr, nullptr, nullptr, message, sizeof message);
            // An empty expectation marks the child that should be allowed to run: its status goes
            // back as it is, and the other entry points are not tried.
            if (expected.empty()) return st;
            quorvane_l1b_scene *scene = nullptr;
            char open_message[1024];
            const int open_st = quorvane_l1b_scene_open(s.scene.c_str(), &scene, nullptr, open_message,
                                                        sizeof open_message);
            char info_message[1024];
            const int info_st = quorvane_l1b_info(s.scene.c_str(), info_message, sizeof info_message);
            // All three entry points must refuse with the same text, and the scene handle must
            // stay null. The verdict is reduced to one exit code because expectations failing in
            // the child would be counted only in its own memory; 99 is none of the library's
            // statuses.
            const bool refused = st == QUORVANE_L1B_BUSY && open_st == QUORVANE_L1B_BUSY &&
                                 info_st == QUORVANE_L1B_BUSY && scene == nullptr &&
                                 std::strstr(message, expected.c_str()) != nullptr &&
                                 std::string(open_message) == message && std::string(info_message) == message;
            if (!refused) std::fprintf(stderr, "child: %d %d %d: %s\n", st, open_st, info_st, message);
            return refused ? 0 : 99;
        };
    };

    std::mutex m;
    std::condition_variable cv;
    bool started = false, release = false;
    struct Ctx {
        std::mutex *m;
        std::condition_variable *cv;
        bool *started, *release;
    } ctx{&m, &cv, &started, &release};
    auto progress = [](void *user, int done, int) {
        auto *c = static_cast<Ctx *>(user);
        if (done == 2) {
            std::unique_lock<std::mutex> lock(*c->m);
            *c->started = true;
            c->cv->notify_all();
            c->cv->wait(lock, [c] { return *c->release; });
        }
        return 0;
    };
    int first_status = -1;
    char first_message[512];
    const std::string held = s.dir + "/held.nc";
    std::thread first([&] {
        quorvane_l1b_options o = options_for(s, held);
        first_status = quorvane_l1b_process(&o, progress, &ctx, nullptr, nullptr, first_message, sizeof first_message);
        // Without this second setting of started, a first run that fails early would leave the
        // main thread waiting for ever. After a normal run it changes nothing, as the flag is
        // already true.
        std::lock_guard<std::mutex> lock(m);
        started = true;  // also when it failed before its second scan
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return started; });
    }
    // At this point the other thread is asleep inside its second progress call, so the fork
    // happens in the middle of a run. The child has only the forking thread, and nothing in it
    // could finish that run.
    EXPECT_EQ(in_child(run_in_child(s.dir + "/child.nc", "forked from process " + parent + " while a scene")), 0);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    first.join();
    EXPECT_EQ(first_status, 0) << first_message;
    EXPECT_FALSE(exists(s.dir + "/child.nc"));

    // The same process forks again after the join. An empty expectation means that the child must
    // produce its own file, so the refusal above depended on the run in progress and not on being
    // a child.
    EXPECT_EQ(in_child(run_in_child(s.dir + "/idle-child.nc", "")), 0);
    EXPECT_TRUE(exists(s.dir + "/idle-child.nc"));
}

// Scene functions from several threads at once wait for each other.
TEST(CoreThreads, SceneReadsFromSeveralThreadsAgree)
{
    const Scene &s = scene();
    // Returns "" or the message of the call that failed.
    auto read_all = [&](std::vector<short> &counts, std::vector<int> &msec) -> std::string {
        quorvane_l1b_scene *sc = nullptr;
        quorvane_l1b_scene_header h;
        char m[512];
        if (quorvane_l1b_scene_open(s.scene.c_str(), &sc, &h, m, sizeof m) != 0) return m;
        // Counts hold scans by 8 bands by pixels, here 12 * 8 * 1285 = 123360 values. The factors
        // are widened before multiplying so that a large scene does not overflow int.
        counts.resize(static_cast<size_t>(h.nscans) * 8 * static_cast<size_t>(h.npix));
        msec.resize(static_cast<size_t>(h.nscans));
        // Outputs that are not wanted are passed as null and skipped; the range covers the whole
        // scene.
        int st = quorvane_l1b_scene_read(sc, 0, h.nscans, counts.data(), msec.data(), nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, m, sizeof m);
        // Closed before the status is looked at, so a failed read does not leak the handle. The
        // message is in the local buffer and outlives it.
        quorvane_l1b_scene_close(sc);
        return st == 0 ? "" : m;
    };
    // Read once with no other thread active, as the reference for the concurrent reads.
    std::vector<short> ref_counts;
    std::vector<int> ref_msec;
    ASSERT_EQ(read_all(ref_counts, ref_msec), "");
    ASSERT_EQ(ref_msec.size(), 12u);
    std::vector<std::vector<short>> counts(4);
    std::vector<std::vector<int>> msec(4);
    std::vector<std::string> failed(4);
    std::vector<std::thread> threads;
    // t is captured by value, because the loop variable goes on changing while the threads start.
    // Each thread fills its own elements.
    for (size_t t = 0; t < 4; ++t) threads.emplace_back([&, t] { failed[t] = read_all(counts[t], msec[t]); });
    for (std::thread &t : threads) t.join();
    for (size_t t = 0; t < 4; ++t) {
        EXPECT_EQ(failed[t], "");
        EXPECT_EQ(counts[t], ref_counts);
        EXPECT_EQ(msec[t], ref_msec);
    }
}

TEST(CoreScene, HeaderAndScansAsTheSceneHoldsThem)
{
    const Scene &s = scene();
    quorvane_l1b_scene *sc = nullptr;
    quorvane_l1b_scene_header h;
    char m[512];
    ASSERT_EQ(quorvane_l1b_scene_open(s.scene.c_str(), &sc, &h, m, sizeof m), 0) << m;
    EXPECT_EQ(h.nscans, 12);
    EXPECT_EQ(h.npix, 1285);
    EXPECT_STREQ(h.data_type, "LAC");
    Nc nc(s.scene);
    // The expected times are read with netCDF directly, so the reader is not checked against
    // itself.
    const std::vector<int> msec = nc.values<int>("scan_msec");
    std::vector<int> got(3);
    std::vector<short> gain(3 * 8);
    ASSERT_EQ(quorvane_l1b_scene_read(sc, 9, 3, nullptr, got.data(), nullptr, gain.data(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, m, sizeof m),
              0)
        << m;
    // Three scans from 9 are scans 9, 10 and 11, the last of the twelve, so the read ends exactly
    // at the scene's end.
    EXPECT_EQ(got, std::vector<int>(msec.begin() + 9, msec.end()));
    // The same scene opened again while open (two readers in one process).
    quorvane_l1b_scene *again = nullptr;
    ASSERT_EQ(quorvane_l1b_scene_open(s.scene.c_str(), &again, nullptr, m, sizeof m), 0) << m;
    quorvane_l1b_scene_close(again);
    // The refused ranges: 10 and 3 would need scan 12, one past the last; then a negative start, a
    // negative count, and 13 with 0, which asks for no scan but starts beyond the end. The handle
    // used here was open before the second one was opened and closed, so it must have survived
    // that.
    for (auto [first, count] : {std::pair{10, 3}, std::pair{-1, 1}, std::pair{0, -1}, std::pair{13, 0}}) {
        SCOPED_TRACE(std::to_string(first) + " " + std::to_string(count));
        EXPECT_EQ(quorvane_l1b_scene_read(sc, first, count, nullptr, got.data(), nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, m, sizeof m),
                  2);
        EXPECT_NE(std::string(m).find("outside the scene's 0..11"), std::string::npos) << m;
    }
    quorvane_l1b_scene_close(sc);

    // Not a scene: the reader's own message, status 3, no handle.
    sc = reinterpret_cast<quorvane_l1b_scene *>(&h);
    // sc holds a meaningless non-null address on entry, so the null expected next must have been
    // stored by the failed open. The address itself is never followed.
    EXPECT_EQ(quorvane_l1b_scene_open(s.legacy.c_str(), &sc, &h, m, sizeof m), 3);
    EXPECT_EQ(sc, nullptr);
    EXPECT_NE(std::string(m).find(s.legacy), std::string::npos) << m;
    // Closing null is allowed, so callers can close after a failed open without a test.
    quorvane_l1b_scene_close(nullptr);
}

// info refuses what the library refuses, with the library's reason: a
// legacy file whose dimension vgroup has a 200-byte class (refused by
// calibrate_l1a, so by process, though HDF4 describes it), and a table the
// library's check refuses.  Sound files are described.
TEST(CoreInfo, CalibrationFilesTheLibraryRefusesAreRefusedWithItsReason)
{
    const Scene &s = scene();
    const auto &damages = quorvane::test::hdf4_damages();
    auto long_class = std::find_if(damages.begin(), damages.end(), [](const quorvane::test::Damage &d) {
        return std::string(d.name) == "dimension vgroup class of 200 bytes";
    });
    // The damage is looked up by its name in a list shared with other tests. If it is renamed
    // there, the test stops here instead of reading through the end iterator.
    ASSERT_NE(long_class, damages.end());
    auto damaged = [&](const std::string &base, const std::string &name) {
        std::ifstream in(base, std::ios::binary);
        std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The damage works on the bytes in place and reports whether it was applied. Without this
        // a sound copy could be tested as if it were damaged.
        EXPECT_TRUE(long_class->apply(b));
        // The name matters: the loop below passes a path containing "legacy" as --cal and all
        // others as --caltable.
        const std::string path = s.dir + "/" + name;
        std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
        return path;
    };
    // Only one of the two texts is used by a case: described for files that info accepts, message
    // for those it refuses.
    struct Case {
        std::string path;
        int status;
        std::string message, described;
    } cases[] = {
        {s.legacy, 0, "", "legacy calibration file"},
        {s.table, 0, "", "calibration table"},
        {damaged(s.legacy, "long_class_legacy.hdf"), 4, "refused by the library: calibrate_l1a returns status -1", ""},
        {damaged(s.table, "long_class_table.hdf"), 4, "refused by the library: -E- ", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        CliRun r = quorvane("info " + q(c.path), s.dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.out.find(c.described), std::string::npos) << r.out;
            continue;
        }
        EXPECT_NE(r.err.find("quorvane: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.path + ": " + c.message), std::string::npos) << r.err;
        // Nothing about the file may reach standard output, so the refusal has to come before the
        // description begins.
        EXPECT_EQ(r.out.find(c.path + ":"), std::string::npos) << r.out;  // not described
        // process refuses it too.
        CliRun p = quorvane("process -q " + q(s.scene) + " --out " + q(s.dir + "/refused.nc") +
                                (c.path.find("legacy") != std::string::npos ? " --cal " : " --caltable ") + q(c.path),
                            s.dir);
        EXPECT_EQ(p.status, 4) << p.err;
    }
}

}  // namespace
