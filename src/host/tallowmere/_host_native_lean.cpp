// The native host modules listed lean (their per-row code calls no pybind11
// function; see TALLOWMERE_LEAN_PYBIND11), built apart from the others:
// lean is a flag of the whole unit. tallowmere._host_native hands their
// names to this extension's _install.
#include <pybind11/pybind11.h>

#include "py/npy.hpp"
#include "tallowmere/_host_native/install.hpp"

PYBIND11_MODULE(_host_native_lean, m) {
    tmn::import_numpy();
    host_native::define_install(m, nullptr);
}
