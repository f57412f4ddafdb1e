// Private to the limits module: what its entry (classes, schemas, registry)
// needs of its numpy translation unit (the stand-alone step functions and
// the operators' compute hooks).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace tmn::limit_rotations {

namespace py = pybind11;

// The operators in registry order; `compute_def` takes these indices.
enum Op : int {
    kLimit,
    kLimitChange,
    kLimitTarget,
    kLimitChangeTarget,
    kRateLimited,
    kRateLimitedTarget,
    kSignAbsolute,
    kLagBlend,
    kBucketLinear,
    kBucketExp,
    kDependent,
    kDependentChange,
    kDependentTarget,
    kDependentChangeTarget,
    kRateDependent,
    kRateDependentTarget,
    kOpCount
};

// The module-level step functions, in the module's order of definition.
constexpr int kKernelCount = 14;

// Loads numpy's C API for the numpy translation unit; first thing in the init.
void import_numpy_api();

const char* kernel_name(int k);
PyMethodDef* kernel_def(int k);

// The `compute(args, nan_masks, combined_nan_mask, output_buf, N)` hook of `op`.
PyMethodDef* compute_def(Op op);

// Registers the computes' kernel-lane binders; after the classes are made.
void register_lanes();

// A registry factory `name(window, N_alloc, <params>, **ignored)` that
// builds `cls(window, N_alloc, **params)`, each parameter defaulting to
// `defaults` (one per operator parameter).
py::object make_factory(const std::string& name, py::object cls, const std::vector<std::string>& params,
                        const std::vector<py::object>& defaults);

}  // namespace tmn::limit_rotations
