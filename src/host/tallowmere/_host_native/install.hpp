// How a native host module's source joins tallowmere._host_native: its
// former module init becomes `install(m)`, run on the module object of its
// dotted name (the thin Python module of that name calls _install), and one
// `Registered` object names it:
//
//     namespace host_numerical_utility {
//     void install(py::module_& m) { ... }
//     const host_native::Registered registered{"tallowmere.functions.rotations.numerical.utility", &install};
//     }
//
// The sources compile as one unit: each keeps its whole code in a namespace
// of its own and leaves no macro defined.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace host_native {

using Install = void (*)(pybind11::module_& m);

struct Entry {
    const char* name;
    Install install;
};

// Filled during the extension's static initialisation, read only after it.
inline std::vector<Entry>& entries() {
    static std::vector<Entry> all;
    return all;
}

struct Registered {
    Registered(const char* name, Install install) { entries().push_back(Entry{name, install}); }
};

}  // namespace host_native
