// Release and update tooling of the client library: the builder of the
// client's wheels and of one era's evaluation binaries, and the version gate
// that the era transition consults (running version, local wheel discovery,
// upgrade from a locally built wheel into a private directory).
//
// Loading reads no file and no environment variable and starts nothing;
// Cython is optional, so the version gate works without it.
#include <pybind11/pybind11.h>

#include "deployment/common.hpp"
#include "py/module_entry.hpp"

namespace py = pybind11;
namespace dep = tmn::deployment;

namespace {

py::list text_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

// `from Cython.Build import cythonize`, with its ImportError kept instead of
// raised; any other error of the import makes loading fail.
void import_cythonize(py::module_& m) {
    m.attr("cythonize") = py::none();
    m.attr("_CYTHON_IMPORT_ERROR") = py::none();
    try {
        py::object build = py::module_::import("Cython.Build");
        PyObject* entry = PyObject_GetAttrString(build.ptr(), "cythonize");
        if (!entry) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            PyErr_SetString(PyExc_ImportError, "cannot import name 'cythonize' from 'Cython.Build'");
            throw py::error_already_set();
        }
        m.attr("cythonize") = py::reinterpret_steal<py::object>(entry);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("cythonize") = py::none();
        m.attr("_CYTHON_IMPORT_ERROR") = e.value();
    }
}

}  // namespace

// A Cython whose import fails otherwise than with ImportError reaches the
// importer as its own error, not as an ImportError read as "not installed".
TMN_MODULE(deployment, m) {
    // Every function's documentation begins with its own signature line.
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Release and update tooling: wheel and per-era binary builds, and the library version gate.";
    tmn::module_slot<dep::ModuleTag>() = m.ptr();

    for (const char* name : {"logging", "os", "shlex", "shutil", "subprocess", "sys", "tempfile", "zipfile"})
        m.attr(name) = py::module_::import(name);
    m.attr("_platform") = py::module_::import("platform");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");

    m.attr("logger") = m.attr("logging").attr("getLogger")("tallowmere.deployment");
    import_cythonize(m);

    m.attr("_CURRENT_VERSION") = py::str("1.0.0");
    m.attr("_LAST_BUILT_WHEELS") = py::list();
    m.attr("WHEEL_ALLOWLIST") = text_list({
        "functions.rotations",
        "functions.filtrations",
        "functions.reductions",
        "functions.aggregators",
        "simulator_engine.dag_inspector",
        "simulator_engine.formula_runner",
        "simulator_engine.backtest",
        "simulator_engine.correlation",
        "simulator_engine.lot_conductor",
        "simulator_engine.live_evaluation",
        "simulator_engine.checkpointing",
        "simulator_engine.live_analytics",
        "simulator_engine.host_sniffer",
        "tallowmere_library.auth",
        "tallowmere_library.sync",
        "tallowmere_library.obfuscation",
        "tallowmere_library.submit",
        "tallowmere_library.quest_ledger",
        "tallowmere_library.quest_insights",
        "tallowmere_library.quest_blueprints",
        "tallowmere_library.bot_enrolment",
        "tallowmere_library.deployment",
    });
    py::dict directives;
    directives["binding"] = false;
    directives["emit_code_comments"] = false;
    directives["embedsignature"] = false;
    directives["boundscheck"] = false;
    directives["cdivision"] = true;
    m.attr("CYTHON_DIRECTIVES") = directives;
    m.attr("C_FLAGS_UNIX") = text_list({"-O3", "-s", "-DNDEBUG", "-fvisibility=hidden"});
    m.attr("PLATFORMS") = text_list({"manylinux_2_17_x86_64", "manylinux_2_17_aarch64", "macosx_11_0_x86_64",
                                     "macosx_11_0_arm64", "win_amd64"});
    m.attr("ERA_BINARY_CC_ENV_PREFIX") = py::str("TALLOWMERE_ERA_BINARY_CC_");
    m.attr("ERA_BINARY_STRIP_ENV_PREFIX") = py::str("TALLOWMERE_ERA_BINARY_STRIP_");
    m.attr("ERA_BINARY_LDFLAGS_ENV_PREFIX") = py::str("TALLOWMERE_ERA_BINARY_LDFLAGS_");
    m.attr("PYTHON_VERSIONS") = text_list({"cp310", "cp311", "cp312", "cp313"});

    dep::register_classes(m);
    dep::register_versions(m);
    dep::register_discovery(m);
    dep::register_upgrade(m);
    dep::register_wheel_staging(m);
    dep::register_wheel_compile(m);
    dep::register_packaging(m);
    dep::register_wheel_build(m);
    dep::register_rewrite(m);
    dep::register_toolchain(m);
    dep::register_verify(m);
    dep::register_era_staging(m);
    dep::register_era_build(m);
}
