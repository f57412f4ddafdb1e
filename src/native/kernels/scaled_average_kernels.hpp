// Per-row kernels of the weighted-average rotations. Every instrument keeps a
// ring of its last W values with a validity flag per slot; the value that
// entered k rows ago weighs W - k (linear operators) or o - k, with o the
// instrument's effective window of the row (bucketed operators).
//
// Plain C++ (no Python). Sizes are the caller's responsibility: the bindings
// check every array against N and W, and pos against W, before a kernel runs.
// The arithmetic, its order included, is the operators' definition; results
// are reproducible to the bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/ieee_bits.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::wavg {

constexpr double kQNaN = std::numeric_limits<double>::quiet_NaN();

// The end of a linear row for one slot, the same in both regimes: the
// value or its absence is stored, the row counted and the mean written.
inline void finish_slot(double v, bool ok, int64_t n1, double ws1, double wv1, int64_t W,
                        double& slot, uint8_t& flag, int64_t& nobs, int64_t& pic, double& out) {
    nobs = n1;
    slot = ok ? v : 0.0;
    flag = ok ? 1 : 0;
    pic += pic < W ? 1 : 0;
    const double res = ws1 / wv1;
    out = (ok & (n1 > 0) & (wv1 > 0.0)) ? res : kQNaN;
}

// S and R of one slot summed afresh from its ring, oldest to newest: the
// slot j rows after the oldest of the window weighs j + 1, the newest
// (`pos`) W. Column i of a (W, N) ring.
[[gnu::cold, gnu::noinline]] inline void resum_linear(const double* ring, const uint8_t* valid_ring, int64_t N,
                                                      int64_t W, int64_t pos, int64_t i, double* S, double* R) {
    double s = 0.0, r = 0.0;
    for (int64_t j = 0; j < W; ++j) {
        const int64_t row = (pos + 1 + j) % W;
        if (valid_ring[row * N + i] == 0) continue;
        const double u = ring[row * N + i];
        r += u;
        s += static_cast<double>(j + 1) * u;
    }
    *S = s;
    *R = r;
}

// Values whose magnitude exceeds this bound can take S out of the float64
// range (the weights of a full window sum to W(W + 1)/2, and a row adds W
// times its value before it subtracts R); smaller ones cannot.
inline double extreme_bound(int64_t W) {
    const double w1 = static_cast<double>(W) + 1.0;
    return std::numeric_limits<double>::max() / (w1 * w1);
}

// Slot i's S and R summed afresh, and its mean of the row rewritten.
[[gnu::cold, gnu::noinline]] inline void resum_slot(const double* ring, const uint8_t* valid_ring, double* wsum,
                                                    double* rsum, const double* wvalid, const int64_t* nobs,
                                                    double* out, int64_t N, int64_t W, int64_t pos, int64_t i) {
    double s, r;
    resum_linear(ring, valid_ring, N, W, pos, i, &s, &r);
    wsum[i] = s;
    rsum[i] = r;
    out[i] = (valid_ring[pos * N + i] == 1 && nobs[i] > 0 && wvalid[i] > 0.0) ? s / wvalid[i] : kQNaN;
}

// Finite values whose weighted sum overflows leave S infinite, and once
// they have left the window NaN (inf - inf): carried from row to row, S
// and R never come back, and the slot's mean is NaN for the rest of the
// run. A slot whose S or R is not finite after the row has both summed
// afresh from its ring (rare, O(W)), its mean rewritten from the new S; a
// slot whose R alone went bad keeps its S and its mean. While the extreme
// values are in the window that gives a non-finite S again; the row on
// which the last of them leaves sums the slot afresh too (the sliding
// step), so from then on S and R are the window's own. Slots that never
// met a value beyond `extreme_bound` keep their running sums, so nothing
// such a run computes changes.
inline void heal_linear(const double* ring, const uint8_t* valid_ring, double* wsum, double* rsum,
                        const double* wvalid, const int64_t* nobs, double* out, int64_t N, int64_t W,
                        int64_t pos) {
    for (int64_t i = 0; i < N; ++i) {
        if (bits_isfinite(wsum[i]) && bits_isfinite(rsum[i])) continue;
        if (!bits_isfinite(wsum[i])) {
            resum_slot(ring, valid_ring, wsum, rsum, wvalid, nobs, out, N, W, pos, i);
            continue;
        }
        double s, r;
        resum_linear(ring, valid_ring, N, W, pos, i, &s, &r);
        rsum[i] = r;
    }
}

// Linearly weighted mean with O(1) work per instrument: S (weighted sum), R
// (plain sum) and V (weights of the valid slots) are carried from row to
// row. Subtracting R from S, and the valid count from V, lowers every
// present value's weight by one, so the oldest reaches 0 as it leaves.
//
// The regime is the same for every instrument: the full one (the slot at
// `pos` holds the oldest value, which leaves) when count == W, else the
// filling one (the slot is empty). Written as selects without early exits so
// each lane runs the same chain of operations as the two-branch description.
inline void linear_step(const double* __restrict x, double* __restrict ring,
                        uint8_t* __restrict valid_ring, double* __restrict wsum,
                        double* __restrict rsum, double* __restrict wvalid,
                        int64_t* __restrict pic, int64_t* __restrict nobs, double* __restrict out,
                        int64_t N, int64_t W, int64_t pos, int64_t count) {
    if (N <= 0) return;
    double* slot = ring + pos * N;  // based on ring, which the sum rebuild also reads
    uint8_t* flag = valid_ring + pos * N;
    const double Wf = static_cast<double>(W);
    if (count == W) {
        // Sliding: retire the slot's old value, admit the new one.
        auto slide = [&](int64_t i) {
            const int64_t n = nobs[i];
            const double o = slot[i], v = x[i], ws0 = wsum[i], wv0 = wvalid[i], rs0 = rsum[i];
            const bool ok = v == v;
            const double ws_in = Wf * v + ws0, wv_in = Wf + wv0, rs_in = rs0 + v;
            const double ws1 = (ok ? ws_in : ws0) - rs0;
            const double wv1 = (ok ? wv_in : wv0) - static_cast<double>(n);
            const int64_t n1 = wrapping_add(n, (ok ? 1 : 0) - (flag[i] == 1 ? 1 : 0));
            wsum[i] = ws1;
            wvalid[i] = wv1;
            rsum[i] = (ok ? rs_in : rs0) - o;
            finish_slot(v, ok, n1, ws1, wv1, W, slot[i], flag[i], nobs[i], pic[i], out[i]);
        };
        const double L = extreme_bound(W);
        bool extreme = false;
        for (int64_t i = 0; i < N; ++i) extreme |= (flag[i] == 1) & !(std::fabs(slot[i]) <= L);
        if (!extreme) {
            for (int64_t i = 0; i < N; ++i) slide(i);
        } else {
            // A value that leaves after taking S to the edge of the range
            // takes the smaller values' part of S and R with it
            // ((x + big) - big): those slots are summed afresh once it has left.
            for (int64_t i = 0; i < N; ++i) {
                const bool leaving = flag[i] == 1 && !(std::fabs(slot[i]) <= L);
                slide(i);
                if (leaving) resum_slot(ring, valid_ring, wsum, rsum, wvalid, nobs, out, N, W, pos, i);
            }
        }
        heal_linear(ring, valid_ring, wsum, rsum, wvalid, nobs, out, N, W, pos);
        return;
    }
    // Filling: nothing leaves; the weights age before the new value enters.
    for (int64_t i = 0; i < N; ++i) {
        const double ws0 = wsum[i] - rsum[i];
        const double wv0 = wvalid[i] - static_cast<double>(nobs[i]);
        const double v = x[i], rs0 = rsum[i];
        const bool ok = v == v;
        const double ws_in = Wf * v + ws0, wv_in = Wf + wv0, rs_in = rs0 + v;
        const double ws1 = ok ? ws_in : ws0;
        const double wv1 = ok ? wv_in : wv0;
        const int64_t n1 = wrapping_add(nobs[i], ok ? 1 : 0);
        wsum[i] = ws1;
        wvalid[i] = wv1;
        rsum[i] = ok ? rs_in : rs0;
        finish_slot(v, ok, n1, ws1, wv1, W, slot[i], flag[i], nobs[i], pic[i], out[i]);
    }
    heal_linear(ring, valid_ring, wsum, rsum, wvalid, nobs, out, N, W, pos);
}

enum class BucketMode { Linear, Exponential };

// The bucket row as one check over all N buckets: usable when some bucket is
// present, none lies below 1 or above N, and 1 <= window_min <= W. K, the
// bucket span, is the integer part of the largest present bucket.
struct BucketRow {
    bool usable;
    double K;
};

inline BucketRow bucket_row(const double* b, int64_t N, int64_t W, int64_t window_min) {
    bool any = false;
    double lo = 0.0, hi = 0.0;
    for (int64_t i = 0; i < N; ++i) {
        const double v = b[i];
        if (std::isnan(v)) continue;
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    const bool usable = any && lo >= 1.0 && hi <= static_cast<double>(N) && window_min >= 1 &&
                        window_min <= W;
    return {usable, usable ? std::trunc(hi) : 0.0};
}

// Effective window of a bucket: W along a straight line (linear) or an
// exponential curve bent by s (exponential) down to window_min at b == K,
// rounded half away from zero and kept in [window_min, W]. A value that is
// not a number (only a scaling factor that is not a number can make one)
// falls back to W.
template <BucketMode M>
inline int64_t effective_window(double b, double K, int64_t W, int64_t window_min, double s) {
    const double Wf = static_cast<double>(W);
    const double mf = static_cast<double>(window_min);
    double v;
    if constexpr (M == BucketMode::Linear) {
        v = ((mf - Wf) / K) * b + Wf;
    } else {
        if (s <= 0.0) return W;
        const double t = std::log(s);
        const double d = 1.0 - std::exp(-std::log(s));
        if (d == 0.0) return W;
        const double e = std::exp(-(t / K) * b);
        const double r = (1.0 - e) / d;
        v = (1.0 - r) * (Wf - mf) + mf;
    }
    const double o = std::round(v);
    if (std::isnan(o)) return W;
    if (o < mf) return window_min;
    if (o > Wf) return W;
    return static_cast<int64_t>(o);
}

// One row of a bucketed weighted mean: ring bookkeeping for every slot, then
// the instrument's mean over its own effective window, recomputed from the
// ring (the weights follow the row's bucket, so no sum can be carried). On a
// row whose bucket row is unusable every present value (with a present
// bucket) passes through unchanged, as on the platform; the row is stored as
// any other.
template <BucketMode M>
inline void bucket_step(const double* __restrict x, const double* __restrict b,
                        double* __restrict ring, uint8_t* __restrict valid_ring,
                        int64_t* __restrict pic, int64_t* __restrict nobs, double* __restrict out,
                        int64_t N, int64_t W, int64_t window_min, int64_t pos, int64_t count,
                        double scaling_factor) {
    if (N <= 0) return;
    const BucketRow row = bucket_row(b, N, W, window_min);
    const bool full = count == W;
    double* slot = ring + pos * N;  // based on ring, which the rebuild also reads
    uint8_t* flag = valid_ring + pos * N;
    for (int64_t i = 0; i < N; ++i) {
        if (full && flag[i] == 1) nobs[i] = wrapping_add(nobs[i], -1);
        if (pic[i] < W) pic[i] += 1;
        const double v = x[i];
        if (std::isnan(v) || std::isnan(b[i])) {
            slot[i] = 0.0;
            flag[i] = 0;
            out[i] = kQNaN;
            continue;
        }
        slot[i] = v;
        flag[i] = 1;
        nobs[i] = wrapping_add(nobs[i], 1);
        if (!row.usable) {
            out[i] = v;
            continue;
        }
        // The cnt most recent slots, oldest first; slot k rows back weighs o - k.
        const int64_t o = effective_window<M>(b[i], row.K, W, window_min, scaling_factor);
        const int64_t cnt = pic[i] < o ? pic[i] : o;
        double num = 0.0, den = 0.0;
        for (int64_t k = cnt - 1; k >= 0; --k) {
            const int64_t r = pos - k < 0 ? pos - k + W : pos - k;
            const int64_t at = r * N + i;
            if (valid_ring[at] != 1) continue;
            const double w = static_cast<double>(o - k);
            num += w * ring[at];
            den += w;
        }
        out[i] = num / den;
    }
}

}  // namespace tmn::wavg

TMN_KERNELS_END
