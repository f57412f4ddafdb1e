// Per-step kernels of the skewness, kurtosis and k-th moment rotations: one
// pass over the instrument slots that evicts the ring entry written W steps
// ago, stores the new sample with its validity flag, updates the running
// power sums in place and writes the statistic.
//
// The arithmetic is fixed to the bit (operation order, powers as written),
// so the whole-matrix references reproduce it exactly. Plain C++, no Python;
// the bindings check every array against N and W before a kernel runs.
//
// A finite sample whose power overflows makes a running sum infinite, and
// NaN once that sample leaves the window (inf - inf). The slot's sums are
// then rebuilt from its ring column in time order, so it recovers as soon
// as the extreme value has gone; the rebuild is rare and costs O(W). The
// sums one statistic combines are rebuilt together: the lower powers of
// such a sample, finite, still swallowed every ordinary sample's digits
// while it was in the window, and a rebuilt sum beside them would give a
// wrong number where the running ones give NaN. The moment of an order
// other than 2 reads only the plain sum, which keeps its running value.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/ieee_bits.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::cumul {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The shared ring of one instance: W rows of N slots, row `pos` written by
// this step, `count` rows filled before it.
struct Ring {
    double* ring;
    uint8_t* valid;
    int64_t* nobs;
    int64_t N, W, pos, count;
};

// Ring rows of slot i, oldest first, flagged entries only.
template <typename F>
inline void for_each_in_time_order(const Ring& r, int64_t i, F&& f) {
    int64_t row = r.pos + 1 == r.W ? 0 : r.pos + 1;
    for (int64_t k = 0; k < r.W; ++k) {
        if (r.valid[row * r.N + i] != 0) f(r.ring[row * r.N + i]);
        row = row + 1 == r.W ? 0 : row + 1;
    }
}

// ------------------------------------------------------------ skewness, kurtosis

inline double skewness_of(double s1, double s2, double s3, int64_t n, bool standardise) {
    const double nf = static_cast<double>(n);
    const double mean = s1 / nf;
    const double m2 = s2 / nf - mean * mean;
    const double m3 = (s3 / nf - ((3.0 * mean) * s2) / nf) + ((2.0 * mean) * mean) * mean;
    const double skew = m3 / (m2 * std::sqrt(m2));
    const double z = standardise ? skew / std::sqrt(6.0 / nf) : skew;
    const bool ok = n >= 3 && !(m2 < 0.0 || m2 == 0.0) && bits_isfinite(skew) && bits_isfinite(z);
    return ok ? z : kNaN;
}

inline double kurtosis_of(double s1, double s2, double s3, double s4, int64_t n,
                          bool standardise) {
    const double nf = static_cast<double>(n);
    const double mean = s1 / nf;
    const double m2 = s2 / nf - mean * mean;
    double m4 = ((s4 / nf - ((4.0 * mean) * s3) / nf) + (((6.0 * mean) * mean) * s2) / nf) -
                (((3.0 * mean) * mean) * mean) * mean;
    m4 = m4 < 0.0 ? 0.0 : m4;
    const double kurt = m4 / (m2 * m2) - 3.0;
    const double z = standardise ? kurt / std::sqrt(24.0 / nf) : kurt;
    const bool ok = n >= 4 && !(m2 < 0.0 || m2 == 0.0) && bits_isfinite(kurt) && bits_isfinite(z);
    return ok ? z : kNaN;
}

// The statistic of order P (3: skewness, 4: excess kurtosis) from its sums.
template <int P, bool Std>
inline double cumulant_of(double s1, double s2, double s3, double s4, int64_t n) {
    if constexpr (P == 3)
        return skewness_of(s1, s2, s3, n, Std);
    else
        return kurtosis_of(s1, s2, s3, s4, n, Std);
}

// Running power sums of order P; s4 is unused for P = 3. Powers are
// v2 = v*v, v3 = v2*v, v4 = v*v3, alike for admitted and evicted samples.
template <int P>
struct PowerSums {
    double* s1;
    double* s2;
    double* s3;
    double* s4;

    bool has_nan(int64_t i) const {
        bool bad = bits_isnan(s1[i]) || bits_isnan(s2[i]) || bits_isnan(s3[i]);
        if constexpr (P == 4) bad = bad || bits_isnan(s4[i]);
        return bad;
    }

    // All sums of slot i summed again from the ring, oldest first.
    void rebuild(const Ring& r, int64_t i) const {
        double a1 = 0.0, a2 = 0.0, a3 = 0.0, a4 = 0.0;
        for_each_in_time_order(r, i, [&](double v) {
            const double v2 = v * v, v3 = v2 * v;
            a1 = a1 + v;
            a2 = a2 + v2;
            a3 = a3 + v3;
            if constexpr (P == 4) a4 = a4 + v * v3;
        });
        s1[i] = a1;
        s2[i] = a2;
        s3[i] = a3;
        if constexpr (P == 4) s4[i] = a4;
    }
};

// One step of a skewness (P = 3) or kurtosis (P = 4) operator; `Std`
// divides by the standard error.
template <int P, bool Std>
inline void power_sum_step(const double* __restrict x, const Ring& r, const PowerSums<P>& s,
                           double* __restrict out) {
    if (r.N <= 0) return;
    const int64_t N = r.N;
    double* __restrict slot = r.ring + r.pos * N;
    uint8_t* __restrict flag = r.valid + r.pos * N;
    int64_t* __restrict nobs = r.nobs;
    double* __restrict s1 = s.s1;
    double* __restrict s2 = s.s2;
    double* __restrict s3 = s.s3;
    double* __restrict s4 = s.s4;
    const bool full = r.count == r.W;
    int any_nan = 0;
    for (int64_t i = 0; i < N; ++i) {
        const double g = slot[i];
        const bool evict = full && flag[i] != 0;
        const double g2 = g * g, g3 = g2 * g;
        const double v = x[i];
        const bool ok = !bits_isnan(v);
        const double v2 = v * v, v3 = v2 * v;
        double a1 = s1[i], a2 = s2[i], a3 = s3[i], a4 = 0.0;
        a1 = evict ? a1 - g : a1;
        a2 = evict ? a2 - g2 : a2;
        a3 = evict ? a3 - g3 : a3;
        a1 = ok ? a1 + v : a1;
        a2 = ok ? a2 + v2 : a2;
        a3 = ok ? a3 + v3 : a3;
        if constexpr (P == 4) {
            a4 = s4[i];
            a4 = evict ? a4 - g * g3 : a4;
            a4 = ok ? a4 + v * v3 : a4;
            s4[i] = a4;
        }
        const int64_t n = wrapping_add(nobs[i], (ok ? 1 : 0) - (evict ? 1 : 0));
        slot[i] = ok ? v : 0.0;
        flag[i] = ok ? 1 : 0;
        s1[i] = a1;
        s2[i] = a2;
        s3[i] = a3;
        nobs[i] = n;
        any_nan |= static_cast<int>(bits_isnan(a1)) | static_cast<int>(bits_isnan(a2)) |
                   static_cast<int>(bits_isnan(a3)) | static_cast<int>(bits_isnan(a4));
        out[i] = ok ? cumulant_of<P, Std>(a1, a2, a3, a4, n) : kNaN;
    }
    if (!any_nan) return;
    for (int64_t i = 0; i < N; ++i) {
        if (!s.has_nan(i)) continue;
        s.rebuild(r, i);
        out[i] = flag[i] != 0 ? cumulant_of<P, Std>(s1[i], s2[i], s3[i], P == 4 ? s4[i] : 0.0, nobs[i])
                              : kNaN;
    }
}

// ------------------------------------------------------------ k-th moment

// Floor of the moment of order k: max(k + 1, 2), in 64 bits so that no
// order overflows it.
inline int64_t moment_floor(int32_t k) { return std::max<int64_t>(static_cast<int64_t>(k) + 1, 2); }

// The order 2 combines both sums, so both are rebuilt; other orders read
// only the plain sum, and a sum holding a number keeps its running value.
inline void moment_rebuild(const Ring& r, int64_t i, double* s1, double* sk, double e, bool both) {
    double a1 = 0.0, ak = 0.0;
    for_each_in_time_order(r, i, [&](double v) {
        a1 = a1 + v;
        ak = std::pow(v, e) + ak;
    });
    if (both || bits_isnan(s1[i])) s1[i] = a1;
    if (both || bits_isnan(sk[i])) sk[i] = ak;
}

// One step of the k-th centred moment. Every power is pow(v, k). The order 2
// reads the running sums; other orders scan the slot's ring column in row
// order, about the running mean. The scan walks the ring a block of slots at
// a time so that each ring row is read contiguously.
inline void moment_step(const double* __restrict x, const Ring& r, double* __restrict s1,
                        double* __restrict sk, double* __restrict out, int32_t k) {
    if (r.N <= 0) return;
    const int64_t N = r.N, W = r.W;
    const int64_t floor = moment_floor(k);
    const double e = static_cast<double>(k);
    double* __restrict slot = r.ring + r.pos * N;
    uint8_t* __restrict flag = r.valid + r.pos * N;
    const bool full = r.count == W;
    bool any_nan = false;
    for (int64_t i = 0; i < N; ++i) {
        if (full && flag[i] != 0) {
            const double g = slot[i];
            s1[i] = s1[i] - g;
            sk[i] = sk[i] - std::pow(g, e);
            r.nobs[i] = wrapping_add(r.nobs[i], -1);
        }
        const double v = x[i];
        if (bits_isnan(v)) {
            slot[i] = 0.0;
            flag[i] = 0;
            out[i] = kNaN;
        } else {
            slot[i] = v;
            flag[i] = 1;
            s1[i] = s1[i] + v;
            sk[i] = std::pow(v, e) + sk[i];
            r.nobs[i] = wrapping_add(r.nobs[i], 1);
        }
        any_nan |= bits_isnan(s1[i]) | bits_isnan(sk[i]);
    }
    if (any_nan)
        for (int64_t i = 0; i < N; ++i)
            if (bits_isnan(s1[i]) || bits_isnan(sk[i])) moment_rebuild(r, i, s1, sk, e, k == 2);

    if (k == 2) {
        for (int64_t i = 0; i < N; ++i) {
            const int64_t n = r.nobs[i];
            if (flag[i] == 0 || n < floor) {
                out[i] = kNaN;
                continue;
            }
            const double nf = static_cast<double>(n);
            const double mean = s1[i] / nf;
            double m = sk[i] / nf - mean * mean;
            m = m < 0.0 ? 0.0 : m;
            out[i] = bits_isfinite(m) ? m : kNaN;
        }
        return;
    }
    constexpr int64_t kBlock = 256;
    double mean[kBlock], acc[kBlock];
    bool take[kBlock];
    for (int64_t b0 = 0; b0 < N; b0 += kBlock) {
        const int64_t nb = std::min(kBlock, N - b0);
        for (int64_t i = 0; i < nb; ++i) {
            const int64_t n = r.nobs[b0 + i];
            take[i] = flag[b0 + i] != 0 && n >= floor;
            mean[i] = s1[b0 + i] / static_cast<double>(n);
            acc[i] = 0.0;
        }
        for (int64_t j = 0; j < W; ++j) {
            const double* row = r.ring + j * N + b0;
            const uint8_t* fl = r.valid + j * N + b0;
            for (int64_t i = 0; i < nb; ++i)
                if (take[i] && fl[i] != 0) acc[i] = acc[i] + std::pow(row[i] - mean[i], e);
        }
        for (int64_t i = 0; i < nb; ++i) {
            const double m = acc[i] / static_cast<double>(r.nobs[b0 + i]);
            out[b0 + i] = take[i] && bits_isfinite(m) ? m : kNaN;
        }
    }
}

}  // namespace tmn::cumul

TMN_KERNELS_END
