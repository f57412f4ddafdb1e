// Element-wise row kernels shared by the rotation base and the operator
// families. Plain C++, no Python; written so that GCC vectorises them at -O2
// with -ftree-vectorize (restrict pointers, no early exits, no bit-cast
// loads). None reassociates floating-point arithmetic.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tmn {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Four independent accumulators break the select's dependency chain.
inline bool any_inf(const double* __restrict p, std::ptrdiff_t n) {
    double h0 = 0.0, h1 = 0.0, h2 = 0.0, h3 = 0.0;
    std::ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4) {
        h0 = (std::fabs(p[i]) == kInf) ? 1.0 : h0;
        h1 = (std::fabs(p[i + 1]) == kInf) ? 1.0 : h1;
        h2 = (std::fabs(p[i + 2]) == kInf) ? 1.0 : h2;
        h3 = (std::fabs(p[i + 3]) == kInf) ? 1.0 : h3;
    }
    for (; i < n; ++i) h0 = (std::fabs(p[i]) == kInf) ? 1.0 : h0;
    return (h0 + h1 + h2 + h3) != 0.0;
}

inline void inf_to_nan(double* __restrict p, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = p[i];
        p[i] = (std::fabs(v) == kInf) ? kNaN : v;
    }
}

// mask[i] = 1 where x[i] is NaN, else 0.
inline void nan_mask(const double* __restrict x, uint8_t* __restrict mask, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        uint64_t b;
        __builtin_memcpy(&b, &x[i], sizeof b);
        const int64_t mag = static_cast<int64_t>(b & 0x7fffffffffffffffULL);
        mask[i] = static_cast<uint8_t>(((0x7ff0000000000000LL - mag) >> 63) & 1);
    }
}

// out[j] = 1 - row[j] for a 0/1 universe row.
inline void one_minus(const uint8_t* __restrict row, uint8_t* __restrict out, std::ptrdiff_t n) {
    for (std::ptrdiff_t j = 0; j < n; ++j) out[j] = static_cast<uint8_t>(1u - row[j]);
}

// NaN wherever excluded or not finite, written to both `out` and `copy`.
inline void blank_and_copy(double* __restrict out, double* __restrict copy,
                           const uint8_t* __restrict excluded, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = out[i];
        const bool bad = excluded[i] != 0 || !(std::fabs(v) <= std::numeric_limits<double>::max());
        const double r = bad ? kNaN : v;
        out[i] = r;
        copy[i] = r;
    }
}

}  // namespace tmn
