// Validated value records for payloads that cross between the engine and the
// operator library. Every record is a real dataclass (fields(), frozen
// errors, generated __init__/__eq__/__repr__); its checks and conversions are
// C++ attached as __post_init__, class operations and methods.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "py/annotation_names.hpp"
#include "py/expansion.hpp"
#include "py/kinded_nesting.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Classes the checks test against; owned by the module, never released.
struct Kinds {
    // Assigned early in module initialisation, before the first record is built. The exception
    // derives from ValueError, so a caller that catches ValueError also catches a failed record
    // check.
    PyObject* SchemaError = nullptr;
    PyObject* ndarray = nullptr;
    PyObject* Mapping = nullptr;
    PyObject* FunctionGraphNode = nullptr;
    // The record classes are stored one by one as the module builds them. The checks read these
    // pointers when they are called, not when they are registered, so a function may refer to a
    // class that is created further down.
    PyObject* WindowSpec = nullptr;
    PyObject* ParamSpec = nullptr;
    PyObject* StateScalar = nullptr;
    PyObject* StateArray = nullptr;
    PyObject* StateMapping = nullptr;
    PyObject* StateSequence = nullptr;
    PyObject* CheckpointManifest = nullptr;
    PyObject* LiveCheckpoint = nullptr;
    PyObject* ConfigEntry = nullptr;
    PyObject* Metaparameters = nullptr;
    PyObject* StageData = nullptr;
    PyObject* RosterVeils = nullptr;
    PyObject* HistoryData = nullptr;
    PyObject* AggregationOutput = nullptr;
    PyObject* EraIndexManifest = nullptr;
    PyObject* TargetInstrumentEntry = nullptr;
    PyObject* Evidence = nullptr;
    PyObject* CostResult = nullptr;
    // The numpy functions are looked up once at import and held from then on; replacing one of
    // them on the numpy module later does not change how states are compared.
    PyObject* allclose = nullptr;
    PyObject* array_equal = nullptr;
    PyObject* asarray = nullptr;
    PyObject* np_array = nullptr;
    PyObject* float64 = nullptr;
    // The module's dict and the state functions as defined: nested values
    // go through the module's current names, as the host's code would.
    PyObject* module_dict = nullptr;
    // Compared by identity with what the module's global holds at the moment of a nested call. A
    // match keeps the walk native, with its memo; any other object is called as an ordinary Python
    // function.
    PyObject* coerce_state_fn = nullptr;
    PyObject* values_equal_fn = nullptr;
};
// Null until module initialisation fills it. Each pointer stored here owns one reference, taken
// through keep.
Kinds K;

// Takes a strong reference that is not given back. A static py::object would release its reference
// when statics are destroyed, which can be after the interpreter has gone; a raw pointer has no
// destructor that could do so.
PyObject* keep(py::handle h) {
    Py_INCREF(h.ptr());
    return h.ptr();
}

// A borrowed view of a stored pointer, used to call it or pass it on with pybind11 syntax. It
// changes no reference count, which is enough because the references in K are held for the whole
// process.
py::handle H(PyObject* p) { return py::handle(p); }

// Being noreturn, it may end a function that has a return type: the from_raw functions finish with
// it once every accepted payload shape has returned.
[[noreturn]] void schema(const std::string& msg) { tmn::raise(H(K.SchemaError), msg); }

using tmn::attr_or_none;
using tmn::truthy;

bool isinst(py::handle obj, PyObject* cls) { return tmn::is_instance(obj, cls); }

bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }
bool is_list(py::handle o) { return PyList_Check(o.ptr()); }
// Accepts str subclasses and text made of blanks alone; the empty string and anything that is not
// a str fail. The length is checked after the type because PyUnicode_GetLength needs a str.
bool is_nonempty_str(py::handle o) { return PyUnicode_Check(o.ptr()) && PyUnicode_GetLength(o.ptr()) > 0; }
// In Python bool is a subclass of int, so True would pass PyLong_Check; it is excluded here. Numpy
// integer scalars are not Python ints and fail as well.
bool is_int(py::handle o) { return PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr()); }
bool is_array(py::handle o) { return isinst(o, K.ndarray); }
bool ne(py::handle a, py::handle b) { return tmn::compare(a, b, Py_NE); }
bool lt(py::handle a, py::handle b) { return tmn::compare(a, b, Py_LT); }
bool gt(py::handle a, py::handle b) { return tmn::compare(a, b, Py_GT); }

std::string tname(py::handle o) { return tmn::type_name(o); }

// str(x) as the host computes it: a str subclass becomes a plain str.
py::str text(py::handle o) {
    PyObject* r = PyObject_Str(o.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// The mapping's own `get` (a plain dict is read directly).
py::object mget(py::handle d, const char* key, py::handle dflt = py::none()) {
    // The test is for an exact dict, so a subclass goes through its own get and an overridden
    // lookup is respected. A key that is present with the value None yields None, not the default.
    if (PyDict_CheckExact(d.ptr())) {
        py::str k(key);
        PyObject* v = PyDict_GetItemWithError(d.ptr(), k.ptr());
        if (!v) {
            // PyDict_GetItemWithError returns null both for a missing key and for an error raised
            // while hashing or comparing. Only the pending exception tells them apart, and it must
            // not be covered up by the default.
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(dflt);
        }
        return py::reinterpret_borrow<py::object>(v);
    }
    return d.attr("get")(key, dflt);
}

bool contains(py::handle d, const char* key) { return tmn::contains(d, py::str(key)); }

// One item of an `items()` walk as the host's `k, v = item` unpacks it: an
// exact pair as it is, any other iterable of exactly two entries as a new
// pair (a mapping's own `items` may yield lists), else the unpacking error.
py::tuple pair_of(py::handle item) {
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return py::reinterpret_borrow<py::tuple>(item);
    PyObject* it = PyObject_GetIter(item.ptr());
    if (!it) {
        // Only a TypeError is reworded as the unpacking error. Whatever else the item's own
        // __iter__ raises reaches the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        tmn::raise(PyExc_TypeError, "cannot unpack non-iterable " + tname(item) + " object");
    }
    // Gives the iterator an owner, so it is released on each way out, including the throws below.
    const py::object iter = py::reinterpret_steal<py::object>(it);
    // Three slots for two values: a third successful read proves the item too long without reading
    // the rest, so an endless iterator stops too. With ["a"] the loop ends at n = 1 and the
    // message says "got 1"; with three entries n reaches 3; with two, the third read finds the end
    // and n stays 2.
    py::object got[3];
    int n = 0;
    for (; n < 3; ++n) {
        PyObject* v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        got[n] = py::reinterpret_steal<py::object>(v);
    }
    if (n < 2)
        tmn::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    if (n > 2) tmn::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return py::make_tuple(got[0], got[1]);
}

// A snapshot of the (key, value) pairs, each an exact pair: callbacks that
// run Python code while walking can then not invalidate the walk.
py::list items_of(py::handle d) {
    // PyDict_Items builds a new list that holds references to the keys and values, so the dict may
    // change during a later loop. A dict subclass takes the slower path below, where its own items
    // method decides what is seen.
    if (PyDict_CheckExact(d.ptr())) return py::reinterpret_steal<py::list>(PyDict_Items(d.ptr()));
    py::list out;
    for (py::handle kv : py::iter(d.attr("items")())) out.append(pair_of(kv));
    return out;
}

py::dict dict_copy(py::handle d) {
    // The copy is a plain dict even when the source is a subclass, and it is shallow: adding or
    // removing keys on one side leaves the other alone, while the values themselves are shared.
    if (PyDict_Check(d.ptr())) {
        PyObject* c = PyDict_New();
        if (!c) throw py::error_already_set();
        py::dict out = py::reinterpret_steal<py::dict>(c);
        if (PyDict_Merge(out.ptr(), d.ptr(), 1) < 0) throw py::error_already_set();
        return out;
    }
    return py::dict(tmn::builtins().attr("dict")(d));
}

// dict(x): the host's mapping constructor (mappings or pair sequences).
py::dict to_dict_ctor(py::handle x) { return tmn::builtins().attr("dict")(x); }

py::object dc() { return py::module_::import("dataclasses"); }

// A factory gives each record a new dict. A dict given directly as the default would be shared
// between records, and dataclasses refuses it with a ValueError.
py::object dict_factory() { return dc().attr("field")("default_factory"_a = tmn::builtins().attr("dict")); }
py::object list_factory() { return dc().attr("field")("default_factory"_a = tmn::builtins().attr("list")); }

// The type text becomes the annotation that the dataclass carries. Dataclasses do not check values
// against annotations, so a field's real constraints are the ones its record's __post_init__
// tests.
struct Field {
    const char* name;
    const char* type;
    py::object spec;  // null: required
};

// The namespace must be complete when it is passed in: the generated __init__ calls __post_init__
// only if the class has one while it is being built. Required fields must come before fields with
// defaults, or make_dataclass raises TypeError.
py::object make_record(py::module_& m, const char* name, const std::vector<Field>& fields, py::dict ns,
                       bool frozen, bool eq, const char* doc) {
    py::list fl;
    for (const auto& f : fields) {
        // The test is for a null object, not for Python truth. A spec holding None or False is a
        // real default, while an empty initialiser in the field table leaves the pointer null and
        // makes the field required.
        if (f.spec) fl.append(py::make_tuple(f.name, f.type, f.spec));
        else fl.append(py::make_tuple(f.name, f.type));
    }
    // With the module and qualified name matching the attribute set at the end, pickle can find
    // the class again by name, and its repr shows where it lives.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (doc) ns["__doc__"] = py::str(doc);
    py::object cls = dc().attr("make_dataclass")(name, fl, "namespace"_a = ns, "frozen"_a = frozen, "eq"_a = eq,
                                                 "module"_a = m.attr("__name__"));
    if (doc) cls.attr("__doc__") = py::str(doc);
    m.attr(name) = cls;
    return cls;
}

// Python then passes the class the call was made on as the first argument, so from_raw called on a
// subclass builds records of that subclass.
py::object classmethod(py::cpp_function f) { return tmn::builtins().attr("classmethod")(f); }

// ---------------------------------------------------------------- graph node

void fgn_post_init(py::object self) {
    // Runs at construction only. The record is not frozen, so a field assigned later is not
    // checked again, and the code that walks a tree does not rely on children still being a list.
    py::object type = self.attr("type");
    if (!is_nonempty_str(type)) schema("FunctionGraphNode.type must be a non-empty str; got " + tmn::repr(type));
    py::object children = self.attr("children");
    if (!is_list(children)) schema("FunctionGraphNode.children must be a list; got " + tname(children));
    // The size is read again on each turn and the child is held by a reference, because the
    // instance check can run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i) {
        py::object c = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(children.ptr(), i));
        if (!isinst(c, K.FunctionGraphNode))
            schema("FunctionGraphNode.children[" + std::to_string(i) + "] must be FunctionGraphNode; got " +
                   tname(c));
    }
    py::object config = self.attr("config");
    if (!is_dict(config)) schema("FunctionGraphNode.config must be a dict; got " + tname(config));
}

// The measure before a walk sees children held in lists and tuples; any
// other iterable (a list-like class) is seen only by the walk itself, which
// therefore counts the nodes it writes and stops at the same bound.
void count_written(uint64_t& written, const char* subject) {
    // Increments before it compares, so a tree of exactly the permitted size passes and the next
    // node raises. The counter is passed by reference through the whole recursion and therefore
    // counts the tree, not one branch.
    if (++written <= tmn::kMaxExpandedGraphNodes) return;
    schema(std::string(subject) + " has more than " + std::to_string(tmn::kMaxExpandedGraphNodes) +
           " nodes counting shared subgraphs at each use; at most " +
           std::to_string(tmn::kMaxExpandedGraphNodes) + " are allowed");
}

py::object fgn_from_raw_checked(py::object cls, py::object raw, uint64_t& written) {
    // A node that is already typed is returned as it is, without a copy and without being counted.
    // A payload may so mix mappings with finished subtrees, and those subtrees stay shared with
    // their other holders.
    if (isinst(raw, K.FunctionGraphNode)) return raw;
    if (!is_dict(raw))
        schema("FunctionGraphNode payload must be a dict or FunctionGraphNode; got " + tname(raw));
    // Counted before the children are visited, so an oversized payload stops while it is being
    // expanded. The guard on the next line bounds something else, the depth: a long chain has few
    // nodes but uses one native stack frame for each level.
    count_written(written, "FunctionGraphNode payload");
    tmn::NestingGuard guard(" while converting a graph node");
    py::object type = mget(raw, "type");
    if (!is_nonempty_str(type)) schema("graph node missing required str 'type' field; got " + tmn::repr(type));
    py::object raw_children = mget(raw, "children");
    py::list children;
    // A missing, None or empty children entry makes a leaf. The record still gets a list of its
    // own, as fgn_post_init requires.
    if (!raw_children.is_none() && truthy(raw_children)) {
        for (py::handle c : py::iter(raw_children))
            children.append(fgn_from_raw_checked(cls, py::reinterpret_borrow<py::object>(c), written));
    }
    py::object cfg = mget(raw, "config");
    // The config is copied, so adding a key to the payload's dict later does not show up in the
    // node. Anything that is not a dict, including None, becomes an empty config without an error.
    py::dict config = is_dict(cfg) ? dict_copy(cfg) : py::dict();
    // The arguments are positional and must follow the field order given to make_record for this
    // class. The two underscore fields at the end are left out and start as None.
    return cls(type, mget(raw, "node"), children, config, mget(raw, "canonical_id"), mget(raw, "family"),
               mget(raw, "value"));
}

// Each node of a payload becomes a record of its own, so a payload that
// shares subtrees is measured first: its records would number its expansion.
py::object fgn_from_raw(py::object cls, py::object raw) {
    // Sharing makes the expansion far larger than the payload: 31 dicts, each but the last listing
    // the next one twice as its children, stand for 2^31 - 1 = 2147483647 nodes. Anything but a
    // dict skips the measure and is either returned or refused by the checked conversion.
    if (is_dict(raw)) {
        const std::string oversized = tmn::oversized_graph_message(raw, "FunctionGraphNode payload");
        if (!oversized.empty()) schema(oversized);
    }
    uint64_t written = 0;
    return fgn_from_raw_checked(cls, raw, written);
}

// Children of a typed node, for the expansion measure: the list a record
// holds, or the tuple a later reassignment may have put there.
bool typed_children(py::handle node, std::vector<py::object>& out) {
    // False tells the measure that the object is no typed node; its attributes are then not read.
    if (!isinst(node, K.FunctionGraphNode)) return false;
    tmn::append_child_items(node.attr("children").ptr(), out);
    return true;
}

py::dict fgn_to_dict_walk(py::object self, uint64_t& written);

// A typed tree may hold one node under several parents, and its mapping form
// writes that node out at each place: measured first, like a payload. A tree
// that holds itself (a children list appended to after construction) is
// refused too: the walk would write the shared subtrees beside the cycle
// again at every turn until the stack ran out, which can fill the memory
// long before.
py::dict fgn_to_dict(py::object self) {
    // One measurement answers both questions, the size and the cycle, and both must be settled
    // before the recursive walk starts to write.
    const tmn::Expansion e = tmn::measure_expansion(self, typed_children);
    const std::string oversized = tmn::too_many_nodes_message(e, "FunctionGraphNode");
    if (!oversized.empty()) schema(oversized);
    if (e.cyclic) schema("FunctionGraphNode must not contain itself");
    uint64_t written = 0;
    return fgn_to_dict_walk(std::move(self), written);
}

py::dict fgn_to_dict_walk(py::object self, uint64_t& written) {
    // Writes the form that fgn_from_raw reads. A field that is None and an empty children list or
    // config are left out, and reading the mapping back restores them as None, an empty list and
    // an empty dict.
    count_written(written, "FunctionGraphNode");
    tmn::NestingGuard guard(" while writing a graph node");
    py::dict d;
    d["type"] = self.attr("type");
    py::object node = self.attr("node");
    if (!node.is_none()) d["node"] = node;
    py::object children = self.attr("children");
    if (truthy(children)) {
        py::list out;
        for (py::handle c : py::iter(children)) out.append(fgn_to_dict_walk(py::reinterpret_borrow<py::object>(c), written));
        d["children"] = out;
    }
    py::object config = self.attr("config");
    // Copied, so editing the written mapping does not add or remove keys in the node's own config.
    if (truthy(config)) d["config"] = dict_copy(config);
    // These three are tested against None and not for truth, so a value of 0, False or an empty
    // string is still written.
    for (const char* k : {"canonical_id", "family", "value"}) {
        py::object v = self.attr(k);
        if (!v.is_none()) d[k] = v;
    }
    return d;
}

// ---------------------------------------------------------- window / params

void window_post_init(py::object self) {
    // Zero and negative numbers are accepted, but a bool is not, because is_int excludes it.
    for (const char* f : {"minimum", "maximum", "default", "value"}) {
        py::object v = self.attr(f);
        if (!v.is_none() && !is_int(v))
            schema(std::string("WindowSpec.") + f + " must be int or None; got " + tname(v));
    }
}

py::object window_from_raw(py::object cls, py::object raw) {
    if (raw.is_none()) return raw;
    if (isinst(raw, K.WindowSpec)) return raw;
    // Must come before the integer test: True is also a Python int and would otherwise be taken as
    // a window value of 1. A plain 20 becomes a record whose value is 20 and whose other fields
    // are None.
    if (PyBool_Check(raw.ptr())) schema("WindowSpec payload cannot be bool");
    if (PyLong_Check(raw.ptr())) return cls("value"_a = raw);
    // The payload says "min" and "max" where the record says minimum and maximum. Other keys are
    // ignored, and a missing one becomes None.
    if (is_dict(raw))
        return cls("minimum"_a = mget(raw, "min"), "maximum"_a = mget(raw, "max"), "default"_a = mget(raw, "default"),
                   "value"_a = mget(raw, "value"));
    schema("WindowSpec payload must be int, dict, or None; got " + tname(raw));
}

py::object window_picked(py::object self, py::object clamp_to) {
    // An explicit value wins, then the default, and neither is clamped. They are compared with
    // None, so a value of 0 counts as set.
    py::object value = self.attr("value");
    if (!value.is_none()) return value;
    py::object dflt = self.attr("default");
    if (!dflt.is_none()) return dflt;
    py::object lo = self.attr("minimum"), hi = self.attr("maximum");
    if (lo.is_none() || hi.is_none()) return py::none();
    // Without value and default the result is max(minimum, min(maximum, clamp_to)), and both
    // bounds must be known. With bounds 5 and 2000 and a clamp of 1440 it is 1440; with bounds
    // 1500 and 2000 the clamp falls below the minimum and the result is 1500, so the lower bound
    // wins.
    py::object m = lt(hi, clamp_to) ? hi : clamp_to;
    return gt(m, lo) ? m : lo;
}

void param_post_init(py::object self) {
    py::object name = self.attr("name");
    if (!is_nonempty_str(name)) schema("ParamSpec.name must be a non-empty str; got " + tmn::repr(name));
    py::object window = self.attr("window");
    if (!window.is_none() && !isinst(window, K.WindowSpec))
        schema("ParamSpec.window must be WindowSpec or None; got " + tname(window));
}

py::object param_from_raw(py::object cls, py::object name, py::object raw) {
    // The name given by the caller is authoritative. A spec that already bears it is returned as
    // the same object; otherwise a new one is built from all the other fields, since the record is
    // frozen and cannot be renamed in place.
    if (isinst(raw, K.ParamSpec)) {
        int same = PyObject_RichCompareBool(raw.attr("name").ptr(), name.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return raw;
        return cls(name, raw.attr("type"), raw.attr("default"), raw.attr("minimum"), raw.attr("maximum"),
                   raw.attr("variadic"), raw.attr("window"));
    }
    // The window's default also becomes the parameter's default, so code that looks just at the
    // parameter sees the same value.
    if (isinst(raw, K.WindowSpec)) return cls("name"_a = name, "default"_a = raw.attr("default"), "window"_a = raw);
    if (raw.is_none()) return cls("name"_a = name);
    if (is_dict(raw)) {
        py::object window = py::none();
        bool wants_window = false;
        // A window is built when the parameter is called "window" or when the payload has a "min"
        // or "max" key, even one set to None. For the name "lag" and {"min": 1, "max": 9,
        // "default": 3}, the spec gets minimum 1, maximum 9 and default 3, and its window gets the
        // same three. Bounds in such a payload must be ints or None, because the window's own
        // check refuses anything else, such as 0.5.
        int eq = PyObject_RichCompareBool(name.ptr(), py::str("window").ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) wants_window = true;
        else if (contains(raw, "min")) wants_window = true;
        else if (contains(raw, "max")) wants_window = true;
        if (wants_window) window = window_from_raw(py::reinterpret_borrow<py::object>(K.WindowSpec), raw);
        py::object variadic = mget(raw, "variadic", py::bool_(false));
        // The truth value is turned into a real bool, so a payload that says 1 stores True.
        return cls("name"_a = name, "type"_a = mget(raw, "type"), "default"_a = mget(raw, "default"),
                   "minimum"_a = mget(raw, "min"), "maximum"_a = mget(raw, "max"),
                   "variadic"_a = py::bool_(truthy(variadic)), "window"_a = window);
    }
    // Any other value is read as the parameter's default: a raw 5 gives a spec whose default is 5.
    // This includes lists, tuples and strings.
    return cls("name"_a = name, "default"_a = raw);
}

py::object param_name(py::object spec) {
    // List entries have no mapping key to name them, so they must bring a non-empty name
    // attribute. A plain dict has no such attribute, and a list of dicts is therefore refused.
    py::object name = attr_or_none(spec, "name");
    if (is_nonempty_str(name)) return name;
    schema("ParamSpec list entry missing .name attribute; got " + tname(spec));
}

py::list param_from_mapping(py::object cls, py::object raw) {
    py::list out;
    if (raw.is_none()) return out;
    if (is_list(raw)) {
        for (py::handle item : py::iter(raw)) {
            py::object it = py::reinterpret_borrow<py::object>(item);
            // Entries that are specs already are kept as the same objects; only other entries are
            // converted. The order of the list, or of the mapping further down, is the order of
            // the result.
            if (isinst(it, K.ParamSpec)) out.append(it);
            else out.append(param_from_raw(cls, param_name(it), it));
        }
        return out;
    }
    if (!is_dict(raw)) schema("ParamSpec list payload must be dict, list, or None; got " + tname(raw));
    for (py::handle kv : items_of(raw)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        out.append(param_from_raw(cls, t[0], t[1]));
    }
    return out;
}

py::dict param_coerce_specs(py::object cls, py::object raw) {
    py::dict out;
    // Keyed by each spec's own name. If a list holds two specs of one name, the later spec
    // replaces the earlier one but keeps the earlier one's place in the order.
    for (py::handle spec : param_from_mapping(cls, raw)) out[spec.attr("name")] = spec;
    return out;
}

// ------------------------------------------------------------------- states

void state_array_post_init(py::object self) {
    py::object d = self.attr("data");
    if (!is_array(d)) schema("StateArray.data must be np.ndarray; got " + tname(d));
}

void state_mapping_post_init(py::object self) {
    py::object e = self.attr("entries");
    if (!is_dict(e)) schema("StateMapping.entries must be a dict; got " + tname(e));
}

// A payload built in memory may hold one list or mapping in several places;
// each is converted once per top-level call and its record reused at every
// place (records are values), so a payload of a few dozen shared containers
// is not walked once per path through it. A container is remembered only
// once converted: one that holds itself still ends in RecursionError.
struct CoerceMemo {
    std::unordered_map<PyObject*, py::object> done;
    std::vector<py::object> alive;  // converted containers stay alive while their address is a key
};

py::object coerce_state_in(py::object raw, CoerceMemo& memo);

// The function the module's global `name` holds now; NameError once removed.
py::object module_global(const char* name) {
    PyObject* f = PyDict_GetItemString(K.module_dict, name);
    if (!f) tmn::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(f);
}

// A nested value is converted by the module's `coerce_state`: the native
// walk (sharing this call's memo) while that is the function defined here,
// else whatever a caller put in its place.
py::object coerce_nested(py::object raw, CoerceMemo& memo) {
    py::object f = module_global("coerce_state");
    if (f.ptr() == K.coerce_state_fn) return coerce_state_in(std::move(raw), memo);
    return f(raw);
}

py::object coerce_container(py::object raw, CoerceMemo& memo) {
    // Looked up by the container's address. For {"a": x, "b": x} with one list x, the first entry
    // converts x and the second gets the very same record back.
    auto known = memo.done.find(raw.ptr());
    if (known != memo.done.end()) return known->second;
    py::object record;
    if (is_dict(raw)) {
        tmn::NestingGuard guard(" while converting a state payload");
        py::dict entries;
        for (py::handle kv : items_of(raw)) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
            py::object key = t[0];
            // Keys become plain text, so 1 and "1" meet in one entry and the later value stays:
            // {1: "p", "1": "q"} ends with the single key "1" holding "q". An exact str is kept
            // without a new object.
            if (!PyUnicode_CheckExact(key.ptr())) key = text(key);
            entries[key] = coerce_nested(t[1], memo);
        }
        record = H(K.StateMapping)(entries);
    } else {
        tmn::NestingGuard guard(" while converting a state payload");
        // Collected in a vector first, because the length of the result is known only when the
        // walk is over: a list subclass may yield a different number of items than its size, and a
        // tuple is created with a fixed size.
        std::vector<py::object> items;
        for (py::handle it : py::iter(raw)) items.push_back(coerce_nested(py::reinterpret_borrow<py::object>(it), memo));
        py::tuple tup(items.size());
        for (size_t i = 0; i < items.size(); ++i) tup[i] = items[i];
        record = H(K.StateSequence)(tup);
    }
    // Entered after the record is finished. While a container is being converted it is not yet
    // known here, so one that contains itself descends again until the nesting guard stops it
    // instead of picking up a half-built record.
    memo.done.emplace(raw.ptr(), record);
    memo.alive.push_back(raw);
    return record;
}

py::object coerce_state_in(py::object raw, CoerceMemo& memo) {
    // Typed records come back untouched, which makes the conversion repeatable: converting a
    // result again returns it as it is. Their contents are not looked into.
    if (isinst(raw, K.StateScalar) || isinst(raw, K.StateArray) || isinst(raw, K.StateMapping) ||
        isinst(raw, K.StateSequence))
        return raw;
    if (is_array(raw)) return H(K.StateArray)(raw);
    // Arrays have been taken out above, and what is neither dict, list nor tuple falls through to
    // a scalar. None becomes StateScalar(None), and a set is wrapped whole rather than walked.
    if (is_dict(raw) || PyList_Check(raw.ptr()) || PyTuple_Check(raw.ptr())) return coerce_container(raw, memo);
    return H(K.StateScalar)(raw);
}

py::object coerce_state(py::object raw) {
    // A memo lives for one top-level call. Its keys are addresses and its records reflect the
    // contents at that time, so keeping it longer would return old records for containers that
    // have changed since.
    CoerceMemo memo;
    return coerce_state_in(std::move(raw), memo);
}

bool is_nan_float(py::handle v) {
    double x = PyFloat_AsDouble(v.ptr());
    // PyFloat_AsDouble reports failure as -1.0, which is also an ordinary number; only a pending
    // exception makes it an error.
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return std::isnan(x);
}

// A signed or unsigned integer element type (numpy's kinds "i" and "u").
bool integer_kind(py::handle dtype) {
    // Booleans (kind "b") and floating types are not included, so those arrays take the allclose
    // path.
    py::object kind = dtype.attr("kind");
    return tmn::str_eq(kind, "i") || tmn::str_eq(kind, "u");
}

// Pairs of mapping or sequence records already found equal in one top-level
// comparison: records shared across a payload (as coerce_state makes them)
// are compared once, not once per path to them.
struct EqualMemo {
    // Only equal pairs need remembering, because the first unequal pair ends the whole comparison.
    // A pair is stored in the order it was compared, left operand first.
    std::set<std::pair<PyObject*, PyObject*>> equal;
    std::vector<py::object> alive;  // compared records stay alive while their addresses are keys
    bool known(py::handle a, py::handle b) const { return equal.count({a.ptr(), b.ptr()}) != 0; }
    void note(const py::object& a, const py::object& b) {
        equal.insert({a.ptr(), b.ptr()});
        alive.push_back(a);
        alive.push_back(b);
    }
};

py::object states_value_equal_in(py::object a, py::object b, EqualMemo& memo);

// A nested pair is compared by the module's `_states_value_equal`, as
// coerce_nested converts.
py::object equal_nested(py::object a, py::object b, EqualMemo& memo) {
    py::object f = module_global("_states_value_equal");
    if (f.ptr() == K.values_equal_fn) return states_value_equal_in(std::move(a), std::move(b), memo);
    return f(a, b);
}

py::object states_value_equal_in(py::object a, py::object b, EqualMemo& memo) {
    // The record types must be identical, so an instance of a subclass is not equal to one of its
    // base. This concerns the records, not the values in them: StateScalar(1) and StateScalar(1.0)
    // have the same type and compare equal.
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return py::bool_(false);
    if (isinst(a, K.StateScalar)) {
        py::object av = a.attr("value"), bv = b.attr("value");
        // NaN differs from itself under ==, so a pair of NaN floats is recognised before the
        // ordinary comparison. Both sides must be Python floats for this.
        if (PyFloat_Check(av.ptr()) && PyFloat_Check(bv.ptr()) && is_nan_float(av) && is_nan_float(bv))
            return py::bool_(true);
        // Returns whatever the values' own == returns, which need not be a bool. The nested
        // comparisons therefore pass each result through truthy instead of expecting True or
        // False.
        PyObject* r = PyObject_RichCompare(av.ptr(), bv.ptr(), Py_EQ);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    if (isinst(a, K.StateArray)) {
        py::object ad = a.attr("data"), bd = b.attr("data");
        // Shapes must match before numpy compares elements, because allclose broadcasts: shape
        // (1,) holding 2.0 against shape (3,) holding three times 2.0 would count as close. The
        // dtype test then keeps a float32 array apart from a float64 one with the same numbers.
        if (ne(ad.attr("shape"), bd.attr("shape"))) return py::bool_(false);
        if (ne(ad.attr("dtype"), bd.attr("dtype"))) return py::bool_(false);
        // allclose compares integers as float64, where 2**53 + 1 reads as
        // 2**53: two different counters would be one state. Integers hold no
        // NaN, so element equality is the exact test they need.
        if (integer_kind(ad.attr("dtype"))) return py::bool_(truthy(H(K.array_equal)(ad, bd)));
        try {
            // With both tolerances at zero this is exact equality, except that NaN matches NaN at
            // the same position. Element types that numpy cannot compare this way, text for
            // instance, raise TypeError or ValueError and go on to array_equal; other errors are
            // passed up.
            return py::bool_(truthy(H(K.allclose)(ad, bd, "rtol"_a = 0, "atol"_a = 0, "equal_nan"_a = true)));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        }
        return py::bool_(truthy(H(K.array_equal)(ad, bd)));
    }
    if (isinst(a, K.StateMapping)) {
        if (memo.known(a, b)) return py::bool_(true);
        tmn::NestingGuard guard(" while comparing state payloads");
        py::object am = a.attr("entries"), bm = b.attr("entries");
        py::object set = tmn::builtins().attr("set");
        // The key sets are compared first, so the lookup of each key in the other mapping below
        // finds an entry. The order of the keys does not matter: {"a": 1, "b": 2} equals the same
        // entries inserted the other way round.
        if (ne(set(am.attr("keys")()), set(bm.attr("keys")()))) return py::bool_(false);
        for (py::handle kv : items_of(am)) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
            py::object other = bm[t[0]];
            if (!truthy(equal_nested(t[1], other, memo))) return py::bool_(false);
        }
        // Noted only after all entries have matched. Noting the pair earlier would let a nested
        // comparison of the same two records report equal before that is known.
        memo.note(a, b);
        return py::bool_(true);
    }
    if (isinst(a, K.StateSequence)) {
        if (memo.known(a, b)) return py::bool_(true);
        tmn::NestingGuard guard(" while comparing state payloads");
        py::object as = a.attr("items_"), bs = b.attr("items_");
        // Equal lengths are established first, so the index loop stays within both lists. Unlike
        // mapping keys, the position matters here.
        if (py::len(as) != py::len(bs)) return py::bool_(false);
        py::list al(as), bl(bs);
        for (size_t i = 0; i < al.size(); ++i)
            if (!truthy(equal_nested(al[i], bl[i], memo))) return py::bool_(false);
        memo.note(a, b);
        return py::bool_(true);
    }
    // Reached for two objects of one type that is no state record. The module-level function can
    // be called with raw values, and these are unequal even when they are the same object;
    // states_equal converts first and so does not end up here for plain payloads.
    return py::bool_(false);
}

py::object states_value_equal(py::object a, py::object b) {
    EqualMemo memo;
    return states_value_equal_in(std::move(a), std::move(b), memo);
}

py::object states_equal(py::object a, py::object b) {
    // None is settled before any conversion and equals just None: compared with StateScalar(None)
    // it is unequal. A None inside a container is converted like any other value and equals
    // another nested None.
    if (a.is_none()) return py::bool_(b.is_none());
    if (b.is_none()) return py::bool_(false);
    // The module's global is read again before each step, since converting the first operand may
    // run Python code that replaces it. Lists and tuples both become StateSequence, so [1, 2] and
    // (1, 2) are equal.
    py::object conv = module_global("coerce_state");
    py::object ta = conv.ptr() == K.coerce_state_fn ? coerce_state(a) : conv(a);
    conv = module_global("coerce_state");
    py::object tb = conv.ptr() == K.coerce_state_fn ? coerce_state(b) : conv(b);
    py::object cmp = module_global("_states_value_equal");
    return cmp.ptr() == K.values_equal_fn ? states_value_equal(ta, tb) : cmp(ta, tb);
}

// --------------------------------------------------------------- checkpoints

const char* const kCheckpointRequired[] = {"tick_timestamp", "dag_metadata", "canonical_id_to_filename"};

void manifest_post_init(py::object self) {
    py::object c = self.attr("canonical_id_to_filename");
    if (!is_dict(c)) schema("CheckpointManifest.canonical_id_to_filename must be a dict; got " + tname(c));
}

py::object manifest_from_raw(py::object cls, py::object raw) {
    if (isinst(raw, K.CheckpointManifest)) return raw;
    if (!is_dict(raw)) schema("CheckpointManifest payload must be a dict; got " + tname(raw));
    std::vector<std::string> missing;
    // Tests presence, not content: tick_timestamp or dag_metadata may be None. All missing fields
    // are gathered before raising, so one error lists them together.
    for (const char* k : kCheckpointRequired)
        if (!contains(raw, k)) missing.emplace_back(k);
    if (!missing.empty()) {
        // Sorted so that the message has a fixed alphabetical order, in which
        // canonical_id_to_filename comes first although it is last in the table.
        std::sort(missing.begin(), missing.end());
        py::list l;
        for (const auto& k : missing) l.append(py::str(k));
        schema("CheckpointManifest missing required fields: " + tmn::repr(l));
    }
    py::object tick = raw[py::str("tick_timestamp")];
    py::object dag = raw[py::str("dag_metadata")];
    // Python's dict constructor takes a mapping or a sequence of pairs and makes a new dict, so
    // the manifest does not share the payload's own. A value it cannot read raises dict's error,
    // not SchemaError.
    py::dict c2f = to_dict_ctor(raw[py::str("canonical_id_to_filename")]);
    py::dict extras;
    for (py::handle kv : items_of(raw)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        bool required = false;
        for (const char* k : kCheckpointRequired) {
            // Compared with == because a payload key need not be a string. Entries other than the
            // required three are carried along in extras instead of being dropped or refused.
            int r = PyObject_RichCompareBool(t[0].ptr(), py::str(k).ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            if (r) required = true;
        }
        if (!required) extras[t[0]] = t[1];
    }
    return cls("tick_timestamp"_a = tick, "dag_metadata"_a = dag, "canonical_id_to_filename"_a = c2f,
               "extras"_a = extras);
}

void live_post_init(py::object self) {
    py::object s = self.attr("signals");
    if (!is_dict(s)) schema("LiveCheckpoint.signals must be a dict; got " + tname(s));
    py::object n = self.attr("nodes");
    if (!is_dict(n)) schema("LiveCheckpoint.nodes must be a dict; got " + tname(n));
}

// Any false value, such as None, 0 or an empty dict, gives a new empty dict; everything else goes
// through dict(), which copies. Both outcomes belong to the new record alone.
py::dict dict_or_empty(py::handle v) { return truthy(v) ? to_dict_ctor(v) : py::dict(); }

py::object live_from_raw(py::object cls, py::object raw) {
    if (isinst(raw, K.LiveCheckpoint)) return raw;
    // No payload at all means an empty checkpoint, and a dict may lack either key. An object that
    // is no dict is held to more: at least one of the two attributes must be there and not None.
    if (raw.is_none()) return cls(py::dict(), py::dict());
    if (is_dict(raw)) {
        py::dict s = dict_or_empty(mget(raw, "signals"));
        py::dict n = dict_or_empty(mget(raw, "nodes"));
        return cls(s, n);
    }
    py::object s = attr_or_none(raw, "signals");
    py::object n = attr_or_none(raw, "nodes");
    if (s.is_none() && n.is_none()) schema("LiveCheckpoint payload missing 'signals'/'nodes'; got " + tname(raw));
    py::dict sd = dict_or_empty(s);
    py::dict nd = dict_or_empty(n);
    return cls(sd, nd);
}

// Raise SchemaError(message) with `cause` as its __cause__.
[[noreturn]] void schema_from(const std::string& msg, py::handle cause) {
    py::object exc = H(K.SchemaError)(msg);
    tmn::raise_instance_from(exc, cause, /*as_context=*/false);
}

py::object config_from_raw(py::object cls, py::object raw) {
    // Accepts any Mapping, not just dicts, and reads it through its own get and items.
    if (!isinst(raw, K.Mapping)) schema("ConfigEntry payload must be a Mapping; got " + tname(raw));
    py::object fv = raw.attr("get")("function_version");
    py::object version = py::none();
    if (!fv.is_none()) {
        // Follows Python's int(): "3" gives 3, 2.9 gives 2 and True gives 1. Text such as "x"
        // raises ValueError, which is turned into SchemaError with the original as its cause.
        // Other errors, such as the OverflowError from an infinite float, are passed on as they
        // are.
        PyObject* r = PyNumber_Long(fv.ptr());
        if (!r) {
            if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
                // Constructing this object takes the pending Python error and clears it. That has
                // to happen before the SchemaError is created, since Python code should not run
                // while an error is pending.
                py::error_already_set e;
                schema_from("ConfigEntry.function_version must be int-coercible; got " + tmn::repr(fv), e.value());
            }
            throw py::error_already_set();
        }
        version = py::reinterpret_steal<py::object>(r);
    }
    py::object name = raw.attr("get")("name");
    // A missing name, None and other false values such as 0 all become the empty string; any other
    // value is turned into text. The result is a str in each case.
    py::str name_text = (name.is_none() || !truthy(name)) ? py::str("") : text(name);
    py::dict extras;
    py::str kname("name"), kver("function_version");
    for (py::handle kv : items_of(raw)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        // Keeps all the entries except the two that have fields of their own, so to_dict writes
        // those from the fields and the rest from here.
        if (ne(t[0], kname) && ne(t[0], kver)) extras[t[0]] = t[1];
    }
    return cls(name_text, version, extras);
}

py::dict config_to_dict(py::object self) {
    py::dict d;
    d["name"] = self.attr("name");
    py::object extras = self.attr("extras");
    // Merged as a mapping: an extras without keys() is refused as the host's
    // `{**extras}` refuses it, not read as a sequence of pairs.
    if (PyDict_Update(d.ptr(), extras.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        tmn::raise(PyExc_TypeError, "'" + tname(extras) + "' object is not a mapping");
    }
    py::object fv = self.attr("function_version");
    if (!fv.is_none()) d["function_version"] = fv;
    return d;
}

// ------------------------------------------------- metaparameters / stages

void meta_post_init(py::object self) {
    py::object bp = self.attr("by_pool");
    if (!is_dict(bp)) schema("Metaparameters.by_pool must be a dict; got " + tname(bp));
    // An empty mapping is refused here, but meta_from_raw does not get this far with one: it
    // answers None for input that does not fit, while direct construction raises.
    if (PyDict_Size(bp.ptr()) == 0) schema("Metaparameters.by_pool must be non-empty");
    for (py::handle kv : items_of(bp)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        if (!is_dict(t[1]))
            schema("Metaparameters.by_pool[" + tmn::repr(t[0]) + "] must be a dict; got " + tname(t[1]));
    }
}

py::object meta_from_raw(py::object cls, py::object raw) {
    if (isinst(raw, K.Metaparameters)) return raw;
    // Input that is no dict, is empty, or has a value that is no dict yields None instead of an
    // error, so the caller has to be ready for None. The last of these is checked for all the
    // values before anything is built.
    if (!is_dict(raw) || PyDict_Size(raw.ptr()) == 0) return py::none();
    py::list items = items_of(raw);
    for (py::handle kv : items)
        if (!is_dict(py::reinterpret_borrow<py::tuple>(kv)[1])) return py::none();
    py::dict by_pool;
    for (py::handle kv : items) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        // The outer dict is new, but the inner dicts are the payload's own and stay shared with
        // it.
        by_pool[t[0]] = t[1];
    }
    return cls(by_pool);
}

void stage_post_init(py::object self) {
    for (const char* f : {"flat", "nested", "opaque"}) {
        py::object v = self.attr(f);
        if (!is_dict(v)) schema(std::string("StageData.") + f + " must be a dict; got " + tname(v));
    }
}

py::object stage_from_raw(py::object cls, py::object raw) {
    if (raw.is_none()) return cls();
    if (isinst(raw, K.StageData)) return raw;
    if (!is_dict(raw)) schema("StageData payload must be a dict or None; got " + tname(raw));
    py::dict flat, nested, opaque;
    for (py::handle kv : items_of(raw)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        // The bucket follows from the value's type alone, so {"px": array, "meta": {...}, "n": 5}
        // puts px in flat, meta in nested and n in opaque. A key from one payload lands in exactly
        // one bucket. Arrays and inner dicts are shared, not copied.
        if (is_array(t[1])) flat[t[0]] = t[1];
        else if (is_dict(t[1])) nested[t[0]] = t[1];
        else opaque[t[0]] = t[1];
    }
    return cls(flat, nested, opaque);
}

py::object stage_slice_t(py::object self, py::object t_start, py::object t_end) {
    // Half-open bounds as in Python: on arrays of length 10, bounds 2 and 5 keep entries 2, 3 and
    // 4 of the first axis. None leaves that end open. Slicing a numpy array this way gives a view,
    // so the new record shares its memory with the old one.
    PyObject* s = PySlice_New(t_start.ptr(), t_end.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    py::object cut = py::reinterpret_steal<py::object>(s);
    py::dict flat;
    for (py::handle kv : items_of(self.attr("flat"))) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        flat[t[0]] = t[1][cut];
    }
    py::dict nested;
    for (py::handle kv : items_of(self.attr("nested"))) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        py::object inner = t[1];
        py::dict out;
        bool any_cut = false;
        for (py::handle ikv : items_of(inner)) {
            py::tuple it = py::reinterpret_borrow<py::tuple>(ikv);
            // Only arrays directly inside the inner dict are cut; other values, including deeper
            // dicts, pass through whole.
            if (is_array(it[1])) {
                out[it[0]] = it[1][cut];
                any_cut = true;
            } else {
                out[it[0]] = it[1];
            }
        }
        // If nothing was cut, the original inner dict is used again, and the two records share it.
        // Once an array has been cut, the new dict takes its place and the original stays as it
        // was.
        nested[t[0]] = any_cut ? py::object(out) : inner;
    }
    // Opaque values have no known time axis and are not sliced; just the dict around them is
    // copied.
    py::dict opaque = to_dict_ctor(self.attr("opaque"));
    return H(K.StageData)(flat, nested, opaque);
}

py::dict stage_to_dict(py::object self) {
    py::dict d;
    // Merged in this order, so a key held by several buckets keeps the value of the last. Records
    // made by stage_from_raw have no such overlap; hand-built ones can.
    for (const char* f : {"flat", "nested", "opaque"}) d.attr("update")(self.attr(f));
    return d;
}

py::set stage_feature_names(py::object self) {
    py::set out;
    py::int_ two(2);
    for (py::handle kv : items_of(self.attr("flat"))) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        // Only two-dimensional arrays in flat count as features; vectors and nested arrays are
        // left out. The result is a set and has no order.
        int r = PyObject_RichCompareBool(t[1].attr("ndim").ptr(), two.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        if (r) out.add(t[0]);
    }
    return out;
}

// --------------------------------------------------------- masks / history

// A validated capacity in decimal: true, accepted as 1, reads as 1 too.
std::string int_text(py::handle v) {
    PyObject* r = PyNumber_Long(v.ptr());
    if (!r) throw py::error_already_set();
    return tmn::str(py::reinterpret_steal<py::object>(r));
}

void veils_post_init(py::object self) {
    py::object by_tag = self.attr("by_tag");
    if (!is_dict(by_tag)) schema("RosterVeils.by_tag must be a dict; got " + tname(by_tag));
    py::object n_alloc = self.attr("n_alloc");
    // PyLong_Check lets True through, which counts as a capacity of 1; zero, negative numbers and
    // numpy integers are refused.
    if (!PyLong_Check(n_alloc.ptr()) || !gt(n_alloc, py::int_(0)))
        schema("RosterVeils.n_alloc must be a positive int; got " + tmn::repr(n_alloc));
    for (py::handle kv : items_of(by_tag)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        py::object tag = t[0], v = t[1];
        if (!is_nonempty_str(tag)) schema("RosterVeils tag must be a non-empty str; got " + tmn::repr(tag));
        std::string where = "RosterVeils['" + tmn::str(tag) + "']";
        if (!is_array(v)) schema(where + " must be np.ndarray; got " + tname(v));
        py::object shape = v.attr("shape");
        // The dimension is tested first, because a zero-dimensional array has an empty shape and
        // reading its first entry would raise IndexError. With n_alloc 4 the shape (4,) passes,
        // while (3,) and (4, 1) do not.
        bool ok = ne(v.attr("ndim"), py::int_(1)) ? false : !ne(py::tuple(shape)[0], n_alloc);
        if (!ok) schema(where + " has shape " + tmn::repr(shape) + ", expected (" + int_text(n_alloc) + ",)");
        py::object dtype = v.attr("dtype");
        if (ne(dtype, H(K.float64))) schema(where + " has dtype " + tmn::str(dtype) + ", expected float64");
        // A strided view such as a[::2] can have the right shape and dtype although its elements
        // do not lie next to each other in memory; it is refused here.
        if (!truthy(v.attr("flags").attr("c_contiguous"))) schema(where + " must be C-contiguous");
    }
}

py::object veils_from_raw(py::object cls, py::object raw, py::object n_alloc) {
    if (isinst(raw, K.RosterVeils)) {
        py::object have = raw.attr("n_alloc");
        // A finished record is not resized: it is returned unchanged if its capacity equals the
        // requested one and refused otherwise. With a dict the capacity comes from the argument,
        // and each array is then checked against it.
        if (ne(have, n_alloc))
            schema("RosterVeils coerced with n_alloc=" + tmn::str(n_alloc) + " but payload has n_alloc=" +
                   tmn::str(have));
        return raw;
    }
    // The dict is copied, so tags added to the payload later stay out of the record; the mask
    // arrays themselves are shared.
    if (is_dict(raw)) return cls(dict_copy(raw), n_alloc);
    schema("RosterVeils payload must be dict[str, np.ndarray]; got " + tname(raw));
}

void history_post_init(py::object self) {
    py::object by_feature = self.attr("by_feature");
    if (!is_dict(by_feature)) schema("HistoryData.by_feature must be a dict; got " + tname(by_feature));
    for (py::handle kv : items_of(by_feature)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        py::object name = t[0], v = t[1];
        if (!is_nonempty_str(name))
            schema("HistoryData feature name must be a non-empty str; got " + tmn::repr(name));
        std::string where = "HistoryData['" + tmn::str(name) + "']";
        if (!is_array(v)) schema(where + " must be np.ndarray; got " + tname(v));
        // An array with no rows still has two dimensions and passes. Unlike the masks, these
        // matrices need not be contiguous.
        if (ne(v.attr("ndim"), py::int_(2))) schema(where + " must be 2D (T, N); got shape " + tmn::repr(v.attr("shape")));
        py::object dtype = v.attr("dtype");
        if (ne(dtype, H(K.float64))) schema(where + " has dtype " + tmn::str(dtype) + ", expected float64");
    }
}

py::object history_from_raw(py::object cls, py::object raw, py::object context) {
    if (isinst(raw, K.HistoryData)) return raw;
    if (is_dict(raw)) return cls(dict_copy(raw));
    // The context is the caller's text for the start of the message: with the default, a list
    // payload reads "history fetch returned list, expected dict[str, np.ndarray]".
    schema(tmn::str(context) + " returned " + tname(raw) + ", expected dict[str, np.ndarray]");
}

// Read-only mapping surface over one dict field; `arg_name` is the lookup
// argument's name as callers pass it by keyword (tag, feat, key).
void def_lookup(py::dict& ns, const char* field, const char* arg_name, bool with_views) {
    // Each lambda captures its own copy of the field name, since the methods outlive this call.
    // The field itself is read at each use, so a dict assigned to the record later is the one that
    // gets searched.
    std::string f(field);
    ns["__contains__"] = tmn::method_object("__contains__", [f](py::object self, py::object key) {
        return tmn::contains(self.attr(f.c_str()), key);
    }, py::arg(arg_name));
    ns["__getitem__"] = tmn::method_object("__getitem__", [f](py::object self, py::object key) -> py::object {
        // A missing key raises what the dict raises, a KeyError for a plain dict, and a
        // defaultdict may create the entry.
        return self.attr(f.c_str())[key];
    }, py::arg(arg_name));
    // With __getitem__ alone the host would iterate the record by asking for
    // 0, 1, 2, ...: a KeyError at once, or no end at all over a defaultdict.
    ns["__iter__"] = py::none();
    // Without views a record offers just membership tests and indexing; HistoryData is registered
    // that way. With keys added, dict(record) works too, because dict() needs only keys and
    // __getitem__.
    if (!with_views) return;
    ns["get"] = tmn::method_object("get", [f](py::object self, py::object key, py::object dflt) -> py::object {
        return self.attr(f.c_str()).attr("get")(key, dflt);
    }, py::arg(arg_name), py::arg("default") = py::none());
    ns["keys"] = tmn::method_object("keys", [f](py::object self) -> py::object {
        return self.attr(f.c_str()).attr("keys")();
    });
    ns["items"] = tmn::method_object("items", [f](py::object self) -> py::object {
        return self.attr(f.c_str()).attr("items")();
    });
}

// ------------------------------------------------- results / aggregations

void result_post_init(py::object self) {
    py::object fid = self.attr("function_id");
    if (!is_nonempty_str(fid)) schema("FunctionResult.function_id must be a non-empty str; got " + tmn::repr(fid));
    py::object payload = self.attr("payload");
    if (!isinst(payload, K.Mapping)) schema("FunctionResult.payload must be a Mapping; got " + tname(payload));
}

void agg_post_init(py::object self) {
    py::object m = self.attr("by_dotted_key");
    if (!is_dict(m)) schema("AggregationOutput.by_dotted_key must be a dict; got " + tname(m));
    // An empty mapping passes. The key is checked before its value, so the message for a bad array
    // can name a valid key.
    for (py::handle kv : items_of(m)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        if (!is_nonempty_str(t[0])) schema("AggregationOutput key must be a non-empty str; got " + tmn::repr(t[0]));
        if (!is_array(t[1]))
            schema("AggregationOutput[" + tmn::repr(t[0]) + "] must be np.ndarray; got " + tname(t[1]));
    }
}

py::object agg_from_raw(py::object cls, py::object raw, py::object function_name) {
    // None is handed back instead of becoming an empty record, so a caller can tell no output from
    // an output without entries.
    if (raw.is_none()) return raw;
    if (isinst(raw, K.AggregationOutput)) return raw;
    if (is_dict(raw)) return cls(dict_copy(raw));
    schema("aggregation output for " + tmn::repr(function_name) + " was not a dict keyed by plugin.output (got " +
           tname(raw) + ")");
}

// ---------------------------------------------------------------- era index

void era_post_init(py::object self) {
    py::object sv = self.attr("schema_version");
    if (ne(sv, py::int_(2))) schema("EraIndexManifest.schema_version must be 2; got " + tmn::repr(sv));
    py::object bk = self.attr("bundle_kind");
    if (ne(bk, py::str("era_index")))
        schema("EraIndexManifest.bundle_kind must be 'era_index'; got " + tmn::repr(bk));
    py::object ep = self.attr("epochs");
    if (!is_dict(ep)) schema("EraIndexManifest.epochs must be a dict; got " + tname(ep));
}

py::object era_from_raw(py::object cls, py::object raw) {
    if (isinst(raw, K.EraIndexManifest)) return raw;
    if (!is_dict(raw)) schema("EraIndexManifest payload must be a dict; got " + tname(raw));
    // A missing version, or one that is not an int such as "2", is read as 0. The constructor then
    // refuses it, and the message reports 0 rather than the text from the payload.
    py::object sv = mget(raw, "schema_version", py::int_(0));
    if (!PyLong_Check(sv.ptr())) sv = py::int_(0);
    // A missing kind becomes an empty string and is refused by the constructor as well. Epochs
    // that are no dict become empty and are accepted.
    py::str bk = text(mget(raw, "bundle_kind", py::str("")));
    py::object ep = mget(raw, "epochs");
    py::dict epochs = is_dict(ep) ? dict_copy(ep) : py::dict();
    py::dict extras;
    for (py::handle kv : items_of(raw)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        bool fixed = false;
        for (const char* k : {"schema_version", "bundle_kind", "epochs"}) {
            int r = PyObject_RichCompareBool(t[0].ptr(), py::str(k).ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            if (r) fixed = true;
        }
        if (!fixed) extras[t[0]] = t[1];
    }
    return cls("schema_version"_a = sv, "bundle_kind"_a = bk, "epochs"_a = epochs, "extras"_a = extras);
}

py::dict era_to_dict(py::object self) {
    py::dict d;
    d["schema_version"] = self.attr("schema_version");
    d["bundle_kind"] = self.attr("bundle_kind");
    d["epochs"] = to_dict_ctor(self.attr("epochs"));
    // Extras are merged last and would replace one of the three fixed keys if they held it;
    // era_from_raw keeps those keys out of them.
    d.attr("update")(self.attr("extras"));
    return d;
}

void target_post_init(py::object self) {
    py::object p = self.attr("payload");
    if (!is_dict(p)) schema("TargetInstrumentEntry.payload must be a dict; got " + tname(p));
}

py::object target_from_raw(py::object cls, py::object raw, py::object index) {
    if (isinst(raw, K.TargetInstrumentEntry)) return raw;
    // Raises a plain ValueError, unlike the other conversions. Code that catches ValueError covers
    // both kinds, while code that catches SchemaError misses this one. The index serves the
    // message alone and is not stored.
    if (!is_dict(raw)) tmn::raise(PyExc_ValueError, "target_instruments[" + tmn::str(index) + "] must be an object");
    return cls(raw);
}

// ----------------------------------------------------------------- evidence

void evidence_post_init(py::object self) {
    py::object d = self.attr("data");
    if (!is_dict(d)) schema("Evidence.data must be a dict; got " + tname(d));
}

py::object evidence_from_raw(py::object cls, py::object raw) {
    if (isinst(raw, K.Evidence)) return raw;
    if (raw.is_none()) return cls(py::dict());
    // Copied because the record can be written to by item assignment; without the copy, those
    // writes would change the caller's dict.
    if (is_dict(raw)) return cls(dict_copy(raw));
    schema("Evidence payload must be a dict or None; got " + tname(raw));
}

// --------------------------------------------------------------------- cost

void cost_post_init(py::object self) {
    py::object total = self.attr("total");
    if (!is_array(total)) schema("CostResult.total must be np.ndarray; got " + tname(total));
    py::object bd = self.attr("breakdown");
    if (!is_dict(bd)) schema("CostResult.breakdown must be a dict; got " + tname(bd));
    py::str ktotal("total");
    for (py::handle kv : items_of(bd)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        if (!is_nonempty_str(t[0]))
            schema("CostResult.breakdown label must be a non-empty str; got " + tmn::repr(t[0]));
        // as_dict writes the total first and merges the breakdown over it, so a component with
        // this name would replace the total.
        if (!ne(t[0], ktotal)) schema("CostResult.breakdown must not contain 'total'");
        if (!is_array(t[1]))
            schema("CostResult.breakdown['" + tmn::str(t[0]) + "'] must be np.ndarray; got " + tname(t[1]));
    }
}

py::object cost_from_raw(py::object cls, py::object raw, py::object context) {
    if (isinst(raw, K.CostResult)) return raw;
    // A bare array is taken as the total, with no components. It must be tested before the dict
    // check, which would refuse it.
    if (is_array(raw)) return cls(raw, py::dict());
    if (!is_dict(raw))
        schema(tmn::str(context) + " returned " + tname(raw) + ", expected CostResult-compatible payload");
    if (!contains(raw, "total")) schema(tmn::str(context) + ": missing 'total' key in result");
    py::object total;
    py::dict breakdown;
    py::str ktotal("total");
    for (py::handle kv : items_of(raw)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        int r = PyObject_RichCompareBool(t[0].ptr(), ktotal.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        // The total is taken out of the mapping as it is walked, so it does not reach the
        // breakdown, where the constructor would refuse it. All other entries become components.
        if (r) total = t[1];
        else breakdown[t[0]] = t[1];
    }
    // Covers a dict subclass that claims to contain "total" but does not yield it from items: it
    // is then asked for the key directly.
    if (!total) total = raw[ktotal];
    return cls(total, breakdown);
}

py::dict cost_as_dict(py::object self) {
    py::dict d;
    d["total"] = self.attr("total");
    d.attr("update")(self.attr("breakdown"));
    return d;
}

py::object cost_array(py::object self, py::object dtype, py::object copy) {
    py::object total = self.attr("total");
    // Without a copy request numpy returns the total itself if no dtype is given or it matches
    // already, so writing to the result changes the record. Asking for a copy gives an independent
    // array.
    if (copy.is_none()) return H(K.asarray)(total, "dtype"_a = dtype);
    if (truthy(copy)) return H(K.np_array)(total, "dtype"_a = dtype, "copy"_a = true);
    // A request for no copy (only numpy 2 makes one) is the total's own:
    // refused when the element type needs converting, never met by a copy.
    return H(K.asarray)(total, "dtype"_a = dtype, "copy"_a = false);
}

}  // namespace

PYBIND11_MODULE(_kinded_forms, m) {
    m.doc() = "Validated value records for payloads exchanged between the engine and the operator library.";
    py::module_ np = py::module_::import("numpy");
    py::module_ typing = py::module_::import("typing");
    K.ndarray = keep(np.attr("ndarray"));
    K.allclose = keep(np.attr("allclose"));
    K.array_equal = keep(np.attr("array_equal"));
    K.asarray = keep(np.attr("asarray"));
    K.np_array = keep(np.attr("array"));
    // A dtype instance, not the scalar type, for comparison with an array's dtype attribute.
    K.float64 = keep(np.attr("dtype")("float64"));
    K.Mapping = keep(py::module_::import("collections.abc").attr("Mapping"));
    m.attr("np") = np;
    tmn::bind_typing_names(m, {"Any", "Dict", "List", "Mapping", "Optional", "Tuple", "Union"});

    py::object schema_error = tmn::make_exception(
        m, "SchemaError", PyExc_ValueError, "A payload does not fit the shape of the record it is coerced into.");
    K.SchemaError = keep(schema_error);

    m.attr("_GRAPH_FUNCTION_TYPES") = py::make_tuple("rotation", "reduction", "filtration", "aggregation", "transform");
    m.attr("_GRAPH_LITERAL_TYPES") = py::make_tuple("int", "float", "string");

    // None wrapped as an object is a default value for make_record, while the empty braces in the
    // field tables mean that there is none.
    auto none_field = [] { return py::object(py::none()); };
    // Keeps these two fields out of the printed form and out of field comparisons; the generated
    // __init__ still accepts them.
    auto cache_field = [] {
        return dc().attr("field")("default"_a = py::none(), "repr"_a = false, "compare"_a = false);
    };

    // Graph node: identity equality and hash (eq=False keeps object's).
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &fgn_post_init);
        ns["from_raw"] = classmethod(py::cpp_function(&fgn_from_raw, py::name("from_raw"), py::arg("cls"), py::arg("raw")));
        ns["to_dict"] = tmn::method_object("to_dict", &fgn_to_dict);
        py::object cls = make_record(
            m, "FunctionGraphNode",
            {{"type", "str", {}},
             {"node", "Any", none_field()},
             {"children", "List['FunctionGraphNode']", list_factory()},
             {"config", "Dict[str, Any]", dict_factory()},
             {"canonical_id", "Optional[str]", none_field()},
             {"family", "Optional[str]", none_field()},
             {"value", "Any", none_field()},
             {"_node_identities", "Optional[Dict[str, Any]]", cache_field()},
             {"_collect_nodes_cache", "Any", cache_field()}},
            ns, false, false, "One typed node of an expression graph.");
        // Stored right after creation, because the child check and the conversions test against it
        // when the first node is built.
        K.FunctionGraphNode = keep(cls);
        m.def("coerce_graph", [](py::object raw) {
            return fgn_from_raw(py::reinterpret_borrow<py::object>(K.FunctionGraphNode), raw);
        }, py::arg("raw"), "Coerce the root node of a graph into a typed tree.");
    }

    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &window_post_init);
        ns["from_raw"] = classmethod(py::cpp_function(&window_from_raw, py::name("from_raw"), py::arg("cls"), py::arg("raw")));
        ns["picked"] = tmn::method_object("picked", &window_picked, py::arg("clamp_to") = py::int_(1440));
        // Frozen together with eq makes dataclasses generate a hash from the fields, so windows
        // can be dictionary keys. Records registered with eq but not frozen have no hash at all.
        py::object cls = make_record(m, "WindowSpec",
                                     {{"minimum", "Optional[int]", none_field()},
                                      {"maximum", "Optional[int]", none_field()},
                                      {"default", "Optional[int]", none_field()},
                                      {"value", "Optional[int]", none_field()}},
                                     ns, true, true, "The window parameter of a stateful rotation.");
        K.WindowSpec = keep(cls);
    }
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &param_post_init);
        ns["from_raw"] = classmethod(py::cpp_function(&param_from_raw, py::name("from_raw"), py::arg("cls"),
                                                      py::arg("name"), py::arg("raw")));
        ns["from_mapping"] = classmethod(
            py::cpp_function(&param_from_mapping, py::name("from_mapping"), py::arg("cls"), py::arg("raw")));
        ns["coerce_specs"] = classmethod(
            py::cpp_function(&param_coerce_specs, py::name("coerce_specs"), py::arg("cls"), py::arg("raw")));
        py::object cls = make_record(m, "ParamSpec",
                                     {{"name", "str", {}},
                                      {"type", "Optional[str]", none_field()},
                                      {"default", "Any", none_field()},
                                      {"minimum", "Any", none_field()},
                                      {"maximum", "Any", none_field()},
                                      {"variadic", "bool", py::bool_(false)},
                                      {"window", "Optional[WindowSpec]", none_field()}},
                                     ns, true, true, "One parameter declaration of an operator entry.");
        K.ParamSpec = keep(cls);
        m.def("_param_name", &param_name, py::arg("spec"));
    }

    // State records.
    {
        py::dict ns;
        // Has no check of its own: any value is accepted, which is what lets coerce_state wrap
        // whatever it does not recognise.
        K.StateScalar = keep(make_record(m, "StateScalar", {{"value", "Any", {}}}, ns, true, true,
                                         "Atomic state value (None, bool, int, float, str and the like)."));
    }
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &state_array_post_init);
        K.StateArray = keep(make_record(m, "StateArray", {{"data", "np.ndarray", {}}}, ns, true, true,
                                        "Array-valued state node; compared with NaN tolerance."));
    }
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &state_mapping_post_init);
        K.StateMapping = keep(make_record(m, "StateMapping", {{"entries", "Mapping[str, 'StateValue']", {}}}, ns,
                                          true, true, "Mapping-valued state node (key to state value)."));
    }
    {
        py::dict ns;
        K.StateSequence = keep(make_record(m, "StateSequence", {{"items_", "Tuple['StateValue', ...]", {}}}, ns, true,
                                           true, "Ordered state node (list or tuple)."));
    }
    // The union is built from the classes themselves, so all four must exist by this point.
    m.attr("StateValue") = typing.attr("Union")[py::make_tuple(H(K.StateScalar), H(K.StateArray), H(K.StateMapping),
                                                               H(K.StateSequence))];
    m.def("coerce_state", &coerce_state, py::arg("raw"),
          "Turn an arbitrary state payload into the typed StateValue union. Accepts None, bool, int, float, str, "
          "numpy arrays, text-keyed mappings, lists and tuples; anything else is wrapped as a StateScalar.");
    m.def("states_equal", &states_equal, py::arg("a"), py::arg("b"),
          "Deep equality of two state payloads with NaN tolerance. Each operand is converted first; None on both "
          "sides is equal; records of different kinds are unequal; arrays compare through np.allclose with NaN "
          "equality.");
    m.def("_states_value_equal", &states_value_equal, py::arg("a"), py::arg("b"));
    // Must follow the definitions above. The dict is the module's live one, so a later assignment
    // to either name is seen at the next lookup, while the two stored functions remain the
    // originals to compare with.
    K.module_dict = keep(m.attr("__dict__"));
    K.coerce_state_fn = keep(m.attr("coerce_state"));
    K.values_equal_fn = keep(m.attr("_states_value_equal"));

    // Checkpoint payloads.
    m.attr("_CHECKPOINT_REQUIRED") = py::make_tuple(kCheckpointRequired[0], kCheckpointRequired[1], kCheckpointRequired[2]);
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &manifest_post_init);
        ns["from_raw"] = classmethod(py::cpp_function(&manifest_from_raw, py::name("from_raw"), py::arg("cls"), py::arg("raw")));
        K.CheckpointManifest = keep(make_record(m, "CheckpointManifest",
                                                {{"tick_timestamp", "Any", {}},
                                                 {"dag_metadata", "Any", {}},
                                                 {"canonical_id_to_filename", "Dict[str, str]", {}},
                                                 {"extras", "Dict[str, Any]", dict_factory()}},
                                                ns, false, true, "Manifest of a saved evaluation checkpoint."));
    }
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &live_post_init);
        ns["from_raw"] = classmethod(py::cpp_function(&live_from_raw, py::name("from_raw"), py::arg("cls"), py::arg("raw")));
        K.LiveCheckpoint = keep(make_record(m, "LiveCheckpoint",
                                            {{"signals", "Dict[str, Dict[str, Any]]", dict_factory()},
                                             {"nodes", "Dict[str, Dict[str, Any]]", dict_factory()}},
                                            ns, false, true, "Checkpoint payload of a live evaluation."));
    }
    {
        py::dict ns;
        ns["from_raw"] = classmethod(py::cpp_function(&config_from_raw, py::name("from_raw"), py::arg("cls"), py::arg("raw")));
        ns["to_dict"] = tmn::method_object("to_dict", &config_to_dict);
        K.ConfigEntry = keep(make_record(m, "ConfigEntry",
                                         {{"name", "str", {}},
                                          {"function_version", "Optional[int]", none_field()},
                                          {"extras", "Dict[str, Any]", dict_factory()}},
                                         ns, true, true, "One configuration entry in its plain-mapping form."));
    }

    // Metaparameters and stage data.
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &meta_post_init);
        ns["from_raw"] = classmethod(py::cpp_function(&meta_from_raw, py::name("from_raw"), py::arg("cls"), py::arg("raw")));
        K.Metaparameters = keep(make_record(m, "Metaparameters", {{"by_pool", "Dict[str, Dict[str, str]]", {}}}, ns,
                                            true, true, "Per-pool metaparameters: pool id to stage name to option."));
    }
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &stage_post_init);
        ns["from_raw"] = classmethod(py::cpp_function(&stage_from_raw, py::name("from_raw"), py::arg("cls"), py::arg("raw")));
        ns["slice_t"] = tmn::method_object("slice_t", &stage_slice_t, py::arg("t_start"), py::arg("t_end"));
        ns["to_dict"] = tmn::method_object("to_dict", &stage_to_dict);
        ns["feature_names"] = tmn::method_object("feature_names", &stage_feature_names);
        K.StageData = keep(make_record(m, "StageData",
                                       {{"flat", "Dict[str, np.ndarray]", dict_factory()},
                                        {"nested", "Dict[str, Dict[str, Any]]", dict_factory()},
                                        {"opaque", "Dict[str, Any]", dict_factory()}},
                                       ns, false, true,
                                       "Stage data of an evaluation, split into flat, nested and opaque buckets."));
    }

    // Tick masks and history data.
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &veils_post_init);
        // The capacity can be given by keyword only and has no default, so a call from Python
        // cannot mistake it for part of the payload.
        ns["from_raw"] = classmethod(py::cpp_function(&veils_from_raw, py::name("from_raw"), py::arg("cls"),
                                                      py::arg("raw"), py::kw_only(), py::arg("n_alloc")));
        def_lookup(ns, "by_tag", "tag", true);
        K.RosterVeils = keep(make_record(m, "RosterVeils",
                                         {{"by_tag", "Dict[str, np.ndarray]", {}}, {"n_alloc", "int", {}}}, ns, false,
                                         true, "Per-tag float64 masks of one tick, one entry per instrument slot."));
    }
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &history_post_init);
        ns["from_raw"] = classmethod(py::cpp_function(&history_from_raw, py::name("from_raw"), py::arg("cls"),
                                                      py::arg("raw"), py::kw_only(),
                                                      py::arg("context") = py::str("history fetch")));
        def_lookup(ns, "by_feature", "feat", false);
        K.HistoryData = keep(make_record(m, "HistoryData", {{"by_feature", "Dict[str, np.ndarray]", {}}}, ns, false,
                                         true, "Per-feature float64 history matrices of one batch."));
    }

    // Results.
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &result_post_init);
        // Not stored in K, because no check or conversion here tests for this class.
        make_record(m, "FunctionResult", {{"function_id", "str", {}}, {"payload", "Mapping[str, Any]", {}}}, ns, true,
                    true, "Typed envelope of one function's evaluation result.");
    }
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &agg_post_init);
        ns["from_raw"] = classmethod(py::cpp_function(&agg_from_raw, py::name("from_raw"), py::arg("cls"),
                                                      py::arg("raw"), py::kw_only(),
                                                      py::arg("function_name") = py::str("<unknown>")));
        ns["items"] = tmn::method_object("items", [](py::object self) -> py::object {
            return self.attr("by_dotted_key").attr("items")();
        });
        // Iteration yields the keys, as it does for a dict. This record defines it directly
        // instead of using def_lookup, which switches iteration off.
        ns["__iter__"] = tmn::method_object("__iter__", [](py::object self) -> py::object {
            PyObject* it = PyObject_GetIter(self.attr("by_dotted_key").ptr());
            if (!it) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(it);
        });
        K.AggregationOutput = keep(make_record(m, "AggregationOutput", {{"by_dotted_key", "Dict[str, np.ndarray]", {}}},
                                               ns, true, true, "Outputs of an aggregation step by plugin.output key."));
    }

    // Era index.
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &era_post_init);
        ns["from_raw"] = classmethod(py::cpp_function(&era_from_raw, py::name("from_raw"), py::arg("cls"), py::arg("raw")));
        ns["to_dict"] = tmn::method_object("to_dict", &era_to_dict);
        K.EraIndexManifest = keep(make_record(m, "EraIndexManifest",
                                              {{"schema_version", "int", {}},
                                               {"bundle_kind", "str", {}},
                                               {"epochs", "Dict[str, Any]", {}},
                                               {"extras", "Dict[str, Any]", dict_factory()}},
                                              ns, false, true, "Typed form of an era-index manifest."));
    }
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &target_post_init);
        ns["from_raw"] = classmethod(py::cpp_function(&target_from_raw, py::name("from_raw"), py::arg("cls"),
                                                      py::arg("raw"), py::arg("index")));
        K.TargetInstrumentEntry = keep(make_record(m, "TargetInstrumentEntry", {{"payload", "Mapping[str, Any]", {}}},
                                                   ns, true, true, "One entry of a target_instruments list."));
    }

    // Evidence.
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &evidence_post_init);
        ns["from_raw"] = classmethod(py::cpp_function(&evidence_from_raw, py::name("from_raw"), py::arg("cls"), py::arg("raw")));
        // Hands out a copy, so the caller can change the mapping without touching the evidence.
        ns["to_dict"] = tmn::method_object("to_dict", [](py::object self) { return dict_copy(self.attr("data")); });
        ns["__setitem__"] = tmn::method_object("__setitem__", [](py::object self, py::object key, py::object value) {
            self.attr("data")[key] = value;
        }, py::arg("key"), py::arg("value"));
        ns["values"] = tmn::method_object("values", [](py::object self) -> py::object {
            return self.attr("data").attr("values")();
        });
        // Adds lookup, get, keys and items on the same dict that __setitem__ writes to, so a new
        // entry is visible at once; values is defined above because def_lookup does not supply it.
        def_lookup(ns, "data", "key", true);
        K.Evidence = keep(make_record(m, "Evidence", {{"data", "Dict[str, Any]", dict_factory()}}, ns, false, true,
                                      "Evidence payload of one evaluation check."));
    }

    // Cost result.
    {
        py::dict ns;
        ns["__post_init__"] = tmn::method_object("__post_init__", &cost_post_init);
        ns["from_raw"] = classmethod(py::cpp_function(&cost_from_raw, py::name("from_raw"), py::arg("cls"),
                                                      py::arg("raw"), py::kw_only(),
                                                      py::arg("context") = py::str("cost engine")));
        ns["as_dict"] = tmn::method_object("as_dict", &cost_as_dict);
        ns["shape"] = tmn::builtins().attr("property")(py::cpp_function(
            [](py::object self) -> py::object { return self.attr("total").attr("shape"); }, py::name("shape")));
        // The length, the shape and the indexing below refer to the total array, so the record can
        // stand in for it. Components are reached through the breakdown field or as_dict.
        ns["__len__"] = tmn::method_object("__len__", [](py::object self) { return py::len(self.attr("total")); });
        ns["__getitem__"] = tmn::method_object("__getitem__", [](py::object self, py::object key) -> py::object {
            return self.attr("total")[key];
        }, py::arg("key"));
        // Numpy calls this when it is given the record where an array is expected; both arguments
        // are optional so that a call without them works too.
        ns["__array__"] = tmn::method_object("__array__", &cost_array, py::arg("dtype") = py::none(),
                                             py::arg("copy") = py::none());
        K.CostResult = keep(make_record(m, "CostResult",
                                        {{"total", "np.ndarray", {}}, {"breakdown", "Dict[str, np.ndarray]", dict_factory()}},
                                        ns, false, true, "Output of one tick of a cost engine."));
    }

    py::list all;
    // Decides what a star import brings in. The underscore helpers are left out but can still be
    // reached as module attributes.
    for (const char* n : {"SchemaError", "FunctionGraphNode", "FunctionResult", "ParamSpec", "WindowSpec",
                          "ConfigEntry", "LiveCheckpoint", "RosterVeils", "HistoryData", "CostResult", "Evidence",
                          "CheckpointManifest", "Metaparameters", "StageData", "EraIndexManifest",
                          "TargetInstrumentEntry", "AggregationOutput", "StateScalar", "StateArray", "StateMapping",
                          "StateSequence", "StateValue", "coerce_state", "states_equal"})
        all.append(n);
    m.attr("__all__") = all;
}
