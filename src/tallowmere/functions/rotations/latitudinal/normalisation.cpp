// Liquidity tiers: weights rescaled tier by tier in ascending order of a
// liquidity rank, each tier's absolute weights summing to its tier weight
// and the slots left over sharing what the applied tiers leave of 1.
#include <pybind11/pybind11.h>

#include <cstddef>

#include "py/module_entry.hpp"
#include "py/npy.hpp"
#include "py/latitudinal_bind.hpp"
#include "kernels/latitudinal_kernels.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace lb = tmn::latbind;
namespace lat = tmn::lat;

namespace {

// Builds the Python class that rescales weights by liquidity tier, together with its construction
// and its per-row step. Construction turns the tier dictionaries into two parallel float64 arrays,
// and compute passes these to the kernel with the row's weights, ranks and output. The kernel also
// needs a rank row and an index row as scratch. These live on the instance and grow on demand, so
// calls on one instance share them and run under its step lock. Lengths are compared with N before
// the kernel runs on raw pointers.
constexpr const char* kReferenceModule =
    "tallowmere.functions.rotations.batch_references.latitudinal.normalisation";

py::handle g_base;
py::handle g_np;

py::object empty(npy_intp n, int type) {
    PyObject* a = PyArray_SimpleNew(1, &n, type);
    if (!a) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(a);
}

// The keywords are copied into a fresh dict so that N_alloc can join them for the base
// constructor. With tiers left at None the instance gets a single tier of percent 1.0 and weight
// 1.0.
void init(py::object self, py::object n_alloc, py::object tiers, py::kwargs kwargs) {
    py::dict kw;
    for (auto item : kwargs) kw[item.first] = item.second;
    kw["N_alloc"] = n_alloc;
    g_base.attr("__init__")(self, **kw);
    if (tiers.is_none()) {
        py::dict one;
        one["percent"] = 1.0;
        one["weight"] = 1.0;
        py::list dflt;
        dflt.append(one);
        tiers = dflt;
    }
    // This keeps the tiers as they were given; compute reads only the two arrays built below, so a
    // later change to `_tiers` does not reach it.
    py::setattr(self, "_tiers", tiers);
    // Walked once into a list, so a one-shot iterable still yields one
    // weight per percent.
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(tiers.ptr()));
    // PySequence_List returns null with a Python error set when tiers cannot be iterated, so the
    // test has to come before size().
    if (!items) throw py::error_already_set();
    const npy_intp t = static_cast<npy_intp>(items.size());
    py::object pct = empty(t, NPY_FLOAT64);
    py::object wgt = empty(t, NPY_FLOAT64);
    double* pp = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(pct)));
    double* wp = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(wgt)));
    // Index k ties the two arrays together: tiers of (percent 0.2, weight 0.5) and (percent 0.8,
    // weight 0.5) give pp = {0.2, 0.8} and wp = {0.5, 0.5}.
    for (npy_intp k = 0; k < t; ++k) pp[k] = lb::py_float(items[k]["percent"]).cast<double>();
    for (npy_intp k = 0; k < t; ++k) wp[k] = lb::py_float(items[k]["weight"]).cast<double>();
    py::setattr(self, "_tier_percent", pct);
    py::setattr(self, "_tier_weight", wgt);
    py::setattr(self, "_rank_scratch", empty(0, NPY_FLOAT64));
    py::setattr(self, "_idx_scratch", empty(0, NPY_INTP));
}

// Grows the scratch and never shrinks it: with 500 slots, N = 300 keeps both arrays and N = 800
// replaces both. Only the rank array's length is looked at, so the two must be replaced together.
// New arrays are uninitialised and old contents are not carried over.
void ensure_scratch(py::object self, py::object n_obj) {
    const std::int64_t n = lb::as_count(n_obj.ptr());
    py::object rank = self.attr("_rank_scratch");
    const npy_intp have = PyArray_Check(rank.ptr()) ? PyArray_SIZE(tmn::as_pyarray(rank)) : 0;
    if (have < n) {
        py::setattr(self, "_rank_scratch", empty(static_cast<npy_intp>(n), NPY_FLOAT64));
        py::setattr(self, "_idx_scratch", empty(static_cast<npy_intp>(n), NPY_INTP));
    }
}

// Returns a pointer into the array's own buffer, so the caller must hold the array for as long as
// the pointer is used. The type must be exactly intp because the kernel writes ptrdiff_t values
// there.
std::ptrdiff_t* intp_row(PyObject* obj, std::int64_t n) {
    if (!PyArray_Check(obj))
        tmn::raise(PyExc_ValueError, "_idx_scratch must be a numpy intp array");
    PyArrayObject* a = tmn::as_pyarray(obj);
    if (PyArray_TYPE(a) != NPY_INTP || PyArray_NDIM(a) != 1 || !PyArray_IS_C_CONTIGUOUS(a) ||
        !PyArray_ISWRITEABLE(a) || !PyArray_ISALIGNED(a))
        tmn::raise(PyExc_ValueError, "_idx_scratch must be a writable one-dimensional intp array");
    lb::require_fits(n, PyArray_DIM(a, 0), "_idx_scratch");
    return static_cast<std::ptrdiff_t*>(PyArray_DATA(a));
}

py::object compute(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    lb::ComputeArgs c = lb::parse_compute(a, nargs, kwnames);
    // The scratch arrays are the instance's: a direct call from another
    // thread must not sort the same index row.
    tmn::StepGuard step(c.self);
    py::object w_obj = lb::item(c.args, 0);
    py::object r_obj = lb::item(c.args, 1);
    lb::F64Row w = lb::f64_row(w_obj.ptr(), "weights", false);
    lb::F64Row r = lb::f64_row(r_obj.ptr(), "ranks", false);
    lb::F64Row out = lb::f64_row(c.output_buf, "output_buf");
    const std::int64_t n = lb::as_count(c.N);
    // The kernel receives bare pointers and n, so a row shorter than n has to be refused here.
    lb::require_fits(n, w.size, "the weights");
    lb::require_fits(n, r.size, "the ranks");
    lb::require_fits(n, out.size, "output_buf");
    py::handle self(c.self);
    py::object pct_obj = self.attr("_tier_percent");
    py::object wgt_obj = self.attr("_tier_weight");
    lb::F64Row pct = lb::f64_row(pct_obj.ptr(), "_tier_percent", false);
    lb::F64Row wgt = lb::f64_row(wgt_obj.ptr(), "_tier_weight", false);
    // One tier count, pct.size, is passed for both arrays.
    if (pct.size != wgt.size)
        tmn::raise(PyExc_ValueError, "_tier_percent and _tier_weight differ in length");
    py::object n_obj = py::reinterpret_steal<py::object>(PyLong_FromLongLong(n));
    // Called as a Python attribute, so a subclass's version takes effect. The call may replace
    // both arrays, hence they are fetched only afterwards and their lengths checked again.
    self.attr("_ensure_scratch")(n_obj);
    py::object rs_obj = self.attr("_rank_scratch");
    py::object is_obj = self.attr("_idx_scratch");
    lb::F64Row rs = lb::f64_row(rs_obj.ptr(), "_rank_scratch");
    lb::require_fits(n, rs.size, "_rank_scratch");
    std::ptrdiff_t* is = intp_row(is_obj.ptr(), n);
    int rc;
    {
        // The block ends before the result is built, because creating a Python integer needs the
        // interpreter lock again.
        tmn::unlocked nogil;
        rc = lat::liquidity_tiers(w.data, r.data, out.data, n, pct.data, wgt.data, pct.size,
                                  rs.data, is);
    }
    return py::int_(rc);
}

}  // namespace

TMN_MODULE(normalisation, m) {
    tmn::import_numpy();
    m.doc() = "Liquidity-tier rescaling of cross-sectional weights.";
    g_np = py::object(py::module_::import("numpy")).release();
    g_base = tmn::import_name("tallowmere.functions.rotations._boilerplate", "RotationBase").release();
    // Static because a Python function object keeps a pointer to its PyMethodDef instead of
    // copying it.
    static PyMethodDef def = {
        "compute",
        reinterpret_cast<PyCFunction>(
            reinterpret_cast<void (*)(void)>(&tmn::fastcall_trampoline<&compute>)),
        METH_FASTCALL | METH_KEYWORDS,
        "compute(args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
        "Compute liquidity tier rescaling."};
    py::dict ns = tmn::class_namespace(
        m, "Rescale weights tier by tier in ascending order of a liquidity rank.");
    ns["_name"] = "latitudinal_liquidity_tiers";
    ns["arity"] = 2;
    ns["__init__"] = tmn::method_object("__init__", &init, py::arg("N_alloc") = py::none(),
                                        py::arg("tiers") = py::none());
    ns["_ensure_scratch"] = tmn::method_object("_ensure_scratch", &ensure_scratch, py::arg("N"));
    ns["compute"] = tmn::fastcall_method(&def);
    // The reference function is looked up at call time, so loading this module does not depend on
    // the reference module.
    ns["batch_reference"] = tmn::method_object(
        "batch_reference",
        [](py::object self, py::object data_weights, py::object data_ranks) {
            return tmn::import_name(kReferenceModule, "batch_reference_liquidity_tiers")(self, data_weights,
                                                                                     data_ranks);
        },
        py::arg("data_weights"), py::arg("data_ranks"));
    tmn::make_class(m, "LatitudinalLiquidityTiers", py::make_tuple(g_base), ns);
}
