// Search analytics: read-only reports over the local ledger's evaluations
// (the engine QuestInsights) and the module-level calls that find the ledger
// and the era's signal pools themselves.
//
// The module uses multi-phase initialisation: its body runs from the exec
// slot, after the import system has set __file__, which _alias_source_file
// reads while the module loads.
#include <pybind11/pybind11.h>

#include "quest_insights/common.hpp"

namespace py = pybind11;
namespace qi = tmn::insights;

namespace {

// The extension under which the build keeps this module's source.
constexpr const char* kSourceExtension = ".cpp";

// Point __file__ at the module's source file when that file lies beside the
// compiled module (a development tree that keeps sources beside modules).
void alias_source_file() {
    py::object file = tmn::dict_get(PyModule_GetDict(qi::module_ptr()), "__file__");
    if (!tmn::truthy(file)) return;
    py::str ext(kSourceExtension);
    if (tmn::contains(file, ext)) return;
    py::object at = file.attr("find")(".cpython-");
    if (at.cast<long>() < 0) return;
    py::object stem = tmn::steal(PySequence_GetSlice(file.ptr(), 0, at.cast<Py_ssize_t>()));
    py::object candidate = tmn::join_str({stem, ext});
    if (!tmn::truthy(qi::global("_os").attr("path").attr("isfile")(candidate))) return;
    qi::set_global("__file__", candidate);
    py::object table = qi::global("_sys").attr("modules");
    py::object loaded = table.attr("get")(qi::global("__name__"));
    if (!loaded.is_none()) loaded.attr("__file__") = candidate;
}

void init(py::module_& m) {
    m.doc() = "Search analytics: grouped statistics, suggestions, patterns, velocity, yield and co-occurrence "
              "over the local search ledger.";
    // 1. Standard modules and the names the records and resolution use.
    m.attr("_json") = py::module_::import("json");
    m.attr("_os") = py::module_::import("os");
    m.attr("_sys") = py::module_::import("sys");
    m.attr("time") = py::module_::import("time");
    py::module_ dataclasses = py::module_::import("dataclasses");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    m.attr("SimpleNamespace") = py::module_::import("types").attr("SimpleNamespace");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "FrozenSet", "List", "Optional", "Tuple"})
        m.attr(name) = typing.attr(name);
    // 2. The source-file alias, run once.
    m.def("_alias_source_file", &alias_source_file,
          "Point __file__ at the module's source file when it lies beside the compiled module.");
    alias_source_file();
    // 3. The history cap and the table probe.
    m.attr("_DEFAULT_ANALYTICS_HISTORY_LIMIT") = 10000;
    qi::register_table_probe(m);
    // 4-5. Enumerations, records, key maps and the gate's message.
    qi::register_vocabulary(m);
    // 6. Internal functions, the engine, the singleton slot and the calls.
    qi::register_usage(m);
    qi::register_resolution(m);
    qi::register_engine(m);
    qi::register_interface(m);
}

int exec_module(PyObject* pm) {
    try {
        py::detail::get_internals();
        // Executing an initialised module again (a reload) keeps its engine.
        if (PyDict_GetItemString(PyModule_GetDict(pm), "QuestInsights")) return 0;
        qi::module_ptr() = pm;
        py::module_ m = py::reinterpret_borrow<py::module_>(pm);
        init(m);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "quest_insights", nullptr, 0, nullptr, slots,
                          nullptr,               nullptr,          nullptr};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_quest_insights() { return PyModuleDef_Init(&module_def); }
