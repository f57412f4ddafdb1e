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
// Each step is also built for AVX2 and for AVX-512 (x86-64-v4) and picked at
// load time where the CPU has it: wider lanes, the same IEEE operations, the
// same bits (ISO C++ contracts no multiply and add into one). The divisions
// and square roots bound these loops, and the widest dividers take twice the
// lanes per instruction.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/ieee_bits.hpp"
#include "kernels/rowops.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

// The step kernels' clones (see above). The AVX-512 build has fused
// multiply-add, which GCC would contract a product and a sum into (C++ gets
// no ISO default against it), changing bits: contraction is off here.
#define TMN_ACC_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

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
        any |= static_cast<uint64_t>(nobs[i]) + (uint64_t(1) << 50);
    return (any >> 51) == 0;
}

// The step loops work through the row in chunks of this many slots, so that
// the byte flags are widened and narrowed in passes of their own and the
// arithmetic loop holds 64-bit lanes only (mixed widths make the vectoriser
// unroll it to 32 slots, which spills).
constexpr int64_t kChunk = 64;

// retire[i] = 1 where the window is full and flag[i] is set, else 0.
inline void retirements(const uint8_t* __restrict flag, int64_t full, int64_t* __restrict retire, int64_t m) {
    for (int64_t i = 0; i < m; ++i)  // vectorised
        retire[i] = full & flagged(flag[i]);
}

// flag[i] = 1 where x[i] is not NaN, else 0.
inline void presence(const double* __restrict x, uint8_t* __restrict flag, int64_t m) {
    for (int64_t i = 0; i < m; ++i)  // vectorised
        flag[i] = static_cast<uint8_t>(present(x[i]));
}

// 1 where v is finite, else 0.
inline int64_t finite(double v) {
    const uint64_t mag = static_cast<uint64_t>(bits(v)) & 0x7fffffffffffffffULL;
    return static_cast<int64_t>((mag - 0x7ff0000000000000ULL) >> 63);
}

// flag[i] = 1 where x[i] is finite, else 0.
inline void finiteness(const double* __restrict x, uint8_t* __restrict flag, int64_t m) {
    for (int64_t i = 0; i < m; ++i)  // vectorised
        flag[i] = static_cast<uint8_t>(finite(x[i]));
}

// keep[i] = 1 where excl[i] is not set, else 0.
inline void kept(const uint8_t* __restrict excl, int64_t* __restrict keep, int64_t m) {
    for (int64_t i = 0; i < m; ++i)  // vectorised
        keep[i] = 1 - flagged(excl[i]);
}

// The lane's ends around the scalar step: infinities in as NaN, results out
// blanked.
inline void scalar_ends_in(const double* __restrict x, double* __restrict xs, int64_t m) {
    for (int64_t i = 0; i < m; ++i) xs[i] = finite(x[i]) || std::isnan(x[i]) ? x[i] : kQNaN;
}

inline void scalar_ends_out(double* __restrict out, double* __restrict dst, const uint8_t* __restrict excl,
                            int64_t m) {
    for (int64_t i = 0; i < m; ++i) {
        const double r = excl[i] != 0 || !finite(out[i]) ? kQNaN : out[i];
        out[i] = r;
        dst[i] = r;
    }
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
        n = wrapping_add(n, retire ? -1 : 0);
        const double v = x[i];
        const bool ok = !std::isnan(v);
        slot[i] = ok ? v : old;
        flag[i] = ok ? 1 : 0;
        rs = ok ? rs + v : rs;
        n = wrapping_add(n, ok ? 1 : 0);
        rsum[i] = rs;
        nobs[i] = n;
        out[i] = ok ? sum_statistic<S>(rs, static_cast<double>(n), scalar) : kQNaN;
    }
}

// Variance family: rsum, rsumsq and nobs; two present values needed, and a
// zero deviation (or variance) gives NaN. Every lane evaluates the
// statistic; lanes with n <= 1 or no positive guard are discarded.
template <bool Lanes>
inline void variance_moments(double rs, double rq, double nf, double nf1, double& mean, double& var) {
    mean = rs / nf;
    var = (rq - (nf * mean) * mean) / nf1;
    // Below zero becomes zero; a NaN stays NaN.
    if constexpr (Lanes)
        var = lane::pick(-lane::positive(-var), 0.0, var);
    else
        var = var < 0.0 ? 0.0 : var;
}

template <Stat S>
inline void variance_result(double v, double mean, double var, double& res, double& guard) {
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

template <Stat S, bool Lanes>
inline void variance_statistic(double v, double rs, double rq, double nf, double nf1, double& res,
                               double& guard) {
    double mean, var;
    variance_moments<Lanes>(rs, rq, nf, nf1, mean, var);
    variance_result<S>(v, mean, var, res, guard);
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
        n = wrapping_add(n, retire ? -1 : 0);
        const double v = x[i];
        const bool ok = !std::isnan(v);
        slot[i] = ok ? v : old;
        flag[i] = ok ? 1 : 0;
        rs = ok ? rs + v : rs;
        rq = ok ? rq + v * v : rq;
        n = wrapping_add(n, ok ? 1 : 0);
        rsum[i] = rs;
        rsumsq[i] = rq;
        nobs[i] = n;
        double res, guard;
        variance_statistic<S, false>(v, rs, rq, static_cast<double>(n), static_cast<double>(wrapping_add(n, -1)), res, guard);
        out[i] = (ok && n > 1 && guard > 0.0) ? res : kQNaN;
    }
}

// The step's chunked lanes, for both families (rsumsq only read for the
// variance family). With Ends (the evaluator's kernel lane) the contract's
// element passes around the kernel are taken into it: the input may hold
// infinities, which count as NaN (a missing value), and each result is
// blanked, NaN where `excl` is set or the result is not finite, into both
// `out` and `dst`: what converting the input first and blanking the output
// after gives, bit for bit.
template <Stat S, bool Ends>
__attribute__((always_inline)) inline void step_rows(const double* __restrict x, double* __restrict ring,
                                                     uint8_t* __restrict valid_ring, double* __restrict rsum,
                                                     double* __restrict rsumsq, int64_t* __restrict nobs,
                                                     double* __restrict out, int64_t N, int64_t W, int64_t pos,
                                                     int64_t count, double scalar, const uint8_t* __restrict excl,
                                                     double* __restrict dst) {
    constexpr bool var = is_variance(S);
    if (N <= 0) return;
    double* __restrict slot = ring + pos * N;
    uint8_t* __restrict flag = valid_ring + pos * N;
    const int64_t full = count == W ? 1 : 0;
    using namespace lane;
    alignas(64) int64_t retire[kChunk];
    alignas(64) int64_t keep[kChunk];
    alignas(64) double xs[kChunk];
    for (int64_t c = 0; c < N; c += kChunk) {
        const int64_t m = N - c < kChunk ? N - c : kChunk;
        const double* __restrict xc = x + c;
        double* __restrict sc = slot + c;
        double* __restrict rc = rsum + c;
        double* __restrict qc = nullptr;
        if constexpr (var) qc = rsumsq + c;
        int64_t* __restrict nc = nobs + c;
        double* __restrict oc = out + c;
        double* __restrict dc = nullptr;
        if constexpr (Ends) dc = dst + c;
        if (!counts_fit(nc, m)) {
            const double* in = xc;
            if constexpr (Ends) {
                scalar_ends_in(xc, xs, m);
                in = xs;
            }
            if constexpr (var)
                variance_step_scalar<S>(in, sc, flag + c, rc, qc, nc, oc, m, full != 0);
            else
                sum_step_scalar<S>(in, sc, flag + c, rc, nc, oc, m, full != 0, scalar);
            if constexpr (Ends) scalar_ends_out(oc, dc, excl + c, m);
            continue;
        }
        retirements(flag + c, full, retire, m);
        if constexpr (Ends) kept(excl + c, keep, m);
        if constexpr (var) {
            // Three passes (the running sums, the mean and variance, the
            // statistic), each lane's operations unchanged: in one pass a
            // lane chains up to three divisions and a root, longer than the
            // out-of-order window covers, and the divider idles.
            alignas(64) double mean_c[kChunk];
            alignas(64) double var_c[kChunk];
            alignas(64) int64_t live[kChunk];
            for (int64_t i = 0; i < m; ++i) {  // vectorised
                const double old = sc[i];
                double rs = pick(-retire[i], rc[i] - old, rc[i]);
                double rq = pick(-retire[i], qc[i] - old * old, qc[i]);
                int64_t n = nc[i] - retire[i];
                const double v = xc[i];
                const int64_t ok = Ends ? finite(v) : present(v);
                sc[i] = pick(-ok, v, old);
                rs = pick(-ok, rs + v, rs);
                rq = pick(-ok, rq + v * v, rq);
                n += ok;
                rc[i] = rs;
                qc[i] = rq;
                nc[i] = n;
                live[i] = ok & above_one(n);
            }
            for (int64_t i = 0; i < m; ++i)  // vectorised
                variance_moments<true>(rc[i], qc[i], count_value(nc[i]), count_value(nc[i] - 1), mean_c[i],
                                       var_c[i]);
            for (int64_t i = 0; i < m; ++i) {  // vectorised
                double res, guard;
                variance_result<S>(xc[i], mean_c[i], var_c[i], res, guard);
                double r = pick(-(live[i] & positive(guard)), res, kQNaN);
                if constexpr (Ends) {
                    r = pick(-(keep[i] & finite(r)), r, kQNaN);
                    dc[i] = r;
                }
                oc[i] = r;
            }
        } else {
            for (int64_t i = 0; i < m; ++i) {  // vectorised
                const double old = sc[i];
                double rs = pick(-retire[i], rc[i] - old, rc[i]);
                int64_t n = nc[i] - retire[i];
                const double v = xc[i];
                const int64_t ok = Ends ? finite(v) : present(v);
                sc[i] = pick(-ok, v, old);
                rs = pick(-ok, rs + v, rs);
                n += ok;
                rc[i] = rs;
                nc[i] = n;
                double r = pick(-ok, sum_statistic<S>(rs, count_value(n), scalar), kQNaN);
                if constexpr (Ends) {
                    r = pick(-(keep[i] & finite(r)), r, kQNaN);
                    dc[i] = r;
                }
                oc[i] = r;
            }
        }
        if constexpr (Ends)
            finiteness(xc, flag + c, m);
        else
            presence(xc, flag + c, m);
    }
}

template <Stat S>
TMN_ACC_CLONES inline void sum_step(const double* __restrict x, double* __restrict ring,
                     uint8_t* __restrict valid_ring, double* __restrict rsum,
                     int64_t* __restrict nobs, double* __restrict out, int64_t N, int64_t W,
                     int64_t pos, int64_t count, double scalar) {
    step_rows<S, false>(x, ring, valid_ring, rsum, nullptr, nobs, out, N, W, pos, count, scalar, nullptr, nullptr);
}

template <Stat S>
TMN_ACC_CLONES inline void sum_step_ends(const double* __restrict x, double* __restrict ring,
                                          uint8_t* __restrict valid_ring, double* __restrict rsum,
                                          int64_t* __restrict nobs, double* __restrict out, int64_t N, int64_t W,
                                          int64_t pos, int64_t count, double scalar,
                                          const uint8_t* __restrict excl, double* __restrict dst) {
    step_rows<S, true>(x, ring, valid_ring, rsum, nullptr, nobs, out, N, W, pos, count, scalar, excl, dst);
}

template <Stat S>
TMN_ACC_CLONES inline void variance_step(const double* __restrict x, double* __restrict ring,
                          uint8_t* __restrict valid_ring, double* __restrict rsum,
                          double* __restrict rsumsq, int64_t* __restrict nobs,
                          double* __restrict out, int64_t N, int64_t W, int64_t pos,
                          int64_t count) {
    step_rows<S, false>(x, ring, valid_ring, rsum, rsumsq, nobs, out, N, W, pos, count, 1.0, nullptr, nullptr);
}

template <Stat S>
TMN_ACC_CLONES inline void variance_step_ends(const double* __restrict x, double* __restrict ring,
                                               uint8_t* __restrict valid_ring, double* __restrict rsum,
                                               double* __restrict rsumsq, int64_t* __restrict nobs,
                                               double* __restrict out, int64_t N, int64_t W, int64_t pos,
                                               int64_t count, const uint8_t* __restrict excl,
                                               double* __restrict dst) {
    step_rows<S, true>(x, ring, valid_ring, rsum, rsumsq, nobs, out, N, W, pos, count, 1.0, excl, dst);
}

}  // namespace tmn::acc

#pragma GCC pop_options

TMN_KERNELS_END
