// Binding code shared by the element-wise rotation modules (numerical:
// scale, elementary, transcendental; comparison: versus_constant,
// relational, predicate, boolean). Their operators keep no state: a
// `compute` hook views the call's vectors in place, reads its parameter from
// the instance, and runs one kernel pass with the interpreter lock released.
// These operators are the cheapest of all, so the per-call path avoids
// pybind11's dispatcher: raw fastcall entry points, numpy arrays checked
// through the C API, Python objects touched only before the pass.
//
// Vectors are numpy arrays or any other object exporting a buffer: one
// dimension, C-contiguous, aligned, native float64 (uint8 or bool for the
// masks); outputs writeable. Inputs are only read, so read-only inputs are
// accepted. Every index a kernel will use is checked against the vectors
// before anything is written: a direct caller passing N beyond a vector gets
// a ValueError, never an access out of bounds.
//
// Include in the module's one numpy translation unit (kernel_args.hpp brings
// the numpy C API).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "py/fastcall_args.hpp"
#include "py/kernel_args.hpp"
#include "py/lane_fixed.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"
#include "py/rotation_lane.hpp"

namespace tmn::ew {

namespace py = pybind11;
using kargs::Who;

// ------------------------------------------------------------ vectors

enum class Item { F64, Mask };

// One vector of a call: its data and length, with the buffer export (for
// objects other than numpy arrays) released when the view goes.
class View {
public:
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
        if (held_) PyBuffer_Release(&buf_);
    }

    void take(PyObject* o, Item item, bool write, const Who& who, const char* what) {
        hold_ = tmn::ref::borrow(o);
        if (PyArray_Check(o)) {
            PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
            const int t = PyArray_TYPE(a);
            const bool type_ok = item == Item::F64 ? t == NPY_FLOAT64 : (t == NPY_UINT8 || t == NPY_BOOL);
            if (!type_ok || !PyArray_ISNOTSWAPPED(a) || PyArray_NDIM(a) != 1 || !PyArray_IS_C_CONTIGUOUS(a) ||
                !PyArray_ISALIGNED(a))
                refuse(item, who, what, kargs::describe(o));
            if (write && !PyArray_ISWRITEABLE(a)) kargs::fail(PyExc_ValueError, who, std::string(what) + " is read-only");
            data_ = PyArray_DATA(a);
            len_ = PyArray_DIM(a, 0);
            return;
        }
        if (!PyObject_CheckBuffer(o))
            kargs::fail(PyExc_TypeError, who, std::string(what) + " must be " + wanted(item) + "; got " +
                                                  Py_TYPE(o)->tp_name);
        if (PyObject_GetBuffer(o, &buf_, PyBUF_RECORDS_RO) != 0) throw py::error_already_set();
        held_ = true;
        const bool ok = buf_.ndim == 1 && format_ok(item) && PyBuffer_IsContiguous(&buf_, 'C') &&
                        reinterpret_cast<uintptr_t>(buf_.buf) % static_cast<uintptr_t>(buf_.itemsize) == 0;
        if (!ok)
            refuse(item, who, what,
                   "a " + std::string(Py_TYPE(o)->tp_name) + " of format '" + (buf_.format ? buf_.format : "B") +
                       "' in " + std::to_string(buf_.ndim) + " dimension(s)");
        if (write && buf_.readonly) kargs::fail(PyExc_ValueError, who, std::string(what) + " is read-only");
        data_ = buf_.buf;
        len_ = buf_.shape ? buf_.shape[0] : buf_.len / buf_.itemsize;
    }

    // The call will touch n entries.
    void need(Py_ssize_t n, const Who& who, const char* what) const {
        if (n > len_)
            kargs::fail(PyExc_ValueError, who, "N=" + std::to_string(n) + " exceeds the " + std::to_string(len_) +
                                                   " entries of " + what);
    }

    const double* f64() const { return static_cast<const double*>(data_); }
    double* out() const { return static_cast<double*>(data_); }
    const uint8_t* mask() const { return static_cast<const uint8_t*>(data_); }

private:
    static const char* wanted(Item item) {
        return item == Item::F64 ? "a one-dimensional C-contiguous float64 vector"
                                 : "a one-dimensional C-contiguous uint8 vector";
    }
    bool format_ok(Item item) const {
        const char* f = buf_.format ? buf_.format : "B";
        if (*f == '@' || *f == '=' || *f == '<') ++f;  // native order on the little-endian targets we build for
        if (item == Item::F64) return buf_.itemsize == 8 && std::strcmp(f, "d") == 0;
        return buf_.itemsize == 1 && (std::strcmp(f, "B") == 0 || std::strcmp(f, "?") == 0);
    }
    [[noreturn]] static void refuse(Item item, const Who& who, const char* what, const std::string& got) {
        kargs::fail(PyExc_ValueError, who, std::string(what) + " must be " + wanted(item) + " (aligned, native byte order); got " + got);
    }

    tmn::ref hold_;  // keeps the vector alive whatever Python code runs before the pass
    Py_buffer buf_{};
    bool held_ = false;
    void* data_ = nullptr;
    Py_ssize_t len_ = 0;
};

// ------------------------------------------------------------ scalars

// N by index conversion, as a signed machine size (a float is refused, an
// integer beyond the machine size is an OverflowError).
inline Py_ssize_t as_n(PyObject* o) {
    Py_ssize_t n;
    if (PyLong_CheckExact(o)) {
        n = PyLong_AsSsize_t(o);
    } else {
        PyObject* idx = PyNumber_Index(o);
        if (!idx) throw py::error_already_set();
        n = PyLong_AsSsize_t(idx);
        Py_DECREF(idx);
    }
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// The operator's parameter attribute, read afresh at every call.
inline double param(PyObject* self, PyObject* name) {
    PyObject* v = PyObject_GetAttr(self, name);
    if (!v) throw py::error_already_set();
    const tmn::ref held = tmn::ref::steal(v);
    return kargs::as_f64(v);
}

// ------------------------------------------------------------ calls

// The interpreter lock released for one kernel pass (the caller holds it:
// every entry here is called from Python).
using NoGil = tmn::unlocked;

// The vectors of a numerical hook, in the order it takes them: the input
// args[0], output_buf, then the input's mask nan_masks[0].
struct MaskedRow {
    View x, out, mask;

    void take(PyObject* const* a, const Who& who) {
        x.take(kargs::item_ref(a[1], 0).get(), Item::F64, false, who, "args[0]");
        out.take(a[4], Item::F64, true, who, "output_buf");
        mask.take(kargs::item_ref(a[2], 0).get(), Item::Mask, false, who, "nan_masks[0]");
    }
    void need(Py_ssize_t n, const Who& who) const {
        x.need(n, who, "args[0]");
        out.need(n, who, "output_buf");
        mask.need(n, who, "nan_masks[0]");
    }
};

// One numerical hook over the vectors of `Row` (MaskedRow, MaskedPair):
// bind, take the vectors, the parameters `read(self)` (read afresh at every
// call, before anything is written), N, then the pass `run(row, n, params)`
// with the lock released.
template <class Row, class Read, class Run>
tmn::ref masked_hook(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Read read, Run run) {
    PyObject* a[6];
    kargs::bind_compute(args, nargs, kwnames, a);
    const Who who{a[0], nullptr};
    Row row;
    row.take(a, who);
    const auto p = read(a[0]);
    const Py_ssize_t n = as_n(a[5]);
    if (n > 0) {
        row.need(n, who);
        NoGil nogil;
        run(row, n, p);
    }
    return kargs::zero_ref();
}

template <class Read, class Run>
tmn::ref masked_compute_with(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Read read, Run run) {
    return masked_hook<MaskedRow>(args, nargs, kwnames, read, run);
}

// The same with one parameter `param_name`, when there is one.
template <class Run>
tmn::ref masked_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* param_name, Run run) {
    return masked_compute_with(
        args, nargs, kwnames, [param_name](PyObject* self) { return param_name ? param(self, param_name) : 0.0; },
        run);
}

// The vectors of a two-input numerical hook, in the order it takes them:
// args[0], args[1], output_buf, nan_masks[0], nan_masks[1].
struct MaskedPair {
    View a, b, out, ma, mb;

    void take(PyObject* const* c, const Who& who) {
        a.take(kargs::item_ref(c[1], 0).get(), Item::F64, false, who, "args[0]");
        b.take(kargs::item_ref(c[1], 1).get(), Item::F64, false, who, "args[1]");
        out.take(c[4], Item::F64, true, who, "output_buf");
        ma.take(kargs::item_ref(c[2], 0).get(), Item::Mask, false, who, "nan_masks[0]");
        mb.take(kargs::item_ref(c[2], 1).get(), Item::Mask, false, who, "nan_masks[1]");
    }
    void need(Py_ssize_t n, const Who& who) const {
        a.need(n, who, "args[0]");
        b.need(n, who, "args[1]");
        out.need(n, who, "output_buf");
        ma.need(n, who, "nan_masks[0]");
        mb.need(n, who, "nan_masks[1]");
    }
};

// A two-input numerical hook without parameters: the pass `run(row, n)`.
template <class Run>
tmn::ref masked_pair_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Run run) {
    return masked_hook<MaskedPair>(
        args, nargs, kwnames, [](PyObject*) { return 0; },
        [&run](const MaskedPair& row, Py_ssize_t n, int) { run(row, n); });
}

// The vectors of a comparison hook: its K inputs args[0..K-1], then
// output_buf. The masks are not read.
template <int K>
struct TestedRow {
    View in[K];
    View out;

    void take(PyObject* const* a, const Who& who) {
        static const char* const labels[] = {"args[0]", "args[1]"};
        for (int k = 0; k < K; ++k) in[k].take(kargs::item_ref(a[1], k).get(), Item::F64, false, who, labels[k]);
        out.take(a[4], Item::F64, true, who, "output_buf");
    }
    void need(Py_ssize_t n, const Who& who) const {
        static const char* const labels[] = {"args[0]", "args[1]"};
        for (int k = 0; k < K; ++k) in[k].need(n, who, labels[k]);
        out.need(n, who, "output_buf");
    }
};

// One comparison hook: bind, take the K inputs and the output, N, the
// parameter `param_name` when there is one (read afresh at every call), then
// the pass `run(row, n, param)` with the lock released.
template <int K, class Run>
tmn::ref tested_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* param_name,
                        Run run) {
    PyObject* a[6];
    kargs::bind_compute(args, nargs, kwnames, a);
    const Who who{a[0], nullptr};
    TestedRow<K> row;
    row.take(a, who);
    const Py_ssize_t n = as_n(a[5]);
    const double p = param_name ? param(a[0], param_name) : 0.0;
    if (n > 0) {
        row.need(n, who);
        NoGil nogil;
        run(row, n, p);
    }
    return kargs::zero_ref();
}

// ------------------------------------------------------------ passes
//
// A hook's pass over plain rows (the inputs, their NaN masks for the masked
// hooks, the output, n entries, the parameter), run by its hook and by the
// evaluator's kernel lane (py/rotation_lane.hpp). The lane reads the
// parameter once when it binds an instance, the hook at every call, so only
// a parameter that no later row could read otherwise binds (lane_param).
using Pass = void (*)(const double* const* in, const uint8_t* const* masks, double* out, Py_ssize_t n, double p);

template <Pass P>
tmn::ref masked_pass(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* param_name) {
    return masked_compute(args, nargs, kwnames, param_name, [](const MaskedRow& row, Py_ssize_t n, double p) {
        const double* in[1] = {row.x.f64()};
        const uint8_t* masks[1] = {row.mask.mask()};
        P(in, masks, row.out.out(), n, p);
    });
}

template <int K, Pass P>
tmn::ref tested_pass(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* param_name) {
    return tested_compute<K>(args, nargs, kwnames, param_name, [](const TestedRow<K>& row, Py_ssize_t n, double p) {
        const double* in[K];
        for (int k = 0; k < K; ++k) in[k] = row.in[k].f64();
        P(in, nullptr, row.out.out(), n, p);
    });
}

// The parameter `name` as the kernel lane may read it (py/lane_fixed.hpp):
// false when the hook could read another value at a later row, or when
// reading or converting it fails (the hook raises that again).
using tmn::lane_fixed_value;

inline bool lane_param(PyObject* self, PyObject* name, double* p) {
    const tmn::ref held = lane_fixed_value(self, name);
    PyObject* v = held.get();
    if (!v || v == Py_None) return false;
    *p = PyFloat_AsDouble(v);
    if (*p == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

template <Pass P>
int pass_lane_step(void* data, const double* const* in, const uint8_t* const* masks, const uint8_t*, double* out,
                   Py_ssize_t n) {
    P(in, masks, out, n, *static_cast<const double*>(data));
    return 0;
}

// The kernel-lane binder of a hook with K inputs over pass P, its masks
// when `Masks`, its parameter the attribute `*Param` (none when null); an
// instance whose parameter the hook would refuse, or could read otherwise
// at a later row (lane_param), keeps the ordinary step.
template <Pass P, int K, bool Masks, PyObject** Param = nullptr>
int bind_pass(PyObject* self, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    if (nargs != K || n < 1) return 0;
    double p = 0.0;
    if constexpr (Param != nullptr) {
        if (!lane_param(self, *Param, &p)) return 0;
    }
    out->data = new double(p);
    out->step = &pass_lane_step<P>;
    out->release = [](void* d) { delete static_cast<double*>(d); };
    out->needs_masks = Masks;
    return 1;
}

// ------------------------------------------------------------ construction

// Constructor arguments: two named parameters (by position, in order, or by
// name) and the further keywords, collected.
struct CtorArgs {
    PyObject* first = nullptr;
    PyObject* second = nullptr;
    py::dict extra;
};

inline CtorArgs bind_ctor(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* p0,
                          const char* p1) {
    CtorArgs c;
    if (nargs < 1) tmn::raise(PyExc_TypeError, "__init__() missing required argument: 'self'");
    if (nargs > 3)
        tmn::raise(PyExc_TypeError, "__init__() takes from 1 to 3 positional arguments but " +
                                        std::to_string(nargs) + " were given");
    if (nargs > 1) c.first = args[1];
    if (nargs > 2) c.second = args[2];
    const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nk; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        PyObject* value = args[nargs + j];
        PyObject** slot = nullptr;
        const char* pname = nullptr;
        if (PyUnicode_CompareWithASCIIString(key, p0) == 0) {
            slot = &c.first;
            pname = p0;
        } else if (PyUnicode_CompareWithASCIIString(key, p1) == 0) {
            slot = &c.second;
            pname = p1;
        }
        if (!slot) {
            if (PyDict_SetItem(c.extra.ptr(), key, value) != 0) throw py::error_already_set();
            continue;
        }
        if (*slot)
            tmn::raise(PyExc_TypeError, std::string("__init__() got multiple values for argument '") + pname + "'");
        *slot = value;
    }
    return c;
}

// RotationBase.__init__(self, N_alloc=n_alloc, **extra).
inline void base_init(py::handle base_init_fn, PyObject* self, PyObject* n_alloc, const py::dict& extra) {
    py::dict kw;
    kw["N_alloc"] = py::handle(n_alloc ? n_alloc : Py_None);
    if (PyDict_Update(kw.ptr(), extra.ptr()) != 0) throw py::error_already_set();
    py::tuple pos = py::make_tuple(py::handle(self));
    PyObject* r = PyObject_Call(base_init_fn.ptr(), pos.ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// A constructor `__init__(self, <param>=<default>, N_alloc=None, **kwargs)`
// that stores float(<param>) in an instance attribute and runs the base
// constructor with N_alloc and the further keywords. Filled at module init.
struct FloatParam {
    const char* param;
    double default_value;
    const char* attr_name;
    bool convert_first;  // else the base constructor runs first
    PyObject* attr = nullptr;
    PyObject* base_init = nullptr;

    void init(py::handle base) {
        attr = kargs::intern(attr_name);
        base_init = py::object(base.attr("__init__")).release().ptr();  // module lifetime
    }
};

template <FloatParam& P>
py::object float_param_init(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    CtorArgs c = bind_ctor(args, nargs, kwnames, P.param, "N_alloc");
    PyObject* self = args[0];
    auto store = [&] {
        kargs::set(self, P.attr, c.first ? kargs::to_float(c.first) : py::object(py::float_(P.default_value)));
    };
    if (P.convert_first) store();
    base_init(P.base_init, self, c.second, c.extra);
    if (!P.convert_first) store();
    return py::none();
}

// A constructor `__init__(self, N_alloc=None, *, <params>, **kwargs)`, the
// way the operator store calls a rotation (keywords only) and the rotation
// base takes N_alloc: every parameter is converted by float() into the
// attribute "_" + its name before the base constructor runs (so a refused
// value leaves nothing set); an optional parameter defaults to None and
// keeps a given None. Further keywords go to the base constructor, which
// ignores them.
struct KeywordParam {
    const char* name;
    double default_value;
    bool optional;  // default None
};

struct KeywordInit {
    const KeywordParam* params;
    int count;
    std::vector<PyObject*> attrs;  // "_" + name, interned
    PyObject* base_init_fn = nullptr;
    std::string doc;               // with the text signature

    void init(py::handle base, const char* what) {
        attrs.clear();
        std::string sig = "__init__(self, N_alloc=None, *";
        for (int k = 0; k < count; ++k) {
            attrs.push_back(kargs::intern((std::string("_") + params[k].name).c_str()));
            sig += std::string(", ") + params[k].name + "=" +
                   (params[k].optional ? std::string("None") : tmn::repr(py::float_(params[k].default_value)));
        }
        doc = sig + ", **kwargs)\n--\n\n" + what;
        base_init_fn = py::object(base.attr("__init__")).release().ptr();  // module lifetime
    }

    void run(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
        if (nargs < 1) tmn::raise(PyExc_TypeError, "__init__() missing required argument: 'self'");
        if (nargs > 2)
            tmn::raise(PyExc_TypeError, "__init__() takes from 1 to 2 positional arguments but " +
                                            std::to_string(nargs) + " were given");
        std::vector<py::object> values(static_cast<size_t>(count));
        PyObject* n_alloc = nargs > 1 ? args[1] : nullptr;
        py::dict extra;
        const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t j = 0; j < nk; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            PyObject* value = args[nargs + j];
            int found = -1;
            for (int k = 0; k < count && found < 0; ++k)
                if (PyUnicode_CompareWithASCIIString(key, params[k].name) == 0) found = k;
            if (found >= 0) {
                const KeywordParam& p = params[found];
                values[static_cast<size_t>(found)] = p.optional && value == Py_None ? py::none() : kargs::to_float(value);
            } else if (PyUnicode_CompareWithASCIIString(key, "N_alloc") == 0) {
                if (n_alloc) tmn::raise(PyExc_TypeError, "__init__() got multiple values for argument 'N_alloc'");
                n_alloc = value;
            } else if (PyDict_SetItem(extra.ptr(), key, value) != 0) {
                throw py::error_already_set();
            }
        }
        for (int k = 0; k < count; ++k) {
            py::object v = values[static_cast<size_t>(k)];
            if (!v) v = params[k].optional ? py::object(py::none()) : py::object(py::float_(params[k].default_value));
            kargs::set(args[0], attrs[static_cast<size_t>(k)], v);
        }
        base_init(base_init_fn, args[0], n_alloc, extra);
    }
};

// An operator class on `base`: `_name`, `arity`, an own constructor where
// given, and the fastcall `compute`. No docstring, no further members.
inline py::object op_class(py::module_& m, py::handle base, const char* cls, const char* name, int arity,
                           PyMethodDef* compute, PyMethodDef* init = nullptr) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["_name"] = name;
    ns["arity"] = arity;
    if (init) ns["__init__"] = tmn::fastcall_method(init);
    ns["compute"] = tmn::fastcall_method(compute);
    return tmn::make_class(m, cls, py::make_tuple(base), ns);
}

}  // namespace tmn::ew
