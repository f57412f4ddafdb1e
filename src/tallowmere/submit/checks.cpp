// Submission payload checks: exact-type finite numbers, walks over nested
// statistics, the pool id and the whole submission contract.
//
// The walks keep their own stack instead of recursing, so a statistics
// mapping that contains itself, or one nested deeper than any JSON writer
// would accept, is refused with a ValueError rather than exhausting the
// C++ stack.
#include <cmath>
#include <unordered_set>
#include <vector>

#include "common.hpp"

namespace tmn::submit {

namespace {

// Deeper than this no JSON text the client could send exists anyway
// (the interpreter's encoder stops at its recursion limit).
constexpr size_t kMaxDepth = 1000;

bool is_exact_number(PyObject* o) { return PyLong_CheckExact(o) || PyFloat_CheckExact(o); }
bool is_walked_mapping(PyObject* o) { return PyDict_Check(o); }
bool is_walked_sequence(PyObject* o) { return PyList_Check(o) || PyTuple_Check(o); }

// Depth-first walk over mappings (their entries, in order) and lists and
// tuples (their elements), stopping at the first hit. `value_hit` judges
// every value that is not walked into; `key_hit` every mapping key. A
// container already walked without a hit is not walked again, so shared
// sub-values cost once.
template <class ValueHit, class KeyHit>
bool walk(py::handle root, ValueHit value_hit, KeyHit key_hit) {
    struct Frame {
        py::object owner;  // the mapping or sequence being walked
        py::object items;  // a mapping's (key, value) pairs, or the sequence itself
        bool mapping;
        Py_ssize_t next;
    };
    std::vector<Frame> stack;
    std::unordered_set<PyObject*> on_path, done;
    std::vector<py::object> done_refs;  // keeps the `done` addresses alive

    // true: a hit. Containers are pushed, everything else judged.
    auto visit = [&](py::handle v) -> bool {
        PyObject* o = v.ptr();
        bool mapping = is_walked_mapping(o);
        if (!mapping && !is_walked_sequence(o)) return value_hit(o);
        if (done.count(o)) return false;
        if (on_path.count(o)) raise(PyExc_ValueError, "payload contains itself");
        if (stack.size() >= kMaxDepth)
            raise(PyExc_ValueError, "payload is nested deeper than " + std::to_string(kMaxDepth) + " levels");
        // A mapping's entries are copied once, so keys whose comparison runs
        // code cannot change what is walked.
        py::object items = mapping ? steal(PyDict_Items(o)) : borrow(o);
        stack.push_back(Frame{borrow(o), items, mapping, 0});
        on_path.insert(o);
        return false;
    };

    if (visit(root)) return true;
    while (!stack.empty()) {
        Frame& top = stack.back();
        PyObject* items = top.items.ptr();
        const Py_ssize_t size = PyList_Check(items) ? PyList_GET_SIZE(items) : PyTuple_GET_SIZE(items);
        if (top.next >= size) {
            PyObject* owner = top.owner.ptr();
            on_path.erase(owner);
            done.insert(owner);
            done_refs.push_back(std::move(top.owner));
            stack.pop_back();
            continue;
        }
        const Py_ssize_t i = top.next++;
        py::object item = borrow(PyList_Check(items) ? PyList_GET_ITEM(items, i) : PyTuple_GET_ITEM(items, i));
        py::object child = item;
        if (top.mapping) {
            // PyDict_Items yields exact 2-tuples.
            if (key_hit(PyTuple_GET_ITEM(item.ptr(), 0))) return true;
            child = borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        }
        if (visit(child)) return true;  // may grow the stack: `top` is not used past here
    }
    return false;
}

}  // namespace

bool is_finite_number(py::handle value) {
    PyObject* o = value.ptr();
    if (PyFloat_CheckExact(o)) return std::isfinite(PyFloat_AS_DOUBLE(o));
    if (!PyLong_CheckExact(o)) return false;
    const double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return std::isfinite(d);
}

bool has_non_finite_number(py::handle value) {
    return walk(
        value, [](PyObject* o) { return is_exact_number(o) && !is_finite_number(o); },
        [](PyObject*) { return false; });
}

py::frozenset disallowed_mi_keys() {
    static PyObject* keys = [] {
        py::set s;
        for (const char* k : {"is_pnl_mi_values", "is_mi_values", "is_mi"}) s.add(py::str(k));
        return py::frozenset(s).release().ptr();
    }();
    return py::reinterpret_borrow<py::frozenset>(keys);
}

bool has_disallowed_mi_contract_field(py::handle value) {
    py::frozenset keys = disallowed_mi_keys();
    return walk(
        value, [](PyObject*) { return false; },
        [&keys](PyObject* key) {
            int r = PySet_Contains(keys.ptr(), key);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        });
}

void validate_selected_pool_id(py::handle value, py::handle field_name) {
    if (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0) return;
    py::str message = join_str({str_of(field_name), py::str(" must be a non-empty string")});
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

void validate_submission_contract(py::handle signal_pool_id, py::handle is_stats, py::handle is_pnl_mi,
                                  py::handle expression_elapsed_seconds) {
    validate_selected_pool_id(signal_pool_id, py::str("signal_pool_id"));
    if (!PyDict_Check(is_stats.ptr())) raise(PyExc_ValueError, "is_stats must be a dict");
    if (has_disallowed_mi_contract_field(is_stats))
        raise(PyExc_ValueError, "is_stats must not contain MI contract fields");
    if (has_non_finite_number(is_stats)) raise(PyExc_ValueError, "is_stats values must be finite numbers");
    if (!is_finite_number(is_pnl_mi)) raise(PyExc_ValueError, "is_pnl_mi must be a finite scalar number");
    PyObject* elapsed = expression_elapsed_seconds.ptr();
    if (!PyFloat_CheckExact(elapsed) || !std::isfinite(PyFloat_AS_DOUBLE(elapsed)) ||
        !(PyFloat_AS_DOUBLE(elapsed) > 0.0))
        raise(PyExc_ValueError, "expression_elapsed_seconds must be a positive float");
}

}  // namespace tmn::submit
