// Per-step kernels of the window-kernel rotations: per instrument, a ring of
// the last W values with validity flags, running sums and a count of the
// valid values, and for the order statistics a sorted copy of the valid
// window values. The deviation operators (mean / median absolute deviation
// from the rolling mean / median, |x| over its rolling mean |x|), the ratio
// and range operators (current value over, or differences of, window
// statistics) and the change trackers (level before, age of and jump at the
// last change of value) all step every slot once per row.
//
// Plain C++ (no Python). The bindings check every array against N and W and
// the ring position and fill level against W; lengths read from the arrays
// themselves (sorted lengths) are kept within their rows here, so a corrupt
// state gives wrong numbers at worst, never an access outside an array.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/delta_kernels.hpp"
#include "kernels/ieee_bits.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::span {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using tmn::delta::first_not_less;
using tmn::delta::shift;
using tmn::delta::statistic;

inline bool missing(double v) { return tmn::bits_isnan(v); }

inline int64_t clamp_len(int64_t len, int64_t W) { return len < 0 ? 0 : (len > W ? W : len); }

// Median of n >= 1 ascending values: (lower + upper) * 0.5 for an even n.
inline double median_of(const double* s, int64_t n) { return statistic(s, n, 2); }

// Inserts v into the ascending s[0, len) before the values equal to it (the
// lower-bound place), moving the greater values up one place from the end;
// returns the place. s has room for len + 1 values.
inline int64_t insert_sorted(double* s, int64_t len, double v) {
    int64_t k = len;
    while (k > 0 && s[k - 1] >= v) {
        s[k] = s[k - 1];
        --k;
    }
    s[k] = v;
    return k;
}

// One step of a sorted row of `len` values (at most W): the first value not
// less than `old` leaves when `evict` (nothing when every value is below
// it), then `v` goes before the values equal to it when `insert`. With
// both, the values between the two places move one place in one pass from
// the vacated place towards v's, which gives the row of the two moves.
// Returns the new length.
inline int64_t sorted_replace(double* s, int64_t len, int64_t W, bool evict, double old, bool insert,
                              double v) {
    const int64_t gone = evict ? first_not_less(s, len, old) : len;
    if (gone < len) {
        if (!insert) {
            shift(s, gone + 1, gone, len - gone - 1);
            return len - 1;
        }
        int64_t k = gone;
        if (s[gone] < v) {
            while (k + 1 < len && s[k + 1] < v) {
                s[k] = s[k + 1];
                ++k;
            }
        } else {
            while (k > 0 && s[k - 1] >= v) {
                s[k] = s[k - 1];
                --k;
            }
        }
        s[k] = v;
        return len;
    }
    if (!insert) return len;
    if (len >= W) len = W - 1;  // a full row here only comes from a corrupt state
    insert_sorted(s, len, v);
    return len + 1;
}

// ------------------------------------------------------------ ring windows

// The ring row `pos` of a step, over every slot: the value written W steps
// ago leaves the sums when the window is full and its flag is set; then a
// valid value enters (cell, flag 1, sums, count) and a missing one leaves
// the cell 0.0 with flag 0. Selects instead of branches, so the loop
// vectorises; a kept value is the same bits as an untouched one.
// Running sums that stopped being finite: finite values whose sum (or one
// value's square) overflowed leave an infinity, and once the value has left
// the window a NaN (inf - inf), for the rest of the run. Such a sum is
// summed afresh from the slot's flagged ring cells, in row order, so the
// slot recovers once the extreme value has left; a finite sum keeps its
// running value, so nothing a finite sum computes changes. Column i of a
// (W, N) ring.
[[gnu::cold, gnu::noinline]] inline void resum_column(const double* ring, const uint8_t* valid_ring, int64_t N,
                                                      int64_t W, int64_t i, double* rsum, double* rsumsq) {
    double s = 0.0, q = 0.0;
    for (int64_t r = 0; r < W; ++r) {
        if (valid_ring[r * N + i] == 0) continue;
        const double u = ring[r * N + i];
        s += u;
        q += u * u;
    }
    if (!tmn::bits_isfinite(*rsum)) *rsum = s;
    if (rsumsq && !tmn::bits_isfinite(*rsumsq)) *rsumsq = q;
}

// Bit 63 set exactly when v is not finite (exponent all ones); OR-ed over a
// loop it tells whether any value was, in integer operations that keep the
// loop vectorised.
inline uint64_t nonfinite_bit(double v) {
    return (tmn::f64_bits(v) & 0x7ff0000000000000ULL) + 0x0010000000000000ULL;
}

// Whether any of the n values is not finite: one pass that vectorises.
inline bool any_nonfinite(const double* __restrict v, int64_t n) {
    uint64_t probe = 0;
    for (int64_t i = 0; i < n; ++i) probe |= nonfinite_bit(v[i]);
    return (probe >> 63) != 0;
}

inline bool sums_finite(const double* rsum, const double* rsumsq) {
    return tmn::bits_isfinite(*rsum) && (!rsumsq || tmn::bits_isfinite(*rsumsq));
}

// `CheckSq`: whether the sum of squares is kept finite too (only the sample
// deviation reads it).
template <bool SumSq, bool CheckSq = SumSq>
inline void ring_step(const double* __restrict x, double* __restrict ring, uint8_t* __restrict valid_ring,
                      double* __restrict rsum, double* __restrict rsumsq, int64_t* __restrict nobs, int64_t N,
                      int64_t W, int64_t pos, int64_t count) {
    double* __restrict slot = ring + pos * N;
    uint8_t* __restrict flag = valid_ring + pos * N;
    const bool full = count == W;
    uint64_t probe = 0;  // the sums' finiteness, gathered in the same pass
    for (int64_t i = 0; i < N; ++i) {
        const double old = slot[i];
        const bool retire = full && flag[i] != 0;
        double rs = retire ? rsum[i] - old : rsum[i];
        int64_t n = wrapping_add(nobs[i], retire ? -1 : 0);
        const double v = x[i];
        const bool ok = !missing(v);
        slot[i] = ok ? v : 0.0;
        flag[i] = ok ? 1 : 0;
        const double ns = ok ? rs + v : rs;
        rsum[i] = ns;
        probe |= nonfinite_bit(ns);
        nobs[i] = wrapping_add(n, ok ? 1 : 0);
        if constexpr (SumSq) {
            const double rq = retire ? rsumsq[i] - old * old : rsumsq[i];
            const double nq = ok ? rq + v * v : rq;
            rsumsq[i] = nq;
            if constexpr (CheckSq) probe |= nonfinite_bit(nq);
        }
    }
    if ((probe >> 63) == 0) return;
    for (int64_t i = 0; i < N; ++i)
        if (!sums_finite(rsum + i, CheckSq ? rsumsq + i : nullptr))
            resum_column(ring, valid_ring, N, W, i, rsum + i, CheckSq ? rsumsq + i : nullptr);
}

// The same step for one slot, with its sorted row kept in step.
template <bool SumSq>
inline void sorted_slot(double v, double* slot, uint8_t* flag, double* rsum, double* rsumsq, int64_t* nobs,
                        double* s, int64_t* lens, int64_t W, bool full) {
    const bool evict = full && *flag != 0;
    const double old = *slot;
    if (evict) {
        *rsum -= old;
        if constexpr (SumSq) *rsumsq -= old * old;
        *nobs = wrapping_add(*nobs, -1);
    }
    const bool ok = !missing(v);
    if (ok) {
        *slot = v;
        *flag = 1;
        *rsum += v;
        if constexpr (SumSq) *rsumsq += v * v;
        *nobs = wrapping_add(*nobs, 1);
    } else {
        *slot = 0.0;
        *flag = 0;
    }
    *lens = sorted_replace(s, clamp_len(*lens, W), W, evict, old, ok, v);
}

template <bool SumSq>
inline void sorted_step(const double* __restrict x, double* __restrict ring, uint8_t* __restrict valid_ring,
                        double* __restrict rsum, double* __restrict rsumsq, int64_t* __restrict nobs,
                        double* __restrict sorted, int64_t* __restrict lens, int64_t N, int64_t W, int64_t pos,
                        int64_t count) {
    double* slot = ring + pos * N;
    uint8_t* flag = valid_ring + pos * N;
    const bool full = count == W;
    for (int64_t i = 0; i < N; ++i)
        sorted_slot<SumSq>(x[i], slot + i, flag + i, rsum + i, SumSq ? rsumsq + i : nullptr, nobs + i,
                           sorted + i * W, lens + i, W, full);
    if (!any_nonfinite(rsum, N)) return;  // the sorted classes read no sum of squares
    for (int64_t i = 0; i < N; ++i)
        if (!tmn::bits_isfinite(rsum[i])) resum_column(ring, valid_ring, N, W, i, rsum + i, nullptr);
}

// ------------------------------------------------------------ deviation family

// Slots in blocks of this many while a ring is scanned row by row: the
// scan reads each ring row once, contiguously, for a whole block.
constexpr int64_t kBlock = 256;

// Mean absolute deviation of each slot's flagged ring values from `centre`
// (ring rows in row order), divided by the valid count; NaN where the count
// is below one or the current value is missing. `centre(i)` gives the slot's
// centre and whether it has one.
template <typename Centre>
inline void mean_deviation_scan(const double* __restrict x, const double* __restrict ring,
                                const uint8_t* __restrict valid_ring, const int64_t* __restrict nobs,
                                double* __restrict out, int64_t N, int64_t W, Centre centre) {
    double m[kBlock], acc[kBlock];
    bool has[kBlock];
    for (int64_t i0 = 0; i0 < N; i0 += kBlock) {
        const int64_t nb = std::min(kBlock, N - i0);
        for (int64_t k = 0; k < nb; ++k) {
            has[k] = centre(i0 + k, m[k]);
            acc[k] = 0.0;
        }
        for (int64_t j = 0; j < W; ++j) {
            const double* __restrict r = ring + j * N + i0;
            const uint8_t* __restrict f = valid_ring + j * N + i0;
            for (int64_t k = 0; k < nb; ++k) {
                const double d = std::fabs(r[k] - m[k]);
                acc[k] = f[k] != 0 ? acc[k] + d : acc[k];
            }
        }
        for (int64_t k = 0; k < nb; ++k) {
            const int64_t i = i0 + k;
            out[i] = (nobs[i] < 1 || missing(x[i]) || !has[k]) ? kNaN : acc[k] / static_cast<double>(nobs[i]);
        }
    }
}

// Mean absolute deviation from the mean of the running sum.
inline void mean_ad_mean_output(const double* x, const double* ring, const uint8_t* valid_ring,
                                const double* rsum, const int64_t* nobs, double* out, int64_t N, int64_t W) {
    mean_deviation_scan(x, ring, valid_ring, nobs, out, N, W, [&](int64_t i, double& m) {
        m = rsum[i] / static_cast<double>(nobs[i]);
        return true;
    });
}

// Mean absolute deviation from the median of the sorted row.
inline void mean_ad_median_sorted_output(const double* x, const double* ring, const uint8_t* valid_ring,
                                         const int64_t* nobs, const double* sorted, const int64_t* lens,
                                         double* out, int64_t N, int64_t W) {
    mean_deviation_scan(x, ring, valid_ring, nobs, out, N, W, [&](int64_t i, double& m) {
        const int64_t n = clamp_len(lens[i], W);
        m = n > 0 ? median_of(sorted + i * W, n) : 0.0;
        return n > 0;
    });
}

// The total S and lower-half sum L of the mean absolute deviation from the
// median, where one is no longer finite: S summed afresh from the slot's
// flagged ring cells (row order), L from the first n / 2 places of its
// sorted row of n values; a finite one keeps its running value.
[[gnu::cold, gnu::noinline]] inline void resum_total_and_lower(const double* ring, const uint8_t* valid_ring,
                                                               int64_t N, int64_t W, int64_t i, const double* a,
                                                               int64_t n, double& S, double& L) {
    resum_column(ring, valid_ring, N, W, i, &S, nullptr);
    if (tmn::bits_isfinite(L)) return;
    double l = 0.0;
    for (int64_t j = 0; j < n / 2; ++j) l += a[j];
    L = l;
}

// The deviation sum S - (L + L) of n >= 1 sorted values a, less the median
// for an odd count, over n.
inline double mad_from_sums(double S, double L, const double* a, int64_t n) {
    double d = S - (L + L);
    if (n % 2 == 1) d -= a[n / 2];
    if (d < 0.0 && d > -1e-9) d = 0.0;
    return d / static_cast<double>(n);
}

// The step of the mean absolute deviation from the median: the sorted row,
// the running total S and the lower-half total L (the first n / 2 sorted
// values) are kept by each eviction and insertion, and the deviation sum is
// S - (L + L), less the median for an odd count, without a pass over the
// window. Rounding residue in (-1e-9, 0) is taken as 0; a sum of -1e-9 or
// below is kept as it is (the output is then negative).
inline void mean_ad_median_full(const double* __restrict x, double* __restrict ring,
                                uint8_t* __restrict valid_ring, double* __restrict rsum, int64_t* __restrict nobs,
                                double* __restrict sorted, int64_t* __restrict lens, double* __restrict lower,
                                double* __restrict out, int64_t N, int64_t W, int64_t pos, int64_t count) {
    double* slot = ring + pos * N;
    uint8_t* flag = valid_ring + pos * N;
    const bool full = count == W;
    for (int64_t i = 0; i < N; ++i) {
        double* a = sorted + i * W;
        int64_t n = clamp_len(lens[i], W);
        double S = rsum[i], L = lower[i];
        if (full && flag[i] != 0) {
            const double old = slot[i];
            S -= old;
            nobs[i] = wrapping_add(nobs[i], -1);
            const int64_t k = first_not_less(a, n, old);
            if (k < n) {
                const int64_t h0 = n / 2, h1 = (n - 1) / 2;
                if (k < h0) L -= old;
                shift(a, k + 1, k, n - k - 1);
                --n;
                if (h1 < h0 && k >= h0)
                    L -= a[h1];  // the last of the old lower half leaves it
                else if (h1 == h0 && k < h1 && h1 > 0)
                    L += a[h1 - 1];  // the old median joins the lower half
            }
        }
        const double v = x[i];
        if (missing(v)) {
            slot[i] = 0.0;
            flag[i] = 0;
            out[i] = kNaN;
        } else {
            slot[i] = v;
            flag[i] = 1;
            S += v;
            nobs[i] = wrapping_add(nobs[i], 1);
            if (n >= W) n = W - 1;  // a full row here only comes from a corrupt state
            const int64_t k = insert_sorted(a, n, v);
            const int64_t n1 = n + 1, h0 = n / 2, h1 = n1 / 2;
            if (h0 < h1)
                L = k <= h0 ? L + v : L + a[h0];
            else if (k < h1)
                L = (v + L) - a[h1];
            n = n1;
            out[i] = mad_from_sums(S, L, a, n1);
        }
        lens[i] = n;
        rsum[i] = S;
        lower[i] = L;
    }
    if (!any_nonfinite(rsum, N) && !any_nonfinite(lower, N)) return;
    for (int64_t i = 0; i < N; ++i) {
        if (tmn::bits_isfinite(rsum[i]) && tmn::bits_isfinite(lower[i])) continue;
        const double* a = sorted + i * W;
        const int64_t n = lens[i];
        resum_total_and_lower(ring, valid_ring, N, W, i, a, n, rsum[i], lower[i]);
        if (!missing(x[i])) out[i] = mad_from_sums(rsum[i], lower[i], a, n);
    }
}

// The r-th smallest (from 0) of the n deviations |s[j] - m| of an ascending
// row, read off the row without forming them: the values below m give one
// ascending run (m - s[b - 1], m - s[b - 2], ...), the others a second
// (s[b] - m, s[b + 1] - m, ...), and the selection halves the rank across
// the two runs. Each deviation is one subtraction, larger minus smaller, so
// the result is exactly one of them.
// `b` is the number of values below m (their lower-bound place).
inline double kth_deviation(const double* s, int64_t n, double m, int64_t b, int64_t r) {
    const int64_t nr = n - b;
    auto A = [&](int64_t t) { return m - s[b - 1 - t]; };
    auto B = [&](int64_t t) { return s[b + t] - m; };
    if (b == 0) return B(r);
    int64_t a = 0, c = 0;
    for (;;) {
        if (c >= nr) return A(a + r);
        if (r == 0) return A(a) <= B(c) ? A(a) : B(c);
        const int64_t half = (r + 1) / 2;
        const int64_t ta = std::min(half, b - a), tc = std::min(half, nr - c);
        if (B(c + tc - 1) < A(a + ta - 1)) {
            c += tc;
            r -= tc;
        } else {
            a += ta;
            r -= ta;
            if (a >= b) return B(c + r);
        }
    }
}

// Median of the deviations of n >= 1 ascending values from m (for an even
// n both middle ranks from one split).
inline double median_deviation(const double* s, int64_t n, double m) {
    const int64_t h = n / 2, b = first_not_less(s, n, m);
    if (n % 2 == 1) return kth_deviation(s, n, m, b, h);
    return (kth_deviation(s, n, m, b, h - 1) + kth_deviation(s, n, m, b, h)) * 0.5;
}

// Median absolute deviation from the mean of the running sum.
inline void median_ad_mean_sorted_output(const double* __restrict x, const double* __restrict rsum,
                                         const int64_t* __restrict nobs, const double* __restrict sorted,
                                         const int64_t* __restrict lens, double* __restrict out, int64_t N,
                                         int64_t W) {
    for (int64_t i = 0; i < N; ++i) {
        const int64_t n = clamp_len(lens[i], W);
        if (nobs[i] < 1 || missing(x[i]) || n < 1) {
            out[i] = kNaN;
            continue;
        }
        out[i] = median_deviation(sorted + i * W, n, rsum[i] / static_cast<double>(nobs[i]));
    }
}

// The instrument-major window of the median absolute deviation from the
// median: row i of ring_t / valid_t is slot i's ring (W cells), row i of
// `sorted` its valid values ascending. Evict, then insert, then the MAD
// read off the sorted row.
inline void median_ad_median_sorted_full(const double* __restrict x, double* __restrict ring_t,
                                         uint8_t* __restrict valid_t, int64_t* __restrict nobs,
                                         double* __restrict sorted, int64_t* __restrict lens,
                                         double* __restrict out, int64_t N, int64_t W, int64_t pos,
                                         int64_t count) {
    const bool full = count == W;
    for (int64_t i = 0; i < N; ++i) {
        double* cell = ring_t + i * W + pos;
        uint8_t* flag = valid_t + i * W + pos;
        double* s = sorted + i * W;
        const bool evict = full && *flag != 0;
        if (evict) nobs[i] = wrapping_add(nobs[i], -1);
        const double v = x[i];
        const bool ok = !missing(v);
        const int64_t n = sorted_replace(s, clamp_len(lens[i], W), W, evict, *cell, ok, v);
        lens[i] = n;
        if (!ok) {
            *cell = 0.0;
            *flag = 0;
            out[i] = kNaN;
            continue;
        }
        *cell = v;
        *flag = 1;
        nobs[i] = wrapping_add(nobs[i], 1);
        out[i] = median_deviation(s, n, median_of(s, n));
    }
}

// Insertion sort of a[0, n): each value moves down past the values strictly
// greater than it, so equal values keep their order.
inline void insertion_sort(double* a, int64_t n) {
    for (int64_t j = 1; j < n; ++j) {
        const double u = a[j];
        int64_t k = j;
        while (k > 0 && a[k - 1] > u) {
            a[k] = a[k - 1];
            --k;
        }
        a[k] = u;
    }
}

// The same statistic without sorted rows: the ring pass, then per slot the
// valid cells sorted into scratch1 and their deviations into scratch2
// (each at least W entries).
inline void median_ad_median_full(const double* __restrict x, double* __restrict ring_t,
                                  uint8_t* __restrict valid_t, int64_t* __restrict nobs, double* __restrict scratch1,
                                  double* __restrict scratch2, double* __restrict out, int64_t N, int64_t W,
                                  int64_t pos, int64_t count) {
    const bool full = count == W;
    for (int64_t i = 0; i < N; ++i) {
        double* cell = ring_t + i * W + pos;
        uint8_t* flag = valid_t + i * W + pos;
        if (full && *flag != 0) nobs[i] = wrapping_add(nobs[i], -1);
        const double v = x[i];
        if (missing(v)) {
            *cell = 0.0;
            *flag = 0;
        } else {
            *cell = v;
            *flag = 1;
            nobs[i] = wrapping_add(nobs[i], 1);
        }
    }
    for (int64_t i = 0; i < N; ++i) {
        if (nobs[i] <= 0 || missing(x[i])) {
            out[i] = kNaN;
            continue;
        }
        const double* row = ring_t + i * W;
        const uint8_t* f = valid_t + i * W;
        int64_t n = 0;
        for (int64_t j = 0; j < W; ++j)
            if (f[j] != 0) scratch1[n++] = row[j];
        if (n < 1) {  // counts that disagree with the flags: only a corrupt state
            out[i] = kNaN;
            continue;
        }
        insertion_sort(scratch1, n);
        const double m = median_of(scratch1, n);
        int64_t k = 0;
        for (int64_t j = 0; j < W; ++j)
            if (f[j] != 0) scratch2[k++] = std::fabs(row[j] - m);
        insertion_sort(scratch2, n);
        out[i] = median_of(scratch2, n);
    }
}

inline double abs_ratio(bool ok, double a, double sum_abs, int64_t m) {
    const double mean = sum_abs / static_cast<double>(m);
    const double r = a / mean;
    return (!ok || m < 1 || mean == 0.0 || !tmn::bits_isfinite(r)) ? kNaN : r;
}

// |x| over the mean of |x| in the window, from a second ring of absolute
// values and its running sum: constant work per slot whatever W.
inline void abs_div_mean_ratio(const double* __restrict x, double* __restrict ring, double* __restrict abs_ring,
                               uint8_t* __restrict valid_ring, double* __restrict rsum,
                               double* __restrict rsum_abs, int64_t* __restrict nobs, double* __restrict out,
                               int64_t N, int64_t W, int64_t pos, int64_t count) {
    double* __restrict slot = ring + pos * N;
    double* __restrict aslot = abs_ring + pos * N;
    uint8_t* __restrict flag = valid_ring + pos * N;
    const bool full = count == W;
    uint64_t probe = 0;  // the |x| sum's finiteness, gathered in the same pass
    for (int64_t i = 0; i < N; ++i) {
        const bool retire = full && flag[i] != 0;
        const double rs = retire ? rsum[i] - slot[i] : rsum[i];
        const double ra = retire ? rsum_abs[i] - aslot[i] : rsum_abs[i];
        const int64_t n = wrapping_add(nobs[i], retire ? -1 : 0);
        const double v = x[i];
        const bool ok = !missing(v);
        const double a = std::fabs(v);
        slot[i] = ok ? v : 0.0;
        aslot[i] = ok ? a : 0.0;
        flag[i] = ok ? 1 : 0;
        rsum[i] = ok ? rs + v : rs;
        const double sa = ok ? ra + a : ra;
        rsum_abs[i] = sa;
        probe |= nonfinite_bit(sa);
        const int64_t m = wrapping_add(n, ok ? 1 : 0);
        nobs[i] = m;
        out[i] = abs_ratio(ok, a, sa, m);
    }
    if ((probe >> 63) == 0) return;  // the plain sum is carried, never read
    for (int64_t i = 0; i < N; ++i) {
        if (tmn::bits_isfinite(rsum_abs[i])) continue;
        resum_column(abs_ring, valid_ring, N, W, i, rsum_abs + i, nullptr);
        out[i] = abs_ratio(flag[i] != 0, std::fabs(x[i]), rsum_abs[i], nobs[i]);
    }
}

// ------------------------------------------------------------ window statistics

// The minimum (0), maximum (1) or median (any other code) of each slot's
// sorted row; NaN for an empty row.
inline void stat_sorted_output(const double* __restrict sorted, const int64_t* __restrict lens,
                               double* __restrict out, int64_t N, int64_t W, int32_t code) {
    for (int64_t i = 0; i < N; ++i) {
        const int64_t n = clamp_len(lens[i], W);
        out[i] = n < 1 ? kNaN : statistic(sorted + i * W, n, code);
    }
}

// The fused steps of the ratio and range rotations: per slot the sorted
// step, then `value(s, n, i)` from the slot's sorted row s of n >= 1 values
// (after the step) for a current value that is present; NaN otherwise.
// `ReadsSum`: whether `value` reads the running sum (kept finite then).
template <bool ReadsSum, typename Value>
inline void sorted_full(const double* __restrict x, double* __restrict ring, uint8_t* __restrict valid_ring,
                        double* __restrict rsum, double* __restrict rsumsq, int64_t* __restrict nobs,
                        double* __restrict sorted, int64_t* __restrict lens, double* __restrict out, int64_t N,
                        int64_t W, int64_t pos, int64_t count, Value value) {
    double* slot = ring + pos * N;
    uint8_t* flag = valid_ring + pos * N;
    const bool full = count == W;
    for (int64_t i = 0; i < N; ++i) {
        double* s = sorted + i * W;
        sorted_slot<true>(x[i], slot + i, flag + i, rsum + i, rsumsq + i, nobs + i, s, lens + i, W, full);
        const int64_t n = lens[i];
        out[i] = (missing(x[i]) || n < 1) ? kNaN : value(s, n, i);
    }
    if (!ReadsSum || !any_nonfinite(rsum, N)) return;
    for (int64_t i = 0; i < N; ++i) {
        if (tmn::bits_isfinite(rsum[i])) continue;
        resum_column(ring, valid_ring, N, W, i, rsum + i, nullptr);
        const int64_t n = lens[i];
        out[i] = (missing(x[i]) || n < 1) ? kNaN : value(sorted + i * W, n, i);
    }
}

// The current value over the window's minimum (0), maximum (1) or median
// (other codes). The denominator is not tested: a zero statistic gives an
// infinity or NaN, which the call contract blanks.
inline void ratio_sorted_full(const double* x, double* ring, uint8_t* valid_ring, double* rsum, double* rsumsq,
                              int64_t* nobs, double* sorted, int64_t* lens, double* out, int64_t N, int64_t W,
                              int64_t pos, int64_t count, int32_t code) {
    sorted_full<false>(x, ring, valid_ring, rsum, rsumsq, nobs, sorted, lens, out, N, W, pos, count,
                       [&](const double* s, int64_t n, int64_t i) { return x[i] / statistic(s, n, code); });
}

// A difference of the window's statistics, by range code in the order the
// range kinds are listed (mean from the running sum and the valid count
// after the step).
inline double range_value(int32_t code, double mn, double mx, double med, double mean, double v) {
    switch (code) {
        case 0: return mx - mn;
        case 1: return mean - mx;
        case 2: return mean - mn;
        case 3: return mn - med;
        case 4: return med - mx;
        case 5: return med - mean;
        case 6: return (mn + mx) - v * 0.5;
        default: return kNaN;
    }
}

inline void range_sorted_full(const double* x, double* ring, uint8_t* valid_ring, double* rsum, double* rsumsq,
                              int64_t* nobs, double* sorted, int64_t* lens, double* out, int64_t N, int64_t W,
                              int64_t pos, int64_t count, int32_t code) {
    sorted_full<true>(x, ring, valid_ring, rsum, rsumsq, nobs, sorted, lens, out, N, W, pos, count,
                [&](const double* s, int64_t n, int64_t i) {
                    const double mean = rsum[i] / static_cast<double>(nobs[i]);
                    return range_value(code, s[0], s[n - 1], median_of(s, n), mean, x[i]);
                });
}

// mean - (max - min) * 0.5, the maximum at place nobs - 1 of the row (its
// last value; never past the row's values).
inline void mean_delta_max_min_range(const double* x, double* ring, uint8_t* valid_ring, double* rsum,
                                     double* rsumsq, int64_t* nobs, double* sorted, int64_t* lens, double* out,
                                     int64_t N, int64_t W, int64_t pos, int64_t count) {
    sorted_full<true>(x, ring, valid_ring, rsum, rsumsq, nobs, sorted, lens, out, N, W, pos, count,
                [&](const double* s, int64_t n, int64_t i) {
                    const int64_t c = nobs[i];
                    const int64_t top = std::min(c, n);
                    return top < 1 ? kNaN : rsum[i] / static_cast<double>(c) - (s[top - 1] - s[0]) * 0.5;
                });
}

// The statistics the ratio rotations read from the running sums.
enum class Running { Mean, Sum, Std };

// The ring step (no sorted rows), then the current value over the window's
// mean, sum or sample deviation: what the general path's statistic and
// quotient give, with the same operations in the same order.
template <Running S>
inline void running_ratio_full(const double* __restrict x, double* __restrict ring, uint8_t* __restrict valid_ring,
                               double* __restrict rsum, double* __restrict rsumsq, int64_t* __restrict nobs,
                               double* __restrict out, int64_t N, int64_t W, int64_t pos, int64_t count) {
    ring_step<true, S == Running::Std>(x, ring, valid_ring, rsum, rsumsq, nobs, N, W, pos, count);
    constexpr int64_t need = S == Running::Std ? 2 : 1;
    for (int64_t i = 0; i < N; ++i) {
        const int64_t n = nobs[i];
        const double safe = static_cast<double>(n > 0 ? n : 1);
        double denom;
        if constexpr (S == Running::Mean) {
            denom = rsum[i] / safe;
        } else if constexpr (S == Running::Sum) {
            denom = rsum[i];
        } else {
            const double mean = rsum[i] / safe;
            const double nf = static_cast<double>(n);
            const double d = static_cast<double>(n > 1 ? n - 1 : 1);
            double var = (rsumsq[i] - (nf * mean) * mean) / d;
            var = var < 0.0 ? 0.0 : var;  // a NaN stays NaN
            denom = std::sqrt(var);
        }
        const double q = x[i] / denom;
        out[i] = (missing(x[i]) || n < need) ? kNaN : q;
    }
}

// ------------------------------------------------------------ change tracking

// Per slot: the cold-start counter advances (up to W) whatever the input; a
// missing value changes nothing else (freeze); the first valid value seeds
// the last level; a valid value that differs from it is a change, recorded
// with the level before it and the step.
inline void change_tracking_update(const double* __restrict x, int64_t* __restrict seen, double* __restrict prev,
                                   double* __restrict last_value, int64_t* __restrict last_step,
                                   int64_t* __restrict since, int64_t N, int64_t W, int64_t now) {
    for (int64_t i = 0; i < N; ++i) {
        if (seen[i] < W) seen[i] += 1;
        const double v = x[i];
        if (missing(v)) continue;
        if (missing(prev[i])) {
            prev[i] = v;
            since[i] = static_cast<int64_t>(static_cast<uint64_t>(since[i]) + 1);
        } else if (v != prev[i]) {
            last_value[i] = prev[i];
            last_step[i] = now;
            since[i] = 0;
            prev[i] = v;
        } else {
            since[i] = static_cast<int64_t>(static_cast<uint64_t>(since[i]) + 1);
            prev[i] = v;
        }
    }
}

enum class Change { PrevValue, TimestepsFrom, PrevDelta };

// Whether a slot's last change is visible at step `now`: a change has
// happened and it is fewer than W steps old.
inline bool change_visible(int64_t last_step, int64_t now, int64_t W) {
    if (last_step < 0) return false;
    int64_t age;
    if (__builtin_sub_overflow(now, last_step, &age)) return false;
    return age < W;
}

template <Change K>
inline void change_output(const double* __restrict x, const double* __restrict last_value,
                          const int64_t* __restrict last_step, const int64_t* __restrict since,
                          double* __restrict out, int64_t N, int64_t W, int64_t now) {
    for (int64_t i = 0; i < N; ++i) {
        if (missing(x[i]) || !change_visible(last_step[i], now, W)) {
            out[i] = kNaN;
            continue;
        }
        if constexpr (K == Change::PrevValue)
            out[i] = last_value[i];
        else if constexpr (K == Change::TimestepsFrom)
            out[i] = static_cast<double>(since[i]);
        else
            out[i] = missing(last_value[i]) ? kNaN : x[i] - last_value[i];
    }
}

// ------------------------------------------------------------ sorted rows from rings

// Rows of `sorted` (N by W) rebuilt from an instrument-major ring (row i =
// slot i's W cells): the flagged values ascending, the rest of the row 0.0.
inline void rebuild_sorted_rows(const double* ring_t, const uint8_t* valid_t, double* sorted, int64_t* lens,
                                int64_t N, int64_t W) {
    for (int64_t i = 0; i < N; ++i) {
        double* s = sorted + i * W;
        std::fill(s, s + W, 0.0);
        int64_t m = 0;
        for (int64_t j = 0; j < W; ++j)
            if (valid_t[i * W + j] != 0) s[m++] = ring_t[i * W + j];
        std::sort(s, s + m, tmn::delta::ascending);
        lens[i] = m;
    }
}

// ------------------------------------------------------------ saved-state checks

// What is wrong with a restored window, or key == nullptr when nothing is.
struct Fault {
    const char* key = nullptr;
    const char* problem = "";
    int64_t instrument = -1;
};

// A ring of W positions by N slots, addressed cell(j, i) = ring[j * rs + i * is]
// (position-major: rs = N, is = 1; instrument-major: rs = 1, is = W).
struct RingLayout {
    const double* ring;
    const uint8_t* valid;
    int64_t rs, is;
    double at(int64_t j, int64_t i) const { return ring[j * rs + i * is]; }
    uint8_t flag(int64_t j, int64_t i) const { return valid[j * rs + i * is]; }
};

// Flags are 0 or 1; a flagged cell holds a value (not NaN), an unflagged one
// 0.0; while the window fills (count < W) only positions 0 .. count - 1 are
// written; nobs (when given) counts the flags.
inline Fault ring_fault(const RingLayout& r, const int64_t* nobs, int64_t N, int64_t W, int64_t count,
                        const char* ring_key, const char* valid_key) {
    for (int64_t i = 0; i < N; ++i) {
        int64_t flags = 0;
        for (int64_t j = 0; j < W; ++j) {
            const uint8_t f = r.flag(j, i);
            if (f > 1) return {valid_key, "holds a flag other than 0 or 1", i};
            if (f == 0) {
                if (r.at(j, i) != 0.0) return {ring_key, "holds a value where no flag is set", i};
                continue;
            }
            if (missing(r.at(j, i))) return {ring_key, "holds NaN where a flag is set", i};
            if (j >= count) return {valid_key, "flags a ring position past the fill level", i};
            ++flags;
        }
        if (nobs && nobs[i] != flags) return {"nobs", "does not count the flags of the ring", i};
    }
    return {};
}

// The first slot whose sorted row does not hold exactly its flagged ring
// values ascending (with sorted_lens their number), or -1. `scratch`: W
// entries.
inline int64_t sorted_rows_mismatch(const RingLayout& r, const double* sorted, const int64_t* lens, int64_t N,
                                    int64_t W, double* scratch) {
    for (int64_t i = 0; i < N; ++i) {
        int64_t m = 0;
        for (int64_t j = 0; j < W; ++j)
            if (r.flag(j, i) != 0) scratch[m++] = r.at(j, i);
        std::sort(scratch, scratch + m, tmn::delta::ascending);
        if (lens[i] != m) return i;
        const double* s = sorted + i * W;
        for (int64_t k = 0; k < m; ++k)
            if (!(s[k] == scratch[k])) return i;
    }
    return -1;
}

// A ring of absolute values that mirrors `ring`: |value| where flagged, 0.0 elsewhere.
inline int64_t abs_ring_mismatch(const double* ring, const double* abs_ring, const uint8_t* valid, int64_t N,
                                 int64_t W) {
    for (int64_t j = 0; j < W; ++j)
        for (int64_t i = 0; i < N; ++i) {
            const int64_t c = j * N + i;
            const double want = valid[c] != 0 ? std::fabs(ring[c]) : 0.0;
            if (!(abs_ring[c] == want)) return i;
        }
    return -1;
}

// Change records: the cold-start counter within [0, W]; a change step
// within [-1, now]; counts within [0, now] (each counts valid inputs, one a
// step, so the step that adds one more never wraps); a recorded change has
// valid levels before and after it.
inline Fault change_fault(const int64_t* seen, const double* prev, const double* last_value,
                          const int64_t* last_step, const int64_t* since, int64_t N, int64_t W, int64_t now) {
    for (int64_t i = 0; i < N; ++i) {
        if (seen[i] < 0 || seen[i] > W) return {"per_inst_count", "lies outside [0, window]", i};
        if (last_step[i] < -1 || last_step[i] > now)
            return {"last_change_timestep", "lies outside [-1, current_timestep]", i};
        if (since[i] < 0) return {"steps_since_change", "is negative", i};
        if (since[i] > now) return {"steps_since_change", "exceeds current_timestep", i};
        if (last_step[i] >= 0 && (missing(prev[i]) || missing(last_value[i])))
            return {"last_change_value", "is missing for a recorded change", i};
    }
    return {};
}

}  // namespace tmn::span

TMN_KERNELS_END
