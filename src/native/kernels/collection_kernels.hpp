// Kernels of the collection rotations: statistics within groups of
// instruments that one row's group ids define.
//
// Groups are found by a stable sort of the ids' bit patterns (with -0.0
// folded onto 0.0): a radix sort, so a row costs O(N) whatever the ids are,
// however many groups there are, or for a row of few members a comparison
// sort, which costs less there and gives the same order; an id is only ever
// compared, never used as an index. Within a run of equal ids the members stay in slot order, so every
// sum accumulates over the members in increasing slot order, and order
// statistics sort (value, slot) pairs, so that equal values keep slot order
// (the lower slot ranks first) exactly as a stable insertion sort would,
// in O(c log c) for a group of c values (an insertion sort for a few).
//
// Every output starts as NaN; a group writes only its own members.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <vector>

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn::coll {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A value with the slot it came from; sorted by value, ties by slot.
struct Keyed {
    double v;
    int64_t slot;
};

inline bool keyed_less(const Keyed& a, const Keyed& b) {
    return a.v < b.v || (a.v == b.v && a.slot < b.slot);
}

// keyed_less as a type, so that the standard algorithms inline it.
struct KeyedLess {
    bool operator()(const Keyed& a, const Keyed& b) const { return keyed_less(a, b); }
};

// Up to this many entries an insertion sort beats std::sort's partitions,
// whose branches a row of continuous values mispredicts about half the time.
constexpr int64_t kInsertionSortMax = 64;

inline bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// Whether the counted places below[0, n) (each below n <= 64) are all
// different, so each names one place of 0..n-1.
inline bool full_set_of_places(const int64_t* below, int64_t n) {
    uint64_t seen = 0;
    for (int64_t i = 0; i < n; ++i) seen |= uint64_t{1} << below[i];
    return seen == (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1);
}

// Where a processor has AVX2, the places of n <= kInsertionSortMax entries
// whose values all differ are counted instead of sorted: an entry's place is
// the number of values below its own, sixteen entries' counts kept in four
// registers while every value is broadcast against them once, without a
// branch on the data. Equal values (signed zeros too) or a NaN leave two
// entries the same count; then nothing is written and false is returned,
// and the insertion sort orders them by slot as always.
__attribute__((target("avx2"))) inline bool place_distinct_keyed(Keyed* k, int64_t n) {
    constexpr int64_t kBlock = 16;
    alignas(32) double v[kInsertionSortMax + kBlock];
    alignas(32) int64_t below[kInsertionSortMax + kBlock];
    for (int64_t i = 0; i < n; ++i) v[i] = k[i].v;
    const int64_t padded = (n + kBlock - 1) / kBlock * kBlock;
    for (int64_t i = n; i < padded; ++i) v[i] = 0.0;  // counted for no entry
    const __m256i zero = _mm256_setzero_si256();
    for (int64_t i0 = 0; i0 < n; i0 += kBlock) {
        const __m256d v0 = _mm256_load_pd(v + i0), v1 = _mm256_load_pd(v + i0 + 4);
        const __m256d v2 = _mm256_load_pd(v + i0 + 8), v3 = _mm256_load_pd(v + i0 + 12);
        __m256i b0 = zero, b1 = zero, b2 = zero, b3 = zero;
        for (int64_t j = 0; j < n; ++j) {
            const __m256d s = _mm256_broadcast_sd(v + j);
            b0 = _mm256_sub_epi64(b0, _mm256_castpd_si256(_mm256_cmp_pd(s, v0, _CMP_LT_OQ)));
            b1 = _mm256_sub_epi64(b1, _mm256_castpd_si256(_mm256_cmp_pd(s, v1, _CMP_LT_OQ)));
            b2 = _mm256_sub_epi64(b2, _mm256_castpd_si256(_mm256_cmp_pd(s, v2, _CMP_LT_OQ)));
            b3 = _mm256_sub_epi64(b3, _mm256_castpd_si256(_mm256_cmp_pd(s, v3, _CMP_LT_OQ)));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(below + i0), b0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(below + i0 + 4), b1);
        _mm256_store_si256(reinterpret_cast<__m256i*>(below + i0 + 8), b2);
        _mm256_store_si256(reinterpret_cast<__m256i*>(below + i0 + 12), b3);
    }
    if (!full_set_of_places(below, n)) return false;
    Keyed placed[kInsertionSortMax];
    for (int64_t i = 0; i < n; ++i) placed[below[i]] = k[i];
    std::copy(placed, placed + n, k);
    return true;
}

// (value, slot) is a total order over values that are not NaN (the slots
// differ), so every correct sort leaves the same order.
inline void sort_keyed(Keyed* k, int64_t n) {
    if (n <= 1) return;
    if (n > kInsertionSortMax) {
        std::sort(k, k + n, KeyedLess{});
        return;
    }
    if (has_avx2() && place_distinct_keyed(k, n)) return;
    for (int64_t i = 1; i < n; ++i) {
        const Keyed e = k[i];
        int64_t j = i;
        while (j > 0 && keyed_less(e, k[j - 1])) {
            k[j] = k[j - 1];
            --j;
        }
        k[j] = e;
    }
}

// Working storage of one row, grown to the largest N met and reused.
struct Workspace {
    std::vector<uint64_t> key, key_alt;
    std::vector<int64_t> slot, slot_alt;
    std::vector<Keyed> first, second;
    std::vector<double> rank_x, rank_y;
    std::vector<int64_t> bucket;
    // The ids of the row last grouped, and its rule.
    std::vector<double> last_ids;
    int64_t last_n = -1;
    bool last_negative = false;
    bool last_valid = false;
    // After find_groups: `members` slots with a group, runs of equal ids.
    const uint64_t* keys = nullptr;
    const int64_t* slots = nullptr;
    int64_t members = 0;

    // Rows every vector above holds; raised only once all of them have grown,
    // so a growth that fails part-way (a MemoryError) is tried again in full
    // by the next row instead of leaving some vectors short.
    size_t fitted = 0;

    void fit(int64_t n) {
        const size_t want = static_cast<size_t>(n);
        if (fitted >= want) return;
        // The grouping kept for the last row points into the vectors grown here.
        last_valid = false;
        keys = nullptr;
        slots = nullptr;
        members = 0;
        key.resize(want);
        key_alt.resize(want);
        slot.resize(want);
        slot_alt.resize(want);
        first.resize(want);
        second.resize(want);
        rank_x.resize(want);
        rank_y.resize(want);
        fitted = want;
    }
};

inline uint64_t id_bits(double id) {
    const double folded = id == 0.0 ? 0.0 : id;  // -0.0 and 0.0 are one group
    uint64_t b;
    std::memcpy(&b, &folded, sizeof b);
    return b;
}

// Up to this many members, any ids (a continuous feature as the group, every
// row new) are ordered by counted places or an insertion sort (below): eight
// radix passes over 256 buckets cost about twice as much at N = 50, and an
// index sort's mispredicted branches half as much again.
constexpr int64_t kComparisonSortMembers = 64;

// Where a processor has AVX2, the few members' places in the stable order
// by id are counted instead of sorted, without a branch: a member's place
// is the number of members whose id is below its own (the bit patterns
// offset into signed order, as AVX2 compares signed), plus, where ids tie,
// the number of equal ones before it. Sixteen members' counts are kept in
// four registers while every member's id is broadcast against them once;
// the counts are all different exactly when no ids tie (a full set of
// places), and only then is the tie count skipped. At N = 50 it takes about
// a quarter of the insertion sort's time; without AVX2 it would take
// several times as long. m <= kComparisonSortMembers.
__attribute__((target("avx2"))) inline void place_by_count(const uint64_t* key, const int64_t* slot, int64_t m,
                                                          uint64_t* key_out, int64_t* slot_out) {
    constexpr int64_t kBlock = 16;
    alignas(32) int64_t signed_key[kComparisonSortMembers + kBlock];
    alignas(32) int64_t below[kComparisonSortMembers + kBlock];
    for (int64_t i = 0; i < m; ++i) signed_key[i] = static_cast<int64_t>(key[i] ^ (uint64_t{1} << 63));
    const int64_t padded = (m + kBlock - 1) / kBlock * kBlock;
    for (int64_t i = m; i < padded; ++i) signed_key[i] = 0;  // counted for no member
    for (int64_t i0 = 0; i0 < m; i0 += kBlock) {
        const __m256i k0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(signed_key + i0));
        const __m256i k1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(signed_key + i0 + 4));
        const __m256i k2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(signed_key + i0 + 8));
        const __m256i k3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(signed_key + i0 + 12));
        __m256i b0 = _mm256_setzero_si256(), b1 = b0, b2 = b0, b3 = b0;
        for (int64_t j = 0; j < m; ++j) {
            const __m256i s = _mm256_set1_epi64x(signed_key[j]);
            b0 = _mm256_sub_epi64(b0, _mm256_cmpgt_epi64(k0, s));
            b1 = _mm256_sub_epi64(b1, _mm256_cmpgt_epi64(k1, s));
            b2 = _mm256_sub_epi64(b2, _mm256_cmpgt_epi64(k2, s));
            b3 = _mm256_sub_epi64(b3, _mm256_cmpgt_epi64(k3, s));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(below + i0), b0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(below + i0 + 4), b1);
        _mm256_store_si256(reinterpret_cast<__m256i*>(below + i0 + 8), b2);
        _mm256_store_si256(reinterpret_cast<__m256i*>(below + i0 + 12), b3);
    }
    if (full_set_of_places(below, m)) {
        for (int64_t i = 0; i < m; ++i) {
            key_out[below[i]] = key[i];
            slot_out[below[i]] = slot[i];
        }
        return;
    }
    for (int64_t i = 0; i < m; ++i) {
        int64_t place = below[i];
        for (int64_t j = 0; j < i; ++j) place += signed_key[j] == signed_key[i];
        key_out[place] = key[i];
        slot_out[place] = slot[i];
    }
}

// Collects the slots whose id is a group (not NaN; not below zero unless
// `negative_is_group`) and sorts them by id, stably. Ids that are all whole
// numbers below about 2N (the usual sector or bucket numbers) take one
// counting sort on the number; any others, an insertion sort of their bit
// patterns for a few members, else a radix sort of their bit patterns,
// one byte at a time over the bytes in which the ids differ.
inline void group_slots(const double* g, int64_t N, bool negative_is_group, Workspace& w) {
    w.fit(N);
    uint64_t* key = w.key.data();
    int64_t* slot = w.slot.data();
    uint64_t* key_alt = w.key_alt.data();
    int64_t* slot_alt = w.slot_alt.data();
    const double limit = 2.0 * static_cast<double>(N) + 64.0;
    bool whole = true;
    int64_t top = 0;
    int64_t m = 0;
    uint64_t first = 0, differ = 0;
    for (int64_t i = 0; i < N; ++i) {
        const double id = g[i];
        if (std::isnan(id) || (!negative_is_group && id < 0.0)) continue;
        const uint64_t bits = id_bits(id);
        if (m == 0) first = bits;
        differ |= bits ^ first;
        if (whole) {
            const int64_t k = id >= 0.0 && id < limit ? static_cast<int64_t>(id) : -1;
            if (k >= 0 && static_cast<double>(k) == id) {
                key_alt[m] = static_cast<uint64_t>(k);
                top = k > top ? k : top;
            } else {
                whole = false;
            }
        }
        key[m] = bits;
        slot[m] = i;
        ++m;
    }
    w.members = m;
    if (differ == 0) {  // one group, already in slot order
        w.keys = key;
        w.slots = slot;
        return;
    }
    if (whole) {
        std::vector<int64_t>& count = w.bucket;
        count.assign(static_cast<size_t>(top) + 2, 0);
        for (int64_t i = 0; i < m; ++i) ++count[key_alt[i] + 1];
        for (int64_t d = 0; d <= top; ++d) count[d + 1] += count[d];
        for (int64_t i = 0; i < m; ++i) {
            const int64_t at = count[key_alt[i]]++;
            key[at] = key_alt[i];
            slot_alt[at] = slot[i];
        }
        w.keys = key;
        w.slots = slot_alt;
        return;
    }
    if (m <= kComparisonSortMembers) {
        // Ties keep slot order, as the radix sort leaves them.
        w.keys = key_alt;
        w.slots = slot_alt;
        if (has_avx2()) {
            place_by_count(key, slot, m, key_alt, slot_alt);
            return;
        }
        for (int64_t i = 0; i < m; ++i) {  // a stable insertion sort
            const uint64_t k = key[i];
            int64_t j = i;
            while (j > 0 && key_alt[j - 1] > k) {
                key_alt[j] = key_alt[j - 1];
                slot_alt[j] = slot_alt[j - 1];
                --j;
            }
            key_alt[j] = k;
            slot_alt[j] = slot[i];
        }
        return;
    }
    for (int shift = 0; shift < 64; shift += 8) {
        if (((differ >> shift) & 0xFF) == 0) continue;
        int64_t count[257] = {0};
        for (int64_t i = 0; i < m; ++i) ++count[((key[i] >> shift) & 0xFF) + 1];
        for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
        for (int64_t i = 0; i < m; ++i) {
            const int64_t at = count[(key[i] >> shift) & 0xFF]++;
            key_alt[at] = key[i];
            slot_alt[at] = slot[i];
        }
        std::swap(key, key_alt);
        std::swap(slot, slot_alt);
    }
    w.keys = key;
    w.slots = slot;
}

// The groups of a row. Group ids seldom change from row to row (sector or
// bucket numbers), so a row whose ids are bit for bit those of the last row
// grouped on this workspace, under the same rule, reuses that grouping.
inline void find_groups(const double* g, int64_t N, bool negative_is_group, Workspace& w) {
    const size_t bytes = static_cast<size_t>(N) * sizeof(double);
    if (w.last_valid && w.last_n == N && w.last_negative == negative_is_group &&
        (N == 0 || std::memcmp(w.last_ids.data(), g, bytes) == 0))
        return;
    w.last_valid = false;
    group_slots(g, N, negative_is_group, w);
    w.last_ids.assign(g, g + N);
    w.last_n = N;
    w.last_negative = negative_is_group;
    w.last_valid = true;
}

// f(members, count) for every group, its members in slot order.
template <typename F>
inline void for_each_group(const Workspace& w, F&& f) {
    const uint64_t* key = w.keys;
    const int64_t* slot = w.slots;
    const int64_t m = w.members;
    int64_t start = 0;
    while (start < m) {
        int64_t end = start + 1;
        while (end < m && key[end] == key[start]) ++end;
        f(slot + start, end - start);
        start = end;
    }
}

inline void fill_nan(double* out, int64_t N) {
    for (int64_t i = 0; i < N; ++i) out[i] = kNaN;
}

// The start of every grouped row: all outputs NaN, the groups found; false
// (nothing written) for an empty row.
inline bool begin_row(const double* g, double* out, int64_t N, bool negative_is_group, Workspace& w) {
    if (N <= 0) return false;
    fill_nan(out, N);
    find_groups(g, N, negative_is_group, w);
    return true;
}

// Count, sum, minimum and maximum of a group's values, in slot order. The
// extremes keep the first of equal values, as a scan that starts from the
// first value and replaces it only when strictly beyond; a missing value
// adds +0.0 to a sum that starts at +0.0, which leaves it unchanged.
struct Basic {
    int64_t n = 0;
    double sum = 0.0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
};

inline Basic basic_stats(const double* x, const int64_t* mem, int64_t cnt) {
    Basic s;
    for (int64_t k = 0; k < cnt; ++k) {
        const double v = x[mem[k]];
        const bool present = v == v;
        s.n += present;
        s.sum += present ? v : 0.0;
        s.min = v < s.min ? v : s.min;
        s.max = v > s.max ? v : s.max;
    }
    return s;
}

// Sums by sign, in slot order: of the magnitudes (abs), of the positive
// values (pos) and of the magnitudes of the negative ones (neg), with the
// counts of values, positives and negatives.
struct Sides {
    int64_t n = 0, npos = 0, nneg = 0;
    double abs = 0.0, pos = 0.0, neg = 0.0;
};

inline Sides side_stats(const double* x, const int64_t* mem, int64_t cnt) {
    Sides s;
    for (int64_t k = 0; k < cnt; ++k) {
        const double v = x[mem[k]];
        s.n += v == v;
        s.npos += v > 0.0;
        s.nneg += v < 0.0;
        s.abs += v == v ? std::fabs(v) : 0.0;
        s.pos += v > 0.0 ? v : 0.0;
        s.neg += v < 0.0 ? -v : 0.0;
    }
    return s;
}

// The group's values with their slots, in slot order; returns their count.
inline int64_t gather_values(const double* x, const int64_t* mem, int64_t cnt, Keyed* buf) {
    int64_t c = 0;
    for (int64_t k = 0; k < cnt; ++k) {
        const double v = x[mem[k]];
        if (v == v) buf[c++] = Keyed{v, mem[k]};
    }
    return c;
}

// The k-th of c values in (value, slot) order, by selection: buf[k] ends in
// its sorted place, every entry before it ordered before it and every entry
// after it after it.
inline double select_at(Keyed* buf, int64_t c, int64_t k) {
    std::nth_element(buf, buf + k, buf + c, KeyedLess{});
    return buf[k].v;
}

// The entry just before buf[k] in sorted order, once select_at(k) has run.
inline double before_selected(const Keyed* buf, int64_t k) {
    return std::max_element(buf, buf + k, KeyedLess{})->v;
}

// The entry just after buf[k] in sorted order, once select_at(k) has run.
inline double after_selected(const Keyed* buf, int64_t c, int64_t k) {
    return std::min_element(buf + k + 1, buf + c, KeyedLess{})->v;
}

// Median of c >= 1 values (reorders buf): the middle one, or the middle two
// added and halved.
inline double median_of(Keyed* buf, int64_t c) {
    const int64_t h = c / 2;
    const double upper = select_at(buf, c, h);
    return (c % 2 == 1) ? upper : (before_selected(buf, h) + upper) * 0.5;
}

// Writes `value` to every member that has a value of its own.
inline void write_valid(const double* x, const int64_t* mem, int64_t cnt, double* out, double value) {
    for (int64_t k = 0; k < cnt; ++k)
        if (x[mem[k]] == x[mem[k]]) out[mem[k]] = value;
}

// ------------------------------------------------------------------ fill

enum FillMode { FillMean = 0, Resize = 1, ResizeBySide = 2, ResizeLongShort = 3, ShiftLong = 4, ShiftShort = 5 };

// Modes 0 to 5 of the fill module; any other mode writes nothing. Mode 0
// fills a missing value with its group's mean; modes 1 to 5 size each
// group's values (negative ids are no group in modes 1 to 3).
inline void fill_groups(const double* x, const double* g, double* out, int64_t N, int which,
                        double size, double size_short, Workspace& w) {
    if (which < FillMean || which > ShiftShort) return;
    const double half = size * 0.5;
    if (!begin_row(g, out, N, which == FillMean || which >= ShiftLong, w)) return;
    for_each_group(w, [&](const int64_t* mem, int64_t cnt) {
        if (which == FillMean) {
            const Basic b = basic_stats(x, mem, cnt);
            if (b.n == 0) return;
            const double mean = b.sum / static_cast<double>(b.n);
            for (int64_t k = 0; k < cnt; ++k) {
                const double v = x[mem[k]];
                out[mem[k]] = v == v ? v : mean;
            }
            return;
        }
        const Sides s = side_stats(x, mem, cnt);
        if (s.n == 0) return;
        const double A = s.abs, P = s.pos, M = s.neg;
        for (int64_t k = 0; k < cnt; ++k) {
            const double v = x[mem[k]];
            double o = kNaN;
            if (v == v) {
                switch (which) {
                    case Resize:
                        o = A == 0.0 ? kNaN : v / A * size;
                        break;
                    case ResizeBySide:
                        o = v > 0.0 ? v / P * half : v < 0.0 ? v / M * half : kNaN;
                        break;
                    case ResizeLongShort:
                        o = v > 0.0   ? v / P * size
                            : v < 0.0 ? -(std::fabs(v) / M) * size_short
                            : (P != 0.0 && M != 0.0) ? 0.0 : kNaN;
                        break;
                    case ShiftLong:
                        o = v > 0.0 ? v / P : 0.0;
                        break;
                    default:  // ShiftShort
                        o = v < 0.0 ? -(std::fabs(v) / M) : 0.0;
                        break;
                }
            }
            out[mem[k]] = o;
        }
    });
}

// A missing value takes its group's median (negative ids are no group).
inline void fill_median(const double* x, const double* g, double* out, int64_t N, Workspace& w) {
    if (!begin_row(g, out, N, false, w)) return;
    Keyed* buf = w.first.data();
    for_each_group(w, [&](const int64_t* mem, int64_t cnt) {
        const int64_t c = gather_values(x, mem, cnt, buf);
        if (c == 0) return;
        const double median = median_of(buf, c);
        for (int64_t k = 0; k < cnt; ++k) {
            const double v = x[mem[k]];
            out[mem[k]] = v == v ? v : median;
        }
    });
}

// The largest value that is not NaN, 0.0 when there is none.
inline double max_present(const double* x, int64_t n) {
    bool seen = false;
    double m = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (v != v) continue;
        if (!seen || v > m) m = v;
        seen = true;
    }
    return m;
}

// A missing x takes b + offset; no groups.
inline void fill_from(const double* x, const double* b, double* out, int64_t N, double offset) {
    for (int64_t i = 0; i < N; ++i) {
        const double v = x[i];
        out[i] = v == v ? v : b[i] == b[i] ? b[i] + offset : kNaN;
    }
}

// ------------------------------------------------------------------ rank

// Sorts the c gathered values and gives the p-th (from 0) the rank (p + 1) / c.
inline void rank_onto(Keyed* s, int64_t c, double* out) {
    sort_keyed(s, c);
    for (int64_t p = 0; p < c; ++p)
        out[s[p].slot] = static_cast<double>(p + 1) / static_cast<double>(c);
}

// Ranks (p + 1) / m of each group's m values; negative ids are no group.
inline void rank_groups(const double* x, const double* g, double* out, int64_t N, Workspace& w) {
    if (!begin_row(g, out, N, false, w)) return;
    Keyed* buf = w.first.data();
    for_each_group(w, [&](const int64_t* mem, int64_t cnt) {
        rank_onto(buf, gather_values(x, mem, cnt, buf), out);
    });
}

// Positive values ranked onto (0, 1]; zero and negative values ranked by
// magnitude onto [-1, 0).
inline void posneg_rank_groups(const double* x, const double* g, double* out, int64_t N, Workspace& w) {
    if (!begin_row(g, out, N, false, w)) return;
    Keyed* pos = w.first.data();
    Keyed* neg = w.second.data();
    for_each_group(w, [&](const int64_t* mem, int64_t cnt) {
        int64_t P = 0, Q = 0;
        for (int64_t k = 0; k < cnt; ++k) {
            const double v = x[mem[k]];
            if (v != v) continue;
            if (v > 0.0) pos[P++] = Keyed{v, mem[k]};
            else neg[Q++] = Keyed{std::fabs(v), mem[k]};
        }
        rank_onto(pos, P, out);
        sort_keyed(neg, Q);
        for (int64_t q = 0; q < Q; ++q)
            out[neg[q].slot] = -(static_cast<double>(q + 1) / static_cast<double>(Q));
    });
}

// sqrt(rx * ry) - (rx + ry) * 0.5 of each member's ranks of x and of y
// within its group, each ranking over the members where that input has a
// value.
inline void amgm_rank_delta_groups(const double* x, const double* y, const double* g, double* out,
                                   int64_t N, Workspace& w) {
    if (!begin_row(g, out, N, false, w)) return;
    Keyed* bx = w.first.data();
    Keyed* by = w.second.data();
    double* rx = w.rank_x.data();
    double* ry = w.rank_y.data();
    for_each_group(w, [&](const int64_t* mem, int64_t cnt) {
        for (int64_t k = 0; k < cnt; ++k) rx[mem[k]] = ry[mem[k]] = kNaN;
        rank_onto(bx, gather_values(x, mem, cnt, bx), rx);
        rank_onto(by, gather_values(y, mem, cnt, by), ry);
        for (int64_t k = 0; k < cnt; ++k) {
            const int64_t s = mem[k];
            if (rx[s] == rx[s] && ry[s] == ry[s])
                out[s] = std::sqrt(rx[s] * ry[s]) - (rx[s] + ry[s]) * 0.5;
        }
    });
}

// ----------------------------------------------------------------- ratio

// The ratio kinds 0 to 13 (the median kinds 4, 9, 10, 11 need the values).
enum Ratio {
    ValueMean = 0, ValueSum = 1, ValueMin = 2, ValueMax = 3, ValueMedian = 4, ValueStd = 5,
    MeanMax = 6, MinMax = 7, MinMean = 8, MeanMedian = 9, MedianMax = 10, MinMedian = 11,
    SumBySide = 12, MeanBySide = 13
};

inline bool is_plain_ratio(int which) {
    return (which >= ValueMean && which <= ValueMax) || (which >= ValueStd && which <= MinMean) ||
           which == SumBySide || which == MeanBySide;
}

inline double quotient_or_nan(double num, double den) { return den == 0.0 ? kNaN : num / den; }

// The sample deviation of the group's values about `mean`, in slot order;
// 0 for a single value.
inline double sample_std(const double* x, const int64_t* mem, int64_t cnt, int64_t n, double mean) {
    if (n < 2) return 0.0;
    double sq = 0.0;
    for (int64_t k = 0; k < cnt; ++k) {
        const double v = x[mem[k]];
        const double d = v - mean;
        sq += v == v ? d * d : 0.0;
    }
    return std::sqrt(sq / static_cast<double>(n - 1));
}

// The ten kinds without a median; any other kind writes nothing. The
// negative side's sum enters by its magnitude, which rounds as the sum
// itself does.
inline void ratio_groups(const double* x, const double* g, double* out, int64_t N, int which, Workspace& w) {
    if (!is_plain_ratio(which) || !begin_row(g, out, N, true, w)) return;
    for_each_group(w, [&](const int64_t* mem, int64_t cnt) {
        const Basic b = basic_stats(x, mem, cnt);
        if (b.n == 0) return;
        const double mean = b.sum / static_cast<double>(b.n);
        if (which <= ValueStd) {
            const double stat = which == ValueMean  ? mean
                                : which == ValueSum ? b.sum
                                : which == ValueMin ? b.min
                                : which == ValueMax ? b.max
                                                    : sample_std(x, mem, cnt, b.n, mean);
            for (int64_t k = 0; k < cnt; ++k) {
                const double v = x[mem[k]];
                out[mem[k]] = v != v || stat == 0.0 ? kNaN : v / stat;
            }
            return;
        }
        double gv = kNaN;
        if (which == MeanMax) gv = quotient_or_nan(mean, b.max);
        else if (which == MinMax) gv = quotient_or_nan(b.min, b.max);
        else if (which == MinMean) gv = quotient_or_nan(b.min, mean);
        else {
            const Sides s = side_stats(x, mem, cnt);
            if (which == SumBySide) {
                gv = quotient_or_nan(s.pos, s.neg);
            } else if (s.nneg > 0) {  // MeanBySide
                const double pmean = s.npos > 0 ? s.pos / static_cast<double>(s.npos) : 0.0;
                gv = quotient_or_nan(pmean, s.neg / static_cast<double>(s.nneg));
            }
        }
        write_valid(x, mem, cnt, out, gv);
    });
}

// The four median kinds; any other kind leaves every output NaN.
inline void median_ratio_groups(const double* x, const double* g, double* out, int64_t N, int which,
                                Workspace& w) {
    if (!begin_row(g, out, N, true, w)) return;
    Keyed* buf = w.first.data();
    for_each_group(w, [&](const int64_t* mem, int64_t cnt) {
        const Basic b = basic_stats(x, mem, cnt);
        if (b.n == 0) return;
        const double median = median_of(buf, gather_values(x, mem, cnt, buf));
        if (which == ValueMedian) {
            for (int64_t k = 0; k < cnt; ++k) {
                const double v = x[mem[k]];
                out[mem[k]] = v != v || median == 0.0 ? kNaN : v / median;
            }
            return;
        }
        double gv = kNaN;
        if (which == MeanMedian) gv = quotient_or_nan(b.sum / static_cast<double>(b.n), median);
        else if (which == MedianMax) gv = quotient_or_nan(median, b.max);
        else if (which == MinMedian) gv = quotient_or_nan(b.min, median);
        write_valid(x, mem, cnt, out, gv);
    });
}

// -------------------------------------------------------------- quantile

enum Quantile { QMedian = 0, QLinear = 1, QNearest = 2 };

// The order statistic of c >= 1 values (reorders buf). The position
// (c - 1) * q is held to [0, c - 1], so a fraction outside [0, 1] selects an
// end of the group and never reads past it.
inline double order_statistic(Keyed* buf, int64_t c, int which, double q) {
    if (c == 1) return buf[0].v;
    if (which == QMedian) return median_of(buf, c);
    const double last = static_cast<double>(c - 1);
    double p = last * q;
    if (!(p >= 0.0)) p = 0.0;
    if (p > last) p = last;
    const int64_t l = static_cast<int64_t>(std::floor(p));
    const double f = p - static_cast<double>(l);
    if (which == QLinear) {
        const double low = select_at(buf, c, l);
        const double high = l + 1 <= c - 1 ? after_selected(buf, c, l) : low;
        return (1.0 - f) * low + f * high;
    }
    int64_t r = f < 0.5 ? l : f > 0.5 ? l + 1 : (l % 2 == 0 ? l : l + 1);
    if (r > c - 1) r = c - 1;
    return select_at(buf, c, r);
}

// Every member with a value gets its group's median or percentile; any id
// that is not NaN is a group.
inline void quantile_groups(const double* x, const double* g, double* out, int64_t N, int which, double q,
                            Workspace& w) {
    if (!begin_row(g, out, N, true, w)) return;
    Keyed* buf = w.first.data();
    for_each_group(w, [&](const int64_t* mem, int64_t cnt) {
        const int64_t c = gather_values(x, mem, cnt, buf);
        if (c == 0) return;
        write_valid(x, mem, cnt, out, order_statistic(buf, c, which, q));
    });
}

// ---------------------------------------------------------------- spread

enum Spread {
    MedianDelta = 0, MinDelta = 1, MaxDelta = 2, MinMaxRange = 3, MeanMaxRange = 4, MinMeanRange = 5,
    MinMedianRange = 6, MeanMedianRange = 7, MedianMaxRange = 8, MeanMinMaxDeltaRange = 9,
    MinMaxSumRange = 10
};

inline bool spread_needs_median(int which) {
    return which == MedianDelta || which == MinMedianRange || which == MeanMedianRange ||
           which == MedianMaxRange;
}

// The eleven spreads; any other index leaves every output NaN.
inline void spread_groups(const double* x, const double* g, double* out, int64_t N, int which, Workspace& w) {
    if (!begin_row(g, out, N, true, w)) return;
    const bool need_median = spread_needs_median(which);
    Keyed* buf = w.first.data();
    for_each_group(w, [&](const int64_t* mem, int64_t cnt) {
        const Basic b = basic_stats(x, mem, cnt);
        if (b.n == 0) return;
        const double mean = b.sum / static_cast<double>(b.n);
        const double median = need_median ? median_of(buf, gather_values(x, mem, cnt, buf)) : kNaN;
        if (which == MedianDelta || which == MinDelta || which == MaxDelta) {
            const double ref = which == MedianDelta ? median : which == MinDelta ? b.min : b.max;
            for (int64_t k = 0; k < cnt; ++k) {
                const double v = x[mem[k]];
                if (v == v) out[mem[k]] = v - ref;
            }
            return;
        }
        double gv = kNaN;
        switch (which) {
            case MinMaxRange: gv = b.max - b.min; break;
            case MeanMaxRange: gv = b.max - mean; break;
            case MinMeanRange: gv = mean - b.min; break;
            case MinMedianRange: gv = median - b.min; break;
            case MeanMedianRange: gv = mean - median; break;
            case MedianMaxRange: gv = b.max - median; break;
            case MeanMinMaxDeltaRange: gv = quotient_or_nan(b.max - b.min, mean); break;
            case MinMaxSumRange: gv = quotient_or_nan(b.max - b.min, b.sum); break;
            default: break;
        }
        write_valid(x, mem, cnt, out, gv);
    });
}

}  // namespace tmn::coll

TMN_KERNELS_END
