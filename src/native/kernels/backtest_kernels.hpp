// The local runtime's backtest arithmetic (tallowmere._runtime.backtest):
// profit and loss of a weight matrix against its returns, the statistics of
// the booked window, correlation and MI of profit-and-loss series. Plain C++,
// no Python.
//
// Every reduction is numpy's own, so the results are the bits the numpy
// formulation gives: float64 sums along a contiguous run are 0.0 plus numpy's
// pairwise sum (eight running partial sums below 128 entries, halved above);
// sums across rows run row by row from 0.0; cumulative sums copy the first
// entry; maxima keep the left operand only when it is greater (or NaN);
// means divide the sum by the count; deviations are numpy's two passes.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/transform_kernels.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::bt {

using i64 = std::int64_t;

// numpy's pairwise summation of a[0, n) (the transforms' kernel).
inline double pairwise(const double* a, i64 n) { return xform::pairwise_partial(a, n); }

// np.sum / np.mean of a contiguous run (the mean of an empty run is NaN).
inline double sum(const double* a, i64 n) { return 0.0 + pairwise(a, n); }
inline double mean(const double* a, i64 n) { return sum(a, n) / static_cast<double>(n); }

// np.maximum(a, b) and the step of np.max / np.maximum.accumulate.
inline double maximum(double a, double b) { return (a > b || std::isnan(a)) ? a : b; }

// np.std(a, ddof=ddof): mean, squared deviations, their sum over n - ddof.
inline double stddev(const double* a, i64 n, int ddof, std::vector<double>& scratch) {
    const double m = sum(a, n) / static_cast<double>(n);
    scratch.resize(static_cast<size_t>(n));
    for (i64 i = 0; i < n; ++i) {
        const double d = a[i] - m;
        scratch[static_cast<size_t>(i)] = d * d;
    }
    const i64 dof = n - ddof > 0 ? n - ddof : 0;
    return std::sqrt(sum(scratch.data(), n) / static_cast<double>(dof));
}

// backtest._range_exponent: the figures that do not depend on a series'
// scale (Sharpe ratio, correlation, MI's unit series) read a series whose
// largest magnitude lies outside [2^-256, 2^256] scaled by a power of two,
// exactly, to a largest magnitude in [0.5, 1): there its squares would leave
// the float range (a huge PnL's deviation overflowing to infinity, a tiny
// one's to zero). Returns that power's negated exponent e (the series is read
// as ldexp(x, -e)), or 0 to read the series as it is: one in range, or one
// holding no value but zeros, or a value that is not finite.
constexpr double kRangeLow = 0x1p-256, kRangeHigh = 0x1p256;
inline int range_exponent(const double* a, i64 n) {
    double top = 0.0;
    for (i64 i = 0; i < n; ++i) {
        const double m = std::fabs(a[i]);
        if (!std::isfinite(m)) return 0;
        top = m > top ? m : top;
    }
    if (top == 0.0 || (top >= kRangeLow && top <= kRangeHigh)) return 0;
    int e = 0;
    std::frexp(top, &e);
    return e;
}

// a[0, n) scaled by 2^-e in place (exact unless a value falls below the normal range).
inline void scale_down(double* a, i64 n, int e) {
    for (i64 i = 0; i < n; ++i) a[i] = std::ldexp(a[i], -e);
}

// backtest._flat: one finite value repeated has no spread, whatever deviation
// its rounded mean leaves (0.05 repeated 49 times has a mean 7e-18 off).
inline bool flat(const double* a, i64 n) {
    if (n <= 0 || !std::isfinite(a[0])) return false;
    for (i64 i = 1; i < n; ++i)
        if (a[i] != a[0]) return false;
    return true;
}

// backtest.annualized_sharpe.
inline double sharpe(const double* s, i64 n, double annualization, std::vector<double>& scratch) {
    if (n < 2) return 0.0;
    std::vector<double> scaled;
    if (const int e = range_exponent(s, n)) {
        scaled.assign(s, s + n);
        scale_down(scaled.data(), n, e);
        s = scaled.data();
    }
    if (flat(s, n)) return 0.0;
    const double sd = stddev(s, n, 1, scratch);
    if (sd == 0.0) return 0.0;
    return mean(s, n) / sd * std::sqrt(annualization);
}

// backtest._drawdown: the largest fall of the cumulative sum below its running
// peak (the peak starting at 0).
inline double drawdown(const double* s, i64 n) {
    if (n == 0) return 0.0;
    double cum = s[0];
    double peak = maximum(cum, 0.0);
    double worst = peak - cum;
    for (i64 i = 1; i < n; ++i) {
        cum = cum + s[i];
        peak = maximum(peak, maximum(cum, 0.0));
        worst = maximum(worst, peak - cum);
    }
    return worst;
}

// ------------------------------------------------------------ profit and loss

// Cleaning by the values' bits (integer lanes, so the loops vectorise).
constexpr std::uint64_t kMagnitude = 0x7fffffffffffffffULL, kInfBits = 0x7ff0000000000000ULL;
inline std::uint64_t bits(double d) { return __builtin_bit_cast(std::uint64_t, d); }
inline double real(std::uint64_t b) { return __builtin_bit_cast(double, b); }
// All ones where a magnitude is infinity's or a NaN's (at or above
// infinity's bits, so the subtraction borrows into the top bit), else zero.
inline std::uint64_t nonfinite_mask(std::uint64_t mag) { return 0 - ((kInfBits - 1 - mag) >> 63); }
// x, or 0.0 when x is NaN or infinite.
inline double finite_or_zero(double x) {
    const std::uint64_t u = bits(x);
    return real(u & ~nonfinite_mask(u & kMagnitude));
}

// One row of src into w with every non-finite entry 0; the result's top
// bit is set where src held an infinity. The copy and the in-place form are
// separate loops so that neither needs a run-time overlap test to vectorise.
__attribute__((always_inline)) inline std::uint64_t clean_row(const double* __restrict src, double* __restrict w,
                                                              i64 n) {
    std::uint64_t inf_seen = 0;
    for (i64 j = 0; j < n; ++j) {
        const std::uint64_t u = bits(src[j]), mag = u & kMagnitude;
        const std::uint64_t d = mag ^ kInfBits;
        inf_seen |= ~(d | (0 - d));  // top bit set where mag is infinity's
        w[j] = real(u & ~nonfinite_mask(mag));
    }
    return inf_seen;
}

__attribute__((always_inline)) inline std::uint64_t clean_row_in_place(double* w, i64 n) {
    std::uint64_t inf_seen = 0;
    for (i64 j = 0; j < n; ++j) {
        const std::uint64_t u = bits(w[j]), mag = u & kMagnitude;
        const std::uint64_t d = mag ^ kInfBits;
        inf_seen |= ~(d | (0 - d));
        w[j] = real(u & ~nonfinite_mask(mag));
    }
    return inf_seen;
}

// The (rows, n) window cleaned and booked: w with every non-finite entry of
// src 0 (src is w itself, or a window of the same shape that w does not
// overlap: the copy and the cleaning in one pass), r read with every
// non-finite entry as 0. Fills gross[rows], trades[rows] and pnl[rows];
// returns whether src held an infinity. Built for AVX2 as well: the same
// operations on wider lanes (no fused multiply-add), so the same bits.
__attribute__((target_clones("avx2", "default"))) inline bool book(const double* src, double* w, const double* r,
                                                                   i64 rows, i64 n, double* gross, double* trades,
                                                                   double* pnl, std::vector<double>& /*scratch*/) {
    bool infinite = false;
    const bool in_place = src == w;
    // Row by row: a row is cleaned just before the sums that read it, and
    // each sum takes its entries as they are computed (the same entries in
    // the same order as a pass over a buffer of them).
    for (i64 t = 0; t < rows; ++t) {
        double* wt = w + t * n;
        const std::uint64_t inf_seen = in_place ? clean_row_in_place(wt, n) : clean_row(src + t * n, wt, n);
        infinite |= (inf_seen >> 63) != 0;
        gross[t] = 0.0 + xform::pairwise_map([wt](i64 j) { return std::fabs(wt[j]); }, n);
        if (t == 0) {
            trades[0] = gross[0];
            pnl[0] = 0.0;
            continue;
        }
        const double* wp = wt - n;
        const double* rt = r + t * n;
        trades[t] = 0.0 + xform::pairwise_map([wt, wp](i64 j) { return std::fabs(wt[j] - wp[j]); }, n);
        pnl[t] = 0.0 + xform::pairwise_map([wp, rt](i64 j) { return wp[j] * finite_or_zero(rt[j]); }, n);
    }
    return infinite;
}

// Statistics of the booked rows first .. rows-1 (book) and first+1 .. (PnL).
struct BookStats {
    double turnover = 0.0, delta_exposure = 0.0, max_weight = 0.0, long_count = 0.0, short_count = 0.0,
           abs_weight_sum_mean = 0.0, traded = 0.0;
};

// The per-row part of book_stats over rows first .. rows-1: the largest
// absolute weight, each row's absolute net exposure and its long and short
// counts. Built whole for AVX2 as well (its row sums inlined): the same
// operations in the same order on wider lanes, no fused multiply-add, so the
// same bits.
__attribute__((target_clones("avx2", "default"), flatten)) inline double book_rows(
    const double* w, i64 rows, i64 n, i64 first, double* delta, double* longs, double* shorts) {
    // np.max of the cleaned (finite) entries, whose absolute values hold no
    // -0.0: any order of comparisons gives the same maximum, so it is taken
    // over eight running lanes.
    double lanes[8];
    for (double& l : lanes) l = 0.0;
    double top = n > 0 && first < rows ? std::fabs(w[first * n]) : 0.0;
    for (i64 t = first; t < rows; ++t) {
        const double* wt = w + t * n;
        // Signs by the bits of finite values: above zero when the sign bit is
        // clear and the bits are not zero, below when it is set and the
        // magnitude is not zero.
        std::uint64_t pos_bits = 0, neg_bits = 0;
        for (i64 j = 0; j < n; ++j) {
            const std::uint64_t u = bits(wt[j]), mag = u & kMagnitude;
            pos_bits += ((0 - u) & ~u) >> 63;
            neg_bits += (u & (0 - mag)) >> 63;
        }
        const i64 pos = static_cast<i64>(pos_bits), neg = static_cast<i64>(neg_bits);
        i64 j = 0;
        for (; j + 8 <= n; j += 8)
            for (int k = 0; k < 8; ++k) {
                const double a = std::fabs(wt[j + k]);
                lanes[k] = lanes[k] > a ? lanes[k] : a;
            }
        for (; j < n; ++j) top = maximum(top, std::fabs(wt[j]));
        delta[t - first] = std::fabs(sum(wt, n));
        longs[t - first] = static_cast<double>(pos);
        shorts[t - first] = static_cast<double>(neg);
    }
    for (double l : lanes) top = maximum(top, l);
    return top;
}

inline BookStats book_stats(const double* w, const double* gross, const double* trades, i64 rows, i64 n, i64 first,
                            std::vector<double>& scratch) {
    BookStats s;
    const i64 live = rows - first, pnl_rows = rows - first - 1;
    s.turnover = mean(trades + first + 1, pnl_rows) / 2.0;
    scratch.resize(static_cast<size_t>(live > n ? live : n));
    std::vector<double> delta(static_cast<size_t>(live)), longs(static_cast<size_t>(live)),
        shorts(static_cast<size_t>(live));
    const double top = book_rows(w, rows, n, first, delta.data(), longs.data(), shorts.data());
    s.delta_exposure = mean(delta.data(), live);
    s.max_weight = top;
    s.long_count = mean(longs.data(), live);
    s.short_count = mean(shorts.data(), live);
    s.abs_weight_sum_mean = mean(gross + first, live);
    s.traded = sum(trades + first + 1, pnl_rows);
    return s;
}

// ------------------------------------------------------------ correlation and MI

// backtest.pnl_correlation of the candidate against one other series, or -1
// when the pair counts nothing (fewer than two rows, no spread).
inline double abs_correlation(const double* cand, i64 cand_n, const double* other, i64 other_n, i64 start,
                              std::vector<double>& scratch) {
    const i64 n = cand_n < other_n ? cand_n : other_n;
    std::vector<double> a, b;
    for (i64 i = start; i < n; ++i)
        if (std::isfinite(cand[i]) && std::isfinite(other[i])) {
            a.push_back(cand[i]);
            b.push_back(other[i]);
        }
    const i64 m = static_cast<i64>(a.size());
    if (m < 2) return -1.0;
    if (const int e = range_exponent(a.data(), m)) scale_down(a.data(), m, e);
    if (const int e = range_exponent(b.data(), m)) scale_down(b.data(), m, e);
    const double sa = stddev(a.data(), m, 0, scratch), sb = stddev(b.data(), m, 0, scratch);
    if (sa == 0.0 || sb == 0.0 || flat(a.data(), m) || flat(b.data(), m)) return -1.0;
    const double ma = mean(a.data(), m), mb = mean(b.data(), m);
    scratch.resize(static_cast<size_t>(m));
    for (i64 i = 0; i < m; ++i) scratch[static_cast<size_t>(i)] = (a[static_cast<size_t>(i)] - ma) * (b[static_cast<size_t>(i)] - mb);
    return std::fabs(mean(scratch.data(), m) / (sa * sb));
}

// backtest._unit: the series over its sample deviation, zeros without spread.
inline void unit(double* s, i64 n, std::vector<double>& scratch) {
    if (const int e = range_exponent(s, n)) scale_down(s, n, e);
    const double sd = n > 1 ? stddev(s, n, 1, scratch) : 0.0;
    const bool ok = sd > 0.0 && std::isfinite(sd) && !flat(s, n);
    for (i64 i = 0; i < n; ++i) s[i] = ok ? s[i] / sd : 0.0;
}

// backtest.pnl_mi of the candidate against k pool series.
inline double pnl_mi(const double* cand, i64 cand_n, const double* const* pool, const i64* pool_n, i64 k,
                     double annualization, i64 start, std::vector<double>& scratch) {
    if (k == 0) {
        std::vector<double> s;
        for (i64 i = start; i < cand_n; ++i)
            if (std::isfinite(cand[i])) s.push_back(cand[i]);
        unit(s.data(), static_cast<i64>(s.size()), scratch);
        return sharpe(s.data(), static_cast<i64>(s.size()), annualization, scratch);
    }
    i64 n = cand_n;
    for (i64 p = 0; p < k; ++p) n = pool_n[p] < n ? pool_n[p] : n;
    std::vector<i64> keep;
    for (i64 i = start; i < n; ++i) {
        bool ok = std::isfinite(cand[i]);
        for (i64 p = 0; ok && p < k; ++p) ok = std::isfinite(pool[p][i]);
        if (ok) keep.push_back(i);
    }
    const i64 m = static_cast<i64>(keep.size());
    if (m < 2) return 0.0;
    std::vector<double> units(static_cast<size_t>((k + 1) * m));
    for (i64 j = 0; j < m; ++j) units[static_cast<size_t>(j)] = cand[keep[static_cast<size_t>(j)]];
    for (i64 p = 0; p < k; ++p)
        for (i64 j = 0; j < m; ++j) units[static_cast<size_t>((p + 1) * m + j)] = pool[p][keep[static_cast<size_t>(j)]];
    for (i64 row = 0; row <= k; ++row) unit(units.data() + row * m, m, scratch);
    std::vector<double> base(static_cast<size_t>(m)), combined(static_cast<size_t>(m));
    const double kd = static_cast<double>(k);
    for (i64 j = 0; j < m; ++j) {
        double acc = 0.0;
        for (i64 p = 1; p <= k; ++p) acc = acc + units[static_cast<size_t>(p * m + j)];
        base[static_cast<size_t>(j)] = acc / kd;
        combined[static_cast<size_t>(j)] = (kd * base[static_cast<size_t>(j)] + units[static_cast<size_t>(j)]) / (kd + 1.0);
    }
    return sharpe(combined.data(), m, annualization, scratch) - sharpe(base.data(), m, annualization, scratch);
}

}  // namespace tmn::bt

TMN_KERNELS_END
