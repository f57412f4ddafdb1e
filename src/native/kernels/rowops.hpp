// Element-wise row kernels shared by the rotation base and the operator
// families. Plain C++, no Python; written so that GCC vectorises them at -O2
// (restrict pointers, no early exits, tests and choices as integer bit
// operations on the values' bits, so no floating-point operation hides
// behind a branch). tests/rotations/test_kernel_vectorisation.py checks the
// loops marked "vectorised" with the compiler's own report. None
// reassociates floating-point arithmetic; each returns exactly what the
// plain element-by-element description gives.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

// Builds a function twice, for the baseline ISA and for AVX2 (the same IEEE
// operations on wider lanes, so the same bits); the loader picks one per
// process. Such a function is never inlined, so it marks whole loops.
#ifndef TMN_LANE_CLONES
#define TMN_LANE_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace tmn {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

namespace lanes {

constexpr uint64_t kMagnitude = 0x7fffffffffffffffULL;
constexpr uint64_t kInfBits = 0x7ff0000000000000ULL;
constexpr uint64_t kMaxBits = 0x7fefffffffffffffULL;

inline uint64_t bits(double d) { return __builtin_bit_cast(uint64_t, d); }
inline double real(uint64_t b) { return __builtin_bit_cast(double, b); }
inline uint64_t magnitude(double d) { return bits(d) & kMagnitude; }

// All ones where the top bit of x is set, else zero.
inline uint64_t spread(uint64_t x) { return 0 - (x >> 63); }
// Top bit set exactly where x == 0.
inline uint64_t zero_top(uint64_t x) { return ~(x | (0 - x)); }
// All ones where a uint8 flag is non-zero, else zero.
inline uint64_t flag_mask(uint8_t f) { return 0 - ((static_cast<uint64_t>(f) + 255) >> 8); }
// `a` where the mask is all ones, `b` where it is zero.
inline double pick(uint64_t mask, double a, double b) { return real(bits(b) ^ (mask & (bits(a) ^ bits(b)))); }

}  // namespace lanes

TMN_LANE_CLONES inline bool any_inf(const double* __restrict p, std::ptrdiff_t n) {
    uint64_t hit = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i)  // vectorised
        hit |= lanes::zero_top(lanes::magnitude(p[i]) ^ lanes::kInfBits);
    return (hit >> 63) != 0;
}

TMN_LANE_CLONES inline void inf_to_nan(double* __restrict p, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {  // vectorised
        const double v = p[i];
        p[i] = lanes::pick(lanes::spread(lanes::zero_top(lanes::magnitude(v) ^ lanes::kInfBits)), kNaN, v);
    }
}

// dst = src with every infinity turned into NaN; true when there was one.
TMN_LANE_CLONES inline bool copy_inf_to_nan(const double* __restrict src, double* __restrict dst,
                                            std::ptrdiff_t n) {
    uint64_t hit = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {  // vectorised
        const double v = src[i];
        const uint64_t inf = lanes::zero_top(lanes::magnitude(v) ^ lanes::kInfBits);
        hit |= inf;
        dst[i] = lanes::pick(lanes::spread(inf), kNaN, v);
    }
    return (hit >> 63) != 0;
}

// mask[i] = 1 where x[i] is NaN, else 0.
TMN_LANE_CLONES inline void nan_mask(const double* __restrict x, uint8_t* __restrict mask, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i)  // vectorised
        mask[i] = static_cast<uint8_t>((lanes::kInfBits - lanes::magnitude(x[i])) >> 63);
}

// out[j] = 1 - row[j] for a 0/1 universe row.
TMN_LANE_CLONES inline void one_minus(const uint8_t* __restrict row, uint8_t* __restrict out,
                                      std::ptrdiff_t n) {
    for (std::ptrdiff_t j = 0; j < n; ++j)  // vectorised
        out[j] = static_cast<uint8_t>(1u - row[j]);
}

// out[j] = the low byte of int32(1.0 - row[j]) for a contiguous float64
// universe row, when every difference lies strictly inside (lo, hi), where
// that cast is the one numpy makes; false otherwise (out then holds nothing
// to rely on). Check and cast run over the whole row without a branch, a
// difference outside the range cast as 0.0.
TMN_LANE_CLONES inline bool f64_exclusion(const double* __restrict row, uint8_t* __restrict out, std::ptrdiff_t n,
                                          double lo, double hi) {
    // A row of only 0.0 (either sign) and 1.0, the usual universe, in
    // compares alone: 1 - row is then 1.0 or 0.0, inside every cast range,
    // and casts to the same 1 or 0. Any other value runs the general pass.
    uint64_t other = 0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double r = row[j];
        const bool zero = r == 0.0;
        other |= static_cast<uint64_t>(!(zero | (r == 1.0)));
        out[j] = static_cast<uint8_t>(zero);
    }
    if (other == 0) return true;
    // A difference kept as it is compares equal to itself; NaN or one out
    // of range was replaced by 0.0 and does not. (The loop vectorises in both
    // builds; its epilogue does not, so it carries no mark.)
    uint64_t bad = 0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double d = 1.0 - row[j];
        const double c = (d > lo) & (d < hi) ? d : 0.0;
        bad |= static_cast<uint64_t>(c != d);
        out[j] = static_cast<uint8_t>(static_cast<int32_t>(c));
    }
    return bad == 0;
}

// NaN wherever excluded or not finite, written to both `out` and `copy`.
TMN_LANE_CLONES inline void blank_and_copy(double* __restrict out, double* __restrict copy,
                                           const uint8_t* __restrict excluded, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {  // vectorised
        const double v = out[i];
        const uint64_t bad = lanes::flag_mask(excluded[i]) | lanes::spread(lanes::kMaxBits - lanes::magnitude(v));
        const double r = lanes::pick(bad, kNaN, v);
        out[i] = r;
        copy[i] = r;
    }
}

// Whether [a, a + an) and [b, b + bn) share a byte: a step whose output
// overlaps its input (other than where the caller allows it) must take a
// copy or keep to the order its description gives.
inline bool bytes_overlap(const void* a, std::size_t an, const void* b, std::size_t bn) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(a), q = reinterpret_cast<uintptr_t>(b);
    return p < q + bn && q < p + an;
}

// The same for n doubles at a and n at b.
inline bool doubles_overlap(const double* a, const double* b, std::ptrdiff_t n) {
    const std::size_t bytes = static_cast<std::size_t>(n > 0 ? n : 0) * sizeof(double);
    return bytes_overlap(a, bytes, b, bytes);
}

}  // namespace tmn

TMN_KERNELS_END
