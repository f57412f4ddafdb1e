// The native host modules in one extension. A host module is a stand-in of
// a platform module, not a deliverable; built one extension each, their
// pybind11 code, the shared table headers and the links cost a cold build
// about 125 CPU-s, most of it the same code again in every unit. Each dotted
// name stays a Python module of its own (python/tallowmere/<path>.py) that
// calls _install(__name__); the module's classes and functions are made on
// that module object, so their __module__, pickling and docstrings are those
// of the dotted name. The host modules listed lean (TALLOWMERE_LEAN_PYBIND11)
// are in tallowmere._host_native_lean, which this extension hands their
// names to. The sources are listed in cmake/host_modules.cmake.
#include <pybind11/pybind11.h>

#include "py/npy.hpp"
#include "tallowmere/_host_native/install.hpp"

PYBIND11_MODULE(_host_native, m) {
    tmn::import_numpy();
#ifdef TMN_HOST_LEAN_PART
    host_native::define_install(m, "tallowmere._host_native_lean");
#else
    host_native::define_install(m, nullptr);
#endif
}
