// Weight-transform kernels: cross-sectional rank, side clip, demean and
// resize of one weight row, and the liquidity top-bucket rescaling. Plain C++
// on raw float64 buffers; no Python objects, so bindings run them with the
// interpreter lock released.
//
// An entry is valid when it is not NaN; infinities are valid and take part in
// sorting, sums and means under IEEE arithmetic. Sums are numpy's pairwise
// add-reduction of the same entries in the same order, so every result equals
// the array-library formulation of these steps bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <vector>

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn {
namespace xform {

using i64 = std::int64_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- sums

// numpy's pairwise summation of f(0), ..., f(n - 1), the entries of a
// contiguous run: eight interleaved partial sums up to 128 entries, halves
// (cut at a multiple of eight) above that. Passes that sum a function of a
// row (absolute values, differences, products) give it as f, so the summed
// entries need no buffer of their own; f(i) must be a pure function of i.
template <class F>
[[gnu::always_inline]] inline double pairwise_block(const F& f, i64 off, i64 n) {
    if (n < 8) {
        double res = 0.0;
        for (i64 i = 0; i < n; ++i) res += f(off + i);
        return res;
    }
    // Eight named partials rather than an array, so they stay in registers.
    double r0 = f(off), r1 = f(off + 1), r2 = f(off + 2), r3 = f(off + 3), r4 = f(off + 4), r5 = f(off + 5),
           r6 = f(off + 6), r7 = f(off + 7);
    i64 i = 8;
    for (; i < n - (n % 8); i += 8) {
        const i64 o = off + i;
        r0 += f(o);
        r1 += f(o + 1);
        r2 += f(o + 2);
        r3 += f(o + 3);
        r4 += f(o + 4);
        r5 += f(o + 5);
        r6 += f(o + 6);
        r7 += f(o + 7);
    }
    double res = ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7));
    for (; i < n; ++i) res += f(off + i);
    return res;
}

template <class F>
double pairwise_split(const F& f, i64 off, i64 n) {
    if (n <= 128) return pairwise_block(f, off, n);
    i64 n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_split(f, off, n2) + pairwise_split(f, off + n2, n - n2);
}

template <class F>
[[gnu::always_inline]] inline double pairwise_map(const F& f, i64 n) {
    return n <= 128 ? pairwise_block(f, 0, n) : pairwise_split(f, 0, n);
}

inline double pairwise_partial(const double* a, i64 n) {
    return pairwise_map([a](i64 i) { return a[i]; }, n);
}

// Whether a[0, n) holds a NaN: a magnitude above infinity's bits borrows
// into the top bit (integer lanes, so the loop vectorises).
inline bool any_nan(const double* a, i64 n) {
    std::uint64_t hit = 0;
    for (i64 i = 0; i < n; ++i) {
        std::uint64_t u;
        std::memcpy(&u, &a[i], sizeof u);
        hit |= 0x7ff0000000000000ULL - (u & 0x7fffffffffffffffULL);
    }
    return (hit >> 63) != 0;
}

// add.reduce starts from the identity 0.0, so an all -0.0 run sums to 0.0.
inline double array_sum(const double* a, i64 n) { return 0.0 + pairwise_partial(a, n); }

// ---------------------------------------------------------------- sorting

// An unsigned key that orders like the double (NaN excluded); -0.0 and 0.0
// share one key, since they compare equal.
inline std::uint64_t ascending_key(double v) {
    if (v == 0.0) v = 0.0;
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

struct KeySlot {
    std::uint64_t key;
    i64 slot;
};

// Stable LSD radix sort by key, one byte per pass; a pass in which every key
// has the same byte would leave the order as it is and is skipped. Equal keys
// keep their order, as a stable (merge) sort leaves equal values. A short
// run takes a (stable) insertion sort instead: eight byte counts of 256
// cost more than it there.
inline void radix_sort(std::vector<KeySlot>& a) {
    const std::size_t m = a.size();
    if (m < 2) return;
    if (m <= 64) {
        for (std::size_t i = 1; i < m; ++i) {
            const KeySlot e = a[i];
            std::size_t j = i;
            while (j > 0 && a[j - 1].key > e.key) {
                a[j] = a[j - 1];
                --j;
            }
            a[j] = e;
        }
        return;
    }
    std::vector<std::size_t> counts(8 * 256, 0);
    for (const KeySlot& e : a)
        for (int b = 0; b < 8; ++b) ++counts[b * 256 + ((e.key >> (8 * b)) & 0xFF)];
    std::vector<KeySlot> tmp(m);
    KeySlot* src = a.data();
    KeySlot* dst = tmp.data();
    for (int b = 0; b < 8; ++b) {
        std::size_t* c = &counts[b * 256];
        if (c[(src[0].key >> (8 * b)) & 0xFF] == m) continue;
        std::size_t sum = 0;
        for (int d = 0; d < 256; ++d) {
            const std::size_t t = c[d];
            c[d] = sum;
            sum += t;
        }
        for (std::size_t i = 0; i < m; ++i) {
            const KeySlot e = src[i];
            dst[c[(e.key >> (8 * b)) & 0xFF]++] = e;
        }
        std::swap(src, dst);
    }
    if (src != a.data()) std::copy(src, src + m, a.data());
}

// ---------------------------------------------------------------- rows

// For each 4-bit mask of valid lanes, the 32-bit lane pairs that move the
// valid doubles, in order, to the front of a 256-bit vector.
struct CompressTable {
    alignas(32) std::int32_t idx[16][8];
    constexpr CompressTable() : idx{} {
        for (int mask = 0; mask < 16; ++mask) {
            int k = 0;
            for (int lane = 0; lane < 4; ++lane)
                if (mask & (1 << lane)) {
                    idx[mask][2 * k] = 2 * lane;
                    idx[mask][2 * k + 1] = 2 * lane + 1;
                    ++k;
                }
        }
    }
};
inline constexpr CompressTable kCompress{};

// The valid entries of x (their absolute values with Abs) in slot order,
// into out (room for n), four at a time: each block's valid doubles moved to
// its front and stored whole at the count so far, which is at most the
// block's start, so the store stays inside out[0, n) and the next block
// writes over its tail. Returns their count.
template <bool Abs>
__attribute__((target("avx2"))) inline i64 gather_valid_avx2(const double* x, i64 n, double* out) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    i64 m = 0, i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d v = _mm256_loadu_pd(x + i);
        const int mask = _mm256_movemask_pd(_mm256_cmp_pd(v, v, _CMP_ORD_Q));
        if (Abs) v = _mm256_andnot_pd(sign, v);
        const __m256i perm = _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress.idx[mask]));
        _mm256_storeu_pd(out + m, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), perm)));
        m += __builtin_popcount(static_cast<unsigned>(mask));
    }
    for (; i < n; ++i) {
        out[m] = Abs ? std::fabs(x[i]) : x[i];
        m += !std::isnan(x[i]);
    }
    return m;
}

// The valid entries of x (their absolute values with Abs) in slot order,
// into out (room for n); returns their count. Written without a branch per
// entry: NaN slots are common and random.
template <bool Abs = false>
inline i64 gather_valid(const double* x, i64 n, double* out) {
    if (__builtin_cpu_supports("avx2")) return gather_valid_avx2<Abs>(x, n, out);
    i64 m = 0;
    for (i64 i = 0; i < n; ++i) {
        out[m] = Abs ? std::fabs(x[i]) : x[i];
        m += !std::isnan(x[i]);
    }
    return m;
}

// Ranks of the valid entries, scaled into (0, 1] by their count; ties share
// their mean rank. NaN slots stay NaN, so the row holds the result afterwards.
inline void rank_row(double* row, i64 n) {
    std::vector<KeySlot> keyed;
    keyed.reserve(static_cast<std::size_t>(n));
    for (i64 i = 0; i < n; ++i)
        if (!std::isnan(row[i])) keyed.push_back({ascending_key(row[i]), i});
    const i64 m = static_cast<i64>(keyed.size());
    if (m == 0) return;
    if (m == 1) {
        row[keyed[0].slot] = 1.0;
        return;
    }
    radix_sort(keyed);
    const double count = static_cast<double>(m);
    i64 i = 0;
    while (i < m) {
        i64 j = i + 1;
        while (j < m && keyed[j].key == keyed[i].key) ++j;
        if (j - i > 1) {
            const double avg = static_cast<double>(i + 1 + j) * 0.5;
            for (i64 k = i; k < j; ++k) row[keyed[k].slot] = avg / count;
        } else {
            row[keyed[i].slot] = static_cast<double>(i + 1) / count;
        }
        i = j;
    }
}

// numpy's clip for floats: NaN in the value or a bound comes out NaN, and a
// value equal to a bound is kept as it is, so -0.0 against a bound of 0.0
// (a side without entries) stays -0.0.
inline double clip_value(double x, double lo, double hi) {
    const double up = std::isnan(x) ? x : (x < lo || std::isnan(lo) ? lo : x);
    return std::isnan(up) ? up : (up > hi || std::isnan(hi) ? hi : up);
}

// Each valid entry capped between max_limit times the sum of the negative and
// of the positive valid entries (NaN slots pass through clip_value as NaN).
// scratch has room for n.
inline void clip_row(double* row, i64 n, double max_limit, double* scratch) {
    i64 m = 0;
    for (i64 i = 0; i < n; ++i) {
        scratch[m] = row[i];
        m += row[i] < 0.0;
    }
    const double short_sum = array_sum(scratch, m) * max_limit;
    m = 0;
    for (i64 i = 0; i < n; ++i) {
        scratch[m] = row[i];
        m += row[i] > 0.0;
    }
    const double long_sum = array_sum(scratch, m) * max_limit;
    for (i64 i = 0; i < n; ++i) row[i] = clip_value(row[i], short_sum, long_sum);
}

// Valid entries minus their mean; NaN slots stay NaN under the subtraction.
inline void demean_row(double* row, i64 n, double* scratch) {
    // A row without NaN is its own valid run.
    const bool gaps = any_nan(row, n);
    const i64 m = gaps ? gather_valid(row, n, scratch) : n;
    if (m == 0) return;
    const double mean = array_sum(gaps ? scratch : row, m) / static_cast<double>(m);
    for (i64 i = 0; i < n; ++i) row[i] = row[i] - mean;
}

// demean_row of a copy of `in`, written to out (which may be in): the row
// is read where it is, not copied first.
inline void demean_into(const double* in, double* out, i64 n, double* scratch) {
    const bool gaps = any_nan(in, n);
    const i64 m = gaps ? gather_valid(in, n, scratch) : n;
    if (m == 0) {
        if (out != in) std::memcpy(out, in, static_cast<std::size_t>(n) * sizeof(double));
        return;
    }
    const double mean = array_sum(gaps ? scratch : in, m) / static_cast<double>(m);
    for (i64 i = 0; i < n; ++i) out[i] = in[i] - mean;
}

// The sum of the absolute values of the valid entries, 0.0 for a row
// without any. scratch has room for n.
inline double gross_of_valid(const double* row, i64 n, double* scratch) {
    if (n == 0) return 0.0;
    if (!any_nan(row, n)) return 0.0 + pairwise_map([row](i64 i) { return std::fabs(row[i]); }, n);
    const i64 m = gather_valid<true>(row, n, scratch);
    return m == 0 ? 0.0 : array_sum(scratch, m);
}

// Valid entries over the sum of their absolute values (unit gross exposure);
// a row whose absolute sum is not positive is left as it is.
inline void resize_row(double* row, i64 n, double* scratch) {
    const double l1 = gross_of_valid(row, n, scratch);
    if (!(l1 > 0.0)) return;
    for (i64 i = 0; i < n; ++i) row[i] = row[i] / l1;
}

// resize_row of a copy of `in`, written to out (which may be in): the row
// is read where it is, not copied first.
inline void resize_into(const double* in, double* out, i64 n, double* scratch) {
    const double l1 = gross_of_valid(in, n, scratch);
    if (!(l1 > 0.0)) {
        if (out != in) std::memcpy(out, in, static_cast<std::size_t>(n) * sizeof(double));
        return;
    }
    for (i64 i = 0; i < n; ++i) out[i] = in[i] / l1;
}

// ---------------------------------------------------------------- buckets

enum class TailShape { Exponential, Linear, Equal };

// Target gross share of each of n_buckets buckets (n_buckets >= 1, parameters
// already checked): `top` for the most liquid, the rest of 1 spread over the
// tail by its shape.
inline void bucket_targets(double top, i64 n_buckets, double decay, TailShape shape, double* targets) {
    for (i64 k = 0; k < n_buckets; ++k) targets[k] = 0.0;
    targets[0] = top;
    const i64 tail_count = n_buckets - 1;
    if (tail_count == 0) return;
    const double tail_total = 1.0 - top;
    if (tail_total <= 0.0) return;
    const double tc = static_cast<double>(tail_count);
    if (shape == TailShape::Equal || (shape == TailShape::Exponential && decay == 1.0)) {
        for (i64 k = 1; k < n_buckets; ++k) targets[k] = tail_total / tc;
        return;
    }
    if (shape == TailShape::Linear) {
        if (tail_count == 1) {
            targets[1] = tail_total;
            return;
        }
        const double first = 2.0 * tail_total / (tc * (1.0 + decay));
        const double last = decay * first;
        targets[1] = first;
        targets[n_buckets - 1] = last;
        for (i64 i = 1; i <= tail_count - 2; ++i)
            targets[1 + i] = first - (first - last) * static_cast<double>(i) / static_cast<double>(tail_count - 1);
        return;
    }
    const double first = tail_total * (1.0 - decay) / (1.0 - std::pow(decay, tc));
    for (i64 i = 0; i < tail_count; ++i) targets[1 + i] = first * std::pow(decay, static_cast<double>(i));
}

// Weights rescaled bucket by bucket: eligible slots (active, finite liquidity)
// ranked by descending liquidity (ties by slot), cut into near-equal buckets
// (larger first), each bucket's absolute weights summed to its target; the
// targets of buckets without gross go to the others in proportion. Slots not
// bucketed stay 0. `active` may be null (every slot active); out has n slots.
inline void bucket_weights(const double* w, const double* liq, const std::uint8_t* active, i64 n,
                           const double* target, i64 n_buckets, double* out) {
    for (i64 i = 0; i < n; ++i) out[i] = 0.0;
    // Most liquid first: descending keys, ties left in ascending slot order.
    std::vector<KeySlot> keyed;
    keyed.reserve(static_cast<std::size_t>(n));
    for (i64 i = 0; i < n; ++i)
        if ((!active || active[i]) && std::isfinite(liq[i])) keyed.push_back({~ascending_key(liq[i]), i});
    const i64 n_eligible = static_cast<i64>(keyed.size());
    if (n_eligible == 0 || n_buckets == 0) return;
    radix_sort(keyed);
    std::vector<i64> ranked(static_cast<std::size_t>(n_eligible));
    for (i64 p = 0; p < n_eligible; ++p) ranked[p] = keyed[p].slot;
    const i64 base = n_eligible / n_buckets;
    const i64 rem = n_eligible % n_buckets;
    auto bucket_size = [&](i64 k) { return k < rem ? base + 1 : base; };

    std::vector<double> gross(static_cast<std::size_t>(n_buckets), 0.0);
    std::vector<double> scratch;
    scratch.reserve(static_cast<std::size_t>(base + 1));
    i64 start = 0;
    for (i64 k = 0; k < n_buckets && start < n_eligible; ++k) {
        const i64 size = bucket_size(k);
        scratch.clear();
        for (i64 p = start; p < start + size; ++p) scratch.push_back(std::fabs(w[ranked[p]]));
        gross[k] = array_sum(scratch.data(), size);
        start += size;
    }
    const double target_sum = array_sum(target, n_buckets);
    std::vector<double> kept;
    kept.reserve(static_cast<std::size_t>(n_buckets));
    for (i64 k = 0; k < n_buckets; ++k)
        if (gross[k] > 0.0) kept.push_back(target[k]);
    const double kept_sum = array_sum(kept.data(), static_cast<i64>(kept.size()));
    if (kept_sum == 0.0) return;
    const double share = target_sum / kept_sum;
    start = 0;
    for (i64 k = 0; k < n_buckets && start < n_eligible; ++k) {
        const i64 size = bucket_size(k);
        const double effective = gross[k] > 0.0 ? target[k] * share : 0.0;
        if (gross[k] != 0.0)
            for (i64 p = start; p < start + size; ++p) out[ranked[p]] = w[ranked[p]] / gross[k] * effective;
        start += size;
    }
}

}  // namespace xform
}  // namespace tmn

TMN_KERNELS_END
