// Past yield as the random-weighted template sees it: the analytics snapshot
// walked defensively into bounded observations, aggregated per allowed
// operator and feature name, turned into yield maps, and the cold and warm
// selection shares that the analyser reports.
#include <cmath>
#include <memory>

#include "rw.hpp"

namespace tmn::blueprints::rw {

namespace {

bool nonempty_text(py::handle v) { return is_text(v) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }
bool is_collection(py::handle v) {
    return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyAnySet_Check(v.ptr());
}

// A cap of the walk, as a module constant holds it: `taken < cap` in machine
// integers when it fits them, else as Python compares (a cap set beyond the
// machine range, or to a float such as inf, bounds nothing it does not reach).
class Cap {
public:
    explicit Cap(py::object cap) : cap_(std::move(cap)) {
        if (!PyLong_CheckExact(cap_.ptr())) return;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(cap_.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) {
            n_ = v;
            native_ = true;
        }
    }
    bool above(long long taken) const { return native_ ? taken < n_ : lt(py::int_(taken), cap_); }

private:
    py::object cap_;
    long long n_ = 0;
    bool native_ = false;
};

// ------------------------------------------------------------------ analytics rows

py::object valid_names(py::handle names) {
    py::list out;
    if (!is_collection(names)) return std::move(out);
    const Cap cap(global("_RANDOM_WEIGHTED_MAX_ANALYTICS_NAMES_PER_ROW"));
    long long taken = 0;
    py::object it = steal(PyObject_GetIter(names.ptr()));
    while (cap.above(taken)) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object name = steal(item);
        ++taken;
        if (nonempty_text(name)) out.append(name);
    }
    return std::move(out);
}

py::object names_of(py::handle collection) { return call("_random_weighted_valid_names", valid_names, collection); }

// Reads attribute `name` of `o`; a missing one is `dflt`.
py::object field(py::handle o, const char* name, py::handle dflt) { return attr_or(o, name, dflt); }

struct EntryWalk : IterState {
    py::object analytics;
    py::object rows;  // the row iterator once walking
    long long taken = 0;
    std::unique_ptr<Cap> cap;  // read once, when the walk starts
    bool started = false;

    py::object next() override {
        if (!started) {
            started = true;
            if (!truthy(analytics)) return py::object();
            PyObject* first = PyObject_GetAttr(analytics.ptr(), pyname("rows").ptr());
            if (!first) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                return py::object();
            }
            if (!truthy(steal(first))) return py::object();
            py::object again = analytics.attr(pyname("rows"));
            PyObject* it = PyObject_GetIter(again.ptr());
            if (!it) {
                if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                    PyErr_Clear();
                    return py::object();
                }
                throw py::error_already_set();
            }
            rows = steal(it);
            cap = std::make_unique<Cap>(global("_RANDOM_WEIGHTED_MAX_ANALYTICS_ROWS"));
        }
        while (cap->above(taken)) {
            PyObject* item = PyIter_Next(rows.ptr());
            if (!item) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::object();
            }
            py::object row = steal(item);
            ++taken;
            py::object entry = read_row(row);
            if (entry) return entry;
        }
        return py::object();
    }

    static py::object read_row(py::handle row) {
        py::int_ one(1);
        if (PyDict_Check(row.ptr())) {
            py::object name = get(row, "name", py::str(""));
            if (!nonempty_text(name)) return py::object();
            py::object yr = call("_random_weighted_float", to_float, get(row, "yield_rate", py::float_(0.0)),
                                 py::float_(0.0));
            py::object count = call("_random_weighted_int", to_int, get(row, "evaluation_count", py::int_(0)),
                                    py::int_(0));
            py::list names;
            names.append(name);
            if (str_eq(get(row, "type", py::str("function")), "feature"))
                return py::make_tuple(one, py::list(), names, yr, count);
            return py::make_tuple(one, names, py::list(), yr, count);
        }
        py::object group_key = field(row, "group_key", py::none());
        py::object windows = field(row, "windows", py::none());
        if (!truthy(group_key) || !truthy(windows)) return py::object();
        if (!is_list_or_tuple(group_key) || py::len(group_key) != 2) return py::object();
        py::object window, yr, functions, features;
        try {
            window = windows[py::int_(0)];
            yr = call("_random_weighted_float", to_float, field(window, "yield_rate", py::float_(0.0)),
                      py::float_(0.0));
            functions = names_of(group_key[py::int_(0)]);
            features = names_of(group_key[py::int_(1)]);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_IndexError) || e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError) ||
                e.matches(PyExc_AttributeError))
                return py::object();
            throw;
        }
        if (py::len(functions) == 0 && py::len(features) == 0) return py::object();
        // The row's own count when it has the field, else the window's.
        py::object raw;
        if (PyObject* own = PyObject_GetAttr(row.ptr(), pyname("evaluation_count").ptr())) {
            raw = steal(own);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            raw = field(window, "evaluation_count", py::int_(0));
        }
        py::object count = call("_random_weighted_int", to_int, raw, py::int_(0));
        if (le(count, py::int_(0)))
            count = call("_random_weighted_int", to_int, field(window, "evaluation_count", py::int_(0)), py::int_(0));
        return py::make_tuple(one, functions, features, yr, count);
    }
};

py::object analytics_entries(py::handle analytics) {
    auto walk = std::make_unique<EntryWalk>();
    walk->analytics = borrow(analytics);
    return new_iterator(global("_RandomWeightedAnalyticsEntries"), std::move(walk));
}

// ------------------------------------------------------------------ statistics

py::object allowed_name_set(py::handle names) {
    if (names.is_none()) return py::none();
    py::set out;
    for (py::handle n : names)
        if (nonempty_text(n)) out.add(n);
    return std::move(out);
}

py::object skip_analytics_name(py::handle name, py::handle allowed, py::handle seen) {
    if (!nonempty_text(name)) return py::bool_(true);
    if (!allowed.is_none() && !contains(allowed, name)) return py::bool_(true);
    if (contains(seen, name)) return py::bool_(false);
    if (!lt(py::int_(py::len(seen)), global("_RANDOM_WEIGHTED_MAX_ANALYTICS_UNIQUE_NAMES"))) return py::bool_(true);
    seen.attr(pyname("add"))(name);
    return py::bool_(false);
}

py::object add_stat(py::handle stats, py::handle name, py::handle yield_rate, py::handle evaluation_count) {
    if (!nonempty_text(name)) return py::none();
    py::object count = call("_random_weighted_int", to_int, evaluation_count, py::int_(0));
    py::int_ zero(0);
    if (lt(count, zero)) count = zero;
    py::object cap = global("_RANDOM_WEIGHTED_MAX_ANALYTICS_WEIGHT");
    if (gt(count, cap)) count = cap;
    py::object weight = gt(count, zero) ? steal(PyNumber_Float(count.ptr())) : py::object(py::float_(1.0));
    py::object safe = call("_random_weighted_safe_yield_rate", safe_yield_rate, yield_rate);
    if (!contains(stats, name)) {
        py::dict record;
        record["yield_total"] = 0.0;
        record["weight_total"] = 0.0;
        record["evaluation_count"] = 0;
        stats[name] = record;
    }
    py::object record = stats[name];
    py::str yt("yield_total"), wt("weight_total"), ec("evaluation_count");
    record[yt] = steal(PyNumber_Add(py::object(record[yt]).ptr(), steal(PyNumber_Multiply(safe.ptr(), weight.ptr())).ptr()));
    record[wt] = steal(PyNumber_Add(py::object(record[wt]).ptr(), weight.ptr()));
    record[ec] = steal(PyNumber_Add(py::object(record[ec]).ptr(), count.ptr()));
    return py::none();
}

py::object finalize_stats(py::handle stats) {
    py::float_ zero(0.0);
    for (py::handle item : py::list(stats.attr(pyname("items"))())) {
        py::object record = item[py::int_(1)];
        py::object wt = call("_random_weighted_float", to_float, get(record, "weight_total", py::none()), zero);
        py::object rate = zero;
        if (gt(wt, zero)) {
            py::object yt = call("_random_weighted_float", to_float, get(record, "yield_total", py::none()), zero);
            py::object mean = steal(PyNumber_TrueDivide(yt.ptr(), wt.ptr()));
            rate = call("_random_weighted_safe_yield_rate", safe_yield_rate, mean);
        }
        if (!truthy(call("_random_weighted_is_finite_number", is_finite_number, rate))) rate = zero;
        record[py::str("yield_rate")] = rate;
        const double r = PyFloat_AsDouble(steal(PyNumber_Float(rate.ptr())).ptr());
        record[py::str("failure_rate")] = py::float_(std::min(1.0, std::max(0.0, 1.0 - r)));
    }
    return py::none();
}

// ------------------------------------------------------------------ weight reports

py::object normalized_weights(py::handle names, py::handle stats) {
    py::dict out;
    const Py_ssize_t count = py::len(names);
    if (count <= 0) return std::move(out);
    const double cold = 1.0 / static_cast<double>(count);
    py::dict raw;
    double total = 0.0;
    py::dict empty;
    for (py::handle name : names) {
        py::object item = contains(stats, name) ? py::object(stats[name]) : py::object(empty);
        py::object rate = call("_random_weighted_safe_yield_rate", safe_yield_rate,
                               get(item, "yield_rate", py::float_(0.0)));
        const double w = std::max(0.0, 1.0 + PyFloat_AsDouble(steal(PyNumber_Float(rate.ptr())).ptr()));
        raw[name] = w;
        total += w;
    }
    const bool fallback = total <= 0.0 || !truthy(call("_random_weighted_is_finite_number", is_finite_number,
                                                       py::float_(total)));
    for (py::handle name : names) {
        py::dict w;
        w["cold_weight"] = cold;
        if (fallback) {
            w["warm_weight"] = cold;
            w["warm_delta"] = 0.0;
        } else {
            const double share = raw[name].cast<double>() / total;
            w["warm_weight"] = share;
            w["warm_delta"] = share - cold;
        }
        out[name] = w;
    }
    return std::move(out);
}

py::object weight_entry(py::handle normalized, py::handle stats, py::handle name) {
    py::dict empty;
    py::object item = contains(stats, name) ? py::object(stats[name]) : py::object(empty);
    py::object weights = contains(normalized, name) ? py::object(normalized[name]) : py::object(py::dict());
    py::dict e;
    e["yield_rate"] = call("_random_weighted_safe_yield_rate", safe_yield_rate, get(item, "yield_rate", py::float_(0.0)));
    e["failure_rate"] = call("_random_weighted_float", to_float, get(item, "failure_rate", py::float_(1.0)),
                             py::float_(1.0));
    e["evaluation_count"] = steal(PyNumber_Long(get(item, "evaluation_count", py::int_(0)).ptr()));
    for (const char* key : {"cold_weight", "warm_weight", "warm_delta"})
        e[key] = call("_random_weighted_float", to_float, get(weights, key, py::float_(0.0)), py::float_(0.0));
    return std::move(e);
}

py::object weight_report(py::handle specs, py::handle normalized, py::handle stats, const char* family_key,
                         const char* subfamily_key) {
    py::dict report;
    for (py::handle spec : specs) {
        if (spec.is_none()) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
        py::object name = spec[py::str("name")];
        py::object entry = call("_random_weighted_weight_entry", weight_entry, normalized, stats, name);
        report[name] = entry;
        entry[py::str(family_key)] = get(spec, family_key, py::str(""));
        entry[py::str(subfamily_key)] = get(spec, subfamily_key, py::str(""));
    }
    return std::move(report);
}

py::object function_weight_report(py::handle specs, py::handle normalized, py::handle stats) {
    return weight_report(specs, normalized, stats, "function_family", "function_subfamily");
}

py::object feature_weight_report(py::handle specs, py::handle normalized, py::handle stats) {
    return weight_report(specs, normalized, stats, "feature_family", "feature_subfamily");
}

// The depth a context asks for as an integer; 2 when it has none usable.
py::object analyser_depth(py::handle ctx) {
    py::object depth;
    PyObject* raw = PyObject_GetAttr(ctx.ptr(), pyname("max_depth").ptr());
    PyObject* converted = raw ? PyNumber_Long(raw) : nullptr;
    Py_XDECREF(raw);
    if (converted) {
        depth = steal(converted);
    } else if (clear_if_conversion_error()) {
        depth = py::int_(2);
    } else {
        throw py::error_already_set();
    }
    py::object cap = global("_RANDOM_WEIGHTED_MAX_DEPTH");
    return lt(cap, depth) ? cap : depth;
}

py::object analyze_random_weighted(py::handle ctx) {
    py::object vocab = global("_normalize_template_vocabulary")(ctx.attr(pyname("vocabulary")));
    py::object functions = get(vocab, "functions", py::list());
    py::object features = get(vocab, "features", py::list());
    py::object depth = analyser_depth(ctx);
    py::object wl = call("_random_weighted_window_limit", window_limit, ctx, depth);
    py::object nl = call("_random_weighted_node_limit", node_limit, ctx);
    py::object registry = call("_random_weighted_runtime_registry", runtime_registry, ctx);
    auto [safe, unsafe] = unpack2(call("_random_weighted_function_safety", function_safety, functions,
                                       py::bool_(false), wl, nl, registry));
    safe = call("_random_weighted_rotations_within_node_budget", rotations_within_node_budget, safe, nl);
    py::object fspecs = call("_random_weighted_feature_specs", feature_specs, features);
    py::object analytics = ctx.attr(pyname("analytics"));
    py::list function_names, feature_names_list;
    for (py::handle spec : safe) {
        if (spec.is_none()) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
        function_names.append(spec[py::str("name")]);
    }
    for (py::handle spec : fspecs) feature_names_list.append(spec[py::str("name")]);
    py::tuple triple = builtins().attr(pyname("tuple"))(
        call("_random_weighted_analytics_stats", analytics_stats, analytics, function_names, feature_names_list));
    if (py::len(triple) != 3)
        raise(PyExc_ValueError, "analytics statistics must be three values, got " + std::to_string(py::len(triple)));
    py::object rows_seen = triple[0], fstats = triple[1], festats = triple[2];
    py::dict result;
    result["analytics_rows_seen"] = rows_seen;
    py::object fw = call("_random_weighted_normalized_weights", normalized_weights, function_names, fstats);
    result["function_weights"] =
        call("_random_weighted_function_weight_report", function_weight_report, safe, fw, fstats);
    py::object few = call("_random_weighted_normalized_weights", normalized_weights, feature_names_list, festats);
    result["feature_weights"] =
        call("_random_weighted_feature_weight_report", feature_weight_report, fspecs, few, festats);
    result["unsafe_functions"] = unsafe;
    return std::move(result);
}

}  // namespace

py::object analytics_stats(py::handle analytics, py::handle allowed_functions, py::handle allowed_features) {
    py::object rows_seen = py::int_(0);
    py::dict fstats, festats;
    py::set fseen, feseen;
    py::object fallowed = call("_random_weighted_allowed_name_set", allowed_name_set, allowed_functions);
    py::object feallowed = call("_random_weighted_allowed_name_set", allowed_name_set, allowed_features);
    py::object entries = call("_random_weighted_analytics_entries", analytics_entries, analytics);
    for (py::handle entry : entries) {
        py::tuple parts = builtins().attr(pyname("tuple"))(entry);
        if (py::len(parts) != 5)
            raise(PyExc_ValueError, "an analytics entry must be five values, got " + std::to_string(py::len(parts)));
        rows_seen = steal(PyNumber_Add(rows_seen.ptr(), py::object(parts[0]).ptr()));
        py::object yr = parts[3], count = parts[4];
        for (py::handle name : py::object(parts[1]))
            if (!truthy(call("_random_weighted_skip_analytics_name", skip_analytics_name, name, fallowed, fseen)))
                call("_random_weighted_add_stat", add_stat, fstats, name, yr, count);
        for (py::handle name : py::object(parts[2]))
            if (!truthy(call("_random_weighted_skip_analytics_name", skip_analytics_name, name, feallowed, feseen)))
                call("_random_weighted_add_stat", add_stat, festats, name, yr, count);
    }
    call("_random_weighted_finalize_stats", finalize_stats, fstats);
    call("_random_weighted_finalize_stats", finalize_stats, festats);
    return py::make_tuple(rows_seen, fstats, festats);
}

py::object yield_maps(py::handle analytics, py::handle function_names, py::handle feature_names) {
    py::tuple triple = builtins().attr(pyname("tuple"))(
        call("_random_weighted_analytics_stats", analytics_stats, analytics, function_names, feature_names));
    if (py::len(triple) != 3)
        raise(PyExc_ValueError, "analytics statistics must be three values, got " + std::to_string(py::len(triple)));
    py::dict maps[2];
    for (int k = 0; k < 2; ++k) {
        py::object stats = triple[k + 1];
        for (py::handle item : py::list(stats.attr(pyname("items"))())) {
            py::object record = item[py::int_(1)];
            maps[k][item[py::int_(0)]] =
                call("_random_weighted_safe_yield_rate", safe_yield_rate, get(record, "yield_rate", py::float_(0.0)));
        }
    }
    return py::make_tuple(maps[0], maps[1]);
}

void register_analytics(py::module_& m) {
    make_iter_class(m, "_RandomWeightedAnalyticsEntries", "One walk over an analytics snapshot's rows.", false);
    def(m, "_random_weighted_valid_names", &valid_names, py::arg("names"),
        "The non-empty text names among the first elements of a name collection.");
    def(m, "_random_weighted_analytics_entries", &analytics_entries, py::arg("analytics"),
        "A lazy walk of (1, function names, feature names, yield rate, evaluation count) per usable row.");
    def(m, "_random_weighted_allowed_name_set", &allowed_name_set, py::arg("names"),
        "The set of non-empty text names, or None for no restriction.");
    def(m, "_random_weighted_skip_analytics_name", &skip_analytics_name, py::arg("name"), py::arg("allowed_names"),
        py::arg("seen_names"), "True when an observed name is not counted.");
    def(m, "_random_weighted_add_stat", &add_stat, py::arg("stats"), py::arg("name"), py::arg("yield_rate"),
        py::arg("evaluation_count"), "Adds one weighted observation for a name.");
    def(m, "_random_weighted_finalize_stats", &finalize_stats, py::arg("stats"),
        "Sets yield_rate and failure_rate on every record.");
    def(m, "_random_weighted_analytics_stats", &analytics_stats, py::arg("analytics"),
        py::arg("allowed_function_names") = py::none(), py::arg("allowed_feature_names") = py::none(),
        "(rows seen, function statistics, feature statistics) of a snapshot.");
    def(m, "_random_weighted_yield_maps", &yield_maps, py::arg("analytics"), py::arg("function_names") = py::none(),
        py::arg("feature_names") = py::none(), "(function name -> yield rate, feature name -> yield rate).");
    def(m, "_random_weighted_normalized_weights", &normalized_weights, py::arg("names"), py::arg("stats"),
        "Cold and warm selection shares of each name.");
    def(m, "_random_weighted_weight_entry", &weight_entry, py::arg("normalized_weights"), py::arg("stats"),
        py::arg("name"), "The report entry of one name.");
    def(m, "_random_weighted_function_weight_report", &function_weight_report, py::arg("safe_rotations"),
        py::arg("normalized_weights"), py::arg("stats"), "Rotation name -> report entry with its families.");
    def(m, "_random_weighted_feature_weight_report", &feature_weight_report, py::arg("feature_specs"),
        py::arg("normalized_weights"), py::arg("stats"), "Feature name -> report entry with its families.");
    def(m, "analyze_random_weighted", &analyze_random_weighted, py::arg("ctx"),
        "analyze_random_weighted(ctx)\n--\n\nReturn JSON-serializable diagnostics for random_weighted sampling.");
}

}  // namespace tmn::blueprints::rw
