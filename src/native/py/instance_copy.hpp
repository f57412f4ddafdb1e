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

// The `__copy__` method for an operator base class's namespace. The deep
// copy is the copy module's own by the instance's reduction, not a call of
// `copy.deepcopy(self)`: a subclass's `__deepcopy__` written the usual way,
// `copy.copy(self)` and then its own state, would come back here without end.
inline pybind11::object forking_copy_method() {
    namespace py = pybind11;
    py::module_ copy = py::module_::import("copy");
    py::object deepcopy = copy.attr("deepcopy");
    py::object reconstruct = py::getattr(copy, "_reconstruct", py::none());
    py::object dispatch = py::module_::import("copyreg").attr("dispatch_table");
    return method_object("__copy__", [deepcopy, reconstruct, dispatch](py::object self) -> py::object {
        if (reconstruct.is_none()) return deepcopy(self);
        py::object reductor = dispatch.attr("get")(py::type::handle_of(self));
        py::object rv = reductor.is_none() ? self.attr("__reduce_ex__")(4) : reductor(self);
        if (PyUnicode_Check(rv.ptr())) return self;  // a global: the copy module keeps it as it is
        if (!PyTuple_Check(rv.ptr())) return deepcopy(self);  // the copy module's own error
        return reconstruct(self, py::dict(), *rv);
    });
}

}  // namespace tmn
