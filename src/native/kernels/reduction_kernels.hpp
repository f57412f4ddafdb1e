// Numeric kernels of the reductions: ring-buffer window updates with running
// sums, per-signal statistics, signal weights and the combination of the
// signals' weight rows. Plain C++ on raw float64 memory; the bindings check
// every size and index before calling them. Arithmetic follows the stated
// order exactly (no reassociation), so results are reproducible bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn {
namespace red {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Non-negative remainder of a ring head by the window length (w >= 1).
inline int64_t ring_slot(int64_t head, int64_t w) {
    int64_t s = head % w;
    return s < 0 ? s + w : s;
}

// One new value per signal into column `slot` of a row-major ring (a rows,
// leading dimension ld); the running sums add the new value and, when
// `evict`, then subtract the value it overwrote. `old_out` (may be null)
// receives the overwritten values.
inline void ring_push(double* ring, int64_t ld, int64_t slot, int64_t a,
                      const double* __restrict val, double* __restrict sum,
                      double* __restrict sumsq, bool evict, double* __restrict old_out) {
    for (int64_t i = 0; i < a; ++i) {
        double* cell = ring + i * ld + slot;
        const double old = *cell;
        const double p = val[i];
        *cell = p;
        if (old_out) old_out[i] = old;
        double s = sum[i] + p;
        double q = sumsq ? sumsq[i] + p * p : 0.0;
        if (evict) {
            s = s - old;
            q = q - old * old;
        }
        sum[i] = s;
        if (sumsq) sumsq[i] = q;
    }
}

// L1 distance of each signal's row from its previous row over c columns.
// Each signal's sum runs in column order; four signals run side by side so
// their addition chains overlap.
inline void row_turnover(const double* x, int64_t ldx, const double* prev, int64_t ldp,
                         int64_t a, int64_t c, double* __restrict out) {
    int64_t k = 0;
    for (; k + 4 <= a; k += 4) {
        const double* x0 = x + k * ldx;
        const double* p0 = prev + k * ldp;
        double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
        for (int64_t j = 0; j < c; ++j) {
            t0 = t0 + std::fabs(x0[j] - p0[j]);
            t1 = t1 + std::fabs(x0[ldx + j] - p0[ldp + j]);
            t2 = t2 + std::fabs(x0[2 * ldx + j] - p0[2 * ldp + j]);
            t3 = t3 + std::fabs(x0[3 * ldx + j] - p0[3 * ldp + j]);
        }
        out[k] = t0;
        out[k + 1] = t1;
        out[k + 2] = t2;
        out[k + 3] = t3;
    }
    for (; k < a; ++k) {
        const double* xr = x + k * ldx;
        const double* pr = prev + k * ldp;
        double t = 0.0;
        for (int64_t j = 0; j < c; ++j) t = t + std::fabs(xr[j] - pr[j]);
        out[k] = t;
    }
}

// Sample variance from window sums: population value, corrected when n > 1.
inline double window_variance(double sum_v, double sum_sq_v, int64_t n, double* mean_out) {
    const double nd = static_cast<double>(n);
    const double mean = sum_v / nd;
    double var = sum_sq_v / nd - mean * mean;
    if (n > 1) var = (var * nd) / (nd - 1.0);
    *mean_out = mean;
    return var;
}

// Rolling standard deviation; NaN for non-finite sums or variance.
inline void stat_swing(double* stats, int64_t a, int64_t filled, const double* sum,
                       const double* sumsq) {
    for (int64_t k = 0; k < a; ++k) {
        const double s = sum[k], q = sumsq[k];
        if (!std::isfinite(s) || !std::isfinite(q)) {
            stats[k] = kNaN;
            continue;
        }
        double mean;
        const double var = window_variance(s, q, filled, &mean);
        if (!std::isfinite(var))
            stats[k] = kNaN;
        else if (var <= 0.0)
            stats[k] = 0.0;
        else
            stats[k] = std::sqrt(var);
    }
}

// Rolling mean over standard deviation; 0 for every degenerate case.
inline void stat_payoff(double* stats, int64_t a, int64_t filled, const double* sum,
                        const double* sumsq) {
    for (int64_t k = 0; k < a; ++k) {
        const double s = sum[k], q = sumsq[k];
        if (!std::isfinite(s) || !std::isfinite(q)) {
            stats[k] = 0.0;
            continue;
        }
        double mean;
        const double var = window_variance(s, q, filled, &mean);
        if (!std::isfinite(var)) {
            stats[k] = 0.0;
            continue;
        }
        const double sd = var > 0.0 ? std::sqrt(var) : 0.0;
        stats[k] = sd > 0.0 ? mean / sd : 0.0;
    }
}

// Statistic -> signed weight (reciprocal when inverted), normalised by the
// signed total; equal weights when the total is zero or not finite.
inline void weights_from_stats(const double* stats, int64_t a, bool invert, double* w) {
    if (a <= 0) return;
    double total = 0.0;
    for (int64_t i = 0; i < a; ++i) {
        const double s = stats[i];
        double v = 0.0;
        if (std::isfinite(s) && s != 0.0) v = invert ? 1.0 / s : s;
        w[i] = v;
        total += w[i];
    }
    if (total != 0.0 && std::isfinite(total)) {
        for (int64_t i = 0; i < a; ++i) w[i] = w[i] / total;
    } else {
        const double eq = 1.0 / static_cast<double>(a);
        for (int64_t i = 0; i < a; ++i) w[i] = eq;
    }
}

// Merit weights: rolling Sharpe ratio over average turnover, normalised;
// equal weights when no signal has a positive finite merit.
inline void merit_weights(int64_t a, int64_t s_filled, int64_t t_filled, const double* sum,
                          const double* sumsq, const double* tsum, double* w) {
    if (a == 0) return;
    const double sf = static_cast<double>(s_filled);
    const double tf = static_cast<double>(t_filled);
    double total = 0.0;
    for (int64_t k = 0; k < a; ++k) {
        const double sum_v = sum[k], sum_sq_v = sumsq[k];
        double sharpe = 0.0;
        if (std::isfinite(sum_v) && std::isfinite(sum_sq_v)) {
            const double mean = sum_v / sf;
            double var = sum_sq_v / sf - mean * mean;
            if (s_filled > 1) var = (var * sf) / (sf - 1.0);
            if (std::isfinite(var) && var > 0.0) {
                const double sd = std::sqrt(var);
                sharpe = sd > 0.0 ? mean / sd : 0.0;
            }
        }
        const double avg_t = tsum[k] / tf;
        const bool good = std::isfinite(sharpe) && sharpe > 0.0;
        double merit = 0.0;
        if (avg_t > 0.0 && good)
            merit = sharpe / avg_t;
        else if (good)
            merit = sharpe;
        w[k] = (std::isfinite(merit) && merit > 0.0) ? merit : 0.0;
        total += w[k];
    }
    if (total == 0.0 || !std::isfinite(total)) {
        const double eq = 1.0 / static_cast<double>(a);
        for (int64_t k = 0; k < a; ++k) w[k] = eq;
    } else {
        for (int64_t k = 0; k < a; ++k) w[k] = w[k] / total;
    }
}

// out[j] = sum over signals k (in order) of w[k] * x[k, j], leaving out NaN
// entries of x; a slot where every signal is NaN gives NaN. `seen` is
// scratch of c entries. Branch-free so the slot loop vectorises.
inline void combine_rows(const double* x, int64_t ldx, int64_t a, int64_t c, const double* w,
                         double* __restrict out, double* __restrict seen) {
    for (int64_t j = 0; j < c; ++j) {
        out[j] = 0.0;
        seen[j] = 0.0;
    }
    for (int64_t k = 0; k < a; ++k) {
        const double* __restrict xr = x + k * ldx;
        const double wk = w[k];
        if (!std::isfinite(wk)) {  // wk * 0 would not be 0: keep NaN slots out exactly
            for (int64_t j = 0; j < c; ++j) {
                const double v = xr[j];
                if (v == v) {
                    out[j] = out[j] + wk * v;
                    seen[j] = 1.0;
                }
            }
            continue;
        }
        for (int64_t j = 0; j < c; ++j) {
            const double v = xr[j];
            const double m = (v == v) ? 1.0 : 0.0;
            const double vv = (v == v) ? v : 0.0;
            out[j] = out[j] + wk * vv;
            seen[j] = seen[j] > m ? seen[j] : m;
        }
    }
    for (int64_t j = 0; j < c; ++j) out[j] = seen[j] != 0.0 ? out[j] : kNaN;
}

}  // namespace red
}  // namespace tmn

TMN_KERNELS_END
