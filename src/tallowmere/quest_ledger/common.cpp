// Module references, JSON decoding, fast record construction and write units.
#include "common.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include "py/ascii_ctype.hpp"

namespace tmn::ledger {

Refs& refs() {
    static Refs r;
    return r;
}

// What JSONEncoder().encode does, without its two Python frames: the C
// encoder built with the default options and a markers dict of its own (one
// per call: an encoder that failed part-way may leave entries behind).
py::object dumps(py::handle v) {
    const Refs& r = refs();
    if (!r.json_c_make_encoder) return steal(PyObject_CallOneArg(r.json_encode, v.ptr()));
    if (PyUnicode_Check(v.ptr())) return steal(PyObject_CallOneArg(r.json_encode_string, v.ptr()));
    static PyObject* key_sep = PyUnicode_InternFromString(": ");
    static PyObject* item_sep = PyUnicode_InternFromString(", ");
    static PyObject* empty = PyUnicode_InternFromString("");
    py::object markers = steal(PyDict_New());
    py::object encoder = steal(PyObject_CallFunctionObjArgs(r.json_c_make_encoder, markers.ptr(), r.json_default,
                                                           r.json_encode_string, Py_None, key_sep, item_sep,
                                                           Py_False, Py_False, Py_True, nullptr));
    py::object chunks = steal(PyObject_CallFunction(encoder.ptr(), "On", v.ptr(), static_cast<Py_ssize_t>(0)));
    return steal(PyUnicode_Join(empty, chunks.ptr()));
}

py::object loads(py::handle text) {
    PyObject* s = text.ptr();
    if (PyUnicode_Check(s) && refs().json_scan) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        if (n > 0) {
            Py_UCS4 first = PyUnicode_READ_CHAR(s, 0);
            if (first != ' ' && first != '\t' && first != '\n' && first != '\r') {
                PyObject* r = PyObject_CallFunction(refs().json_scan, "On", s, static_cast<Py_ssize_t>(0));
                if (r) {
                    py::object pair = py::reinterpret_steal<py::object>(r);
                    if (PyTuple_Check(r) && PyTuple_GET_SIZE(r) == 2) {
                        Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(r, 1));
                        if (end == -1 && PyErr_Occurred()) throw py::error_already_set();
                        if (end == n) return borrow(PyTuple_GET_ITEM(r, 0));
                    }
                } else {
                    // Malformed text: json.loads below raises its own error.
                    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                    PyErr_Clear();
                }
            }
        }
    }
    return steal(PyObject_CallOneArg(refs().json_loads, s));
}

py::object fast_record(py::handle cls, py::handle names, const std::vector<py::object>& values) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::object obj = steal(PyBaseObject_Type.tp_new(type, refs().empty_tuple, nullptr));
    py::dict d;
    Py_ssize_t n = PyTuple_GET_SIZE(names.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyDict_SetItem(d.ptr(), PyTuple_GET_ITEM(names.ptr(), i), values[static_cast<size_t>(i)].ptr()) < 0)
            throw py::error_already_set();
    }
    if (PyObject_GenericSetDict(obj.ptr(), d.ptr(), nullptr) < 0) throw py::error_already_set();
    return obj;
}

namespace {

std::atomic<unsigned long> savepoint_counter{0};

// None, and the exact int, float and str: bound as given under every rule.
inline bool plain_scalar(PyObject* p) {
    return p == Py_None || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p);
}

// A number that is neither int nor float but has the buffer protocol.
inline bool numpy_like(PyObject* p) {
    return !PyLong_Check(p) && !PyFloat_Check(p) && !PyUnicode_Check(p) && !PyBytes_Check(p) &&
           PyObject_CheckBuffer(p) && PyNumber_Check(p);
}

inline bool is_nan_float(PyObject* p) { return PyFloat_Check(p) && std::isnan(PyFloat_AS_DOUBLE(p)); }

inline bool is_binary(PyObject* p) { return PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p); }

// Whether a text holds a NUL character. PostgreSQL has no text that holds
// one: its driver refused every such value while SQLite stored it (a reason,
// a pool or submission id, a function name) or compared with it, so the same
// call recorded a row on one backend and failed on the other, and a SQLite
// ledger holding one could not be moved to PostgreSQL.
bool holds_nul(PyObject* p) {
    if (!PyUnicode_Check(p)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    const int kind = PyUnicode_KIND(p);
    const void* data = PyUnicode_DATA(p);
    if (kind == PyUnicode_1BYTE_KIND) return std::memchr(data, 0, static_cast<size_t>(n)) != nullptr;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kind, data, i) == 0) return true;
    return false;
}

// Whether `rules` may change `p`. Looks at type slots only: no Python code
// runs, so the items of a list stay where they are while it is scanned.
inline bool may_change(PyObject* p, unsigned rules) {
    if ((rules & kNanAsNull) && is_nan_float(p)) return true;
    if ((rules & kNumpyScalars) && holds_nul(p)) return true;
    if (plain_scalar(p)) return false;
    return (rules & kPlainSubclasses) || ((rules & kNumpyScalars) && (numpy_like(p) || is_binary(p)));
}

// Whether `p` exports a 0-dimensional buffer: one number, not an array of them.
bool zero_dimensional(PyObject* p) {
    Py_buffer view;
    if (PyObject_GetBuffer(p, &view, PyBUF_ND) < 0) {
        PyErr_Clear();
        return false;
    }
    const bool scalar = view.ndim == 0;
    PyBuffer_Release(&view);
    return scalar;
}

py::object as_plain_number(PyObject* p) {
    PyObject* r = PyIndex_Check(p) ? PyNumber_Index(p) : PyNumber_Float(p);
    // An array type has an index slot whatever its dtype: a 0-d float or bool
    // array refuses the index and is still one number, bound as its float
    // (as given, the SQLite driver stored its raw bytes).
    if (!r && PyIndex_Check(p) && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (zero_dimensional(p)) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            r = PyNumber_Float(p);
        } else {
            PyErr_Restore(type, value, tb);
        }
    }
    if (r) return steal(r);
    // A conversion the object refuses: a single value goes to the driver as
    // it came; an array of one or more dimensions is no number, and the
    // SQLite driver would store its raw bytes as a blob no filter finds.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw py::error_already_set();
    PyErr_Clear();
    if (!zero_dimensional(p))
        tmn::raise(PyExc_TypeError, "ledger values must be text or numbers, not " + tmn::type_name(p));
    return borrow(p);
}

// Kept in a plain pointer under the interpreter lock, not a guarded static:
// the first use imports decimal, which hands the lock to other threads (its
// file is read), and one that then reached a guarded static's initialisation
// waited for it holding the interpreter lock (both threads stuck for good).
PyObject* decimal_type() {
    static PyObject* decimal = nullptr;
    if (!decimal) {
        py::object made = py::module_::import("decimal").attr("Decimal");
        if (!decimal) decimal = made.release().ptr();
    }
    return decimal;
}

py::object bindable_items(PyObject* seq, unsigned rules, bool nested);

// A new tuple of the items of tuple `t` (PyTuple_GetSlice hands back `t` itself).
py::object tuple_copy(PyObject* t) {
    const Py_ssize_t n = PyTuple_GET_SIZE(t);
    py::object out = steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyTuple_GET_ITEM(t, i);
        Py_INCREF(x);
        PyTuple_SET_ITEM(out.ptr(), i, x);
    }
    return out;
}

py::object bindable_value(PyObject* p, unsigned rules) {
    if ((rules & kNanAsNull) && is_nan_float(p)) return py::none();
    if ((rules & kNumpyScalars) && holds_nul(p)) value_error("ledger texts must not hold NUL characters");
    if (plain_scalar(p)) return borrow(p);
    // No ledger column is binary. psycopg2 sends bytes as bytea, which a text
    // column takes as the text of its hex escape ('\x7b...'), and the SQLite
    // driver stored them as a blob that no text comparison finds again (a
    // submission id no status update matched); both backends refuse them.
    if ((rules & (kPlainSubclasses | kNumpyScalars)) && is_binary(p))
        tmn::raise(PyExc_TypeError, std::string("ledger values must be text or numbers, not ") + Py_TYPE(p)->tp_name);
    if (rules & kPlainSubclasses) {
        if (PyFloat_Check(p)) return steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(p)));
        // A bool or int subclass as the plain int of its own value, as the
        // SQLite driver binds it: psycopg2 sends a bool as a boolean, which no
        // integer column takes or compares with, and an int subclass as the
        // text of int(), the subclass's own __int__. The int type's own slot
        // copies the value and runs none of the subclass's code.
        if (PyLong_Check(p)) return steal(PyLong_Type.tp_as_number->nb_int(p));
        if (PyList_Check(p) || PyTuple_Check(p)) {
            // A list that holds itself would recurse until the stack ran out.
            if (Py_EnterRecursiveCall(" while binding statement parameters")) throw py::error_already_set();
            py::object out;
            try {
                out = bindable_items(p, rules, true);
            } catch (...) {
                Py_LeaveRecursiveCall();
                throw;
            }
            Py_LeaveRecursiveCall();
            return out ? out : borrow(p);
        }
        PyObject* decimal = decimal_type();
        if (Py_TYPE(p) != reinterpret_cast<PyTypeObject*>(decimal)) {
            int sub = PyObject_IsInstance(p, decimal);
            if (sub < 0) throw py::error_already_set();
            if (sub) return steal(PyObject_CallOneArg(decimal, p));
        }
    }
    if ((rules & kNumpyScalars) && numpy_like(p)) return as_plain_number(p);
    return borrow(p);
}

// The items of a list or tuple under `rules`, or null when they stay as they
// are. Top-level parameters come back as a tuple; a nested list or tuple as a
// plain one of its kind, and always when it is of a subclass.
py::object bindable_items(PyObject* seq, unsigned rules, bool nested) {
    const bool list = PyList_Check(seq);
    bool changed = nested && !PyList_CheckExact(seq) && !PyTuple_CheckExact(seq);
    Py_ssize_t n = list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    Py_ssize_t first = 0;
    while (first < n && !may_change(items[first], rules)) ++first;
    if (first == n && !changed) return py::object();
    // Conversions run Python code, which may change a list: work on a copy.
    py::object held = list ? steal(PyList_AsTuple(seq)) : borrow(seq);
    n = PyTuple_GET_SIZE(held.ptr());
    py::object out;  // made at the first value that changes
    for (Py_ssize_t i = first; i < n; ++i) {
        PyObject* x = PyTuple_GET_ITEM(held.ptr(), i);
        py::object y = bindable_value(x, rules);
        if (!out && y.ptr() != x) out = tuple_copy(held.ptr());
        if (out) {
            PyObject* slot = PyTuple_GET_ITEM(out.ptr(), i);
            PyTuple_SET_ITEM(out.ptr(), i, y.release().ptr());
            Py_DECREF(slot);
        }
    }
    if (!out) {
        if (!changed) return py::object();
        out = tuple_copy(held.ptr());  // a plain tuple of the same items
    }
    if (nested && list) return steal(PySequence_List(out.ptr()));
    return out;
}

}  // namespace

py::object real_value(py::object v) {
    PyObject* p = v.ptr();
    if (p == Py_None || PyFloat_CheckExact(p) || PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p))
        return v;
    if (PyLong_Check(p)) return steal(PyNumber_Float(p));
    if (PyFloat_Check(p) || !PyNumber_Check(p)) return v;
    // Another number (Decimal, Fraction, a numpy scalar): its float, or as
    // given when it has none, for the driver to refuse.
    if (PyObject* f = PyNumber_Float(p)) return steal(f);
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw py::error_already_set();
    PyErr_Clear();
    return v;
}

py::object metric_value(py::object v, const char* name) {
    if (!numeric_or_none(v)) value_error(std::string(name) + " must be a number, got " + tmn::repr(v));
    if (is_str(v)) return steal(PyFloat_FromString(v.ptr()));
    return real_value(v);
}

void check_not_array(py::handle v, const char* name) {
    PyObject* p = v.ptr();
    if (PyList_Check(p) || PyTuple_Check(p) || PyDict_Check(p))
        value_error(std::string(name) + " must be text, got " + tmn::repr(v));
}

namespace {

// A float, or one numpy number that is not an integer (np.float32, a 0-d array).
bool one_real(PyObject* p) { return PyFloat_Check(p) || (PyObject_CheckBuffer(p) && zero_dimensional(p)); }

bool fits_64_bits(PyObject* n) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(n, &overflow);
    return overflow == 0;
}

}  // namespace

namespace {

// The value of `v` when it is one real number of no integer type.
bool plain_real(py::handle v, double& d) {
    if ((PyIndex_Check(v.ptr()) && !PyObject_CheckBuffer(v.ptr())) || !one_real(v.ptr())) return false;
    d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return true;
}

}  // namespace

namespace {

// A number of no integer and no plain real type (a Decimal, a Fraction) that
// is not a finite whole number. PostgreSQL compares such a value as the
// numeric it is and rounds it into an INTEGER column (Decimal("2.5") became
// era 3, and an era transition to it kept no era), where SQLite's driver
// refuses to bind it. Anything else, text and None included, is not one.
bool other_number_not_whole(PyObject* p) {
    if (PyIndex_Check(p) || one_real(p) || PyUnicode_Check(p) || PyBytes_Check(p) || !PyNumber_Check(p)) return false;
    PyObject* n = PyNumber_Long(p);
    if (!n) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object whole = steal(n);
    return !compare(whole, py::handle(p), Py_EQ);
}

}  // namespace

bool has_fraction(py::handle v) {
    double d;
    return plain_real(v, d) && std::isfinite(d) && d != std::floor(d);
}

void check_whole(py::handle v, const char* name) {
    double d;
    if (!other_number_not_whole(v.ptr())) check_integer_value(v, name);
    if ((plain_real(v, d) && (!std::isfinite(d) || d != std::floor(d))) || other_number_not_whole(v.ptr()))
        value_error(std::string(name) + " must be an integer, got " + tmn::str(v));
}

void check_era_id(py::handle era_id) {
    if (!compare(era_id, py::int_(0), Py_GT)) value_error("era_id must be > 0");
    PyObject* p = era_id.ptr();
    if (PyIndex_Check(p)) {
        if (PyObject* n = PyNumber_Index(p)) {
            const bool fits = fits_64_bits(n);
            Py_DECREF(n);
            if (!fits) value_error("era_id must be below 2**63, got " + tmn::str(era_id));
            return;
        }
        // An array type has an index slot whatever its dtype (a 0-d float array refuses it).
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    if (other_number_not_whole(p)) value_error("era_id must be an integer, got " + tmn::str(era_id));
    if (!one_real(p)) return;
    const double d = PyFloat_AsDouble(p);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!(d < 9223372036854775808.0) || d != std::floor(d))
        value_error("era_id must be an integer, got " + tmn::str(era_id));
}

namespace {

// Whether a text spells one integer as both databases read one into an
// INTEGER column: an optional sign and ASCII digits, with blanks around them
// (SQLite's type affinity and PostgreSQL's integer input both skip those).
bool spells_integer(PyObject* p) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(p), i = 0;
    const int kind = PyUnicode_KIND(p);
    const void* data = PyUnicode_DATA(p);
    auto blank = [](Py_UCS4 c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < n && blank(PyUnicode_READ(kind, data, i))) ++i;
    while (n > i && blank(PyUnicode_READ(kind, data, n - 1))) --n;
    if (i < n && (PyUnicode_READ(kind, data, i) == '+' || PyUnicode_READ(kind, data, i) == '-')) ++i;
    if (i == n) return false;
    for (; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A number of no int and no real type (a Decimal, a Fraction, a complex).
bool other_number(PyObject* p) {
    return !PyIndex_Check(p) && !one_real(p) && !PyUnicode_Check(p) && !is_binary(p) && PyNumber_Check(p);
}

// The int a text spells, or a ValueError "<name> must be an integer, got <repr>".
py::object int_of_text(py::handle v, const char* name) {
    if (!spells_integer(v.ptr())) value_error(std::string(name) + " must be an integer, got " + tmn::repr(v));
    return steal(PyLong_FromUnicodeObject(v.ptr(), 10));
}

}  // namespace

py::object integer_filter(py::object v, const char* name, const char* expected) {
    PyObject* p = v.ptr();
    // Bytes go on to the binding, which refuses them in its own words.
    if (p == Py_None || PyLong_Check(p) || PyFloat_Check(p) || PyIndex_Check(p) || one_real(p) || is_binary(p))
        return v;
    if (PyUnicode_Check(p)) return int_of_text(v, name);
    if (other_number(p)) {
        // A whole one is the int it stands for; any other matches no
        // INTEGER value, as PostgreSQL compared it, and neither does a NaN
        // (bound as NULL) where its float would round to a whole number.
        if (!other_number_not_whole(p)) return steal(PyNumber_Long(p));
        PyObject* f = PyNumber_Float(p);
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
                !PyErr_ExceptionMatches(PyExc_OverflowError))
                throw py::error_already_set();
            PyErr_Clear();
        } else {
            py::object fl = steal(f);
            const double d = PyFloat_AS_DOUBLE(fl.ptr());
            if (std::isfinite(d) && d != std::floor(d)) return fl;
        }
        return py::float_(std::numeric_limits<double>::quiet_NaN());
    }
    tmn::raise(PyExc_TypeError, std::string(name) + " must be " + expected + ", not " + tmn::type_name(v));
}

void check_integer_value(py::handle v, const char* name, bool in_range) {
    PyObject* p = v.ptr();
    if (PyUnicode_Check(p)) {
        py::object n = int_of_text(v, name);
        if (in_range && !fits_64_bits(n.ptr()))
            value_error(std::string(name) + " must be below 2**63, got " + tmn::repr(v));
        return;
    }
    if (PyIndex_Check(p) && !one_real(p)) {
        if (!in_range) return;
        PyObject* n = PyNumber_Index(p);
        if (!n) {
            // An array type has an index slot whatever its dtype; the binding refuses it.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        const bool fits = fits_64_bits(n);
        Py_DECREF(n);
        if (!fits) value_error(std::string(name) + " must be below 2**63, got " + tmn::str(v));
        return;
    }
    if (other_number(p)) tmn::raise(PyExc_TypeError, std::string(name) + " must be an integer, not " + tmn::type_name(v));
}

void check_text_filter(py::handle v, const char* name) {
    PyObject* p = v.ptr();
    if (p == Py_None || PyUnicode_Check(p) || is_binary(p)) return;
    tmn::raise(PyExc_TypeError, std::string(name) + " must be text or None, not " + tmn::type_name(v));
}

void check_metaparameter_filter_value(py::handle v) {
    PyObject* p = v.ptr();
    if (PyLong_Check(p) || PyFloat_Check(p) || PyIndex_Check(p) || one_real(p)) return;
    // Anything else that is no number must be a JSON value the recording
    // could have stored (or bytes, refused by the binding in its own words):
    // a set, a date or any other object failed on PostgreSQL's JSON encoder
    // and in SQLite's binding with errors of their own, and a date was even
    // bound there, as its ISO text, by the driver's default adapter.
    if (!PyNumber_Check(p) && (p == Py_None || PyUnicode_Check(p) || PyList_Check(p) || PyTuple_Check(p) ||
                               PyDict_Check(p) || is_binary(p)))
        return;
    tmn::raise(PyExc_TypeError, "metaparameters values must be text, numbers, lists or mappings, not " +
                                    tmn::type_name(v));
}

// Whether a text in the JSON value (a key, a value, an item at any depth)
// holds a NUL or a surrogate code point.
bool holds_text_jsonb_refuses(py::handle v) {
    PyObject* p = v.ptr();
    if (PyUnicode_Check(p)) {
        const int kind = PyUnicode_KIND(p);
        const void* data = PyUnicode_DATA(p);
        for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(p); i < n; ++i) {
            Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            if (ch == 0 || (ch >= 0xD800 && ch <= 0xDFFF)) return true;
        }
        return false;
    }
    if (PyDict_Check(p)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(p, &pos, &key, &value)) {
            // Owned while walked: a list subclass's own __iter__, run below,
            // may take its entry out of this very dict.
            py::object k = borrow(key), val = borrow(value);
            if (holds_text_jsonb_refuses(k) || holds_text_jsonb_refuses(val)) return true;
        }
        return false;
    }
    if (PyList_Check(p) || PyTuple_Check(p)) {
        py::object items = steal(PySequence_Tuple(p));
        for (py::handle x : items)
            if (holds_text_jsonb_refuses(x)) return true;
    }
    return false;
}

py::object filter_json_text(py::handle value) {
    if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) return py::none();
    // A text holding a lone surrogate stays as it is: the driver refuses it
    // (UnicodeEncodeError), as SQLite's does and as both refuse any other
    // filter text holding one. Its JSON escape went to the server instead,
    // which failed the query with an error of its own.
    if (PyUnicode_Check(value.ptr())) {
        PyObject* p = value.ptr();
        const int kind = PyUnicode_KIND(p);
        const void* data = PyUnicode_DATA(p);
        for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(p); i < n; ++i) {
            const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            if (ch >= 0xD800 && ch <= 0xDFFF) return borrow(value);
        }
    }
    py::object text = dumps_compact(value);
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || PyDict_Check(value.ptr())) {
        // jsonb refuses the escape of a NUL or of a lone surrogate: the query
        // failed on PostgreSQL, where SQLite found no row (no recorded
        // metaparameter holds one).
        if ((contains(text, py::str("\\u0000")) || contains(text, py::str("\\ud"))) &&
            holds_text_jsonb_refuses(value))
            return py::none();
        if (contains(text, py::str("NaN")) || contains(text, py::str("Infinity"))) {
            try {
                py::module_::import("json").attr("dumps")(value, "allow_nan"_a = false);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                return py::none();
            }
        }
    }
    return text;
}

namespace {

// Whether this SQLite reads an escaped double quote inside a quoted key of a
// JSON path ($."a\"b"); releases before 3.45 end the key at it. Asked once.
bool sqlite_reads_escaped_quote_in_key() {
    static int known = -1;
    if (known < 0) {
        py::object conn = py::module_::import("sqlite3").attr("connect")(":memory:");
        py::object row = conn.attr("execute")(R"(SELECT json_extract('{"a\"b": 1}', '$."a\"b"'))").attr("fetchone")();
        conn.attr("close")();
        py::object v = row[py::int_(0)];
        known = (!v.is_none() && compare(v, py::int_(1), Py_EQ)) ? 1 : 0;
    }
    return known == 1;
}

// The SQLite path of a "$." member path: each dot-separated key as the
// recorded JSON text spells it (the ledger writes keys with non-ASCII
// characters, quotes, backslashes and control characters escaped), in
// double quotes. SQLite before 3.45 compares a key with the stored text as it
// is written, later releases with its unescaped value, and both read "[" in
// a key without quotes as an array index: a key such as "fenêtre" matched no
// recorded member, "a[0]" matched the first item of member a, and an empty
// key ("$.") failed with "JSON path error"; PostgreSQL found the member the
// key names. A key that needs none of this keeps its plain form. A key holding
// a double quote is written without quotes where SQLite ends a quoted key at
// its escape; there, one holding "[" too has no form: None, which matches
// nothing.
py::object sqlite_json_path(py::handle path) {
    py::object rest = steal(PySequence_GetSlice(path.ptr(), 2, PY_SSIZE_T_MAX));
    std::string out = "$";
    for (py::handle piece : rest.attr("split")(".")) {
        if (PyUnicode_GET_LENGTH(piece.ptr()) == 0) continue;
        const std::string raw = tmn::str(piece);
        std::string quoted = tmn::str(steal(PyObject_CallOneArg(refs().json_encode_string, piece.ptr())));
        const std::string key = quoted.substr(1, quoted.size() - 2);
        if (key == raw && key.find('[') == std::string::npos) {
            out += "." + key;
        } else if (raw.find('"') == std::string::npos || sqlite_reads_escaped_quote_in_key()) {
            out += "." + quoted;
        } else if (key.find('[') == std::string::npos) {
            out += "." + key;
        } else {
            return py::none();
        }
    }
    return py::str(out);
}

bool is_member_path(PyObject* p) {
    return PyUnicode_Check(p) && PyUnicode_GET_LENGTH(p) >= 2 && PyUnicode_READ_CHAR(p, 0) == '$' &&
           PyUnicode_READ_CHAR(p, 1) == '.';
}

}  // namespace

namespace {

// A JSON text decoded with every number as a Decimal, so that numbers compare
// by their exact value as jsonb's numerics do (1 equals 1.0, 2**64 is not the
// float nearest it).
py::object decimal_loads(py::handle text) {
    PyObject* decimal = decimal_type();
    py::dict kw;
    kw["parse_float"] = py::handle(decimal);
    kw["parse_int"] = py::handle(decimal);
    return steal(PyObject_Call(refs().json_loads, py::make_tuple(text).ptr(), kw.ptr()));
}

// jsonb's equality of two decoded values: an object by its set of keys and
// their values (in any order), an array item by item, a boolean only with the
// same boolean (never with 1 or 0), a number by its value.
bool jsonb_equal(PyObject* a, PyObject* b) {
    if (a == Py_None || b == Py_None || PyBool_Check(a) || PyBool_Check(b)) return a == b;
    if (PyUnicode_Check(a) || PyUnicode_Check(b))
        return PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0;
    if (PyDict_Check(a) || PyDict_Check(b)) {
        if (!PyDict_Check(a) || !PyDict_Check(b) || PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(a, &pos, &key, &value)) {
            PyObject* other = PyDict_GetItemWithError(b, key);
            if (!other) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            if (!jsonb_equal(value, other)) return false;
        }
        return true;
    }
    if (PyList_Check(a) || PyList_Check(b)) {
        if (!PyList_Check(a) || !PyList_Check(b) || PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a); ++i)
            if (!jsonb_equal(PyList_GET_ITEM(a, i), PyList_GET_ITEM(b, i))) return false;
        return true;
    }
    int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// The array position a path key names for PostgreSQL's #> (C's strtol of the
// key, whole and within int; a negative one counts from the end), or -1.
Py_ssize_t pg_array_position(const std::string& key, Py_ssize_t size) {
    size_t i = 0;
    while (i < key.size() && tmn::ascii::is_space(key[i])) ++i;
    bool negative = false;
    if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
    if (i >= key.size()) return -1;
    long long n = 0;
    for (; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return -1;
        n = n * 10 + (key[i] - '0');
        if (n > 2147483648LL) return -1;
    }
    if (negative) n = -n;
    if (n > 2147483647LL || n == -2147483648LL) return -1;
    if (n < 0) n += size;
    return (n < 0 || n >= size) ? -1 : static_cast<Py_ssize_t>(n);
}

// The member of a decoded JSON value at a "$." path as PostgreSQL's #>
// reaches it: the dot-separated keys as they stand, empty ones dropped, a key
// on an array read as its position; a null object when there is none.
py::object member_at(py::object member, py::handle path) {
    py::object rest = steal(PySequence_GetSlice(path.ptr(), 2, PY_SSIZE_T_MAX));
    for (py::handle piece : rest.attr("split")(".")) {
        if (PyUnicode_GET_LENGTH(piece.ptr()) == 0) continue;
        PyObject* next = nullptr;
        if (PyDict_Check(member.ptr())) {
            next = PyDict_GetItemWithError(member.ptr(), piece.ptr());
            if (!next && PyErr_Occurred()) throw py::error_already_set();
        } else if (PyList_Check(member.ptr())) {
            Py_ssize_t at = pg_array_position(tmn::str(piece), PyList_GET_SIZE(member.ptr()));
            if (at >= 0) next = PyList_GET_ITEM(member.ptr(), at);
        }
        if (!next) return py::object();
        member = borrow(next);
    }
    return member;
}

// Whether a key of the "$." path could name an array position for #>.
bool path_names_a_position(py::handle path) {
    py::object rest = steal(PySequence_GetSlice(path.ptr(), 2, PY_SSIZE_T_MAX));
    for (py::handle piece : rest.attr("split")("."))
        if (PyUnicode_GET_LENGTH(piece.ptr()) > 0 && pg_array_position(tmn::str(piece), Py_ssize_t(1) << 40) >= 0)
            return true;
    return false;
}

// tallowmere_json_member_equals(document, path, value): whether the member of
// the JSON text `document` at the "$." path equals the JSON text `value` as
// PostgreSQL's (document::jsonb #> path) = value::jsonb decides: the path's
// dot-separated keys as they stand, empty ones dropped, a key on an array
// read as its position. NULL when any argument is NULL.
py::object json_member_equals(py::object document, py::object path, py::object value) {
    if (!PyUnicode_Check(document.ptr()) || !PyUnicode_Check(path.ptr()) || !PyUnicode_Check(value.ptr()))
        return py::none();
    py::object member = member_at(decimal_loads(document), path);
    if (!member) return py::bool_(false);
    return py::bool_(jsonb_equal(member.ptr(), decimal_loads(value).ptr()));
}

// tallowmere_json_member_value(document, path): the member of the JSON text
// `document` at the "$." path, reached as json_member_equals reaches it (a
// key on an array read as its position), as the SQL value json_extract gives
// of it: text, an integer (a real past 64 bits), a real, 1 or 0 for a
// boolean, NULL for null or no member, an array or object as its JSON text.
py::object json_member_value(py::object document, py::object path) {
    if (!PyUnicode_Check(document.ptr()) || !PyUnicode_Check(path.ptr())) return py::none();
    py::object member = member_at(loads(document), path);
    if (!member || member.is_none()) return py::none();
    PyObject* m = member.ptr();
    if (PyBool_Check(m)) return py::int_(m == Py_True ? 1 : 0);
    if (PyLong_Check(m)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(m, &overflow);
        if (overflow == 0) return member;
        // As json_extract reads an integer past 64 bits: a real, infinite
        // past the float range (float() refused such an integer, and the
        // OverflowError failed the whole query as "string or blob too big").
        PyObject* real = PyNumber_Float(m);
        if (real) return steal(real);
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return py::float_(overflow > 0 ? std::numeric_limits<double>::infinity()
                                       : -std::numeric_limits<double>::infinity());
    }
    if (PyDict_Check(m) || PyList_Check(m)) return dumps_compact(member);
    return member;
}

}  // namespace

py::object json_member_equals_function() {
    static PyObject* fn = py::cpp_function(&json_member_equals).release().ptr();
    return borrow(fn);
}

py::object json_member_value_function() {
    static PyObject* fn = py::cpp_function(&json_member_value).release().ptr();
    return borrow(fn);
}

py::object json_filter_values(std::string& sql, py::handle params) {
    PyObject* p = params.ptr();
    if (!PyTuple_Check(p) && !PyList_Check(p)) return py::object();
    py::object held = PyList_Check(p) ? steal(PyList_AsTuple(p)) : borrow(p);
    const Py_ssize_t n = PyTuple_GET_SIZE(held.ptr());
    py::object out;
    auto put = [&](Py_ssize_t i, py::object v) {
        if (!out) out = tuple_copy(held.ptr());
        PyObject* slot = PyTuple_GET_ITEM(out.ptr(), i);
        PyTuple_SET_ITEM(out.ptr(), i, v.release().ptr());
        Py_DECREF(slot);
    };
    // The placeholders of json_extract(<column>, ?) and of the "= ?" after it,
    // by their place among the statement's placeholders: only those are a
    // member path and its compared value (a universe id may begin with "$.").
    auto skip_blanks = [&](size_t i) {
        while (i < sql.size() && tmn::ascii::is_space(sql[i])) ++i;
        return i;
    };
    // Comparisons with a list, tuple or mapping, as (start, end, column): the
    // driver refuses them, and json_extract gives back an array or object
    // member as its stored text, which differs from an equal value written
    // with other key order or number forms ([1.0, 2] against [1, 2]);
    // PostgreSQL compares them as JSON values. A scalar, a boolean included,
    // is compared with json_extract's SQL value (true as 1).
    struct Span {
        size_t start, end;
        std::string column;
    };
    std::vector<Span> as_values, positional;
    const std::string call = "json_extract(";
    for (size_t at = sql.find(call); at != std::string::npos; at = sql.find(call, at + 1)) {
        size_t comma = sql.find(',', at + call.size());
        if (comma == std::string::npos) break;
        size_t q = skip_blanks(comma + 1);
        if (q >= sql.size() || sql[q] != '?') continue;
        size_t close = skip_blanks(q + 1);
        if (close >= sql.size() || sql[close] != ')') continue;
        const Py_ssize_t path_index = static_cast<Py_ssize_t>(std::count(sql.begin(), sql.begin() + q, '?'));
        if (path_index >= n) break;
        PyObject* path = PyTuple_GET_ITEM(held.ptr(), path_index);
        if (!is_member_path(path)) continue;
        // A key holding a lone surrogate stays as it is: the driver refuses
        // it, as it refuses any text holding one.
        if (!PyUnicode_AsUTF8AndSize(path, nullptr)) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        size_t eq = skip_blanks(close + 1);
        size_t vq = eq < sql.size() && sql[eq] == '=' ? skip_blanks(eq + 1) : sql.size();
        PyObject* v = (vq < sql.size() && sql[vq] == '?' && path_index + 1 < n)
                          ? PyTuple_GET_ITEM(held.ptr(), path_index + 1)
                          : nullptr;
        if (v && (PyList_Check(v) || PyTuple_Check(v) || PyDict_Check(v))) {
            as_values.push_back({at, vq + 1, sql.substr(at + call.size(), comma - at - call.size())});
            put(path_index + 1, filter_json_text(v));
            continue;
        }
        // A key that reads as a number names an item of an array member on
        // PostgreSQL (#> reads it as a position) and only an object's key in
        // json_extract's path: {"z.0": 1} found {"z": [1, 2]} there and not
        // here. Such a path is read as #> reads it, the value still compared
        // as json_extract's.
        if (path_names_a_position(path)) {
            positional.push_back({at, close + 1, sql.substr(at + call.size(), comma - at - call.size())});
            continue;
        }
        py::object sqlite_path = sqlite_json_path(path);
        if (sqlite_path.is_none() || PyUnicode_Compare(sqlite_path.ptr(), path) != 0) put(path_index, sqlite_path);
    }
    // The same placeholders, in the same places; from the end, so the earlier
    // spans stay where they were found.
    std::vector<std::pair<Span, bool>> spans;
    for (const Span& s : as_values) spans.push_back({s, true});
    for (const Span& s : positional) spans.push_back({s, false});
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first.start > b.first.start; });
    for (const auto& [span, equals] : spans)
        sql.replace(span.start, span.end - span.start,
                    (equals ? "tallowmere_json_member_equals(" + span.column + ", ?, ?)"
                            : "tallowmere_json_member_value(" + span.column + ", ?)"));
    if (!spans.empty() && !out) out = tuple_copy(held.ptr());
    return out;
}

void check_text_value(py::handle v, const char* name) {
    check_not_array(v, name);
    if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()))
        value_error(std::string(name) + " must be text, got " + tmn::repr(v));
}

bool is_read_statement(const std::string& sql) {
    std::size_t i = sql.find_first_not_of(" \t\r\n");
    if (i == std::string::npos || sql.size() - i < 6) return false;
    std::string head = sql.substr(i, 6);
    for (char& c : head) c = tmn::ascii::to_upper(c);
    return head == "SELECT";
}

py::object wide_ints_as_real(py::handle params) {
    PyObject* p = params.ptr();
    if (!PyTuple_Check(p) && !PyList_Check(p)) return py::object();
    py::object held = PyList_Check(p) ? steal(PyList_AsTuple(p)) : borrow(p);
    const Py_ssize_t n = PyTuple_GET_SIZE(held.ptr());
    py::object out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyTuple_GET_ITEM(held.ptr(), i);
        if (!PyLong_Check(x)) continue;
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(x, &overflow);
        if (overflow == 0) continue;
        double d = PyLong_AsDouble(x);
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            d = overflow > 0 ? HUGE_VAL : -HUGE_VAL;
        }
        if (!out) out = tuple_copy(held.ptr());
        PyObject* slot = PyTuple_GET_ITEM(out.ptr(), i);
        PyTuple_SET_ITEM(out.ptr(), i, PyFloat_FromDouble(d));
        Py_DECREF(slot);
    }
    return out;
}

py::object bindable_params(py::handle params, unsigned rules) {
    PyObject* p = params.ptr();
    if (!PyTuple_Check(p) && !PyList_Check(p)) return borrow(params);
    py::object out = bindable_items(p, rules, false);
    return out ? out : borrow(params);
}

WriteUnit::WriteUnit(py::handle conn, bool begin_immediate) : conn_(borrow(conn)), began_(false) {
    held_.acquire(txn_lock(conn));
    owned_ = !truthy(conn_.attr(pyname("in_transaction")));
    try {
        if (owned_) {
            if (begin_immediate) {
                execute(conn_, "BEGIN IMMEDIATE");
                began_ = true;
            }
        } else {
            savepoint_ = "tm_ledger_" + std::to_string(++savepoint_counter);
            execute(conn_, "SAVEPOINT " + savepoint_);
        }
    } catch (py::error_already_set& e) {
        // An interrupt raised as the statement returns has let it run, and a
        // unit never made is never undone by its caller: the transaction (or
        // savepoint) it opened stayed on the shared connection, keeping every
        // other writer of the file out. An ordinary error opened nothing.
        if (!e.matches(PyExc_Exception)) undo();
        throw;
    }
}

void WriteUnit::finish(bool commit) {
    if (done_) return;
    if (!owned_) execute(conn_, "RELEASE SAVEPOINT " + savepoint_);
    done_ = true;
    if (commit) {
        try {
            parked_method(conn_, "commit");
        } catch (...) {
            if (owned_) {
                done_ = false;
                undo();
            }
            throw;
        }
    }
    held_.release();
}

void WriteUnit::undo() {
    if (done_) return;
    done_ = true;
    // Keep the error being raised; an undo that fails too is only logged.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        if (owned_) {
            parked_method(conn_, "rollback");
        } else {
            execute(conn_, "ROLLBACK TO SAVEPOINT " + savepoint_);
            execute(conn_, "RELEASE SAVEPOINT " + savepoint_);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            // An interrupt or exit raised by the undo ends the call as itself
            // (the error being raised, if any, as its context). Logged like a
            // failed rollback, it was dropped: an empty take, which undoes
            // its unit on the way to returning None, went on as if nothing
            // had come.
            if (type) {
                PyErr_NormalizeException(&type, &value, &tb);
                if (tb) PyException_SetTraceback(value, tb);
                PyException_SetContext(e.value().ptr(), value);  // steals value
                Py_XDECREF(type);
                Py_XDECREF(tb);
            }
            held_.release();
            throw;
        }
        try {
            py::handle(refs().logger).attr("warning")("Rollback after a failed ledger write failed: %s", e.value());
        } catch (py::error_already_set&) {
        }
    }
    PyErr_Restore(type, value, tb);
    held_.release();
}

namespace {

// Run `f` while an error may be pending: that error stays, f's own is dropped.
template <typename F>
void keeping_error(F&& f) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        f();
    } catch (py::error_already_set&) {
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace

py::object open_pg_conn(py::handle self) {
    // A closed ledger: the operation itself reports it.
    if (truthy(self.attr("_closed"))) return py::none();
    py::object conn = self.attr("_conn");
    return is_postgres(conn) ? conn : py::object(py::none());
}

py::object open_sqlite_lock(py::handle self) {
    if (truthy(self.attr("_closed"))) return py::none();
    py::object conn = self.attr("_conn");
    return is_postgres(conn) ? py::object(py::none()) : txn_lock(conn);
}

py::object txn_lock(py::handle conn) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(conn.ptr())) == refs().conn_wrapper_type) {
        // Its own attribute only: unknown names go to the SQLite connection.
        PyObject** dict = _PyObject_GetDictPtr(conn.ptr());
        PyObject* lock = (dict && *dict) ? PyDict_GetItem(*dict, pyname("_txn_lock").ptr()) : nullptr;
        return lock ? borrow(lock) : py::object(py::none());
    }
    if (!is_postgres(conn)) return py::none();
    return attr_or_none(conn, "_txn_lock");
}

void HeldLock::acquire(py::object lock) {
    if (lock.is_none()) return;
    parked_method(lock, "acquire");
    lock_ = std::move(lock);
}

void HeldLock::release() {
    if (!lock_) return;
    py::object lock = std::move(lock_);
    lock_ = py::object();
    // Also runs while an error is being raised: keep that error.
    keeping_error([&]() { parked_method(lock, "release"); });
}

void end_quietly(py::handle conn) {
    // An interrupt or exit raised by the rollback goes on in place of the
    // error being raised: dropped, the operation ended with its ordinary
    // error, which a caller (a search thread) logs and goes on from.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        parked_method(conn, "rollback");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            throw;
        }
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace tmn::ledger
