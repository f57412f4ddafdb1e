// Per-row kernels of the paired-window delta and MACD rotations.
//
// Paired-window deltas: one window of W rows per instrument slot, a value
// ring (W rows of N slots) with validity flags, the count, sum and sum of
// squares of the valid values and, for order statistics, each slot's valid
// values kept ascending (N rows of W). A row retires what it overwrites
// once the ring is full and admits its value when it is not NaN; the
// statistic of each window (mean, sample deviation, minimum, maximum,
// median) is read from those, and the output is one window's statistic
// minus the other's.
//
// MACD: per slot, skip-and-renormalise exponential averages (decayed sums S
// of alpha-weighted values and Z of the weights; every row decays both, a
// valid value adds to them); MACD is the fast average minus the slow one,
// its signal line the same average over the MACD values, the histogram the
// MACD value minus the signal line, and the sign count the rolling sum of
// the histogram's signs.
//
// Plain C++ (no Python). The bindings check every array against N and W
// and every position against the ring before a kernel runs; lengths that
// come from state (sorted lengths) are kept within the row here. The
// arithmetic and its order are the operators' definition: results are
// reproducible to the bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/decay_blend_kernels.hpp"
#include "kernels/delta_kernels.hpp"
#include "kernels/ieee_bits.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::dual_span {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kWeightFloor = 1e-300;  // a weight total not above it gives NaN

enum class Kind : int { Mean = 0, Std = 1, Min = 2, Max = 3, Median = 4 };

// ------------------------------------------------------------ window update

// Sum and sum of squares of column i's valid values, in ring-row order.
inline void column_sums(const double* ring, const uint8_t* valid, int64_t i, int64_t N, int64_t W,
                        double* s, double* q) {
    double a = 0.0, b = 0.0;
    for (int64_t r = 0; r < W; ++r) {
        if (valid[r * N + i] == 0) continue;
        const double v = ring[r * N + i];
        a += v;
        b = v * v + b;
    }
    *s = a;
    *q = b;
}

// Running sums are kept by adding what enters and subtracting what leaves;
// once two finite values overflow them (or a square does), the subtraction
// of those values can never bring them back. A sum that is not finite after
// a row is summed afresh from its slot's ring (rare, O(W)); while the large
// values are still in the window that gives the same non-finite sum, and
// once they have left, the true one. A slot's finite sum keeps its running
// value.
inline void heal_sums(const double* ring, const uint8_t* valid, double* rsum, double* rsumsq,
                      int64_t N, int64_t W) {
    for (int64_t i = 0; i < N; ++i) {
        const bool bad_sum = !bits_isfinite(rsum[i]), bad_sq = !bits_isfinite(rsumsq[i]);
        if (!bad_sum && !bad_sq) continue;
        double s, q;
        column_sums(ring, valid, i, N, W, &s, &q);
        if (bad_sum) rsum[i] = s;
        if (bad_sq) rsumsq[i] = q;
    }
}

// ------------------------------------------------------------ branch-free loops

// These loops compute both arms of their selects, which the compiler may
// only do (and so vectorise them) when it need not keep the floating-point
// exception flags exact. No result changes: nothing here runs with traps
// enabled, and nothing is reassociated. They call no inline function of
// another header (GCC does not inline across a change of optimisation
// options, which would cost a call per slot): the NaN and finiteness tests
// are the compiler's built-ins, exact without -ffast-math.
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")

// One window's row in a step: its ring row `pos` (`slot`, `flag`), its
// running sums and counts, and whether the ring was full before the row.
struct Side {
    double* slot;
    uint8_t* flag;
    double* rsum;
    double* rsumsq;
    int64_t* nobs;
    bool full;
};

// Slot i of one row: the ring row's value is retired when the ring was full
// and its flag is set, then v admitted when it is not NaN; with `Write` the
// ring row gets v (0.0 and flag 0 for NaN). False when the slot's sums are
// no longer finite.
template <bool Write>
inline bool admit(const Side& w, int64_t i, double v, bool ok) {
    const double old = w.slot[i];
    const bool retire = w.full & (w.flag[i] != 0);
    double rs = w.rsum[i], rq = w.rsumsq[i];
    int64_t n = w.nobs[i];
    rs = retire ? rs - old : rs;
    rq = retire ? rq - old * old : rq;
    n = wrapping_add(n, retire ? -1 : 0);
    rs = ok ? rs + v : rs;
    rq = ok ? v * v + rq : rq;
    n = wrapping_add(n, ok ? 1 : 0);
    w.rsum[i] = rs;
    w.rsumsq[i] = rq;
    w.nobs[i] = n;
    if constexpr (Write) {
        w.slot[i] = ok ? v : 0.0;
        w.flag[i] = ok ? 1 : 0;
    }
    return __builtin_isfinite(rs) & __builtin_isfinite(rq);
}

// The counts and sums of one row, the ring row left as it is (the sorted
// update reads it afterwards); true when some slot's sums are no longer
// finite.
inline bool accumulate(const double* __restrict x, const Side& w, int64_t N) {
    bool intact = true;
    for (int64_t i = 0; i < N; ++i) intact &= admit<false>(w, i, x[i], !__builtin_isnan(x[i]));
    return !intact;
}

inline Side side_of(double* ring, uint8_t* valid_ring, double* rsum, double* rsumsq, int64_t* nobs, int64_t N,
                    int64_t W, int64_t pos, int64_t count) {
    return Side{ring + pos * N, valid_ring + pos * N, rsum, rsumsq, nobs, count == W};
}

// One row into the window: counts, sums and ring row `pos`.
inline void update_ring(const double* __restrict x, double* __restrict ring,
                        uint8_t* __restrict valid_ring, double* __restrict rsum,
                        double* __restrict rsumsq, int64_t* __restrict nobs, int64_t N, int64_t W,
                        int64_t pos, int64_t count) {
    if (N <= 0) return;
    const Side w = side_of(ring, valid_ring, rsum, rsumsq, nobs, N, W, pos, count);
    bool intact = true;
    for (int64_t i = 0; i < N; ++i) intact &= admit<true>(w, i, x[i], !__builtin_isnan(x[i]));
    if (!intact) heal_sums(ring, valid_ring, rsum, rsumsq, N, W);
}

// Mean and sample deviation of each slot from its running sums, for every
// slot whatever its count (the delta kernels test the counts).
inline void mean_from_sums(const double* rsum, const int64_t* nobs, double* out, int64_t N) {
    for (int64_t i = 0; i < N; ++i) {
        const double c = static_cast<double>(nobs[i]);
        out[i] = rsum[i] / (c > 0.0 ? c : 1.0);
    }
}

inline double deviation(double s, double q, double c) {
    const double m = s / c;
    double v = (q - (c * m) * m) / (c - 1.0);
    v = v < 0.0 ? 0.0 : v;  // a NaN stays NaN
    return std::sqrt(v);
}

inline void std_from_sums(const double* rsum, const double* rsumsq, const int64_t* nobs, double* out,
                          int64_t N) {
    for (int64_t i = 0; i < N; ++i) {
        const double c = static_cast<double>(nobs[i]);
        out[i] = c > 1.0 ? deviation(rsum[i], rsumsq[i], c) : kNaN;
    }
}

inline double finite_or_nan(double d) { return __builtin_isfinite(d) ? d : kNaN; }

inline void delta_mean_mean(const double* x, const double* rsum1, const int64_t* nobs1,
                            const double* rsum2, const int64_t* nobs2, double* out, int64_t N) {
    for (int64_t i = 0; i < N; ++i) {
        const bool ok = nobs1[i] >= 1 && nobs2[i] >= 1 && !__builtin_isnan(x[i]);
        out[i] = ok ? finite_or_nan(rsum1[i] / static_cast<double>(nobs1[i]) -
                                    rsum2[i] / static_cast<double>(nobs2[i]))
                    : kNaN;
    }
}

inline void delta_std_std(const double* x, const double* rsum1, const double* rsumsq1,
                          const int64_t* nobs1, const double* rsum2, const double* rsumsq2,
                          const int64_t* nobs2, double* out, int64_t N) {
    for (int64_t i = 0; i < N; ++i) {
        if (!(nobs1[i] >= 2 && nobs2[i] >= 2 && !__builtin_isnan(x[i]))) {
            out[i] = kNaN;
            continue;
        }
        const double sd1 = deviation(rsum1[i], rsumsq1[i], static_cast<double>(nobs1[i]));
        const double sd2 = deviation(rsum2[i], rsumsq2[i], static_cast<double>(nobs2[i]));
        out[i] = finite_or_nan(sd1 - sd2);
    }
}

inline void delta_two_stats(const double* x, const double* stat1, const int64_t* nobs1,
                            const double* stat2, const int64_t* nobs2, double* out, int64_t N) {
    for (int64_t i = 0; i < N; ++i) {
        const bool ok = nobs1[i] >= 1 && nobs2[i] >= 1 && !__builtin_isnan(x[i]) &&
                        !__builtin_isnan(stat1[i]) && !__builtin_isnan(stat2[i]);
        out[i] = ok ? finite_or_nan(stat1[i] - stat2[i]) : kNaN;
    }
}

// Both windows' updates and the mean (Std false) or deviation delta in one
// pass over the slots: per slot the same operations in the same order as
// update_ring on each window followed by delta_mean_mean or delta_std_std.
// True when some slot's sums are no longer finite; the caller then heals
// both windows and takes the delta again.
template <bool Std>
inline bool fused_pair_step(const double* __restrict x, const Side& a, const Side& b, double* __restrict out,
                            int64_t N) {
    bool intact = true;
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        const bool ok = !__builtin_isnan(v);
        intact &= admit<true>(a, i, v, ok);
        intact &= admit<true>(b, i, v, ok);
        const int64_t n1 = a.nobs[i], n2 = b.nobs[i];
        double d;
        bool defined;
        if constexpr (Std) {
            defined = (n1 >= 2) & (n2 >= 2) & ok;
            d = deviation(a.rsum[i], a.rsumsq[i], static_cast<double>(n1)) -
                deviation(b.rsum[i], b.rsumsq[i], static_cast<double>(n2));
        } else {
            defined = (n1 >= 1) & (n2 >= 1) & ok;
            d = a.rsum[i] / static_cast<double>(n1) - b.rsum[i] / static_cast<double>(n2);
        }
        out[i] = defined ? finite_or_nan(d) : kNaN;
    }
    return !intact;
}

// One skip-and-renormalise step of one slot's decayed sums: both decay by
// lambda, then a present value m adds alpha * m and alpha.
inline void decay_add(double& S, double& Z, double m, bool present, double alpha, double lambda) {
    const double s = S * lambda, z = Z * lambda;
    S = present ? alpha * m + s : s;
    Z = present ? z + alpha : z;
}

// The MACD row: both averages decay, a valid value enters both, and the
// output is fast minus slow (NaN for a missing value or a weight total not
// above the floor).
inline void macd_pair_update(const double* __restrict x, double* __restrict S_slow,
                             double* __restrict Z_slow, double* __restrict S_fast,
                             double* __restrict Z_fast, double* __restrict out, int64_t N,
                             double alpha_slow, double lambda_slow, double alpha_fast,
                             double lambda_fast) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        const bool ok = !__builtin_isnan(v);
        double ss1 = S_slow[i], zs1 = Z_slow[i], sf1 = S_fast[i], zf1 = Z_fast[i];
        decay_add(ss1, zs1, v, ok, alpha_slow, lambda_slow);
        decay_add(sf1, zf1, v, ok, alpha_fast, lambda_fast);
        S_slow[i] = ss1;
        Z_slow[i] = zs1;
        S_fast[i] = sf1;
        Z_fast[i] = zf1;
        const bool weighed = ok && zs1 > kWeightFloor && zf1 > kWeightFloor;
        out[i] = weighed ? sf1 / zf1 - ss1 / zs1 : kNaN;
    }
}

// The MACD value minus its signal line.
inline void histogram(const double* __restrict macd, double* __restrict S, double* __restrict Z,
                      double* __restrict out, int64_t N, double alpha, double lambda) {
    for (int64_t i = 0; i < N; ++i) {
        const double m = macd[i];
        const bool ok = !__builtin_isnan(m);
        double s1 = S[i], z1 = Z[i];
        decay_add(s1, z1, m, ok, alpha, lambda);
        S[i] = s1;
        Z[i] = z1;
        out[i] = (ok && z1 > kWeightFloor) ? m - s1 / z1 : kNaN;
    }
}

// The histogram's sign (+1, -1, 0) in ring row `pos` of H rows, with each
// slot's running sum and count of valid signs; the row leaving a full ring
// is taken out first. out is the running sum (NaN on a row without a valid
// histogram, whose cell holds 0 with no flag).
inline void histogram_sign_sum(const double* __restrict macd, double* __restrict S,
                               double* __restrict Z, double* __restrict sign_ring,
                               uint8_t* __restrict valid_ring, double* __restrict rsum,
                               int64_t* __restrict vcount, double* __restrict out, int64_t N,
                               double alpha, double lambda, int64_t H, int64_t pos, int64_t hcount) {
    double* __restrict signs = sign_ring + pos * N;
    uint8_t* __restrict flags = valid_ring + pos * N;
    const bool full = hcount >= H;
    for (int64_t i = 0; i < N; ++i) {
        const bool retire = full && flags[i] != 0;
        double rs = rsum[i];
        int64_t n = vcount[i];
        rs = retire ? rs - signs[i] : rs;
        n = wrapping_add(n, retire ? -1 : 0);
        const double m = macd[i];
        const bool present = !__builtin_isnan(m);
        double s1 = S[i], z1 = Z[i];
        decay_add(s1, z1, m, present, alpha, lambda);
        S[i] = s1;
        Z[i] = z1;
        const bool ok = present && z1 > kWeightFloor;
        const double h = m - s1 / z1;
        const double sign = ok ? (h > 0.0 ? 1.0 : (h < 0.0 ? -1.0 : 0.0)) : 0.0;
        signs[i] = sign;
        flags[i] = ok ? 1 : 0;
        rs = ok ? rs + sign : rs;
        n = wrapping_add(n, ok ? 1 : 0);
        rsum[i] = rs;
        vcount[i] = n;
        out[i] = (ok && n > 0) ? rs : kNaN;
    }
}

#pragma GCC pop_options

// update_ring, keeping row i of `sorted` (N rows of W) ascending over its
// first lens[i] entries: the retired value is removed at its lower-bound
// position (when that lies inside the row), the new one inserted at its
// lower-bound position in what remains, before any equal values.
inline void update_ring_sorted(const double* __restrict x, double* __restrict ring,
                               uint8_t* __restrict valid_ring, double* __restrict rsum,
                               double* __restrict rsumsq, int64_t* __restrict nobs,
                               double* __restrict sorted, int64_t* __restrict lens, int64_t N,
                               int64_t W, int64_t pos, int64_t count) {
    using delta::first_not_less;
    if (N <= 0) return;
    double* __restrict slot = ring + pos * N;
    uint8_t* __restrict flag = valid_ring + pos * N;
    const bool full = count == W;
    const bool broken = accumulate(x, side_of(ring, valid_ring, rsum, rsumsq, nobs, N, W, pos, count), N);
    for (int64_t i = 0; i < N; ++i) {
        double* s = sorted + i * W;
        int64_t len = lens[i] < 0 ? 0 : (lens[i] > W ? W : lens[i]);
        const int64_t gone = full && flag[i] != 0 ? first_not_less(s, len, slot[i]) : len;
        const double v = x[i];
        if (bits_isnan(v)) {
            slot[i] = 0.0;
            flag[i] = 0;
            len = delta::remove_sorted(s, len, gone);
        } else {
            slot[i] = v;
            flag[i] = 1;
            len = delta::replace_sorted(s, len, W, gone, v);
        }
        lens[i] = len;
    }
    if (broken) heal_sums(ring, valid_ring, rsum, rsumsq, N, W);
}

// ------------------------------------------------------------ window statistics

// The statistic of n >= 1 ascending values: code 0 the first, 1 the last,
// any other the median (the mean of the two middle values when n is even).
inline double order_statistic(const double* s, int64_t n, int32_t code) {
    if (code == 0) return s[0];
    if (code == 1) return s[n - 1];
    const int64_t mid = n / 2;
    return (n % 2 == 1) ? s[mid] : (s[mid] + s[mid - 1]) * 0.5;
}

inline void sorted_stat_output(const double* sorted, const int64_t* lens, double* out, int64_t N,
                               int64_t W, int32_t code) {
    for (int64_t i = 0; i < N; ++i) {
        const int64_t len = lens[i] > W ? W : lens[i];
        out[i] = len < 1 ? kNaN : order_statistic(sorted + i * W, len, code);
    }
}

// First ring row of the `eff` rows written last before `head` (oldest first).
inline int64_t oldest_row(int64_t head, int64_t W, int64_t eff) {
    return ((head % W) - eff % W + W) % W;
}

// Smallest (Max false) or largest valid value of the `eff` rows written last
// before `head`, starting from +-1e308 and replaced only by a strictly
// better value; NaN where none of those rows holds a valid value.
template <bool Max>
inline void extreme_scan(const double* __restrict ring, const uint8_t* __restrict valid,
                         double* __restrict out, int64_t N, int64_t W, int64_t head, int64_t eff) {
    for (int64_t j = 0; j < N; ++j) out[j] = kNaN;
    if (eff <= 0) return;
    const double start = Max ? -1e308 : 1e308;
    const int64_t first = oldest_row(head, W, eff);
    for (int64_t k = 0; k < eff; ++k) {
        const int64_t r = (first + k) % W;
        const double* row = ring + r * N;
        const uint8_t* flags = valid + r * N;
        for (int64_t j = 0; j < N; ++j) {
            if (flags[j] == 0) continue;
            const double best = bits_isnan(out[j]) ? start : out[j];
            const double v = row[j];
            out[j] = (Max ? v > best : v < best) ? v : best;
        }
    }
}

// The median of each slot's valid values in the `eff` rows written last
// before `head`, gathered oldest first and sorted; `scratch` holds W values.
inline void median_scan(const double* ring, const uint8_t* valid, double* out, int64_t N, int64_t W,
                        int64_t head, int64_t eff, double* scratch) {
    const int64_t first = eff > 0 ? oldest_row(head, W, eff) : 0;
    for (int64_t j = 0; j < N; ++j) {
        int64_t m = 0;
        for (int64_t k = 0; k < eff; ++k) {
            const int64_t r = (first + k) % W;
            if (valid[r * N + j] != 0) scratch[m++] = ring[r * N + j];
        }
        if (m == 0) {
            out[j] = kNaN;
            continue;
        }
        std::sort(scratch, scratch + m, delta::ascending);
        out[j] = order_statistic(scratch, m, 2);
    }
}

// ------------------------------------------------------------ state checks

// What is wrong with a ring and its counts, for a restore to refuse:
// 0 nothing, 1 a flag other than 0 or 1, 2 a NaN marked valid, 3 a count
// that is not the number of flags, 4 a flag in a row not yet written
// (rows count .. W - 1 while count < W). `at` gets the slot.
inline int ring_fault(const double* ring, const uint8_t* valid, const int64_t* nobs, int64_t N,
                      int64_t W, int64_t count, int64_t* at) {
    for (int64_t i = 0; i < N; ++i) {
        int64_t n = 0;
        for (int64_t r = 0; r < W; ++r) {
            const uint8_t f = valid[r * N + i];
            *at = i;
            if (f > 1) return 1;
            if (f == 0) continue;
            if (bits_isnan(ring[r * N + i])) return 2;
            if (r >= count && count < W) return 4;
            ++n;
        }
        if (n != nobs[i]) return 3;
    }
    return 0;
}

// What is wrong with a sign window and its sums, for a restore to refuse:
// 0 nothing, 1 a flag other than 0 or 1, 2 a sign other than -1, 0 or 1
// (or one other than 0 where no flag is set), 3 a flag in a row not yet
// written (rows count .. H - 1 while count < H), 4 a running sum that is not
// the sum of the valid signs, 5 a count that is not the number of flags.
inline int sign_window_fault(const double* signs, const uint8_t* valid, const double* rsum,
                             const int64_t* vcount, int64_t N, int64_t H, int64_t count, int64_t* at) {
    for (int64_t i = 0; i < N; ++i) {
        *at = i;
        double s = 0.0;
        int64_t n = 0;
        for (int64_t r = 0; r < H; ++r) {
            const uint8_t f = valid[r * N + i];
            const double v = signs[r * N + i];
            if (f > 1) return 1;
            if (f == 0) {
                if (v != 0.0) return 2;
                continue;
            }
            if (!(v == 1.0 || v == -1.0 || v == 0.0)) return 2;
            if (count < H && r >= count) return 3;
            s += v;
            ++n;
        }
        if (!(rsum[i] == s)) return 4;
        if (vcount[i] != n) return 5;
    }
    return 0;
}

// ------------------------------------------------------------ MACD

// The signal line is the exponentially weighted mean of the MACD values.
inline void signal_line(const double* macd, double* S, double* Z, double* out, int64_t N, double alpha,
                        double lambda) {
    ewm::mean_step(macd, S, Z, out, N, alpha, lambda);
}

}  // namespace tmn::dual_span

TMN_KERNELS_END
