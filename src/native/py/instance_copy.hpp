// `copy.copy` of an operator instance. The default shallow copy hands the
// copy the original's state arrays, rings and buffers, so the two would step
// one buffer and both give wrong outputs. An instance owns its state, so a
// copy forks all of it, as `copy.deepcopy` and pickling do; what an instance
// holds besides its state is immutable settings (windows, counts, names),
// which a fork shares anyway. The step lock forks as a new, free lock.
#pragma once

#include <pybind11/pybind11.h>

#include "py/pyobj.hpp"

namespace tmn {

// The `__copy__` method for an operator base class's namespace.
inline pybind11::object forking_copy_method() {
    pybind11::object deepcopy = pybind11::module_::import("copy").attr("deepcopy");
    return method_object("__copy__", [deepcopy](pybind11::object self) { return deepcopy(self); });
}

}  // namespace tmn
