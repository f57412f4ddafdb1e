// Translation of the staged wheel sources and the native step that turns
// each translated source into an extension module of the build host.
#include "common.hpp"

namespace tmn::deployment {

py::list include_flags() {
    py::list flags;
    flags.append(py::str("-fPIC"));
    py::object python_include = py::module_::import("sysconfig").attr("get_path")("include");
    flags.append(cat({py::str("-I"), str_of(python_include)}));
    py::object numpy_include = py::none();
    try {
        numpy_include = py::module_::import("numpy").attr("get_include")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    if (truthy(numpy_include)) flags.append(cat({py::str("-I"), str_of(numpy_include)}));
    return flags;
}

namespace {

// "name=value" pairs in the mapping's order, joined with ",": the form of
// Cython's -X option (True/False as Python writes them).
py::str directive_argument(py::handle directives) {
    py::list pairs;
    for (py::handle item : directives.attr("items")())
        pairs.append(cat({str_of(item[py::int_(0)]), py::str("="), str_of(item[py::int_(1)])}));
    return py::str(",").attr("join")(pairs);
}

void cythonize_wheel_sources(py::object pyx_glob, py::object compiler_directives) {
    py::object cythonize = g("cythonize");
    if (cythonize.is_none())
        build_error(cat({py::str("Cython is required to build TallowMere wheels: "), str_of(g("_CYTHON_IMPORT_ERROR"))}));
    py::object owner = attr_or(cythonize, "__module__", py::str(""));
    if (!truthy(str_of(owner).attr("startswith")("Cython."))) {
        // A cythonizer put in Cython's place runs in this process.
        cythonize(pyx_glob, py::arg("compiler_directives") = compiler_directives);
        return;
    }
    py::list argv = list_of({g("sys").attr("executable"), py::str("-m"), py::str("Cython.Build.Cythonize"),
                             py::str("-j"), py::str("1"), py::str("-X"), directive_argument(compiler_directives),
                             pyx_glob});
    py::object status = run_child(argv);
    if (!int_is(status, 0))
        build_error(cat({py::str("Cython wheel source compilation failed with return code "), str_of(status)}));
}

// Every C file the translator wrote beside a staged .pyx becomes an
// extension module of this interpreter next to it (the name the wheel
// installs and imports); copies of other C files are left alone.
void compile_c(py::object staging_dir) {
    py::object root = path_of(staging_dir);
    py::object suffix = py::module_::import("sysconfig").attr("get_config_var")("EXT_SUFFIX");
    if (suffix.is_none()) suffix = py::str(".so");
    py::list flags = include_flags();
    py::object c_flags = g("C_FLAGS_UNIX");
    py::object translated = builtins().attr("sorted")(root.attr("rglob")("*.c"));
    for (py::handle c_file : translated) {
        if (!truthy(c_file.attr("with_suffix")(".pyx").attr("is_file")())) continue;
        py::object output = c_file.attr("with_name")(cat({c_file.attr("stem"), suffix}));
        py::list argv;
        argv.append(py::str("gcc"));
        for (py::handle f : c_flags) argv.append(f);
        for (py::handle f : flags) argv.append(f);
        for (const char* a : {"-shared", "-o"}) argv.append(py::str(a));
        argv.append(str_of(output));
        argv.append(str_of(c_file));
        py::object status = run_child(argv);
        if (!int_is(status, 0))
            build_error(cat({py::str("C compilation returned non-zero: "), str_of(status)}));
        status = run_child(list_of({py::str("strip"), str_of(output)}));
        if (!int_is(status, 0)) log("warning", "Symbol stripping returned non-zero: %d", status);
    }
    // The wheel leaves the .pyx sources out, so a source the translator wrote
    // no C file for (one it translated as C++, or a cythonizer that skipped
    // it) would go out without its module, and the wheel would still pass.
    for (py::handle pyx : builtins().attr("sorted")(root.attr("rglob")("*.pyx"))) {
        if (!truthy(pyx.attr("is_file")())) continue;
        py::object module = pyx.attr("with_name")(cat({pyx.attr("stem"), suffix}));
        if (truthy(module.attr("is_file")())) continue;
        build_error(cat({py::str("No compiled module for staged "), str_of(pyx), py::str(": the translator wrote no "),
                         str_of(pyx.attr("with_suffix")(".c").attr("name")), py::str(" beside it")}));
    }
}

}  // namespace

void register_wheel_compile(py::module_& m) {
    m.def("_cythonize_wheel_sources", &cythonize_wheel_sources, py::arg("pyx_glob"), py::arg("compiler_directives"),
          "_cythonize_wheel_sources(pyx_glob, compiler_directives)\n"
          "\n"
          "Cythonize staged wheel sources through the configured cythonizer.");
    m.def("_compile_c", &compile_c, py::arg("staging_dir"),
          "_compile_c(staging_dir)\n"
          "\n"
          "Compile and strip the translated C sources into extension modules.\n"
          "\n"
          "Args:\n"
          "    staging_dir: Path to the staging directory containing C source files");
}

}  // namespace tmn::deployment
