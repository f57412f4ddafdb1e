// Kernels of the virtualization rotations: Pearson correlations between the
// columns of a rolling history window, and the per-step scans built on them
// (eligible pairs, per-centre baskets).
//
// A window is a row-major matrix of `rows` time rows by `width` instrument
// columns; NaN marks a step at which the column was missing. A pair's
// correlation is taken over the rows in which both columns are finite, in
// two passes: the means, then the sums of centred squares and products.
// Every sum is the array library's add-reduction of the same values in the
// same order (pairwise: eight interleaved partial sums up to 128 values,
// halves cut at a multiple of eight above that, after the identity 0.0), so
// a correlation has the bits of mean, sum and division over the kept rows
// as the numpy formulation writes them; a column that is finite in every
// row has its centred values computed once per scan.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/release_level.hpp"
#include "kernels/rowops.hpp"  // TMN_LANE_CLONES

TMN_KERNELS_BEGIN

namespace tmn::virtualization {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The add-reduction of x[0..n-1] without its identity: eight interleaved
// partial sums up to 128 values, halves cut at a multiple of eight above.
TMN_LANE_CLONES inline double sum_part(const double* __restrict x, int64_t n) {
    if (n < 8) {
        double res = 0.0;
        for (int64_t i = 0; i < n; ++i) res += x[i];
        return res;
    }
    if (n <= 128) {
        double r0 = x[0], r1 = x[1], r2 = x[2], r3 = x[3], r4 = x[4], r5 = x[5], r6 = x[6], r7 = x[7];
        int64_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            r0 += x[i];
            r1 += x[i + 1];
            r2 += x[i + 2];
            r3 += x[i + 3];
            r4 += x[i + 4];
            r5 += x[i + 5];
            r6 += x[i + 6];
            r7 += x[i + 7];
        }
        double res = ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7));
        for (; i < n; ++i) res += x[i];
        return res;
    }
    int64_t n2 = n / 2;
    n2 -= n2 % 8;
    return sum_part(x, n2) + sum_part(x + n2, n - n2);
}

// The same reduction of the products x[i] * y[i]. Both are built for AVX2
// too (the same operations on wider lanes, the same bits).
TMN_LANE_CLONES inline double dot_part(const double* __restrict x, const double* __restrict y, int64_t n) {
    if (n < 8) {
        double res = 0.0;
        for (int64_t i = 0; i < n; ++i) res += x[i] * y[i];
        return res;
    }
    if (n <= 128) {
        double r0 = x[0] * y[0], r1 = x[1] * y[1], r2 = x[2] * y[2], r3 = x[3] * y[3];
        double r4 = x[4] * y[4], r5 = x[5] * y[5], r6 = x[6] * y[6], r7 = x[7] * y[7];
        int64_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            r0 += x[i] * y[i];
            r1 += x[i + 1] * y[i + 1];
            r2 += x[i + 2] * y[i + 2];
            r3 += x[i + 3] * y[i + 3];
            r4 += x[i + 4] * y[i + 4];
            r5 += x[i + 5] * y[i + 5];
            r6 += x[i + 6] * y[i + 6];
            r7 += x[i + 7] * y[i + 7];
        }
        double res = ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7));
        for (; i < n; ++i) res += x[i] * y[i];
        return res;
    }
    int64_t n2 = n / 2;
    n2 -= n2 % 8;
    return dot_part(x, y, n2) + dot_part(x + n2, y + n2, n - n2);
}

// sum(x[:n]) and sum(x[:n] * y[:n]) as the array library reduces them.
inline double array_sum(const double* x, int64_t n) { return 0.0 + sum_part(x, n); }
inline double array_dot(const double* x, const double* y, int64_t n) { return 0.0 + dot_part(x, y, n); }

// x - mean(x) into out; the mean is the array sum over n.
inline void centre(const double* x, int64_t n, double* out) {
    const double mean = array_sum(x, n) / static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] - mean;
}

// The correlation of two centred series from their sums; NaN when one of
// them is constant (an exact zero denominator, no tolerance). Not clamped.
inline double from_sums(double sxy, double sxx, double syy) {
    const double denom = std::sqrt(sxx * syy);
    if (denom == 0.0) return kNaN;
    return sxy / denom;
}

// Scratch of one scan, grown to the largest size met.
struct Scratch {
    std::vector<double> xv, yv, xc, yc;
    void fit(int64_t rows) {
        const size_t want = static_cast<size_t>(rows);
        if (xv.size() < want) {
            xv.resize(want);
            yv.resize(want);
            xc.resize(want);
            yc.resize(want);
        }
    }
};

// Columns i and j of the window over the rows where both are finite; NaN
// with fewer than 2 such rows or a constant series.
inline double pearson_pair(const double* w, int64_t rows, int64_t width, int64_t i, int64_t j, Scratch& s) {
    s.fit(rows);
    int64_t n = 0;
    for (int64_t r = 0; r < rows; ++r) {
        const double x = w[r * width + i];
        const double y = w[r * width + j];
        if (std::isfinite(x) && std::isfinite(y)) {
            s.xv[n] = x;
            s.yv[n] = y;
            ++n;
        }
    }
    if (n < 2) return kNaN;
    centre(s.xv.data(), n, s.xc.data());
    centre(s.yv.data(), n, s.yc.data());
    return from_sums(array_dot(s.xc.data(), s.yc.data(), n), array_dot(s.xc.data(), s.xc.data(), n),
                     array_dot(s.yc.data(), s.yc.data(), n));
}

// The valid columns of one scan gathered out of the window: for each, whether
// any row is not finite and, when none is, its centred values and their sum
// of squares (all pairs of two such columns keep every row).
struct Columns {
    int64_t rows = 0, n = 0;
    std::vector<double> centred;  // n x rows, column k at k * rows
    std::vector<double> sxx;
    std::vector<uint8_t> gaps;    // 1 when the column has a non-finite row
    // 1 when the column has a NaN row: a step at which it was missing. An
    // infinity (a hook called directly) is no gap in this sense; it only
    // drops its row from the correlations.
    std::vector<uint8_t> missing;
    Scratch scratch;

    void gather(const double* w, int64_t rows_, int64_t width, const int64_t* cols, int64_t n_) {
        rows = rows_;
        n = n_;
        centred.assign(static_cast<size_t>(n * rows), 0.0);
        sxx.assign(static_cast<size_t>(n), 0.0);
        gaps.assign(static_cast<size_t>(n), 0);
        missing.assign(static_cast<size_t>(n), 0);
        std::vector<double> x(static_cast<size_t>(rows));
        for (int64_t k = 0; k < n; ++k) {
            bool gap = false, nan = false;
            for (int64_t r = 0; r < rows; ++r) {
                x[r] = w[r * width + cols[k]];
                gap = gap || !std::isfinite(x[r]);
                nan = nan || std::isnan(x[r]);
            }
            gaps[k] = gap ? 1 : 0;
            missing[k] = nan ? 1 : 0;
            if (!gap && rows >= 2) {
                double* c = centred.data() + k * rows;
                centre(x.data(), rows, c);
                sxx[k] = array_dot(c, c, rows);
            }
        }
    }

    // The correlation of valid columns a and b (indices into `cols`).
    double corr(const double* w, int64_t width, const int64_t* cols, int64_t a, int64_t b) {
        if (gaps[a] || gaps[b]) return pearson_pair(w, rows, width, cols[a], cols[b], scratch);
        if (rows < 2) return kNaN;
        return from_sums(array_dot(centred.data() + a * rows, centred.data() + b * rows, rows), sxx[a], sxx[b]);
    }
};

// ------------------------------------------------------------ pairs

struct PairCandidate {
    double score;  // |corr|
    int64_t left, right;
    double corr;
};

// Descending score, then ascending left, then ascending right.
inline bool by_score(const PairCandidate& a, const PairCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.left != b.left) return a.left < b.left;
    return a.right < b.right;
}

// The pairs of valid columns (ascending) whose finite |corr| is at least
// `threshold`, in ascending (left, right) order; when more than `keep` are
// eligible, the first `keep` are put in score order.
inline void eligible_pairs(Columns& c, const double* w, int64_t width, const int64_t* cols, double threshold,
                           int64_t keep, std::vector<PairCandidate>& out) {
    out.clear();
    for (int64_t a = 0; a < c.n; ++a)
        for (int64_t b = a + 1; b < c.n; ++b) {
            const double corr = c.corr(w, width, cols, a, b);
            if (!std::isfinite(corr)) continue;
            const double score = std::fabs(corr);
            if (score < threshold) continue;
            out.push_back(PairCandidate{score, cols[a], cols[b], corr});
        }
    if (static_cast<int64_t>(out.size()) > keep)
        std::partial_sort(out.begin(), out.begin() + keep, out.end(), by_score);
}

// ------------------------------------------------------------ baskets

struct PeerCandidate {
    double score;
    int64_t peer;
    double corr;
};

inline bool by_peer_score(const PeerCandidate& a, const PeerCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.peer < b.peer;
}

// One centre's basket: its K peers in candidate order, their signed
// correlations and weights -corr / denom, and the weighted value.
struct Basket {
    int64_t centre;
    std::vector<int64_t> peers;
    std::vector<double> corrs, weights;
    double value;
};

// For each valid column as centre, in ascending order: its K most correlated
// valid peers (finite correlations, descending |corr|, ties by lower column),
// when it has K of them and their |corr| do not sum to zero. `values` holds
// the structure input, indexed by native column.
inline void best_baskets(Columns& c, const double* w, int64_t width, const int64_t* cols, int64_t K,
                         const double* values, std::vector<Basket>& out) {
    out.clear();
    const int64_t n = c.n;
    // Each unordered pair once: corr(a, b) and corr(b, a) are the same bits.
    std::vector<double> m(static_cast<size_t>(n * n), kNaN);
    for (int64_t a = 0; a < n; ++a)
        for (int64_t b = a + 1; b < n; ++b) m[a * n + b] = m[b * n + a] = c.corr(w, width, cols, a, b);
    std::vector<PeerCandidate> cand;
    for (int64_t a = 0; a < n; ++a) {
        cand.clear();
        for (int64_t b = 0; b < n; ++b) {
            if (b == a) continue;
            const double corr = m[a * n + b];
            if (std::isfinite(corr)) cand.push_back(PeerCandidate{std::fabs(corr), cols[b], corr});
        }
        if (static_cast<int64_t>(cand.size()) < K) continue;
        std::partial_sort(cand.begin(), cand.begin() + K, cand.end(), by_peer_score);
        double denom = 0.0;
        for (int64_t k = 0; k < K; ++k) denom += cand[k].score;
        if (denom == 0.0) continue;
        Basket b;
        b.centre = cols[a];
        b.value = values[cols[a]];
        b.peers.reserve(static_cast<size_t>(K));
        for (int64_t k = 0; k < K; ++k) {
            const double weight = -cand[k].corr / denom;
            b.peers.push_back(cand[k].peer);
            b.corrs.push_back(cand[k].corr);
            b.weights.push_back(weight);
            b.value = b.value + values[cand[k].peer] * weight;
        }
        out.push_back(std::move(b));
    }
}

}  // namespace tmn::virtualization

TMN_KERNELS_END
