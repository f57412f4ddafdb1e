// Per-step kernels of the delta rotations: the current value against the
// value `window` rows earlier (lookback changes), and the current value less
// a statistic of the instrument's valid window values (mean from a running
// sum, median / minimum / maximum from a sorted copy of the window or from a
// scan of the ring).
//
// Plain C++ (no Python). The bindings check every array against N and W; the
// sorted lengths come from state and are kept within the row before use.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kernels/accumulator_kernels.hpp"
#include "kernels/count_below.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::delta {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------ lookback changes

enum class Change { PctChange, Difference, LogReturn, Log1pAbsDiff, SignedLog1pDiff };

template <Change K>
inline double change(double x, double o) {
    if (std::isnan(x) || std::isnan(o)) return kNaN;
    if constexpr (K == Change::PctChange) {
        return o == 0.0 ? kNaN : (x - o) / o;
    } else if constexpr (K == Change::Difference) {
        return x - o;
    } else if constexpr (K == Change::LogReturn) {
        if (o == 0.0) return kNaN;
        const double r = x / o;
        // A ratio below zero keeps its sign instead of becoming NaN. One log
        // of the magnitude and selects: the sign is no branch to mispredict.
        const double l = std::log(std::fabs(r));
        return r > 0.0 ? l : (r < 0.0 ? -l : kNaN);
    } else if constexpr (K == Change::Log1pAbsDiff) {
        return std::log1p(std::fabs(x - o));
    } else {
        const double d = x - o;
        const double l = std::log1p(std::fabs(d));
        return d > 0.0 ? l : (d < 0.0 ? -l : (d == 0.0 ? 0.0 : kNaN));
    }
}

template <Change K>
inline void lookback(const double* x, const double* old, double* out, int64_t N) {
    for (int64_t i = 0; i < N; ++i) out[i] = change<K>(x[i], old[i]);
}

// One step on the ring row of this step: the row holds the input of W steps
// earlier, which is compared (once the ring is warm) and then replaced.
template <Change K>
inline void lookback_step(const double* x, double* row, double* out, int64_t N, bool ready) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        const double o = row[i];
        row[i] = v;
        out[i] = ready ? change<K>(v, o) : kNaN;
    }
}

// ------------------------------------------------------------ mean delta

// Sum of an instrument's valid ring values, in ring row order.
inline double ring_sum(const double* ring, const uint8_t* valid, int64_t i, int64_t N, int64_t W) {
    double s = 0.0;
    for (int64_t r = 0; r < W; ++r)
        if (valid[r * N + i] != 0) s += ring[r * N + i];
    return s;
}

// One step of the running-sum window: the rolling mean's step (retire the
// value written W steps ago, admit the new one, mean = sum / count), then
// out = x - mean. A running sum that has become infinite or NaN (two values
// whose sum overflows, or an infinity fed to the kernel directly) would stay
// so after those values left; such an instrument's sum is rebuilt from its
// ring instead (rare, O(W)).
inline void mean_delta_step(const double* __restrict x, double* __restrict ring,
                            uint8_t* __restrict valid_ring, double* __restrict rsum,
                            int64_t* __restrict nobs, double* __restrict out, int64_t N, int64_t W,
                            int64_t pos, int64_t count) {
    if (N <= 0) return;
    acc::sum_step<acc::Stat::Mean>(x, ring, valid_ring, rsum, nobs, out, N, W, pos, count, 1.0);
    bool broken = false;
    for (int64_t i = 0; i < N; ++i) {
        out[i] = x[i] - out[i];
        broken |= !std::isnan(x[i]) && !std::isfinite(rsum[i]);
    }
    if (!broken) return;
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        if (std::isnan(v) || std::isfinite(rsum[i])) continue;
        rsum[i] = ring_sum(ring, valid_ring, i, N, W);
        out[i] = v - rsum[i] / static_cast<double>(nobs[i]);
    }
}

// ------------------------------------------------------------ sorted deltas

enum class Stat : int32_t { Min = 0, Max = 1, Median = 2 };

// The statistic of n >= 1 ascending values.
inline double statistic(const double* s, int64_t n, int32_t code) {
    if (code == 0) return s[0];
    if (code == 1) return s[n - 1];
    return (n % 2 == 1) ? s[n / 2] : (s[n / 2] + s[n / 2 - 1]) * 0.5;
}

// First position of s[0, len) whose value is not less than v, for an
// ascending row. Short rows count the values below v (no branch on the
// data); longer ones halve without branches. On an ascending row both give
// the binary search's position.
inline int64_t first_not_less(const double* s, int64_t len, double v) {
    if (len <= 64) return count_below(s, len, v);
    const double* base = s;
    int64_t n = len;
    while (n > 1) {
        const int64_t half = n / 2;
        base = base[half - 1] < v ? base + half : base;
        n -= half;
    }
    return (base - s) + (*base < v ? 1 : 0);
}

// Moves s[from, from + n) to s[to, to + n) (overlapping, either direction);
// the windows are short, so an inline loop beats a library call.
inline void shift(double* s, int64_t from, int64_t to, int64_t n) {
    if (to < from)
        for (int64_t k = 0; k < n; ++k) s[to + k] = s[from + k];
    else
        for (int64_t k = n - 1; k >= 0; --k) s[to + k] = s[from + k];
}

// An ascending row s[0, len) of a window of W without its entry at `gone`
// (none when gone == len); returns the new length.
inline int64_t remove_sorted(double* s, int64_t len, int64_t gone) {
    if (gone >= len) return len;
    shift(s, gone + 1, gone, len - gone - 1);
    return len - 1;
}

// An ascending row s[0, len) of a window of W with its entry at `gone`
// (none when gone == len) replaced by v, placed at the first position not
// less than it among the others (before equal values): one block move of
// the entries between the two positions, the same row as the removal and
// the insertion one after the other. Returns the new length.
inline int64_t replace_sorted(double* s, int64_t len, int64_t W, int64_t gone, double v) {
    if (gone < len) {
        // Position of v once s[gone] is out: one fewer when s[gone] < v.
        // On an ascending row it lies in [0, len - 1]; a row edited out of
        // order can make the halving search answer len, which would move
        // and write the entry after the row.
        int64_t at = first_not_less(s, len, v) - (s[gone] < v ? 1 : 0);
        at = at < 0 ? 0 : (at > len - 1 ? len - 1 : at);
        if (at >= gone)
            shift(s, gone + 1, gone, at - gone);
        else
            shift(s, at, at + 1, gone - at);
        s[at] = v;
        return len;
    }
    if (len >= W) len = W - 1;  // only a corrupt row is full here
    const int64_t at = first_not_less(s, len, v);
    shift(s, at, at + 1, len - at);
    s[at] = v;
    return len + 1;
}

// One step of the sorted windows: row i of `sorted` (N rows of W) holds
// instrument i's valid window values ascending in its first lens[i] entries.
// A step removes the value written W steps ago (at the first position not
// less than it) and then inserts the new one (at the first position not less
// than it in what remains), by replace_sorted. A missing value enters
// nothing and gives NaN; a present one gives out_of(s, len, v), the row
// including v. Every family that keeps sorted windows steps them here.
template <class Out>
inline void sorted_window_step(const double* __restrict x, double* __restrict ring,
                               uint8_t* __restrict valid_ring, int64_t* __restrict nobs,
                               double* __restrict sorted, int64_t* __restrict lens,
                               double* __restrict out, int64_t N, int64_t W, int64_t pos,
                               int64_t count, Out out_of) {
    double* __restrict slot = ring + pos * N;
    uint8_t* __restrict flag = valid_ring + pos * N;
    const bool full = count == W;
    for (int64_t i = 0; i < N; ++i) {
        double* s = sorted + i * W;
        int64_t len = lens[i] < 0 ? 0 : (lens[i] > W ? W : lens[i]);
        const double v = x[i];
        int64_t gone = len;  // position removed, len when none
        double old = 0.0;
        if (full && flag[i] != 0) {
            nobs[i] = wrapping_add(nobs[i], -1);
            old = slot[i];
            gone = first_not_less(s, len, old);
        }
        if (std::isnan(v)) {
            flag[i] = 0;
            lens[i] = remove_sorted(s, len, gone);
            out[i] = kNaN;
            continue;
        }
        slot[i] = v;
        flag[i] = 1;
        nobs[i] = wrapping_add(nobs[i], 1);
        len = replace_sorted(s, len, W, gone, v);
        lens[i] = len;
        out[i] = out_of(static_cast<const double*>(s), len, v);
    }
}

// The delta operators' step: v less the statistic of its window.
inline void sorted_delta_step(const double* __restrict x, double* __restrict ring,
                              uint8_t* __restrict valid_ring, int64_t* __restrict nobs,
                              double* __restrict sorted, int64_t* __restrict lens,
                              double* __restrict out, int64_t N, int64_t W, int64_t pos,
                              int64_t count, int32_t code) {
    sorted_window_step(x, ring, valid_ring, nobs, sorted, lens, out, N, W, pos, count,
                       [code](const double* s, int64_t n, double v) { return v - statistic(s, n, code); });
}

// Ascending with NaN last: a strict weak order even for a ring that holds
// NaN where it should not, so sorting it stays well defined.
inline bool ascending(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Instrument i's valid ring values, ascending, into `out` (W entries);
// returns their number.
inline int64_t sorted_column(const double* ring, const uint8_t* valid, int64_t i, int64_t N,
                             int64_t W, double* out) {
    int64_t m = 0;
    for (int64_t r = 0; r < W; ++r)
        if (valid[r * N + i] != 0) out[m++] = ring[r * N + i];
    std::sort(out, out + m, ascending);
    return m;
}

// The sorted windows rebuilt from the ring: rows of `sorted` (N by W) and
// `lens`, unused entries 0.0.
inline void rebuild_sorted(const double* ring, const uint8_t* valid, double* sorted, int64_t* lens,
                           int64_t N, int64_t W) {
    for (int64_t i = 0; i < N; ++i) {
        double* s = sorted + i * W;
        std::fill(s, s + W, 0.0);
        lens[i] = sorted_column(ring, valid, i, N, W, s);
    }
}

// The first instrument whose sorted window does not hold exactly its valid
// ring values, or -1. `scratch` holds W values.
inline int64_t sorted_mismatch(const double* ring, const uint8_t* valid, const double* sorted,
                               const int64_t* lens, int64_t N, int64_t W, double* scratch) {
    for (int64_t i = 0; i < N; ++i) {
        const int64_t m = sorted_column(ring, valid, i, N, W, scratch);
        if (lens[i] != m) return i;
        const double* s = sorted + i * W;
        for (int64_t k = 0; k < m; ++k)
            if (!(s[k] == scratch[k])) return i;
    }
    return -1;
}

// ------------------------------------------------------------ direct scans

// The same window statistics found by scanning the instrument's whole ring
// column at every step; `scratch` holds W values (the median sorts them).
inline void scan_delta_step(const double* __restrict x, double* __restrict ring,
                            uint8_t* __restrict valid_ring, int64_t* __restrict nobs,
                            double* __restrict out, int64_t N, int64_t W, int64_t pos,
                            int64_t count, Stat stat, double* __restrict scratch) {
    double* __restrict slot = ring + pos * N;
    uint8_t* __restrict flag = valid_ring + pos * N;
    const bool full = count == W;
    for (int64_t i = 0; i < N; ++i) {
        if (full && flag[i] != 0) nobs[i] = wrapping_add(nobs[i], -1);
        const double v = x[i];
        if (std::isnan(v)) {
            flag[i] = 0;
            out[i] = kNaN;
            continue;
        }
        slot[i] = v;
        flag[i] = 1;
        nobs[i] = wrapping_add(nobs[i], 1);
        if (nobs[i] <= 0) {
            out[i] = kNaN;
            continue;
        }
        int64_t m = 0;
        double best = 0.0;
        for (int64_t r = 0; r < W; ++r) {
            if (valid_ring[r * N + i] == 0) continue;
            const double u = ring[r * N + i];
            if (stat == Stat::Median) {
                // Insertion: move left past strictly greater values only.
                int64_t j = m++;
                while (j > 0 && scratch[j - 1] > u) {
                    scratch[j] = scratch[j - 1];
                    --j;
                }
                scratch[j] = u;
            } else {
                if (m == 0 || (stat == Stat::Min ? u < best : u > best)) best = u;
                ++m;
            }
        }
        if (m == 0) {
            out[i] = kNaN;
            continue;
        }
        out[i] = v - (stat == Stat::Median ? statistic(scratch, m, 2) : best);
    }
}

}  // namespace tmn::delta

TMN_KERNELS_END
