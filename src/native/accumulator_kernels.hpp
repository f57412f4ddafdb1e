// Per-step kernels of the accumulator rotations: one pass over the
// instrument slots that retires the value leaving the window, admits the new
// one, updates the running sums in place and writes the statistic.
//
// Plain C++ (no Python). Sizes are the caller's responsibility: the bindings
// check every array against N and W before a kernel runs.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tmn::acc {

constexpr double kQNaN = std::numeric_limits<double>::quiet_NaN();

enum class Stat { Sum, Mean, SumDivideScalar, Std, Zscore, Tstat, MeanOverVar, InverseStd };

constexpr bool is_variance(Stat s) {
    return s == Stat::Std || s == Stat::Zscore || s == Stat::Tstat || s == Stat::MeanOverVar ||
           s == Stat::InverseStd;
}

// Sum family: rsum and nobs; an output for every present value.
template <Stat S>
inline void sum_step(const double* __restrict x, double* __restrict ring,
                     uint8_t* __restrict valid_ring, double* __restrict rsum,
                     int64_t* __restrict nobs, double* __restrict out, int64_t N, int64_t W,
                     int64_t pos, int64_t count, double scalar) {
    if (N <= 0) return;
    double* __restrict slot = ring + pos * N;
    uint8_t* __restrict flag = valid_ring + pos * N;
    const bool full = count == W;
    for (int64_t i = 0; i < N; ++i) {
        if (full && flag[i] != 0) {
            rsum[i] -= slot[i];
            nobs[i] -= 1;
        }
        const double v = x[i];
        if (std::isnan(v)) {
            flag[i] = 0;
            out[i] = kQNaN;
            continue;
        }
        slot[i] = v;
        flag[i] = 1;
        rsum[i] += v;
        nobs[i] += 1;
        if constexpr (S == Stat::Sum) {
            out[i] = rsum[i];
        } else if constexpr (S == Stat::Mean) {
            out[i] = rsum[i] / static_cast<double>(nobs[i]);
        } else {
            out[i] = rsum[i] / scalar;
        }
    }
}

// Variance family: rsum, rsumsq and nobs; two present values needed, and a
// zero deviation (or variance) gives NaN.
template <Stat S>
inline void variance_step(const double* __restrict x, double* __restrict ring,
                          uint8_t* __restrict valid_ring, double* __restrict rsum,
                          double* __restrict rsumsq, int64_t* __restrict nobs,
                          double* __restrict out, int64_t N, int64_t W, int64_t pos,
                          int64_t count) {
    if (N <= 0) return;
    double* __restrict slot = ring + pos * N;
    uint8_t* __restrict flag = valid_ring + pos * N;
    const bool full = count == W;
    for (int64_t i = 0; i < N; ++i) {
        if (full && flag[i] != 0) {
            const double old = slot[i];
            rsum[i] -= old;
            rsumsq[i] -= old * old;
            nobs[i] -= 1;
        }
        const double v = x[i];
        if (std::isnan(v)) {
            flag[i] = 0;
            out[i] = kQNaN;
            continue;
        }
        slot[i] = v;
        flag[i] = 1;
        rsum[i] += v;
        rsumsq[i] += v * v;
        const int64_t n = nobs[i] + 1;
        nobs[i] = n;
        if (n <= 1) {
            out[i] = kQNaN;
            continue;
        }
        const double nf = static_cast<double>(n);
        const double mean = rsum[i] / nf;
        double var = (rsumsq[i] - (nf * mean) * mean) / static_cast<double>(n - 1);
        if (var < 0.0) var = 0.0;
        if constexpr (S == Stat::MeanOverVar) {
            out[i] = var > 0.0 ? mean / var : kQNaN;
        } else {
            const double sd = std::sqrt(var);
            if (!(sd > 0.0)) {
                out[i] = kQNaN;
            } else if constexpr (S == Stat::Std) {
                out[i] = sd;
            } else if constexpr (S == Stat::Zscore) {
                out[i] = (v - mean) / sd;
            } else if constexpr (S == Stat::Tstat) {
                out[i] = mean / sd;
            } else {
                out[i] = 1.0 / sd;
            }
        }
    }
}

}  // namespace tmn::acc
