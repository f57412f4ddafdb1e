// File-system calls made directly on POSIX descriptors by modules that must
// control the exact flags of an open (no following of links, exclusive
// create) or hold an fcntl lock. Failures become the interpreter's OSError
// subclass for the errno (FileExistsError, PermissionError, ...) carrying the
// file name, as the os module raises them.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "py/pyhelpers.hpp"
#include "py/pyref.hpp"

namespace tmn::posix {

namespace py = pybind11;

// The file-system encoding of a path (str, bytes or os.PathLike), as the os
// functions encode it; an embedded NUL is the ValueError they raise.
inline std::string fs_bytes(py::handle path) {
    PyObject* out = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &out)) throw py::error_already_set();
    py::object b = steal(out);
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

[[noreturn]] inline void raise_errno(int err, py::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void raise_errno2(int err, py::handle src, py::handle dst) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, src.ptr(), dst.ptr());
    throw py::error_already_set();
}

// Lets reads and writes of `fd` wait again after an open with O_NONBLOCK,
// which was there only so that the open itself (a FIFO's) never waits; 0 or
// the errno of the failure.
inline int clear_nonblock(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) ? errno : 0;
}

// open(2) without the interpreter lock, retried on EINTR; -1 with the errno
// in `err` on failure.
inline int open_nogil(const std::string& path, int flags, mode_t mode, int& err) {
    tmn::unlocked nogil;
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    err = fd < 0 ? errno : 0;
    return fd;
}

// A descriptor for reading the regular file at `path`, opened without
// waiting: a FIFO at the name would hold the open until a writer came, and a
// device (a link to /dev/zero) has no end, so anything but a regular file is
// refused with OSError(EINVAL, "Not a regular file"), a directory with
// IsADirectoryError. Reads of the descriptor wait as usual.
inline int open_regular_nowait(py::handle path) {
    const std::string path_b = fs_bytes(path);
    int err = 0;
    const int fd = open_nogil(path_b, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, err);
    if (fd < 0) raise_errno(err, path);
    struct stat st;
    err = ::fstat(fd, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : 0);
    if (!err && !S_ISREG(st.st_mode)) {
        ::close(fd);
        py::object e = py::handle(PyExc_OSError)(EINVAL, "Not a regular file", path);
        PyErr_SetObject(PyExc_OSError, e.ptr());
        throw py::error_already_set();
    }
    if (!err) err = clear_nonblock(fd);
    if (err) {
        ::close(fd);
        raise_errno(err, path);
    }
    return fd;
}

// Every byte of data to fd, then fsync, without the interpreter lock (the
// caller keeps `data` alive); 0 or the errno of the failure. A file system
// that cannot sync (EINVAL) counts as synced, so a rename may still follow.
inline int write_all_and_sync(int fd, const char* data, Py_ssize_t size) {
    tmn::unlocked nogil;
    while (size > 0) {
        ssize_t w = ::write(fd, data, static_cast<size_t>(size));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        data += w;
        size -= w;
    }
    return (::fsync(fd) != 0 && errno != EINVAL) ? errno : 0;
}

// A descriptor closed when it goes out of scope (errors of that close are
// not reported; callers that must see them call close() themselves).
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Close now; the errno of a failed close, else 0.
    int close() {
        int fd = fd_;
        fd_ = -1;
        // Linux frees the descriptor even when close is interrupted.
        return (::close(fd) == 0 || errno == EINTR) ? 0 : errno;
    }

private:
    int fd_;
};

}  // namespace tmn::posix
