// Per-step kernels of the regression rotations: two inputs a and b per
// instrument over a ring of the last W steps, with pairwise validity (both
// present) for the cross moments and per-input validity for the ratio of
// means, the extreme ratios and the rank operator; the one-input
// lagged-difference slope.
//
// Plain C++ (no Python). The bindings check every array's type and shape
// against N and W before a kernel runs; counts, lengths and deque slots that
// come from a saved state are kept within their arrays here, so a corrupt
// state gives wrong numbers at worst, never an access outside them.
//
// Arithmetic is fixed to the bit so the whole-matrix references reproduce
// it: a running sum changes by "subtract what leaves the row, add what
// enters" (0.0 for a missing entry), products are formed alike on entry and
// on exit (a·b² as a·(b·b), a·b³ as (a·(b·b))·b, b³ as (b·b)·b), and the
// moments are
//     var = (Σx² − (n·m)·m) / (n − 1),  cov = (Σab − (n·m_a)·m_b) / (n − 1)
// (the sample forms; the co-moments use the population forms, divisor n, in
// constant time from the running power sums).
//
// A finite value whose product overflows leaves a running sum infinite, and
// NaN once it has left the window (inf − inf), for the rest of the run. A
// sum that is not finite after a step is therefore summed again from its
// slot's ring column, oldest row first (an input's own sum likewise); this
// is rare and costs O(W). While the value is in the window the sums that
// stayed finite keep their running values; when a sum that the operator's
// statistic combines comes back finite, all the sums it combines are summed
// again together, since the finite ones lost the other pairs' digits to
// that value.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/delta_kernels.hpp"
#include "kernels/deque_kernels.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::regress {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Missing-value and finiteness tests as comparisons, which vectorise (the
// bit-pattern tests of ieee_bits.hpp need 64-bit integer compares that SSE2
// lacks); the build never relaxes IEEE semantics, so they are exact.
inline bool present(double v) { return v == v; }
inline bool finite(double v) { return v - v == 0.0; }

using deque::Deque;
using deque::size_in_range;
using deque::slot_in_range;
using deque::wrap;

// The ring of one step: N slots per row, row `pos` written by this step,
// `count` rows filled before it.
struct Window {
    int64_t N, W, pos, count;
    bool full() const { return count == W; }
};

inline int64_t clamp_len(int64_t len, int64_t W) { return len < 0 ? 0 : (len > W ? W : len); }

// Rows of the ring from the oldest to the one this step wrote.
template <typename F>
inline void rows_oldest_first(const Window& w, F&& f) {
    int64_t row = w.pos + 1 == w.W ? 0 : w.pos + 1;
    for (int64_t k = 0; k < w.W; ++k) {
        f(row);
        row = row + 1 == w.W ? 0 : row + 1;
    }
}

// ------------------------------------------------------------ pair window

// The pair rings (a and b where both were present, else 0.0) and the eight
// running sums over them, with the count of present pairs.
struct PairState {
    double* ring_a;
    double* ring_b;
    uint8_t* valid;
    double* sa;
    double* sb;
    double* sqa;
    double* sqb;
    double* sab;
    double* sab2;
    double* sab3;
    double* sb3;
    int64_t* nobs;
};

inline bool pair_sums_finite(const PairState& p, int64_t i) {
    return finite(p.sa[i]) && finite(p.sb[i]) && finite(p.sqa[i]) &&
           finite(p.sqb[i]) && finite(p.sab[i]) && finite(p.sab2[i]) &&
           finite(p.sab3[i]) && finite(p.sb3[i]);
}

// The pair sums in PairState order, as bits of the set that one statistic
// combines.
enum PairSum : uint8_t {
    kSa = 1u << 0, kSb = 1u << 1, kSqa = 1u << 2, kSqb = 1u << 3,
    kSab = 1u << 4, kSab2 = 1u << 5, kSab3 = 1u << 6, kSb3 = 1u << 7,
};
constexpr uint8_t kAllPairSums = 0xff;

// The sums of slot i that are not finite, summed again from the ring,
// oldest row first. While the value that overflowed is still in the window
// its sum stays infinite and the finite sums keep their running values. Once
// a sum of `together` (the sums the operator's statistic combines) comes
// back finite, that value has left, and every sum of `together` is summed
// again with it: the finite ones had lost the other pairs' digits to that
// value while it was in the window, and a fresh sum beside them gave a wrong
// statistic for the rest of the run. A sum outside `together` that recovers
// changes nothing the statistic reads.
inline void repair_pair(const PairState& p, const Window& w, int64_t i, uint8_t together) {
    double a1 = 0.0, b1 = 0.0, a2 = 0.0, b2 = 0.0, ab = 0.0, ab2 = 0.0, ab3 = 0.0, b3 = 0.0;
    rows_oldest_first(w, [&](int64_t r) {
        const int64_t c = r * w.N + i;
        if (p.valid[c] == 0) return;
        const double x = p.ring_a[c], y = p.ring_b[c], y2 = y * y;
        a1 = a1 + x;
        b1 = b1 + y;
        a2 = a2 + x * x;
        b2 = b2 + y2;
        ab = ab + x * y;
        ab2 = ab2 + x * y2;
        ab3 = ab3 + (x * y2) * y;
        b3 = b3 + y2 * y;
    });
    double* const sums[8] = {p.sa, p.sb, p.sqa, p.sqb, p.sab, p.sab2, p.sab3, p.sb3};
    const double fresh[8] = {a1, b1, a2, b2, ab, ab2, ab3, b3};
    bool recovered = false;
    for (int k = 0; k < 8; ++k) recovered |= ((together >> k) & 1) && !finite(sums[k][i]) && finite(fresh[k]);
    for (int k = 0; k < 8; ++k)
        if ((recovered && ((together >> k) & 1)) || !finite(sums[k][i])) sums[k][i] = fresh[k];
}

// One step of the pair window: once the ring is full, the pair written W
// steps ago leaves every sum (a missing pair holds 0.0 and changes nothing);
// the new pair enters where both values are present. The floating-point
// part has no branches on the data; the counts and flags (of other widths)
// run in a loop of their own. Returns whether every sum stayed finite.
template <bool Full>
inline bool pair_rows(const double* __restrict a, const double* __restrict b, const PairState& p,
                      const Window& w) {
    const int64_t N = w.N;
    double* __restrict ra = p.ring_a + w.pos * N;
    double* __restrict rb = p.ring_b + w.pos * N;
    double* __restrict sa = p.sa;
    double* __restrict sb = p.sb;
    double* __restrict sqa = p.sqa;
    double* __restrict sqb = p.sqb;
    double* __restrict sab = p.sab;
    double* __restrict sab2 = p.sab2;
    double* __restrict sab3 = p.sab3;
    double* __restrict sb3 = p.sb3;
    int broken = 0;
    for (int64_t i = 0; i < N; ++i) {
        const double oa = Full ? ra[i] : 0.0, ob = Full ? rb[i] : 0.0, ob2 = ob * ob;
        const double x = a[i], y = b[i];
        const bool ok = present(x) & present(y);
        const double xs = ok ? x : 0.0, ys = ok ? y : 0.0, y2 = ys * ys;
        const double n1 = (sa[i] - oa) + xs;
        const double n2 = (sb[i] - ob) + ys;
        const double n3 = (sqa[i] - oa * oa) + xs * xs;
        const double n4 = (sqb[i] - ob2) + y2;
        const double n5 = (sab[i] - oa * ob) + xs * ys;
        const double n6 = (sab2[i] - oa * ob2) + xs * y2;
        const double n7 = (sab3[i] - (oa * ob2) * ob) + (xs * y2) * ys;
        const double n8 = (sb3[i] - ob2 * ob) + y2 * ys;
        sa[i] = n1;
        sb[i] = n2;
        sqa[i] = n3;
        sqb[i] = n4;
        sab[i] = n5;
        sab2[i] = n6;
        sab3[i] = n7;
        sb3[i] = n8;
        ra[i] = xs;
        rb[i] = ys;
        broken |= !finite(n1) | !finite(n2) | !finite(n3) | !finite(n4) | !finite(n5) | !finite(n6) |
                  !finite(n7) | !finite(n8);
    }
    uint8_t* __restrict flag = p.valid + w.pos * N;
    int64_t* __restrict nobs = p.nobs;
    for (int64_t i = 0; i < N; ++i) {
        const int64_t ok = present(a[i]) & present(b[i]);
        nobs[i] = wrapping_add(nobs[i], ok - (Full ? (flag[i] != 0) : 0));
        flag[i] = static_cast<uint8_t>(ok);
    }
    return broken == 0;
}

inline void pair_step(const double* a, const double* b, const PairState& p, const Window& w, uint8_t together) {
    if (w.N <= 0) return;
    if (w.full() ? pair_rows<true>(a, b, p, w) : pair_rows<false>(a, b, p, w)) return;
    for (int64_t i = 0; i < w.N; ++i)
        if (!pair_sums_finite(p, i)) repair_pair(p, w, i, together);
}

// ------------------------------------------------------------ one input

// One input's own ring (its value where present, else 0.0), its running sum
// and count, and optionally its window values in ascending order (row i of
// `sorted`, N rows of W, first lens[i] entries).
struct InputState {
    double* ring;
    uint8_t* valid;
    double* sum;
    int64_t* nobs;
    double* sorted = nullptr;
    int64_t* lens = nullptr;
};

inline double ring_sum(const InputState& s, const Window& w, int64_t i) {
    double acc = 0.0;
    rows_oldest_first(w, [&](int64_t r) {
        const int64_t c = r * w.N + i;
        if (s.valid[c] != 0) acc = acc + s.ring[c];
    });
    return acc;
}

// Removes one entry equal to v (the first not less than v) from an
// ascending row of len entries; nothing when every entry is less.
inline void sorted_remove(double* s, int64_t& len, double v) {
    const int64_t p = delta::first_not_less(s, len, v);
    if (p >= len) return;
    delta::shift(s, p + 1, p, len - p - 1);
    --len;
}

// Inserts v before the entries equal to it; a full row (a corrupt state
// only) first loses its last entry.
inline void sorted_insert(double* s, int64_t& len, int64_t W, double v) {
    if (len >= W) len = W - 1;
    const int64_t p = delta::first_not_less(s, len, v);
    delta::shift(s, p, p + 1, len - p);
    s[p] = v;
    ++len;
}

// One step of one input's window: the value written W steps ago leaves,
// the new value enters where present (with the sorted row when kept).
// One slot of one input's step: the value written W steps ago leaves, the
// new value enters where present (with the sorted row when kept). Returns
// whether the running sum is still finite.
template <bool Sorted>
inline bool input_slot(double v, const InputState& s, const Window& w, int64_t i) {
    const int64_t c = w.pos * w.N + i;
    const bool full = w.full();
    const bool leaves = full && s.valid[c] != 0;
    const double old = full ? s.ring[c] : 0.0;
    const bool ok = present(v);
    const double vs = ok ? v : 0.0;
    if constexpr (Sorted) {
        double* row = s.sorted + i * w.W;
        int64_t len = clamp_len(s.lens[i], w.W);
        if (leaves) sorted_remove(row, len, old);
        if (ok) sorted_insert(row, len, w.W, v);
        s.lens[i] = len;
    }
    const double total = (s.sum[i] - old) + vs;
    s.sum[i] = total;
    s.nobs[i] = wrapping_add(s.nobs[i], (ok ? 1 : 0) - (leaves ? 1 : 0));
    s.ring[c] = vs;
    s.valid[c] = ok ? 1 : 0;
    return finite(total);
}

// Running sums left non-finite by a step, summed again from the ring.
inline void repair_inputs(const InputState& s, const Window& w) {
    for (int64_t i = 0; i < w.N; ++i)
        if (!finite(s.sum[i])) s.sum[i] = ring_sum(s, w, i);
}

// One step of one input's window over all slots, the floating-point part
// without branches on the data; returns whether every sum stayed finite.
template <bool Full>
inline bool input_rows(const double* __restrict x, const InputState& s, const Window& w) {
    const int64_t N = w.N;
    double* __restrict cell = s.ring + w.pos * N;
    double* __restrict sum = s.sum;
    int broken = 0;
    for (int64_t i = 0; i < N; ++i) {
        const double old = Full ? cell[i] : 0.0;
        const double v = x[i];
        const double vs = present(v) ? v : 0.0;
        const double total = (sum[i] - old) + vs;
        sum[i] = total;
        cell[i] = vs;
        broken |= !finite(total);
    }
    uint8_t* __restrict flag = s.valid + w.pos * N;
    int64_t* __restrict nobs = s.nobs;
    for (int64_t i = 0; i < N; ++i) {
        const int64_t ok = present(x[i]);
        nobs[i] = wrapping_add(nobs[i], ok - (Full ? (flag[i] != 0) : 0));
        flag[i] = static_cast<uint8_t>(ok);
    }
    return broken == 0;
}

template <bool Sorted>
inline void input_step(const double* x, const InputState& s, const Window& w) {
    if (w.N <= 0) return;
    bool all_finite = true;
    if constexpr (Sorted) {
        for (int64_t i = 0; i < w.N; ++i) all_finite &= input_slot<true>(x[i], s, w, i);
    } else {
        all_finite = w.full() ? input_rows<true>(x, s, w) : input_rows<false>(x, s, w);
    }
    if (!all_finite) repair_inputs(s, w);
}

// The whole two-input step: pair window, then each input's own; `together`
// as for repair_pair.
inline void evict_insert(const double* a, const double* b, const PairState& p, const InputState& ia,
                         const InputState& ib, const Window& w, uint8_t together) {
    pair_step(a, b, p, w, together);
    input_step<false>(a, ia, w);
    input_step<false>(b, ib, w);
}

// ------------------------------------------------------------ regression statistics

enum Stat : int {
    Covariance = 0,
    Correlation = 1,
    Beta = 2,
    Alpha = 3,
    YEst = 4,
    Residual = 5,
    RSquared = 6,
    Projection = 7,
    Neutralization = 8,
};

struct PairSums {
    const double* sa;
    const double* sb;
    const double* sqa;
    const double* sqb;
    const double* sab;
    const int64_t* nobs;
};

// One of the nine statistics of n pairs with the sums sa, sb, sqa, sqb, sab
// (of a, b, a·a, b·b, a·b) at the current (x, y): NaN with fewer than two
// pairs or a missing current value.
template <int Code>
inline double stat_value(int64_t n, double sa, double sb, double sqa, double sqb, double sab, double x, double y) {
    const double nf = static_cast<double>(n);
    const double ma = sa / nf, mb = sb / nf, d1 = nf - 1.0;
    const double cov = (sab - (nf * ma) * mb) / d1;
    double r;
    if constexpr (Code == Covariance) {
        r = cov;
    } else {
        double va = (sqa - (nf * ma) * ma) / d1;
        double vb = (sqb - (nf * mb) * mb) / d1;
        va = va < 0.0 ? 0.0 : va;
        vb = vb < 0.0 ? 0.0 : vb;
        const double d = std::sqrt(va) * std::sqrt(vb);
        const double beta = vb > 0.0 ? cov / vb : kNaN;
        const double alpha = ma - mb * beta;
        if constexpr (Code == Correlation) {
            r = d > 0.0 ? cov / d : kNaN;
        } else if constexpr (Code == Beta) {
            r = beta;
        } else if constexpr (Code == Alpha) {
            r = alpha;
        } else if constexpr (Code == YEst) {
            r = beta * y + alpha;
        } else if constexpr (Code == Residual) {
            r = x - (beta * y + alpha);
        } else if constexpr (Code == RSquared) {
            const double c = cov / d;
            r = d > 0.0 ? c * c : kNaN;
        } else if constexpr (Code == Projection) {
            r = beta * y;
        } else if constexpr (Code == Neutralization) {
            r = x - beta * y;
        } else {
            r = kNaN;
        }
    }
    return ((n < 2) | !present(x) | !present(y)) ? kNaN : r;
}

// One of the nine statistics of the window's pairs at the current (a, b):
// NaN with fewer than two pairs or a missing current value.
template <int Code>
inline void stat_output(const double* __restrict a, const double* __restrict b, const PairSums& s,
                        double* __restrict out, int64_t N) {
    for (int64_t i = 0; i < N; ++i)
        out[i] = stat_value<Code>(s.nobs[i], s.sa[i], s.sb[i], s.sqa[i], s.sqb[i], s.sab[i], a[i], b[i]);
}

inline void stat_output(int32_t code, const double* a, const double* b, const PairSums& s, double* out,
                        int64_t N) {
    switch (code) {
        case Covariance: stat_output<Covariance>(a, b, s, out, N); break;
        case Correlation: stat_output<Correlation>(a, b, s, out, N); break;
        case Beta: stat_output<Beta>(a, b, s, out, N); break;
        case Alpha: stat_output<Alpha>(a, b, s, out, N); break;
        case YEst: stat_output<YEst>(a, b, s, out, N); break;
        case Residual: stat_output<Residual>(a, b, s, out, N); break;
        case RSquared: stat_output<RSquared>(a, b, s, out, N); break;
        case Projection: stat_output<Projection>(a, b, s, out, N); break;
        case Neutralization: stat_output<Neutralization>(a, b, s, out, N); break;
        default:
            for (int64_t i = 0; i < N; ++i) out[i] = kNaN;
    }
}

// Means, sample variances (at least 0), covariance and deviations of every
// slot's pairs, whole rows: a slot without pairs gets its sums as means.
inline void pair_stats(const PairSums& s, int64_t N, double* mean_a, double* mean_b, double* var_a,
                       double* var_b, double* cov, double* std_a, double* std_b) {
    for (int64_t i = 0; i < N; ++i) {
        const int64_t n = s.nobs[i];
        const double ns = n > 0 ? static_cast<double>(n) : 1.0;
        const double den = n > 1 ? static_cast<double>(n - 1) : 1.0;
        const double ma = s.sa[i] / ns, mb = s.sb[i] / ns;
        double va = n > 1 ? (s.sqa[i] - (ns * ma) * ma) / den : kNaN;
        double vb = n > 1 ? (s.sqb[i] - (ns * mb) * mb) / den : kNaN;
        va = va < 0.0 ? 0.0 : va;
        vb = vb < 0.0 ? 0.0 : vb;
        mean_a[i] = ma;
        mean_b[i] = mb;
        var_a[i] = va;
        var_b[i] = vb;
        cov[i] = n > 1 ? (s.sab[i] - (ns * ma) * mb) / den : kNaN;
        std_a[i] = std::sqrt(va);
        std_b[i] = std::sqrt(vb);
    }
}

// ------------------------------------------------------------ co-moments

struct PowerSums {
    PairSums p;
    const double* sab2;
    const double* sab3;
    const double* sb3;
};

// Co-skewness E[(a - ma)(b - mb)^2] / (sa sb^2) or co-kurtosis
// E[(a - ma)(b - mb)^3] / (sa sb^3) with population moments, from the
// running power sums; NaN unless the window holds more than two pairs and
// the current pair (`current`, the flags of the row this step wrote) is
// present, and where the denominator is not positive.
template <bool Kurtosis>
inline void comoment_output(const uint8_t* __restrict current, const PowerSums& s, double* __restrict out,
                            int64_t N) {
    const PairSums& p = s.p;
    for (int64_t i = 0; i < N; ++i) {
        const int64_t n = p.nobs[i];
        const double nf = static_cast<double>(n);
        const double ma = p.sa[i] / nf, mb = p.sb[i] / nf;
        double va = (p.sqa[i] - ma * (nf * ma)) / nf;
        double vb = (p.sqb[i] - (nf * mb) * mb) / nf;
        va = va < 0.0 ? 0.0 : va;
        vb = vb < 0.0 ? 0.0 : vb;
        const double mb2 = mb * mb;
        double den, m;
        if constexpr (!Kurtosis) {
            den = vb * std::sqrt(va);
            m = (((mb2 * p.sa[i]) + (s.sab2[i] - (2.0 * mb) * p.sab[i])) - ma * p.sqb[i]) + (nf * ma) * mb2;
        } else {
            den = vb * (std::sqrt(vb) * std::sqrt(va));
            const double mb3 = mb2 * mb;
            m = (((((3.0 * mb2) * p.sab[i] + (s.sab3[i] - (3.0 * mb) * s.sab2[i])) - p.sa[i] * mb3) -
                  ma * s.sb3[i]) +
                 ((3.0 * ma) * mb) * p.sqb[i]) -
                ((2.0 * ma) * nf) * mb3;
        }
        const int ok = (n > 2) & (current[i] != 0) & !(den <= 0.0);
        out[i] = ok ? m / nf / den : kNaN;
    }
}

// The ratio of the extremes (smallest, or largest with Max) of the present
// pairs' a values and b values, found by scanning the rings; `stride` is the
// rings' row length.
template <bool Max>
inline void scan_ratio(const double* ring_a, const double* ring_b, const uint8_t* valid, const int64_t* nobs,
                       double* out, int64_t N, int64_t stride, int64_t W) {
    for (int64_t i = 0; i < N; ++i) {
        if (nobs[i] < 1 || W < 1) {
            out[i] = kNaN;
            continue;
        }
        bool found = false;
        double ea = 0.0, eb = 0.0;
        for (int64_t r = 0; r < W; ++r) {
            const int64_t c = r * stride + i;
            if (valid[c] == 0) continue;
            const double va = ring_a[c], vb = ring_b[c];
            if (!found) {
                ea = va;
                eb = vb;
                found = true;
                continue;
            }
            if (Max ? va > ea : va < ea) ea = va;
            if (Max ? vb > eb : vb < eb) eb = vb;
        }
        out[i] = (found && eb != 0.0) ? ea / eb : kNaN;
    }
}

// out = x where both x and y are present (the forward estimate of a total
// window below 2), else NaN.
inline void pass_through(const double* __restrict x, const double* __restrict y, double* __restrict out,
                         int64_t N) {
    for (int64_t i = 0; i < N; ++i) out[i] = (present(x[i]) & present(y[i])) ? x[i] : kNaN;
}

// out = NaN where x or y is missing; other entries stay.
inline void blank_missing(const double* __restrict x, const double* __restrict y, double* __restrict out,
                          int64_t N) {
    for (int64_t i = 0; i < N; ++i) out[i] = (present(x[i]) & present(y[i])) ? out[i] : kNaN;
}

// ------------------------------------------------------------ ratio of means

// mean(a) / mean(b), each over that input's own present values.
inline void mean_ratio_output(const double* __restrict a, const double* __restrict b, const InputState& ia,
                              const InputState& ib, double* __restrict out, int64_t N) {
    for (int64_t i = 0; i < N; ++i) {
        const int64_t na = ia.nobs[i], nb = ib.nobs[i];
        const double ca = na > 0 ? static_cast<double>(na) : 1.0;
        const double cb = nb > 0 ? static_cast<double>(nb) : 1.0;
        const double ma = ia.sum[i] / ca, mb = ib.sum[i] / cb;
        const double ratio = mb != 0.0 ? ma / mb : kNaN;
        const int bad = !present(a[i]) | !present(b[i]) | (na < 1) | (nb < 1);
        out[i] = bad ? kNaN : ratio;
    }
}

// ------------------------------------------------------------ extreme deques

// One step of one input's deque in column i: with `expire`, the entries
// that have left the window (steps at or before now - W) go from the front;
// with `push`, step `now` (value v) is appended after the back entries it
// supersedes are dropped: those not smaller (Min) or not larger than v, so
// of equal values the newest stays. Entry values are read from `ring` at
// row step mod W, found from the row of `now` without a division where
// they can be. Returns whether the deque holds an entry, with the front
// entry's value (the window's extreme) in `front_value`.
template <bool Min>
inline bool deque_advance(const Deque& d, int64_t i, int64_t N, int64_t W, const double* ring,
                          const deque::RowOf& row, int64_t now, bool expire, bool push, double v,
                          double& front_value) {
    int64_t front = slot_in_range(d.front[i], W);
    int64_t back = slot_in_range(d.back[i], W);
    int64_t size = size_in_range(d.size[i], W);
    const int64_t expired = now - W;
    while (expire && size > 0 && d.ts[front * N + i] <= expired) {
        front = front + 1 == W ? 0 : front + 1;
        --size;
    }
    if (push) {
        while (size > 0) {
            const int64_t p = back == 0 ? W - 1 : back - 1;
            const double held = ring[row(d.ts[p * N + i]) * N + i];
            const bool superseded = Min ? (held >= v) : (held <= v);
            if (!superseded) break;
            back = p;
            --size;
        }
        if (size == W) {  // only a corrupt state gets here: make room at the front
            front = front + 1 == W ? 0 : front + 1;
            --size;
        }
        d.ts[back * N + i] = now;
        back = back + 1 == W ? 0 : back + 1;
        ++size;
    }
    d.front[i] = static_cast<int32_t>(front);
    d.back[i] = static_cast<int32_t>(back);
    d.size[i] = static_cast<int32_t>(size);
    if (size == 0) return false;
    front_value = ring[row(d.ts[front * N + i]) * N + i];
    return true;
}

// One step of the extreme-ratio operators (minimum with Min): both inputs'
// windows and deques advance by step `now`, then min(a)/min(b) (or the
// maxima) where both current values are present and b's extreme is not 0.
template <bool Min>
inline void extreme_deque_step(const double* a, const double* b, const InputState& ia, const InputState& ib,
                               const Deque& da, const Deque& db, double* out, const Window& w, int64_t now) {
    const int64_t N = w.N, W = w.W;
    const deque::RowOf row = deque::RowOf::at(now, W);
    bool broken = false;
    for (int64_t i = 0; i < N; ++i) {
        const double x = a[i], y = b[i];
        broken |= !input_slot<false>(x, ia, w, i);
        broken |= !input_slot<false>(y, ib, w, i);
        const bool va = present(x), vb = present(y);
        double num = 0.0, den = 0.0;
        const bool ha = deque_advance<Min>(da, i, N, W, ia.ring, row, now, true, va, x, num);
        const bool hb = deque_advance<Min>(db, i, N, W, ib.ring, row, now, true, vb, y, den);
        const bool ok = va && vb && ha && hb && ia.nobs[i] > 0 && ib.nobs[i] > 0;
        out[i] = (ok && den != 0.0) ? num / den : kNaN;
    }
    if (broken) {
        repair_inputs(ia, w);
        repair_inputs(ib, w);
    }
}

inline void extreme_deque_step(bool min, const double* a, const double* b, const InputState& ia,
                               const InputState& ib, const Deque& da, const Deque& db, double* out,
                               const Window& w, int64_t now) {
    if (min)
        extreme_deque_step<true>(a, b, ia, ib, da, db, out, w, now);
    else
        extreme_deque_step<false>(a, b, ia, ib, da, db, out, w, now);
}

// The same operators over the sorted windows: the extremes are the first
// and last entries of each input's sorted row.
inline void extreme_sorted_step(bool min, const double* a, const double* b, const InputState& ia,
                                const InputState& ib, double* out, const Window& w) {
    input_step<true>(a, ia, w);
    input_step<true>(b, ib, w);
    const int64_t W = w.W;
    for (int64_t i = 0; i < w.N; ++i) {
        const int64_t la = clamp_len(ia.lens[i], W), lb = clamp_len(ib.lens[i], W);
        const bool ok = present(a[i]) && present(b[i]) && ia.nobs[i] > 0 && ib.nobs[i] > 0 && la > 0 &&
                        lb > 0;
        if (!ok) {
            out[i] = kNaN;
            continue;
        }
        const double num = min ? ia.sorted[i * W] : ia.sorted[i * W + la - 1];
        const double den = min ? ib.sorted[i * W] : ib.sorted[i * W + lb - 1];
        out[i] = den != 0.0 ? num / den : kNaN;
    }
}

// A deque rebuilt from its input's ring: the last `count` steps before
// `head`, oldest first, pushed as the steps pushed them.
template <bool Min>
inline void rebuild_deque(const double* ring, const uint8_t* valid, const Deque& d, int64_t N, int64_t W,
                          int64_t head, int64_t count) {
    std::fill(d.ts, d.ts + W * N, int64_t{0});
    std::fill(d.front, d.front + N, 0);
    std::fill(d.back, d.back + N, 0);
    std::fill(d.size, d.size + N, 0);
    double front = 0.0;
    for (int64_t t = head - count; t < head; ++t) {
        const int64_t pos = wrap(t, W);
        const deque::RowOf row = deque::RowOf::at(t, W);
        for (int64_t i = 0; i < N; ++i)
            if (valid[pos * N + i] != 0) deque_advance<Min>(d, i, N, W, ring, row, t, false, true, ring[pos * N + i], front);
    }
}

inline void rebuild_deque(bool min, const double* ring, const uint8_t* valid, const Deque& d, int64_t N,
                          int64_t W, int64_t head, int64_t count) {
    if (min)
        rebuild_deque<true>(ring, valid, d, N, W, head, count);
    else
        rebuild_deque<false>(ring, valid, d, N, W, head, count);
}

// ------------------------------------------------------------ rank delta

// GM - AM of the two inputs' time-series ranks: an input's rank is the
// number of its window values strictly below the current one over the
// number of its window values less one.
inline void amgm_step(const double* a, const double* b, const InputState& ia, const InputState& ib, double* out,
                      const Window& w) {
    input_step<true>(a, ia, w);
    input_step<true>(b, ib, w);
    const int64_t W = w.W;
    for (int64_t i = 0; i < w.N; ++i) {
        const int64_t na = ia.nobs[i], nb = ib.nobs[i];
        if (!present(b[i]) || !present(a[i]) || na <= 1 || nb <= 1) {
            out[i] = kNaN;
            continue;
        }
        const int64_t ka = delta::first_not_less(ia.sorted + i * W, clamp_len(ia.lens[i], W), a[i]);
        const int64_t kb = delta::first_not_less(ib.sorted + i * W, clamp_len(ib.lens[i], W), b[i]);
        const double ra = static_cast<double>(ka) / static_cast<double>(na - 1);
        const double rb = static_cast<double>(kb) / static_cast<double>(nb - 1);
        out[i] = std::sqrt(ra * rb) - (ra + rb) * 0.5;
    }
}

// ------------------------------------------------------------ lagged-difference slope

// out = sum over the filled lags i of (x - x[t-i]) * (1/i), a missing
// lagged value contributing zero, in increasing lag order from 0.0; NaN
// where x is missing. Then x enters row `pos`.
inline void slope_step(const double* __restrict x, double* __restrict ring, uint8_t* __restrict valid,
                       const double* __restrict reciprocal, double* __restrict out, int64_t N, int64_t W,
                       int64_t pos, int64_t count) {
    if (N <= 0) return;
    for (int64_t j = 0; j < N; ++j) out[j] = 0.0;
    const int64_t L = std::min(count, W);
    for (int64_t lag = 1; lag <= L; ++lag) {
        const double wgt = reciprocal[lag - 1];
        const int64_t r = (W + pos - lag) % W;
        const double* __restrict held = ring + r * N;
        const uint8_t* __restrict flag = valid + r * N;
        for (int64_t j = 0; j < N; ++j) out[j] = ((x[j] - held[j]) * wgt) * (flag[j] != 0 ? 1.0 : 0.0) + out[j];
    }
    double* __restrict cell = ring + pos * N;
    uint8_t* __restrict flag = valid + pos * N;
    for (int64_t j = 0; j < N; ++j) {
        const bool ok = present(x[j]);
        out[j] = ok ? out[j] : kNaN;
        cell[j] = ok ? x[j] : 0.0;
        flag[j] = ok ? 1 : 0;
    }
}

// ------------------------------------------------------------ saved states

// What a restored state gets wrong: the key, the problem and the instrument.
struct Fault {
    const char* key = nullptr;
    const char* problem = nullptr;
    int64_t instrument = -1;
    explicit operator bool() const { return key != nullptr; }
};

// One ring with its flags and (unless null) its count: flags are 0 or 1,
// none past the filled rows, a present value is not NaN, a missing one is
// stored as 0.0, and the count matches the flags.
inline Fault check_ring(const char* ring_key, const char* flag_key, const char* nobs_key, const double* ring,
                        const uint8_t* flag, const int64_t* nobs, int64_t N, int64_t W, int64_t count) {
    std::vector<int64_t> seen(static_cast<size_t>(N), 0);
    for (int64_t r = 0; r < W; ++r)
        for (int64_t i = 0; i < N; ++i) {
            const uint8_t f = flag[r * N + i];
            const double v = ring[r * N + i];
            if (f > 1) return {flag_key, "holds values other than 0 and 1", i};
            if (f == 0) {
                if (v != 0.0) return {ring_key, "holds a value where its flag is 0", i};
                continue;
            }
            if (r >= count) return {flag_key, "flags rows beyond the filled count", i};
            if (!present(v)) return {ring_key, "holds NaN where its flag is 1", i};
            ++seen[static_cast<size_t>(i)];
        }
    if (nobs)
        for (int64_t i = 0; i < N; ++i)
            if (seen[static_cast<size_t>(i)] != nobs[i]) return {nobs_key, "does not match the count of its flags", i};
    return {};
}

// The pair rings against the single-input rings: a present pair has both
// values present and equal to theirs; a missing pair holds 0.0.
inline Fault check_pairs(const PairState& p, const InputState& ia, const InputState& ib, int64_t N, int64_t W,
                         int64_t count) {
    if (Fault f = check_ring("ring_a", "valid_pair_ring", "nobs_pair", p.ring_a, p.valid, p.nobs, N, W, count))
        return f;
    for (int64_t r = 0; r < W; ++r)
        for (int64_t i = 0; i < N; ++i) {
            const int64_t c = r * N + i;
            if (p.valid[c] == 0) {
                if (p.ring_b[c] != 0.0) return {"ring_b", "holds a value where its flag is 0", i};
                continue;
            }
            if (ia.valid[c] == 0 || ib.valid[c] == 0)
                return {"valid_pair_ring", "flags a pair whose inputs are not both flagged", i};
            if (!(p.ring_a[c] == ia.ring[c])) return {"ring_a", "differs from 'ring_a_raw' at a flagged pair", i};
            if (!(p.ring_b[c] == ib.ring[c])) return {"ring_b", "differs from 'ring_b_raw' at a flagged pair", i};
        }
    return {};
}

// The first instrument whose deque is not the one the per-step update keeps
// for its window (front, back and size in range, back = front + size, and
// the same steps in the same order), or -1. `scratch` is a deque of the
// same shape.
template <bool Min>
inline int64_t deque_mismatch(const double* ring, const uint8_t* valid, const Deque& given, const Deque& scratch,
                              int64_t N, int64_t W, int64_t head, int64_t count) {
    rebuild_deque<Min>(ring, valid, scratch, N, W, head, count);
    for (int64_t i = 0; i < N; ++i) {
        const int64_t front = given.front[i], back = given.back[i], size = given.size[i];
        if (front < 0 || front >= W || back < 0 || back >= W || size < 0 || size > W) return i;
        if ((front + size) % W != back || size != scratch.size[i]) return i;
        for (int64_t k = 0; k < size; ++k)
            if (given.ts[((front + k) % W) * N + i] != scratch.ts[k * N + i]) return i;
    }
    return -1;
}

}  // namespace tmn::regress

TMN_KERNELS_END
