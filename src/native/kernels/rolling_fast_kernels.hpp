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

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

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

// x = NaN where mask is 0; a mask value above 0 and at most 1 keeps x. Any
// other value (above 1, below 0, NaN) returns false with x partly written.
inline bool apply_unit_mask(const double* __restrict mask, double* __restrict x, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const double m = mask[i];
        if (m == 0.0) x[i] = kNaN;
        else if (!(m > 0.0 && m <= 1.0)) return false;
    }
    return true;
}

enum class Rolling { Mean, Std, Zscore };

// Strict rolling statistics over columns [c0, c1) of a T x N matrix.
//
// A window sum is the difference of two long double prefix sums. Rather than
// store the (T + 1) x N prefix table, two accumulators per column replay the
// same sequential additions: `lead` has added rows 0..t, `lag` rows
// 0..t-window. Both are built by the identical chain of additions, so `lag`
// at row t is bit-for-bit the prefix sum `lead` held window rows earlier.
// The chains start from -0.0, the exact additive identity, so that a prefix
// of -0.0 values sums to -0.0 as a running sum does; the empty prefix of the
// first window is +0.0.
//
// The matrix is walked in blocks of rows, one column at a time within a
// block, so that a column's accumulators stay in registers for the whole
// block (long double loads and stores are the expensive part) while the
// block itself stays in cache.
//
// The accumulators of a block of W columns are its caller's (`RollingSums`),
// made before any thread starts: a thread of the block pool allocates nothing
// and throws nothing, since an allocation failing there (or the exception it
// throws) ended the whole process.
struct RollingSums {
    std::vector<long double> lead, lag, lead_sq, lag_sq;
    std::vector<int64_t> bad;  // NaN count of the current window
    explicit RollingSums(int64_t W)
        : lead(static_cast<size_t>(W), -0.0L), lag(static_cast<size_t>(W), -0.0L),
          lead_sq(static_cast<size_t>(W), 0.0L), lag_sq(static_cast<size_t>(W), 0.0L),
          bad(static_cast<size_t>(W), 0) {}
};

template <Rolling kind>
inline void rolling_columns_t(const double* __restrict x, double* __restrict out, int64_t T,
                              int64_t N, int64_t window, int64_t c0, int64_t c1, RollingSums& sums) noexcept {
    const int64_t W = c1 - c0;
    if (W <= 0) return;
    constexpr bool squares = kind != Rolling::Mean;
    constexpr int64_t kBlock = 128;
    std::vector<long double>&lead = sums.lead, &lag = sums.lag, &lead_sq = sums.lead_sq, &lag_sq = sums.lag_sq;
    std::vector<int64_t>& bad = sums.bad;
    const long double w = static_cast<long double>(window);
    for (int64_t t0 = 0; t0 < T; t0 += kBlock) {
        const int64_t t1 = std::min<int64_t>(T, t0 + kBlock);
        for (int64_t j = 0; j < W; ++j) {
            const int64_t col = c0 + j;
            long double ld = lead[j], lg = lag[j], lq = lead_sq[j], gq = lag_sq[j];
            int64_t nb = bad[j];
            for (int64_t t = t0; t < t1; ++t) {
                const double v = x[t * N + col];
                const bool valid = !std::isnan(v);
                const long double s = valid ? static_cast<long double>(v) : 0.0L;
                ld += s;
                if (squares) lq += s * s;
                nb += valid ? 0 : 1;
                if (t >= window) {
                    const double o = x[(t - window) * N + col];
                    const bool ovalid = !std::isnan(o);
                    const long double so = ovalid ? static_cast<long double>(o) : 0.0L;
                    lg += so;
                    if (squares) gq += so * so;
                    nb -= ovalid ? 0 : 1;
                }
                double r = kNaN;
                if (t + 1 >= window && valid && nb == 0) {
                    const long double mean = (ld - (t >= window ? lg : 0.0L)) / w;
                    if (kind == Rolling::Mean) {
                        r = static_cast<double>(mean);
                    } else {
                        long double var = (lq - gq) / w - mean * mean;
                        if (var < 0.0L) var = 0.0L;  // a NaN stays NaN
                        const long double sd = std::sqrt(var);
                        if (kind == Rolling::Std) {
                            r = static_cast<double>(sd);
                        } else {
                            long double z = 0.0L;
                            if (sd != 0.0L) z = (static_cast<long double>(v) - mean) / sd;
                            r = static_cast<double>(z);
                        }
                    }
                }
                out[t * N + col] = r;
            }
            lead[j] = ld;
            lag[j] = lg;
            lead_sq[j] = lq;
            lag_sq[j] = gq;
            bad[j] = nb;
        }
    }
}

inline void rolling_columns(const double* x, double* out, int64_t T, int64_t N, int64_t window,
                            Rolling kind, int64_t c0, int64_t c1, RollingSums* sums) noexcept {
    switch (kind) {
        case Rolling::Mean: rolling_columns_t<Rolling::Mean>(x, out, T, N, window, c0, c1, *sums); break;
        case Rolling::Std: rolling_columns_t<Rolling::Std>(x, out, T, N, window, c0, c1, *sums); break;
        case Rolling::Zscore: rolling_columns_t<Rolling::Zscore>(x, out, T, N, window, c0, c1, *sums); break;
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
        RollingSums sums(N);
        rolling_columns(x, out, T, N, window, kind, 0, N, &sums);
        return;
    }
    const int64_t step = (N + threads - 1) / threads;
    // Everything the blocks need is allocated here, before a thread starts:
    // a failure is this caller's exception, with no thread left running.
    std::vector<std::pair<int64_t, int64_t>> blocks;
    std::vector<RollingSums> sums;
    blocks.reserve(threads);
    sums.reserve(threads);
    for (unsigned k = 0; k < threads; ++k) {
        const int64_t c0 = k * step, c1 = std::min<int64_t>(N, c0 + step);
        if (c0 >= c1) break;
        blocks.emplace_back(c0, c1);
        sums.emplace_back(c1 - c0);
    }
    std::vector<std::thread> pool;
    pool.reserve(blocks.size());
    for (size_t k = 0; k < blocks.size(); ++k) {
        const int64_t c0 = blocks[k].first, c1 = blocks[k].second;
        try {
            pool.emplace_back(rolling_columns, x, out, T, N, window, kind, c0, c1, &sums[k]);
        } catch (...) {
            // No thread to spare: this block runs here instead.
            rolling_columns(x, out, T, N, window, kind, c0, c1, &sums[k]);
        }
    }
    for (auto& th : pool) th.join();
}

// Cross-sectional rank of each row scaled to [0, 1]: the valid entries of a
// row, in ascending stable order, receive k / (n - 1); a single valid entry
// 0.5; missing entries NaN. An infinity is missing, as it is for the rank
// operator of the row loop (its rotation base reads infinities as NaN), so
// the shortcut gives the weights the row loop gives.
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
            if (std::isfinite(row[j])) keyed.emplace_back(row[j], j);
        }
        // (value, column) order equals a stable sort by value.
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
        });
        const int64_t n = static_cast<int64_t>(keyed.size());
        for (int64_t k = 0; k + 1 < n; ++k)
            if (keyed[k].first == keyed[k + 1].first) return false;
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

TMN_KERNELS_END
