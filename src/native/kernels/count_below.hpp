// The number of entries of s[0, n) below v, as a plain `<` counts them (NaN
// on either side counts nothing). SSE2's packed compares answer the same,
// four entries a step: the baseline build does not vectorise the scalar
// count, which left one compare and one add per entry on the sorted windows'
// short rows.
#pragma once

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernels/release_level.hpp"

TMN_KERNELS_BEGIN

namespace tmn {

inline int64_t count_below(const double* s, int64_t n, double v) {
    int64_t k = 0, below = 0;
#if defined(__SSE2__)
    const __m128d vv = _mm_set1_pd(v);
    __m128i c0 = _mm_setzero_si128(), c1 = c0;
    for (; k + 4 <= n; k += 4) {
        c0 = _mm_sub_epi64(c0, _mm_castpd_si128(_mm_cmplt_pd(_mm_loadu_pd(s + k), vv)));
        c1 = _mm_sub_epi64(c1, _mm_castpd_si128(_mm_cmplt_pd(_mm_loadu_pd(s + k + 2), vv)));
    }
    c0 = _mm_add_epi64(c0, c1);
    below = _mm_cvtsi128_si64(c0) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(c0, c0));
#endif
    for (; k < n; ++k) below += s[k] < v ? 1 : 0;
    return below;
}

}  // namespace tmn

TMN_KERNELS_END
