// Cross-sectional (latitudinal) row kernels: percentile bands, one-sided
// percentile bounds, deviation and sign-sum limits, moment statistics and
// liquidity tiers. Plain C++ on raw float64 rows; no Python objects, so the
// bindings run them with the interpreter lock released.
//
// A slot is valid when its value is not NaN. Sums accumulate one value at a
// time in slot order (no pairwise or compensated summation) so results are
// reproducible bit for bit against a sequential reference.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn {
namespace lat {

using i64 = std::int64_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPosInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- sorting

inline void insertion_sort(double* a, i64 lo, i64 hi) {
    for (i64 i = lo + 1; i <= hi; ++i) {
        const double v = a[i];
        i64 j = i - 1;
        while (j >= lo && a[j] > v) {
            a[j + 1] = a[j];
            --j;
        }
        a[j + 1] = v;
    }
}

inline void sift_down(double* a, i64 lo, i64 start, i64 end) {
    // Max-heap over a[lo..end]; children of k are 2(k-lo)+1+lo and the next.
    i64 root = start;
    for (;;) {
        i64 child = 2 * (root - lo) + 1 + lo;
        if (child > end) return;
        if (child + 1 <= end && a[child] < a[child + 1]) ++child;
        if (a[root] < a[child]) {
            std::swap(a[root], a[child]);
            root = child;
        } else {
            return;
        }
    }
}

inline void heap_sort(double* a, i64 lo, i64 hi) {
    const i64 n = hi - lo + 1;
    for (i64 start = lo + (n - 2) / 2; start >= lo; --start) sift_down(a, lo, start, hi);
    for (i64 end = hi; end > lo; --end) {
        std::swap(a[lo], a[end]);
        sift_down(a, lo, lo, end - 1);
    }
}

// Introsort with median-of-three pivots; falls back to heap sort when the
// depth budget runs out, so the worst case stays O(n log n). Values must
// not be NaN (the callers sort gathered valid values only).
inline void introsort(double* a, i64 lo, i64 hi, int depth) {
    while (hi - lo > 16) {
        if (depth == 0) {
            heap_sort(a, lo, hi);
            return;
        }
        --depth;
        const i64 mid = lo + (hi - lo) / 2;
        if (a[lo] > a[mid]) std::swap(a[lo], a[mid]);
        if (a[lo] > a[hi]) std::swap(a[lo], a[hi]);
        if (a[mid] > a[hi]) std::swap(a[mid], a[hi]);
        std::swap(a[mid], a[hi - 1]);
        const double pivot = a[hi - 1];
        i64 i = lo, j = hi - 1;
        for (;;) {
            while (a[++i] < pivot) {
            }
            while (a[--j] > pivot) {
            }
            if (i >= j) break;
            std::swap(a[i], a[j]);
        }
        std::swap(a[i], a[hi - 1]);
        introsort(a, i + 1, hi, depth);
        hi = i - 1;
    }
    insertion_sort(a, lo, hi);
}

inline void sort_values(double* a, i64 m) {
    if (m < 2) return;
    int depth = 0;
    for (i64 k = m; k > 1; k >>= 1) ++depth;
    introsort(a, 0, m - 1, 2 * depth);
}

// The valid values of x, in order; the store is unconditional and only the
// count depends on the test, so scattered NaNs cost no mispredicted branches.
// scratch holds at least n doubles.
inline i64 gather_valid(const double* x, i64 n, double* scratch) {
    i64 m = 0;
    for (i64 i = 0; i < n; ++i) {
        const double v = x[i];
        scratch[m] = v;
        m += !std::isnan(v);
    }
    return m;
}

// ------------------------------------------------------- order statistics

// Moves the k-th smallest of a[0..n-1] to a[k], with nothing greater before
// it and nothing smaller after it (what std::nth_element promises).
// Quickselect whose partitions are branch-free (the element and the
// boundary swap unconditionally; only the boundary's step depends on the
// comparison), so random rows cost no mispredicted branches. Each round
// splits off the values below the pivot, then those equal to it, so runs of
// equal values always shrink the range; after a budget of rounds it hands
// the rest to std::nth_element.
inline void select_rank(double* a, i64 n, i64 k) {
    i64 lo = 0, hi = n;  // the rank lies in [lo, hi)
    int budget = 8;
    for (i64 len = n; len > 1; len >>= 1) budget += 2;
    while (hi - lo > 16) {
        if (--budget < 0) {
            std::nth_element(a + lo, a + k, a + hi);
            return;
        }
        const i64 mid = lo + (hi - lo) / 2;
        double x = a[lo], y = a[mid], z = a[hi - 1];
        if (x > y) std::swap(x, y);
        if (y > z) std::swap(y, z);
        if (x > y) std::swap(x, y);
        const double pivot = y;  // median of three, a value of the range
        i64 i = lo;
        for (i64 j = lo; j < hi; ++j) {
            const double v = a[j];
            const bool below = v < pivot;
            a[j] = a[i];
            a[i] = v;
            i += below;
        }
        if (k < i) {
            hi = i;
            continue;
        }
        i64 e = i;
        for (i64 j = i; j < hi; ++j) {
            const double v = a[j];
            const bool equal = !(pivot < v);
            a[j] = a[e];
            a[e] = v;
            e += equal;
        }
        if (k < e) return;  // a[k] equals the pivot
        lo = e;
    }
    insertion_sort(a, lo, hi - 1);
}

// ------------------------------------------------------- order statistics
//
// The percentile operators read two to four order statistics of a row's
// valid values. `OrderStats` gives them by selection (select_rank on each
// needed rank, in ascending order, each on what lies right of the previous
// one), which is linear where a sort is not. The statistics are
// values, so any correct selection gives the ones a sort gives, except the
// sign of a zero when -0.0 and +0.0 both occur (they compare equal, and
// which one lands on a rank depends on the algorithm): such a row is sorted
// as before, so every result stays what it was.
class OrderStats {
public:
    OrderStats(double* values, i64 m) : a_(values), m_(m) {
        bool neg = false, pos = false;
        for (i64 i = 0; i < m; ++i) {
            const double v = values[i];
            if (v == 0.0) (std::signbit(v) ? neg : pos) = true;
        }
        if (neg && pos) {
            sort_values(values, m);
            sorted_ = true;
        }
    }
    // The value of rank r (0-based, ascending); ranks must not decrease
    // from one call to the next.
    double at(i64 r) {
        if (!sorted_ && r >= done_) {
            if (r == done_) {
                // The rank right after a placed one (the second point of a
                // linear interpolation): the smallest of what remains.
                i64 best = r;
                for (i64 j = r + 1; j < m_; ++j)
                    if (a_[j] < a_[best]) best = j;
                std::swap(a_[r], a_[best]);
            } else {
                select_rank(a_ + done_, m_ - done_, r - done_);
            }
            done_ = r + 1;
        }
        return a_[r];
    }

private:
    double* a_;
    i64 m_;
    i64 done_ = 0;  // ranks below this are in place
    bool sorted_ = false;
};

// ------------------------------------------------------------ percentiles

// An ascending run read by rank, for the percentiles of values kept sorted
// (a rolling window's sorted copy).
struct SortedRun {
    const double* s;
    double at(i64 r) const { return s[r]; }
};

// Value at fraction q of the ascending order of s[0..m-1], linear
// interpolation; `s` gives ranks by `at` (OrderStats, SortedRun). q must lie
// in [0, 1] (checked by the callers).
template <class Ranks>
inline double percentile_linear(Ranks& s, i64 m, double q) {
    if (m <= 0) return kNaN;
    const double pos = static_cast<double>(m - 1) * q;
    i64 i = static_cast<i64>(std::floor(pos));
    if (i < 0) i = 0;  // defensive: q is validated, never hit in range
    if (i >= m - 1) return s.at(m - 1 < i ? m - 1 : i);
    const double frac = pos - static_cast<double>(i);
    if (frac == 0.0) return s.at(i);
    const double lo = s.at(i);
    return lo * (1.0 - frac) + s.at(i + 1) * frac;
}

// Nearest-rank index: half to even, clamped to [0, m-1].
inline i64 nearest_index(double q, i64 m) {
    const double t = q * static_cast<double>(m - 1);
    i64 i = static_cast<i64>(t);
    const double frac = t - static_cast<double>(i);
    if (frac > 0.5)
        i += 1;
    else if (frac == 0.5)
        i = (i + 1) & ~static_cast<i64>(1);
    if (i < 0) i = 0;
    if (i >= m) i = m - 1;
    return i;
}

enum class BandMode { Remove, Clip, Retain };

// Two-sided band [value at p, value at 1-p] over the valid values of x.
// scratch holds at least n doubles (its contents are left in no set order).
inline void percentile_both_sides(const double* x, double* out, i64 n, double* scratch,
                                  bool nearest, double p, BandMode mode) {
    if (n <= 0) return;
    const i64 m = gather_valid(x, n, scratch);
    if (m == 0) {
        for (i64 j = 0; j < n; ++j) out[j] = kNaN;
        return;
    }
    const double q_hi = 1.0 - p;
    OrderStats s(scratch, m);
    auto bound = [&](double q) { return nearest ? s.at(nearest_index(q, m)) : percentile_linear(s, m, q); };
    double lower, upper;
    if (p <= q_hi) {  // ranks are read in ascending order
        lower = bound(p);
        upper = bound(q_hi);
    } else {
        upper = bound(q_hi);
        lower = bound(p);
    }
    for (i64 j = 0; j < n; ++j) {
        const double v = x[j];
        double r;
        if (std::isnan(v)) {
            r = kNaN;
        } else if (mode == BandMode::Clip) {
            r = v < lower ? lower : (v > upper ? upper : v);
        } else {
            // Remove and retain keep the same inner band.
            r = (v < lower || v > upper) ? kNaN : v;
        }
        out[j] = r;
    }
}

enum class OneSideMode { Remove, Clip, Retain };

// One bound at fraction p; act on the upper tail (greater) or the lower tail.
inline void percentile_one_side(const double* x, double* out, i64 n, double* scratch,
                                bool linear, OneSideMode mode, bool greater, double p) {
    for (i64 i = 0; i < n; ++i) out[i] = kNaN;
    if (n <= 0) return;
    const i64 m = gather_valid(x, n, scratch);
    if (m == 0) return;
    OrderStats s(scratch, m);
    const double pos = p * static_cast<double>(m - 1);
    double bound;
    if (linear) {
        i64 lo = static_cast<i64>(pos);
        if (lo < 0) lo = 0;
        if (lo > m - 1) lo = m - 1;
        const i64 hi = std::min<i64>(lo + 1, m - 1);
        const double frac = pos - static_cast<double>(lo);
        const double at_lo = s.at(lo);
        bound = at_lo * (1.0 - frac) + s.at(hi) * frac;
    } else {
        bound = s.at(nearest_index(p, m));
    }
    for (i64 i = 0; i < n; ++i) {
        const double v = x[i];
        if (std::isnan(v)) continue;
        bool keep;
        double r = v;
        switch (mode) {
            case OneSideMode::Remove:
                keep = greater ? v <= bound : v >= bound;
                break;
            case OneSideMode::Clip:
                keep = true;
                if (greater ? v > bound : v < bound) r = bound;
                break;
            default:
                keep = greater ? v >= bound : v <= bound;
                break;
        }
        if (keep) out[i] = r;
    }
}

// ------------------------------------------------------- deviation limits

// Limit values to k sample standard deviations around the mean.
inline void limit_extreme_std(const double* x, double* out, i64 n, double k) {
    if (n <= 0) return;
    i64 c = 0;
    double s = 0.0;
    for (i64 i = 0; i < n; ++i)
        if (!std::isnan(x[i])) {
            ++c;
            s += x[i];
        }
    if (c == 0) {
        for (i64 i = 0; i < n; ++i) out[i] = kNaN;
        return;
    }
    if (c == 1) {
        for (i64 i = 0; i < n; ++i) out[i] = x[i];
        return;
    }
    const double mean = s / static_cast<double>(c);
    double q = 0.0;
    for (i64 i = 0; i < n; ++i)
        if (!std::isnan(x[i])) {
            const double d = x[i] - mean;
            q += d * d;
        }
    const double dev = std::sqrt(q / static_cast<double>(c - 1));
    const double d = dev * k;
    const double upper = mean + d;
    const double lower = mean - d;
    for (i64 i = 0; i < n; ++i) {
        const double v = x[i];
        out[i] = std::isnan(v) ? kNaN : (v < lower ? lower : (v > upper ? upper : v));
    }
}

// Count of present values and the sums of the negative and positive ones, in
// slot order.
struct SignSums {
    i64 count = 0;
    double neg = 0.0, pos = 0.0;
};

inline SignSums sign_sums(const double* x, i64 n) {
    SignSums r;
    for (i64 i = 0; i < n; ++i) {
        const double v = x[i];
        if (std::isnan(v)) continue;
        ++r.count;
        if (v < 0.0)
            r.neg += v;
        else if (v > 0.0)
            r.pos += v;
    }
    return r;
}

// Limit each value to a fraction of the sum of the values of its sign.
inline void clip_by_sign_sums(const double* x, double* out, i64 n, double limit_long,
                              double limit_short) {
    if (n <= 0) return;
    const SignSums ss = sign_sums(x, n);
    const i64 c = ss.count;
    const double neg = ss.neg, pos = ss.pos;
    if (c == 0) {
        for (i64 i = 0; i < n; ++i) out[i] = kNaN;
        return;
    }
    const double lower = neg * limit_short;
    const double upper = pos * limit_long;
    for (i64 i = 0; i < n; ++i) {
        const double v = x[i];
        out[i] = std::isnan(v) ? kNaN : (v < lower ? lower : (v > upper ? upper : v));
    }
}

// Same bounds, applied as "raise to lower, then lower to upper".
inline void clip_by_side(const double* x, double* out, i64 n, double limit_long,
                         double limit_short) {
    for (i64 i = 0; i < n; ++i) out[i] = kNaN;
    if (n <= 0) return;
    const SignSums ss = sign_sums(x, n);
    const i64 c = ss.count;
    const double neg = ss.neg, pos = ss.pos;
    if (c == 0) return;
    const double lower = neg * limit_short;
    const double upper = pos * limit_long;
    for (i64 i = 0; i < n; ++i) {
        double v = x[i];
        if (std::isnan(v)) continue;
        if (v < lower) v = lower;
        if (v > upper) v = upper;
        out[i] = v;
    }
}

// ---------------------------------------------------------------- moments

enum class Moment {
    Mean,
    Std,
    Skewness,
    Kurtosis,
    Sum,
    Max,
    Min,
    CountNonNulls,
    CountNonZerosNonNulls,
    CountPosNeg,
    NormL1,
    NormL2,
    ModulusSum,
    SquaredSum,
};

inline void fill_nan(double* out, i64 n) {
    for (i64 i = 0; i < n; ++i) out[i] = kNaN;
}

inline void broadcast_to_valid(const double* x, double* out, i64 n, double value) {
    for (i64 i = 0; i < n; ++i) out[i] = std::isnan(x[i]) ? kNaN : value;
}

// One cross-sectional statistic of the valid values among x[0..n-1], or
// NaN with `defined` false where the statistic does not exist.
inline double moment_value(const double* x, i64 n, Moment kind, bool& defined) {
    i64 cnt = 0, aux = 0, neg = 0;
    double s = 0.0;
    double mx = -kPosInf, mn = kPosInf;
    for (i64 i = 0; i < n; ++i) {
        const double v = x[i];
        if (std::isnan(v)) continue;
        ++cnt;
        switch (kind) {
            case Moment::Max:
                if (v > mx) mx = v;
                break;
            case Moment::Min:
                if (v < mn) mn = v;
                break;
            case Moment::CountNonZerosNonNulls:
                if (v != 0.0) ++aux;
                break;
            case Moment::CountPosNeg:
                if (v > 0.0)
                    ++aux;
                else if (v < 0.0)
                    ++neg;
                break;
            case Moment::NormL1:
            case Moment::ModulusSum:
                s += std::fabs(v);
                break;
            case Moment::NormL2:
            case Moment::SquaredSum:
                s += v * v;
                break;
            default:
                s += v;
                break;
        }
    }
    double r = kNaN;
    defined = cnt >= 1;
    const double dn = static_cast<double>(cnt);
    switch (kind) {
        case Moment::Mean:
            r = s / dn;
            break;
        case Moment::Sum:
        case Moment::NormL1:
        case Moment::ModulusSum:
        case Moment::SquaredSum:
            r = s;
            break;
        case Moment::NormL2:
            r = std::sqrt(s);
            break;
        case Moment::Max:
            r = mx;
            break;
        case Moment::Min:
            r = mn;
            break;
        case Moment::CountNonNulls:
            r = dn;
            break;
        case Moment::CountNonZerosNonNulls:
            r = static_cast<double>(aux);
            break;
        case Moment::CountPosNeg:
            defined = aux + neg >= 1;
            if (defined) r = static_cast<double>(aux - neg) / static_cast<double>(aux + neg);
            break;
        case Moment::Std:
        case Moment::Skewness:
        case Moment::Kurtosis: {
            const i64 need = kind == Moment::Std ? 2 : (kind == Moment::Skewness ? 3 : 4);
            defined = cnt >= need;
            if (!defined) break;
            const double m = s / dn;
            double m2 = 0.0, m3 = 0.0, m4 = 0.0;
            for (i64 i = 0; i < n; ++i) {
                const double v = x[i];
                if (std::isnan(v)) continue;
                const double d = v - m;
                const double dd = d * d;
                m2 += dd;
                if (kind == Moment::Skewness) m3 += d * dd;
                if (kind == Moment::Kurtosis) m4 += (dd * d) * d;
            }
            if (kind == Moment::Std) {
                r = std::sqrt(m2 / static_cast<double>(cnt - 1));
            } else if (m2 == 0.0) {
                defined = false;
            } else if (kind == Moment::Skewness) {
                const double a2 = m2 / dn, a3 = m3 / dn;
                const double f = std::sqrt(static_cast<double>(cnt - 1) * dn) /
                                 static_cast<double>(cnt - 2);
                r = (a3 / (a2 * std::sqrt(a2))) * f;
            } else {
                const double a2 = m2 / dn, a4 = m4 / dn;
                const double g2 = a4 / (a2 * a2) - 3.0;
                const double f = static_cast<double>(cnt - 1) /
                                 (static_cast<double>(cnt - 2) * static_cast<double>(cnt - 3));
                r = (g2 * static_cast<double>(cnt + 1) + 6.0) * f;
            }
            break;
        }
    }
    return defined ? r : kNaN;
}

// One cross-sectional statistic written to every valid slot (NaN elsewhere);
// NaN in every slot when the statistic is undefined.
inline void moment_stat(const double* x, double* out, i64 n, Moment kind) {
    if (n <= 0) return;
    bool defined = false;
    const double r = moment_value(x, n, kind, defined);
    if (!defined)
        fill_nan(out, n);
    else
        broadcast_to_valid(x, out, n, r);
}

// --------------------------------------------------------- liquidity tiers

inline bool rank_before(double ra, std::ptrdiff_t ia, double rb, std::ptrdiff_t ib) {
    return ra < rb || (ra == rb && ia < ib);
}

inline void swap_rank_pair(double* rank, std::ptrdiff_t* idx, i64 a, i64 b) {
    std::swap(rank[a], rank[b]);
    std::swap(idx[a], idx[b]);
}

// Max-heap sift over the pairs [lo, end]; the children of k are
// 2(k - lo) + 1 + lo and the next.
inline void sift_rank_pair(double* rank, std::ptrdiff_t* idx, i64 lo, i64 root, i64 end) {
    for (;;) {
        i64 child = 2 * (root - lo) + 1 + lo;
        if (child > end) return;
        if (child + 1 <= end && rank_before(rank[child], idx[child], rank[child + 1], idx[child + 1]))
            ++child;
        if (!rank_before(rank[root], idx[root], rank[child], idx[child])) return;
        swap_rank_pair(rank, idx, root, child);
        root = child;
    }
}

inline void insertion_sort_rank_pairs(double* rank, std::ptrdiff_t* idx, i64 lo, i64 hi) {
    for (i64 i = lo + 1; i <= hi; ++i) {
        const double rv = rank[i];
        const std::ptrdiff_t s = idx[i];
        i64 j = i - 1;
        while (j >= lo && rank_before(rv, s, rank[j], idx[j])) {
            rank[j + 1] = rank[j];
            idx[j + 1] = idx[j];
            --j;
        }
        rank[j + 1] = rv;
        idx[j + 1] = s;
    }
}

// Introsort of the pairs [lo, hi]. Every scan is bounded by the range
// itself rather than by a sentinel, so no key can carry it off the array.
inline void introsort_rank_pairs(double* rank, std::ptrdiff_t* idx, i64 lo, i64 hi, int depth) {
    while (hi - lo > 16) {
        if (depth == 0) {
            for (i64 st = lo + (hi - lo - 1) / 2; st >= lo; --st) sift_rank_pair(rank, idx, lo, st, hi);
            for (i64 end = hi; end > lo; --end) {
                swap_rank_pair(rank, idx, lo, end);
                sift_rank_pair(rank, idx, lo, lo, end - 1);
            }
            return;
        }
        --depth;
        const i64 mid = lo + (hi - lo) / 2;
        auto before = [&](i64 a, i64 b) { return rank_before(rank[a], idx[a], rank[b], idx[b]); };
        if (before(mid, lo)) swap_rank_pair(rank, idx, lo, mid);
        if (before(hi, lo)) swap_rank_pair(rank, idx, lo, hi);
        if (before(hi, mid)) swap_rank_pair(rank, idx, mid, hi);
        swap_rank_pair(rank, idx, mid, hi - 1);
        const double pr = rank[hi - 1];
        const std::ptrdiff_t pi = idx[hi - 1];
        i64 i = lo, j = hi - 1;
        for (;;) {
            do ++i; while (i < hi - 1 && rank_before(rank[i], idx[i], pr, pi));
            do --j; while (j > lo && rank_before(pr, pi, rank[j], idx[j]));
            if (i >= j) break;
            swap_rank_pair(rank, idx, i, j);
        }
        swap_rank_pair(rank, idx, i, hi - 1);
        introsort_rank_pairs(rank, idx, i + 1, hi, depth);
        hi = i - 1;
    }
    insertion_sort_rank_pairs(rank, idx, lo, hi);
}

// Sorts (rank, slot) pairs by rank, ties by slot. The key is a total order,
// so the result does not depend on the algorithm. The sort reads the
// gathered copies only, never the caller's rank row: the kernel runs
// without the interpreter lock, and a row that another thread rewrites
// meanwhile must not mislead a sort that trusts its keys. Allocates nothing.
inline void sort_rank_pairs(double* rank, std::ptrdiff_t* idx, i64 n) {
    bool sorted = true;
    for (i64 i = 1; i < n && sorted; ++i)
        sorted = !rank_before(rank[i], idx[i], rank[i - 1], idx[i - 1]);
    if (sorted || n < 2) return;
    int depth = 0;
    for (i64 k = n; k > 1; k >>= 1) ++depth;
    introsort_rank_pairs(rank, idx, 0, n - 1, 2 * depth);
}

inline void scale_group(const double* w, double* out, const std::ptrdiff_t* idx, i64 from,
                        i64 to, double factor) {
    double gross = 0.0;
    for (i64 p = from; p < to; ++p) gross += std::fabs(w[idx[p]]);
    if (gross == 0.0) {
        for (i64 p = from; p < to; ++p) out[idx[p]] = 0.0;
        return;
    }
    for (i64 p = from; p < to; ++p) out[idx[p]] = w[idx[p]] / gross * factor;
}

inline i64 tier_count(i64 n, double percent) {
    const double c = std::ceil(static_cast<double>(n) * percent);
    constexpr double lim = 9223372036854775808.0;  // 2^63
    if (!(c < lim) || !(c >= -lim)) return std::numeric_limits<i64>::min();
    return static_cast<i64>(c);
}

// Rescale weights tier by tier in ascending rank order. rank_scratch and
// idx_scratch hold at least n entries each.
inline int liquidity_tiers(const double* w, const double* r, double* out, i64 n,
                           const double* tier_percent, const double* tier_weight, i64 tiers,
                           double* rank_scratch, std::ptrdiff_t* idx_scratch) {
    if (n <= 0) return 0;
    for (i64 i = 0; i < n; ++i) out[i] = kNaN;
    i64 m = 0;
    for (i64 i = 0; i < n; ++i) {
        if (std::isnan(w[i]) || std::isnan(r[i])) continue;
        rank_scratch[m] = r[i];
        idx_scratch[m] = static_cast<std::ptrdiff_t>(i);
        ++m;
    }
    if (m == 0) return 0;
    sort_rank_pairs(rank_scratch, idx_scratch, m);
    i64 pos = 0;
    double used = 0.0;
    for (i64 k = 0; k < tiers; ++k) {
        const i64 count = tier_count(m, tier_percent[k]);
        const i64 take = std::min<i64>(count, m - pos);
        if (take < 1) break;
        scale_group(w, out, idx_scratch, pos, pos + take, tier_weight[k]);
        used = used + tier_weight[k];
        pos += take;
        if (pos >= m) return 0;
    }
    scale_group(w, out, idx_scratch, pos, m, 1.0 - used);
    return 0;
}

}  // namespace lat
}  // namespace tmn

TMN_KERNELS_END
