// Missing-value and finiteness tests on the IEEE 754 bit pattern. They give
// the same answer under any floating-point optimisation setting, where a
// comparison such as `v != v` may be folded away.
#pragma once

#include <cstdint>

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

}  // namespace tmn
