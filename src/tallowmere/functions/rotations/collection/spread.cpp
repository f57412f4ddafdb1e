// Spread rotations within groups of instruments: each value minus its
// group's median, minimum or maximum, and differences and quotients of the
// group's count, sum, minimum, maximum, mean and median, given to every
// member with a value.
//
// All eleven classes are made by the collection factory while the module
// loads and share `_compute_inner_2`, which sends the median spreads to the
// module function `_median_group_stat_py` (looked up at each call, so a
// replacement bound there is the one used). Any id that is not NaN is a
// group. Everything runs with the interpreter lock held.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "py/collection_bind.hpp"
#include "py/module_entry.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/rotation_lane.hpp"

namespace py = pybind11;
namespace cb = tmn::collbind;
namespace ka = tmn::kargs;
namespace coll = tmn::coll;
using cb::Who;

namespace {

PyObject* g_module_dict = nullptr;
PyObject* g_median = nullptr;  // this module's _median_group_stat_py
PyObject* g_median_name = nullptr;

void median_path(PyObject* x, PyObject* g, PyObject* out, int64_t N, int which, const Who& who) {
    cb::need_non_negative(N, who);
    const cb::KernelRows r = cb::kernel_rows(tmn::ref::borrow(x), tmn::ref::borrow(g), out, N, who);
    coll::spread_groups(r.x, r.g, r.out, N, coll::spread_needs_median(which) ? which : -1, cb::workspace());
}

// _median_group_stat_py(x_view, g_view, out_view, N, which): the median
// spreads (0, 6, 7, 8); any other index leaves every output NaN.
tmn::ref median_group_stat(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"x_view", "g_view", "out_view", "N", "which"};
    PyObject* a[5];
    cb::bind_function("_median_group_stat_py", args, nargs, kwnames, params, 5, 5, a);
    const Who who{nullptr, "_median_group_stat_py"};
    const int64_t N = ka::as_i64(a[3], who, "N");
    const int which = cb::as_i32(a[4], who, "which");
    median_path(a[0], a[1], a[2], N, which, who);
    return tmn::ref::borrow(Py_None);
}

tmn::ref compute_inner_2(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"args", "output_buf", "which", "N"};
    PyObject* a[4];
    cb::bind_function("_compute_inner_2", args, nargs, kwnames, params, 4, 4, a);
    const Who who{nullptr, "_compute_inner_2"};
    const int which = cb::as_i32(a[2], who, "which");
    const int64_t N = ka::as_i64(a[3], who, "N");
    tmn::ref x = ka::item_ref(a[0], 0);
    tmn::ref g = ka::item_ref(a[0], 1);
    if (coll::spread_needs_median(which)) {
        PyObject* fn = cb::current(g_module_dict, g_median_name);
        if (fn == g_median) median_path(x.get(), g.get(), a[1], N, which, who);
        else cb::call_ref(fn, {x.get(), g.get(), a[1], a[3], a[2]});
        return ka::zero_ref();
    }
    const cb::KernelRows r = cb::kernel_rows(std::move(x), std::move(g), a[1], N, who);
    coll::spread_groups(r.x, r.g, r.out, N, which, cb::workspace());
    return ka::zero_ref();
}


// ------------------------------------------------------- native lane

// The factory-made classes' compute, natively (collection_bind.hpp).
PyMethodDef g_made_compute = TMN_FASTCALL_DEF("compute", cb::made_compute<&compute_inner_2>,
                                              "compute(args, nan_masks, combined_nan_mask, output_buf, N)");

// Kernel lane: the values and the group ids of the row, the kind fixed. A
// median spread whose module function was replaced keeps the ordinary step.
int lane_bind(PyObject* instance, Py_ssize_t nargs, Py_ssize_t, tmn::BoundKernel* out) {
    const int which = cb::made_which(instance);
    if (nargs != 2 || which < 0) return 0;
    if (coll::spread_needs_median(which)) {
        PyObject* fn = PyDict_GetItemWithError(g_module_dict, g_median_name);
        if (fn != g_median) {
            PyErr_Clear();
            return 0;
        }
    }
    return cb::bind_made_lane<&coll::spread_groups>(which, out);
}

}  // namespace

TMN_MODULE(spread, m) {
    tmn::import_numpy();
    m.doc() =
        "Spread rotations within groups of instruments: each value minus its group's median, "
        "minimum or maximum, and ranges between the group's minimum, maximum, mean and median.";
    cb::import_bases(m);
    cb::import_factory(m);
    g_median_name = ka::intern("_median_group_stat_py");

    static PyMethodDef inner_def = TMN_FASTCALL_DEF(
        "_compute_inner_2", compute_inner_2,
        "_compute_inner_2(args, output_buf, which, N)\n--\n\n"
        "The spread selected by `which` (0 to 2 value minus median, minimum, maximum; 3 to 10 ranges "
        "between group statistics); returns 0.");
    tmn::family::module_function(m, &inner_def);
    static PyMethodDef median_def = TMN_FASTCALL_DEF(
        "_median_group_stat_py", median_group_stat,
        "_median_group_stat_py(x_view, g_view, out_view, N, which)\n--\n\n"
        "The spreads that need each group's median (0, 6, 7, 8).");
    g_median = tmn::family::module_function(m, &median_def).ptr();
    g_module_dict = m.attr("__dict__").ptr();
    m.attr("_batch_reference_2") = cb::batch_reference_2_function(
        "Whole-matrix reference of a spread operator: the host's "
        "_batch_ref_2(self, matrices).");
    m.attr("_make_collection_spread_rotation") = cb::factory_wrapper(m, "_make_collection_spread_rotation");

    const cb::Made made[] = {
        {"CollectionMedianDelta", "collection_median_delta", coll::MedianDelta},
        {"CollectionMinDelta", "collection_min_delta", coll::MinDelta},
        {"CollectionMaxDelta", "collection_max_delta", coll::MaxDelta},
        {"CollectionMinMaxRange", "collection_min_max_range", coll::MinMaxRange},
        {"CollectionMeanMaxRange", "collection_mean_max_range", coll::MeanMaxRange},
        {"CollectionMinMeanRange", "collection_min_mean_range", coll::MinMeanRange},
        {"CollectionMinMedianRange", "collection_min_median_range", coll::MinMedianRange},
        {"CollectionMeanMedianRange", "collection_mean_median_range", coll::MeanMedianRange},
        {"CollectionMedianMaxRange", "collection_median_max_range", coll::MedianMaxRange},
        {"CollectionMeanMinMaxDeltaRange", "collection_mean_min_max_delta_range", coll::MeanMinMaxDeltaRange},
        {"CollectionMinMaxSumRange", "collection_min_max_sum_range", coll::MinMaxSumRange},
    };
    cb::make_classes(m, "_make_collection_spread_rotation", made, &g_made_compute);
    if (tmn::register_lane_kernel(&g_made_compute, &lane_bind) != 0) throw py::error_already_set();
}
