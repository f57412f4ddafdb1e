// Manifest paths and download URLs: a path from the platform never steers a
// write outside the data directory, nor a download to the API server.
#include <cerrno>
#include <cstring>

#include "common.hpp"

namespace tmn::sync {

namespace {

// The longest file name the usual file systems take (ext4, XFS, btrfs, tmpfs, APFS).
constexpr long long NAME_MAX_BYTES = 255;

// Bytes of a text without lone surrogates in UTF-8 (the file name's length).
long long utf8_length(py::handle text) {
    Py_ssize_t n = 0;
    if (!PyUnicode_AsUTF8AndSize(text.ptr(), &n)) throw py::error_already_set();
    return static_cast<long long>(n);
}

// One of the file system's limits for names under `dir`, else the usual one.
long long path_limit(py::handle dir, const char* name, long long usual) {
    try {
        py::object v = lib().os.attr("pathconf")(dir, name);
        if (is_int(v) && to_ll(v) > 0) return to_ll(v);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
    }
    return usual;
}

bool has_surrogate(py::handle text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

}  // namespace

py::str safe_relative_path(py::handle file_path) {
    Lib& l = lib();
    if (!PyUnicode_Check(file_path.ptr()) || !truthy(file_path.attr("strip")()))
        fail(l.ManifestError, py::str("Manifest file path must be a non-empty relative path"));
    if (contains(file_path, py::str(std::string(1, '\0'))))
        fail(l.ManifestError, cat({"Manifest file path contains NUL byte: ", quoted(file_path)}));
    // JSON lets a lone surrogate through ("\ud800"): such a name has no UTF-8
    // form, so it names no object in the store and, for most, no file here.
    // Taken on, it failed the sync with UnicodeEncodeError once every other
    // file had been fetched, and every later sync the same way.
    if (has_surrogate(file_path))
        fail(l.ManifestError, cat({"Manifest file path is not valid UTF-8 text: ", quoted(file_path)}));
    py::object normalized = file_path.attr("replace")("\\", "/").attr("strip")();
    if (PyUnicode_Tailmatch(normalized.ptr(), py::str("/").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1)
        fail(l.ManifestError, cat({"Manifest file path must be relative: ", quoted(file_path)}));
    py::list kept;
    bool unsafe = false;
    for (py::handle segment : normalized.attr("split")("/")) {
        if (PyUnicode_GET_LENGTH(segment.ptr()) == 0 || text_eq(segment, ".")) continue;
        if (text_eq(segment, "..")) unsafe = true;
        kept.append(segment);
    }
    if (unsafe || py::len(kept) == 0)
        fail(l.ManifestError, cat({"Manifest file path contains unsafe segments: ", quoted(file_path)}));
    // No file system takes a longer name: taken on, the entry failed the
    // sync with OSError (ENAMETOOLONG) once every other file had been
    // fetched, and every later sync the same way.
    for (py::handle segment : kept)
        if (utf8_length(segment) > NAME_MAX_BYTES)
            fail(l.ManifestError, cat({"Manifest file path has a name longer than ", NAME_MAX_BYTES,
                                       " bytes: ", quoted(file_path)}));
    return py::str("/").attr("join")(kept);
}

py::str canonical_dir(py::handle data_dir) { return lib().os_path.attr("realpath")(data_dir); }

namespace {

// Where `rel` (a safe relative path: "/"-separated, no empty, "." or ".."
// segment) leads from the canonical directory `root`, as Path.resolve() finds
// it: each segment is looked at in turn and a link met is resolved; past the
// first segment that cannot be looked at (missing, or its directory
// unreadable) no later one can be either, and the rest is joined as written.
// Resolving the whole path at once took time in the square of its length
// (one manifest entry of a few megabytes held the sync for hours).
py::object resolve_below(py::object root, const py::str& rel) {
    Lib& l = lib();
    py::object join = l.os_path.attr("join");
    py::object lstat = l.os.attr("lstat");
    py::object is_link = py::module_::import("stat").attr("S_ISLNK");
    py::list segments = rel.attr("split")("/");
    const Py_ssize_t n = PyList_GET_SIZE(segments.ptr());
    py::object cur = str_of(root);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object next = join(cur, py::handle(PyList_GET_ITEM(segments.ptr(), i)));
        py::object st;
        try {
            st = lstat(next);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            py::object rest = steal(PyList_GetSlice(segments.ptr(), i, n));
            return join(cur, l.os.attr("sep").attr("join")(rest));
        }
        cur = truthy(is_link(st.attr("st_mode"))) ? str_of(l.pathlib.attr("Path")(next).attr("resolve")()) : next;
    }
    return cur;
}

// The canonical data directory and the canonical target of a manifest path in
// it, symbolic links followed; a loop of links is a refused path, not a crash.
std::pair<py::str, py::str> resolved(py::handle data_dir, py::handle file_path, const py::str& rel) {
    Lib& l = lib();
    try {
        // resolve() follows links as far as the path exists and raises on a loop.
        py::object root = l.pathlib.attr("Path")(data_dir).attr("expanduser")().attr("resolve")();
        py::object target = resolve_below(root, rel);
        return {str_of(root), str_of(target)};
    } catch (py::error_already_set& e) {
        const bool loop = e.matches(PyExc_RuntimeError) ||
                          (e.matches(PyExc_OSError) && eq(attr_or_none(e.value(), "errno"), py::int_(ELOOP)));
        if (!loop) throw;
        fail_from(l.ManifestError, cat({"Manifest file path meets a symbolic link loop: ", quoted(file_path)}), e);
    }
}

// Below the root? (The common path of the two is the root itself.)
void require_inside(py::handle file_path, const py::str& root_s, const py::str& target_s) {
    Lib& l = lib();
    py::object common;
    try {
        common = l.os_path.attr("commonpath")(py::make_tuple(root_s, target_s));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        fail_from(l.ManifestError, cat({"Manifest file path escapes data directory: ", quoted(file_path)}), e);
    }
    if (!eq(common, root_s))
        fail(l.ManifestError, cat({"Manifest file path escapes data directory: ", quoted(file_path)}));
}

bool has_prefix(py::handle text, const char* prefix) {
    return PyUnicode_Tailmatch(text.ptr(), py::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

bool has_suffix(py::handle text, const char* suffix) {
    return PyUnicode_Tailmatch(text.ptr(), py::str(suffix).ptr(), 0, PY_SSIZE_T_MAX, 1) == 1;
}

// "<prefix><tag>.so" with a tag of at least one character.
bool module_file_name(py::handle name, const char* prefix) {
    return has_prefix(name, prefix) && has_suffix(name, ".so") &&
           PyUnicode_GET_LENGTH(name.ptr()) > static_cast<Py_ssize_t>(std::strlen(prefix) + 3);
}

}  // namespace

bool is_era_place(py::handle rel) {
    // A "*.tmp" name is a staging file's: every sync run purges such files,
    // and a download's staging file would be another entry's final file.
    if (has_suffix(rel, ".tmp")) return false;
    py::list segments = rel.attr("split")("/");
    const size_t n = py::len(segments);
    if (n >= 2) {
        for (const char* tree : DATA_TREES)
            if (text_eq(segments[0], tree)) return true;
        return false;
    }
    if (n != 1) return false;
    py::object name = segments[0];
    return text_eq(name, "cycle_charter.json") || module_file_name(name, "backtester-") ||
           module_file_name(name, "era_data-");
}

py::str local_path(py::handle data_dir, py::handle file_path) {
    py::str rel = safe_relative_path(file_path);
    auto [root_s, target_s] = resolved(data_dir, file_path, rel);
    require_inside(file_path, root_s, target_s);
    return target_s;
}

py::str era_local_path(py::handle data_dir, py::handle file_path) {
    Lib& l = lib();
    py::str rel = safe_relative_path(file_path);
    auto [root_s, target_s] = resolved(data_dir, file_path, rel);
    require_inside(file_path, root_s, target_s);
    // Judged where the path really leads: a link inside the directory that
    // points at the wallet is the wallet.
    py::object where = l.os_path.attr("relpath")(target_s, root_s).attr("replace")(l.os.attr("sep"), "/");
    if (!is_era_place(where))
        fail(l.ManifestError, cat({"Manifest file path is not one of the era's data files: ", quoted(file_path)}));
    // The file is written as its staging sibling ("<name>.tmp") first, so
    // that name must fit too, and so must the whole path. Either too long
    // failed the sync with OSError (ENAMETOOLONG) once every other file had
    // been fetched, and every later sync the same way.
    const long long name_max = path_limit(root_s, "PC_NAME_MAX", NAME_MAX_BYTES);
    const long long path_max = path_limit(root_s, "PC_PATH_MAX", 4096);
    // In the file system's own bytes: a link met on the way may lead to a
    // name that is no UTF-8.
    py::object fsencode = l.os.attr("fsencode");
    auto bytes_of = [&](py::handle text) {
        return static_cast<long long>(PyBytes_GET_SIZE(fsencode(text).ptr()));
    };
    py::list names = where.attr("split")("/");
    const Py_ssize_t n = PyList_GET_SIZE(names.ptr());
    bool fits = bytes_of(target_s) + 4 < path_max;
    for (Py_ssize_t i = 0; i < n && fits; ++i)
        fits = bytes_of(PyList_GET_ITEM(names.ptr(), i)) + (i == n - 1 ? 4 : 0) <= name_max;
    if (!fits)
        fail(l.ManifestError, cat({"Manifest file path is too long for a file in the data directory: ",
                                   quoted(file_path)}));
    return target_s;
}

void require_distinct_file(py::dict& seen, py::handle local, py::handle file_path, bool same_file_too) {
    Lib& l = lib();
    py::object first = seen.attr("get")(local);
    if (same_file_too && !first.is_none())
        fail(l.ManifestError,
             cat({"Manifest file paths name the same file: ", quoted(first), " and ", quoted(file_path)}));
    // A file cannot also be a directory of another entry's: the second
    // download failed (IsADirectoryError, NotADirectoryError) once the others
    // had landed, and the directory it left in the file's place failed every
    // later sync, the server's manifest mended or not. Directories are kept
    // under (None, directory), beside the files' own keys.
    py::object holder = seen.attr("get")(py::make_tuple(py::none(), local));
    if (!holder.is_none())
        fail(l.ManifestError,
             cat({"Manifest file paths name a file inside another: ", quoted(file_path), " and ", quoted(holder)}));
    // Nor can its staging file ("<name>.tmp"): a directory there failed the
    // file's every download, and no sync's clean-up removes a directory.
    py::str tmp(".tmp");
    holder = seen.attr("get")(py::make_tuple(py::none(), local + tmp));
    if (!holder.is_none())
        fail(l.ManifestError, cat({"Manifest file paths name a file inside another's staging file: ",
                                   quoted(file_path), " and ", quoted(holder)}));
    py::object dirname = l.os_path.attr("dirname");
    py::object dir = dirname(local);
    for (;;) {
        py::object outer = seen.attr("get")(dir);
        if (!outer.is_none())
            fail(l.ManifestError,
                 cat({"Manifest file paths name a file inside another: ", quoted(outer), " and ", quoted(file_path)}));
        if (PyUnicode_Tailmatch(dir.ptr(), tmp.ptr(), 0, PY_SSIZE_T_MAX, 1) == 1) {
            py::object stem = steal(PySequence_GetSlice(dir.ptr(), 0, PyUnicode_GET_LENGTH(dir.ptr()) - 4));
            outer = seen.attr("get")(stem);
            if (!outer.is_none())
                fail(l.ManifestError, cat({"Manifest file paths name a file inside another's staging file: ",
                                           quoted(outer), " and ", quoted(file_path)}));
        }
        py::tuple key = py::make_tuple(py::none(), dir);
        if (seen.contains(key)) break;  // its ancestors were checked with it
        seen[key] = file_path;
        py::object up = dirname(dir);
        if (eq(up, dir)) break;
        dir = up;
    }
    seen[local] = file_path;
}

namespace {

// The checks of a download's URL: the base URL without its trailing slashes,
// and the manifest path's normal form.
std::pair<py::object, py::str> checked_base(py::handle server_url, py::handle file_path, py::handle base_url) {
    Lib& l = lib();
    py::str rel = safe_relative_path(file_path);
    if (!PyUnicode_Check(base_url.ptr()) || !truthy(base_url.attr("strip")()))
        fail(l.ManifestError, py::str("Manifest base_url is required for R2 artifact downloads"));
    py::object base = base_url.attr("strip")();
    // urlparse keeps a ";params" part of the last segment out of the path.
    py::object parts = l.urlparse.attr("urlparse")(base);
    py::object netloc = parts.attr("netloc");
    if (!text_eq(parts.attr("scheme"), "https") || !truthy(netloc))
        fail(l.ManifestError, py::str("Manifest base_url must be an absolute HTTPS R2 URL"));
    py::object server_netloc = l.urlparse.attr("urlparse")(server_url).attr("netloc");
    if (truthy(server_netloc) && eq(server_netloc, netloc))
        fail(l.ManifestError, py::str("Manifest base_url must not point at the API server"));
    py::object base_path = parts.attr("path").attr("rstrip")("/");
    if (text_eq(base_path, "/data/files") ||
        PyUnicode_Tailmatch(base_path.ptr(), py::str("/data/files/").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1)
        fail(l.ManifestError, py::str("Manifest base_url must not use the API /data/files endpoint"));
    return {base.attr("rstrip")("/"), rel};
}

}  // namespace

py::str file_url(py::handle server_url, py::handle file_path, py::handle base_url) {
    auto [base, rel] = checked_base(server_url, file_path, base_url);
    return cat({base, "/", rel});
}

py::str download_url(py::handle server_url, py::handle file_path, py::handle base_url) {
    auto [base, rel] = checked_base(server_url, file_path, base_url);
    // The path is a file name, not URL text: a "?" or "#" in it would start
    // a query or fragment, a "%" an escape (another object's name), and a
    // blank or a letter outside ASCII made the client refuse the request.
    // What a path segment holds as it is (RFC 3986) stays unchanged.
    py::object quote = lib().urlparse.attr("quote");
    return cat({base, "/", quote(rel, py::arg("safe") = "/!$&'()*+,;=:@")});
}

}  // namespace tmn::sync
