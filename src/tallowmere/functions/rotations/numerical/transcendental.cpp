// Transcendental rotations: 21 one-input functions made at load time by one
// class factory, all sharing the element kernel `_compute_inner_1`, which
// picks the function by its integer code; and the signed power.
//
// A factory-made class keeps its code only as the default of the seventh
// parameter `_which` of its `compute`: the compute function is a native
// function-like object that holds the code (and reports it as its
// `__defaults__`), so each class has its own default without a class
// attribute. `compute` looks the
// module's `_compute_inner_1` up at every call; while it is still the
// module's own, the kernel runs straight from C++.
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <climits>
#include <string>

#include "kernels/elementwise_kernels.hpp"
#include "py/elementwise_bind.hpp"
#include "py/module_entry.hpp"

namespace py = pybind11;
namespace ew = tmn::ew;
namespace ka = tmn::kargs;
using ka::Who;

namespace {

// Held for the process: the module's dict, and its own _compute_inner_1 (a
// strong reference, so that no later object can take its address).
PyObject* g_module_dict = nullptr;
PyObject* g_inner = nullptr;
PyObject* g_inner_name = nullptr;
PyObject* g_base_name = nullptr;
PyObject* g_power = nullptr;
PyTypeObject* g_compute_type = nullptr;

ew::FloatParam g_power_ctor{"power", 2.0, "_power", true};

// A function code: the integer conversion of a number (a float truncated
// toward zero), within the 32-bit signed range.
int as_code(PyObject* o, const Who& who) {
    if (!PyLong_Check(o)) {
        if (!PyNumber_Check(o) || PyComplex_Check(o))
            ka::fail(PyExc_TypeError, who, std::string("which must be an integer; got ") + Py_TYPE(o)->tp_name);
    }
    PyObject* v = PyNumber_Long(o);
    if (!v) throw py::error_already_set();
    int overflow = 0;
    const long long c = PyLong_AsLongLongAndOverflow(v, &overflow);
    Py_DECREF(v);
    if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || c < INT_MIN || c > INT_MAX) tmn::raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(c);
}

// _compute_inner_1's body: conversions and views first, then the loop of
// code `which` (none for a code outside 0..20).
tmn::ref inner_step(const Who& who, PyObject* args, PyObject* nan_masks, PyObject* output_buf, PyObject* which_obj,
                    PyObject* n_obj) {
    const int which = as_code(which_obj, who);
    const Py_ssize_t n = ew::as_n(n_obj);
    ew::MaskedRow row;
    row.x.take(ka::item_ref(args, 0).get(), ew::Item::F64, false, who, "args[0]");
    row.out.take(output_buf, ew::Item::F64, true, who, "output_buf");
    row.mask.take(ka::item_ref(nan_masks, 0).get(), ew::Item::Mask, false, who, "nan_masks[0]");
    if (n > 0 && which >= 0 && which < ew::kTranscendentalCodes) {
        row.need(n, who);
        ew::NoGil nogil;
        ew::transcendental_step(which, row.x.f64(), row.mask.mask(), row.out.out(), n);
    }
    return ka::zero_ref();
}

constexpr const char* kInnerParams[] = {"args", "nan_masks", "output_buf", "which", "N"};

tmn::ref compute_inner(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[5];
    if (nargs == 5 && !kwnames) {
        for (int i = 0; i < 5; ++i) a[i] = args[i];
    } else {
        ka::bind("_compute_inner_1", kInnerParams, args, nargs, kwnames, a);
    }
    return inner_step(Who{nullptr, "_compute_inner_1"}, a[0], a[1], a[2], a[3], a[4]);
}

// ------------------------------------------------------------ factory-made compute

// One class's compute: a function-like native object that holds its code.
// It binds like a Python function (a method descriptor), calls through
// vectorcall, and reports its metadata as a Python function would: the code
// as `__defaults__` == (code,), no `__kwdefaults__`, the factory's local
// qualified name and the signature text that inspect reads.
struct UnaryCompute {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* which;
    PyObject* module;
    PyObject* doc;
    PyObject* signature;
};

constexpr const char* kUnaryParams[] = {"args", "nan_masks", "combined_nan_mask", "output_buf", "N", "_which"};
constexpr const char* kComputeQualname = "_make_numerical_unary_rotation.<locals>.compute";

tmn::ref unary_compute(PyObject* holder, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[7];  // self, args, nan_masks, combined_nan_mask, output_buf, N, _which
    if (nargs == 6 && !kwnames) {
        for (int i = 0; i < 6; ++i) a[i] = args[i];
        a[6] = nullptr;
    } else {
        if (nargs < 1) tmn::raise(PyExc_TypeError, "compute() missing required argument: 'self'");
        a[0] = args[0];
        tmn::bind_args("compute", args + 1, nargs - 1, kwnames, kUnaryParams, 6, 5, a + 1);
    }
    if (!a[6]) a[6] = reinterpret_cast<UnaryCompute*>(holder)->which;
    PyObject* fn = PyDict_GetItemWithError(g_module_dict, g_inner_name);
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name '_compute_inner_1' is not defined");
        throw py::error_already_set();
    }
    if (fn == g_inner) return inner_step(Who{a[0], nullptr}, a[1], a[2], a[4], a[6], a[5]);
    const tmn::ref held = tmn::ref::borrow(fn);
    PyObject* call[] = {a[1], a[2], a[4], a[6], a[5]};
    PyObject* r = PyObject_Vectorcall(fn, call, 5, nullptr);
    if (!r) throw py::error_already_set();
    return tmn::ref::steal(r);
}

PyObject* unary_compute_call(PyObject* holder, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    try {
        return unary_compute(holder, args, PyVectorcall_NARGS(nargsf), kwnames).release();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

UnaryCompute* as_compute(PyObject* o) { return reinterpret_cast<UnaryCompute*>(o); }

void compute_dealloc(PyObject* o) {
    UnaryCompute* c = as_compute(o);
    Py_XDECREF(c->which);
    Py_XDECREF(c->module);
    Py_XDECREF(c->doc);
    Py_XDECREF(c->signature);
    PyTypeObject* type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
}

// As a function: unbound from the class, bound to an instance.
PyObject* compute_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* compute_repr(PyObject*) { return PyUnicode_FromFormat("<function %s>", kComputeQualname); }

PyObject* get_defaults(PyObject* o, void*) { return PyTuple_Pack(1, as_compute(o)->which); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_name(PyObject*, void*) { return PyUnicode_FromString("compute"); }
PyObject* get_qualname(PyObject*, void*) { return PyUnicode_FromString(kComputeQualname); }
PyObject* get_module(PyObject* o, void*) { return Py_NewRef(as_compute(o)->module); }
PyObject* get_doc(PyObject* o, void*) { return Py_NewRef(as_compute(o)->doc); }
PyObject* get_signature_text(PyObject* o, void*) { return Py_NewRef(as_compute(o)->signature); }

PyGetSetDef compute_getset[] = {
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_signature_text, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The copy module takes a function as it is; so do these (its default
// reduction would make an instance with nothing in it).
PyObject* compute_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyMethodDef compute_methods[] = {
    {"__copy__", compute_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", compute_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef compute_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(UnaryCompute, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot compute_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(compute_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(compute_get)},
    {Py_tp_repr, reinterpret_cast<void*>(compute_repr)},
    {Py_tp_getset, compute_getset},
    {Py_tp_members, compute_members},
    {Py_tp_methods, compute_methods},
    {0, nullptr},
};
// Only the factory makes these: an instance from the type itself would hold
// no code, module or vectorcall.
PyType_Spec compute_spec = {"tallowmere.functions.rotations.numerical.transcendental._UnaryCompute",
                            static_cast<int>(sizeof(UnaryCompute)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            compute_slots};

// The signature text names the code as `_which`'s default when it is a
// plain number; other objects get none (inspect then finds no signature).
py::object signature_text(PyObject* which) {
    if (PyLong_CheckExact(which) || PyFloat_CheckExact(which))
        return py::str("(self, args, nan_masks, combined_nan_mask, output_buf, N, _which=" + tmn::repr(which) + ")");
    return py::none();
}

// A compute function whose `_which` defaults to `which` (kept as given).
py::object unary_compute_function(PyObject* which, py::handle module_name) {
    py::object text = signature_text(which);
    PyObject* o = g_compute_type->tp_alloc(g_compute_type, 0);
    if (!o) throw py::error_already_set();
    UnaryCompute* c = as_compute(o);
    c->vectorcall = unary_compute_call;
    c->which = Py_NewRef(which);
    c->module = Py_NewRef(module_name.ptr());
    c->doc = PyUnicode_FromString("Fills output_buf[:N] by the function of code _which; returns 0.");
    c->signature = text.release().ptr();
    py::object f = py::reinterpret_steal<py::object>(o);
    if (!c->doc) throw py::error_already_set();
    return f;
}

constexpr const char* kFactoryParams[] = {"class_name", "rotation_name", "which"};

py::object make_unary_rotation(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    ka::bind("_make_numerical_unary_rotation", kFactoryParams, args, nargs, kwnames, a);
    PyObject* name = PyDict_GetItemWithError(g_module_dict, py::str("__name__").ptr());
    if (!name) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name '__name__' is not defined");
        throw py::error_already_set();
    }
    py::object module_name = py::reinterpret_borrow<py::object>(name);
    py::object compute = unary_compute_function(a[2], module_name);
    PyObject* base = PyDict_GetItemWithError(g_module_dict, g_base_name);
    if (!base) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'RotationBase' is not defined");
        throw py::error_already_set();
    }
    py::dict ns;
    ns["__module__"] = module_name;
    ns["_name"] = py::handle(a[1]);
    ns["arity"] = 1;
    ns["compute"] = compute;
    return tmn::builtins().attr("type")(py::handle(a[0]), py::make_tuple(py::handle(base)), ns);
}

// ------------------------------------------------------------ signed power

void signed_power_pass(const double* const* in, const uint8_t* const* masks, double* out, Py_ssize_t n, double p) {
    ew::signed_power_step(in[0], masks[0], out, n, p);
}

tmn::ref signed_power_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ew::masked_pass<signed_power_pass>(args, nargs, kwnames, g_power);
}

// Kernel lane of the factory-made classes: bound while the module's
// `_compute_inner_1` is its own (compute looks it up at every call) and the
// class's code is one of the functions; the code rides in the binding.
int unary_lane_step(void* data, const double* const* in, const uint8_t* const* masks, const uint8_t*, double* out,
                    Py_ssize_t n) {
    ew::transcendental_step(static_cast<int>(reinterpret_cast<intptr_t>(data)), in[0], masks[0], out, n);
    return 0;
}

int unary_lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    static PyObject* const compute_name = ka::intern("compute");
    if (nargs != 1 || n < 1) return 0;
    PyObject* compute = _PyType_Lookup(Py_TYPE(instance), compute_name);
    if (!compute || Py_TYPE(compute) != g_compute_type) return 0;
    if (PyDict_GetItemWithError(g_module_dict, g_inner_name) != g_inner) {
        PyErr_Clear();
        return 0;
    }
    // Any other code object converts through its own methods at every call,
    // and could give another code at a later row.
    PyObject* code = as_compute(compute)->which;
    if (!PyLong_CheckExact(code) && !PyBool_Check(code) && !PyFloat_CheckExact(code)) return 0;
    int which;
    try {
        which = as_code(code, Who{instance, nullptr});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
    if (which < 0 || which >= ew::kTranscendentalCodes) return 0;
    out->data = reinterpret_cast<void*>(static_cast<intptr_t>(which));
    out->step = &unary_lane_step;
    out->needs_masks = 1;
    out->cost = 8.0;
    return 1;
}

PyMethodDef module_defs[] = {
    TMN_FASTCALL_DEF("_compute_inner_1", compute_inner,
                     "_compute_inner_1(args, nan_masks, output_buf, which, N)\n--\n\n"
                     "Fills output_buf[:N] by the function of code `which` (0..20) where nan_masks[0] "
                     "is clear, NaN where it is set; another code writes nothing. Returns 0."),
    TMN_FASTCALL_DEF("_make_numerical_unary_rotation", make_unary_rotation,
                     "_make_numerical_unary_rotation(class_name, rotation_name, which)\n--\n\n"
                     "A new rotation class on RotationBase whose compute applies the function of code `which`."),
};

PyMethodDef signed_power_defs[] = {
    TMN_FASTCALL_DEF("__init__", ew::float_param_init<g_power_ctor>,
                     "__init__(self, power=2.0, N_alloc=None, **kwargs)\n--\n\n"
                     "Stores float(power) as _power, then runs the base constructor."),
    TMN_FASTCALL_DEF("compute", signed_power_compute,
                     "compute(self, args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
                     "Fills output_buf[:N] with sign(x) * |x| ** _power (+0.0 for a zero x); returns 0."),
};

}  // namespace

TMN_MODULE(transcendental, m) {
    tmn::import_numpy();
    m.doc() =
        "Transcendental rotations: exponential, logarithms, roots, trigonometric and hyperbolic "
        "functions and their inverses, the sigmoid, and the signed power, of each instrument's value, "
        "by the platform maths library one value at a time. Values outside a function's domain give "
        "NaN. Missing values are propagated through the input's precomputed NaN mask, never by "
        "testing the values.";
    g_module_dict = PyModule_GetDict(m.ptr());
    Py_INCREF(g_module_dict);
    g_inner_name = ka::intern("_compute_inner_1");
    g_base_name = ka::intern("RotationBase");
    g_power = ka::intern("_power");
    PyObject* t = PyType_FromSpec(&compute_spec);
    if (!t) throw py::error_already_set();
    g_compute_type = reinterpret_cast<PyTypeObject*>(t);  // module lifetime

    py::object base = tmn::family::rotation_base(m);
    for (PyMethodDef& def : module_defs) {
        tmn::family::module_function(m, &def);
    }
    g_inner = py::object(m.attr("_compute_inner_1")).release().ptr();  // compared by identity

    g_power_ctor.init(base);
    ew::op_class(m, base, "NumericalSignedPower", "numerical_signed_power", 1, &signed_power_defs[1],
                 &signed_power_defs[0]);
    if (tmn::register_lane_kernel(&signed_power_defs[1], &ew::bind_pass<signed_power_pass, 1, true, &g_power>) != 0)
        throw py::error_already_set();

    const char* const unary[][2] = {
        {"NumericalExp", "numerical_exp"},         {"NumericalLog", "numerical_log"},
        {"NumericalLog1p", "numerical_log1p"},     {"NumericalSignedLog1p", "numerical_signed_log1p"},
        {"NumericalLog1pAbs", "numerical_log1p_abs"}, {"NumericalSqrt", "numerical_sqrt"},
        {"NumericalCbrt", "numerical_cbrt"},       {"NumericalSin", "numerical_sin"},
        {"NumericalCos", "numerical_cos"},         {"NumericalTan", "numerical_tan"},
        {"NumericalCot", "numerical_cot"},         {"NumericalArcsin", "numerical_arcsin"},
        {"NumericalArccos", "numerical_arccos"},   {"NumericalArctan", "numerical_arctan"},
        {"NumericalSinh", "numerical_sinh"},       {"NumericalCosh", "numerical_cosh"},
        {"NumericalTanh", "numerical_tanh"},       {"NumericalArctanh", "numerical_arctanh"},
        {"NumericalArcsinh", "numerical_arcsinh"}, {"NumericalArccosh", "numerical_arccosh"},
        {"NumericalSigmoid", "numerical_sigmoid"},
    };
    static_assert(sizeof(unary) / sizeof(unary[0]) == ew::kTranscendentalCodes, "one class per code");
    py::object factory = m.attr("_make_numerical_unary_rotation");
    for (int code = 0; code < ew::kTranscendentalCodes; ++code)
        m.attr(unary[code][0]) = factory(unary[code][0], unary[code][1], code);
    if (tmn::register_lane_kernel(reinterpret_cast<PyMethodDef*>(g_compute_type), &unary_lane) != 0)
        throw py::error_already_set();
}
