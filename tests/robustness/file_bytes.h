// Whole files as bytes, for the tests that cut and damage valid fixtures.
#ifndef QUORVANE_TESTS_FILE_BYTES_H
#define QUORVANE_TESTS_FILE_BYTES_H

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

}  // namespace quorvane::test

#endif
