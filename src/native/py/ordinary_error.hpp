// Telling an ordinary error from an interrupt or exit, for code that drops a
// failed call's error (a refusal, a fallback to another path).
#pragma once

#include <Python.h>

namespace tmn {

// The error a failed call left set: true and cleared for an ordinary error
// (an Exception); false, still set, for an interrupt or exit
// (KeyboardInterrupt, SystemExit, GeneratorExit), which the caller passes
// on. A Ctrl-C that a fallback dropped would be lost: the retry does not
// raise it again.
inline bool clear_ordinary_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

}  // namespace tmn
