// Per-step kernels of the rolling order statistics: the median, a quantile
// (linear interpolation or nearest rank) and the time-series rank of each
// instrument's current value among the valid values of its last W rows.
// The windows are the delta family's sorted windows (ring, flags, counts and
// one ascending row per instrument), stepped by delta::sorted_window_step;
// the quantiles are the cross-sectional percentile rules read off the
// sorted row, so no order statistic is computed twice.
//
// Plain C++ (no Python). The binding checks every array against N and W and
// the fraction q against [0, 1] before a kernel runs.
#pragma once

#include <cstdint>

#include "kernels/delta_kernels.hpp"
#include "kernels/latitudinal_kernels.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::wquant {

constexpr double kNaN = delta::kNaN;

enum class WindowStat : int32_t { Median = 0, QuantileLinear = 1, QuantileNearest = 2, Rank = 3 };

// The value of v among the n >= 1 ascending values of its window (v among
// them): the number of values strictly below v over n - 1, so equal values
// share the lowest rank; NaN while the window holds v alone.
inline double time_series_rank(const double* s, int64_t n, double v) {
    if (n <= 1) return kNaN;
    return static_cast<double>(delta::first_not_less(s, n, v)) / static_cast<double>(n - 1);
}

// One step over N instruments; `q` is read by the two quantiles only.
inline void quantile_step(const double* x, double* ring, uint8_t* valid_ring, int64_t* nobs, double* sorted,
                          int64_t* lens, double* out, int64_t N, int64_t W, int64_t pos, int64_t count,
                          WindowStat stat, double q) {
    auto step = [&](auto statistic) {
        delta::sorted_window_step(x, ring, valid_ring, nobs, sorted, lens, out, N, W, pos, count, statistic);
    };
    switch (stat) {
        case WindowStat::Median:
            step([](const double* s, int64_t n, double) { return delta::statistic(s, n, 2); });
            break;
        case WindowStat::QuantileLinear:
            step([q](const double* s, int64_t n, double) {
                lat::SortedRun run{s};
                return lat::percentile_linear(run, n, q);
            });
            break;
        case WindowStat::QuantileNearest:
            step([q](const double* s, int64_t n, double) { return s[lat::nearest_index(q, n)]; });
            break;
        case WindowStat::Rank:
            step([](const double* s, int64_t n, double v) { return time_series_rank(s, n, v); });
            break;
    }
}

}  // namespace tmn::wquant

TMN_KERNELS_END
