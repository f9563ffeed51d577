// Whole files as bytes, for the tests that cut and damage valid fixtures.
#ifndef QUORVANE_TESTS_FILE_BYTES_H
#define QUORVANE_TESTS_FILE_BYTES_H

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvane::test {

inline std::vector<char> read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Writes the first n bytes (all of them by default), replacing the file.
inline void write_bytes(const std::string &path, const std::vector<char> &bytes,
                        std::size_t n = static_cast<std::size_t>(-1))
{
    if (n > bytes.size()) n = bytes.size();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(n));
}

// Offsets to cut or damage: every byte of the first 1024 (the file header
// and the descriptor blocks the HDF4 library reads first), then every
// stride-th byte to the end.
inline std::vector<std::size_t> damage_offsets(std::size_t size, std::size_t stride)
{
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < size; i += i < 1024 ? 1 : stride) at.push_back(i);
    return at;
}

// End of the last byte an HDF4 file's descriptors describe.  The HDF4
// library writes a byte past the last element that no descriptor names (the
// top vgroup's name is the file's path, so its place moves with the path):
// cutting that byte alone leaves a sound file.  0 for bytes that are not a
// readable descriptor chain.
inline std::size_t hdf4_described_end(const std::vector<char> &b)
{
    auto be = [&](std::size_t at, int n) {
        unsigned long v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
        return v;
    };
    std::size_t end = 0, block = 4;
    for (int blocks = 0; block != 0 && blocks < 65536; ++blocks) {
        if (block + 6 > b.size()) return 0;
        const std::size_t count = be(block, 2), next = be(block + 2, 4);
        if (block + 6 + 12 * count > b.size()) return 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t d = block + 6 + 12 * i;
            const unsigned long offset = be(d + 4, 4), length = be(d + 8, 4);
            if (be(d, 2) == 0 || offset == 0xffffffffUL) continue;
            end = std::max<std::size_t>(end, offset + length);
        }
        end = std::max(end, block + 6 + 12 * count);
        block = next;
    }
    return end;
}

}  // namespace quorvane::test

#endif
