// The manager object: the per-process registry of one manager per canonical
// data directory, construction from what the data directory holds, the
// Manifest record, and the cross-process lock on .sync_flock.
#include <sys/stat.h>

#include <cerrno>

#include "common.hpp"

namespace tmn::sync {

namespace {

py::object registry_of(py::handle cls) { return A(cls, "_instances"); }

py::object reuse(py::handle existing, py::handle key, py::handle server_url, py::handle get_token) {
    py::object url = A(existing, "_server_url");
    if (!eq(url, server_url))
        // Either URL may hold a password (the rule takes "http://u:pw@localhost").
        fail(PyExc_ValueError, cat({"SyncManager for '", key, "' already exists with server_url='", shown_url(url),
                                    "', cannot reuse with server_url='", shown_url(server_url), "'"}));
    set(existing, "_get_token", get_token);
    return borrow(existing);
}

py::object get_or_create(py::object cls, py::object data_dir, py::object server_url, py::object get_token,
                         py::object poll_interval_s) {
    py::str key = canonical_dir(data_dir);
    {
        Hold hold(A(cls, "_class_lock"));
        py::object existing = registry_of(cls).attr("get")(key);
        if (!existing.is_none()) return reuse(existing, key, server_url, get_token);
    }
    // Built without the class lock: the construction logs what it cannot
    // read, and a log handler that asks for a manager waited on this
    // thread's hold for good. A construction starts nothing and writes
    // nothing, so the one that registers second is dropped.
    py::object manager = cls(data_dir, server_url, get_token, poll_interval_s);
    Hold hold(A(cls, "_class_lock"));
    py::object instances = registry_of(cls);
    py::object existing = instances.attr("get")(key);
    if (!existing.is_none()) return reuse(existing, key, server_url, get_token);
    instances[key] = manager;
    return manager;
}

void evict(py::object cls, py::object data_dir) {
    py::str key = canonical_dir(data_dir);
    Hold hold(A(cls, "_class_lock"));
    registry_of(cls).attr("pop")(key, py::none());
}

py::object get_manifest(py::object self) { return A(self, "_manifest"); }

// Every manager of the process, for the forked child below.
PyObject* g_live_managers = nullptr;

// The lock file handles of the short holds under way in this process.
PyObject* g_short_holds = nullptr;

// A process forked while a manager holds the cross-process lock (os.fork, a
// multiprocessing "fork" child) shares the lock file's open description, and
// with it the flock: killed in the middle of a sync, the holder left the lock
// held by its children, and every other process's sync waited until the last
// of them ended. In the child the inherited descriptor is closed (which leaves
// the parent's lock alone) and the in-process layer is a fresh one: the
// thread that held it does not exist there.
//
// The same holds for the manager's other locks and threads. A poll thread
// in the middle of a sync at the fork left the sync lock held in the child
// for ever, so the child's sync(), stop() or last release() (of a search or
// simulation of its own) waited without end; and the copied flags said
// "running" with no thread, so the child's acquire() started none. In the
// child the parent's threads are not running, none of the acquisitions is
// the child's own (the copies of the parent's searches and simulations hold
// no registration here), and every lock is fresh. The count of consumers of
// the directory is kept, as a manager built in the child would read it.
void forget_manager_state_after_fork(py::handle m) {
    py::object lock = lib().threading.attr("Lock");
    for (const char* name : {"_sync_lock", "_consumer_lock", "_hash_cache_lock", "_repair_lock", "_coalescing_lock",
                             "_cleanup_lock", "_era_callbacks_lock"})
        set(m, name, lock());
    set(m, "_coalescing_event", py::none());
    set(m, "_cleanup_thread", py::none());
    set(m, "_running", py::bool_(false));
    set(m, "_consumer_lifecycle_started", py::bool_(false));
    set(m, "_sync_thread", py::none());
    set(m, "_era_thread", py::none());
    set(m, "_in_transition", py::bool_(false));
    set(m, "_own_acquisitions", py::int_(0));
}

void forget_lock_after_fork() {
    try {
        // The registry lock, of the class and of a subclass that has its own.
        py::object base = lib().SyncManager;
        if (base && !base.is_none()) {
            py::list classes;
            classes.append(base);
            classes.attr("extend")(base.attr("__subclasses__")());
            for (py::handle c : classes)
                if (py::dict(c.attr("__dict__")).contains("_class_lock"))
                    c.attr("_class_lock") = lib().threading.attr("Lock")();
        }
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("resetting the sync manager registry lock in a forked child");
    }
    // A short hold's handle is not a manager's: the thread that took it does
    // not exist here to close it, and the child kept the lock for its life.
    try {
        py::set holds = py::reinterpret_borrow<py::set>(g_short_holds);
        py::list open_holds(holds);
        PySet_Clear(g_short_holds);
        for (py::handle fh : open_holds) {
            try {
                fh.attr("close")();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("closing an inherited sync lock file in a forked child");
            }
        }
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("closing the inherited sync lock files in a forked child");
    }
    py::list managers;
    try {
        managers = py::list(py::reinterpret_borrow<py::object>(g_live_managers));
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("listing the sync managers in a forked child");
        return;
    }
    for (py::handle m : managers) {
        try {
            py::object fd = A(m, "_flock_fd");
            set(m, "_flock_fd", py::none());
            if (!fd.is_none()) fd.attr("close")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("closing an inherited sync lock file in a forked child");
        }
        try {
            set(m, "_flock_lock", lib().threading.attr("RLock")());
            set(m, "_flock_depth", py::int_(0));
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("resetting a sync lock in a forked child");
        }
        try {
            forget_manager_state_after_fork(m);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("resetting a sync manager's threads in a forked child");
        }
    }
}

}  // namespace

void track_short_hold(py::handle fh) {
    if (PySet_Add(g_short_holds, fh.ptr()) == 0) return;
    py::error_already_set failed;
    try {
        fh.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw failed;
}

void close_short_hold(py::handle fh) {
    auto forget = [&] {
        if (PySet_Discard(g_short_holds, fh.ptr()) < 0) PyErr_Clear();
    };
    try {
        fh.attr("close")();
    } catch (...) {
        forget();
        throw;
    }
    forget();
}

void init_fork_handling() {
    g_short_holds = py::set().release().ptr();
    g_live_managers = py::module_::import("weakref").attr("WeakSet")().release().ptr();
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                            py::cpp_function(&forget_lock_after_fork));
}

py::object manager_init(py::object self, py::object data_dir, py::object server_url, py::object get_token,
                        py::object poll_interval_s) {
    Lib& l = lib();
    if (!PyCallable_Check(get_token.ptr()))
        fail(PyExc_TypeError, cat({"get_token must be callable, got ", builtins().attr("type")(get_token)}));
    if (server_url.is_none() || !truthy(server_url)) fail(PyExc_ValueError, py::str("server_url must not be empty"));
    l.validate_bearer_transport_url(server_url);
    if (!truthy(l.os_path.attr("isdir")(data_dir)))
        fail(PyExc_FileNotFoundError, cat({"data_dir does not exist: ", data_dir}));
    check_poll_interval(poll_interval_s, "poll_interval_s");
    py::object threading = l.threading;
    // A relative directory is taken under today's working directory, as the
    // text otherwise stays: the threads, the registry key of the release and
    // every later file name would follow an os.chdir of the program into
    // another directory (or none), away from the files synced so far.
    if (!truthy(l.os_path.attr("isabs")(data_dir))) data_dir = l.os_path.attr("join")(l.os.attr("getcwd")(), data_dir);
    set(self, "_data_dir", data_dir);
    set(self, "_server_url", server_url);
    set(self, "_get_token", get_token);
    set(self, "_poll_interval", poll_interval_s);
    set(self, "_manifest", py::none());
    set(self, "_running", py::bool_(false));
    set(self, "_consumer_lifecycle_started", py::bool_(false));
    set(self, "_sync_thread", py::none());
    set(self, "_stop_event", threading.attr("Event")());
    set(self, "_sync_lock", threading.attr("Lock")());
    set(self, "_consumer_lock", threading.attr("Lock")());
    set(self, "_hash_cache_path", join(data_dir, HASH_CACHE_FILENAME));
    set(self, "_hash_cache_lock", threading.attr("Lock")());
    set(self, "_hash_cache_dirty", py::bool_(false));
    set(self, "_hash_cache", A(self, "_load_hash_cache")());
    py::object count_path = join(data_dir, ".consumer_count");
    set(self, "_consumer_count_path", count_path);
    set(self, "_consumer_count", py::int_(0));
    if (exists(count_path)) {
        try {
            set(self, "_consumer_count", to_int(read_whole(count_path, true, true).attr("strip")()));
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to read consumer count: %s", e.value());
            set(self, "_consumer_count", py::int_(0));
        }
    }
    // Acquisitions made through this manager; a count inherited from the
    // file alone never keeps its threads running after its own consumers left.
    set(self, "_own_acquisitions", py::int_(0));
    set(self, "_in_transition", py::bool_(false));
    set(self, "_repair_queue", py::list());
    set(self, "_repair_lock", threading.attr("Lock")());
    set(self, "_coalescing_event", py::none());
    set(self, "_coalescing_lock", threading.attr("Lock")());
    set(self, "_status_message", py::none());
    set(self, "_cleanup_lock", threading.attr("Lock")());
    set(self, "_cleanup_thread", py::none());
    set(self, "_era_callbacks", py::list());
    set(self, "_era_callbacks_lock", threading.attr("Lock")());
    set(self, "_era_thread", py::none());
    set(self, "_flock_path", join(data_dir, ".sync_flock"));
    set(self, "_flock_fd", py::none());
    set(self, "_flock_lock", threading.attr("RLock")());
    // Nesting depth of the holder: the file lock is given up at the outermost release only.
    set(self, "_flock_depth", py::int_(0));
    py::handle(g_live_managers).attr("add")(self);
    set(self, "_vocabulary", py::none());
    py::object manifest_path = join(data_dir, "manifest.json");
    if (exists(manifest_path)) {
        try {
            py::object doc = l.json.attr("loads")(read_whole(manifest_path, true));
            // A file table that cannot be read entry by entry is no manifest:
            // held, it failed every later run before any fetch could replace it.
            if (is_mapping(doc)) require_file_table(doc);
            set(self, "_manifest", l.Manifest(doc));
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to load manifest from disk: %s", e.value());
        }
    }
    py::object manifest = A(self, "_manifest");
    if (!manifest.is_none()) {
        try {
            set(self, "_vocabulary", validate_manifest_vocabularies(data_dir, manifest));
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to load vocabulary from disk: %s", e.value());
        }
    }
    return py::none();
}

// ------------------------------------------------------------------ cross-process lock

namespace {

void close_flock_fd(py::handle self) {
    py::object fd = A(self, "_flock_fd");
    if (fd.is_none()) return;
    attempt(fd.attr("close"), "debug", "Failed to close flock file descriptor: %s");
    set(self, "_flock_fd", py::none());
}

}  // namespace

namespace {

// The lock file for reading and appending, created when missing. Opened
// without waiting and then checked: a FIFO at the name opened read-write
// failed in the append mode's seek with "File or stream is not seekable",
// naming no file, and a directory with a bare "Is a directory".
py::object open_lock_file(py::handle path) {
    Lib& l = lib();
    py::object fd = l.os.attr("open")(
        path, l.os.attr("O_RDWR") | l.os.attr("O_APPEND") | l.os.attr("O_CREAT") | l.os.attr("O_NONBLOCK") |
                  l.os.attr("O_CLOEXEC"),
        0666);
    try {
        const long mode = l.os.attr("fstat")(fd).attr("st_mode").cast<long>();
        if (!S_ISREG(mode)) {
            py::object err = builtins().attr("OSError")(EINVAL, "not a regular file", path);
            PyErr_SetObject(PyExc_OSError, err.ptr());
            throw py::error_already_set();
        }
        l.os.attr("set_blocking")(fd, true);
    } catch (...) {
        l.os.attr("close")(fd);
        throw;
    }
    return builtins().attr("open")(fd, "a+b");
}

}  // namespace

void acquire_flock(py::object self) {
    Lib& l = lib();
    py::object lock = A(self, "_flock_lock");
    lock.attr("acquire")();
    const bool outermost = to_ll(A(self, "_flock_depth")) == 0;
    try {
        if (outermost) {
            if (A(self, "_flock_fd").is_none()) set(self, "_flock_fd", open_lock_file(A(self, "_flock_path")));
            l.fcntl.attr("flock")(A(self, "_flock_fd").attr("fileno")(), l.fcntl.attr("LOCK_EX"));
        }
        set(self, "_flock_depth", A(self, "_flock_depth") + py::int_(1));
    } catch (...) {
        if (outermost) close_flock_fd(self);
        lock.attr("release")();
        throw;
    }
}

void release_flock(py::object self) {
    Lib& l = lib();
    py::object lock = A(self, "_flock_lock");
    // Only the holder releases: another thread's descriptor is left alone.
    if (!truthy(lock.attr("_is_owned")())) return;
    long long depth = std::max<long long>(0, to_ll(A(self, "_flock_depth")) - 1);
    set(self, "_flock_depth", py::int_(depth));
    py::object unlock_error = py::none();
    if (depth == 0) {
        py::object fd = A(self, "_flock_fd");
        if (!fd.is_none()) {
            try {
                l.fcntl.attr("flock")(fd.attr("fileno")(), l.fcntl.attr("LOCK_UN"));
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) {
                    close_flock_fd(self);
                    lock.attr("release")();
                    throw;
                }
                unlock_error = e.value();
            }
            close_flock_fd(self);
        }
    }
    lock.attr("release")();
    if (!unlock_error.is_none()) raise_instance(unlock_error);
}

void add_manager_methods(py::dict& ns) {
    ns["__init__"] = method_object("__init__", &manager_init, py::arg("data_dir"), py::arg("server_url"),
                                   py::arg("get_token"), py::arg("poll_interval_s") = 600.0);
    ns["get_or_create"] = builtins().attr("classmethod")(py::cpp_function(
        &get_or_create, py::name("get_or_create"), py::arg("cls"), py::arg("data_dir"), py::arg("server_url"),
        py::arg("get_token"), py::arg("poll_interval_s") = 600.0,
        "The registered manager of the canonical data_dir, built and registered when there is none."));
    ns["_evict"] = builtins().attr("classmethod")(py::cpp_function(
        &evict, py::name("_evict"), py::arg("cls"), py::arg("data_dir"), "Drop the registry entry of data_dir."));
    ns["get_manifest"] = method_object("get_manifest", &get_manifest, "The current local manifest, or None.");
    ns["_acquire_flock"] =
        method_object("_acquire_flock", &acquire_flock, "Acquire cross-process file lock for sync serialization.");
    ns["_release_flock"] = method_object("_release_flock", &release_flock, "Release cross-process file lock.");
}

}  // namespace tmn::sync
