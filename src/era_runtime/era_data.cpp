// Per-era data module of the local runtime (a host module of the platform's
// per-era runtime, not a deliverable). Onboarding loads it by file location
// from the data directory as `era_data`; `initialize(seed, secret, era_id)`
// and the other vault operations come from the local runtime's Python vault,
// bound to the directory the module file lies in. Multi-phase
// initialisation: a module loaded from another data directory is a module
// (and a vault) of its own.
#include <Python.h>

namespace {

int exec_era_data(PyObject* module) {
    PyObject* impl = PyImport_ImportModule("tallowmere._runtime.per_era");
    if (impl == nullptr) return -1;
    PyObject* bound = PyObject_CallMethod(impl, "bind_era_data_module", "O", module);
    Py_DECREF(impl);
    if (bound == nullptr) return -1;
    Py_DECREF(bound);
    return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_era_data)}, {0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "era_data",
    "Per-era data vault of the local runtime: initialize(seed, secret, era_id), init_if_needed(era_id).",
    0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_era_data(void) { return PyModuleDef_Init(&definition); }
