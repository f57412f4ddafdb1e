// tallowmere._sieve_roster: SIEVE_ROSTER, the public filtration operators and
// the catalog operators each rests on.
//
// The table is derived from OPERATOR_ROSTER at import and checked against it:
// when the catalog and the public filtration vocabulary drift apart the import
// fails naming the operator, instead of publishing a table with a hole. The
// functions look the module's tables up at call time, as module-level Python
// code would, so a reader that rebinds them (a test, say) is seen.
#include <pybind11/pybind11.h>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

struct SieveModule {};
py::handle mod() { return tmn::module_slot<SieveModule>(); }
py::object global(const char* name) { return mod().attr(name); }

[[noreturn]] void fail(py::handle name, const char* suffix) {
    // `name + suffix`, with the interpreter's error for a name that is no str.
    py::object msg = tmn::steal(PyNumber_Add(name.ptr(), py::str(suffix).ptr()));
    PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
    throw py::error_already_set();
}

// entry.get(key), which yields None for an absent field.
py::object field(py::handle entry, const char* key) { return entry.attr("get")(key); }

bool field_is(py::handle entry, const char* key, const char* want) {
    return tmn::str_eq(field(entry, key), want);
}

py::tuple sorted_tuple(py::list names) {
    if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
    return py::tuple(names);
}

py::tuple filtration_source_names() {
    py::object roster = global("OPERATOR_ROSTER");
    py::object families = global("_FILTRATION_SOURCE_FAMILIES");
    py::object subfamilies = global("_FILTRATION_SOURCE_SUBFAMILIES");
    py::list names;
    for (py::handle item : roster.attr("items")()) {
        auto [name, entry] = tmn::unpack2(item);
        if (tmn::contains(families, field(entry, "family")) ||
            tmn::contains(subfamilies, field(entry, "subfamily")))
            names.append(name);
    }
    return sorted_tuple(names);
}

py::tuple rank_source_names() {
    py::object roster = global("OPERATOR_ROSTER");
    py::list names;
    for (py::handle name : global("_FILTRATION_SOURCE_NAMES")) {
        // An absent name is the interpreter's KeyError, untranslated.
        py::object entry = tmn::steal(PyObject_GetItem(roster.ptr(), name.ptr()));
        if (field_is(entry, "subfamily", "rank")) names.append(name);
    }
    return sorted_tuple(names);
}

py::object require_function(py::handle name) {
    if (!tmn::contains(global("_FILTRATION_SOURCE_NAMES"), name))
        fail(name, " is not part of the filtration source set");
    py::object roster = global("OPERATOR_ROSTER");
    PyObject* entry = PyObject_GetItem(roster.ptr(), name.ptr());
    if (entry) return tmn::steal(entry);
    py::error_already_set err;
    if (!err.matches(PyExc_KeyError)) throw err;
    py::object msg = tmn::steal(
        PyNumber_Add(py::str("missing required filtration source function ").ptr(), name.ptr()));
    tmn::raise_instance_from(tmn::borrow(PyExc_RuntimeError)(msg), err.value());
}

py::dict make_entry(py::object name, py::object family, py::object subfamily, py::object arity,
                    py::object params, py::object description, py::object source_names) {
    py::dict e;
    e["name"] = name;
    e["type"] = "filtration";
    e["family"] = family;
    e["subfamily"] = subfamily;
    e["arity"] = arity;
    // Always new lists: py::list(obj) would hand back a caller's list itself,
    // and the entry would change whenever the caller's list did.
    e["params"] = tmn::steal(PySequence_List(params.ptr()));
    e["source_names"] = tmn::steal(PySequence_List(source_names.ptr()));
    e["stateful"] = false;
    e["description"] = description;
    return e;
}

py::tuple strs(std::initializer_list<const char*> items) {
    py::tuple t(items.size());
    std::size_t i = 0;
    for (const char* s : items) t[i++] = py::str(s);
    return t;
}

// A source of family "comparison" and the given subfamily, else the build fails.
void require_comparison(py::handle source, const char* subfamily, const char* complaint) {
    py::object entry = require_function(source);
    if (!field_is(entry, "family", "comparison") || !field_is(entry, "subfamily", subfamily))
        fail(source, complaint);
}

py::tuple build_catalog() {
    py::list rows;
    const py::tuple feature_float = strs({"feature", "float"});

    for (py::handle triple : global("_COMPARISON_SOURCE_TO_PUBLIC")) {
        auto t = [&](int i) -> py::object { return tmn::borrow(triple)[py::int_(i)]; };
        py::object source = t(0);
        require_comparison(source, "versus_constant", " is not a scalar comparison function");
        rows.append(make_entry(t(1), py::str("comparison"), py::str("comparison"), py::int_(2),
                               feature_float, t(2), py::make_tuple(source)));
    }

    py::tuple rank_sources = rank_source_names();
    if (rank_sources.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "missing required rank source functions");
        throw py::error_already_set();
    }
    for (py::handle source : rank_sources) {
        if (!field_is(require_function(source), "subfamily", "rank"))
            fail(source, " is not a rank source function");
    }
    for (const char* name : {"comparison_ge_scalar", "comparison_le_scalar", "comparison_eq"})
        require_function(py::str(name));

    auto row = [&](const char* name, const char* family, const char* subfamily, int arity,
                   py::tuple params, py::object sources, const char* description) {
        rows.append(make_entry(py::str(name), py::str(family), py::str(subfamily), py::int_(arity),
                               params, py::str(description), sources));
    };
    row("between", "comparison", "range", 3, strs({"feature", "float", "float"}),
        strs({"comparison_ge_scalar", "comparison_le_scalar"}),
        "Keeps rows where the feature lies between two thresholds.");
    row("in_", "comparison", "set", 2, strs({"feature", "feature"}), strs({"comparison_eq"}),
        "Keeps rows where the feature belongs to a supplied comparison set.");
    row("top_pct", "rank", "rank", 2, feature_float, rank_sources,
        "Keeps the top percentage of rows by rank.");
    row("bottom_pct", "rank", "rank", 2, feature_float, rank_sources,
        "Keeps the bottom percentage of rows by rank.");
    row("top_n", "rank", "rank", 2, strs({"feature", "int"}), rank_sources,
        "Keeps the top N rows by rank.");
    row("bottom_n", "rank", "rank", 2, strs({"feature", "int"}), rank_sources,
        "Keeps the bottom N rows by rank.");

    for (py::handle five : global("_BOOLEAN_SOURCE_TO_PUBLIC")) {
        auto t = [&](int i) -> py::object { return tmn::borrow(five)[py::int_(i)]; };
        py::object source = t(0);
        require_comparison(source, "boolean", " is not a boolean comparison function");
        rows.append(make_entry(t(1), py::str("boolean"), py::str("boolean"), t(2), t(3), t(4),
                               py::make_tuple(source)));
    }

    row("filtration", "root", "root", 1, strs({"feature"}), py::tuple(),
        "Root filtration node that applies a filter mask to a signal.");
    return py::tuple(rows);
}

py::object import_roster() {
    py::module_ catalog = py::module_::import("tallowmere._operator_roster");
    try {
        return catalog.attr("OPERATOR_ROSTER");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        // As `from tallowmere._operator_roster import OPERATOR_ROSTER` reports it.
        tmn::raise_from(tmn::borrow(PyExc_ImportError),
                        "cannot import name 'OPERATOR_ROSTER' from 'tallowmere._operator_roster'", e);
    }
}

void init_module(py::module_& m) {
    tmn::module_slot<SieveModule>() = m.ptr();

    m.attr("OPERATOR_ROSTER") = import_roster();

    m.def("filtration_source_names", &filtration_source_names,
          "Catalog operators that may serve as filtration sources, sorted.");
    m.def("rank_source_names", &rank_source_names,
          "Filtration sources (as snapshotted at import) whose subfamily is \"rank\", sorted.");
    m.def("_require_function", [](py::object name) { return require_function(name); }, py::arg("name"),
          "The catalog entry of a filtration source function.");
    m.def("_entry", &make_entry, py::kw_only(), py::arg("name"), py::arg("family"), py::arg("subfamily"),
          py::arg("arity"), py::arg("params"), py::arg("description"), py::arg("source_names"),
          "A new public filtration entry.");
    m.def("_build_catalog", &build_catalog, "Build the public filtration table from the current catalog.");

    m.attr("_FILTRATION_SOURCE_FAMILIES") = py::frozenset(strs({"comparison", "rank", "boolean"}));
    m.attr("_FILTRATION_SOURCE_SUBFAMILIES") = py::frozenset(strs({"rank", "boolean"}));
    m.attr("_COMPARISON_SOURCE_TO_PUBLIC") = py::make_tuple(
        strs({"comparison_gt_scalar", "gt", "Keeps rows where the feature is greater than a threshold."}),
        strs({"comparison_ge_scalar", "gte",
              "Keeps rows where the feature is greater than or equal to a threshold."}),
        strs({"comparison_lt_scalar", "lt", "Keeps rows where the feature is less than a threshold."}),
        strs({"comparison_le_scalar", "lte",
              "Keeps rows where the feature is less than or equal to a threshold."}),
        strs({"comparison_eq_scalar", "eq", "Keeps rows where the feature equals a threshold."}),
        strs({"comparison_ne_scalar", "neq", "Keeps rows where the feature does not equal a threshold."}));
    const py::tuple two_bools = strs({"bool", "bool"});
    m.attr("_BOOLEAN_SOURCE_TO_PUBLIC") = py::make_tuple(
        py::make_tuple("comparison_and", "and_", 2, two_bools, "Combines two filters with boolean AND."),
        py::make_tuple("comparison_or", "or_", 2, two_bools, "Combines two filters with boolean OR."),
        py::make_tuple("comparison_not", "not_", 1, strs({"bool"}), "Inverts a filter mask."));

    m.attr("_FILTRATION_SOURCE_NAMES") = py::frozenset(filtration_source_names());
    m.attr("SIEVE_ROSTER") = build_catalog();
}

}  // namespace

// Written out instead of PYBIND11_MODULE, which would replace a failed build's
// error by a bare "initialization failed": the importer must see the message
// that names the operator on which catalog and vocabulary disagree.
PYBIND11_PLUGIN_IMPL(_sieve_roster) {
    PYBIND11_CHECK_PYTHON_VERSION
    static PyModuleDef def;
    try {
        py::detail::get_internals();
        py::module_ m = py::module_::create_extension_module(
            "_sieve_roster", "Public filtration operators and the catalog operators they rest on: SIEVE_ROSTER.",
            &def);
        init_module(m);
        return m.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}
