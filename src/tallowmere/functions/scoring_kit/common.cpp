// Module references and the small helpers every part of the kit uses.
#include "common.hpp"

namespace tmn::scoring {

Refs& refs() {
    static Refs r;
    return r;
}

void require_exact(py::handle value, PyTypeObject* type, const char* arg, const char* expected) {
    if (value.is_none() || Py_IS_TYPE(value.ptr(), type)) return;
    tmn::raise(PyExc_TypeError, std::string("Argument '") + arg + "' has incorrect type (expected " + expected +
                                    ", got " + tmn::type_name(value) + ")");
}

py::list sorted_identifiers(py::handle items) {
    py::list out = new_list(items);
    if (PyList_Sort(out.ptr()) == 0) return out;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    // Only a mix of integers and texts is given an order of its own; any
    // other unorderable set keeps the sort's own error.
    py::error_already_set original;
    for (py::handle item : out)
        if (!(PyLong_Check(item.ptr()) || PyUnicode_Check(item.ptr()))) throw original;
    py::list ints, texts;
    for (py::handle item : out) (PyUnicode_Check(item.ptr()) ? texts : ints).append(item);
    if (PyList_Sort(ints.ptr()) != 0 || PyList_Sort(texts.ptr()) != 0) throw py::error_already_set();
    py::list merged = new_list(ints);
    for (py::handle t : texts) merged.append(t);
    return merged;
}

}  // namespace tmn::scoring
