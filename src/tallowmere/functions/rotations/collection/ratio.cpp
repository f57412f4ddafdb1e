// Ratio rotations within groups of instruments: each value over a group
// statistic (mean, sum, minimum, maximum, median, sample deviation), or one
// group statistic over another, given to every member with a value.
//
// The four median ratios are classes of their own that sort; the other ten
// are made by the collection factory while the module loads and run the
// module function `_compute_inner_2`. Any id that is not NaN is a group.
// Everything runs with the interpreter lock held.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "py/collection_bind.hpp"
#include "py/module_entry.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_lane.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace cb = tmn::collbind;
namespace ka = tmn::kargs;
namespace coll = tmn::coll;
using cb::Who;

namespace {

py::handle g_base;
py::handle g_module;
PyObject* g_which_name = nullptr;

constexpr cb::Scratch kMedianScratch[] = {{"_scratch_values", NPY_FLOAT64}, {"_scratch_visited", NPY_INT8}};

// _compute_inner_2(args, output_buf, which, N): the ten kinds without a
// median; any other `which` writes nothing.
tmn::ref compute_inner_2(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"args", "output_buf", "which", "N"};
    PyObject* a[4];
    cb::bind_function("_compute_inner_2", args, nargs, kwnames, params, 4, 4, a);
    const Who who{nullptr, "_compute_inner_2"};
    const int which = cb::as_i32(a[2], who, "which");
    const int64_t N = ka::as_i64(a[3], who, "N");
    cb::need_non_negative(N, who);
    const cb::KernelRows r = cb::kernel_rows(a[0], a[1], N, who);
    coll::ratio_groups(r.x, r.g, r.out, N, which, cb::workspace());
    return ka::zero_ref();
}

// ------------------------------------------------------- median ratios

void median_init(py::object self, py::object n_alloc, py::kwargs kwargs) {
    cb::base_init(g_base, self, n_alloc, kwargs);
    cb::set_empty_scratch(self, kMedianScratch);
}

tmn::ref median_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const cb::RowCall c(args, nargs, kwnames, 2, cb::kGroupedRows, true);
    const int which = cb::as_i32(ka::get_ref(c.self(), g_which_name).get(), c.who, "_which");
    coll::median_ratio_groups(c.in[0], c.in[1], c.out, c.N, which, cb::workspace());
    return ka::zero_ref();
}

// batch_reference of the median ratios: the module's _batch_reference_2.
py::object median_reference(py::object self, py::args matrices) {
    py::tuple call(matrices.size() + 1);
    call[0] = self;
    for (size_t i = 0; i < matrices.size(); ++i) call[i + 1] = matrices[i];
    return g_module.attr("_batch_reference_2")(*call);
}

// Kernel lane of the median ratios: the kind read once, as compute reads it
// per row; the scratch arrays grown once (collection_bind.hpp).
PyObject* g_median_ensure = nullptr;  // the median classes' own _ensure_scratch

int median_lane_step(void* data, const double* const* in, const uint8_t* const*, const uint8_t*, double* out,
                     Py_ssize_t n) {
    coll::median_ratio_groups(in[0], in[1], out, n, static_cast<int>(reinterpret_cast<intptr_t>(data)),
                              cb::workspace());
    return 0;
}

int median_lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    if (nargs != 2 || n < 1) return 0;
    int which;
    const tmn::ref kind = tmn::lane_fixed_value(instance, g_which_name);
    if (!kind) return 0;  // compute would read it afresh at every row
    try {
        which = cb::as_i32(kind.get(), Who{instance, nullptr}, "_which");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
    if (!cb::ensure_scratch_for_lane(instance, g_median_ensure, n)) return PyErr_Occurred() ? -1 : 0;
    out->data = reinterpret_cast<void*>(static_cast<intptr_t>(which));
    out->step = &median_lane_step;
    out->cost = 16.0;
    return 1;
}

// ------------------------------------------------ module-level functions


// ------------------------------------------------------- native lane

// The factory-made classes' compute, natively (collection_bind.hpp).
PyMethodDef g_made_compute = TMN_FASTCALL_DEF("compute", cb::made_compute<&compute_inner_2>,
                                              "compute(args, nan_masks, combined_nan_mask, output_buf, N)");

// Kernel lane: the values and the group ids of the row, the kind fixed.
int lane_bind(PyObject* instance, Py_ssize_t nargs, Py_ssize_t, tmn::BoundKernel* out) {
    const int which = cb::made_which(instance);
    if (nargs != 2 || which < 0) return 0;
    return cb::bind_made_lane<&coll::ratio_groups>(which, out);
}

}  // namespace

TMN_MODULE(ratio, m) {
    tmn::import_numpy();
    m.doc() =
        "Ratio rotations within groups of instruments: each value over its group's mean, sum, "
        "minimum, maximum, median or sample deviation, and ratios between group statistics "
        "(mean, minimum, maximum, median, and the positive over the negative side).";
    g_module = m.inc_ref();
    py::object base = cb::import_bases(m);
    g_base = base.inc_ref();
    cb::import_factory(m);
    g_which_name = ka::intern("_which");

    static PyMethodDef inner_def = TMN_FASTCALL_DEF(
        "_compute_inner_2", compute_inner_2,
        "_compute_inner_2(args, output_buf, which, N)\n--\n\n"
        "The ratio kinds without a median, selected by `which` (0 mean, 1 sum, 2 minimum, 3 maximum, "
        "5 sample deviation, 6 mean/max, 7 min/max, 8 min/mean, 12 and 13 positive over negative "
        "side); returns 0.");
    tmn::family::module_function(m, &inner_def);
    m.attr("_batch_reference_2") = cb::batch_reference_2_function(
        "Whole-matrix reference of a ratio operator: the host's "
        "_batch_ref_2(self, matrices).");
    m.attr("_make_collection_ratio_rotation") = cb::factory_wrapper(m, "_make_collection_ratio_rotation");

    // The median ratios, first.
    py::dict ns = tmn::class_namespace(m);
    ns["arity"] = 2;
    ns["_which"] = static_cast<int>(coll::ValueMedian);
    ns["__init__"] = tmn::method_object("__init__", &median_init, py::arg("N_alloc") = py::none());
    ns["_ensure_scratch"] = cb::ensure_scratch_member<kMedianScratch>(
        "_ensure_scratch(N)\n--\n\nGrow the scratch arrays to N entries when they are shorter.");
    static PyMethodDef compute_def =
        TMN_FASTCALL_DEF("compute", median_compute,
                         "compute(args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
                         "Write the row's median ratio for the first N slots; returns 0.");
    ns["compute"] = tmn::fastcall_method(&compute_def);
    g_median_ensure = PyInstanceMethod_GET_FUNCTION(py::object(ns["_ensure_scratch"]).ptr());
    Py_INCREF(g_median_ensure);
    ns["batch_reference"] = tmn::method_object("batch_reference", &median_reference);
    py::object median_base = tmn::make_class(m, "_CollectionMedianRatioBase", py::make_tuple(base), ns);
    struct MedianRatio {
        int which;
        const char *name, *cls, *doc;
    };
    const MedianRatio medians[] = {
        {coll::ValueMedian, "collection_median_ratio", "CollectionMedianRatio", "Value over its group's median."},
        {coll::MeanMedian, "collection_mean_median_ratio", "CollectionMeanMedianRatio",
         "Group mean over group median."},
        {coll::MedianMax, "collection_median_max_ratio", "CollectionMedianMaxRatio",
         "Group median over group maximum."},
        {coll::MinMedian, "collection_min_median_ratio", "CollectionMinMedianRatio",
         "Group minimum over group median."},
    };
    for (const MedianRatio& r : medians) cb::which_class(m, median_base, r.cls, r.name, r.which, r.doc);

    // The factory-made ten, bound under their class names.
    const cb::Made made[] = {
        {"CollectionMeanRatio", "collection_mean_ratio", coll::ValueMean},
        {"CollectionSumRatio", "collection_sum_ratio", coll::ValueSum},
        {"CollectionMinRatio", "collection_min_ratio", coll::ValueMin},
        {"CollectionMaxRatio", "collection_max_ratio", coll::ValueMax},
        {"CollectionStdRatio", "collection_std_ratio", coll::ValueStd},
        {"CollectionMeanMaxRatio", "collection_mean_max_ratio", coll::MeanMax},
        {"CollectionMinMaxRatio", "collection_min_max_ratio", coll::MinMax},
        {"CollectionMinMeanRatio", "collection_min_mean_ratio", coll::MinMean},
        {"CollectionSumBySideRatio", "collection_sum_by_side_ratio", coll::SumBySide},
        {"CollectionMeanBySideRatio", "collection_mean_by_side_ratio", coll::MeanBySide},
    };
    cb::make_classes(m, "_make_collection_ratio_rotation", made, &g_made_compute);
    if (tmn::register_lane_kernel(&g_made_compute, &lane_bind) != 0) throw py::error_already_set();
    if (tmn::register_lane_kernel(&compute_def, &median_lane) != 0) throw py::error_already_set();
}
