// The checkpoint checksum: a reflected (right-shifting), table-driven 64-bit
// CRC whose constant 0x42F0E1EBA9EA3693 enters the right-shifting update as
// written (not bit-reversed), with all-ones initial value and final XOR.
// Stored checkpoint files carry exactly this value, so it must not be
// replaced by a catalogued CRC-64 that happens to share the constant.
//
// Plain C++. The byte-wise table is the normative definition; the
// eight-bytes-at-a-time path is the same linear map, unrolled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn {

constexpr uint64_t kRingsumPoly = 0x42F0E1EBA9EA3693ULL;

struct Crc64Tables {
    uint64_t t[8][256];
};

inline const Crc64Tables& crc64_tables() {
    static const Crc64Tables tables = [] {
        Crc64Tables tb{};
        for (uint64_t i = 0; i < 256; ++i) {
            uint64_t c = i;
            for (int k = 0; k < 8; ++k) {
                const uint64_t bit = c & 1u;
                c >>= 1;
                if (bit) c ^= kRingsumPoly;
            }
            tb.t[0][i] = c;
        }
        for (int s = 1; s < 8; ++s)
            for (int i = 0; i < 256; ++i)
                tb.t[s][i] = (tb.t[s - 1][i] >> 8) ^ tb.t[0][tb.t[s - 1][i] & 0xFFu];
        return tb;
    }();
    return tables;
}

// Continue a raw register over n bytes (no initial value, no final XOR).
inline uint64_t crc64_update(uint64_t c, const unsigned char* p, size_t n) {
    const Crc64Tables& tb = crc64_tables();
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        w = __builtin_bswap64(w);
#endif
        c ^= w;
        c = tb.t[7][c & 0xFF] ^ tb.t[6][(c >> 8) & 0xFF] ^ tb.t[5][(c >> 16) & 0xFF] ^
            tb.t[4][(c >> 24) & 0xFF] ^ tb.t[3][(c >> 32) & 0xFF] ^ tb.t[2][(c >> 40) & 0xFF] ^
            tb.t[1][(c >> 48) & 0xFF] ^ tb.t[0][c >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) c = tb.t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

inline uint64_t crc64_ringsum(const void* data, size_t n) {
    return crc64_update(~0ULL, static_cast<const unsigned char*>(data), n) ^ ~0ULL;
}

}  // namespace tmn

TMN_KERNELS_END
