// tallowmere.gui.services.canonical: the one-line text of an expression graph
// node, "zscore(close_1h, 60)", as the GUI shows and compares expressions.
#include <pybind11/pybind11.h>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

struct Sets {
    PyObject* leaf = nullptr;
    PyObject* function = nullptr;
    PyObject* mapping_abc = nullptr;  // collections.abc.Mapping
};
Sets& sets() {
    static Sets s;
    return s;
}

// node.get(key, default) for dicts and other mappings alike; anything without
// keys is refused, as a walk over such a node cannot go on.
py::object node_get(py::handle node, const char* key, py::handle dflt) {
    if (PyDict_Check(node.ptr())) {
        PyObject* v = PyDict_GetItemString(node.ptr(), key);  // borrowed; str keys never raise
        return v ? py::reinterpret_borrow<py::object>(v) : py::reinterpret_borrow<py::object>(dflt);
    }
    if (!PyMapping_Check(node.ptr()) || PyUnicode_Check(node.ptr()) || PyList_Check(node.ptr()) ||
        PyTuple_Check(node.ptr()))
        tmn::raise(PyExc_TypeError, "graph node must be a mapping, got " + tmn::type_name(node));
    return node.attr("get")(key, dflt);
}

// The empty values that make a node of unknown type print as "?".
bool is_empty_value(py::handle v) {
    PyObject* p = v.ptr();
    if (p == Py_None || p == Py_False) return true;
    if (PyUnicode_Check(p)) return PyUnicode_GET_LENGTH(p) == 0;
    if (PyBool_Check(p)) return false;
    if (PyLong_Check(p)) return tmn::truthy(v) == false;
    if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p) == 0.0;  // -0.0 too
    if (PyList_Check(p)) return PyList_GET_SIZE(p) == 0;
    if (PyDict_Check(p)) return PyDict_GET_SIZE(p) == 0;
    // Any other mapping (a mapping proxy, a Mapping class of the caller's) is
    // empty as a dict is: by its length.
    int is_mapping = PyObject_IsInstance(p, sets().mapping_abc);
    if (is_mapping < 0) throw py::error_already_set();
    if (is_mapping == 1) {
        Py_ssize_t n = PyObject_Length(p);
        if (n < 0) throw py::error_already_set();
        return n == 0;
    }
    return false;
}

bool in_set(PyObject* set, py::handle type) {
    int r = PySet_Contains(set, type.ptr());  // unhashable types (lists, dicts) raise TypeError
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// str() of the value: numbers by their own kind (2 and 2.0 differ), text as is.
py::str value_text(py::handle v) { return tmn::str_of(v); }

// The text is gathered as pieces in one list and joined once: joined at
// every level, a leaf's text was copied once per level above it, so a deep
// chain over a long name cost its depth times the text's length.
void write(py::handle node, py::list& out);

void append(py::list& out, py::handle piece) {
    if (PyList_Append(out.ptr(), piece.ptr()) < 0) throw py::error_already_set();
}

void write_call(py::handle value, py::handle children, py::list& out) {
    // The name's slot comes first; its text is taken after the children's,
    // as the children are read before the name.
    const Py_ssize_t name_at = PyList_GET_SIZE(out.ptr());
    append(out, py::str(""));
    append(out, py::str("("));
    py::str comma(", ");
    bool first = true;
    py::object it = tmn::steal(PyObject_GetIter(children.ptr()));
    while (PyObject* child = PyIter_Next(it.ptr())) {
        py::object c = tmn::steal(child);
        if (!first) append(out, comma);
        first = false;
        write(c, out);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    append(out, py::str(")"));
    py::str name = value_text(value);
    if (PyList_SetItem(out.ptr(), name_at, name.release().ptr()) < 0) throw py::error_already_set();
}

void write(py::handle node, py::list& out) {
    // One native frame per graph level: a graph nested too deep ends in
    // RecursionError, never in an exhausted stack.
    tmn::RecursionGuard guard(" while writing the canonical text of a graph");
    py::str empty("");
    py::object type = node_get(node, "type", empty);
    py::object value = node_get(node, "node", empty);
    if (in_set(sets().leaf, type)) {
        if (tmn::str_eq(type, "string")) {
            py::str quote("\"");
            append(out, quote);
            append(out, value_text(value));
            append(out, quote);
        } else if (tmn::str_eq(type, "bool")) {
            append(out, value_text(value).attr("lower")());
        } else {
            append(out, value_text(value));
        }
        return;
    }
    if (in_set(sets().function, type)) return write_call(value, node_get(node, "children", py::list()), out);
    bool has_children;
    if (PyDict_Check(node.ptr())) {
        has_children = PyDict_GetItemString(node.ptr(), "children") != nullptr;
    } else {
        int r = PySequence_Contains(node.ptr(), py::str("children").ptr());
        if (r < 0) throw py::error_already_set();
        has_children = r == 1;
    }
    if (has_children) return write_call(value, node_get(node, "children", py::none()), out);
    append(out, is_empty_value(value) ? py::str("?") : value_text(value));
}

py::str canonical(py::handle node) {
    py::list pieces;
    write(node, pieces);
    return py::reinterpret_steal<py::str>(tmn::steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr())).release());
}

py::object frozen(std::initializer_list<const char*> names) {
    py::list l;
    for (const char* n : names) l.append(py::str(n));
    return tmn::builtins().attr("frozenset")(l);
}

}  // namespace

PYBIND11_MODULE(canonical, m) {
    m.doc() = "The canonical one-line text of an expression graph node.";
    py::object leaf = frozen({"feature", "aggregation", "float", "int", "string", "bool"});
    py::object function = frozen({"rotation", "filtration", "reduction", "function"});
    m.attr("_LEAF_TYPES") = leaf;
    m.attr("_FUNCTION_TYPES") = function;
    sets().leaf = leaf.inc_ref().ptr();
    sets().function = function.inc_ref().ptr();
    sets().mapping_abc = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
    m.def(
        "canonical_graph_string", [](py::object graph_node) { return canonical(graph_node); },
        py::arg("graph_node"),
        "The node's canonical text: a function as name(child, ...), a leaf as its value's text.");
}
