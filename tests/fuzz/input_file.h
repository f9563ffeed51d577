// The input of a whole-file target written to disk under a new name for
// every input: HDF4 keys what it keeps after a failed open by file name
// (see the note on stale HDF4 state in docs/robustness.md), so a reused
// name would let one input's leftovers meet the next input.
#ifndef QUORVANE_FUZZ_INPUT_FILE_H
#define QUORVANE_FUZZ_INPUT_FILE_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvane::fuzz {

class InputFile {
public:
    // Names files $TMPDIR/<stem>.<pid>.<n> (TMPDIR defaulting to /tmp); the
    // last one is removed when the process exits.
    explicit InputFile(const char *stem)
    {
        const char *dir = std::getenv("TMPDIR");
        stem_ = std::string(dir ? dir : "/tmp") + "/" + stem + "." + std::to_string(getpid());
        last() = stem_;
        std::atexit([] { unlink(last().c_str()); });
    }

    // Replaces the previous input's file with a new one holding data;
    // nullptr when it cannot be written.
    const char *write(const uint8_t *data, size_t size)
    {
        unlink(last().c_str());
        last() = stem_ + "." + std::to_string(count_++);
        FILE *f = std::fopen(last().c_str(), "wb");
        if (!f) return nullptr;
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
        return last().c_str();
    }

    // Inputs written so far.
    unsigned count() const { return count_; }

private:
    static std::string &last()
    {
        static std::string path;
        return path;
    }

    std::string stem_;
    unsigned count_ = 0;
};

}  // namespace quorvane::fuzz

#endif
