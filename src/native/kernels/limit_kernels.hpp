// Kernels of the limit rotations: per-row rules over a few values per
// instrument slot (previous output, previous input, previous second input
// and a started flag), no window.
//
// Two kinds live here. The operators' steps (band limits, rate limits, the
// dead band, lag blends, dependent limits) measure relative moves against a
// reference and hold, pass or rescale. The stand-alone step functions
// (`k_*`, the module's `_dispatch_*` kernels) clip values and their changes
// in caller-owned state. A missing input (NaN; in a two-input rule, either
// input) gives NaN in both. The operators' steps still run on it, with 0 in
// place of each missing value, so the slot's state moves as for an input of
// 0 and a missing first input starts the slot at 0; the dead band and the
// stand-alone step functions leave the slot as it was.
//
// Plain C++, no Python; the bindings check every array against the slot
// count before a step runs.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/ieee_bits.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::limits {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The steps below branch only on a missing input (rare in market data, so
// well predicted); whether a value is inside a band or beyond a bound is as
// good as random from slot to slot and is chosen without a branch.
inline double pick(bool c, double a, double b) { return pick_bits(c, a, b); }

inline double or_zero(double v) { return pick(bits_isnan(v), 0.0, v); }

// v bounded to the half-width h, the lower bound tested first: a NaN h (or
// v) lets v through, a negative h gives -h below -h and h elsewhere.
inline double bound(double v, double h) {
    return pick(-h > v, -h, pick(h < v, h, v));
}

// The four state arrays of a limit operator.
struct State {
    double* prev_output;
    double* prev_input;
    double* prev_aux;
    uint8_t* init;
};

// ------------------------------------------------------------ band limits

// The reference is held while the input's relative move from it is at most
// L; outside, the input passes (Step false) or the reference moves by one
// relative step of L (Step true). The reference is the previous output, or
// the previous input (Target).
template <bool Target, bool Step>
inline void band_step(const double* x, const State& s, double* out, int64_t n, double L) {
    const bool wide = L == kInf;
    for (int64_t i = 0; i < n; ++i) {
        const bool missing = bits_isnan(x[i]);
        const double v = or_zero(x[i]);
        if (s.init[i] == 0) {
            s.init[i] = 1;
            s.prev_input[i] = v;
            s.prev_output[i] = v;
            out[i] = pick(missing, kNaN, v);
            continue;
        }
        const double r = or_zero(Target ? s.prev_input[i] : s.prev_output[i]);
        double y;
        if constexpr (!Step) {
            // One select between two values, which the compiler makes
            // without a branch from this form (and not from the other).
            bool inside;
            if (r != 0.0) {
                const double rel = (v - r) / r;
                inside = !bits_isnan(rel) && std::fabs(rel) <= L;
            } else {
                inside = v != 0.0 && wide;
            }
            if (inside)
                y = r;
            else
                y = v;
        } else {
            const bool nz = r != 0.0;
            const double rel = (v - r) / r;
            const bool inside = (nz & !bits_isnan(rel) & (std::fabs(rel) <= L)) | (!nz & (v != 0.0) & wide);
            const bool outward = (nz & (rel > 0.0)) | (!nz & (v > 0.0));
            y = pick(inside, r, pick(outward, r * (1.0 + L), r * (1.0 - L)));
        }
        s.prev_input[i] = v;
        s.prev_output[i] = y;
        out[i] = pick(missing, kNaN, y);
    }
}

// ------------------------------------------------------------ rate limits

// The input passes while its relative move from the reference is within B
// (the reference is the previous output, or the previous input for
// Target); beyond, the reference is scaled by 1 + K or 1 - K.
template <bool Target>
inline void rate_step(const double* x, const State& s, double* out, int64_t n, double B, double K) {
    const bool bounded = !(B == kInf || bits_isnan(B));
    const double up = 1.0 + K, down = 1.0 - K;
    for (int64_t i = 0; i < n; ++i) {
        const bool missing = bits_isnan(x[i]);
        const double v = or_zero(x[i]);
        const bool started = s.init[i] != 0;
        const double r = or_zero(Target ? s.prev_input[i] : s.prev_output[i]);
        const bool nz = r != 0.0;
        const double q = (v - r) / r;
        const bool limited = (nz & !bits_isnan(q) & (std::fabs(q) > B)) | (!nz & (v != 0.0) & bounded);
        const bool rising = (nz & (q > 0.0)) | (!nz & (v > 0.0));
        const double y = pick(started & limited, pick(rising, r * up, r * down), v);
        s.prev_input[i] = v;
        s.prev_output[i] = y;
        s.init[i] = 1;
        out[i] = pick(missing, kNaN, y);
    }
}

// ------------------------------------------------------------ dead band

// The output holds until the input is more than L away from it, then jumps
// to the input; a missing input leaves the slot as it was. A NaN held value
// (a restored state) stays NaN for inputs within L of zero.
inline void dead_band_step(const double* x, double* prev, uint8_t* init, double* out, int64_t n, double L) {
    for (int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (bits_isnan(v)) {
            out[i] = kNaN;
            continue;
        }
        double r;
        if (init[i] == 0) {
            init[i] = 1;
            r = v;
        } else {
            const double p = prev[i];
            // Held only while the move is within L: a NaN L (or move)
            // holds nothing, the input passes.
            if (!bits_isnan(p))
                r = std::fabs(v - p) <= L ? p : v;
            else
                r = std::fabs(v) <= L ? kNaN : v;
        }
        prev[i] = r;
        out[i] = r;
    }
}

// ------------------------------------------------------------ lag blends

// (1 - a) * previous input + a * input; the first value of a slot yields NaN.
// A missing input is remembered as 0 (and starts the slot).
inline void lag_blend_step(const double* x, double* prev, uint8_t* init, double* out, int64_t n, double a) {
    for (int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (bits_isnan(v)) {
            out[i] = kNaN;
            prev[i] = 0.0;
            init[i] = 1;
            continue;
        }
        if (init[i] == 0) {
            init[i] = 1;
            out[i] = kNaN;
        } else {
            out[i] = (1.0 - a) * prev[i] + a * v;
        }
        prev[i] = v;
    }
}

// The weight of the input for a bucket value k >= 1: from a at bucket 0 to
// m at bucket K - 1, on a straight line or (Exp) an exponential curve of
// base c; k is used as it is, neither rounded nor clipped.
template <bool Exp>
inline double bucket_weight(double k, double a, double m, double c, int64_t K) {
    if (K < 2) return a;
    const double steps = static_cast<double>(K - 1);
    if constexpr (!Exp) {
        return a + (m - a) * k / steps;
    } else {
        if (c <= 0.0) return a;
        const double span = 1.0 - 1.0 / c;
        if (span == 0.0) return a;
        const double e = std::exp(-(std::log(c) / steps) * k);
        return m + (a - m) * (1.0 - (1.0 - e) / span);
    }
}

template <bool Exp>
inline void bucket_blend_step(const double* x, const double* b, double* prev, uint8_t* init, double* out, int64_t n,
                              double a, double m, double c, int64_t K) {
    for (int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (bits_isnan(v)) {
            out[i] = kNaN;
            prev[i] = 0.0;
            init[i] = 1;
            continue;
        }
        const double k = b[i];
        if (init[i] == 0) {
            init[i] = 1;
            out[i] = kNaN;
        } else if (bits_isnan(k)) {
            out[i] = kNaN;
        } else if (k < 1.0) {
            out[i] = v;
        } else {
            const double w = bucket_weight<Exp>(k, a, m, c, K);
            out[i] = (1.0 - w) * prev[i] + w * v;
        }
        prev[i] = v;
    }
}

// ------------------------------------------------------------ dependent limits

// The relative move of the reference b from its previous value p: a zero p
// gives +inf, -inf or NaN by the sign of b.
inline double reference_move(double b, double p) {
    const double at_zero = pick(b > 0.0, kInf, pick(b < 0.0, -kInf, kNaN));
    return pick(p != 0.0, (b - p) / p, at_zero);
}

// The held value g (the previous output when Hold, else the previous value
// input) stays while b moves by at most L relative to its previous value;
// beyond, the output is the value input, or (Scale) g scaled by 1 + L or
// 1 - L by the direction of the move.
template <bool Scale, bool Hold>
inline void dependent_hold_step(const double* a, const double* b, const State& s, double* out, int64_t n, double L) {
    const double up = 1.0 + L, down = 1.0 - L;
    for (int64_t i = 0; i < n; ++i) {
        const bool missing = bits_isnan(a[i]) | bits_isnan(b[i]);
        const double v = or_zero(a[i]), r = or_zero(b[i]);
        const bool started = s.init[i] != 0;
        const double g = or_zero(Hold ? s.prev_output[i] : s.prev_input[i]);
        const double mv = reference_move(r, or_zero(s.prev_aux[i]));
        const double beyond = Scale ? pick(mv > 0.0, g * up, g * down) : v;
        const double y = pick(started, pick(std::fabs(mv) <= L, g, beyond), v);
        s.prev_input[i] = v;
        s.prev_aux[i] = r;
        s.prev_output[i] = y;
        s.init[i] = 1;
        out[i] = pick(missing, kNaN, y);
    }
}

// The value input passes while b moves by at most B relative to its
// previous value; beyond, the base (previous output, or previous value
// input for Target) is scaled by 1 + K or 1 - K.
template <bool Target>
inline void rate_dependent_step(const double* a, const double* b, const State& s, double* out, int64_t n, double B,
                                double K) {
    const bool bounded = !(B == kInf || bits_isnan(B));
    const double up = 1.0 + K, down = 1.0 - K;
    for (int64_t i = 0; i < n; ++i) {
        const bool missing = bits_isnan(a[i]) | bits_isnan(b[i]);
        const double v = or_zero(a[i]), r = or_zero(b[i]);
        const bool started = s.init[i] != 0;
        const double base = or_zero(Target ? s.prev_input[i] : s.prev_output[i]);
        const double p = or_zero(s.prev_aux[i]);
        const bool nz = p != 0.0;
        const double q = (r - p) / p;
        const bool limited = (nz & (std::fabs(q) > B)) | (!nz & (r != 0.0) & bounded);
        const bool rising = (nz & (q > 0.0)) | (!nz & (r > 0.0));
        const double y = pick(started & limited, pick(rising, base * up, base * down), v);
        s.prev_input[i] = v;
        s.prev_aux[i] = r;
        s.prev_output[i] = y;
        s.init[i] = 1;
        out[i] = pick(missing, kNaN, y);
    }
}

// ------------------------------------------------------------ stand-alone step functions

// x bounded to L, recorded in prev; a missing x leaves the slot's prev and
// flag exactly as they were (a flag of the caller's other than 0 or 1 too).
inline void k_limit(const double* x, double* prev, uint8_t* init, double* out, int64_t N, double L) {
    for (int64_t i = 0; i < N; ++i) {
        const bool keep = !bits_isnan(x[i]);
        const double y = bound(x[i], L);
        prev[i] = pick(keep, y, prev[i]);
        init[i] = keep ? uint8_t{1} : init[i];
        out[i] = pick(keep, y, kNaN);
    }
}

// The output moves toward x by at most `lo` downwards and `hi` upwards per
// row; a slot's first value passes.
inline void k_change_limit(const double* x, double* prev, uint8_t* init, double* out, int64_t N, double hi,
                           double lo) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        if (bits_isnan(v)) {
            out[i] = kNaN;
            continue;
        }
        if (init[i] == 0) {
            out[i] = prev[i] = v;
            init[i] = 1;
            continue;
        }
        const double d = v - prev[i];
        const double step = -lo > d ? -lo : (hi < d ? hi : d);
        prev[i] = prev[i] + step;
        out[i] = prev[i];
    }
}

// An exponential blend of the inputs, started at a slot's first value:
// out = f * x + (1 - f) * previous output.
inline void k_lag_blend(const double* x, double* prev, uint8_t* init, double* out, int64_t N, double f) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        if (bits_isnan(v)) {
            out[i] = kNaN;
            continue;
        }
        if (init[i] == 0) {
            out[i] = prev[i] = v;
            init[i] = 1;
            continue;
        }
        out[i] = prev[i] = f * v + (1.0 - f) * prev[i];
    }
}

// The change bounded to L, then the value to B; the first value is bounded to B.
inline void k_limit_change_target(const double* x, double* prev, uint8_t* init, double* out, int64_t N, double L,
                                  double B) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        if (bits_isnan(v)) {
            out[i] = kNaN;
            continue;
        }
        double c;
        if (init[i] == 0) {
            c = bound(v, B);
            init[i] = 1;
        } else {
            c = bound(prev[i] + bound(v - prev[i], L), B);
        }
        out[i] = prev[i] = c;
    }
}

// The value bounded to B, approached at most C per row. With a scale row
// `s`, both half-widths are scaled by |s| and a NaN in it is a missing row.
inline void k_rate_limited(const double* x, const double* s, double* prev, uint8_t* init, double* out, int64_t N,
                           double B, double C) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        const double scale = s ? std::fabs(s[i]) : 1.0;
        if (bits_isnan(v) || (s && bits_isnan(s[i]))) {
            out[i] = kNaN;
            continue;
        }
        const double hb = s ? B * scale : B, hc = s ? scale * C : C;
        const double c = bound(v, hb);
        if (init[i] == 0) {
            out[i] = prev[i] = c;
            init[i] = 1;
            continue;
        }
        const double y = prev[i] + bound(c - prev[i], hc);
        out[i] = prev[i] = y;
    }
}

// a bounded to |b| * L, recorded in prev.
inline void k_dependent_limit(const double* a, const double* b, double* prev, uint8_t* init, double* out, int64_t N,
                              double L) {
    for (int64_t i = 0; i < N; ++i) {
        if (bits_isnan(a[i]) || bits_isnan(b[i])) {
            out[i] = kNaN;
            continue;
        }
        const double y = bound(a[i], std::fabs(b[i]) * L);
        out[i] = prev[i] = y;
        init[i] = 1;
    }
}

// The output moves toward a by at most |b| * L per row (then, when B is
// given, bounded to B); a slot's first value passes (bounded to B).
inline void k_dependent_change(const double* a, const double* b, double* prev, uint8_t* init, double* out, int64_t N,
                               double L, bool bounded, double B) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = a[i];
        if (bits_isnan(v) || bits_isnan(b[i])) {
            out[i] = kNaN;
            continue;
        }
        double y;
        if (init[i] == 0) {
            y = bounded ? bound(v, B) : v;
            init[i] = 1;
        } else {
            y = prev[i] + bound(v - prev[i], std::fabs(b[i]) * L);
            if (bounded) y = bound(y, B);
        }
        out[i] = prev[i] = y;
    }
}

}  // namespace tmn::limits

TMN_KERNELS_END
