// Scratch file names of the tests.
#ifndef QUORVANE_TESTS_TEMP_PATH_H
#define QUORVANE_TESTS_TEMP_PATH_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvane::test {

// <dir>/<suite>.<test>.<pid>.<stem>: dir from QUORVANE_TEST_TMP, else
// MAINJOB_TMP, else /tmp (CTest gives each test directory its own).  The
// running test's name and the process id keep tests that run side by side
// apart, and stem comes last so that its extension stays the file's.  The
// id has a fixed width: an HDF4 file records its own path, so the offsets
// inside it depend on the path's length, which must not change from run to
// run.
inline std::string temp_path(const std::string &stem)
{
    const char *dir = std::getenv("QUORVANE_TEST_TMP");
    if (dir == nullptr || *dir == '\0')
        dir = std::getenv("MAINJOB_TMP");
    if (dir == nullptr || *dir == '\0')
        dir = "/tmp";
    std::string name;
    if (const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(info->test_suite_name()) + "." + info->name() + ".";
    char pid[16];
    std::snprintf(pid, sizeof pid, "%010ld", static_cast<long>(getpid()));
    return std::string(dir) + "/" + name + pid + "." + stem;
}

}  // namespace quorvane::test

#endif
