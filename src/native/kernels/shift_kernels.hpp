// Per-step kernels of the shift rotations: the lag over a ring of rows, the
// forward fill with a limit, and the rolling-window fills from the window's
// mean (running sum and count) or median (a scan of the ring).
//
// Plain C++ (no Python). A ring holds W slots of N entries one after another
// (slot p, instrument i at p * N + i); the bindings check every array against
// N and W before a kernel runs. The input row and the output may be the same
// vector: every entry is read before it is written.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::shift {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// out = the row stored W steps ago (NaN while fewer than W rows were seen);
// the current row takes its slot. Values pass bit for bit, NaN included.
inline void shift_step(const double* x, double* ring, double* out, int64_t N, int64_t W, int64_t pos,
                       int64_t count) {
    if (N <= 0) return;
    const bool warm = count < W;
    double* slot = ring + pos * N;
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        out[i] = warm ? kNaN : slot[i];
        slot[i] = v;
    }
}

// The last valid value of each instrument for at most W consecutive missing
// rows; before the first valid value and past the limit, NaN.
inline void ffill_step(const double* x, double* last_valid, uint8_t* has_valid, int64_t* gap_count,
                       double* out, int64_t N, int64_t W) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        if (!std::isnan(v)) {
            last_valid[i] = v;
            has_valid[i] = 1;
            gap_count[i] = 0;
            out[i] = v;
        } else if (has_valid[i] == 0) {
            out[i] = kNaN;
        } else if (gap_count[i] < W) {
            out[i] = last_valid[i];
            gap_count[i] += 1;
        } else {
            out[i] = kNaN;
        }
    }
}

// Sum of instrument i's valid ring values, in slot order.
inline double flagged_sum(const double* ring, const double* flags, int64_t i, int64_t N, int64_t W) {
    double s = 0.0;
    for (int64_t p = 0; p < W; ++p)
        if (flags[p * N + i] != 0.0) s += ring[p * N + i];
    return s;
}

// One step of the running-sum window: a full window first retires the slot
// it overwrites, then the current value is admitted (a missing one leaves
// 0.0 with flag 0.0). A present value is returned as it is; a missing one
// is filled with the mean of the window's valid values, NaN when it has
// none. A sum that has stopped being finite (two finite values whose sum
// overflows) would stay so after those values left: such an instrument's sum
// is rebuilt from its ring instead (rare, O(W)).
inline void fill_mean_step(const double* x, double* ring, double* flags, double* running_sum,
                           double* valid_count, double* out, int64_t N, int64_t W, int64_t pos,
                           int64_t count) {
    if (N <= 0) return;
    const bool full = count >= W;
    double* slot = ring + pos * N;
    double* flag = flags + pos * N;
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        if (full) {
            running_sum[i] -= slot[i] * flag[i];
            valid_count[i] -= flag[i];
        }
        if (!std::isnan(v)) {
            slot[i] = v;
            flag[i] = 1.0;
            running_sum[i] += v;
            valid_count[i] += 1.0;
        } else {
            slot[i] = 0.0;
            flag[i] = 0.0;
        }
        if (!std::isfinite(running_sum[i])) running_sum[i] = flagged_sum(ring, flags, i, N, W);
        out[i] = !std::isnan(v) ? v : (valid_count[i] > 0.0 ? running_sum[i] / valid_count[i] : kNaN);
    }
}

// Median of the values in a[0, n), n >= 1; `a` is reordered.
inline double median_of(double* a, int64_t n) {
    double* mid = a + n / 2;
    std::nth_element(a, mid, a + n);
    const double upper = *mid;
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(a, mid);
    return (upper + lower) * 0.5;
}

// The current row takes its slot bit for bit; a present value is returned as
// it is, a missing one is filled with the median of the instrument's valid
// ring values (the slots never written hold NaN), NaN when there is none.
// `scratch` holds at least W values.
inline void fill_median_step(const double* x, double* ring, double* out, int64_t N, int64_t W,
                             int64_t pos, double* scratch) {
    if (N <= 0) return;
    double* slot = ring + pos * N;
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        slot[i] = v;
        if (!std::isnan(v)) {
            out[i] = v;
            continue;
        }
        int64_t n = 0;
        for (int64_t p = 0; p < W; ++p) {
            const double r = ring[p * N + i];
            if (!std::isnan(r)) scratch[n++] = r;
        }
        out[i] = n > 0 ? median_of(scratch, n) : kNaN;
    }
}

}  // namespace tmn::shift

TMN_KERNELS_END
