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

// The loops are written without early exits: retire and admit are selects,
// so the result of each lane is the same chain of operations as the plain
// step-by-step description (a skipped update keeps the old value exactly).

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
        const double old = slot[i];
        const bool retire = full && flag[i] != 0;
        double rs = rsum[i];
        int64_t n = nobs[i];
        rs = retire ? rs - old : rs;
        n -= retire ? 1 : 0;
        const double v = x[i];
        const bool ok = !std::isnan(v);
        slot[i] = ok ? v : old;
        flag[i] = ok ? 1 : 0;
        rs = ok ? rs + v : rs;
        n += ok ? 1 : 0;
        rsum[i] = rs;
        nobs[i] = n;
        double res;
        if constexpr (S == Stat::Sum) {
            res = rs;
        } else if constexpr (S == Stat::Mean) {
            res = rs / static_cast<double>(n);
        } else {
            res = rs / scalar;
        }
        out[i] = ok ? res : kQNaN;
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
        const double old = slot[i];
        const bool retire = full && flag[i] != 0;
        double rs = rsum[i], rq = rsumsq[i];
        int64_t n = nobs[i];
        rs = retire ? rs - old : rs;
        rq = retire ? rq - old * old : rq;
        n -= retire ? 1 : 0;
        const double v = x[i];
        const bool ok = !std::isnan(v);
        slot[i] = ok ? v : old;
        flag[i] = ok ? 1 : 0;
        rs = ok ? rs + v : rs;
        rq = ok ? rq + v * v : rq;
        n += ok ? 1 : 0;
        rsum[i] = rs;
        rsumsq[i] = rq;
        nobs[i] = n;
        // Evaluated for every lane; lanes with n <= 1 are discarded below.
        const double nf = static_cast<double>(n);
        const double mean = rs / nf;
        double var = (rq - (nf * mean) * mean) / static_cast<double>(n - 1);
        var = var < 0.0 ? 0.0 : var;  // a NaN stays NaN
        double res, guard;
        if constexpr (S == Stat::MeanOverVar) {
            res = mean / var;
            guard = var;
        } else {
            const double sd = std::sqrt(var);
            guard = sd;
            if constexpr (S == Stat::Std) {
                res = sd;
            } else if constexpr (S == Stat::Zscore) {
                res = (v - mean) / sd;
            } else if constexpr (S == Stat::Tstat) {
                res = mean / sd;
            } else {
                res = 1.0 / sd;
            }
        }
        out[i] = (ok && n > 1 && guard > 0.0) ? res : kQNaN;
    }
}

}  // namespace tmn::acc
