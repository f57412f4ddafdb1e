// Whole-file writes through a temporary sibling named "*.tmp" in a directory
// that may lie below a data directory. Every sync run, in any process,
// removes each such name below its data directory without waiting for its
// writer, so a sibling can vanish between its creation and its rename (the
// rename, or the link that publishes it, then fails with ENOENT) and a write
// failed although nothing was wrong. Such a write is made again, whole, a few
// times before it counts as failed; every other failure is the caller's at
// once, as before.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>

namespace tmn::swept {

namespace py = pybind11;

// Attempts of one write, the first included.
inline constexpr int kWriteAttempts = 5;

// `once` makes the whole write (sibling, content, rename) and returns 0 or
// the errno of its failure; it is made again while that is ENOENT. The
// result of the last attempt.
template <typename Once>
int redo_errno(Once&& once) {
    int err = 0;
    for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
        err = once();
        if (err != ENOENT) break;
    }
    return err;
}

// `once` makes the whole write and raises on failure; it is made again while
// that is FileNotFoundError. The last attempt's error reaches the caller.
template <typename Once>
void redo(Once&& once) {
    for (int attempt = 1;; ++attempt) {
        try {
            once();
            return;
        } catch (py::error_already_set& e) {
            if (attempt >= kWriteAttempts || !e.matches(PyExc_FileNotFoundError)) throw;
        }
    }
}

// The module's `_before_sibling_rename`, when set to anything but None, is
// called with the sibling's path just before each rename: where the rename
// is a system call of its own, this is how a test stands in for a sweep that
// lands there. Called with the interpreter lock held.
inline void before_rename(py::handle module, py::handle sibling) {
    py::object probe = py::getattr(module, "_before_sibling_rename", py::none());
    if (!probe.is_none()) probe(sibling);
}

}  // namespace tmn::swept
