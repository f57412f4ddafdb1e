// `_OwBase`, the ring-buffer base of every window-kernel rotation: the
// window check, the shared ring position and fill level, and the state
// protocol over the class's `_STATE_KEYS` / `_ARRAY_KEYS`.
//
// A restore is all-or-nothing: every entry is converted to the element type
// and shape of the array it replaces, the sorted windows are rebuilt from
// the ring when the state lacks them, and the whole window is checked
// against its invariants (what the kernels rely on) before the first
// attribute changes. Growth prepares every grown array before replacing any.
#include <algorithm>
#include <string>
#include <vector>

#include "kernels/span_kernels.hpp"
#include "py/instance_hooks.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/rotation_family.hpp"
#include "py/state_staging.hpp"
#include "py/step_lock.hpp"
#include "support.hpp"

namespace tmn::span {

namespace {

// Set once by define_ow_base, which keeps a reference for it. ow_init needs it to name the class
// in its super call, so it must be set before an instance is built.
py::handle g_ow_base;
// Used for arrays that come out of a state, so that errors speak of the state; checks on live
// arrays carry the instance instead.
const Who kState{nullptr, "State"};
// The module's own `_rebuild_sorted_window` methods (position-major rings,
// instrument-major rings), held for the process.
PyObject* g_own_rebuild[2] = {nullptr, nullptr};

// Whether `self` rebuilds its sorted windows with the module's own method
// for its layout: not when its class or its instance dictionary brings
// another, which set_state then calls instead.
bool own_rebuild(py::handle self, bool transposed) {
    // The instance dictionary is asked first, because an attribute there would win over the
    // class's method. _PyType_Lookup then walks the base classes without binding, so its result
    // can be compared by identity; an ordinary attribute read would give a fresh bound method that
    // equals no stored pointer.
    static PyObject* const name = PyUnicode_InternFromString("_rebuild_sorted_window");
    if (tmn::instance_shadows(self.ptr(), {name})) return false;
    return _PyType_Lookup(Py_TYPE(self.ptr()), name) == g_own_rebuild[transposed ? 1 : 0];
}

std::string attr_of(py::handle key) { return "_" + tmn::str(key); }

// Read through the instance, so a subclass's own key tuple is the one that applies.
py::tuple class_keys(py::handle self, const char* which) { return py::tuple(self.attr(which)); }

// A staged entry by key (borrowed), or null.
PyObject* staged_item(py::dict staged, const char* key) { return PyDict_GetItemString(staged.ptr(), key); }

[[noreturn]] void refuse(const std::string& message) { tmn::raise(PyExc_ValueError, message); }

// A Fault carries key, problem and instrument; callers test key first, as a null key means that
// nothing was found.
void raise_fault(const Fault& f) {
    refuse(std::string("State key '") + f.key + "' " + f.problem + " (instrument " + std::to_string(f.instrument) +
           ")");
}

// The key must be present: a missing one would hand a null handle to the cast. Each caller in
// check_staged tests staged_item beforehand.
int64_t staged_int(py::dict staged, const char* key) { return py::cast<int64_t>(py::handle(staged_item(staged, key))); }

// The sorted windows of the staged state, rebuilt from its ring; when the
// state holds no ring to rebuild from, the live sorted windows stay.
void rebuild_staged(py::handle self, py::dict staged, bool transposed) {
    const char* ring_key = transposed ? "ring_t" : "ring";
    const char* valid_key = transposed ? "valid_ring_t" : "valid_ring";
    PyObject* ring = staged_item(staged, ring_key);
    PyObject* valid = staged_item(staged, valid_key);
    // Dropping both sorted entries makes the copy loop in restore pass over them, so the live
    // arrays stay. At least one of the two is absent when a rebuild is asked for, and deleting an
    // absent key sets KeyError, hence the clear.
    if (!ring || !valid) {
        PyDict_DelItemString(staged.ptr(), "sorted_data");
        PyDict_DelItemString(staged.ptr(), "sorted_lens");
        PyErr_Clear();
        return;
    }
    // New arrays of the live shapes receive the rebuild, so a later refusal leaves the instance's
    // sorted windows untouched.
    py::object sorted = zeros(self.attr("_sorted_data").attr("shape"), "float64");
    py::object lens = zeros(self.attr("_sorted_lens").attr("shape"), "int64");
    // N and W come from the ring's own shape: a 20 by 100 ring means N = 100 and W = 20, and a
    // ring_t of 100 by 20 means the same. The views that follow then hold flags, sorted rows and
    // lengths to those sizes.
    const View r = typed(ring, Elem::F64, 2, false, kState, ring_key);
    const int64_t N = transposed ? r.rows : r.cols, W = transposed ? r.cols : r.rows;
    const View f = mat(valid, Elem::U8, false, r.rows, r.cols, kState, valid_key);
    const View s = mat(sorted.ptr(), Elem::F64, true, N, W, kState, "sorted_data");
    const View l = vec(lens.ptr(), Elem::I64, true, N, kState, "sorted_lens");
    if (N > 0 && W > 0) {
        if (transposed)
            rebuild_sorted_rows(r.as<double>(), f.as<uint8_t>(), s.as<double>(), l.as<int64_t>(), N, W);
        else
            tmn::delta::rebuild_sorted(r.as<double>(), f.as<uint8_t>(), s.as<double>(), l.as<int64_t>(), N, W);
    }
    // Replaces whatever the state gave for either key, so data and lengths come from one rebuild
    // even if the state held one of them. restore has set the given one aside before the call.
    staged["sorted_data"] = sorted;
    staged["sorted_lens"] = lens;
}

// The invariants of a staged window that the kernels rely on, for the keys
// the state holds: counters that move together, flags and ring values, the
// counts, the absolute-value ring, the sorted windows (where the class
// keeps them in step) and the change records.
void check_staged(py::handle self, py::dict staged, int64_t W, bool sorted_rebuilt, bool transposed) {
    const bool counters = staged_item(staged, "head") && staged_item(staged, "count");
    if (counters) {
        const int64_t head = staged_int(staged, "head"), count = staged_int(staged, "count");
        // count is the fill level and stops at the window. For W = 20, head 7 needs count 7 and
        // head 50 needs count 20; head 50 with count 19 is refused.
        if (count != std::min(head, W))
            refuse("State key 'count' is " + std::to_string(count) + "; expected " +
                   std::to_string(std::min(head, W)) + " for head " + std::to_string(head) + " and window " +
                   std::to_string(W));
        if (staged_item(staged, "current_timestep") && staged_int(staged, "current_timestep") != head)
            refuse("State key 'current_timestep' is " + std::to_string(staged_int(staged, "current_timestep")) +
                   "; expected " + std::to_string(head) + ", the value of 'head'");
    }
    // Without both counters there is nothing to tell how far the window is filled, so it is
    // checked as a full one.
    const int64_t count = counters ? staged_int(staged, "count") : W;

    const char* ring_key = transposed ? "ring_t" : "ring";
    const char* valid_key = transposed ? "valid_ring_t" : "valid_ring";
    PyObject* ring = staged_item(staged, ring_key);
    PyObject* valid = staged_item(staged, valid_key);
    if (ring && valid) {
        const View r = typed(ring, Elem::F64, 2, false, kState, ring_key);
        const int64_t N = transposed ? r.rows : r.cols, rows = transposed ? r.cols : r.rows;
        // The window axis is compared with the instance's own window, as the views below only
        // compare the staged arrays with one another.
        if (rows != W) refuse("State key '" + std::string(ring_key) + "' has shape " + describe(ring) + " for window " + std::to_string(W));
        const View f = mat(valid, Elem::U8, false, r.rows, r.cols, kState, valid_key);
        PyObject* nobs_obj = staged_item(staged, "nobs");
        // nobs may be absent from a class's keys; the null pointer then goes to ring_fault in
        // place of the counts.
        const int64_t* nobs = nobs_obj ? vec(nobs_obj, Elem::I64, false, N, kState, "nobs").as<int64_t>() : nullptr;
        // The last two values are the stride between positions and the stride between instruments.
        // With N = 100 and W = 20, position 3 of instrument 5 lies at 3 * 100 + 5 = 305 in a
        // position-major ring and at 5 * 20 + 3 = 103 in an instrument-major one.
        const RingLayout layout{r.as<double>(), f.as<uint8_t>(), transposed ? 1 : N, transposed ? W : 1};
        const Fault fault = ring_fault(layout, nobs, N, W, count, ring_key, valid_key);
        if (fault.key) raise_fault(fault);

        if (PyObject* abs_obj = staged_item(staged, "abs_ring")) {
            const View a = mat(abs_obj, Elem::F64, false, W, N, kState, "abs_ring");
            // The result is the first instrument reported as differing, or a negative number when
            // the rings agree; the sorted check below follows the same convention.
            const int64_t bad = abs_ring_mismatch(r.as<double>(), a.as<double>(), f.as<uint8_t>(), N, W);
            if (bad >= 0)
                refuse("State key 'abs_ring' does not hold the absolute values of 'ring' (instrument " +
                       std::to_string(bad) + ")");
        }

        PyObject* sorted_obj = staged_item(staged, "sorted_data");
        PyObject* lens_obj = staged_item(staged, "sorted_lens");
        // A class or instance can set this flag false to say that its sorted windows are not kept
        // in step with the ring. Comparing them would then refuse a legitimate state, so the check
        // is skipped.
        const bool kept = tmn::truthy(tmn::attr_or(self, "_maintain_sorted_window", py::bool_(true)));
        // Windows just rebuilt from this very ring need no comparison with it, and with no
        // instruments there is nothing to compare.
        if (sorted_obj && lens_obj && kept && !sorted_rebuilt && N > 0) {
            const View s = mat(sorted_obj, Elem::F64, false, N, W, kState, "sorted_data");
            const View l = vec(lens_obj, Elem::I64, false, N, kState, "sorted_lens");
            // Room for one window of W values, lent to the check as work space.
            std::vector<double> scratch(static_cast<size_t>(W));
            const int64_t bad = sorted_rows_mismatch(layout, s.as<double>(), l.as<int64_t>(), N, W, scratch.data());
            if (bad >= 0)
                refuse("State keys 'sorted_data' and 'sorted_lens' do not hold the valid values of '" +
                       std::string(ring_key) + "' (instrument " + std::to_string(bad) + ")");
        }
    }

    // The change records are checked only as a set of five; if a class holds fewer of them, the
    // whole block is passed over.
    bool records = true;
    for (const char* k : {"per_inst_count", "prev_value", "last_change_value", "last_change_timestep", "steps_since_change"})
        records = records && staged_item(staged, k);
    if (records) {
        PyObject* seen_obj = staged_item(staged, "per_inst_count");
        const View seen = typed(seen_obj, Elem::I64, 1, false, kState, "per_inst_count");
        // The length of per_inst_count sets N here, since this block also serves classes without a
        // ring; the other four arrays must match it.
        const int64_t N = seen.rows;
        const View prev = vec(staged_item(staged, "prev_value"), Elem::F64, false, N, kState, "prev_value");
        const View lcv = vec(staged_item(staged, "last_change_value"), Elem::F64, false, N, kState, "last_change_value");
        const View lct =
            vec(staged_item(staged, "last_change_timestep"), Elem::I64, false, N, kState, "last_change_timestep");
        const View ssc = vec(staged_item(staged, "steps_since_change"), Elem::I64, false, N, kState, "steps_since_change");
        // A state without its own timestep is checked against time 0.
        const int64_t now = staged_item(staged, "current_timestep") ? staged_int(staged, "current_timestep") : 0;
        const Fault fault = change_fault(seen.as<int64_t>(), prev.as<double>(), lcv.as<double>(), lct.as<int64_t>(),
                                         ssc.as<int64_t>(), N, W, now);
        if (fault.key) raise_fault(fault);
    }
}

}  // namespace

// ---------------------------------------------------------------- shared pieces

py::object zeros(py::object shape, const char* dtype) { return numpy().attr("zeros")(shape, numpy().attr(dtype)); }

// A scalar value is broadcast over the shape, and the dtype is given by name so that an integer
// fill such as 0 does not yield an integer array.
py::object full(py::object shape, py::handle value, const char* dtype) {
    return numpy().attr("full")(shape, value, numpy().attr(dtype));
}

// The contents are arbitrary until written, so it suits work arrays only.
py::object empty_f64(py::handle n) { return numpy().attr("empty")(n, numpy().attr("float64")); }

// Grows the first axis and keeps the others: (100, 20) with n = 150 becomes (150, 20), rows 0 to
// 99 copied and the rest zero. The dtype follows the old array, and arr itself is not changed.
py::object grown_rows(py::handle arr, py::handle old_n, py::handle n) {
    py::tuple shape(arr.attr("shape"));
    py::list grown;
    grown.append(n);
    for (size_t k = 1; k < shape.size(); ++k) grown.append(shape[k]);
    py::object fresh = numpy().attr("zeros")(py::tuple(grown), arr.attr("dtype"));
    fresh[py::slice(py::none(), old_n, py::none())] = arr;
    return fresh;
}

// Grows the instrument axis where it comes last: (20, 100) becomes (20, 150), and (100,) becomes
// (150,). Old columns are copied, new ones take fill, and the dtype is kept.
py::object grown_last(py::handle arr, py::handle old_n, py::handle n, py::handle fill) {
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object cols = py::slice(py::none(), old_n, py::none());
    if (py::cast<int>(arr.attr("ndim")) == 2) {
        py::object fresh = numpy().attr("full")(py::make_tuple(py::tuple(arr.attr("shape"))[0], n), fill, arr.attr("dtype"));
        fresh[py::make_tuple(all, cols)] = arr;
        return fresh;
    }
    py::object fresh = numpy().attr("full")(n, fill, arr.attr("dtype"));
    fresh[cols] = arr;
    return fresh;
}

void check_growth(py::handle self, py::handle new_n_alloc) {
    py::object old = get(self, names.n_alloc);
    // An equal size is refused as well, so resizing from 100 to 100 raises.
    if (new_n_alloc <= old)
        tmn::raise(PyExc_ValueError, "resize() only supports growth. Current N_alloc=" + tmn::str(old) +
                                         ", requested=" + tmn::str(new_n_alloc) + ".");
}

void ow_init(py::object self, py::object window, py::object n_alloc, py::kwargs kwargs) {
    // A window is a count of rows: a float or bool in range would only fail
    // later, row by row (the change trackers have no ring to refuse it).
    tmn::family::check_row_count_window(window);
    // Works on a copy of the keywords and puts N_alloc in by name, since the next __init__ in line
    // receives keywords only.
    py::dict kw(kwargs);
    kw["N_alloc"] = n_alloc;
    // The two-argument form of super is needed because a C++ function has no class cell from which
    // Python could infer the class. It continues along the instance's own method resolution order
    // after _OwBase.
    tmn::builtins().attr("super")(g_ow_base, self).attr("__init__")(**kw);
    self.attr("window") = window;
    // head counts all steps taken and count the filled rows, so a new instance starts with both at
    // zero, which satisfies count = min(head, W).
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
}

void ow_reset(py::object self) {
    // arrays_reset calls in here while already holding the guard, so it is taken twice on one
    // thread; resize_with and ow_resize nest in the same way.
    tmn::StepGuard step(self);
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
}

// Each `_ARRAY_KEYS` array grows along its last axis; the new entries take
// the class's `_GROWTH_FILL` value for the key (zero where it names none).
void ow_resize(py::object self, py::object new_n_alloc) {
    tmn::StepGuard step(self);
    check_growth(self, new_n_alloc);
    py::object old = get(self, names.n_alloc);
    // The fill table is read from the type, so an entry put on one instance has no effect.
    py::object fills = tmn::attr_or(py::type::handle_of(self), "_GROWTH_FILL", py::none());
    std::vector<std::pair<std::string, py::object>> grown;
    for (py::handle key : class_keys(self, "_ARRAY_KEYS")) {
        py::object fill = py::int_(0);
        if (!fills.is_none() && tmn::contains(fills, key)) fill = fills[key];
        // Collected in a local list first: a failed allocation for a later key leaves the earlier
        // attributes as they were.
        grown.emplace_back(attr_of(key), grown_last(self.attr(attr_of(key).c_str()), old, new_n_alloc, fill));
    }
    // The output buffer is made new and filled with NaN; results of the previous step are not
    // carried over.
    py::object buf = full(new_n_alloc, py::float_(kNaN), "float64");
    for (auto& [attr, fresh] : grown) self.attr(attr.c_str()) = fresh;
    set(self, names.output_buf, buf);
    set(self, names.n_alloc, new_n_alloc);
}

void resize_with(py::object self, py::object new_n_alloc, const std::vector<std::pair<PyObject*, Grow>>& own) {
    tmn::StepGuard step(self);
    check_growth(self, new_n_alloc);
    py::object old = get(self, names.n_alloc);
    std::vector<std::pair<PyObject*, py::object>> ready;
    // Rows and Cols keep the old contents. Any other mode gives an uninitialised vector of the new
    // length, which is right only for work arrays.
    for (const auto& [name, how] : own) {
        py::object arr = get(self, name);
        ready.emplace_back(name, how == Grow::Rows   ? grown_rows(arr, old, new_n_alloc)
                                 : how == Grow::Cols ? grown_last(arr, old, new_n_alloc, py::int_(0))
                                                     : empty_f64(new_n_alloc));
    }
    // Runs after the own arrays have been grown, because it replaces the stored N_alloc. Anything
    // that fails up to here, growth of the shared arrays included, leaves the instance at its old
    // size; only the assignments below remain.
    ow_resize(self, new_n_alloc);
    for (auto& [name, fresh] : ready) set(self, name, fresh);
}

py::object arrays_init(std::vector<ArraySpec> arrays) {
    return tmn::method_object(
        "__init__",
        [arrays](py::object self, py::object window, py::object n_alloc) {
            // Comes first because it checks the window, which the shapes below use as a dimension.
            ow_init(self, window, n_alloc, py::kwargs());
            for (const ArraySpec& a : arrays) {
                // With window 20 and N_alloc 100, WN gives (20, 100), NW gives (100, 20), N gives
                // 100 and the remaining case gives 20. The casts to py::object give the branches
                // of the conditional one common type.
                py::object shape = a.dims == Dims::WN   ? py::object(py::make_tuple(window, n_alloc))
                                   : a.dims == Dims::NW ? py::object(py::make_tuple(n_alloc, window))
                                   : a.dims == Dims::N  ? n_alloc
                                                        : window;
                // State arrays start at zero, so all valid flags are off and all counts are 0.
                // Work arrays are left uninitialised, as a kernel fills them before reading.
                self.attr(a.attr) = numpy().attr(a.work ? "empty" : "zeros")(shape, numpy().attr(a.dtype));
            }
        },
        py::arg("window"), py::arg("N_alloc"));
}

py::object arrays_reset(std::vector<ArraySpec> arrays) {
    return tmn::method_object("_reset", [arrays](py::object self) {
        tmn::StepGuard step(self);
        ow_reset(self);
        // Zeroes the arrays in place, so the array objects stay the same for whoever holds a
        // reference to them.
        for (const ArraySpec& a : arrays)
            if (!a.work) self.attr(a.attr).attr("fill")(0);
    });
}

py::dict state_of(py::object self) {
    tmn::StepGuard step(self);  // a snapshot never catches a step half done
    py::dict out;
    for (py::handle key : class_keys(self, "_STATE_KEYS")) {
        py::object v = self.attr(attr_of(key).c_str());
        // Arrays are copied because later steps write into the live ones and would otherwise alter
        // the snapshot. The counters are Python integers, which cannot change, and go in as they
        // are.
        out[key] = is_array(v.ptr()) ? v.attr("copy")() : v;
    }
    return out;
}

void restore(py::object self, py::object state, bool transposed) {
    tmn::StepGuard step(self);
    tmn::staging::require_mapping(state);
    // The window comes from the instance and not from the state, so a state saved with another
    // window fails the shape checks.
    const int64_t W = as_i64(get(self, names.window).ptr(), Who{self.ptr(), nullptr}, "window");
    py::dict staged;
    bool rebuild = false;
    for (py::handle key : class_keys(self, "_STATE_KEYS")) {
        const std::string k = tmn::str(key);
        // Only the sorted keys may be missing, as they can be derived from the ring. Any other gap
        // raises KeyError with the key itself as its argument, the way a dictionary lookup would.
        if (!tmn::contains(state, key)) {
            if (k == "sorted_data" || k == "sorted_lens") {
                rebuild = true;
                continue;
            }
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw py::error_already_set();
        }
        py::object current = self.attr(attr_of(key).c_str());
        // count is capped at the window. Other entries get the largest int64 less one as their
        // upper bound, so a counter at that limit can still be raised by one without overflow.
        const long long hi = k == "count" ? W : 0x7ffffffffffffffeLL;
        staged[key] = tmn::staging::entry(key, current, tmn::staging::item(state, key), 0, hi);
    }
    // The staged rebuild checks the restored ring either way; an overriding
    // rebuild then makes the sorted windows itself, from the restored ring.
    // (A sorted key the state holds is restored as given before it runs.)
    const bool own = !rebuild || own_rebuild(self, transposed);
    py::dict given;
    // When a rebuild is due, at most one of the two keys was supplied. It is saved here because
    // rebuild_staged overwrites both entries with its own result.
    for (const char* k : {"sorted_data", "sorted_lens"})
        if (PyObject* v = staged_item(staged, k)) given[k] = py::handle(v);
    if (rebuild) rebuild_staged(self, staged, transposed);
    // Runs after the rebuild and before the first write to the instance. The rebuild flag spares
    // the comparison of sorted windows that were just derived from the ring.
    check_staged(self, staged, W, rebuild, transposed);
    // An overriding method is to make the sorted windows, so the staged ones served for checking
    // only. A key the state supplied goes back in as given; the other is removed, so the live
    // array stays until the override runs.
    if (!own) {
        for (const char* k : {"sorted_data", "sorted_lens"}) {
            if (given.contains(k))
                staged[k] = given[k];
            else if (staged.contains(k))
                PyDict_DelItemString(staged.ptr(), k);
        }
    }
    for (auto item : staged) {
        const std::string attr = attr_of(item.first);
        py::object current = self.attr(attr.c_str());
        // Arrays are filled in place, so existing references to them see the restored values,
        // while counters are replaced by assignment.
        if (is_array(current.ptr()))
            numpy().attr("copyto")(current, item.second);
        else
            self.attr(attr.c_str()) = item.second;
    }
    // Called last, as an override reads the ring and counters from the instance, and through
    // attribute lookup, so the replacement is the one that runs.
    if (!own) self.attr("_rebuild_sorted_window")();
}

py::object rebuild_method(bool transposed) {
    py::object fn = tmn::method_object("_rebuild_sorted_window",
                                       [transposed](py::object self) { rebuild_sorted(self, transposed); });
    // The extra reference keeps the function alive, so the pointer that own_rebuild compares
    // cannot be reused by another object. A second call for the same layout overwrites the slot,
    // and a class built with the earlier function would then count as overriding it.
    g_own_rebuild[transposed ? 1 : 0] = fn.inc_ref().ptr();
    return fn;
}

// The sorted windows rebuilt in place from the instance's ring.
void rebuild_sorted(py::object self, bool transposed) {
    tmn::StepGuard step(self);
    const char* ring_name = transposed ? "_ring_t" : "_ring";
    const char* valid_name = transposed ? "_valid_ring_t" : "_valid_ring";
    // Every subclass inherits the method, including those with no sorted window; for them the
    // missing attribute makes the call a no-op.
    for (const char* a : {"_sorted_data", "_sorted_lens", ring_name, valid_name})
        if (!tmn::has_attr(self, a)) return;
    const Who who{self.ptr(), nullptr};
    // These objects own references for the rest of the call. The views are bare pointers, and
    // without the references another thread could free an array once the interpreter lock is
    // released.
    py::object ring = self.attr(ring_name), valid = self.attr(valid_name);
    py::object sorted = self.attr("_sorted_data"), lens = self.attr("_sorted_lens");
    const View r = typed(ring.ptr(), Elem::F64, 2, false, who, ring_name);
    const int64_t N = transposed ? r.rows : r.cols, W = transposed ? r.cols : r.rows;
    const View f = mat(valid.ptr(), Elem::U8, false, r.rows, r.cols, who, valid_name);
    const View s = mat(sorted.ptr(), Elem::F64, true, N, W, who, "_sorted_data");
    const View l = vec(lens.ptr(), Elem::I64, true, N, who, "_sorted_lens");
    if (N <= 0 || W <= 0) return;
    // Declared after the Python objects, so it is destroyed before them and the interpreter lock
    // is held again when their references drop. Nothing below may touch Python.
    tmn::unlocked nogil;
    if (transposed)
        rebuild_sorted_rows(r.as<double>(), f.as<uint8_t>(), s.as<double>(), l.as<int64_t>(), N, W);
    else
        tmn::delta::rebuild_sorted(r.as<double>(), f.as<uint8_t>(), s.as<double>(), l.as<int64_t>(), N, W);
}

// ---------------------------------------------------------------- the class

py::object define_ow_base(py::module_& m, py::handle rotation_base) {
    py::dict ns = tmn::class_namespace(m, "Base for O(W) rotations with ring buffer.");
    // Empty by default, so a subclass that names no keys has an empty state and resizes only its
    // output buffer and N_alloc.
    ns["_STATE_KEYS"] = py::tuple();
    ns["_ARRAY_KEYS"] = py::tuple();
    ns["__init__"] = tmn::method_object("__init__", &ow_init, py::arg("window"), py::arg("N_alloc"));
    ns["stateful"] = tmn::family::read_only(py::cpp_function([](py::object) { return true; }, py::name("stateful")));
    ns["min_periods"] = tmn::family::read_only(py::cpp_function([](py::object) { return 1; }, py::name("min_periods")));
    ns["get_state"] = tmn::method_object("get_state", &state_of);
    // false selects the position-major keys ring and valid_ring; a class with instrument-major
    // rings has to bring its own set_state.
    ns["set_state"] = tmn::method_object(
        "set_state", [](py::object self, py::object state) { restore(self, state, false); }, py::arg("state"));
    // Fills the position-major slot that own_rebuild compares with, so a subclass that does not
    // override the method gets the staged rebuild.
    ns["_rebuild_sorted_window"] = rebuild_method(false);
    ns["checkpoint"] = tmn::family::checkpoint_method();
    ns["recover"] = tmn::family::recover_method();
    ns["_reset"] = tmn::method_object("_reset", &ow_reset);
    ns["resize"] = tmn::method_object("resize", &ow_resize, py::arg("new_N_alloc"));
    py::object cls = tmn::make_class(m, "_OwBase", py::make_tuple(rotation_base), ns);
    // Keeps a reference beyond the one returned, so the class outlives the module attribute that
    // names it. Subclasses take the returned object as their base, so this has to run before they
    // are defined.
    g_ow_base = cls.inc_ref();
    return cls;
}

}  // namespace tmn::span
