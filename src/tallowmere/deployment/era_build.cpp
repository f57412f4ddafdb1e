// The per-era binary build: stage the era_data and backtester sources,
// translate both in this process, then compile, strip and verify one binary
// of each kind for every platform tag with that tag's tool chain.
#include "common.hpp"

namespace tmn::deployment {

namespace {

py::list build_kind(const char* kind, py::handle build_dir, py::handle flags) {
    py::list paths;
    py::str kind_text(kind);
    py::object c_source = join(build_dir, cat({kind_text, py::str(".c")}));
    for (py::handle platform : g("PLATFORMS")) {
        py::object output_path = join(build_dir, cat({kind_text, py::str("-"), str_of(platform), py::str(".so")}));
        // Resolved per binary: the environment is read at each call.
        py::object compiler_command = g("_era_binary_compiler_command")(platform);
        py::object link_flags = g("_era_binary_link_flags")(platform);
        py::list argv;
        for (py::handle w : compiler_command) argv.append(w);
        for (py::handle w : g("C_FLAGS_UNIX")) argv.append(w);
        for (py::handle w : flags) argv.append(w);
        for (const char* a : {"-shared", "-o"}) argv.append(py::str(a));
        argv.append(str_of(output_path));
        argv.append(str_of(c_source));
        for (py::handle w : link_flags) argv.append(w);
        py::object status = run_child(argv);
        if (!int_is(status, 0))
            build_error(cat({kind_text, py::str(" compilation for "), str_of(platform),
                             py::str(" failed with exit code "), str_of(status)}));
        g("_strip_era_binary")(platform, output_path, kind_text);
        g("_verify_era_binary_target")(platform, output_path);
        paths.append(output_path);
    }
    return paths;
}

py::dict build_era_binaries(py::object era_id, py::object vault_data) {
    // The era's text is part of the build directory's name: a separator in it
    // would put the build (and the binaries it ships) outside the temporary
    // location, below a directory anyone may have made there.
    py::str era_text = str_of(era_id);
    for (const char* separator : {"/", "\\"})
        if (contains(era_text, py::str(separator)))
            build_error(cat({py::str("Invalid era_id: "), repr_of(era_id),
                             py::str(". It names the build directory and must not hold a path separator")}));
    py::object build_dir = make_temp_dir(cat({py::str("tallowmere_era_"), era_text, py::str("_")}));
    try {
        auto sources = unpack2(g("_prepare_era_binary_sources")(build_dir, vault_data));
        py::object cythonize = g("cythonize");
        if (cythonize.is_none())
            build_error(cat({py::str("Cython is required to build era binaries: "), str_of(g("_CYTHON_IMPORT_ERROR"))}));
        py::str era_data_source = str_of(sources.first), backtester_source = str_of(sources.second);
        py::object owner = attr_or(cythonize, "__module__", py::str(""));
        if (truthy(str_of(owner).attr("startswith")("Cython."))) {
            // Cython expands each name as a glob pattern: a build directory
            // under a temporary location named with "[", "*" or "?" matched
            // no source (or another file) unless taken literally.
            py::object escape = py::module_::import("glob").attr("escape");
            era_data_source = str_of(escape(era_data_source));
            backtester_source = str_of(escape(backtester_source));
        }
        cythonize(list_of({era_data_source, backtester_source}), py::arg("compiler_directives") = g("CYTHON_DIRECTIVES"));
        py::list flags = include_flags();
        py::list era_data_paths = build_kind("era_data", build_dir, flags);
        py::list backtester_paths = build_kind("backtester", build_dir, flags);
        py::dict result;
        result["era_data"] = era_data_paths;
        result["backtester"] = backtester_paths;
        return result;
    } catch (py::error_already_set& e) {
        if (e.matches(g("BuildError")) || !is_ordinary(e)) throw;
        build_error_in(str_of(e.value()), e);
    }
}

}  // namespace

void register_era_build(py::module_& m) {
    m.def("build_era_binaries", &build_era_binaries, py::arg("era_id"), py::arg("vault_data"),
          "build_era_binaries(era_id: int, vault_data) -> Dict[str, List[Path]]\n"
          "\n"
          "Compile per-era era_data and backtester binaries for all platforms.\n"
          "\n"
          "Steps:\n"
          "    12a. Cythonize both .pyx sources (era_data + backtester).\n"
          "    12b. Compile era_data.c \u2192 era_data-{platform}.so for all 5 platforms.\n"
          "    12c. Compile backtester.c \u2192 backtester-{platform}.so for all 5 platforms.\n"
          "\n"
          "Returns:\n"
          "    {\"era_data\": [Path, ...], \"backtester\": [Path, ...]}, one path per platform.");
}

}  // namespace tmn::deployment
