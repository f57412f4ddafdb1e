// Per-step kernels of the logarithmic rotations: a window of log magnitudes
// with per-instrument running sums and counts of finite, zero and negative
// values, and the rolling product and geometric mean read from them.
//
// Plain C++ (no Python). The ring arrays are (W, N) row-major: slot p,
// instrument j at p * N + j. The bindings check every array against N and W
// before a kernel runs.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/ieee_bits.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::logwin {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Enters one row: a full window (count == W) first evicts the slot it
// overwrites; then the slot takes the value's log magnitude and its flags.
// A NaN or infinite value occupies its slot as invalid and changes no sum.
inline void update_step(const double* x, double* ring, uint8_t* valid_ring, uint8_t* zero_ring,
                        int8_t* sign_ring, double* zero_count, double* neg_count, int64_t* nobs,
                        double* running_sum_log, int64_t N, int64_t W, int64_t pos, int64_t count) {
    if (N <= 0) return;
    const bool evict = count == W;
    const int64_t base = pos * N;
    for (int64_t j = 0; j < N; ++j) {
        const int64_t s = base + j;
        if (evict) {
            if (valid_ring[s] != 0) {
                running_sum_log[j] -= ring[s];
                nobs[j] = wrapping_add(nobs[j], -1);
            }
            if (zero_ring[s] != 0) zero_count[j] -= 1.0;
            if (sign_ring[s] < 0) neg_count[j] -= 1.0;
        }
        const double v = x[j];
        if (!std::isfinite(v)) {
            ring[s] = 0.0;
            valid_ring[s] = 0;
            zero_ring[s] = 0;
            sign_ring[s] = 0;
            continue;
        }
        const bool zero = v == 0.0;
        const double L = zero ? 0.0 : std::log(std::fabs(v));
        ring[s] = L;
        valid_ring[s] = 1;
        zero_ring[s] = zero ? 1 : 0;
        sign_ring[s] = zero ? 0 : (v < 0.0 ? -1 : 1);
        running_sum_log[j] += L;
        nobs[j] = wrapping_add(nobs[j], 1);
        if (zero) zero_count[j] += 1.0;
        if (v < 0.0) neg_count[j] += 1.0;
    }
}

// The window's signed product (geo = false) or signed geometric mean over
// its finite values, for an instrument whose current value is finite and
// strictly positive; NaN otherwise, 0.0 when the window holds a zero.
template <bool Geo>
inline void output_step(const double* x, const double* zero_count, const double* neg_count,
                        const int64_t* nobs, const double* running_sum_log, double* out, int64_t N) {
    for (int64_t j = 0; j < N; ++j) {
        const double v = x[j];
        if (nobs[j] < 1 || !std::isfinite(v) || v <= 0.0) {
            out[j] = kNaN;
        } else if (zero_count[j] > 0.0) {
            out[j] = 0.0;
        } else {
            // Truncated as an integer: the count is a whole number held in a float.
            const double negs = std::trunc(neg_count[j]);
            const double s = std::fmod(negs, 2.0) != 0.0 ? -1.0 : 1.0;
            const double e = Geo ? running_sum_log[j] / static_cast<double>(nobs[j]) : running_sum_log[j];
            out[j] = s * std::exp(e);
        }
    }
}

}  // namespace tmn::logwin

TMN_KERNELS_END
