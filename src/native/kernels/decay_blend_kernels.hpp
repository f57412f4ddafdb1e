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

namespace tmn::ewm {

constexpr double kQNaN = std::numeric_limits<double>::quiet_NaN();
// A slot whose weight is not above this outputs NaN.
constexpr double kWeightFloor = 1e-300;

inline void mean_step(const double* __restrict x, double* __restrict S, double* __restrict Z,
                      double* __restrict out, int64_t N, double alpha, double lambda) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        const bool ok = !std::isnan(v);
        double s = S[i] * lambda;
        double z = Z[i] * lambda;
        s = ok ? v * alpha + s : s;
        z = ok ? z + alpha : z;
        S[i] = s;
        Z[i] = z;
        out[i] = (ok && z > kWeightFloor) ? s / z : kQNaN;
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

// Uncorrected weighted variance from the updated sums (z above the floor).
inline double weighted_variance(double s, double q, double z) {
    const double m = s / z;
    double v = q / z - m * m;
    return v < 0.0 ? 0.0 : v;  // a NaN stays NaN
}

// Variance (Deviation false) or bias-corrected deviation (Deviation true).
// The deviation also counts valid values: it needs two, and its correction
// 1 - sum of squared weights assumes the n most recent of them.
template <bool Deviation>
inline void variance_step(const double* __restrict x, double* __restrict S, double* __restrict Q,
                          double* __restrict Z, int64_t* __restrict count, double* __restrict out,
                          int64_t N, double alpha, double lambda) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        double s = S[i] * lambda;
        double q = Q[i] * lambda;
        double z = Z[i] * lambda;
        if (std::isnan(v)) {
            S[i] = s;
            Q[i] = q;
            Z[i] = z;
            out[i] = kQNaN;
            continue;
        }
        const double ax = alpha * v;
        s = s + ax;
        q = ax * v + q;
        z = z + alpha;
        S[i] = s;
        Q[i] = q;
        Z[i] = z;
        int64_t n = 0;
        if constexpr (Deviation) {
            n = count[i] < std::numeric_limits<int64_t>::max() ? count[i] + 1 : count[i];
            count[i] = n;
        }
        if (!(z > kWeightFloor)) {
            out[i] = kQNaN;
            continue;
        }
        double var = weighted_variance(s, q, z);
        if constexpr (!Deviation) {
            out[i] = var;
        } else {
            if (n <= 1) {
                out[i] = kQNaN;
                continue;
            }
            const double p = power_bits(lambda, 2 * static_cast<uint64_t>(n));
            const double c = (1.0 - p) * alpha / (2.0 - alpha);
            const double d = 1.0 - c;
            if (d > 0.0) var = var / d;
            var = var < 0.0 ? 0.0 : var;
            const double sd = std::sqrt(var);
            out[i] = sd == 0.0 ? kQNaN : sd;
        }
    }
}

}  // namespace tmn::ewm
