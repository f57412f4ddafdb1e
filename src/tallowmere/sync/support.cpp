// The facilities bound at load, and the small helpers every unit uses.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <iterator>
#include <vector>

#include "common.hpp"

namespace tmn::sync {

Lib& lib() {
    static Lib* l = new Lib();
    return *l;
}

void init_lib(py::module_& m) {
    Lib& l = lib();
    l.module = m;
    auto imp = [](const char* name) { return py::object(py::module_::import(name)); };
    l.os = imp("os");
    l.os_path = l.os.attr("path");
    l.json = imp("json");
    l.hashlib = imp("hashlib");
    l.time = imp("time");
    l.threading = imp("threading");
    l.shutil = imp("shutil");
    l.pathlib = imp("pathlib");
    l.logging = imp("logging");
    l.platform = imp("platform");
    l.fcntl = imp("fcntl");
    l.io = imp("io");
    l.urlreq = imp("urllib.request");
    l.urlerr = imp("urllib.error");
    l.urlparse = imp("urllib.parse");
    l.httpclient = imp("http.client");
    l.futures = imp("concurrent.futures");
    l.Mapping = imp("collections.abc").attr("Mapping");
    l.JSONDecodeError = l.json.attr("JSONDecodeError");
    l.Request = l.urlreq.attr("Request");
    l.URLError = l.urlerr.attr("URLError");
    l.HTTPError = l.urlerr.attr("HTTPError");
    l.IncompleteRead = l.httpclient.attr("IncompleteRead");
    l.ThreadPoolExecutor = l.futures.attr("ThreadPoolExecutor");
    l.as_completed = l.futures.attr("as_completed");
    l.FuturesTimeoutError = l.futures.attr("TimeoutError");
    l.logger = l.logging.attr("getLogger")("tallowmere.sync");
}

py::str cat(std::initializer_list<Piece> pieces) {
    py::list parts;
    for (const Piece& p : pieces) parts.append(p.text);
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str("").ptr(), parts.ptr())).release());
}

py::object error(py::handle cls, py::handle message) { return borrow(cls)(message); }

void fail(py::handle cls, py::handle message) { raise_instance(error(cls, message)); }

void fail_from(py::handle cls, py::handle message, py::error_already_set& cause) {
    raise_instance_from(error(cls, message), cause.value());
}

long long to_ll(py::handle o) {
    py::object v = to_int(o);
    long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

bool is_mapping(py::handle o) { return PyDict_Check(o.ptr()) || is_instance(o, lib().Mapping); }

py::object get(py::handle mapping, const char* key, py::handle dflt) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* r = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());
        if (r) return borrow(r);
        if (PyErr_Occurred()) throw py::error_already_set();
        return borrow(dflt);
    }
    return mapping.attr("get")(key, dflt);
}

bool text_eq(py::handle o, const char* s) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), s) == 0;
}

bool is_module_kind(py::handle kind) { return text_eq(kind, "vault_module") || text_eq(kind, "backtester_module"); }

py::object join(py::handle a, const char* b) { return lib().os_path.attr("join")(a, b); }

bool exists(py::handle path) { return truthy(lib().os_path.attr("exists")(path)); }

py::object fspath(py::handle path) { return lib().os.attr("fspath")(path); }

py::object now_monotonic() { return lib().time.attr("monotonic")(); }

py::object open_regular(py::handle path, bool text) {
    // Only a regular file is read: a FIFO at the name would block the open
    // (the manager's constructor, a sync run) for good, and a device such as
    // a link to /dev/zero has no end. Opened without waiting, then checked.
    Lib& l = lib();
    py::object fd = l.os.attr("open")(path, l.os.attr("O_RDONLY") | l.os.attr("O_NONBLOCK") | l.os.attr("O_CLOEXEC"));
    try {
        const long mode = l.os.attr("fstat")(fd).attr("st_mode").cast<long>();
        if (!S_ISREG(mode)) {
            const bool dir = S_ISDIR(mode);
            // OSError(EISDIR, ...) is an IsADirectoryError, as open() raises for one.
            py::object err = builtins().attr("OSError")(dir ? EISDIR : EINVAL,
                                                        dir ? "Is a directory" : "not a regular file", path);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
            throw py::error_already_set();
        }
        l.os.attr("set_blocking")(fd, true);
    } catch (...) {
        l.os.attr("close")(fd);
        throw;
    }
    // The file object owns the descriptor from here, also when it fails.
    return text ? builtins().attr("open")(fd, "r", py::arg("encoding") = "utf-8") : builtins().attr("open")(fd, "rb");
}

py::object read_whole(py::handle path, bool text, bool shared_lock) {
    py::object fh = open_regular(path, text);
    py::object data;
    try {
        if (shared_lock) lib().fcntl.attr("flock")(fh.attr("fileno")(), lib().fcntl.attr("LOCK_SH"));
        data = fh.attr("read")();
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
    return data;
}

bool write_text_in_place(py::handle path, py::handle text, const char* fmt) {
    Lib& l = lib();
    try {
        // Opened without waiting: a FIFO at the name would hold the open (and
        // the caller's lock) until some reader came. Only a regular file is
        // written; anything else is a failed write.
        py::object fd = l.os.attr("open")(
            path, l.os.attr("O_WRONLY") | l.os.attr("O_CREAT") | l.os.attr("O_NONBLOCK") | l.os.attr("O_CLOEXEC"), 0666);
        try {
            if (!S_ISREG(l.os.attr("fstat")(fd).attr("st_mode").cast<long>())) {
                py::object err = builtins().attr("OSError")(EINVAL, "not a regular file", path);
                PyErr_SetObject(PyExc_OSError, err.ptr());
                throw py::error_already_set();
            }
            l.os.attr("set_blocking")(fd, true);
            // Emptied only under the file's lock (closing gives it up):
            // managers of other processes rewrite the same file, and two
            // that truncated before either wrote left a mix of both texts
            // ("1" over "32" read as 12).
            l.fcntl.attr("flock")(fd, l.fcntl.attr("LOCK_EX"));
            l.os.attr("ftruncate")(fd, 0);
            // Written through the descriptor itself, closed on every way
            // out: one left open would hold the lock, and the next write of
            // this process would wait for it for good.
            py::bytes data = py::reinterpret_borrow<py::str>(text).attr("encode")("utf-8");
            const Py_ssize_t total = PyBytes_GET_SIZE(data.ptr());
            Py_ssize_t done = 0;
            while (done < total) {
                py::object rest = steal(PySequence_GetSlice(data.ptr(), done, total));
                const long long n = to_ll(l.os.attr("write")(fd, rest));
                if (n <= 0) break;
                done += static_cast<Py_ssize_t>(n);
            }
        } catch (...) {
            l.os.attr("close")(fd);
            throw;
        }
        l.os.attr("close")(fd);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", fmt, e.value());
        return false;
    }
    return true;
}

bool attempt(py::handle callable, const char* level, const char* fmt) {
    try {
        borrow(callable)();
        return true;
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log(level, fmt, e.value());
        return false;
    }
}

Triple unpack3(py::handle answer) {
    py::object seq = steal(PySequence_Fast(answer.ptr(), "cannot unpack a response that is not a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n != 3)
        raise(PyExc_ValueError, n < 3 ? "not enough values to unpack (expected 3, got " + std::to_string(n) + ")"
                                      : std::string("too many values to unpack (expected 3)"));
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    return Triple{borrow(items[0]), borrow(items[1]), borrow(items[2])};
}

double longest_wait_seconds() {
    const double most = PyFloat_AsDouble(lib().threading.attr("TIMEOUT_MAX").ptr());
    if (most == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return most;
}

py::object poll_wait_seconds(py::handle interval) {
    if (interval.is_none()) return py::none();
    const double most = longest_wait_seconds();
    double v = PyFloat_AsDouble(interval.ptr());  // TypeError for what is no number
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        const int positive = PyObject_RichCompareBool(interval.ptr(), py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        v = positive ? HUGE_VAL : -HUGE_VAL;
    }
    // NaN compares false both ways: clamped, it came out as the floor, a poll
    // every 0.05 s.
    if (std::isnan(v)) return py::float_(most);
    return py::float_(std::min(most, std::max(MIN_POLL_SECONDS, v)));
}

void check_poll_interval(py::handle interval, const char* name) {
    if (interval.is_none()) return;
    if (PyFloat_AsDouble(interval.ptr()) == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            return;
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        fail(PyExc_TypeError,
             cat({name, " must be a number of seconds or None, not ", py::str(type_name(interval))}));
    }
}

void Hold::release_quiet() {
    try {
        lock_.attr("release")();
    } catch (py::error_already_set&) {
        // A lock that refuses (not held) leaves nothing to undo.
    }
}

namespace {
thread_local std::vector<PyObject*> t_sync_passes;  // the locks, innermost last
}  // namespace

SyncPassMark::SyncPassMark(py::handle lock) : lock_(lock.ptr()) { t_sync_passes.push_back(lock_); }

SyncPassMark::~SyncPassMark() {
    auto it = std::find(t_sync_passes.rbegin(), t_sync_passes.rend(), lock_);
    if (it != t_sync_passes.rend()) t_sync_passes.erase(std::next(it).base());
}

bool sync_pass_on_this_thread(py::handle lock) {
    return std::find(t_sync_passes.begin(), t_sync_passes.end(), lock.ptr()) != t_sync_passes.end();
}

void refuse_nested_sync(py::handle lock) {
    if (sync_pass_on_this_thread(lock))
        fail(PyExc_RuntimeError, py::str("a sync of this manager is already running on this thread"));
}

void purge_tmp(py::handle root, bool stop_at_first, const char* debug_fmt) {
    Lib& l = lib();
    // A failing walk (an unreadable directory, a vanished root) reaches the
    // caller. A subdirectory that vanished while the walk went on held no
    // partial download of ours: other writers share the data directory and
    // remove their emptied directories.
    py::object root_path = l.os.attr("fspath")(root);
    py::cpp_function raise_it([root_path](py::object err) {
        if (PyErr_GivenExceptionMatches(err.ptr(), PyExc_FileNotFoundError)) {
            py::object name = err.attr("filename");
            if (!name.is_none() && !root_path.equal(name)) return;
        }
        raise_instance(err);
    });
    py::object walk = l.os.attr("walk")(root, py::arg("onerror") = raise_it);
    py::object remove = l.os.attr("remove");
    py::str suffix(".tmp");
    for (py::handle level : walk) {
        py::object dirpath = borrow(PyTuple_GET_ITEM(level.ptr(), 0));
        // Files first, then the directories of this level (which the walk visits next).
        for (int k = 2; k >= 1; --k) {
            for (py::handle name : borrow(PyTuple_GET_ITEM(level.ptr(), k))) {
                if (!PyUnicode_Check(name.ptr())) continue;
                Py_ssize_t hit = PyUnicode_Tailmatch(name.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
                if (hit < 0) throw py::error_already_set();
                if (hit == 0) continue;
                py::object path = l.os_path.attr("join")(dirpath, name);
                try {
                    remove(path);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_OSError)) throw;
                    if (stop_at_first) {
                        log("debug", debug_fmt, e.value());
                        return;
                    }
                    log("debug", debug_fmt, path, e.value());
                }
            }
        }
    }
}

}  // namespace tmn::sync
