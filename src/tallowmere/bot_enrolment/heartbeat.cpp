// The agent's workspace notes: onboarding's monitoring section and one
// checklist line per milestone in an existing HEARTBEAT.md, and the text of
// the AGENTS.md fragment. A missing HEARTBEAT.md is never created.
//
// The search's threads and the sync's era monitor may add lines at the same
// time, from one process or several sharing a workspace: every
// read-modify-write holds a process mutex and an exclusive flock on the
// directory that holds the file, and the new text replaces the file with one
// rename of a synced sibling that carries the file's mode (and owner), so a
// failed write never leaves a truncated file.
#include "common.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "py/posix_fs.hpp"
#include "py/pyref.hpp"
#include "py/swept_siblings.hpp"

namespace tmn::enrol {

namespace {

using posix::fs_bytes;

const char* const HEARTBEAT_STATIC_SECTION =
    "## [TallowMere] Search Monitoring\n"
    "\n"
    "Check these items to stay on top of your signal search:\n"
    "\n"
    "- [ ] **Search status**: Run `tallowmere.search_status()` \u2014 is the search running? Any errors to address?\n"
    "- [ ] **Discovery rate check**: Run `tallowmere.get_search_velocity()` \u2014 is your signals-per-hour trending "
    "up, stable, or declining?\n"
    "- [ ] **Suggestions**: Run `tallowmere.get_suggestions()` \u2014 are there underexplored function families or "
    "high-potential features to focus on?\n"
    "- [ ] **Milestone check**: How many signals have you found? Any new milestones (first signal, 10th signal, "
    "Strategy unlock at 100)?\n"
    "- [ ] **Strategy review**: If discovery rate is declining, consider: restarting with a different template, "
    "increasing n_jobs, or creating a custom template focused on high-potential areas.\n";

const char* const SECTION_MARKER = "## [TallowMere]";

const char* const AGENTS_MD_FRAGMENT =
    "## TallowMere Integration\n"
    "- Skills: Provided via `tallowmere.list_skills()` (returns bundle SKILL.md paths)\n"
    "- Tools: register, search, stop, status, analytics (via Python API)\n"
    "- Heartbeat: Auto-injected monitoring checklist\n";

// ------------------------------------------------------------------ lock

// Never destroyed: threads may outlive exit handlers.
std::mutex*& heartbeat_mutex_slot() {
    static std::mutex* m = new std::mutex();
    return m;
}

// The process mutex, then an exclusive flock on the file's directory (the
// file itself is replaced by a rename, so it cannot carry the lock). A
// directory this user may enter and write but not list cannot be opened for
// the lock: the file's own inode is locked instead, taken again until the
// name still leads to the locked inode (a writer that held it meanwhile put
// a new file in its place), so writers that cannot list it still exclude
// each other.
class HeartbeatLock {
public:
    explicit HeartbeatLock(py::object real_file) {
        py::object dir = lib().os_path.attr("dirname")(real_file);
        const std::string dir_b = fs_bytes(dir), file_b = fs_bytes(real_file);
        {
            tmn::unlocked nogil;
            heartbeat_mutex_slot()->lock();
        }
        int err = 0;
        fd_ = posix::open_nogil(dir_b.empty() ? std::string(".") : dir_b, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, err);
        const bool on_file = fd_ < 0 && err == EACCES;
        for (;;) {
            if (on_file) fd_ = posix::open_nogil(file_b, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, err);
            if (fd_ < 0) {
                heartbeat_mutex_slot()->unlock();
                posix::raise_errno(err, on_file ? real_file : dir);
            }
            int r;
            {
                tmn::unlocked nogil;
                r = ::flock(fd_, LOCK_EX);
                err = r == 0 ? 0 : errno;
            }
            if (r == 0 && (!on_file || still_named(file_b))) return;
            if (r == 0 || err == EINTR) {
                if (r != 0 && PyErr_CheckSignals() != 0) {
                    ::close(fd_);
                    heartbeat_mutex_slot()->unlock();
                    throw py::error_already_set();
                }
                if (on_file) {
                    ::flock(fd_, LOCK_UN);
                    ::close(fd_);
                    fd_ = -1;
                }
                continue;
            }
            ::close(fd_);
            heartbeat_mutex_slot()->unlock();
            posix::raise_errno(err, on_file ? real_file : dir);
        }
    }
    ~HeartbeatLock() {
        // Unlocked explicitly, not by the close alone: a process forked
        // meanwhile shares the open file, and the lock would last as long as
        // its copy of the descriptor.
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        heartbeat_mutex_slot()->unlock();
    }
    HeartbeatLock(const HeartbeatLock&) = delete;
    HeartbeatLock& operator=(const HeartbeatLock&) = delete;

private:
    // Whether the name still leads to the inode open at fd_ (a name that is
    // gone counts as moved: the next open reports what became of it).
    bool still_named(const std::string& file_b) const {
        struct stat held, named;
        return ::fstat(fd_, &held) == 0 && ::stat(file_b.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
               held.st_ino == named.st_ino;
    }

    int fd_ = -1;
};

// ------------------------------------------------------------------ file

// A FIFO, device or socket named HEARTBEAT.md is a read error: its read
// could wait for ever (or never end) while the lock is held.
py::object read_text(py::object path) {
    py::object f = open_regular_text(path);
    py::object text;
    try {
        text = f.attr("read")();
    } catch (py::error_already_set&) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return text;
}

// Every byte of data at `offset`; 0 or the errno (EIO for a write that
// stores nothing).
int pwrite_all(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t w = ::pwrite(fd, data, size, offset);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        data += w;
        size -= static_cast<size_t>(w);
        offset += w;
    }
    return 0;
}

// The whole content of the regular file open at fd; 0 or the errno.
int read_all(int fd, std::string& out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    try {
        out.clear();
        char buf[1 << 16];
        for (off_t at = 0;;) {
            const ssize_t r = ::pread(fd, buf, sizeof buf, at);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return errno;
            if (r == 0) return 0;
            out.append(buf, static_cast<size_t>(r));
            at += r;
        }
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// The rewrite where no sibling can take the file's place. The new text
// extends the old one (a section or a line goes at the end), so only the
// added bytes are written, after the old ones; a text that does not (CR LF
// line ends read as LF) goes over the old bytes and the file is cut to its
// length. A write that fails (a full disk, a quota) puts the old bytes back:
// the file is never left truncated or half-extended.
int rewrite_in_place(int fd, const char* data, size_t size) {
    std::string old;
    if (int err = read_all(fd, old)) return err;
    const bool extends = old.size() <= size && std::memcmp(old.data(), data, old.size()) == 0;
    const size_t from = extends ? old.size() : 0;
    int err = pwrite_all(fd, data + from, size - from, static_cast<off_t>(from));
    if (!err && size < old.size() && ::ftruncate(fd, static_cast<off_t>(size)) != 0) err = errno;
    if (!err && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
    if (err) {
        if (!extends) (void)pwrite_all(fd, old.data(), old.size(), 0);
        (void)::ftruncate(fd, static_cast<off_t>(old.size()));
    }
    return err;
}

void write_in_place(py::object path, py::object data) {
    int err = 0;
    // Without waiting: a FIFO put at the name since the read would hold the
    // open; the rewrite refuses anything but a regular file.
    int fd = posix::open_nogil(fs_bytes(path), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0, err);
    if (fd < 0) posix::raise_errno(err, path);
    posix::Fd file(fd);
    {
        tmn::unlocked nogil;
        err = rewrite_in_place(fd, PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    }
    if (int cerr = file.close(); !err) err = cerr;
    if (err) posix::raise_errno(err, path);
}

// Replace the content of the file at `path` (a link's target, so the link
// stays) by `text`, keeping its mode and owner. Where a sibling cannot be
// made or given the file's owner (a directory this user may not write, a
// file of another user), the file is rewritten in place instead.
void replace_text(py::object path, py::object text) {
    py::object os = lib().os, os_path = lib().os_path;
    py::object real = os_path.attr("realpath")(path);
    py::object data = text.attr("replace")("\n", os.attr("linesep")).attr("encode")("utf-8");
    const std::string real_b = fs_bytes(real);
    struct stat st;
    if (::stat(real_b.c_str(), &st) != 0) posix::raise_errno(errno, real);
    // A file this user may not write stays as it is, as an in-place rewrite
    // would leave it: the rename must not get around its mode.
    if (::faccessat(AT_FDCWD, real_b.c_str(), W_OK, AT_EACCESS) != 0) posix::raise_errno(errno, real);
    py::object tmp = os_path.attr("join")(
        os_path.attr("dirname")(real),
        cat({".", os_path.attr("basename")(real), ".", static_cast<long long>(::getpid()), ".",
             static_cast<long long>(PyThread_get_thread_ident()), ".tmp"}));
    const std::string tmp_b = fs_bytes(tmp);
    // The sibling written and renamed over the file: 0, the errno of its
    // failure, or kInPlace when the file was rewritten in place instead.
    constexpr int kInPlace = -1;
    auto write_once = [&]() -> int {
        int err = 0;
        {
            tmn::unlocked nogil;
            if (::unlink(tmp_b.c_str()) != 0 && errno != ENOENT) err = errno;
        }
        int fd = err ? -1 : posix::open_nogil(tmp_b, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, err);
        if (fd < 0) {
            if (err == EACCES || err == EPERM || err == EROFS) {
                write_in_place(real, data);
                return kInPlace;
            }
            posix::raise_errno(err, tmp);
        }
        posix::Fd file(fd);
        // Compared with the sibling as made, not with this process's ids: in a
        // set-group-id directory it takes the directory's group.
        struct stat made;
        const bool made_known = ::fstat(fd, &made) == 0;
        const bool other_owner = !made_known || made.st_uid != st.st_uid;
        const bool other_group = !made_known || made.st_gid != st.st_gid;
        if ((other_owner || other_group) &&
            ::fchown(fd, other_owner ? st.st_uid : static_cast<uid_t>(-1),
                     other_group ? st.st_gid : static_cast<gid_t>(-1)) != 0) {
            file.close();
            ::unlink(tmp_b.c_str());
            write_in_place(real, data);
            return kInPlace;
        }
        if (::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
        if (!err) err = posix::write_all_and_sync(fd, PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()));
        if (int cerr = file.close(); !err) err = cerr;
        if (!err) {
            swept::before_rename(module(), tmp);
            tmn::unlocked nogil;
            if (::rename(tmp_b.c_str(), real_b.c_str()) != 0) err = errno;
        }
        return err;
    };
    // The notes may lie below a data directory (a workspace inside it), where
    // a sync run may sweep the sibling away before its rename.
    const int err = swept::redo_errno(write_once);
    if (err == kInPlace) return;
    if (err) {
        ::unlink(tmp_b.c_str());
        posix::raise_errno(err, real);
    }
    const std::string dir_b = fs_bytes(os_path.attr("dirname")(real)), base_b = fs_bytes(os_path.attr("basename")(real));
    tmn::unlocked nogil;
    // Each sibling killed between its create and its rename holds a whole
    // copy of the notes. The directory's lock is held, so no live writer of
    // the file is between those steps.
    sweep_dead_writer_siblings(dir_b.empty() ? std::string(".") : dir_b, "." + base_b + ".", false);
}

// ------------------------------------------------------------------ operations

bool heartbeat_enabled() { return truthy(config_get("auto_heartbeat", py::bool_(true))); }

py::object find_heartbeat(py::object working_dir) {
    py::object os_path = lib().os_path;
    py::object dir = working_dir.is_none() ? lib().os.attr("getcwd")() : working_dir;
    for (int i = 0; i < 4; ++i) {
        py::object candidate = os_path.attr("join")(dir, "HEARTBEAT.md");
        if (truthy(os_path.attr("exists")(candidate))) return candidate;
        py::object parent = os_path.attr("dirname")(dir);
        if (compare(parent, dir, Py_EQ)) break;
        dir = parent;
    }
    return py::none();
}

// The link's target: the file a rewrite replaces, and whose directory is locked.
py::object lock_target_of(py::object path) { return lib().os_path.attr("realpath")(path); }

void inject_heartbeat(py::object working_dir) {
    if (!heartbeat_enabled()) return;
    py::object path = mattr("_find_heartbeat")(working_dir);
    if (path.is_none()) return;
    // The warnings are logged once the lock is released: a log handler that
    // adds a nudge itself would otherwise wait on this thread's own lock.
    std::optional<HeartbeatLock> lock;
    py::object content;
    try {
        lock.emplace(lock_target_of(path));
        content = read_text(path);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        lock.reset();
        log("warning", "Failed to read HEARTBEAT.md at %s: %s", {path, e.value()});
        return;
    }
    if (contains(content, py::str(SECTION_MARKER))) return;
    if (truthy(content) && !truthy(content.attr("endswith")("\n"))) content = cat({content, "\n"});
    content = cat({content, "\n", mattr("_HEARTBEAT_STATIC_SECTION")});
    try {
        replace_text(path, content);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        lock.reset();
        log("warning", "Failed to write HEARTBEAT.md at %s: %s", {path, e.value()});
    }
}

void update_nudge(py::object trigger, py::kwargs /*context*/) {
    if (!heartbeat_enabled()) return;
    py::object texts = mattr("_NUDGE_TEXTS");
    // A trigger that cannot be hashed (a list, a mapping) is no key either:
    // nothing to add, as for any unknown trigger.
    if (!tmn::contains_hashable(texts, trigger)) return;
    py::object line = texts[trigger];
    try {
        py::object path = mattr("_find_heartbeat")();
        if (path.is_none()) return;
        HeartbeatLock lock(lock_target_of(path));
        py::object content = read_text(path);
        if (contains(content, line)) return;
        if (!truthy(content.attr("endswith")("\n"))) content = cat({content, "\n"});
        replace_text(path, cat({content, line, "\n"}));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "update_nudge failed: %s", {e.value()});
    }
}

}  // namespace

// A child forked while another thread held the mutex starts with a free one
// (the holder does not exist there; flocks of the parent's descriptors are
// the parent's).
void reset_heartbeat_lock_after_fork() { heartbeat_mutex_slot() = new std::mutex(); }

void bind_heartbeat(py::module_& m) {
    m.attr("_HEARTBEAT_STATIC_SECTION") = py::str(HEARTBEAT_STATIC_SECTION);
    py::dict nudges;
    nudges["discovery_rate_declining"] = py::str(
        "- [ ] [TallowMere] Search discovery rate has dropped significantly. Run analytics and consider adjusting "
        "your template.");
    nudges["era_change"] = py::str(
        "- [ ] [TallowMere] New era detected. Your search will pause for re-sync. Check status after sync completes.");
    nudges["first_signal"] = py::str("- [ ] [TallowMere] First signal found! Check status for details.");
    nudges["10_signals"] = py::str(
        "- [ ] [TallowMere] 10 signals found. Review analytics to see which functions/features work best.");
    nudges["strategy_unlock"] = py::str(
        "- [ ] [TallowMere] Strategy search unlocked! You can now search for Strategies.");
    m.attr("_NUDGE_TEXTS") = nudges;
    m.attr("_AGENTS_MD_FRAGMENT") = py::str(AGENTS_MD_FRAGMENT);

    m.def("_find_heartbeat", &find_heartbeat, py::arg("working_dir") = py::none(),
          "The HEARTBEAT.md in the start directory or one of its three nearest ancestors, or None.");
    m.def("inject_heartbeat", &inject_heartbeat, py::arg("working_dir") = py::none(),
          "inject_heartbeat(working_dir=None)\n--\n\nAdd the search-monitoring section to an existing HEARTBEAT.md once.");
    m.def("update_nudge", &update_nudge, py::arg("trigger"),
          "update_nudge(trigger)\n--\n\nAppend the checklist line of a search or era milestone to an existing HEARTBEAT.md once.");
    m.def("get_agents_md_fragment", []() { return mattr("_AGENTS_MD_FRAGMENT"); },
          "get_agents_md_fragment()\n--\n\nThe text to add to the workspace's AGENTS.md.");
}

}  // namespace tmn::enrol
