// Receiving-station identification from a text file of "key: value" lines.
#include "quorvane.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Messages name this source file by its own name, not the path the build
// happened to compile it from.
#ifdef __FILE_NAME__
constexpr const char *kSourceName = __FILE_NAME__;
#else
constexpr const char *base_name(const char *p, const char *last = nullptr)
{
    return *p == '\0' ? (last ? last : p) : base_name(p + 1, *p == '/' ? p + 1 : last);
}
constexpr const char *kSourceName = base_name(__FILE__);
#endif

constexpr const char kEnvVar[] = "HRPT_STATION_IDENTIFICATION_FILE";

enum Field { kCode, kDataCenter, kStationName, kLatitude, kLongitude, kFieldCount };
constexpr int kNoField = -1;
constexpr const char *kKeys[kFieldCount] = {"code", "data center", "station name",
                                            "station latitude", "station longitude"};

// The C locale's whitespace, independent of the caller's locale and safe for
// bytes above 0x7f.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char to_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

__attribute__((format(printf, 3, 4))) void report(const char *kind, int line, const char *fmt, ...)
{
    std::fprintf(stderr, "%s %s line %d: ", kind, kSourceName, line);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// The message before it may have changed errno; report the failed call's.
void report_reason(int err)
{
    errno = err;
    std::perror("Reason");
}

// Everything the call allocates; whatever is still held on return is freed,
// so every path, failed or not, releases it all.  Values handed to the
// caller are taken out first.
struct Work {
    char *text = nullptr;
    char *token = nullptr;
    char *values[kFieldCount] = {};
    std::FILE *file = nullptr;

    Work() = default;
    Work(const Work &) = delete;
    Work &operator=(const Work &) = delete;
    ~Work()
    {
        if (file != nullptr)
            std::fclose(file);
        std::free(text);
        std::free(token);
        for (char *v : values)
            std::free(v);
    }
};

int match_key(const char *token)
{
    for (int f = 0; f < kFieldCount; ++f)
        if (std::strcmp(token, kKeys[f]) == 0)
            return f;
    return kNoField;
}

// Replaces the field's value by a copy of the token; a value it replaces is
// freed.  False if the copy cannot be allocated.
bool assign(Work &w, int field, std::size_t token_len)
{
    auto *copy = static_cast<char *>(std::malloc(token_len + 1));
    if (copy == nullptr)
        return false;
    std::memcpy(copy, w.token, token_len);
    copy[token_len] = '\0';
    std::free(w.values[field]);
    w.values[field] = copy;
    return true;
}

// Parses text[0..len) into w.values.  The token buffer holds len + 1 bytes:
// a token never holds more bytes than the text consumed since it was cleared,
// as each separating blank stands for at least one whitespace byte.
bool parse(Work &w, std::size_t len)
{
    char *text = w.text;
    char *token = w.token;

    // Continuation: a line break before whitespace joins the lines.
    for (std::size_t i = 0; i + 1 < len; ++i)
        if (text[i] == '\n' && is_space(text[i + 1]))
            text[i] = ' ';

    bool key_mode = true;
    int target = kNoField;
    std::size_t tl = 0;
    std::size_t i = 0;
    while (i < len) {
        const char c = text[i];
        if (c == '\n') {
            if (target != kNoField && !assign(w, target, tl))
                return false;
            tl = 0;
            target = kNoField;
            key_mode = true;
            ++i;
        } else if (is_space(c)) {
            ++i;
        } else if (key_mode && c == ':') {
            token[tl] = '\0';
            target = match_key(token);
            tl = 0;
            key_mode = false;
            ++i;
        } else {
            if (tl > 0)
                token[tl++] = ' ';
            while (i < len && !is_space(text[i]) && !(key_mode && text[i] == ':')) {
                token[tl++] = key_mode ? to_lower(text[i]) : text[i];
                ++i;
            }
        }
    }
    // An unterminated last line with an empty value changes nothing.
    if (target != kNoField && tl > 0 && !assign(w, target, tl))
        return false;
    return true;
}

float to_coordinate(const char *value)
{
    return static_cast<float>(std::strtod(value, nullptr));
}

}  // namespace

extern "C" int GetStationInfo(const char *path, StationInfo *info)
{
    if (path == nullptr) {
        path = std::getenv(kEnvVar);
        if (path == nullptr) {
            report("-W-", __LINE__, "Environment variable, \"%s\", not set.\n", kEnvVar);
            return 6;
        }
    }
    std::printf("Station information derived from %s\n", path);

    struct stat st;
    if (stat(path, &st) != 0) {
        const int err = errno;
        report("-W-", __LINE__, "stat() failed for file, %s.  ", path);
        report_reason(err);
        return 7;
    }
    if (st.st_size <= 0) {
        report("-W-", __LINE__, "File, %s, is empty.\n", path);
        return 8;
    }

    Work w;
    // length + 1 must fit in size_t; a length the address space cannot hold
    // is an allocation failure like any other.
    const bool representable = static_cast<std::uintmax_t>(st.st_size) < SIZE_MAX;
    const std::size_t length = representable ? static_cast<std::size_t>(st.st_size) : 0;
    if (representable)
        w.text = static_cast<char *>(std::calloc(length + 1, 1));
    if (w.text != nullptr)
        w.token = static_cast<char *>(std::calloc(length + 1, 1));
    if (w.text == nullptr || w.token == nullptr) {
        report("-E-", __LINE__, "Memory allocation failure.\n");
        return 2;
    }

    w.file = std::fopen(path, "rb");
    if (w.file == nullptr) {
        const int err = errno;
        report("-W-", __LINE__, "Could not open file, %s .  ", path);
        report_reason(err);
        return 9;
    }
    errno = 0;
    const std::size_t got = std::fread(w.text, 1, length, w.file);
    if (got < length) {
        const int err = errno;
        std::fclose(w.file);
        w.file = nullptr;
        report("-W-", __LINE__, "Error reading file, %s .  ", path);
        report_reason(err);
        return 10;
    }
    std::fclose(w.file);
    w.file = nullptr;

    // A NUL byte ends the text.
    if (!parse(w, std::strlen(w.text))) {
        report("-E-", __LINE__, "Memory allocation failure.\n");
        return 2;
    }

    if (info != nullptr) {
        if (w.values[kCode] != nullptr) {
            char code[5] = {};  // cut to four characters, NUL-padded
            std::memcpy(code, w.values[kCode], strnlen(w.values[kCode], 4));
            std::memcpy(info->code, code, sizeof code);
        }
        if (w.values[kDataCenter] != nullptr) {
            info->data_center = w.values[kDataCenter];
            w.values[kDataCenter] = nullptr;
        }
        if (w.values[kStationName] != nullptr) {
            info->station_name = w.values[kStationName];
            w.values[kStationName] = nullptr;
        }
        if (w.values[kLatitude] != nullptr)
            info->station_latitude = to_coordinate(w.values[kLatitude]);
        if (w.values[kLongitude] != nullptr)
            info->station_longitude = to_coordinate(w.values[kLongitude]);
    }
    return 0;
}
