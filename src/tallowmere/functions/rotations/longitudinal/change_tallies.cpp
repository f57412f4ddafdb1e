// Change-statistic rotations: each instrument's series becomes its
// percentage change against the value `window` rows earlier, the last
// `window` changes are kept in a second ring with the count of valid ones,
// and the operators report the mean, sample deviation, minimum, maximum or
// median of those changes.
//
// The per-row hooks of the base (`_compute_pct_change`, `_insert_pct`,
// `_compute_stat`) are methods a subclass may replace. When none is
// replaced, `compute` runs the whole row in one pass over the slots without
// the interpreter lock and without the per-row copies the hooks hand each
// other; the results are the same. Such classes also take the evaluator's
// kernel lane.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kernels/change_tally_kernels.hpp"
#include "py/instance_hooks.hpp"
#include "py/longitudinal_bind.hpp"
#include "py/module_entry.hpp"
#include "py/npy.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/rotation_lane.hpp"
#include "py/state_staging.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace ka = tmn::kargs;
using tmn::lbind::as_i32;
using tmn::lbind::as_index;
using tmn::kargs::intern;
using tmn::lbind::key_tuple;
using tmn::kargs::need_len;
using tmn::kargs::need_shape;
using tmn::lbind::np_zeros;
using tmn::family::read_only;
using tmn::lbind::set_int;
using tmn::kargs::typed;
using tmn::kargs::Who;

namespace {

constexpr const char* kRefModule =
    "tallowmere.functions.rotations.batch_references.longitudinal.change_tallies";

// Interned attribute names, so the per-row reads and writes of instance attributes build no
// strings. The module entry fills this struct by position from one list of names. Since every
// member has the same type, the compiler can't notice a swapped pair: add or move a pointer here
// and in that list together.
struct Names {
    PyObject *window, *n_alloc, *output_buf, *raw_ring, *pct_ring, *raw_head, *raw_count, *pct_head,
        *pct_count, *nobs_in_pct, *running_sum, *running_sum_sq, *sorted_data, *sorted_lens, *stat_code,
        *compute_pct_change, *insert_pct, *compute_stat;
};
Names names;

// Bare handles, not owning objects. The module entry stores a reference in each and nothing gives
// it back, so no static destructor touches Python objects after the interpreter has shut down. The
// class handles are read when a method runs, which lets the methods below name classes that are
// created after them.
py::handle g_np;
py::handle g_abstract;
py::handle g_base, g_sorted_base;
py::handle g_mean_cls, g_std_cls;
// The hooks as defined here: `compute` takes the one-pass road only when a
// class still has them.
PyObject* g_own_pct_change = nullptr;
PyObject* g_own_insert = nullptr;
PyObject* g_stat_mean = nullptr;
PyObject* g_stat_std = nullptr;
PyObject* g_stat_sorted = nullptr;

std::string text(int64_t v) { return std::to_string(v); }

// ---------------------------------------------------------------- instance state

// The base's rings and counters, checked against the window and capacity
// before any kernel touches them.
struct Base {
    // The pointers below point into these three arrays. Holding the references for the whole call
    // keeps the memory alive while a kernel runs without the interpreter lock, even if other code
    // rebinds the instance's attributes meanwhile.
    tmn::ref raw_obj, pct_obj, nobs_obj;
    double* raw;
    double* pct;
    int64_t* nobs;
    // Both heads count every row ever pushed and are not wrapped; the ring row is head % W. The
    // counts are fill levels that stop at W. With W = 3 and raw_head = 7 the next input goes to
    // row 7 % 3 = 1, which at that moment holds the oldest input, the one from three rows earlier.
    int64_t W, N, raw_head, raw_count, pct_head, pct_count;
};

Base read_base(PyObject* self, const Who& who) {
    Base b;
    const tmn::ref window = ka::get_ref(self, names.window), n = ka::get_ref(self, names.n_alloc);
    b.W = as_index(window.get(), who, "window");
    // Every ring position is later taken modulo W, so a window of zero has to be refused before
    // any of that arithmetic runs.
    if (b.W < 1 || b.W > tmn::family::kMaxWindow)
        tmn::raise(PyExc_ValueError, who.text() + ": window " + text(b.W) + " out of valid range [1, 10080]");
    if (n.get() == Py_None) tmn::raise(PyExc_ValueError, who.text() + ": _n_alloc is not set");
    b.N = as_index(n.get(), who, "_n_alloc");
    struct Counter {
        PyObject* name;
        const char* label;
        int64_t* to;
    } counters[] = {{names.raw_head, "_raw_head", &b.raw_head}, {names.raw_count, "_raw_count", &b.raw_count},
                    {names.pct_head, "_pct_head", &b.pct_head}, {names.pct_count, "_pct_count", &b.pct_count}};
    for (const Counter& c : counters) {
        const tmn::ref v = ka::get_ref(self, c.name);
        *c.to = as_index(v.get(), who, c.label);
    }
    // In C++ the remainder of a negative number is negative or zero: -1 % 3 is -1, and a head like
    // that would place the row ahead of the start of the ring's memory.
    if (b.raw_head < 0 || b.pct_head < 0)
        tmn::raise(PyExc_ValueError, who.text() + ": ring heads must be non-negative; got " + text(b.raw_head) +
                                         " and " + text(b.pct_head));
    // Each step advances both heads by one.
    constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
    if (b.raw_head == kTop || b.pct_head == kTop)
        tmn::raise(PyExc_ValueError, who.text() + ": ring heads must be below " + text(kTop) + "; got " +
                                         text(b.raw_head) + " and " + text(b.pct_head));
    // A count equal to W is what marks a ring as full, here and in the kernels' `full` flag. A
    // larger count would fail that equality test and make a full ring look like one still filling.
    if (b.raw_count < 0 || b.raw_count > b.W || b.pct_count < 0 || b.pct_count > b.W)
        tmn::raise(PyExc_ValueError, who.text() + ": fill levels " + text(b.raw_count) + " and " +
                                         text(b.pct_count) + " out of range [0, " + text(b.W) + "]");
    b.raw_obj = ka::get_ref(self, names.raw_ring);
    b.pct_obj = ka::get_ref(self, names.pct_ring);
    b.nobs_obj = ka::get_ref(self, names.nobs_in_pct);
    PyArrayObject* raw = typed(b.raw_obj.get(), NPY_FLOAT64, 2, true, who, "raw_ring");
    PyArrayObject* pct = typed(b.pct_obj.get(), NPY_FLOAT64, 2, true, who, "pct_ring");
    PyArrayObject* nobs = typed(b.nobs_obj.get(), NPY_INT64, 1, true, who, "nobs_in_pct");
    // Both rings are stored row by row in time, W rows of N instruments, so the row at position p
    // starts at p * N. The shapes are tested against the W and N read just above, which is what
    // makes the pointer arithmetic in the callers stay inside the arrays.
    need_shape(raw, b.W, b.N, who, "raw_ring");
    need_shape(pct, b.W, b.N, who, "pct_ring");
    need_len(nobs, b.N, who, "nobs_in_pct");
    b.raw = ka::data<double>(raw);
    b.pct = ka::data<double>(pct);
    b.nobs = ka::data<int64_t>(nobs);
    return b;
}

// Checks type, dimension and length and hands back the same array without taking a reference of
// its own. The caller has to keep `o` alive for as long as it uses the data pointer.
PyArrayObject* vec(PyObject* o, int type, int64_t n, bool writeable, const Who& who, const char* what) {
    PyArrayObject* a = typed(o, type, 1, writeable, who, what);
    need_len(a, n, who, what);
    return a;
}

// Sorted rows of one instance: (N, W) and their counts, each in [0, W].
struct Sorted {
    tmn::ref data_obj, lens_obj;
    double* data;
    int64_t* lens;
};

// Runs over all N counts on every call of read_sorted, because the counts sit in an array that
// Python code can write between steps. The kernels use them as positions within a row of W values,
// so one bad count would reach into a neighbouring row or past the array.
void check_lens(const int64_t* lens, int64_t N, int64_t W, const Who& who) {
    for (int64_t i = 0; i < N; ++i)
        if (lens[i] < 0 || lens[i] > W)
            tmn::raise(PyExc_ValueError, who.text() + ": sorted_lens[" + text(i) + "] = " + text(lens[i]) +
                                             " out of range [0, " + text(W) + "]");
}

// The layout is the transpose of the rings: one row of W values per instrument, so instrument i
// starts at i * W. Only the first lens[i] entries of that row count as data. Both references
// travel in the result, and the pointers are good for as long as it lives.
Sorted read_sorted(PyObject* self, const Base& b, const Who& who) {
    Sorted s;
    s.data_obj = ka::get_ref(self, names.sorted_data);
    s.lens_obj = ka::get_ref(self, names.sorted_lens);
    PyArrayObject* d = typed(s.data_obj.get(), NPY_FLOAT64, 2, true, who, "sorted_data");
    need_shape(d, b.N, b.W, who, "sorted_data");
    PyArrayObject* l = vec(s.lens_obj.get(), NPY_INT64, b.N, true, who, "sorted_lens");
    s.data = ka::data<double>(d);
    s.lens = ka::data<int64_t>(l);
    check_lens(s.lens, b.N, b.W, who);
    return s;
}

// The returned pointer is valid only while `keep` holds its reference, so the caller declares
// `keep` outside the block that runs the kernel.
double* sum_vec(PyObject* self, PyObject* name, const Base& b, const Who& who, const char* what, tmn::ref& keep) {
    keep = ka::get_ref(self, name);
    return ka::data<double>(vec(keep.get(), NPY_FLOAT64, b.N, true, who, what));
}

// Results of a full window go to the instance's own buffer, whichever array the caller of
// `compute` passed. one_pass and the two statistic hooks share this, so the two roads through
// `compute` write to the same place.
double* own_output(PyObject* self, const Base& b, const Who& who, tmn::ref& keep) {
    keep = ka::get_ref(self, names.output_buf);
    return ka::data<double>(vec(keep.get(), NPY_FLOAT64, b.N, true, who, "_output_buf"));
}

// The instance's statistic code, as the sorted kernels take it.
int32_t stat_code(PyObject* self, const Who& who) {
    // The code is set on the classes (0 minimum, 1 maximum, 2 median) and not on instances by
    // their constructors, so it is fetched with the general attribute lookup, which reaches the
    // class and its bases.
    const tmn::ref code = tmn::ref::steal(PyObject_GetAttrString(self, "_stat_code"));
    if (!code) throw py::error_already_set();
    return as_i32(code.get(), who, "_stat_code");
}

// ---------------------------------------------------------------- the base's hooks

// _compute_pct_change(x): the row's changes against the raw ring's oldest
// row, or None while that ring is filling; x takes the oldest row's place.
py::object compute_pct_change(py::object self, py::object x_obj) {
    tmn::StepGuard guard(self);  // a hook moves the rings as a step does; re-entered from compute
    const Who who{self.ptr(), nullptr};
    Base b = read_base(self.ptr(), who);
    const double* x = ka::data<const double>(vec(x_obj.ptr(), NPY_FLOAT64, b.N, false, who, "x"));
    // When the ring is full, this is the oldest row, written exactly W inputs ago, so a single
    // slot serves as the base of the change and as the place for the new input. While the ring
    // fills, it is the next empty row.
    const int64_t pos = b.raw_head % b.W;
    const bool has_base = b.raw_count == b.W;
    // The result array is created while the lock is still held, since making a Python object
    // without it is not allowed. None tells the caller that there is no change row yet, and then
    // `_insert_pct` must not be called for this input.
    py::object pct = has_base ? tmn::npy_empty_f64(b.N) : py::none();
    double* out = has_base ? ka::data<double>(tmn::as_pyarray(pct)) : nullptr;
    double* row = b.raw + pos * b.N;
    {
        tmn::unlocked nogil;
        for (int64_t i = 0; i < b.N; ++i) {
            // The change has to be taken before the next line overwrites row[i]; in the other
            // order each input would be compared with itself.
            if (has_base) out[i] = tmn::chg::pct_change(x[i], row[i]);
            row[i] = x[i];
        }
    }
    // The counters move after the row is in place. An `x` of the wrong type or length has already
    // raised by then, so a refused input leaves both ring and counters as they were.
    set_int(self, names.raw_head, b.raw_head + 1);
    set_int(self, names.raw_count, std::min(b.raw_count + 1, b.W));
    return pct;
}

// _insert_pct(pct): pushes a change row; returns (pos, the displaced row or
// None while the change ring is filling).
py::object insert_pct(py::object self, py::object pct_obj) {
    tmn::StepGuard guard(self);
    const Who who{self.ptr(), nullptr};
    Base b = read_base(self.ptr(), who);
    const double* p = ka::data<const double>(vec(pct_obj.ptr(), NPY_FLOAT64, b.N, false, who, "pct"));
    // As in the raw ring, this is the oldest change row once the ring is full, and its values are
    // the ones that leave the window on this push.
    const int64_t pos = b.pct_head % b.W;
    const bool full = b.pct_count == b.W;
    py::object evicted = full ? tmn::npy_empty_f64(b.N) : py::none();
    double* e = full ? ka::data<double>(tmn::as_pyarray(evicted)) : nullptr;
    double* row = b.pct + pos * b.N;
    {
        tmn::unlocked nogil;
        for (int64_t i = 0; i < b.N; ++i) {
            // The count is adjusted, not recounted: minus one if the leaving change was valid,
            // plus one if the arriving change is. With a count of 3, a valid value leaving and a
            // NaN arriving give 2. A NaN change still takes up a row of the ring; it just isn't
            // counted.
            int64_t n = b.nobs[i];
            if (full) {
                // Saved before the slot is overwritten, because the statistic hook runs later and
                // still needs the displaced value to take it out of its sum or sorted row.
                e[i] = row[i];
                n -= tmn::bits_isnan(row[i]) ? 0 : 1;
            }
            n += tmn::bits_isnan(p[i]) ? 0 : 1;
            b.nobs[i] = n;
            row[i] = p[i];
        }
    }
    set_int(self, names.pct_head, b.pct_head + 1);
    set_int(self, names.pct_count, std::min(b.pct_count + 1, b.W));
    // The position is handed on for the benefit of a replaced `_compute_stat`; the statistic hooks
    // defined here accept it and ignore it.
    return py::make_tuple(pos, evicted);
}

// The arguments of a statistic hook: the change row, the displaced row (a
// zero row when there is none, never read) and whether there is one.
struct StatArgs {
    // `pct` and `ev` are plain pointers. `ev_keep` holds the displaced row, or the zero row made
    // in its place, while the struct lives; the change row has to be kept alive by the caller.
    const double* pct;
    const double* ev;
    bool has_e;
    py::object ev_keep;
};

StatArgs stat_args(py::handle pct_obj, py::handle evicted, int64_t N, const Who& who) {
    StatArgs a;
    a.pct = ka::data<const double>(vec(pct_obj.ptr(), NPY_FLOAT64, N, false, who, "pct"));
    // None means the change ring was still filling when the row was pushed. The kernels take a
    // pointer and a flag in any case, so a zero row of the right length is built for that case and
    // `has_e` is left false.
    a.has_e = !evicted.is_none();
    a.ev_keep = a.has_e ? py::reinterpret_borrow<py::object>(evicted)
                        : g_np.attr("zeros")(N, g_np.attr("float64"));
    a.ev = ka::data<const double>(vec(a.ev_keep.ptr(), NPY_FLOAT64, N, false, who, "evicted"));
    return a;
}

// For use after the push, when pct_head has already moved on, so the newest row is one behind it.
// The added W covers a head of 0: with W = 5, -1 % 5 is -1, and (-1 + 5) % 5 gives 4. A head of 7
// gives 6 % 5 = 1.
tmn::chg::ChangeRing last_written(const Base& b) {
    return tmn::chg::ChangeRing{b.pct, b.N, b.W, ((b.pct_head - 1) % b.W + b.W) % b.W};
}

// Has to follow `_insert_pct` for the same row: nobs and pct_count are read as they stand after
// the push, while the sums still lack the new row and still contain the displaced one. Calling it
// twice for one row would add that row to the sums twice.
void stat_running(py::object self, py::object pct_obj, py::object evicted, bool deviation) {
    tmn::StepGuard guard(self);
    const Who who{self.ptr(), nullptr};
    Base b = read_base(self.ptr(), who);
    StatArgs a = stat_args(pct_obj, evicted, b.N, who);
    tmn::ref ks, kq, ko;
    double* S = sum_vec(self.ptr(), names.running_sum, b, who, "running_sum", ks);
    double* Q = deviation ? sum_vec(self.ptr(), names.running_sum_sq, b, who, "running_sum_sq", kq) : nullptr;
    double* out = own_output(self.ptr(), b, who, ko);
    // Declared last on purpose of order: locals are destroyed in reverse, so the lock is taken
    // back before the references above it are dropped. Moved higher, the reference counts would be
    // changed without the lock.
    tmn::unlocked nogil;
    if (deviation)
        tmn::chg::std_kernel(a.pct, a.ev, a.has_e, S, Q, b.nobs, out, b.pct_count, b.N);
    else
        tmn::chg::mean_kernel(a.pct, a.ev, a.has_e, S, b.nobs, out, b.pct_count, b.N);
    // A NaN in a running sum does not go away by adding or subtracting. An infinite change
    // entering and later leaving is enough to cause it, since infinity minus infinity is NaN. The
    // ring already holds the current window, so the affected sums can be worked out from it again.
    if (tmn::chg::any_nan(S, b.N) || (Q && tmn::chg::any_nan(Q, b.N)))
        tmn::chg::repair_sums(last_written(b), a.pct, S, Q, b.nobs, out);
}

// Like the running sums, the sorted rows still describe the window before the push, while the ring
// already contains the new row. The statistic code is fetched ahead of the unlock because an
// attribute lookup needs the interpreter lock.
void stat_sorted(py::object self, py::object pct_obj, py::object evicted) {
    tmn::StepGuard guard(self);
    const Who who{self.ptr(), nullptr};
    Base b = read_base(self.ptr(), who);
    StatArgs a = stat_args(pct_obj, evicted, b.N, who);
    Sorted s = read_sorted(self.ptr(), b, who);
    tmn::ref ko;
    const int32_t code = stat_code(self.ptr(), who);
    double* out = own_output(self.ptr(), b, who, ko);
    tmn::unlocked nogil;
    tmn::chg::sorted_kernel(a.pct, a.ev, a.has_e, s.data, s.lens, out, b.W, b.N, code, b.pct);
}

// ---------------------------------------------------------------- compute

PyObject* type_lookup(PyObject* self, PyObject* name) { return _PyType_Lookup(Py_TYPE(self), name); }

// The statistic hook of `self`'s class when the row may run in one pass:
// the class keeps the module's three hooks and the instance replaces none
// of them in its own dictionary (where attribute lookup would find it
// first); otherwise null.
PyObject* own_stat(PyObject* self) {
    PyObject* stat = type_lookup(self, names.compute_stat);
    if (type_lookup(self, names.compute_pct_change) != g_own_pct_change ||
        type_lookup(self, names.insert_pct) != g_own_insert ||
        (stat != g_stat_mean && stat != g_stat_std && stat != g_stat_sorted))
        return nullptr;
    return tmn::instance_shadows(self, {names.compute_pct_change, names.insert_pct, names.compute_stat}) ? nullptr
                                                                                                   : stat;
}

// The whole row in one pass, for classes that keep the module's hooks.
void one_pass(PyObject* self, PyObject* stat, PyObject* x_obj, PyObject* out_obj) {
    const Who who{self, nullptr};
    Base b = read_base(self, who);
    const double* x = ka::data<const double>(vec(x_obj, NPY_FLOAT64, b.N, false, who, "x"));
    PyArrayObject* out_arr = vec(out_obj, NPY_FLOAT64, b.N, true, who, "output_buf");
    // Nothing is W rows old yet, so the input is stored and the output is NaN. Only the raw
    // counters move. With W = 3, inputs 1 to 3 end here and input 4 produces the first change,
    // which is where `min_periods` = W + 1 comes from.
    if (b.raw_count < b.W) {
        double* row = b.raw + (b.raw_head % b.W) * b.N;
        std::copy(x, x + b.N, row);
        double* row_out = ka::data<double>(out_arr);
        // The NaN row goes into the array that was passed in, as hooked_step does it, while
        // finished statistics go to the instance's own buffer through own_output.
        std::fill(row_out, row_out + PyArray_SIZE(out_arr), tmn::chg::kNaN);
        ka::set_i64(self, names.raw_head, b.raw_head + 1);
        ka::set_i64(self, names.raw_count, b.raw_count + 1);
        return;
    }
    // Positions and the full flag are taken before any counter moves, so they describe the slots
    // about to be overwritten. Unlike the hooks, the row kernels receive the state before the push
    // and have to displace, count and store the change themselves.
    const tmn::chg::Rows rows{x, b.raw, b.pct, b.nobs, b.N, b.W, b.raw_head % b.W, b.pct_head % b.W,
                              b.pct_count == b.W};
    tmn::ref ko, ks, kq;
    double* out = own_output(self, b, who, ko);
    if (stat == g_stat_sorted) {
        Sorted s = read_sorted(self, b, who);
        const int32_t code = stat_code(self, who);
        // The unlock ends with this inner block. It must not reach the counter writes after it,
        // because those touch Python objects.
        tmn::unlocked nogil;
        tmn::chg::sorted_row(rows, s.data, s.lens, out, code);
    } else {
        double* S = sum_vec(self, names.running_sum, b, who, "running_sum", ks);
        if (stat == g_stat_std) {
            double* Q = sum_vec(self, names.running_sum_sq, b, who, "running_sum_sq", kq);
            tmn::unlocked nogil;
            tmn::chg::std_row(rows, S, Q, out);
        } else {
            tmn::unlocked nogil;
            tmn::chg::mean_row(rows, S, out);
        }
    }
    // raw_count is not written here: this point is reached only with raw_count equal to W, where
    // it stays. The other three are stored after the kernel, so an array refused by one of the
    // checks above leaves the counters at the previous row.
    ka::set_i64(self, names.raw_head, b.raw_head + 1);
    ka::set_i64(self, names.pct_head, b.pct_head + 1);
    ka::set_i64(self, names.pct_count, std::min(b.pct_count + 1, b.W));
}

// compute(args, nan_masks, combined_nan_mask, output_buf, N): only args[0]
// and output_buf are read.
// A subclass's own hooks: the documented sequence through Python.
[[gnu::cold, gnu::noinline]] void hooked_step(PyObject* self_obj, PyObject* x_obj, PyObject* out_obj) {
    const py::handle self(self_obj), x(x_obj);
    // The hooks are called through normal attribute lookup, so overrides on a subclass or on the
    // instance itself are found, and a class that replaces just one of them still gets the others
    // from here. Each of the module's hooks enters the step guard again under the one `compute`
    // holds.
    py::object pct = self.attr("_compute_pct_change")(x);
    if (pct.is_none()) {
        py::handle(out_obj).attr("fill")(tmn::chg::kNaN);
    } else {
        // A replaced `_insert_pct` has to return at least two items, position first and displaced
        // row or None second. Any sequence will do, since it is converted to a tuple.
        py::tuple placed(self.attr("_insert_pct")(pct));
        self.attr("_compute_stat")(pct, placed[0], placed[1]);
    }
}

tmn::ref compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[5];
    tmn::lbind::bind_compute(args, nargs, kwnames, a);
    PyObject* const self = args[0];
    tmn::StepGuard guard(self);  // re-entered when called from the base's step
    // An owned reference, so the input row survives even if a replaced hook empties or changes the
    // argument list while the step runs.
    const tmn::ref x = ka::item_ref(a[0], 0);
    // The road is chosen anew on every call, so replacing a hook on the class or the instance
    // between two rows takes effect at the next row.
    if (PyObject* stat = own_stat(self)) {
        one_pass(self, stat, x.get(), a[3]);
    } else {
        hooked_step(self, x.get(), a[3]);
    }
    return ka::zero_ref();
}

PyMethodDef compute_def =
    TMN_FASTCALL_DEF("compute", compute, "compute(args, nan_masks, combined_nan_mask, output_buf, N)");

// ---------------------------------------------------------------- kernel lane
//
// For the evaluator's kernel lane (py/rotation_lane.hpp) an instance whose
// class keeps the module's hooks is bound once per evaluation with the rings,
// sums and sorted rows one_pass reads and checks (stepped in place, as
// one_pass steps them); the four ring counters advance in C and are written
// back as one_pass writes them. An instance one_pass would refuse is not
// bound.

struct Lane {
    // Holds the instance until the lane is released, so lane_commit still has an object to write
    // the counters to.
    py::object self;
    // Pointers and counters as they were at binding. The arrays are shared with the instance and
    // change with each step, but these counters are a private copy, and the instance's own
    // attributes lag behind until lane_commit runs.
    Base b;
    Sorted s{};
    tmn::ref keep_sum, keep_sum_sq;
    double* S = nullptr;
    double* Q = nullptr;
    int32_t code = 0;
    int kind = 0;  // 0 mean, 1 deviation, 2 sorted
    int64_t steps = 0;
};

// Makes no Python calls and checks nothing: it relies on lane_bind having confirmed one input,
// matching N and valid arrays. Unlike one_pass, it writes the statistic straight to the
// evaluator's `out`, not to the instance's buffer.
int lane_step(void* data, const double* const* in, const uint8_t* const*, const uint8_t*, double* out,
              Py_ssize_t) {
    Lane& l = *static_cast<Lane*>(data);
    Base& b = l.b;
    const double* x = in[0];
    if (b.raw_count < b.W) {
        std::copy(x, x + b.N, b.raw + (b.raw_head % b.W) * b.N);
        std::fill(out, out + b.N, tmn::chg::kNaN);
        ++b.raw_head;
        ++b.raw_count;
    } else {
        const tmn::chg::Rows rows{x, b.raw, b.pct, b.nobs, b.N, b.W, b.raw_head % b.W, b.pct_head % b.W,
                                  b.pct_count == b.W};
        if (l.kind == 2)
            tmn::chg::sorted_row(rows, l.s.data, l.s.lens, out, l.code);
        else if (l.kind == 1)
            tmn::chg::std_row(rows, l.S, l.Q, out);
        else
            tmn::chg::mean_row(rows, l.S, out);
        ++b.raw_head;
        ++b.pct_head;
        // The heads grow without a limit check here; lane_bind refuses instances whose heads are
        // already large, so the increments can't overflow during an evaluation. The count stops at
        // W, and from then on each step displaces a row.
        b.pct_count = std::min(b.pct_count + 1, b.W);
    }
    ++l.steps;
    return 0;
}

// Writes back only the counters, since rings, sums and sorted rows were stepped in place. All four
// are needed because a lane may begin in the filling phase and end past it, as when it starts at
// raw_count 2 with W = 3 and runs ten steps.
int lane_commit(void* data) {
    Lane& l = *static_cast<Lane*>(data);
    return ka::lane_write_back(l.steps, [&] {
        set_int(l.self, names.raw_head, l.b.raw_head);
        set_int(l.self, names.raw_count, l.b.raw_count);
        set_int(l.self, names.pct_head, l.b.pct_head);
        set_int(l.self, names.pct_count, l.b.pct_count);
    });
}

// Returns 1 when the instance is bound, 0 when it should take the ordinary step, and -1 with a
// Python exception set when the evaluation must stop. The lane sits in a unique_ptr until the very
// end, so every early return frees it along with its references.
int lane_bind(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    if (nargs != 1 || n < 1) return 0;
    PyObject* const self = instance;
    auto l = std::make_unique<Lane>();
    PyObject* stat = nullptr;
    try {
        stat = own_stat(self);
        if (!stat) return 0;
        const Who who{instance, nullptr};
        l->self = py::reinterpret_borrow<py::object>(self);
        l->b = read_base(self, who);
        // lane_step copies and fills b.N values without looking at the evaluator's row length, so
        // the two have to be equal.
        if (l->b.N != n) return 0;
        tmn::ref keep_out;
        // Called just for its checks. The lane does not write to this buffer, but the ordinary
        // step would refuse an instance whose buffer is wrong, and the lane has to leave such an
        // instance to it.
        own_output(self, l->b, who, keep_out);
        if (stat == g_stat_sorted) {
            l->kind = 2;
            l->s = read_sorted(self, l->b, who);
            l->code = stat_code(self, who);
        } else {
            l->kind = stat == g_stat_std ? 1 : 0;
            l->S = sum_vec(self, names.running_sum, l->b, who, "running_sum", l->keep_sum);
            if (l->kind == 1) l->Q = sum_vec(self, names.running_sum_sq, l->b, who, "running_sum_sq", l->keep_sum_sq);
        }
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit derive from BaseException and not from Exception, so
        // they fail this match and are put back for the caller. Everything else is dropped.
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
    constexpr int64_t room = std::numeric_limits<int64_t>::max() >> 2;
    // A quarter of the int64 range is the highest head accepted, which leaves about 6.9e18 further
    // steps before an increment could overflow. That replaces the check at the top of the range
    // that read_base does for every single step.
    if (l->b.raw_head > room || l->b.pct_head > room) return 0;
    out->step = &lane_step;
    out->commit = &lane_commit;
    // Deleting the lane drops Python references, so this callback has to be called with the
    // interpreter lock held.
    out->release = [](void* data) { delete static_cast<Lane*>(data); };
    out->cost = l->kind == 2 ? 8.0 : 4.0;
    // Ownership passes to `out` here, after the last point that could return early; from now on
    // only the release callback frees the lane.
    out->data = l.release();
    return 1;
}

// ---------------------------------------------------------------- module kernels

const char* const kMeanParams[] = {"pct", "evicted", "has_evicted", "running_sum", "nobs_in_pct",
                                   "out", "pct_count", "W", "N"};
const char* const kStdParams[] = {"pct", "evicted", "has_evicted", "running_sum", "running_sum_sq",
                                  "nobs_in_pct", "out", "pct_count", "W", "N"};
const char* const kSortedParams[] = {"pct", "evicted", "has_evicted", "sorted_data", "sorted_lens",
                                     "out", "W", "N", "stat_code"};
const char* const kScanParams[] = {"pct", "pct_ring", "nobs_in_pct", "out", "pct_count", "W", "N"};

// One step on arrays supplied by the caller, with no instance involved. nobs is read-only and must
// already include the new row. There is no change ring among the arguments, so the check for NaN
// sums that stat_running makes afterwards has no counterpart here.
template <bool Deviation>
py::object dispatch_running(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* fname = Deviation ? "_dispatch_pct_change_std" : "_dispatch_pct_change_mean";
    const Who who{nullptr, fname};
    constexpr int K = Deviation ? 10 : 9;
    PyObject* a[10];
    tmn::lbind::bind_args(fname, Deviation ? kStdParams : kMeanParams, K, K, args, nargs, kwnames, a);
    // The deviation has one extra argument, running_sum_sq at index 4, and everything after it
    // shifts by one. nobs_in_pct is therefore a[4] for the mean and a[5] for the deviation. The
    // indices follow the order of the two parameter lists above.
    const int o = Deviation ? 1 : 0;
    const int64_t pct_count = as_index(a[6 + o], who, "pct_count");
    // The value is not used; the conversion is there so that a W that isn't an integer is still
    // refused.
    as_index(a[7 + o], who, "W");
    const int64_t N = as_index(a[8 + o], who, "N");
    const bool has_e = tmn::lbind::as_truth(a[2]);
    const double* pct = ka::data<const double>(vec(a[0], NPY_FLOAT64, N, false, who, "pct"));
    // Must be a full-length array even when has_evicted is false. None is not accepted here,
    // unlike in the statistic hooks.
    const double* ev = ka::data<const double>(vec(a[1], NPY_FLOAT64, N, false, who, "evicted"));
    double* S = ka::data<double>(vec(a[3], NPY_FLOAT64, N, true, who, "running_sum"));
    double* Q = Deviation ? ka::data<double>(vec(a[4], NPY_FLOAT64, N, true, who, "running_sum_sq")) : nullptr;
    const int64_t* nobs = ka::data<const int64_t>(vec(a[4 + o], NPY_INT64, N, false, who, "nobs_in_pct"));
    double* out = ka::data<double>(vec(a[5 + o], NPY_FLOAT64, N, true, who, "out"));
    {
        tmn::unlocked nogil;
        if (Deviation)
            tmn::chg::std_kernel(pct, ev, has_e, S, Q, nobs, out, pct_count, N);
        else
            tmn::chg::mean_kernel(pct, ev, has_e, S, nobs, out, pct_count, N);
    }
    return py::none();  // once the lock is back: None is a Python object too
}

py::object dispatch_sorted(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* fname = "_dispatch_pct_change_sorted";
    const Who who{nullptr, fname};
    PyObject* a[9];
    tmn::lbind::bind_args(fname, kSortedParams, 9, 9, args, nargs, kwnames, a);
    const int64_t W = as_index(a[6], who, "W"), N = as_index(a[7], who, "N");
    const int32_t code = as_i32(a[8], who, "stat_code");
    const bool has_e = tmn::lbind::as_truth(a[2]);
    const double* pct = ka::data<const double>(vec(a[0], NPY_FLOAT64, N, false, who, "pct"));
    const double* ev = ka::data<const double>(vec(a[1], NPY_FLOAT64, N, false, who, "evicted"));
    PyArrayObject* sd = typed(a[3], NPY_FLOAT64, 2, true, who, "sorted_data");
    int64_t* lens = ka::data<int64_t>(vec(a[4], NPY_INT64, N, true, who, "sorted_lens"));
    double* out = ka::data<double>(vec(a[5], NPY_FLOAT64, N, true, who, "out"));
    // With no instruments there is nothing to index, so W, the shape and the counts are not
    // examined and the kernel is skipped. Otherwise the shape comes first, then the counts, which
    // are limited by W.
    if (N > 0) {
        if (W < 1) tmn::raise(PyExc_ValueError, std::string(fname) + ": W must be at least 1; got " + text(W));
        need_shape(sd, N, W, who, "sorted_data", true);
        check_lens(lens, N, W, who);
    }
    double* sorted = ka::data<double>(sd);
    {
        tmn::unlocked nogil;
        // stat_sorted passes the change ring as the last argument. A caller of this function
        // supplies none, so the kernel gets null there.
        if (N > 0) tmn::chg::sorted_kernel(pct, ev, has_e, sorted, lens, out, W, N, code, nullptr);
    }
    return py::none();
}

// Works the statistic out from the ring on every call and keeps nothing between calls, so it needs
// no displaced row. The price is a walk over the window for each instrument, where the sorted road
// updates its rows step by step.
template <tmn::chg::Scan S>
py::object dispatch_scan(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* fname = S == tmn::chg::Scan::Max   ? "_dispatch_pct_change_max"
                        : S == tmn::chg::Scan::Min ? "_dispatch_pct_change_min"
                                                   : "_dispatch_pct_change_median";
    const Who who{nullptr, fname};
    PyObject* a[7];
    tmn::lbind::bind_args(fname, kScanParams, 7, 7, args, nargs, kwnames, a);
    const int64_t pct_count = as_index(a[4], who, "pct_count"), W = as_index(a[5], who, "W"),
                  N = as_index(a[6], who, "N");
    const double* pct = ka::data<const double>(vec(a[0], NPY_FLOAT64, N, false, who, "pct"));
    PyArrayObject* ring = typed(a[1], NPY_FLOAT64, 2, false, who, "pct_ring");
    const int64_t* nobs = ka::data<const int64_t>(vec(a[2], NPY_INT64, N, false, who, "nobs_in_pct"));
    double* out = ka::data<double>(vec(a[3], NPY_FLOAT64, N, true, who, "out"));
    // With no instruments or a window below 1 there is nothing to scan, and such a call is let
    // through whatever the ring's shape.
    if (N > 0 && W >= 1) need_shape(ring, W, N, who, "pct_ring", true);
    const double* rp = ka::data<const double>(ring);
    // Only a call with slots to scan needs the scratch, and then the ring's
    // checked shape bounds W; a call with none must not fail on it.
    const bool scan_median = S == tmn::chg::Scan::Median && W >= 1 && N > 0 && pct_count >= 1;
    std::unique_ptr<double[]> scratch;
    // The plain `new` would throw on failure; this form gives null, which the block below turns
    // into a NaN row. The scratch belongs to this one call, because other threads can run the same
    // function while the lock is released.
    if (scan_median) scratch.reset(new (std::nothrow) double[W]);
    {
        tmn::unlocked nogil;
        if (scan_median && !scratch) {
            // std::fill needs an end that is not before its start, hence the floor at zero for N.
            std::fill(out, out + std::max<int64_t>(N, 0), tmn::chg::kNaN);
        } else {
            tmn::chg::scan_kernel<S>(pct, rp, nobs, out, pct_count, W, N, scratch.get());
        }
    }
    return py::none();
}

// Python's function objects keep a pointer to their definition, so this table has static storage
// and must outlive them. The `--` line after each signature is the marker by which CPython splits
// the docstring into a text signature and a description.
PyMethodDef kernel_defs[] = {
    TMN_FASTCALL_DEF("_dispatch_pct_change_min", dispatch_scan<tmn::chg::Scan::Min>,
                     "_dispatch_pct_change_min(pct, pct_ring, nobs_in_pct, out, pct_count, W, N)\n--\n\n"
                     "Minimum of each slot's valid changes, scanned from the change ring."),
    TMN_FASTCALL_DEF("_dispatch_pct_change_max", dispatch_scan<tmn::chg::Scan::Max>,
                     "_dispatch_pct_change_max(pct, pct_ring, nobs_in_pct, out, pct_count, W, N)\n--\n\n"
                     "Maximum of each slot's valid changes, scanned from the change ring."),
    TMN_FASTCALL_DEF("_dispatch_pct_change_median", dispatch_scan<tmn::chg::Scan::Median>,
                     "_dispatch_pct_change_median(pct, pct_ring, nobs_in_pct, out, pct_count, W, N)\n--\n\n"
                     "Median of each slot's valid changes, sorted from the change ring."),
    TMN_FASTCALL_DEF("_dispatch_pct_change_sorted", dispatch_sorted,
                     "_dispatch_pct_change_sorted(pct, evicted, has_evicted, sorted_data, sorted_lens, out, W, N, stat_code)\n--\n\n"
                     "One step of the per-slot sorted windows: out the displaced change, in the new one, "
                     "read the minimum (0), maximum (1) or median."),
    TMN_FASTCALL_DEF("_dispatch_pct_change_mean", dispatch_running<false>,
                     "_dispatch_pct_change_mean(pct, evicted, has_evicted, running_sum, nobs_in_pct, out, pct_count, W, N)\n--\n\n"
                     "One step of the running mean of the valid changes."),
    TMN_FASTCALL_DEF("_dispatch_pct_change_std", dispatch_running<true>,
                     "_dispatch_pct_change_std(pct, evicted, has_evicted, running_sum, running_sum_sq, nobs_in_pct, out, pct_count, W, N)\n--\n\n"
                     "One step of the running sample deviation of the valid changes."),
};

// _fast_median_axis0(arr, W): column medians of a dense (W, N) window.
py::object fast_median_axis0(py::object arr, py::object w_obj) {
    const Who who{nullptr, "_fast_median_axis0"};
    const int64_t W = as_index(w_obj.ptr(), who, "W");
    py::object a = g_np.attr("asarray")(arr);
    if (py::int_(a.attr("ndim")).cast<int>() != 2)
        tmn::raise(PyExc_ValueError, "_fast_median_axis0: arr must be two-dimensional; got shape " +
                                         tmn::repr(a.attr("shape")));
    const int64_t rows = py::int_(a.attr("shape")[py::int_(0)]).cast<int64_t>();
    if (W < 1 || W > rows)
        tmn::raise(PyExc_ValueError, "_fast_median_axis0: W " + text(W) + " out of range [1, " + text(rows) + "]");
    py::object s = g_np.attr("sort")(a, py::arg("axis") = 0);
    // Sorted rows count from 0. For W = 5 the median is row 2, and that is the whole answer; for W
    // = 4 it is the mean of rows 1 and 2, so the lower one is fetched below.
    py::object hi = s[py::int_(W / 2)];
    if (W % 2 == 1) return hi;
    py::object lo = s[py::int_(W / 2 - 1)];
    return (lo + hi) * py::float_(0.5);
}

// ---------------------------------------------------------------- classes

void base_init(py::object self, py::object window, py::object n_alloc, py::kwargs kwargs) {
    // Has to come first: it is the family's shared part of construction, and the rings are added
    // to the instance afterwards.
    tmn::lbind::begin_family_init(g_base, self, window, n_alloc, kwargs);
    self.attr("_raw_ring") = np_zeros(py::make_tuple(window, n_alloc), "float64");
    self.attr("_raw_head") = py::int_(0);
    self.attr("_raw_count") = py::int_(0);
    // Starts as NaN while the raw ring starts as zeros. Raw values are not read until the ring is
    // full, but validate_state demands that change rows not yet written are NaN, and a zero there
    // would pass for a valid change.
    self.attr("_pct_ring") = g_np.attr("full")(py::make_tuple(window, n_alloc), tmn::chg::kNaN);
    self.attr("_pct_head") = py::int_(0);
    self.attr("_pct_count") = py::int_(0);
    self.attr("_nobs_in_pct") = np_zeros(n_alloc, "int64");
}

// Refills the arrays in place instead of making new ones, so references to them held elsewhere
// stay attached to the instance. Rings, heads and counts have to be reset together, since the
// counts are meaningful only for the ring contents they were built from.
void base_reset(py::object self) {
    tmn::StepGuard guard(self);
    self.attr("_raw_ring").attr("fill")(0.0);
    self.attr("_raw_head") = py::int_(0);
    self.attr("_raw_count") = py::int_(0);
    self.attr("_pct_ring").attr("fill")(tmn::chg::kNaN);
    self.attr("_pct_head") = py::int_(0);
    self.attr("_pct_count") = py::int_(0);
    self.attr("_nobs_in_pct").attr("fill")(0);
}

// Sorted rows and counts derived from a (W, N) change ring.
std::pair<py::object, py::object> sorted_from_ring(py::handle ring_obj, int64_t W, int64_t N) {
    py::object data = np_zeros(py::make_tuple(N, W), "float64");
    py::object lens = np_zeros(py::int_(N), "int64");
    const double* ring = ka::data<const double>(tmn::as_pyarray(ring_obj));
    double* d = ka::data<double>(tmn::as_pyarray(data));
    int64_t* l = ka::data<int64_t>(tmn::as_pyarray(lens));
    // Instrument j is column j of the ring and row j of the result. With W = 3 and N = 2,
    // instrument 1 is gathered from ring elements 1, 3 and 5 and written from d + 3 on.
    for (int64_t j = 0; j < N; ++j) l[j] = tmn::chg::rebuild_sorted_row(ring, N, W, j, d + j * W);
    return {data, lens};
}

// _rebuild_sorted(): both sorted arrays, in place, from the change ring.
void rebuild_sorted(py::object self) {
    tmn::StepGuard guard(self);
    const Who who{self.ptr(), nullptr};
    Base b = read_base(self.ptr(), who);
    py::object data = ka::get(self, names.sorted_data), lens = ka::get(self, names.sorted_lens);
    PyArrayObject* d = typed(data.ptr(), NPY_FLOAT64, 2, true, who, "sorted_data");
    need_shape(d, b.N, b.W, who, "sorted_data");
    int64_t* l = ka::data<int64_t>(vec(lens.ptr(), NPY_INT64, b.N, true, who, "sorted_lens"));
    double* dp = ka::data<double>(d);
    for (int64_t j = 0; j < b.N; ++j) l[j] = tmn::chg::rebuild_sorted_row(b.pct, b.N, b.W, j, dp + j * b.W);
}

[[noreturn]] void state_error(const std::string& msg) { tmn::raise(PyExc_ValueError, msg); }

// Relations between restored entries: the fill levels follow the heads, the
// change head follows the raw head, the counts match the valid changes,
// nothing is stored ahead of a filling change ring, and sorted rows (where
// the class keeps them) are exactly the sorted valid changes of the ring.
void validate_state(py::object self, py::dict st) {
    py::object window = py::getattr(self, "window");
    const int64_t W = as_index(window.ptr(), Who{self.ptr(), nullptr}, "window");
    auto get = [&](const char* key) {
        py::object v = st[key];
        return as_index(v.ptr(), Who{self.ptr(), nullptr}, (std::string("state key '") + key + "'").c_str());
    };
    const int64_t raw_head = get("raw_head"), raw_count = get("raw_count"), pct_head = get("pct_head"),
                  pct_count = get("pct_count");
    // Each step advances both heads by one, and the step refuses a head at
    // the top of the int64 range: a restored head leaves room for that step.
    constexpr int64_t kLastHead = std::numeric_limits<int64_t>::max() - 1;
    for (auto [key, v] : {std::pair<const char*, int64_t>{"raw_head", raw_head}, {"pct_head", pct_head}}) {
        if (v < 0) state_error(std::string("State key '") + key + "' must be non-negative; got " + text(v));
        if (v > kLastHead)
            state_error(std::string("State key '") + key + "' must lie in [0, " + text(kLastHead) + "]; got " +
                        text(v));
    }
    // Three checks in a row tie every counter to raw_head. For W = 5, raw_head = 7 requires
    // raw_count 5, pct_head 7 - 5 = 2 and pct_count 2. For raw_head = 3 they must be 3, 0 and 0,
    // as no change exists yet.
    if (raw_count != std::min(raw_head, W))
        state_error("State key 'raw_count' is " + text(raw_count) + "; expected " + text(std::min(raw_head, W)) +
                    " for raw_head " + text(raw_head) + " and window " + text(W));
    const int64_t changes = std::max<int64_t>(raw_head - W, 0);
    if (pct_head != changes)
        state_error("State key 'pct_head' is " + text(pct_head) + "; expected " + text(changes) +
                    " for raw_head " + text(raw_head) + " and window " + text(W));
    if (pct_count != std::min(pct_head, W))
        state_error("State key 'pct_count' is " + text(pct_count) + "; expected " + text(std::min(pct_head, W)) +
                    " for pct_head " + text(pct_head) + " and window " + text(W));
    // The entries have the shapes of the attributes they replace; the walk
    // below confirms the ones it indexes by W and N.
    const int64_t N = PyArray_DIM(ka::typed(py::object(st["pct_ring"]).ptr(), NPY_FLOAT64, 2, false,
                                            Who{nullptr, "State"}, "pct_ring"),
                                  1);
    const double* r = ka::staged<double>(st, "pct_ring", NPY_FLOAT64, W, N);
    const int64_t* nobs = ka::staged<int64_t>(st, "nobs_in_pct", NPY_INT64, -1, N);
    // The change head starts at 0, so a filling ring occupies rows 0 to pct_count - 1 and the rest
    // must still be NaN. For a full ring the loop has nothing to visit.
    for (int64_t k = pct_count; k < W; ++k)
        for (int64_t i = 0; i < N; ++i)
            if (!tmn::bits_isnan(r[k * N + i]))
                state_error("State key 'pct_ring' holds changes beyond the filled count");
    for (int64_t i = 0; i < N; ++i) {
        int64_t c = 0;
        // Can run over all W rows, even in a ring that is filling, because the loop above has
        // shown the unwritten rows to be NaN.
        for (int64_t k = 0; k < W; ++k) c += tmn::bits_isnan(r[k * N + i]) ? 0 : 1;
        if (c != nobs[i]) state_error("State key 'nobs_in_pct' does not match the valid changes of 'pct_ring'");
    }
    // States of the classes without sorted rows end here. Running sums, where present, are not
    // compared with the ring.
    if (!st.contains("sorted_data")) return;
    const double* d = ka::staged<double>(st, "sorted_data", NPY_FLOAT64, N, W);
    const int64_t* lens = ka::staged<int64_t>(st, "sorted_lens", NPY_INT64, -1, N);
    // One scratch row, filled again for each instrument.
    std::vector<double> want(static_cast<size_t>(W));
    for (int64_t i = 0; i < N; ++i) {
        if (lens[i] != nobs[i]) state_error("State key 'sorted_lens' does not match 'nobs_in_pct'");
        const int64_t n = tmn::chg::rebuild_sorted_row(r, N, W, i, want.data());
        // Written as a negated equality so that a NaN in the stored row is refused too, since NaN
        // equals nothing. Entries from n on are leftovers outside the counted part and are not
        // compared.
        for (int64_t k = 0; k < n; ++k)
            if (!(d[i * W + k] == want[k]))
                state_error("State key 'sorted_data' does not hold the sorted changes of 'pct_ring'");
    }
}

// set_state of the sorted base: a state without both sorted arrays gets
// them derived from its change ring.
void sorted_set_state(py::object self, py::object state) {
    tmn::lbind::restore_deriving(
        g_sorted_base, self, state, {"sorted_data", "sorted_lens"}, [self](py::handle st, py::dict& into) {
            py::dict kw;
            kw["dtype"] = g_np.attr("float64");
            // sorted_from_ring reads the ring as consecutive doubles, so a state holding another
            // type or memory order, such as a transposed view or a nested list, is converted
            // first.
            py::object ring = g_np.attr("ascontiguousarray")(st["pct_ring"], **kw);
            py::tuple shape(self.attr("_pct_ring").attr("shape"));
            py::object ring_shape = ring.attr("shape");
            // The ring's shape is compared with that of the instance's own ring before the walk,
            // because W and N below come from the instance; a smaller ring would be read past its
            // end.
            if (!ring_shape.equal(shape)) return false;
            auto [data, lens] = sorted_from_ring(ring, shape[0].cast<int64_t>(), shape[1].cast<int64_t>());
            into["sorted_data"] = data;
            into["sorted_lens"] = lens;
            return true;
        });
}

// resize of the sorted base: the protocol grows the base's arrays; the
// sorted rows are grown here, old rows kept, new ones empty. They are
// prepared first, so that a refused or failed resize (a failed allocation,
// rows that do not fit) leaves the instance as it was, never grown in the
// base's arrays alone.
void sorted_resize(py::object self, py::object new_n) {
    tmn::StepGuard guard(self);
    py::object old = self.attr("_n_alloc");
    py::object old_data = self.attr("_sorted_data"), old_lens = self.attr("_sorted_lens");
    py::object data, lens;
    auto grow = [&] {
        data = np_zeros(py::make_tuple(new_n, self.attr("window")), "float64");
        lens = np_zeros(new_n, "int64");
        // Instruments are the first axis here, so the old rows land at the top. Going from 2 to 4
        // instruments copies rows 0 and 1 and leaves rows 2 and 3 with zeros and a count of 0.
        data[py::slice(py::int_(0), old, py::none())] = old_data;
        lens[py::slice(py::int_(0), old, py::none())] = old_lens;
    };
    // A non-integer or smaller capacity is not prepared for here but passed on, so that the shared
    // protocol decides on it and raises its own error.
    if (tmn::staging::is_integer(new_n) && !old.is_none() && new_n >= old) grow();
    tmn::builtins().attr("super")(g_sorted_base, self).attr("resize")(new_n);
    if (!data) grow();  // a capacity the protocol took that was not foreseen here
    // Stored only after the shared resize has succeeded. Until then the new arrays are local, and
    // an exception simply drops them.
    self.attr("_sorted_data") = data;
    self.attr("_sorted_lens") = lens;
}

}  // namespace

TMN_MODULE(change_tallies, m) {
    tmn::import_numpy();
    m.doc() =
        "Change-statistic rotations: rolling mean, sample deviation, minimum, maximum and median "
        "of each instrument's percentage changes against its value `window` rows earlier. Every "
        "operator keeps a raw ring of the last `window` inputs, a ring of the last `window` "
        "changes and the count of valid changes per instrument; the mean and deviation keep "
        "running sums, the sorted statistics a sorted copy of each instrument's valid changes.";
    m.attr("math") = py::module_::import("math");
    py::module_ np = tmn::family::bind_numpy(m);
    g_np = np.inc_ref();
    g_abstract = tmn::import_name("tallowmere.functions._base_callouts", "abstract_method_required").release();
    m.attr("abstract_method_required") = g_abstract;
    py::object rotation_base = tmn::family::rotation_base(m);
    py::object mixin = tmn::family::longitudinal_mixin(m);

    // The order must be exactly that of the members of Names, because the values are matched by
    // position.
    names = Names{intern("window"),          intern("_n_alloc"),       intern("_output_buf"),
                  intern("_raw_ring"),       intern("_pct_ring"),      intern("_raw_head"),
                  intern("_raw_count"),      intern("_pct_head"),      intern("_pct_count"),
                  intern("_nobs_in_pct"),    intern("_running_sum"),   intern("_running_sum_sq"),
                  intern("_sorted_data"),    intern("_sorted_lens"),   intern("_stat_code"),
                  intern("_compute_pct_change"), intern("_insert_pct"), intern("_compute_stat")};

    for (PyMethodDef& def : kernel_defs) {
        tmn::family::module_function(m, &def);
    }
    py::object fmed = py::cpp_function(&fast_median_axis0, py::name("_fast_median_axis0"), py::arg("arr"),
                                       py::arg("W"), "Median along axis 0 for a dense (W, N) active pct window.");
    fmed.attr("__module__") = m.attr("__name__");
    m.attr("_fast_median_axis0") = fmed;

    const py::tuple base_keys =
        key_tuple({"raw_ring", "pct_ring", "raw_head", "raw_count", "pct_head", "pct_count", "nobs_in_pct"});
    const py::tuple base_arrays = key_tuple({"raw_ring", "pct_ring", "nobs_in_pct"});
    // Copies the tuple into a list first, so the base's key lists stay as they are and each
    // operator gets its own longer tuple.
    auto extend = [](const py::tuple& t, std::initializer_list<const char*> more) {
        py::list l(t);
        for (const char* k : more) l.append(py::str(k));
        return py::tuple(l);
    };

    // _ChangeTalliesBase
    {
        py::dict ns = tmn::class_namespace(m, "Base of the rolling statistics of percentage changes.");
        ns["_STATE_KEYS"] = base_keys;
        ns["_ARRAY_KEYS"] = base_arrays;
        py::dict fills;
        // Instruments added by a resize get NaN in the change ring. Zeros would read as valid
        // changes while the new instruments' counts are 0, and the state checks would then fail.
        fills["pct_ring"] = tmn::chg::kNaN;
        ns["_RESIZE_FILL_VALUES"] = fills;
        ns["__init__"] = tmn::method_object("__init__", &base_init, py::arg("window"), py::arg("N_alloc"));
        // An input needs one exactly W rows earlier to produce a change, so the first result comes
        // at row W + 1: row 6 for a window of 5.
        ns["min_periods"] = read_only(py::cpp_function(
            [](py::object self) { return py::object(self.attr("window")) + py::int_(1); }, py::name("min_periods")));
        ns["compute"] = tmn::fastcall_method(&compute_def);
        // Ties lane_bind to this method definition. Registration does not commit an instance to
        // the lane: lane_bind still looks at its hooks and arrays and may decline.
        if (tmn::register_lane_kernel(&compute_def, &lane_bind) != 0) throw py::error_already_set();
        ns["_compute_pct_change"] = tmn::method_object("_compute_pct_change", &compute_pct_change, py::arg("x"));
        ns["_insert_pct"] = tmn::method_object("_insert_pct", &insert_pct, py::arg("pct"));
        // Kept out of the three recorded statistics on purpose of own_stat's test: a class that
        // doesn't supply its own is sent through the hooks and ends up in this function, which
        // reports the missing method.
        ns["_compute_stat"] = tmn::method_object(
            "_compute_stat",
            [](py::object, py::object, py::object, py::object) {
                g_abstract(py::str("_ChangeTalliesBase._compute_stat"));
            },
            py::arg("pct"), py::arg("pos"), py::arg("evicted"));
        ns["_reset"] = tmn::method_object("_reset", &base_reset);
        ns["_validate_state"] = tmn::method_object("_validate_state", &validate_state, py::arg("state"));
        // These are the very objects the class will hold, and own_stat compares against their
        // addresses. The extra references keep them alive for good, so even if someone replaces
        // the class attribute, no later object can turn up at the same address and be mistaken for
        // them.
        g_own_pct_change = ns["_compute_pct_change"].ptr();
        g_own_insert = ns["_insert_pct"].ptr();
        Py_INCREF(g_own_pct_change);
        Py_INCREF(g_own_insert);
        g_base = tmn::make_class(m, "_ChangeTalliesBase", py::make_tuple(mixin, rotation_base), ns).release();
    }
    py::object base = py::reinterpret_borrow<py::object>(g_base);
    const char* ref = kRefModule;

    // The two running-sum operators.
    struct Running {
        const char* cls;
        const char* name;
        const char* doc;
        bool deviation;
    };
    for (const Running& r : {Running{"LongitudinalPctChangeMean", "longitudinal_pct_change_mean",
                                     "Rolling mean of pct_change values over window W.", false},
                             Running{"LongitudinalPctChangeStd", "longitudinal_pct_change_std",
                                     "Rolling sample std of pct_change values over window W.", true}}) {
        // Copied into a local so the lambdas can capture it by value; `r` is gone once the loop
        // moves on, while the methods live as long as the class.
        const bool dev = r.deviation;
        py::dict ns = tmn::class_namespace(m, r.doc);
        ns["_name"] = r.name;
        ns["arity"] = 1;
        ns["_STATE_KEYS"] = dev ? extend(base_keys, {"running_sum", "running_sum_sq"}) : extend(base_keys, {"running_sum"});
        ns["_ARRAY_KEYS"] =
            dev ? extend(base_arrays, {"running_sum", "running_sum_sq"}) : extend(base_arrays, {"running_sum"});
        ns["__init__"] = tmn::method_object(
            "__init__",
            [dev](py::object self, py::object window, py::object n_alloc, py::object window_agg, py::kwargs) {
                // super() is given the defining class, not the instance's type; with the type, a
                // further subclass would find this same constructor again and recurse without end.
                // The class doesn't exist yet when the lambda is made, so the handle is read at
                // call time.
                tmn::builtins().attr("super")(dev ? g_std_cls : g_mean_cls, self).attr("__init__")(window, n_alloc);
                self.attr("_window_agg") = window_agg;
                self.attr("_running_sum") = np_zeros(n_alloc, "float64");
                if (dev) self.attr("_running_sum_sq") = np_zeros(n_alloc, "float64");
            },
            py::arg("window"), py::arg("N_alloc"), py::arg("window_agg") = py::none());
        if (dev)
            ns["min_periods"] = read_only(py::cpp_function(
                [](py::object self) { return py::object(self.attr("window")) + py::int_(2); },
                py::name("min_periods")));
        ns["_compute_stat"] = tmn::method_object(
            "_compute_stat",
            [dev](py::object self, py::object pct, py::object, py::object evicted) {
                stat_running(self, pct, evicted, dev);
            },
            py::arg("pct"), py::arg("pos"), py::arg("evicted"));
        (dev ? g_stat_std : g_stat_mean) = ns["_compute_stat"].ptr();
        Py_INCREF(ns["_compute_stat"].ptr());
        ns["_reset"] = tmn::method_object("_reset", [dev](py::object self) {
            // Held across both parts, so no step can come in between and work on emptied rings
            // with the old sums.
            tmn::StepGuard guard(self);
            base_reset(self);
            self.attr("_running_sum").attr("fill")(0.0);
            if (dev) self.attr("_running_sum_sq").attr("fill")(0.0);
        });
        ns["batch_reference"] = tmn::family::reference_method(ref, std::string(r.name) + "_batch_reference");
        (dev ? g_std_cls : g_mean_cls) = tmn::make_class(m, r.cls, py::make_tuple(base), ns).release();
    }

    // _SortedPctChangeStatBase
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_STATE_KEYS"] = extend(base_keys, {"sorted_data", "sorted_lens"});
        // Only the base's arrays are listed. The sorted arrays have instruments on their first
        // axis and are grown by sorted_resize.
        ns["_ARRAY_KEYS"] = base_arrays;
        ns["_stat_code"] = 2;
        ns["__init__"] = tmn::method_object(
            "__init__",
            [](py::object self, py::object window, py::object n_alloc, py::object window_agg, py::kwargs) {
                tmn::builtins().attr("super")(g_sorted_base, self).attr("__init__")(window, n_alloc);
                self.attr("_window_agg") = window_agg;
                self.attr("_sorted_data") = np_zeros(py::make_tuple(n_alloc, window), "float64");
                self.attr("_sorted_lens") = np_zeros(n_alloc, "int64");
            },
            py::arg("window"), py::arg("N_alloc"), py::arg("window_agg") = py::none());
        ns["_compute_stat"] = tmn::method_object(
            "_compute_stat",
            [](py::object self, py::object pct, py::object, py::object evicted) { stat_sorted(self, pct, evicted); },
            py::arg("pct"), py::arg("pos"), py::arg("evicted"));
        g_stat_sorted = ns["_compute_stat"].ptr();
        Py_INCREF(g_stat_sorted);
        ns["_reset"] = tmn::method_object("_reset", [](py::object self) {
            tmn::StepGuard guard(self);
            base_reset(self);
            self.attr("_sorted_data").attr("fill")(0.0);
            self.attr("_sorted_lens").attr("fill")(0);
        });
        ns["_rebuild_sorted"] = tmn::method_object("_rebuild_sorted", &rebuild_sorted);
        ns["set_state"] = tmn::method_object("set_state", &sorted_set_state, py::arg("state"));
        ns["resize"] = tmn::method_object("resize", &sorted_resize, py::arg("new_N_alloc"));
        g_sorted_base = tmn::make_class(m, "_SortedPctChangeStatBase", py::make_tuple(base), ns).release();
    }
    struct SortedOp {
        const char* cls;
        const char* name;
        const char* doc;
        int code;
    };
    // The three operators differ only in this code. They inherit one `_compute_stat`, so own_stat
    // recognizes them all by a single pointer, and the sorted kernel chooses the statistic from
    // the code.
    const SortedOp sorted_ops[] = {
        {"LongitudinalPctChangeMin", "longitudinal_pct_change_min", "Rolling min of pct_change values over window W.", 0},
        {"LongitudinalPctChangeMax", "longitudinal_pct_change_max", "Rolling max of pct_change values over window W.", 1},
        {"LongitudinalPctChangeMedian", "longitudinal_pct_change_median",
         "Rolling median of pct_change values over window W.", 2},
    };
    for (const SortedOp& op : sorted_ops) {
        py::dict ns = tmn::class_namespace(m, op.doc);
        ns["_name"] = op.name;
        ns["arity"] = 1;
        ns["_stat_code"] = op.code;
        ns["batch_reference"] = tmn::family::reference_method(ref, std::string(op.name) + "_batch_reference");
        tmn::make_class(m, op.cls, py::make_tuple(g_sorted_base), ns);
    }

    // Parameter schema and the family registry.
    py::dict schema;
    {
        schema["window"] = tmn::family::window_facts();
        py::dict agg = tmn::family::window_facts();
        agg["default"] = 1;
        schema["window_agg"] = agg;
    }
    // All five registry entries refer to this one dictionary, so a change made through one of them
    // shows in the others.
    m.attr("_WINDOW_SCHEMA") = schema;
    py::dict registry;
    const char* order[][2] = {{"longitudinal_pct_change_mean", "LongitudinalPctChangeMean"},
                              {"longitudinal_pct_change_std", "LongitudinalPctChangeStd"},
                              {"longitudinal_pct_change_min", "LongitudinalPctChangeMin"},
                              {"longitudinal_pct_change_max", "LongitudinalPctChangeMax"},
                              {"longitudinal_pct_change_median", "LongitudinalPctChangeMedian"}};
    // The classes are looked up on the module by name, so a name in this list that wasn't created
    // above makes the import fail at once.
    for (auto& row : order) {
        py::dict entry;
        entry["factory"] = tmn::lbind::make_factory(std::string(row[0]) + "_factory", m.attr(row[1]),
                                                    {"window", "N_alloc", "window_agg"}, 2, {py::none()}, 3);
        entry["schema"] = schema;
        registry[row[0]] = entry;
    }
    m.attr("CHANGE_TALLIES_ROTATIONS") = registry;
}
