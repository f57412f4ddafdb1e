// The registry file, its audit log, the public view and identity of a
// callback, and the registry lock.
#include "store.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "py/posix_fs.hpp"
#include "py/pyref.hpp"

namespace tmn::callbacks {

using namespace pybind11::literals;

py::object mod_attr(const char* name) {
    return steal(PyObject_GetAttrString(module_slot<ModuleTag>(), name));
}

py::object now() { return py::module_::import("time").attr("time")(); }

py::object dumps(py::handle obj) { return py::module_::import("json").attr("dumps")(obj, "sort_keys"_a = true); }

bool is_mapping(py::handle obj) {
    if (PyDict_Check(obj.ptr())) return true;
    static PyObject* mapping_abc =
        py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
    return is_instance(obj, mapping_abc);
}

// ---------------------------------------------------------------- location

// Only this user (or root) may be able to change what the registry holds:
// its shell callbacks run as whoever uses it. So the owner of the state
// directory and of the file must be this user or root, and the directory
// must not be writable by group or others once it has been made private
// (a refused mode change, a sticky shared directory such as /tmp).
bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

namespace {

[[noreturn]] void refuse_untrusted(const std::string& what, py::handle path, const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    raise(PyExc_PermissionError, "callback " + what + " " + str(path) + " can be changed by other users (owner uid " +
                                     std::to_string(st.st_uid) + ", mode " + mode + "); refusing to use it");
}

void check_state_dir_trusted(py::handle dir) {
    struct stat st;
    std::string dir_b = posix::fs_bytes(dir);
    if (::stat(dir_b.c_str(), &st) != 0) posix::raise_errno(errno, dir);
    if (!trusted_owner(st.st_uid) || (st.st_mode & 022) != 0) refuse_untrusted("state directory", dir, st);
}

// A missing file is the empty registry; a stat that fails otherwise is left
// to the read, which counts the file as unusable.
void check_registry_file_trusted(py::handle path) {
    struct stat st;
    std::string path_b = posix::fs_bytes(path);
    if (::stat(path_b.c_str(), &st) != 0) return;
    if (!trusted_owner(st.st_uid)) refuse_untrusted("registry", path, st);
}

}  // namespace

py::object state_dir(py::object data_dir) {
    py::object path_cls = py::module_::import("pathlib").attr("Path");
    py::object dir = data_dir.is_none() ? path_cls.attr("home")().attr("joinpath")(".tallowmere")
                                        : path_cls(data_dir);
    dir = dir.attr("expanduser")();
    try {
        dir = dir.attr("resolve")();
    } catch (py::error_already_set& e) {
        // A loop of links is a directory that cannot be made: the OS error
        // the state directory's other failures are (resolve raises
        // RuntimeError for it before Python 3.13).
        if (!e.matches(PyExc_RuntimeError)) throw;
        posix::raise_errno(ELOOP, py::str(dir));
    }
    mod_attr("ensure_private_dir")(dir);
    check_state_dir_trusted(dir);
    return dir;
}

py::object config_path(py::object data_dir) { return state_dir(data_dir).attr("joinpath")("callbacks.json"); }

py::dict empty_config() {
    py::dict config;
    config["callbacks"] = py::list();
    config["audit_log"] = py::list();
    return config;
}

// ---------------------------------------------------------------- reading

// The registry's text. Only a regular file is read, opened without waiting:
// a FIFO at the name would block the operation (and the search's fatal-error
// path that emits through it) for good, and a device such as a link to
// /dev/zero has no end. Anything else is an OSError, an unreadable registry.
static py::object read_registry_text(py::handle path) {
    const int fd = posix::open_regular_nowait(path);
    // io.open owns the descriptor from here, also when it fails.
    py::object f = py::module_::import("io").attr("open")(fd, "r", "encoding"_a = "utf-8");
    py::object text;
    try {
        text = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return text;
}

ReadResult read_config_checked(py::object path) {
    py::module_ json = py::module_::import("json");
    ReadResult result;
    check_registry_file_trusted(path);
    py::object raw;
    try {
        py::object text = read_registry_text(path);
        raw = json.attr("loads")(text);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) {
            result.config = empty_config();
            return result;
        }
        // Nesting deeper than the parser follows is no JSON it can read either.
        if (e.matches(json.attr("JSONDecodeError")) || e.matches(PyExc_RecursionError)) {
            result.unusable = "not valid JSON";
        } else if (e.matches(PyExc_OSError)) {
            result.unusable = "unreadable: " + str(e.value());
        } else {
            throw;  // text that is not UTF-8 is not read over
        }
        raw = py::dict();
    }
    // A top-level value that is no object has no get(): that AttributeError
    // ends the operation before any change.
    py::object callbacks = raw.attr("get")("callbacks");
    py::object audit_log = raw.attr("get")("audit_log");
    py::list entries;
    if (PyList_Check(callbacks.ptr())) {
        entries = py::reinterpret_borrow<py::list>(callbacks);
        for (py::handle entry : entries)
            if (!is_mapping(entry)) {
                result.unusable = "callbacks entries that are not objects";
                break;
            }
    } else if (!callbacks.is_none()) {
        result.unusable = "callbacks is not an array";
    }
    if (!PyList_Check(audit_log.ptr())) {
        if (!audit_log.is_none() && result.unusable.empty()) result.unusable = "audit_log is not an array";
        audit_log = py::list();
    }
    result.config["callbacks"] = dedupe_callbacks(entries);
    result.config["audit_log"] = audit_log;
    return result;
}

py::dict read_config(py::object path) { return read_config_checked(path).config; }

// ---------------------------------------------------------------- writing

// An event line appended to callbacks.json makes it JSON no read can use:
// the next write keeps it aside and every callback is gone from the
// registry. And a descriptor of the lock file, closed after its append,
// drops the fcntl lock that another thread of this process may be holding.
// Links are followed, as the append follows them; a relative path is taken
// from the working directory, as the append takes it; a name that reaches
// the same file another way (a bind mount, a hard link) is caught by its
// device and inode.
void refuse_registry_as_event_file(py::handle path, py::handle config_path) {
    py::module_ os_path = py::module_::import("os.path");
    py::object realpath = os_path.attr("realpath");
    py::object target = realpath(os_path.attr("expanduser")(py::str(path)));
    const std::string target_b = posix::fs_bytes(target);
    struct stat target_st;
    const bool target_exists = ::stat(target_b.c_str(), &target_st) == 0;
    py::str registry(config_path);
    for (py::object own : {realpath(registry), realpath(py::str("{}.lock").format(registry))}) {
        struct stat own_st;
        const bool same_file = target_exists && ::stat(posix::fs_bytes(own).c_str(), &own_st) == 0 &&
                               own_st.st_dev == target_st.st_dev && own_st.st_ino == target_st.st_ino;
        if (!same_file && !compare(target, own, Py_EQ)) continue;
        PyErr_SetObject(PyExc_ValueError,
                        join_str({py::str("file callback path "), str_of(path),
                                  py::str(" leads to the callback registry or its lock file; events appended "
                                          "there would spoil it")})
                            .ptr());
        throw py::error_already_set();
    }
}

void write_registry_text(py::object path, py::object text) { mod_attr("write_text_private")(path, text); }

void write_config(py::object path, py::object config) { write_registry_text(path, dumps(config)); }

void preserve_unusable(py::object path, const std::string& reason) {
    py::module_ os = py::module_::import("os");
    py::object lexists = os.attr("path").attr("lexists");
    if (!truthy(lexists(path))) return;
    py::object file = py::module_::import("pathlib").attr("Path")(path);
    py::str base = py::str("{}.corrupt-{}").format(file.attr("name"), steal(PyNumber_Long(now().ptr())));
    py::object aside = file.attr("with_name")(base);
    for (int n = 1; truthy(lexists(aside)); ++n) aside = file.attr("with_name")(py::str("{}.{}").format(base, n));
    // Linked aside, the file stays in place until the rewrite replaces it:
    // moved, readers found no registry until then (an emission reached no
    // callback), and a rewrite that failed left none at all, the callbacks
    // that the read could use only in the copy. What cannot be linked (a
    // directory) is moved.
    try {
        os.attr("link")(file, aside, "follow_symlinks"_a = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        os.attr("rename")(file, aside);
    }
    // Only a regular file is narrowed; a directory or a link's target keeps its mode.
    struct stat st;
    std::string aside_b = posix::fs_bytes(aside);
    if (::lstat(aside_b.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::chmod(aside_b.c_str(), 0600);
    py::module_::import("logging")
        .attr("getLogger")("tallowmere.callbacks")
        .attr("warning")("callback registry %s could not be used (%s); kept as %s before rewriting it", str(file),
                         reason, str(aside));
}

// A writer killed between creating its temporary file and the replace left
// a whole copy of the registry behind (webhook headers, tokens among them),
// and each such kill another, for good. Under the registry lock no writer of
// a process that is gone can still be at work; a live process's file (this
// one's included, and a pid taken over by another process) is left alone.
void sweep_dead_writers(py::object path) {
    py::object file = py::module_::import("pathlib").attr("Path")(path);
    const std::string prefix = str(file.attr("name")) + ".";
    const std::string dir = posix::fs_bytes(file.attr("parent"));
    std::vector<std::string> stale;
    {
        tmn::unlocked nogil;
        DIR* d = ::opendir(dir.c_str());
        if (!d) return;
        while (const struct dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
                name.compare(name.size() - 4, 4, ".tmp") != 0)
                continue;
            const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
            const size_t dot = middle.find('.');
            if (dot == 0 || dot == std::string::npos || dot > 9 ||
                middle.find_first_not_of("0123456789", 0) != dot ||
                middle.find_first_not_of("0123456789", dot + 1) != std::string::npos || dot + 1 == middle.size())
                continue;
            const long pid = std::stol(middle.substr(0, dot));
            if (pid <= 0 || pid == static_cast<long>(::getpid())) continue;
            if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
            stale.push_back(dir + "/" + name);
        }
        ::closedir(d);
        for (const std::string& name : stale) (void)::unlink(name.c_str());
    }
}

// ---------------------------------------------------------------- records

void audit(py::object config, py::object action, const Fields& fields) {
    py::object log = config.attr("setdefault")("audit_log", py::list());
    py::dict record;
    record["action"] = action;
    record["timestamp"] = now();
    for (const auto& [name, value] : fields)
        if (!value.is_none()) record[name] = value;
    log.attr("append")(record);
}

py::dict public_record(py::handle record, py::object config_file) {
    py::dict out;
    for (py::handle item : record.attr("items")()) {
        auto [key, value] = unpack2(item);
        if (str_eq(key, "headers")) continue;
        out[key] = value;
    }
    if (!config_file.is_none()) {
        py::str text(config_file);
        out["callback_config_file"] = text;
        out["config_json_file"] = text;
    }
    return out;
}

// What makes two records the same callback: the values a delivery uses and
// `enabled`, never the id or the times. Shapes registration never writes
// (a list header value, headers that are no mapping) fail here on purpose.
py::object callback_identity(py::handle record) {
    py::object get = record.attr("get");
    py::object type = get("type");
    py::object enabled = get("enabled", true);
    if (str_eq(type, "file")) return py::make_tuple(type, get("path"), enabled);
    if (str_eq(type, "shell")) {
        py::object command = get("command");
        py::object argv = truthy(command) ? py::object(py::tuple(command)) : py::object(py::tuple());
        return py::make_tuple(type, argv, truthy(get("allow_command_execution", false)), enabled);
    }
    if (str_eq(type, "webhook")) {
        py::object headers = get("headers");
        py::object pairs = truthy(headers) ? py::object(py::tuple(sorted(headers.attr("items")())))
                                           : py::object(py::tuple());
        return py::make_tuple(type, get("url"), pairs, enabled);
    }
    if (str_eq(type, "scheduled_improvement")) {
        py::object interval = get("interval_seconds");
        py::object seconds = truthy(interval) ? steal(PyNumber_Float(interval.ptr())) : py::float_(0.0);
        return py::make_tuple(type, seconds, get("prompt"), enabled);
    }
    return py::make_tuple(type, enabled);
}

py::list dedupe_callbacks(py::handle callbacks) {
    py::set seen;
    py::list out;
    for (py::handle entry : callbacks) {
        if (!is_mapping(entry)) continue;
        py::object identity = callback_identity(entry);
        if (contains(seen, identity)) continue;
        seen.add(identity);
        out.append(entry);
    }
    return out;
}

// ---------------------------------------------------------------- lock

namespace {
// Never destroyed: threads may outlive exit handlers.
std::timed_mutex*& registry_mutex_slot() {
    static std::timed_mutex* m = new std::timed_mutex();
    return m;
}
std::timed_mutex& registry_mutex() { return *registry_mutex_slot(); }

// The thread that holds the mutex (0: none). Python code runs inside a
// change (the private writer; registration reads its arguments before it
// locks), so a signal handler of the holding thread can call back into the
// registry; waiting for itself would hang it for good.
std::atomic<unsigned long> registry_owner{0};

void release_registry() {
    registry_owner.store(0);
    registry_mutex().unlock();
}
}  // namespace

// A child forked while another thread held the registry starts with a free
// mutex (the holder does not exist there; fcntl locks are not inherited).
void reset_lock_after_fork() {
    registry_mutex_slot() = new std::timed_mutex();
    registry_owner.store(0);
}

RegistryLock::RegistryLock(py::handle config_path) {
    py::str lock_path = py::str("{}.lock").format(config_path);
    const std::string lock_b = posix::fs_bytes(lock_path);
    const unsigned long me = PyThread_get_thread_ident();
    if (registry_owner.load() == me)
        raise(PyExc_RuntimeError,
              "a callbacks registry is already being changed by this thread (re-entered from a signal handler or "
              "an argument's own code); the inner call left the registry unchanged");
    // Waited for in slices: the holder may itself wait long on another
    // process's lock, and a Ctrl-C meanwhile must end this wait (its handler
    // runs here), not only once the holder is done.
    for (;;) {
        bool got;
        {
            tmn::unlocked nogil;
            got = registry_mutex().try_lock_for(std::chrono::milliseconds(50));
        }
        if (got) break;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    registry_owner.store(me);
    int err = 0;
    fd_ = posix::open_nogil(lock_b, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600, err);
    if (fd_ < 0) {
        release_registry();
        posix::raise_errno(err, lock_path);
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    for (;;) {
        int r;
        {
            tmn::unlocked nogil;
            r = ::fcntl(fd_, F_SETLKW, &fl);
            err = r == 0 ? 0 : errno;
        }
        if (r == 0) return;
        // A signal: its handler runs here (KeyboardInterrupt ends the wait), else wait again.
        if (err == EINTR && PyErr_CheckSignals() == 0) continue;
        ::close(fd_);
        fd_ = -1;
        release_registry();
        if (err == EINTR) throw py::error_already_set();
        posix::raise_errno(err, lock_path);
    }
}

RegistryLock::~RegistryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the fcntl lock
    release_registry();
}

}  // namespace tmn::callbacks
