// Byte layout shared by the fuzz targets and the seed writer: values are
// taken from the front of the input in the order the target asks for them,
// little-endian, and read as zero once the input is used up.  The seed
// writer emits the same sequence, so a seed decodes to the call it was made
// for.
#ifndef QUORVANE_FUZZ_INPUT_H
#define QUORVANE_FUZZ_INPUT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quorvane::fuzz {

// Values that have broken numeric code before: signed zero, rounding
// boundaries, the ends of the int16, int32 and float ranges, non-finite.
inline float interesting_float(unsigned k)
{
    static const float table[] = {
        0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 10.5f, -0.7f, 2.385f, 1023.0f, 1024.0f,
        32767.5f, -32768.6f, 2147483648.0f, -2147483904.0f, 1e10f, -1e10f,
        std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
        1.3625001f, 1.09f, 0.0015911f, 643.0f, 7000.0f, -6378.137f, 1e-30f, 255.99f};
    return table[k % (sizeof table / sizeof table[0])];
}
constexpr unsigned kInterestingFloats = 32;

inline int32_t interesting_int(unsigned k)
{
    static const int32_t table[] = {
        0, 1, -1, 2, 3, 4, 5, 8, 12, 14, 248, 249, 255, 256, 643, 1023, 1024, 1284, 1285,
        1286, 2570, 32767, 32768, -32768, -32769, 65535, 1 << 24,
        std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
        std::numeric_limits<int32_t>::max() / 2, -1285, -2};
    return table[k % (sizeof table / sizeof table[0])];
}
constexpr unsigned kInterestingInts = 32;

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}

    bool empty() const { return n_ == 0; }
    size_t remaining() const { return n_; }

    uint8_t u8() { return n_ ? (--n_, *p_++) : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    float raw_float()
    {
        uint32_t b = u32();
        float f;
        std::memcpy(&f, &b, sizeof f);
        return f;
    }

    // A tag byte, then: tag < 128 -> base * (1 + (tag - 64) / 256) (a nearby
    // ordinary value); tag < 224 -> a value from the interesting table;
    // otherwise raw bits.
    float real(float base)
    {
        uint8_t tag = u8();
        if (tag < 128) return base * (1.0f + (static_cast<float>(tag) - 64.0f) / 256.0f);
        if (tag < 224) return interesting_float(tag - 128u);
        return raw_float();
    }

    // A tag byte, then: tag < 160 -> lo + (a uint16, or a uint32 for spans
    // above 65536) % (hi - lo + 1);
    // tag < 224 -> an interesting integer; otherwise raw int32.
    int32_t integer(int32_t lo, int32_t hi)
    {
        uint8_t tag = u8();
        if (tag < 160) {
            const int64_t span = static_cast<int64_t>(hi) - lo + 1;
            const int64_t draw = span > 65536 ? static_cast<int64_t>(u32()) : u16();
            return static_cast<int32_t>(lo + draw % span);
        }
        if (tag < 224) return interesting_int(tag - 160u);
        return i32();
    }
    int16_t small(int16_t lo, int16_t hi) { return static_cast<int16_t>(integer(lo, hi)); }

    // A tag byte choosing one of the names (tag < 192) or up to 7 raw bytes.
    std::string text(const std::vector<std::string> &names)
    {
        uint8_t tag = u8();
        if (tag < 192 && !names.empty()) return names[tag % names.size()];
        std::string s;
        for (unsigned n = tag % 8; n > 0; --n) {
            char c = static_cast<char>(u8());
            if (c == '\0') break;
            s += c;
        }
        return s;
    }

private:
    const uint8_t *p_;
    size_t n_;
};

// Writes what Reader reads; used by the seed writer.
class Writer {
public:
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) { u8(static_cast<uint8_t>(v)); u8(static_cast<uint8_t>(v >> 8)); }
    void u32(uint32_t v) { u16(static_cast<uint16_t>(v)); u16(static_cast<uint16_t>(v >> 16)); }
    void i16(int16_t v) { u16(static_cast<uint16_t>(v)); }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void raw_float(float f)
    {
        uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        u32(b);
    }
    // The exact value f, whatever the base.
    void real(float f) { u8(224); raw_float(f); }
    // Base times one: the ordinary value the target derives from its base.
    void real_base() { u8(64); }
    void integer(int32_t v) { u8(224); i32(v); }
    // v in lo..hi through the ranged form (shorter than integer()).
    void ranged(int32_t v, int32_t lo, int32_t hi)
    {
        u8(0);
        const int64_t d = static_cast<int64_t>(v) - lo;
        if (static_cast<int64_t>(hi) - lo + 1 > 65536) u32(static_cast<uint32_t>(d));
        else u16(static_cast<uint16_t>(d));
    }
    void small(int16_t v) { integer(v); }
    void name(unsigned index) { u8(static_cast<uint8_t>(index)); }

    std::vector<uint8_t> bytes;
};

}  // namespace quorvane::fuzz

#endif
