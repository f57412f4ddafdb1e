// Per-row kernels of the exponentially weighted rotations: skip and
// renormalise. Each instrument keeps decayed sums S (alpha-weighted values),
// Z (their weights) and, for the variances, Q (alpha-weighted squares).
// Every row ages the sums by lambda = 1 - alpha; a valid value adds to them,
// a missing one adds nothing, so the output needs no warm-up correction.
//
// Plain C++ (no Python). The bindings check every array against N before a
// kernel runs. The arithmetic, its order included, is the operators'
// definition; results are reproducible to the bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

// Both arms of every select in these loops are computed, which the compiler
// may only do (and so vectorise the loops) when it need not keep the
// floating-point exception flags exact. No result changes: nothing here runs
// with floating-point traps enabled, and nothing is reassociated.
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")

namespace tmn::ewm {

constexpr double kQNaN = std::numeric_limits<double>::quiet_NaN();
// A slot whose weight is not above this outputs NaN.
constexpr double kWeightFloor = 1e-300;

inline void mean_step(const double* __restrict x, double* __restrict S, double* __restrict Z,
                      double* __restrict out, int64_t N, double alpha, double lambda) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        const bool ok = v == v;
        const double s = S[i] * lambda;
        const double z = Z[i] * lambda;
        const double s1 = ok ? v * alpha + s : s;
        const double z1 = ok ? z + alpha : z;
        S[i] = s1;
        Z[i] = z1;
        const double m = s1 / z1;
        out[i] = (ok & (z1 > kWeightFloor)) ? m : kQNaN;
    }
}

// base**e by square-and-multiply over the bits of e, lowest first.
inline double power_bits(double base, uint64_t e) {
    double result = 1.0;
    while (e != 0) {
        if (e & 1u) result *= base;
        base *= base;
        e >>= 1;
    }
    return result;
}

// The valid-value count from which lambda**(2n) is below 2**-70: then
// 1 - lambda**(2n) rounds to exactly 1 whichever way the power is formed, so
// the deviation's correction no longer depends on n and is not recomputed.
inline int64_t settled_count(double lambda) {
    const double a = std::fabs(lambda);
    if (!(a < 1.0)) return std::numeric_limits<int64_t>::max();
    if (a == 0.0) return 0;
    const double n = std::floor(35.0 * 0.6931471805599453 / -std::log(a) * (1.0 + 1e-9)) + 1.0;
    return n < 9.0e18 ? static_cast<int64_t>(n) : std::numeric_limits<int64_t>::max();
}

// Variance (Deviation false) or bias-corrected deviation (Deviation true).
// The deviation also counts valid values: it needs two, and its correction
// 1 - sum of squared weights assumes the n most recent of them.
template <bool Deviation>
inline void variance_step(const double* __restrict x, double* __restrict S, double* __restrict Q,
                          double* __restrict Z, int64_t* __restrict count, double* __restrict out,
                          int64_t N, double alpha, double lambda) {
    const int64_t settled = Deviation ? settled_count(lambda) : 0;
    const double settled_c = 1.0 * alpha / (2.0 - alpha);
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        const bool ok = v == v;
        const double s = S[i] * lambda, q = Q[i] * lambda, z = Z[i] * lambda;
        const double ax = alpha * v;
        const double s1 = ok ? s + ax : s;
        const double q1 = ok ? ax * v + q : q;
        const double z1 = ok ? z + alpha : z;
        S[i] = s1;
        Q[i] = q1;
        Z[i] = z1;
        const double m = s1 / z1;
        const double d2 = q1 / z1 - m * m;
        const double var = d2 < 0.0 ? 0.0 : d2;  // a NaN stays NaN
        const bool weighed = ok & (z1 > kWeightFloor);
        if constexpr (!Deviation) {
            out[i] = weighed ? var : kQNaN;
        } else {
            int64_t n = count[i];
            n = ok && n < std::numeric_limits<int64_t>::max() ? n + 1 : n;
            count[i] = n;
            if (!weighed || n <= 1) {
                out[i] = kQNaN;
                continue;
            }
            const double c = n >= settled
                                 ? settled_c
                                 : (1.0 - power_bits(lambda, 2 * static_cast<uint64_t>(n))) * alpha /
                                       (2.0 - alpha);
            const double d = 1.0 - c;
            double v2 = d > 0.0 ? var / d : var;
            v2 = v2 < 0.0 ? 0.0 : v2;
            const double sd = std::sqrt(v2);
            out[i] = sd == 0.0 ? kQNaN : sd;
        }
    }
}

}  // namespace tmn::ewm

#pragma GCC pop_options

TMN_KERNELS_END
