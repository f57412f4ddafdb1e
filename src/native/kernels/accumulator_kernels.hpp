// Per-step kernels of the accumulator rotations: one pass over the
// instrument slots that retires the value leaving the window, admits the new
// one, updates the running sums in place and writes the statistic.
//
// Plain C++ (no Python). Sizes are the caller's responsibility: the bindings
// check every array against N and W before a kernel runs.
//
// The loops marked "vectorised" vectorise (tests/rotations/
// test_kernel_vectorisation.py checks the compiler's own report). Each lane
// runs exactly the chain of operations of the step-by-step description:
// every candidate value is computed, then chosen by an integer bit select,
// so no floating-point operation sits behind a branch (the vectoriser would
// refuse it) and a skipped update keeps the old value bit for bit. Counts
// become doubles through the exponent trick, exact below 2^51; a count table
// outside that range (only a hand-built one can be) takes the scalar loop.
// Each step is also built for AVX2 and picked at load time where the CPU
// has it: wider lanes, the same IEEE operations, the same bits.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/rowops.hpp"  // TMN_LANE_CLONES
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::acc {

constexpr double kQNaN = std::numeric_limits<double>::quiet_NaN();

enum class Stat { Sum, Mean, SumDivideScalar, Std, Zscore, Tstat, MeanOverVar, InverseStd };

constexpr bool is_variance(Stat s) {
    return s == Stat::Std || s == Stat::Zscore || s == Stat::Tstat || s == Stat::MeanOverVar ||
           s == Stat::InverseStd;
}

namespace lane {

inline int64_t bits(double d) { return __builtin_bit_cast(int64_t, d); }
inline double real(int64_t b) { return __builtin_bit_cast(double, b); }

// `a` where the mask is all ones, `b` where it is zero.
inline double pick(int64_t mask, double a, double b) { return real(bits(b) ^ (mask & (bits(a) ^ bits(b)))); }

// 1 where v is not NaN, else 0 (the magnitude is above +inf only for NaN).
inline int64_t present(double v) {
    const uint64_t mag = static_cast<uint64_t>(bits(v)) & 0x7fffffffffffffffULL;
    return 1 - static_cast<int64_t>((0x7ff0000000000000ULL - mag) >> 63);
}

// 1 where a flag is set (any non-zero byte), else 0.
inline int64_t flagged(uint8_t f) { return (static_cast<int64_t>(f) + 255) >> 8; }

// 1 where n > 1, else 0, for |n| < 2^62.
inline int64_t above_one(int64_t n) { return static_cast<int64_t>(static_cast<uint64_t>(1 - n) >> 63); }

// 1 where g > 0 (not NaN, not a zero, not negative), else 0: the bits of such
// a g, less one, lie in [0, bits of +inf).
inline int64_t positive(double g) {
    const uint64_t t = static_cast<uint64_t>(bits(g)) - 1;
    return static_cast<int64_t>((~t & (t - 0x7ff0000000000000ULL)) >> 63);
}

// The double nearest n, which is n itself, for |n| < 2^51.
inline double count_value(int64_t n) { return real(n + 0x4338000000000000LL) - 6755399441055744.0; }

// Every count within +-2^50, so that a step's +-1 keeps it in count_value's range.
inline bool counts_fit(const int64_t* __restrict nobs, int64_t N) {
    uint64_t any = 0;
    for (int64_t i = 0; i < N; ++i)  // vectorised
        any |= static_cast<uint64_t>(nobs[i] + (int64_t(1) << 50));
    return (any >> 51) == 0;
}

}  // namespace lane

// Sum family: rsum and nobs; an output for every present value.
template <Stat S>
inline double sum_statistic(double rs, double nf, double scalar) {
    if constexpr (S == Stat::Sum) {
        return rs;
    } else if constexpr (S == Stat::Mean) {
        return rs / nf;
    } else {
        return rs / scalar;
    }
}

// The step as plain scalar code, for count tables outside the lanes' range.
template <Stat S>
inline void sum_step_scalar(const double* __restrict x, double* __restrict slot, uint8_t* __restrict flag,
                            double* __restrict rsum, int64_t* __restrict nobs, double* __restrict out, int64_t N,
                            bool full, double scalar) {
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
        out[i] = ok ? sum_statistic<S>(rs, static_cast<double>(n), scalar) : kQNaN;
    }
}

template <Stat S>
TMN_LANE_CLONES inline void sum_step(const double* __restrict x, double* __restrict ring,
                     uint8_t* __restrict valid_ring, double* __restrict rsum,
                     int64_t* __restrict nobs, double* __restrict out, int64_t N, int64_t W,
                     int64_t pos, int64_t count, double scalar) {
    if (N <= 0) return;
    double* __restrict slot = ring + pos * N;
    uint8_t* __restrict flag = valid_ring + pos * N;
    const int64_t full = count == W ? 1 : 0;
    if (!lane::counts_fit(nobs, N)) {
        sum_step_scalar<S>(x, slot, flag, rsum, nobs, out, N, full != 0, scalar);
        return;
    }
    using namespace lane;
    for (int64_t i = 0; i < N; ++i) {  // vectorised
        const double old = slot[i];
        const int64_t retire = full & flagged(flag[i]);
        double rs = pick(-retire, rsum[i] - old, rsum[i]);
        int64_t n = nobs[i] - retire;
        const double v = x[i];
        const int64_t ok = present(v);
        slot[i] = pick(-ok, v, old);
        flag[i] = static_cast<uint8_t>(ok);
        rs = pick(-ok, rs + v, rs);
        n += ok;
        rsum[i] = rs;
        nobs[i] = n;
        out[i] = pick(-ok, sum_statistic<S>(rs, count_value(n), scalar), kQNaN);
    }
}

// Variance family: rsum, rsumsq and nobs; two present values needed, and a
// zero deviation (or variance) gives NaN. Every lane evaluates the
// statistic; lanes with n <= 1 or no positive guard are discarded.
template <Stat S, bool Lanes>
inline void variance_statistic(double v, double rs, double rq, double nf, double nf1, double& res,
                               double& guard) {
    const double mean = rs / nf;
    double var = (rq - (nf * mean) * mean) / nf1;
    // Below zero becomes zero; a NaN stays NaN.
    if constexpr (Lanes)
        var = lane::pick(-lane::positive(-var), 0.0, var);
    else
        var = var < 0.0 ? 0.0 : var;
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
}

template <Stat S>
inline void variance_step_scalar(const double* __restrict x, double* __restrict slot, uint8_t* __restrict flag,
                                 double* __restrict rsum, double* __restrict rsumsq, int64_t* __restrict nobs,
                                 double* __restrict out, int64_t N, bool full) {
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
        double res, guard;
        variance_statistic<S, false>(v, rs, rq, static_cast<double>(n), static_cast<double>(n - 1), res, guard);
        out[i] = (ok && n > 1 && guard > 0.0) ? res : kQNaN;
    }
}

template <Stat S>
TMN_LANE_CLONES inline void variance_step(const double* __restrict x, double* __restrict ring,
                          uint8_t* __restrict valid_ring, double* __restrict rsum,
                          double* __restrict rsumsq, int64_t* __restrict nobs,
                          double* __restrict out, int64_t N, int64_t W, int64_t pos,
                          int64_t count) {
    if (N <= 0) return;
    double* __restrict slot = ring + pos * N;
    uint8_t* __restrict flag = valid_ring + pos * N;
    const int64_t full = count == W ? 1 : 0;
    if (!lane::counts_fit(nobs, N)) {
        variance_step_scalar<S>(x, slot, flag, rsum, rsumsq, nobs, out, N, full != 0);
        return;
    }
    using namespace lane;
    for (int64_t i = 0; i < N; ++i) {  // vectorised
        const double old = slot[i];
        const int64_t retire = full & flagged(flag[i]);
        double rs = pick(-retire, rsum[i] - old, rsum[i]);
        double rq = pick(-retire, rsumsq[i] - old * old, rsumsq[i]);
        int64_t n = nobs[i] - retire;
        const double v = x[i];
        const int64_t ok = present(v);
        slot[i] = pick(-ok, v, old);
        flag[i] = static_cast<uint8_t>(ok);
        rs = pick(-ok, rs + v, rs);
        rq = pick(-ok, rq + v * v, rq);
        n += ok;
        rsum[i] = rs;
        rsumsq[i] = rq;
        nobs[i] = n;
        double res, guard;
        variance_statistic<S, true>(v, rs, rq, count_value(n), count_value(n - 1), res, guard);
        out[i] = pick(-(ok & above_one(n) & positive(guard)), res, kQNaN);
    }
}

}  // namespace tmn::acc

TMN_KERNELS_END
