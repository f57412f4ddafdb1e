// tallowmere._operator_roster: OPERATOR_ROSTER, the catalog of every operator an
// expression graph may name. Plain data, built once at import from the
// generated table (roster_table.hpp, written by tools/gen-operator-tables from
// roster.json); the module defines nothing callable.
#include <pybind11/pybind11.h>

#include <vector>

#include "_operator_roster/roster_table.hpp"
#include "py/pyhelpers.hpp"

namespace py = pybind11;
namespace rt = roster_table;

namespace {

// Every index the rows hold points into its table; checked by the compiler,
// so the import never reads outside the generated arrays.
constexpr bool table_is_consistent() {
    constexpr std::size_t n_const = sizeof(rt::kConstants) / sizeof(rt::kConstants[0]);
    constexpr std::size_t n_field = sizeof(rt::kFields) / sizeof(rt::kFields[0]);
    constexpr std::size_t n_param = sizeof(rt::kParams) / sizeof(rt::kParams[0]);
    for (std::uint16_t k : rt::kEntryKeys)
        if (k >= n_const) return false;
    for (const rt::Field& f : rt::kFields)
        if (f.key >= n_const || f.value >= n_const) return false;
    for (const rt::Param& p : rt::kParams)
        if (std::size_t(p.first_field) + p.field_count > n_field) return false;
    for (const rt::Entry& e : rt::kEntries) {
        for (std::size_t slot = 0; slot < 12; ++slot)
            if (slot != rt::kParamSchemaSlot && e.value[slot] >= n_const) return false;
        if (std::size_t(e.first_param) + e.param_count > n_param) return false;
    }
    return true;
}
static_assert(table_is_consistent(), "roster_table.hpp holds an index out of range");

py::object new_dict(Py_ssize_t expected_keys) {
#if PY_VERSION_HEX < 0x030D0000
    // Sized in advance so that filling never grows the table.
    return tmn::steal(_PyDict_NewPresized(expected_keys));
#else
    (void)expected_keys;
    return tmn::steal(PyDict_New());
#endif
}

py::object make_constant(const rt::Constant& c) {
    switch (c.kind) {
        case rt::Kind::Str: return tmn::steal(PyUnicode_InternFromString(c.text));
        case rt::Kind::Int: return tmn::steal(PyLong_FromLongLong(c.integer));
        case rt::Kind::Float: return tmn::steal(PyFloat_FromDouble(c.real));
        case rt::Kind::True: return py::bool_(true);
        case rt::Kind::False: return py::bool_(false);
        case rt::Kind::None: break;
    }
    return py::none();
}

void set_item(py::handle d, py::handle key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Each distinct value is one object shared by every entry that holds it.
py::object build_roster() {
    std::vector<py::object> k;
    k.reserve(sizeof(rt::kConstants) / sizeof(rt::kConstants[0]));
    for (const rt::Constant& c : rt::kConstants) k.push_back(make_constant(c));

    py::object roster = new_dict(static_cast<Py_ssize_t>(rt::kEntryCount));
    for (const rt::Entry& e : rt::kEntries) {
        py::object entry = new_dict(12);
        for (std::size_t slot = 0; slot < 12; ++slot) {
            py::handle key = k[rt::kEntryKeys[slot]];
            if (slot != rt::kParamSchemaSlot) {
                set_item(entry, key, k[e.value[slot]]);
                continue;
            }
            py::object schema = tmn::steal(PyList_New(e.param_count));
            for (std::size_t i = 0; i < e.param_count; ++i) {
                const rt::Param& p = rt::kParams[e.first_param + i];
                py::object param = tmn::steal(PyDict_New());
                for (std::size_t f = 0; f < p.field_count; ++f) {
                    const rt::Field& field = rt::kFields[p.first_field + f];
                    set_item(param, k[field.key], k[field.value]);
                }
                PyList_SET_ITEM(schema.ptr(), static_cast<Py_ssize_t>(i), param.release().ptr());
            }
            set_item(entry, key, schema);
        }
        set_item(roster, k[e.value[rt::kNameSlot]], entry);
    }
    return roster;
}

}  // namespace

PYBIND11_MODULE(_operator_roster, m) {
    m.doc() = "Catalog of every operator an expression graph may name: OPERATOR_ROSTER.";
    py::object roster = build_roster();
    m.attr("OPERATOR_ROSTER") = roster;
    m.attr("__test__") = py::dict();
}
