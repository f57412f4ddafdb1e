// Kernels of the change-statistic rotations: each instrument's percentage
// change against its value `window` rows earlier, a ring of the last
// `window` changes, and the mean, sample deviation, minimum, maximum or
// median of the valid changes in it.
//
// The arithmetic is fixed to the bit, so the whole-matrix references
// reproduce it exactly. Plain C++, no Python; the bindings check every
// array against N and W before a kernel runs.
//
// Guards beyond the plain update rules, both rare and O(W) per slot:
// - An infinite change (a finite value over a tiny base) makes the running
//   sums infinite, and NaN once it leaves the window; such a slot's sums are
//   rebuilt from its change ring in time order. A finite change whose square
//   overflows does so to the sum of squares alone, while the plain sum lost
//   the other changes' digits to it: both sums are rebuilt together.
// - The sorted kernel inserts only where the row has room; a row that
//   disagrees with its ring (so that it would overflow) is rebuilt from the
//   ring by the operators, never written past its `window` entries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "kernels/count_below.hpp"
#include "kernels/ieee_bits.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::chg {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// (x - base) / base, NaN for a zero base of either sign; a NaN on either
// side gives NaN through the arithmetic.
inline double pct_change(double x, double base) { return base == 0.0 ? kNaN : (x - base) / base; }

// ------------------------------------------------------------ mean and deviation

inline void mean_update(double p, double e, bool has_e, double& S) {
    if (has_e && !bits_isnan(e)) S = S - e;
    if (!bits_isnan(p)) S = p + S;
}

inline double mean_value(double p, double S, int64_t n) {
    return (bits_isnan(p) || n < 1) ? kNaN : S / static_cast<double>(n);
}

inline void std_update(double p, double e, bool has_e, double& S, double& Q) {
    if (has_e && !bits_isnan(e)) {
        S = S - e;
        Q = Q - e * e;
    }
    if (!bits_isnan(p)) {
        S = S + p;
        Q = p * p + Q;
    }
}

inline double std_value(double p, double S, double Q, int64_t n) {
    if (bits_isnan(p) || n < 2) return kNaN;
    const double nf = static_cast<double>(n);
    const double m = S / nf;
    const double t = (nf * m) * m;
    double v = (Q - t) / static_cast<double>(n - 1);
    v = v < 0.0 ? 0.0 : v;
    const double d = std::sqrt(v);
    return d == 0.0 ? kNaN : d;
}

// The change ring of one instance: W rows of N slots, `last` the row written
// most recently.
struct ChangeRing {
    const double* pct;
    int64_t N, W, last;
};

// Slot i's valid changes, oldest first.
template <typename F>
inline void for_each_change(const ChangeRing& r, int64_t i, F&& f) {
    int64_t row = r.last + 1 == r.W ? 0 : r.last + 1;
    for (int64_t k = 0; k < r.W; ++k) {
        const double v = r.pct[row * r.N + i];
        if (!bits_isnan(v)) f(v);
        row = row + 1 == r.W ? 0 : row + 1;
    }
}

// The sums of a slot one of which turned NaN, both summed again from its
// ring, oldest first. Q is null for the mean.
inline void rebuild_sums(const ChangeRing& r, int64_t i, double* S, double* Q) {
    double s = 0.0, q = 0.0;
    for_each_change(r, i, [&](double v) {
        s = s + v;
        q = q + v * v;
    });
    S[i] = s;
    if (Q) Q[i] = q;
}

// The two module-level kernels: an update pass, then an output pass.
inline void mean_kernel(const double* pct, const double* ev, bool has_e, double* S,
                        const int64_t* nobs, double* out, int64_t pct_count, int64_t N) {
    if (N <= 0) return;
    for (int64_t i = 0; i < N; ++i) mean_update(pct[i], has_e ? ev[i] : 0.0, has_e, S[i]);
    for (int64_t i = 0; i < N; ++i) out[i] = pct_count <= 0 ? kNaN : mean_value(pct[i], S[i], nobs[i]);
}

inline void std_kernel(const double* pct, const double* ev, bool has_e, double* S, double* Q,
                       const int64_t* nobs, double* out, int64_t pct_count, int64_t N) {
    if (N <= 0) return;
    for (int64_t i = 0; i < N; ++i) std_update(pct[i], has_e ? ev[i] : 0.0, has_e, S[i], Q[i]);
    for (int64_t i = 0; i < N; ++i)
        out[i] = pct_count <= 0 ? kNaN : std_value(pct[i], S[i], Q[i], nobs[i]);
}

// Rebuilds the slots whose sums hold a NaN and rewrites their output.
inline void repair_sums(const ChangeRing& r, const double* pct, double* S, double* Q,
                        const int64_t* nobs, double* out) {
    for (int64_t i = 0; i < r.N; ++i) {
        if (!bits_isnan(S[i]) && !(Q && bits_isnan(Q[i]))) continue;
        rebuild_sums(r, i, S, Q);
        out[i] = Q ? std_value(pct[i], S[i], Q[i], nobs[i]) : mean_value(pct[i], S[i], nobs[i]);
    }
}

inline bool any_nan(const double* a, int64_t n) {
    int hit = 0;
    for (int64_t i = 0; i < n; ++i) hit |= static_cast<int>(bits_isnan(a[i]));
    return hit != 0;
}

// ------------------------------------------------------------ sorted rows

// First position in row[0, n) whose entry is not less than v (n if none).
// Short rows count the entries below v, four independent counts at a time
// (no branch to mispredict, no chain of dependent loads); longer ones take a
// binary search that moves right exactly when v is greater than the probed
// entry, written with selects. On a sorted row both give the lower bound; on
// any row the result lies in [0, n].
inline int64_t lower_bound(const double* row, int64_t n, double v) {
    if (n <= 64) return count_below(row, n, v);
    int64_t lo = 0, len = n;
    while (len > 0) {
        const int64_t half = len / 2;
        const bool right = v > row[lo + half];
        lo = right ? lo + half + 1 : lo;
        len = right ? len - half - 1 : half;
    }
    return lo;
}

// stat_code 0: minimum, 1: maximum, else the median of row[0, n), n >= 1.
inline double sorted_stat(const double* row, int64_t n, int32_t code) {
    if (code == 0) return row[0];
    if (code == 1) return row[n - 1];
    const int64_t h = n / 2;
    return (n % 2 == 1) ? row[h] : (row[h] + row[h - 1]) * 0.5;
}

// One slot of the sorted kernel on its row of W entries holding `n` sorted
// changes: take the displaced change out (the entry at its lower bound, if
// any entry is not below it), put the new one in front of the entries equal
// to it, read the statistic. Returns false, with the new change left out
// and a NaN output, when the row has no room for it.
//
// Taking out and putting in are done as one shift of the entries between
// the two positions; the row ends as the two separate block moves would
// leave it.
inline bool sorted_slot(double* row, int64_t& n, int64_t W, double p, double e, bool has_e,
                        int32_t code, double& out) {
    int64_t gone = -1;
    if (has_e && !bits_isnan(e)) {
        const int64_t lo = lower_bound(row, n, e);
        if (lo < n) gone = lo;
    }
    if (bits_isnan(p)) {
        if (gone >= 0) {
            for (int64_t k = gone; k + 1 < n; ++k) row[k] = row[k + 1];
            n -= 1;
        }
        out = kNaN;
        return true;
    }
    if (gone < 0 && n >= W) {
        out = kNaN;
        return false;
    }
    int64_t at = lower_bound(row, n, p);
    // The entries between the insertion point and the removed entry (or the
    // end) move one place as a chain through `carry`: short, and no library
    // call for a move of a few entries.
    double carry = p;
    if (gone >= 0) {
        // Position among the entries left once row[gone] is out.
        at -= row[gone] < p ? 1 : 0;
        at = std::min(at, n - 1);
        if (at >= gone) {
            for (int64_t k = at; k >= gone; --k) std::swap(carry, row[k]);
        } else {
            for (int64_t k = at; k <= gone; ++k) std::swap(carry, row[k]);
        }
    } else {
        for (int64_t k = at; k <= n; ++k) std::swap(carry, row[k]);
        n += 1;
    }
    out = sorted_stat(row, n, code);
    return true;
}

// Row j of the sorted matrix from column j of the change ring: its valid
// changes in ascending order, zeros after them. Returns their number.
inline int64_t rebuild_sorted_row(const double* ring, int64_t N, int64_t W, int64_t j, double* row) {
    int64_t n = 0;
    for (int64_t k = 0; k < W; ++k) {
        const double v = ring[k * N + j];
        if (!bits_isnan(v)) row[n++] = v;
    }
    std::sort(row, row + n);
    std::fill(row + n, row + W, 0.0);
    return n;
}

// The sorted kernel over N slots; `sorted` holds rows of W entries and
// `lens` entries lie in [0, W] (checked by the caller). A row without room
// for its new change disagrees with the ring: with the change ring at hand
// (`ring`, rows of N entries, already holding the new changes) it is
// rebuilt from its column and its statistic read again; without, the slot
// is left as it was with a NaN output. Returns the number of such rows.
inline int64_t sorted_kernel(const double* pct, const double* ev, bool has_e, double* sorted,
                             int64_t* lens, double* out, int64_t W, int64_t N, int32_t code,
                             const double* ring) {
    int64_t failed = 0;
    for (int64_t i = 0; i < N; ++i) {
        double* row = sorted + i * W;
        int64_t n = lens[i];
        if (!sorted_slot(row, n, W, pct[i], has_e ? ev[i] : 0.0, has_e, code, out[i])) {
            ++failed;
            if (ring) {
                n = rebuild_sorted_row(ring, N, W, i, row);
                out[i] = n < 1 ? kNaN : sorted_stat(row, n, code);
            }
        }
        lens[i] = n;
    }
    return failed;
}

// ------------------------------------------------------------ one operator row

// One row of the change-statistic base for slot i: the change against the
// raw ring's oldest value, the new value stored in its place, the change
// pushed into the change ring. `e` receives the change it displaced.
struct Rows {
    const double* x;
    double* raw;
    double* pct;
    int64_t* nobs;
    int64_t N, W, raw_pos, pct_pos;
    bool pct_full;

    double advance(int64_t i, double& e) const {
        double* rcell = raw + raw_pos * N + i;
        const double v = x[i];
        const double p = pct_change(v, *rcell);
        *rcell = v;
        double* pcell = pct + pct_pos * N + i;
        e = *pcell;
        int64_t n = nobs[i];
        if (pct_full && !bits_isnan(e)) n = wrapping_add(n, -1);
        if (!bits_isnan(p)) n = wrapping_add(n, 1);
        nobs[i] = n;
        *pcell = p;
        return p;
    }

    ChangeRing ring() const { return ChangeRing{pct, N, W, pct_pos}; }
};

inline void mean_row(const Rows& r, double* S, double* out) {
    for (int64_t i = 0; i < r.N; ++i) {
        double e;
        const double p = r.advance(i, e);
        mean_update(p, e, r.pct_full, S[i]);
        out[i] = mean_value(p, S[i], r.nobs[i]);
    }
    if (any_nan(S, r.N)) repair_sums(r.ring(), r.pct + r.pct_pos * r.N, S, nullptr, r.nobs, out);
}

inline void std_row(const Rows& r, double* S, double* Q, double* out) {
    for (int64_t i = 0; i < r.N; ++i) {
        double e;
        const double p = r.advance(i, e);
        std_update(p, e, r.pct_full, S[i], Q[i]);
        out[i] = std_value(p, S[i], Q[i], r.nobs[i]);
    }
    if (any_nan(S, r.N) || any_nan(Q, r.N))
        repair_sums(r.ring(), r.pct + r.pct_pos * r.N, S, Q, r.nobs, out);
}

inline void sorted_row(const Rows& r, double* sorted, int64_t* lens, double* out, int32_t code) {
    for (int64_t i = 0; i < r.N; ++i) {
        double e;
        const double p = r.advance(i, e);
        double* row = sorted + i * r.W;
        int64_t n = lens[i];
        if (!sorted_slot(row, n, r.W, p, e, r.pct_full, code, out[i])) {
            n = rebuild_sorted_row(r.pct, r.N, r.W, i, row);
            out[i] = n < 1 ? kNaN : sorted_stat(row, n, code);
        }
        lens[i] = n;
    }
}

// ------------------------------------------------------------ full scans

enum class Scan { Max, Min, Median };

// The statistic of column j's valid entries recomputed from the ring
// (ring rows of N entries); `scratch` holds W values for the median.
template <Scan S>
inline void scan_kernel(const double* pct, const double* ring, const int64_t* nobs, double* out,
                        int64_t pct_count, int64_t W, int64_t N, double* scratch) {
    for (int64_t j = 0; j < N; ++j) {
        if (pct_count < 1 || bits_isnan(pct[j]) || nobs[j] < 1 || W < 1) {
            out[j] = kNaN;
            continue;
        }
        int64_t n = 0;
        double best = kNaN;
        for (int64_t k = 0; k < W; ++k) {
            const double v = ring[k * N + j];
            if (bits_isnan(v)) continue;
            if constexpr (S == Scan::Max) {
                if (n == 0 || v > best) best = v;
            } else if constexpr (S == Scan::Min) {
                if (n == 0 || v < best) best = v;
            } else {
                int64_t m = n;
                while (m > 0 && scratch[m - 1] > v) {
                    scratch[m] = scratch[m - 1];
                    --m;
                }
                scratch[m] = v;
            }
            ++n;
        }
        if (n == 0)
            out[j] = kNaN;
        else if constexpr (S == Scan::Median)
            out[j] = sorted_stat(scratch, n, 2);
        else
            out[j] = best;
    }
}

}  // namespace tmn::chg

TMN_KERNELS_END
