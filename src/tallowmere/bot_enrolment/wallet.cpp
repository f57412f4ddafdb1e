// The wallet key file `wallet.key` in the canonical data directory: read and
// written through descriptors that never follow a link and never trust a
// file of another user. A write goes to a private sibling that is synced
// and renamed over the key, so a crash leaves the old key or the new one,
// never a torn file. The key stays plain text at 0600 (the file's format).
// Nothing here logs, and no message contains the key.
#include "common.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "py/posix_fs.hpp"
#include "py/pyref.hpp"
#include "py/swept_siblings.hpp"

namespace tmn::enrol {

namespace {

using posix::fs_bytes;

py::object wallet_key_path(py::object data_dir) {
    return lib().os_path.attr("join")(canonical_data_dir(data_dir), "wallet.key");
}

py::object unsafe_wallet_error(py::object wallet_path) {
    return lib().OSError(cat({"Unsafe wallet key at ", wallet_path,
                              ". Refusing to use wallet.key with unsafe ownership, type, or permissions."}));
}

[[noreturn]] void raise_unsafe(py::object wallet_path) { raise_instance(unsafe_wallet_error(wallet_path)); }

[[noreturn]] void raise_read_error(py::object wallet_path) {
    fail(lib().OSError, cat({"Cannot read wallet from ", wallet_path, ". Check file permissions."}));
}

[[noreturn]] void raise_write_error(py::object wallet_path) {
    fail(lib().OSError, cat({"Cannot write wallet to ", wallet_path, ". Check directory permissions."}));
}

// The status of a path without following a link; errno on failure.
int lstat_of(const std::string& path, struct stat& st) {
    tmn::unlocked nogil;
    return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

bool exists_following_links(py::handle path) { return truthy(lib().os_path.attr("exists")(path)); }

bool owned_by_someone_else(const struct stat& st) { return st.st_uid != ::getuid(); }

void check_wallet_fd(py::object wallet_path, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    if (!S_ISREG(st.st_mode) || owned_by_someone_else(st)) raise_unsafe(wallet_path);
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

// The decoder's error holds the bytes it was given, the whole key file, in
// its `object` (which its repr shows). The same error, with every byte but
// the undecodable ones zeroed: its message and positions stay as they were.
py::object decode_error_without_content(py::handle error) {
    py::object object = error.attr("object");
    if (!PyBytes_Check(object.ptr())) return borrow(error);
    const Py_ssize_t n = PyBytes_GET_SIZE(object.ptr());
    const Py_ssize_t start = error.attr("start").cast<Py_ssize_t>(), end = error.attr("end").cast<Py_ssize_t>();
    std::string redacted(static_cast<size_t>(n), '\0');
    for (Py_ssize_t i = std::max<Py_ssize_t>(0, start); i < std::min(end, n); ++i)
        redacted[static_cast<size_t>(i)] = PyBytes_AS_STRING(object.ptr())[i];
    return borrow(PyExc_UnicodeDecodeError)(error.attr("encoding"), py::bytes(redacted), start, end,
                                            error.attr("reason"));
}

py::object read_wallet_key(py::object data_dir) {
    py::object path = wallet_key_path(data_dir);
    if (!exists_following_links(path)) return py::none();
    const std::string path_b = fs_bytes(path);
    struct stat st;
    if (lstat_of(path_b, st) != 0) raise_read_error(path);
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || owned_by_someone_else(st)) raise_unsafe(path);
    int err = 0;
    // Without waiting: a FIFO put at the name after the checks above would
    // block this open until a writer came; the descriptor check refuses it.
    int fd = posix::open_nogil(path_b, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, err);
    if (fd < 0) raise_unsafe(path);
    try {
        check_wallet_fd(path, fd);
        if (posix::clear_nonblock(fd) != 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw py::error_already_set();
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    // The reader owns the descriptor from here: io.open closes it itself
    // when it fails after taking it over.
    py::object reader = py::module_::import("io").attr("open")(fd, "r");
    py::object text;
    try {
        text = reader.attr("read")();
    } catch (py::error_already_set& e) {
        reader.attr("close")();
        if (e.matches(PyExc_UnicodeDecodeError)) raise_instance(decode_error_without_content(e.value()));
        throw;
    }
    reader.attr("close")();
    return text.attr("strip")();
}

// Publishes the finished sibling `tmp` as the key file without replacing
// anything there: a hard link fails when the name exists. Where the file
// system has no hard links the key is written straight into a file created
// exclusively. 0 when published, EEXIST when a key file was there, else the
// errno.
int publish_no_replace(const std::string& tmp_b, const std::string& path_b, const char* data, Py_ssize_t size) {
    int err = 0;
    {
        tmn::unlocked nogil;
        if (::link(tmp_b.c_str(), path_b.c_str()) != 0) err = errno;
        ::unlink(tmp_b.c_str());
    }
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK && err != ENOSYS) return err;
    int open_err = 0;
    int fd = posix::open_nogil(path_b, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, open_err);
    if (fd < 0) return open_err;
    posix::Fd file(fd);
    err = ::fchmod(fd, 0600) == 0 ? posix::write_all_and_sync(fd, data, size) : errno;
    if (int cerr = file.close(); !err) err = cerr;
    if (err) ::unlink(path_b.c_str());
    return err;
}

// The key written as the whole content of wallet.key. `replace`: over the
// key file there (login); otherwise only where there is none yet (a new
// wallet), false when one is there already or appeared meanwhile.
bool store_wallet_key(py::object data_dir, py::object key_content, bool replace) {
    py::object dir = canonical_data_dir(data_dir);
    lib().os.attr("makedirs")(dir, py::arg("exist_ok") = true);
    py::object path = lib().os_path.attr("join")(dir, "wallet.key");
    const std::string path_b = fs_bytes(path), dir_b = fs_bytes(dir);
    struct stat st;
    if (exists_following_links(path)) {
        if (!replace) return false;
        if (lstat_of(path_b, st) != 0) raise_write_error(path);
        if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || owned_by_someone_else(st)) raise_unsafe(path);
    } else if (lstat_of(path_b, st) == 0 && S_ISLNK(st.st_mode)) {
        // A dangling link: an in-place no-follow open would refuse it, and so does the replace.
        raise_write_error(path);
    }
    // Encoded first: text that is not UTF-8 fails before anything is created.
    py::object data = key_content.attr("encode")("utf-8");
    // Its bytes are read directly below: an encode() that gives anything else is refused.
    if (!PyBytes_Check(data.ptr()))
        fail(PyExc_TypeError, cat({"wallet key must encode to bytes, got ",
                                   py::object(py::type::handle_of(data).attr("__name__"))}));

    py::str tmp = cat({path, ".", static_cast<long long>(::getpid()), ".",
                       static_cast<long long>(PyThread_get_thread_ident()), ".tmp"});
    const std::string tmp_b = fs_bytes(tmp);
    // The sibling written and published: 0, EEXIST when a key file was there
    // (a new wallet only), or another errno (-1 when none is known).
    auto write_once = [&]() -> int {
        int err = 0;
        {
            tmn::unlocked nogil;
            // A leftover of a failed write (or anything planted at the name) is
            // removed as a name, never followed; the exclusive create below then
            // refuses whatever appears there in between.
            if (::unlink(tmp_b.c_str()) != 0 && errno != ENOENT) err = errno;
        }
        int fd = err ? -1 : posix::open_nogil(tmp_b, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, err);
        if (fd < 0) raise_write_error(path);
        bool ok = false;
        {
            posix::Fd file(fd);
            try {
                check_wallet_fd(path, fd);
                ok = ::fchmod(fd, 0600) == 0 &&
                     posix::write_all_and_sync(fd, PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr())) == 0;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) {
                    ::unlink(tmp_b.c_str());
                    throw;
                }
            }
            ok = (file.close() == 0) && ok;
        }
        if (!ok) return -1;
        swept::before_rename(module(), tmp);
        if (replace) {
            tmn::unlocked nogil;
            return ::rename(tmp_b.c_str(), path_b.c_str()) == 0 ? 0 : errno;
        }
        return publish_no_replace(tmp_b, path_b, PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()));
    };
    // wallet.key lies in the data directory, where a sync run may sweep the
    // sibling away before its rename.
    const int err = swept::redo_errno(write_once);
    if (err == EEXIST && !replace) return false;
    if (err) {
        ::unlink(tmp_b.c_str());
        raise_write_error(path);
    }
    if (sync_directory(dir_b) != 0 || ::chmod(path_b.c_str(), 0600) != 0) raise_write_error(path);
    {
        // A writer killed before its rename left a whole key in its sibling.
        tmn::unlocked nogil;
        sweep_dead_writer_siblings(dir_b, "wallet.key.", true);
    }
    return true;
}

void write_wallet_key(py::object data_dir, py::object key_content) { store_wallet_key(data_dir, key_content, true); }

py::object normalize_key(py::object raw_key) {
    for (const char* prefix : {"0x", "0X"})
        if (truthy(raw_key.attr("startswith")(prefix))) return raw_key;
    return py::str("0x") + raw_key;
}

}  // namespace

bool create_wallet_key(py::object data_dir, py::object key_content) {
    return store_wallet_key(data_dir, key_content, false);
}

py::object canonical_data_dir(py::object data_dir) {
    py::object given = (data_dir.is_none() || !truthy(data_dir)) ? py::str(DEFAULT_DATA_DIR) : data_dir;
    return lib().os_path.attr("realpath")(lib().os_path.attr("expanduser")(given));
}

void bind_wallet(py::module_& m) {
    m.def("_canonical_data_dir", &canonical_data_dir, py::arg("data_dir"),
          "The data directory with the default applied, '~' expanded, made absolute and links resolved.");
    m.def("_wallet_key_path", &wallet_key_path, py::arg("data_dir"), "The path of wallet.key in the canonical data directory.");
    m.def("_unsafe_wallet_error", &unsafe_wallet_error, py::arg("wallet_path"),
          "A new OSError refusing the wallet key file at wallet_path (returned, not raised).");
    m.def("_check_wallet_fd", &check_wallet_fd, py::arg("wallet_path"), py::arg("fd"),
          "Refuse an open wallet key that is no regular file of this user; narrow group/other bits to 0600.");
    m.def("_read_wallet_key", &read_wallet_key, py::arg("data_dir"),
          "The stored wallet key without surrounding white space, or None when there is no key file.");
    m.def("_write_wallet_key", &write_wallet_key, py::arg("data_dir"), py::arg("key_content"),
          "Store the key as the whole content of wallet.key (0600), replacing the file atomically.");
    m.def("_normalize_key", &normalize_key, py::arg("raw_key"), "The key with '0x' in front unless it starts with 0x or 0X.");
}

}  // namespace tmn::enrol
