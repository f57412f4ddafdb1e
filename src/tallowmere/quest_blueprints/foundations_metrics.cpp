// Backtest metrics as the search uses them: the number rule of the whole
// module, the walks over nested payloads, the required metrics of one
// backtest, the ledger's statistics and the profit-and-loss MI.
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include "foundations.hpp"

namespace tmn::blueprints::found {

// ------------------------------------------------------------------ number checks

bool is_finite_number(py::handle value) {
    if (!is_number(value)) return false;
    PyObject* f = PyNumber_Float(value.ptr());
    if (!f) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return false;
        }
        throw py::error_already_set();
    }
    const double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return std::isfinite(d);
}

py::object finite_optional_number(py::handle value) {
    if (!is_finite_number(value)) return py::none();
    return steal(PyNumber_Float(value.ptr()));
}

py::object finite_number_or_default(py::handle value, py::handle dflt) {
    py::object v = finite_optional_number(value);
    if (!v.is_none()) return v;
    return builtins().attr(pyname("float"))(dflt);
}

namespace {

// Depth-first walk over mappings, lists and tuples with an explicit stack, so
// a payload nested a hundred thousand levels deep neither exhausts the native
// stack nor hits the recursion limit. A container met a second time is not
// walked again: either it is on the current path (a cycle, nothing new
// below it) or it was walked already without a hit. `leaf` is asked about
// every value, `key` about every mapping key; the first true ends the walk.
template <typename Leaf, typename Key>
bool walk_payload(py::handle root, Leaf leaf, Key key) {
    struct Frame {
        py::object container;
        Py_ssize_t pos;  // list/tuple index or dict iteration position
        bool mapping;
    };
    std::vector<Frame> stack;
    std::unordered_set<PyObject*> seen;
    auto enter = [&](py::handle v) -> bool {
        if (leaf(v)) return true;
        const bool mapping = PyDict_Check(v.ptr());
        if (!mapping && !is_list_or_tuple(v)) return false;
        if (!seen.insert(v.ptr()).second) return false;
        stack.push_back(Frame{borrow(v), 0, mapping});
        return false;
    };
    if (enter(root)) return true;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.mapping) {
            PyObject *k, *v;
            if (!PyDict_Next(f.container.ptr(), &f.pos, &k, &v)) {
                stack.pop_back();
                continue;
            }
            py::object kk = borrow(k), vv = borrow(v);
            if (key(kk)) return true;
            if (enter(vv)) return true;
        } else {
            PyObject* c = f.container.ptr();
            const Py_ssize_t n = PyList_Check(c) ? PyList_GET_SIZE(c) : PyTuple_GET_SIZE(c);
            if (f.pos >= n) {
                stack.pop_back();
                continue;
            }
            py::object item = borrow(PyList_Check(c) ? PyList_GET_ITEM(c, f.pos) : PyTuple_GET_ITEM(c, f.pos));
            ++f.pos;
            if (enter(item)) return true;
        }
    }
    return false;
}

bool has_non_finite_number(py::object value) {
    return walk_payload(
        value, [](py::handle v) { return is_number(v) && !is_finite_number(v); }, [](py::handle) { return false; });
}

bool has_disallowed_mi_contract_field(py::object value) {
    return walk_payload(
        value, [](py::handle) { return false; },
        [](py::handle k) {
            if (!PyUnicode_Check(k.ptr())) return false;
            for (const char* d : {"is_pnl_mi_values", "is_mi_values", "is_mi"})
                if (PyUnicode_CompareWithASCIIString(k.ptr(), d) == 0) return true;
            return false;
        });
}

// ------------------------------------------------------------------ metric access

py::object missing_marker() { return global("_MISSING_BACKTEST_METRIC"); }


py::str invalid_backtest_metric_reason(py::object attr) {
    return py::reinterpret_steal<py::str>(
        (py::str("invalid_backtest_metric_") + str_of(attr)).release());
}

py::object backtest_per_column_metric_value(py::object bt_stats, py::object attr, py::object cycle_charter) {
    py::object per_column = stat_or(bt_stats, pyname("per_column_stats"), py::none());
    if (!is_dict(per_column)) return missing_marker();
    py::object column = primary_evaluation_pnl_column(cycle_charter);
    py::object keyed = join_str({str_of(column), py::str("_"), str_of(attr)});
    for (py::handle key : {py::handle(keyed), py::handle(attr)})
        if (contains(per_column, key)) return py::object(per_column[key]);
    return missing_marker();
}

py::object backtest_metric_value(py::object bt_stats, py::object attr, py::object cycle_charter) {
    py::object absent = missing_marker();
    py::object value = stat_or(bt_stats, attr, absent);
    if (!value.is(absent)) return value;
    if (str_eq(attr, "turnover")) return stat_or(bt_stats, pyname("avg_turnover"), absent);
    if (str_eq(attr, "fitness")) {
        value = stat_or(bt_stats, pyname("quality_score"), absent);
        if (!value.is(absent)) return value;
        return backtest_per_column_metric_value(bt_stats, py::str("quality_score"), cycle_charter);
    }
    if (str_eq(attr, "sharpe") || str_eq(attr, "returns") || str_eq(attr, "drawdown"))
        return backtest_per_column_metric_value(bt_stats, attr, cycle_charter);
    return absent;
}

py::tuple required_backtest_metric_value(py::object bt_stats, py::object attr, py::object cycle_charter) {
    py::object value = backtest_metric_value(bt_stats, attr, cycle_charter);
    py::object f = finite_optional_number(value);
    if (f.is_none()) return py::make_tuple(py::none(), invalid_backtest_metric_reason(attr));
    return py::make_tuple(f, py::none());
}

py::tuple collect_required_backtest_stats(py::object bt_stats, py::object cycle_charter) {
    py::dict out;
    for (py::handle name : global("_REQUIRED_BACKTEST_METRICS")) {
        py::tuple r = required_backtest_metric_value(bt_stats, borrow(name), cycle_charter);
        if (!r[1].is_none()) return py::make_tuple(py::none(), r[1]);
        out[name] = r[0];
    }
    py::object awsm = stat_or(bt_stats, pyname("abs_weight_sum_mean"), py::float_(0.0));
    out["abs_weight_sum_mean"] = finite_number_or_default(awsm, py::float_(0.0));
    return py::make_tuple(out, py::none());
}

// ------------------------------------------------------------------ ledger statistics

py::dict one_level_copy_or_empty(py::handle v) {
    // An exact dict copied in place: what dict(v) makes of it, without the call.
    if (PyDict_CheckExact(v.ptr())) return py::reinterpret_steal<py::dict>(steal(PyDict_Copy(v.ptr())).release());
    return is_dict(v) ? py::dict(builtins().attr(pyname("dict"))(v)) : py::dict();
}

// stats_dict.get(key): None for an absent key; a stats_dict without key
// lookup fails here with its own error. An exact dict is read in place.
py::object stats_entry(py::handle stats_dict, const char* key) {
    if (PyDict_CheckExact(stats_dict.ptr())) {
        PyObject* v = PyDict_GetItemWithError(stats_dict.ptr(), pyname(key).ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return stats_dict.attr(pyname("get"))(key);
}

py::object tracking_quality_score(py::object bt_stats, py::object stats_dict, py::object per_column_stats,
                                  py::object cycle_charter) {
    py::object v = finite_optional_number(stat_or(bt_stats, pyname("quality_score"), py::none()));
    if (!v.is_none()) return v;
    if (is_dict(per_column_stats)) {
        py::object key = join_str({str_of(primary_evaluation_pnl_column(cycle_charter)), py::str("_quality_score")});
        v = finite_optional_number(mapping_get(per_column_stats, key, py::none()));
        if (!v.is_none()) return v;
    }
    if (is_dict(stats_dict)) {
        v = finite_optional_number(mapping_get(stats_dict, pyname("fitness"), py::none()));
        if (!v.is_none()) return v;
    }
    return py::float_(0.0);
}

py::object tracking_stats_from_backtest(py::object bt_stats, py::object stats_dict, py::object per_column_stats,
                                        py::object cycle_charter) {
    py::object liquidity = stat_or(bt_stats, pyname("liquidity_metrics"), py::dict());
    py::object custom = stat_or(bt_stats, pyname("custom_stats"), py::dict());
    py::dict kw;
    py::float_ zero(0.0);
    for (const char* k : {"sharpe", "returns", "turnover", "drawdown", "delta_exposure", "max_weight"})
        kw[pyname(k)] = finite_number_or_default(stats_entry(stats_dict, k), zero);
    kw[pyname("quality_score")] = tracking_quality_score(bt_stats, stats_dict, per_column_stats, cycle_charter);
    kw[pyname("correlation")] = finite_number_or_default(stat_or(bt_stats, pyname("correlation"), zero), zero);
    kw[pyname("liquidity_metrics")] = one_level_copy_or_empty(liquidity);
    kw[pyname("custom_stats")] = one_level_copy_or_empty(custom);
    return global("_BacktestStats")(**kw);
}

py::object rejection_stats_from_backtest(py::object bt_stats, py::object tracking_stats, py::object stats_dict) {
    if (tracking_stats.is_none()) return bt_stats;
    try {
        py::object passed = stat_or(bt_stats, pyname("passed"), py::bool_(true));
        tracking_stats.attr(pyname("passed")) = py::bool_(truthy(passed));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        tracking_stats.attr(pyname("passed")) = py::bool_(true);
    }
    tracking_stats.attr(pyname("abs_weight_sum_mean")) =
        finite_number_or_default(stats_entry(stats_dict, "abs_weight_sum_mean"), py::float_(0.0));
    tracking_stats.attr(pyname("weight_quality_metrics")) =
        one_level_copy_or_empty(stat_or(bt_stats, pyname("weight_quality_metrics"), py::dict()));
    return tracking_stats;
}

py::dict tracking_metric_kwargs_from_backtest(py::object bt_stats) {
    py::object failure_reason = stat_or(bt_stats, pyname("failure_reason"), py::none());
    py::object failure_detail = stat_or(bt_stats, pyname("failure_detail"), py::none());
    py::dict out;
    for (const char* k : {"is_correlation", "is_pnl_mi", "agent_is_pnl_mi", "is_weights_mi"})
        out[k] = finite_optional_number(stat_or(bt_stats, pyname(k), py::none()));
    out["failure_reason"] = is_str(failure_reason) ? failure_reason : py::object(py::none());
    out["failure_detail"] = is_str(failure_detail) ? failure_detail : py::object(py::none());
    return out;
}

py::dict normalize_per_column_stats(py::object value) { return one_level_copy_or_empty(value); }

py::list zero_series() {
    py::list l;
    l.append(py::float_(0.0));
    return l;
}

py::list normalize_factor_pnl(py::object value) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list l = builtins().attr(pyname("list"))(value);
        return py::len(l) ? l : zero_series();
    }
    py::object tolist = attr_or_none(value, "tolist");
    if (!tolist.is_none() && PyCallable_Check(tolist.ptr())) {
        py::object result = py::none();
        try {
            result = tolist();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (PyList_Check(result.ptr())) {
            py::list l = py::reinterpret_borrow<py::list>(result);
            return py::len(l) ? l : zero_series();
        }
    }
    if (!PyBool_Check(value.ptr()) && (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))) {
        py::list l;
        l.append(builtins().attr(pyname("float"))(value));
        return l;
    }
    return zero_series();
}

// ------------------------------------------------------------------ profit-and-loss MI

const char* const kMiError = "BacktestStats.is_pnl_mi must be a finite scalar number";

py::object is_pnl_mi_from_backtest_stats(py::object bt_stats) {
    py::object value = stat_or(bt_stats, pyname("is_pnl_mi"), py::none());
    if (!is_finite_number(value)) raise(PyExc_ValueError, kMiError);
    return builtins().attr(pyname("float"))(value);
}

py::tuple submission_pnl_mi_from_backtest_or_compute(py::object backtester, py::object bt_stats,
                                                     py::object cycle_charter, py::object signal_pool_id,
                                                     py::object thresholds) {
    py::float_ minus_inf(-std::numeric_limits<double>::infinity());
    py::str mi_threshold("mi_threshold");
    py::object value = stat_or(bt_stats, pyname("is_pnl_mi"), py::none());
    if (is_finite_number(value)) {
        py::object score = builtins().attr(pyname("float"))(value);
        py::object threshold = search_threshold_or_default(thresholds, mi_threshold, minus_inf);
        return py::make_tuple(score, py::bool_(compare(score, threshold, Py_GE)));
    }
    py::object compute = attr_or_none(backtester, "compute_mi_per_pool");
    if (!PyCallable_Check(compute.ptr())) raise(PyExc_ValueError, kMiError);
    py::object pool = selected_signal_pool_from_cycle_charter(cycle_charter, signal_pool_id);
    if (pool.is_none()) raise(PyExc_ValueError, kMiError);
    py::object pool_id = pool_id_from_config_entry(pool);
    if (!truthy(pool_id)) raise(PyExc_ValueError, kMiError);
    py::object primary = primary_evaluation_pnl_column(cycle_charter);
    py::object column = pool_field(pool, pyname("mi_pnl_column"), primary);
    py::object found = pool_field(pool, pyname("found_signal_ids"), py::list());
    if (found.is_none()) found = py::list();
    py::object threshold = search_threshold_or_default(thresholds, mi_threshold, minus_inf);
    py::object result = compute(pool_id, column, builtins().attr(pyname("list"))(found), threshold);
    auto [score, passed] = unpack2(result);
    if (!is_finite_number(score)) raise(PyExc_ValueError, kMiError);
    return py::make_tuple(builtins().attr(pyname("float"))(score), py::bool_(truthy(passed)));
}

}  // namespace

py::object primary_evaluation_pnl_column(py::handle cycle_charter) {
    py::tuple dflt = py::make_tuple("gross_returns");
    py::object columns = cycle_charter_lookup(cycle_charter, pyname("evaluation_pnl_columns"), dflt);
    if (is_list_or_tuple(columns) && py::len(columns) > 0) {
        py::object first = columns[py::int_(0)];
        if (is_nonempty_str(first)) return first;
    }
    return py::str("gross_returns");
}

void register_metrics(py::module_& m) {
    m.def("_is_finite_number", [](py::object v) { return is_finite_number(v); }, py::arg("value"),
          "True for a finite value of exactly the int or float type.");
    m.def("_finite_optional_number", [](py::object v) { return finite_optional_number(v); }, py::arg("value"),
          "A finite number as float, else None.");
    m.def("_finite_number_or_default", [](py::object v, py::object d) { return finite_number_or_default(v, d); },
          py::arg("value"), py::arg("default") = 0.0, "A finite number as float, else the default as float.");
    m.def("_has_non_finite_number", &has_non_finite_number, py::arg("value"),
          "True when a number nested in mappings, lists and tuples is not finite.");
    m.def("_has_disallowed_mi_contract_field", &has_disallowed_mi_contract_field, py::arg("value"),
          "True when a nested mapping carries a retired MI contract key.");
    m.def("_invalid_backtest_metric_reason", &invalid_backtest_metric_reason, py::arg("attr"),
          "The rejection reason of an unusable required metric.");
    m.def("_backtest_per_column_metric_value", &backtest_per_column_metric_value, py::arg("bt_stats"),
          py::arg("attr"), py::arg("cycle_charter"),
          "A metric of the era's primary PnL column, or the missing marker.");
    m.def("_backtest_metric_value", &backtest_metric_value, py::arg("bt_stats"), py::arg("attr"),
          py::arg("cycle_charter"), "A metric from the first place that reports it, or the missing marker.");
    m.def("_required_backtest_metric_value", &required_backtest_metric_value, py::arg("bt_stats"), py::arg("attr"),
          py::arg("cycle_charter") = py::none(), "(finite float, None) or (None, reason).");
    m.def("_collect_required_backtest_stats", &collect_required_backtest_stats, py::arg("bt_stats"),
          py::arg("cycle_charter") = py::none(), "(required statistics, None) or (None, first reason).");
    m.def("_tracking_quality_score", &tracking_quality_score, py::arg("bt_stats"), py::arg("stats_dict"),
          py::arg("per_column_stats"), py::arg("cycle_charter"), "The quality score the ledger stores.");
    m.def("_tracking_stats_from_backtest", &tracking_stats_from_backtest, py::arg("bt_stats"),
          py::arg("stats_dict"), py::arg("per_column_stats"), py::arg("cycle_charter"),
          "The ledger's BacktestStats of one backtest.");
    m.def("_rejection_stats_from_backtest", &rejection_stats_from_backtest, py::arg("bt_stats"),
          py::arg("tracking_stats"), py::arg("stats_dict"),
          "The tracking statistics with passed, abs_weight_sum_mean and weight_quality_metrics attached.");
    m.def("_tracking_metric_kwargs_from_backtest", &tracking_metric_kwargs_from_backtest, py::arg("bt_stats"),
          "The six metric keywords of the ledger's record_signal_evaluation.");
    m.def("_normalize_per_column_stats", &normalize_per_column_stats, py::arg("value"),
          "A one-level copy of a mapping, else an empty mapping.");
    m.def("_normalize_factor_pnl", &normalize_factor_pnl, py::arg("value"), "A non-empty list of the PnL series.");
    m.def("_primary_evaluation_pnl_column", [](py::object c) { return primary_evaluation_pnl_column(c); },
          py::arg("cycle_charter"), "The era's primary PnL column, \"gross_returns\" by default.");
    m.def("_is_pnl_mi_from_backtest_stats", &is_pnl_mi_from_backtest_stats, py::arg("bt_stats"),
          "The statistics' finite is_pnl_mi as float.");
    m.def("_submission_pnl_mi_from_backtest_or_compute", &submission_pnl_mi_from_backtest_or_compute,
          py::arg("backtester"), py::arg("bt_stats"), py::arg("cycle_charter"), py::arg("signal_pool_id"),
          py::arg("thresholds"), "(score, passed) from the statistics, else computed by the runtime.");
}

}  // namespace tmn::blueprints::found
