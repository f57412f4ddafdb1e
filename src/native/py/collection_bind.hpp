// Binding helpers of the collection rotation modules (fill, rank, ratio,
// quantile, spread): checked row views, the conversions of `which` and `N`,
// the calling thread's group workspace, the scratch arrays of the classes
// that sort, module functions with optional parameters, and the call-time
// delegation of `batch_reference` to the host's whole-matrix references.
//
// These operators run with the interpreter lock held (their kernels are
// short and call nothing back), so a thread's workspace is never shared.
// Include in the module's one numpy translation unit (kernel_args.hpp brings
// the numpy C API).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "kernels/collection_kernels.hpp"
#include "py/fastcall_args.hpp"
#include "py/kernel_args.hpp"
#include "py/lane_fixed.hpp"
#include "py/module_entry.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/rotation_family.hpp"
#include "py/rotation_lane.hpp"
#include "py/row_kernel_args.hpp"
#include "py/step_lock.hpp"

namespace tmn::collbind {

namespace py = pybind11;
namespace ka = tmn::kargs;
using ka::Who;

constexpr const char* kGroupModule = "tallowmere.functions.rotations.collection._helpers";
constexpr const char* kReferenceModule = "tallowmere.functions.rotations.batch_references.collection._helpers";

inline coll::Workspace& workspace() {
    thread_local coll::Workspace w;
    return w;
}

// A data row (read) or the output buffer (written): a C-contiguous 1-D
// float64 array of at least N entries, so the kernel never reads or writes
// past it.
inline double* row(PyObject* o, int64_t N, bool writeable, const Who& who, const char* what) {
    PyArrayObject* a = ka::typed(o, NPY_FLOAT64, 1, writeable, who, what);
    ka::need_len(a, N, who, what);
    return ka::data<double>(a);
}

inline int as_i32(PyObject* o, const Who& who, const char* what) {
    bool overflow = false;
    const int64_t v = ka::index_value(o, who, what, &overflow);
    if (overflow || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        tmn::raise(PyExc_OverflowError, who.text() + ": " + what + " does not fit a signed 32-bit integer");
    return static_cast<int>(v);
}

inline void need_non_negative(int64_t N, const Who& who) {
    if (N < 0) tmn::raise(PyExc_ValueError, who.text() + ": N must not be negative; got " + std::to_string(N));
}

// How these modules word a refused call: "takes at most K arguments (n
// given)", "missing required argument: 'p'".
constexpr ArgWording kWording{ArgWording::kAtMost, true};

// A module function's arguments bound to `params` (the first `nreq`
// required); missing optional ones are left null.
inline void bind_function(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          const char* const* params, int nparams, int nreq, PyObject** out) {
    bind_args_worded(kWording, fname, args, nargs, kwnames, params, nparams, nreq, out);
}

// A method's arguments: out[0] the instance, then `params` bound as by
// bind_function.
inline void bind_method(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const char* const* params, int nparams, int nreq, PyObject** out) {
    bind_method_args(kWording, fname, args, nargs, kwnames, params, nparams, nreq, out);
}

// RotationBase.__init__(self, N_alloc=N_alloc, **kwargs).
inline void base_init(py::handle base, py::handle self, py::handle n_alloc, const py::kwargs& kwargs) {
    py::dict kw;
    for (auto item : kwargs) kw[item.first] = item.second;
    kw["N_alloc"] = n_alloc;
    base.attr("__init__")(self, **kw);
}

// ------------------------------------------------------------ scratch arrays
// Working storage the sorting classes own: created empty, grown together to
// exactly the largest N asked for, never shrunk, never part of the state.

struct Scratch {
    const char* attr;
    int type;
};

inline tmn::ref empty_array_ref(int64_t n, int type) {
    npy_intp d = static_cast<npy_intp>(n);
    PyObject* a = PyArray_SimpleNew(1, &d, type);
    if (!a) throw py::error_already_set();
    return tmn::ref::steal(a);
}

inline py::object empty_array(int64_t n, int type) {
    return py::reinterpret_steal<py::object>(empty_array_ref(n, type).release());
}

template <size_t K>
void set_empty_scratch(py::handle self, const Scratch (&spec)[K]) {
    for (const Scratch& s : spec) py::setattr(self, s.attr, empty_array(0, s.type));
}

// Only the first array's length is tested; all are replaced together.
template <size_t K>
void ensure_scratch(PyObject* self, PyObject* n_obj, const Scratch (&spec)[K]) {
    const Who who{self, nullptr};
    const int64_t N = ka::as_i64(n_obj, who, "N");
    PyObject* first = PyObject_GetAttrString(self, spec[0].attr);
    if (!first) throw py::error_already_set();
    const Py_ssize_t have = PyObject_Length(tmn::ref::steal(first).get());
    if (have < 0) throw py::error_already_set();
    if (have >= N) return;
    // Every array is made before any is set, so an allocation that fails
    // part-way (a MemoryError) leaves all of them as they were: a first
    // array grown alone would pass the length test from then on and keep
    // the others short for good.
    tmn::ref grown[K];
    for (size_t k = 0; k < K; ++k) grown[k] = empty_array_ref(N, spec[k].type);
    for (size_t k = 0; k < K; ++k)
        if (PyObject_SetAttrString(self, spec[k].attr, grown[k].get()) != 0) throw py::error_already_set();
}

// _ensure_scratch(self, N) of a class whose scratch arrays are `Spec`.
template <const auto& Spec>
tmn::ref ensure_scratch_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const params[] = {"N"};
    PyObject* a[2];
    bind_method("_ensure_scratch", args, nargs, kwnames, params, 1, 1, a);
    tmn::StepGuard step(a[0]);
    ensure_scratch(a[0], a[1], Spec);
    return tmn::ref::borrow(Py_None);
}

// The `_ensure_scratch` method (above) of a class whose scratch arrays are
// `Spec`, with its docstring.
template <const auto& Spec>
py::object ensure_scratch_member(const char* doc) {
    static PyMethodDef def = TMN_FASTCALL_DEF("_ensure_scratch", ensure_scratch_method<Spec>, doc);
    return tmn::fastcall_method(&def);
}

// `self._ensure_scratch(N)` as an ordinary method call, so a subclass's own
// version is the one used.
inline void call_ensure_scratch(PyObject* self, PyObject* n_obj) {
    static PyObject* name = ka::intern("_ensure_scratch");
    PyObject* r = PyObject_CallMethodOneArg(self, name, n_obj);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// Kernel lane (py/rotation_lane.hpp) of a class whose compute grows its
// scratch arrays through `_ensure_scratch(N)` at every row: true when the
// instance's `_ensure_scratch` is `own` (the class's function), which is
// then called once for the lane's n (every later row would find the arrays
// grown); false, for the ordinary step, when it is another or fails.
inline bool ensure_scratch_for_lane(PyObject* instance, PyObject* own, Py_ssize_t n) {
    static PyObject* name = ka::intern("_ensure_scratch");
    PyObject* bound = PyObject_GetAttr(instance, name);
    if (!bound) {
        PyErr_Clear();
        return false;
    }
    const tmn::ref held = tmn::ref::steal(bound);
    if (!PyMethod_Check(bound) || PyMethod_GET_SELF(bound) != instance || PyMethod_GET_FUNCTION(bound) != own)
        return false;
    const tmn::ref n_obj = tmn::ref::steal(PyLong_FromSsize_t(n));
    if (!n_obj) {
        PyErr_Clear();
        return false;
    }
    try {
        call_ensure_scratch(instance, n_obj.get());
    } catch (py::error_already_set& e) {
        // An interrupt or exit stays set for the binder to pass on.
        if (!e.matches(PyExc_Exception)) e.restore();
        return false;  // the ordinary step raises it again
    }
    return true;
}

// ------------------------------------------------------- compute hooks

// One compute(self, args, nan_masks, combined_nan_mask, output_buf, N)
// call of an operator class: the arguments bound, the instance's step lock
// held for the call, the data rows (`inputs` entries of `args`, named in
// messages by `names`) and the output buffer checked for N entries (N < 0
// reads none), then the scratch arrays grown through the instance's own
// `_ensure_scratch` where the class sorts.
class RowCall {
public:
    RowCall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, int inputs, const char* const* names,
            bool ensure)
        : a_(bound(args, nargs, kwnames)), step_(a_.a[0]), who{a_.a[0], nullptr} {
        for (int k = 0; k < inputs; ++k) held_[k] = ka::item_ref(a_.a[1], k);
        N = ka::as_i64(a_.a[5], who, "N");
        const int64_t n = N > 0 ? N : 0;
        auto rows = [&] {
            for (int k = 0; k < inputs; ++k) in[k] = row(held_[k].get(), n, false, who, names[k]);
            out = row(a_.a[4], n, true, who, "output_buf");
        };
        rows();
        // Grown once the rows are known to hold N entries: an N they do not
        // back is their refusal, not scratch of that size made first (a
        // MemoryError past memory, or gigabytes kept by a refused call). The
        // rows are read again after it, as a class's own version may run any code.
        if (ensure) {
            call_ensure_scratch(self(), a_.a[5]);
            rows();
        }
    }

    PyObject* self() const { return a_.a[0]; }

private:
    struct Bound {
        PyObject* a[6];
    };
    static Bound bound(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        Bound b;
        rkargs::bind_compute(args, nargs, kwnames, b.a);
        return b;
    }
    Bound a_;
    tmn::StepGuard step_;
    tmn::ref held_[3];

public:
    const Who who;
    int64_t N = 0;
    const double* in[3] = {nullptr, nullptr, nullptr};
    double* out = nullptr;
};

constexpr const char* kGroupedRows[] = {"values", "group ids"};

// The value row, the group-id row and the output buffer of a module kernel
// function, checked for N entries (N < 0 reads none); the rows are held
// for as long as the pointers are used.
struct KernelRows {
    tmn::ref held_x, held_g;
    const double* x;
    const double* g;
    double* out;
};

inline KernelRows kernel_rows(tmn::ref x, tmn::ref g, PyObject* out, int64_t N, const Who& who) {
    const int64_t n = N > 0 ? N : 0;
    const double* xp = row(x.get(), n, false, who, "values");
    const double* gp = row(g.get(), n, false, who, "group ids");
    return KernelRows{std::move(x), std::move(g), xp, gp, row(out, n, true, who, "output_buf")};
}

// The same from `args`, whose items 0 and 1 are the two rows.
inline KernelRows kernel_rows(PyObject* args, PyObject* out, int64_t N, const Who& who) {
    return kernel_rows(ka::item_ref(args, 0), ka::item_ref(args, 1), out, N, who);
}

// ---------------------------------------------------------- module set-up

// What every collection module binds first: numpy as `np` and the rotation
// base as `RotationBase`, which is returned.
inline py::object import_bases(py::module_& m) {
    family::bind_numpy(m);
    return family::rotation_base(m);
}

// The factory-made modules also bind the collection factory.
inline void import_factory(py::module_& m) {
    m.attr("make_collection_rotation") =
        tmn::import_name("tallowmere.functions.rotations.collection._factory", "make_collection_rotation");
}

// `from <group-extraction module> import extract_groups,
// extract_groups_with_nan_data`: both names or neither.
inline void import_group_extraction(py::module_& m) {
    py::object groups = tmn::import_name(kGroupModule, "extract_groups");
    py::object with_nan = tmn::import_name(kGroupModule, "extract_groups_with_nan_data");
    m.attr("extract_groups") = groups;
    m.attr("extract_groups_with_nan_data") = with_nan;
}

// batch_reference(self, *matrices): `fname(self, matrices)` of the host's
// reference module, imported at the call; the matrices go as one tuple.
inline py::object batch_reference_method(const char* fname) {
    const std::string f(fname);
    return tmn::method_object(
        "batch_reference",
        [f](py::object self, py::args matrices) {
            return family::reference_function(kReferenceModule, f)(self, matrices);
        });
}

// _batch_reference_2(self, *matrices) of the ratio and spread modules: the
// host's _batch_ref_2(self, matrices), imported at the call.
inline py::object batch_reference_2_function(const char* doc) {
    return py::cpp_function(
        [](py::object self, py::args matrices) {
            return family::reference_function(kReferenceModule, "_batch_ref_2")(self, matrices);
        },
        py::name("_batch_reference_2"), py::arg("self"), py::doc(doc));
}

// An operator class on `base` told apart by its kind alone: `_name`,
// `arity` 2, `_which` and the docstring, with `reference` as its
// `batch_reference` where one is given.
inline py::object which_class(py::module_& m, py::handle base, const char* cls, const char* name, int which,
                              const char* doc, py::handle reference = py::handle()) {
    py::dict ns = tmn::class_namespace(m, doc);
    ns["_name"] = name;
    ns["arity"] = 2;
    ns["_which"] = which;
    if (reference) ns["batch_reference"] = reference;
    return tmn::make_class(m, cls, py::make_tuple(base), ns);
}

// One class the collection factory makes: its class name, operator name and
// kind.
struct Made {
    const char *cls, *name;
    int which;
};

// The factory-made classes, bound under their class names: the module's
// factory wrapper `wrapper` (see factory_wrapper) called for each. With
// `native`, a class the factory made gets that native compute in place of
// the factory's: the same `_compute_inner_2(args, output_buf, which, N)`
// over its kind (kept as `_which`), so the evaluator's native lane takes it.
template <size_t K>
void make_classes(py::module_& m, const char* wrapper, const Made (&made)[K], PyMethodDef* native = nullptr) {
    py::object w = m.attr(wrapper);
    for (const Made& r : made) {
        py::object cls = w(py::str(r.cls), py::str(r.name), py::int_(r.which));
        if (native && PyType_Check(cls.ptr())) {
            cls.attr("_which") = r.which;
            cls.attr("compute") = tmn::fastcall_method(native);
        }
        m.attr(r.cls) = cls;
    }
}

// The native compute of a factory-made class: `inner(args, output_buf,
// which, N)` with the class's `_which`, what the factory's compute returns;
// its arguments are bound as a Python compute's are.
template <auto Inner>
auto made_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[6];
    tmn::bind_compute_worded(tmn::kSignatureWording, args, nargs, kwnames, a);
    static PyObject* const name = ka::intern("_which");
    PyObject* which = _PyType_Lookup(Py_TYPE(a[0]), name);
    if (!which) tmn::raise(PyExc_AttributeError, "a collection operator class without its kind");
    PyObject* call[4] = {a[1], a[4], which, a[5]};
    return Inner(call, 4, nullptr);
}

// The kind of a factory-made instance for the kernel lane, or -1.
inline int made_which(PyObject* instance) {
    static PyObject* const name = ka::intern("_which");
    PyObject* which = _PyType_Lookup(Py_TYPE(instance), name);
    if (!which || !PyLong_CheckExact(which)) return -1;
    const long v = PyLong_AsLong(which);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return v < 0 || v > 1024 ? -1 : static_cast<int>(v);
}

// The kernel lane of a factory-made class over (values, group ids): `which`
// (its kind, fixed per instance) rides in the binding's data.
template <void (*Groups)(const double*, const double*, double*, int64_t, int, coll::Workspace&)>
int made_lane_step(void* data, const double* const* in, const uint8_t* const*, const uint8_t*, double* out,
                   Py_ssize_t n) {
    Groups(in[0], in[1], out, n, static_cast<int>(reinterpret_cast<intptr_t>(data)), workspace());
    return 0;
}

template <void (*Groups)(const double*, const double*, double*, int64_t, int, coll::Workspace&)>
int bind_made_lane(int which, tmn::BoundKernel* out) {
    out->data = reinterpret_cast<void*>(static_cast<intptr_t>(which));
    out->step = &made_lane_step<Groups>;
    out->cost = 8.0;
    return 1;
}

// _make_collection_<family>_rotation(class_name, rotation_name, which): the
// factory's class for one operator, every name but the three looked up on
// `module` at the call.
inline py::object factory_wrapper(const py::module_& module, const char* fname) {
    py::handle m = module.inc_ref();  // modules are never unloaded
    return py::cpp_function(
        [m](py::object class_name, py::object rotation_name, py::object which) {
            return m.attr("make_collection_rotation")(m.attr("RotationBase"), m.attr("__name__"), class_name,
                                                      rotation_name, 2, m.attr("_compute_inner_2"), which,
                                                      m.attr("_batch_reference_2"));
        },
        py::name(fname), py::arg("class_name"), py::arg("rotation_name"), py::arg("which"));
}

// The module function `name` as the module holds it now; a replacement
// bound in its place is the one called.
inline PyObject* current(PyObject* module_dict, PyObject* name) {
    PyObject* f = PyDict_GetItemWithError(module_dict, name);
    if (!f) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError, "module has no attribute '%U'", name);
        throw py::error_already_set();
    }
    return f;
}

// float(o), as the constructors and steps convert their sizes and offsets.
inline double to_double(PyObject* o) { return PyFloat_AS_DOUBLE(ka::to_float(o).ptr()); }

inline tmn::ref call_ref(PyObject* f, std::initializer_list<PyObject*> args) {
    PyObject* r = PyObject_Vectorcall(f, const_cast<PyObject**>(args.begin()), args.size(), nullptr);
    if (!r) throw py::error_already_set();
    return tmn::ref::steal(r);
}

inline py::object call(PyObject* f, std::initializer_list<PyObject*> args) {
    return py::reinterpret_steal<py::object>(call_ref(f, args).release());
}

}  // namespace tmn::collbind
