// Per-step kernels of the event rotations: when/then/else selection and
// hold-if-true-else-zero (stateless), the trigger and exit-or-hold position
// operators (per-instrument state vectors) and the profit and loss of lagged
// positions (a ring of position rows).
//
// Plain C++ (no Python). Each loop visits the instrument slots 0 .. N-1 in
// order and each slot touches only its own entries; the bindings check every
// array against N (and the ring against its rows) before a kernel runs.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::event {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------ conditional

// then where the condition is non-zero, else where it is zero (either sign);
// NaN in any of the three inputs gives NaN.
inline void when_then(const double* cond, const double* then_v, const double* else_v, double* out,
                      int64_t N) {
    for (int64_t i = 0; i < N; ++i) {
        const double c = cond[i], t = then_v[i], e = else_v[i];
        out[i] = (std::isnan(c) || std::isnan(t) || std::isnan(e)) ? kNaN : (c == 0.0 ? e : t);
    }
}

// value where the condition is non-zero, 0.0 where it is zero; NaN in
// either input gives NaN.
inline void hold_if_true_else_zero(const double* value, const double* cond, double* out, int64_t N) {
    for (int64_t i = 0; i < N; ++i) {
        const double c = cond[i], v = value[i];
        out[i] = (std::isnan(c) || std::isnan(v)) ? kNaN : (c == 0.0 ? 0.0 : v);
    }
}

// ------------------------------------------------------------ trigger positions

// A change of the trigger between two valid rows (both inputs present)
// opens a position that outputs on the entry row and on the next `period`
// valid rows: the row's input, or (Hold) the input captured on entry; a
// closed slot outputs 0.0. Rows with a missing input or trigger output NaN
// and leave the slot as it was. A period below 1 passes the input through.
template <bool Hold>
inline void trigger_step(const double* input, const double* trigger, double* prev_trigger,
                         double* held_value, int64_t* periods_remaining, double* out, int64_t period,
                         int64_t N) {
    if (period < 1) {
        for (int64_t i = 0; i < N; ++i)
            out[i] = (std::isnan(input[i]) || std::isnan(trigger[i])) ? kNaN : input[i];
        return;
    }
    for (int64_t i = 0; i < N; ++i) {
        const double v = input[i], t = trigger[i];
        if (std::isnan(v) || std::isnan(t)) {
            out[i] = kNaN;
            continue;
        }
        const double prev = prev_trigger[i];
        if (!std::isnan(prev) && t != prev) {
            if (Hold) held_value[i] = v;
            periods_remaining[i] = period;
            out[i] = Hold ? held_value[i] : v;
        } else if (periods_remaining[i] > 0) {
            out[i] = Hold ? held_value[i] : v;
            periods_remaining[i] -= 1;
        } else {
            out[i] = 0.0;
        }
        prev_trigger[i] = t;
    }
}

// ------------------------------------------------------------ exit or hold

// exit > 0 closes (exit_output), change > 0 opens at the input, an open slot
// repeats its entry value, a closed one outputs closed_output; a missing
// value in any input gives NaN and leaves the slot as it was.
inline void exit_or_hold(const double* input, const double* change, const double* exit_v,
                         double* held_value, int64_t* in_position, double* out, double exit_output,
                         double closed_output, int64_t N) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = input[i], c = change[i], e = exit_v[i];
        if (std::isnan(e) || std::isnan(c) || std::isnan(v)) {
            out[i] = kNaN;
        } else if (e > 0.0) {
            out[i] = exit_output;
            in_position[i] = 0;
        } else if (c > 0.0) {
            out[i] = v;
            held_value[i] = v;
            in_position[i] = 1;
        } else if (in_position[i] != 0) {
            out[i] = held_value[i];
        } else {
            out[i] = closed_output;
        }
    }
}

// ------------------------------------------------------------ profit and loss

// The current positions take ring row `head`; once `ready`, out = the
// position `holding_lag` rows back times the holding return plus the
// trading return times the position `trading_lag` rows back (two separate
// products, then the sum), NaN where any of the five values is NaN: a NaN
// among the four factors carries through the arithmetic, the current
// position is tested. Requires 1 <= lags < L and 0 <= head < L.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("fp-contract=off")))  // two roundings, never one fused multiply-add
#endif
inline void pnl_step(const double* position, const double* holding_ret, const double* trading_ret,
                     double* ring, double* out, int64_t N, int64_t L, int64_t head, int64_t trading_lag,
                     int64_t holding_lag, bool ready) {
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif
    if (N <= 0) return;
    double* row = ring + head * N;
    for (int64_t i = 0; i < N; ++i) row[i] = position[i];
    if (!ready) {
        for (int64_t i = 0; i < N; ++i) out[i] = kNaN;
        return;
    }
    const double* rt = ring + ((head - trading_lag) % L + L) % L * N;
    const double* rh = ring + ((head - holding_lag) % L + L) % L * N;
    for (int64_t i = 0; i < N; ++i) {
        const double held = rh[i] * holding_ret[i];
        const double traded = trading_ret[i] * rt[i];
        const double v = held + traded;
        out[i] = std::isnan(position[i]) ? kNaN : v;
    }
}

}  // namespace tmn::event

TMN_KERNELS_END
