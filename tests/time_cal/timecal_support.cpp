/*
 * Builds scratch table files for the calibration tests, runs code that may end the process in a
 * forked child, and computes expected values independently of the library. File paths come from
 * the running test's name plus a stem, so reusing a stem within one test names the same file
 * again. The child's output travels back through two such files, which the parent reads and
 * deletes after the child has ended.
 */
#include "timecal_support.h"

#include "quorvane.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// A fatal load ends the process with the table still open, as designed, so
// the HDF4 library's own bookkeeping is still allocated at exit.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libdfalt.so\nleak:libmfhdfalt.so\n";
}
extern "C" const char *__lsan_default_options()
{
    return "print_suppressions=0";
}
#endif

namespace timecal {

std::string scratch_path(const std::string &stem)
{
    const char *dir = std::getenv("QUORVANE_TEST_TMP");
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no test info, and the name becomes "none".
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    // Parameterized test names contain slashes, which would otherwise point into directories that
    // do not exist.
    for (char &ch : name)
        if (ch == '/') ch = '_';
    return std::string(dir ? dir : "/tmp") + "/" + name + "." + stem + ".hdf";
}

std::string write_table(const ct::Table &t, const std::string &stem)
{
    return write_file(ct::build(t), stem);
}

std::string write_file(const h4::File &f, const std::string &stem)
{
    const std::string path = scratch_path(stem);
    h4::write_file(path, f);
    return path;
}

namespace {

std::string slurp_and_remove(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::remove(path.c_str());
    return ss.str();
}

}  // namespace

ChildResult run_in_child(const std::function<void()> &fn)
{
    const std::string out_path = scratch_path("stdout.txt");
    const std::string err_path = scratch_path("stderr.txt");
    // Output still buffered here would be copied by fork and written a second time by the child.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(99);
        dup2(out, 1);
        dup2(err, 2);
        fn();
        // _exit does not flush stdio, so without this the captured output could be lost.
        std::fflush(nullptr);
        _exit(0);
    }
    ChildResult r;
    int wstatus = 0;
    // On failure the defaults remain: exited false, status -1, empty output.
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return r;
    r.exited = WIFEXITED(wstatus);
    r.status = r.exited ? WEXITSTATUS(wstatus) : -1;
    r.out = slurp_and_remove(out_path);
    r.err = slurp_and_remove(err_path);
    return r;
}

std::string literal(const std::string &s)
{
    std::string r;
    for (char ch : s) {
        if (std::strchr(".^$|()[]{}*+?\\", ch)) r += '\\';
        r += ch;
    }
    return r;
}

void knee_lookup(int band, int gain_index, float out[1024])
{
    const float *c = cal_counts[band][gain_index];
    const float *r = cal_rads[band][gain_index];
    for (int j = 0; j < 4; ++j) {
        // Truncation splits the counts without gap or overlap: with knees 1 and 2 at 10.6 and
        // 20.2, segment 0 ends at 10 and segment 1 covers 11 to 20.
        const int first = j == 0 ? 0 : static_cast<int>(c[j]) + 1;
        const int last = j == 3 ? 1023 : static_cast<int>(c[j + 1]);
        const float slope = (r[j + 1] - r[j]) / (c[j + 1] - c[j]);
        for (int o = first; o <= last; ++o) out[o] = (static_cast<float>(o) - c[j]) * slope + r[j];
    }
}

float model_factor(int type, const float c[5], double x)
{
    const double c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3], c4 = c[4];
    // A type other than 0, 1 or 2 leaves m at 0, so the result is infinity.
    double m = 0.0;
    if (type == 0)
        m = (c0 - c1 * (1.0 - std::exp(-c2 * x))) - c3 * (1.0 - std::exp(-c4 * x));
    else if (type == 1)
        m = (c2 * x) * x + (c1 * x + c0);
    else if (type == 2)
        m = (c0 - c1 * (1.0 - std::exp(-c2 * x))) - c3 * x;
    return static_cast<float>(1.0 / m);
}

}  // namespace timecal
