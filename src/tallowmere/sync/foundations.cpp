// The platform tag, declaration entries and manifest.json, the HTTP
// settings, hashing and atomic writes, the seed file and era markers.
#include <cmath>
#include <cstring>
#include <limits>

#include "common.hpp"

namespace tmn::sync {

// ------------------------------------------------------------------ platform

py::str detect_platform() {
    Lib& l = lib();
    // Looked up at call time, so the table can be exercised with other names.
    py::object system = l.platform.attr("system")().attr("lower")();
    py::object machine = l.platform.attr("machine")().attr("lower")();
    auto is = [](py::handle o, const char* s) { return text_eq(o, s); };
    bool x86 = is(machine, "x86_64") || is(machine, "amd64");
    bool arm = is(machine, "aarch64") || is(machine, "arm64");
    if (is(system, "linux") && x86) return py::str("linux_x86_64");
    if (is(system, "linux") && arm) return py::str("linux_aarch64");
    if (is(system, "darwin") && x86) return py::str("macos_x86_64");
    if (is(system, "darwin") && arm) return py::str("macos_arm64");
    if (is(system, "windows")) return py::str("windows_amd64");
    return cat({system, "_", machine});
}

py::object current_platform() { return A(lib().module, "CURRENT_PLATFORM"); }

// ------------------------------------------------------------------ declarations

bool is_declaration(py::handle file_path, py::handle file_info) {
    py::object kind = is_mapping(file_info) ? get(file_info, "kind", py::str("")) : py::object(py::str(""));
    py::str text = str_of(file_path);
    Py_ssize_t hit = PyUnicode_Tailmatch(text.ptr(), py::str(".pxd").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (hit < 0) throw py::error_already_set();
    if (hit) return true;
    return text_eq(kind, "vault_declaration") || text_eq(kind, "backtester_declaration");
}

bool has_declarations(py::handle manifest) {
    py::object files = attr_or(manifest, "files", py::dict());
    if (!is_mapping(files)) return false;
    for (py::handle item : files.attr("items")()) {
        auto [path, info] = unpack2(item);
        if (is_declaration(path, info)) return true;
    }
    return false;
}

py::object drop_declarations(py::object manifest_data) {
    py::object files = manifest_data.attr("get")("files");
    if (!is_mapping(files)) return manifest_data;
    py::dict kept;
    Py_ssize_t total = 0;
    for (py::handle item : files.attr("items")()) {
        auto [path, info] = unpack2(item);
        ++total;
        if (!is_declaration(path, info)) kept[path] = info;
    }
    if (py::len(kept) == static_cast<size_t>(total)) return manifest_data;
    py::dict out = steal(PyDict_New());
    for (py::handle item : manifest_data.attr("items")()) {
        auto [key, value] = unpack2(item);
        out[key] = value;
    }
    out["files"] = kept;
    return out;
}

void require_file_table(py::handle manifest_data) {
    Lib& l = lib();
    py::str key("files");
    if (!contains(manifest_data, key)) return;
    // Read entry by entry further on: anything but mappings failed there as
    // AttributeError, far from the manifest that caused it.
    py::object files = manifest_data[key];
    if (!is_mapping(files))
        fail(l.ManifestError, cat({"Manifest files must be an object, got ", py::str(type_name(files))}));
    for (py::handle item : files.attr("items")()) {
        auto [path, info] = unpack2(item);
        if (!is_mapping(info))
            fail(l.ManifestError, cat({"Manifest file entry ", quoted(path), " must be an object, got ",
                                       py::str(type_name(info))}));
        // The size is summed for the disk check and bounds the download: one
        // that is no number failed there as TypeError, and NaN as ValueError
        // only once the other files had landed. A fraction of a byte (or
        // true/false) bounded the download at the whole bytes below it while
        // the verification compared the file with the value as given, so the
        // file counted as corrupt after every repair.
        py::str size_key("size_bytes");
        if (!contains(info, size_key)) continue;
        py::object size = info[size_key];
        const bool is_bool = PyBool_Check(size.ptr());
        if (PyLong_Check(size.ptr()) && !is_bool) continue;
        if (PyFloat_Check(size.ptr())) {
            const double v = PyFloat_AS_DOUBLE(size.ptr());
            if (std::isfinite(v) && std::floor(v) == v) continue;
        }
        fail(l.ManifestError,
             cat({"Manifest file entry ", quoted(path), " size_bytes must be a number of bytes, got ",
                  PyFloat_Check(size.ptr()) || is_bool ? py::str(py::repr(size)) : py::str(type_name(size))}));
    }
}

py::object manifest_json_bytes(py::handle manifest_data) {
    // The serialiser's defaults: ", " and ": ", members in the mapping's order, ASCII only.
    return lib().json.attr("dumps")(manifest_data).attr("encode")("utf-8");
}

void write_manifest_json(py::handle data_dir, py::handle manifest_data) {
    py::object path = join(data_dir, "manifest.json");
    py::object data = manifest_json_bytes(manifest_data);
    atomic_write(path, data);
}

// ------------------------------------------------------------------ settings

namespace {

py::object env_raw(const char* name) { return lib().os.attr("environ").attr("get")(name); }

bool absent(py::handle raw) { return raw.is_none() || (PyUnicode_Check(raw.ptr()) && PyUnicode_GET_LENGTH(raw.ptr()) == 0); }

// int(raw), held at the ends of 64 bits; nullopt for text that is not a
// decimal integer. A value past 64 bits is a number all the same: below
// zero it gets the range rule of a negative one (taken for text that does
// not parse, -10**20 workers gave the default of 8, not 1), above it the
// largest count.
std::optional<long long> parse_int(py::handle raw) {
    PyObject* v = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), raw.ptr());
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw py::error_already_set();
    }
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v, &overflow);
    Py_DECREF(v);
    if (overflow) return overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    return r;
}

// float(raw), finite only: inf and nan are no usable number of seconds.
std::optional<double> parse_float(py::handle raw) {
    PyObject* v = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), raw.ptr());
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw py::error_already_set();
    }
    double d = PyFloat_AS_DOUBLE(v);
    Py_DECREF(v);
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

}  // namespace

// A positive number of seconds: unparsable text or a value not above zero
// gives the default with the "Invalid" / "Non-positive" warning.
static double seconds_setting(const char* name, py::handle raw, double dflt) {
    if (absent(raw)) return dflt;
    std::optional<double> v = parse_float(raw);
    if (!v) {
        log("warning", ("Invalid " + std::string(name) + "=%r; using %.1fs").c_str(), raw, dflt);
        return dflt;
    }
    if (*v <= 0) {
        log("warning", ("Non-positive " + std::string(name) + "=%r; using %.1fs").c_str(), raw, dflt);
        return dflt;
    }
    return *v;
}

double http_timeout_seconds() {
    py::object environ = lib().os.attr("environ");
    py::object raw = contains(environ, py::str("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS"))
                         ? env_raw("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS")
                         : env_raw("TALLOWMERE_SYNC_HTTP_TIMEOUT");
    return seconds_setting("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS", raw, HTTP_TIMEOUT_SECONDS);
}

double http_deadline_seconds() {
    return seconds_setting("TALLOWMERE_SYNC_HTTP_DEADLINE_SECONDS", env_raw("TALLOWMERE_SYNC_HTTP_DEADLINE_SECONDS"),
                           HTTP_DEADLINE_SECONDS);
}

// An integer setting: unparsable text gives the default with the "Invalid"
// warning; below `floor` either gives the default with the "Non-positive"
// warning (`refuse_below`) or is raised to `floor` silently.
static long long int_setting(const char* name, long long dflt, long long floor, bool refuse_below) {
    py::object raw = env_raw(name);
    if (absent(raw)) return dflt;
    std::optional<long long> v = parse_int(raw);
    if (!v) {
        log("warning", ("Invalid " + std::string(name) + "=%r; using %d").c_str(), raw, dflt);
        return dflt;
    }
    if (*v >= floor) return *v;
    if (!refuse_below) return floor;
    log("warning", ("Non-positive " + std::string(name) + "=%r; using %d").c_str(), raw, dflt);
    return dflt;
}

long long http_retries() { return int_setting("TALLOWMERE_SYNC_HTTP_RETRIES", HTTP_RETRIES, 0, false); }

long long http_chunk_bytes() { return int_setting("TALLOWMERE_SYNC_HTTP_CHUNK_BYTES", HTTP_CHUNK_BYTES, 1, true); }

long long max_concurrency() { return int_setting("TALLOWMERE_SYNC_MAX_CONCURRENCY", MAX_CONCURRENCY, 1, false); }

std::optional<double> parallel_timeout_seconds() {
    py::object raw = env_raw("TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS");
    if (absent(raw)) return std::nullopt;
    std::optional<double> v = parse_float(raw);
    if (!v) {
        log("warning", "Invalid TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS=%r; disabling batch timeout", raw);
        return std::nullopt;
    }
    if (*v <= 0) {
        log("warning", "Non-positive TALLOWMERE_SYNC_PARALLEL_TIMEOUT_SECONDS=%r; disabling batch timeout", raw);
        return std::nullopt;
    }
    return v;
}

// ------------------------------------------------------------------ hashing and writes

py::str sha256(py::handle data) {
    return lib().hashlib.attr("sha256")(data).attr("hexdigest")();
}

py::str sha256_file(py::handle path, long long chunk_bytes) {
    // A read of 0 bytes ends the loop at once (the digest of nothing, for any
    // file), and -1 reads the whole file into memory.
    if (chunk_bytes < 1) fail(PyExc_ValueError, cat({"chunk_bytes must be positive, got ", chunk_bytes}));
    py::object h = lib().hashlib.attr("sha256")();
    py::object update = h.attr("update");
    py::object fh = open_regular(path, false);  // a FIFO or device would be read without end
    try {
        py::object read = fh.attr("read");
        py::int_ n(chunk_bytes);
        for (;;) {
            py::object chunk = read(n);
            if (PyBytes_GET_SIZE(chunk.ptr()) == 0) break;
            update(chunk);
        }
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
    return h.attr("hexdigest")();
}

[[noreturn]] void reraise_naming(py::error_already_set& e, py::handle path) {
    if (!e.matches(PyExc_OSError)) throw;
    py::object value = e.value();
    py::object code = value.attr("errno");
    if (!value.attr("filename").is_none() || code.is_none()) throw;
    // OSError(errno, ...) picks the subclass of the errno, as the first one was.
    py::object named = py::handle(PyExc_OSError)(code, value.attr("strerror"), path);
    PyException_SetCause(named.ptr(), value.inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(named.ptr())), named.ptr());
    throw py::error_already_set();
}

void atomic_write(py::handle path, py::handle data) {
    Lib& l = lib();
    py::object target = fspath(path);
    py::object tmp = target + py::str(".tmp");
    py::object parent = l.os_path.attr("dirname")(target);
    if (truthy(parent)) l.os.attr("makedirs")(parent, py::arg("exist_ok") = true);
    py::object fh = builtins().attr("open")(tmp, "wb");
    // A full disk fails the write or, for a short file still in the buffer,
    // the close's flush; either names the temporary file.
    try {
        naming_file(tmp, [&] { fh.attr("write")(data); });
    } catch (py::error_already_set&) {
        try {
            fh.attr("close")();  // its flush fails the same way again: the write's error is the one told
        } catch (py::error_already_set& again) {
            if (!ordinary(again)) throw;
        }
        throw;
    }
    naming_file(tmp, [&] { fh.attr("close")(); });
    l.os.attr("replace")(tmp, target);
}

// ------------------------------------------------------------------ module entries

void require_module_integrity(py::handle file_path, py::handle file_info) {
    if (!is_mapping(file_info) || !is_module_kind(get(file_info, "kind", py::str("")))) return;
    py::object sha = get(file_info, "sha256", py::str(""));
    py::object size = get(file_info, "size_bytes", py::int_(0));
    bool sha_ok = false;
    // Read character by character: text with a lone surrogate has no UTF-8
    // form, and converting it failed as a pybind11 cast error.
    if (PyUnicode_Check(sha.ptr()) && PyUnicode_GET_LENGTH(sha.ptr()) == 64) {
        sha_ok = true;
        for (Py_ssize_t i = 0; i < 64 && sha_ok; ++i) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(sha.ptr(), i);
            sha_ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }
    }
    bool size_ok = is_int(size) && !PyBool_Check(size.ptr()) && compare(size, py::int_(0), Py_GT);
    if (!sha_ok || !size_ok)
        fail(lib().ManifestError, cat({"Manifest module entry ", quoted(file_path),
                                       " must give its sha256 as 64 lower-case hexadecimal digits and a positive"
                                       " size_bytes"}));
}

// ------------------------------------------------------------------ seed file and era markers

py::str seed_meta_path(py::handle path) { return py::str(fspath(path) + py::str(".meta.json")); }

void validate_seed_bytes(py::handle data) {
    Py_ssize_t n = PyObject_Length(data.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != SEED_BYTES)
        fail(lib().SyncError, cat({"shuffle_seed.enc has invalid size: expected 60 bytes, got ", static_cast<long>(n)}));
}

namespace {

bool stat_ok(py::handle path) {
    try {
        lib().os.attr("stat")(path);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError)) return false;
        throw;
    }
}

}  // namespace

// The seed's content with a bound: a regular file of another size is refused
// by its size unread (read whole, a huge one went into memory), anything
// else at the path (a device, a pipe) gives at most one byte past the seed,
// and neither the open nor the read waits for a pipe's writer.
static py::object read_seed_bounded(py::handle path) {
    Lib& l = lib();
    py::object os_open = l.os.attr("open");
    py::object no_wait = py::getattr(l.os, "O_NONBLOCK", py::int_(0));
    py::cpp_function opener([os_open, no_wait](py::object p, py::object flags) {
        return os_open(p, flags.attr("__or__")(no_wait));
    });
    py::object fh = builtins().attr("open")(path, "rb", py::arg("opener") = opener);
    py::object data;
    try {
        py::object fd = fh.attr("fileno")();
        py::object st = l.os.attr("fstat")(fd);
        if (truthy(py::module_::import("stat").attr("S_ISREG")(st.attr("st_mode")))) {
            if (truthy(no_wait)) l.os.attr("set_blocking")(fd, true);
            py::object size = st.attr("st_size");
            if (!eq(size, py::int_(SEED_BYTES)))
                fail(l.SyncError, cat({"shuffle_seed.enc has invalid size: expected 60 bytes, got ", size}));
        }
        data = fh.attr("read")(SEED_BYTES + 1);
        if (data.is_none()) data = py::bytes("");  // a pipe with nothing in it yet
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
    return data;
}

void validate_seed_file(py::handle path, py::handle expected_era_id) {
    Lib& l = lib();
    if (!stat_ok(path)) fail(l.SyncError, py::str("shuffle_seed.enc is missing"));
    validate_seed_bytes(read_seed_bounded(path));
    if (expected_era_id.is_none()) return;
    py::str meta = seed_meta_path(path);
    if (!stat_ok(meta)) fail(l.SyncError, py::str("shuffle_seed.enc era metadata is missing"));
    py::object doc;
    try {
        doc = l.json.attr("loads")(read_whole(meta, true));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        fail_from(l.SyncError, py::str("shuffle_seed.enc era metadata is invalid"), e);
    }
    // A marker that is no JSON object is as unusable as one that does not
    // parse: the seed is fetched again rather than the sync failing for good.
    if (!is_mapping(doc)) fail(l.SyncError, py::str("shuffle_seed.enc era metadata is invalid"));
    py::object value = get(doc, "era_id");
    py::object marker_era;
    try {
        marker_era = to_int(value);
    } catch (py::error_already_set& e) {
        if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError))) throw;
        fail_from(l.EraError, cat({"shuffle_seed.enc era metadata has invalid era_id=", quoted(value)}), e);
    }
    py::object expected = to_int(expected_era_id);
    if (!eq(marker_era, expected))
        fail(l.EraError, cat({"shuffle_seed.enc era_id=", marker_era, " does not match manifest era_id=", expected}));
}

void write_seed_metadata(py::handle path, py::handle era_id) {
    py::dict doc;
    doc["era_id"] = to_int(era_id);
    py::object data = lib().json.attr("dumps")(doc).attr("encode")("utf-8");
    atomic_write(seed_meta_path(path), data);
}

py::object parse_era_directory_id(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return py::none();
    py::str text = borrow(name);
    Py_ssize_t skip;
    if (PyUnicode_Tailmatch(text.ptr(), py::str("era_").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1)
        skip = 4;
    else if (PyUnicode_Tailmatch(text.ptr(), py::str("era").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1)
        skip = 3;
    else
        return py::none();
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object rest = steal(PyUnicode_Substring(text.ptr(), skip, PyUnicode_GET_LENGTH(text.ptr())));
    if (PyUnicode_GET_LENGTH(rest.ptr()) == 0 || !truthy(rest.attr("isdecimal")())) return py::none();
    try {
        return to_int(rest);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return py::none();
        throw;
    }
}

}  // namespace tmn::sync
