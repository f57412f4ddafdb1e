// Conditional event rotations: two stateless selections by a condition
// input, row by row. `event_when_then` takes the then value where the
// condition is non-zero and the else value where it is zero;
// `event_hold_if_true_else_zero` passes its value where the condition is
// non-zero and 0.0 where it is zero. A NaN in any input of a slot gives NaN.
//
// `compute` is a raw fastcall method: the buffers are checked against N,
// then one pass over the slots runs with the interpreter lock released.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "kernels/event_kernels.hpp"
#include "py/kernel_args.hpp"
#include "py/module_entry.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"

namespace py = pybind11;
namespace ev = tmn::event;
namespace ka = tmn::kargs;
using ka::Who;

namespace {

const double* input_of(PyObject* seq, Py_ssize_t k, tmn::ref& hold, int64_t N, const Who& who, const char* what) {
    PyObject* item = PySequence_GetItem(seq, k);
    if (!item) throw py::error_already_set();
    hold = tmn::ref::steal(item);
    PyArrayObject* a = ka::typed(item, NPY_FLOAT64, 1, false, who, what);
    if (N > 0) ka::need_len(a, N, who, what);
    return ka::data<double>(a);
}

// compute(args, nan_masks, combined_nan_mask, output_buf, N): the inputs in
// `args` (Arity of them), checked against N, then the selection.
template <int Arity>
tmn::ref conditional_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[6];
    if (nargs == 6 && !kwnames) {
        for (int i = 0; i < 6; ++i) a[i] = args[i];
    } else {
        ka::bind("compute", ka::kComputeParams, args, nargs, kwnames, a);
    }
    const Who who{a[0], nullptr};
    const int64_t N = ka::as_i64(a[5], who, "N");
    const Py_ssize_t given = PySequence_Length(a[1]);
    if (given < 0) throw py::error_already_set();
    if (given < Arity)
        ka::fail(PyExc_ValueError, who, "args must hold " + std::to_string(Arity) + " inputs; got " +
                                            std::to_string(given));
    static const char* const labels[] = {"args[0]", "args[1]", "args[2]"};
    tmn::ref hold[Arity];
    const double* in[Arity];
    for (int k = 0; k < Arity; ++k) in[k] = input_of(a[1], k, hold[k], N, who, labels[k]);
    PyArrayObject* out = ka::typed(a[4], NPY_FLOAT64, 1, true, who, "output_buf");
    if (N > 0) ka::need_len(out, N, who, "output_buf");
    double* op = ka::data<double>(out);
    if (N > 0) {
        tmn::unlocked nogil;
        if constexpr (Arity == 3)
            ev::when_then(in[0], in[1], in[2], op, N);
        else
            ev::hold_if_true_else_zero(in[0], in[1], op, N);
    }
    return ka::zero_ref();
}

PyMethodDef compute_defs[] = {
    TMN_FASTCALL_DEF("compute", conditional_compute<3>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
    TMN_FASTCALL_DEF("compute", conditional_compute<2>, "compute(args, nan_masks, combined_nan_mask, output_buf, N)"),
};

}  // namespace

TMN_MODULE(conditional, m) {
    tmn::import_numpy();
    m.doc() =
        "Conditional event rotations: when/then/else selection and hold-if-true-else-zero, "
        "stateless and row by row.";
    py::object rotation_base = tmn::family::rotation_base(m);
    struct Spec {
        const char* cls;
        const char* name;
        int arity;
        const char* doc;
    };
    const Spec specs[] = {
        {"EventWhenThen", "event_when_then", 3,
         "Conditional: output = then_val where condition truthy, else_val where falsy, NaN where NaN."},
        {"EventHoldIfTrueElseZero", "event_hold_if_true_else_zero", 2,
         "Conditional: output = value where condition truthy, 0.0 where falsy, NaN where NaN."},
    };
    for (size_t k = 0; k < 2; ++k) {
        py::dict ns = tmn::class_namespace(m, specs[k].doc);
        ns["_name"] = specs[k].name;
        ns["arity"] = specs[k].arity;
        ns["compute"] = tmn::fastcall_method(&compute_defs[k]);
        tmn::make_class(m, specs[k].cls, py::make_tuple(rotation_base), ns);
    }
}
