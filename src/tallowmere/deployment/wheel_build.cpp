// The client wheel build: stage, translate and compile once on the build
// host, package one wheel per platform tag and interpreter tag, run the
// release smoke test, and only then record the wheels for the version gate.
#include "common.hpp"

namespace tmn::deployment {

namespace {

// Copies of the library's data files. A checkout without them still
// builds; one whose files fail to copy does not, since the wheel would go
// out (and be offered as an upgrade) without some of them.
void copy_package_data(py::object staging_dir) {
    py::object shutil = g("shutil");
    py::object lexists = g("os").attr("path").attr("lexists");
    py::object package_data_root = path_of("tallowmere_library", "src", "tallowmere");
    py::object library = join(staging_dir, "tallowmere_library");
    auto unless_missing = [&](py::handle source, py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        if (!truthy(lexists(source))) return;
        build_error_in(cat({py::str("Failed to stage package data from "), str_of(source), py::str(": "),
                            str_of(e.value())}),
                       e);
    };
    for (const char* subdir : {"skills", "data"}) {
        py::object source = join(package_data_root, subdir);
        try {
            shutil.attr("copytree")(source, join(library, subdir), py::arg("copy_function") = g("_copy_checkout_file"));
        } catch (py::error_already_set& e) {
            unless_missing(source, e);
        }
    }
    py::object src_md = join(join(package_data_root, "data"), "heartbeat_checklist.md");
    try {
        py::object dst_md = join(join(library, "data"), "heartbeat_checklist.md");
        dst_md.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        g("_copy_checkout_file")(src_md, dst_md);
    } catch (py::error_already_set& e) {
        unless_missing(src_md, e);
    }
}

py::list build_wheel(py::object version, py::object platforms) {
    g("_validate_semver")(version);
    if (!truthy(g("WHEEL_ALLOWLIST"))) build_error(py::str("WHEEL_ALLOWLIST is empty \u2014 no modules to build"));
    py::object staging_dir = make_temp_dir(py::str("tallowmere_staging_"));
    try {
        py::object stage = g("_stage_allowlisted_module");
        for (py::handle module : g("WHEEL_ALLOWLIST")) stage(module, staging_dir);
        copy_package_data(staging_dir);
        py::object pyx_glob = g("_ensure_staged_pyx")(staging_dir);
        g("_cythonize_wheel_sources")(pyx_glob, g("CYTHON_DIRECTIVES"));
        g("_compile_c")(staging_dir);

        py::list all_wheel_paths;
        py::object package = g("_build_wheel_package");
        for (py::handle platform : platforms) {
            // The staged tree travels with the call so the wheels carry what
            // was compiled and staged, not an empty package.
            py::object written = package(py::arg("name") = "tallowmere", py::arg("version") = version,
                                         py::arg("platform") = platform, py::arg("python_requires") = ">=3.10",
                                         py::arg("staging_dir") = staging_dir);
            for (py::handle p : written) all_wheel_paths.append(p);
        }
        g("_run_release_tests")();

        py::list existing;
        for (py::handle p : all_wheel_paths) {
            py::object wheel = path_of(p);
            if (truthy(wheel.attr("exists")())) existing.append(wheel);
        }
        set_global("_LAST_BUILT_WHEELS", existing);
        return all_wheel_paths;
    } catch (py::error_already_set& e) {
        if (e.matches(g("BuildError")) || e.matches(PyExc_ValueError) || !is_ordinary(e)) throw;
        build_error_in(str_of(e.value()), e);
    }
}

}  // namespace

void register_wheel_build(py::module_& m) {
    m.def("build_wheel", &build_wheel, py::arg("version"), py::arg("platforms"),
          "build_wheel(version: str, platforms: List[str]) -> List[Path]\n"
          "\n"
          "Build client wheels from the source checkout in the current directory.\n"
          "\n"
          "Stages the allowlisted modules and the library's data files, translates and\n"
          "compiles them once, packages one wheel per platform tag and interpreter tag,\n"
          "runs the release smoke test and records the wheels for check_update().");
}

}  // namespace tmn::deployment
