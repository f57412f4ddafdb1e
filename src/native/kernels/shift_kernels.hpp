// Per-step kernels of the shift rotations: the lag over a ring of rows, the
// forward fill with a limit, and the two window fills, which keep a window
// (running sum and count, or the ring of inputs) as state and return their
// input.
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

// One step of the running-sum window: a full window first retires the slot
// it overwrites, then the current value is admitted (a missing one leaves
// 0.0 with flag 0.0). The window is state only: the output is the row's own
// input, NaN where it is missing, as the platform's operator gives it.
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
            out[i] = v;
        } else {
            slot[i] = 0.0;
            flag[i] = 0.0;
            out[i] = kNaN;
        }
    }
}

// The current row takes its slot bit for bit (NaN included); the output is
// the row's own input, a missing value as the standard quiet NaN. The ring
// is state only, as in the platform's operator.
inline void fill_median_step(const double* x, double* ring, double* out, int64_t N, int64_t pos) {
    if (N <= 0) return;
    double* slot = ring + pos * N;
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        slot[i] = v;
        out[i] = std::isnan(v) ? kNaN : v;
    }
}

}  // namespace tmn::shift

TMN_KERNELS_END
