// Missing-value and finiteness tests on the IEEE 754 bit pattern. They give
// the same answer under any floating-point optimisation setting, where a
// comparison such as `v != v` may be folded away.
#pragma once

#include <cstdint>

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn {

inline uint64_t f64_bits(double v) {
    uint64_t b;
    __builtin_memcpy(&b, &v, sizeof b);
    return b;
}

// Exponent all ones and a non-zero fraction.
inline bool bits_isnan(double v) {
    return (f64_bits(v) & 0x7fffffffffffffffULL) > 0x7ff0000000000000ULL;
}

// Exponent not all ones.
inline bool bits_isfinite(double v) {
    return (f64_bits(v) & 0x7ff0000000000000ULL) != 0x7ff0000000000000ULL;
}

// `c ? a : b` on the bit patterns, so that a loop choosing between values
// by their data takes no branch (a choice that is as good as random from
// slot to slot costs a misprediction as a branch).
inline double pick_bits(bool c, double a, double b) {
    const uint64_t mask = 0 - static_cast<uint64_t>(c);
    const uint64_t r = (f64_bits(a) & mask) | (f64_bits(b) & ~mask);
    double out;
    __builtin_memcpy(&out, &r, sizeof out);
    return out;
}

// n + d in wrapping 64-bit arithmetic: a hand-edited count at the end of its
// range moves on as two's complement does instead of overflowing.
inline int64_t wrapping_add(int64_t n, int64_t d) {
    return static_cast<int64_t>(static_cast<uint64_t>(n) + static_cast<uint64_t>(d));
}

}  // namespace tmn

TMN_KERNELS_END
