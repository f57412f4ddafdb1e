// Evaluation model of the evaluator module: the shared handles, graph
// accessors, caches, parameter schemas, warm-up rows, saved states and
// filter records. Everything here works on plain Python objects; the row
// loop lives in formula_runner.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "py/expansion.hpp"
#include "py/npy.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace tmn::fr {

namespace py = pybind11;

// Module-lifetime references, deliberately never released: destroying them
// after interpreter shutdown would touch a dead runtime.
struct Handles {
    PyObject* EvaluationError;
    PyObject* EvaluationShapeError;
    PyObject* FunctionExecutionError;
    PyObject* FiltrationResolutionError;
    PyObject* FilterNode;
    PyObject* FiltrationResult;
    PyObject* EmptyFiltrationError;
    PyObject* EmptyPoolError;
    PyObject* FiltrationInstance;
    PyObject* combine;
    PyObject* deepcopy;
    PyObject* np;
    PyObject* np_zeros;
    PyObject* np_asarray;
    PyObject* np_ascontiguousarray;
    PyObject* extract_feature_leaf_names;
    PyObject* np_float64;
    PyObject* np_uint8;
    PyObject* logger;
    PyObject* config_child_types;       // mutable set, read at each use
    PyObject* filtration_node_types;    // frozenset
    PyObject* state_record_cls;         // restorable-state record handed to registries
    PyObject* dict_type;
    PyObject* module;
    // interned keys
    PyObject* k_type;
    PyObject* k_node;
    PyObject* k_children;
    PyObject* k_config;
    PyObject* k_canonical_id;
    PyObject* k_state_identity;
    PyObject* k_collect_cache;
    PyObject* k_node_identities;
    PyObject* k_get;
    PyObject* k_items;
    PyObject* k_pop;
    PyObject* k_state_data;
    PyObject* k_param_schema;
    PyObject* k_name;
    PyObject* k_stateful;
    PyObject* k_window;
    PyObject* k_count;
    PyObject* k_context;
    PyObject* k_signal_pnl;
    PyObject* k_weights;
    PyObject* k_pnl;
    PyObject* k_passing_ids;
};
inline Handles H;

inline PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

// The shared helpers, named here so that `using namespace tmn::fr` sees them.
using tmn::borrow;
using tmn::contains;
using tmn::steal;
using tmn::str_eq;
using tmn::truthy;

inline py::object getitem(py::handle o, py::handle k) { return steal(PyObject_GetItem(o.ptr(), k.ptr())); }
inline void setitem(py::handle o, py::handle k, py::handle v) {
    if (PyObject_SetItem(o.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
}
inline py::object getattr_(py::handle o, PyObject* name) { return steal(PyObject_GetAttr(o.ptr(), name)); }

// The attribute, or `fallback` when (and only when) it does not exist.
inline py::object getattr_or(py::handle o, PyObject* name, py::handle fallback) {
    return tmn::attr_or(o, py::handle(name), fallback);
}
inline py::object getattr_or(py::handle o, const char* name, py::handle fallback) {
    return tmn::attr_or(o, name, fallback);
}
inline bool hasattr_(py::handle o, PyObject* name) {
    PyObject* v = nullptr;
    if (tmn::lookup_attr(o.ptr(), name, &v) < 0) throw py::error_already_set();
    Py_XDECREF(v);
    return v != nullptr;
}
inline std::string text(py::handle o) { return tmn::str(o); }

inline std::string child_path(const std::string& path, size_t i) { return path + ".c" + std::to_string(i); }

[[noreturn]] inline void raise_eval(const std::string& msg) { tmn::raise(H.EvaluationError, msg); }

inline bool is_graph_mapping(py::handle g);

// Children of a node as the evaluator's walks reach them: the "children"
// list or tuple of any graph mapping, not only of a dict, since a mapping
// class may build the same shared graph.
inline bool graph_mapping_children(py::handle node, std::vector<py::object>& out) {
    if (PyDict_Check(node.ptr())) return tmn::graph_dict_children(node, out);
    if (!is_graph_mapping(node)) return false;
    if (!contains(node, H.k_children)) return true;
    tmn::append_child_items(getitem(node, H.k_children).ptr(), out);
    return true;
}

// A graph whose expansion (shared subgraphs counted at each use) exceeds the
// bound is an EvaluationError naming its size, one that contains itself an
// EvaluationError saying so (tmn::oversized_graph_message); otherwise its
// expanded size.
inline uint64_t refuse_oversized_graph(py::handle graph) {
    const tmn::Expansion e = tmn::measure_expansion(graph, graph_mapping_children);
    const std::string refusal = tmn::too_many_nodes_message(e);
    if (!refusal.empty()) raise_eval(refusal);
    if (e.cyclic) raise_eval("Graph must not contain itself");
    return e.tree;
}

// The cyclic garbage collector paused while a large graph's nodes are set up
// and run: every node brings a handful of containers, and each automatic
// collection would walk all the nodes made so far (time quadratic in the
// graph). Nested and concurrent evaluations share one pause; the collector
// runs again, as it was, when the last of them ends.
class GcPause {
public:
    explicit GcPause(bool wanted) {
        if (!wanted) return;
        if (depth()++ == 0) resume() = PyGC_Disable() != 0;
        active_ = true;
    }
    ~GcPause() {
        if (active_ && depth() > 0 && --depth() == 0 && resume()) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

    // In a forked child: the evaluations holding the pause ran on threads the
    // child does not have, so none of them would ever end it and the child
    // never collected a cycle again. The collector runs as it did before
    // them; a pause the forking thread itself held ends with nothing to undo.
    static void end_in_child() {
        if (depth() == 0) return;
        depth() = 0;
        if (resume()) {
            resume() = false;
            PyGC_Enable();
        }
    }

private:
    // Touched with the interpreter lock held only.
    static long& depth() {
        static long d = 0;
        return d;
    }
    static bool& resume() {
        static bool r = false;
        return r;
    }
    bool active_ = false;
};

// Expanded graphs from this size on are set up with the collector paused.
inline constexpr uint64_t kGcPauseNodes = 4096;

// Raise `cls(msg)` with `cause` (a normalised exception instance) as __cause__.
[[noreturn]] inline void raise_from(PyObject* cls, const std::string& msg, py::handle cause) {
    tmn::raise_instance_from(borrow(cls)(py::str(msg)), cause);
}

// Fetch the pending exception as a normalised instance (clears the error).
inline py::object fetch_exception() {
    PyObject* exc = PyErr_GetRaisedException();
    return steal(exc);
}

// ---------------------------------------------------------------- accessors

inline bool is_graph_mapping(py::handle g) {
    return hasattr_(g, H.k_get) && hasattr_(g, H.k_items) && hasattr_(g, H.k_pop);
}

inline bool node_has(py::handle node, py::handle key, const std::string& path) {
    return tmn::node_contains(node, key, "Graph node '" + path + "'");
}

inline py::object require_field(py::handle node, py::handle key, py::handle path) {
    const std::string p = text(path);
    if (!node_has(node, key, p)) raise_eval("Graph node '" + p + "' missing required key: " + text(key));
    return getitem(node, key);
}
inline py::object require_type(py::handle node, const std::string& path) {
    if (!node_has(node, H.k_type, path)) raise_eval("Graph node '" + path + "' missing required key: type");
    return getitem(node, H.k_type);
}
inline py::object require_node(py::handle node, const std::string& path) {
    if (!node_has(node, H.k_node, path)) raise_eval("Graph node '" + path + "' missing required key: node");
    return getitem(node, H.k_node);
}

inline py::object graph_children(py::handle node) {
    if (!contains(node, H.k_children)) return py::list();
    py::object v = getitem(node, H.k_children);
    if (v.is_none()) return py::list();
    return v;
}

inline py::object graph_config_dict(py::handle node) {
    if (!contains(node, H.k_config)) return py::dict();
    py::object v = getitem(node, H.k_config);
    if (v.is_none()) return py::dict();
    return borrow(H.dict_type)(v);
}

inline std::vector<py::object> to_vector(py::handle seq) {
    std::vector<py::object> out;
    for (py::handle it : seq) out.push_back(borrow(it.ptr()));
    return out;
}

}  // namespace tmn::fr
