// Boolean combinators of a filter tree. Each receives the results already
// computed for its children (sets of signal ids) and returns a set; no input
// is ever modified, and the complement is always taken against the whole pool.
#include <pybind11/pybind11.h>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

using tmn::steal;

py::object pool_set(py::handle pool_keys) { return steal(PySet_New(pool_keys.ptr())); }

// None or an empty sequence means "no children".
py::object children_list(py::handle children_results) {
    if (children_results.is_none()) return py::list();
    return steal(PySequence_List(children_results.ptr()));
}

py::object and_(py::object pool_keys, py::object /*params*/, py::object children_results) {
    py::list children = children_list(children_results);
    if (children.empty()) return pool_set(pool_keys);
    py::object running = children[0];
    for (size_t i = 1; i < children.size(); ++i)
        running = steal(PyNumber_And(running.ptr(), children[i].ptr()));
    return running;
}

py::object or_(py::object /*pool_keys*/, py::object /*params*/, py::object children_results) {
    py::object running = steal(PySet_New(nullptr));
    py::object iter = steal(PyObject_GetIter(children_results.ptr()));
    while (PyObject* child = PyIter_Next(iter.ptr())) {
        py::object c = steal(child);
        running = steal(PyNumber_Or(running.ptr(), c.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return running;
}

// A not_ takes exactly one child; further results are ignored rather than
// refused, so trees built by older producers keep evaluating.
py::object not_(py::object pool_keys, py::object /*params*/, py::object children_results) {
    py::list children = children_list(children_results);
    if (children.empty()) tmn::raise(PyExc_ValueError, "NOT requires exactly one child");
    py::object pool = pool_set(pool_keys);
    return steal(PyNumber_Subtract(pool.ptr(), children[0].ptr()));
}

py::object filtration(py::object pool_keys, py::object /*params*/, py::object children_results) {
    if (children_results.is_none() || py::len(children_results) == 0) return pool_set(pool_keys);
    return steal(PySequence_GetItem(children_results.ptr(), 0));
}

}  // namespace

PYBIND11_MODULE(combinators, m) {
    m.def("_builtin_and_", &and_, py::arg("pool_keys"), py::arg("params"),
          py::arg("children_results"));
    m.def("_builtin_or_", &or_, py::arg("pool_keys"), py::arg("params"),
          py::arg("children_results"));
    m.def("_builtin_not_", &not_, py::arg("pool_keys"), py::arg("params"),
          py::arg("children_results"));
    m.def("_builtin_filtration", &filtration, py::arg("pool_keys"), py::arg("params"),
          py::arg("children_results") = py::none());
}
