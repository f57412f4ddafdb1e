// Loading of the era's per-platform evaluation modules from the data
// directory by file location: "era_data-<tag>.so" (when present) and
// "backtester-<tag>.so" as the modules `era_data` and `backtester`.
//
// Downloaded code is never run unchecked: before a module file is executed,
// its size and SHA-256 must equal its entry in the directory's manifest.json
// (kind and platform included). The data directory goes to the end of
// sys.path, so nothing in it can shadow a standard or installed module.
#include "common.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "py/error_text.hpp"
#include "py/posix_fs.hpp"

namespace tmn::enrol {

namespace {

constexpr long HASH_CHUNK_BYTES = 1 << 20;

py::object load_extension_from_path(py::object module_name, py::object path) {
    py::object modules = lib().sys.attr("modules");
    py::object existing = modules.attr("get")(module_name);
    if (!existing.is_none() && compare(attr_or_none(existing, "__file__"), path, Py_EQ)) return existing;
    py::object util = lib().importlib_util;
    py::object spec = util.attr("spec_from_file_location")(module_name, path);
    if (spec.is_none() || attr_or_none(spec, "loader").is_none())
        fail(PyExc_RuntimeError, cat({"Could not create import spec for ", path}));
    // The import machinery records a relative path made absolute: a module
    // loaded from this very file is known by that form, and is not run again.
    if (!existing.is_none() && compare(attr_or_none(existing, "__file__"), attr_or_none(spec, "origin"), Py_EQ))
        return existing;
    py::object mod = util.attr("module_from_spec")(spec);
    modules[module_name] = mod;
    try {
        spec.attr("loader").attr("exec_module")(mod);
    } catch (py::error_already_set& e) {
        if (ordinary(e) && modules.attr("get")(module_name).is(mod)) modules.attr("pop")(module_name, py::none());
        throw;
    }
    return mod;
}

py::object sync_error(const char* name) { return py::module_::import("tallowmere.sync").attr(name); }

// Refuses a module file that manifest.json does not list, with this kind and
// platform, at exactly this size and SHA-256.
void verify_against_manifest(py::object dir, py::object file_name, const char* kind, py::object platform) {
    py::object os_path = lib().os_path;
    py::object manifest_path = os_path.attr("join")(dir, "manifest.json");
    py::object path = os_path.attr("join")(dir, file_name);
    if (!truthy(os_path.attr("isfile")(manifest_path)))
        fail(sync_error("ManifestError"), cat({"no manifest.json beside ", path, " to verify it against"}));
    py::object manifest;
    {
        // Only a regular file: a FIFO put there after the test above would block the load for ever.
        py::object f = open_regular_text(manifest_path);
        try {
            manifest = lib().json.attr("load")(f);
        } catch (py::error_already_set&) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    py::object files = PyDict_Check(manifest.ptr()) ? dict_get(manifest, "files") : py::object(py::none());
    py::object entry = PyDict_Check(files.ptr()) ? dict_get(files, file_name) : py::object(py::none());
    if (!PyDict_Check(entry.ptr()) || !str_eq(dict_get(entry, "kind"), kind) ||
        !compare(dict_get(entry, "platform"), platform, Py_EQ))
        fail(sync_error("ManifestError"),
             cat({"manifest.json lists no ", kind, " for platform ", platform, " at ", file_name}));
    py::object expected_size = dict_get(entry, "size_bytes");
    py::object expected_sha = dict_get(entry, "sha256");
    // Size and digest are taken of one open descriptor of a regular file: the
    // open never waits and a FIFO or device, whose read may never end (or that
    // no manifest entry can describe), is refused.
    const std::string path_b = posix::fs_bytes(path);
    int err = 0;
    int fd = posix::open_nogil(path_b, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, err);
    if (fd < 0) posix::raise_errno(err, path);
    struct stat st;
    err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (!err && !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(sync_error("IntegrityError"), cat({file_name, " is not a regular file"}));
    }
    if (!err) err = posix::clear_nonblock(fd);
    if (err) {
        ::close(fd);
        posix::raise_errno(err, path);
    }
    // io.open owns the descriptor from here, also when it fails.
    py::object f = py::module_::import("io").attr("open")(fd, "rb");
    py::object size = py::int_(static_cast<long long>(st.st_size));
    if (!compare(size, expected_size, Py_EQ)) {
        f.attr("close")();
        fail(sync_error("IntegrityError"), cat({file_name, " is ", size, " bytes; manifest.json lists ", expected_size}));
    }
    py::object digest = lib().hashlib.attr("sha256")();
    try {
        for (;;) {
            py::object chunk = f.attr("read")(HASH_CHUNK_BYTES);
            if (!truthy(chunk)) break;
            digest.attr("update")(chunk);
        }
    } catch (py::error_already_set&) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    if (!compare(digest.attr("hexdigest")(), expected_sha, Py_EQ))
        fail(sync_error("IntegrityError"), cat({file_name, " does not match the SHA-256 that manifest.json lists"}));
}

py::object load_per_era_backtester(py::object data_dir) {
    py::object os_path = lib().os_path;
    py::object expanded = os_path.attr("expanduser")(truthy(data_dir) ? data_dir : py::str(DEFAULT_DATA_DIR));
    py::object resolved = os_path.attr("realpath")(expanded);
    py::object sys_path = lib().sys.attr("path");
    if (!contains(sys_path, resolved)) sys_path.attr("append")(resolved);
    py::object tag = mattr("CURRENT_PLATFORM");
    py::str backtester_name = cat({"backtester-", tag, ".so"});
    py::object backtester_path = os_path.attr("join")(expanded, backtester_name);
    if (!truthy(os_path.attr("exists")(backtester_path)))
        fail(PyExc_RuntimeError,
             cat({"Per-era backtester runtime is required at ", backtester_path, ". Run sync/register again."}));
    try {
        py::str era_data_name = cat({"era_data-", tag, ".so"});
        py::object era_data_path = os_path.attr("join")(expanded, era_data_name);
        if (truthy(os_path.attr("exists")(era_data_path))) {
            verify_against_manifest(expanded, era_data_name, "vault_module", tag);
            mattr("_load_extension_from_path")("era_data", era_data_path);
        }
        verify_against_manifest(expanded, backtester_name, "backtester_module", tag);
        py::object backtester = mattr("_load_extension_from_path")("backtester", backtester_path);
        log("info", "Loaded per-era backtester from %s", {backtester_path});
        return backtester;
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        fail_from(PyExc_RuntimeError,
                  cat({"Per-era backtester runtime failed to load at ", backtester_path, ": ", error_text(e.value())}), e);
    }
}

}  // namespace

void bind_per_era(py::module_& m) {
    m.def("_load_extension_from_path", &load_extension_from_path, py::arg("module_name"), py::arg("path"),
          "The module registered under module_name for the file at path, loading it when needed.");
    m.def("_load_per_era_backtester", &load_per_era_backtester, py::arg("data_dir"),
          "Load the era's era_data (when present) and backtester modules from the data directory, each checked "
          "against manifest.json first; returns the backtester module.");
}

}  // namespace tmn::enrol
