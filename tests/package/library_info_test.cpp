// quorvane_status_text against the "Returns" lists of quorvane.h, both ways:
// every status a list names has its text, and no other status of any
// declared function has one.  quorvane_version against the header's macros;
// quorvane_simd_form under each QUORVANE_SIMD value, in a child process each
// (the form is decided once per process).
#include "quorvane.h"
#include "child_process.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Listed {
    int status;
    bool and_above;  // "1.." in the header: this status and every one above
    std::string text;
};

// Function name -> its "Returns" list, read from the header: the comment
// block before each QUORVANE_API declaration (one block may serve several),
// its first line "Returns  <n>  <text>", then lines " *  <n>  <text>" and
// deeper-indented continuations.
std::map<std::string, std::vector<Listed>> header_lists(std::vector<std::string> &functions)
{
    std::ifstream in(QUORVANE_HEADER_PATH);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();

    const std::regex first(R"(^ \* Returns +(-?[0-9]+)(\.\.)? {2,}(\S.*)$)");
    const std::regex more(R"(^ \* +(-?[0-9]+)(\.\.)? {2,}(\S.*)$)");
    const std::regex continued(R"(^ \* {6,}\S.*$)");
    const std::regex decl(R"(QUORVANE_API\s+[\w\s\*]*?\b(\w+)\s*\()");

    std::map<std::string, std::vector<Listed>> lists;
    std::vector<Listed> current;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t c = text.find("/*", pos);
        const std::size_t d = text.find("QUORVANE_API", pos);
        if (d == std::string::npos)
            break;
        if (c != std::string::npos && c < d) {
            const std::size_t end = text.find("*/", c);
            std::istringstream block(text.substr(c, end - c));
            current.clear();
            bool inside = false;
            std::string line;
            while (std::getline(block, line)) {
                std::smatch m;
                if (std::regex_match(line, m, first) || (inside && std::regex_match(line, m, more))) {
                    inside = true;
                    current.push_back({std::stoi(m[1]), m[2].matched, m[3]});
                } else if (!(inside && std::regex_match(line, continued))) {
                    inside = false;
                }
            }
            pos = end + 2;
            continue;
        }
        std::smatch m;
        const std::string rest = text.substr(d, 400);
        if (std::regex_search(rest, m, decl) && m.position(0) == 0) {
            functions.push_back(m[1]);
            if (!current.empty())
                lists[m[1]] = current;
        }
        pos = d + 12;
    }
    return lists;
}

TEST(statusText, MatchesTheHeaderBothWays)
{
    std::vector<std::string> functions;
    const auto lists = header_lists(functions);
    // The parse itself must have found the lists, or the loop below proves
    // nothing.
    ASSERT_GE(functions.size(), 30u);
    ASSERT_EQ(lists.count("calibrate_l1a"), 1u);
    ASSERT_EQ(lists.at("GetStationInfo").size(), 7u);
    ASSERT_EQ(lists.at("stray_light_gac").size(), 4u);

    for (const std::string &f : functions) {
        SCOPED_TRACE(f);
        const auto it = lists.find(f);
        std::map<int, std::string> listed;
        int above = INT_MAX;  // statuses from here up are listed as a range
        std::string above_text;
        if (it != lists.end()) {
            for (const Listed &l : it->second) {
                if (l.and_above) {
                    above = l.status;
                    above_text = l.text;
                } else {
                    EXPECT_EQ(listed.count(l.status), 0u) << "status " << l.status << " listed twice";
                    listed[l.status] = l.text;
                }
            }
        }
        std::vector<int> probes = {INT_MIN, INT_MAX - 1, INT_MAX, 255, 1000};
        for (int s = -20; s <= 20; ++s)
            probes.push_back(s);
        for (int s : probes) {
            SCOPED_TRACE(s);
            const char *t = quorvane_status_text(f.c_str(), s);
            std::string want;
            if (listed.count(s))
                want = listed[s];
            else if (it != lists.end() && s >= above)
                want = above_text;
            if (want.empty()) {
                EXPECT_EQ(t, nullptr) << t;
            } else {
                if (t == nullptr) {
                    ADD_FAILURE() << "no text; header: \"" << want << "\"";
                    continue;
                }
                EXPECT_FALSE(std::string(t).empty());
                EXPECT_EQ(want.compare(0, std::string(t).size(), t), 0)
                    << "header: \"" << want << "\", table: \"" << t << "\"";
            }
        }
    }
}

TEST(statusText, UnknownFunctionsHaveNoText)
{
    for (const char *f : {"", "calibrate", "Calibrate_l1a", "calibrate_l1a ", "get_epoch_idx", "cal2jday"})
        for (int s : {-5, 0, 1}) {
            SCOPED_TRACE(std::string(f) + " " + std::to_string(s));
            EXPECT_EQ(quorvane_status_text(f, s), nullptr);
        }
    EXPECT_EQ(quorvane_status_text(nullptr, 0), nullptr);
}

TEST(version, LibraryMatchesTheHeaderMacros)
{
    const std::string joined = std::to_string(QUORVANE_VERSION_MAJOR) + "." +
                               std::to_string(QUORVANE_VERSION_MINOR) + "." +
                               std::to_string(QUORVANE_VERSION_PATCH);
    EXPECT_EQ(joined, QUORVANE_VERSION_STRING);
    ASSERT_NE(quorvane_version(), nullptr);
    EXPECT_EQ(std::string(quorvane_version()), QUORVANE_VERSION_STRING);
}

// The one gain-code map: codes 1 and 2 trade places; every other code is
// refused, as the calibration entries refuse it.
TEST(gainIndex, MapsCodesAndRefusesOthers)
{
    const struct {
        int code, index;
    } cases[] = {{0, 0}, {1, 2}, {2, 1}, {3, 3}, {-1, -1}, {4, -1}, {256, -1}, {INT_MIN, -1}, {INT_MAX, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(quorvane_gain_index(c.code), c.index);
    }
}

// "form|unknown" as a child process with QUORVANE_SIMD set to value (NULL:
// unset) sees it.
std::string simd_in_child(const char *value)
{
    const quorvane::test::ChildResult r = quorvane::test::run_in_child([value] {
        if (value != nullptr)
            setenv("QUORVANE_SIMD", value, 1);
        else
            unsetenv("QUORVANE_SIMD");
        const char *unknown = "not written";
        const char *form = quorvane_simd_form(&unknown);
        // A second look gives the same, whatever the environment says now.
        setenv("QUORVANE_SIMD", "baseline", 1);
        const char *again = quorvane_simd_form(nullptr);
        std::printf("%s|%s%s", form, unknown ? unknown : "(null)",
                    std::string(form) == again ? "" : "|changed");
        return 0;
    });
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
    return r.out;
}

TEST(simdForm, ReportsTheFormAndAnUnknownRequest)
{
    __builtin_cpu_init();
    const std::string widest = __builtin_cpu_supports("avx512f") ? "avx512"
                               : __builtin_cpu_supports("avx2")  ? "avx2"
                                                                 : "baseline";
    const std::string capped = widest == "baseline" ? "baseline" : "avx2";
    const std::string long_value(100, 'x');
    const struct {
        const char *value;
        std::string want;
    } cases[] = {
        {nullptr, widest + "|(null)"},
        {"", widest + "|(null)"},
        {"baseline", "baseline|(null)"},
        {"avx2", capped + "|(null)"},
        {"avx512", widest + "|(null)"},
        {"AVX2", widest + "|AVX2"},
        {"sse2", widest + "|sse2"},
        {"baseline ", widest + "|baseline "},
        {long_value.c_str(), widest + "|" + long_value.substr(0, 63)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(simd_in_child(c.value), c.want);
    }
}

} // namespace
