// Per-step kernels of the deque rotations: a ring of the last W values per
// instrument plus a monotonic minimum and maximum deque of absolute steps,
// each held as a circular buffer of W slots in column i of a (W, N) array.
//
// Plain C++ (no Python). The bindings check every array's type and shape
// against N and W; the deque contents (slots, sizes, stored steps) come from
// state and are reduced into range before any use, so a corrupt state gives
// wrong numbers at worst, never an access outside the arrays.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::deque {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Non-negative remainder.
inline int64_t wrap(int64_t v, int64_t W) {
    const int64_t r = v % W;
    return r < 0 ? r + W : r;
}

inline int64_t slot_in_range(int64_t slot, int64_t W) {
    return (slot >= 0 && slot < W) ? slot : wrap(slot, W);
}

inline int64_t size_in_range(int64_t size, int64_t W) { return size < 0 ? 0 : (size > W ? W : size); }

// Ring row of an absolute step. A step of the window (now - W, now] lies a
// known distance behind `now`, whose row is known, so the common case needs
// no division; any other step (a corrupt state, or no known `now`) takes the
// remainder. Either way the row is s mod W.
struct RowOf {
    int64_t now;
    int64_t now_row;
    int64_t W;
    bool known;

    static RowOf at(int64_t now, int64_t W) { return RowOf{now, wrap(now, W), W, true}; }
    static RowOf unknown(int64_t W) { return RowOf{0, 0, W, false}; }

    int64_t operator()(int64_t s) const {
        if (known) {
            const uint64_t back = static_cast<uint64_t>(now) - static_cast<uint64_t>(s);
            if (back < static_cast<uint64_t>(W)) {
                const int64_t r = now_row - static_cast<int64_t>(back);
                return r < 0 ? r + W : r;
            }
        }
        return wrap(s, W);
    }
};

struct Deque {
    int64_t* ts;
    int32_t* front;
    int32_t* back;
    int32_t* size;
};

struct DequeView {
    const int64_t* ts;
    const int32_t* front;
    const int32_t* size;
};

inline DequeView view(const Deque& d) { return DequeView{d.ts, d.front, d.size}; }

// Entries at or before `expired` have left the window, all of them: an
// operator's consecutive steps retire at most one (the step `window` back),
// but a direct caller whose steps jump ahead may retire several at once.
inline void evict_front(const Deque& d, int64_t i, int64_t N, int64_t W, int64_t expired,
                        int64_t& front, int64_t& size) {
    while (size > 0 && d.ts[front * N + i] <= expired) {
        front = front + 1 == W ? 0 : front + 1;
        --size;
    }
}

// One step of one instrument's deque with the value v of step `now`: expire
// the front, drop the back entries that v supersedes (equal values too, so
// the most recent of equal extremes is kept), enter `now`.
template <bool Min>
inline void push(const Deque& d, int64_t i, int64_t N, int64_t W, double v, const double* ring,
                 const RowOf& row, int64_t now) {
    int64_t front = slot_in_range(d.front[i], W);
    int64_t back = slot_in_range(d.back[i], W);
    int64_t size = size_in_range(d.size[i], W);
    evict_front(d, i, N, W, now - W, front, size);
    while (size > 0) {
        const int64_t p = back == 0 ? W - 1 : back - 1;
        const double held = ring[row(d.ts[p * N + i]) * N + i];
        // Ordered comparisons: false when either side is NaN.
        const bool superseded = Min ? (held >= v) : (v >= held);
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
    d.front[i] = static_cast<int32_t>(front);
    d.back[i] = static_cast<int32_t>(back);
    d.size[i] = static_cast<int32_t>(size);
}

inline void expire(const Deque& d, int64_t i, int64_t N, int64_t W, int64_t now) {
    int64_t front = slot_in_range(d.front[i], W);
    int64_t size = size_in_range(d.size[i], W);
    if (size <= 0) return;
    evict_front(d, i, N, W, now - W, front, size);
    d.front[i] = static_cast<int32_t>(front);
    d.size[i] = static_cast<int32_t>(size);
}

// The window update of step `now` (ring row `pos`); `count` is the number of
// ring rows filled before this step. N >= 0, 1 <= W, 0 <= pos < W, now >= 0.
inline void update(const double* x, double* ring, uint8_t* nan_ring, double* nan_count,
                   int64_t* per_inst_count, const Deque& mn,
                   const Deque& mx, int64_t N, int64_t W, int64_t pos, int64_t now, int64_t count) {
    const RowOf row = RowOf::at(now, W);
    const bool full = count == W;
    double* cell = ring + pos * N;
    uint8_t* flag = nan_ring + pos * N;
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        if (full && flag[i] != 0) nan_count[i] -= 1.0;
        cell[i] = v;
        const bool missing = std::isnan(v);
        flag[i] = missing ? 1 : 0;
        if (per_inst_count[i] < W) per_inst_count[i] += 1;
        if (missing) {
            nan_count[i] += 1.0;
            expire(mn, i, N, W, now);
            expire(mx, i, N, W, now);
            continue;
        }
        push<true>(mn, i, N, W, v, ring, row, now);
        push<false>(mx, i, N, W, v, ring, row, now);
    }
}

// The front entry of a deque, or false when it is empty.
inline bool front_step(const DequeView& d, int64_t i, int64_t N, int64_t W, int64_t& s) {
    if (d.size[i] <= 0) return false;
    s = d.ts[slot_in_range(d.front[i], W) * N + i];
    return true;
}

enum class Extreme { Min, Max, Drawdown, Resize, SignedResize };

constexpr bool reads_min(Extreme k) {
    return k == Extreme::Min || k == Extreme::Resize || k == Extreme::SignedResize;
}
constexpr bool reads_max(Extreme k) { return k != Extreme::Min; }

// Outputs that read the extremes' values: the window minimum and maximum,
// the drawdown from the maximum and the rescaling into [min, max].
template <Extreme K>
inline void extreme_output(const double* __restrict x, const double* __restrict ring,
                           const DequeView& mn, const DequeView& mx, double* __restrict out,
                           int64_t N, int64_t W, const RowOf& row) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        int64_t smin = 0, smax = 0;
        if (std::isnan(v) || (reads_min(K) && !front_step(mn, i, N, W, smin)) ||
            (reads_max(K) && !front_step(mx, i, N, W, smax))) {
            out[i] = kNaN;
            continue;
        }
        const double lo = reads_min(K) ? ring[row(smin) * N + i] : 0.0;
        const double hi = reads_max(K) ? ring[row(smax) * N + i] : 0.0;
        if constexpr (K == Extreme::Min) {
            out[i] = lo;
        } else if constexpr (K == Extreme::Max) {
            out[i] = hi;
        } else if constexpr (K == Extreme::Drawdown) {
            out[i] = hi == 0.0 ? kNaN : (v - hi) / hi;
        } else {
            const double range = hi - lo;
            if (range == 0.0) {
                out[i] = kNaN;
            } else {
                const double q = (v - lo) / range;
                out[i] = K == Extreme::Resize ? q : q + q - 1.0;
            }
        }
    }
}

enum class Distance { Argmin, Argmax, Ratio, Delta };

constexpr bool reads_min(Distance k) { return k != Distance::Argmax; }
constexpr bool reads_max(Distance k) { return k != Distance::Argmin; }

// Steps between `now` and a stored step, in wrapping 64-bit arithmetic so a
// corrupt stored step cannot overflow.
inline int64_t steps_back(int64_t now, int64_t s, int64_t plus = 0) {
    return static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(s) +
                                static_cast<uint64_t>(plus));
}

// Outputs that read where the extremes lie: steps since the window's
// minimum or maximum, and the ratio and difference of both counted from one.
template <Distance K>
inline void distance_output(const double* __restrict x, const DequeView& mn, const DequeView& mx,
                            double* __restrict out, int64_t N, int64_t W, int64_t now) {
    for (int64_t i = 0; i < N; ++i) {
        int64_t smin = 0, smax = 0;
        if (std::isnan(x[i]) || (reads_min(K) && !front_step(mn, i, N, W, smin)) ||
            (reads_max(K) && !front_step(mx, i, N, W, smax))) {
            out[i] = kNaN;
            continue;
        }
        if constexpr (K == Distance::Argmin) {
            out[i] = static_cast<double>(steps_back(now, smin));
        } else if constexpr (K == Distance::Argmax) {
            out[i] = static_cast<double>(steps_back(now, smax));
        } else {
            const double dmin = static_cast<double>(steps_back(now, smin, 1));
            const double dmax = static_cast<double>(steps_back(now, smax, 1));
            if constexpr (K == Distance::Ratio)
                out[i] = dmax == 0.0 ? kNaN : dmin / dmax;
            else
                out[i] = dmin - dmax;
        }
    }
}

// ------------------------------------------------------------ restored states

// The first inconsistency of a restored window: the state key at fault, what
// is wrong and the instrument; key == nullptr when the window is consistent.
struct Fault {
    const char* key;
    const char* problem;
    int64_t instrument;
};

// One deque against what the update itself builds from the ring. `seen` is
// per_inst_count: the most recent steps of the window the instrument has
// been updated with (fewer than the window for one added by a resize). A
// step is an entry exactly when its value beats every later value seen.
// `keys` names ts, front, back and size.
inline Fault check_deque(const double* ring, const uint8_t* nan_ring, const int64_t* seen,
                         const Deque& d, bool min, int64_t N, int64_t W, int64_t head,
                         const char* const (&keys)[4]) {
    for (int64_t i = 0; i < N; ++i) {
        const int64_t front = d.front[i], back = d.back[i], size = d.size[i];
        if (front < 0 || front >= W) return {keys[1], "holds a slot outside [0, window)", i};
        if (back < 0 || back >= W) return {keys[2], "holds a slot outside [0, window)", i};
        if (size < 0 || size > W) return {keys[3], "holds a size outside [0, window]", i};
        if ((front + size) % W != back) return {keys[2], "is not front + size modulo the window", i};
        int64_t k = 0;  // entries matched, from the back
        bool any = false;
        double best = 0.0;
        const int64_t now = head - 1;
        for (int64_t s = now; s > now - seen[i]; --s) {
            const int64_t r = wrap(s, W);
            if (nan_ring[r * N + i] != 0) continue;
            const double v = ring[r * N + i];
            if (any && !(min ? v < best : v > best)) continue;
            any = true;
            best = v;
            if (k >= size || d.ts[wrap(back - 1 - k, W) * N + i] != s)
                return {keys[0], "does not hold the steps of the window's extremes", i};
            ++k;
        }
        if (k != size) return {keys[0], "does not hold the steps of the window's extremes", i};
    }
    return {nullptr, nullptr, 0};
}

// A whole restored window: NaN marks against the ring and the fill level,
// NaN counts, per-instrument step counts and both deques. `head` >= 0 and
// `count` = min(head, W) are checked by the caller.
inline Fault check_window(const double* ring, const uint8_t* nan_ring, const double* nan_count,
                          const int64_t* seen, const Deque& mn, const Deque& mx, int64_t N,
                          int64_t W, int64_t head, int64_t count) {
    for (int64_t i = 0; i < N; ++i) {
        int64_t nans = 0;
        for (int64_t r = 0; r < W; ++r) {
            const uint8_t flag = nan_ring[r * N + i];
            if (flag > 1) return {"nan_ring", "holds a value other than 0 and 1", i};
            if ((flag != 0) != std::isnan(ring[r * N + i]))
                return {"nan_ring", "does not mark the NaN cells of 'ring'", i};
            if (flag != 0 && r >= count) return {"nan_ring", "marks a ring row beyond the filled count", i};
            nans += flag;
        }
        if (nan_count[i] != static_cast<double>(nans)) return {"nan_count", "does not count the marks of 'nan_ring'", i};
        if (seen[i] < 0 || seen[i] > count) return {"per_inst_count", "lies outside [0, count]", i};
    }
    static constexpr const char* kMin[4] = {"min_deq_ts", "min_deq_front", "min_deq_back", "min_deq_size"};
    static constexpr const char* kMax[4] = {"max_deq_ts", "max_deq_front", "max_deq_back", "max_deq_size"};
    Fault f = check_deque(ring, nan_ring, seen, mn, true, N, W, head, kMin);
    if (f.key) return f;
    return check_deque(ring, nan_ring, seen, mx, false, N, W, head, kMax);
}

}  // namespace tmn::deque

TMN_KERNELS_END
