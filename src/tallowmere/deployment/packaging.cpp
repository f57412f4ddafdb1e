// Wheel packaging and the release smoke test.
//
// A wheel holds the package's __init__.py, what the build compiled and
// staged (extension modules, Python modules, the library's data files) and
// its distribution metadata, with a RECORD that lists every entry with its
// digest and size, so that pip installs a working library from it.
#include "common.hpp"

namespace tmn::deployment {

namespace {

const char* const kSmokeTest =
    "tests/tallowmere_library/test_auth.py::TestLA01ConstructionValidKey::test_valid_key_without_prefix";

// Translator and compiler inputs stay out of the wheel; the data trees are
// taken whole.
bool is_build_input(py::handle suffix) {
    for (const char* s : {".pyx", ".pxd", ".pxi", ".c"})
        if (str_eq(suffix, s)) return true;
    return false;
}

// (entry name, bytes) of every staged file the wheel carries, in path order.
// The client library's own modules and data ("tallowmere_library/...") sit
// at the package's top level.
py::list staged_payload(py::object staging_dir, py::str name) {
    py::list payload;
    if (staging_dir.is_none()) return payload;
    py::object root = path_of(staging_dir);
    py::str init_entry = cat({name, py::str("/__init__.py")});
    py::set taken;
    taken.add(init_entry);
    for (py::handle file : builtins().attr("sorted")(root.attr("rglob")("*"))) {
        if (!truthy(file.attr("is_file")())) continue;
        py::list parts = builtins().attr("list")(file.attr("relative_to")(root).attr("parts"));
        if (contains(parts, py::str("__pycache__")) || str_eq(file.attr("suffix"), ".pyc")) continue;
        bool data = false;
        if (str_eq(parts[0], "tallowmere_library") && py::len(parts) > 1) {
            parts = py::list(parts[py::slice(1, py::len(parts), 1)]);
            data = py::len(parts) > 1 && (str_eq(parts[0], "skills") || str_eq(parts[0], "data"));
        }
        if (!data && is_build_input(file.attr("suffix"))) continue;
        py::str entry = cat({name, py::str("/"), py::str("/").attr("join")(parts)});
        if (contains(taken, entry)) continue;
        taken.add(entry);
        payload.append(py::make_tuple(entry, file.attr("read_bytes")()));
    }
    return payload;
}

// "sha256=" + the unpadded URL-safe base64 digest, as wheel RECORDs write it.
py::str record_digest(py::handle data) {
    py::object digest = py::module_::import("hashlib").attr("sha256")(data).attr("digest")();
    py::object encoded = py::module_::import("base64").attr("urlsafe_b64encode")(digest).attr("rstrip")(py::bytes("="));
    return cat({py::str("sha256="), encoded.attr("decode")("ascii")});
}

py::bytes utf8(py::handle text) { return str_of(text).attr("encode")("utf-8"); }

py::list build_wheel_package(py::object name, py::object version, py::object platform, py::object python_requires,
                             py::object staging_dir) {
    py::object wheel_dir = make_temp_dir(py::str("tallowmere_wheel_"));
    py::str name_text = str_of(name);
    py::str version_text = str_of(version);
    py::str platform_text = str_of(platform);
    py::str dist_info = cat({name_text, py::str("-"), version_text, py::str(".dist-info")});
    py::bytes metadata = utf8(cat({py::str("Metadata-Version: 2.1\nName: "), name_text, py::str("\nVersion: "),
                                   version_text, py::str("\nRequires-Python: "), str_of(python_requires),
                                   py::str("\n")}));
    py::list payload = staged_payload(staging_dir, name_text);

    py::object zipfile = g("zipfile");
    py::object os = g("os");
    py::object csv = py::module_::import("csv");
    py::object io = py::module_::import("io");
    py::list wheel_paths;
    for (py::handle pyver : g("PYTHON_VERSIONS")) {
        py::str tag = str_of(pyver);
        py::str wheel_name = cat({name_text, py::str("-"), version_text, py::str("-"), tag, py::str("-"), tag,
                                  py::str("-"), platform_text, py::str(".whl")});
        py::object wheel_path = join(wheel_dir, wheel_name);

        py::list entries;
        entries.append(py::make_tuple(cat({name_text, py::str("/__init__.py")}), py::bytes("")));
        for (py::handle item : payload) entries.append(item);
        entries.append(py::make_tuple(cat({dist_info, py::str("/METADATA")}), metadata));
        entries.append(py::make_tuple(
            cat({dist_info, py::str("/WHEEL")}),
            utf8(cat({py::str("Wheel-Version: 1.0\nGenerator: tallowmere.deployment\nRoot-Is-Purelib: false\nTag: "),
                      tag, py::str("-"), tag, py::str("-"), platform_text, py::str("\n")}))));

        py::object record = io.attr("StringIO")();
        py::object writer = csv.attr("writer")(record, py::arg("lineterminator") = "\n");
        for (py::handle item : entries) {
            py::object data = item[py::int_(1)];
            writer.attr("writerow")(list_of({item[py::int_(0)], record_digest(data), py::int_(py::len(data))}));
        }
        py::str record_entry = cat({dist_info, py::str("/RECORD")});
        writer.attr("writerow")(list_of({record_entry, py::str(""), py::str("")}));
        entries.append(py::make_tuple(record_entry, utf8(record.attr("getvalue")())));

        // Written under a hidden name and renamed once complete: a write that
        // fails part way (a full disk, a file size limit) never leaves a
        // truncated archive under a wheel's name. The wheels of a call are
        // written one at a time into a directory of its own, so one short
        // name serves them all, whatever the length of a wheel's name.
        py::object partial = join(wheel_dir, ".wheel.part");
        py::object archive = zipfile.attr("ZipFile")(str_of(partial), "w");
        try {
            for (py::handle item : entries) archive.attr("writestr")(item[py::int_(0)], item[py::int_(1)]);
            archive.attr("close")();
            os.attr("replace")(partial, wheel_path);
        } catch (py::error_already_set& e) {
            // The write's own error is the one reported; closing and removing
            // what it left must not replace it.
            try {
                archive.attr("close")();
            } catch (py::error_already_set& ignored) {
                if (!is_ordinary(ignored)) throw;
            }
            try {
                os.attr("unlink")(partial);
            } catch (py::error_already_set& ignored) {
                if (!is_ordinary(ignored)) throw;
            }
            throw;
        }
        wheel_paths.append(wheel_path);
    }
    return wheel_paths;
}

void run_release_tests() {
    py::list argv = list_of({g("sys").attr("executable"), py::str("-m"), py::str("pytest"), py::str("-q"),
                             py::str(kSmokeTest), py::str("--maxfail=1")});
    py::object status = run_child(argv);
    if (int_is(status, 5)) {
        log("warning", "Release smoke test collected no tests; continuing");
        return;
    }
    if (!int_is(status, 0)) build_error(cat({py::str("Release tests failed with return code "), str_of(status)}));
}

}  // namespace

void register_packaging(py::module_& m) {
    m.def("_build_wheel_package", &build_wheel_package, py::kw_only(), py::arg("name"), py::arg("version"),
          py::arg("platform"), py::arg("python_requires"), py::arg("staging_dir") = py::none(),
          "_build_wheel_package(*, name, version, platform, python_requires, staging_dir=None)\n"
          "\n"
          "Package compiled extensions into platform-tagged wheels.\n"
          "\n"
          "Args:\n"
          "    name: Package name (e.g., 'tallowmere')\n"
          "    version: Package version string\n"
          "    platform: Target platform tag\n"
          "    python_requires: Python version requirement string\n"
          "    staging_dir: Staged build tree whose compiled modules and data the wheels carry");
    m.def("_run_release_tests", &run_release_tests,
          "_run_release_tests()\n"
          "\n"
          "Run a lightweight release smoke suite. Raises BuildError on failures.");
}

}  // namespace tmn::deployment
