// tallowmere._operator_aliases: OPERATOR_ALIASES, opaque operator alias ->
// catalog name. The table is a literal written by tools/gen-operator-tables
// from the catalog's data file, so loading it reads no catalog.
#include <pybind11/pybind11.h>

#include "_operator_aliases/alias_table.hpp"
#include "py/pyhelpers.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_operator_aliases, m) {
    m.doc() = "Opaque operator aliases and the catalog names they stand for: OPERATOR_ALIASES.";
    py::dict aliases;
    for (const alias_table::Alias& a : alias_table::kAliases) {
        py::object alias = tmn::steal(PyUnicode_FromString(a.alias));
        py::object name = tmn::steal(PyUnicode_InternFromString(a.name));
        if (PyDict_SetItem(aliases.ptr(), alias.ptr(), name.ptr()) < 0) throw py::error_already_set();
    }
    m.attr("OPERATOR_ALIASES") = aliases;
}
