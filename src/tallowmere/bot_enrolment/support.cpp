// The facilities bound at load and the small helpers every unit uses.
#include "common.hpp"

#include <cerrno>
#include <limits>
#include <string>

#include <dirent.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "py/posix_fs.hpp"
#include "py/pyref.hpp"

namespace tmn::enrol {

// The instance is allocated once and not deleted, so no static destructor drops its Python
// references at process exit, when the interpreter may already be gone.
Lib& lib() {
    static Lib* l = new Lib();
    return *l;
}

// Must run before the other helpers: module() and mattr() read the slot set here, and the fields
// of lib() are filled only here.
void init_lib(py::module_& m) {
    module_slot<ModuleTag>() = m.ptr();
    Lib& l = lib();
    auto imp = [](const char* name) { return py::object(py::module_::import(name)); };
    l.os = imp("os");
    l.os_path = l.os.attr("path");
    l.sys = imp("sys");
    l.json = imp("json");
    l.importlib = imp("importlib");
    l.importlib_util = imp("importlib.util");
    l.hashlib = imp("hashlib");
    l.secrets = imp("secrets");
    l.types = imp("types");
    l.urlreq = imp("urllib.request");
    l.urlerr = imp("urllib.error");
    l.urlparse = imp("urllib.parse");
    l.JSONDecodeError = l.json.attr("JSONDecodeError");
    l.OSError = builtins().attr("OSError");
    l.logger = imp("logging").attr("getLogger")("tallowmere.bot_enrolment");
}

py::module_ module() { return py::reinterpret_borrow<py::module_>(module_slot<ModuleTag>()); }

// The name is looked up on the module at each call, so an attribute replaced from Python takes
// effect at the next use.
py::object mattr(const char* name) { return steal(PyObject_GetAttrString(module_slot<ModuleTag>(), name)); }

py::object config() { return mattr("_config"); }

// In a dict, the default stands in only for an absent key: a key stored with None gives None.
py::object config_get(const char* key, py::handle dflt) {
    py::object c = config();
    if (PyDict_Check(c.ptr())) return dict_has(c, key) ? dict_get(c, key) : borrow(dflt);
    return c.attr("get")(key, dflt);
}

py::object auth() { return mattr("auth"); }

py::str cat(std::initializer_list<Piece> pieces) {
    py::list parts;
    for (const Piece& p : pieces) parts.append(p.text);
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str("").ptr(), parts.ptr())).release());
}

// The arguments go to the logger unformatted, as in logger.warning(fmt, value); logging fills in
// the %s itself when it emits the record.
void log(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    py::list call_args;
    call_args.append(py::str(fmt));
    for (py::handle a : args) call_args.append(a);
    steal(PyObject_CallObject(mattr("logger").attr(level).ptr(), py::tuple(call_args).ptr()));
}

void fail(py::handle cls, py::handle message) { raise_instance(borrow(cls)(message)); }

void fail_from(py::handle cls, py::handle message, py::error_already_set& cause) {
    raise_instance_from(borrow(cls)(message), cause.value());
}

// Sets the context and not the cause, as a plain raise inside an except block does; fail_from is
// the counterpart of "raise ... from".
void fail_in_handler(py::handle cls, py::handle message, py::error_already_set& caught) {
    py::object exc = borrow(cls)(message);
    PyException_SetContext(exc.ptr(), borrow(caught.value()).release().ptr());  // steals
    raise_instance(exc);
}

// fsync of a directory, so a rename inside it is durable; 0 or the errno.
// A directory this user may write but not list (0300) cannot be opened to
// be synced: as on a file system that cannot sync, the rename done in it
// stands, and is not reported as a failed write.
int sync_directory(const std::string& dir) {
    tmn::unlocked nogil;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? 0 : errno;
    // EINVAL means that this file system cannot sync a directory. The errno is saved before close,
    // which may overwrite it.
    int err = (::fsync(fd) != 0 && errno != EINVAL) ? errno : 0;
    ::close(fd);
    return err;
}

// Deletes leftovers named head, pid, dot, number, ".tmp" whose process is gone: with head "key.",
// "key.4242.7.tmp" belongs to pid 4242. A directory that cannot be opened is skipped silently.
void sweep_dead_writer_siblings(const std::string& dir_b, const std::string& head, bool own_only) {
    DIR* d = ::opendir(dir_b.c_str());
    if (!d) return;
    const std::string tail = ".tmp";
    auto digits = [](const std::string& t) {
        // Eighteen digits always fit a long long, so stoll below cannot throw.
        return !t.empty() && t.size() <= 18 && t.find_first_not_of("0123456789") == std::string::npos;
    };
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string ids = name.substr(head.size(), name.size() - head.size() - tail.size());
        const size_t dot = ids.find('.');
        if (dot == std::string::npos || !digits(ids.substr(0, dot)) || !digits(ids.substr(dot + 1))) continue;
        const long long pid = std::stoll(ids.substr(0, dot));
        // kill() takes zero and negative pids as process groups, and a value beyond pid_t would be
        // cast to some other pid.
        if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == ::getpid()) continue;
        // Signal 0 only probes. Just ESRCH proves the writer dead: EPERM means a live process of
        // another user, so the file stays.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        // A symbolic link is not followed, so it does not count as a regular file and is left
        // alone.
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (own_only && st.st_uid != ::getuid()) continue;
        (void)::unlinkat(::dirfd(d), name.c_str(), 0);
    }
    ::closedir(d);
}

py::object open_regular_text(py::handle path) {
    const int fd = posix::open_regular_nowait(path);
    // io.open owns the descriptor from here: it closes it itself when it
    // fails after taking it over.
    return py::module_::import("io").attr("open")(fd, "r", py::arg("encoding") = "utf-8");
}

}  // namespace tmn::enrol
