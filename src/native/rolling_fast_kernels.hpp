// Whole-matrix kernels of the evaluator's shortcuts: universe blanking, the
// strict-window rolling mean / population deviation / z-score, and the
// cross-sectional rank of one matrix. Plain C++ (no Python), row-major
// arrays, sizes checked by the bindings.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace tmn::fastk {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// out = NaN where the universe value is 0.0 (either sign) or NaN, else data.
inline void roster_veil(const double* __restrict data, const double* __restrict universe,
                        double* __restrict out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const double u = universe[i];
        out[i] = (u == 0.0 || u != u) ? kNaN : data[i];
    }
}

enum class Rolling { Mean, Std, Zscore };

// Strict rolling statistics over columns [c0, c1) of a T x N matrix.
//
// A window sum is the difference of two long double prefix sums. Rather than
// store the (T + 1) x N prefix table, two accumulators per column replay the
// same sequential additions: `lead` has added rows 0..t, `lag` rows
// 0..t-window. Both are built by the identical chain of additions, so `lag`
// at row t is bit-for-bit the prefix sum `lead` held window rows earlier.
inline void rolling_columns(const double* __restrict x, double* __restrict out, int64_t T,
                            int64_t N, int64_t window, Rolling kind, int64_t c0, int64_t c1) {
    const int64_t W = c1 - c0;
    if (W <= 0) return;
    const bool squares = kind != Rolling::Mean;
    std::vector<long double> lead(W, 0.0L), lag(W, 0.0L), lead_sq, lag_sq;
    std::vector<int64_t> bad_lead(W, 0), bad_lag(W, 0);
    if (squares) {
        lead_sq.assign(W, 0.0L);
        lag_sq.assign(W, 0.0L);
    }
    const long double w = static_cast<long double>(window);
    for (int64_t t = 0; t < T; ++t) {
        const double* row = x + t * N + c0;
        double* orow = out + t * N + c0;
        for (int64_t j = 0; j < W; ++j) {
            const double v = row[j];
            const bool valid = !std::isnan(v);
            const long double s = valid ? static_cast<long double>(v) : 0.0L;
            lead[j] += s;
            bad_lead[j] += valid ? 0 : 1;
            if (squares) lead_sq[j] += s * s;
        }
        if (t >= window) {
            const double* old = x + (t - window) * N + c0;
            for (int64_t j = 0; j < W; ++j) {
                const double v = old[j];
                const bool valid = !std::isnan(v);
                const long double s = valid ? static_cast<long double>(v) : 0.0L;
                lag[j] += s;
                bad_lag[j] += valid ? 0 : 1;
                if (squares) lag_sq[j] += s * s;
            }
        }
        if (t + 1 < window) {
            for (int64_t j = 0; j < W; ++j) orow[j] = kNaN;
            continue;
        }
        for (int64_t j = 0; j < W; ++j) {
            const bool computable = !std::isnan(row[j]) && bad_lead[j] - bad_lag[j] == 0;
            if (!computable) {
                orow[j] = kNaN;
                continue;
            }
            const long double mean = (lead[j] - lag[j]) / w;
            if (kind == Rolling::Mean) {
                orow[j] = static_cast<double>(mean);
                continue;
            }
            long double var = (lead_sq[j] - lag_sq[j]) / w - mean * mean;
            if (var < 0.0L) var = 0.0L;  // a NaN stays NaN
            const long double sd = std::sqrt(var);
            if (kind == Rolling::Std) {
                orow[j] = static_cast<double>(sd);
            } else {
                long double z = 0.0L;
                if (sd != 0.0L) z = (static_cast<long double>(row[j]) - mean) / sd;
                orow[j] = static_cast<double>(z);
            }
        }
    }
}

// Columns are independent, so wide matrices are split into column blocks
// over a few threads; results do not depend on the split.
inline void rolling(const double* x, double* out, int64_t T, int64_t N, int64_t window,
                    Rolling kind, unsigned max_threads) {
    if (T <= 0 || N <= 0) return;
    if (T < window) {
        std::fill(out, out + T * N, kNaN);
        return;
    }
    const int64_t cells = T * N;
    unsigned threads = 1;
    if (max_threads > 1 && cells >= (int64_t(1) << 20) && N >= 64)
        threads = static_cast<unsigned>(std::min<int64_t>(max_threads, N / 32));
    if (threads <= 1) {
        rolling_columns(x, out, T, N, window, kind, 0, N);
        return;
    }
    std::vector<std::thread> pool;
    const int64_t step = (N + threads - 1) / threads;
    for (unsigned k = 0; k < threads; ++k) {
        const int64_t c0 = k * step, c1 = std::min<int64_t>(N, c0 + step);
        if (c0 >= c1) break;
        pool.emplace_back(rolling_columns, x, out, T, N, window, kind, c0, c1);
    }
    for (auto& th : pool) th.join();
}

// Cross-sectional rank of each row scaled to [0, 1]: the valid (non-NaN)
// entries of a row, in ascending stable order, receive k / (n - 1); a single
// valid entry 0.5; missing entries NaN. Valid entries come before missing
// ones whatever their value, so a valid +inf ranks last among the valid.
// Returns false (out partly written) as soon as a row holds two equal
// finite values.
inline bool rank_rows(const double* x, double* out, int64_t T, int64_t N) {
    std::vector<std::pair<double, int64_t>> keyed;
    keyed.reserve(static_cast<size_t>(N));
    for (int64_t t = 0; t < T; ++t) {
        const double* row = x + t * N;
        double* orow = out + t * N;
        keyed.clear();
        for (int64_t j = 0; j < N; ++j) {
            orow[j] = kNaN;
            if (!std::isnan(row[j])) keyed.emplace_back(row[j], j);
        }
        // (value, column) order equals a stable sort by value.
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
        });
        const int64_t n = static_cast<int64_t>(keyed.size());
        for (int64_t k = 0; k + 1 < n; ++k) {
            const double a = keyed[k].first, b = keyed[k + 1].first;
            if (a == b && std::isfinite(a)) return false;
        }
        if (n == 1) {
            orow[keyed[0].second] = 0.5;
        } else if (n > 1) {
            const double d = static_cast<double>(n - 1);
            for (int64_t k = 0; k < n; ++k) orow[keyed[k].second] = static_cast<double>(k) / d;
        }
    }
    return true;
}

}  // namespace tmn::fastk
