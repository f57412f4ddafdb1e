// Event trade rotations: position operators that enter on a change of a
// trigger input (and hold for a number of valid rows) or on a positive
// change input (and hold until an exit input fires), and the profit and
// loss of positions held a trading lag and a holding lag earlier.
//
// All five share one table-driven state protocol, `_EventTradeStateBase`:
// a class lists its state fields in `_STATE_ITEMS` (state key, attribute,
// element type) and the per-instrument arrays that follow a change of
// capacity in `_RESIZE_SPECS` (attribute, fill of new slots, element type).
// A restore converts and checks every entry (element type, one entry per
// instrument slot, integers that fit) before any field changes: a state
// that cannot be restored is logged and changes nothing. `set_state` then
// returns as if it had (it never raises for such a state), `recover`
// answers false, and `_restore_or_raise` raises the error, for the callers
// that must know.
//
// `compute` is a raw fastcall method per operator; its arrays are checked
// against N before the loop runs without the interpreter lock.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kernels/event_kernels.hpp"
#include "py/instance_hooks.hpp"
#include "py/kernel_args.hpp"
#include "py/module_entry.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"
#include "py/structured_log.hpp"

namespace py = pybind11;
namespace ev = tmn::event;
namespace ka = tmn::kargs;
using ka::Who;

namespace {

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

struct Names {
    PyObject *n_alloc, *output_buf, *period, *prev_trigger, *held_value, *periods_remaining, *in_position,
        *position_buf, *head, *count, *trading_ts, *holding_ts, *max_lag;
};
Names names;

py::handle g_np, g_log, g_mapping, g_int_type;
py::handle g_base, g_classes[5];

bool is_mapping(py::handle o) { return tmn::is_instance(o, g_mapping); }

// --------------------------------------------------------------- logging

// `log.warning(event, exc_info=True, **fields)` with `error` as the exception
// being handled, so that the logger attaches it and its traceback.
void log_failure(const char* event, py::error_already_set& error, py::dict fields = py::dict()) {
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(error.value().ptr());
    fields["exc_info"] = true;
    try {
        g_log.attr("warning")(event, **fields);
    } catch (...) {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        throw;
    }
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
}

bool conversion_error(py::error_already_set& e) {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_AttributeError);
}

// --------------------------------------------------------------- conversions

std::string key_text(py::handle key) { return "State key " + tmn::repr(key); }

bool is_integer_dtype(py::handle dtype) {
    return g_np.attr("dtype")(dtype).attr("kind").cast<std::string>() == "i";
}

// `value` as a new C-contiguous array of `dtype`. Integer arrays take
// integers, or finite floats (truncated toward zero), within their range.
py::object convert_array(py::handle value, py::handle dtype) {
    py::dict kw;
    kw["dtype"] = dtype;
    kw["order"] = "C";
    kw["copy"] = true;
    if (!is_integer_dtype(dtype)) return g_np.attr("array")(value, **kw);
    py::object arr = g_np.attr("asarray")(value);
    const std::string kind = arr.attr("dtype").attr("kind").cast<std::string>();
    py::object info = g_np.attr("iinfo")(dtype);
    const std::string range = "values outside " + tmn::str(info.attr("dtype")) + " range";
    if (py::int_(arr.attr("size")).cast<long long>() > 0) {
        if (kind == "f") {
            if (!tmn::truthy(g_np.attr("isfinite")(arr).attr("all")()))
                tmn::raise(PyExc_ValueError, "a value that is no integer");
            // Compared as floats: the type's bounds are powers of two, exact.
            const double lo = py::float_(info.attr("min")).cast<double>();
            const double hi = -lo;
            if (arr.attr("min")() < py::float_(lo) || !(arr.attr("max")() < py::float_(hi)))
                tmn::raise(PyExc_ValueError, range);
        } else if (kind == "i" || kind == "u") {
            if (arr.attr("min")() < info.attr("min") || arr.attr("max")() > info.attr("max"))
                tmn::raise(PyExc_ValueError, range);
        }
    }
    try {
        return g_np.attr("array")(arr, **kw);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OverflowError)) tmn::raise_from(PyExc_ValueError, range, e);
        throw;
    }
}

// An integer row: int(value), which truncates a float toward zero and
// parses text that spells a whole number, within int64 and with room to
// advance.
py::object convert_integer(py::handle key, py::handle value) {
    py::object v = tmn::steal(PyNumber_Long(value.ptr()));
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || x == kMaxI64)
        tmn::raise(PyExc_ValueError, key_text(key) + " does not fit a signed 64-bit counter; got " + tmn::str(v));
    return v;
}

// state.get(key) as an array of `dtype`, none when absent or none. A value
// that does not convert is logged (with `log_it`) and, with `failed`,
// refused with an error naming the key; without it answered with none.
py::object robust_row(py::handle state, py::handle key, py::handle dtype, bool* failed, bool log_it = true) {
    try {
        py::object v = state.attr("get")(key);
        if (v.is_none()) return py::none();
        return convert_array(v, dtype);
    } catch (py::error_already_set& e) {
        if (!conversion_error(e)) throw;
        if (log_it) {
            py::dict fields;
            fields["key"] = key;
            log_failure("event_trade.robust_set_state_failed", e, fields);
        }
        if (!failed) return py::none();
        *failed = true;
        tmn::raise_from(PyExc_ValueError,
                        key_text(key) + " does not convert to " + tmn::str(g_np.attr("dtype")(dtype)) + ": " +
                            tmn::str(e.value()),
                        e);
    }
}

// --------------------------------------------------------------- restore

struct Staged {
    py::object attr;
    py::object value;
};

// Every entry the class lists, converted and checked before any field
// changes. Arrays are vectors with one entry per instrument slot (`_n_alloc`
// of them, or one length for all while the instance has no capacity yet);
// `ring_rows` > 0 makes them (ring_rows, slots) matrices instead.
std::vector<Staged> stage(py::handle self, py::handle state, int64_t ring_rows, bool log_rows) {
    py::tuple items(py::getattr(py::type::handle_of(self), "_STATE_ITEMS", py::tuple()));
    py::object cap = ka::get(self, names.n_alloc);
    int64_t slots = cap.is_none() ? -1 : py::int_(cap).cast<int64_t>();
    std::vector<Staged> out;
    for (py::handle row : items) {
        py::tuple r(py::reinterpret_borrow<py::object>(row));
        py::object key = r[0], attr = r[1], dtype = r[2];
        if (dtype.is(g_int_type)) {
            if (!tmn::contains(state, key)) continue;
            out.push_back({attr, convert_integer(key, tmn::steal(PyObject_GetItem(state.ptr(), key.ptr())))});
            continue;
        }
        bool failed = false;
        py::object arr = robust_row(state, key, dtype, &failed, log_rows);
        if (arr.is_none()) continue;
        py::tuple shape(arr.attr("shape"));
        const size_t want_ndim = ring_rows > 0 ? 2 : 1;
        const int64_t n = shape.size() == want_ndim ? shape[want_ndim - 1].cast<int64_t>() : -1;
        const bool rows_ok = ring_rows <= 0 || (shape.size() == 2 && shape[0].cast<int64_t>() == ring_rows);
        if (n < 0 || !rows_ok || (slots >= 0 && n != slots)) {
            std::string want = ring_rows > 0 ? "(" + std::to_string(ring_rows) + ", " : "(";
            want += slots >= 0 ? std::to_string(slots) : std::string("slots");
            want += ring_rows > 0 ? ")" : ",)";
            tmn::raise(PyExc_ValueError,
                       key_text(key) + " has shape " + tmn::repr(shape) + "; expected " + want);
        }
        slots = n;  // an instance without a capacity takes one length for all
        out.push_back({attr, arr});
    }
    return out;
}

// The restore shared by every trade operator: all entries staged, then all
// committed (a field that cannot be set puts back those set before it). A
// state that cannot be restored is logged and its error raised, with nothing
// changed; `rows()` gives the ring's rows of a class that keeps a ring.
template <class Rows>
void restore(py::handle self, py::handle state, Rows rows, bool log_rows) {
    tmn::StepGuard guard(self);
    if (!is_mapping(state)) tmn::raise(PyExc_TypeError, "State must be a mapping; got " + tmn::type_name(state));
    std::vector<Staged> staged, before;
    try {
        staged = stage(self, state, rows(), log_rows);
        for (Staged& s : staged) before.push_back({s.attr, py::getattr(self, s.attr)});
        size_t done = 0;
        try {
            for (; done < staged.size(); ++done) py::setattr(self, staged[done].attr, staged[done].value);
        } catch (py::error_already_set&) {
            for (size_t i = 0; i < done; ++i) py::setattr(self, before[i].attr, before[i].value);
            throw;
        }
    } catch (py::error_already_set& e) {
        if (conversion_error(e)) log_failure("event_trade.set_state_failed", e);
        throw;
    }
}

void base_restore(py::handle self, py::handle state) {
    restore(self, state, [] { return int64_t{0}; }, true);
}

py::handle g_own_set_state[2];  // the base's set_state and EventPnl's

// Whether the class of `self` keeps one of this module's set_state methods
// and the instance replaces it in none of its own attributes (where
// attribute lookup would find it first).
bool own_set_state(py::handle self) {
    static PyObject* name = PyUnicode_InternFromString("set_state");
    PyObject* found = _PyType_Lookup(Py_TYPE(self.ptr()), name);
    if (found != g_own_set_state[0].ptr() && found != g_own_set_state[1].ptr()) return false;
    return !tmn::instance_shadows(self.ptr(), {name});
}

// set_state: the restore, which never raises for a state that is not a
// mapping (nothing changes) nor for one it cannot convert (logged, nothing
// changes); other errors (an infinite integer's overflow) pass.
template <void (*Restore)(py::handle, py::handle)>
void tolerant_set_state(py::object self, py::object state) {
    if (!is_mapping(state)) return;
    try {
        Restore(self, state);
    } catch (py::error_already_set& e) {
        if (!conversion_error(e)) throw;
    }
}

// _restore_or_raise(state): the restore of set_state, raising what set_state
// logs and drops, for the callers that must know whether a state applied
// (recover, the operator store). A class with a set_state of its own gets
// that one, which may not say.
template <void (*Restore)(py::handle, py::handle)>
void restore_or_raise(py::object self, py::object state) {
    if (own_set_state(self))
        Restore(self, state);
    else
        self.attr("set_state")(state);
}

py::dict base_get_state(py::object self) {
    tmn::StepGuard guard(self);  // a snapshot never catches a step half done
    py::dict out;
    py::tuple items(py::getattr(py::type::handle_of(self), "_STATE_ITEMS", py::tuple()));
    for (py::handle row : items) {
        py::tuple r(py::reinterpret_borrow<py::object>(row));
        py::object v = py::getattr(self, r[1]);
        out[r[0]] = (!v.is_none() && tmn::has_attr(v, "copy")) ? v.attr("copy")() : v;
    }
    return out;
}

void base_checkpoint(py::object self, py::object utility) {
    tmn::StepGuard guard(self);
    py::object name = self.attr("_name");
    py::object state = self.attr("get_state")();
    utility.attr("write")(name, state);
}

// True when the utility had a state and it was restored whole; false when it
// had none, something that is no mapping, or a state that could not be
// restored (logged; the live state kept). Errors of the utility pass.
bool base_recover(py::object self, py::object utility) {
    tmn::StepGuard guard(self);
    py::object state = utility.attr("read")(self.attr("_name"));
    if (state.is_none() || !is_mapping(state)) return false;
    try {
        self.attr("_restore_or_raise")(state);
    } catch (py::error_already_set& e) {
        if (!conversion_error(e)) throw;
        return false;
    }
    return true;
}

// --------------------------------------------------------------- resize

int64_t new_capacity(py::handle n) {
    if (PyBool_Check(n.ptr()) || !PyIndex_Check(n.ptr()))
        tmn::raise(PyExc_TypeError, "new_N_alloc must be an integer; got " + tmn::type_name(n));
    py::object v = tmn::steal(PyNumber_Index(n.ptr()));
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || x < 0)
        tmn::raise(PyExc_ValueError, "new_N_alloc must be a non-negative integer; got " + tmn::str(v));
    return x;
}

py::object resize_state_array(py::object old, py::object new_n, py::object fill, py::object dtype) {
    py::object out = g_np.attr("full")(new_n, fill, dtype);
    const int64_t n = py::int_(new_n).cast<int64_t>();
    const int64_t k = std::min<int64_t>(py::len(old), n);
    py::slice head(0, k, 1);
    out[head] = g_np.attr("asarray")(old)[head];
    return out;
}

void finish_resize(py::handle self, int64_t n) {
    ka::set(self, names.output_buf, g_np.attr("empty")(n, g_np.attr("float64")));
    ka::set(self, names.n_alloc, ka::py_i64(n));
}

void base_resize(py::object self, py::object new_n_alloc) {
    tmn::StepGuard guard(self);
    const int64_t n = new_capacity(new_n_alloc);
    py::object cap = ka::py_i64(n);
    std::vector<Staged> grown;
    py::tuple specs(py::getattr(py::type::handle_of(self), "_RESIZE_SPECS", py::tuple()));
    for (py::handle row : specs) {
        py::tuple r(py::reinterpret_borrow<py::object>(row));
        py::object old = py::getattr(self, r[0]);
        if (old.is_none()) continue;
        grown.push_back({r[0], resize_state_array(old, cap, r[1], r[2])});
    }
    for (Staged& s : grown) py::setattr(self, s.attr, s.value);
    finish_resize(self, n);
}

// --------------------------------------------------------------- checked buffers

struct Inputs {
    tmn::ref hold[3];
    const double* p[3];
};

// The first `k` rows of a compute call's `args`, each with at least N entries.
Inputs inputs_of(PyObject* seq, int k, int64_t N, const Who& who) {
    static const char* const labels[] = {"args[0]", "args[1]", "args[2]"};
    const Py_ssize_t given = PySequence_Length(seq);
    if (given < 0) throw py::error_already_set();
    if (given < k)
        ka::fail(PyExc_ValueError, who, "args must hold " + std::to_string(k) + " inputs; got " + std::to_string(given));
    Inputs in;
    for (int i = 0; i < k; ++i) {
        in.hold[i] = tmn::ref::steal(PySequence_GetItem(seq, i));
        if (!in.hold[i]) throw py::error_already_set();
        in.p[i] = ka::data<double>(ka::vector_arg(in.hold[i].get(), NPY_FLOAT64, false, N, who, labels[i]));
    }
    return in;
}

struct Call {
    PyObject* a[6];
    Who who;
    int64_t N;
};

Call bind_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Call c;
    if (nargs == 6 && !kwnames) {
        for (int i = 0; i < 6; ++i) c.a[i] = args[i];
    } else {
        ka::bind("compute", ka::kComputeParams, args, nargs, kwnames, c.a);
    }
    c.who = Who{c.a[0], nullptr};
    c.N = ka::as_i64(c.a[5], c.who, "N");
    if (c.N < 0) ka::fail(PyExc_ValueError, c.who, "N must be non-negative; got " + std::to_string(c.N));
    return c;
}

py::object np_full(int64_t n, py::object fill, const char* dtype) {
    return g_np.attr("full")(ka::py_i64(n), fill, g_np.attr(dtype));
}

// A state vector that is missing is created with N entries of `fill`.
py::object ensure(py::handle self, PyObject* attr, int64_t N, py::object fill, const char* dtype) {
    py::object v = ka::get(self, attr);
    if (!v.is_none()) return v;
    v = np_full(N, fill, dtype);
    ka::set(self, attr, v);
    return v;
}

// The same for a step: the vector, or on the first step after a partial
// restore a new one of `fill` (an integer for an int64 vector).
[[gnu::cold, gnu::noinline]] tmn::ref fill_missing(PyObject* self, PyObject* attr, int64_t N, double fill,
                                                   const char* dtype) {
    py::object f = std::string(dtype) == "int64" ? py::object(py::int_(static_cast<long long>(fill)))
                                                 : py::object(py::float_(fill));
    return tmn::ref::steal(ensure(py::handle(self), attr, N, f, dtype).release().ptr());
}

tmn::ref ensure_ref(PyObject* self, PyObject* attr, int64_t N, double fill, const char* dtype) {
    tmn::ref v = ka::get_ref(self, attr);
    if (v.get() != Py_None) return v;
    return fill_missing(self, attr, N, fill, dtype);
}

bool is_none_attr(PyObject* self, PyObject* attr) { return ka::get_ref(self, attr).get() == Py_None; }

// Before a step makes the instance's missing vectors from its N: the row's
// `k` inputs and its output hold N entries. An N the row does not back is
// refused as it would be later in the step, not made into arrays first (a
// MemoryError for an N past memory) or kept by an instance whose step was
// refused.
[[gnu::cold, gnu::noinline]] void check_row(const Call& c, int k, const char* output = "output_buf") {
    (void)inputs_of(c.a[1], k, c.N, c.who);
    (void)ka::vector_arg(c.a[4], NPY_FLOAT64, true, c.N, c.who, output);
}

// --------------------------------------------------------------- trigger positions

// An instance built without a capacity gets its vectors at its first step.
template <bool Hold>
[[gnu::cold, gnu::noinline]] void trigger_vectors(PyObject* self, int64_t N) {
    const py::object nan = py::float_(ev::kNaN);
    ka::set(self, names.prev_trigger, np_full(N, nan, "float64"));
    if (Hold) ka::set(self, names.held_value, np_full(N, nan, "float64"));
    ka::set(self, names.periods_remaining, np_full(N, py::int_(0), "int64"));
}

template <bool Hold>
tmn::ref trigger_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Call c = bind_compute(args, nargs, kwnames);
    PyObject* const self = c.a[0];
    tmn::StepGuard step(self);
    if (is_none_attr(self, names.prev_trigger) || (Hold && is_none_attr(self, names.held_value)) ||
        is_none_attr(self, names.periods_remaining))
        check_row(c, 2);
    if (is_none_attr(self, names.prev_trigger)) trigger_vectors<Hold>(self, c.N);
    // A partial restore may have left a companion array missing.
    const tmn::ref prev = ka::get_ref(self, names.prev_trigger);
    const tmn::ref held =
        Hold ? ensure_ref(self, names.held_value, c.N, ev::kNaN, "float64") : tmn::ref::borrow(Py_None);
    const tmn::ref remaining = ensure_ref(self, names.periods_remaining, c.N, 0.0, "int64");
    const int64_t period = ka::attr_i64(self, names.period, c.who, "_period");
    const Inputs in = inputs_of(c.a[1], 2, c.N, c.who);
    double* out = ka::data<double>(ka::vector_arg(c.a[4], NPY_FLOAT64, true, c.N, c.who, "output_buf"));
    double* pp = ka::data<double>(ka::vector_arg(prev.get(), NPY_FLOAT64, true, c.N, c.who, "_prev_trigger"));
    double* hp = Hold ? ka::data<double>(ka::vector_arg(held.get(), NPY_FLOAT64, true, c.N, c.who, "_held_value")) : nullptr;
    int64_t* rp = ka::data<int64_t>(ka::vector_arg(remaining.get(), NPY_INT64, true, c.N, c.who, "_periods_remaining"));
    if (c.N > 0) {
        tmn::unlocked nogil;
        ev::trigger_step<Hold>(in.p[0], in.p[1], pp, hp, rp, out, period, c.N);
    }
    return ka::zero_ref();
}

void trigger_init(py::handle cls, bool hold, py::object self, py::object period, py::object n_alloc,
                  py::kwargs kwargs) {
    py::dict kw(kwargs);
    kw["N_alloc"] = n_alloc;
    tmn::builtins().attr("super")(cls, self).attr("__init__")(**kw);
    py::object p = tmn::steal(PyNumber_Long(period.ptr()));
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(p.ptr(), &overflow);
    if (overflow != 0) tmn::raise(PyExc_OverflowError, "period does not fit a signed 64-bit integer");
    ka::set(self, names.period, p);
    const bool sized = tmn::truthy(n_alloc);
    const py::object nan = py::float_(ev::kNaN);
    auto make = [&](py::object fill, const char* dtype) {
        return sized ? g_np.attr("full")(n_alloc, fill, g_np.attr(dtype)) : py::none();
    };
    ka::set(self, names.prev_trigger, make(nan, "float64"));
    if (hold) ka::set(self, names.held_value, make(nan, "float64"));
    ka::set(self, names.periods_remaining, make(py::int_(0), "int64"));
}

// --------------------------------------------------------------- exit or hold

constexpr double closed_output(bool null_twin) { return null_twin ? ev::kNaN : 0.0; }

void exit_checked(PyObject* input, PyObject* change, PyObject* exit_v, PyObject* held, PyObject* in_pos,
                  PyObject* out, double exit_output, double closed, int64_t N, const Who& who) {
    const double* ip = ka::data<double>(ka::vector_arg(input, NPY_FLOAT64, false, N, who, "input"));
    const double* cp = ka::data<double>(ka::vector_arg(change, NPY_FLOAT64, false, N, who, "change"));
    const double* ep = ka::data<double>(ka::vector_arg(exit_v, NPY_FLOAT64, false, N, who, "exit"));
    double* hp = ka::data<double>(ka::vector_arg(held, NPY_FLOAT64, true, N, who, "held_value"));
    int64_t* pp = ka::data<int64_t>(ka::vector_arg(in_pos, NPY_INT64, true, N, who, "in_position"));
    double* op = ka::data<double>(ka::vector_arg(out, NPY_FLOAT64, true, N, who, "output"));
    if (N <= 0) return;
    tmn::unlocked nogil;
    ev::exit_or_hold(ip, cp, ep, hp, pp, op, exit_output, closed, N);
}

// An instance built without a capacity gets its vectors at its first step.
[[gnu::cold, gnu::noinline]] void exit_vectors(PyObject* self, int64_t N, double closed) {
    ka::set(self, names.held_value, np_full(N, py::float_(closed), "float64"));
    ka::set(self, names.in_position, np_full(N, py::int_(0), "int64"));
}

template <bool NullTwin>
tmn::ref exit_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Call c = bind_compute(args, nargs, kwnames);
    PyObject* const self = c.a[0];
    tmn::StepGuard step(self);
    const double closed = closed_output(NullTwin);
    if (is_none_attr(self, names.held_value) || is_none_attr(self, names.in_position)) check_row(c, 3, "output");
    if (is_none_attr(self, names.held_value)) exit_vectors(self, c.N, closed);
    const tmn::ref held = ka::get_ref(self, names.held_value);
    const tmn::ref in_pos = ensure_ref(self, names.in_position, c.N, 0.0, "int64");
    const Inputs in = inputs_of(c.a[1], 3, c.N, c.who);
    exit_checked(in.hold[0].get(), in.hold[1].get(), in.hold[2].get(), held.get(), in_pos.get(), c.a[4], closed,
                 closed, c.N, c.who);
    return ka::zero_ref();
}

constexpr const char* kExitParams[] = {"input",  "change",      "exit",          "held_value", "in_position",
                                       "output", "exit_output", "closed_output", "N"};

double as_double(PyObject* o) {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

tmn::ref exit_or_hold_kernel(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Who who{nullptr, "_exit_or_hold_kernel"};
    PyObject* a[9];
    ka::bind(who.fname, kExitParams, args, nargs, kwnames, a);
    exit_checked(a[0], a[1], a[2], a[3], a[4], a[5], as_double(a[6]), as_double(a[7]), ka::as_i64(a[8], who, "N"),
                 who);
    return tmn::ref::borrow(Py_None);
}

void exit_init(bool null_twin, py::handle cls, py::object self, py::object n_alloc, py::kwargs kwargs) {
    py::dict kw(kwargs);
    kw["N_alloc"] = n_alloc;
    tmn::builtins().attr("super")(cls, self).attr("__init__")(**kw);
    const bool sized = tmn::truthy(n_alloc);
    ka::set(self, names.held_value,
            sized ? g_np.attr("full")(n_alloc, py::float_(closed_output(null_twin)), g_np.attr("float64")) : py::none());
    ka::set(self, names.in_position,
            sized ? g_np.attr("zeros")(n_alloc, g_np.attr("int64")) : py::object(py::none()));
}

// --------------------------------------------------------------- profit and loss

// A lag in rows, compared as passed with its least value `floor` (3 for the
// trading lag, 4 for the holding lag): a smaller one (the defaults 1 and 2,
// zero and negatives included) is raised to it, as the platform's operator
// does, so the row being written is never one of the rows read. A larger
// one must be a whole number.
py::object lag_value(py::handle v, int floor, const char* what) {
    const std::string label = std::string("Rotation 'event_pnl': ") + what;
    py::int_ least(floor);
    if (least > py::reinterpret_borrow<py::object>(v)) return std::move(least);
    if (!PyIndex_Check(v.ptr()))
        tmn::raise(PyExc_TypeError, label + " must be an integer; got " + tmn::type_name(v));
    py::object i = tmn::steal(PyNumber_Index(v.ptr()));
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || x >= kMaxI64) tmn::raise(PyExc_ValueError, label + " " + tmn::str(i) + " is too large");
    return i;
}

int64_t ring_rows_ref(PyObject* self, const Who& who) {
    const int64_t max_lag = ka::attr_i64(self, names.max_lag, who, "_max_lag");
    if (max_lag < 1 || max_lag == kMaxI64)
        ka::fail(PyExc_ValueError, who, "_max_lag " + std::to_string(max_lag) + " out of range");
    return max_lag + 1;
}

int64_t ring_rows(py::handle self, const Who& who) { return ring_rows_ref(self.ptr(), who); }

py::object nan_ring(int64_t rows, py::object cols) {
    return g_np.attr("full")(py::make_tuple(ka::py_i64(rows), cols), py::float_(ev::kNaN), g_np.attr("float64"));
}

void pnl_init(py::object self, py::object trading, py::object holding, py::object n_alloc, py::kwargs kwargs) {
    py::object t = lag_value(trading, 3, "trading_timesteps");
    py::object h = lag_value(holding, 4, "holding_timesteps");
    py::dict kw(kwargs);
    kw["N_alloc"] = n_alloc;
    tmn::builtins().attr("super")(g_classes[4], self).attr("__init__")(**kw);
    ka::set(self, names.trading_ts, t);
    ka::set(self, names.holding_ts, h);
    py::object max_lag = t >= h ? t : h;
    ka::set(self, names.max_lag, max_lag);
    const int64_t rows = py::int_(max_lag).cast<int64_t>() + 1;
    ka::set(self, names.position_buf, tmn::truthy(n_alloc) ? nan_ring(rows, n_alloc) : py::object(py::none()));
    ka::set(self, names.head, py::int_(0));
    ka::set(self, names.count, py::int_(0));
}

int64_t lag_of(PyObject* self, PyObject* attr, int64_t max_lag, const Who& who, const char* what) {
    const int64_t v = ka::attr_i64(self, attr, who, what);
    if (v < 1 || v > max_lag)
        ka::fail(PyExc_ValueError, who, std::string(what) + " " + std::to_string(v) + " out of range [1, " +
                                            std::to_string(max_lag) + "]");
    return v;
}

// The first call of an instance without a ring makes it.
[[gnu::cold, gnu::noinline]] void pnl_ring(PyObject* self, int64_t L, int64_t N) {
    ka::set(self, names.position_buf, nan_ring(L, ka::py_i64(N)));
}

tmn::ref pnl_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Call c = bind_compute(args, nargs, kwnames);
    PyObject* const self = c.a[0];
    tmn::StepGuard step(self);
    // The first call of an instance without a capacity fixes it, once the
    // row is known to hold N entries.
    if (is_none_attr(self, names.n_alloc) || is_none_attr(self, names.position_buf)) check_row(c, 3);
    if (is_none_attr(self, names.n_alloc)) ka::set_i64(self, names.n_alloc, c.N);
    const int64_t L = ring_rows_ref(self, c.who);
    if (is_none_attr(self, names.position_buf)) pnl_ring(self, L, c.N);
    const tmn::ref cap = ka::get_ref(self, names.n_alloc);
    const tmn::ref n_obj = ka::i64_ref(c.N);
    const int same = PyObject_RichCompareBool(cap.get(), n_obj.get(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (!same)
        tmn::raise(PyExc_AssertionError, "N (" + std::to_string(c.N) + ") != N_alloc (" + tmn::str(cap.get()) + ")");
    const tmn::ref ring_obj = ka::get_ref(self, names.position_buf);
    PyArrayObject* ring = ka::typed(ring_obj.get(), NPY_FLOAT64, 2, true, c.who, "_position_buf");
    ka::need_shape(ring, L, c.N, c.who, "_position_buf");
    const int64_t tlag = lag_of(self, names.trading_ts, L - 1, c.who, "_trading_ts");
    const int64_t hlag = lag_of(self, names.holding_ts, L - 1, c.who, "_holding_ts");
    const int64_t count = ka::attr_i64(self, names.count, c.who, "_count");
    if (count == kMaxI64) ka::fail(PyExc_ValueError, c.who, "_count has no room to advance");
    const int64_t head = ka::attr_i64(self, names.head, c.who, "_head");
    const Inputs in = inputs_of(c.a[1], 3, c.N, c.who);
    double* out = ka::data<double>(ka::vector_arg(c.a[4], NPY_FLOAT64, true, c.N, c.who, "output_buf"));
    const int64_t calls = count + 1;
    const int64_t h = (head % L + L) % L;
    if (c.N > 0) {
        double* rp = ka::data<double>(ring);
        tmn::unlocked nogil;
        ev::pnl_step(in.p[0], in.p[1], in.p[2], rp, out, c.N, L, h, tlag, hlag, calls > L - 1);
    }
    ka::set_i64(self, names.count, calls);
    ka::set_i64(self, names.head, (h + 1) % L);
    return ka::zero_ref();
}

// The ring's rows are fixed by the lags; its columns are the capacity. One
// event for the whole restore, none per row.
void pnl_restore(py::handle self, py::handle state) {
    restore(self, state, [self] { return ring_rows(self, Who{self.ptr(), nullptr}); }, false);
}

void pnl_resize(py::object self, py::object new_n_alloc) {
    tmn::StepGuard guard(self);
    const int64_t n = new_capacity(new_n_alloc);
    py::object ring = ka::get(self, names.position_buf);
    if (!ring.is_none()) {
        const int64_t L = ring_rows(self, Who{self.ptr(), nullptr});
        py::object grown = nan_ring(L, ka::py_i64(n));
        const int64_t k = std::min<int64_t>(n, py::tuple(ring.attr("shape"))[1].cast<int64_t>());
        py::tuple cols(2);
        cols[0] = py::slice(py::none(), py::none(), py::none());
        cols[1] = py::slice(0, k, 1);
        grown[cols] = ring[cols];
        ka::set(self, names.position_buf, grown);
    }
    finish_resize(self, n);
}

// --------------------------------------------------------------- method tables

#define TMN_COMPUTE(fn) TMN_FASTCALL_DEF("compute", fn, "compute(args, nan_masks, combined_nan_mask, output_buf, N)")
PyMethodDef compute_defs[] = {TMN_COMPUTE(trigger_compute<false>), TMN_COMPUTE(trigger_compute<true>),
                              TMN_COMPUTE(exit_compute<true>), TMN_COMPUTE(exit_compute<false>),
                              TMN_COMPUTE(pnl_compute)};
#undef TMN_COMPUTE

PyMethodDef exit_kernel_def = TMN_FASTCALL_DEF(
    "_exit_or_hold_kernel", exit_or_hold_kernel,
    "_exit_or_hold_kernel(input, change, exit, held_value, in_position, output, exit_output, closed_output, N)"
    "\n--\n\nOne exit-or-hold step over N slots, in place.");

py::tuple row(std::initializer_list<py::object> items) {
    py::tuple t(items.size());
    size_t i = 0;
    for (const py::object& o : items) t[i++] = o;
    return t;
}

}  // namespace

TMN_MODULE(trade, m) {
    tmn::import_numpy();
    m.doc() =
        "Event trade rotations: positions opened by a change of a trigger input and held for a "
        "number of valid rows, positions opened by a positive change input and held until an "
        "exit input fires, and the profit and loss of lagged positions.";
    py::module_ np = tmn::family::bind_numpy(m);
    g_np = np.inc_ref();
    g_log = tmn::structured_logger(m.attr("__name__")).release();
    m.attr("log") = g_log;
    g_mapping = py::object(py::module_::import("collections.abc").attr("Mapping")).release();
    g_int_type = py::object(tmn::builtins().attr("int")).release();
    py::object rotation_base = tmn::family::rotation_base(m);

    names = Names{ka::intern("_n_alloc"),         ka::intern("_output_buf"), ka::intern("_period"),
                  ka::intern("_prev_trigger"),     ka::intern("_held_value"), ka::intern("_periods_remaining"),
                  ka::intern("_in_position"),      ka::intern("_position_buf"), ka::intern("_head"),
                  ka::intern("_count"),            ka::intern("_trading_ts"), ka::intern("_holding_ts"),
                  ka::intern("_max_lag")};

    py::object f64 = np.attr("float64"), i64 = np.attr("int64"), int_type = tmn::builtins().attr("int");
    py::object nan = py::float_(ev::kNaN);

    m.attr("_robust_set_state") = py::cpp_function(
        [](py::object state, py::object key, py::object dtype) { return robust_row(state, key, dtype, nullptr); },
        py::name("_robust_set_state"), py::arg("state"), py::arg("key"), py::arg("dtype") = f64);
    m.attr("_resize_state_array") =
        py::cpp_function(&resize_state_array, py::name("_resize_state_array"), py::arg("old"),
                         py::arg("new_N_alloc"), py::arg("fill_value"), py::arg("dtype"));
    {
        tmn::family::module_function(m, &exit_kernel_def, "_exit_or_hold_kernel");
    }

    {
        py::dict ns = tmn::class_namespace(
            m, "Shared state protocol of the event trade rotations, driven by _STATE_ITEMS and _RESIZE_SPECS.");
        ns["_STATE_ITEMS"] = py::tuple();
        ns["_RESIZE_SPECS"] = py::tuple();
        ns["stateful"] = tmn::builtins().attr("property")(
            py::cpp_function([](py::object) { return true; }, py::name("stateful")));
        ns["get_state"] = tmn::method_object("get_state", &base_get_state);
        ns["set_state"] = tmn::method_object("set_state", &tolerant_set_state<&base_restore>, py::arg("state"));
        ns["_restore_or_raise"] =
            tmn::method_object("_restore_or_raise", &restore_or_raise<&base_restore>, py::arg("state"));
        g_own_set_state[0] = py::object(ns["set_state"]).release();
        ns["checkpoint"] = tmn::method_object("checkpoint", &base_checkpoint, py::arg("utility"));
        ns["recover"] = tmn::method_object("recover", &base_recover, py::arg("utility"));
        ns["resize"] = tmn::method_object("resize", &base_resize, py::arg("new_N_alloc"));
        g_base = tmn::make_class(m, "_EventTradeStateBase", py::make_tuple(rotation_base), ns).release();
    }
    py::tuple bases = py::make_tuple(py::reinterpret_borrow<py::object>(g_base));
    auto item = [](const char* key, py::object dtype) {
        return row({py::str(key), py::str(std::string("_") + key), dtype});
    };
    auto spec = [](const char* attr, py::object fill, py::object dtype) {
        return row({py::str(attr), fill, dtype});
    };

    // Trigger positions
    const char* trigger_classes[] = {"EventTradeOnTriggerPeriods", "EventTradeOnTriggerHoldPeriods"};
    const char* trigger_names[] = {"event_trade_on_trigger_periods", "event_trade_on_trigger_hold_periods"};
    const char* trigger_docs[] = {
        "Trade: output = input for `period` timesteps after trigger changes, else 0.0.",
        "Trade: hold input value at trigger change for `period` timesteps, else 0.0."};
    for (int k = 0; k < 2; ++k) {
        const bool hold = k == 1;
        py::dict ns = tmn::class_namespace(m, trigger_docs[k]);
        ns["_name"] = trigger_names[k];
        ns["arity"] = 2;
        ns["_STATE_ITEMS"] =
            hold ? py::tuple(py::make_tuple(item("prev_trigger", f64), item("held_value", f64),
                                            item("periods_remaining", i64)))
                 : py::tuple(py::make_tuple(item("prev_trigger", f64), item("periods_remaining", i64)));
        ns["_RESIZE_SPECS"] =
            hold ? py::tuple(py::make_tuple(spec("_prev_trigger", nan, f64), spec("_held_value", nan, f64),
                                            spec("_periods_remaining", py::int_(0), i64)))
                 : py::tuple(py::make_tuple(spec("_prev_trigger", nan, f64), spec("_periods_remaining", py::int_(0), i64)));
        py::handle* slot = &g_classes[k];
        ns["__init__"] = tmn::method_object(
            "__init__",
            [slot, hold](py::object self, py::object period, py::object n_alloc, py::kwargs kw) {
                trigger_init(*slot, hold, self, period, n_alloc, kw);
            },
            py::arg("period") = 1, py::arg("N_alloc") = py::none());
        ns["compute"] = tmn::fastcall_method(&compute_defs[k]);
        g_classes[k] = tmn::make_class(m, trigger_classes[k], bases, ns).release();
    }

    // Exit or hold
    const char* exit_classes[] = {"EventTradeExitNullOrHold", "EventTradeExitZeroOrHold"};
    const char* exit_names[] = {"event_trade_exit_null_or_hold", "event_trade_exit_zero_or_hold"};
    const char* exit_docs[] = {
        "Trade: exit > 0 -> NaN, change > 0 -> enter with input, else forward-fill held value.",
        "Trade: exit > 0 -> 0.0, change > 0 -> enter with input, else forward-fill held value."};
    for (int k = 0; k < 2; ++k) {
        const bool null_twin = k == 0;
        py::dict ns = tmn::class_namespace(m, exit_docs[k]);
        ns["_name"] = exit_names[k];
        ns["arity"] = 3;
        ns["_STATE_ITEMS"] = py::make_tuple(item("held_value", f64), item("in_position", i64));
        ns["_RESIZE_SPECS"] = py::make_tuple(spec("_held_value", py::float_(closed_output(null_twin)), f64),
                                             spec("_in_position", py::int_(0), i64));
        py::handle* slot = &g_classes[2 + k];
        ns["__init__"] = tmn::method_object(
            "__init__",
            [slot, null_twin](py::object self, py::object n_alloc, py::kwargs kw) {
                exit_init(null_twin, *slot, self, n_alloc, kw);
            },
            py::arg("N_alloc") = py::none());
        ns["compute"] = tmn::fastcall_method(&compute_defs[2 + k]);
        g_classes[2 + k] = tmn::make_class(m, exit_classes[k], bases, ns).release();
    }

    // Profit and loss
    {
        py::dict ns = tmn::class_namespace(
            m, "Trade: PnL = position[t-trading_ts] * trading_returns + position[t-holding_ts] * holding_returns.");
        ns["_name"] = "event_pnl";
        ns["arity"] = 3;
        ns["_STATE_ITEMS"] =
            py::make_tuple(item("position_buf", f64), item("head", int_type), item("count", int_type));
        ns["__init__"] = tmn::method_object("__init__", &pnl_init, py::arg("trading_timesteps") = 1,
                                            py::arg("holding_timesteps") = 2, py::arg("N_alloc") = py::none());
        ns["min_periods"] = tmn::builtins().attr("property")(py::cpp_function(
            [](py::object self) { return tmn::steal(PyNumber_Add(self.attr("_max_lag").ptr(), py::int_(1).ptr())); }, py::name("min_periods")));
        ns["compute"] = tmn::fastcall_method(&compute_defs[4]);
        ns["set_state"] = tmn::method_object("set_state", &tolerant_set_state<&pnl_restore>, py::arg("state"));
        ns["_restore_or_raise"] =
            tmn::method_object("_restore_or_raise", &restore_or_raise<&pnl_restore>, py::arg("state"));
        g_own_set_state[1] = py::object(ns["set_state"]).release();
        ns["resize"] = tmn::method_object("resize", &pnl_resize, py::arg("new_N_alloc"));
        g_classes[4] = tmn::make_class(m, "EventPnl", bases, ns).release();
    }
}
