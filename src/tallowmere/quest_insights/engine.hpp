// The engine's shared helpers: the filter set as the methods hand it on, the
// fetch and the checks every analysis makes first, and the ranking order of
// composite scores.
#pragma once

#include <cmath>

#include "common.hpp"

namespace tmn::insights {

// The eleven filters of an analysis, as bound.
struct Filters {
    py::object era_id, eval_type, universe_id, metaparameters, function_family, function_subfamily, feature_family,
        feature_subfamily, pool_id, strategy_pool_id, signal_pool_id;

    // The eleven filters at v[first], v[first + 1], ... in the analyses' order.
    static Filters from(const std::vector<py::object>& v, size_t first);
    // Keywords for _fetch_evaluations; `eval_pool` (when given) after metaparameters.
    Kw fetch_kw(py::handle eval_pool = py::handle()) const;
    // The eleven filters as keywords, in the analyses' order.
    Kw filter_kw() const;
};

void validate_eval_type_of(py::handle self, py::handle eval_type);
py::list fetch_evaluations(py::handle self, const Kw& kw);

// Strict weak order of composite scores for a ranking, best first when
// `descending`: a NaN score ranks after every number in both directions.
inline bool score_before(double a, double b, bool descending) {
    const bool an = std::isnan(a), bn = std::isnan(b);
    if (an || bn) return !an && bn;
    return descending ? a > b : a < b;
}

}  // namespace tmn::insights
