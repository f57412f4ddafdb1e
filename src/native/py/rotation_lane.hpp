// The rotation base's native lane. The evaluator runs the base's per-step
// contract itself for operator instances whose class keeps the base's
// `__call__` and a native `compute`: the same steps, checks, messages and
// warnings, but over the evaluator's register rows, with the instance's
// argument list, NaN masks and inputs reused from row to row when `compute`
// kept no reference to them, and the output written straight into the
// caller's row instead of a fresh array.
//
// Kernel lane: a family whose `compute` is a plain kernel over the row
// registers a binder for that compute. For one evaluation the lane then
// resolves everything a step looks up (the instance's name, arity, size,
// buffers and state, the context's universe mask) once, holds the
// instance's step lock from open to close, and runs each step as plain C:
// the contract's element passes fused around the family's kernel, no
// Python object touched. State the kernel keeps in C (ring positions,
// counts) is written back into the instance when the lane closes. The same
// registry takes row callables that are not rotations (the weight
// transforms): their lane copies the row and runs their kernel in place.
//
// The rotation base's module publishes the entry points in a capsule; a
// module that uses them imports it by name at run time (no link between
// modules).
#pragma once

#include <Python.h>

#include <cstdint>

namespace tmn {

// One instance bound for one evaluation by its family.
struct BoundKernel {
    void* data = nullptr;
    // compute's arithmetic over one row: inputs[k] holds n doubles (infinities
    // already NaN), masks[k] their NaN masks when needs_masks (else null),
    // excl the exclusion row (null for a row callable), out the n entries to
    // write. Returns compute's return code. Touches no Python object; may run
    // without the interpreter lock.
    int (*step)(void* data, const double* const* inputs, const uint8_t* const* masks, const uint8_t* excl,
                double* out, Py_ssize_t n) = nullptr;
    // The state kept in `data` written back into the instance (interpreter
    // lock held): 0, or -1 with an exception set. May be null.
    int (*commit)(void* data) = nullptr;
    // Frees `data` (interpreter lock held), after commit.
    void (*release)(void* data) = nullptr;
    int needs_masks = 0;
    // Relative cost of one entry of a step (1: one pass over the row); the
    // lane releases the interpreter lock around steps of at least
    // kKernelNoGilEntries weighted entries.
    double cost = 1.0;
    // Optional, for kernels that read no masks: the step with the contract's
    // element passes around it taken in. rows[k] are the caller's rows as
    // they lie (infinities in them count as NaN); every result is blanked
    // (NaN where excl is set or it is not finite) and written to both out
    // and dst. What step gives between those passes, bit for bit.
    int (*step_ends)(void* data, const double* const* rows, const uint8_t* excl, double* out, double* dst,
                     Py_ssize_t n) = nullptr;
};

// Binds `instance` for rows of `n` entries with `nargs` data inputs: 1 and
// `*out` filled; 0 when this instance takes the ordinary lane (anything its
// ordinary step would refuse or treat specially); -1 with an exception set.
using KernelBinder = int (*)(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, BoundKernel* out);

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
    // Registers the binder of a family's native compute (a rotation) or
    // __call__ (a row callable), identified by its method definition (a
    // compute that is a native function object of a type of its own: by
    // that type, cast to the pointer type).
    int (*register_kernel)(PyMethodDef* def, KernelBinder binder);
    // A kernel lane for `instance` stepped with `context` over rows of `n`
    // entries: a new reference, or None when it takes the ordinary lane;
    // NULL with an exception set.
    PyObject* (*open_kernel)(PyObject* instance, PyObject* context, Py_ssize_t nargs, Py_ssize_t n);
    // Step of row `t`: 0 and dst written; 1 when this row must take the
    // ordinary step (close the kernel lane first; nothing was stepped);
    // -1 with an exception set.
    int (*kernel_step)(PyObject* klane, const double* const* rows, Py_ssize_t t, double* dst);
    // Writes the kernel's state back and gives the step lock up; a second
    // close does nothing. 0, or -1 with an exception set (the lock is given
    // up all the same).
    int (*close_kernel)(PyObject* klane);
};

inline constexpr int kRotationLaneAbi = 3;
inline constexpr const char* kRotationLaneModule = "tallowmere.functions.rotations._boilerplate";
inline constexpr const char* kRotationLaneCapsule =
    "tallowmere.functions.rotations._boilerplate._ROTATION_LANE_API";
// Weighted entries from which a kernel step runs without the interpreter
// lock: below it, giving the lock up and taking it back costs more than
// another thread gains (bench/bench_evaluator.py measures the crossing).
inline constexpr double kKernelNoGilEntries = 16384.0;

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

// Registers `binder` for a method definition of the calling module; throws
// nothing, returns -1 with an exception set on failure.
inline int register_lane_kernel(PyMethodDef* def, KernelBinder binder) {
    const RotationLaneApi* api = import_rotation_lane();
    if (!api) return -1;
    return api->register_kernel(def, binder);
}

}  // namespace tmn
