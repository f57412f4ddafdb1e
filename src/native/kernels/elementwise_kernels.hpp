// Element-wise kernels of the numerical and comparison rotations: one pass
// over n slots, out[i] from the inputs at i alone.
//
// Two ways of finding missing inputs, fixed per family:
// - the numerical kernels read the input's precomputed mask and write NaN
//   where it is set, without reading the value, so that NaN propagation does
//   not depend on how the arithmetic treats NaN;
// - the comparison kernels test the values themselves, on the bit pattern.
// Every NaN they write is the default quiet NaN 0x7FF8000000000000.
//
// Cheap rules are computed for every slot and then selected against the
// mask, so that GCC vectorises the loop (SSE2); rules that call the maths library
// (pow, fmod, exp, ...) are only evaluated for present values, one scalar
// call at a time. No rule reassociates floating-point arithmetic, and the
// integral roundings below are exact for every input (they assume the
// default round-to-nearest mode, as the maths library does).
//
// Loops index from 0 to n - 1 of buffers that the caller has checked to hold
// at least n entries; n <= 0 touches nothing. Pointers are not restrict: a
// direct caller may hand one buffer as input and output, which an
// element-wise map tolerates.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kernels/ieee_bits.hpp"
#include "kernels/rowops.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

// GCC will not turn a conditionally evaluated floating-point operation into
// a vector select while it must keep the operation's exception flags exact
// (-ftrapping-math). No result changes without it: nothing here runs with
// floating-point traps enabled, and nothing is reassociated.
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")

namespace tmn::ew {

using std::ptrdiff_t;

constexpr double kTwo52 = 4503599627370496.0;  // from here on every double is integral
// The float64 nearest to 1/3 (bit pattern 0x3FD5555555555555).
constexpr double kOneThird = 0.3333333333333333;

// ------------------------------------------------------------ selections

// The comparison kernels decide missing values on the bit pattern, through
// 64-bit lane masks and a bitwise select, which vectorise with plain SSE2
// (a 64-bit integer comparison would not).

// All ones where v is NaN (exponent all ones, fraction not zero), else 0.
inline uint64_t nan_lane(double v) {
    const uint64_t mag = f64_bits(v) & 0x7fffffffffffffffULL;
    return 0 - ((0x7ff0000000000000ULL - mag) >> 63);
}

// All ones where v is +inf or -inf, else 0.
inline uint64_t inf_lane(double v) {
    const uint64_t mag = f64_bits(v) & 0x7fffffffffffffffULL;
    return 0 - (((mag ^ 0x7ff0000000000000ULL) - 1) >> 63);
}

// `set` where the lane is all ones, `clear` where it is 0, bit for bit.
inline double pick(uint64_t lane, double set, double clear) {
    const uint64_t b = (f64_bits(set) & lane) | (f64_bits(clear) & ~lane);
    double v;
    __builtin_memcpy(&v, &b, sizeof v);
    return v;
}

// ------------------------------------------------------------ roundings

// floor(x) and ceil(x), exactly as IEEE 754 roundToIntegralTowardNegative /
// TowardPositive: integral values, infinities, NaN and magnitudes of 2^52
// and more unchanged, a zero result carrying the sign of x. Adding and
// taking away 2^52 rounds |x| < 2^52 to the nearest integer; one step
// corrects the direction. Branch-free, so the loops around it vectorise
// where a libm call would not.
inline double floor_exact(double x) {
    const double a = std::fabs(x);
    const double y = std::copysign((a + kTwo52) - kTwo52, x);
    const double r = y > x ? y - 1.0 : y;
    return a < kTwo52 ? std::copysign(r, x) : x;
}

inline double ceil_exact(double x) {
    const double a = std::fabs(x);
    const double y = std::copysign((a + kTwo52) - kTwo52, x);
    const double r = y < x ? y + 1.0 : y;
    return a < kTwo52 ? std::copysign(r, x) : x;
}

// IEEE 754 roundToIntegralTiesToAway (the C library's `round`): halfway
// cases away from zero, never by adding one half (0.49999999999999994 stays
// 0). The fraction |p| - floor(|p|) is exact for every |p| < 2^52; larger
// magnitudes and infinities have none and come back unchanged.
inline double round_half_away(double p) {
    const double a = std::fabs(p);
    const double f = floor_exact(a);
    return std::copysign(a - f >= 0.5 ? f + 1.0 : f, p);
}

// ------------------------------------------------------------ loops

// out[i] = NaN where mask[i] is set, else rule(x[i]); the rule is cheap and
// may be computed for every slot (its result at a masked slot is discarded).
template <class Rule>
inline void masked_select(const double* x, const uint8_t* mask, double* out, ptrdiff_t n, Rule rule) {
    for (ptrdiff_t i = 0; i < n; ++i) {
        const double r = rule(x[i]);
        out[i] = mask[i] ? kNaN : r;
    }
}

// out[i] = NaN where mask[i] is set, else rule(x[i]), evaluated only there.
template <class Rule>
inline void masked_call(const double* x, const uint8_t* mask, double* out, ptrdiff_t n, Rule rule) {
    for (ptrdiff_t i = 0; i < n; ++i) out[i] = mask[i] ? kNaN : rule(x[i]);
}

// out[i] = NaN where either mask is set at i, else rule(a[i], b[i]); the
// rule is cheap and computed for every slot.
template <class Rule>
inline void masked_select2(const double* a, const uint8_t* ma, const double* b, const uint8_t* mb, double* out,
                           ptrdiff_t n, Rule rule) {
    for (ptrdiff_t i = 0; i < n; ++i) {
        const double r = rule(a[i], b[i]);
        out[i] = (ma[i] | mb[i]) ? kNaN : r;
    }
}

// The same, rule(a[i], b[i]) evaluated only where both are present.
template <class Rule>
inline void masked_call2(const double* a, const uint8_t* ma, const double* b, const uint8_t* mb, double* out,
                         ptrdiff_t n, Rule rule) {
    for (ptrdiff_t i = 0; i < n; ++i) out[i] = (ma[i] | mb[i]) ? kNaN : rule(a[i], b[i]);
}

// out[i] = NaN where x[i] is NaN, else rule(x[i]).
template <class Rule>
inline void unary_tested(const double* x, double* out, ptrdiff_t n, Rule rule) {
    for (ptrdiff_t i = 0; i < n; ++i) {
        const double v = x[i];
        out[i] = pick(nan_lane(v), kNaN, rule(v));
    }
}

// out[i] = NaN where a[i] or b[i] is NaN, else rule(a[i], b[i]).
template <class Rule>
inline void binary_tested(const double* a, const double* b, double* out, ptrdiff_t n, Rule rule) {
    for (ptrdiff_t i = 0; i < n; ++i) {
        const double u = a[i], v = b[i];
        out[i] = pick(nan_lane(u) | nan_lane(v), kNaN, rule(u, v));
    }
}

inline void fill_nan(double* out, ptrdiff_t n) {
    for (ptrdiff_t i = 0; i < n; ++i) out[i] = kNaN;
}

constexpr double truth(bool b) { return b ? 1.0 : 0.0; }

// ------------------------------------------------------------ scalar arithmetic

enum class ScalarOp { Add, Subtract, Multiply, Divide, Power, Mod, FloorDivide, Max, Min };

// The rules that need more than one operation, shared by the scalar and the
// two-input forms.

// floor(x / s) of the rounded quotient (1.0 // 0.1 is 10.0); NaN where the
// quotient is infinite.
inline double floor_quotient(double x, double s) {
    const double q = x / s;
    return std::fabs(q) == kInf ? kNaN : floor_exact(q);
}

// A negative base has a real power only under an integral exponent; the
// infinities count as integral.
inline bool non_integral(double p) { return bits_isnan(p) || p != std::floor(p); }

inline double real_power(double x, double p, bool p_non_integral) {
    return (x < 0.0 && p_non_integral) ? kNaN : std::pow(x, p);
}

// x op s for every present x. Divisor operators are not called with a zero
// divisor (the binding answers that with a row of NaN).
inline void scalar_step(ScalarOp op, const double* x, const uint8_t* mask, double* out, ptrdiff_t n,
                        double s) {
    switch (op) {
        case ScalarOp::Add: masked_select(x, mask, out, n, [s](double v) { return v + s; }); break;
        case ScalarOp::Subtract: masked_select(x, mask, out, n, [s](double v) { return v - s; }); break;
        case ScalarOp::Multiply: masked_select(x, mask, out, n, [s](double v) { return v * s; }); break;
        case ScalarOp::Divide: masked_select(x, mask, out, n, [s](double v) { return v / s; }); break;
        // Strict comparisons: on equality (0.0 against -0.0 too) and for a
        // NaN scalar the scalar is the result.
        case ScalarOp::Max: masked_select(x, mask, out, n, [s](double v) { return v > s ? v : s; }); break;
        case ScalarOp::Min: masked_select(x, mask, out, n, [s](double v) { return v < s ? v : s; }); break;
        case ScalarOp::FloorDivide:
            masked_select(x, mask, out, n, [s](double v) { return floor_quotient(v, s); });
            break;
        case ScalarOp::Mod: masked_call(x, mask, out, n, [s](double v) { return std::fmod(v, s); }); break;
        case ScalarOp::Power: {
            const bool p_non_integral = non_integral(s);
            masked_call(x, mask, out, n, [s, p_non_integral](double v) { return real_power(v, s, p_non_integral); });
            break;
        }
    }
}

// a op b slot by slot: the scalar rules with the second input in place of
// the scalar, NaN where either input is missing. The divisor operators give
// NaN where their divisor is zero (either sign), and power decides each
// exponent's integrality for itself.
inline void combine_step(ScalarOp op, const double* a, const uint8_t* ma, const double* b, const uint8_t* mb,
                         double* out, ptrdiff_t n) {
    switch (op) {
        case ScalarOp::Add: masked_select2(a, ma, b, mb, out, n, [](double u, double v) { return u + v; }); break;
        case ScalarOp::Subtract: masked_select2(a, ma, b, mb, out, n, [](double u, double v) { return u - v; }); break;
        case ScalarOp::Multiply: masked_select2(a, ma, b, mb, out, n, [](double u, double v) { return u * v; }); break;
        case ScalarOp::Divide:
            masked_select2(a, ma, b, mb, out, n, [](double u, double v) { return v == 0.0 ? kNaN : u / v; });
            break;
        // On equality (0.0 against -0.0 too) the second input is the result.
        case ScalarOp::Max: masked_select2(a, ma, b, mb, out, n, [](double u, double v) { return u > v ? u : v; }); break;
        case ScalarOp::Min: masked_select2(a, ma, b, mb, out, n, [](double u, double v) { return u < v ? u : v; }); break;
        case ScalarOp::FloorDivide:
            masked_select2(a, ma, b, mb, out, n,
                           [](double u, double v) { return v == 0.0 ? kNaN : floor_quotient(u, v); });
            break;
        case ScalarOp::Mod:
            masked_call2(a, ma, b, mb, out, n, [](double u, double v) { return v == 0.0 ? kNaN : std::fmod(u, v); });
            break;
        case ScalarOp::Power:
            masked_call2(a, ma, b, mb, out, n, [](double u, double v) { return real_power(u, v, non_integral(v)); });
            break;
    }
}

// ------------------------------------------------------------ elementary functions

enum class ElementaryOp { Abs, Neg, Sign, Ceil, Floor, Round, Reciprocal, Frac };

// `factor` is read by Round only (10 raised to the decimal places).
inline void elementary_step(ElementaryOp op, const double* x, const uint8_t* mask, double* out, ptrdiff_t n,
                            double factor) {
    switch (op) {
        case ElementaryOp::Abs: masked_select(x, mask, out, n, [](double v) { return std::fabs(v); }); break;
        case ElementaryOp::Neg: masked_select(x, mask, out, n, [](double v) { return -v; }); break;
        case ElementaryOp::Sign:
            masked_select(x, mask, out, n,
                          [](double v) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0); });
            break;
        case ElementaryOp::Ceil: masked_select(x, mask, out, n, [](double v) { return ceil_exact(v); }); break;
        case ElementaryOp::Floor: masked_select(x, mask, out, n, [](double v) { return floor_exact(v); }); break;
        case ElementaryOp::Round:
            masked_select(x, mask, out, n, [factor](double v) { return round_half_away(factor * v) / factor; });
            break;
        case ElementaryOp::Reciprocal:
            masked_select(x, mask, out, n, [](double v) {
                return v == 0.0 ? kNaN : 1.0 / v;
            });
            break;
        // x - floor(x) lies in [0, 1]; +0.0 for every integral x.
        case ElementaryOp::Frac: masked_select(x, mask, out, n, [](double v) { return v - floor_exact(v); }); break;
    }
}

// ------------------------------------------------------------ transcendental functions

constexpr int kTranscendentalCodes = 21;

// NaN where masked or x < 0, else the correctly rounded square root (-0.0
// for -0.0). The square root is an instruction, so there is no call to
// save on missing slots: two slots at a time, with no branch to mispredict
// on the signs (GCC would keep the one that may set errno).
inline void sqrt_step(const double* x, const uint8_t* mask, double* out, ptrdiff_t n) {
    ptrdiff_t i = 0;
#if defined(__SSE2__)
    // A pair is read before it is written: an output that overlaps the input
    // other than slot for slot, or the mask, would see that order where the
    // loop must read each slot after writing the ones before it.
    const size_t bytes = static_cast<size_t>(n > 0 ? n : 0) * sizeof(double);
    const bool paired = (out == x || !doubles_overlap(out, x, n)) &&
                        !bytes_overlap(out, bytes, mask, static_cast<size_t>(n > 0 ? n : 0));
    const __m128d zero = _mm_setzero_pd(), missing = _mm_set1_pd(kNaN);
    for (; paired && i + 2 <= n; i += 2) {
        const __m128d v = _mm_loadu_pd(x + i);
        const __m128d flagged = _mm_castsi128_pd(_mm_set_epi64x(-static_cast<int64_t>(mask[i + 1] != 0),
                                                                -static_cast<int64_t>(mask[i] != 0)));
        const __m128d bad = _mm_or_pd(flagged, _mm_cmplt_pd(v, zero));
        const __m128d r = _mm_sqrt_pd(v);
        _mm_storeu_pd(out + i, _mm_or_pd(_mm_and_pd(bad, missing), _mm_andnot_pd(bad, r)));
    }
#endif
    for (; i < n; ++i) out[i] = mask[i] ? kNaN : (x[i] < 0.0 ? kNaN : std::sqrt(x[i]));
}

// log1p(|x|) carrying the sign of x; +0.0 for a zero x of either sign.
inline double signed_log1p(double x) { return x == 0.0 ? 0.0 : std::copysign(std::log1p(std::fabs(x)), x); }

// The function of code `which` (0..20) for every present value; any other
// code writes nothing. The domain tests come before the function.
inline void transcendental_step(int which, const double* x, const uint8_t* mask, double* out, ptrdiff_t n) {
    auto run = [&](auto f) { masked_call(x, mask, out, n, f); };
    if (which == 5) {
        sqrt_step(x, mask, out, n);
        return;
    }
    switch (which) {
        case 0: run([](double v) { return std::exp(v); }); break;
        case 1: run([](double v) { return v <= 0.0 ? kNaN : std::log(v); }); break;
        case 2: run([](double v) { return v <= -1.0 ? kNaN : std::log1p(v); }); break;
        case 3: run([](double v) { return signed_log1p(v); }); break;
        case 4: run([](double v) { return std::log1p(std::fabs(v)); }); break;
        case 6: run([](double v) { return v == 0.0 ? 0.0 : std::copysign(std::pow(std::fabs(v), kOneThird), v); }); break;
        case 7: run([](double v) { return std::sin(v); }); break;
        case 8: run([](double v) { return std::cos(v); }); break;
        case 9: run([](double v) { return std::tan(v); }); break;
        case 10:
            run([](double v) {
                const double t = std::tan(v);
                return t == 0.0 ? kNaN : 1.0 / t;
            });
            break;
        case 11: run([](double v) { return std::fabs(v) > 1.0 ? kNaN : std::asin(v); }); break;
        case 12: run([](double v) { return std::fabs(v) > 1.0 ? kNaN : std::acos(v); }); break;
        case 13: run([](double v) { return std::atan(v); }); break;
        case 14: run([](double v) { return std::sinh(v); }); break;
        case 15: run([](double v) { return std::cosh(v); }); break;
        case 16: run([](double v) { return std::tanh(v); }); break;
        case 17: run([](double v) { return std::fabs(v) >= 1.0 ? kNaN : std::atanh(v); }); break;
        case 18: run([](double v) { return std::asinh(v); }); break;
        case 19: run([](double v) { return v < 1.0 ? kNaN : std::acosh(v); }); break;
        case 20: run([](double v) { return 1.0 / (1.0 + std::exp(-v)); }); break;
        default: break;
    }
}

// pow(|x|, p) carrying the sign of x; +0.0 for a zero x whatever p is.
inline void signed_power_step(const double* x, const uint8_t* mask, double* out, ptrdiff_t n, double p) {
    masked_call(x, mask, out, n,
                [p](double v) { return v == 0.0 ? 0.0 : std::copysign(std::pow(std::fabs(v), p), v); });
}

// ------------------------------------------------------------ clip, null and replace

// Bounds, tests and substitutes of one value at a time. A test above a
// threshold reads it from `upper`, one below from `lower`; those tests are
// strict (beyond the threshold) and the range tests include both bounds.
// `target` is the value replaced, `with` the replacement or the fill value.
enum class ClipOp {
    Clip, ClipAbove, ClipBelow, ClipThenSignedLog1p, FillNull, NullAbove, NullBelow, NullInsideRange,
    NullOutsideRange, NullOutsideThenSignedLog1p, ReplaceAbove, ReplaceBelow, ReplaceInsideRange,
    ReplaceOutsideRange, ReplaceValue, ReplaceWithNull
};

struct ClipParams {
    double lower, upper, target, with;
};

// min(max(x, lower), upper) with the lower bound tested first, as the
// cross-sectional clip does: when lower > upper a value below lower becomes
// lower and every other value upper. A value equal to a bound is kept with
// its own sign of zero.
inline double clipped(double v, double lower, double upper) { return v < lower ? lower : (v > upper ? upper : v); }

inline bool outside(double v, double lower, double upper) { return v < lower || v > upper; }

// Not the negation of outside: a comparison with a NaN bound is false, so a
// NaN bound leaves no value inside the range (nor outside on its side).
inline bool inside(double v, double lower, double upper) { return lower <= v && v <= upper; }

inline void clip_step(ClipOp op, const double* x, const uint8_t* mask, double* out, ptrdiff_t n,
                      const ClipParams& p) {
    const double lo = p.lower, hi = p.upper, target = p.target, with = p.with;
    auto run = [&](auto rule) { masked_select(x, mask, out, n, rule); };
    switch (op) {
        case ClipOp::Clip: run([lo, hi](double v) { return clipped(v, lo, hi); }); break;
        case ClipOp::ClipAbove: run([hi](double v) { return v > hi ? hi : v; }); break;
        case ClipOp::ClipBelow: run([lo](double v) { return v < lo ? lo : v; }); break;
        case ClipOp::ClipThenSignedLog1p:
            masked_call(x, mask, out, n, [lo, hi](double v) { return signed_log1p(clipped(v, lo, hi)); });
            break;
        case ClipOp::FillNull:
            for (ptrdiff_t i = 0; i < n; ++i) out[i] = mask[i] ? with : x[i];
            break;
        case ClipOp::NullAbove: run([hi](double v) { return v > hi ? kNaN : v; }); break;
        case ClipOp::NullBelow: run([lo](double v) { return v < lo ? kNaN : v; }); break;
        case ClipOp::NullInsideRange: run([lo, hi](double v) { return inside(v, lo, hi) ? kNaN : v; }); break;
        case ClipOp::NullOutsideRange: run([lo, hi](double v) { return outside(v, lo, hi) ? kNaN : v; }); break;
        case ClipOp::NullOutsideThenSignedLog1p:
            masked_call(x, mask, out, n, [lo, hi](double v) { return outside(v, lo, hi) ? kNaN : signed_log1p(v); });
            break;
        case ClipOp::ReplaceAbove: run([hi, with](double v) { return v > hi ? with : v; }); break;
        case ClipOp::ReplaceBelow: run([lo, with](double v) { return v < lo ? with : v; }); break;
        case ClipOp::ReplaceInsideRange: run([lo, hi, with](double v) { return inside(v, lo, hi) ? with : v; }); break;
        case ClipOp::ReplaceOutsideRange: run([lo, hi, with](double v) { return outside(v, lo, hi) ? with : v; }); break;
        // IEEE equality: -0.0 matches 0.0, a NaN target matches nothing.
        case ClipOp::ReplaceValue: run([target, with](double v) { return v == target ? with : v; }); break;
        case ClipOp::ReplaceWithNull: run([target](double v) { return v == target ? kNaN : v; }); break;
    }
}

// a * x + b: two roundings, no fused multiply-add.
inline void affine_step(const double* x, const uint8_t* mask, double* out, ptrdiff_t n, double a, double b) {
    masked_select(x, mask, out, n, [a, b](double v) { return a * v + b; });
}

// ------------------------------------------------------------ comparisons

enum class Relation { Lt, Le, Gt, Ge, Eq, Ne };

template <class F>
inline void with_relation(Relation r, F&& f) {
    switch (r) {
        case Relation::Lt: f([](double a, double b) { return truth(a < b); }); break;
        case Relation::Le: f([](double a, double b) { return truth(a <= b); }); break;
        case Relation::Gt: f([](double a, double b) { return truth(a > b); }); break;
        case Relation::Ge: f([](double a, double b) { return truth(a >= b); }); break;
        case Relation::Eq: f([](double a, double b) { return truth(a == b); }); break;
        case Relation::Ne: f([](double a, double b) { return truth(a != b); }); break;
    }
}

// 1.0 / 0.0 for x `r` c, NaN for a NaN x; exact IEEE 754 comparisons.
inline void versus_constant_step(Relation r, const double* x, double* out, ptrdiff_t n, double c) {
    with_relation(r, [&](auto rel) { unary_tested(x, out, n, [c, rel](double v) { return rel(v, c); }); });
}

inline void relational_step(Relation r, const double* a, const double* b, double* out, ptrdiff_t n) {
    with_relation(r, [&](auto rel) { binary_tested(a, b, out, n, rel); });
}

// ------------------------------------------------------------ predicates

// NaN for a missing x, `on_infinite` for +-inf, `on_finite` otherwise;
// decided on the bit pattern alone.
inline void predicate_step(const double* x, double* out, ptrdiff_t n, double on_finite, double on_infinite) {
    for (ptrdiff_t i = 0; i < n; ++i) {
        const double v = x[i];
        out[i] = pick(nan_lane(v), kNaN, pick(inf_lane(v), on_infinite, on_finite));
    }
}

// a where b is present and non-zero (a's own bits, signed zeros and
// infinities included); NaN where either is missing or b is zero.
inline void pasteurize_step(const double* a, const double* b, double* out, ptrdiff_t n) {
    binary_tested(a, b, out, n, [](double u, double v) { return v == 0.0 ? kNaN : u; });
}

// ------------------------------------------------------------ boolean logic
// A value is false when it equals zero (either sign), true otherwise.

inline void not_step(const double* a, double* out, ptrdiff_t n) {
    unary_tested(a, out, n, [](double v) { return truth(v == 0.0); });
}

inline void and_step(const double* a, const double* b, double* out, ptrdiff_t n) {
    // A product of 0.0 and 1.0 factors: +0.0 or 1.0.
    binary_tested(a, b, out, n, [](double u, double v) { return truth(u != 0.0) * truth(v != 0.0); });
}

inline void or_step(const double* a, const double* b, double* out, ptrdiff_t n) {
    // False only where both are zero: 1.0 - 1.0 there (+0.0), 1.0 - 0.0 elsewhere.
    binary_tested(a, b, out, n, [](double u, double v) { return 1.0 - truth(u == 0.0) * truth(v == 0.0); });
}

}  // namespace tmn::ew

#pragma GCC pop_options

TMN_KERNELS_END
