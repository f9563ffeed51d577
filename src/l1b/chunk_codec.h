// Compression of one chunk of a product variable before HDF5 stores it as
// is (direct chunk write): the filters HDF5 itself would apply, in its byte
// layout, so any HDF5 or netCDF reader decodes the chunk with its own
// filters.  Pure functions of their arguments: safe from several threads
// at once, each with its own output.
#ifndef QUORVANE_CHUNK_CODEC_H
#define QUORVANE_CHUNK_CODEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane::cli {

// The filter pipeline of a chunked dataset, in the order HDF5 applies it
// when writing.
struct ChunkFilters {
    size_t element_bytes = 1;
    bool shuffle = false;  // HDF5's byte shuffle (H5Z_FILTER_SHUFFLE)
    int deflate = 0;       // zlib-format deflate level (H5Z_FILTER_DEFLATE); 0: none
};

// HDF5's shuffle: byte k of element i goes to k * n + i, n = bytes /
// element_bytes; the bytes % element_bytes left over stay at the end.
// Elements of one byte, or a single element, pass unchanged.
void shuffle_bytes(const uint8_t *in, size_t bytes, size_t element_bytes, uint8_t *out);

// netCDF-C's BitRound quantization (NC_QUANTIZE_BITROUND, netCDF 4.9) of
// floats to `bits` significant mantissa bits, 1..23: on the bit pattern,
// half of the lowest kept bit is added, then the bits below it are cleared,
// so a value rounds half away from zero to the nearest float with `bits`
// mantissa bits (rel. error at most 2^-(bits+1) for normal values).  A value
// equal to `fill` stays as it is; NaN is not equal to it and is rounded as
// netCDF does (the canonical quiet NaN stays a NaN).  `in` and `out` may be
// the same array.
void bitround_floats(const float *in, size_t n, int bits, float fill, float *out);

// Applies `f` to `bytes` raw bytes; `out` receives the stored chunk
// (resized).  Throws std::runtime_error if the deflate implementation fails
// (it cannot for a correctly sized output).
void encode_chunk(const uint8_t *raw, size_t bytes, const ChunkFilters &f, std::vector<uint8_t> &out);

}  // namespace quorvane::cli

#endif
