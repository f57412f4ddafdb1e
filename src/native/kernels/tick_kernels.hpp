// Kernels of the tick rotations: per-row steps over a window of W rows kept
// as rings of W rows by N slots (slot i of ring row p is element p * N + i).
// Each step evicts the row written W steps earlier only once the window is
// full (`count` == W), stores its own entry in row `pos` and writes one
// output per slot. The full-or-filling decision is taken once per row.
//
// Plain C++, no Python; the bindings check every array against N, W and
// `pos` before a kernel runs. The arithmetic is fixed to the bit, so the
// whole-matrix references reproduce it exactly.
//
// Running sums are updated by subtracting what leaves and adding what
// enters. One extreme entry (two finite values whose sum overflows, a
// relative change over a tiny base) would otherwise leave an instrument's
// sum infinite, or NaN once the entry has gone, for good: a sum that is not
// finite after a step is summed again from the instrument's ring column in
// row order (rare, O(W)).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/ieee_bits.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::tick {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Choices between values take no branch on the data (see pick_bits).
inline double pick(bool c, double a, double b) { return pick_bits(c, a, b); }

inline double one_if(bool c) { return static_cast<double>(c); }

// One step's view of the rings: row `pos` of each, and the instrument count.
struct Rows {
    int64_t N, W, pos;
    bool full;
};

inline Rows rows_of(int64_t N, int64_t W, int64_t pos, int64_t count) { return Rows{N, W, pos, count == W}; }

// Sum of ring column i over the rows whose entry `take` admits, in row order.
template <typename Take>
inline double column_sum(const double* ring, int64_t N, int64_t W, int64_t i, Take&& take) {
    double s = 0.0;
    for (int64_t r = 0; r < W; ++r) {
        const int64_t c = r * N + i;
        if (take(c)) s = s + ring[c];
    }
    return s;
}

// ------------------------------------------------------------ missing-value count

template <bool Full>
inline void nulls_loop(const double* x, uint8_t* vrow, int64_t* nobs, double* out, int64_t N, double n_rows) {
    for (int64_t i = 0; i < N; ++i) {
        if (Full && vrow[i] != 0) nobs[i] = wrapping_add(nobs[i], -1);
        if (bits_isnan(x[i])) {
            vrow[i] = 0;
            out[i] = kNaN;
        } else {
            vrow[i] = 1;
            nobs[i] = wrapping_add(nobs[i], 1);
            out[i] = n_rows - static_cast<double>(nobs[i]);
        }
    }
}

// Missing rows among the n rows the window holds after this one.
inline void nulls_sum(const double* x, uint8_t* valid, int64_t* nobs, double* out, int64_t N, int64_t W,
                      int64_t pos, int64_t count) {
    if (N <= 0) return;
    const Rows r = rows_of(N, W, pos, count);
    const double n_rows = static_cast<double>(count < W ? count + 1 : W);
    uint8_t* vrow = valid + r.pos * N;
    if (r.full)
        nulls_loop<true>(x, vrow, nobs, out, N, n_rows);
    else
        nulls_loop<false>(x, vrow, nobs, out, N, n_rows);
}

// ------------------------------------------------------------ tick counts

// What a count kernel keeps and reports: the up ticks, the down ticks, their
// difference or their ratio.
enum class Count { Up, Down, Net, Ratio };

// The change from the previous row, or NaN when the row or the previous
// value is missing or there is no previous row.
inline double tick_change(double v, double prev, double has_prev) {
    if (bits_isnan(v) || !(has_prev > 0.5) || bits_isnan(prev)) return kNaN;
    return v - prev;
}

// Written without branches on the data (the direction of a tick is as good
// as random): counts move by 0.0 or 1.0, which leaves them as they would be
// without the step, and the loop vectorises.
template <Count K, bool Full>
inline void count_loop(const double* __restrict x, double* __restrict drow, uint8_t* __restrict vrow,
                       double* __restrict prev, double* __restrict has_prev, int64_t* __restrict nobs,
                       double* __restrict up, double* __restrict down, double* __restrict out, int64_t N) {
    constexpr bool kUp = K != Count::Down;
    constexpr bool kDown = K != Count::Up;
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i], p = prev[i];
        const bool present = !bits_isnan(v);
        const double diff = v - p;
        const bool ok = present & (has_prev[i] > 0.5) & !bits_isnan(p) & !bits_isnan(diff);
        const double d = pick(ok, diff, kNaN);
        int64_t n = nobs[i];
        double u = kUp ? up[i] : 0.0, dn = kDown ? down[i] : 0.0;
        if (Full) {
            const double o = drow[i];
            n = wrapping_add(n, -static_cast<int64_t>(vrow[i] != 0));
            u -= one_if(o > 0.0);
            dn -= one_if(o < 0.0);
        }
        drow[i] = d;
        vrow[i] = static_cast<uint8_t>(ok);
        n = wrapping_add(n, static_cast<int64_t>(ok));
        u += one_if(d > 0.0);
        dn += one_if(d < 0.0);
        nobs[i] = n;
        if (kUp) up[i] = u;
        if (kDown) down[i] = dn;
        prev[i] = v;
        has_prev[i] = 1.0;
        double value;
        if constexpr (K == Count::Up)
            value = u;
        else if constexpr (K == Count::Down)
            value = dn;
        else if constexpr (K == Count::Net)
            value = u - dn;
        else
            value = pick(dn != 0.0, u / dn, kNaN);
        out[i] = pick(present & (n >= 1), value, kNaN);
    }
}

// `up` is unused (may be null) for Count::Down, `down` for Count::Up.
template <Count K>
inline void count_ticks(const double* x, double* delta_ring, uint8_t* valid_ring, double* prev, double* has_prev,
                        int64_t* nobs, double* up, double* down, double* out, int64_t N, int64_t W, int64_t pos,
                        int64_t count) {
    if (N <= 0) return;
    const Rows r = rows_of(N, W, pos, count);
    double* drow = delta_ring + r.pos * N;
    uint8_t* vrow = valid_ring + r.pos * N;
    if (r.full)
        count_loop<K, true>(x, drow, vrow, prev, has_prev, nobs, up, down, out, N);
    else
        count_loop<K, false>(x, drow, vrow, prev, has_prev, nobs, up, down, out, N);
}

// ------------------------------------------------------------ tick sums

// The window sum of the row values themselves (their absolute values for
// the down variant), reported on rows whose value is positive (negative)
// and 0.0 on the other present rows.
template <bool Down>
inline double sum_value(double v, double sum, int64_t n) {
    if (bits_isnan(v) || n < 1) return kNaN;
    return (Down ? v < 0.0 : v > 0.0) ? sum : 0.0;
}

template <bool Down, bool Full>
inline bool sum_loop(const double* x, double* drow, uint8_t* vrow, double* prev, double* has_prev, int64_t* nobs,
                     double* sum, double* out, int64_t N) {
    bool broken = false;
    for (int64_t i = 0; i < N; ++i) {
        if (Full && vrow[i] != 0) {
            sum[i] = sum[i] - drow[i];
            nobs[i] = wrapping_add(nobs[i], -1);
        }
        const double v = x[i];
        prev[i] = v;
        has_prev[i] = 1.0;
        if (bits_isnan(v)) {
            vrow[i] = 0;
            drow[i] = 0.0;
        } else {
            const double t = Down ? std::fabs(v) : v;
            vrow[i] = 1;
            drow[i] = t;
            sum[i] = sum[i] + t;
            nobs[i] = wrapping_add(nobs[i], 1);
        }
        broken |= !bits_isfinite(sum[i]);
        out[i] = sum_value<Down>(v, sum[i], nobs[i]);
    }
    return broken;
}

template <bool Down>
inline void sum_ticks(const double* x, double* delta_ring, uint8_t* valid_ring, double* prev, double* has_prev,
                      int64_t* nobs, double* sum, double* out, int64_t N, int64_t W, int64_t pos, int64_t count) {
    if (N <= 0) return;
    const Rows r = rows_of(N, W, pos, count);
    double* drow = delta_ring + r.pos * N;
    uint8_t* vrow = valid_ring + r.pos * N;
    const bool broken = r.full ? sum_loop<Down, true>(x, drow, vrow, prev, has_prev, nobs, sum, out, N)
                               : sum_loop<Down, false>(x, drow, vrow, prev, has_prev, nobs, sum, out, N);
    if (!broken) return;
    for (int64_t i = 0; i < N; ++i) {
        if (bits_isfinite(sum[i])) continue;
        sum[i] = column_sum(delta_ring, N, W, i, [&](int64_t c) { return valid_ring[c] != 0; });
        out[i] = sum_value<Down>(x[i], sum[i], nobs[i]);
    }
}

// ------------------------------------------------------------ relative strength

struct RsiArrays {
    uint8_t* valid_ring;
    double* prev;
    double* has_prev;
    int64_t* nobs;
    double* gain_ring;
    double* loss_ring;
    double* avg_gain;
    double* avg_loss;
    int64_t* gain_count;
    int64_t* loss_count;
};

inline double rsi_value(double v, double g_sum, double l_sum, int64_t g, int64_t l) {
    if (bits_isnan(v) || g < 1 || l < 1) return kNaN;
    const double ml = l_sum / static_cast<double>(l);
    if (!(ml > 0.0)) return kNaN;
    const double mg = g_sum / static_cast<double>(g);
    return 100.0 - 100.0 / (mg / ml + 1.0);
}

template <bool Full>
inline bool rsi_loop(const double* x, const RsiArrays& a, int64_t off, double* out, int64_t N) {
    uint8_t* vrow = a.valid_ring + off;
    double* grow = a.gain_ring + off;
    double* lrow = a.loss_ring + off;
    bool broken = false;
    for (int64_t i = 0; i < N; ++i) {
        if (Full) {
            if (vrow[i] != 0) a.nobs[i] = wrapping_add(a.nobs[i], -1);
            const double g = grow[i], l = lrow[i];
            if (!bits_isnan(g)) {
                a.avg_gain[i] = a.avg_gain[i] - g;
                a.gain_count[i] = wrapping_add(a.gain_count[i], -1);
            }
            if (!bits_isnan(l)) {
                a.avg_loss[i] = a.avg_loss[i] - l;
                a.loss_count[i] = wrapping_add(a.loss_count[i], -1);
            }
        }
        const double v = x[i], p = a.prev[i];
        grow[i] = kNaN;
        lrow[i] = kNaN;
        vrow[i] = 0;
        if (a.has_prev[i] > 0.5 && !bits_isnan(v) && !bits_isnan(p) && p != 0.0) {
            const double d = (v - p) / p;
            if (d > 0.0) {
                grow[i] = d;
                vrow[i] = 1;
                a.nobs[i] = wrapping_add(a.nobs[i], 1);
                a.avg_gain[i] = a.avg_gain[i] + d;
                a.gain_count[i] = wrapping_add(a.gain_count[i], 1);
            } else if (d < 0.0) {
                lrow[i] = -d;
                vrow[i] = 1;
                a.nobs[i] = wrapping_add(a.nobs[i], 1);
                a.avg_loss[i] = a.avg_loss[i] + (-d);
                a.loss_count[i] = wrapping_add(a.loss_count[i], 1);
            } else if (d == 0.0) {
                vrow[i] = 1;
                a.nobs[i] = wrapping_add(a.nobs[i], 1);
            }
        }
        a.prev[i] = v;
        a.has_prev[i] = 1.0;
        broken |= !bits_isfinite(a.avg_gain[i]) || !bits_isfinite(a.avg_loss[i]);
        out[i] = rsi_value(v, a.avg_gain[i], a.avg_loss[i], a.gain_count[i], a.loss_count[i]);
    }
    return broken;
}

// 100 - 100 / (1 + mean gain / mean loss) over the window's relative
// changes; `avg_gain` and `avg_loss` hold the sums, the counts divide them.
inline void rsi(const double* x, const RsiArrays& a, double* out, int64_t N, int64_t W, int64_t pos, int64_t count) {
    if (N <= 0) return;
    const Rows r = rows_of(N, W, pos, count);
    const bool broken = r.full ? rsi_loop<true>(x, a, r.pos * N, out, N) : rsi_loop<false>(x, a, r.pos * N, out, N);
    if (!broken) return;
    const auto present = [](const double* ring) { return [ring](int64_t c) { return !bits_isnan(ring[c]); }; };
    for (int64_t i = 0; i < N; ++i) {
        bool redo = false;
        if (!bits_isfinite(a.avg_gain[i])) {
            a.avg_gain[i] = column_sum(a.gain_ring, N, W, i, present(a.gain_ring));
            redo = true;
        }
        if (!bits_isfinite(a.avg_loss[i])) {
            a.avg_loss[i] = column_sum(a.loss_ring, N, W, i, present(a.loss_ring));
            redo = true;
        }
        if (redo) out[i] = rsi_value(x[i], a.avg_gain[i], a.avg_loss[i], a.gain_count[i], a.loss_count[i]);
    }
}

// ------------------------------------------------------------ turnover rate

struct TurnoverArrays {
    double* delta_ring;
    uint8_t* valid_ring;
    double* prev;
    double* has_prev;
    int64_t* nobs;
    double* sum_abs_change;
    int64_t* nan_count;
    int64_t* inf_count;
};

// |x - p| / |p| with a missing value taken as 0: NaN for 0 after 0, +inf
// for anything else after 0.
inline double turnover_change(double v, double p) {
    const double c = bits_isnan(v) ? 0.0 : v;
    const double q = bits_isnan(p) ? 0.0 : p;
    if (q == 0.0) return c - q == 0.0 ? kNaN : kInf;
    return std::fabs(c - q) / std::fabs(q);
}

inline double turnover_value(double v, double sum, int64_t n, int64_t nans, int64_t infs) {
    if (bits_isnan(v) || n < 1 || nans > 0) return kNaN;
    if (infs > 0) return kInf;
    return sum / static_cast<double>(n);
}

template <bool Full>
inline bool turnover_loop(const double* x, const TurnoverArrays& a, int64_t off, double* out, int64_t N) {
    double* drow = a.delta_ring + off;
    uint8_t* vrow = a.valid_ring + off;
    bool broken = false;
    for (int64_t i = 0; i < N; ++i) {
        if (Full && vrow[i] != 0) {
            a.nobs[i] = wrapping_add(a.nobs[i], -1);
            const double o = drow[i];
            if (bits_isnan(o))
                a.nan_count[i] = wrapping_add(a.nan_count[i], -1);
            else if (o == kInf)
                a.inf_count[i] = wrapping_add(a.inf_count[i], -1);
            else
                a.sum_abs_change[i] = a.sum_abs_change[i] - o;
        }
        const double v = x[i];
        if (a.has_prev[i] > 0.5) {
            const double d = turnover_change(v, a.prev[i]);
            drow[i] = d;
            vrow[i] = 1;
            a.nobs[i] = wrapping_add(a.nobs[i], 1);
            if (bits_isnan(d))
                a.nan_count[i] = wrapping_add(a.nan_count[i], 1);
            else if (d == kInf)
                a.inf_count[i] = wrapping_add(a.inf_count[i], 1);
            else
                a.sum_abs_change[i] = a.sum_abs_change[i] + d;
        } else {
            drow[i] = kNaN;
            vrow[i] = 0;
        }
        a.prev[i] = v;
        a.has_prev[i] = 1.0;
        broken |= !bits_isfinite(a.sum_abs_change[i]);
        out[i] = turnover_value(v, a.sum_abs_change[i], a.nobs[i], a.nan_count[i], a.inf_count[i]);
    }
    return broken;
}

// Mean of |x - p| / |p| over the window's recorded changes: NaN while a NaN
// change is in the window, +inf while an infinite one is.
inline void turnover_rate(const double* x, const TurnoverArrays& a, double* out, int64_t N, int64_t W, int64_t pos,
                          int64_t count) {
    if (N <= 0) return;
    const Rows r = rows_of(N, W, pos, count);
    const bool broken =
        r.full ? turnover_loop<true>(x, a, r.pos * N, out, N) : turnover_loop<false>(x, a, r.pos * N, out, N);
    if (!broken) return;
    for (int64_t i = 0; i < N; ++i) {
        if (bits_isfinite(a.sum_abs_change[i])) continue;
        a.sum_abs_change[i] = column_sum(a.delta_ring, N, W, i, [&](int64_t c) {
            return a.valid_ring[c] != 0 && bits_isfinite(a.delta_ring[c]);
        });
        out[i] = turnover_value(x[i], a.sum_abs_change[i], a.nobs[i], a.nan_count[i], a.inf_count[i]);
    }
}

// ------------------------------------------------------------ percentage variants

struct PctArrays {
    double* ring;
    uint8_t* valid_ring;
    int64_t* nobs;
    double* delta_ring;
    uint8_t* delta_valid_ring;
    int64_t* delta_nobs;
    double* prev;
    double* has_prev;
    double* up;
    double* down;
    double* running_sum;
    double* running_abs_sum;
};

// Variant `K` (0 to 7; anything else gives NaN) from the updated window.
template <int K>
inline double pct_value(double v, int64_t n, int64_t m, double U, double D, double S, double A) {
    if constexpr (K < 0 || K > 7) {
        return kNaN;
    } else {
        const double nf = static_cast<double>(n);
        const double su = pick(v > 0.0, S, 0.0);
        const double sd = pick(v < 0.0, A, 0.0);
        double r;
        if constexpr (K == 0) r = U / nf;
        if constexpr (K == 1) r = D / nf;
        if constexpr (K == 2) r = (U - D) / nf;
        if constexpr (K == 3) r = su / A;
        if constexpr (K == 4) r = sd / A;
        if constexpr (K == 5) r = su / sd;
        if constexpr (K == 6) r = su - sd;
        if constexpr (K == 7) r = (su - sd) / A;
        bool ok = !bits_isnan(v) & (n >= 1);
        if constexpr (K < 3) ok = ok & (m >= 1);
        return pick(ok, r, kNaN);
    }
}

template <int K, bool Full>
inline bool pct_loop(const double* __restrict x, const PctArrays& a, int64_t off, double* __restrict out, int64_t N) {
    double* __restrict vals = a.ring + off;
    uint8_t* __restrict vrow = a.valid_ring + off;
    double* __restrict drow = a.delta_ring + off;
    uint8_t* __restrict dvrow = a.delta_valid_ring + off;
    int broken = 0;
    for (int64_t i = 0; i < N; ++i) {
        double S = a.running_sum[i], A = a.running_abs_sum[i], U = a.up[i], D = a.down[i];
        int64_t n = a.nobs[i], m = a.delta_nobs[i];
        if (Full) {
            const bool had = vrow[i] != 0, had_d = dvrow[i] != 0;
            const double o = pick(had, vals[i], 0.0), od = drow[i];
            S = S - o;
            A = A - std::fabs(o);
            n = wrapping_add(n, -static_cast<int64_t>(had));
            U -= one_if(had_d & (od > 0.0));
            D -= one_if(had_d & (od < 0.0));
            m = wrapping_add(m, -static_cast<int64_t>(had_d));
        }
        const double v = x[i], p = a.prev[i];
        const bool present = !bits_isnan(v);
        const double diff = v - p;
        const bool changed = present & (a.has_prev[i] > 0.5) & !bits_isnan(p) & !bits_isnan(diff);
        const double vin = pick(present, v, 0.0), d = pick(changed, diff, 0.0);
        vals[i] = vin;
        vrow[i] = static_cast<uint8_t>(present);
        S = S + vin;
        A = A + std::fabs(vin);
        n = wrapping_add(n, static_cast<int64_t>(present));
        drow[i] = d;
        dvrow[i] = static_cast<uint8_t>(changed);
        U += one_if(d > 0.0);
        D += one_if(d < 0.0);
        m = wrapping_add(m, static_cast<int64_t>(changed));
        a.prev[i] = v;
        a.has_prev[i] = 1.0;
        a.running_sum[i] = S;
        a.running_abs_sum[i] = A;
        a.up[i] = U;
        a.down[i] = D;
        a.nobs[i] = n;
        a.delta_nobs[i] = m;
        broken |= static_cast<int>(!bits_isfinite(S) | !bits_isfinite(A));
        out[i] = pct_value<K>(v, n, m, U, D, S, A);
    }
    return broken != 0;
}

template <int K>
inline void pct_step(const double* x, const PctArrays& a, double* out, const Rows& r) {
    const int64_t N = r.N, W = r.W;
    const bool broken = r.full ? pct_loop<K, true>(x, a, r.pos * N, out, N) : pct_loop<K, false>(x, a, r.pos * N, out, N);
    if (!broken) return;
    for (int64_t i = 0; i < N; ++i) {
        bool redo = false;
        const auto flagged = [&](int64_t c) { return a.valid_ring[c] != 0; };
        if (!bits_isfinite(a.running_sum[i])) {
            a.running_sum[i] = column_sum(a.ring, N, W, i, flagged);
            redo = true;
        }
        if (!bits_isfinite(a.running_abs_sum[i])) {
            double s = 0.0;
            for (int64_t row = 0; row < W; ++row) {
                const int64_t c = row * N + i;
                if (flagged(c)) s = s + std::fabs(a.ring[c]);
            }
            a.running_abs_sum[i] = s;
            redo = true;
        }
        if (redo)
            out[i] = pct_value<K>(x[i], a.nobs[i], a.delta_nobs[i], a.up[i], a.down[i], a.running_sum[i],
                                  a.running_abs_sum[i]);
    }
}

// One step of the eight percentage, sum-ratio and net-sum variants; the
// state moves the same whatever `kind_code` selects.
inline void tick_pct(const double* x, const PctArrays& a, double* out, int64_t N, int64_t W, int64_t pos,
                     int64_t count, int32_t kind_code) {
    if (N <= 0) return;
    const Rows r = rows_of(N, W, pos, count);
    switch (kind_code) {
        case 0: pct_step<0>(x, a, out, r); break;
        case 1: pct_step<1>(x, a, out, r); break;
        case 2: pct_step<2>(x, a, out, r); break;
        case 3: pct_step<3>(x, a, out, r); break;
        case 4: pct_step<4>(x, a, out, r); break;
        case 5: pct_step<5>(x, a, out, r); break;
        case 6: pct_step<6>(x, a, out, r); break;
        case 7: pct_step<7>(x, a, out, r); break;
        default: pct_step<-1>(x, a, out, r); break;
    }
}

}  // namespace tmn::tick

TMN_KERNELS_END
