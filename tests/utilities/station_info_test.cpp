// Receiving-station identification: one station file per parsing rule, and
// every status with its exact messages.
#include "quorvane.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// A failed allocation must come back as null, as it does without the
// sanitizer, for the out-of-memory status to be reachable.
extern "C" const char *__asan_default_options()
{
    // The sanitizer runtime reads this at start-up, so the option holds without anything set in
    // the environment.
    return "allocator_may_return_null=1";
}
#endif

namespace {

using namespace std::string_literals;

// Tests compare these two by address, not by text: a record whose pointer was swapped for an equal
// copy counts as changed.
const char kPriorDataCenter[] = "prior data center";
const char kPriorStationName[] = "prior station name";
const char kEnvVar[] = "HRPT_STATION_IDENTIFICATION_FILE";

// What the caller had in the record; the strings are not heap memory, so a
// library that freed them would be caught by the sanitizer build.
StationInfo prior_record()
{
    // Zeroing first gives any field not set below a known value. The four letters plus NUL fill
    // five bytes of code, which the checks compare as raw bytes. 7.5 and -8.25 are exact in
    // binary, so they can be compared with plain equality.
    StationInfo s;
    std::memset(&s, 0, sizeof s);
    std::memcpy(s.code, "zzzz", 5);
    s.data_center = const_cast<char *>(kPriorDataCenter);
    s.station_name = const_cast<char *>(kPriorStationName);
    s.station_latitude = 7.5f;
    s.station_longitude = -8.25f;
    return s;
}

// Frees just the strings the library stored, which must come from malloc. A pointer that still has
// its prior address is a static array and must not reach free. The pointers are not reset, so call
// this once per filled record.
void release(StationInfo &s)
{
    if (s.data_center != kPriorDataCenter)
        std::free(s.data_center);
    if (s.station_name != kPriorStationName)
        std::free(s.station_name);
}

// For calls that fail: a non-zero status must leave the caller's record as prior_record made it,
// including the string addresses.
void expect_unchanged(const StationInfo &s)
{
    EXPECT_EQ(std::memcmp(s.code, "zzzz", 5), 0);
    EXPECT_EQ(s.data_center, kPriorDataCenter);
    EXPECT_EQ(s.station_name, kPriorStationName);
    EXPECT_EQ(s.station_latitude, 7.5f);
    EXPECT_EQ(s.station_longitude, -8.25f);
}

std::string tmp_dir()
{
    // A variable that is set but empty still counts as set, and then the paths start at the root
    // directory.
    const char *d = std::getenv("QUORVANE_TEST_TMP");
    return d != nullptr ? d : testing::TempDir();
}

// A file in the test directory named after the running test.
std::string fixture_path(const std::string &suffix)
{
    // There is a current test just while one is running, so call this from a test body, not from a
    // static initialiser.
    const auto *t = testing::UnitTest::GetInstance()->current_test_info();
    return tmp_dir() + "/util_station_" + t->name() + "_" + suffix;
}

// Binary mode and an explicit length let CR LF and NUL bytes reach the disk as given. Truncation
// replaces what an earlier run left behind. The stream closes when the function returns, so the
// file is complete before a caller hands the path to the library.
std::string write_file(const std::string &suffix, const std::string &bytes)
{
    const std::string path = fixture_path(suffix);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(f.good()) << path;
    return path;
}

struct Call {
    int status;
    std::string out;
    std::string err;
};

// Runs the library once with both output streams captured. Googletest allows one capture per
// stream at a time, so each capture started here has to be ended here, and a test that captures by
// itself cannot use this helper.
Call call(const char *path, StationInfo *info)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = GetStationInfo(path, info);
    Call c{status, "", ""};
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// Counts from 1, as compilers do. If the source cannot be opened the result is empty, so the
// fragment search in expect_report fails instead of passing unnoticed.
std::string source_line(int line)
{
    std::ifstream f(QUORVANE_STATION_SOURCE);
    std::string s;
    for (int i = 0; i < line && std::getline(f, s); ++i) {
    }
    return s;
}

// "<kind> GetStationInfo.cpp line <n>: <body>", where line n of the source
// is the statement that reports it.
void expect_report(const std::string &err, const char *kind, const std::string &body,
                   const char *fragment)
{
    const std::string head = std::string(kind) + " GetStationInfo.cpp line ";
    ASSERT_EQ(err.compare(0, head.size(), head), 0) << err;
    size_t q = head.size();
    while (q < err.size() && err[q] >= '0' && err[q] <= '9')
        ++q;
    ASSERT_GT(q, head.size()) << err;
    const int line = std::stoi(err.substr(head.size(), q - head.size()));
    // Compares everything after the number, so extra output behind the report fails too.
    EXPECT_EQ(err.substr(q), ": " + body);
    // The number is looked up in the source instead of being fixed here, so edits that move the
    // statement do not break the tests. The fragment must stand on the very line reported.
    EXPECT_NE(source_line(line).find(fragment), std::string::npos)
        << "line " << line << " is not the report: " << source_line(line);
}

// Expected on standard output as soon as a path is known, even when a later step fails. Just the
// case with no path at all prints nothing.
std::string info_line(const std::string &path)
{
    return "Station information derived from " + path + "\n";
}

// The sanitizer runtime announces each allocation it refuses on standard
// error ("==<pid>==WARNING: AddressSanitizer failed to allocate ...").
std::string without_sanitizer_warnings(const std::string &err)
{
    std::string kept;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t end = err.find('\n', pos);
        // Moves past the newline so kept lines stay whole. A last line without one runs to the end
        // of the text, which also ends the loop.
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(pos, end - pos);
        // Both conditions must hold, so other sanitizer reports are kept and make the later
        // comparison fail.
        if (!(line.rfind("==", 0) == 0 &&
              line.find("==WARNING: AddressSanitizer failed to allocate") != std::string::npos))
            kept += line;
        pos = end;
    }
    return kept;
}

// An absent field means the caller's prior value must survive, which differs from a present but
// empty one: {} for data_center expects the old pointer, "" expects a new empty string.
struct Expect {
    std::optional<std::string> code;  // the five bytes, NUL-padded
    std::optional<std::string> data_center;
    std::optional<std::string> station_name;
    std::optional<float> latitude;
    std::optional<float> longitude;
};

// Two-letter words joined by single blanks, so folding blanks leaves the text as it is. For n = 3
// the result is "ab bb cb"; n = 3000 gives 8999 characters.
std::string long_words(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (i ? " " : "") + std::string(1, static_cast<char>('a' + i % 26)) + "b";
    return s;
}

TEST(utilStationInfo, ParsingRules)
{
    // Rows that look alike can differ on purpose. "station name:" at the end of the file keeps the
    // earlier value, but "data center:" followed by a newline stores an empty string. "station
    // longitude: east" stores 0, not the prior -8.25. An indented first line is read as a key,
    // while an indented line after a value continues that value even if it looks like a key.
    const struct {
        const char *rule;
        // A std::string, not a char pointer, so the rows with an embedded NUL keep the bytes
        // behind it and can show that they are ignored.
        std::string text;
        Expect want;
    } cases[] = {
        {"worked example",
         "Code: AB12\nStation Name:   Some   Station\nstation latitude: 12.5\n",
         {"AB12\0"s, {}, "Some Station", 12.5f, {}}},
        {"key folding: case, inner runs, blanks before the colon",
         "  Station \t  LATITUDE : -33.9 S\nDATA   Center:x\n",
         {{}, "x", {}, -33.9f, {}}},
        {"value keeps its case, blanks folded and trimmed",
         "data center:  NOAA \t Wallops\v\f  Island \n",
         {{}, "NOAA Wallops Island", {}, {}, {}}},
        {"colons inside the value", "station name: Site: North:Pole :\n",
         {{}, {}, "Site: North:Pole :", {}, {}}},
        {"last occurrence wins", "data center: A\ncode: QQ11\ndata center: B\n",
         {"QQ11\0"s, "B", {}, {}, {}}},
        {"indented line continues the value", "station name: Foo\n  Bar\n",
         {{}, {}, "Foo Bar", {}, {}}},
        {"indented key is swallowed into the value", "station name: Foo\n\tcode: XY99\n",
         {{}, {}, "Foo code: XY99", {}, {}}},
        {"empty line continues too", "station name: Foo\n\n  Bar\ncode: QR77\n",
         {"QR77\0"s, {}, "Foo Bar", {}, {}}},
        {"unterminated last line", "code: ZZ90\nstation name: Foo",
         {"ZZ90\0"s, {}, "Foo", {}, {}}},
        {"unterminated empty last value leaves the earlier one",
         "station name: Kept\nstation name:  \t",
         {{}, {}, "Kept", {}, {}}},
        {"unterminated empty last value leaves the caller's", "code: AB\nstation name:",
         {"AB\0\0\0"s, {}, {}, {}, {}}},
        {"terminated empty value is an empty copy", "data center:\ncode:\n",
         {"\0\0\0\0\0"s, "", {}, {}, {}}},
        {"CR LF line ends",
         "code: CRLF\r\nstation name: Win Site\r\nstation longitude: 101.25\r\n",
         {"CRLF\0"s, {}, "Win Site", {}, 101.25f}},
        {"NUL ends the text", "code: NU11\n\0\nstation name: Hidden\n"s,
         {"NU11\0"s, {}, {}, {}, {}}},
        {"NUL inside a value ends it", "station name: Vis\0ible\ncode: HID1\n"s,
         {{}, {}, "Vis", {}, {}}},
        {"code cut to four characters", "code: ABCDEFG\n", {"ABCD\0"s, {}, {}, {}, {}}},
        {"short code NUL-padded", "code: X9\n", {"X9\0\0\0"s, {}, {}, {}, {}}},
        {"coordinates read like strtod",
         "station longitude: east\nstation latitude:   +45.125deg\n",
         {{}, {}, {}, 45.125f, 0.0f}},
        {"coordinate rounded to float", "station latitude: 0.1\nstation longitude: -1e2\n",
         {{}, {}, {}, static_cast<float>(0.1), -100.0f}},
        // Just above the float midpoint 1 + 2^-24: read as a double it is the
        // midpoint itself, which rounds to even, 1; read straight as a float
        // it would be 1 + 2^-23.
        {"read as double, then rounded", "station latitude: 1.00000005960464477539063\n",
         {{}, {}, {}, 1.0f, {}}},
        {"ignored: leading colon, unknown key, no colon",
         ":orphan value\nunknown key: v\nno colon here\ncode: OK12\n",
         {"OK12\0"s, {}, {}, {}, {}}},
        {"keys must match exactly", "station: x\ncode x: y\nstation names: z\nlatitude: 3\n",
         {{}, {}, {}, {}, {}}},
        {"bytes above 0x7f kept", "station name: Z\xc3\xbcrich \xc3\x98st\n",
         {{}, {}, "Z\xc3\xbcrich \xc3\x98st", {}, {}}},
        {"long unterminated value", "station name: " + long_words(3000),
         {{}, {}, long_words(3000), {}, {}}},
        {"a single word", "x", {{}, {}, {}, {}, {}}},
    };
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        // The row number keeps the fixture files apart, since all rows run under one test name.
        const std::string path = write_file(std::to_string(row++), c.text);
        StationInfo s = prior_record();
        const Call r = call(path.c_str(), &s);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, info_line(path));
        EXPECT_EQ(r.err, "");
        const Expect &w = c.want;
        // All five bytes are compared, so padding after a short code counts: "X9" must be followed
        // by three NULs.
        if (w.code)
            EXPECT_EQ(std::string(s.code, 5), *w.code);
        else
            EXPECT_EQ(std::string(s.code, 5), "zzzz\0"s);
        // Text is compared where a value is expected, the address where none is. The same holds
        // for the station name below.
        if (w.data_center)
            EXPECT_STREQ(s.data_center, w.data_center->c_str());
        else
            EXPECT_EQ(s.data_center, kPriorDataCenter);
        if (w.station_name)
            EXPECT_STREQ(s.station_name, w.station_name->c_str());
        else
            EXPECT_EQ(s.station_name, kPriorStationName);
        EXPECT_EQ(s.station_latitude, w.latitude.value_or(7.5f));
        EXPECT_EQ(s.station_longitude, w.longitude.value_or(-8.25f));
        // Each row starts from a fresh record, so the strings of this one must go before the next
        // replaces it.
        release(s);
        unlink(path.c_str());
    }
}

TEST(utilStationInfo, PathFromEnvironment)
{
    const std::string path = write_file("env", "station name: From Env\n");
    // The variable stays set after this test, so a test that needs it absent has to clear it
    // itself.
    ASSERT_EQ(setenv(kEnvVar, path.c_str(), 1), 0);
    StationInfo s = prior_record();
    const Call r = call(nullptr, &s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, info_line(path));
    EXPECT_STREQ(s.station_name, "From Env");
    // Must come before the record is reset below, or the copied name would leak.
    release(s);

    // An explicit path wins over the environment.
    const std::string other = write_file("explicit", "station name: Explicit\n");
    s = prior_record();
    const Call e = call(other.c_str(), &s);
    EXPECT_EQ(e.out, info_line(other));
    EXPECT_STREQ(s.station_name, "Explicit");
    release(s);
    unlink(path.c_str());
    unlink(other.c_str());
}

TEST(utilStationInfo, Status6NoPath)
{
    // PathFromEnvironment may have run earlier in this process and left the variable set.
    ASSERT_EQ(unsetenv(kEnvVar), 0);
    StationInfo s = prior_record();
    const Call r = call(nullptr, &s);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "");
    expect_report(r.err, "-W-",
                  "Environment variable, \"HRPT_STATION_IDENTIFICATION_FILE\", not set.\n",
                  "Environment variable");
    expect_unchanged(s);
}

TEST(utilStationInfo, Status7StatFails)
{
    const std::string path = fixture_path("missing");
    // A leftover file of this name would make stat succeed.
    unlink(path.c_str());
    StationInfo s = prior_record();
    const Call r = call(path.c_str(), &s);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, info_line(path));
    expect_report(r.err, "-W-",
                  "stat() failed for file, " + path + ".  Reason: No such file or directory\n",
                  "stat() failed");
    expect_unchanged(s);
}

// A FIFO reports length 0, so it is refused before any open could block.
TEST(utilStationInfo, Status8EmptyFileOrFifo)
{
    const std::string empty = write_file("empty", "");
    const std::string fifo = fixture_path("fifo");
    // mkfifo fails if the name already exists, for instance after an interrupted run.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Opening a FIFO for reading waits for a writer, and there is none here. If the length check
    // moved behind the open, this test would hang instead of failing.
    for (const std::string &path : {empty, fifo}) {
        SCOPED_TRACE(path);
        StationInfo s = prior_record();
        const Call r = call(path.c_str(), &s);
        EXPECT_EQ(r.status, 8);
        EXPECT_EQ(r.out, info_line(path));
        expect_report(r.err, "-W-", "File, " + path + ", is empty.\n", "is empty");
        expect_unchanged(s);
        unlink(path.c_str());
    }
}

// A length no buffer can hold: a sparse file of 256 TiB, more than the
// 47-bit user address space, on tmpfs, which allows files that large.
TEST(utilStationInfo, Status2TextBufferCannotBeAllocated)
{
    std::string path;
    for (const std::string &dir : {"/dev/shm"s, tmp_dir()}) {
        const std::string p = dir + "/util_station_huge";
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            continue;
        // The cast comes before the shift because an int cannot be shifted by 48. ftruncate sets
        // just the length and takes up no data blocks; a file system that refuses it sends the
        // loop on to the next directory.
        const bool ok = ftruncate(fd, static_cast<off_t>(1) << 48) == 0;
        close(fd);
        if (ok) {
            path = p;
            break;
        }
        unlink(p.c_str());
    }
    if (path.empty())
        GTEST_SKIP() << "no file system here holds a sparse file of 2^48 bytes";
    StationInfo s = prior_record();
    const Call r = call(path.c_str(), &s);
    // Removed before the checks, so the huge file is gone whatever they find.
    unlink(path.c_str());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, info_line(path));
    expect_report(without_sanitizer_warnings(r.err), "-E-", "Memory allocation failure.\n",
                  "Memory allocation failure");
    expect_unchanged(s);
}

// Permissions do not stop root, so the open is made to fail by leaving the
// process no free file descriptor: stat and allocation still succeed.
TEST(utilStationInfo, Status9OpenFails)
{
    const std::string path = write_file("noopen", "code: AB12\n");
    StationInfo s = prior_record();
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);

    // The captures hold descriptors of their own, so they must start before the lowest free one is
    // looked up.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // open returns the lowest free number, and the limit is one above the highest number allowed.
    // If 0 to 4 are in use the probe gets 5, and a limit of 5 leaves nothing to hand out.
    const int lowest_free = open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    struct rlimit lim = old;
    // Lowers the soft limit alone, which an unprivileged process may raise again.
    lim.rlim_cur = static_cast<rlim_t>(lowest_free);
    const bool capped = setrlimit(RLIMIT_NOFILE, &lim) == 0;
    const int status = capped ? GetStationInfo(path.c_str(), &s) : -1;
    // Restored before the captures are read, because reading them back opens a file. The check of
    // capped waits until both captures have ended.
    setrlimit(RLIMIT_NOFILE, &old);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(capped);

    EXPECT_EQ(status, 9);
    EXPECT_EQ(out, info_line(path));
    expect_report(err, "-W-", "Could not open file, " + path + " .  Reason: Too many open files\n",
                  "Could not open file");
    expect_unchanged(s);
    unlink(path.c_str());
}

// A directory has a length but yields no bytes: the read comes up short.
TEST(utilStationInfo, Status10ShortRead)
{
    const std::string dir = fixture_path("dir");
    mkdir(dir.c_str(), 0700);
    // Some file systems report length 0 for an empty directory, which would end in status 8. One
    // entry gives it a length there.
    const std::string inner = dir + "/entry";
    std::ofstream(inner) << "x";
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    if (st.st_size <= 0)
        GTEST_SKIP() << "directories report length 0 on this file system";
    StationInfo s = prior_record();
    const Call r = call(dir.c_str(), &s);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, info_line(dir));
    // A directory can be opened for reading; it is the read itself that fails, which gives this
    // reason.
    expect_report(r.err, "-W-", "Error reading file, " + dir + " .  Reason: Is a directory\n",
                  "Error reading file");
    expect_unchanged(s);
    // rmdir removes empty directories only, so the entry goes first.
    unlink(inner.c_str());
    rmdir(dir.c_str());
}

// Decided: with no record the file is still read and checked, nothing is
// stored, and nothing is leaked.
TEST(utilStationInfo, NullRecordStoresNothing)
{
    // Both string fields and the code are present, so each kind of text value is met with no
    // record to hold it.
    const std::string path = write_file("null", "data center: A\nstation name: B\ncode: C\n");
    const Call r = call(path.c_str(), nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, info_line(path));
    unlink(path.c_str());
}

}  // namespace
