// Operator classes made from a table: the host rotation modules (the
// whole-row forms of the group operators and the group forms of the
// cross-sectional ones) describe each operator by one row (class name,
// operator name, kind, docstring) and share everything else here: the
// keyword constructor of a parameter form, the fastcall `compute` frame
// that checks the rows and hands them to the module's kernel dispatch, the
// class maker and the `batch_reference` of the whole-row forms.
//
// Each class is an ordinary subclass of RotationBase holding its kind in
// the class attribute `_which`; it keeps the base's `__call__`, so the
// evaluator's native lane takes it. A module's compute is two functions:
// `prepare` reads the kind and parameters from the instance and refuses
// what the module cannot run (interpreter lock held, may raise), `run` is
// the kernel over the rows (no Python object touched). The kernel lane
// binds every class: prepare once per evaluation, run per row. Kernels run
// with the interpreter lock released, on the calling thread's working
// rows. Include in the module's one numpy translation unit.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "kernels/cross_section_kernels.hpp"
#include "py/collection_bind.hpp"
#include "py/fastcall_args.hpp"
#include "py/kernel_args.hpp"
#include "py/lane_fixed.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/rotation_family.hpp"
#include "py/rotation_lane.hpp"
#include "py/row_kernel_args.hpp"
#include "py/step_lock.hpp"

namespace tmn::tabrot {

namespace py = pybind11;
namespace ka = tmn::kargs;
using ka::Who;

// The data inputs of a call, as messages name them.
inline constexpr const char* kValues[] = {"values"};
inline constexpr const char* kTwoValues[] = {"values", "second values"};
inline constexpr const char* kRegression[] = {"y", "x"};
inline constexpr const char* kGrouped[] = {"values", "group ids"};
inline constexpr const char* kGroupedRegression[] = {"y", "x", "group ids"};

// One operator of a module's table.
struct Op {
    const char* cls;
    const char* name;
    int which;
    const char* doc;
};

// RotationBase, bound on the module as `RotationBase` (and numpy as `np`)
// by import_bases; the constructors below call its __init__.
inline py::handle& base_slot() {
    static py::handle base;
    return base;
}

inline py::object import_bases(py::module_& m) {
    family::bind_numpy(m);
    py::object base = family::rotation_base(m);
    base_slot() = base.inc_ref();  // modules are never unloaded
    return base;
}

// The calling thread's working rows and group workspace.
inline xsec::Rows& rows(int64_t N) {
    thread_local xsec::Rows r;
    r.fit(N);
    return r;
}

inline coll::Workspace& workspace(int64_t N) {
    coll::Workspace& w = collbind::workspace();
    w.fit(N > 0 ? N : 0);
    return w;
}

// Set while a kernel-lane step runs: the lane decides whether the lock is
// held, so the kernels leave it as it is.
inline bool& in_lane_step() {
    thread_local bool on = false;
    return on;
}

// Set while the kernel lane binds an instance: prepare's reads then count
// once for the whole evaluation, so a parameter compute could read
// otherwise at a later row refuses the binding (param, below).
inline bool& in_lane_binding() {
    thread_local bool on = false;
    return on;
}

// f() with the interpreter lock released (outside a kernel-lane step).
template <typename F>
inline void nogil(F&& f) {
    if (in_lane_step()) {
        f();
        return;
    }
    const tmn::unlocked release;
    f();
}

// --------------------------------------------------------------- compute

constexpr int kMaxParams = 4;

// The checked rows of one compute call, and what prepare read.
struct Row {
    PyObject* self = nullptr;
    Who who;
    int which = 0;
    double param[kMaxParams] = {0.0, 0.0, 0.0, 0.0};
    int64_t N = 0;
    const double* in[3] = {nullptr, nullptr, nullptr};
    const std::uint8_t* excluded = nullptr;  // the universe exclusion row, where asked for
    double* out = nullptr;
};

inline int which_of(PyObject* self, const Who& who) {
    static PyObject* name = ka::intern("_which");
    return collbind::as_i32(ka::get_ref(self, name).get(), who, "_which");
}

// Refuses a kind outside the module's table.
[[noreturn]] inline void unknown_kind(const Row& r) {
    ka::fail(PyExc_ValueError, r.who, "_which " + std::to_string(r.which) + " names no operator of this module");
}

// compute(args, nan_masks, combined_nan_mask, output_buf, N): the instance's
// step lock held, its kind read, the data inputs (named by `Names`) and the
// output buffer checked for N entries (N <= 0 touches none), with `Mask`
// the exclusion row too; then Prepare(row) and Run(row). Returns 0.
template <void (*Prepare)(Row&), void (*Run)(const Row&), const auto& Names, bool Mask>
tmn::ref compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr int K = static_cast<int>(sizeof(Names) / sizeof(Names[0]));
    PyObject* a[6];
    rkargs::bind_compute(args, nargs, kwnames, a);
    tmn::StepGuard step(a[0]);
    Row r;
    r.self = a[0];
    r.who = Who{a[0], nullptr};
    r.which = which_of(r.self, r.who);
    r.N = ka::as_i64(a[5], r.who, "N");
    const int64_t n = r.N > 0 ? r.N : 0;
    tmn::ref held[K];
    for (int k = 0; k < K; ++k) {
        held[k] = ka::item_ref(a[1], k);
        r.in[k] = collbind::row(held[k].get(), n, false, r.who, Names[k]);
    }
    r.out = collbind::row(a[4], n, true, r.who, "output_buf");
    if constexpr (Mask) {
        PyArrayObject* m = ka::typed(a[3], NPY_UINT8, 1, false, r.who, "combined_nan_mask");
        ka::need_len(m, n, r.who, "combined_nan_mask");
        r.excluded = ka::data<std::uint8_t>(m);
    }
    Prepare(r);
    Run(r);
    return ka::zero_ref();
}

// ------------------------------------------------------------ kernel lane

// One instance bound for an evaluation: what prepare read, the rows filled
// in per step.
struct LaneRow {
    Row r;
};

template <void (*Run)(const Row&), int K, bool Mask>
int lane_step(void* data, const double* const* in, const std::uint8_t* const*, const std::uint8_t* excl,
              double* out, Py_ssize_t n) {
    Row r = static_cast<LaneRow*>(data)->r;
    for (int k = 0; k < K; ++k) r.in[k] = in[k];
    r.excluded = Mask ? excl : nullptr;
    r.out = out;
    r.N = n;
    bool& flag = in_lane_step();
    const bool was = flag;
    flag = true;
    int code = 0;
    try {
        Run(r);
    } catch (const std::exception&) {  // the working rows were grown at the binding: not expected
        code = 1;
    }
    flag = was;
    return code;
}

inline void lane_release(void* data) { delete static_cast<LaneRow*>(data); }

// Binds an instance whose prepare accepts it, for rows of n >= 1 entries;
// anything prepare refuses takes the ordinary step, which raises it.
template <void (*Prepare)(Row&), void (*Run)(const Row&), int K, bool Mask, int Cost>
int lane_bind(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    if (nargs != K || n < 1) return 0;
    // Prepare sees the rows a compute call would give it (their contents
    // are not read): one per data input, the exclusion row with Mask.
    static const double placeholder = 0.0;
    static const std::uint8_t excluded = 0;
    auto bound = std::make_unique<LaneRow>();
    Row& r = bound->r;
    r.self = instance;
    r.who = Who{instance, nullptr};
    r.N = n;
    for (int k = 0; k < K; ++k) r.in[k] = &placeholder;
    r.excluded = Mask ? &excluded : nullptr;
    // The kind and parameters are read once here, compute reads them at
    // every row: any that a later row could read otherwise keeps the
    // ordinary step.
    static PyObject* const which_name = ka::intern("_which");
    if (!tmn::lane_fixed_value(instance, which_name)) return 0;
    try {
        {
            struct Binding {
                bool was = std::exchange(in_lane_binding(), true);
                ~Binding() { in_lane_binding() = was; }
            } binding;
            r.which = which_of(r.self, r.who);
            Prepare(r);
        }
        rows(n);
        workspace(n);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    r.in[0] = r.in[1] = r.in[2] = nullptr;
    r.excluded = nullptr;
    out->data = bound.release();
    out->step = &lane_step<Run, K, Mask>;
    out->release = &lane_release;
    out->cost = Cost;
    return 1;
}

constexpr const char* kComputeDoc =
    "compute(args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
    "Write the row's outputs for the first N slots; returns 0.";

// The native compute of a table's classes, its kernel-lane binder
// registered; `Cost` weighs one entry of a step (about its passes over the
// row).
template <void (*Prepare)(Row&), void (*Run)(const Row&), const auto& Names, bool Mask = false, int Cost = 4>
py::object compute_method() {
    constexpr int K = static_cast<int>(sizeof(Names) / sizeof(Names[0]));
    static PyMethodDef def = {
        "compute",
        reinterpret_cast<PyCFunction>(
            reinterpret_cast<void (*)(void)>(&tmn::fastcall_trampoline<&compute<Prepare, Run, Names, Mask>>)),
        METH_FASTCALL | METH_KEYWORDS, kComputeDoc};
    if (tmn::register_lane_kernel(&def, &lane_bind<Prepare, Run, K, Mask, Cost>) != 0) throw py::error_already_set();
    return tmn::fastcall_method(&def);
}

// kernel(ids, workspace) of a group kernel run on the whole row as one
// group (ids all 0.0), with the interpreter lock released.
template <typename Kernel>
inline void whole_row(const Row& r, Kernel&& kernel) {
    const double* ids = rows(r.N).zeros.data();
    coll::Workspace& w = workspace(r.N);
    nogil([&] { kernel(ids, w); });
}

// kernel(in, out, count) on every group of a compute call's rows: the
// first K inputs are the values, input K the group ids (xsec::per_group),
// with the interpreter lock released.
template <int K, typename Kernel>
inline void per_group(const Row& r, Kernel&& kernel) {
    xsec::Rows& rows = tabrot::rows(r.N);
    coll::Workspace& w = workspace(r.N);
    const double* values[K];
    for (int k = 0; k < K; ++k) values[k] = r.in[k];
    nogil([&] { xsec::per_group<K>(values, r.in[K], r.out, r.N, rows, w, kernel); });
}

// ------------------------------------------------------------ parameters

// A constructor form: `__init__(N_alloc=None, *, <params>, **kwargs)`. The
// base constructor gets N_alloc and every other keyword; then `apply`
// stores the parameters from `given` (null where a parameter was not
// passed). `doc` opens with the signature line.
struct InitForm {
    const char* const* params;
    int count;
    void (*apply)(py::handle self, PyObject* const* given);
    const char* doc;
};

template <const InitForm& Form>
py::object init_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static_assert(Form.count <= kMaxParams, "too many parameters for one form");
    if (nargs < 1) tmn::raise(PyExc_TypeError, "__init__() needs an instance");
    py::handle self(args[0]);
    if (nargs > 2)
        tmn::raise(PyExc_TypeError, tmn::type_name(self) +
                                        "() takes at most 1 positional argument (N_alloc); its parameters are "
                                        "keyword-only, got " +
                                        std::to_string(nargs - 1) + " positional");
    PyObject* n_alloc = nargs == 2 ? args[1] : nullptr;
    PyObject* given[kMaxParams] = {nullptr, nullptr, nullptr, nullptr};
    py::dict rest;
    const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nk; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        PyObject* value = args[nargs + j];
        if (PyUnicode_CompareWithASCIIString(key, "N_alloc") == 0) {
            if (n_alloc) tmn::raise(PyExc_TypeError, "__init__() got multiple values for argument 'N_alloc'");
            n_alloc = value;
            continue;
        }
        int found = -1;
        for (int i = 0; i < Form.count && found < 0; ++i)
            if (PyUnicode_CompareWithASCIIString(key, Form.params[i]) == 0) found = i;
        if (found >= 0)
            given[found] = value;
        else if (PyDict_SetItem(rest.ptr(), key, value) < 0)
            throw py::error_already_set();
    }
    rest["N_alloc"] = n_alloc ? py::handle(n_alloc) : py::handle(Py_None);
    base_slot().attr("__init__")(self, **rest);
    Form.apply(self, given);
    return py::none();
}

template <const InitForm& Form>
py::object init_method() {
    static PyMethodDef def = {
        "__init__",
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&tmn::fastcall_trampoline<&init_impl<Form>>)),
        METH_FASTCALL | METH_KEYWORDS, Form.doc};
    return tmn::fastcall_method(&def);
}

// A parameter that was passed and is not None.
inline bool present(PyObject* given) { return given && given != Py_None; }

// float(value) stored as the instance attribute `attr`.
inline void store_float(py::handle self, const char* attr, PyObject* value) {
    py::setattr(self, attr, ka::to_float(value));
}

// The float a parameter attribute holds now. While the lane binds, one that
// a later row could read otherwise (py/lane_fixed.hpp) raises, and the
// instance keeps the ordinary step.
inline double param(PyObject* self, const char* attr) {
    if (in_lane_binding()) {
        const tmn::ref name = tmn::ref::steal(PyUnicode_InternFromString(attr));
        if (!name) throw py::error_already_set();
        const tmn::ref v = tmn::lane_fixed_value(self, name.get());
        if (!v) tmn::raise(PyExc_RuntimeError, std::string(attr) + " may read otherwise at a later row");
        return ka::as_f64(v.get());
    }
    PyObject* v = PyObject_GetAttrString(self, attr);
    if (!v) throw py::error_already_set();
    return ka::as_f64(tmn::ref::steal(v).get());
}

// ----------------------------------------------------------- the classes

// The class of one table row on `base`: `_name`, `arity`, `_which`, the
// docstring, `compute`, `batch_reference`, the constructor of its form
// where it takes parameters (else the base's), and `extra` class attributes.
inline py::object define(py::module_& m, py::handle base, const Op& op, int arity, py::handle init,
                         py::handle compute, py::handle reference, const py::dict& extra = py::dict()) {
    py::dict ns = tmn::class_namespace(m, op.doc);
    ns["_name"] = op.name;
    ns["arity"] = arity;
    ns["_which"] = op.which;
    if (init) ns["__init__"] = init;
    ns["compute"] = compute;
    ns["batch_reference"] = reference;
    for (auto kv : extra) ns[kv.first] = kv.second;
    return tmn::make_class(m, op.cls, py::make_tuple(base), ns);
}

// batch_reference(*matrices, **kwargs) of a whole-row form:
// `<_name>_batch_reference(self, *matrices, **kwargs)` of `module`,
// imported at the call; the result is returned unchanged.
inline py::object reference_method(const char* module) {
    const std::string mod(module);
    return tmn::method_object("batch_reference", [mod](py::object self, py::args matrices, py::kwargs kwargs) {
        const std::string fname = tmn::str(self.attr("_name")) + "_batch_reference";
        return family::reference_function(mod, fname)(self, *matrices, **kwargs);
    });
}

}  // namespace tmn::tabrot
