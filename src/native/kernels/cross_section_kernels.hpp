// Row kernels of the cross-sectional operators that the group and the
// whole-row families share: the scaled rank with tied positions, the
// demean, z-score and min-max rescaling, the simple regression of one input
// on another over the row's pairs, and the driver that runs any row kernel
// once per group of a row.
//
// The statistics are the sibling families' own: the moment statistics of
// latitudinal_kernels.hpp (sums one value at a time in slot order), the
// weight transforms' demean (numpy's pairwise mean), the window
// regression's formulas of regression_kernels.hpp fed with the row's pair
// sums. A group is a run of the collection kernels' grouping; its members'
// values are gathered in slot order, so a group's outputs are exactly what
// the row kernel gives a row holding only those members.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/collection_kernels.hpp"
#include "kernels/latitudinal_kernels.hpp"
#include "kernels/regression_kernels.hpp"
#include "kernels/transform_kernels.hpp"
#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::xsec {

using i64 = std::int64_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Working rows of one thread, grown to the largest N met and reused.
struct Rows {
    std::vector<double> zeros;   // the group ids of a row that is one group
    std::vector<double> in[2];   // one group's inputs, gathered
    std::vector<double> out;     // its outputs
    std::vector<double> scratch;
    std::vector<coll::Keyed> keyed;

    void fit(i64 n) {
        const size_t want = static_cast<size_t>(n > 0 ? n : 0);
        if (out.size() >= want) return;
        zeros.assign(want, 0.0);
        for (auto& v : in) v.resize(want);
        out.resize(want);
        scratch.resize(want);
        keyed.resize(want);
    }
};

// ------------------------------------------------------------- one group

// Runs f(in, out, count) on every group of the row's ids: the members'
// values of each of the K inputs gathered in slot order, the group's
// outputs written back to its members. NaN and negative ids are no group;
// those slots stay NaN. Nothing is written when N <= 0.
template <int K, typename F>
inline void per_group(const double* const* x, const double* g, double* out, i64 N, Rows& r,
                      coll::Workspace& w, F&& f) {
    if (!coll::begin_row(g, out, N, false, w)) return;
    r.fit(N);
    const double* in[K > 0 ? K : 1];
    for (int k = 0; k < K; ++k) in[k] = r.in[k].data();
    double* group_out = r.out.data();
    coll::for_each_group(w, [&](const int64_t* mem, int64_t cnt) {
        for (int k = 0; k < K; ++k) {
            double* dst = r.in[k].data();
            for (int64_t j = 0; j < cnt; ++j) dst[j] = x[k][mem[j]];
        }
        f(in, group_out, cnt);
        for (int64_t j = 0; j < cnt; ++j) out[mem[j]] = group_out[j];
    });
}

// ------------------------------------------------------------------ rank

// Ranks of the values that are present and not excluded, scaled onto
// [0, 1]: over n such values the k-th smallest (from 0) gets k / (n - 1),
// equal values (0.0 and -0.0 alike) the mean of their positions, a lone
// value 0.5; every other slot NaN. buf holds at least n entries.
inline void scaled_rank_row(const double* x, const std::uint8_t* excluded, double* out, i64 n, coll::Keyed* buf) {
    i64 m = 0;
    for (i64 i = 0; i < n; ++i) {
        out[i] = kNaN;
        if (x[i] == x[i] && excluded[i] == 0) buf[m++] = coll::Keyed{x[i], i};
    }
    if (m == 0) return;
    if (m == 1) {
        out[buf[0].slot] = 0.5;
        return;
    }
    coll::sort_keyed(buf, m);
    const double last = static_cast<double>(m - 1);
    i64 i = 0;
    while (i < m) {
        i64 j = i + 1;
        while (j < m && buf[j].v == buf[i].v) ++j;
        const double position = static_cast<double>(i) + static_cast<double>(j - i - 1) / 2.0;
        for (i64 k = i; k < j; ++k) out[buf[k].slot] = position / last;
        i = j;
    }
}

// ------------------------------------------------------------- normalize

enum Normalize { Demean = 0, Zscore = 1, MinmaxResize = 2 };

// x minus the mean of its valid values, the mean as numpy's (pairwise sum
// over the values in slot order, then one division), as the weight
// transform computes it; a row without values stays NaN. scratch holds n.
inline void demean_row(const double* x, double* out, i64 n, double* scratch) {
    xform::demean_into(x, out, n, scratch);
}

// (x - mean) / std over the valid values, with the mean and the sample
// deviation (divisor n - 1) of the moment statistics; NaN throughout with
// fewer than two values or a deviation of 0.
inline void zscore_row(const double* x, double* out, i64 n) {
    if (n <= 0) return;
    bool has_mean = false, has_std = false;
    const double mean = lat::moment_value(x, n, lat::Moment::Mean, has_mean);
    const double std = lat::moment_value(x, n, lat::Moment::Std, has_std);
    if (!has_std || std == 0.0) {
        lat::fill_nan(out, n);
        return;
    }
    for (i64 i = 0; i < n; ++i) out[i] = x[i] == x[i] ? (x[i] - mean) / std : kNaN;
}

// (x - min) / (max - min) over the valid values: one subtraction, one
// division; NaN throughout when the range compares equal to 0 (one value,
// all values equal) or there is no value.
inline void minmax_resize_row(const double* x, double* out, i64 n) {
    if (n <= 0) return;
    bool has = false;
    const double lo = lat::moment_value(x, n, lat::Moment::Min, has);
    const double hi = lat::moment_value(x, n, lat::Moment::Max, has);
    const double range = hi - lo;
    if (!has || range == 0.0) {
        lat::fill_nan(out, n);
        return;
    }
    for (i64 i = 0; i < n; ++i) out[i] = x[i] == x[i] ? (x[i] - lo) / range : kNaN;
}

// One of the three by kind; any other kind leaves the row NaN.
inline void normalize_row(int kind, const double* x, double* out, i64 n, double* scratch) {
    switch (kind) {
        case Demean: demean_row(x, out, n, scratch); break;
        case Zscore: zscore_row(x, out, n); break;
        case MinmaxResize: minmax_resize_row(x, out, n); break;
        default: lat::fill_nan(out, n);
    }
}

// ------------------------------------------------------------ regression

// The sums of the row's pairs whose two values are present, one pair at a
// time in slot order.
struct PairTotals {
    int64_t n = 0;
    double sa = 0.0, sb = 0.0, sqa = 0.0, sqb = 0.0, sab = 0.0;
};

inline PairTotals pair_totals(const double* a, const double* b, i64 n) {
    PairTotals t;
    for (i64 i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        if (!(x == x && y == y)) continue;
        ++t.n;
        t.sa += x;
        t.sb += y;
        t.sqa += x * x;
        t.sqb += y * y;
        t.sab += x * y;
    }
    return t;
}

template <int Code>
inline void regression_fill(const double* a, const double* b, double* out, i64 n, const PairTotals& t) {
    for (i64 i = 0; i < n; ++i) out[i] = regress::stat_value<Code>(t.n, t.sa, t.sb, t.sqa, t.sqb, t.sab, a[i], b[i]);
}

// A statistic of the window regression (regression_kernels.hpp's codes) of
// a on b over the row's pairs: the row-wide ones (covariance, correlation,
// beta, alpha, R squared) at every slot whose pair is present, the fitted
// value and the residual from each slot's own pair; NaN with fewer than two
// pairs. Any other code leaves the row NaN.
inline void regression_row(int code, const double* a, const double* b, double* out, i64 n) {
    if (n <= 0) return;
    const PairTotals t = pair_totals(a, b, n);
    switch (code) {
        case regress::Covariance: regression_fill<regress::Covariance>(a, b, out, n, t); break;
        case regress::Correlation: regression_fill<regress::Correlation>(a, b, out, n, t); break;
        case regress::Beta: regression_fill<regress::Beta>(a, b, out, n, t); break;
        case regress::Alpha: regression_fill<regress::Alpha>(a, b, out, n, t); break;
        case regress::YEst: regression_fill<regress::YEst>(a, b, out, n, t); break;
        case regress::Residual: regression_fill<regress::Residual>(a, b, out, n, t); break;
        case regress::RSquared: regression_fill<regress::RSquared>(a, b, out, n, t); break;
        default: lat::fill_nan(out, n);
    }
}

}  // namespace tmn::xsec

TMN_KERNELS_END
