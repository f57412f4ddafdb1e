// RotationBase: the root class of every rotation operator and its per-step
// call contract. The class is an ordinary Python class (only base: object)
// so that operator families can subclass it from Python or C++, add
// attributes freely and mix in Python bases.
//
// __call__ runs once per graph node per time row, so it is a raw fastcall
// entry point that talks to numpy buffers directly; `compute` stays an
// attribute lookup so subclasses override it.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <vector>

#include "py/npy.hpp"
#include "py/pyobj.hpp"
#include "py/step_lock.hpp"
#include "kernels/rowops.hpp"

namespace py = pybind11;

namespace {

using tmn::kNaN;

struct Names {
    PyObject* name;
    PyObject* arity;
    PyObject* n_alloc;
    PyObject* output_buf;
    PyObject* combined_nan_buf;
    PyObject* roster_veil;
    PyObject* current_day_index;
    PyObject* compute;
    PyObject* context;
};
Names names;

// Module-lifetime references, deliberately never released: destroying them
// after interpreter shutdown would touch a dead runtime.
py::handle g_arity_error;
py::handle g_shape_error;
py::handle g_abstract_method_required;
py::handle g_np_asarray;

std::string text(py::handle obj) { return tmn::str(obj); }

std::string prefix(py::handle name) { return "Rotation '" + text(name) + "'"; }

py::object getattr_interned(py::handle obj, PyObject* attr) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), attr);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void setattr_interned(py::handle obj, PyObject* attr, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), attr, value.ptr()) != 0) throw py::error_already_set();
}

// Inputs that are not ndarrays (lists, scalars) are viewed through
// np.asarray so that their shape can be reported like an array's.
py::object as_array(py::handle obj) {
    if (PyArray_Check(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
    return py::reinterpret_borrow<py::object>(g_np_asarray)(obj);
}

std::string shape_text(py::handle arr) {
    return py::repr(py::getattr(arr, "shape")).cast<std::string>();
}

// Writes 1 - row[:n] into the exclusion buffer for a 2-D mask at row `idx`;
// uint8 and bool masks take the direct path, other element types go through
// numpy's own arithmetic.
void fill_exclusion(py::handle mask_obj, npy_intp idx, npy_intp n, py::handle ex_obj,
                    py::handle name) {
    PyArrayObject* mask = tmn::as_pyarray(mask_obj);
    uint8_t* out = static_cast<uint8_t*>(PyArray_DATA(tmn::as_pyarray(ex_obj)));
    const int t = PyArray_TYPE(mask);
    if (t == NPY_UINT8 || t == NPY_BOOL) {
        const char* row =
            static_cast<const char*>(PyArray_DATA(mask)) + idx * PyArray_STRIDE(mask, 0);
        const npy_intp s1 = PyArray_STRIDE(mask, 1);
        if (s1 == 1) {
            tmn::one_minus(reinterpret_cast<const uint8_t*>(row), out, n);
        } else {
            for (npy_intp j = 0; j < n; ++j)
                out[j] = static_cast<uint8_t>(1u - *reinterpret_cast<const uint8_t*>(row + j * s1));
        }
        return;
    }
    py::object row = as_array(mask_obj[py::int_(idx)]);
    PyArrayObject* r = tmn::as_pyarray(row);
    if (PyArray_NDIM(r) != 1)
        tmn::raise(g_shape_error, prefix(name) + " expects universe row shape (" +
                                      std::to_string(n) + ",), got " + shape_text(row));
    if (PyArray_DIM(r, 0) < n)
        tmn::raise(g_shape_error, prefix(name) + " universe row length " +
                                      std::to_string(PyArray_DIM(r, 0)) + " is smaller than N=" +
                                      std::to_string(n));
    py::object head = row[py::slice(0, n, 1)];
    py::dict kw;
    kw["out"] = ex_obj;
    kw["casting"] = "unsafe";
    py::module_::import("numpy").attr("subtract")(1, head, **kw);
}

// Converts one validated input (already an ndarray: the very array whose
// shape was checked) to the float64, C-contiguous, infinity-free form that
// compute receives. The caller's array is never written. Operator families
// take their inputs as writable buffers although they only read them, so a
// read-only array (a view of a memory-mapped file, say) is handed over as a
// private copy rather than refused by compute.
py::object convert_input(py::handle obj, npy_intp n, py::handle name) {
    py::object arr;
    bool converted = false;
    PyArrayObject* pa = tmn::as_pyarray(obj);
    if (PyArray_TYPE(pa) == NPY_FLOAT64 && PyArray_ISNOTSWAPPED(pa) && PyArray_IS_C_CONTIGUOUS(pa) &&
        PyArray_ISALIGNED(pa) && PyArray_ISWRITEABLE(pa)) {
        arr = py::reinterpret_borrow<py::object>(obj);
    } else {
        PyObject* c = PyArray_FROMANY(obj.ptr(), NPY_FLOAT64, 0, 0,
                                      NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED |
                                          NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSURECOPY);
        if (!c) throw py::error_already_set();
        arr = py::reinterpret_steal<py::object>(c);
        converted = true;
        // Converting an ndarray keeps its shape; anything else would leave
        // compute a vector of another length than the one checked.
        PyArrayObject* ca = tmn::as_pyarray(arr);
        if (PyArray_NDIM(ca) != 1 || PyArray_DIM(ca, 0) != n)
            tmn::raise(g_shape_error, prefix(name) + " expects input shape (" + std::to_string(n) +
                                          ",), got " + shape_text(arr));
    }
    const double* p = static_cast<const double*>(PyArray_DATA(tmn::as_pyarray(arr)));
    if (!tmn::any_inf(p, n)) return arr;
    if (!converted) {
        py::object copy = tmn::npy_empty_f64(n);
        std::memcpy(PyArray_DATA(tmn::as_pyarray(copy)), p, sizeof(double) * static_cast<size_t>(n));
        arr = copy;
    }
    double* w = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(arr)));
    tmn::inf_to_nan(w, n);
    return arr;
}

int return_code(py::handle result) {
    PyObject* idx = PyNumber_Index(result.ptr());
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v > std::numeric_limits<int32_t>::max() ||
        v < std::numeric_limits<int32_t>::min()) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        throw py::error_already_set();
    }
    return static_cast<int>(v);
}

// An exact int compares directly; anything else goes through Python's !=.
bool count_differs(py::handle arity, npy_intp nargs) {
    if (PyLong_CheckExact(arity.ptr())) {
        int overflow = 0;
        long long a = PyLong_AsLongLongAndOverflow(arity.ptr(), &overflow);
        return overflow != 0 || a != nargs;
    }
    py::object given = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(nargs));
    int ne = PyObject_RichCompareBool(given.ptr(), arity.ptr(), Py_NE);
    if (ne < 0) throw py::error_already_set();
    return ne != 0;
}

// N_alloc as a machine integer; a value that is no integer, or one no
// buffer could have, gets an error naming the field.
npy_intp capacity(py::handle n_alloc, py::handle name) {
    PyObject* idx = PyNumber_Index(n_alloc.ptr());
    if (!idx) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        tmn::raise(PyExc_TypeError,
                   prefix(name) + " N_alloc must be an integer; got " + tmn::type_name(n_alloc));
    }
    py::object held = py::reinterpret_steal<py::object>(idx);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < 0 || v > std::numeric_limits<npy_intp>::max() / 8)
        tmn::raise(PyExc_ValueError,
                   prefix(name) + " N_alloc must lie in [0, " +
                       std::to_string(std::numeric_limits<npy_intp>::max() / 8) + "]; got " + text(held));
    return static_cast<npy_intp>(v);
}

// `compute` receives the instance's buffers and may do anything to them;
// the base reads and writes N entries of both afterwards, so it checks them
// again rather than trust a pointer taken before the call.
void require_intact(py::handle buf, int type_num, npy_intp n, const char* what, py::handle name) {
    if (tmn::is_vec_buffer(buf, type_num, n)) return;
    tmn::raise(PyExc_RuntimeError, prefix(name) + " compute left " + what +
                                       " no longer a writeable C-contiguous vector of N=" +
                                       std::to_string(n) + " entries; got shape " + shape_text(buf));
}

py::object rotation_step(py::handle self, PyObject* const* data, npy_intp nargs,
                         py::handle context) {
    // One step at a time per instance: its buffers and state are shared by
    // every caller of this instance.
    tmn::StepGuard step(self);

    // 1. Arity.
    py::object name = getattr_interned(self, names.name);
    py::object arity = getattr_interned(self, names.arity);
    if (count_differs(arity, nargs))
        tmn::raise(g_arity_error, prefix(name) + " expects " + text(arity) + " data args, got " +
                                      std::to_string(nargs));

    // Each input is viewed as an array once; the shape check, the
    // conversion and compute all see that one array (an object's __array__
    // may answer differently each time it is asked).
    std::vector<py::object> arrays(static_cast<size_t>(nargs));
    auto array_of = [&](npy_intp k) -> py::object& {
        py::object& a = arrays[static_cast<size_t>(k)];
        if (!a) a = as_array(data[k]);
        return a;
    };

    // 2. Lazy sizing from the first input.
    py::object n_alloc = getattr_interned(self, names.n_alloc);
    if (n_alloc.is_none()) {
        if (nargs == 0)
            tmn::raise(PyExc_ValueError,
                       prefix(name) + " cannot infer N_alloc without a data input");
        py::object& first = array_of(0);
        if (PyArray_NDIM(tmn::as_pyarray(first)) != 1)
            tmn::raise(g_shape_error,
                       prefix(name) + " expects input shape (N,), got " + shape_text(first));
        const npy_intp n0 = PyArray_DIM(tmn::as_pyarray(first), 0);
        n_alloc = py::int_(n0);
        setattr_interned(self, names.n_alloc, n_alloc);
        setattr_interned(self, names.output_buf, tmn::npy_empty_f64(n0));
    }

    // 3. Capacity as a machine integer.
    const npy_intp N = capacity(n_alloc, name);

    // 4. Output buffer.
    py::object out = getattr_interned(self, names.output_buf);
    if (!tmn::is_vec_buffer(out, NPY_FLOAT64, N)) {
        out = tmn::npy_empty_f64(N);
        setattr_interned(self, names.output_buf, out);
    }

    // 5. Every input shape is checked before any is converted.
    for (npy_intp k = 0; k < nargs; ++k) {
        py::object& a = array_of(k);
        PyArrayObject* pa = tmn::as_pyarray(a);
        if (PyArray_NDIM(pa) != 1 || PyArray_DIM(pa, 0) != N)
            tmn::raise(g_shape_error, prefix(name) + " expects input shape (" + std::to_string(N) +
                                          ",), got " + shape_text(a));
    }

    // 6. Conversion.
    py::list inputs(nargs);
    for (npy_intp k = 0; k < nargs; ++k)
        PyList_SET_ITEM(inputs.ptr(), k, convert_input(array_of(k), N, name).release().ptr());

    // 7-11. Context and the universe row.
    py::object veil = py::none();
    if (!context.is_none()) veil = getattr_interned(context, names.roster_veil);
    if (context.is_none() || veil.is_none())
        tmn::raise(PyExc_ValueError, prefix(name) + " requires context with roster_veil, got None");
    veil = as_array(veil);
    PyArrayObject* pv = tmn::as_pyarray(veil);
    if (PyArray_NDIM(pv) != 2)
        tmn::raise(g_shape_error,
                   prefix(name) + " expects roster_veil shape (T, N), got " + shape_text(veil));
    if (PyArray_DIM(pv, 1) < N)
        tmn::raise(g_shape_error, prefix(name) + " roster_veil columns " +
                                      std::to_string(PyArray_DIM(pv, 1)) + " are smaller than N=" +
                                      std::to_string(N));
    py::object index_obj = getattr_interned(context, names.current_day_index);
    long long idx;
    int overflow = 0;
    if (PyLong_CheckExact(index_obj.ptr())) {
        idx = PyLong_AsLongLongAndOverflow(index_obj.ptr(), &overflow);
    } else {
        PyObject* as_int = PyNumber_Index(index_obj.ptr());
        if (!as_int) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            tmn::raise(PyExc_TypeError, prefix(name) + ": current_day_index must be an integer; got " +
                                            tmn::type_name(index_obj));
        }
        idx = PyLong_AsLongLongAndOverflow(as_int, &overflow);
        Py_DECREF(as_int);
    }
    if (idx == -1 && PyErr_Occurred()) throw py::error_already_set();
    const npy_intp rows = PyArray_DIM(pv, 0);
    if (overflow != 0 || idx < 0 || idx >= rows)
        tmn::raise(PyExc_IndexError, prefix(name) + ": current_day_index " + text(index_obj) +
                                         " is out of bounds for roster_veil with " +
                                         std::to_string(rows) + " rows");

    // 12. Exclusion buffer: 1 outside the universe, 0 inside.
    py::object ex = getattr_interned(self, names.combined_nan_buf);
    if (!tmn::is_vec_buffer(ex, NPY_UINT8, N)) {
        ex = tmn::npy_zeros_u8(N);
        setattr_interned(self, names.combined_nan_buf, ex);
    }
    fill_exclusion(veil, static_cast<npy_intp>(idx), N, ex, name);

    // 13. One NaN mask per converted input.
    py::list nan_masks(nargs);
    for (npy_intp k = 0; k < nargs; ++k) {
        py::object mask = tmn::npy_empty_u8(N);
        uint8_t* mp = static_cast<uint8_t*>(PyArray_DATA(tmn::as_pyarray(mask)));
        const double* xp = static_cast<const double*>(
            PyArray_DATA(reinterpret_cast<PyArrayObject*>(PyList_GET_ITEM(inputs.ptr(), k))));
        tmn::nan_mask(xp, mp, N);
        PyList_SET_ITEM(nan_masks.ptr(), k, mask.release().ptr());
    }

    // 14. The operator's own hook, found by attribute lookup.
    py::object n_obj = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(N));
    PyObject* call_args[] = {self.ptr(), inputs.ptr(), nan_masks.ptr(), ex.ptr(), out.ptr(),
                             n_obj.ptr()};
    PyObject* res = PyObject_VectorcallMethod(names.compute, call_args,
                                              6 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!res) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(res);
    const int code = return_code(result);
    require_intact(out, NPY_FLOAT64, N, "output_buf", name);
    require_intact(ex, NPY_UINT8, N, "combined_nan_mask", name);

    double* o = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(out)));
    // 15. A failure code: all-NaN output and a warning, no exception.
    if (code != 0) {
        for (npy_intp i = 0; i < N; ++i) o[i] = kNaN;
        std::string msg = prefix(name) + " internal error, outputting NaN";
        if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) != 0) throw py::error_already_set();
    }

    // 16-17. Blank outside the universe (as compute left the mask) and
    // wherever the value is not finite; 18. the caller owns a fresh copy.
    const uint8_t* e = static_cast<const uint8_t*>(PyArray_DATA(tmn::as_pyarray(ex)));
    py::object copy = tmn::npy_empty_f64(N);
    double* c = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(copy)));
    tmn::blank_and_copy(o, c, e, N);
    return copy;
}

PyObject* rotation_call(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "RotationBase.__call__() needs an instance");
        return nullptr;
    }
    PyObject* context = Py_None;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            int eq = PyUnicode_Compare(key, names.context) == 0;
            if (!eq) {
                PyErr_Format(PyExc_TypeError,
                             "__call__() got an unexpected keyword argument '%U'", key);
                return nullptr;
            }
            context = args[nargs + i];
        }
    }
    try {
        py::object result = rotation_step(args[0], args + 1, nargs - 1, context);
        return result.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

PyMethodDef rotation_call_def = {
    "__call__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(rotation_call)),
    METH_FASTCALL | METH_KEYWORDS,
    "__call__(*args, context=None)\n--\n\nRun one step over the row's data inputs and return a "
    "new float64 array of N entries."};

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

const char* const kDoc =
    "Root class of every rotation operator.\n\n"
    "Rotation subclasses must set `_name` and `arity` as class attributes and\n"
    "implement `compute`. The constructor accepts `N_alloc=None` and further\n"
    "keywords, which are ignored.";

}  // namespace

PYBIND11_MODULE(_boilerplate, m) {
    tmn::import_numpy();
    m.doc() = "The rotation base class and its per-step call contract.";
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("warnings") = py::module_::import("warnings");
    py::module_ callouts = py::module_::import("tallowmere.functions._base_callouts");
    py::module_ faults = py::module_::import("tallowmere.functions._pivot_faults");
    g_abstract_method_required = py::object(callouts.attr("abstract_method_required")).release();
    g_arity_error = py::object(faults.attr("RotationArityError")).release();
    g_shape_error = py::object(faults.attr("RotationShapeError")).release();
    g_np_asarray = py::object(np.attr("asarray")).release();
    m.attr("abstract_method_required") = g_abstract_method_required;
    m.attr("RotationArityError") = g_arity_error;
    m.attr("RotationShapeError") = g_shape_error;
    m.attr("_NAN") = py::float_(kNaN);
    tmn::define_step_lock_type(m);

    names = Names{intern("_name"),        intern("arity"),       intern("_n_alloc"),
                  intern("_output_buf"),  intern("_combined_nan_buf"), intern("roster_veil"),
                  intern("current_day_index"), intern("compute"), intern("context")};

    py::dict ns = tmn::class_namespace(m, kDoc);
    ns["batch_reference"] = py::none();
    ns["window"] = py::int_(0);

    ns["__init__"] = tmn::method_object(
        "__init__",
        [np](py::object self, py::object n_alloc, py::kwargs) {
            py::setattr(self, tmn::kStepLockAttr, tmn::new_step_lock());
            py::setattr(self, "_n_alloc", n_alloc);
            py::setattr(self, "warnings", py::list());
            if (!n_alloc.is_none()) {
                py::setattr(self, "_output_buf", np.attr("empty")(n_alloc, np.attr("float64")));
                py::setattr(self, "_combined_nan_buf", np.attr("zeros")(n_alloc, np.attr("uint8")));
            } else {
                py::setattr(self, "_output_buf", py::none());
                py::setattr(self, "_combined_nan_buf", py::none());
            }
        },
        py::arg("N_alloc") = py::none());
    ns["__call__"] = tmn::fastcall_method(&rotation_call_def);
    ns["compute"] = tmn::method_object(
        "compute",
        [](py::object, py::object, py::object, py::object, py::object, py::object) -> py::object {
            g_abstract_method_required(py::str("RotationBase.compute"));
            return py::int_(0);
        },
        py::arg("args"), py::arg("nan_masks"), py::arg("combined_nan_mask"), py::arg("output_buf"),
        py::arg("N"));
    ns["stateful"] = tmn::builtins().attr("property")(
        py::cpp_function([](py::object) { return false; }, py::name("stateful")));
    ns["get_state"] = tmn::method_object("get_state", [](py::object) { return py::dict(); });
    ns["set_state"] =
        tmn::method_object("set_state", [](py::object, py::object) {}, py::arg("state"));
    ns["checkpoint"] =
        tmn::method_object("checkpoint", [](py::object, py::object) {}, py::arg("utility"));
    ns["recover"] =
        tmn::method_object("recover", [](py::object, py::object) { return true; }, py::arg("utility"));
    ns["resize"] =
        tmn::method_object("resize", [](py::object, py::object) {}, py::arg("new_N_alloc"));
    ns["min_periods"] = tmn::builtins().attr("property")(
        py::cpp_function([](py::object) { return 0; }, py::name("min_periods")));

    tmn::make_class(m, "RotationBase", py::make_tuple(), ns);

}
