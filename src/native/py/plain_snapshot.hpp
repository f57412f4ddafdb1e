// A copy of a value's plain dicts and lists, as they are now, for code that
// reads the value later on another thread while its owner may change it in
// place (a graph built up or reused by the caller). Shared containers and
// cycles are kept as they are, without recursion (a graph may be as deep as
// its author makes it); any other value, dict and list subclasses included,
// is kept itself: copying it would run its own code.
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_map>
#include <utility>
#include <vector>

namespace tmn {

inline pybind11::object plain_snapshot(pybind11::handle value) {
    namespace py = pybind11;
    auto plain = [](PyObject* o) { return PyDict_CheckExact(o) || PyList_CheckExact(o); };
    if (!plain(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    // Each original is held while it is copied from: a key's own hash may
    // change the value under the copy.
    std::unordered_map<PyObject*, std::pair<py::object, py::object>> copies;  // original -> (original, copy)
    std::vector<std::pair<py::object, py::object>> todo;                        // (original, its empty copy)
    auto copy_of = [&](PyObject* o) -> PyObject* {
        if (!plain(o)) return o;
        auto it = copies.find(o);
        if (it != copies.end()) return it->second.second.ptr();
        py::object c = PyDict_CheckExact(o) ? py::object(py::dict()) : py::object(py::list());
        py::object orig = py::reinterpret_borrow<py::object>(o);
        todo.emplace_back(orig, c);
        copies.emplace(o, std::make_pair(orig, c));
        return c.ptr();
    };
    py::object root = py::reinterpret_borrow<py::object>(copy_of(value.ptr()));
    while (!todo.empty()) {
        auto [orig, copy] = std::move(todo.back());
        todo.pop_back();
        if (PyDict_CheckExact(orig.ptr())) {
            auto items = py::reinterpret_steal<py::list>(PyDict_Items(orig.ptr()));  // stable while keys hash
            if (!items) throw py::error_already_set();
            for (py::handle kv : items) {
                PyObject* k = PyTuple_GET_ITEM(kv.ptr(), 0);
                if (PyDict_SetItem(copy.ptr(), k, copy_of(PyTuple_GET_ITEM(kv.ptr(), 1))) < 0)
                    throw py::error_already_set();
            }
        } else {
            auto items = py::reinterpret_steal<py::list>(PyList_GetSlice(orig.ptr(), 0, PY_SSIZE_T_MAX));
            if (!items) throw py::error_already_set();
            for (py::handle v : items)
                if (PyList_Append(copy.ptr(), copy_of(v.ptr())) < 0) throw py::error_already_set();
        }
    }
    return root;
}

}  // namespace tmn
