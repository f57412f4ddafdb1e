// The rotation base's native lane. The evaluator runs the base's per-step
// contract itself for operator instances whose class keeps the base's
// `__call__` and a native `compute`: the same steps, checks, messages and
// warnings, but over the evaluator's register rows, with the instance's
// argument list, NaN masks and inputs reused from row to row when `compute`
// kept no reference to them, and the output written straight into the
// caller's row instead of a fresh array.
//
// The rotation base's module publishes the entry points in a capsule; a
// module that uses them imports it by name at run time (no link between
// modules).
#pragma once

#include <Python.h>

namespace tmn {

struct RotationLaneApi {
    int abi;
    // A lane for `instance`: a new reference to a lane object when the
    // instance's class keeps the base's __call__, a native compute and the
    // default attribute lookup; a new reference to None when it does not;
    // NULL with an exception set on failure.
    PyObject* (*open)(PyObject* instance);
    // One step of the lane's instance over `nargs` rows of `n` doubles each,
    // with `context` as the call context. On success writes the step's
    // return value to dst[0, n) and returns 0; otherwise returns -1 with an
    // exception set and leaves dst untouched.
    int (*step)(PyObject* lane, const double* const* rows, Py_ssize_t nargs, Py_ssize_t n,
                PyObject* context, double* dst);
};

inline constexpr int kRotationLaneAbi = 1;
inline constexpr const char* kRotationLaneCapsule =
    "tallowmere.functions.rotations._boilerplate._ROTATION_LANE_API";

inline constexpr const char* kRotationLaneModule = "tallowmere.functions.rotations._boilerplate";

// The published entry points, or nullptr with an exception set. The module
// is imported first: the capsule lookup imports only the top package and
// walks attributes from there, which a package not yet imported lacks.
inline const RotationLaneApi* import_rotation_lane() {
    PyObject* mod = PyImport_ImportModule(kRotationLaneModule);
    if (!mod) return nullptr;
    Py_DECREF(mod);
    void* p = PyCapsule_Import(kRotationLaneCapsule, 0);
    if (!p) return nullptr;
    const auto* api = static_cast<const RotationLaneApi*>(p);
    if (api->abi != kRotationLaneAbi) {
        PyErr_SetString(PyExc_ImportError, "the rotation base's native lane has another ABI version");
        return nullptr;
    }
    return api;
}

}  // namespace tmn
