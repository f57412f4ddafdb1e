// The frame the windowed (stateful) reductions share: module set-up, the
// row call's hand-off to ReductionBase, and their state described once per
// class (`StateLayout`), from which get_state, set_state, the payload codec,
// cold start and the checkpoint file all follow, so each keeps one field
// order everywhere it appears.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "kernels/reduction_kernels.hpp"
#include "py/module_entry.hpp"
#include "py/pyref.hpp"
#include "py/reduction_support.hpp"

namespace tmn {
namespace redpy {

namespace py = pybind11;

// ------------------------------------------------------------ module set-up

// What a stateful reduction module keeps from its imports.
struct ReductionModule {
    const char* logger;    // the module's logger, for recover()'s warning
    py::handle error;      // ReductionError
    PyObject* base_call = nullptr;  // ReductionBase.__call__, called at every warm row
    py::handle magic;      // checkpoint magic
    uint32_t version = 1;
};

// Publishes ReductionBase and ReductionError on the module; returns the base.
// Both are bound as `from module import name` binds them: a missing name is
// that statement's ImportError, and a base module that fails to load fails
// this load with its own error.
inline py::object bind_reduction_base(py::module_& m, ReductionModule& g) {
    py::object base = import_name("tallowmere.functions.reductions.base", "ReductionBase");
    py::object err = import_name("tallowmere.functions.reductions.base", "ReductionError");
    m.attr("ReductionBase") = base;
    m.attr("ReductionError") = err;
    g.error = err.release();
    g.base_call = base.attr("__call__").cast<py::object>().release().ptr();
    return base;
}

// Publishes the checksum and the checkpoint constants on the module.
inline void bind_checkpoint_values(py::module_& m, ReductionModule& g) {
    m.attr("_ringsum") = import_name("tallowmere.functions.reductions._ringsum", "_ringsum");
    const char* const values = "tallowmere.functions.reductions._savepoint_values";
    py::object magic = import_name(values, "REDUCTION_CHECKPOINT_MAGIC");
    py::object version = import_name(values, "REDUCTION_CHECKPOINT_VERSION");
    m.attr("MAGIC") = magic;
    m.attr("VERSION") = version;
    g.version = static_cast<uint32_t>(as_ll(m.attr("VERSION")));
    g.magic = magic.release();
}

inline void init_reduction_base(py::handle self, py::handle A, py::handle n_alloc,
                                const py::kwargs& kwargs) {
    py::object base = py::module_::import("tallowmere.functions.reductions.base").attr("ReductionBase");
    py::dict kw;
    kw["A"] = A;
    kw["N_alloc"] = n_alloc;
    for (auto item : kwargs) kw[item.first] = item.second;
    base.attr("__init__")(self, **kw);
}

inline py::object property_of(py::object getter, const char* doc = nullptr,
                              py::object setter = py::none()) {
    return builtins().attr("property")(getter, setter, py::none(),
                                       doc ? py::object(py::str(doc)) : py::object(py::none()));
}

inline py::object read_only_setter(const char* name) {
    const std::string msg = std::string(name) + " is read-only";
    return py::cpp_function([msg](py::object, py::object) { raise(PyExc_AttributeError, msg); });
}

// ------------------------------------------------------------------ row call

// A row before the windows are warm: all NaN.
inline tmn::ref nan_row_ref(tmn::ref out) {
    double* o = f64(out.get());
    const npy_intp n = dim(out.get(), 0);
    for (npy_intp j = 0; j < n; ++j) o[j] = red::kNaN;
    return out;
}

inline py::object nan_row(py::object out) {
    return py::reinterpret_steal<py::object>(nan_row_ref(tmn::ref::steal(out.release().ptr())).release());
}

// A warm row: ReductionBase weighs and combines it.
inline tmn::ref forward_to_base_ref(const ReductionModule& g, PyObject* self, PyObject* const* a, PyObject* out) {
    PyObject* call[] = {self, a[0], out, a[2]};
    PyObject* r = PyObject_Vectorcall(g.base_call, call, 4, nullptr);
    if (!r) throw py::error_already_set();
    return tmn::ref::steal(r);
}

inline py::object forward_to_base(const ReductionModule& g, py::handle self, PyObject* const* a,
                                  py::handle out) {
    return py::reinterpret_steal<py::object>(forward_to_base_ref(g, self.ptr(), a, out.ptr()).release());
}

// -------------------------------------------------------------------- state

struct StateField {
    const char* key;   // get_state/set_state key
    const char* attr;  // instance attribute
};

struct StateBlock {
    const char* key;   // get_state/set_state key and payload block name
    const char* attr;
    double fresh;  // every entry's value after a cold start
};

struct StateLayout {
    std::vector<StateField> shown;     // get_state's plain entries, in order, before the arrays
    std::vector<StateField> counters;  // saved int32 counters, in payload order
    std::vector<StateBlock> blocks;    // saved float64 arrays, in payload order
    std::vector<const char*> windows;  // window attributes an earlier version's files recorded
    std::vector<std::vector<npy_intp>> (*shapes)(py::handle self);  // the blocks' shapes here
};

inline py::dict state_dict(py::handle self, const StateLayout& L) {
    py::dict s;
    for (const StateField& f : L.shown) s[f.key] = self.attr(f.attr);
    for (const StateBlock& b : L.blocks) s[b.key] = copy_array(self.attr(b.attr));
    return s;
}

// Every value is checked against this instance's windows and capacities
// before any field changes: an array the row call would index out of bounds
// never gets in.
inline void restore_state(py::handle self, py::handle state, const StateLayout& L) {
    if (!PyObject_TypeCheck(state.ptr(), &PyDict_Type) &&
        !py::isinstance(state, py::module_::import("collections.abc").attr("Mapping")))
        raise(PyExc_TypeError, "State must be a mapping; got " + type_name(state));
    py::object sa = state_value(state, "A");
    py::object A = self.attr("A");
    // One number against one number: an array here would answer with an
    // array of comparisons, which has no truth value.
    if (PyArray_Check(sa.ptr()))
        raise(PyExc_ValueError, "State A must be a single integer; got " + type_name(sa));
    if (sa.not_equal(A))
        raise(PyExc_ValueError, "State A=" + tmn::str(sa) + " does not match current A=" + tmn::str(A));
    const std::vector<std::vector<npy_intp>> shapes = L.shapes(self);
    std::vector<py::object> counters, blocks;
    for (const StateField& f : L.counters) counters.push_back(checked_state_counter(state, f.key));
    for (size_t i = 0; i < L.blocks.size(); ++i)
        blocks.push_back(checked_state_array(state, L.blocks[i].key, shapes.at(i)));
    for (size_t i = 0; i < L.counters.size(); ++i) self.attr(L.counters[i].attr) = counters[i];
    for (size_t i = 0; i < L.blocks.size(); ++i) self.attr(L.blocks[i].attr) = blocks[i];
}

inline py::bytes serialize_state(py::handle self, const StateLayout& L) {
    std::string out;
    for (const StateField& f : L.counters) append_i32(out, pack_i32(self.attr(f.attr)));
    for (const StateBlock& b : L.blocks) append_array(out, self.attr(b.attr));
    return py::bytes(out);
}

inline void deserialize_state(py::handle self, py::handle data, const StateLayout& L) {
    // The payload as one contiguous run of bytes: a strided or reversed view
    // is refused by the buffer protocol instead of being read past its ends.
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    struct Held {
        Py_buffer* v;
        ~Held() { PyBuffer_Release(v); }
    } held{&view};
    PayloadReader r{static_cast<const char*>(view.buf), static_cast<long long>(view.len)};
    const std::vector<std::vector<npy_intp>> shapes = L.shapes(self);
    std::vector<long long> c(L.counters.size());
    r.counters(static_cast<int>(c.size()), c.data());
    // A file passes the checks a restored mapping passes (a checksum only
    // says the bytes are the ones written), and is decoded whole before any
    // field changes.
    for (size_t i = 0; i < c.size(); ++i) check_counter_value(L.counters[i].key, c[i]);
    std::vector<py::object> blocks;
    for (size_t i = 0; i < L.blocks.size(); ++i) blocks.push_back(r.block(L.blocks[i].key, shapes.at(i)));
    for (size_t i = 0; i < c.size(); ++i) self.attr(L.counters[i].attr) = py::int_(c[i]);
    for (size_t i = 0; i < L.blocks.size(); ++i) self.attr(L.blocks[i].attr) = blocks[i];
}

inline void reset_to_fresh(py::handle self, const StateLayout& L) {
    for (const StateField& f : L.counters) self.attr(f.attr) = py::int_(0);
    for (const StateBlock& b : L.blocks) self.attr(b.attr).attr("fill")(b.fresh);
}

inline std::vector<int64_t> window_values(py::handle self, const StateLayout& L) {
    std::vector<int64_t> w;
    for (const char* a : L.windows) w.push_back(attr_ll(self, a));
    return w;
}

inline void write_state_checkpoint(py::handle self, py::handle utility, const StateLayout& L,
                                   const ReductionModule& g) {
    if (utility.is_none()) return;
    const CheckpointPath path = checkpoint_path(utility);
    py::object payload = self.attr("_serialize_state")();
    const uint32_t A = pack_u32(self.attr("A"));
    const uint32_t N = pack_u32(self.attr("N_alloc"));
    write_checkpoint(path, py::reinterpret_borrow<py::bytes>(g.magic), g.version, A, N, payload);
}

inline bool recover_state(py::handle self, py::handle utility, const StateLayout& L,
                          const ReductionModule& g) {
    RecoverSpec spec{py::reinterpret_borrow<py::bytes>(g.magic), g.version, g.logger, {}};
    if (!utility.is_none()) spec.windows = window_values(self, L);
    return recover_checkpoint(self, utility, spec);
}

// resize(new_N_alloc): grows the (A, N_alloc) weight-row matrix `attr`, NaN
// in the new columns.
inline void grow_weight_rows(py::handle self, py::handle new_n, const char* attr) {
    if (PyBool_Check(new_n.ptr()) || !PyIndex_Check(new_n.ptr()) || PyArray_Check(new_n.ptr()))
        raise(PyExc_TypeError, "new_N_alloc must be an integer; got " + type_name(new_n));
    py::object cur = self.attr("N_alloc");
    if (py::bool_(new_n <= cur))
        raise(PyExc_ValueError, "resize() only supports growth. Current N_alloc=" + tmn::str(cur) +
                                    ", requested=" + tmn::str(new_n) + ".");
    const npy_intp a = static_cast<npy_intp>(attr_ll(self, "A"));
    const npy_intp nn = static_cast<npy_intp>(as_ll(new_n));
    // The wider matrix is built before the capacity changes, so a failed
    // allocation leaves both as they were.
    py::object fresh = new_f64({a, nn}, red::kNaN);
    py::object old = input_f64(self.attr(attr), 2, attr);
    const npy_intp rows = std::min(a, dim(old, 0)), cols = std::min(nn, dim(old, 1));
    for (npy_intp k = 0; k < rows; ++k)
        std::copy(f64(old) + k * dim(old, 1), f64(old) + k * dim(old, 1) + cols, f64(fresh) + k * nn);
    self.attr("N_alloc") = py::int_(nn);
    self.attr(attr) = fresh;
}

// Puts the state methods named in `order` into a class namespace, in that
// order: get_state, set_state, _serialize_state, _deserialize_state,
// _cold_start, reset_state (with `reset_doc`, if any), checkpoint, recover
// and resize (which grows `rows_attr`). `L` and `g` must outlive the class.
inline void add_state_methods(py::dict ns, const StateLayout& L, const ReductionModule& g,
                              const char* rows_attr, const char* reset_doc,
                              std::initializer_list<const char*> order) {
    const StateLayout* l = &L;
    const ReductionModule* m = &g;
    for (const char* name : order) {
        const std::string n(name);
        py::object f;
        if (n == "get_state")
            f = method_object(name, [l](py::object self) -> py::dict { return state_dict(self, *l); });
        else if (n == "set_state")
            f = method_object(
                name, [l](py::object self, py::object state) { restore_state(self, state, *l); },
                py::arg("state"));
        else if (n == "_serialize_state")
            f = method_object(name,
                              [l](py::object self) -> py::bytes { return serialize_state(self, *l); });
        else if (n == "_deserialize_state")
            f = method_object(
                name, [l](py::object self, py::object data) { deserialize_state(self, data, *l); },
                py::arg("data"));
        else if (n == "_cold_start")
            f = method_object(name, [l](py::object self) { reset_to_fresh(self, *l); });
        else if (n == "reset_state" && reset_doc) {
            // The documented text alone, without pybind11's signature line.
            py::options bare;
            bare.disable_function_signatures();
            f = method_object(name, [](py::object self) { self.attr("_cold_start")(); }, reset_doc);
        }
        else if (n == "reset_state")
            f = method_object(name, [](py::object self) { self.attr("_cold_start")(); });
        else if (n == "checkpoint")
            f = method_object(
                name,
                [l, m](py::object self, py::object utility) {
                    write_state_checkpoint(self, utility, *l, *m);
                },
                py::arg("utility"));
        else if (n == "recover")
            f = method_object(
                name,
                [l, m](py::object self, py::object utility) -> bool {
                    return recover_state(self, utility, *l, *m);
                },
                py::arg("utility"));
        else if (n == "resize")
            f = method_object(
                name,
                [rows_attr](py::object self, py::object new_n) {
                    grow_weight_rows(self, new_n, rows_attr);
                },
                py::arg("new_N_alloc"));
        else
            raise(PyExc_RuntimeError, "no state method " + n);
        ns[name] = f;
    }
}

}  // namespace redpy
}  // namespace tmn
