// Whole-matrix shortcuts of the evaluator (module formula_runner): the leaf,
// simple-rank and longitudinal paths, their eligibility tests and the matrix
// helpers they share with the row loop.
//
// The graph accessors (_require_graph_field and friends) are the evaluator's
// own; they are looked up on the module at call time so that their messages
// and behaviour stay in one place.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "py/npy.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "kernels/rolling_fast_kernels.hpp"

namespace tmn {

namespace py = pybind11;

namespace fastpath {

constexpr long long kMinRows = 100000;
constexpr long long kMaxWindow = 10080;

struct State {
    py::handle module;       // formula_runner
    py::handle np;
    py::handle eval_error;   // tallowmere.simulator_engine._types.EvaluationError
    py::handle float64;
};
inline State& state() {
    static State s;
    return s;
}

[[noreturn]] inline void eval_error(const std::string& msg) { raise(state().eval_error, msg); }

inline py::object accessor(const char* name) { return state().module.attr(name); }

inline py::object type_value(py::handle node, const std::string& path) {
    return accessor("_require_graph_type_value")(node, path);
}
inline py::object node_value(py::handle node, const std::string& path) {
    return accessor("_require_graph_node_value")(node, path);
}
inline py::object children_of(py::handle node) { return accessor("_graph_children")(node); }

inline bool equals(py::handle a, const char* s) { return str_eq(a, s); }

inline bool is_leaf_type(py::handle t) { return equals(t, "feature") || equals(t, "aggregation"); }

inline bool is_literal_type(py::handle t) {
    return equals(t, "int") || equals(t, "string") || equals(t, "bool");
}

inline py::object as_float64(py::handle data) {
    return state().np.attr("asarray")(data, state().float64);
}

// C-contiguous, native-order and aligned float64: ascontiguousarray keeps an
// array that is already contiguous but sits at an odd address, and the
// native loops read it as doubles.
inline py::object contiguous_float64(py::handle data) {
    py::object a = state().np.attr("ascontiguousarray")(data, state().float64);
    if (PyArray_Check(a.ptr()) && !PyArray_ISALIGNED(reinterpret_cast<PyArrayObject*>(a.ptr())))
        a = a.attr("copy")();
    return a;
}

inline bool is_c_float64(py::handle a) {
    if (!PyArray_Check(a.ptr())) return false;
    PyArrayObject* p = reinterpret_cast<PyArrayObject*>(a.ptr());
    return PyArray_TYPE(p) == NPY_FLOAT64 && PyArray_IS_C_CONTIGUOUS(p) && PyArray_ISALIGNED(p) &&
           PyArray_ISNOTSWAPPED(p);
}

// ---------------------------------------------------------------- helpers

inline py::object apply_roster_veil(py::handle data, py::handle universe) {
    if (universe.is_none()) return py::reinterpret_borrow<py::object>(data);
    // Same-shape float64 arrays (every caller) take the native loop.
    if (is_c_float64(data) && is_c_float64(universe)) {
        PyArrayObject* d = reinterpret_cast<PyArrayObject*>(data.ptr());
        PyArrayObject* u = reinterpret_cast<PyArrayObject*>(universe.ptr());
        bool same = PyArray_NDIM(d) == PyArray_NDIM(u);
        for (int k = 0; same && k < PyArray_NDIM(d); ++k)
            same = PyArray_DIM(d, k) == PyArray_DIM(u, k);
        if (same) {
            PyObject* o = PyArray_NewLikeArray(d, NPY_CORDER, nullptr, 0);
            if (!o) throw py::error_already_set();
            py::object out = py::reinterpret_steal<py::object>(o);
            const npy_intp n = PyArray_SIZE(d);
            const double* dp = static_cast<const double*>(PyArray_DATA(d));
            const double* up = static_cast<const double*>(PyArray_DATA(u));
            double* op = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(o)));
            if (n > 4096) {
                tmn::unlocked nogil;
                fastk::roster_veil(dp, up, op, n);
            } else {
                fastk::roster_veil(dp, up, op, n);
            }
            return out;
        }
    }
    py::object np = py::reinterpret_borrow<py::object>(state().np);
    py::object u = np.attr("asarray")(universe);
    py::object blank = np.attr("logical_or")(np.attr("equal")(u, 0.0), np.attr("isnan")(u));
    return np.attr("where")(blank, np.attr("nan"), data);
}

inline py::object feature_matrix(py::handle node, py::handle context) {
    py::object name = node_value(node, "fast_path.feature");
    py::object index = context.attr("feature_index");
    if (!contains(index, name)) eval_error("Feature '" + str(name) + "' not in context");
    py::object data = as_float64(context.attr("features")[index[name]]);
    return contiguous_float64(apply_roster_veil(data, context.attr("universe")));
}

inline py::object int_window_child(py::handle children) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(children.ptr()));
    if (!it) throw py::error_already_set();
    long long i = 0;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object child = py::reinterpret_steal<py::object>(raw);
        const std::string path = "window.c" + std::to_string(i++);
        py::object t = type_value(child, path);
        if (equals(t, "int")) return builtins().attr("int")(node_value(child, path));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

// A shortcut answers only for a leaf of the evaluation's own (T, N_alloc)
// shape, taken from the first feature matrix as the row loop takes it. A
// context that skipped shape validation may hold other shapes; the row loop
// reports those, so the shortcuts decline them instead of returning weights
// of the wrong shape. The same holds for the universe: blanking would
// broadcast a single row or column of it over the whole matrix.
inline bool leaf_shape_fits(py::handle context, py::handle name) {
    py::object features = context.attr("features");
    py::object idx = context.attr("feature_index")[name];
    py::object np = py::reinterpret_borrow<py::object>(state().np);
    py::tuple own(np.attr("shape")(features[idx]));
    py::tuple first(np.attr("shape")(features[py::int_(0)]));
    if (own.size() != 2 || !own.equal(first)) return false;
    py::object universe = context.attr("universe");
    return universe.is_none() || py::tuple(np.attr("shape")(universe)).equal(first);
}

// ---------------------------------------------------------------- leaf

inline bool can_use_leaf(py::object graph, py::object context, py::object function_states,
                         py::object data_nan_features) {
    if (truthy(data_nan_features) || truthy(function_states)) return false;
    if (!is_leaf_type(type_value(graph, "root"))) return false;
    py::object name = node_value(graph, "root");
    return contains(context.attr("feature_index"), name) && leaf_shape_fits(context, name);
}

inline bool shares_memory(py::handle a, py::handle b) {
    return truthy(state().np.attr("shares_memory")(a, b));
}

inline py::object evaluate_leaf(py::object graph, py::object context) {
    py::object name = node_value(graph, "root");
    py::object feature = context.attr("features")[context.attr("feature_index")[name]];
    py::object data = as_float64(feature);
    py::object out = contiguous_float64(apply_roster_veil(data, context.attr("universe")));
    // The weights leave the evaluation; callers may write them, so they never
    // alias the context's feature matrix.
    if (out.ptr() == feature.ptr() || shares_memory(out, feature)) out = out.attr("copy")();
    py::tuple shape(out.attr("shape"));
    if (shape.size() != 2)
        throw py::index_error("feature matrix must be two-dimensional; got shape " + tmn::repr(shape));
    const long long rows = shape[0].cast<long long>();
    if (rows > 0) {
        context.attr("registers") = out[py::slice(py::int_(rows - 1), py::none(), py::none())];
    } else {
        context.attr("registers") =
            state().np.attr("zeros")(py::make_tuple(1, shape[1]), state().float64);
    }
    return out;
}

// ---------------------------------------------------------------- rank

inline bool can_use_rank(py::object graph, py::object context, py::object function_states,
                         py::object data_nan_features) {
    if (truthy(data_nan_features) || truthy(function_states)) return false;
    if (truthy(context.attr("useful_signals")) || truthy(context.attr("transform_pipeline")) ||
        truthy(context.attr("metaparameters")))
        return false;
    if (!equals(type_value(graph, "root"), "rotation")) return false;
    if (!equals(node_value(graph, "root"), "latitudinal_rank")) return false;
    py::object children = children_of(graph);
    if (py::len(children) != 1) return false;
    py::object child = children[py::int_(0)];
    if (!is_leaf_type(type_value(child, "root.c0"))) return false;
    py::object registry = context.attr("registry");
    if (!registry.is_none() && truthy(registry.attr("has_factory")("latitudinal_rank"))) return false;
    // An unknown leaf is left to the evaluation, which names it.
    py::object name = py::getattr(child, "get")("node");
    if (!contains(context.attr("feature_index"), name)) return true;
    return leaf_shape_fits(context, name);
}

// With a registry, the graph's rank is the row loop's operator, which
// leaves out every instrument that the context's roster_veil puts outside the
// day's universe (one minus the day's row, cast to uint8, non-zero),
// whatever the universe says: a mask given apart from the universe, or an
// infinite universe value (outside for the mask the evaluation fills in), put
// instruments outside that the blanking keeps. A shortcut that ranked them
// gave other weights than the operator, and which of the two a graph got
// hung on whether some row held a tie. A mask of values in [0, 1] covering
// the rows and columns of `masked` is applied as the operator reads it (0
// outside, anything above 0 inside); for any other mask the shortcut
// declines, and the row loop gives the weights or its error. Without a
// registry there is no operator to follow and the universe alone decides.
inline bool apply_operator_mask(py::handle context, py::handle masked, npy_intp T, npy_intp N) {
    if (context.attr("registry").is_none()) return true;
    py::object veil = attr_or_none(context, "roster_veil");
    if (veil.is_none()) return true;
    if (!PyArray_CheckExact(veil.ptr())) return false;
    PyArrayObject* v = reinterpret_cast<PyArrayObject*>(veil.ptr());
    if (PyArray_NDIM(v) != 2 || PyArray_DIM(v, 0) < T || PyArray_DIM(v, 1) < N) return false;
    const char kind = PyArray_DESCR(v)->kind;
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return false;
    if (T == 0 || N == 0) return true;
    py::object head = veil[py::make_tuple(py::slice(0, T, 1), py::slice(0, N, 1))];
    py::object mask = contiguous_float64(head);
    const double* mp = static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(mask.ptr())));
    double* xp = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(masked.ptr())));
    bool ok;
    {
        tmn::unlocked nogil;
        ok = fastk::apply_unit_mask(mp, xp, static_cast<int64_t>(T) * static_cast<int64_t>(N));
    }
    return ok;
}

// The shortcut computes the catalog's rank rotation. A registry whose entry
// for the operator names another implementation (the simulation store points
// latitudinal_rank at the weight transform, which ranks into (0, 1] and
// shares ranks among ties) has the row loop run that one: ranking here gave
// other weights, and which of the two a graph got hung on whether some row
// held a tie. An entry that names no implementation (a stub), or none at all,
// keeps the shortcut.
inline bool registry_runs_rank_rotation(py::handle registry) {
    if (registry.is_none() || !tmn::has_attr(registry, "get_entry")) return true;
    py::object entry;
    try {
        entry = registry.attr("get_entry")("latitudinal_rank");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
    py::object module_path = attr_or_none(entry, "module_path");
    if (truthy(module_path) && !equals(module_path, "tallowmere.functions.rotations.latitudinal.rank")) return false;
    py::object class_name = attr_or_none(entry, "class_name");
    if (truthy(class_name) && !equals(class_name, "LatitudinalRank")) return false;
    if (!attr_or_none(entry, "implementation").is_none()) return false;
    py::object factory = attr_or_none(entry, "factory");
    if (factory.is_none()) return true;
    py::object rotation;
    try {
        rotation = py::module_::import("tallowmere.functions.rotations.latitudinal.rank").attr("LatitudinalRank");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // the factory cannot be the rotation then
    }
    return factory.ptr() == rotation.ptr();
}

inline py::object evaluate_rank(py::object graph, py::object context) {
    py::object name = children_of(graph)[py::int_(0)]["node"];
    py::object index = context.attr("feature_index");
    if (!contains(index, name)) eval_error("Feature '" + str(name) + "' not in context");
    if (!registry_runs_rank_rotation(context.attr("registry"))) return py::none();
    py::object data = as_float64(context.attr("features")[index[name]]);
    py::object universe = context.attr("universe");
    py::object masked = universe.is_none() ? py::object(data.attr("copy")())
                                           : apply_roster_veil(data, universe);
    masked = contiguous_float64(masked);
    PyArrayObject* m = reinterpret_cast<PyArrayObject*>(masked.ptr());
    if (PyArray_NDIM(m) != 2)
        raise(PyExc_ValueError, "feature matrix must be two-dimensional; got shape " +
                                    tmn::repr(masked.attr("shape")));
    const npy_intp T = PyArray_DIM(m, 0), N = PyArray_DIM(m, 1);
    // `masked` is a new array (a copy, or the blanked one): the mask is
    // written into it.
    if (!apply_operator_mask(context, masked, T, N)) return py::none();
    npy_intp dims[2] = {T, N};
    PyObject* o = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (!o) throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(o);
    const double* xp = static_cast<const double*>(PyArray_DATA(m));
    double* op = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(o)));
    bool ok;
    {
        tmn::unlocked nogil;
        ok = fastk::rank_rows(xp, op, T, N);
    }
    if (!ok) return py::none();
    return out;
}

// ---------------------------------------------------------------- longitudinal

inline bool registry_allows_stub(py::object registry, py::object name) {
    if (registry.is_none()) return false;
    if (!truthy(registry.attr("has")(name))) return false;
    if (truthy(registry.attr("has_factory")(name))) return false;
    py::object entry;
    try {
        entry = registry.attr("get_entry")(name);
    } catch (py::error_already_set& e) {
        // A failed lookup is a refusal; an interrupt or exit is not a lookup
        // failure and ends the evaluation.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    // Only a missing attribute counts as absent: an entry whose metadata
    // fails to read is no stub, and its error ends the evaluation.
    for (const char* attr : {"module_path", "class_name"})
        if (truthy(attr_or_none(entry, attr))) return false;
    for (const char* attr : {"factory", "implementation"})
        if (!attr_or_none(entry, attr).is_none()) return false;
    return true;
}

inline bool is_fast_name(py::handle name) {
    return equals(name, "longitudinal_mean") || equals(name, "longitudinal_std") ||
           equals(name, "longitudinal_zscore");
}

inline bool supported(py::handle node, py::handle context) {
    RecursionGuard guard(" in the longitudinal fast-path check");
    py::object t = type_value(node, "fast_path");
    if (is_leaf_type(t)) {
        py::object name = node_value(node, "fast_path");
        return contains(context.attr("feature_index"), name) && leaf_shape_fits(context, name);
    }
    if (!equals(t, "rotation")) return false;
    py::object name = node_value(node, "fast_path");
    if (!PyUnicode_Check(name.ptr()) || !is_fast_name(name)) return false;
    if (!registry_allows_stub(context.attr("registry"), name)) return false;
    py::object children = children_of(node);
    py::list data_children;
    for (py::handle child : children) {
        if (!is_literal_type(type_value(child, "fast_path.child"))) data_children.append(child);
    }
    if (py::len(data_children) != 1) return false;
    py::object window = int_window_child(children);
    if (window.is_none()) return false;
    // A window the operators would refuse (0 divides by zero in the kernel)
    // stays in the row loop, which reports it.
    if (window < py::int_(1) || window > py::int_(kMaxWindow)) return false;
    return supported(data_children[0], context);
}

inline bool can_use_longitudinal(py::object graph, py::object context, py::object function_states,
                                 py::object T, py::object data_nan_features) {
    if (truthy(data_nan_features)) return false;
    if (T < py::int_(kMinRows)) return false;
    if (!function_states.is_none()) return false;
    if (truthy(context.attr("useful_signals")) || truthy(context.attr("transform_pipeline")) ||
        truthy(context.attr("metaparameters")))
        return false;
    return supported(graph, context);
}

inline unsigned rolling_threads() {
    static const unsigned n = [] {
        const char* env = std::getenv("TALLOWMERE_FAST_PATH_THREADS");
        long v = env ? std::strtol(env, nullptr, 10) : 1;
        if (v < 1) v = 1;
        if (v > 64) v = 64;
        return static_cast<unsigned>(v);
    }();
    return n;
}

inline py::object rolling_fast(py::object data, py::object window, py::object name) {
    py::object x = contiguous_float64(as_float64(data));
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(x.ptr());
    if (PyArray_NDIM(a) != 2)
        raise(PyExc_ValueError, "data must be two-dimensional; got shape " + tmn::repr(x.attr("shape")));
    if (!PyLong_Check(window.ptr()) && !PyIndex_Check(window.ptr()))
        raise(PyExc_TypeError, "window must be an integer; got " + type_name(window));
    py::object wi = tmn::steal(PyNumber_Index(window.ptr()));
    if (!tmn::compare(wi, py::int_(1), Py_GE))
        raise(PyExc_ValueError, "window must be at least 1; got " + tmn::str(wi));
    // A window past every row is the whole history, whatever its size.
    const long long w = tmn::clamp_ll(wi);
    fastk::Rolling kind = fastk::Rolling::Zscore;
    if (PyUnicode_Check(name.ptr())) {
        if (equals(name, "longitudinal_mean")) kind = fastk::Rolling::Mean;
        else if (equals(name, "longitudinal_std")) kind = fastk::Rolling::Std;
    }
    const npy_intp T = PyArray_DIM(a, 0), N = PyArray_DIM(a, 1);
    npy_intp dims[2] = {T, N};
    PyObject* o = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (!o) throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(o);
    const double* xp = static_cast<const double*>(PyArray_DATA(a));
    double* op = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(o)));
    const unsigned threads = rolling_threads();
    {
        tmn::unlocked nogil;
        fastk::rolling(xp, op, T, N, w, kind, threads);
    }
    return out;
}

inline py::object evaluate_longitudinal_node(py::handle node, py::handle context) {
    RecursionGuard guard(" in the longitudinal fast path");
    py::object t = type_value(node, "fast_path.eval");
    if (is_leaf_type(t)) return feature_matrix(node, context);
    py::object children = children_of(node);
    py::object input = py::none();
    long long i = 0;
    for (py::handle child : children) {
        py::object ct = type_value(child, "fast_path.eval.c" + std::to_string(i++));
        if (!is_literal_type(ct)) {
            input = evaluate_longitudinal_node(child, context);
            break;
        }
    }
    if (input.is_none())
        eval_error("Graph node 'fast_path.eval' has no data child");
    py::object window = int_window_child(children);
    py::object name = node_value(node, "fast_path.eval");
    return rolling_fast(input, window, name);
}

// Fastcall binding of `_apply_roster_veil(data, universe)`: the row loop
// calls it once per data leaf and row.
inline py::object apply_roster_veil_fast(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* slot[2] = {nullptr, nullptr};
    const char* params[2] = {"data", "universe"};
    if (nargs > 2)
        raise(PyExc_TypeError, "_apply_roster_veil() takes 2 positional arguments but " +
                                   std::to_string(nargs) + " were given");
    for (Py_ssize_t i = 0; i < nargs; ++i) slot[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        int hit = -1;
        for (int i = 0; i < 2; ++i)
            if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0) hit = i;
        if (hit < 0) {
            // Named as Python text: a lone surrogate shows as it is, not by its escape.
            PyErr_Format(PyExc_TypeError, "_apply_roster_veil() got an unexpected keyword argument '%U'", key);
            throw py::error_already_set();
        }
        if (slot[hit])
            raise(PyExc_TypeError, std::string("_apply_roster_veil() got multiple values for argument '") +
                                       params[hit] + "'");
        slot[hit] = args[nargs + j];
    }
    for (int i = 0; i < 2; ++i)
        if (!slot[i])
            raise(PyExc_TypeError, std::string("_apply_roster_veil() missing required argument: '") +
                                       params[i] + "'");
    return apply_roster_veil(slot[0], slot[1]);
}

}  // namespace fastpath

inline void register_fast_paths(py::module_& m) {
    import_numpy();
    using namespace fastpath;
    State& s = state();
    s.module = m.inc_ref();
    py::module_ np = py::module_::import("numpy");
    s.np = np.inc_ref();
    s.float64 = py::object(np.attr("float64")).release();
    s.eval_error =
        py::object(py::module_::import("tallowmere.simulator_engine._types").attr("EvaluationError")).release();

    // The graph accessors and the _LONGITUDINAL_FAST_* constants are the
    // evaluator's own, defined earlier in the module's init.

    static PyMethodDef veil_def = TMN_FASTCALL_DEF(
        "_apply_roster_veil", fastpath::apply_roster_veil_fast,
        "_apply_roster_veil(data, universe)\n--\n\n"
        "Data with NaN where the universe value is 0.0 or NaN (a new array); data itself "
        "when universe is None.");
    py::object veil = fastcall_function(&veil_def);
    veil.attr("__module__") = m.attr("__name__");
    m.attr("_apply_roster_veil") = veil;

    m.def("_feature_matrix_for_fast_path", &feature_matrix, py::arg("node"), py::arg("context"),
          "The leaf's feature matrix as C-contiguous float64, blanked outside the universe.");
    m.def("_get_int_window_child", &int_window_child, py::arg("children"),
          "The first 'int' literal child's value as an integer, or None.");
    m.def("_can_use_leaf_fast_path", &can_use_leaf, py::arg("graph"), py::arg("context"),
          py::arg("function_states"), py::kw_only(), py::arg("data_nan_features") = py::none());
    m.def("_evaluate_leaf_fast", &evaluate_leaf, py::arg("graph"), py::arg("context"));
    m.def("_can_use_simple_rank_fast_path", &can_use_rank, py::arg("graph"), py::arg("context"),
          py::arg("function_states"), py::kw_only(), py::arg("data_nan_features") = py::none());
    m.def("_evaluate_simple_rank_fast", &evaluate_rank, py::arg("graph"), py::arg("context"));
    m.def("_registry_allows_stub_fast_path", &registry_allows_stub, py::arg("registry"),
          py::arg("name"),
          "Only bypass registries that do not expose real implementation metadata.");
    m.def("_can_use_longitudinal_fast_path", &can_use_longitudinal, py::arg("graph"),
          py::arg("context"), py::arg("function_states"), py::arg("T"), py::kw_only(),
          py::arg("data_nan_features") = py::none(),
          "Detect large signal-only longitudinal rotation graphs.");
    m.def("_rolling_longitudinal_fast", &rolling_fast, py::arg("data"), py::arg("window"),
          py::arg("name"),
          "Vectorized implementation matching EE-05 strict rolling-window NaN policy.");
    m.def("_evaluate_longitudinal_fast_node",
          [](py::object node, py::object context) { return evaluate_longitudinal_node(node, context); },
          py::arg("node"), py::arg("context"),
          "Evaluate a supported longitudinal fast-path graph node.");
    m.def("_evaluate_longitudinal_fast",
          [](py::object graph, py::object context) {
              return contiguous_float64(evaluate_longitudinal_node(graph, context));
          },
          py::arg("graph"), py::arg("context"),
          "Vectorized large-run longitudinal stateful signal evaluation.");
}

}  // namespace tmn
