// The upgrade step of the version gate: install the first locally built
// wheel that pip accepts into a private directory of its own and read back
// the version that landed there. The running library is never touched.
#include <cerrno>

#include "common.hpp"

namespace tmn::deployment {

namespace {

const char* const kCurrentAcceptable = "Could not auto-update from a local wheel. Current version acceptable.";

py::object installed_version_in(py::object install_target) {
    // Highest valid "tallowmere-<version>.dist-info" directly inside; a
    // directory that does not exist has no entries.
    py::object compare_versions = g("_compare_versions");
    py::object best = py::none();
    for (py::handle entry : path_of(install_target).attr("glob")("tallowmere-*.dist-info")) {
        py::str name = entry.attr("name");
        Py_ssize_t n = PyUnicode_GetLength(name.ptr());
        py::object version = valid_or_none(steal(PyUnicode_Substring(name.ptr(), 11, n - 10)));
        if (version.is_none()) continue;
        if (best.is_none() || int_is(compare_versions(best, version), -1)) best = version;
    }
    return best;
}

// The caller's environment with PYTHONSAFEPATH set: "python -m pip" puts the
// working directory first on the module path, so a pip.py or pip/ left in
// the directory the caller works in (a shared one, a download folder) would
// be what runs, as this user. The interpreter then takes pip from its own
// installation; the working directory itself stays the caller's.
// PYTHONPATH puts the working directory back the same way: an empty entry
// (what PYTHONPATH="$PYTHONPATH:/opt/lib" in a shell profile leaves when it
// was unset) names it, and a relative entry a directory below it. Only absolute entries are
// passed on.
py::dict pip_environment() {
    py::object os = g("os");
    py::dict env = py::dict(os.attr("environ"));
    env["PYTHONSAFEPATH"] = py::str("1");
    py::str name("PYTHONPATH");
    if (env.contains(name)) {
        py::object sep = os.attr("pathsep");
        py::object isabs = os.attr("path").attr("isabs");
        py::list kept;
        for (py::handle entry : env[name].attr("split")(sep))
            if (truthy(isabs(entry))) kept.append(entry);
        if (py::len(kept) == 0)
            (void)env.attr("pop")(name);
        else
            env[name] = sep.attr("join")(kept);
    }
    return env;
}

py::object installed_version_by_pip() {
    py::object completed;
    try {
        py::list argv = list_of({g("sys").attr("executable"), py::str("-m"), py::str("pip"), py::str("show"),
                                 py::str("tallowmere")});
        completed = g("subprocess").attr("run")(argv, py::arg("capture_output") = true, py::arg("text") = true,
                                                py::arg("check") = false, py::arg("env") = pip_environment());
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::none();
    }
    if (!int_is(completed.attr("returncode"), 0)) return py::none();
    py::object stdout_text = completed.attr("stdout");
    if (stdout_text.is_none()) return py::none();
    for (py::handle line : stdout_text.attr("splitlines")()) {
        if (!truthy(line.attr("startswith")("Version:"))) continue;
        // Only the first "Version:" line counts.
        py::object value = line.attr("split")(":", 1)[py::int_(1)].attr("strip")();
        return valid_or_none(value);
    }
    return py::none();
}

py::object installed_tallowmere_version(py::object install_target) {
    if (!install_target.is_none()) return installed_version_in(install_target);
    return installed_version_by_pip();
}

// Only a version actually read counts: the one pip left in the install
// target, else the one read from a candidate's file name. The requested
// minimum is never reported back as if it had been installed.
py::object resolve_updated_version(py::object /*min_library_version*/, py::object preferred_version,
                                   py::object install_target) {
    py::object actual = g("_installed_tallowmere_version")(install_target);
    if (!actual.is_none()) return actual;
    if (preferred_version.is_none()) return py::none();
    return valid_or_none(preferred_version);
}

// pip moves an install into the target one top-level entry at a time, so a
// run that ends part way (killed, or failing on a later move) leaves the
// entries it had moved. The target is this call's own and holds nothing but
// failed runs until one succeeds: emptied after each failure, it never keeps
// half an install, and the version read back after a later success is that
// install's, not a leftover dist-info of a newer wheel that failed.
void discard_failed_attempt(py::handle install_target) {
    py::object os = g("os");
    py::object shutil = g("shutil");
    py::list entries;
    try {
        entries = py::list(os.attr("listdir")(install_target));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    py::object os_path = os.attr("path");
    for (py::handle name : entries) {
        py::object entry = os_path.attr("join")(install_target, name);
        try {
            if (truthy(os_path.attr("isdir")(entry)) && !truthy(os_path.attr("islink")(entry)))
                shutil.attr("rmtree")(entry);
            else
                os.attr("unlink")(entry);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

// A wheel's path as pip's operand. pip reads a word that begins with "-" as
// its own option (under a directory named "-r", the rest was read as a
// requirements file) and one whose first component ends in a scheme's ":"
// as a URL ("file:/srv/x.whl" installed /srv/x.whl, not the file checked
// here). A relative path goes with "./" in front: the same file, readable
// only as a path. Absolute paths, what the wheel build records, go as they are.
py::str installer_operand(py::handle candidate) {
    py::str text = str_of(candidate);
    if (truthy(g("os").attr("path").attr("isabs")(text))) return text;
    return cat({py::str("./"), text});
}

py::object auto_update(py::object min_library_version) {
    g("_validate_semver")(min_library_version);
    py::object compare_versions = g("_compare_versions");
    bool current_meets_min = compare(compare_versions(g("_CURRENT_VERSION"), min_library_version), py::int_(0), Py_GE);
    py::object preferred = py::none();
    py::object install_target = make_temp_dir(py::str("tallowmere_auto_update_"));

    bool pip_succeeded = false;
    py::object extract = g("_extract_version_from_wheel_path");
    for (py::handle candidate : g("_cached_wheel_candidates")()) {
        py::object version = extract(candidate);
        if (truthy(version)) preferred = version;
        py::object status;
        try {
            // pip opens whatever stands at the name: a FIFO there would hold
            // the era transition for good, and a directory is taken for a
            // project whose build code pip runs. Only a regular file (a link
            // to one included) goes to pip; a missing one is pip's to refuse.
            py::object os_path = g("os").attr("path");
            if (truthy(os_path.attr("exists")(candidate)) && !truthy(os_path.attr("isfile")(candidate)))
                raise_ready(builtins().attr("OSError")(EINVAL, py::str("Not a regular file"), str_of(candidate)));
            py::list argv;
            argv.append(g("sys").attr("executable"));
            for (const char* a : {"-m", "pip", "install", "--upgrade", "--ignore-installed", "--target"})
                argv.append(py::str(a));
            argv.append(str_of(install_target));
            argv.append(installer_operand(candidate));
            status = g("subprocess").attr("run")(argv, py::arg("env") = pip_environment()).attr("returncode");
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            log("warning", "local wheel install failed: %s", e.value());
            continue;
        }
        if (int_is(status, 0)) {
            pip_succeeded = true;
            break;
        }
        discard_failed_attempt(str_of(install_target));
    }

    if (pip_succeeded) {
        py::object actual = g("_resolve_updated_version")(min_library_version, preferred, install_target);
        if (!actual.is_none() && compare(compare_versions(actual, min_library_version), py::int_(0), Py_GE))
            return g("UpdateResult")(true, actual, py::none());
    }
    if (current_meets_min) return g("UpdateResult")(false, py::none(), py::str(kCurrentAcceptable));
    raise_text(g("LibraryUpdateRequired"),
               cat({py::str("tallowmere >= "), str_of(min_library_version),
                    py::str(" required. Build a local wheel with build_wheel() and install it with: "
                            "pip install --upgrade /path/to/tallowmere-*.whl")}));
}

}  // namespace

void register_upgrade(py::module_& m) {
    m.def("_installed_tallowmere_version", &installed_tallowmere_version, py::arg("install_target") = py::none(),
          "_installed_tallowmere_version(install_target: Optional[Path] = None) -> Optional[str]\n"
          "\n"
          "The highest valid tallowmere-*.dist-info version inside install_target, or,\n"
          "without a directory, the version pip shows for the installed distribution.");
    m.def("_resolve_updated_version", &resolve_updated_version, py::arg("min_library_version"),
          py::arg("preferred_version") = py::none(), py::arg("install_target") = py::none(),
          "_resolve_updated_version(min_library_version: str, preferred_version: Optional[str] = None, "
          "install_target: Optional[Path] = None) -> Optional[str]\n"
          "\n"
          "The version an installation actually brought: the installed distribution's,\n"
          "else the valid version read from the wheel's name, else None.");
    m.def("auto_update", &auto_update, py::arg("min_library_version"),
          "auto_update(min_library_version: str) -> UpdateResult\n"
          "\n"
          "Auto-install from the local built-wheel cache, with explicit failure handling.");
}

}  // namespace tmn::deployment
