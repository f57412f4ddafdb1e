// Binding code shared by the virtualization rotation modules: the rolling
// input history of the correlation-driven rotations (fitting its width,
// appending a row, reading it as a window, the allocation limit), its
// operator state (get, set, validation, resize), the valid-column rule, the
// front half of their per-row refresh, and the builders of the virtual
// structures all three hand to the virtualization base.
//
// The history lives in Python attributes of the instance (`_corr_history`,
// `_history_count`, `_history_pos`), so every method re-reads and checks
// them before it indexes the matrix: an attribute set by hand or restored
// from a crafted state is an error, never an out-of-bounds write.
//
// The limits (`MAX_VIRTUAL_STRUCTURES`, `MAX_CORRELATION_CANDIDATE_SCANS`)
// are read from the class's module at each check, as module globals are.
// Requires the numpy C API: include it in the module's one translation unit.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernels/virtualization_kernels.hpp"
#include "py/kernel_args.hpp"
#include "py/module_entry.hpp"
#include "py/ordinary_error.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/step_lock.hpp"

namespace tmn::virt {

namespace py = pybind11;
namespace vk = tmn::virtualization;

constexpr long long kMaxCorrWindow = 10080;

// What differs between the two correlation-driven classes: the operator name
// that begins every message, the last state entry, and how the scan limit
// counts pairs. `module` and `cls` are set when the module initialises.
struct Family {
    const char* prefix;
    const char* last_key;
    bool ordered_scans;
    PyObject* module = nullptr;
    PyObject* cls = nullptr;
};

[[noreturn]] inline void fail(const Family& f, const std::string& tail) {
    tmn::raise(PyExc_ValueError, std::string(f.prefix) + " " + tail);
}

// int(v), clamped to the machine range; the conversion's own error otherwise.
inline long long int_of(py::handle v) {
    py::object i = tmn::steal(PyNumber_Long(v.ptr()));
    return tmn::clamp_ll(i);
}

inline py::object attr(py::handle o, const char* name) { return tmn::steal(PyObject_GetAttrString(o.ptr(), name)); }

inline void set_attr(py::handle o, const char* name, py::handle v) {
    if (PyObject_SetAttrString(o.ptr(), name, v.ptr()) != 0) throw py::error_already_set();
}

inline py::object call_method(py::handle o, const char* name, std::initializer_list<py::handle> args) {
    py::tuple t(args.size());
    size_t i = 0;
    for (py::handle a : args) t[i++] = py::reinterpret_borrow<py::object>(a);
    return tmn::steal(PyObject_Call(attr(o, name).ptr(), t.ptr(), nullptr));
}

// super(cls, self).<name>: the next class in the instance's order.
inline py::object super_attr(const Family& f, py::handle self, const char* name) {
    static PyObject* super_type = reinterpret_cast<PyObject*>(&PySuper_Type);
    py::object s = tmn::steal(PyObject_CallFunctionObjArgs(super_type, f.cls, self.ptr(), nullptr));
    return attr(s, name);
}

inline long long module_limit(const Family& f, const char* name) { return int_of(attr(f.module, name)); }

inline std::string i128_text(__int128 v) {
    if (v == 0) return "0";
    const bool neg = v < 0;
    std::string s;
    while (v != 0) {
        const int d = static_cast<int>(v % 10);
        s.push_back(static_cast<char>('0' + (d < 0 ? -d : d)));
        v /= 10;
    }
    if (neg) s.push_back('-');
    return std::string(s.rbegin(), s.rend());
}

// ------------------------------------------------------------ limits

// A history of corr_window rows by max(int(N), 1) columns must fit the limit.
inline void check_allocation(const Family& f, py::handle corr_window, py::handle N) {
    long long width = int_of(N);
    if (width < 1) width = 1;
    const __int128 cells = static_cast<__int128>(int_of(corr_window)) * width;
    if (cells > module_limit(f, "MAX_VIRTUAL_STRUCTURES"))
        fail(f, "rolling history allocation exceeds the virtualization limit");
}

// The pair correlations of one step for `valid_count` valid columns: ordered
// pairs for the baskets, unordered ones for the pairs.
inline void check_scans(const Family& f, py::handle valid_count) {
    const long long n = int_of(valid_count);
    __int128 scans = static_cast<__int128>(n) * (static_cast<__int128>(n) - 1);
    if (!f.ordered_scans) scans /= 2;
    const long long limit = module_limit(f, "MAX_CORRELATION_CANDIDATE_SCANS");
    if (scans > limit)
        fail(f, "candidate correlation scan count " + i128_text(scans) + " exceeds virtualization limit " +
                    std::to_string(limit));
}

// A constructor's corr_window: a host int (bool included) in [2, 10080].
inline long long check_corr_window(const Family& f, py::handle v) {
    if (!PyLong_Check(v.ptr()) || !tmn::compare(v, py::int_(1), Py_GT)) fail(f, "corr_window must be > 1");
    if (tmn::compare(v, py::int_(kMaxCorrWindow), Py_GT))
        fail(f, "corr_window must be <= " + std::to_string(kMaxCorrWindow));
    return int_of(v);
}

// ------------------------------------------------------------ the ring

inline int64_t instance_window(const Family& f, py::handle self) {
    const long long W = int_of(attr(self, "corr_window"));
    if (W < 2 || W > kMaxCorrWindow)
        fail(f, "corr_window " + std::to_string(W) + " is outside [2, " + std::to_string(kMaxCorrWindow) + "]");
    return W;
}

inline py::object nan_matrix(int64_t rows, int64_t cols) {
    npy_intp dims[2] = {rows, cols};
    py::object m = tmn::steal(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
    double* p = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(m)));
    std::fill(p, p + rows * cols, vk::kNaN);
    return m;
}

// The ring as the append writes it: C-contiguous writeable float64 with
// corr_window rows, and count and position within the window.
struct Ring {
    py::object hist;
    double* data;
    int64_t W, width, count, pos;
};

inline Ring ring_of(const Family& f, py::handle self) {
    Ring r;
    r.W = instance_window(f, self);
    r.count = int_of(attr(self, "_history_count"));
    r.pos = int_of(attr(self, "_history_pos"));
    if (r.count < 0 || r.count > r.W) fail(f, "history_count must be between 0 and corr_window");
    if (r.pos < 0 || r.pos >= r.W) fail(f, "history_pos must be within corr_window");
    r.hist = attr(self, "_corr_history");
    PyObject* h = r.hist.ptr();
    if (!PyArray_Check(h) || PyArray_NDIM(tmn::as_pyarray(h)) != 2) fail(f, "corr_history must be 2D");
    PyArrayObject* a = tmn::as_pyarray(h);
    if (PyArray_DIM(a, 0) != r.W) fail(f, "corr_history rows must equal corr_window");
    if (PyArray_TYPE(a) != NPY_FLOAT64 || !PyArray_ISCARRAY(a))
        fail(f, "corr_history must be a writeable C-contiguous float64 matrix");
    r.width = PyArray_DIM(a, 1);
    r.data = static_cast<double*>(PyArray_DATA(a));
    return r;
}

// Width fitting: exactly int(N) columns; kept columns keep their rows,
// added ones are NaN in every row. The allocation check runs first, also
// when the width will not change.
inline void ensure_width(const Family& f, py::handle self, py::handle N) {
    check_allocation(f, attr(self, "corr_window"), N);
    const long long n = int_of(N);
    const int64_t W = instance_window(f, self);
    py::object hist = attr(self, "_corr_history");
    if (!PyArray_Check(hist.ptr()) || PyArray_NDIM(tmn::as_pyarray(hist)) != 2) fail(f, "corr_history must be 2D");
    PyArrayObject* a = tmn::as_pyarray(hist);
    const int64_t rows = PyArray_DIM(a, 0), cols = PyArray_DIM(a, 1);
    if (cols == n) return;
    if (n < 0) tmn::raise(PyExc_ValueError, "negative dimensions are not allowed");
    py::object fresh = nan_matrix(W, n);
    const int64_t keep_cols = std::min<int64_t>(n, cols), keep_rows = std::min<int64_t>(W, rows);
    if (keep_cols > 0 && keep_rows > 0) {
        py::tuple region = py::make_tuple(py::slice(0, keep_rows, 1), py::slice(0, keep_cols, 1));
        if (PyObject_SetItem(fresh.ptr(), region.ptr(), tmn::steal(PyObject_GetItem(hist.ptr(), region.ptr())).ptr()) != 0)
            throw py::error_already_set();
    }
    set_attr(self, "_corr_history", fresh);
}

// A one-byte view of a mask when it is a numpy vector of bools or bytes with
// at least `need` entries; any other mask is read entry by entry.
struct MaskView {
    py::object obj;
    const char* p = nullptr;
    npy_intp stride = 0;

    MaskView(py::handle m, int64_t need) : obj(py::reinterpret_borrow<py::object>(m)) {
        if (!PyArray_Check(m.ptr())) return;
        PyArrayObject* a = tmn::as_pyarray(m);
        const int t = PyArray_TYPE(a);
        if (PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) >= need && PyArray_ITEMSIZE(a) == 1 &&
            (t == NPY_BOOL || t == NPY_UINT8 || t == NPY_INT8)) {
            p = static_cast<const char*>(PyArray_DATA(a));
            stride = PyArray_STRIDE(a, 0);
        }
    }
    bool at(int64_t c) const {
        if (p) return p[c * stride] != 0;
        return tmn::truthy(tmn::steal(PySequence_GetItem(obj.ptr(), static_cast<Py_ssize_t>(c))));
    }
};

// A mask as a boolean vector with at least n entries (numpy's truth of each entry).
inline py::object bool_mask(py::handle m, int64_t n, const char* what) {
    py::object b = tmn::steal(PyArray_FROM_OTF(m.ptr(), NPY_BOOL, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    PyArrayObject* a = tmn::as_pyarray(b);
    if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) < n)
        tmn::raise(PyExc_ValueError, std::string(what) + " must be a vector of at least " + std::to_string(n) +
                                         " entries; got shape " + tmn::repr(attr(b, "shape")));
    return b;
}

// Append: fit the width, then write this row (NaN where the combined mask
// or the space input's own mask is set) at the ring position and advance.
// A row that cannot be converted raises before the position moves.
inline void append(const Family& f, py::handle self, py::handle space, py::handle nan_masks, py::handle combined,
                   py::handle N) {
    ensure_width(f, self, N);
    const int64_t n = int_of(N);
    py::object row = tmn::steal(PyArray_FROM_OTF(space.ptr(), NPY_FLOAT64, NPY_ARRAY_IN_ARRAY));
    PyArrayObject* ra = tmn::as_pyarray(row);
    if (PyArray_NDIM(ra) != 1 || PyArray_DIM(ra, 0) < n)
        tmn::raise(PyExc_ValueError, "could not broadcast input array from shape " + tmn::repr(attr(row, "shape")) +
                                         " into shape (" + std::to_string(n) + ",)");
    py::object cm = bool_mask(combined, n, "combined_nan_mask");
    py::object first;
    const Py_ssize_t nm = PyObject_Length(nan_masks.ptr());
    if (nm < 0) throw py::error_already_set();
    if (nm > 0) first = bool_mask(tmn::steal(PySequence_GetItem(nan_masks.ptr(), 0)), n, "nan_masks[0]");
    Ring r = ring_of(f, self);
    if (r.width != n) fail(f, "corr_history must be as wide as N");
    const double* x = static_cast<const double*>(PyArray_DATA(ra));
    const npy_bool* c = static_cast<const npy_bool*>(PyArray_DATA(tmn::as_pyarray(cm)));
    const npy_bool* m0 = first ? static_cast<const npy_bool*>(PyArray_DATA(tmn::as_pyarray(first))) : nullptr;
    double* dst = r.data + r.pos * r.width;
    for (int64_t k = 0; k < n; ++k) dst[k] = (c[k] || (m0 && m0[k])) ? vk::kNaN : x[k];
    set_attr(self, "_history_pos", py::int_((r.pos + 1) % r.W));
    set_attr(self, "_history_count", py::int_(std::min<int64_t>(r.count + 1, r.W)));
}

// The stored rows oldest first: a view of the first rows while filling, a
// new matrix once full.
inline py::object window(const Family& f, py::handle self) {
    Ring r = ring_of(f, self);
    if (r.count < r.W) return tmn::steal(PyObject_GetItem(r.hist.ptr(), py::slice(0, r.count, 1).ptr()));
    py::object head = tmn::steal(PyObject_GetItem(r.hist.ptr(), py::slice(r.pos, r.W, 1).ptr()));
    py::object tail = tmn::steal(PyObject_GetItem(r.hist.ptr(), py::slice(0, r.pos, 1).ptr()));
    return tmn::steal(PyArray_Concatenate(py::make_tuple(head, tail).ptr(), 0));
}

// ------------------------------------------------------------ valid columns

// Columns below N (and below `_structure_N_limit` when the instance has
// one) that neither the combined mask nor any input's mask flags.
inline std::vector<int64_t> valid_columns(py::handle self, py::handle nan_masks, py::handle combined, py::handle N) {
    long long bound = int_of(N);
    py::object limit = tmn::attr_or_none(self, "_structure_N_limit");
    if (!limit.is_none()) bound = std::min(bound, int_of(limit));
    std::vector<int64_t> out;
    if (bound <= 0) return out;
    py::list masks = tmn::steal(PySequence_List(nan_masks.ptr()));
    MaskView all(combined, bound);
    std::vector<MaskView> each;
    for (py::handle m : masks) each.emplace_back(m, bound);
    for (int64_t c = 0; c < bound; ++c) {
        if (all.at(c)) continue;
        bool missing = false;
        for (const MaskView& m : each)
            if (m.at(c)) {
                missing = true;
                break;
            }
        if (!missing) out.push_back(c);
    }
    return out;
}

inline py::list int_list(const std::vector<int64_t>& v) {
    py::list l(v.size());
    for (size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(l.ptr(), i, PyLong_FromLongLong(v[i]));
    return l;
}

// What a valid-column method returned, as ascending distinct columns.
inline std::vector<int64_t> columns_of(py::handle cols) {
    std::vector<int64_t> v;
    for (py::handle c : tmn::steal(PyObject_GetIter(cols.ptr()))) {
        PyObject* i = PyNumber_Index(c.ptr());
        if (!i) throw py::error_already_set();
        v.push_back(tmn::clamp_ll(tmn::steal(i)));
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

[[noreturn]] inline void index_error(int64_t c, int64_t size, int axis) {
    tmn::raise(PyExc_IndexError, "index " + std::to_string(c) + " is out of bounds for axis " + std::to_string(axis) +
                                     " with size " + std::to_string(size));
}

// ------------------------------------------------------------ state

inline py::object validate_state_history(const Family& f, py::handle self, py::handle raw, long long count,
                                         long long pos) {
    const int64_t W = instance_window(f, self);
    if (count < 0 || count > W) fail(f, "history_count must be between 0 and corr_window");
    if (pos < 0 || pos >= W) fail(f, "history_pos must be within corr_window");
    if (raw.is_none()) fail(f, "corr_history is required");
    py::object shape = tmn::attr_or_none(raw, "shape");
    if (shape.is_none()) fail(f, "corr_history must expose shape");
    const Py_ssize_t dims = PyObject_Length(shape.ptr());
    if (dims < 0 && !tmn::clear_ordinary_error()) throw py::error_already_set();
    if (dims != 2) fail(f, "corr_history must be 2D");
    const long long rows = int_of(tmn::steal(PySequence_GetItem(shape.ptr(), 0)));
    py::object cols = tmn::steal(PyNumber_Long(tmn::steal(PySequence_GetItem(shape.ptr(), 1)).ptr()));
    if (rows != W) fail(f, "corr_history rows must equal corr_window");
    check_allocation(f, py::int_(W), cols);
    py::object matrix;
    try {
        py::dict kw;
        kw["dtype"] = py::module_::import("numpy").attr("float64");
        kw["order"] = "C";
        kw["copy"] = true;
        matrix = py::module_::import("numpy").attr("array")(raw, **kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        tmn::raise_from(PyExc_ValueError, std::string(f.prefix) + " corr_history must be numeric", e);
    }
    // A shape attribute that does not describe the data is caught here.
    PyArrayObject* a = tmn::as_pyarray(matrix);
    if (PyArray_NDIM(a) != 2) fail(f, "corr_history must be 2D");
    if (PyArray_DIM(a, 0) != W) fail(f, "corr_history rows must equal corr_window");
    if (PyArray_DIM(a, 1) != int_of(cols)) fail(f, "corr_history must expose shape");
    const double* p = static_cast<const double*>(PyArray_DATA(a));
    const int64_t size = PyArray_DIM(a, 0) * PyArray_DIM(a, 1);
    for (int64_t i = 0; i < size; ++i)
        if (std::isinf(p[i])) fail(f, "corr_history must not contain infinity");
    return matrix;
}

inline py::object get_state(const Family& f, py::handle self) {
    tmn::StepGuard guard(self);
    py::object state = tmn::steal(PyObject_CallNoArgs(super_attr(f, self, "get_state").ptr()));
    py::object copy = tmn::steal(PyArray_FROM_OTF(attr(self, "_corr_history").ptr(), NPY_FLOAT64,
                                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ENSURECOPY));
    const std::pair<const char*, py::object> entries[] = {
        {"corr_history", copy},
        {"history_count", attr(self, "_history_count")},
        {"history_pos", attr(self, "_history_pos")},
        {"corr_window", attr(self, "corr_window")},
        {f.last_key, attr(self, f.last_key)},
    };
    for (const auto& e : entries)
        if (PyObject_SetItem(state.ptr(), py::str(e.first).ptr(), e.second.ptr()) != 0) throw py::error_already_set();
    return state;
}

// The whole state is checked before the base restores its part; the ring
// changes only once both succeeded. The restored ring is a copy, so later
// appends never show through in the mapping it came from.
inline void set_state(const Family& f, py::handle self, py::handle state) {
    tmn::StepGuard guard(self);
    py::str k_hist("corr_history"), k_count("history_count"), k_pos("history_pos");
    if (!tmn::contains(state, k_hist)) fail(f, "corr_history is required");
    py::object raw = tmn::steal(PyObject_GetItem(state.ptr(), k_hist.ptr()));
    auto saved = [&](const py::str& key, const char* current) {
        py::object v = tmn::contains(state, key) ? tmn::steal(PyObject_GetItem(state.ptr(), key.ptr()))
                                                 : attr(self, current);
        return tmn::steal(PyNumber_Long(v.ptr()));
    };
    py::object count = saved(k_count, "_history_count");
    py::object pos = saved(k_pos, "_history_pos");
    py::object history = validate_state_history(f, self, raw, tmn::clamp_ll(count), tmn::clamp_ll(pos));
    tmn::steal(PyObject_CallOneArg(super_attr(f, self, "set_state").ptr(), state.ptr()));
    set_attr(self, "_corr_history", history);
    set_attr(self, "_history_count", count);
    set_attr(self, "_history_pos", pos);
}

inline bool resize(const Family& f, py::handle self, py::handle new_n_alloc) {
    tmn::StepGuard guard(self);
    py::object n = tmn::steal(PyNumber_Long(new_n_alloc.ptr()));
    check_allocation(f, attr(self, "corr_window"), n);
    tmn::steal(PyObject_CallOneArg(super_attr(f, self, "resize").ptr(), new_n_alloc.ptr()));
    ensure_width(f, self, n);
    return true;
}

// ------------------------------------------------------------ construction

// The base's constructor with the keywords the class hands on, in order,
// then the further keywords; afterwards an empty ring of n_cols columns.
inline void init_base(const Family& f, py::handle self, py::object max_structures, py::object expression,
                      py::object n_alloc, py::object unmap_policy, py::object child_factories,
                      py::object child_rotations, const py::kwargs& further, long long corr_window) {
    long long n_cols = n_alloc.is_none() ? 0 : int_of(n_alloc);
    check_allocation(f, py::int_(corr_window), py::int_(n_cols));
    py::dict kw;
    kw["max_structures"] = max_structures;
    kw["transformation_expression"] = expression;
    kw["N_alloc"] = n_alloc;
    kw["unmap_policy"] = unmap_policy;
    kw["child_factories"] = child_factories;
    kw["child_rotations"] = child_rotations;
    for (auto item : further) kw[item.first] = item.second;
    tmn::steal(PyObject_Call(super_attr(f, self, "__init__").ptr(), py::tuple().ptr(), kw.ptr()));
    if (n_cols < 0) tmn::raise(PyExc_ValueError, "negative dimensions are not allowed");
    set_attr(self, "_corr_history", nan_matrix(corr_window, n_cols));
    set_attr(self, "_history_count", py::int_(0));
    set_attr(self, "_history_pos", py::int_(0));
}

// ------------------------------------------------------------ the refresh

// What the two correlation-driven refreshes share, up to the scan: the
// structure values, the full window and the valid columns, checked against
// both. `full` is false while the history is filling.
struct Front {
    py::object values_obj;
    py::object window;
    const double* w = nullptr;
    int64_t rows = 0, width = 0;
    std::vector<int64_t> valid;
    py::object values;
    const double* x = nullptr;
};

// The first structure input as a float64 vector, every valid column inside
// it. Columns are slot indexes: a negative one (from an override of the
// valid-column rule) is refused, never read before the vector's start.
inline void bind_values(Front& fr, const std::vector<int64_t>& cols) {
    fr.values = tmn::steal(PyArray_FROM_OTF(fr.values_obj.ptr(), NPY_FLOAT64, NPY_ARRAY_IN_ARRAY));
    PyArrayObject* a = tmn::as_pyarray(fr.values);
    if (PyArray_NDIM(a) != 1)
        tmn::raise(PyExc_ValueError, "structure values must be a vector; got shape " + tmn::repr(attr(fr.values, "shape")));
    for (int64_t c : cols)
        if (c < 0 || c >= PyArray_DIM(a, 0)) index_error(c, PyArray_DIM(a, 0), 0);
    fr.x = static_cast<const double*>(PyArray_DATA(a));
}

inline bool refresh_front(const Family& f, py::handle self, py::handle space, py::handle inputs,
                          py::handle nan_masks, py::handle combined, py::handle N, Front& fr) {
    fr.values_obj = tmn::steal(PySequence_GetItem(inputs.ptr(), 0));
    const int64_t W = instance_window(f, self);
    bool have = false;
    auto take_valid = [&]() {
        fr.valid = columns_of(call_method(self, "_current_valid_columns", {nan_masks, combined, N}));
        check_scans(f, py::int_(static_cast<long long>(fr.valid.size())));
        have = true;
    };
    // Before the append, so that a step the scan limit refuses stores nothing.
    // W >= 2: the comparison cannot overflow for a hand-edited count.
    if (int_of(attr(self, "_history_count")) >= W - 1) take_valid();
    call_method(self, "_append_history", {space, nan_masks, combined, N});
    if (int_of(attr(self, "_history_count")) < W) {
        set_attr(self, "_call_child_on_empty", py::bool_(false));
        return false;
    }
    set_attr(self, "_call_child_on_empty", py::bool_(true));
    fr.window = tmn::steal(PyArray_FROM_OTF(call_method(self, "_history_window", {}).ptr(), NPY_FLOAT64,
                                            NPY_ARRAY_IN_ARRAY));
    PyArrayObject* a = tmn::as_pyarray(fr.window);
    if (PyArray_NDIM(a) != 2) fail(f, "corr_history must be 2D");
    fr.rows = PyArray_DIM(a, 0);
    fr.width = PyArray_DIM(a, 1);
    fr.w = static_cast<const double*>(PyArray_DATA(a));
    if (!have) take_valid();
    for (int64_t c : fr.valid)
        if (c < 0 || c >= fr.width) index_error(c, fr.width, 1);
    bind_values(fr, fr.valid);
    return true;
}

// One call of a correlation-driven refresh hook: its arguments, the
// instance's step lock for the whole call, and the shared front half
// (`full` is false while the history fills; the hook then returns []).
struct Refresh {
    PyObject* a[6];
    py::handle self;
    std::optional<tmn::StepGuard> guard;
    Front fr;
    bool full = false;

    Refresh(const Family& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
};

// ------------------------------------------------------------ structures

// VirtualStructure(key=..., legs=..., value=..., metadata=...), the class
// looked up on the operator's module at each refresh.
struct Builder {
    py::object cls;
    py::tuple kwnames;

    explicit Builder(PyObject* module)
        : cls(attr(module, "VirtualStructure")), kwnames(py::make_tuple("key", "legs", "value", "metadata")) {}

    py::object operator()(py::handle key, py::handle legs, double value, py::handle metadata) const {
        py::object v = py::float_(value);
        PyObject* args[4] = {key.ptr(), legs.ptr(), v.ptr(), metadata.ptr()};
        return tmn::steal(PyObject_Vectorcall(cls.ptr(), args, 0, kwnames.ptr()));
    }
};

inline py::tuple leg(int64_t col, double weight) { return py::make_tuple(py::int_(col), py::float_(weight)); }

inline py::tuple pair_key(int64_t a, int64_t b) { return py::make_tuple(py::int_(a), py::int_(b)); }

// How many keys hold a slot now, and whether `key` does.
struct Slots {
    py::object held;
    long long count;
    explicit Slots(py::handle self) : held(attr(self, "slot_by_key")) {
        const Py_ssize_t n = PyObject_Length(held.ptr());
        if (n < 0) throw py::error_already_set();
        count = n;
    }
    bool has(py::handle key) const { return tmn::contains(held, key); }
};

// ------------------------------------------------------------ class and module set-up

constexpr const char* kRefreshParams[] = {"self", "space_input", "structure_inputs", "nan_masks",
                                          "combined_nan_mask", "N"};

// The instance and the five arguments of a raw fastcall refresh hook.
inline void refresh_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* (&a)[6]) {
    if (nargs == 6 && !kwnames) {
        for (int i = 0; i < 6; ++i) a[i] = args[i];
        return;
    }
    tmn::kargs::bind("_refresh_active_structures", kRefreshParams, args, nargs, kwnames, a);
}

// _pearson_pair(window, i, j): columns i and j (negative ones count from the end).
inline py::object pearson_pair_method(py::object window, py::object i, py::object j) {
    py::object w = tmn::steal(PyArray_FROM_OTF(window.ptr(), NPY_FLOAT64, NPY_ARRAY_IN_ARRAY));
    PyArrayObject* a = tmn::as_pyarray(w);
    if (PyArray_NDIM(a) != 2) tmn::raise(PyExc_ValueError, "window must be a 2D matrix");
    const int64_t rows = PyArray_DIM(a, 0), width = PyArray_DIM(a, 1);
    auto column = [width](py::handle c) {
        const int64_t given = int_of(tmn::steal(PyNumber_Index(c.ptr())));
        const int64_t k = given < 0 ? given + width : given;
        if (k < 0 || k >= width) index_error(given, width, 1);
        return k;
    };
    const int64_t ci = column(i), cj = column(j);
    vk::Scratch s;
    return py::float_(vk::pearson_pair(static_cast<const double*>(PyArray_DATA(a)), rows, width, ci, cj, s));
}

// The module's names taken from the base, its own limits and its two
// validators; `f.module` is set here.
inline py::object module_setup(py::module_& m, Family& f) {
    const char* const base = "tallowmere.functions.rotations.virtualization.base";
    py::object max_structures = tmn::import_name(base, "MAX_VIRTUAL_STRUCTURES");
    py::object structure = tmn::import_name(base, "VirtualStructure");
    py::object virtualization_base = tmn::import_name(base, "VirtualizationBase");
    m.attr("np") = py::module_::import("numpy");
    m.attr("MAX_VIRTUAL_STRUCTURES") = max_structures;
    m.attr("VirtualStructure") = structure;
    m.attr("VirtualizationBase") = virtualization_base;
    m.attr("MAX_CORR_WINDOW") = py::int_(kMaxCorrWindow);
    m.attr("MAX_CORRELATION_CANDIDATE_SCANS") = max_structures;
    f.module = m.ptr();
    Family* fp = &f;
    m.def("_validate_history_allocation_size",
          [fp](py::object corr_window, py::object N) { check_allocation(*fp, corr_window, N); },
          py::arg("corr_window"), py::arg("N"));
    m.def("_validate_candidate_scan_size", [fp](py::object valid_count) { check_scans(*fp, valid_count); },
          py::arg("valid_count"));
    return virtualization_base;
}

// The ring's methods, in declaration order after the constructor:
// _validate_history_allocation to _current_valid_columns.
inline void history_methods(py::dict& ns, Family& f) {
    Family* fp = &f;
    ns["_validate_history_allocation"] = tmn::method_object(
        "_validate_history_allocation",
        [fp](py::object self, py::object N) { check_allocation(*fp, attr(self, "corr_window"), N); }, py::arg("N"));
    ns["_ensure_history_width"] = tmn::method_object(
        "_ensure_history_width",
        [fp](py::object self, py::object N) {
            tmn::StepGuard guard(self);
            ensure_width(*fp, self, N);
        },
        py::arg("N"));
    ns["_append_history"] = tmn::method_object(
        "_append_history",
        [fp](py::object self, py::object space, py::object masks, py::object combined, py::object N) {
            tmn::StepGuard guard(self);
            append(*fp, self, space, masks, combined, N);
        },
        py::arg("space_input"), py::arg("nan_masks"), py::arg("combined_nan_mask"), py::arg("N"));
    ns["_history_window"] = tmn::method_object("_history_window", [fp](py::object self) { return window(*fp, self); });
    ns["_pearson_pair"] = tmn::builtins().attr("staticmethod")(py::cpp_function(
        &pearson_pair_method, py::name("_pearson_pair"), py::arg("window"), py::arg("i"), py::arg("j")));
    ns["_current_valid_columns"] = tmn::method_object(
        "_current_valid_columns",
        [](py::object self, py::object masks, py::object combined, py::object N) {
            return int_list(valid_columns(self, masks, combined, N));
        },
        py::arg("nan_masks"), py::arg("combined_nan_mask"), py::arg("N"));
}

// The state's methods, in declaration order after the refresh hook:
// get_state to resize.
inline void state_methods(py::dict& ns, Family& f) {
    Family* fp = &f;
    ns["get_state"] = tmn::method_object("get_state", [fp](py::object self) { return get_state(*fp, self); });
    ns["set_state"] = tmn::method_object(
        "set_state", [fp](py::object self, py::object state) { set_state(*fp, self, state); }, py::arg("state"));
    ns["_validate_state_history"] = tmn::method_object(
        "_validate_state_history",
        [fp](py::object self, py::object raw, py::object count, py::object pos) {
            return validate_state_history(*fp, self, raw, int_of(count), int_of(pos));
        },
        py::arg("raw_history"), py::arg("history_count"), py::arg("history_pos"));
    ns["min_periods"] = tmn::builtins().attr("property")(
        py::cpp_function([](py::object self) { return attr(self, "corr_window"); }, py::name("min_periods")));
    ns["resize"] = tmn::method_object(
        "resize", [fp](py::object self, py::object n) { return resize(*fp, self, n); }, py::arg("new_N_alloc"));
}

inline Refresh::Refresh(const Family& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    refresh_args(args, nargs, kwnames, a);
    self = a[0];
    guard.emplace(self);
    full = refresh_front(f, self, a[1], a[2], a[3], a[4], a[5], fr);
}

}  // namespace tmn::virt
