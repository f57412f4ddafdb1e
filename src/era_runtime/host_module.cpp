// The per-era runtime's host modules (the platform's per-era runtime, not
// deliverables): compiled once per module, with ERA_RUNTIME_MODULE set to
// `backtester` or `era_data` by cmake/era_runtime.cmake. Onboarding loads them
// by file location from the data directory; when executed, a module hands
// itself to tallowmere._runtime.per_era.bind_<name>_module, which gives it the
// local runtime's operations (the backtest engine, or a vault bound to the
// directory of the module's file). Multi-phase initialisation: every load,
// from whichever file, makes a module object of its own.
#include <Python.h>

#ifndef ERA_RUNTIME_MODULE
#error "ERA_RUNTIME_MODULE must name the module (backtester or era_data)"
#endif

#define ERA_TEXT_(x) #x
#define ERA_TEXT(x) ERA_TEXT_(x)
#define ERA_INIT_(x) PyInit_##x
#define ERA_INIT(x) ERA_INIT_(x)

namespace {

int exec_module(PyObject* module) {
    PyObject* impl = PyImport_ImportModule("tallowmere._runtime.per_era");
    if (impl == nullptr) return -1;
    PyObject* bound = PyObject_CallMethod(impl, "bind_" ERA_TEXT(ERA_RUNTIME_MODULE) "_module", "O", module);
    Py_DECREF(impl);
    if (bound == nullptr) return -1;
    Py_DECREF(bound);
    return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_module)}, {0, nullptr}};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, ERA_TEXT(ERA_RUNTIME_MODULE),
                          "Per-era host module of the local runtime (docs/local-runtime.md).",
                          0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC ERA_INIT(ERA_RUNTIME_MODULE)(void) { return PyModuleDef_Init(&definition); }
