// Verification of one copied table: both sides read whole, every value
// brought to the form its destination column type gives it, the rows put in
// one order by the client, and each side's rows hashed.
//
// Each database orders rows by its own rules (SQLite puts NULL first and
// compares texts byte-wise, PostgreSQL puts NULL last and collates texts by
// locale), and each driver hands values over in its own kinds (SQLite has no
// boolean, numeric or time type). Hashing the rows in the order and the kinds
// each side gives them would fail every table holding a NULL in a sorted
// column or a value of such a type, so both sides are normalised and sorted
// here the same way before the digest, which itself is the plain digest of
// the row list.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "common.hpp"

namespace tmn::upgrader {

namespace {

struct VerifyRefs {
    PyObject* encode = nullptr;  // JSONEncoder(sort_keys=True, default=str).encode
    PyObject* sha256 = nullptr;
    PyObject* json_loads = nullptr;
    PyObject* decimal = nullptr;
    PyObject* datetime = nullptr;
    PyObject* date = nullptr;
    PyObject* time = nullptr;
    PyObject* utc = nullptr;
};
VerifyRefs& vrefs() {
    static VerifyRefs r;
    return r;
}

// ------------------------------------------------------------------ digest

// The digest of the JSON text of the row list, fed to the hash a part at a
// time: "[", the rows' JSON arrays separated by ", ", and "]" are exactly the
// bytes of the whole list's JSON text, which is never held at once.
class RowHasher {
public:
    RowHasher() : hasher_(steal(PyObject_CallNoArgs(vrefs().sha256))) { buf_ = "["; }
    void add(py::handle row) {
        py::object text = steal(PyObject_CallOneArg(vrefs().encode, row.ptr()));
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!p) throw py::error_already_set();
        if (!first_) buf_ += ", ";
        first_ = false;
        buf_.append(p, static_cast<size_t>(n));
        if (buf_.size() >= kFlush) flush();
    }
    py::str hexdigest() {
        buf_ += "]";
        flush();
        return py::str(hasher_.attr("hexdigest")());
    }

private:
    static constexpr size_t kFlush = 1 << 20;
    void flush() {
        py::object view = steal(PyMemoryView_FromMemory(buf_.data(), static_cast<Py_ssize_t>(buf_.size()), PyBUF_READ));
        hasher_.attr("update")(view);
        view.attr("release")();
        buf_.clear();
    }
    py::object hasher_;
    std::string buf_;
    bool first_ = true;
};

// ------------------------------------------------------------------ normalisation

enum class Kind { Plain, Integer, Real, Numeric, Bytes, Timestamp, Date, TimeOfDay, Json };

Kind kind_of(const std::string& data_type) {
    if (data_type == "smallint" || data_type == "integer" || data_type == "bigint" || data_type == "boolean")
        return Kind::Integer;
    if (data_type == "real" || data_type == "double precision") return Kind::Real;
    if (data_type == "numeric") return Kind::Numeric;
    if (data_type == "bytea") return Kind::Bytes;
    if (data_type.rfind("timestamp", 0) == 0) return Kind::Timestamp;
    if (data_type == "date") return Kind::Date;
    if (data_type.rfind("time", 0) == 0) return Kind::TimeOfDay;
    if (data_type == "json" || data_type == "jsonb") return Kind::Json;
    return Kind::Plain;
}

std::vector<Kind> column_kinds(OwnedCursor& dst, py::handle table, py::handle columns) {
    dst.execute(
        "SELECT column_name, data_type FROM information_schema.columns "
        "WHERE table_schema = current_schema() AND table_name = %s",
        py::make_tuple(table));
    py::dict types;
    for (py::handle row : dst.get().attr("fetchall")()) types[row[py::int_(0)]] = row[py::int_(1)];
    std::vector<Kind> kinds;
    for (py::handle c : columns) {
        py::object t = dict_get(types, c);
        kinds.push_back(t.is_none() ? Kind::Plain : kind_of(tmn::str(t)));
    }
    return kinds;
}

bool is_decimal(PyObject* v) { return PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(vrefs().decimal)); }

bool integral_double(double d) { return std::isfinite(d) && std::floor(d) == d; }

// An exact decimal as an int when it is a whole finite number, else a float.
py::object decimal_number(py::handle v) {
    if (truthy(v.attr("is_finite")()) && compare(v, v.attr("to_integral_value")(), Py_EQ))
        return steal(PyNumber_Long(v.ptr()));
    return steal(PyNumber_Float(v.ptr()));
}

// A time value in one text form: aware datetimes in UTC without the offset,
// then the isoformat with a blank between date and time (SQLite's own form).
py::object time_text(py::handle v) {
    py::object value = borrow(v);
    if (PyObject_TypeCheck(v.ptr(), reinterpret_cast<PyTypeObject*>(vrefs().datetime)) &&
        !v.attr("tzinfo").is_none())
        value = v.attr("astimezone")(py::handle(vrefs().utc)).attr("replace")("tzinfo"_a = py::none());
    return tmn::str_of(value);
}

// A text that a time column holds, parsed by `parser` (datetime, date or
// time .fromisoformat); a text that does not parse stays as it is.
py::object parsed_time_text(py::handle text, PyObject* parser_type) {
    try {
        return time_text(py::handle(parser_type).attr("fromisoformat")(text));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return borrow(text);
    }
}

py::object normalise(PyObject* v, Kind kind) {
    if (v == Py_None) return py::none();
    if (PyBytes_Check(v) || PyByteArray_Check(v) || PyMemoryView_Check(v))
        return steal(PyBytes_FromObject(v)).attr("hex")();
    switch (kind) {
        case Kind::Integer:
        case Kind::Numeric:
            // Whole numbers as int, whatever kind the driver gave them.
            if (PyBool_Check(v)) return py::int_(v == Py_True ? 1 : 0);
            if (PyFloat_Check(v) && integral_double(PyFloat_AS_DOUBLE(v))) return steal(PyNumber_Long(v));
            if (is_decimal(v)) return decimal_number(v);
            break;
        case Kind::Real:
            if (PyLong_Check(v) || is_decimal(v)) return steal(PyNumber_Float(v));
            break;
        case Kind::Timestamp:
        case Kind::Date:
        case Kind::TimeOfDay: {
            if (PyUnicode_Check(v)) {
                PyObject* parser = kind == Kind::Timestamp ? vrefs().datetime
                                   : kind == Kind::Date    ? vrefs().date
                                                           : vrefs().time;
                return parsed_time_text(v, parser);
            }
            if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(vrefs().date)) ||
                PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(vrefs().time)))
                return time_text(v);
            break;
        }
        case Kind::Json:
            if (PyUnicode_Check(v)) {
                PyObject* r = PyObject_CallOneArg(vrefs().json_loads, v);
                if (r) return steal(r);
                // Text nested deeper than the parser follows is compared as text, like malformed text.
                if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_RecursionError))
                    throw py::error_already_set();
                PyErr_Clear();
            }
            break;
        case Kind::Plain:
        case Kind::Bytes:
            break;
    }
    return borrow(v);
}

// Every row of `rows` (a list of tuples) with its values normalised; a row
// none of whose values changes is kept as it is.
void normalise_rows(py::list& rows, const std::vector<Kind>& kinds) {
    const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), r);
        const Py_ssize_t width = PyTuple_GET_SIZE(row);
        if (width != static_cast<Py_ssize_t>(kinds.size()))
            tmn::raise(PyExc_RuntimeError, "row width " + std::to_string(width) + " does not match the " +
                                               std::to_string(kinds.size()) + " copied columns");
        py::object fresh;  // null until a value changes
        for (Py_ssize_t c = 0; c < width; ++c) {
            PyObject* v = PyTuple_GET_ITEM(row, c);
            py::object nv = normalise(v, kinds[static_cast<size_t>(c)]);
            if (nv.ptr() == v && !fresh) continue;
            if (!fresh) {
                fresh = steal(PyTuple_New(width));
                for (Py_ssize_t k = 0; k < c; ++k) {
                    PyObject* keep = PyTuple_GET_ITEM(row, k);
                    Py_INCREF(keep);
                    PyTuple_SET_ITEM(fresh.ptr(), k, keep);
                }
            }
            PyTuple_SET_ITEM(fresh.ptr(), c, nv.release().ptr());
        }
        if (fresh) PyList_SetItem(rows.ptr(), r, fresh.release().ptr());
    }
}

// ------------------------------------------------------------------ client-side order

// Kinds in order: NULL, numbers (booleans, ints and floats by value), NaN,
// texts (by code point), anything else (by its JSON text).
int rank_of(PyObject* v) {
    if (v == Py_None) return 0;
    if (PyLong_Check(v)) return 1;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v)) ? 2 : 1;
    if (PyUnicode_Check(v)) return 3;
    return 4;
}

// Equal numbers of different kinds (True, 1, 1.0; -0.0 and 0.0) write
// different JSON, so they get a fixed order too, else the two sides could
// place them apart.
int number_subrank(PyObject* v) {
    if (PyBool_Check(v)) return 0;
    if (PyLong_Check(v)) return 1;
    return std::signbit(PyFloat_AS_DOUBLE(v)) ? 2 : 3;
}

int sign(bool lt, bool gt) { return lt ? -1 : (gt ? 1 : 0); }

int compare_cells(PyObject* a, PyObject* b) {
    const int ra = rank_of(a), rb = rank_of(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
        case 1: {
            int s;
            if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
                const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
                s = sign(x < y, x > y);
            } else {
                s = sign(tmn::compare(a, b, Py_LT), tmn::compare(a, b, Py_GT));
            }
            if (s) return s;
            const int sa = number_subrank(a), sb = number_subrank(b);
            return sign(sa < sb, sa > sb);
        }
        case 3: {
            const int s = PyUnicode_Compare(a, b);
            if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
            return s;
        }
        case 4: {
            py::object ta = steal(PyObject_CallOneArg(vrefs().encode, a));
            py::object tb = steal(PyObject_CallOneArg(vrefs().encode, b));
            const int s = PyUnicode_Compare(ta.ptr(), tb.ptr());
            if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
            return s;
        }
        default:
            return 0;
    }
}

// The row order as indices into `rows`. A failure inside a comparison stops
// the comparisons (every later one answers by index, which merge sort
// tolerates) and is raised once the sort is done.
std::vector<Py_ssize_t> client_order(const py::list& rows) {
    const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    std::vector<Py_ssize_t> order(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    std::optional<py::error_already_set> failure;
    std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t x, Py_ssize_t y) {
        if (failure) return x < y;
        PyObject* rx = PyList_GET_ITEM(rows.ptr(), x);
        PyObject* ry = PyList_GET_ITEM(rows.ptr(), y);
        const Py_ssize_t w = std::min(PyTuple_GET_SIZE(rx), PyTuple_GET_SIZE(ry));
        try {
            for (Py_ssize_t c = 0; c < w; ++c) {
                const int s = compare_cells(PyTuple_GET_ITEM(rx, c), PyTuple_GET_ITEM(ry, c));
                if (s) return s < 0;
            }
        } catch (py::error_already_set& e) {
            failure.emplace(std::move(e));
            return x < y;
        }
        return PyTuple_GET_SIZE(rx) < PyTuple_GET_SIZE(ry);
    });
    if (failure) throw std::move(*failure);
    return order;
}

struct SideDigest {
    py::object count;
    py::str hash;
};

SideDigest digest_side(OwnedCursor& cur, py::handle table, py::handle columns, const std::vector<Kind>& kinds) {
    py::list rows = read_table_rows(cur.get(), table, columns, py::none());
    normalise_rows(rows, kinds);
    RowHasher h;
    for (Py_ssize_t i : client_order(rows)) h.add(PyList_GET_ITEM(rows.ptr(), i));
    return {py::int_(PyList_GET_SIZE(rows.ptr())), h.hexdigest()};
}

// Rows in the source table of a report without copied columns, 0 when the
// source has no such table.
py::object source_rows_left_uncopied(py::handle src_conn, py::handle table) {
    if (py::len(sqlite_columns(src_conn, table)) == 0) return py::int_(0);
    OwnedCursor cur(src_conn);
    cur.execute("SELECT COUNT(*) FROM " + quote_ident(table));
    py::object count = first_int_or_zero(cur.get().attr("fetchone")());
    cur.close();
    return count;
}

}  // namespace

py::str hash_table(py::object rows) {
    RowHasher h;
    for (py::handle row : rows) {
        if (PyList_Check(row.ptr()) || PyTuple_Check(row.ptr()))
            h.add(row);
        else
            h.add(steal(PySequence_List(row.ptr())));
    }
    return h.hexdigest();
}

void verify_table(py::object src_conn, py::object dst_conn, py::object report) {
    stop_if_exiting();
    py::object table = report.attr("table");
    py::object columns = report.attr("columns_copied");
    if (!truthy(columns)) {
        // Nothing was copied (the table is missing on a side, or the sides
        // share no column). Source rows left behind that way are a loss the
        // report must show: the source count then differs from the
        // destination's 0 and the table reads unverified.
        py::object left = source_rows_left_uncopied(src_conn, table);
        if (compare(left, py::int_(0), Py_GT)) report.attr("source_count") = left;
        return;
    }
    OwnedCursor src(src_conn);
    OwnedCursor dst(dst_conn);
    const std::vector<Kind> kinds = column_kinds(dst, table, columns);
    SideDigest s = digest_side(src, table, columns, kinds);
    SideDigest d = digest_side(dst, table, columns, kinds);
    src.close();
    dst.close();
    report.attr("source_count") = s.count;
    report.attr("dest_count") = d.count;
    report.attr("source_hash") = s.hash;
    report.attr("dest_hash") = d.hash;
}

void register_verify(py::module_& m) {
    VerifyRefs& r = vrefs();
    py::module_ json = py::module_::import("json");
    r.encode = py::object(json.attr("JSONEncoder")("sort_keys"_a = true, "default"_a = tmn::builtins().attr("str"))
                              .attr("encode"))
                   .release()
                   .ptr();
    r.json_loads = py::object(json.attr("loads")).release().ptr();
    r.sha256 = py::object(py::module_::import("hashlib").attr("sha256")).release().ptr();
    r.decimal = py::object(py::module_::import("decimal").attr("Decimal")).release().ptr();
    py::module_ dt = py::module_::import("datetime");
    r.datetime = py::object(dt.attr("datetime")).release().ptr();
    r.date = py::object(dt.attr("date")).release().ptr();
    r.time = py::object(dt.attr("time")).release().ptr();
    r.utc = py::object(dt.attr("timezone").attr("utc")).release().ptr();

    m.def("_verify_table", &verify_table, py::arg("src_conn"), py::arg("dst_conn"), py::arg("report"),
          "Fill the report's row counts and content digests from both sides of the copied table.");
    m.def("_hash_table", &hash_table, py::arg("rows"),
          "SHA-256 (hex) of the JSON text of the row list, in the order given.");
}

}  // namespace tmn::upgrader
