// The 64-bit checksum of reduction checkpoint payloads.
//
// `_RINGSUM_TABLE` is exposed as a Python list built on first use; the
// arithmetic itself runs on the native tables of crc64.hpp, which hold the
// same values.
#include <pybind11/pybind11.h>

#include <climits>
#include <string>

#include "kernels/crc64.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"

namespace py = pybind11;

namespace {

PyObject* g_module = nullptr;  // borrowed; the module outlives its functions

void build_table() {
    py::handle mod(g_module);
    py::object current = mod.attr("_RINGSUM_TABLE");
    if (!current.is_none()) return;
    const tmn::Crc64Tables& tb = tmn::crc64_tables();
    py::list table(256);
    for (int i = 0; i < 256; ++i) {
        PyObject* v = PyLong_FromUnsignedLongLong(tb.t[0][i]);
        if (!v) throw py::error_already_set();
        PyList_SET_ITEM(table.ptr(), i, v);
    }
    mod.attr("_RINGSUM_TABLE") = table;
}

// One item of a generic iterable as a byte, with the host's conversions:
// ints as they are, floats truncated, other numbers through __index__/__int__.
unsigned char item_byte(PyObject* item) {
    py::object as_int;
    if (PyLong_Check(item)) {
        as_int = py::reinterpret_borrow<py::object>(item);
    } else if (PyFloat_Check(item) || (Py_TYPE(item)->tp_as_number &&
                                       (Py_TYPE(item)->tp_as_number->nb_index ||
                                        Py_TYPE(item)->tp_as_number->nb_int))) {
        PyObject* v = PyNumber_Long(item);
        if (!v) throw py::error_already_set();
        as_int = py::reinterpret_steal<py::object>(v);
    } else {
        tmn::raise(PyExc_TypeError, "an integer is required");
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && v < 0))
        tmn::raise(PyExc_OverflowError, "can't convert negative value to unsigned char");
    if (overflow > 0 || v > 255)
        tmn::raise(PyExc_OverflowError, "value too large to convert to unsigned char");
    return static_cast<unsigned char>(v);
}

// Takes a contiguous buffer of plain bytes into `view` (the caller releases
// it); false, with no buffer held, for anything to be read item by item.
// A memoryview's format is read from a buffer taken from it, never from the
// view itself: a released view's format may point into its exporter's freed
// memory, and taking the buffer refuses it with the host's own error.
bool take_byte_buffer(PyObject* obj, Py_buffer* view) {
    if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
        if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        return true;
    }
    if (!PyMemoryView_Check(obj)) return false;
    if (PyObject_GetBuffer(obj, view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_BufferError)) throw py::error_already_set();
        PyErr_Clear();  // a strided view: read it item by item
        return false;
    }
    if (view->itemsize == 1 && view->format && std::string(view->format) == "B") return true;
    PyBuffer_Release(view);
    return false;
}

py::int_ ringsum(py::object data) {
    build_table();
    uint64_t crc;
    Py_buffer view;
    if (take_byte_buffer(data.ptr(), &view)) {
        const size_t n = static_cast<size_t>(view.len);
        const void* p = view.buf;
        if (n >= (1u << 16)) {
            tmn::unlocked nogil;
            crc = tmn::crc64_ringsum(p, n);
        } else {
            crc = tmn::crc64_ringsum(p, n);
        }
        PyBuffer_Release(&view);
    } else {
        py::iterator it = py::iter(data);
        uint64_t c = ~0ULL;
        for (py::handle item : it) {
            const unsigned char b = item_byte(item.ptr());
            c = tmn::crc64_update(c, &b, 1);
        }
        crc = c ^ ~0ULL;
    }
    return py::reinterpret_steal<py::int_>(PyLong_FromUnsignedLongLong(crc));
}

}  // namespace

PYBIND11_MODULE(_ringsum, m) {
    m.doc() = "Table-driven 64-bit checksum of reduction checkpoint payloads.";
    g_module = m.ptr();
    m.attr("_RINGSUM_POLY") = py::reinterpret_steal<py::object>(
        PyLong_FromUnsignedLongLong(tmn::kRingsumPoly));
    m.attr("_RINGSUM_TABLE") = py::none();
    m.def("_build_ringsum_table", [] { build_table(); },
          "Build the 256-entry update table once (no-op when it exists).");
    m.def("_ringsum", &ringsum, py::arg("data"),
          "Checksum of a byte sequence: an unsigned 64-bit integer.");
}
