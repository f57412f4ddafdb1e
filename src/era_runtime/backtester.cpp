// Per-era backtester module of the local runtime (a host module of the
// platform's per-era runtime, not a deliverable). Onboarding loads it by file
// location from the data directory as `backtester`; its operations are the
// local runtime's Python engine, which the module hands itself to when it is
// executed. Multi-phase initialisation: every load, from whichever file,
// makes a module object of its own.
#include <Python.h>

namespace {

int exec_backtester(PyObject* module) {
    PyObject* impl = PyImport_ImportModule("tallowmere._runtime.per_era");
    if (impl == nullptr) return -1;
    PyObject* bound = PyObject_CallMethod(impl, "bind_backtester_module", "O", module);
    Py_DECREF(impl);
    if (bound == nullptr) return -1;
    Py_DECREF(bound);
    return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_backtester)}, {0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "backtester",
    "Per-era backtester of the local runtime: feature reconstruction and the backtest engine.",
    0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_backtester(void) { return PyModuleDef_Init(&definition); }
