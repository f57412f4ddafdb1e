// What the units of the window-kernel module share: checked views of numpy
// arrays (defined in the entry source, the module's one numpy unit, so no
// other unit touches numpy's C API), argument binding for the fastcall
// entry points, the ring counters of a step, interned attribute names, and
// the pieces of the window base that its subclasses reuse.
#pragma once

#include <pybind11/pybind11.h>

#include "py/pyobj.hpp"
#include "py/late_bound.hpp"
#include "py/pyref.hpp"
#include "py/rotation_lane.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tmn::span {

namespace py = pybind11;

constexpr const char* kRefModule = "tallowmere.functions.rotations.batch_references.longitudinal.span_kernels";

// ---------------------------------------------------------------- messages

// Who a message is about: an operator instance (by its `_name`) or a kernel.
struct Who {
    PyObject* self = nullptr;
    const char* fname = nullptr;
    std::string text() const;
};

[[noreturn]] void fail(PyObject* type, const Who& who, const std::string& what);

// ---------------------------------------------------------------- arrays (numpy unit)

enum class Elem { F64, U8, I64 };

// A checked array: its data and extents (cols 1 for a vector).
struct View {
    void* data = nullptr;
    int64_t rows = 0, cols = 1;
    template <typename T>
    T* as() const {
        return static_cast<T*>(data);
    }
};

// `o` as a C-contiguous, aligned array in native byte order of exactly this
// element type and rank, writeable when asked: otherwise a TypeError (not an
// array) or ValueError naming `who` and `what`.
View typed(PyObject* o, Elem elem, int ndim, bool writeable, const Who& who, const char* what);
bool is_array(PyObject* o);
// "float64 array of shape (3, 2)", or "a list" for what is not an array.
std::string describe(PyObject* o);

// A vector of at least n entries (when n > 0).
View vec(PyObject* o, Elem elem, bool writeable, int64_t n, const Who& who, const char* what);
// A matrix of exactly (rows, cols) (when both are > 0).
View mat(PyObject* o, Elem elem, bool writeable, int64_t rows, int64_t cols, const Who& who, const char* what);

// An instance's array attribute, checked like `vec` / `mat`; `hold` keeps it
// alive while a kernel runs without the interpreter lock.
struct Field {
    py::object hold;
    View v;
    template <typename T>
    T* as() const {
        return v.as<T>();
    }
};
Field vec_field(py::handle self, PyObject* name, Elem elem, int64_t n, const Who& who);
Field mat_field(py::handle self, PyObject* name, Elem elem, int64_t rows, int64_t cols, const Who& who);

// ---------------------------------------------------------------- arguments

// Binds a fastcall entry's arguments to `params`, each once, by position or
// by name; all are required.
void bind(const char* fname, const char* const* params, size_t K, PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames, PyObject** slot);

template <size_t K>
void bind(const char* fname, const char* const (&params)[K], PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames, PyObject* (&slot)[K]) {
    bind(fname, params, K, args, nargs, kwnames, slot);
}

// A Python or numpy integer (not bool) as int64 / int32.
int64_t as_i64(PyObject* o, const Who& who, const char* what);
int32_t as_i32(PyObject* o, const Who& who, const char* what);

// A kernel's N, W, pos and count, checked before anything is read: W >= 1,
// 0 <= pos < W, 0 <= count <= W (only when N > 0: with no slot nothing runs).
void window_args(int64_t N, int64_t W, int64_t pos, int64_t count, const Who& who);
void window_size(int64_t N, int64_t W, const Who& who);

// A module-level kernel's parameter: a vector of at least N entries, a
// table of W rows by N (position-major ring) or N rows by W (instrument-major
// ring, sorted windows), a work vector of at least W entries, or one of the
// integers N, W, pos, count, a statistic code (int32) or a plain integer.
enum class Kind { Vec, Table, TableT, Scratch, N, W, Pos, Count, Code, Int };
struct Param {
    const char* name;
    Kind kind;
    Elem elem = Elem::F64;
    bool write = true;
};

// The bound and checked arguments of a kernel call, by parameter index.
struct KernelArgs {
    static constexpr size_t kMax = 16;
    View v[kMax];
    int64_t iv[kMax] = {};
    int64_t N = 0, W = 0, pos = 0, count = 0;
    int32_t code = 0;
    template <typename T>
    T* p(size_t k) const {
        return v[k].as<T>();
    }
};

// Binds and checks a kernel's arguments: the integers first (W >= 1 and
// pos, count within the window where the kernel indexes with them, when
// N > 0), then every array against them, before anything is read.
KernelArgs kernel_args(const char* fname, const Param* params, size_t K, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);

// A module-level kernel: its name, its parameters, and the step it runs on
// the checked arguments (without the interpreter lock).
struct KernelSpec {
    const char* name;
    const Param* params;
    size_t K;
    void (*run)(const KernelArgs&);
};

template <size_t K>
constexpr KernelSpec kernel_spec(const char* name, const Param (&params)[K], void (*run)(const KernelArgs&)) {
    static_assert(K <= KernelArgs::kMax, "too many kernel parameters");
    return KernelSpec{name, params, K, run};
}

// `run(a)` with the interpreter lock released, when there is a slot to step.
inline void run_unlocked(void (*run)(const KernelArgs&), const KernelArgs& a) {
    if (a.N <= 0) return;
    tmn::unlocked nogil;
    run(a);
}

// The fastcall entry point of a kernel: bind and check, step, return 0.
template <const KernelSpec& S>
py::object dispatch(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    run_unlocked(S.run, kernel_args(S.name, S.params, S.K, args, nargs, kwnames));
    return py::int_(0);
}

#define TMN_SPAN_KERNEL(spec, doc) TMN_FASTCALL_DEF(spec.name, ::tmn::span::dispatch<spec>, doc)

// One compute(args, nan_masks, combined_nan_mask, output_buf, N) call: the
// instance, the first data input and the output buffer (the masks and N
// are not read: a step covers the instance's capacity).
struct ComputeCall {
    py::handle self;
    py::object x;
    PyObject* out;
    Who who;
};
ComputeCall compute_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// ---------------------------------------------------------------- instances

struct Names {
    PyObject *window, *head, *count, *n_alloc, *name, *output_buf, *maintain, *stat_name, *range_kind,
        *insert_current, *compute_stat, *finalize, *do_update, *current_timestep;
    PyObject *ring, *valid_ring, *running_sum, *running_sum_sq, *running_sum_abs, *nobs, *sorted_data,
        *sorted_lens, *lower_sum, *abs_ring, *ring_t, *valid_ring_t, *stat_scratch;
    PyObject *per_inst_count, *prev_value, *last_change_value, *last_change_timestep, *steps_since_change;
};
extern Names names;
void make_names();

py::module_ numpy();
py::object get(py::handle obj, PyObject* name);
void set(py::handle obj, PyObject* name, py::handle value);
py::object py_i64(int64_t v);

// The counters of one step: the window W, the ring position's source head,
// the fill level count before the step, and the capacity N.
struct Step {
    int64_t W, head, count, N;
    int64_t pos() const { return head % W; }
};
// Read from the instance and checked: W in [1, 10080], 0 <= head < 2**63 - 1,
// 0 <= count <= W, N >= 0.
Step step_of(py::handle self, const Who& who);
// head + 1 and count + 1 capped at the window.
void advance(py::handle self, const Step& s);

// One step's kernel arguments from the instance: x at index 0, then the
// instance's fields in order, with the output buffer at index `out_at`;
// every array checked against the window and the capacity (ring tables WN:
// W rows by N; instrument-major tables NW: N rows by W; vectors: N entries).
enum class Shape { WN, NW, Vec };
struct FieldSpec {
    PyObject* name;
    Shape shape;
    Elem elem;
};
struct StepCall {
    ComputeCall c;
    Step s;
    Field f[8];
    KernelArgs a;
};
StepCall step_call(const ComputeCall& c, std::initializer_list<FieldSpec> fields, size_t out_at);
StepCall step_call(const ComputeCall& c, const FieldSpec* fields, size_t n_fields, size_t out_at);

// Shorthands of the field tables.
constexpr Elem F = Elem::F64, U = Elem::U8, I = Elem::I64;
constexpr Shape WN = Shape::WN, NW = Shape::NW, Vn = Shape::Vec;
// Advances the ring counters and returns the status 0.
py::object finish(const StepCall& k);

// The raw fastcall entry points of a unit, by the module-level name they
// take: the entry source binds them in the module's order.
using KernelTable = std::vector<std::pair<const char*, PyMethodDef*>>;
void add_window_kernels(KernelTable& t);
void add_deviation_kernels(KernelTable& t);
void add_change_kernels(KernelTable& t);

// ---------------------------------------------------------------- kernels by name
//
// The operators look their module-level kernels up by name at every call:
// while the module still binds its own function under a kernel's name the
// step runs natively (and may take the kernel lane); a kernel rebound in
// the module is called instead, with the arguments the step passes it.
struct LateKernel {
    const KernelSpec* spec;
    tmn::LateBound bound{};
};
// Records the module's dictionary and the kernel's own function.
void note_late_kernel(py::module_& m, LateKernel& k);
// Each unit's kernels, noted once the module has bound them.
void note_deviation_kernels(py::module_& m);
void note_window_kernels(py::module_& m);
void note_change_kernels(py::module_& m);
inline bool is_own(const LateKernel& k) { return k.bound.is_own(); }
// Calls the kernel the module now binds under `k`'s name with the step's
// arguments in its parameter order: `x` and `out` of the call, N, W, the
// ring position and count of `st`, `code` for a statistic or range code,
// `now` for a `current_timestep`, and the instance's attribute "_" + name
// for every other parameter. Returns the kernel's result.
struct LateInts {
    int32_t code = 0;
    int64_t now = 0;
};
py::object call_kernel(const LateKernel& k, const ComputeCall& c, const Step& st, LateInts e = {});
// A status that is not 0 (compared as the host compares), which a step
// returns at once.
bool failed(py::handle status);

// ---------------------------------------------------------------- kernel lane
//
// A step of the evaluator's kernel lane (py/rotation_lane.hpp) is the
// compute's step_call with its reads done once: the fields and counters are
// read and checked when the lane binds, exactly as step_call reads them,
// and an instance they would make the step refuse is not bound (its
// ordinary step raises). The row's input sits at index 0 of the kernel's
// arguments and the output buffer at `out_at`; the ring counters (and, for
// `timed` kernels, the current step at kNowAt) advance in C and are written
// back as the ordinary step's finish writes them.
inline constexpr size_t kNowAt = KernelArgs::kMax - 1;
struct LaneSpec {
    FieldSpec fields[7];
    size_t n_fields;
    size_t out_at;
    void (*run)(const KernelArgs&);
    bool per_window = true;  // work per entry grows with the window
    int32_t code = 0;        // the kernel's statistic or range code
    bool timed = false;      // the change trackers' `_current_timestep`
};
// The ordinary step of a spec: step_call, the kernel, finish.
py::object spec_step(const ComputeCall& c, const LaneSpec& spec);
int bind_lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, const LaneSpec& spec, tmn::BoundKernel* out);
// The binders of the units, registered with the lane by the entry source.
void register_deviation_lanes();
void register_window_lanes();
void register_change_lanes();

// ---------------------------------------------------------------- the window base

// _OwBase and what its subclasses call of it.
py::object define_ow_base(py::module_& m, py::handle rotation_base);
void ow_init(py::object self, py::object window, py::object n_alloc, py::kwargs kwargs);
void ow_reset(py::object self);
void ow_resize(py::object self, py::object new_n_alloc);
// Refuses a capacity that is not larger than the current one.
void check_growth(py::handle self, py::handle new_n_alloc);
// A copy of `arr` grown to `n` entries along its first axis (rows of an
// instrument-major table, or a vector), zeros after the old entries.
py::object grown_rows(py::handle arr, py::handle old_n, py::handle n);
// A copy of `arr` grown to `n` entries along its last axis, `fill` after
// the old entries.
py::object grown_last(py::handle arr, py::handle old_n, py::handle n, py::handle fill);

// A subclass's resize: its own arrays (`Rows`: instrument axis first,
// `Cols`: last, `Fresh`: a new uninitialised float64 vector) prepared after
// the growth check, then the base's growth, then the own arrays replaced.
enum class Grow { Rows, Cols, Fresh };
void resize_with(py::object self, py::object new_n_alloc, const std::vector<std::pair<PyObject*, Grow>>& own);
// An array a class creates: its attribute, its extents ((window, N),
// (N, window), N or window entries), its element type, and whether it is a
// work area (uninitialised, not state, not cleared by a reset).
enum class Dims { WN, NW, N, W };
struct ArraySpec {
    const char* attr;
    Dims dims;
    const char* dtype;
    bool work = false;
};
// The arrays of a position-major ring window, with its sorted windows.
inline constexpr ArraySpec kRingArray{"_ring", Dims::WN, "float64"};
inline constexpr ArraySpec kValidArray{"_valid_ring", Dims::WN, "uint8"};
inline constexpr ArraySpec kSumArray{"_running_sum", Dims::N, "float64"};
inline constexpr ArraySpec kSumSqArray{"_running_sum_sq", Dims::N, "float64"};
inline constexpr ArraySpec kNobsArray{"_nobs", Dims::N, "int64"};
inline constexpr ArraySpec kSortedArray{"_sorted_data", Dims::NW, "float64"};
inline constexpr ArraySpec kLensArray{"_sorted_lens", Dims::N, "int64"};

// __init__(self, window, N_alloc): the base's, then the arrays in order
// (zeros, work areas uninitialised).
py::object arrays_init(std::vector<ArraySpec> arrays);
// _reset(self): the base's, then every array but the work areas zeroed in place.
py::object arrays_reset(std::vector<ArraySpec> arrays);

// The state protocol over position-major rings or (transposed) the
// instrument-major ones.
py::dict state_of(py::object self);
void restore(py::object self, py::object state, bool transposed);
void rebuild_sorted(py::object self, bool transposed);
// The class method `_rebuild_sorted_window` over either layout; set_state
// calls a rebuild that is not this one through the instance.
py::object rebuild_method(bool transposed);
// An uninitialised float64 vector of n entries.
py::object empty_f64(py::handle n);
py::object zeros(py::object shape, const char* dtype);
py::object full(py::object shape, py::handle value, const char* dtype);

// The five deviation classes, the ratio and range classes on their window
// base, and the change trackers; each adds its classes to `classes` by
// operator name.
void define_deviation(py::module_& m, py::handle ow_base, py::dict classes);
void define_window_stats(py::module_& m, py::handle ow_base, py::dict classes);
void define_change(py::module_& m, py::handle ow_base, py::dict classes);

// A class in `m` with `_name`, `arity` 1 and `batch_reference` from the
// reference module when `name` is given.
py::object op_class(py::module_& m, const char* cls, const char* name, const char* doc, py::handle base,
                    py::dict ns);

}  // namespace tmn::span
