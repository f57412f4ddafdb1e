// The random-weighted template's scalar readers, which turn untrusted values
// into numbers or the caller's default without raising, the era's node and
// look-back budgets, and the node-budget filter and depth cap.
#include <cmath>

#include "rw.hpp"

namespace tmn::blueprints::rw {

// ------------------------------------------------------------------ scalar readers

py::object is_finite_number(py::handle v) {
    PyObject* p = v.ptr();
    if (PyFloat_CheckExact(p)) return py::bool_(std::isfinite(PyFloat_AS_DOUBLE(p)));
    if (PyLong_CheckExact(p) || PyUnicode_CheckExact(p) || p == Py_None) return py::bool_(true);
    // Three comparisons, the first false one decides: NaN is not equal to
    // itself, and the two infinities.
    if (!truthy(steal(PyObject_RichCompare(p, p, Py_EQ)))) return py::bool_(false);
    py::float_ inf(HUGE_VAL);
    if (!truthy(steal(PyObject_RichCompare(p, inf.ptr(), Py_NE)))) return py::bool_(false);
    py::float_ ninf(-HUGE_VAL);
    return py::bool_(truthy(steal(PyObject_RichCompare(p, ninf.ptr(), Py_NE))));
}

py::object to_float(py::handle v, py::handle dflt) {
    PyObject* r = PyFloat_CheckExact(v.ptr()) ? (Py_INCREF(v.ptr()), v.ptr()) : PyNumber_Float(v.ptr());
    if (!r) {
        if (clear_if_conversion_error()) return borrow(dflt);
        throw py::error_already_set();
    }
    py::object result = steal(r);
    if (truthy(call("_random_weighted_is_finite_number", is_finite_number, result))) return result;
    return borrow(dflt);
}

py::object to_int(py::handle v, py::handle dflt) {
    if (PyBool_Check(v.ptr())) return borrow(dflt);
    if (PyLong_CheckExact(v.ptr())) return borrow(v);
    PyObject* r = PyNumber_Long(v.ptr());
    if (!r) {
        if (clear_if_conversion_error()) return borrow(dflt);
        throw py::error_already_set();
    }
    return steal(r);
}

py::object positive_int(py::handle v, py::handle dflt) {
    py::object result = call("_random_weighted_int", to_int, v, dflt);
    if (le(result, py::int_(0))) return borrow(dflt);
    return result;
}

py::object safe_yield_rate(py::handle v) {
    py::object result = call("_random_weighted_float", to_float, v, py::float_(0.0));
    py::object cap = global("_RANDOM_WEIGHTED_MAX_ABS_YIELD_RATE");
    if (gt(result, cap)) return cap;
    py::float_ floor(-1.0);
    if (lt(result, floor)) return std::move(floor);
    return result;
}

// ------------------------------------------------------------------ era limits

namespace {

py::object era_value(py::handle ctx, py::handle name, py::handle dflt) {
    py::object carried[2] = {attr_or(ctx, "cycle_charter", py::none()),
                             attr_or(ctx, "_cycle_charter", py::none())};
    for (py::object& obj : carried) {
        if (obj.is_none()) continue;
        PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
        if (r) return steal(r);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return borrow(dflt);
}

}  // namespace

py::object buffer_duration_limit(py::handle ctx) {
    py::object dflt = global("_RANDOM_WEIGHTED_DEFAULT_BUFFER_DURATION_MINUTES");
    py::object raw = call("_random_weighted_era_value", era_value, ctx, py::str("buffer_duration_minutes"), dflt);
    return call("_random_weighted_positive_int", positive_int, raw,
                global("_RANDOM_WEIGHTED_DEFAULT_BUFFER_DURATION_MINUTES"));
}

py::object node_limit(py::handle ctx) {
    py::object dflt = global("_RANDOM_WEIGHTED_DEFAULT_MAX_NODE_COUNT");
    py::object raw = call("_random_weighted_era_value", era_value, ctx, py::str("max_node_count"), dflt);
    py::object limit = call("_random_weighted_positive_int", positive_int, raw,
                            global("_RANDOM_WEIGHTED_DEFAULT_MAX_NODE_COUNT"));
    py::object hard = global("_RANDOM_WEIGHTED_HARD_MAX_NODE_COUNT");
    return lt(hard, limit) ? hard : limit;
}

py::object window_limit(py::handle ctx, py::handle max_depth) {
    py::object buffer = call("_random_weighted_buffer_duration_limit", buffer_duration_limit, ctx);
    py::object depth = call("_random_weighted_positive_int", positive_int, max_depth, py::int_(1));
    py::object quotient = steal(PyNumber_FloorDivide(buffer.ptr(), depth.ptr()));
    py::int_ one(1);
    return lt(quotient, one) ? py::object(one) : quotient;
}

// ------------------------------------------------------------------ node budget

namespace {

Py_ssize_t spec_len(py::handle spec, const char* key) {
    py::object v = get(spec, key, py::tuple());
    return py::len(v);
}

py::object min_node_count(py::handle spec) {
    return py::int_(1 + spec_len(spec, "data_params") + spec_len(spec, "config_children"));
}

py::object worst_case_node_count(py::handle rotations, py::handle depth, py::handle node_limit) {
    py::int_ one(1);
    if (le(depth, one)) return std::move(one);
    py::object max_d, max_c;
    py::list ds, cs;
    for (py::handle spec : rotations) {
        ds.append(py::int_(spec_len(spec, "data_params")));
        cs.append(py::int_(spec_len(spec, "config_children")));
    }
    max_d = builtins().attr(pyname("max"))(ds);
    max_c = builtins().attr(pyname("max"))(cs);
    py::object n = one;
    py::object over = steal(PyNumber_Add(node_limit.ptr(), one.ptr()));
    py::object level = py::int_(2);
    while (le(level, depth)) {
        // One root, the literal children and D subtrees of the level below.
        py::object dn = steal(PyNumber_Multiply(max_d.ptr(), n.ptr()));
        py::object next = steal(PyNumber_Add(steal(PyNumber_Add(one.ptr(), max_c.ptr())).ptr(), dn.ptr()));
        if (gt(next, node_limit)) return over;
        // A level that adds nothing (no data inputs) repeats for every
        // deeper level: the count is final, however deep the tree.
        if (!compare(next, n, Py_NE)) return next;
        n = next;
        level = steal(PyNumber_Add(level.ptr(), one.ptr()));
    }
    return n;
}

}  // namespace

py::object rotations_within_node_budget(py::handle rotations, py::handle node_limit) {
    py::list out;
    for (py::handle spec : rotations) {
        py::object m = call("_random_weighted_min_node_count", min_node_count, spec);
        if (gt(m, node_limit)) {
            py::object name = get(spec, "name", py::str("<unknown>"));
            info("random_weighted excluded %s from SIGNAL generation: minimum node count %r exceeds node budget %r",
                 {name, m, node_limit});
            continue;
        }
        out.append(spec);
    }
    return std::move(out);
}

py::object max_depth_within_node_budget(py::handle rotations, py::handle requested, py::handle node_limit) {
    py::int_ one(1);
    if (lt(node_limit, py::int_(2))) return std::move(one);
    if (py::len(rotations) == 0) return std::move(one);
    py::object upper = builtins().attr(pyname("min"))(requested, node_limit, global("_RANDOM_WEIGHTED_MAX_RECURSIVE_DEPTH"));
    py::object best = one;
    for (py::object depth = py::int_(2); le(depth, upper); depth = steal(PyNumber_Add(depth.ptr(), one.ptr()))) {
        py::object count = call("_random_weighted_worst_case_node_count", worst_case_node_count, rotations, depth,
                                node_limit);
        if (gt(count, node_limit)) break;
        best = depth;
    }
    return best;
}

void register_readers(py::module_& m) {
    def(m, "_random_weighted_is_finite_number", &is_finite_number, py::arg("value"),
        "False for NaN and the two infinities, true for anything else.");
    def(m, "_random_weighted_float", &to_float, py::arg("value"), py::arg("default"),
        "The value as a finite float, else the default.");
    def(m, "_random_weighted_int", &to_int, py::arg("value"), py::arg("default"),
        "The value as an integer (booleans refused), else the default.");
    def(m, "_random_weighted_positive_int", &positive_int, py::arg("value"), py::arg("default"),
        "The value as an integer above 0, else the default.");
    def(m, "_random_weighted_safe_yield_rate", &safe_yield_rate, py::arg("value"),
        "The value as a yield rate within [-1.0, the yield cap]; 0.0 when unreadable.");
    def(m, "_random_weighted_era_value", &era_value, py::arg("ctx"), py::arg("name"), py::arg("default"),
        "The era field as the context carries it (cycle_charter first), else the default.");
    def(m, "_random_weighted_node_limit", &node_limit, py::arg("ctx"), "The node budget of one expression graph.");
    def(m, "_random_weighted_buffer_duration_limit", &buffer_duration_limit, py::arg("ctx"),
        "The era's look-back buffer in minutes.");
    def(m, "_random_weighted_window_limit", &window_limit, py::arg("ctx"), py::arg("max_depth"),
        "The per-node window limit of trees of the given depth.");
    def(m, "_random_weighted_min_node_count", &min_node_count, py::arg("spec"),
        "Nodes of the rotation with every data input a single leaf.");
    def(m, "_random_weighted_rotations_within_node_budget", &rotations_within_node_budget, py::arg("rotations"),
        py::arg("node_limit"), "The rotations whose smallest node fits the node budget.");
    def(m, "_random_weighted_worst_case_node_count", &worst_case_node_count, py::arg("rotations"), py::arg("depth"),
        py::arg("node_limit"), "Nodes of the largest tree of that depth, or node_limit + 1 beyond the budget.");
    def(m, "_random_weighted_max_depth_within_node_budget", &max_depth_within_node_budget, py::arg("rotations"),
        py::arg("requested_depth"), py::arg("node_limit"), "The largest depth whose worst case fits the budget, or 1.");
}

}  // namespace tmn::blueprints::rw
