// The evaluator: walks one expression graph over one era context, row by
// row, in topological order. Set-up (node collection, instances, filtrations,
// data-NaN tags) works on Python tables; the row loop then runs over a flat
// per-node plan built once per call, so a row costs one operator call per
// operator node and plain memory copies for everything else.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "py/module_entry.hpp"
#include "py/npy.hpp"
#include "formula_runner/fast_paths.hpp"
#include "formula_runner/model.hpp"
#include "formula_runner/records.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_lane.hpp"
#include "py/step_lock.hpp"
#include "py/structured_log.hpp"

namespace py = pybind11;
using namespace tmn::fr;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

py::object np_attr(const char* name) { return py::getattr(borrow(H.np), name); }

// The array owns its memory and is C-ordered, so row r begins at data + r * c. The register,
// buffer and output pointer arithmetic in the row loop depends on that layout.
py::object zeros2(npy_intp r, npy_intp c) {
    npy_intp dims[2] = {r, c};
    return steal(PyArray_ZEROS(2, dims, NPY_FLOAT64, 0));
}
py::object zeros1(npy_intp n) { return steal(PyArray_ZEROS(1, &n, NPY_FLOAT64, 0)); }
py::object nan1(npy_intp n) {
    py::object a = tmn::npy_empty_f64(n);
    double* p = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(a)));
    // The array comes back uninitialised, so the fill has to cover all n slots before it is handed
    // out.
    for (npy_intp i = 0; i < n; ++i) p[i] = kNaN;
    return a;
}
// Python's float(x) / operator.index(x) with Python's own errors.
double to_double(py::handle o) {
    const double v = PyFloat_AsDouble(o.ptr());
    // -1.0 is both a legal value and the error return, so the interpreter's error flag decides
    // which one it was.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}
Py_ssize_t to_index(py::handle o) {
    // The index protocol accepts integers and objects defining __index__; a float such as 2.0
    // raises TypeError instead of being truncated.
    py::object i = steal(PyNumber_Index(o.ptr()));
    const Py_ssize_t v = PyLong_AsSsize_t(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

double* f64(py::handle a) { return static_cast<double*>(PyArray_DATA(tmn::as_pyarray(a))); }

// numpy's asarray returns its argument itself when that is already float64, so the result may
// share memory with the caller's data. The matrices obtained here are read and not written.
py::object as_f64(py::handle a) {
    py::dict kw;
    kw["dtype"] = borrow(H.np_float64);
    return borrow(H.np_asarray)(a, **kw);
}

void sort_list(py::list& l) {
    // Sorting uses Python's own ordering, so a list mixing values that do not compare, such as a
    // string and None, raises instead of getting an arbitrary order.
    if (PyList_Sort(l.ptr()) != 0) throw py::error_already_set();
}

py::object full_slice() { return steal(PySlice_New(nullptr, nullptr, nullptr)); }

// The first item of a collection that reports itself non-empty; one whose
// iteration yields nothing after all is refused instead of read as an item.
py::object first_item(py::handle iterable, const std::string& what) {
    py::object it = steal(PyObject_GetIter(iterable.ptr()));
    PyObject* item = PyIter_Next(it.ptr());
    if (!item) {
        // A null item means either exhaustion or an exception inside the iterator; the iterator's
        // own error is passed on before the "yields no item" message is considered.
        if (PyErr_Occurred()) throw py::error_already_set();
        tmn::raise(PyExc_ValueError, what + " is not empty but yields no item");
    }
    return steal(item);
}

// A read-only float64 matrix whose rows we copy by pointer; anything that is
// not a plain 2-D float64 array of the expected extent takes the numpy path.
struct MatrixRows {
    // Holds the reference that keeps `data` valid. It is the caller's array, or the aligned copy
    // when one had to be made, and it is also what the numpy path indexes when `fast` stays false.
    py::object arr;
    const char* data = nullptr;
    npy_intp s0 = 0, s1 = 0, rows = 0, cols = 0;
    bool fast = false;

    // Leaving with `fast` false is not an error here: the caller decides. The universe and the
    // features are refused in that case, while signal weights fall back to numpy indexing of
    // `arr`. A negative want_cols switches the column check off.
    void bind(py::handle a, npy_intp min_rows, npy_intp want_cols) {
        arr = borrow(a.ptr());
        fast = false;
        if (!PyArray_Check(a.ptr())) return;
        PyArrayObject* pa = tmn::as_pyarray(a);
        // A byte-swapped matrix cannot be read through a plain double pointer, so it is turned
        // away together with wrong ranks and dtypes, before any stride is looked at.
        if (PyArray_NDIM(pa) != 2 || PyArray_TYPE(pa) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(pa)) return;
        // A misaligned float64 matrix (a view into a packed record buffer)
        // is as valid as any other layout: its rows are read from an aligned
        // copy rather than refused.
        if (!PyArray_ISALIGNED(pa)) {
            // The copy is requested explicitly because the rows are later dereferenced as doubles,
            // which needs aligned addresses. Storing it in `arr` below drops the reference to the
            // original and keeps the copy alive as long as its pointer.
            PyObject* c = PyArray_FromAny(a.ptr(), PyArray_DescrFromType(NPY_FLOAT64), 2, 2,
                                          NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSURECOPY, nullptr);
            if (!c) throw py::error_already_set();
            arr = steal(c);
            pa = tmn::as_pyarray(arr);
        }
        rows = PyArray_DIM(pa, 0);
        cols = PyArray_DIM(pa, 1);
        // Rows may exceed the requirement but columns must match exactly: with T=100 and N=50 a
        // 120x50 matrix binds and its last 20 rows stay unread, while 100x51 does not bind.
        if (rows < min_rows || (want_cols >= 0 && cols != want_cols)) return;
        data = static_cast<const char*>(PyArray_DATA(pa));
        // Strides are in bytes and may describe a transposed or sliced view, so element (t, j)
        // sits at data + t * s0 + j * s1. That is why `data` is kept as a char pointer.
        s0 = PyArray_STRIDE(pa, 0);
        s1 = PyArray_STRIDE(pa, 1);
        fast = true;
    }
    // Requires a successful bind, t below `rows` and n no larger than `cols`; nothing is checked
    // here because it runs once per matrix and row. Adjacent doubles are copied as one block,
    // other layouts element by element.
    void copy_row(npy_intp t, double* out, npy_intp n) const {
        const char* r = data + t * s0;
        if (s1 == static_cast<npy_intp>(sizeof(double))) {
            std::memcpy(out, r, static_cast<size_t>(n) * sizeof(double));
        } else {
            for (npy_intp j = 0; j < n; ++j) out[j] = *reinterpret_cast<const double*>(r + j * s1);
        }
    }
};

// dst[j] = src[j], turned NaN where the universe row u holds 0.0, -0.0 or
// NaN: by the values' bits (a zero magnitude, or one above infinity's), so
// the loop vectorises; built for AVX2 as well (integer lanes, the same bits).
inline void veil_body(const double* __restrict u, const double* src, double* dst, npy_intp n) {
    // `src` and `dst` carry no __restrict because veil_row passes one row as both; `u` must not
    // overlap the output. Masking with kMag drops the sign bit, which makes -0.0 and 0.0 the same
    // magnitude.
    constexpr std::uint64_t kMag = 0x7fffffffffffffffULL, kInfBits = 0x7ff0000000000000ULL;
    const std::uint64_t nan_bits = __builtin_bit_cast(std::uint64_t, kNaN);
    for (npy_intp j = 0; j < n; ++j) {
        const std::uint64_t mag = __builtin_bit_cast(std::uint64_t, u[j]) & kMag;
        // The top bit of the first term is set when mag is 0, that of the second when mag exceeds
        // infinity's bits and the subtraction wraps. Shifting it down and negating gives all ones
        // or all zeros. For u = 1.0 both top bits are clear, so out is 0 and the source is kept;
        // for u = 0.0 out is all ones and NaN is selected. An infinite u gives a difference of 0
        // and is kept.
        const std::uint64_t out = 0 - (((~(mag | (0 - mag))) | (kInfBits - mag)) >> 63);
        const std::uint64_t d = __builtin_bit_cast(std::uint64_t, src[j]);
        dst[j] = __builtin_bit_cast(double, (d & ~out) | (nan_bits & out));
    }
}
// The in-place form, for rows that had to be gathered into dst first because the feature's own row
// is not contiguous or was filled with NaN.
__attribute__((target_clones("avx2", "default"))) void veil_row(const double* __restrict u, double* __restrict dst,
                                                                 npy_intp n) {
    veil_body(u, dst, dst, n);
}
// The row copied through the veil in one pass.
__attribute__((target_clones("avx2", "default"))) void veil_copy(const double* __restrict u,
                                                                  const double* __restrict src,
                                                                  double* __restrict dst, npy_intp n) {
    veil_body(u, src, dst, n);
}

// A signal's weight row of one slot (or of any slots into none) would
// broadcast across a whole buffer row and pass for that signal's weights;
// refused as numpy refuses rows of any other width.
void refuse_broadcast_row(py::handle row, npy_intp n) {
    // A row that is not an array is left to numpy's assignment, which applies its own conversion
    // and shape rules.
    if (!PyArray_Check(row.ptr())) return;
    PyArrayObject* ra = tmn::as_pyarray(row);
    // With n = 500, a row of shape (1,) would otherwise be accepted and repeated 500 times. The
    // check runs before the assignment, so the destination row is not touched on refusal.
    if (PyArray_NDIM(ra) == 1 && PyArray_DIM(ra, 0) != n)
        tmn::raise(PyExc_ValueError, "could not broadcast input array from shape (" +
                                         std::to_string(PyArray_DIM(ra, 0)) + ",) into shape (" +
                                         std::to_string(n) + ",)");
}

// Python's str() of a shape tuple / dtype, for messages.
std::string shape_text(py::handle a) { return tmn::repr(py::getattr(a, tmn::pyname("shape"))); }

// The rotation base's native lane, imported on first use.
const tmn::RotationLaneApi* lane_api() {
    static const tmn::RotationLaneApi* api = nullptr;
    // A failed import leaves the static null, so the next call tries again; once it succeeds the
    // pointer is reused for the life of the process.
    if (!api) {
        api = tmn::import_rotation_lane();
        if (!api) throw py::error_already_set();
    }
    return api;
}

// Whether another thread holds `instance`'s step lock (read under the
// interpreter lock, which every change of its owner holds too). The lock is
// read from the instance's own dict, where it lives, so no attribute hook of
// the operator runs: an instance without one is held by nobody.
bool step_lock_held_elsewhere(PyObject* instance) {
    static PyObject* name = PyUnicode_InternFromString(tmn::kStepLockAttr);
    if (!name) throw py::error_already_set();
    // A type without an instance dict yields no slot, and a dict not yet created yields an empty
    // one; both count as not held.
    PyObject** slot = _PyObject_GetDictPtr(instance);
    if (!slot || !*slot || !PyDict_Check(*slot)) return false;
    PyObject* v = PyDict_GetItemWithError(*slot, name);  // borrowed
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    // An owned reference for the rest of the check, since the dictionary lends its value and the
    // dict entry is what kept it alive.
    py::object lock = borrow(v);
    if (Py_TYPE(v) != reinterpret_cast<PyTypeObject*>(tmn::step_lock_type())) return false;
    const unsigned long owner = reinterpret_cast<tmn::StepLockObject*>(v)->owner;
    // A zero owner means the lock is free. A hold by the calling thread is not reported, because
    // the question is whether a step would have to wait for another thread.
    return owner != 0 && owner != PyThread_get_thread_ident();
}

// ---------------------------------------------------------------- Evaluator

// The state key of a node that the transform combination added at a path
// that is also the identity of one of the signal's own nodes.
const std::string kCombinedKeyPrefix = "combined:";

// Chosen once per node from its type string so that the row loop switches on an integer. Other is
// the default for a type the plan step does not recognise; such a node writes nothing, and its
// register keeps the zeros it was allocated with.
enum class Kind { Feature, Float, Int, String, Bool, Filtration, Reduction, Rotation, Other };

// Weights of one list of signals, in the order of `ids`: entry k of `rows` fills row k of the
// extraction buffer. Bound on the first row that needs it and reused afterwards.
struct SignalSet {
    py::object ids;                 // list of ids
    std::vector<MatrixRows> rows;   // weights per id
    bool bound = false;
};

// Everything the row loop needs about one node, resolved ahead of time so that a row does no table
// lookup by path for its inputs. A plan's position in the vector equals its register number.
struct Plan {
    std::string path;
    py::object path_obj;
    py::object info;
    Kind kind = Kind::Other;
    npy_intp reg = 0;
    py::object name;
    py::object cid;
    bool precomputed = false;
    // The supplied output as a flat vector of N values. It is fetched on the first row and then
    // repeated for all rows, so it stands for a node that is constant over the call.
    py::object pre_row;
    // leaves
    npy_intp fidx = -1;
    bool data_nan_leaf = false;
    bool constant_ready = false;
    bool constant_filled = false;  // its register row holds the constant (nothing else writes it)
    double constant = 0.0;
    // operators
    py::object inst;
    // True when the instance came from the caller's bound instances. Such an instance is called
    // with its inputs alone, while a registry-made one also receives the context.
    bool bound = false;
    py::object lane;  // the rotation base's native lane for this node, when its instance takes it
    py::object klane;  // its kernel lane, when the instance's family binds one (closed after the rows)
    // Register rows passed as positional arguments, in child order, after filtering out children
    // that served as configuration.
    std::vector<npy_intp> arg_regs;
    std::vector<py::object> scratch;  // per-argument copies, reused only when nobody kept them
    std::vector<size_t> nan_children;  // plan indices of non-filtration children
    // filtrations
    SignalSet signals;
    // reductions
    py::object filt_path;
    size_t filt_plan = SIZE_MAX;
    py::object config;
    bool has_pnl_key = false;
    py::object pnl_key_value;
    bool col_ready = false;
    // Column of the reduction's profit-and-loss label in the context's labels, looked up on the
    // first stateful step and then fixed for the call.
    Py_ssize_t col_idx = -1;
    std::vector<MatrixRows> pnl_rows;
    // Slice of the extraction buffer covering the current signals. It is rebuilt when the buffer
    // object or the row count changes. The view holds a reference to its base, so the address
    // compared against `input_view_base` cannot be recycled by a new buffer.
    py::object input_view;
    PyObject* input_view_base = nullptr;
    npy_intp input_view_rows = -1;
    // node outputs
    py::object out_matrix;
};

// Position of `label` among the context's column labels (equality as the
// labels define it), or -1 when none is equal.
Py_ssize_t label_position(py::handle labels, py::handle label) {
    Py_ssize_t idx = 0;
    for (py::handle lab : labels) {
        // Python equality may run user code and may fail, so a negative result is raised and not
        // read as "different". The first equal label wins when labels repeat.
        const int eq = PyObject_RichCompareBool(lab.ptr(), label.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return idx;
        ++idx;
    }
    return -1;
}

// State of one evaluate() call. A new one is built for each call, so its filtration cache and
// instance tables do not leak between calls; what outlives the call is written to the context, to
// the graph's cache or into the operator instances.
struct Evaluator {
    py::object graph, context, function_states, is_cold_start, bound_fi, dnf;
    py::object registry;
    npy_intp T = 0, N = 0;
    py::list features;
    py::dict func_instances, state_keys, node_info, float_values, feature_refs, filtration_nodes,
        reduction_nodes;
    py::object bound_instances;
    py::set bound_paths;
    py::object precomputed_outputs, precomputed_nan_source;
    bool can_use_cache = false;
    py::dict filtration_cache;
    // State identities that annotated nodes carry, gathered before every
    // collection: the keys of the signal's own operators.
    py::set owned_state_keys;

    // --------------------------------------------------- per-node checks

    bool registry_can_instantiate(py::handle name) {
        // A context without a registry can still be evaluated as long as its operators are
        // supplied as bound instances.
        py::object reg = py::getattr(context, tmn::pyname("registry"));
        if (reg.is_none()) return false;
        return truthy(py::getattr(reg, tmn::pyname("has"))(name));
    }

    static py::list engine_only_keys(py::handle config) {
        py::list out;
        for (py::handle k : config)
            if (str_eq(k, "N_alloc") || str_eq(k, "A")) out.append(k);
        // Sorted so that the error text does not depend on the order in which the config was
        // written.
        sort_list(out);
        return out;
    }
    static std::string joined(py::handle keys) {
        std::string s;
        bool first = true;
        for (py::handle k : keys) {
            if (!first) s += ", ";
            s += text(k);
            first = false;
        }
        return s;
    }
    [[noreturn]] static void config_error(py::handle name, const std::string& path, const char* what,
                                          py::handle keys) {
        tmn::raise(H.FunctionExecutionError, "Function '" + text(name) + "' at node '" + path +
                                                 "' config contains " + what + " parameter(s): " +
                                                 joined(keys));
    }

    void validate_function_config(py::handle name, py::handle config, const std::string& path) {
        // Engine-only names are refused for any operator, even one the registry does not know or
        // one outside the family checked below.
        py::list eo = engine_only_keys(config);
        if (py::len(eo)) config_error(name, path, "engine-only", eo);
        py::object reg = py::getattr(context, tmn::pyname("registry"));
        // Without a registry entry there is no schema to compare with, so the remaining checks are
        // skipped and instantiation decides.
        if (reg.is_none() || !truthy(py::getattr(reg, tmn::pyname("has"))(name))) return;
        py::object entry = py::getattr(reg, tmn::pyname("get_entry"))(name);
        py::set allowed = param_schema_names(entry);
        if (!str_eq(getattr_or(entry, "family", py::str("")), "virtualization")) return;
        // An empty schema means the operator takes no parameters, so one entry in the config is
        // enough to refuse it, and the message lists the keys that were given.
        if (py::len(allowed) == 0) {
            if (truthy(config)) {
                py::list keys = steal(PySequence_List(config.ptr()));
                sort_list(keys);
                config_error(name, path, "unknown", keys);
            }
            return;
        }
        py::list unknown;
        for (py::handle k : config)
            if (!allowed.contains(k)) unknown.append(k);
        sort_list(unknown);
        if (py::len(unknown)) config_error(name, path, "unknown", unknown);
    }

    // Checks the config as written on each node before any operator is created, so a bad parameter
    // deep in the graph is reported ahead of side effects such as instantiation. It also runs when
    // the node tables later come from the cache, a path on which collect() and its stricter check
    // do not run.
    void preflight(py::handle node, const std::string& path) {
        tmn::RecursionGuard guard(" while checking graph config");
        if (!is_graph_mapping(node)) return;
        py::object ntype = require_type(node, path);
        py::object nval = require_node(node, path);
        if (str_eq(ntype, "rotation") || str_eq(ntype, "reduction")) {
            py::object config = graph_config_dict(node);
            py::list eo = engine_only_keys(config);
            if (py::len(eo)) config_error(nval, path, "engine-only", eo);
            py::object reg = py::getattr(context, tmn::pyname("registry"));
            if (!reg.is_none() && truthy(py::getattr(reg, tmn::pyname("has"))(nval))) {
                py::object entry = py::getattr(reg, tmn::pyname("get_entry"))(nval);
                py::set allowed = param_schema_names(entry);
                // An operator with an empty schema is passed over here; validate_function_config
                // refuses its parameters during collection, once literal children have been merged
                // into the config.
                if (str_eq(getattr_or(entry, "family", py::str("")), "virtualization") && py::len(allowed)) {
                    py::list unknown;
                    for (py::handle k : config)
                        if (!allowed.contains(k)) unknown.append(k);
                    sort_list(unknown);
                    if (py::len(unknown)) config_error(nval, path, "unknown", unknown);
                }
            }
        }
        size_t i = 0;
        for (py::handle c : graph_children(node)) preflight(c, child_path(path, i++));
    }

    // ------------------------------------------------------ node collection

    // The record a registry's restore reads: operator name, version and data.
    // A checkpoint record (name, state_data) keeps the name it was saved
    // under, so the registry refuses it at a node of another operator; a raw
    // mapping names nothing and is taken as the node's own.
    py::object restorable_state(py::handle name, py::handle state, py::handle data) {
        // A state that already carries function_name is in the form the registry reads, so it goes
        // through untouched and its own name and version stand.
        if (tmn::has_attr(state, tmn::pyname("function_name"))) return borrow(state.ptr());
        py::object reg = py::getattr(context, tmn::pyname("registry"));
        py::object version = py::none();
        // A registry that cannot report versions leads to a version of None in the record, not to
        // a failure.
        if (tmn::has_attr(reg, tmn::pyname("get_function_version"))) version = reg.attr(tmn::pyname("get_function_version"))(name);
        py::object saved_name = borrow(name.ptr());
        if (tmn::has_attr(state, tmn::pyname("state_data")) && tmn::has_attr(state, tmn::pyname("name")))
            saved_name = state.attr(tmn::pyname("name"));
        return borrow(H.state_record_cls)(saved_name, version, data);
    }

    void gather_state_identities(py::handle node) {
        tmn::RecursionGuard guard(" while reading state identities");
        if (!is_graph_mapping(node)) return;
        // Gathered over the whole graph before collect() starts, because a wrapper added above a
        // signal node must know that node's key however the traversal reaches them.
        if (contains(node, H.k_state_identity)) owned_state_keys.add(getitem(node, H.k_state_identity));
        for (py::handle c : graph_children(node)) gather_state_identities(c);
    }

    // Works bottom-up: children are recorded before their parent, so node_info lists a node after
    // its descendants. Paths come from child positions, which makes a subgraph used twice appear
    // as two nodes with separate records and operator state.
    void collect(py::handle node, const std::string& path) {
        tmn::RecursionGuard guard(" while collecting graph nodes");
        py::object ntype = require_type(node, path);
        py::object nval = require_node(node, path);
        py::object children = graph_children(node);
        py::list child_paths;
        std::vector<py::object> kids;
        size_t i = 0;
        for (py::handle c : children) {
            std::string cp = child_path(path, i++);
            collect(c, cp);
            child_paths.append(py::str(cp));
            kids.push_back(borrow(c.ptr()));
        }
        py::str pkey(path);
        py::dict rec;
        rec["type"] = ntype;
        rec["node"] = nval;
        rec["canonical_id"] = contains(node, H.k_canonical_id) ? getitem(node, H.k_canonical_id) : py::object(py::none());
        rec["children_paths"] = child_paths;
        rec["children"] = children;
        node_info[pkey] = rec;

        if (str_eq(ntype, "feature") || str_eq(ntype, "aggregation")) {
            py::object index = py::getattr(context, tmn::pyname("feature_index"));
            // Membership is tested first so that an unknown feature is reported by name rather
            // than as a bare key error.
            if (!contains(index, nval)) raise_eval("Feature '" + text(nval) + "' not in context");
            feature_refs[pkey] = getitem(index, nval);
            return;
        }
        if (str_eq(ntype, "float")) {
            // Python's float() conversion, so an integer literal 3 is stored as 3.0 and text that
            // is not a number fails here instead of in the row loop.
            float_values[pkey] = steal(PyNumber_Float(nval.ptr()));
            return;
        }
        if (str_eq(ntype, "filtration")) {
            // Kept as the graph node itself; the filter is built and run later, when
            // resolve_filt() is first asked for this path.
            filtration_nodes[pkey] = borrow(node.ptr());
            return;
        }
        const bool is_rot = str_eq(ntype, "rotation"), is_red = str_eq(ntype, "reduction");
        if (!is_rot && !is_red) return;

        // A node the transform combination added carries no identity; its
        // path may be the identity of a signal node it wraps (the signal's
        // root was "root" too), and one key for both would hand each the
        // other's saved state. Such a node is keyed apart.
        py::object state_key;
        // If a transform node sits at "root" while the signal it wraps carries the identity
        // "root", the signal keeps the key "root" and the transform gets "combined:root". When no
        // such clash exists, a node without an identity uses its plain path.
        if (contains(node, H.k_state_identity))
            state_key = getitem(node, H.k_state_identity);
        else if (owned_state_keys.contains(pkey))
            state_key = py::str(kCombinedKeyPrefix + path);
        else
            state_key = pkey;
        state_keys[pkey] = state_key;
        py::object config = graph_config_dict(node);
        py::set config_child_paths;
        py::list names;
        py::object reg = py::getattr(context, tmn::pyname("registry"));
        if (!reg.is_none() && truthy(py::getattr(reg, tmn::pyname("has"))(nval))) {
            try {
                names = config_param_names(py::getattr(reg, tmn::pyname("get_entry"))(nval));
            } catch (py::error_already_set& e) {
                // An ordinary failure while reading the schema is taken as "no parameter names",
                // and literals are then matched by type below. An interrupt or exit request is not
                // an ordinary exception and is passed on.
                if (!e.matches(PyExc_Exception)) throw;
                names = py::list();
            }
        }
        const size_t n_names = py::len(names);
        size_t idx = 0;
        py::list string_values;
        // Literal children fill the schema's names in order. With names [window, invert] and
        // children (feature, int 20, bool true), the feature is skipped, config gets window = 20
        // and then invert = true. A literal used this way overwrites a config entry of the same
        // name.
        for (size_t k = 0; k < kids.size(); ++k) {
            std::string cp = child_path(path, k);
            py::object ct = require_type(kids[k], cp);
            if (!contains(H.config_child_types, ct)) continue;
            py::object value = require_node(kids[k], cp);
            if (idx < n_names) {
                config_child_paths.add(py::str(cp));
                config[names[idx]] = value;
                ++idx;
                continue;
            }
            // Literals beyond the named parameters are assigned by type. A float has no such rule:
            // it is not marked as a config child, so it remains an ordinary operand of the
            // operator.
            if (str_eq(ct, "int")) {
                config_child_paths.add(py::str(cp));
                config["window"] = value;
            } else if (str_eq(ct, "string")) {
                config_child_paths.add(py::str(cp));
                string_values.append(value);
            } else if (str_eq(ct, "bool")) {
                config_child_paths.add(py::str(cp));
                config["invert"] = value;
            }
        }
        // The first leftover string is the one used. These three operators read it as the
        // statistic to apply, the others as the name of a profit-and-loss column.
        if (py::len(string_values)) {
            if (str_eq(nval, "scaled_by_swing") || str_eq(nval, "scaled_by_payoff") ||
                str_eq(nval, "scaled_by_churn"))
                config["stat_name"] = string_values[0];
            else
                config["pnl_column"] = string_values[0];
        }
        // Runs after the merge, so names that arrived through literal children are checked along
        // with those written in the config.
        validate_function_config(nval, config, path);
        rec["config"] = config;
        // Remembered so that the plan step can tell a literal consumed as configuration from one
        // that is an operand.
        rec["config_child_paths"] = config_child_paths;

        py::object instance;
        const std::string fn_suffix = "' (function '" + text(nval) + "')";
        // Supplied instances take precedence. Once the caller passes a mapping of them, even an
        // empty one, it must cover each operator node: a missing path is an error and is not
        // filled in from the registry, which would run that node with fresh state unnoticed.
        if (contains(bound_instances, pkey)) {
            instance = getitem(bound_instances, pkey);
            if (instance.is_none())
                tmn::raise(H.FunctionExecutionError, "Bound function instance is None for node '" + path + fn_suffix);
            bound_paths.add(pkey);
        } else if (!bound_fi.is_none()) {
            tmn::raise(H.FunctionExecutionError, "Bound function instance missing for path '" + path + fn_suffix);
        } else if (registry_can_instantiate(nval)) {
            bool restored = false;
            // Looked up by state key and not by path, which lets a state saved before the
            // transform pipeline was combined find its node afterwards.
            if (!function_states.is_none() && contains(function_states, state_key)) {
                py::object state = getitem(function_states, state_key);
                py::object data = function_state_data(state);
                // A saved entry without data is treated as no state, and the operator is created
                // fresh below.
                if (truthy(data)) {
                    py::object record = restorable_state(nval, state, data);
                    py::dict kw(config);
                    instance = py::getattr(context, tmn::pyname("registry")).attr(tmn::pyname("create_instance_from_state"))(nval, record, **kw);
                    restored = true;
                }
            }
            if (!restored) {
                py::dict kw(config);
                instance = py::getattr(context, tmn::pyname("registry")).attr(tmn::pyname("create_instance"))(nval, **kw);
            }
        } else {
            tmn::raise(H.FunctionExecutionError, "Function '" + text(nval) + "' at node '" + path +
                                                     "' is not bound and cannot be instantiated from the "
                                                     "evaluation registry");
        }
        // From here on the instance is found by path; when a registry returns the same object for
        // two nodes, both paths refer to that one object.
        func_instances[pkey] = instance;

        if (is_red) {
            py::object filt = py::none();
            // The first filtration child supplies the signals. None is stored when there is no
            // such child, and the reduction then runs over every useful signal.
            for (size_t k = 0; k < kids.size(); ++k) {
                std::string cp = child_path(path, k);
                if (str_eq(require_type(kids[k], cp), "filtration")) {
                    filt = py::str(cp);
                    break;
                }
            }
            py::dict red;
            red["filtration_path"] = filt;
            red["config"] = config;
            reduction_nodes[pkey] = red;
        }
    }

    // -------------------------------------------------- filtration results

    py::object resolve_filt(py::handle path) {
        // The cached object is returned as is, so its list of passing ids keeps one identity for
        // the whole call. The extraction buffer relies on that identity to recognise whose rows it
        // holds.
        if (filtration_cache.contains(path)) return filtration_cache[path];
        py::object node = filtration_nodes.attr(tmn::pyname("get"))(path);
        // None is an ordinary answer for a path that is not a filtration node; callers then fall
        // back or skip the node.
        if (node.is_none()) return py::none();
        py::object useful = py::getattr(context, tmn::pyname("useful_signals"));
        py::object result;
        try {
            py::object tree = dict_to_filter_node(node, "filtration");
            py::object inst = borrow(H.FiltrationInstance)(tree, py::getattr(context, tmn::pyname("registry")));
            // The filter runs over the full pool of useful signals and does not depend on the row,
            // which is what allows one result to serve all T rows.
            py::object passing = inst(useful);
            py::dict kw;
            kw["passing_ids"] = passing;
            kw["signal_count"] = py::int_(py::len(passing));
            kw["total_pool_size"] = py::int_(py::len(useful));
            kw["filter_diagnostics"] = py::list();
            result = borrow(H.FiltrationResult)(**kw);
        } catch (py::error_already_set& e) {
            // Tested before the general EvaluationError case, so an empty outcome gets its message
            // with the filter description even if its class belongs to that family.
            if (e.matches(H.EmptyFiltrationError) || e.matches(H.EmptyPoolError)) {
                py::object caught = e.value();
                py::object diag = getattr_or(caught, "filter_diagnostics", py::none());
                std::string desc = describe_dict_filter(node, "filtration");
                // Diagnostics carried by the original error are preferred; without them a minimal
                // record saying that nothing passed is attached, so a handler can rely on the
                // attribute being there.
                if (!truthy(diag)) {
                    py::dict d;
                    d["passing_count"] = 0;
                    diag = d;
                }
                py::object exc = borrow(H.EvaluationError)(py::str("Filtration returned 0 signals for filters: " + desc));
                py::setattr(exc, tmn::pyname("filter_diagnostics"), diag);
                // Raised with the original as its cause, so the traceback still shows which filter
                // step came up empty.
                tmn::raise_instance_from(exc, caught);
            }
            if (e.matches(H.EvaluationError)) throw;
            // Interrupts and exit requests pass through unchanged; the remaining errors are
            // wrapped, with the class name and text of the cause in both message and diagnostics.
            if (!e.matches(PyExc_Exception)) throw;
            py::object caught = e.value();
            std::string desc = describe_dict_filter(node, "filtration");
            std::string cls = text(py::type::handle_of(caught).attr(tmn::pyname("__name__")));
            py::object exc = borrow(H.FiltrationResolutionError)(py::str(
                "Filtration resolution failed for filters: " + desc + ": " + cls + ": " + text(caught)));
            py::dict d;
            d["passing_count"] = 0;
            d["cause"] = py::str(cls);
            py::setattr(exc, tmn::pyname("filter_diagnostics"), d);
            tmn::raise_instance_from(exc, caught);
        }
        // Stored on success alone. A failed resolution leaves the call by exception, so there is
        // no negative result to remember.
        filtration_cache[path] = result;
        return result;
    }

    // ------------------------------------------------------------- helpers

    [[noreturn]] void log_state_failure(py::handle inst, py::handle path, py::error_already_set& e) {
        // A path without a record yields a function name of None, so that logging the failure
        // cannot itself fail on the lookup.
        py::object fname = node_info.contains(path) ? py::object(node_info[path]["node"]) : py::object(py::none());
        py::object logger = py::getattr(borrow(H.module), tmn::pyname("_logger"));
        py::dict kw;
        kw["instance_id"] = py::int_(reinterpret_cast<uintptr_t>(inst.ptr()));
        kw["node_id"] = path;
        kw["function_name"] = fname;
        {
            // The logger runs with the failure parked, then the failure resumes.
            e.restore();
            // Takes the exception out of the interpreter's error slot, since calling Python code
            // with an error pending is not allowed. This reference has to be handed back below or
            // released if the logger throws.
            PyObject* exc = PyErr_GetRaisedException();
            try {
                logger.attr(tmn::pyname("error"))("formula_runner.get_state_failed", **kw);
            } catch (...) {
                Py_XDECREF(exc);
                throw;
            }
            PyErr_SetRaisedException(exc);
            throw py::error_already_set();
        }
    }

    py::object run();
};

// Copy `src` (a float64 vector of N) into register row `dst`.
void store_vector(PyArrayObject* src, double* dst, npy_intp n) {
    // Contiguous, aligned data in native byte order is copied as a block. The other branch steps
    // by stride and dereferences doubles directly, so callers check alignment and byte order where
    // they are in doubt.
    if (PyArray_ISCARRAY_RO(src)) {
        std::memcpy(dst, PyArray_DATA(src), static_cast<size_t>(n) * sizeof(double));
    } else {
        const char* p = static_cast<const char*>(PyArray_DATA(src));
        const npy_intp s = PyArray_STRIDE(src, 0);
        for (npy_intp j = 0; j < n; ++j) dst[j] = *reinterpret_cast<const double*>(p + j * s);
    }
}

// The shortcuts compute from the feature matrices alone. A caller that
// supplies a node's output (`_precomputed_node_outputs`) or tags it as
// missing data (`_precomputed_node_nan_source`) by its canonical id changes
// what the row loop computes for that node and above it, and what the
// result's nan_source holds; such a graph is the row loop's. A canonical id
// that cannot be looked up is left to the row loop, which reports it.
static bool graph_reads_precomputed(py::handle node, py::handle outputs, py::handle tags,
                                    std::unordered_set<PyObject*>& seen) {
    tmn::RecursionGuard guard(" while looking for precomputed nodes");
    // Subgraphs are remembered by object address, so one shared by many parents is walked once,
    // however large the expanded tree would be.
    if (!is_graph_mapping(node) || !seen.insert(node.ptr()).second) return false;
    if (contains(node, H.k_canonical_id)) {
        py::object cid = getitem(node, H.k_canonical_id);
        if (!cid.is_none()) {
            try {
                if (truthy(outputs) && contains(outputs, cid)) return true;
                // Other tag values do not change what the row loop computes and so do not block
                // the shortcuts.
                if (truthy(tags) && str_eq(tags.attr(tmn::pyname("get"))(cid), "data_nan")) return true;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return true;
            }
        }
    }
    for (py::handle c : graph_children(node))
        if (graph_reads_precomputed(c, outputs, tags, seen)) return true;
    return false;
}

// Runs in stages that depend on each other: the graph takes its final form, inputs are validated,
// a shortcut may answer outright, tables and plans are built, the rows run, and states are read
// last. The context is changed along the way: its pipeline, veil, registers, day index and
// extraction buffer may all be replaced.
py::object Evaluator::run() {
    py::module_ m = py::reinterpret_borrow<py::module_>(H.module);
    // 0. Node paths are identities, so a graph that shares subgraphs is
    // evaluated as the tree it expands to: measure that before any work.
    const GcPause gc_pause(refuse_oversized_graph(graph) >= kGcPauseNodes);
    // Refused before the graph or context is altered. Iterating a list of pairs, for example,
    // would offer the pairs as state keys and fail later with a misleading message.
    if (!function_states.is_none() && !PyDict_Check(function_states.ptr()) &&
        !tmn::is_instance(function_states, py::module_::import("collections.abc").attr(tmn::pyname("Mapping"))))
        tmn::raise(PyExc_TypeError, "function_states must be a mapping of state keys to saved states; got " +
                                        tmn::type_name(function_states));
    // 1. Combination with the transform pipeline.
    {
        py::object tp = py::getattr(context, tmn::pyname("transform_pipeline"));
        if (truthy(tp) && !truthy(getattr_or(context, "transforms_already_combined", py::bool_(false)))) {
            // The caller's graph must stay as it was, so combination works on a copy. Caches are
            // dropped from the copy because they describe the uncombined tree.
            graph = tree_copy(graph);
            invalidate_caches(graph);
            // Identities are recorded while the paths are still those of the signal alone.
            // Combining puts nodes above them and shifts the paths, and saved states could no
            // longer be matched without the recorded ones.
            annotate_state_identities(graph, "root");
            graph = borrow(H.combine)(graph, tp, py::getattr(context, tmn::pyname("metaparameters")),
                                      py::getattr(context, tmn::pyname("registry")), context);
            // Dropped again because the combined tree may contain pieces that bring their own
            // cached tables.
            invalidate_caches(graph);
            // An emptied pipeline marks the transforms as applied, both for the cache decision
            // further down and for a later call with this context.
            py::setattr(context, tmn::pyname("transform_pipeline"), py::list());
        }
    }
    // 2-3. Shapes and stage-data leaves.
    if (!truthy(getattr_or(context, "_skip_evaluation_shape_validation", py::bool_(false))))
        validate_evaluation_shapes(py::getattr(context, tmn::pyname("features")), py::getattr(context, tmn::pyname("universe")),
                                   py::getattr(context, tmn::pyname("useful_signals")));
    // Has to precede the reading of `features` below, since it may change what the context offers
    // as feature leaves.
    attach_stage_data_feature_leaves(graph, context);
    // 4-5.
    features = py::list(py::getattr(context, tmn::pyname("features")));
    if (py::len(features) == 0) raise_eval("No features provided");
    {
        // A bare matrix passed as `features` iterates as its rows: name the
        // shape rather than fail on a missing dimension.
        py::object shape = py::getattr(features[0], tmn::pyname("shape"), py::none());
        if (shape.is_none() || py::len(shape) != 2)
            raise_eval("Feature 'feature_0' must be a (T, N_alloc) matrix, got " +
                       (shape.is_none() ? "a " + tmn::type_name(features[0]) : "shape " + tmn::str(shape)) +
                       "; features is a tuple of such matrices");
        // The first feature fixes T and N for the call; the other features, the universe and the
        // signals' weights are all measured against it.
        T = shape[py::int_(0)].cast<npy_intp>();
        N = shape[py::int_(1)].cast<npy_intp>();
    }
    // 6. Universe mask.
    if (py::getattr(context, tmn::pyname("roster_veil")).is_none()) {
        py::object universe = py::getattr(context, tmn::pyname("universe"));
        py::object veil;
        if (universe.is_none()) {
            npy_intp dims[2] = {T, N};
            veil = steal(PyArray_EMPTY(2, dims, NPY_UINT8, 0));
            std::memset(PyArray_DATA(tmn::as_pyarray(veil)), 1, static_cast<size_t>(T * N));
        } else {
            // A slot is inside when its universe value is finite and not zero, stored as one byte
            // per slot.
            py::object inside = np_attr("logical_and")(np_attr("isfinite")(universe),
                                                       np_attr("not_equal")(universe, 0.0));
            py::dict kw;
            kw["dtype"] = borrow(H.np_uint8);
            veil = borrow(H.np_ascontiguousarray)(inside, **kw);
        }
        py::setattr(context, tmn::pyname("roster_veil"), veil);
    }
    // 7. Config preflight.
    preflight(graph, "root");
    // 8. Whole-matrix shortcuts, looked up on the module at call time.
    bool shortcuts_apply = true;
    {
        py::object outs = getattr_or(context, "_precomputed_node_outputs", py::none());
        py::object tags = getattr_or(context, "_precomputed_node_nan_source", py::none());
        if (truthy(outs) || truthy(tags)) {
            std::unordered_set<PyObject*> seen;
            // The graph is searched because supplied outputs may belong to nodes it does not
            // contain, and then they are no reason to give up a shortcut.
            shortcuts_apply = !graph_reads_precomputed(graph, outs, tags, seen);
        }
    }
    if (shortcuts_apply) {
        py::object empty_states = py::dict();
        // Returns an empty object when the module has no such name, so deleting or replacing a
        // helper on the module disables or changes the shortcut at the next call.
        auto shortcut = [&](const char* name) -> py::object {
            return tmn::has_attr(m, name) ? py::object(m.attr(name)) : py::object();
        };
        py::dict dkw;
        dkw["data_nan_features"] = dnf;
        py::object can_leaf = shortcut("_can_use_leaf_fast_path");
        py::object ev_leaf = shortcut("_evaluate_leaf_fast");
        // Shortcut results carry an empty states mapping and return before any operator is
        // instantiated or the context's registers are replaced.
        if (can_leaf && ev_leaf && truthy(can_leaf(graph, context, function_states, **dkw)))
            return m.attr(tmn::pyname("EvaluationResult"))(ev_leaf(graph, context), py::dict());
        py::object can_rank = shortcut("_can_use_simple_rank_fast_path");
        py::object ev_rank = shortcut("_evaluate_simple_rank_fast");
        if (can_rank && ev_rank && truthy(can_rank(graph, context, function_states, **dkw))) {
            py::object r = ev_rank(graph, context);
            // This evaluator may still decline by returning None, in which case the next
            // candidates and finally the row loop take over.
            if (!r.is_none()) return m.attr(tmn::pyname("EvaluationResult"))(r, py::dict());
        }
        py::object can_long = shortcut("_can_use_longitudinal_fast_path");
        py::object ev_long = shortcut("_evaluate_longitudinal_fast");
        if (can_long && ev_long && truthy(can_long(graph, context, function_states, py::int_(T), **dkw)))
            return m.attr(tmn::pyname("EvaluationResult"))(ev_long(graph, context), py::dict());
    }
    // 9-12. Tables.
    bound_instances = bound_fi.is_none() ? py::object(py::dict()) : bound_fi;
    precomputed_outputs = getattr_or(context, "_precomputed_node_outputs", py::none());
    if (precomputed_outputs.is_none()) precomputed_outputs = py::dict();
    precomputed_nan_source = getattr_or(context, "_precomputed_node_nan_source", py::none());
    if (precomputed_nan_source.is_none()) precomputed_nan_source = py::dict();
    {
        py::object tp = py::getattr(context, tmn::pyname("transform_pipeline"));
        // Only calls that supply instances may use the graph's cached tables: collecting also
        // creates operators, and a cached table could not provide those. A transform pipeline
        // still waiting to be applied rules the cache out too.
        can_use_cache = is_graph_mapping(graph) && !bound_fi.is_none() &&
                        (!truthy(tp) || truthy(getattr_or(context, "transforms_already_combined", py::bool_(false))));
    }

    // Node tables: a fresh collection or the graph's cache.
    py::object cached = py::none();
    if (can_use_cache && contains(graph, H.k_collect_cache)) cached = getitem(graph, H.k_collect_cache);
    if (cached.is_none()) {
        gather_state_identities(graph);
        collect(graph, "root");
        if (can_use_cache) {
            py::dict names;
            // Feature names are cached and not indices, because another context may hold the same
            // feature at a different position.
            for (auto kv : feature_refs) names[kv.first] = node_info[kv.first]["node"];
            py::dict c;
            c["node_info"] = node_info;
            c["feature_ref_names"] = names;
            c["float_values"] = float_values;
            c["state_keys"] = state_keys;
            c["filtration_nodes"] = filtration_nodes;
            c["reduction_nodes"] = reduction_nodes;
            setitem(graph, H.k_collect_cache, c);
        }
    } else {
        // These are the cached dictionaries themselves, not copies. Writing into them later in the
        // call would change the graph's cache for the calls that follow.
        node_info = py::dict(getitem(cached, py::str("node_info")));
        py::object names = getitem(cached, py::str("feature_ref_names"));
        float_values = py::dict(getitem(cached, py::str("float_values")));
        state_keys = py::dict(getitem(cached, py::str("state_keys")));
        filtration_nodes = py::dict(getitem(cached, py::str("filtration_nodes")));
        reduction_nodes = py::dict(getitem(cached, py::str("reduction_nodes")));
        py::object index = py::getattr(context, tmn::pyname("feature_index"));
        // Names are resolved again against this context, and one that is gone is refused with the
        // same message a fresh collection gives.
        for (py::handle kv : names.attr(tmn::pyname("items"))()) {
            py::object fp = kv[py::int_(0)], fname = kv[py::int_(1)];
            if (!contains(index, fname)) raise_eval("Feature '" + text(fname) + "' not in context");
            feature_refs[fp] = getitem(index, fname);
        }
        for (auto kv : state_keys) {
            py::object p = borrow(kv.first.ptr());
            py::object nval = node_info[p]["node"];
            std::string suffix = "' (function '" + text(nval) + "')";
            // Repeats the checks collect() makes on supplied instances, since a cache hit bypasses
            // it and the new caller may have supplied a different set.
            if (!contains(bound_instances, p))
                tmn::raise(H.FunctionExecutionError, "Bound function instance missing for path '" + text(p) + suffix);
            py::object inst = getitem(bound_instances, p);
            if (inst.is_none())
                tmn::raise(H.FunctionExecutionError, "Bound function instance is None for node '" + text(p) + suffix);
            bound_paths.add(p);
            func_instances[p] = inst;
        }
    }

    // Feature shapes.
    for (auto kv : feature_refs) {
        // Resolved through Python indexing, so a negative index counts from the end, as it does in
        // a tuple.
        py::object fm = getitem(features, py::int_(to_index(kv.second)));
        py::object shape = py::getattr(fm, tmn::pyname("shape"));
        py::tuple expect = py::make_tuple(T, N);
        if (!shape.equal(expect)) {
            py::object parent = py::none();
            // Searches for a parent on the error path alone, to name the function that consumes
            // the bad feature. The first parent in collection order is reported.
            for (auto ci : node_info) {
                py::object cps = ci.second["children_paths"];
                if (contains(cps, kv.first)) {
                    parent = ci.second["node"];
                    break;
                }
            }
            std::string fname = text(node_info[kv.first]["node"]);
            std::string tail = "' has shape " + tmn::repr(shape) + ", expected (" + std::to_string(T) + ", " +
                               std::to_string(N) + ")";
            if (truthy(parent))
                tmn::raise(H.EvaluationShapeError, "Function '" + text(parent) + "' input feature '" + fname + tail);
            tmn::raise(H.EvaluationShapeError, "Feature '" + fname + tail);
        }
    }
    // Saved-state keys.
    if (!function_states.is_none()) {
        py::set provided;
        for (py::handle k : function_states) provided.add(k);
        py::set known;
        for (auto kv : state_keys) known.add(kv.second);
        // Both directions are checked. A key the graph does not know is refused here, and a
        // stateful operator without a saved state is refused below, so an empty mapping is
        // accepted only for a graph without stateful operators. Keys of stateless operators are
        // tolerated.
        for (py::handle k : provided)
            if (!known.contains(k)) raise_eval("Function state keys do not match graph tree structure");
        for (auto kv : func_instances) {
            if (!truthy(getattr_(kv.second, H.k_stateful))) continue;
            py::object key = state_keys.attr(tmn::pyname("get"))(kv.first, kv.first);
            if (!provided.contains(key)) raise_eval("Function state keys do not match graph tree structure");
        }
    }

    // Register numbering and plans.
    std::vector<Plan> plans;
    std::unordered_map<std::string, size_t> index_of;
    for (auto kv : node_info) {
        Plan p;
        p.path = text(kv.first);
        p.path_obj = borrow(kv.first.ptr());
        p.info = borrow(kv.second.ptr());
        p.reg = static_cast<npy_intp>(plans.size());
        index_of[p.path] = plans.size();
        plans.push_back(std::move(p));
    }
    std::vector<size_t> topo;
    {
        // A post-order walk, so each child's register is written before its parent reads it, and
        // the root comes last. No visited set is needed because paths are unique and each belongs
        // to one parent.
        std::function<void(size_t)> visit = [&](size_t i) {
            tmn::RecursionGuard guard(" while ordering graph nodes");
            for (py::handle cp : py::object(plans[i].info["children_paths"])) {
                auto it = index_of.find(text(cp));
                // Can occur when tables taken from the cache do not match, since a fresh
                // collection records each child before its parent.
                if (it == index_of.end()) raise_eval("Graph node '" + text(cp) + "' has no node record");
                visit(it->second);
            }
            topo.push_back(i);
        };
        auto root = index_of.find("root");
        if (root == index_of.end()) raise_eval("Graph node 'root' has no node record");
        visit(root->second);
    }
    const npy_intp n_regs = static_cast<npy_intp>(plans.size());
    // A zero matrix that stands in on the context while the rows run. The loop writes to a
    // separate array, so an operator reading context.registers during a step does not see
    // intermediate rows.
    py::setattr(context, tmn::pyname("registers"), zeros2(n_regs, N));

    // Host integers: a window past the machine range less a count past it
    // leaves an exact, small number of rows to blank.
    py::object total_warmup = py::int_(0);
    // Supplied instances are taken to have their own history, so no leading rows are blanked for
    // them and the total stays zero.
    if (py::len(bound_instances) == 0)
        total_warmup = warmup_rows(graph, py::getattr(context, tmn::pyname("registry")), "root");

    // Pre-loop buffers.
    // Every row of the weights is written in the loop below.
    npy_intp out_dims[2] = {T, N};
    py::object output_weights = steal(PyArray_EMPTY(2, out_dims, NPY_FLOAT64, 0));
    if (!output_weights) throw py::error_already_set();
    py::object registers = zeros2(n_regs, N);
    py::object useful = py::getattr(context, tmn::pyname("useful_signals"));
    py::object ext_buf = py::none();
    // Sized for all useful signals as a first guess; ensure_buffer() replaces it when a filter
    // passes a different number. It stays None while there are no signals at all.
    if (truthy(useful)) ext_buf = zeros2(static_cast<npy_intp>(py::len(useful)), N);
    py::dict nan_source;
    py::set dn_names;
    if (truthy(dnf))
        for (py::handle f : dnf) dn_names.add(f);
    // Mirrors nan_source by plan index. The loop tests this flag, and the dictionary is what the
    // caller receives, so both have to be updated together.
    std::vector<char> tagged(plans.size(), 0);
    py::str data_nan_tag("data_nan");
    if (py::len(dn_names)) {
        for (auto kv : feature_refs) {
            if (dn_names.contains(node_info[kv.first]["node"])) {
                nan_source[kv.first] = data_nan_tag;
                tagged[index_of[text(kv.first)]] = 1;
            }
        }
    }
    for (auto& p : plans) {
        py::object cid = p.info["canonical_id"];
        if (cid.is_none()) continue;
        // A supplied tag applies to any node with that canonical id, operators included, whereas
        // the feature names above mark leaves.
        py::object src = precomputed_nan_source.attr(tmn::pyname("get"))(cid);
        if (str_eq(src, "data_nan")) {
            nan_source[p.path_obj] = data_nan_tag;
            tagged[index_of[p.path]] = 1;
        }
    }
    // Tags spread only from nodes already tagged, so with none at the start the per-row NaN scan
    // can be left out for the whole call.
    const bool track = py::len(nan_source) > 0;
    bool collect_outputs;
    // An explicit attribute on the context decides. Otherwise outputs are kept when instances or
    // outputs were supplied; the memory cost is one T by N matrix per node.
    if (tmn::has_attr(context, "_collect_node_outputs"))
        collect_outputs = truthy(py::getattr(context, tmn::pyname("_collect_node_outputs")));
    else
        collect_outputs = py::len(bound_instances) > 0 || py::len(precomputed_outputs) > 0;
    py::object node_outputs = py::none();
    if (collect_outputs) {
        py::dict outs;
        for (auto& p : plans) {
            p.out_matrix = zeros2(T, N);
            outs[p.path_obj] = p.out_matrix;
        }
        node_outputs = outs;
    }

    // Sorted ids of every useful signal (reductions without a filtration).
    py::list all_ids = steal(PySequence_List(useful.ptr()));
    // Signal order decides the order of the rows handed to a stateful reduction, so it is fixed by
    // sorting and does not depend on how the mapping was filled.
    sort_list(all_ids);
    py::object column_labels = py::getattr(context, tmn::pyname("column_labels"));

    // Restored stateful reductions on a cold start whose saved window is not
    // full yet are fed the last rows of this call's data (as many as the
    // window still lacks) before its first row, and then every row again in
    // the loop: the platform pre-fills a restored reduction so on the first
    // tick after a restore.
    if (!function_states.is_none() && truthy(is_cold_start)) {
        for (auto kv : func_instances) {
            py::object inst = borrow(kv.second.ptr());
            if (!truthy(getattr_(inst, H.k_stateful))) continue;
            // Rotations are left out; the pre-fill applies to stateful reductions alone.
            if (!str_eq(node_info[kv.first]["type"], "reduction")) continue;
            py::object key = state_keys.attr(tmn::pyname("get"))(kv.first, kv.first);
            if (!contains(function_states, key)) continue;
            py::object data = function_state_data(getitem(function_states, key));
            if (!truthy(data)) continue;
            // A state without a count is read as having seen nothing, and one without a window
            // takes the window of the instance.
            py::object count = data.attr(tmn::pyname("get"))(borrow(H.k_count), 0);
            py::object window = data.attr(tmn::pyname("get"))(borrow(H.k_window), getattr_(inst, H.k_window));
            if (count >= window) continue;
            // For a window of 20, a count of 15 and T = 100, five rows are missing, so the replay
            // covers rows 95 to 99. With T = 3 the start would be -2; it stays at 0 and the three
            // available rows are replayed. Python integers keep the subtraction exact for huge
            // windows.
            py::object rows_needed = steal(PyNumber_Subtract(window.ptr(), count.ptr()));
            if (!rows_needed) throw py::error_already_set();
            py::object red_info = reduction_nodes[kv.first];
            py::object config = red_info["config"];
            py::object pnl = contains(config, py::str("pnl_column")) ? getitem(config, py::str("pnl_column"))
                                                                      : py::object(py::str("gross_returns"));
            py::object filt_path = red_info["filtration_path"];
            // Resolved through the cache the row loop uses, so pre-fill and loop work with the
            // same passing signals in the same order.
            py::object fres = truthy(filt_path) ? resolve_filt(filt_path) : py::object(py::none());
            py::list ids = steal(PySequence_List(
                fres.is_none() ? all_ids.ptr() : py::object(getattr_(fres, H.k_passing_ids)).ptr()));
            const npy_intp A = static_cast<npy_intp>(py::len(ids));
            // A column the labels lack reads column 0 here; the loop's own
            // reduction step refuses it at the first row.
            Py_ssize_t col_idx = 0;
            if (truthy(pnl) && truthy(column_labels)) col_idx = std::max<Py_ssize_t>(0, label_position(column_labels, pnl));
            py::object tail = steal(PyNumber_Subtract(py::int_(T).ptr(), rows_needed.ptr()));
            if (!tail) throw py::error_already_set();
            npy_intp tail_start = 0;
            if (tail > py::int_(0)) {
                PyObject* ix = PyNumber_Index(tail.ptr());
                if (!ix) throw py::error_already_set();
                tail_start = static_cast<npy_intp>(tmn::clamp_ll(steal(ix)));
            }
            // Nothing to replay, for example when the call has no rows.
            if (tail_start >= T) continue;
            // Each signal's PnL matrix (None when it has none) and weights, looked up once for all rows.
            std::vector<py::object> sig_pnls, sig_weights;
            for (py::handle id : ids) {
                py::object sig = useful.attr(tmn::pyname("get"))(id);
                sig_pnls.push_back(sig.is_none() ? py::object(py::none()) : py::object(getattr_(sig, H.k_pnl)));
            }
            for (py::handle id : ids) sig_weights.push_back(getattr_(getitem(useful, id), H.k_weights));
            py::object kwnames = py::make_tuple(py::str("signal_pnl"));
            for (npy_intp t_pf = tail_start; t_pf < T; ++t_pf) {
                py::object spnl = zeros1(A);
                double* sp = f64(spnl);
                for (npy_intp k = 0; k < A; ++k) {
                    const py::object& sig_pnl = sig_pnls[static_cast<size_t>(k)];
                    // The slot keeps its zero, so a signal without profit-and-loss data counts as
                    // 0.0 here, as it does in the loop.
                    if (sig_pnl.is_none()) continue;
                    sp[k] = to_double(getitem(sig_pnl, py::make_tuple(py::int_(t_pf), py::int_(col_idx))));
                }
                // A new matrix for each replayed row, so an operator that keeps its input does not
                // see it overwritten by the next one.
                py::object extraction = zeros2(A, N);
                for (npy_intp k = 0; k < A; ++k) {
                    py::object row = getitem(sig_weights[static_cast<size_t>(k)], py::int_(t_pf));
                    refuse_broadcast_row(row, N);
                    if (PyObject_SetItem(extraction.ptr(), py::make_tuple(py::int_(k), full_slice()).ptr(), row.ptr()) < 0)
                        throw py::error_already_set();
                }
                // The same form as the loop's call: the rows by position, the
                // profit and loss by keyword.
                PyObject* cargs[3] = {nullptr, extraction.ptr(), spnl.ptr()};
                PyObject* r = PyObject_Vectorcall(inst.ptr(), cargs + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                  kwnames.ptr());
                if (!r) throw py::error_already_set();
                // The returned row is discarded; the call is made for its effect on the operator's
                // state.
                Py_DECREF(r);
            }
        }
    }

    // Warm-up rows still to blank after what restored instances have seen:
    // the largest "count" their states report.
    long long root_warmup = 0;
    const py::int_ zero(0);
    // With nothing to blank, the instances are not asked for their counts, which for some of them
    // may mean producing a full state.
    if (total_warmup > zero) {
        py::object seen = zero;
        for (auto kv : func_instances) {
            py::object inst = borrow(kv.second.ptr());
            if (!truthy(getattr_(inst, H.k_stateful))) continue;
            try {
                py::object rows = warmup_count_for_instance(inst);
                // One maximum for the whole graph: if the graph needs 60 rows and the restored
                // instances report 45 and 30, 15 rows are left to blank.
                if (rows > seen) seen = rows;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                log_state_failure(inst, kv.first, e);
            }
        }
        py::object left = total_warmup - seen;
        if (left > zero) root_warmup = tmn::clamp_ll(left);
    }

    // ------------------------------------------------------- plan details
    py::object universe = py::getattr(context, tmn::pyname("universe"));
    MatrixRows uni;
    if (!universe.is_none()) {
        py::object u = as_f64(universe);
        // The universe may have more rows than T, as the features decide the length. Its column
        // count must agree, and unlike signal weights it has no slow path, so failing to bind is
        // an error.
        uni.bind(u, T, N);
        if (!uni.fast)
            tmn::raise(H.EvaluationShapeError, "Universe has shape " + shape_text(u) + ", expected (" +
                                                   std::to_string(T) + ", " + std::to_string(N) + ")");
    }
    const bool use_lanes = truthy(getattr_or(context, "_native_rotation_lane", py::bool_(true)));
    // Indexed by feature, not by node, so a feature used by many leaves is converted and bound
    // once.
    std::vector<MatrixRows> feat_rows(py::len(features));
    std::vector<char> feat_bound(py::len(features), 0);
    const bool any_bound = py::len(bound_instances) > 0;
    for (auto& p : plans) {
        py::object ntype = p.info["type"];
        p.name = p.info["node"];
        p.cid = p.info["canonical_id"];
        // The node's children are still evaluated even when its own output is supplied; what is
        // skipped is its own step.
        p.precomputed = !p.cid.is_none() && contains(precomputed_outputs, p.cid);
        if (str_eq(ntype, "feature") || str_eq(ntype, "aggregation")) {
            p.kind = Kind::Feature;
            p.fidx = to_index(py::object(feature_refs[p.path_obj]));
            // An unvalidated context may index from the end, as the features
            // tuple (the shape check above, the shortcuts) reads it.
            if (p.fidx < 0) p.fidx += static_cast<npy_intp>(feat_rows.size());
            if (p.fidx < 0 || p.fidx >= static_cast<npy_intp>(feat_rows.size()))
                raise_eval("Feature '" + text(p.name) + "' not in context");
            if (!feat_bound[p.fidx]) {
                // The temporary array from the conversion survives because the binding stores a
                // reference to it.
                feat_rows[p.fidx].bind(as_f64(features[p.fidx]), T, N);
                if (!feat_rows[p.fidx].fast)
                    tmn::raise(H.EvaluationShapeError, "Feature '" + text(p.name) + "' is not a 2-D numeric matrix");
                feat_bound[p.fidx] = 1;
            }
            p.data_nan_leaf = tagged[index_of[p.path]] != 0;
        } else if (str_eq(ntype, "float")) {
            p.kind = Kind::Float;
            p.constant = to_double(py::object(float_values[p.path_obj]));
            p.constant_ready = true;
        } else if (str_eq(ntype, "int")) {
            p.kind = Kind::Int;
        } else if (str_eq(ntype, "string")) {
            p.kind = Kind::String;
            p.constant_ready = true;
        } else if (str_eq(ntype, "bool")) {
            p.kind = Kind::Bool;
            // A boolean literal becomes 1.0 or 0.0 in its register row, and a string literal keeps
            // the default of 0.0.
            p.constant = truthy(p.name) ? 1.0 : 0.0;
            p.constant_ready = true;
        } else if (str_eq(ntype, "filtration")) {
            p.kind = Kind::Filtration;
        } else if (str_eq(ntype, "reduction")) {
            p.kind = Kind::Reduction;
        } else if (str_eq(ntype, "rotation")) {
            p.kind = Kind::Rotation;
        }
    }
    // How many nodes each instance serves: a registry may hand one instance to
    // several nodes. A kernel lane keeps its instance's state in C until the
    // end of the evaluation, so such an instance is stepped where it lives.
    std::unordered_map<PyObject*, int> node_uses;
    // Counted in a pass of its own because the lane decision in the next loop needs the final
    // totals; counting on the way would let the first user of a shared instance open a kernel
    // lane.
    for (auto& p : plans) {
        if (p.kind != Kind::Rotation && p.kind != Kind::Reduction) continue;
        p.inst = func_instances[p.path_obj];
        ++node_uses[p.inst.ptr()];
    }
    for (auto& p : plans) {
        if (p.kind != Kind::Rotation && p.kind != Kind::Reduction) continue;
        p.bound = bound_paths.contains(p.path_obj);
        for (py::handle cp : py::object(p.info["children_paths"])) {
            size_t ci = index_of[text(cp)];
            if (plans[ci].kind != Kind::Filtration) p.nan_children.push_back(ci);
        }
        if (p.kind == Kind::Rotation) {
            py::object ccp = p.info.attr(tmn::pyname("get"))("config_child_paths", py::set());
            // A bound instance without an `arity` attribute is given numeric literals as arguments
            // too, even those that were consumed as configuration. The others receive operands
            // alone.
            const bool include_literals = p.bound && !tmn::has_attr(p.inst, "arity");
            for (py::handle cp : py::object(p.info["children_paths"])) {
                size_t ci = index_of[text(cp)];
                if (contains(ccp, cp) && !include_literals) continue;
                Kind ck = plans[ci].kind;
                // Strings and booleans have no numeric operand form, so they are not passed. An
                // integer that is not configuration is passed only in calls with bound instances.
                if (ck == Kind::String) continue;
                if (ck == Kind::Int && !any_bound) continue;
                if (ck == Kind::Bool) continue;
                p.arg_regs.push_back(plans[ci].reg);
            }
            // Registry-made instances of classes that keep the rotation base's
            // call and a native compute run their steps in the base's native
            // lane, a family's own kernel when it binds one (decided once,
            // here); every other rotation is called.
            if (!any_bound && !p.bound && !p.precomputed && use_lanes) {
                // None from the lane interface means "not suited", not failure; failure is a null
                // pointer with an error set. Order of preference is the kernel lane, then the
                // ordinary lane, then a Python call.
                py::object kopened = py::none();
                if (node_uses[p.inst.ptr()] == 1) {
                    PyObject* k = lane_api()->open_kernel(p.inst.ptr(), context.ptr(),
                                                          static_cast<Py_ssize_t>(p.arg_regs.size()), N);
                    if (!k) throw py::error_already_set();
                    kopened = steal(k);
                }
                if (!kopened.is_none()) {
                    p.klane = std::move(kopened);
                } else {
                    PyObject* lane = lane_api()->open(p.inst.ptr());
                    if (!lane) throw py::error_already_set();
                    py::object opened = steal(lane);
                    if (!opened.is_none()) p.lane = std::move(opened);
                }
            }
        } else {
            py::object red = reduction_nodes[p.path_obj];
            p.filt_path = red["filtration_path"];
            p.config = red["config"];
            // Presence is recorded apart from the value, because a key that exists with an empty
            // value is still replaced by the default column at step time.
            p.has_pnl_key = contains(p.config, py::str("pnl_column"));
            if (p.has_pnl_key) p.pnl_key_value = getitem(p.config, py::str("pnl_column"));
        }
    }
    // A kernel lane holds its instance's step lock until the rows are done, so
    // this evaluation must not wait meanwhile for a lock another thread holds:
    // two evaluations sharing instances, each holding one the other steps on
    // the ordinary lane, would wait on each other for ever. When any instance
    // of this evaluation is held elsewhere, every node takes the ordinary
    // lane, which holds a lock only for one step: checked once the lanes are
    // open, and again before each ordinary step while any lane is open (the
    // other thread may take its lock only once the rows run).
    size_t open_klanes = 0;
    for (auto& p : plans) open_klanes += p.klane ? 1 : 0;
    auto give_up_kernel_lanes = [&] {
        for (auto& p : plans) {
            if (!p.klane) continue;
            // Moving the handle out first leaves the plan without a kernel lane, so if closing
            // fails the guard at the end does not close it a second time. Closing has to come
            // before the ordinary lane is opened, as that one steps from the instance's own state.
            py::object closing = std::move(p.klane);
            --open_klanes;
            if (lane_api()->close_kernel(closing.ptr()) != 0) throw py::error_already_set();
            PyObject* lane = lane_api()->open(p.inst.ptr());
            if (!lane) throw py::error_already_set();
            py::object opened = steal(lane);
            if (!opened.is_none()) p.lane = std::move(opened);
        }
    };
    // Before an ordinary step of `p`, which waits for its lock if another
    // thread holds it.
    auto before_ordinary_step = [&](const Plan& p) {
        // Skipped while no kernel lane is open, since waiting for a lock is harmless when this
        // evaluation holds none between steps.
        if (open_klanes > 0 && p.inst && step_lock_held_elsewhere(p.inst.ptr())) give_up_kernel_lanes();
    };
    if (open_klanes > 0) {
        for (auto& p : plans) {
            // Nodes with a kernel lane are left out of the test: their locks belong to this
            // evaluation. One foreign hold is enough to give up all kernel lanes, hence the break.
            if (p.inst && !p.klane && step_lock_held_elsewhere(p.inst.ptr())) {
                give_up_kernel_lanes();
                break;
            }
        }
    }

    double* R = f64(registers);
    py::object slice_all = full_slice();
    std::vector<py::object> reg_views;
    if (any_bound) {
        // Bound instances get these views in place of copies, so what they write to an argument
        // lands in the register itself.
        for (npy_intp r = 0; r < n_regs; ++r) reg_views.push_back(getitem(registers, py::int_(r)));
    }
    py::object kw_context = py::make_tuple(py::str("context"));
    py::object kw_signal_pnl = py::make_tuple(py::str("signal_pnl"));
    double* OUT = f64(output_weights);
    const size_t root_idx = index_of["root"];
    // The context's row index, set before anything that may read it runs:
    // kernel lanes are handed the row and read no context, so a graph that
    // runs on them alone sets it once, after its last row.
    py::object day_attr = steal(PyUnicode_InternFromString("current_day_index"));
    // -1 matches no row, so row 0 is written to the context like any other.
    npy_intp day_set = -1;
    auto mark_day = [&](npy_intp t) {
        if (day_set == t) return;
        py::object ti = py::int_(t);
        if (PyObject_SetAttr(context.ptr(), day_attr.ptr(), ti.ptr()) != 0) throw py::error_already_set();
        day_set = t;
    };
    py::object signal_pnl_vectors = py::getattr(context, tmn::pyname("signal_pnl_vectors"));

    auto reg_row = [&](npy_intp r) { return R + r * N; };

    auto ensure_buffer = [&](npy_intp A) {
        // The buffer ends with exactly A rows, neither fewer nor more, because it is handed to the
        // context as a whole after the loop. Replacing it loses its contents, so a fill has to
        // follow.
        if (ext_buf.is_none() || PyArray_DIM(tmn::as_pyarray(ext_buf), 0) < A) ext_buf = zeros2(A, N);
        if (PyArray_DIM(tmn::as_pyarray(ext_buf), 0) != A) ext_buf = zeros2(A, N);
    };
    auto bind_signals = [&](SignalSet& s, py::handle ids) {
        s.ids = borrow(ids.ptr());
        s.rows.clear();
        for (py::handle sid : ids) {
            MatrixRows mr;
            py::object w = getattr_(getitem(useful, sid), H.k_weights);
            // Matrices that do not bind stay in the list with `fast` false, which keeps the
            // positions aligned with the ids.
            mr.bind(w, T, N);
            s.rows.push_back(std::move(mr));
        }
        s.bound = true;
    };
    // Which passing ids (the very list object, which the filtration cache
    // keeps alive) the buffer holds, and for which row.
    PyObject* buf_ids = nullptr;
    npy_intp buf_row = -1;
    auto fill_buffer = [&](SignalSet& s, npy_intp t) {
        // Cleared before any row is written: if a copy fails halfway, the buffer is not claimed to
        // hold a complete set. The claim is made again at the end.
        buf_ids = nullptr;
        double* B = f64(ext_buf);
        py::object tkey;
        npy_intp k = 0;
        for (auto& mr : s.rows) {
            if (mr.fast) {
                mr.copy_row(t, B + k * N, N);
            } else {
                // Built when the first slow matrix needs it and shared by the remaining ones of
                // this row.
                if (!tkey) tkey = py::make_tuple(py::int_(t), slice_all);
                py::object row = getitem(mr.arr, tkey);
                refuse_broadcast_row(row, N);
                setitem(ext_buf, py::make_tuple(py::int_(k), slice_all), row);
            }
            ++k;
        }
        buf_ids = s.ids.ptr();
        buf_row = t;
    };

    // Data-NaN propagation: the node's row turns NaN when every data child
    // is NaN throughout and at least one of them is tagged.
    auto data_nan_row = [&](Plan& p) -> bool {
        bool has_tag = false, all_nan = true;
        for (size_t ci : p.nan_children) {
            if (tagged[ci]) has_tag = true;
            if (all_nan) {
                // The scan stops at the first value that is not NaN, and once one child has real
                // data the other rows are no longer read; only their tags still count.
                const double* row = reg_row(plans[ci].reg);
                for (npy_intp j = 0; j < N; ++j)
                    if (!std::isnan(row[j])) {
                        all_nan = false;
                        break;
                    }
            }
        }
        // Both conditions are needed. Children that are NaN without a tag, such as assets outside
        // the universe on that row, leave the operator's own result in place.
        if (all_nan && has_tag && !p.nan_children.empty()) {
            // The tag is added once and stays for later rows, so a node tagged here can pass it on
            // to its parent within the same row, as parents come later in the order.
            if (!tagged[index_of[p.path]]) {
                tagged[index_of[p.path]] = 1;
                nan_source[p.path_obj] = data_nan_tag;
            }
            return true;
        }
        return false;
    };
    auto propagate = [&](Plan& p, py::object result) -> py::object {
        // The operator has already run by now, so its state advances even on rows whose output is
        // replaced.
        if (track && data_nan_row(p)) return nan1(N);
        return result;
    };

    auto store_result = [&](Plan& p, py::handle result, npy_intp t, double* dst) {
        // Arrays must be one-dimensional float64 vectors of length N, with no silent conversion. A
        // result that is not an array, for instance a list, goes to numpy's assignment below and
        // follows its rules.
        if (PyArray_Check(result.ptr())) {
            PyArrayObject* a = tmn::as_pyarray(result);
            if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != N)
                tmn::raise(H.EvaluationShapeError, "Function '" + text(p.name) + "' returned shape " +
                                                       shape_text(result) + ", expected (" + std::to_string(N) +
                                                       ",) at row " + std::to_string(t));
            if (PyArray_TYPE(a) != NPY_FLOAT64)
                tmn::raise(H.EvaluationShapeError, "Function '" + text(p.name) + "' returned dtype " +
                                                       text(py::getattr(result, tmn::pyname("dtype"))) +
                                                       ", expected float64 at row " + std::to_string(t));
            if (PyArray_ISALIGNED(a) && PyArray_ISNOTSWAPPED(a)) {
                store_vector(a, dst, N);
                return;
            }
        }
        // numpy handles what cannot be copied directly, such as byte-swapped data. It writes to
        // the register row, and the result is then carried over when the destination is the
        // weights row.
        setitem(registers, py::make_tuple(py::int_(p.reg), slice_all), result);
        if (dst != reg_row(p.reg)) std::memcpy(dst, reg_row(p.reg), static_cast<size_t>(N) * sizeof(double));
    };

    [[maybe_unused]] auto wrap_call_error = [&](Plan& p, npy_intp t) {
        PyObject* exc = PyErr_GetRaisedException();
        // An interrupt or exit request raised inside an operator keeps its type; ordinary
        // exceptions become a FunctionExecutionError naming the function and row, with the
        // original as cause.
        if (!PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
            PyErr_SetRaisedException(exc);
            throw py::error_already_set();
        }
        py::object caught = steal(exc);
        raise_from(H.FunctionExecutionError,
                   "Function '" + text(p.name) + "' failed at row " + std::to_string(t) + ": " + text(caught),
                   caught);
    };

    std::vector<PyObject*> argv;
    std::vector<const double*> lane_rows;
    // Kernel lanes hold their instances' step locks and part of their state
    // until closed: after the rows, or on the way out of a failure.
    struct KernelLanes {
        std::vector<Plan>& plans;
        // False with the first error set; every lane is closed.
        bool close() {
            // Continues after a failure, because a lane left open would keep its instance locked.
            // The first error is the one raised, and later ones are reported as unraisable.
            PyObject* first = nullptr;
            for (auto& p : plans) {
                if (!p.klane) continue;
                py::object k = std::move(p.klane);
                if (lane_api()->close_kernel(k.ptr()) == 0) continue;
                if (!first) first = PyErr_GetRaisedException();
                else PyErr_WriteUnraisable(k.ptr());
            }
            if (!first) return true;
            PyErr_SetRaisedException(first);
            return false;
        }
        ~KernelLanes() {
            // May run while another error is on its way out, so that error is set aside, closing
            // is done, and it is restored. A failure to close is reported and does not replace it.
            // After a successful run the lanes are already closed and there is nothing left to do.
            PyObject* pending = PyErr_GetRaisedException();
            if (!close()) PyErr_WriteUnraisable(nullptr);
            PyErr_SetRaisedException(pending);
        }
    } kernel_lanes{plans};

    // The root's row goes straight into the weights when every row of its
    // kind writes the whole row; its register gets the last one after the
    // loop (no node reads the root's register, and the context is handed
    // the registers only then).
    const Plan& root_plan = plans[root_idx];
    // Filtrations and unrecognised nodes write nothing to their destination, and the weights
    // matrix starts uninitialised. For those the root keeps using its zeroed register, which is
    // copied over after each row.
    const bool root_direct = root_plan.precomputed ||
                             (root_plan.kind != Kind::Filtration && root_plan.kind != Kind::Other);
    for (npy_intp t = 0; t < T; ++t) {
        for (size_t pi : topo) {
            Plan& p = plans[pi];
            double* dst = root_direct && pi == root_idx ? OUT + t * N : reg_row(p.reg);
            // Operators and filters may read the day from the context, so it has to be current
            // before they run; leaves do not trigger the update.
            if (!p.klane && (p.kind == Kind::Filtration || p.kind == Kind::Reduction || p.kind == Kind::Rotation))
                mark_day(t);
            if (p.precomputed) {
                if (!p.pre_row) {
                    // Flattening lets a 1 by N matrix through as well as a plain vector; the
                    // length is checked after that.
                    py::object row = as_f64(getitem(precomputed_outputs, p.cid)).attr(tmn::pyname("reshape"))(-1);
                    if (PyArray_DIM(tmn::as_pyarray(row), 0) != N)
                        tmn::raise(H.EvaluationShapeError, "Precomputed node '" + text(p.cid) + "' returned shape " +
                                                               shape_text(row) + ", expected (" + std::to_string(N) +
                                                               ",) at row " + std::to_string(t));
                    p.pre_row = row;
                }
                // The same vector is written for each row, without applying the universe mask, as
                // it is the node's finished output.
                store_vector(tmn::as_pyarray(p.pre_row), dst, N);
                continue;
            }
            switch (p.kind) {
                case Kind::Feature: {
                    const MatrixRows& fr = feat_rows[p.fidx];
                    const bool contiguous_veil = uni.fast && uni.s1 == static_cast<npy_intp>(sizeof(double));
                    if (p.data_nan_leaf) {
                        // The matrix is not read for a leaf marked as missing data; its row is NaN
                        // whatever the values are.
                        for (npy_intp j = 0; j < N; ++j) dst[j] = kNaN;
                    } else if (contiguous_veil && fr.s1 == static_cast<npy_intp>(sizeof(double))) {
                        // Copies and masks in one pass when both rows are contiguous, and leaves
                        // the case at once because the masking below would be repeated work.
                        veil_copy(reinterpret_cast<const double*>(uni.data + t * uni.s0),
                                  reinterpret_cast<const double*>(fr.data + t * fr.s0), dst, N);
                        break;
                    } else {
                        fr.copy_row(t, dst, N);
                    }
                    if (contiguous_veil) {
                        veil_row(reinterpret_cast<const double*>(uni.data + t * uni.s0), dst, N);
                    } else if (uni.fast) {
                        // The strided form of the same mask: zero, negative zero and NaN remove
                        // the asset, and an infinite value keeps it.
                        const char* ur = uni.data + t * uni.s0;
                        for (npy_intp j = 0; j < N; ++j) {
                            const double u = *reinterpret_cast<const double*>(ur + j * uni.s1);
                            if (u == 0.0 || std::isnan(u)) dst[j] = kNaN;
                        }
                    }
                    break;
                }
                case Kind::Int:
                    if (!p.constant_ready) {
                        // Converted on the first row and not while planning, so an integer too
                        // large for a double raises only if rows are actually run.
                        p.constant = to_double(steal(PyNumber_Float(p.name.ptr())));
                        p.constant_ready = true;
                    }
                    [[fallthrough]];
                case Kind::Float:
                case Kind::String:
                case Kind::Bool:
                    // The register keeps its value between rows and need not be refilled. A root
                    // constant writes to a different weights row each time, so it is filled on
                    // each one.
                    if (dst != reg_row(p.reg) || !p.constant_filled)
                        for (npy_intp j = 0; j < N; ++j) dst[j] = p.constant;
                    // Filled once only where nothing can write it back: a bound
                    // instance is handed views of the registers and may change
                    // its inputs, which must not outlast the row.
                    p.constant_filled = dst == reg_row(p.reg) && !any_bound;
                    break;
                case Kind::Filtration: {
                    // Every node of a filter tree is a filtration node and is
                    // resolved on its own (once per call, from the cache); the
                    // wrapper comes last in the order, so the buffer ends with
                    // its signals.
                    py::object fr = resolve_filt(p.path_obj);
                    // The cache has no filtration for this path, so the buffer is left as it is.
                    if (fr.is_none()) break;
                    if (!p.signals.bound) bind_signals(p.signals, getattr_(fr, H.k_passing_ids));
                    const npy_intp A = static_cast<npy_intp>(p.signals.rows.size());
                    ensure_buffer(A);
                    // Filled even if no reduction follows, since the context receives the buffer
                    // after the loop and a filtration at the root has no other output.
                    fill_buffer(p.signals, t);
                    break;
                }
                case Kind::Reduction: {
                    py::object fr = py::none();
                    if (truthy(p.filt_path)) fr = resolve_filt(p.filt_path);
                    npy_intp A;
                    py::object ids;
                    if (fr.is_none()) {
                        // Also the route for a reduction whose filtration path resolves to
                        // nothing.
                        if (!p.signals.bound) bind_signals(p.signals, all_ids);
                        ids = all_ids;
                        A = static_cast<npy_intp>(p.signals.rows.size());
                        // With no signals the buffer is not filled; a stateless reduction then
                        // yields a row of NaN, provided a buffer exists.
                        if (A > 0) {
                            ensure_buffer(A);
                            fill_buffer(p.signals, t);
                        }
                    } else {
                        ids = getattr_(fr, H.k_passing_ids);
                        A = static_cast<npy_intp>(py::len(ids));
                        // The buffer holds this row's rows of the filtration
                        // child unless another filtration node (a second
                        // filtration child, or one inside a nested reduction)
                        // was visited since: then they are gathered again, so
                        // the reduction never combines another filter's signals.
                        if (A > 0 && (buf_ids != ids.ptr() || buf_row != t)) {
                            if (!p.signals.bound || p.signals.ids.ptr() != ids.ptr()) bind_signals(p.signals, ids);
                            ensure_buffer(A);
                            fill_buffer(p.signals, t);
                        }
                    }
                    if (ext_buf.is_none()) getitem(ext_buf, py::slice(0, A, 1));  // raises the type error
                    // The rows behind the view change in place on each fill, so the view can be
                    // kept across rows while buffer and count stay the same.
                    if (p.input_view_base != ext_buf.ptr() || p.input_view_rows != A) {
                        p.input_view = getitem(ext_buf, py::slice(0, A, 1));
                        p.input_view_base = ext_buf.ptr();
                        p.input_view_rows = A;
                    }
                    py::object inst = p.inst;
                    const bool stateful = truthy(getattr_(inst, H.k_stateful));
                    py::object result;
                    if (stateful) {
                        py::object pnl_col = p.has_pnl_key ? p.pnl_key_value : py::object(py::none());
                        // An absent, None or empty column name falls back to gross returns.
                        if (!truthy(pnl_col)) pnl_col = py::str("gross_returns");
                        py::object spnl = zeros1(A);
                        double* sp = f64(spnl);
                        // Vectors supplied on the context take priority over the signals' own
                        // matrices. They hold one value per column name and signal, without a row
                        // index, so they are the same on each row of the call.
                        if (!signal_pnl_vectors.is_none()) {
                            npy_intp k = 0;
                            for (py::handle sid : ids) {
                                if (contains(signal_pnl_vectors, sid)) {
                                    py::object pv = getitem(signal_pnl_vectors, sid);
                                    // A signal missing from the vectors, or one without the
                                    // column, counts as 0.0.
                                    sp[k] = contains(pv, pnl_col) ? to_double(getitem(pv, pnl_col)) : 0.0;
                                }
                                ++k;
                            }
                        } else if (truthy(column_labels)) {
                            if (!p.col_ready) {
                                const Py_ssize_t idx = label_position(column_labels, pnl_col);
                                // The pre-fill step reads column 0 for an unknown label; here,
                                // where the result is used, it is an error.
                                if (idx < 0)
                                    raise_eval("PnL column '" + text(pnl_col) + "' not found in column_labels: " +
                                               text(column_labels));
                                p.col_idx = idx;
                                p.col_ready = true;
                            }
                            npy_intp k = 0;
                            for (py::handle sid : ids) {
                                py::object sig = useful.attr(tmn::pyname("get"))(sid);
                                // Position k must advance even for an unknown signal, to keep each
                                // value beside its weights row; a skipped signal keeps the zero it
                                // was created with.
                                if (!sig.is_none()) {
                                    py::object pnl = getattr_(sig, H.k_pnl);
                                    if (!pnl.is_none())
                                        sp[k] = to_double(
                                            getitem(pnl, py::make_tuple(py::int_(t), py::int_(p.col_idx))));
                                }
                                ++k;
                            }
                        }
                        // The input rows alone by position and the profit and
                        // loss by keyword: a reduction need not take an output
                        // vector, and its return value is the row.
                        before_ordinary_step(p);
                        PyObject* cargs[3] = {nullptr, p.input_view.ptr(), spnl.ptr()};
                        PyObject* r = PyObject_Vectorcall(inst.ptr(), cargs + 1,
                                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_signal_pnl.ptr());
                        if (!r) wrap_call_error(p, t);
                        result = steal(r);
                    } else {
                        result = tmn::npy_empty_f64(N);
                        double* o = f64(result);
                        // A mean over no signals has no value, so the row is NaN and the division
                        // below is not reached with a zero count.
                        if (A == 0) {
                            for (npy_intp j = 0; j < N; ++j) o[j] = kNaN;
                        } else {
                            const double* B = f64(p.input_view);
                            A = PyArray_DIM(tmn::as_pyarray(p.input_view), 0);
                            // An equal-weight mean computed directly, without calling the
                            // instance: the first row is copied, the others are added and the sum
                            // is divided by the count. Rows (0.2, NaN) and (0.4, 0.1) give (0.3,
                            // NaN), because a NaN in one signal carries into the sum.
                            std::memcpy(o, B, static_cast<size_t>(N) * sizeof(double));
                            for (npy_intp k = 1; k < A; ++k) {
                                const double* row = B + k * N;
                                for (npy_intp j = 0; j < N; ++j) o[j] += row[j];
                            }
                            const double a = static_cast<double>(A);
                            for (npy_intp j = 0; j < N; ++j) o[j] /= a;
                        }
                    }
                    result = propagate(p, result);
                    store_result(p, result, t, dst);
                    break;
                }
                case Kind::Rotation: {
                    const size_t na = p.arg_regs.size();
                    if (p.klane) {
                        lane_rows.resize(na);
                        // Inputs are handed over as raw pointers into the registers, not copies.
                        // The root is nobody's input, so its missing register row does not matter
                        // here.
                        for (size_t k = 0; k < na; ++k) lane_rows[k] = reg_row(p.arg_regs[k]);
                        // Zero means the row has been written to dst, a negative value is an
                        // error, and a positive one declines the row without an error, after which
                        // the ordinary step below computes it.
                        const int rc = lane_api()->kernel_step(p.klane.ptr(), lane_rows.data(), t, dst);
                        if (rc == 0) {
                            if (track && data_nan_row(p))
                                for (npy_intp j = 0; j < N; ++j) dst[j] = kNaN;
                            break;
                        }
                        // The day is marked as an ordinary step marks it, with the
                        // step's error set aside meanwhile (a lookup the attribute
                        // write makes clears a pending error).
                        if (rc < 0) {
                            PyObject* err = PyErr_GetRaisedException();
                            try {
                                mark_day(t);
                            } catch (...) {
                                Py_XDECREF(err);
                                throw;
                            }
                            PyErr_SetRaisedException(err);
                            wrap_call_error(p, t);
                        }
                        mark_day(t);
                        // This row takes the ordinary step, from the state written back.
                        py::object closing = std::move(p.klane);
                        --open_klanes;
                        if (lane_api()->close_kernel(closing.ptr()) != 0) wrap_call_error(p, t);
                        PyObject* lane = lane_api()->open(p.inst.ptr());
                        if (!lane) throw py::error_already_set();
                        py::object opened = steal(lane);
                        if (!opened.is_none()) p.lane = std::move(opened);
                    }
                    before_ordinary_step(p);
                    if (p.lane) {
                        lane_rows.resize(na);
                        for (size_t k = 0; k < na; ++k) lane_rows[k] = reg_row(p.arg_regs[k]);
                        if (lane_api()->step(p.lane.ptr(), lane_rows.data(), static_cast<Py_ssize_t>(na), N,
                                             context.ptr(), dst) != 0)
                            wrap_call_error(p, t);
                        // Applied after the step, as in the other two paths, so the operator sees
                        // the row and its state moves on.
                        if (track && data_nan_row(p))
                            for (npy_intp j = 0; j < N; ++j) dst[j] = kNaN;
                        break;
                    }
                    // Slot 0 is the scratch position the vectorcall offset flag permits the callee
                    // to use, the inputs start at slot 1, and the last slot holds the context when
                    // it is passed by keyword.
                    argv.assign(na + 2, nullptr);
                    if (!any_bound && p.scratch.size() != na) p.scratch.resize(na);
                    for (size_t k = 0; k < na; ++k) {
                        if (any_bound) {
                            argv[k + 1] = reg_views[p.arg_regs[k]].ptr();
                        } else {
                            // A fresh copy for every call: last row's copy is refilled
                            // only when the operator kept no reference to it.
                            py::object& c = p.scratch[k];
                            // A count of one means the plan holds the sole reference. If an
                            // operator stored last row's argument, for example to compute a
                            // difference from it, refilling that array would silently change its
                            // stored value, so it gets a new array.
                            if (!c || Py_REFCNT(c.ptr()) != 1) c = tmn::npy_empty_f64(N);
                            std::memcpy(f64(c), reg_row(p.arg_regs[k]), static_cast<size_t>(N) * sizeof(double));
                            argv[k + 1] = c.ptr();
                        }
                    }
                    PyObject* r;
                    if (p.bound) {
                        r = PyObject_Vectorcall(p.inst.ptr(), argv.data() + 1, na | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                nullptr);
                    } else {
                        argv[na + 1] = context.ptr();
                        r = PyObject_Vectorcall(p.inst.ptr(), argv.data() + 1, na | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kw_context.ptr());
                    }
                    if (!r) wrap_call_error(p, t);
                    py::object result = steal(r);
                    // Until this point `result` may be any object the operator returned; its shape
                    // and dtype are checked when it is stored.
                    result = propagate(p, result);
                    store_result(p, result, t, dst);
                    break;
                }
                case Kind::Other:
                    break;
            }
        }
        if (!root_direct)
            std::memcpy(OUT + t * N, reg_row(root_plan.reg), static_cast<size_t>(N) * sizeof(double));
        // Done after the whole row, when all registers are final for this t. The root is read from
        // the weights, which hold its row on both routes.
        if (collect_outputs)
            for (auto& p : plans)
                std::memcpy(f64(p.out_matrix) + t * N, &p == &root_plan ? OUT + t * N : reg_row(p.reg),
                            static_cast<size_t>(N) * sizeof(double));
    }
    // Gives the root's register the state it would have had if the loop had written it there, so
    // context.registers shows the last row for each node.
    if (root_direct && T > 0)
        std::memcpy(reg_row(root_plan.reg), OUT + (T - 1) * N, static_cast<size_t>(N) * sizeof(double));

    if (T > 0) mark_day(T - 1);
    // Must come before any state is read: part of it lives in the kernel lanes until they are
    // closed. An explicit close also lets a failure be raised, which the guard's destructor cannot
    // do.
    if (!kernel_lanes.close()) throw py::error_already_set();

    // Finishing.
    py::setattr(context, tmn::pyname("registers"), registers);
    if (!ext_buf.is_none()) py::setattr(context, tmn::pyname("extraction_buffer"), ext_buf);
    if (root_warmup > 0) {
        // Blanks the leading rows of the weights alone; collected node outputs and registers keep
        // what was computed. With 15 rows to blank and T = 10, all ten are blanked.
        const npy_intp rows = std::min<npy_intp>(static_cast<npy_intp>(root_warmup), T);
        for (npy_intp i = 0; i < rows * N; ++i) OUT[i] = kNaN;
    }
    py::dict states;
    if (truthy(getattr_or(context, "_collect_states", py::bool_(true)))) {
        for (auto kv : func_instances) {
            py::object inst = borrow(kv.second.ptr());
            if (!truthy(getattr_(inst, H.k_stateful))) continue;
            try {
                py::object st = inst.attr(tmn::pyname("get_state"))();
                // Stored under the state key, the same key a later call uses to find the state in
                // function_states. When two nodes share a key, the later one in the table stands.
                states[state_keys.attr(tmn::pyname("get"))(kv.first, kv.first)] = st;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                log_state_failure(inst, kv.first, e);
            }
        }
    }
    py::dict kw;
    kw["nan_source"] = nan_source;
    kw["node_outputs"] = node_outputs;
    return m.attr(tmn::pyname("EvaluationResult"))(output_weights, states, **kw);
}

// ------------------------------------------------------------- evaluate()

py::object evaluate_fast(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The order is that of the positional parameters, and the position of a name here is also its
    // slot in `vals`.
    static const char* const names[] = {"graph", "context", "function_states", "is_cold_start",
                                        "bound_function_instances", "data_nan_features"};
    PyObject* vals[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // The last two parameters are keyword-only, so a fifth positional argument is refused even
    // though six slots exist.
    if (nargs > 4) {
        tmn::raise(PyExc_TypeError, "evaluate() takes at most 4 positional arguments (" + std::to_string(nargs) +
                                        " given)");
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) vals[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) tmn::raise(PyExc_TypeError, "evaluate() keywords must be strings");
            int slot = -1;
            for (int j = 0; j < 6; ++j)
                if (PyUnicode_CompareWithASCIIString(key, names[j]) == 0) slot = j;
            if (slot < 0) {
                // Named as Python text: a name holding a lone surrogate has no UTF-8 form.
                PyErr_Format(PyExc_TypeError, "evaluate() got an unexpected keyword argument '%U'", key);
                throw py::error_already_set();
            }
            // Catches a parameter given both by position and by name, such as evaluate(g, c,
            // graph=g), which would otherwise replace the first value.
            if (vals[slot])
                tmn::raise(PyExc_TypeError, "evaluate() got multiple values for keyword argument '" +
                                                std::string(names[slot]) + "'");
            // In the vectorcall convention keyword values follow the positional ones in the same
            // array, in the order of the names tuple.
            vals[slot] = args[nargs + k];
        }
    }
    // Graph and context may come by position or by name, so the test is on the slots and not on
    // the positional count.
    if (!vals[0] || !vals[1]) {
        Py_ssize_t given = (vals[0] ? 1 : 0) + (vals[1] ? 1 : 0);
        tmn::raise(PyExc_TypeError,
                   "evaluate() takes at least 2 positional arguments (" + std::to_string(given) + " given)");
    }
    // The argument array only lends its references; the evaluator takes its own, which keeps the
    // inputs alive even if an operator drops them elsewhere.
    Evaluator ev;
    ev.graph = borrow(vals[0]);
    ev.context = borrow(vals[1]);
    ev.function_states = vals[2] ? borrow(vals[2]) : py::object(py::none());
    ev.is_cold_start = vals[3] ? borrow(vals[3]) : py::object(py::bool_(false));
    ev.bound_fi = vals[4] ? borrow(vals[4]) : py::object(py::none());
    ev.dnf = vals[5] ? borrow(vals[5]) : py::object(py::none());
    return ev.run();
}

// Must have static storage: the function object made from it at module load keeps a pointer to
// this record, not a copy.
PyMethodDef evaluate_def = TMN_FASTCALL_DEF(
    "evaluate", evaluate_fast,
    "evaluate(graph, context, function_states=None, is_cold_start=False, *, bound_function_instances=None, "
    "data_nan_features=None)\n--\n\nExecute the validated graph dictionary against the data in context.");

// --------------------------------------------------- filtration weights

py::object extract_filtration_weights(py::object useful, py::object passing, py::object t_obj) {
    // Accepts anything numeric except complex numbers, and the conversion below truncates, so 3.7
    // is read as row 3.
    if (!PyNumber_Check(t_obj.ptr()) || PyComplex_Check(t_obj.ptr()))
        tmn::raise(PyExc_TypeError, "an integer is required, got " + tmn::type_name(t_obj));
    py::object ti = steal(PyNumber_Long(t_obj.ptr()));
    int overflow = 0;
    long long tl = PyLong_AsLongLongAndOverflow(ti.ptr(), &overflow);
    // The accepted range is that of a 32-bit integer; larger values are an overflow error even
    // before the array bounds are known.
    if (overflow || tl < INT32_MIN || tl > INT32_MAX)
        tmn::raise(PyExc_OverflowError, "value too large to convert to int");
    const long long t = tl;
    // With no passing ids the result has zero rows but still the right width, taken from the first
    // useful signal, or zero when there are none. The row index is not compared with any weights
    // in this case.
    if (passing.is_none() || !truthy(passing)) {
        npy_intp n = 0;
        if (truthy(useful)) {
            py::object first = first_item(useful.attr(tmn::pyname("values"))(), "useful_signals");
            n = py::getattr(getattr_(first, H.k_weights), "shape")[py::int_(1)].cast<npy_intp>();
        }
        npy_intp dims[2] = {0, n};
        return steal(PyArray_EMPTY(2, dims, NPY_FLOAT64, 0));
    }
    py::object first = getitem(useful, passing[py::int_(0)]);
    py::object fw = getattr_(first, H.k_weights);
    py::object shape = py::getattr(fw, tmn::pyname("shape"));
    const long long Tc = shape[py::int_(0)].cast<long long>();
    // The first passing signal sets the width and the valid row range for the whole result.
    const npy_intp Nc = shape[py::int_(1)].cast<npy_intp>();
    // Negative rows are refused here, since numpy would quietly count them from the end.
    if (t < 0 || t >= Tc)
        tmn::raise(PyExc_IndexError, "t=" + std::to_string(t) + " out of bounds for weights array with valid range [0, " +
                                         std::to_string(Tc) + ")");
    std::vector<py::object> ids = to_vector(passing);
    for (auto& sid : ids) {
        // The ids are checked in turn before the result is allocated. Subclasses of str are
        // refused too, and None passes this test so that it can be reported as a missing key.
        if (!sid.is_none() && !PyUnicode_CheckExact(sid.ptr()))
            tmn::raise(PyExc_TypeError, "Expected str, got " + tmn::type_name(sid));
        if (!contains(useful, sid)) {
            // As a 1-tuple, so that a None id is the key error's argument too.
            PyErr_SetObject(PyExc_KeyError, py::make_tuple(sid).ptr());
            throw py::error_already_set();
        }
    }
    npy_intp dims[2] = {static_cast<npy_intp>(ids.size()), Nc};
    // Starts uninitialised; the loop assigns one row per id, in the order given, and a failed
    // assignment abandons the array.
    py::object result = steal(PyArray_EMPTY(2, dims, NPY_FLOAT64, 0));
    py::object all = full_slice();
    for (size_t i = 0; i < ids.size(); ++i) {
        py::object src = getattr_(getitem(useful, ids[i]), H.k_weights);
        py::object row = getitem(src, py::make_tuple(py::int_(t), all));
        refuse_broadcast_row(row, Nc);
        setitem(result, py::make_tuple(py::int_(i), all), row);
    }
    return result;
}

// ------------------------------------------------------- model classes

void define_context(py::module_& m) {
    py::dict ns = tmn::class_namespace(m, "EvaluationContext — stores inputs, validates dimensions, allocates "
                                          "extraction buffer.");
    ns["__init__"] = tmn::method_object(
        "__init__",
        [](py::object self, py::object features, py::object feature_index, py::object useful_signals,
           py::object registry, py::object universe, py::object metaparameters, py::object transform_pipeline,
           py::object stage_data, py::object column_labels, py::object signal_pnl_vectors,
           py::object function_states, py::object roster_veil, py::object current_day_index, py::object pool_id,
           py::object universe_tag, py::object transforms_already_combined, py::object validate_inputs) {
            // Plain attribute writes on the Python object, so the evaluator and callers can later
            // replace any of them; several are replaced by run() itself.
            auto set = [&](const char* n, py::handle v) { py::setattr(self, tmn::pyname(n), v); };
            set("feature_index", feature_index);
            set("useful_signals", useful_signals.is_none() ? py::object(py::dict()) : useful_signals);
            set("registry", registry);
            set("universe", universe);
            set("metaparameters", metaparameters.is_none() ? py::object(py::dict()) : metaparameters);
            set("transform_pipeline", transform_pipeline.is_none() ? py::object(py::list()) : transform_pipeline);
            set("stage_data", stage_data.is_none() ? py::object(py::dict()) : stage_data);
            set("column_labels", column_labels.is_none() ? py::object(py::list()) : column_labels);
            set("signal_pnl_vectors", signal_pnl_vectors);
            set("function_states", function_states);
            set("roster_veil", roster_veil);
            set("current_day_index", current_day_index);
            set("pool_id", pool_id);
            set("universe_tag", universe_tag);
            set("liquidity_feature_hashes", py::list());
            set("liquidity_features", py::list());
            set("factor_epoch", py::none());
            set("epoch", py::none());
            set("factor_model", py::none());
            set("factor_model_version_id", py::none());
            set("transforms_already_combined", transforms_already_combined);
            // The choice is also stored on the context, negated, so that the evaluator repeats or
            // skips the shape validation consistently with the constructor.
            const bool validate = truthy(validate_inputs);
            set("_skip_evaluation_shape_validation", py::bool_(!validate));
            set("registers", py::none());
            set("extraction_buffer", py::none());
            set("features", features);
            if (validate) {
                const Py_ssize_t nf = py::len(features);
                for (py::handle kv : py::getattr(feature_index, tmn::pyname("items"))()) {
                    py::object name = kv[py::int_(0)], idx = kv[py::int_(1)];
                    // An index must lie in [0, nf). With three features, 3 and -1 are both refused
                    // here, while a context built without validation may still carry a negative
                    // index.
                    if (idx < py::int_(0) || idx >= py::int_(nf))
                        raise_eval("feature_index['" + text(name) + "'] = " + text(idx) + " is out of bounds for " +
                                   std::to_string(nf) + " features");
                }
                validate_evaluation_shapes(features, universe, py::getattr(self, tmn::pyname("useful_signals")));
            }
            // Read back from the object to get the normalised value, in which None has become an
            // empty mapping.
            py::object us = py::getattr(self, tmn::pyname("useful_signals"));
            if (truthy(us) && py::len(features) > 0) {
                // The width comes from the first feature. The evaluator allocates its own buffer
                // and puts it in this attribute when it finishes, so this one serves readers
                // before that.
                py::object first = first_item(features, "features");
                npy_intp n = py::getattr(first, tmn::pyname("shape"))[py::int_(1)].cast<npy_intp>();
                set("extraction_buffer", zeros2(static_cast<npy_intp>(py::len(us)), n));
            }
        },
        py::arg("features"), py::arg("feature_index"), py::arg("useful_signals") = py::none(),
        py::arg("registry") = py::none(), py::arg("universe") = py::none(), py::arg("metaparameters") = py::none(),
        py::arg("transform_pipeline") = py::none(), py::arg("stage_data") = py::none(),
        py::arg("column_labels") = py::none(), py::arg("signal_pnl_vectors") = py::none(),
        py::arg("function_states") = py::none(), py::arg("roster_veil") = py::none(),
        py::arg("current_day_index") = 0, py::arg("pool_id") = py::none(), py::arg("universe_tag") = py::none(),
        py::arg("transforms_already_combined") = false, py::arg("validate_inputs") = true);
    tmn::make_class(m, "EvaluationContext", py::make_tuple(), ns);
}

// Builds the result class and its iterator. The iterator class has to be created first, because
// the result's __iter__ captures it.
void define_result(py::module_& m) {
    // Iterator reading each attribute when its turn comes.
    py::dict ins = tmn::class_namespace(m);
    ins["__init__"] = tmn::method_object("__init__", [](py::object self, py::object result) {
        py::setattr(self, tmn::pyname("_result"), result);
        py::setattr(self, tmn::pyname("_pos"), py::int_(0));
    }, py::arg("result"));
    ins["__iter__"] = tmn::method_object("__iter__", [](py::object self) { return self; });
    ins["__next__"] = tmn::method_object("__next__", [](py::object self) -> py::object {
        int pos = py::getattr(self, tmn::pyname("_pos")).cast<int>();
        // The position moves before the attribute is read, so a failed read is not retried on the
        // next step.
        py::setattr(self, tmn::pyname("_pos"), py::int_(pos + 1));
        py::object r = py::getattr(self, tmn::pyname("_result"));
        if (pos == 0) return py::getattr(r, tmn::pyname("weights"));
        if (pos == 1) return py::getattr(r, tmn::pyname("states"));
        // Reached on the third request, which is what makes unpacking into exactly two names work.
        throw py::stop_iteration();
    });
    py::object iter_cls = tmn::make_class(m, "_EvaluationResultIterator", py::make_tuple(), ins);

    py::dict ns = tmn::class_namespace(m, "Array-like evaluate() result that still unpacks as (weights, states).");
    ns["__init__"] = tmn::method_object(
        "__init__",
        [](py::object self, py::object weights, py::object states, py::object nan_source, py::object node_outputs) {
            py::setattr(self, tmn::pyname("weights"), weights);
            py::setattr(self, tmn::pyname("states"), states);
            py::setattr(self, tmn::pyname("nan_source"), nan_source.is_none() ? py::object(py::dict()) : nan_source);
            py::setattr(self, tmn::pyname("node_outputs"), node_outputs.is_none() ? py::object(py::dict()) : node_outputs);
        },
        py::arg("weights"), py::arg("states"), py::arg("nan_source") = py::none(),
        py::arg("node_outputs") = py::none());
    // Each call creates a new iterator at position 0, so a result can be unpacked repeatedly.
    ns["__iter__"] = tmn::method_object("__iter__", [iter_cls](py::object self) { return iter_cls(self); });
    ns["__len__"] = tmn::method_object("__len__", [](py::object) { return 2; });
    ns["__getitem__"] = tmn::method_object(
        "__getitem__",
        [](py::object self, py::object index) {
            // Indexing goes to the pair and not to the weights: result[0] is the weights matrix
            // and result[-1] the states, and slices follow tuple rules.
            py::tuple pair = py::make_tuple(py::getattr(self, tmn::pyname("weights")), py::getattr(self, tmn::pyname("states")));
            return getitem(pair, index);
        },
        py::arg("index"));
    ns["__array__"] = tmn::method_object(
        "__array__",
        [](py::object self, py::object dtype, py::object copy) {
            (void)copy;
            py::object w = py::getattr(self, tmn::pyname("weights"));
            // Without a requested dtype the stored weights are returned as they are if they
            // already form an array, so the caller may share memory with this result.
            if (dtype.is_none()) return borrow(H.np_asarray)(w);
            return borrow(H.np_asarray)(w, dtype);
        },
        py::arg("dtype") = py::none(), py::arg("copy") = py::none());
    ns["__getattr__"] = tmn::method_object(
        "__getattr__",
        [](py::object self, py::str name) -> py::object {
            // Python calls this hook only when normal lookup fails. If `weights` itself is
            // missing, as on an object created without __init__ while copying or unpickling, the
            // forwarding below would ask for it again without end.
            if (str_eq(name, "weights"))
                tmn::raise(PyExc_AttributeError, "'EvaluationResult' object has no attribute 'weights'");
            // copy.deepcopy asks the instance for its hook: the weights' own
            // would make the copy a bare array and drop the states, so a deep
            // copy takes the ordinary reduction, as copy and pickle do.
            if (str_eq(name, "__deepcopy__"))
                tmn::raise(PyExc_AttributeError, "'EvaluationResult' object has no attribute '__deepcopy__'");
            // Names the result lacks are looked up on the weights, so result.shape or
            // result.mean() behave as on the array.
            return py::getattr(py::getattr(self, tmn::pyname("weights")), name);
        },
        py::arg("name"));
    tmn::make_class(m, "EvaluationResult", py::make_tuple(), ns);
}

void define_states(py::module_& m) {
    py::module_ dc = py::module_::import("dataclasses");
    py::module_ json = py::module_::import("json");
    py::dict ns;
    ns["__module__"] = m.attr(tmn::pyname("__name__"));
    ns["__qualname__"] = "FunctionState";
    ns["__doc__"] = "Serializable function state for checkpointing.";
    // The saved form is JSON, so the state data must consist of JSON types. Tuples come back as
    // lists and integer keys as strings.
    ns["to_bytes"] = tmn::method_object("to_bytes", [json](py::object self) {
        py::dict d;
        d["name"] = py::getattr(self, tmn::pyname("name"));
        d["state_data"] = py::getattr(self, tmn::pyname("state_data"));
        return json.attr(tmn::pyname("dumps"))(d).attr(tmn::pyname("encode"))("utf-8");
    });
    py::dict fkw;
    // A factory gives each state its own dictionary; a shared default would mix the data of
    // unrelated operators.
    fkw["default_factory"] = borrow(H.dict_type);
    py::list fields;
    fields.append(py::make_tuple("name", borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type))));
    fields.append(py::make_tuple("state_data", borrow(H.dict_type), dc.attr(tmn::pyname("field"))(**fkw)));
    py::dict kw;
    kw["namespace"] = ns;
    // Names this module as the home of the class, so that pickle can find it by module and name.
    kw["module"] = m.attr(tmn::pyname("__name__"));
    py::object cls = dc.attr(tmn::pyname("make_dataclass"))("FunctionState", fields, **kw);
    tmn::def_classmethod(cls, "from_bytes", [json](py::object klass, py::object data) {
        py::object obj = json.attr(tmn::pyname("loads"))(data.attr(tmn::pyname("decode"))("utf-8"));
        py::dict ckw;
        ckw["name"] = getitem(obj, py::str("name"));
        // Both keys are required: bytes without state_data fail here and do not give an empty
        // state, unlike the constructor's default.
        ckw["state_data"] = getitem(obj, py::str("state_data"));
        return klass(**ckw);
    }, py::arg("cls"), py::arg("data"));
    m.attr(tmn::pyname("FunctionState")) = cls;

    // What the evaluator hands a registry to restore an operator: the
    // operator's name and version with the saved data, readable both by the
    // operator store (function_name, function_version, data) and by
    // registries that read the saved-state form (name, state_data).
    py::dict rns;
    rns["__module__"] = m.attr(tmn::pyname("__name__"));
    rns["__qualname__"] = "RestorableState";
    rns["__doc__"] = "Saved operator state as a registry restores it: name, version and data.";
    py::object prop = tmn::builtins().attr(tmn::pyname("property"));
    // Read-only aliases for the stored fields, so both naming styles see the same objects and
    // cannot drift apart.
    rns["name"] = prop(py::cpp_function([](py::object self) { return py::getattr(self, tmn::pyname("function_name")); }));
    rns["state_data"] = prop(py::cpp_function([](py::object self) { return py::getattr(self, tmn::pyname("data")); }));
    py::list rf;
    rf.append(py::make_tuple("function_name", py::module_::import("typing").attr(tmn::pyname("Any"))));
    rf.append(py::make_tuple("function_version", py::module_::import("typing").attr(tmn::pyname("Any"))));
    rf.append(py::make_tuple("data", py::module_::import("typing").attr(tmn::pyname("Any"))));
    py::dict rkw;
    rkw["namespace"] = rns;
    rkw["module"] = m.attr(tmn::pyname("__name__"));
    py::object rcls = dc.attr(tmn::pyname("make_dataclass"))("RestorableState", rf, **rkw);
    m.attr(tmn::pyname("RestorableState")) = rcls;
    // The released reference is kept for the life of the process; restorable_state() calls the
    // class through this pointer.
    H.state_record_cls = rcls.release().ptr();
}

}  // namespace

TMN_MODULE(formula_runner, m) {
    // Loads numpy's C function table. The PyArray calls in this module go through it, so it has to
    // come before any of them.
    tmn::import_numpy();
    m.doc() = "Evaluation of one expression graph over one era context.";
    // A child process can inherit a garbage-collection pause that was in force at the moment of
    // the fork, so the pause is ended there.
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([] { GcPause::end_in_child(); }));

    py::module_ np = py::module_::import("numpy");

    // Engine types taken from the host, bound as `from module import name`
    // binds them: a missing module or name is the ImportError of that
    // statement, and a host module that fails to load fails this load with
    // its own error.
    const char* const kTypes = "tallowmere.simulator_engine._types";
    const char* const kFiltrationEval = "tallowmere.functions.filtrations_evaluation";
    auto host = [&m](const char* module, const char* name) {
        // The value is both published on the module and returned, so Python code can import the
        // name from here while the native code keeps its own pointer.
        py::object value = tmn::import_name(module, name);
        m.attr(name) = value;
        return value;
    };
    // Turns an owned object into a raw pointer whose reference is deliberately never dropped,
    // because the shared table holds bare pointers and must stay valid for as long as native code
    // can run.
    auto keep = [](py::object o) { return o.release().ptr(); };
    H.EvaluationError = keep(host(kTypes, "EvaluationError"));
    H.EvaluationShapeError = keep(host(kTypes, "EvaluationShapeError"));
    H.FunctionExecutionError = keep(host(kTypes, "FunctionExecutionError"));
    H.FiltrationResolutionError = keep(host(kTypes, "FiltrationResolutionError"));
    host(kTypes, "UsefulSignal");
    host(kTypes, "TransformStage");
    H.FilterNode = keep(host(kFiltrationEval, "FilterNode"));
    H.FiltrationResult = keep(host(kFiltrationEval, "FiltrationResult"));
    H.EmptyFiltrationError = keep(host(kFiltrationEval, "EmptyFiltrationError"));
    H.EmptyPoolError = keep(host(kFiltrationEval, "EmptyPoolError"));
    H.FiltrationInstance = keep(host("tallowmere.functions.filtrations", "FiltrationInstance"));
    H.combine = keep(host("tallowmere.simulator_engine._combine", "combine_signal_and_transforms"));
    py::module_ structlog = py::module_::import("structlog");

    // A borrowed pointer: the evaluator uses it to find the shortcuts, the logger and the result
    // class by name at call time.
    H.module = m.ptr();
    H.deepcopy = keep(py::module_::import("copy").attr(tmn::pyname("deepcopy")));
    H.np = keep(np);
    H.np_zeros = keep(np.attr(tmn::pyname("zeros")));
    H.np_asarray = keep(np.attr(tmn::pyname("asarray")));
    H.np_ascontiguousarray = keep(np.attr(tmn::pyname("ascontiguousarray")));
    H.np_float64 = keep(np.attr(tmn::pyname("float64")));
    H.np_uint8 = keep(np.attr(tmn::pyname("uint8")));
    H.dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
    // Keys and attribute names used in the hot paths are interned once, which avoids building a
    // new string object at each lookup.
    H.k_type = intern("type");
    H.k_node = intern("node");
    H.k_children = intern("children");
    H.k_config = intern("config");
    H.k_canonical_id = intern("canonical_id");
    H.k_state_identity = intern("_state_identity");
    H.k_collect_cache = intern("_collect_nodes_cache");
    H.k_node_identities = intern("_node_identities");
    H.k_get = intern("get");
    H.k_items = intern("items");
    H.k_pop = intern("pop");
    H.k_state_data = intern("state_data");
    H.k_param_schema = intern("param_schema");
    H.k_name = intern("name");
    H.k_stateful = intern("stateful");
    H.k_window = intern("window");
    H.k_count = intern("count");
    H.k_context = intern("context");
    H.k_signal_pnl = intern("signal_pnl");
    H.k_weights = intern("weights");
    H.k_pnl = intern("pnl");
    H.k_passing_ids = intern("passing_ids");

    m.attr(tmn::pyname("DirectoryContract")) =
        tmn::import_name("tallowmere.simulator_engine._directory_contracts", "DirectoryContract");
    H.extract_feature_leaf_names =
        keep(tmn::import_name("tallowmere.simulator_engine._dag_aids", "extract_feature_leaf_names"));

    // Constants.
    py::set cct;
    for (const char* s : {"float", "int", "string", "bool"}) cct.add(py::str(s));
    // The module attribute and the native table refer to the same set object, so collect() would
    // see a change made through the module.
    m.attr(tmn::pyname("_CONFIG_CHILD_TYPES")) = cct;
    H.config_child_types = keep(cct);
    py::list fnt;
    for (const char* s : {"filtration", "gt", "lt", "gte", "lte", "eq", "neq", "between", "in_", "and_", "or_",
                          "not_", "top_pct", "bottom_pct", "top_n", "bottom_n"})
        fnt.append(py::str(s));
    py::object fset = tmn::builtins().attr(tmn::pyname("frozenset"))(fnt);
    m.attr(tmn::pyname("FILTRATION_NODE_TYPES")) = fset;
    H.filtration_node_types = keep(fset);
    m.attr(tmn::pyname("_LONGITUDINAL_FAST_MIN_ROWS")) = 100000;
    m.attr(tmn::pyname("_MAX_EXPANDED_GRAPH_NODES")) = py::int_(tmn::kMaxExpandedGraphNodes);
    py::set lfn;
    for (const char* s : {"longitudinal_mean", "longitudinal_std", "longitudinal_zscore"}) lfn.add(py::str(s));
    m.attr(tmn::pyname("_LONGITUDINAL_FAST_NAMES")) = lfn;
    // Already a wrapped (lazy) logger; wrapping it again would render each
    // event twice and hand the inner logger a flat string.
    m.attr(tmn::pyname("_logger")) = tmn::structured_logger(py::str("tallowmere.simulator_engine.formula_runner"));

    // The evaluator fetches EvaluationResult from the module and the record class from the shared
    // table, so the classes are created during load, before evaluate() can be called.
    define_context(m);
    define_result(m);
    define_states(m);

    // Graph accessors.
    m.def("_is_graph_mapping", [](py::object g) { return is_graph_mapping(g); }, py::arg("graph"));
    m.def("_require_graph_field", [](py::object n, py::object k, py::object p) { return require_field(n, k, p); },
          py::arg("node"), py::arg("key"), py::arg("path"));
    m.def("_require_graph_type_value",
          [](py::object n, py::object p) { return require_field(n, py::str("type"), p); }, py::arg("node"),
          py::arg("path"));
    m.def("_require_graph_node_value",
          [](py::object n, py::object p) { return require_field(n, py::str("node"), p); }, py::arg("node"),
          py::arg("path"));
    m.def("_graph_children", [](py::object n) { return graph_children(n); }, py::arg("node"));
    m.def("_graph_config_dict", [](py::object n) { return graph_config_dict(n); }, py::arg("node"));

    // Caches and identities.
    m.def("_graph_cache_get", [](py::object g, py::object k) { return graph_cache_get(g, k); }, py::arg("graph"),
          py::arg("key"));
    m.def("_graph_cache_set", [](py::object g, py::object k, py::object v) { graph_cache_set(g, k, v); },
          py::arg("graph"), py::arg("key"), py::arg("value"));
    m.def("invalidate_graph_evaluation_caches", [](py::object g) { invalidate_caches(g); }, py::arg("graph"));
    m.def("generate_node_identities", [](py::object g) { return generate_node_identities(g); }, py::arg("graph"));
    m.def("_annotate_state_identities", [](py::object n, py::object p) { annotate_state_identities(n, text(p)); },
          py::arg("node"), py::arg("path") = "root");

    // Parameter schemas.
    m.def("_iter_schema_items", [](py::object s) { return iter_schema_items(s); }, py::arg("schema"));
    m.def("_schema_param_name_and_type",
          [](py::object item, py::object fb) {
              // The native helper returns a C++ pair, which is unpacked and rebuilt as a Python
              // tuple for callers.
              auto [n, t] = schema_name_and_type(item, fb);
              return py::make_tuple(n, t);
          },
          py::arg("item"), py::arg("fallback_name") = py::none());
    m.def("_config_param_names", [](py::object e) { return config_param_names(e); }, py::arg("entry"));

    // Warm-up rows and saved states.
    m.def("_compute_graph_warmup_rows",
          [](py::object g, py::object r, py::object p) { return warmup_rows(g, r, text(p)); },
          py::arg("graph_node"), py::arg("registry"), py::arg("path") = "root");
    m.def("_get_warmup_count_for_instance", [](py::object i) { return warmup_count_for_instance(i); },
          py::arg("instance"));
    m.def("_function_state_data", [](py::object s) { return function_state_data(s); }, py::arg("state"));

    // Stage data, filters, shapes.
    m.def("_resolve_stage_option", [](py::object c, py::object s) { return resolve_stage_option(c, s); },
          py::arg("context"), py::arg("stage"));
    m.def("_attach_stage_data_feature_leaves",
          [](py::object g, py::object c) { attach_stage_data_feature_leaves(g, c); }, py::arg("graph"),
          py::arg("context"));
    m.def("_dict_to_filter_node", [](py::object n, py::object p) { return dict_to_filter_node(n, text(p)); },
          py::arg("graph_node"), py::arg("path") = "filtration");
    m.def("_describe_dict_filter", [](py::object n, py::object p) { return describe_dict_filter(n, text(p)); },
          py::arg("node"), py::arg("path") = "filtration");
    m.def("_validate_evaluation_shapes",
          [](py::object f, py::object u, py::object s) { validate_evaluation_shapes(f, u, s); }, py::arg("features"),
          py::arg("universe"), py::arg("useful_signals"));
    m.def("extract_filtration_weights", &extract_filtration_weights, py::arg("useful_signals"),
          py::arg("passing_ids"), py::arg("t"));

    {
        // Created through the C API and not by the binding library, so calls arrive as a plain
        // argument array and evaluate_fast does its own parsing. The module name passed here
        // becomes the function's __module__.
        PyObject* f = PyCFunction_NewEx(&evaluate_def, nullptr, m.attr(tmn::pyname("__name__")).ptr());
        m.attr(tmn::pyname("evaluate")) = steal(f);
    }

    // The whole-matrix shortcuts read the module's own helpers by attribute,
    // so they are registered after everything else.
    tmn::register_fast_paths(m);
}
