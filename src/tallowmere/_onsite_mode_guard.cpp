// Private local state: owner-only directories (0700) and files (0600), a
// whole-file write that replaces its target with one rename, and a touch
// that makes sure a private file exists without changing its contents.
//
// Paths are pathlib.Path objects: their own mkdir/exists/parent/name/
// with_name are used, so any other value fails at the first step, before
// anything on disk changes. Mode changes that the file system or the owner
// refuses are ignored; every other error reaches the caller unchanged.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "py/posix_fs.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/quiet_arguments.hpp"
#include "py/swept_siblings.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr mode_t PRIVATE_DIR_MODE = 0700;
constexpr mode_t PRIVATE_FILE_MODE = 0600;

using tmn::posix::fs_bytes;
using tmn::posix::raise_errno;

// chmod through the path (links followed). Its OS error is ignored: a path
// owned by someone else, or a file system without permission bits, keeps
// the mode it has. A path that cannot be encoded still raises.
void chmod_quiet(py::handle path, mode_t mode) {
    std::string p = fs_bytes(path);
    tmn::unlocked nogil;
    (void)::chmod(p.c_str(), mode);
}

// A directory with the sticky bit is a shared one (/tmp, /var/tmp): a
// private file written straight into it must not close it to everyone else
// (as root, /tmp became 0700 and every other user's and service's files in
// it unreachable). It keeps its mode; a private state directory never has
// that bit.
bool shared_sticky_dir(const std::string& p) {
    struct stat st;
    int rc;
    {
        tmn::unlocked nogil;
        rc = ::stat(p.c_str(), &st);
    }
    return rc == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
}

// A link at `p` that the kernel's protected-symlinks rule would not let
// this process follow: one in a sticky, world-writable directory (/tmp)
// made by a user who is neither this one nor the directory's owner. There
// another user can plant a name first, pointing at a file or directory of
// ours (as root: /etc, a system file), which a mode change, a create or a
// touch would then reach. Where the kernel enforces the rule, such a link
// already fails with EACCES; this holds it where the setting is off.
bool planted_link(const std::string& p) {
    struct stat link, dir;
    const std::string::size_type slash = p.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    tmn::unlocked nogil;
    if (::lstat(p.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid == ::geteuid()) return false;
    if (::stat(parent.c_str(), &dir) != 0) return false;
    const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
    return shared && link.st_uid != dir.st_uid;
}

// Refused as the kernel refuses following such a link: EACCES on the path.
void refuse_planted_link(py::handle path) {
    py::str shown(path);
    if (planted_link(fs_bytes(shown))) raise_errno(EACCES, shown);
}

void ensure_private_dir(py::object path) {
    // The directory itself is created owner-only: made with the umask's mode
    // (0777 under umask 0) and narrowed afterwards, it stood open until the
    // chmod, and another user could plant names (a link at a file we then
    // open) inside it in between. Ancestors keep the umask's mode.
    refuse_planted_link(path);
    path.attr("mkdir")("mode"_a = py::int_(PRIVATE_DIR_MODE), "parents"_a = true, "exist_ok"_a = true);
    if (shared_sticky_dir(fs_bytes(path))) return;
    chmod_quiet(path, PRIVATE_DIR_MODE);
}

void ensure_private_parent(py::object path) { ensure_private_dir(path.attr("parent")); }

void ensure_private_file(py::object path) {
    if (!tmn::truthy(path.attr("exists")())) return;
    // Through another user's planted link the mode change is refused, as the
    // kernel refuses it where it guards such links: the mode stays as it is.
    if (planted_link(fs_bytes(py::str(path)))) return;
    chmod_quiet(path, PRIVATE_FILE_MODE);
}

// <name>.<pid>.<thread id>.tmp beside the target: distinct for every writer
// running at one time, the same for one thread writing one target again.
py::object private_tmp_path(py::object path) {
    py::object name = path.attr("name");
    py::str tmp_name = py::str("{}.{}.{}.tmp")
                           .format(name, py::int_(static_cast<long>(::getpid())),
                                   tmn::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident())));
    return path.attr("with_name")(tmp_name);
}

void write_text_private_once(py::object path, py::object tmp, py::object text, py::object encoding) {
    ensure_private_parent(path);
    py::str tmp_s(tmp), target_s(path);
    const std::string tmp_b = fs_bytes(tmp_s), target_b = fs_bytes(target_s);

    // Whatever stands at the temporary name (a file left by a failed write,
    // or a link planted there) is removed as a name, never followed; the
    // exclusive, no-follow create then refuses anything that appears there
    // in between, so the bytes only ever reach a new file of our own.
    int err = 0;
    {
        tmn::unlocked nogil;
        if (::unlink(tmp_b.c_str()) != 0 && errno != ENOENT) err = errno;
    }
    if (err) raise_errno(err, tmp_s);
    int fd = tmn::posix::open_nogil(tmp_b, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    PRIVATE_FILE_MODE, err);
    if (fd < 0) raise_errno(err, tmp_s);
    tmn::posix::Fd file(fd);

    py::object data;
    try {
        data = text.attr("encode")(encoding);
        char* bytes = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw py::error_already_set();
        err = tmn::posix::write_all_and_sync(fd, bytes, size);
    } catch (py::error_already_set&) {
        if (int cerr = file.close()) raise_errno(cerr, tmp_s);
        throw;
    }
    if (int cerr = file.close()) raise_errno(cerr, tmp_s);
    if (err) raise_errno(err, tmp_s);

    {
        tmn::unlocked nogil;
        err = ::rename(tmp_b.c_str(), target_b.c_str()) == 0 ? 0 : errno;
    }
    if (err) tmn::posix::raise_errno2(err, tmp_s, target_s);
    ensure_private_file(path);
}

void write_text_private(py::object path, py::object text, py::object encoding) {
    // The temporary name first: a path without a name ("/") is refused
    // before its directory is made private (as root, / became 0700). So is
    // one ending in "..": it names no file, and its written parent is not
    // the directory it lies in ("/home/alice/.." made alice's home 0700 and
    // left the text there, beside the failed rename).
    if (tmn::str_eq(path.attr("name"), ".."))
        tmn::raise(PyExc_ValueError, tmn::repr(path) + " ends in '..' and names no file to write");
    py::object tmp = private_tmp_path(path);
    // Private state (the callback registry) lives in the data directory,
    // where a sync run may sweep the sibling away before its rename.
    tmn::swept::redo([&] { write_text_private_once(path, tmp, text, encoding); });
}

void touch_private(py::object path) {
    // A directory is refused before its parent is made private: the open
    // below fails on it anyway, and touching "/" or /home by mistake must
    // not close them (as root, to every other user).
    py::str path_s(path);
    int err = 0;
    {
        std::string p = fs_bytes(path.attr("__fspath__")());
        struct stat st;
        tmn::unlocked nogil;
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
    }
    if (err) raise_errno(err, path_s);
    refuse_planted_link(path_s);
    ensure_private_parent(path);
    // Non-blocking: a FIFO at the path (planted, or left by another program)
    // with no reader would hold the open, and the caller, for good; it fails
    // at once instead. A regular file is opened as before.
    int fd = tmn::posix::open_nogil(fs_bytes(path_s), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK,
                                    PRIVATE_FILE_MODE, err);
    if (fd < 0) raise_errno(err, path_s);
    tmn::posix::Fd file(fd);
    if (int cerr = file.close()) raise_errno(cerr, path_s);
    ensure_private_file(path);
}

}  // namespace

PYBIND11_MODULE(_onsite_mode_guard, m) {
    m.doc() = "Owner-only directories and files for local state, with atomic whole-file writes.";
    m.attr("PRIVATE_DIR_MODE") = py::int_(PRIVATE_DIR_MODE);
    m.attr("PRIVATE_FILE_MODE") = py::int_(PRIVATE_FILE_MODE);
    m.def("ensure_private_dir", &ensure_private_dir, py::arg("path"),
          "Create the directory with its missing ancestors and set its own mode to 0700.");
    m.def("ensure_private_parent", &ensure_private_parent, py::arg("path"),
          "Make the parent directory of path exist with mode 0700.");
    m.def("ensure_private_file", &ensure_private_file, py::arg("path"),
          "Set an existing path to mode 0600; a missing path is left alone.");
    m.def("_private_tmp_path", &private_tmp_path, py::arg("path"),
          "The temporary sibling a private write of path uses in the calling thread.");
    m.def("write_text_private", &write_text_private, py::arg("path"), py::arg("text"), py::kw_only(),
          py::arg("encoding") = "utf-8",
          "Write text to a private temporary sibling, rename it over path, and set path to 0600.");
    m.def("touch_private", &touch_private, py::arg("path"),
          "Make sure path and its directory exist and are private, leaving its contents unchanged.");
    // The text of a private write is private state (the callback registry
    // with its webhook headers): a mis-call must not quote it.
    tmn::quiet_arguments(m);
}
