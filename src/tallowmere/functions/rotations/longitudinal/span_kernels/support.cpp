// Argument binding, integer conversion, array fields and ring counters for
// the window-kernel module's entry points (no numpy C API here: array
// checks go through `typed` of the entry source).
#include "support.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "py/kernel_args.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"

namespace tmn::span {

// Worded as the other families' messages (a type of its own here, so that
// overloads of this module never meet the shared ones by argument lookup).
std::string Who::text() const { return kargs::Who{self, fname}.text(); }

void fail(PyObject* type, const Who& who, const std::string& what) { tmn::raise(type, who.text() + ": " + what); }

View vec(PyObject* o, Elem elem, bool writeable, int64_t n, const Who& who, const char* what) {
    // The type and rank checks in `typed` run for any n; a zero or negative n skips just the
    // length test below, and a vector longer than n passes.
    View v = typed(o, elem, 1, writeable, who, what);
    if (n > 0 && v.rows < n)
        fail(PyExc_ValueError, who, std::string(what) + " must have at least " + std::to_string(n) +
                                        " entries; got " + describe(o));
    return v;
}

View mat(PyObject* o, Elem elem, bool writeable, int64_t rows, int64_t cols, const Who& who, const char* what) {
    View v = typed(o, elem, 2, writeable, who, what);
    // Extents must match exactly, not merely suffice: a View carries no stride, so in a contiguous
    // table with extra columns row r would no longer start at r * cols.
    if (rows > 0 && cols > 0 && (v.rows != rows || v.cols != cols))
        fail(PyExc_ValueError, who, std::string(what) + " must have shape (" + std::to_string(rows) + ", " +
                                        std::to_string(cols) + "); got " + describe(o));
    return v;
}

// Interned names are compact ASCII: their UTF-8 form is their own storage.
Field vec_field(py::handle self, PyObject* name, Elem elem, int64_t n, const Who& who) {
    // The reference is taken before the view, so the array behind the view's data pointer outlives
    // a rebinding of the attribute while the lock is released.
    Field f{get(self, name), {}};
    f.v = vec(f.hold.ptr(), elem, true, n, who, PyUnicode_AsUTF8(name));
    return f;
}

Field mat_field(py::handle self, PyObject* name, Elem elem, int64_t rows, int64_t cols, const Who& who) {
    Field f{get(self, name), {}};
    f.v = mat(f.hold.ptr(), elem, true, rows, cols, who, PyUnicode_AsUTF8(name));
    return f;
}

// Two passes over the parameters: arrays may stand before N or W in the list, so the integers are
// read and checked first and the arrays are then measured against them.
KernelArgs kernel_args(const char* fname, const Param* params, size_t K, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    const Who who{nullptr, fname};
    // These arrays hold kMax entries and K is not tested here; the static_assert in `kernel_spec`
    // is what keeps K within them.
    const char* pnames[KernelArgs::kMax];
    PyObject* slot[KernelArgs::kMax];
    for (size_t k = 0; k < K; ++k) pnames[k] = params[k].name;
    bind(fname, pnames, K, args, nargs, kwnames, slot);
    KernelArgs a;
    bool indexed = false, positioned = false;
    for (size_t k = 0; k < K; ++k) {
        const Param& p = params[k];
        switch (p.kind) {
            case Kind::N: a.N = as_i64(slot[k], who, p.name); break;
            case Kind::W: a.W = as_i64(slot[k], who, p.name); break;
            case Kind::Pos: a.pos = as_i64(slot[k], who, p.name); positioned = true; break;
            case Kind::Count: a.count = as_i64(slot[k], who, p.name); positioned = true; break;
            case Kind::Code: a.code = as_i32(slot[k], who, p.name); break;
            // Plain integers are stored under their parameter index, so `iv` has gaps where other
            // kinds stand.
            case Kind::Int: a.iv[k] = as_i64(slot[k], who, p.name); break;
            case Kind::Table: case Kind::TableT: case Kind::Scratch: indexed = true; break;
            case Kind::Vec: break;
        }
    }
    // `window_args` includes the W check, hence the else. A kernel that takes pos but no count
    // leaves count at 0, which passes.
    if (positioned)
        window_args(a.N, a.W, a.pos, a.count, who);
    else if (indexed)
        window_size(a.N, a.W, who);
    // With N <= 0 the size tests of `vec` and `mat` fall away, but each array must still have the
    // right element type and rank.
    for (size_t k = 0; k < K; ++k) {
        const Param& p = params[k];
        switch (p.kind) {
            case Kind::Vec: a.v[k] = vec(slot[k], p.elem, p.write, a.N, who, p.name); break;
            case Kind::Table: a.v[k] = mat(slot[k], p.elem, p.write, a.W, a.N, who, p.name); break;
            case Kind::TableT: a.v[k] = mat(slot[k], p.elem, p.write, a.N, a.W, who, p.name); break;
            // W has not been checked when N <= 0, so the required length becomes 0 there. With N =
            // 4 and W = 20 the work vector needs 20 entries; with N = 0 any length will do.
            case Kind::Scratch: a.v[k] = vec(slot[k], p.elem, p.write, a.N > 0 ? a.W : 0, who, p.name); break;
            default: break;
        }
    }
    return a;
}

void bind(const char* fname, const char* const* params, size_t K, PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames, PyObject** slot) {
    // A null slot means "not given yet"; the duplicate and missing tests below rely on it. The
    // slots receive borrowed references, good for as long as the caller's arguments live.
    for (size_t i = 0; i < K; ++i) slot[i] = nullptr;
    const std::string f(fname);
    // This test must precede the copy below, which would otherwise write past the K slots.
    if (static_cast<size_t>(nargs) > K)
        tmn::raise(PyExc_TypeError, f + "() takes exactly " + std::to_string(K) + " arguments (" +
                                        std::to_string(nargs) + " given)");
    for (Py_ssize_t i = 0; i < nargs; ++i) slot[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        // K serves as "no match", since valid indices stop at K - 1; the inner loop ends as soon
        // as `hit` changes.
        size_t hit = K;
        for (size_t i = 0; i < K && hit == K; ++i)
            if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0) hit = i;
        if (hit == K) tmn::raise(PyExc_TypeError, f + "() got an unexpected keyword argument '" + tmn::str(key) + "'");
        // A filled slot was taken either by position or by an earlier keyword.
        if (slot[hit]) tmn::raise(PyExc_TypeError, f + "() got multiple values for argument '" + params[hit] + "'");
        // In the vectorcall layout keyword values follow the positional ones in `args`: with nargs
        // = 2, keyword j = 1 has its value at args[3].
        slot[hit] = args[nargs + j];
    }
    // Too few positional arguments are no error until here, because keywords may have supplied the
    // rest.
    for (size_t i = 0; i < K; ++i)
        if (!slot[i]) tmn::raise(PyExc_TypeError, f + "() missing required argument '" + params[i] + "'");
}

int64_t as_i64(PyObject* o, const Who& who, const char* what) {
    // Bool is a subclass of int and would pass PyLong_Check, so it is refused first. Floats have
    // no `__index__` and are refused too, rather than truncated.
    if (PyBool_Check(o) || (!PyLong_Check(o) && !PyIndex_Check(o)))
        fail(PyExc_TypeError, who, std::string(what) + " must be an integer; got " + Py_TYPE(o)->tp_name);
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    // -1 is both a legal value and the error return, so the error indicator decides. An overflow
    // also returns -1 but sets no exception, only the flag tested next.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) fail(PyExc_OverflowError, who, std::string(what) + " does not fit a signed 64-bit integer");
    return v;
}

int32_t as_i32(PyObject* o, const Who& who, const char* what) {
    // Converting through 64 bits gives two different overflow messages: 2**40 fails the 32-bit
    // test here, while 2**70 already fails inside `as_i64`.
    const int64_t v = as_i64(o, who, what);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        fail(PyExc_OverflowError, who, std::string(what) + " does not fit a signed 32-bit integer");
    return static_cast<int32_t>(v);
}

void window_size(int64_t N, int64_t W, const Who& who) {
    if (N > 0 && W < 1) fail(PyExc_ValueError, who, "W must be at least 1; got " + std::to_string(W));
}

void window_args(int64_t N, int64_t W, int64_t pos, int64_t count, const Who& who) {
    if (N <= 0) return;
    window_size(N, W, who);
    // pos is an index and count a fill level, so their upper limits differ: with W = 5, pos runs
    // from 0 to 4, while count may be 5 for a full ring.
    if (pos < 0 || pos >= W)
        fail(PyExc_ValueError, who, "pos " + std::to_string(pos) + " out of range [0, " + std::to_string(W) + ")");
    if (count < 0 || count > W)
        fail(PyExc_ValueError, who, "count " + std::to_string(count) + " out of range [0, " + std::to_string(W) + "]");
}

ComputeCall compute_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kParams[] = {"self", "args", "nan_masks", "combined_nan_mask", "output_buf", "N"};
    PyObject* a[6];
    // The common all-positional call skips the name matching; anything else, including a wrong
    // number of arguments, goes through `bind` and gets its messages.
    if (nargs == 6 && !kwnames) {
        for (int i = 0; i < 6; ++i) a[i] = args[i];
    } else {
        bind("compute", kParams, args, nargs, kwnames, a);
    }
    PyObject* seq = a[1];
    py::object x;
    if (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) > 0) {
        // x takes its own reference, so the input survives even if the list is changed during the
        // step.
        x = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, 0));
    } else {
        // An empty list also comes here, so that Python's own IndexError is raised.
        PyObject* first = PySequence_GetItem(seq, 0);
        if (!first) throw py::error_already_set();
        x = py::reinterpret_steal<py::object>(first);
    }
    // `self` and the output buffer are borrowed from the caller's arguments, so the result must
    // not outlive the call that supplied them.
    return ComputeCall{py::handle(a[0]), x, a[4], Who{a[0], nullptr}};
}

// The pointers are null until `make_names` has run. A FieldSpec copies the pointer, so field
// tables must be built from these names after that.
Names names;

void make_names() {
    auto in = [](const char* s) {
        // The new reference is kept and never released, which lets the rest of the module use the
        // names as plain pointers.
        PyObject* o = PyUnicode_InternFromString(s);
        if (!o) throw py::error_already_set();
        return o;
    };
    names.window = in("window");
    names.head = in("_head");
    names.count = in("_count");
    names.n_alloc = in("_n_alloc");
    names.name = in("_name");
    names.output_buf = in("_output_buf");
    names.maintain = in("_maintain_sorted_window");
    names.stat_name = in("_stat_name");
    names.range_kind = in("_range_kind");
    names.insert_current = in("_insert_current");
    names.compute_stat = in("_compute_stat");
    names.finalize = in("_finalize");
    names.do_update = in("_do_update");
    names.current_timestep = in("_current_timestep");
    names.ring = in("_ring");
    names.valid_ring = in("_valid_ring");
    names.running_sum = in("_running_sum");
    names.running_sum_sq = in("_running_sum_sq");
    names.running_sum_abs = in("_running_sum_abs");
    names.nobs = in("_nobs");
    names.sorted_data = in("_sorted_data");
    names.sorted_lens = in("_sorted_lens");
    names.lower_sum = in("_lower_sum");
    names.abs_ring = in("_abs_ring");
    names.ring_t = in("_ring_t");
    names.valid_ring_t = in("_valid_ring_t");
    names.stat_scratch = in("_stat_scratch");
    names.per_inst_count = in("_per_inst_count");
    names.prev_value = in("_prev_value");
    names.last_change_value = in("_last_change_value");
    names.last_change_timestep = in("_last_change_timestep");
    names.steps_since_change = in("_steps_since_change");
}

py::module_ numpy() { return py::module_::import("numpy"); }

py::object get(py::handle obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void set(py::handle obj, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

py::object py_i64(int64_t v) {
    PyObject* o = PyLong_FromLongLong(v);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

Step step_of(py::handle self, const Who& who) {
    Step s;
    // The window is read first because the count is checked against it and `Step::pos` divides by
    // it; W = 0 would be a division by zero.
    s.W = as_i64(get(self, names.window).ptr(), who, "window");
    if (s.W < 1 || s.W > tmn::family::kMaxWindow)
        fail(PyExc_ValueError, who, "window " + std::to_string(s.W) + " out of valid range [1, 10080]");
    s.head = as_i64(get(self, names.head).ptr(), who, "_head");
    // The largest int64 is refused because `advance` stores head + 1, which would overflow.
    if (s.head < 0 || s.head == std::numeric_limits<int64_t>::max())
        fail(PyExc_ValueError, who, "_head " + std::to_string(s.head) + " out of range");
    s.count = as_i64(get(self, names.count).ptr(), who, "_count");
    if (s.count < 0 || s.count > s.W)
        fail(PyExc_ValueError, who, "_count " + std::to_string(s.count) + " out of range [0, " + std::to_string(s.W) + "]");
    s.N = as_i64(get(self, names.n_alloc).ptr(), who, "_n_alloc");
    if (s.N < 0) fail(PyExc_ValueError, who, "_n_alloc must not be negative; got " + std::to_string(s.N));
    return s;
}

// Head keeps growing while count saturates: with W = 3, a step at head 4 and count 3 writes slot
// position 1 and leaves head 5, count 3.
void advance(py::handle self, const Step& s) {
    set(self, names.head, py_i64(s.head + 1));
    set(self, names.count, py_i64(s.count + 1 < s.W ? s.count + 1 : s.W));
}

StepCall step_call(const ComputeCall& c, std::initializer_list<FieldSpec> fields, size_t out_at) {
    return step_call(c, fields.begin(), fields.size(), out_at);
}

StepCall step_call(const ComputeCall& c, const FieldSpec* fields, size_t n_fields, size_t out_at) {
    // The counters are read and checked before any array, since N and W give the sizes the arrays
    // must have.
    StepCall k{c, step_of(c.self, c.who), {}, {}};
    const int64_t N = k.s.N, W = k.s.W;
    k.a.N = N;
    k.a.W = W;
    k.a.pos = k.s.pos();
    k.a.count = k.s.count;
    k.a.v[0] = vec(c.x.ptr(), Elem::F64, false, N, c.who, "x");
    // `at` is the next kernel argument index and `held` the next owned field; they drift apart
    // once the output buffer is inserted. `k.f` has 8 places, so n_fields must not exceed 8.
    size_t at = 1, held = 0;
    for (size_t i = 0; i < n_fields; ++i) {
        const FieldSpec& f = fields[i];
        // With three fields and out_at = 2 the order is x, field 0, output, field 1, field 2.
        if (at == out_at) k.a.v[at++] = vec(c.out, Elem::F64, true, N, c.who, "output_buf");
        k.f[held] = f.shape == Shape::WN   ? mat_field(c.self, f.name, f.elem, W, N, c.who)
                    : f.shape == Shape::NW ? mat_field(c.self, f.name, f.elem, N, W, c.who)
                                           : vec_field(c.self, f.name, f.elem, N, c.who);
        // The kernel sees a copy of the view, while the reference stays in `k.f`; the StepCall
        // must therefore live until the kernel has returned.
        k.a.v[at++] = k.f[held++].v;
    }
    // This covers an output that comes after the last field, such as two fields with out_at = 3.
    // An out_at of 0 or beyond n_fields + 1 would never be bound.
    if (at == out_at) k.a.v[at] = vec(c.out, Elem::F64, true, N, c.who, "output_buf");
    return k;
}

py::object spec_step(const ComputeCall& c, const LaneSpec& spec) {
    StepCall k = step_call(c, spec.fields, spec.n_fields, spec.out_at);
    k.a.code = spec.code;
    // With N = 0 the kernel is skipped, yet `finish` still advances the counters. If `step_call`
    // throws, the kernel has not run and the counters stay as they were.
    run_unlocked(spec.run, k.a);
    return finish(k);
}

void note_late_kernel(py::module_& m, LateKernel& k) { k.bound.note(m.ptr(), k.spec->name); }

// Builds the positional arguments as Python objects and calls whatever the module now binds. The
// ring counters are not advanced here; that is left to the caller.
py::object call_kernel(const LateKernel& k, const ComputeCall& c, const Step& st, LateInts e) {
    const tmn::ref fn = tmn::ref::borrow(k.bound.now());
    const KernelSpec& spec = *k.spec;
    std::vector<py::object> argv;
    for (size_t p = 0; p < spec.K; ++p) {
        const Param& prm = spec.params[p];
        const std::string name = prm.name;
        switch (prm.kind) {
            case Kind::N: argv.push_back(py_i64(st.N)); break;
            case Kind::W: argv.push_back(py_i64(st.W)); break;
            case Kind::Pos: argv.push_back(py_i64(st.pos())); break;
            case Kind::Count: argv.push_back(py_i64(st.count)); break;
            case Kind::Code: argv.push_back(py_i64(e.code)); break;
            // Arrays and plain integers are resolved by parameter name. Any name not listed is
            // read from the instance, so a parameter `ring` passes `_ring`, and a missing
            // attribute raises.
            default:
                if (name == "x")
                    argv.push_back(c.x);
                else if (name == "out")
                    argv.push_back(py::reinterpret_borrow<py::object>(c.out));
                else if (name == "W")
                    argv.push_back(py_i64(st.W));
                else if (name == "current_timestep")
                    argv.push_back(py_i64(e.now));
                else
                    argv.push_back(c.self.attr(("_" + name).c_str()));
        }
    }
    // `raw` only borrows; `argv` owns the references and must stay alive until the call returns.
    std::vector<PyObject*> raw;
    for (const py::object& a : argv) raw.push_back(a.ptr());
    PyObject* r = PyObject_Vectorcall(fn.get(), raw.data(), raw.size(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool failed(py::handle status) {
    PyObject* zero = PyLong_FromLong(0);
    if (!zero) throw py::error_already_set();
    // Python equality decides, so False and 0.0 count as success and None as failure. A comparison
    // that raises gives -1, which is rethrown once `zero` has been released.
    const int differs = PyObject_RichCompareBool(status.ptr(), zero, Py_NE);
    Py_DECREF(zero);
    if (differs < 0) throw py::error_already_set();
    return differs == 1;
}

py::object finish(const StepCall& k) {
    advance(k.c.self, k.s);
    return py::int_(0);
}

py::object op_class(py::module_& m, const char* cls, const char* name, const char* doc, py::handle base,
                    py::dict ns) {
    // `ns` refers to the caller's dictionary, so these keys land in it and replace entries of the
    // same name; without a doc, `__doc__` is left as the caller had it.
    if (doc) ns["__doc__"] = py::str(doc);
    ns["_name"] = name;
    ns["arity"] = 1;
    return tmn::make_class(m, cls, py::make_tuple(base), ns);
}

}  // namespace tmn::span

// ---------------------------------------------------------------- kernel lane

namespace tmn::span {

namespace {

// What a bound lane keeps between rows. `self` is an owning reference because the ComputeCall
// inside `k` holds a mere handle; the field arrays are kept alive by `k.f`.
struct Lane {
    py::object self;
    StepCall k;
    size_t out_at = 0;
    void (*run)(const KernelArgs&) = nullptr;
    int64_t now = 0, steps = 0;
    bool timed = false;
};

// Runs one row by repointing the input and output views and reusing every other argument from the
// bind. Sizes are not checked again, which is why `bind_lane` insists on n equal to the capacity.
int lane_step(void* data, const double* const* inputs, const uint8_t* const*, const uint8_t*, double* out,
              Py_ssize_t) {
    Lane& l = *static_cast<Lane*>(data);
    KernelArgs& a = l.k.a;
    Step& s = l.k.s;
    // The cast is needed because View stores a plain void pointer; argument 0 was bound as not
    // writeable, so a kernel must not write through it.
    a.v[0].data = const_cast<double*>(inputs[0]);
    a.v[l.out_at].data = out;
    // The kernel gets the counters from before this row; they move on afterwards. With W = 3 and
    // head 5 it sees pos 2, and the next row sees pos 0.
    a.pos = s.pos();
    a.count = s.count;
    if (l.timed) a.iv[kNowAt] = l.now;
    l.run(a);
    ++s.head;
    s.count = s.count + 1 < s.W ? s.count + 1 : s.W;
    ++l.now;
    ++l.steps;
    return 0;
}

// The counters as the ordinary step's finish leaves them.
int lane_commit(void* data) {
    // The lane's counters are running totals, so they are stored, not added: a lane bound at head
    // 10 that ran 4 rows writes 14.
    Lane& l = *static_cast<Lane*>(data);
    return tmn::kargs::lane_write_back(l.steps, [&] {
        set(l.self, names.head, py_i64(l.k.s.head));
        set(l.self, names.count, py_i64(l.k.s.count));
        if (l.timed) set(l.self, names.current_timestep, py_i64(l.now));
    });
}

// Deleting the Lane drops Python references, so the interpreter lock must be held.
void lane_release(void* data) { delete static_cast<Lane*>(data); }

// Counters this far from the top cannot overflow before the rows run out.
constexpr int64_t kCounterRoom = INT64_MAX >> 2;

}  // namespace

// Returns 1 when bound, 0 to leave the instance to its ordinary step, and -1 with a Python error
// set. `out` is filled only in the first case.
int bind_lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, const LaneSpec& spec, tmn::BoundKernel* out) {
    if (nargs != 1 || n < 1) return 0;
    auto l = std::make_unique<Lane>();
    try {
        py::handle self(instance);
        const Who who{instance, nullptr};
        // The output buffer stands in for the row's input until a step
        // points both at the lane's rows.
        l->self = py::reinterpret_borrow<py::object>(self);
        py::object buf = get(self, names.output_buf);
        // Running the ordinary `step_call` applies the same checks as a normal step; its views and
        // references are then kept for all rows of the lane.
        l->k = step_call(ComputeCall{self, buf, buf.ptr(), who}, spec.fields, spec.n_fields, spec.out_at);
        l->k.a.code = spec.code;
        // Rows are n entries long and replace the views unchecked, so n must equal the capacity.
        // The head limit leaves room for the unchecked increments in `lane_step`.
        if (l->k.s.N != n || l->k.s.head > kCounterRoom) return 0;
        if (spec.timed) {
            l->now = as_i64(get(self, names.current_timestep).ptr(), who, "_current_timestep");
            if (l->now < 0 || l->now > kCounterRoom) return 0;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            // Catching the exception took it out of the interpreter; restoring it sets the error
            // indicator that the -1 result announces.
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again, with its own message
    }
    l->out_at = spec.out_at;
    l->run = spec.run;
    l->timed = spec.timed;
    out->step = &lane_step;
    out->commit = &lane_commit;
    out->release = &lane_release;
    // The cost is a relative work estimate per entry: a window of 250 gives 250.0 when the work
    // grows with the window, otherwise 1.0.
    out->cost = spec.per_window ? static_cast<double>(l->k.s.W) : 1.0;
    // Ownership passes to `out` and ends in `lane_release`. Until this point the unique_ptr frees
    // the Lane on every early return.
    out->data = l.release();
    return 1;
}

}  // namespace tmn::span
