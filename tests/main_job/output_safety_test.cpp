// Outputs an attacker or a second run cannot redirect or mix: links
// planted where temporaries go are never followed (and stale ones are
// removed without following them), the final names end as the files the
// run wrote, runs sharing an output do not mix their products and
// quicklooks, resource failures end with their own message and leave
// nothing, and a name too long for its temporary is refused before work.
#include "mainjob_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string q(const std::string &s) { return "'" + s + "'"; }

// `shell_prefix` (limits, a change of user) then quorvane, with a time
// limit of 120 s.
[[maybe_unused]] CliRun run_with(const std::string &shell_prefix, const std::string &args, const std::string &dir)
{
    CliRun r;
    const std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
    std::string inner = shell_prefix + "exec timeout 120 '" + QUORVANE_CLI_PATH + "' " + args;
    std::string escaped;
    for (char c : inner) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const int st = std::system(("bash -c '" + escaped + "' >'" + out + "' 2>'" + err + "'").c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

bool is_regular(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> temporaries(const std::string &dir)
{
    std::vector<std::string> t;
    for (const std::string &n : list_dir(dir))
        if (n.find(".tmp") != std::string::npos) t.push_back(n);
    return t;
}

long last_pid()
{
    std::ifstream f("/proc/sys/kernel/ns_last_pid");
    long pid = 0;
    f >> pid;
    return pid;
}

// Finding: with symlinks planted at p.nc.tmp<pid> for the next pids, the
// run overwrote the files they pointed to, and p.nc ended as a symlink.
TEST(PlantedLinks, AreNeverFollowedAndTheOutputsEndAsTheRunsOwnFiles)
{
    Scene s = synth("--scans 24");
    const std::string d = s.dir, out = d + "/p.nc", png = d + "/p.png";
    const std::string victim = d + "/victim.txt", precious = "precious contents\n";
    std::ofstream(victim) << precious;
    // Links for the next 3000 pids, dangling ones among them, and the
    // quicklook's too.
    const long from = last_pid() + 1;
    // Made an hour ago, so that a process that takes one of the pids
    // meanwhile is younger than the link: the link is then stale too.
    const timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    for (long pid = from; pid < from + 3000; ++pid) {
        // Past a wrap of the pids an old process may hold one of them: its
        // link would rightly be taken for a live run's.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const std::string target = pid % 2 ? victim : d + "/nowhere-" + std::to_string(pid);
        for (const std::string &link : {out + ".tmp" + std::to_string(pid), png + ".tmp" + std::to_string(pid)}) {
            ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
            utimensat(AT_FDCWD, link.c_str(), hour_ago, AT_SYMLINK_NOFOLLOW);
        }
    }
    CliRun r = quorvane("process -q " + q(s.scene) + " --out " + q(out) + " --quicklook " + q(png) + " --cal " +
                            q(s.legacy),
                        d);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(victim), precious);
    EXPECT_TRUE(is_regular(out)) << "the product is not a regular file of its own";
    EXPECT_TRUE(is_regular(png)) << "the quicklook is not a regular file of its own";
    for (const std::string &n : list_dir(d)) EXPECT_NE(n.rfind("nowhere-", 0), 0u) << "a link was followed: " << n;
    // Stale links are removed (unlinked, not followed).
    EXPECT_TRUE(temporaries(d).empty()) << temporaries(d).size() << " left, " << temporaries(d).front();
}

// Finding: two runs with the same --out and --quicklook on different
// scenes left one scene's product beside the other's quicklook.  Now the
// second run to claim an output refuses (status 6), and what is in place
// is always one run's pair.
TEST(SharedOutputs, RunsThatShareThemNeverMixProductAndQuicklook)
{
    Scene a = synth("--scans 300 --seed 11");
    const std::string d = a.dir, b_scene = d + "/other.nc";
    {
        Scene b = synth("--scans 300 --seed 12 --lat 10");
        std::ifstream in(b.scene, std::ios::binary);
        std::ofstream(b_scene, std::ios::binary) << in.rdbuf();
    }
    const std::string out = d + "/p.nc", png = d + "/p.png";
    auto args = [&](const std::string &scene, const std::string &o, const std::string &p) {
        return "process -q " + q(scene) + " --out " + q(o) + " --quicklook " + q(p) + " --cal " + q(a.legacy);
    };
    // Each scene's quicklook alone, to tell whose a quicklook is.
    ASSERT_EQ(quorvane(args(a.scene, d + "/a.nc", d + "/a.png"), d).status, 0);
    ASSERT_EQ(quorvane(args(b_scene, d + "/b.nc", d + "/b.png"), d).status, 0);
    const std::string png_a = slurp(d + "/a.png"), png_b = slurp(d + "/b.png");
    ASSERT_NE(png_a, png_b);

    int refusals = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string cmd = "'" + std::string(QUORVANE_CLI_PATH) + "' " + args(a.scene, out, png) +
                                " 2>" + q(d + "/a.err") + " & '" + QUORVANE_CLI_PATH + "' " + args(b_scene, out, png) +
                                " 2>" + q(d + "/b.err") + "; sa=$?; wait $!; echo $? $sa";
        FILE *p = popen(("bash -c " + q(cmd)).c_str(), "r");
        ASSERT_NE(p, nullptr);
        int st_a = -1, st_b = -1;
        ASSERT_EQ(std::fscanf(p, "%d %d", &st_a, &st_b), 2);
        pclose(p);
        for (const auto &[st, err] : {std::pair{st_a, d + "/a.err"}, std::pair{st_b, d + "/b.err"}}) {
            EXPECT_TRUE(st == 0 || st == 6) << st << " " << slurp(err);
            if (st == 6) {
                ++refusals;
                EXPECT_NE(slurp(err).find("is writing it; runs that share an output do not run at once"),
                          std::string::npos)
                    << slurp(err);
            }
        }
        Nc nc(out);
        ASSERT_TRUE(nc.ok());
        const std::string scene_file = nc.text("", "scene_file");
        const std::string quicklook = slurp(png);
        const bool product_a = scene_file.find(a.scene.substr(a.scene.rfind('/') + 1)) != std::string::npos;
        EXPECT_EQ(quicklook, product_a ? png_a : png_b) << "the quicklook is not from the product's run";
        EXPECT_TRUE(temporaries(d).empty());
    }
    std::printf("shared outputs: %d of 16 runs refused\n", refusals);
}

// Finding: under a low ulimit -v the worker pool's constructor threw with
// threads still joinable (exit 134, a temporary left), and a lack of
// memory was blamed on the scene.  Now every run ends with 0, or 1 and
// "out of memory" or "cannot start worker threads", and leaves nothing.
TEST(Resources, MemoryAndThreadLimitsEndWithTheirOwnMessageAndLeaveNothing)
{
    Scene s = synth("--scans 200");
    const std::string d = s.dir, out = d + "/p.nc";
    const std::string args = "process -q " + q(s.scene) + " --out " + q(out) + " --quicklook " + q(d + "/p.png") +
                             " --cal " + q(s.legacy);
    int limited = 0;
    auto judge = [&](const CliRun &r) {
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
        if (r.status == 1) {
            ++limited;
            EXPECT_TRUE(r.err.find("quorvane: out of memory") != std::string::npos ||
                        r.err.find("quorvane: cannot start worker threads") != std::string::npos)
                << r.err;
        }
        EXPECT_TRUE(temporaries(d).empty());
        std::remove(out.c_str());
        std::remove((d + "/p.png").c_str());
    };
    // A sanitizer's shadow memory does not run under ulimit -v: its builds
    // take the thread limits only.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    for (long kb : {400000L, 200000L, 120000L, 100000L, 85000L})
        for (const char *threads : {"1", "16"}) {
            SCOPED_TRACE("ulimit -v " + std::to_string(kb) + ", --threads " + threads);
            judge(run_with("ulimit -v " + std::to_string(kb) + "; ", args + " --threads " + threads, d));
        }
    EXPECT_GE(limited, 4) << "the limits should have bitten";
#endif

    // ulimit -u binds only users other than root: as root the run is made
    // by nobody (setpriv), in a directory nobody may write.  Eight
    // processes and threads of the user leave room for the first look's
    // child, not for 64 workers.
    std::string user;
    if (geteuid() == 0) {
        if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv to leave root";
        user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        chmod(d.c_str(), 0777);
        // A build tree under a directory only root may enter (/root) is out
        // of nobody's reach.
        const std::string reach = user + "test -x '" + std::string(QUORVANE_CLI_PATH) + "' -a -r " + q(s.scene) +
                                  " -a -r " + q(s.legacy);
        if (std::system(reach.c_str()) != 0)
            GTEST_SKIP() << "the thread limits: nobody cannot reach the program or the scene";
    }
    const int before = limited;
    for (const char *threads : {"4", "64"}) {
        SCOPED_TRACE(std::string("ulimit -u 8, --threads ") + threads);
        const std::string cmd = user + "bash -c \"ulimit -u 8; exec '" + std::string(QUORVANE_CLI_PATH) + "' " + args +
                                " --threads " + threads + "\" >" + q(d + "/stdout.txt") + " 2>" + q(d + "/stderr.txt");
        const int st = std::system(cmd.c_str());
        CliRun r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.err = slurp(d + "/stderr.txt");
        judge(r);
    }
    EXPECT_GT(limited, before) << "ulimit -u should have bitten";
}

// Finding: a 250-byte --out name, legal but too long once .tmpPID is
// added, gave "cannot create: Permission denied".
TEST(OutputNames, TooLongForTheTemporarySuffixAreRefusedBeforeWork)
{
    Scene s = synth("--scans 8");
    for (const char *option : {"--out", "--quicklook"}) {
        SCOPED_TRACE(option);
        const std::string name = s.dir + "/" + std::string(250, 'p') + ".nc";
        const std::string out = std::string(option) == "--out" ? name : s.dir + "/p.nc";
        const std::string png = std::string(option) == "--out" ? s.dir + "/p.png" : name;
        CliRun r = quorvane("process -q " + q(s.scene) + " --out " + q(out) + " --quicklook " + q(png) + " --cal " +
                                q(s.legacy),
                            s.dir);
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_NE(r.err.find(name + ": file name too long once the temporary suffix is added"), std::string::npos)
            << r.err;
        EXPECT_TRUE(list_dir(s.dir).size() == 6u) << "something was written";
    }
}

}  // namespace
