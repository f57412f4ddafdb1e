// The engine's shared helpers: the filter set as the methods hand it on, the
// fetch and the checks every analysis makes first, and the ranking order of
// composite scores.
#pragma once

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>
#include <utility>
#include <vector>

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

// Positions of rows ranked by score (NaN last), then the larger count first;
// rows equal in both keep their order.
inline std::vector<size_t> rank_rows(const std::vector<double>& score, const std::vector<long long>& count,
                                     bool descending) {
    std::vector<size_t> order(score.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (score_before(score[a], score[b], descending)) return true;
        if (score_before(score[b], score[a], descending)) return false;
        return count[a] > count[b];
    });
    return order;
}

// The slot of `key` in `index` (a dict of key -> slot); a new key gets slot
// `next` and is appended to `keys`. Returns the slot and whether it is new.
inline std::pair<size_t, bool> slot_of(py::dict& index, py::list& keys, py::handle key, size_t next) {
    PyObject* hit = PyDict_GetItemWithError(index.ptr(), key.ptr());
    if (hit) return {PyLong_AsSize_t(hit), false};
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyDict_SetItem(index.ptr(), key.ptr(), py::int_(next).ptr()) < 0) throw py::error_already_set();
    keys.append(key);
    return {next, true};
}

}  // namespace tmn::insights
