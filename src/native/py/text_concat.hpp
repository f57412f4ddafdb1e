// Messages and log lines built from Python objects: the text forms of
// pieces joined as Python strings, and printf-style logging through a
// logging.Logger. Modules that word many messages share these.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace tmn {

namespace py = pybind11;

// "".join of the text forms of the pieces, for messages made of texts,
// integers and the text forms of objects (kept as Python strings, so any
// text a key or value shows survives).
struct TextPiece {
    py::object text;
    TextPiece(const char* s) : text(py::str(s)) {}
    TextPiece(const std::string& s) : text(py::str(s)) {}
    TextPiece(py::handle h) : text(py::reinterpret_steal<py::object>(PyObject_Str(h.ptr()))) {
        if (!text) throw py::error_already_set();
    }
    TextPiece(long long v) : text(py::str(std::to_string(v))) {}
};
inline py::str concat_text(std::initializer_list<TextPiece> pieces) {
    py::list parts;
    for (const TextPiece& p : pieces) parts.append(p.text);
    PyObject* r = PyUnicode_Join(py::str("").ptr(), parts.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// logger.<level>(fmt, *args): printf-style arguments, formatted by logging.
inline void log_with(py::handle logger, const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    py::list call_args;
    call_args.append(py::str(fmt));
    for (py::handle a : args) call_args.append(a);
    PyObject* r = PyObject_CallObject(py::getattr(logger, level).ptr(), py::tuple(call_args).ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

}  // namespace tmn
