// The manager's cache of file digests, keyed by manifest path and believed
// only while the file's status (size, times, inode) is unchanged; kept in
// .sync_hash_cache.json. Unusable content is a cold miss, never an error.
#include "common.hpp"

namespace tmn::sync {

namespace {

// Turns the JSON file into a dict of entries, answers a lookup by comparing a stored digest and
// four status values with the caller's digest and a fresh stat, and writes the dict back when it
// changed. Lookups, updates and the snapshot for saving share _hash_cache under _hash_cache_lock,
// while stat calls, JSON encoding and the file write stay outside it. _hash_cache_dirty, set by a
// changed entry, decides whether a save writes at all. Loading takes no lock and returns the dict
// without storing it on self.
py::object load_hash_cache(py::object self) {
    Lib& l = lib();
    py::object path = A(self, "_hash_cache_path");
    if (!exists(path)) return py::dict();
    py::object data;
    try {
        data = l.json.attr("loads")(read_whole(path, true));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Ignoring unreadable sync hash cache: %s", e.value());
        return py::dict();
    }
    if (!PyDict_Check(data.ptr())) return py::dict();
    if (!eq(get(data, "version"), py::int_(HASH_CACHE_VERSION))) return py::dict();
    py::object files = get(data, "files");
    if (!PyDict_Check(files.ptr())) return py::dict();
    py::dict out;
    // One malformed entry is dropped without losing the others. Fields inside an entry are not
    // checked here but at lookup.
    for (auto item : py::reinterpret_borrow<py::dict>(files))
        if (PyDict_Check(item.second.ptr())) out[item.first] = steal(PyDict_Copy(item.second.ptr()));
    return out;
}

py::tuple stat_key(py::object local_path) {
    py::object st = lib().os.attr("stat")(local_path);
    py::object inode = st.attr("st_ino");
    if (inode.is_none()) inode = py::int_(0);
    return py::make_tuple(to_int(st.attr("st_size")), to_int(st.attr("st_mtime_ns")), to_int(st.attr("st_ctime_ns")),
                          to_int(inode));
}

py::object cache_stat_key(py::object self, py::object local_path) { return stat_key(local_path); }

// Position k names element k of the tuple from stat_key; both orders must change together, or a
// size would be compared with a time.
const char* const KEY_FIELDS[] = {"size_bytes", "mtime_ns", "ctime_ns", "inode"};

// A stored stat value as an integer: -1 when missing, a fraction
// truncated, decimal text parsed; nullopt for anything else.
std::optional<py::object> cached_int(py::handle entry, const char* name) {
    // No file has size -1, so an entry without size_bytes can never match.
    py::object v = get(entry, name, py::int_(-1));
    if (PyLong_Check(v.ptr())) return to_int(v);
    if (PyFloat_Check(v.ptr())) {
        try {
            return to_int(v);
        } catch (py::error_already_set& e) {
            // Python's JSON reader accepts NaN and Infinity, which have no integer value.
            if (e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError)) return std::nullopt;
            throw;
        }
    }
    if (PyUnicode_Check(v.ptr())) {
        try {
            return to_int(v);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_ValueError)) return std::nullopt;
            throw;
        }
    }
    return std::nullopt;
}

py::object cached_local_sha(py::object self, py::object file_path, py::object local_path, py::object expected_sha) {
    if (!truthy(expected_sha)) return py::none();
    py::tuple key;
    try {
        // Taken before the lock, so a slow file system does not hold up other users of the cache.
        key = stat_key(local_path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return py::none();
        throw;
    }
    Hold hold(A(self, "_hash_cache_lock"));
    py::object entry = A(self, "_hash_cache").attr("get")(file_path);
    if (!PyDict_Check(entry.ptr())) return py::none();
    py::object values[4];
    for (int k = 0; k < 4; ++k) {
        std::optional<py::object> v = cached_int(entry, KEY_FIELDS[k]);
        // A single unusable field makes the whole entry a miss.
        if (!v) return py::none();
        values[k] = *v;
    }
    py::object sha = get(entry, "sha256");
    if (!PyUnicode_Check(sha.ptr()) || !eq(sha, expected_sha)) return py::none();
    // All four must agree: an entry with size_bytes 10 misses once the file has 12 bytes, and also
    // at 10 bytes with a new mtime_ns.
    for (int k = 0; k < 4; ++k)
        if (!eq(values[k], key[k])) return py::none();
    return expected_sha;
}

// The digest is stored as given, paired with the file's status at the time of this call.
void remember_local_sha(py::object self, py::object file_path, py::object local_path, py::object actual_sha) {
    if (!truthy(actual_sha)) return;
    py::tuple key;
    try {
        key = stat_key(local_path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return;
        throw;
    }
    py::dict entry;
    entry["sha256"] = actual_sha;
    for (int k = 0; k < 4; ++k) entry[KEY_FIELDS[k]] = key[k];
    Hold hold(A(self, "_hash_cache_lock"));
    py::object cache = A(self, "_hash_cache");
    py::object old = cache.attr("get")(file_path);
    // An identical entry leaves the dirty flag alone, so a run that changes nothing causes no
    // write.
    if (!old.is_none() && eq(old, entry)) return;
    // The old entry is replaced, not edited: a snapshot being encoded without the lock may still
    // refer to it.
    cache[file_path] = entry;
    set(self, "_hash_cache_dirty", py::bool_(true));
}

void persist_hash_cache(py::object self) {
    py::dict snapshot;
    {
        Hold hold(A(self, "_hash_cache_lock"));
        if (!truthy(A(self, "_hash_cache_dirty"))) return;
        snapshot["version"] = py::int_(HASH_CACHE_VERSION);
        // A shallow copy is enough, since updates replace entries whole. The flag is cleared under
        // the same lock, so an update made during the write sets it again and is saved next time.
        snapshot["files"] = builtins().attr("dict")(A(self, "_hash_cache"));
        set(self, "_hash_cache_dirty", py::bool_(false));
    }
    try {
        py::object text = lib().json.attr("dumps")(snapshot, py::arg("sort_keys") = true);
        atomic_write(A(self, "_hash_cache_path"), text.attr("encode")("utf-8"));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to persist sync hash cache: %s", e.value());
        // The first lock ended with its block. Setting the flag again lets the next call retry the
        // save.
        Hold hold(A(self, "_hash_cache_lock"));
        set(self, "_hash_cache_dirty", py::bool_(true));
    }
}

}  // namespace

void add_hash_cache_methods(py::dict& ns) {
    ns["_load_hash_cache"] = method_object("_load_hash_cache", &load_hash_cache,
                                           "Load local SHA cache; invalid cache content is a cold miss.");
    ns["_cache_stat_key"] = method_object("_cache_stat_key", &cache_stat_key, py::arg("local_path"));
    // Without expected_sha the lookup returns None at once.
    ns["_cached_local_sha"] = method_object("_cached_local_sha", &cached_local_sha, py::arg("file_path"),
                                            py::arg("local_path"), py::arg("expected_sha") = py::none());
    ns["_remember_local_sha"] = method_object("_remember_local_sha", &remember_local_sha, py::arg("file_path"),
                                              py::arg("local_path"), py::arg("actual_sha") = py::none());
    ns["_persist_hash_cache"] = method_object("_persist_hash_cache", &persist_hash_cache);
}

}  // namespace tmn::sync
