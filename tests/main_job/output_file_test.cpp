// Outputs under temporary names: which leftover temporaries count as stale
// (pid gone, or pid reused by a process younger than the file), and the
// commit of all outputs together, undone when one of them cannot be renamed.
#include "errors.h"
#include "pipeline/output_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace qc = quorvane::cli;

std::string fresh_dir()
{
    const char *base = std::getenv("MAINJOB_TMP");
    std::string tmpl = std::string(base ? base : "/tmp") + "/outputs-XXXXXX";
    return mkdtemp(&tmpl[0]) ? tmpl : "/tmp";
}

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

void touch(const std::string &p, long seconds_ago = 0)
{
    std::ofstream(p) << "x";
    if (seconds_ago) {
        timeval now;
        gettimeofday(&now, nullptr);
        timeval t[2] = {{now.tv_sec - seconds_ago, 0}, {now.tv_sec - seconds_ago, 0}};
        utimes(p.c_str(), t);
    }
}

// A pid no process has: a child that has ended and been reaped.
pid_t ended_pid()
{
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(StaleTemporaries, OnlyThoseOfEndedRunsAreRemoved)
{
    const std::string d = fresh_dir(), out = d + "/p.nc";
    const std::string me = std::to_string(getpid()), gone = std::to_string(ended_pid());
    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {"p.nc.tmp" + gone, true},             // no process has the pid
        {"p.nc.tmp" + me, false},              // written by the live process with the pid
        {"p.nc.tmp1", false},                  // init: alive and older than any file
        {"p.nc.tmpx" + gone, false},           // not a temporary name
        {"p.nc.tmp" + gone + ".png", false},
        {"q.nc.tmp" + gone, false},            // another output's
        {"p.nc.tmp", false},
    };
    for (const Case &c : cases) touch(d + "/" + c.name);
    EXPECT_EQ(qc::remove_stale_temporaries(out), 1);
    for (const Case &c : cases) EXPECT_EQ(exists(d + "/" + c.name), !c.removed) << c.name;

    // The pid reused: this process started after the file was last written.
    const std::string reused = d + "/p.nc.tmp" + me;
    touch(reused, 3600 * 24 * 400);
    EXPECT_EQ(qc::remove_stale_temporaries(out), 1);
    EXPECT_FALSE(exists(reused));
}

// The sweep of a whole directory for other outputs' temporaries: only the
// private directories of ended runs go, each with its one file.
TEST(StaleTemporaries, EndedRunsDirectoriesOfOtherOutputsAreRemovedAndNothingElse)
{
    const std::string d = fresh_dir(), outside = fresh_dir();
    const std::string me = std::to_string(getpid()), gone = std::to_string(ended_pid());
    touch(outside + "/kept.nc");
    const std::string outside_dir = outside + "/dir";
    mkdir(outside_dir.c_str(), 0700);
    touch(outside_dir + "/e.nc");
    struct Case {
        std::string name;
        std::function<void(const std::string &)> make;
        bool removed;
    };
    auto private_dir = [](mode_t mode, const std::string &inside) {
        return [=](const std::string &p) {
            ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
            if (!inside.empty()) touch(p + "/" + inside);
            chmod(p.c_str(), mode);
        };
    };
    auto file = [](const std::string &p) { touch(p); };
    const Case cases[] = {
        {"a.nc.tmp" + gone, private_dir(0700, "a.nc"), true},   // killed while writing
        {"b.png.tmp" + gone, private_dir(0700, ""), true},      // killed before writing
        {"c.nc.tmp" + me, private_dir(0700, "c.nc"), false},    // a live run's
        {"k.nc.tmp1", private_dir(0700, "k.nc"), false},        // init: alive and older
        {"f.nc.tmp" + gone, private_dir(0755, "f.nc"), false},  // not made private
        {"g.nc.tmp" + gone, private_dir(0700, "other"), false}, // holds something else
        {"d.nc.tmp" + gone, file, false},                       // not a directory
        {"e.nc.tmp" + gone, [&](const std::string &p) { symlink(outside_dir.c_str(), p.c_str()); }, false},
        {"h.nc.tmp" + gone,
         [&](const std::string &p) {
             private_dir(0700, "")(p);
             symlink((outside + "/kept.nc").c_str(), (p + "/h.nc").c_str());
         },
         false},                                                 // its file a link
        {".tmp" + gone, private_dir(0700, ""), false},          // no output name
        {"i.nc.tmpx" + gone, private_dir(0700, "i.nc"), false},
        {"j.nc.tmp" + gone + "0000000000", private_dir(0700, ""), false},
    };
    for (const Case &c : cases) c.make(d + "/" + c.name);
    if (geteuid() == 0) {  // another user's private directory
        const std::string theirs = d + "/m.nc.tmp" + gone;
        private_dir(0700, "m.nc")(theirs);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(qc::remove_ended_runs_directories(d), 2);
    for (const Case &c : cases) EXPECT_EQ(exists(d + "/" + c.name), !c.removed) << c.name;
    EXPECT_TRUE(exists(d + "/g.nc.tmp" + gone + "/other"));
    EXPECT_TRUE(exists(outside + "/kept.nc"));
    EXPECT_TRUE(exists(outside_dir + "/e.nc"));
    if (geteuid() == 0) {
        EXPECT_TRUE(exists(d + "/m.nc.tmp" + gone + "/m.nc"));
    }

    // A new output in the directory sweeps it first.
    const std::string left = d + "/n.nc.tmp" + gone;
    private_dir(0700, "n.nc")(left);
    { qc::OutputFile o("product", d + "/p.nc"); }
    EXPECT_FALSE(exists(left));
}

TEST(CommitOutputs, AllComeIntoPlaceOrNone)
{
    const std::string d = fresh_dir();
    {
        qc::OutputFile a("product", d + "/p.nc"), b("quicklook", d + "/p.png");
        touch(a.temp_path());
        touch(b.temp_path());
        qc::commit_outputs({&a, nullptr, &b});
    }
    EXPECT_TRUE(exists(d + "/p.nc"));
    EXPECT_TRUE(exists(d + "/p.png"));

    // The second cannot be renamed (its final name became a directory that
    // is not empty): the first, already in place, is removed again.
    const std::string blocked = d + "/q.png";
    mkdir(blocked.c_str(), 0755);
    touch(blocked + "/inside");
    std::string a_temp, b_temp;
    {
        qc::OutputFile a("product", d + "/q.nc"), b("quicklook", blocked);
        a_temp = a.temp_path();
        b_temp = b.temp_path();
        touch(a_temp);
        touch(b_temp);
        try {
            qc::commit_outputs({&a, &b});
            ADD_FAILURE() << "commit succeeded";
        } catch (const qc::Error &e) {
            EXPECT_EQ(e.code(), qc::kExitOutput);
            EXPECT_NE(std::string(e.what()).find("quicklook " + blocked + ": cannot rename into place"),
                      std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("removed product " + d + "/q.nc again"), std::string::npos)
                << e.what();
        }
    }
    EXPECT_FALSE(exists(d + "/q.nc"));
    EXPECT_FALSE(exists(a_temp));
    EXPECT_FALSE(exists(b_temp));
    EXPECT_TRUE(exists(blocked + "/inside"));
}

}  // namespace
