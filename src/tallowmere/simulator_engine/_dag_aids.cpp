// The one walker that lists the market features an expression graph reads.
// It takes a plain node mapping or a typed FunctionGraphNode tree, rooted at
// the node it is given; the graph is only read.
#include <pybind11/pybind11.h>

#include <unordered_set>
#include <vector>

#include "py/kinded_nesting.hpp"
#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

PyObject* g_node_cls = nullptr;      // FunctionGraphNode
PyObject* g_schema_error = nullptr;  // SchemaError

bool is_typed(py::handle o) {
    int r = PyObject_IsInstance(o.ptr(), g_node_cls);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_feature(py::handle kind) {
    int r = PyObject_RichCompareBool(kind.ptr(), py::str("feature").ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void add_name(py::set& result, py::handle name) {
    if (name.is_none()) return;
    if (PySet_Add(result.ptr(), name.ptr()) < 0) throw py::error_already_set();
}

py::object get(py::handle d, const char* key) { return d.attr("get")(key); }

// Subtrees already listed: a graph built in memory may hold one subtree in
// several places, and its names are the same each time. A node is marked
// only once its walk has finished, so a graph that holds itself still ends
// in RecursionError.
using Seen = std::unordered_set<PyObject*>;

void collect(py::object node, py::set& result, Seen& seen, std::vector<py::object>& alive);

void collect_raw(py::object node, py::set& result, Seen& seen, std::vector<py::object>& alive) {
    if (seen.count(node.ptr())) return;
    tmn::NestingGuard guard(" while listing feature leaves");
    if (is_feature(get(node, "type"))) add_name(result, get(node, "node"));
    py::object children = get(node, "children");
    if (!children.is_none()) {
        int t = PyObject_IsTrue(children.ptr());
        if (t < 0) throw py::error_already_set();
        if (t) {
            for (py::handle c : py::iter(children)) {
                py::object child = py::reinterpret_borrow<py::object>(c);
                if (PyDict_Check(child.ptr())) collect_raw(child, result, seen, alive);
                else if (is_typed(child)) collect(child, result, seen, alive);
            }
        }
    }
    seen.insert(node.ptr());
    alive.push_back(std::move(node));
}

void collect(py::object node, py::set& result, Seen& seen, std::vector<py::object>& alive) {
    if (seen.count(node.ptr())) return;
    tmn::NestingGuard guard(" while listing feature leaves");
    if (is_feature(node.attr("type"))) add_name(result, node.attr("node"));
    for (py::handle c : py::iter(node.attr("children")))
        collect(py::reinterpret_borrow<py::object>(c), result, seen, alive);
    seen.insert(node.ptr());
    alive.push_back(std::move(node));
}

// One walk: the marks and the nodes they name live as long as it does.
struct Walk {
    Seen seen;
    std::vector<py::object> alive;
    void raw(py::object node, py::set& result) { collect_raw(std::move(node), result, seen, alive); }
    void typed(py::object node, py::set& result) { collect(std::move(node), result, seen, alive); }
};

py::set extract_feature_leaf_names(py::object graph) {
    py::set result;
    Walk walk;
    // A mapping is walked as the node it is: a stored graph's {"root": node}
    // wrapper has no "type" and no "children", so it names no feature.
    if (PyDict_Check(graph.ptr())) {
        walk.raw(graph, result);
        return result;
    }
    py::object typed;
    try {
        typed = py::handle(g_node_cls).attr("from_raw")(graph);
    } catch (py::error_already_set& e) {
        if (e.matches(g_schema_error)) return py::set();
        throw;
    }
    walk.typed(typed, result);
    return result;
}

}  // namespace

PYBIND11_MODULE(_dag_aids, m) {
    m.doc() = "Graph walkers of the engine.";
    m.attr("Any") = py::module_::import("typing").attr("Any");
    py::module_ kinded = py::module_::import("tallowmere.functions._kinded_forms");
    py::object node_cls = kinded.attr("FunctionGraphNode");
    py::object schema_error = kinded.attr("SchemaError");
    m.attr("FunctionGraphNode") = node_cls;
    m.attr("SchemaError") = schema_error;
    g_node_cls = node_cls.inc_ref().ptr();
    g_schema_error = schema_error.inc_ref().ptr();

    m.def("extract_feature_leaf_names", &extract_feature_leaf_names, py::arg("graph"),
          "The set of feature-leaf names of the graph rooted at `graph`.");
    m.def("_collect_raw", [](py::object node, py::set result) { Walk().raw(node, result); }, py::arg("node"),
          py::arg("result"));
    m.def("_collect", [](py::object node, py::set result) { Walk().typed(node, result); }, py::arg("node"),
          py::arg("result"));
}
