// Cross-sectional statistics broadcast to every slot that has a value:
// moments, sums, extremes, counts and norms. Fourteen RotationBase
// subclasses share one fastcall `compute` frame that differs only by the
// statistic it asks the kernel for.
#include <pybind11/pybind11.h>

#include "py/module_entry.hpp"
#include "py/npy.hpp"
#include "py/latitudinal_bind.hpp"
#include "kernels/latitudinal_kernels.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/rotation_lane.hpp"

namespace py = pybind11;
namespace lb = tmn::latbind;
namespace lat = tmn::lat;

namespace {

constexpr const char* kReferenceModule =
    "tallowmere.functions.rotations.batch_references.latitudinal.moments";

// Kind is a template argument, so every statistic has its own entry point and nothing is read from
// the instance.
template <lat::Moment Kind>
tmn::ref moment_compute(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    lb::ComputeArgs c = lb::parse_compute(a, nargs, kwnames);
    // This reference lives until the function returns, so the input stays alive through the
    // unlocked section while x points into it.
    const tmn::ref first = lb::item_ref(c.args, 0);
    lb::F64Row x = lb::f64_row(first.get(), "input");
    lb::F64Row out = lb::f64_row(c.output_buf, "output_buf");
    const std::int64_t n = lb::as_count(c.N);
    // Both sizes are checked before the lock is released, because the kernel receives only
    // pointers and the count.
    lb::require_fits(n, x.size, "the input");
    lb::require_fits(n, out.size, "output_buf");
    {
        const tmn::unlocked nogil;
        lat::moment_stat(x.data, out.data, n, Kind);
    }
    return lb::zero_ref();
}

// Kernel lane: the statistic straight from the lane's row; no parameter, no state.
template <lat::Moment Kind>
int lane_kernel(void*, const double* const* inputs, const uint8_t* const*, const uint8_t*, double* out,
                Py_ssize_t n) {
    // Reads inputs[0] without a check, relying on lane_bind to have declined calls with no input.
    // The masks are ignored, and n is taken as given, so the lane must supply rows of at least
    // that length.
    lat::moment_stat(inputs[0], out, n, Kind);
    return 0;
}

// Returns 0 and leaves out untouched when there is no input; otherwise it fills in the kernel and
// returns 1. No state is attached, as lane_kernel ignores its first pointer.
template <lat::Moment Kind>
int lane_bind(PyObject*, Py_ssize_t nargs, Py_ssize_t, tmn::BoundKernel* out) {
    if (nargs < 1) return 0;
    out->step = &lane_kernel<Kind>;
    out->cost = 2.0;
    return 1;
}

template <lat::Moment Kind>
void define(py::module_& m, py::handle base, const char* cls, const char* name, const char* ref,
            const char* doc) {
    // Static because both the Python method and the lane registration below are given its address.
    // Each Kind has its own instance, so the two registrations of different statistics cannot
    // collide.
    static PyMethodDef def = {
        "compute",
        reinterpret_cast<PyCFunction>(
            reinterpret_cast<void (*)(void)>(&tmn::fastcall_trampoline<&moment_compute<Kind>>)),
        METH_FASTCALL | METH_KEYWORDS,
        "compute(args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
        "Write the row's statistic to every valid slot; NaN elsewhere."};
    // No __init__ is added to this namespace: these operators have no parameters, so
    // RotationBase's constructor serves as it is.
    py::dict ns = tmn::class_namespace(m, doc);
    ns["_name"] = name;
    ns["arity"] = 1;
    ns["compute"] = tmn::fastcall_method(&def);
    // Done before the class is created, so a failed registration raises and the class is not
    // defined.
    if (tmn::register_lane_kernel(&def, &lane_bind<Kind>) != 0) throw py::error_already_set();
    // Copied into a string that the lambda captures by value, as the method outlives this call.
    std::string fn_name(ref);
    ns["batch_reference"] = tmn::method_object(
        "batch_reference",
        [fn_name](py::object self, py::object data) {
            return tmn::import_name(kReferenceModule, fn_name.c_str())(self, data);
        },
        py::arg("data"));
    tmn::make_class(m, cls, py::make_tuple(base), ns);
}

}  // namespace

TMN_MODULE(moments, m) {
    tmn::import_numpy();
    m.doc() = "Cross-sectional moment, sum, extreme, count and norm statistics.";
    // A local owning reference is enough here: each new class holds its base itself, and no code
    // in this module needs RotationBase after initialisation.
    py::object base = tmn::import_name("tallowmere.functions.rotations._boilerplate", "RotationBase");
    using M = lat::Moment;
    define<M::Mean>(m, base, "LatitudinalMean", "latitudinal_mean", "batch_reference_mean",
                    "Cross-sectional mean.");
    define<M::Std>(m, base, "LatitudinalStd", "latitudinal_std", "batch_reference_std",
                   "Cross-sectional sample standard deviation.");
    define<M::Skewness>(m, base, "LatitudinalSkewness", "latitudinal_skewness",
                        "batch_reference_skewness", "Bias-corrected cross-sectional skewness.");
    define<M::Kurtosis>(m, base, "LatitudinalKurtosis", "latitudinal_kurtosis",
                        "batch_reference_kurtosis",
                        "Bias-corrected cross-sectional excess kurtosis.");
    define<M::Sum>(m, base, "LatitudinalSum", "latitudinal_sum", "batch_reference_sum",
                   "Cross-sectional sum.");
    define<M::Max>(m, base, "LatitudinalMax", "latitudinal_max", "batch_reference_max",
                   "Cross-sectional maximum.");
    define<M::Min>(m, base, "LatitudinalMin", "latitudinal_min", "batch_reference_min",
                   "Cross-sectional minimum.");
    // The counts differ in how they treat zeros. For a row of 3, 0, NaN and -2 this one gives 3,
    // and the non-zero count below gives 2.
    define<M::CountNonNulls>(m, base, "LatitudinalCountNonNulls", "latitudinal_count_non_nulls",
                             "batch_reference_count_non_nulls", "Number of valid values.");
    define<M::CountNonZerosNonNulls>(m, base, "LatitudinalCountNonZerosNonNulls",
                                     "latitudinal_count_non_zeros_non_nulls",
                                     "batch_reference_count_non_zeros_non_nulls",
                                     "Number of valid non-zero values.");
    // Zeros enter neither term: three positives, one negative and any number of zeros give (3 - 1)
    // / (3 + 1) = 0.5.
    define<M::CountPosNeg>(m, base, "LatitudinalCountPosNeg", "latitudinal_count_pos_neg",
                           "batch_reference_count_pos_neg",
                           "(positives - negatives) / (positives + negatives).");
    // For a row of 3 and -4 this gives 7, NormL2 gives 5 and SquaredSum gives 25. ModulusSum is
    // described by the same formula as this one but has its own Kind, class and reference
    // function.
    define<M::NormL1>(m, base, "LatitudinalNormL1", "latitudinal_norm_l1",
                      "batch_reference_norm_l1", "Sum of absolute values.");
    define<M::NormL2>(m, base, "LatitudinalNormL2", "latitudinal_norm_l2",
                      "batch_reference_norm_l2", "Euclidean norm.");
    define<M::ModulusSum>(m, base, "LatitudinalModulusSum", "latitudinal_modulus_sum",
                          "batch_reference_modulus_sum", "Sum of absolute values.");
    define<M::SquaredSum>(m, base, "LatitudinalSquaredSum", "latitudinal_squared_sum",
                          "batch_reference_squared_sum", "Sum of squares.");
}
