// tallowmere.local_runner.supervisor: the loopback supervisor of the local
// simulation server. It never serves the simulation API itself: it starts the
// command-line tool's `serve` command as a child in its own session, watches
// it through its pid file and /healthz, stops it, and answers that over a
// small HTTP service whose state-changing routes refuse cross-site callers.
//
// Module functions are looked up on the module at each call (as a Python
// module's globals are), so a host or a test may rebind any of them.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "py/pyhelpers.hpp"
#include "py/posix_fs.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/swept_siblings.hpp"
#include "py/web_endpoint.hpp"
#include "py/ascii_ctype.hpp"

namespace py = pybind11;

namespace {

PyObject* g_module = nullptr;

py::object mod(const char* name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

bool matches_exception(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// A pause without the interpreter lock; an interrupt typed meanwhile ends the
// wait it is part of (on the main thread).
void sleep_seconds(double s) {
    if (s > 0) {
        tmn::unlocked nogil;
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(s);
        ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// ---------------------------------------------------------------- probes

py::object resolve_data_dir(py::object data_dir) {
    if (data_dir.is_none()) return mod("default_data_dir")();
    py::object path = py::module_::import("pathlib").attr("Path")(data_dir);
    return path.attr("expanduser")().attr("resolve")();
}

py::str package_version() {
    try {
        py::object v = py::module_::import("importlib.metadata").attr("version")("tallowmere");
        if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    } catch (py::error_already_set& e) {
        if (!matches_exception(e)) throw;
    }
    return py::str("0.0.0");
}

py::str console_script() {
    py::object exe = py::module_::import("sys").attr("executable");
    // The path stays the interpreter's text: one whose bytes are no UTF-8
    // (lone surrogates) would name another directory in a UTF-8 copy.
    py::str path = exe.is_none() ? py::str("") : tmn::str_of(exe);
    std::string lower = tmn::utf8_text(path);  // the suffix test only
    for (char& c : lower) c = tmn::ascii::to_lower(c);
    const bool windows = lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0;
    py::object os_path = py::module_::import("os.path");
    return os_path.attr("join")(os_path.attr("dirname")(path), windows ? "tallowmere.exe" : "tallowmere");
}

py::list serve_argv(py::object data_dir) {
    py::object resolved = mod("_resolve_tallowmere_data_dir")(data_dir);
    py::list argv;
    argv.append(mod("_tallowmere_console_script")());
    argv.append("serve");
    argv.append("--port");
    argv.append(tmn::str_of(py::int_(mod("SIMULATION_PORT"))));
    argv.append("--data-dir");
    argv.append(tmn::str_of(resolved));
    return argv;
}

// Decimal digits with an optional sign, nothing else; beyond the pid range it
// names no process we could have started.
py::object parse_pid(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size() || text.size() - i > 12) return py::none();
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return py::none();
        v = v * 10 + (text[i] - '0');
    }
    if (v > INT_MAX) return py::none();
    return py::int_(negative ? -v : v);
}

// A pid file is a few digits. Anything but a small regular file (a link to
// /dev/zero, a FIFO nobody writes, a huge file) holds no pid: it is never
// read whole, and opening it never blocks.
constexpr size_t kPidFileMaxBytes = 64;

py::object read_pid(py::object path) {
    std::string fs_path = py::bytes(py::module_::import("os").attr("fsencode")(path));
    if (fs_path.find('\0') != std::string::npos) return py::none();  // names no file
    std::string raw;
    bool usable = false;
    {
        tmn::unlocked nogil;
        int fd = ::open(fs_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<unsigned long long>(st.st_size) <= kPidFileMaxBytes) {
            char buf[kPidFileMaxBytes + 1];
            size_t got = 0;
            usable = true;
            while (got < sizeof buf) {
                ssize_t n = ::read(fd, buf + got, sizeof buf - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    usable = n == 0;
                    break;
                }
                got += static_cast<size_t>(n);
            }
            // Grown past the limit since the fstat: not a pid file either.
            if (got > kPidFileMaxBytes) usable = false;
            raw.assign(buf, std::min(got, kPidFileMaxBytes));
        }
        if (fd >= 0) ::close(fd);
    }
    if (!usable) return py::none();
    py::object text;
    try {
        text = py::bytes(raw).attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return py::none();  // not UTF-8
        throw;
    }
    py::str trimmed = text.attr("strip")();
    if (PyUnicode_GET_LENGTH(trimmed.ptr()) == 0) return py::none();
    return parse_pid(tmn::utf8_text(trimmed));
}

// The pid as a pid_t when it can name a process, else 0.
pid_t as_pid(py::handle pid) {
    if (pid.is_none() || !PyLong_Check(pid.ptr())) return 0;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(pid.ptr(), &overflow);
    if (overflow || v <= 0 || v > INT_MAX) return 0;
    return static_cast<pid_t>(v);
}

bool process_alive(py::object pid) {
    pid_t p = as_pid(pid);
    if (p <= 0) return false;
    if (::kill(p, 0) == 0) return true;
    if (errno == ESRCH) return false;
    if (errno == EPERM) return true;  // it exists, under another owner
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

double monotonic_now() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Waits for `events` on fd until `deadline` (monotonic seconds; infinity:
// no end). False when the time ran out or the wait failed.
bool wait_fd(int fd, short events, double deadline) {
    for (;;) {
        int ms = -1;
        if (std::isfinite(deadline)) {
            const double left = deadline - monotonic_now();
            if (left <= 0) return false;
            ms = static_cast<int>(std::min(left * 1000.0 + 1.0, 86400000.0));
        }
        struct pollfd p = {fd, events, 0};
        const int r = ::poll(&p, 1, ms);
        if (r > 0) return true;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
    }
}

// GET /healthz on 127.0.0.1:port over a socket of its own: true when the
// status line says 200. The whole exchange (connect, request, status line)
// ends by `timeout` seconds: a server that trickles its answer a byte at a
// time would hold a client whose time-out bounds each read only. No proxy
// from the environment sees a loopback probe; the body is not read.
bool probe_health(int port, double timeout) {
    const double deadline = monotonic_now() + timeout;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return false;
        if (!wait_fd(fd, POLLOUT, deadline)) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    }
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!wait_fd(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    // The status line: "HTTP/1.1 200 OK"; a line longer than this is no answer.
    std::string line;
    char buf[256];
    while (line.find("\r\n") == std::string::npos && line.size() < sizeof buf) {
        if (!wait_fd(fd, POLLIN, deadline)) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf - line.size(), 0);
        if (n > 0) {
            line.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return false;
        }
    }
    const size_t end = line.find("\r\n");
    if (end == std::string::npos) return false;
    line.resize(end);
    if (line.compare(0, 5, "HTTP/") != 0) return false;
    const size_t sp = line.find(' ');
    return sp != std::string::npos && line.compare(sp + 1, 3, "200") == 0 &&
           (line.size() == sp + 4 || line[sp + 4] == ' ');
}

bool check_serve_health(py::object port, py::object timeout) {
    try {
        py::object target = port.is_none() ? mod("SIMULATION_PORT") : port;
        // A port of any size is an integer like another: past 65535 it names no port.
        int overflow = 0;
        const long long p = PyLong_AsLongLongAndOverflow(py::int_(target).ptr(), &overflow);
        if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow || p < 1 || p > 65535) return false;
        // None waits as long as the server takes, as a client without a time-out does.
        const double t = timeout.is_none() ? HUGE_VAL : py::float_(timeout).cast<double>();
        if (!(t > 0)) return false;
        tmn::unlocked nogil;
        return probe_health(static_cast<int>(p), t);
    } catch (py::error_already_set& e) {
        if (!matches_exception(e)) throw;
        return false;
    }
}

// ------------------------------------------------- the child's identity (procfs)

bool read_file(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    out.clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return true;
}

bool have_procfs() {
    std::string s;
    return read_file("/proc/self/cmdline", s) && !s.empty();
}

// The first `want` fields of /proc/<pid>/stat after the command name
// ("pid (comm) state ppid ..."; the name may hold spaces and parentheses, so
// the fields start after its last ")"): state first, the parent second, the
// start time twentieth. False when unreadable or shorter.
bool proc_stat_fields(pid_t pid, size_t want, std::vector<std::string>& fields) {
    fields.clear();
    std::string text;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", text)) return false;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    size_t at = close + 1;
    while (at < text.size() && fields.size() < want) {
        while (at < text.size() && text[at] == ' ') ++at;
        if (at >= text.size()) break;
        const size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end;
    }
    return fields.size() == want;
}

// A process that has ended but is not yet reaped still passes kill(pid, 0).
// `reap`: one that is a child of this process is reaped as well; only for a
// pid just signalled as our serve child, never for any pid a file names (a
// child of the host's own, its exit status still to be collected).
bool is_zombie(pid_t pid, bool reap = false) {
    std::vector<std::string> fields;
    if (!proc_stat_fields(pid, 2, fields)) return false;
    const std::string& state = fields[0];
    if (state != "Z" && state != "X") return false;
    if (reap && std::atol(fields[1].c_str()) == static_cast<long>(::getpid())) {
        int status = 0;
        (void)::waitpid(pid, &status, WNOHANG);
    }
    return true;
}

// The serve argument list as the bytes a command line shows, each with
// whether it is the port's value (not part of the identity).
struct ServeCommand {
    std::vector<std::string> args;
    std::vector<bool> port_value;
};

ServeCommand serve_command(const py::list& argv) {
    py::object fsencode = py::module_::import("os").attr("fsencode");
    ServeCommand c;
    for (size_t i = 0; i < argv.size(); ++i) {
        c.args.push_back(py::bytes(fsencode(argv[i])));
        c.port_value.push_back(i > 0 && tmn::str_eq(argv[i - 1], "--port"));
    }
    return c;
}

// The NUL-separated arguments of /proc/<pid>/cmdline; false when unreadable
// or empty (a kernel thread, a process that has ended).
bool read_cmdline(pid_t pid, std::vector<std::string>& cmd) {
    std::string raw;
    cmd.clear();
    if (!read_file("/proc/" + std::to_string(pid) + "/cmdline", raw) || raw.empty()) return false;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i)
        if (raw[i] == '\0') {
            cmd.emplace_back(raw, start, i - start);
            start = i + 1;
        }
    if (start < raw.size()) cmd.emplace_back(raw, start);
    return true;
}

bool command_matches(const std::vector<std::string>& cmd, const ServeCommand& want, bool* same_port) {
    auto base_name = [](const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    };
    const size_t n = want.args.size();
    if (cmd.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        const std::string& have = cmd[cmd.size() - n + i];
        const bool equal = i == 0 ? base_name(want.args[i]) == base_name(have) : want.args[i] == have;
        if (want.port_value[i]) {
            if (!equal && same_port) *same_port = false;
        } else if (!equal) {
            return false;
        }
    }
    return true;
}

// Whether `pid` runs the serve command this state starts: its command line
// ends with our argument list (a console script started through its #!
// interpreter shows that interpreter first). Without procfs nothing can be
// told apart, and the pid file is trusted as it is. The port is not part of
// the identity: a child started before the simulation port moved (a service
// reinstalled with other ports) still serves this data directory, and taken
// for a stranger it was never stopped, while a start ran a second server
// over the same directory beside it. Nor is the install: the console script
// is known by its name, not its directory, so a child that a supervisor of
// another environment started (a venv made anew, the tool reinstalled) is
// still this directory's server, and a start does not put a second one
// beside it nor a stop leave it running unreachable. `same_port`, when
// given, tells whether it listens on our port.
bool runs_serve(pid_t pid, const py::list& argv, bool* same_port = nullptr) {
    if (same_port) *same_port = true;
    if (!have_procfs()) return true;
    std::vector<std::string> cmd;
    return read_cmdline(pid, cmd) && command_matches(cmd, serve_command(argv), same_port);
}

// A process found running the serve command.
struct FoundServe {
    pid_t pid;
    pid_t parent;
    unsigned long long started;  // clock ticks after boot
};

// This user's live processes (this one aside) whose command line is `want`,
// oldest first. A process between fork and exec still shows its parent's
// command line, so a child a supervisor is starting is never among them. A
// process forked by a found server (a worker of it) is not another server.
// Linux only: without procfs, none.
std::vector<FoundServe> find_serve_processes(const ServeCommand& want) {
    std::vector<FoundServe> found;
    if (!have_procfs()) return found;
    tmn::unlocked nogil;
    DIR* d = ::opendir("/proc");
    if (!d) return found;
    const uid_t uid = ::geteuid();
    const pid_t self = ::getpid();
    std::vector<std::string> cmd, fields;
    while (const struct dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name) || std::strlen(name) > 9)
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name));
        if (pid <= 0 || pid == self) continue;
        const std::string dir = std::string("/proc/") + name;
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
        if (!read_cmdline(pid, cmd) || !command_matches(cmd, want, nullptr)) continue;
        if (!proc_stat_fields(pid, 20, fields) || fields[0] == "Z" || fields[0] == "X") continue;
        found.push_back({pid, static_cast<pid_t>(std::atol(fields[1].c_str())),
                         std::strtoull(fields[19].c_str(), nullptr, 10)});
    }
    ::closedir(d);
    std::vector<FoundServe> servers;
    for (const FoundServe& f : found)
        if (std::none_of(found.begin(), found.end(), [&](const FoundServe& o) { return o.pid == f.parent; }))
            servers.push_back(f);
    std::sort(servers.begin(), servers.end(), [](const FoundServe& a, const FoundServe& b) {
        return a.started != b.started ? a.started < b.started : a.pid < b.pid;
    });
    return servers;
}

// ------------------------------------------------------------ SupervisorState

py::dict status_map(bool running, bool healthy, py::object pid) {
    py::dict d;
    d["running"] = py::bool_(running);
    d["healthy"] = py::bool_(healthy);
    d["pid"] = pid;
    d["port"] = mod("SIMULATION_PORT");
    return d;
}

py::dict with_action(py::object status, const char* action) {
    py::dict d(status);
    d["action"] = py::str(action);
    return d;
}

// The lock that serialises start and stop of one state object (never two
// children, never a stop between a start's spawn and its pid file).
struct Locked {
    py::object lock;
    explicit Locked(py::object self) : lock(self.attr("_lock")) { lock.attr("acquire")(); }
    ~Locked() {
        try {
            lock.attr("release")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("releasing the supervisor's state lock");
        }
    }
};

// The lock between supervisors of one data directory (other processes, other
// state objects): flock on the pid file's directory, taken from reading the
// pid file to writing or removing it. Without it two starts each spawned a
// child, and a stop of a stale pid removed the pid file that a concurrent
// start had just written, leaving a server no stop could reach. The kernel
// drops it with the descriptor, so a killed supervisor leaves nothing held;
// the descriptor is close-on-exec, so no child inherits it. Where the
// directory cannot be opened or locked, the operation goes on as it would
// alone (its own errors come from the steps that follow).
struct DirectoryLock {
    int fd = -1;
    explicit DirectoryLock(py::handle pid_path) {
        py::object dir = py::module_::import("pathlib").attr("Path")(pid_path).attr("parent");
        std::string path = tmn::posix::fs_bytes(dir);
        int err = 0;
        fd = tmn::posix::open_nogil(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, err);
        if (fd < 0) return;
        for (;;) {
            int rc, e;
            {
                tmn::unlocked nogil;
                rc = ::flock(fd, LOCK_EX);
                e = errno;
            }
            if (rc == 0) return;
            if (e != EINTR) break;
            if (PyErr_CheckSignals() != 0) {  // an interrupt ends the wait
                ::close(fd);
                fd = -1;
                throw py::error_already_set();
            }
        }
        ::close(fd);
        fd = -1;
    }
    ~DirectoryLock() {
        if (fd >= 0) ::close(fd);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
};

// Our own child, when it still runs; an ended one is reaped here so that it
// never counts as running.
py::object live_child(py::object self) {
    py::object child = self.attr("_child");
    if (child.is_none()) return child;
    if (child.attr("poll")().is_none()) return child;
    // Only the child just found ended: a start on another thread may have
    // put the next one in its place meanwhile (status calls take no lock),
    // whose handle would be lost and the child never reaped.
    if (py::object(self.attr("_child")).is(child)) self.attr("_child") = py::none();
    return py::none();
}

bool gone(py::object self, pid_t pid, bool reap = false) {
    py::object child = live_child(self);
    if (!child.is_none() && as_pid(child.attr("pid")) == pid) return false;
    return !tmn::truthy(mod("_process_alive")(py::int_(pid))) || is_zombie(pid, reap);
}

// After a signal to our serve child. A child that another state object of
// this process spawned and dropped (its handle gone with it) is reaped here:
// nothing else would, and it stayed a zombie until the process next started
// a child.
bool wait_gone(py::object self, pid_t pid, int tries, double interval) {
    for (int i = 0; i < tries; ++i) {
        if (gone(self, pid, true)) return true;
        sleep_seconds(interval);
    }
    return gone(self, pid, true);
}

void state_init(py::object self, py::object data_dir) {
    py::object resolved = mod("_resolve_tallowmere_data_dir")(data_dir);
    mod("ensure_local_runner_dir")(resolved);
    self.attr("data_dir") = resolved;
    self.attr("pid_path") = mod("serve_pid_path")(resolved);
    self.attr("log_path") = mod("serve_log_path")(resolved);
    self.attr("_lock") = py::module_::import("threading").attr("Lock")();
    self.attr("_child") = py::none();
}

py::dict serve_status(py::object self) {
    live_child(self);
    py::object pid = mod("_read_pid")(self.attr("pid_path"));
    bool running = tmn::truthy(mod("_process_alive")(pid));
    if (running && is_zombie(as_pid(pid))) running = false;
    bool healthy = tmn::truthy(mod("_check_serve_health")());
    if (!running && healthy) running = true;  // something answers on the simulation port
    return status_map(running, healthy, pid);
}

// SIGTERM, about 1 s for a clean exit, then SIGKILL: "stopped" means gone.
// The action, or none when not even SIGKILL ended it (a process stuck in the
// kernel).
const char* end_serve_child(py::object self, pid_t pid) {
    if (::kill(pid, SIGTERM) != 0) {
        if (errno == ESRCH) return "stale";
        if (errno == EPERM) return "permission_denied";
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    if (wait_gone(self, pid, 20, 0.05)) return "stopped";
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return wait_gone(self, pid, 100, 0.05) ? "stopped" : nullptr;
}

// Whether `pid` is a live serve child of this data directory.
bool live_serve_child(py::object self, pid_t pid) {
    return pid > 0 && !gone(self, pid) && runs_serve(pid, mod("_serve_argv")(self.attr("data_dir")));
}

// The pid file's siblings "<name>.<writer pid>.tmp" left by supervisors killed
// between the write of the pid and its rename. Seen under the directory's
// lock, whose holders alone write them, every such sibling is one of those.
std::vector<py::object> left_pid_siblings(py::object pid_path) {
    py::object path = py::module_::import("pathlib").attr("Path")(pid_path);
    py::str prefix = tmn::join_str({path.attr("name"), py::str(".")});
    const Py_ssize_t head = PyUnicode_GET_LENGTH(prefix.ptr());
    std::vector<py::object> found;
    py::object entries;
    try {
        entries = py::module_::import("os").attr("listdir")(path.attr("parent"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return found;
    }
    for (py::handle entry : entries) {
        if (!PyUnicode_Check(entry.ptr())) continue;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(entry.ptr());
        if (n <= head + 4 || !tmn::truthy(entry.attr("startswith")(prefix)) ||
            !tmn::truthy(entry.attr("endswith")(".tmp")))
            continue;
        py::object writer = tmn::steal(PyUnicode_Substring(entry.ptr(), head, n - 4));
        if (!tmn::truthy(writer.attr("isascii")()) || !tmn::truthy(writer.attr("isdigit")())) continue;
        found.push_back(path.attr("with_name")(entry));
    }
    return found;
}

void write_pid_file(py::object pid_path, pid_t pid);

// A serve child that neither the pid file nor a sibling names (its
// supervisor was killed between the spawn and the pid's write, or a sync run
// swept the sibling away) is found by its command line and named in the pid
// file, so a stop reaches it and a start puts no second server beside it.
// Of several, the oldest is taken up; the others are reported and left
// alone: they are not ours to end. Only with the directory's lock held.
void take_up_unnamed_serve_child(py::object self) {
    py::object argv = mod("_serve_argv")(self.attr("data_dir"));
    std::vector<FoundServe> found = find_serve_processes(serve_command(argv));
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const FoundServe& f) { return live_serve_child(self, f.pid); });
    if (it == found.end()) return;
    const pid_t taken = it->pid;
    write_pid_file(self.attr("pid_path"), taken);
    if (found.size() > 1) {
        py::list others;
        for (const FoundServe& f : found)
            if (f.pid != taken) others.append(py::int_(f.pid));
        py::module_::import("logging").attr("getLogger")("tallowmere.local_runner.supervisor").attr("warning")(
            "several serve processes run over %s: took up pid %s, left %s running", self.attr("data_dir"),
            py::int_(taken), others);
    }
}

// A supervisor killed after spawning its child and writing the child's pid
// to the sibling, but before renaming it over the pid file, left a serve
// child that no pid file names: no stop reached it, and the next start put a
// second server over the directory beside it. When the pid file names no
// live serve child, such a sibling that does becomes the pid file; siblings
// naming none are removed; with none naming one, the child is looked for by
// its command line. Only with the directory's lock held.
void take_up_left_pid_file(py::object self) {
    py::object pid_path = self.attr("pid_path");
    if (live_serve_child(self, as_pid(mod("_read_pid")(pid_path)))) return;
    std::vector<py::object> left = left_pid_siblings(pid_path);
    py::object os = py::module_::import("os");
    bool taken = false;
    for (py::object& sibling : left) {
        try {
            if (!taken && live_serve_child(self, as_pid(mod("_read_pid")(sibling)))) {
                os.attr("replace")(sibling, pid_path);
                taken = true;
            } else {
                os.attr("unlink")(sibling);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    if (!taken) take_up_unnamed_serve_child(self);
}

// A serve child that runs already: ours, or the one the pid file names (left
// by an earlier supervisor over this data directory).
bool serve_child_running(py::object self) {
    if (!live_child(self).is_none()) return true;
    pid_t pid = as_pid(mod("_read_pid")(self.attr("pid_path")));
    if (pid <= 0 || gone(self, pid)) return false;
    bool same_port = true;
    if (!runs_serve(pid, mod("_serve_argv")(self.attr("data_dir")), &same_port)) return false;
    if (same_port) return true;
    // This directory's server from before the simulation port moved: nothing
    // reaches it where a start waits for it, so it makes way for one on our
    // port (one that will not go keeps its place: never two over one directory).
    const char* ended = end_serve_child(self, pid);
    return ended == nullptr || std::string(ended) == "permission_denied";
}

// The local runner's directory, made again when it went missing after the
// state was built: as the paths module makes it (0700), not world-listable
// with the log in it. An existing directory keeps its mode.
void make_private_dir(py::object dir) {
    dir.attr("mkdir")(py::arg("mode") = 0700, py::arg("parents") = true, py::arg("exist_ok") = true);
}

// `text` as the whole content of `path`, created for the user alone. The name
// is this process's own aside-name: a link standing there is refused, never
// followed to a file elsewhere.
void write_private_file(py::handle path, const std::string& text) {
    const std::string fs_path = py::bytes(py::module_::import("os").attr("fsencode")(path));
    int err = 0;
    {
        tmn::unlocked nogil;
        int fd = ::open(fs_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0) {
            err = errno;
        } else {
            size_t done = 0;
            while (done < text.size()) {
                ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    err = errno;
                    break;
                }
                done += static_cast<size_t>(n);
            }
            if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
        }
    }
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(path).ptr());
        throw py::error_already_set();
    }
}

void write_pid_file(py::object pid_path, pid_t pid) {
    py::object path = py::module_::import("pathlib").attr("Path")(pid_path);
    make_private_dir(path.attr("parent"));
    // Written aside (under a name of this process's own: supervisors of one
    // directory may overlap) and renamed: a reader never sees half a number.
    py::object tmp = path.attr("with_name")(tmn::join_str(
        {path.attr("name"), py::str("."), py::str(std::to_string(::getpid())), py::str(".tmp")}));
    // The pid file lies in the data directory, where a sync run may sweep the
    // sibling away before its rename.
    tmn::swept::redo([&] {
        try {
            write_private_file(tmp, std::to_string(pid));
            py::module_::import("os").attr("replace")(tmp, path);
        } catch (py::error_already_set&) {
            // A failed write or rename leaves no file of ours beside the pid file.
            try {
                tmp.attr("unlink")(py::arg("missing_ok") = true);
            } catch (py::error_already_set& inner) {
                if (!inner.matches(PyExc_OSError)) throw;
            }
            throw;
        }
    });
}

// The log file opened for appending. Opening never blocks: a FIFO nobody
// reads (a plain open would wait for a reader forever, holding the state's
// lock, so every later start and stop would hang too) fails with ENXIO. The
// descriptor is blocking again afterwards, so the child's writes wait as
// writes to a log do.
int open_log(py::handle log_path) {
    std::string fs_path = py::bytes(py::module_::import("os").attr("fsencode")(log_path));
    int fd = -1, err = 0;
    {
        tmn::unlocked nogil;
        // The user's own: the child's output names the data directory, its jobs and its failures.
        fd = ::open(fs_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0) {
            err = errno;
        } else if ((err = tmn::posix::clear_nonblock(fd)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(log_path).ptr());
        throw py::error_already_set();
    }
    return fd;
}

void spawn(py::object self) {
    py::object subprocess = py::module_::import("subprocess");
    py::object log_path = py::module_::import("pathlib").attr("Path")(self.attr("log_path"));
    make_private_dir(log_path.attr("parent"));
    const int log = open_log(log_path);
    py::object child;
    try {
        child = subprocess.attr("Popen")(mod("_serve_argv")(self.attr("data_dir")), py::arg("stdout") = log,
                                         py::arg("stderr") = subprocess.attr("STDOUT"),
                                         py::arg("start_new_session") = true, py::arg("close_fds") = true);
    } catch (...) {
        ::close(log);
        throw;
    }
    ::close(log);
    try {
        write_pid_file(self.attr("pid_path"), as_pid(child.attr("pid")));
    } catch (py::error_already_set& e) {
        // No pid file would name this child: take it down again.
        try {
            child.attr("kill")();
            child.attr("wait")();
        } catch (py::error_already_set& inner) {
            inner.discard_as_unraisable("stopping the serve child after a failed start");
        }
        throw;
    }
    self.attr("_child") = child;
}

// The wait is an interval, so it is measured on the monotonic clock: a wall
// clock stepped back would keep a start waiting for as long as the step, one
// stepped forward would end the wait before the child could answer.
double wait_clock() { return py::module_::import("time").attr("monotonic")().cast<double>(); }

// The wait as seconds, taken as the interpreter's float sum takes it (so
// text or None is a TypeError), before anything is spawned: a refused wait
// must not leave a child running behind the error.
double wait_as_seconds(py::handle wait_seconds) {
    py::float_ zero(0.0);
    py::object sum = tmn::steal(PyNumber_Add(zero.ptr(), wait_seconds.ptr()));
    double s = PyFloat_AsDouble(sum.ptr());
    if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return s;
}

py::dict start_serve(py::object self, py::object wait_seconds) {
    const double wait = wait_as_seconds(wait_seconds);
    if (tmn::truthy(mod("_check_serve_health")())) return with_action(self.attr("serve_status")(), "already_running");
    // Locked from the read of the pid file to its write, not over the wait:
    // a stop meanwhile is answered at once rather than after the whole wait.
    {
        Locked held(self);
        py::object pid_path = self.attr("pid_path");
        try {
            make_private_dir(py::module_::import("pathlib").attr("Path")(pid_path).attr("parent"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;  // the pid file's write reports it
        }
        DirectoryLock across(pid_path);
        if (across.fd >= 0) take_up_left_pid_file(self);
        if (!serve_child_running(self)) spawn(self);
    }
    const double deadline = wait_clock() + wait;
    while (wait_clock() < deadline) {
        if (tmn::truthy(mod("_check_serve_health")())) return with_action(self.attr("serve_status")(), "started");
        sleep_seconds(mod("WAKE_POLL_INTERVAL").cast<double>());
    }
    return with_action(self.attr("serve_status")(), "starting");
}

void remove_pid_file(py::object pid_path) {
    try {
        py::module_::import("os").attr("unlink")(pid_path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

py::dict stop_serve(py::object self) {
    Locked held(self);
    // Our child that ended by itself is reaped here: a stop finds it "stale"
    // and never signals it, so it stayed a zombie until the next status call.
    py::object child = live_child(self);
    py::object pid_obj = mod("_read_pid")(self.attr("pid_path"));
    py::object stop_status = status_map(false, false, py::none());
    // Where processes can be told apart by their command line, a serve child
    // that nothing names may run even with no pid file: looked for under the lock.
    if (pid_obj.is_none() && left_pid_siblings(self.attr("pid_path")).empty() && !have_procfs())
        return with_action(stop_status, "not_running");
    // Read again under the lock: another supervisor may have replaced it.
    DirectoryLock across(self.attr("pid_path"));
    if (across.fd >= 0) take_up_left_pid_file(self);
    pid_obj = mod("_read_pid")(self.attr("pid_path"));
    if (pid_obj.is_none()) return with_action(stop_status, "not_running");
    const char* action = "stale";
    pid_t pid = as_pid(pid_obj);
    // A pid that no longer runs our serve command has been reused by another
    // process: it is never signalled. The child this state spawned and still
    // holds is ours whatever its command line shows (a console script that
    // execs the tool under another name): taken for a stranger, it was left
    // running with no pid file naming it, so no stop could reach it again.
    const bool own_child = pid > 0 && !child.is_none() && as_pid(child.attr("pid")) == pid;
    if (pid > 0 && (own_child || runs_serve(pid, mod("_serve_argv")(self.attr("data_dir"))))) {
        action = end_serve_child(self, pid);
        // Not even SIGKILL ended it: the pid file stays so a later stop can try again.
        if (action == nullptr) return with_action(status_map(true, false, pid_obj), "not_stopped");
    }
    remove_pid_file(self.attr("pid_path"));
    return with_action(stop_status, action);
}

// ------------------------------------------------------------------- web layer

[[noreturn]] void refuse(const char* detail) {
    py::object exc = mod("HTTPException")(py::arg("status_code") = 403, py::arg("detail") = detail);
    tmn::raise_instance(exc);
}

bool origin_allowed(py::handle origin) { return tmn::contains(mod("CORS_ALLOW_ORIGINS"), origin); }

void require_state_change_guard(py::object request) {
    py::object headers = request.attr("headers");
    py::object origin = headers.attr("get")("origin");
    if (!origin.is_none() && !origin_allowed(origin)) refuse("origin not allowed");
    py::object guard = headers.attr("get")(mod("SUPERVISOR_CSRF_HEADER"));
    if (guard.is_none() || !tmn::compare(guard, mod("SUPERVISOR_CSRF_VALUE"), Py_EQ))
        refuse("missing local runner guard header");
}

py::dict health_body() {
    py::dict d;
    d["ok"] = py::bool_(true);
    d["version"] = mod("_package_version")();
    d["port"] = mod("SUPERVISOR_PORT");
    return d;
}

py::object runner_of(py::object request) { return request.attr("app").attr("state").attr("runner"); }

// The private-network layer: an ASGI middleware that adds the answer to a
// browser's private-network question to every response for an allowed origin
// (preflights, refusals and not-found answers included).
void pna_init(py::object self, py::object app) { self.attr("app") = app; }

py::object pna_call(py::object self, py::object scope, py::object receive, py::object send) {
    py::object app = self.attr("app");
    if (!tmn::str_eq(tmn::dict_get(scope, "type"), "http")) return app(scope, receive, send);
    py::object origin = py::none();
    for (py::handle pair : scope["headers"]) {
        py::bytes name = pair[py::int_(0)];
        if (std::string(name) == "origin") {
            origin = pair[py::int_(1)].attr("decode")("latin-1");
            break;
        }
    }
    if (origin.is_none() || !origin_allowed(origin)) return app(scope, receive, send);
    py::cpp_function wrapped([send](py::dict message) {
        if (tmn::str_eq(tmn::dict_get(message, "type"), "http.response.start")) {
            std::string header = tmn::str(mod("PRIVATE_NETWORK_ACCESS_RESPONSE_HEADER"));
            for (char& c : header) c = tmn::ascii::to_lower(c);
            py::list headers;
            py::object old = tmn::dict_get(message, "headers");
            if (!old.is_none())
                for (py::handle h : old) {
                    py::object n = h[py::int_(0)];
                    std::string lname = PyBytes_Check(n.ptr()) ? std::string(py::bytes(n)) : tmn::str(n);
                    for (char& c : lname) c = tmn::ascii::to_lower(c);
                    if (lname != header) headers.append(h);
                }
            headers.append(py::make_tuple(py::bytes(header), py::bytes("true")));
            py::dict amended(message);
            amended["headers"] = headers;
            return send(amended);
        }
        return send(message);
    }, py::arg("message"));
    return app(scope, receive, wrapped);
}

bool loopback_host(py::object host);

// The loopback layer, outside every other: start and stop carry no login, so
// the service answers only requests addressed to it by a loopback name and
// its own port. A page on another site whose name was rebound to 127.0.0.1
// sends its own name as Host (a same-origin request to it needs no CORS
// grant, and its reads of /status would be its own): refused with 421. No
// route takes a body: one declared past MAX_REQUEST_BODY_BYTES is refused
// before it is read (the server drained it otherwise, gigabytes on one
// connection), and one of undeclared length (chunked) is refused as well,
// since nothing could bound it without reading it.
py::object refusal(py::object scope, py::object receive, py::object send, int status, const std::string& detail) {
    py::dict body;
    body["detail"] = py::str(detail);
    py::dict headers;
    headers["connection"] = "close";  // what is left of the request is not read
    py::object response = py::module_::import("fastapi.responses").attr("JSONResponse")(
        body, py::arg("status_code") = status, py::arg("headers") = headers);
    return response(scope, receive, send);
}

std::string ascii_lower_trimmed(std::string v) {
    const size_t b = v.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    v = v.substr(b, v.find_last_not_of(" \t") - b + 1);
    for (char& c : v) c = tmn::ascii::to_lower(c);
    return v;
}

bool ascii_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Why a Host header does not name this service, or "" when it does. `port`:
// the port the connection came in on (0: unknown, any port is taken).
std::string host_problem(const std::string& raw, long port, bool https) {
    const std::string value = ascii_lower_trimmed(raw);
    std::string name, given;
    bool has_port = false;
    if (!value.empty() && value[0] == '[') {
        const size_t close = value.find(']');
        if (close == std::string::npos) return "is not a loopback name";
        name = value.substr(1, close - 1);
        const std::string rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return "is not a loopback name";
            given = rest.substr(1);
            has_port = true;
        }
    } else if (std::count(value.begin(), value.end(), ':') == 1) {
        const size_t colon = value.find(':');
        name = value.substr(0, colon);
        given = value.substr(colon + 1);
        has_port = true;
    } else {
        name = value;  // a bare IPv6 address has no port to tell apart
    }
    // Loopback names are ASCII; a header's other bytes (obs-text, which the
    // server lets through) are no UTF-8 name to look up, and ended the
    // request with a decoding error (500) instead of this refusal.
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    if (name.empty() || !ascii || !loopback_host(py::str(name))) return "is not a loopback name";
    if (port <= 0) return "";
    const long expected_default = https ? 443 : 80;
    if (!has_port) return port == expected_default ? "" : "names another port than this service's";
    if (!ascii_digits(given) || given.size() > 5 || std::stol(given) != port)
        return "names another port than this service's";
    return "";
}

void loopback_init(py::object self, py::object app) { self.attr("app") = app; }

py::object loopback_call(py::object self, py::object scope, py::object receive, py::object send) {
    py::object app = self.attr("app");
    if (!tmn::str_eq(tmn::dict_get(scope, "type"), "http")) return app(scope, receive, send);
    py::object host, length, chunked;
    for (py::handle pair : scope["headers"]) {
        const std::string name = ascii_lower_trimmed(std::string(py::bytes(pair[py::int_(0)])));
        py::object value = pair[py::int_(1)];
        if (name == "host" && !host) host = value;
        else if (name == "content-length" && !length) length = value;
        else if (name == "transfer-encoding") chunked = value;
    }
    long port = 0;
    py::object server = tmn::dict_get(scope, "server");
    if (tmn::is_list_or_tuple(server) && py::len(server) == 2 && PyLong_Check(server[py::int_(1)].ptr()))
        port = server[py::int_(1)].cast<long>();
    const bool https = tmn::str_eq(tmn::dict_get(scope, "scheme"), "https");
    const std::string shown = host ? tmn::repr_of(py::bytes(host).attr("decode")("latin-1")).cast<std::string>()
                                   : std::string("None");
    const std::string problem = host ? host_problem(std::string(py::bytes(host)), port, https) : "is not a loopback name";
    if (!problem.empty()) return refusal(scope, receive, send, 421, "host not allowed: " + shown + " " + problem);
    // A chunked body is refused first: beside a Content-Length the server
    // frames the body by its chunks (Transfer-Encoding wins), so a small
    // declared length let an unbounded body through.
    if (chunked)
        return refusal(scope, receive, send, 411, "a request body needs a Content-Length: no route takes a body");
    const long long limit = mod("MAX_REQUEST_BODY_BYTES").cast<long long>();
    if (length) {
        const std::string declared = ascii_lower_trimmed(std::string(py::bytes(length)));
        if (!ascii_digits(declared) || declared.size() > 18 || std::stoll(declared) > limit)
            return refusal(scope, receive, send, 413,
                           "request body too large: no route takes a body, the limit is " + std::to_string(limit) +
                               " bytes");
    }
    return app(scope, receive, send);
}

py::object create_app(py::object data_dir) {
    py::object app = mod("FastAPI")(py::arg("title") = "tallowmere-local-runner-supervisor",
                                    py::arg("version") = mod("_package_version")());
    app.attr("state").attr("runner") = mod("SupervisorState")(py::arg("data_dir") = data_dir);
    py::object list = tmn::builtins().attr("list");
    app.attr("add_middleware")(mod("CORSMiddleware"), py::arg("allow_origins") = list(mod("CORS_ALLOW_ORIGINS")),
                               py::arg("allow_methods") = list(mod("CORS_ALLOW_METHODS")),
                               py::arg("allow_headers") = list(mod("CORS_ALLOW_HEADERS")),
                               py::arg("allow_private_network") = true);
    // Added last, so it wraps the CORS layer and sees its preflight answers too.
    app.attr("add_middleware")(mod("_allow_browser_private_network_access"));
    // Outside the private-network layer: a request for another site gets nothing from any layer.
    app.attr("add_middleware")(mod("_LoopbackRequestLayer"));
    auto route = [&](const char* path, const char* name, const char* method) {
        py::list methods;
        methods.append(method);
        app.attr("add_api_route")(path, mod(name), py::arg("methods") = methods);
    };
    route("/healthz", "healthz", "GET");
    route("/status", "status", "GET");
    route("/serve/start", "serve_start", "POST");
    route("/serve/stop", "serve_stop", "POST");
    return app;
}

bool loopback_host(py::object host) {
    if (!PyUnicode_Check(host.ptr())) return false;
    if (tmn::str_eq(host, "localhost")) return true;
    try {
        return tmn::truthy(py::module_::import("ipaddress").attr("ip_address")(host).attr("is_loopback"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

std::string simulation_port_clash(py::handle port) {
    return "the supervisor cannot listen on port " + tmn::str_of(port).cast<std::string>() +
           ": it is the local simulation server's port (TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT); pick another one";
}

int run(py::object host, py::object port, py::object log_level) {
    // Start and stop carry no login: the service must never listen beyond
    // this machine.
    if (!loopback_host(host))
        tmn::raise(PyExc_ValueError, "the supervisor listens on a loopback address only, got host=" + tmn::repr(host));
    // Its own health route answered the probe of the simulation port: a
    // supervisor there reported the simulation server running and healthy,
    // and its starts answered "already_running" without ever starting it.
    if (tmn::compare(port, mod("SIMULATION_PORT"), Py_EQ))
        tmn::raise(PyExc_ValueError, simulation_port_clash(port));
    py::object uvicorn = py::module_::import("uvicorn");
    // uvicorn colours its log on any terminal: NO_COLOR (set and not empty)
    // and TERM=dumb ask for none, as `tallowmere serve` honours them.
    py::object environ = py::module_::import("os").attr("environ");
    py::object term = environ.attr("get")("TERM");
    bool plain = tmn::truthy(environ.attr("get")("NO_COLOR")) || (!term.is_none() && tmn::str_eq(term, "dumb"));
    py::object use_colors = plain ? py::object(py::bool_(false)) : py::object(py::none());
    py::object config = uvicorn.attr("Config")("tallowmere.local_runner.supervisor:app", py::arg("host") = host,
                                               py::arg("port") = port, py::arg("log_level") = log_level,
                                               py::arg("use_colors") = use_colors);
    py::object server = uvicorn.attr("Server")(config);
    // The socket is bound and listening before the banner says so: said
    // first, the line stood above "address already in use" on a taken port.
    // A failed bind is the server's own report: logged, then its exit status.
    py::object sock = config.attr("bind_socket")();
    try {
        sock.attr("listen")(config.attr("backlog"));
        py::print(tmn::join_str({py::str("tallowmere local supervisor listening on http://"), tmn::str_of(host),
                                 py::str(":"), tmn::str_of(port)}),
                  py::arg("flush") = true);
        py::list sockets;
        sockets.append(sock);
        try {
            // As `serve` runs its server: also inside a running event loop.
            py::module_::import("tallowmere.local_server.app").attr("run_server")(server,
                                                                                 py::arg("sockets") = sockets);
        } catch (py::error_already_set& e) {
            // Ctrl-C: the server raises it again once it has shut down. One
            // that came before the server started is passed on as it is: taken
            // for the end of a served run, it was reported below as a failed
            // start-up ("could not start", exit 3).
            if (!e.matches(PyExc_KeyboardInterrupt) || !tmn::truthy(server.attr("started"))) throw;
        }
    } catch (...) {
        sock.attr("close")();
        throw;
    }
    sock.attr("close")();
    // An application that failed its start-up ends the server before it
    // served: that is no clean stop.
    if (!tmn::truthy(server.attr("started")))
        tmn::raise_instance(py::reinterpret_borrow<py::object>(PyExc_SystemExit)(
            py::module_::import("uvicorn.config").attr("STARTUP_FAILURE")));
    return 0;
}

py::object stop_supervisor() {
    return py::module_::import("importlib").attr("import_module")("tallowmere.local_runner.daemon_keeper").attr("stop")();
}

py::tuple str_tuple(std::initializer_list<const char*> items) {
    py::list l;
    for (const char* s : items) l.append(py::str(s));
    return py::tuple(l);
}

}  // namespace

PYBIND11_MODULE(supervisor, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Loopback supervisor of the local simulation server: process control and its HTTP service.";
    g_module = m.ptr();

    tmn::take_names(m, "fastapi", {"FastAPI", "HTTPException", "Request"});
    tmn::take_names(m, "fastapi.middleware.cors", {"CORSMiddleware"});
    tmn::take_names(m, "tallowmere.local_runner.paths",
                    {"SIMULATION_PORT", "SUPERVISOR_HOST", "SUPERVISOR_PORT", "default_data_dir",
                     "ensure_local_runner_dir", "serve_log_path", "serve_pid_path"});

    m.attr("CORS_ALLOW_ORIGINS") =
        str_tuple({"http://localhost:3000", "http://localhost:3001", "http://localhost:3101", "http://127.0.0.1:3000",
                   "http://127.0.0.1:3001", "http://127.0.0.1:3101", "https://tallowmere.com",
                   "https://app.tallowmere.com"});
    m.attr("CORS_ALLOW_METHODS") = str_tuple({"GET", "POST", "OPTIONS"});
    m.attr("SUPERVISOR_CSRF_HEADER") = "X-TallowMere-Local-Runner";
    m.attr("SUPERVISOR_CSRF_VALUE") = "1";
    m.attr("CORS_ALLOW_HEADERS") = py::make_tuple(py::str("Content-Type"), m.attr("SUPERVISOR_CSRF_HEADER"));
    m.attr("PRIVATE_NETWORK_ACCESS_REQUEST_HEADER") = "access-control-request-private-network";
    m.attr("PRIVATE_NETWORK_ACCESS_RESPONSE_HEADER") = "Access-Control-Allow-Private-Network";
    m.attr("WAKE_TIMEOUT_SECONDS") = py::float_(10.0);
    m.attr("WAKE_POLL_INTERVAL") = py::float_(0.2);
    // No route takes a body; room for a client that sends an empty JSON object or a form.
    m.attr("MAX_REQUEST_BODY_BYTES") = py::int_(64 * 1024);

    m.def("_resolve_tallowmere_data_dir", &resolve_data_dir, py::arg("data_dir"),
          "The data directory: the default one for None, else the path with ~ expanded, absolute and resolved.");
    m.def("_package_version", &package_version, "The installed version of tallowmere, or \"0.0.0\".");
    m.def("_tallowmere_console_script", &console_script, "The tallowmere console script beside the interpreter.");
    m.def("_serve_argv", &serve_argv, py::arg("data_dir") = py::none(), "The serve child's fixed argument list.");
    m.def("_read_pid", &read_pid, py::arg("path"), "The pid in the pid file, or None.");
    m.def("_process_alive", &process_alive, py::arg("pid"), "Whether a process with this pid exists.");
    m.def("_check_serve_health", &check_serve_health, py::arg("port") = py::none(), py::arg("timeout") = 0.5,
          "Whether GET /healthz on 127.0.0.1 answers 200.");
    m.def("_require_state_change_guard", &require_state_change_guard, py::arg("request"),
          "Refuse (403) a state change from a foreign origin or without the guard header.");

    py::dict ns = tmn::class_namespace(m, "The supervisor's view of the simulation child of one data directory.");
    ns["__init__"] = tmn::method_object("__init__", &state_init, py::arg("data_dir") = py::none());
    ns["serve_status"] = tmn::method_object("serve_status", &serve_status);
    ns["start_serve"] =
        tmn::method_object("start_serve", &start_serve, py::arg("wait_seconds") = m.attr("WAKE_TIMEOUT_SECONDS"));
    ns["stop_serve"] = tmn::method_object("stop_serve", &stop_serve);
    tmn::make_class(m, "SupervisorState", py::make_tuple(tmn::builtins().attr("object")), ns);

    py::dict pns = tmn::class_namespace(m, "Marks answers to allowed origins as open to private-network pages.");
    pns["__init__"] = tmn::method_object("__init__", &pna_init, py::arg("app"));
    pns["__call__"] = tmn::method_object("__call__", &pna_call, py::arg("scope"), py::arg("receive"), py::arg("send"));
    m.attr("_allow_browser_private_network_access") =
        tmn::make_class(m, "_PrivateNetworkAccessLayer", py::make_tuple(tmn::builtins().attr("object")), pns);

    py::dict lns = tmn::class_namespace(m, "Refuses requests for another host name or port, and bodies (no route takes one).");
    lns["__init__"] = tmn::method_object("__init__", &loopback_init, py::arg("app"));
    lns["__call__"] = tmn::method_object("__call__", &loopback_call, py::arg("scope"), py::arg("receive"), py::arg("send"));
    tmn::make_class(m, "_LoopbackRequestLayer", py::make_tuple(tmn::builtins().attr("object")), lns);

    py::object request_cls = m.attr("Request");
    tmn::web_endpoint(m, "healthz", "Supervisor health.", {}, py::none(),
                      py::cpp_function([]() { return health_body(); }));
    tmn::web_endpoint(m, "status", "The supervisor's health and the simulation server's state.",
                      {{"request", request_cls}}, py::none(), py::cpp_function([](py::object request) {
                          py::dict d;
                          d["supervisor"] = health_body();
                          d["serve"] = runner_of(request).attr("serve_status")();
                          return d;
                      }, py::arg("request")));
    tmn::web_endpoint(m, "serve_start", "Start the local simulation server and wait for it to answer.",
                      {{"request", request_cls}}, py::none(), py::cpp_function([](py::object request) {
                          require_state_change_guard(request);
                          return runner_of(request).attr("start_serve")();
                      }, py::arg("request")));
    tmn::web_endpoint(m, "serve_stop", "Stop the local simulation server.", {{"request", request_cls}},
                      py::none(), py::cpp_function([](py::object request) {
                          require_state_change_guard(request);
                          return runner_of(request).attr("stop_serve")();
                      }, py::arg("request")));

    m.def("create_app", &create_app, py::arg("data_dir") = py::none(),
          "A new supervisor application over `data_dir` (default: the default data directory).");
    try {
        m.attr("app") = create_app(py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        m.attr("app") = m.attr("FastAPI")(py::arg("title") = "tallowmere-local-runner-supervisor-degraded");
    }
    m.def("run", &run, py::arg("host") = m.attr("SUPERVISOR_HOST"), py::arg("port") = m.attr("SUPERVISOR_PORT"),
          py::arg("log_level") = "info", "Serve the supervisor in the foreground on a loopback address; 0 once stopped.");
    m.def("stop_supervisor", &stop_supervisor, "Stop the supervisor's OS service through the service facade.");
}
