// Fill rotations within groups of instruments: missing values filled from
// the group mean or median or from a second input, and each group's values
// sized to positions (resize, resize by side, long-short, shift long or
// short only).
//
// Six operators share the module function `_compute_inner_2`, whose `which`
// selects the mode; their `compute` looks it up on the module at each call,
// so a replacement bound there is the one used, and goes straight to the
// kernel while it is still this module's own. Everything runs with the
// interpreter lock held. All eight take the kernel lane (their sizes, the
// offset and the kernel looked up once per evaluation).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "py/collection_bind.hpp"
#include "py/module_entry.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_lane.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace cb = tmn::collbind;
namespace ka = tmn::kargs;
namespace rk = tmn::rkargs;
namespace coll = tmn::coll;
using cb::Who;

namespace {

// Each operator has two routes to the same group kernels. The first is a `compute` method that
// unpacks Python arguments for every row. The second is a lane binder that inspects the instance
// once and hands back a step working on raw row pointers. A binder answers 1 when it has filled in
// the step, 0 to leave the rows to `compute`, and -1 with a Python error set. Both routes read the
// handles and interned names below, which module init has to fill before any operator is
// constructed or run.
PyObject* g_module_dict = nullptr;
PyObject* g_inner = nullptr;  // this module's _compute_inner_2
// Carries a reference taken at module init and not given back here, so the base class stays alive
// for the `__init__` functions that forward to it.
py::handle g_base;

// Attribute names and mode numbers as ready-made Python objects, created once at module init so
// that a row's lookups build no strings or integers.
struct Names {
    PyObject* inner;
    PyObject* scaledsize;
    PyObject* scaledsize_long;
    PyObject* scaledsize_short;
    PyObject* max_group;
    // Slot k holds the Python integer k, so a mode constant serves both as the index here and as
    // the value passed on; a further mode needs a larger array and a longer fill loop in module
    // init.
    PyObject* which[6];
};
Names names;

// `median_init` and the generated `_ensure_scratch` both work from this one table, which keeps the
// attribute names and element types they use in agreement.
constexpr cb::Scratch kMedianScratch[] = {{"_scratch_values", NPY_FLOAT64}, {"_scratch_visited", NPY_INT8}};

// ------------------------------------------------------------ the kernel

py::object run_inner(PyObject* args, PyObject* out_obj, PyObject* which_obj, PyObject* n_obj, double size,
                     double size_short, const Who& who) {
    // Conversions run in the order `which`, N, rows, so with several bad arguments the error
    // raised is that of the first in this order.
    const int which = cb::as_i32(which_obj, who, "which");
    const int64_t N = ka::as_i64(n_obj, who, "N");
    // N has to pass this check before `kernel_rows` resolves the rows with it.
    cb::need_non_negative(N, who);
    const cb::KernelRows r = cb::kernel_rows(args, out_obj, N, who);
    coll::fill_groups(r.x, r.g, r.out, N, which, size, size_short, cb::workspace());
    return ka::zero();
}

// Python entry to the shared kernel. It only binds and converts arguments; `run_inner` does the
// rest, just as it does for `kernel_compute`.
py::object compute_inner_2(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"args", "output_buf", "which", "N", "scaledsize", "scaledsize_short"};
    PyObject* a[6];
    // Six parameters of which the first four are required; an omitted size leaves its slot null.
    cb::bind_function("_compute_inner_2", args, nargs, kwnames, params, 6, 4, a);
    const Who who{nullptr, "_compute_inner_2"};
    // A null slot means the caller gave no size, and 1.0 then stands in, matching the defaults in
    // the docstring and in `kernel_lane`.
    const double size = a[4] ? ka::as_f64(a[4]) : 1.0;
    const double size_short = a[5] ? ka::as_f64(a[5]) : 1.0;
    return run_inner(a[0], a[1], a[2], a[3], size, size_short, who);
}

// compute of the six kernel operators: _compute_inner_2(args, output_buf,
// Which, N[, sizes]) with the sizes the instance holds now.
template <int Which>
py::object kernel_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Slots follow the `compute` signature with self in front: a[1] is args, a[4] the output
    // buffer and a[5] N. The two mask arguments, a[2] and a[3], are not read.
    PyObject* a[6];
    rk::bind_compute(args, nargs, kwnames, a);
    py::handle self(a[0]);
    // Taken before the sizes are read and held until return, so the reads and the kernel run fall
    // under one guard.
    tmn::StepGuard step(self);
    py::object size, size_short;
    // `Which` is a template constant, so each instantiation has a single outcome here. Modes
    // without a size leave both objects null, and the tests further down rely on that.
    if (Which == coll::Resize || Which == coll::ResizeBySide) {
        size = ka::get(self, names.scaledsize);
    } else if (Which == coll::ResizeLongShort) {
        size = ka::get(self, names.scaledsize_long);
        size_short = ka::get(self, names.scaledsize_short);
    }
    PyObject* fn = cb::current(g_module_dict, names.inner);
    // Identity decides the path: any other object bound under the name is called through Python
    // with the same arguments the module function would get.
    if (fn != g_inner) {
        PyObject* w = names.which[Which];
        // The short size is tested first because whenever it is set the long size is set too.
        // Long-short thus passes six arguments, the two plain resizes five, and mean fill and the
        // shifts four.
        if (size_short) return cb::call(fn, {a[1], a[4], w, a[5], size.ptr(), size_short.ptr()});
        if (size) return cb::call(fn, {a[1], a[4], w, a[5], size.ptr()});
        return cb::call(fn, {a[1], a[4], w, a[5]});
    }
    // Sizes become doubles only on the direct path; a replacement function receives the objects
    // exactly as the instance stores them.
    const double z = size ? ka::as_f64(size.ptr()) : 1.0;
    const double s = size_short ? ka::as_f64(size_short.ptr()) : 1.0;
    return run_inner(a[1], a[4], names.which[Which], a[5], z, s, Who{a[0], nullptr});
}

// ---------------------------------------------------------- median fill

void median_init(py::object self, py::object n_alloc, py::kwargs kwargs) {
    cb::base_init(g_base, self, n_alloc, kwargs);
    // Comes after the base constructor and only creates empty arrays; growing them is left to
    // `_ensure_scratch`.
    cb::set_empty_scratch(self, kMedianScratch);
}

py::object median_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const cb::RowCall c(args, nargs, kwnames, 2, cb::kGroupedRows, true);
    // in[0] holds the values and in[1] the group ids, the same order `median_lane_step` passes.
    coll::fill_median(c.in[0], c.in[1], c.out, c.N, cb::workspace());
    return ka::zero();
}

// ------------------------------------------------------ input-matrix fill

void input_matrix_init(py::object self, py::object n_alloc, py::object max_group, py::kwargs kwargs) {
    cb::base_init(g_base, self, n_alloc, kwargs);
    // Stored unconverted because None is meaningful: it asks for the offset to be taken from the
    // data. A value that is not a number is therefore refused when it is used, not at
    // construction.
    ka::set(self, names.max_group, max_group);
}

py::object input_matrix_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const rows[] = {"values", "fill values"};
    const cb::RowCall c(args, nargs, kwnames, 2, rows, false);
    // A negative N is treated as an empty row here, whereas `run_inner` checks for it separately.
    const int64_t n = c.N > 0 ? c.N : 0;
    py::object max_group = ka::get(c.self(), names.max_group);
    // Without a fixed `_max_group` the offset belongs to this row alone, found over its first n
    // values.
    const double offset = max_group.is_none() ? coll::max_present(c.in[0], n) : cb::to_double(max_group.ptr());
    coll::fill_from(c.in[0], c.in[1], c.out, n, offset);
    return ka::zero();
}

// The whole-matrix form: the offset is the largest value of the whole first
// matrix (infinities included, as the reference keeps them).
py::object input_matrix_reference(py::object self, py::args matrices) {
    // Only the lower bound is checked; matrices after the second are accepted and not read.
    if (matrices.size() < 2)
        tmn::raise(PyExc_TypeError, "batch_reference() needs the value matrix and the fill matrix; got " +
                                        std::to_string(matrices.size()) + " matri" +
                                        (matrices.size() == 1 ? "x" : "ces"));
    py::module_ np = py::module_::import("numpy");
    // `max_present` walks the data as one flat run of doubles, so a strided, Fortran-ordered or
    // integer input has to become C-contiguous float64 first.
    py::object x = np.attr("ascontiguousarray")(matrices[0], py::arg("dtype") = np.attr("float64"));
    PyArrayObject* xa = tmn::as_pyarray(x);
    if (PyArray_NDIM(xa) != 2)
        tmn::raise(PyExc_ValueError, "batch_reference expects a two-dimensional value matrix; got shape " +
                                         tmn::repr(x.attr("shape")));
    py::object max_group = ka::get(self, names.max_group);
    double offset;
    if (max_group.is_none()) {
        // Passing the total element count makes all rows share one offset, while `compute` with no
        // `_max_group` takes one per row.
        offset = coll::max_present(ka::data<double>(xa), static_cast<int64_t>(PyArray_SIZE(xa)));
    } else {
        offset = cb::to_double(max_group.ptr());
    }
    // Allocating at the value matrix's shape fixes the result's shape and type; a fill matrix that
    // broadcasts to something larger fails at the assignment below.
    py::object result = np.attr("full")(x.attr("shape"), np.attr("nan"));
    // With values [[1, nan], [5, 2]], a fill of 10 and no `_max_group`, the offset is 5 and the
    // gap becomes 15; a present value passes through unchanged.
    py::object filled = np.attr("where")(np.attr("isnan")(x), np.attr("add")(matrices[1], offset), x);
    result[py::ellipsis()] = filled;
    return result;
}

// --------------------------------------------------------- resize, shift

void resize_init(py::object self, py::object n_alloc, py::object scaledsize, py::kwargs kwargs) {
    cb::base_init(g_base, self, n_alloc, kwargs);
    // Converted at construction, so an unusable size fails here and the attribute starts as a
    // plain float. It can still be reassigned later, which is why `compute` reads it at each call.
    ka::set(self, names.scaledsize, py::float_(cb::to_double(scaledsize.ptr())));
}

void long_short_init(py::object self, py::object n_alloc, py::object size_long, py::object size_short,
                     py::kwargs kwargs) {
    cb::base_init(g_base, self, n_alloc, kwargs);
    ka::set(self, names.scaledsize_long, py::float_(cb::to_double(size_long.ptr())));
    // The short size is a magnitude: sizes 2 and 1 ask for positives summing to 2 and negatives
    // summing to -1.
    ka::set(self, names.scaledsize_short, py::float_(cb::to_double(size_short.ptr())));
}

// ---------------------------------------------------------- kernel lane

// What a step of the six kernel operators reads from the instance.
struct KernelLane {
    int which;
    // A mode that takes no size, or only one, leaves the unused members at the 1.0 set by the
    // binder.
    double size, size_short;
};

// The lane counterpart of `run_inner`: the same kernel call with no argument checks, since the
// binder has already settled the input count, the mode and the sizes. The masks are ignored.
int kernel_lane_step(void* data, const double* const* in, const uint8_t* const*, const uint8_t*, double* out,
                     Py_ssize_t n) {
    const auto* k = static_cast<const KernelLane*>(data);
    coll::fill_groups(in[0], in[1], out, n, k->which, k->size, k->size_short, cb::workspace());
    return 0;
}

// Frees the object whose ownership `kernel_lane` gave up through `release()`.
void kernel_lane_release(void* data) { delete static_cast<KernelLane*>(data); }

// The sizes as compute reads them; a replaced _compute_inner_2, or sizes it
// refuses, take the ordinary step.
template <int Which>
int kernel_lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    // The step indexes in[0] and in[1] directly, so any other input count must be turned away
    // here; an empty row is left to `compute`.
    if (nargs != 2 || n < 1) return 0;
    // This lookup returns a borrowed reference, and null either for a missing name or for a failed
    // lookup. Neither equals `g_inner`, so one comparison covers a replacement, a removal and an
    // error.
    PyObject* fn = PyDict_GetItemWithError(g_module_dict, names.inner);
    if (fn != g_inner) {
        // Answering 0 means carry on normally, so no Python error may stay pending.
        if (PyErr_Occurred()) PyErr_Clear();
        return 0;
    }
    auto k = std::make_unique<KernelLane>(KernelLane{Which, 1.0, 1.0});
    // A size compute would read otherwise at a later row (py/lane_fixed.hpp)
    // keeps the ordinary step.
    tmn::ref size, size_short;
    if (Which == coll::Resize || Which == coll::ResizeBySide) {
        size = tmn::lane_fixed_value(instance, names.scaledsize);
        if (!size) return 0;
    } else if (Which == coll::ResizeLongShort) {
        size = tmn::lane_fixed_value(instance, names.scaledsize_long);
        size_short = tmn::lane_fixed_value(instance, names.scaledsize_short);
        if (!size || !size_short) return 0;
    }
    // A stored size may be any Python object, so its conversion can raise and even run Python
    // code; the exception must not leave the binder.
    try {
        if (size) k->size = ka::as_f64(size.get());
        if (size_short) k->size_short = ka::as_f64(size_short.get());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            // Puts the caught exception back as the pending Python error, which a -1 answer has to
            // come with.
            e.restore();
            return -1;
        }
        // The error is dropped on purpose: `compute` converts the same size and raises it to the
        // caller.
        return 0;
    }
    // Done once for the row length while `k` is still owned by the smart pointer, so an exception
    // here would not leak it.
    cb::workspace().fit(n);
    // From here on the lane owns the object and `kernel_lane_release` must free it.
    out->data = k.release();
    out->step = &kernel_lane_step;
    out->release = &kernel_lane_release;
    out->cost = 4.0;
    return 1;
}

PyObject* g_median_ensure = nullptr;  // the median fill's own _ensure_scratch

int median_lane_step(void*, const double* const* in, const uint8_t* const*, const uint8_t*, double* out,
                     Py_ssize_t n) {
    coll::fill_median(in[0], in[1], out, n, cb::workspace());
    return 0;
}

int median_lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    if (nargs != 2 || n < 1) return 0;
    // A false answer covers two cases: with an error pending the evaluation stops, without one the
    // instance simply keeps its ordinary step.
    if (!cb::ensure_scratch_for_lane(instance, g_median_ensure, n)) return PyErr_Occurred() ? -1 : 0;
    cb::workspace().fit(n);
    // No data or release function is set, because this step carries no state and ignores its data
    // pointer.
    out->step = &median_lane_step;
    out->cost = 16.0;
    return 1;
}

// The input-matrix fill's offset: the instance's `_max_group`, read once,
// or (None) the row's largest present value, per row.
struct InputMatrixLane {
    bool per_row;
    // Meaningful only when `per_row` is false.
    double offset;
};

int input_matrix_lane_step(void* data, const double* const* in, const uint8_t* const*, const uint8_t*,
                           double* out, Py_ssize_t n) {
    const auto* k = static_cast<const InputMatrixLane*>(data);
    // The maximum has to be found again on each call because it depends on the row's values; a
    // fixed offset skips that scan.
    coll::fill_from(in[0], in[1], out, n, k->per_row ? coll::max_present(in[0], n) : k->offset);
    return 0;
}

void input_matrix_lane_release(void* data) { delete static_cast<InputMatrixLane*>(data); }

int input_matrix_lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    if (nargs != 2 || n < 1) return 0;
    // Starts in the per-row form, which is right for None, and is overwritten only once a number
    // has been converted.
    auto k = std::make_unique<InputMatrixLane>(InputMatrixLane{true, 0.0});
    const tmn::ref max_group = tmn::lane_fixed_value(instance, names.max_group);
    // Null and None differ here: null says the attribute cannot be read once for the whole
    // evaluation, while None is a valid fixed value selecting the per-row maximum.
    if (!max_group) return 0;  // compute would read it afresh at every row
    try {
        if (max_group.get() != Py_None) *k = InputMatrixLane{false, cb::to_double(max_group.get())};
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;
    }
    out->data = k.release();
    out->step = &input_matrix_lane_step;
    out->release = &input_matrix_lane_release;
    out->cost = 2.0;
    return 1;
}

// ----------------------------------------------------------- the classes

constexpr const char* kComputeDoc =
    "compute(args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
    "Write the row's outputs for the first N slots; returns 0.";

// The native compute `Fn`, with its kernel-lane binder.
template <py::object (*Fn)(PyObject* const*, Py_ssize_t, PyObject*)>
py::object compute_method(tmn::KernelBinder binder) {
    // Being static inside a template gives each `Fn` its own definition. Python functions keep a
    // pointer to it, so it must outlive them, and its address is also what the lane binder is
    // registered under, so sharing one would mix up the operators.
    static PyMethodDef def = {
        "compute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&tmn::fastcall_trampoline<Fn>)),
        METH_FASTCALL | METH_KEYWORDS, kComputeDoc};
    if (tmn::register_lane_kernel(&def, binder) != 0) throw py::error_already_set();
    return tmn::fastcall_method(&def);
}

// Takes `compute` and the lane binder from the same `Which`, so the two routes of an operator
// cannot end up in different modes.
template <int Which>
py::object kernel_compute_method() {
    return compute_method<&kernel_compute<Which>>(&kernel_lane<Which>);
}

// One operator class on the rotation base; a null `init` keeps the base's
// constructor. The three fill classes declare themselves NaN-transparent.
struct Operator {
    const char *cls, *name, *doc;
    // A null `init` or `ensure_scratch` is left out of the class namespace, and the attribute is
    // then inherited.
    py::object compute, init, reference, ensure_scratch;
};

void define(py::module_& m, py::handle base, const Operator& op) {
    py::dict ns = tmn::class_namespace(m, op.doc);
    ns["_name"] = op.name;
    ns["arity"] = 2;
    // `rfind` with position 0 is a prefix test: "collection_fill_mean" passes and
    // "collection_resize" does not. Renaming an operator can therefore change this flag.
    if (std::string(op.name).rfind("collection_fill_", 0) == 0) ns["nan_transparent"] = true;
    if (op.init) ns["__init__"] = op.init;
    if (op.ensure_scratch) ns["_ensure_scratch"] = op.ensure_scratch;
    ns["compute"] = op.compute;
    ns["batch_reference"] = op.reference;
    tmn::make_class(m, op.cls, py::make_tuple(base), ns);
}

}  // namespace

TMN_MODULE(fill, m) {
    tmn::import_numpy();
    m.doc() =
        "Fill rotations within groups of instruments: missing values filled from the group mean, "
        "the group median or a second input, and each group's values resized to a target size, "
        "by side, long and short, or shifted to its long or short side only.";
    py::object base = cb::import_bases(m);
    // The extra reference outlives the local `base`, which is destroyed when init returns.
    g_base = base.inc_ref();
    cb::import_group_extraction(m);

    names.inner = ka::intern("_compute_inner_2");
    names.scaledsize = ka::intern("_scaledsize");
    names.scaledsize_long = ka::intern("_scaledsize_long");
    names.scaledsize_short = ka::intern("_scaledsize_short");
    names.max_group = ka::intern("_max_group");
    for (int k = 0; k < 6; ++k) names.which[k] = PyLong_FromLong(k);

    static PyMethodDef inner_def = TMN_FASTCALL_DEF(
        "_compute_inner_2", compute_inner_2,
        "_compute_inner_2(args, output_buf, which, N, scaledsize=1.0, scaledsize_short=1.0)\n--\n\n"
        "Common routine of the fill rotations, whose loops can run without the interpreter lock; "
        "`which` selects the inner routine by index (0 mean fill, 1 resize, 2 resize by side, "
        "3 resize long-short, 4 shift long only, 5 shift short only). Returns 0.");
    // Kept for identity comparison, and has to be the very object bound in the module, or both
    // routes would treat the module's own function as a replacement.
    g_inner = tmn::family::module_function(m, &inner_def).ptr();
    g_module_dict = m.attr("__dict__").ptr();

    const py::object ref2 = cb::batch_reference_method("_batch_ref_2");
    const py::object base_init;  // null: the base's constructor
    const py::object resize = tmn::method_object("__init__", &resize_init, py::arg("N_alloc") = py::none(),
                                                 py::arg("scaledsize") = 1.0);
    const py::object ensure = cb::ensure_scratch_member<kMedianScratch>(
        "_ensure_scratch(N)\n--\n\nGrow the scratch vectors to N entries when they are shorter.");
    // Unwraps the instance method to the plain function inside it. The macro returns a borrowed
    // reference, hence the increment that follows.
    g_median_ensure = PyInstanceMethod_GET_FUNCTION(ensure.ptr());
    Py_INCREF(g_median_ensure);
    // The template argument in each kernel entry picks the mode, and the size attributes set by
    // its `init` must be those `kernel_compute` reads for that mode.
    const Operator ops[] = {
        {"CollectionFillMean", "collection_fill_mean", "Fill NaN data positions with group mean.",
         kernel_compute_method<coll::FillMean>(), base_init, ref2, {}},
        {"CollectionFillMedian", "collection_fill_median",
         "Fill NaN data positions with group median.\n\nIt needs sorting, so it is an ordinary method rather "
         "than a loop that runs without the interpreter lock.",
         compute_method<&median_compute>(&median_lane),
         tmn::method_object("__init__", &median_init, py::arg("N_alloc") = py::none()), ref2,
         ensure},
        {"CollectionFillInputMatrix", "collection_fill_input_matrix",
         "Fill NaN data positions from the second matrix, offset by max(input).",
         compute_method<&input_matrix_compute>(&input_matrix_lane),
         tmn::method_object("__init__", &input_matrix_init, py::arg("N_alloc") = py::none(),
                            py::arg("max_group") = py::none()),
         tmn::method_object("batch_reference", &input_matrix_reference), {}},
        {"CollectionResize", "collection_resize",
         "Resize each group so that the absolute values of its outputs sum to scaledsize.",
         kernel_compute_method<coll::Resize>(), resize, ref2, {}},
        {"CollectionResizeBySide", "collection_resize_by_side",
         "Resize each group's positive values to half of scaledsize and its negative values to minus half.",
         kernel_compute_method<coll::ResizeBySide>(), resize, ref2, {}},
        {"CollectionResizeLongShort", "collection_resize_long_short",
         "Resize each group's positive values to scaledsize_long and its negative values to -scaledsize_short.",
         kernel_compute_method<coll::ResizeLongShort>(),
         tmn::method_object("__init__", &long_short_init, py::arg("N_alloc") = py::none(),
                            py::arg("scaledsize_long") = 1.0, py::arg("scaledsize_short") = 1.0),
         ref2, {}},
        {"CollectionShiftLongOnly", "collection_shift_long_only",
         "Keep each group's positive values, normalised to sum to 1; every other value becomes 0.",
         kernel_compute_method<coll::ShiftLong>(), base_init, ref2, {}},
        {"CollectionShiftShortOnly", "collection_shift_short_only",
         "Keep each group's negative values, normalised to sum to -1; every other value becomes 0.",
         kernel_compute_method<coll::ShiftShort>(), base_init, ref2, {}},
    };
    for (const Operator& op : ops) define(m, base, op);
}
