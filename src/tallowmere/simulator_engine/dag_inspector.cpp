// Static validation of expression graphs before they are evaluated: node keys
// and structure, value types, operator names, arity and parameters, filter
// trees against the era's field schema, node count, depth, the rules of the
// graph's kind and its lookback against the era's history buffer.
//
// The first failing check raises; nothing is collected or repaired and the
// graph is never changed. Graphs come from outside, so every walk is bounded:
// the depth measure is iterative (an arbitrarily deep graph gets its exact
// depth and the depth error) and the recursive walks hold a recursion guard.
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "py/expansion.hpp"
#include "py/module_entry.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

// The host objects that the checks share. The object fields stay null until the module load at the
// end fills them, so a new field has to be assigned there before anything reads it. Functions
// reach them through G rather than looking names up in the module again, so rebinding a module
// attribute from the host does not change what the checks use.
struct Globals {
    py::object Mapping, FiltrationFieldSchema, ExpressionType, ExpressionTypeError;
    py::object SIGNAL, STRATEGY, FEATURE, FACTOR;
    py::object GraphStructureError, UnknownFunctionError, UnknownFeatureError, ArityError,
        WindowRangeError, LookbackExceededError, UnknownAggregationError;
    // VALID_NODE_TYPES is the union of the function and leaf sets, and CONFIG_CHILD_TYPES is the
    // part of the leaf set that holds literals. A new node type must therefore enter several of
    // these sets together, or validate_node would accept its name without placing it in either
    // family.
    py::object VALID_NODE_TYPES, FUNCTION_NODE_TYPES, LEAF_NODE_TYPES, CONFIG_CHILD_TYPES,
        VALID_ROTATION_FAMILIES;
    // The exact key sets a node may have: the first for function nodes that carry a "children"
    // key, the second for leaves and for filtration nodes written without one.
    py::object keys_with_children, keys_plain;
    // Inputs of build_filtration_field_schema. The two dicts are also exposed as module attributes
    // and are the same objects, so a change made to them from the host is seen by each schema
    // built afterwards.
    py::object FIELD_TYPE_OPERATORS, TYPE_MAP, NON_EPOCH_TYPES, PER_COLUMN_STATS, METADATA_KEYWORDS;
    py::object s_type, s_node, s_children, s_empty, s_name, s_variadic, s_min, s_max;
    // Compared by address in exact(). It is a plain pointer and adds no reference to the class.
    PyTypeObject* inspector_type = nullptr;
};

// Lives for the process: module objects are never torn down before exit.
Globals* G = nullptr;

using tmn::contains;
using tmn::steal;
using tmn::truthy;

// `a == b` with the host's equality (no identity shortcut).
bool equals(py::handle a, py::handle b) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

// An exact str is compared directly, without creating a host string. Everything else, str
// subclasses included, goes through the host's ==, so an enum member whose == accepts "int" also
// matches here, and an object such as 5 is merely unequal.
bool equals(py::handle a, const char* text) {
    if (PyUnicode_CheckExact(a.ptr())) return PyUnicode_CompareWithASCIIString(a.ptr(), text) == 0;
    return equals(a, py::str(text));
}

// The comparison is left to the host, so integers of any size work without overflow. A NaN on
// either side gives false, which matters wherever a limit is tested by "greater than".
bool greater(py::handle a, py::handle b) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT)));
}

// PySet_Contains answers -1 when the key cannot be hashed or compared, and the pending host error
// must then be thrown at once; read as a plain truth value, -1 would count as "present".
bool in_set(const py::object& set, py::handle key) {
    int r = PySet_Contains(set.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// A dict, the usual case, is settled by a type flag; other objects pay for an isinstance check
// against collections.abc.Mapping.
bool is_mapping(py::handle h) {
    return PyDict_Check(h.ptr()) || tmn::is_instance(h, G->Mapping);
}

py::object getitem(py::handle h, py::handle key) { return steal(PyObject_GetItem(h.ptr(), key.ptr())); }

// node[key] when the key is present, else `dflt` (presence by `in`).
py::object get_or(py::handle node, py::handle key, py::handle dflt) {
    // Direct lookup is limited to exact dicts, because a subclass may override how keys are found.
    // A null result means either "absent" or "the lookup failed", and the pending error tells the
    // two apart.
    if (PyDict_CheckExact(node.ptr())) {
        PyObject* v = PyDict_GetItemWithError(node.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    // Asking `in` first keeps a mapping that makes up missing values, such as a defaultdict, from
    // inserting one: an absent key yields the default and leaves the graph unchanged.
    if (contains(node, key)) return getitem(node, key);
    return py::reinterpret_borrow<py::object>(dflt);
}

// Message pieces are str(value) encoded with surrogatepass and the message is
// decoded the same way when raised: a name holding a lone surrogate (which has
// no UTF-8 form) shows in the message as it is; any other text is plain UTF-8.
// A value nested deeper than str() follows (a leaf's list of lists, thousands
// deep) is named by its type, so the refusal is still the validator's error.
std::string text(py::handle h) {
    // A str, subclasses included, is taken as it is and its own __str__ is not called. Both
    // branches give a new reference, which the steal below takes over.
    PyObject* printed = PyUnicode_Check(h.ptr()) ? Py_NewRef(h.ptr()) : PyObject_Str(h.ptr());
    if (!printed) {
        // Running out of recursion depth is the one failure replaced by a placeholder. Any other
        // error raised by a value's __str__ goes on to the caller in place of the message being
        // built.
        if (!PyErr_ExceptionMatches(PyExc_RecursionError)) throw py::error_already_set();
        PyErr_Clear();
        return "<" + tmn::type_name(h) + " nested too deeply to show>";
    }
    py::str s = py::reinterpret_steal<py::str>(printed);
    py::object b = steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::object message_text(const std::string& message) {
    return steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogatepass"));
}

// The host error has to be set before the throw, since error_already_set takes over whatever error
// is pending at its construction. The callers rely on this function not returning: code after a
// failed check assumes that the check held.
[[noreturn]] void fail(const py::object& cls, const std::string& message) {
    PyErr_SetObject(cls.ptr(), message_text(message).ptr());
    throw py::error_already_set();
}

[[noreturn]] void structure(const std::string& message) { fail(G->GraphStructureError, message); }

// Decides how the steps call each other. For the inspector class itself they call the C++
// functions directly; for a subclass they go through attributes of self, so an overridden method
// takes part. A new step that may be overridden needs both branches at its call site, and a method
// replaced on the class itself is not consulted by its direct instances.
bool exact(py::handle self) { return Py_TYPE(self.ptr()) == G->inspector_type; }

// A field of one parameter row: attribute form (the parameter protocol) or
// mapping form (the operator store keeps rows as mappings, without the
// optional keys; absent bounds read None and an absent "variadic" False).
enum class RowField { name, type, variadic, min, max };

// Reads one field of a row in either form. The defaults belong to the mapping form; a row in
// attribute form must have the attribute, or the host's AttributeError results.
py::object row_get(py::handle row, RowField field) {
    const py::object* key = nullptr;
    switch (field) {
        case RowField::name: key = &G->s_name; break;
        case RowField::type: key = &G->s_type; break;
        case RowField::variadic: key = &G->s_variadic; break;
        case RowField::min: key = &G->s_min; break;
        case RowField::max: key = &G->s_max; break;
    }
    if (is_mapping(row)) {
        if (contains(row, *key)) return getitem(row, *key);
        if (field == RowField::variadic) return py::bool_(false);
        if (field == RowField::min || field == RowField::max) return py::none();
        return getitem(row, *key);  // "name" / "type": the host's KeyError
    }
    return steal(PyObject_GetAttr(row.ptr(), key->ptr()));
}

// Builds a fresh list on each call, so "param_schema" may be any iterable that can be walked
// again, and host code run while the rows are read cannot resize the list being looped over.
py::list rows_of(py::handle entry) {
    py::object schema = py::getattr(entry, "param_schema");
    return py::reinterpret_steal<py::list>(steal(PySequence_List(schema.ptr())).release());
}

// Names the same four types as CONFIG_CHILD_TYPES. Schema rows are counted with this function and
// graph children are sorted with that set, so the two must change together; otherwise the expected
// and actual config counts in validate_arity would drift apart.
bool is_config_type(py::handle t) {
    return equals(t, "int") || equals(t, "float") || equals(t, "string") || equals(t, "bool");
}

// The host's bool derives from int, so True counts as a number here. Callers that must exclude it
// test PyBool_Check as well.
bool is_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

py::object attr_of(py::handle self, const char* name) { return py::getattr(self, name); }

// ------------------------------------------------------------ value and name checks

void validate_node_value_type(py::handle node_type, py::handle node_value) {
    // The three function types are listed with the text leaves because their node value is an
    // operator name, which must be a str before it is looked up.
    static const char* const str_types[] = {"rotation", "reduction", "filtration",
                                            "feature",  "aggregation", "string"};
    for (const char* t : str_types) {
        if (equals(node_type, t)) {
            if (!PyUnicode_Check(node_value.ptr()))
                structure("Node value must be str for type '" + text(node_type) + "', got " +
                          tmn::type_name(node_value));
            return;
        }
    }
    // An int is not widened: a "float" node holding 1 is refused, while 1.0 passes.
    if (equals(node_type, "float")) {
        if (!PyFloat_Check(node_value.ptr()))
            structure("Node value must be float for type 'float', got " + tmn::type_name(node_value));
        return;
    }
    // The bool test comes along with the int test because PyLong_Check accepts True and False,
    // which would otherwise pass as 1 and 0.
    if (equals(node_type, "int")) {
        if (PyBool_Check(node_value.ptr()) || !PyLong_Check(node_value.ptr()))
            structure("Node value must be int for type 'int', got " + tmn::type_name(node_value));
        return;
    }
    // The last case. A type that matches none of the branches passes without a check; in the walk,
    // validate_node has already refused types outside VALID_NODE_TYPES.
    if (equals(node_type, "bool")) {
        if (!PyBool_Check(node_value.ptr()))
            structure("Node value must be bool for type 'bool', got " + tmn::type_name(node_value));
    }
}

// Asks the registry whether the name exists before fetching its entry, then compares the entry's
// function type with the node's. A known name used under another node type gives the same "Unknown
// function" message as a missing one: a rotation operator placed in a reduction node reads as
// unknown.
void validate_function_name(py::handle self, py::handle node_type, py::handle func_name) {
    py::object registry = attr_of(self, "_registry");
    if (!truthy(registry.attr("has")(func_name)))
        fail(G->UnknownFunctionError, "Unknown function: " + text(func_name));
    py::object entry = registry.attr("get_entry")(func_name);
    py::object ftype = py::getattr(entry, "function_type");
    if (truthy(steal(PyObject_RichCompare(ftype.ptr(), node_type.ptr(), Py_NE))))
        fail(G->UnknownFunctionError, "Unknown function: " + text(func_name));
}

// The form behind the "_require_node_value" method, with the context as a host value. Presence is
// tested apart from the value, so a key holding None counts as present.
py::object require_node_value(py::handle node, py::handle context) {
    if (!contains(node, G->s_node)) structure(text(context) + " missing required key: node");
    return getitem(node, G->s_node);
}

// Fetches a child's value and names the child if it has none. The context is a callable so that
// the direct path builds its text when the check fails and not before; the subclass path needs it
// as an argument and builds it for each call.
template <typename Context>
py::object require_value(py::handle self, py::handle node, Context&& context) {
    if (exact(self)) {
        if (!contains(node, G->s_node)) structure(context() + " missing required key: node");
        return getitem(node, G->s_node);
    }
    return self.attr("_require_node_value")(node, message_text(context()));
}

// ------------------------------------------------------------ root and kind rules

void validate_root(py::handle node_type, py::handle et, bool is_function, bool leaf_style, bool is_leaf) {
    // Two error classes are kept apart: a root that is no function node at all is a
    // GraphStructureError, while a function node of the wrong type for the graph's kind is an
    // ExpressionTypeError. Testing is_leaf first in the signal and strategy branches gives leaves
    // the structural error.
    auto not_function = [&]() {
        structure("Root must be a function node, not '" + text(node_type) + "'");
    };
    auto kind = [&](const std::string& m) { fail(G->ExpressionTypeError, m); };
    if (equals(et, G->SIGNAL)) {
        if (is_leaf) not_function();
        if (!equals(node_type, "rotation")) kind("signal root must be a rotation node");
        return;
    }
    // A strategy may start with a rotation or a reduction. A filtration root, with or without
    // children, is refused although filtration nodes are required deeper in the graph.
    if (equals(et, G->STRATEGY)) {
        if (is_leaf) not_function();
        if (leaf_style || equals(node_type, "filtration") ||
            !(equals(node_type, "rotation") || equals(node_type, "reduction")))
            kind("strategy root must be a rotation or reduction node");
        return;
    }
    // A single aggregation leaf is a complete feature graph, so it is accepted before the leaf
    // test. For a feature leaf the message here serves direct calls of "_validate_root": in the
    // direct walk, validate_node raises the same refusal before it gets to the root rules.
    if (equals(et, G->FEATURE)) {
        if (equals(node_type, "aggregation")) return;
        if (equals(node_type, "rotation") && is_function) return;
        if (is_leaf) {
            if (equals(node_type, "feature"))
                kind("Feature leaves not allowed in feature graphs \u2014 use aggregation leaves");
            not_function();
        }
        if (leaf_style) kind("Node type 'filtration' not allowed in feature graphs");
        if (!equals(node_type, "rotation"))
            kind("Node type '" + text(node_type) + "' not allowed in feature graphs");
        return;
    }
    // Factor graphs accept either named leaf as the whole graph, where feature graphs accept just
    // the aggregation. Literal leaves such as "int" still fall to the structural error.
    if (equals(et, G->FACTOR)) {
        if (equals(node_type, "aggregation") || equals(node_type, "feature")) return;
        if (equals(node_type, "rotation") && is_function) return;
        if (is_leaf) not_function();
        if (leaf_style || equals(node_type, "filtration"))
            kind("Node type 'filtration' not allowed in factor graphs");
        if (equals(node_type, "reduction")) kind("Node type 'reduction' not allowed in factor graphs");
    }
}

// Keeps filtrations and reductions out of signal, feature and factor graphs at any level, because
// the walk calls it for each function node and not just the root. Strategy graphs return at once,
// since they are built from these nodes.
void check_expression_type_node(py::handle node_type, py::handle et) {
    if (!(equals(et, G->SIGNAL) || equals(et, G->FEATURE) || equals(et, G->FACTOR))) return;
    if (equals(node_type, "filtration") || equals(node_type, "reduction"))
        fail(G->ExpressionTypeError, "Node type '" + text(node_type) + "' not allowed in " +
                                         text(py::getattr(et, "value")) + " graphs");
}

// ------------------------------------------------------------ arity and parameters

[[noreturn]] void arity_data(py::handle func_name, Py_ssize_t expected, Py_ssize_t actual) {
    fail(G->ArityError, "Function " + text(func_name) + " expects " + std::to_string(expected) +
                            " data inputs, got " + std::to_string(actual));
}

[[noreturn]] void arity_config(py::handle func_name, Py_ssize_t expected, Py_ssize_t actual) {
    fail(G->ArityError, "Function " + text(func_name) + " expects " + std::to_string(expected) +
                            " config inputs, got " + std::to_string(actual));
}

// Compares the numbers of children with the operator's schema rows. The caller has already split
// the children into literals (config) and the rest (data). Filtration operators are counted again
// by child type, because their filter inputs may be variadic or optional; rotations and reductions
// must match both counts exactly.
void validate_arity(py::handle entry, py::handle func_name, py::handle node_type, py::handle data_children,
                    py::handle config_children) {
    py::list rows = rows_of(entry);
    const Py_ssize_t n_data = PyObject_Length(data_children.ptr());
    if (n_data < 0) throw py::error_already_set();
    const Py_ssize_t n_config = PyObject_Length(config_children.ptr());
    if (n_config < 0) throw py::error_already_set();

    if (equals(node_type, "filtration")) {
        Py_ssize_t total_filtration = 0, expected_filtration = 0, expected_config = 0;
        bool has_variadic = false;
        // Holds the "min" of the last filtration row that has one. It decides below whether the
        // filter input may be left out.
        py::object min_filtration = py::none();
        for (py::handle row : rows) {
            py::object t = row_get(row, RowField::type);
            if (equals(t, "filtration")) {
                ++total_filtration;
                if (truthy(row_get(row, RowField::variadic)))
                    has_variadic = true;
                else
                    ++expected_filtration;
                // On a filtration row "min" is a number of children, not a bound on a value as it
                // is for the integer rows in validate_parameters.
                py::object mn = row_get(row, RowField::min);
                if (!mn.is_none()) min_filtration = mn;
            } else if (is_config_type(t)) {
                ++expected_config;
            }
        }
        Py_ssize_t actual_filtration = 0, actual_config = 0;
        // Both lists are walked and each child is sorted anew: "filtration" on one side and
        // everything else on the other. A rotation placed under a filter operator therefore counts
        // as a config child here, although it arrived in the data list.
        for (py::handle list : {data_children, config_children}) {
            py::object iter = steal(PyObject_GetIter(list.ptr()));
            while (PyObject* raw = PyIter_Next(iter.ptr())) {
                py::object child = steal(raw);
                py::object kind = is_mapping(child) ? get_or(child, G->s_type, G->s_empty) : G->s_empty;
                if (equals(kind, "filtration"))
                    ++actual_filtration;
                else
                    ++actual_config;
            }
            // PyIter_Next returns null both at the end and on an error, so the pending error has
            // to be checked before the counts are trusted.
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        // With a variadic row the number of filtration rows is the least number of children and
        // there is no upper limit: one plain and one variadic row give a total of 2, so 1 child is
        // refused while 2 or 5 pass. With no filtration rows nothing is tested here;
        // validate_filtration_children_types refuses a filter child of an operator that declares
        // config rows alone.
        if (has_variadic) {
            if (actual_filtration < total_filtration) arity_data(func_name, total_filtration, actual_filtration);
        } else if (expected_filtration > 0) {
            // A minimum of 0 makes the filter input optional: 0 or 1 children pass and 2 are
            // refused. Without it the count must be exact.
            if (!min_filtration.is_none() && equals(min_filtration, py::int_(0))) {
                if (actual_filtration > 1) arity_data(func_name, expected_filtration, actual_filtration);
            } else if (actual_filtration != expected_filtration) {
                arity_data(func_name, expected_filtration, actual_filtration);
            }
        }
        if (actual_config != expected_config) arity_config(func_name, expected_config, actual_config);
        return;
    }

    // A filter input of a reduction arrives in the data list, so "data" and "filtration" rows both
    // count as data. Rows [filtration, data, int] expect 2 data inputs and 1 config input.
    Py_ssize_t expected_data = 0, expected_config = 0;
    for (py::handle row : rows) {
        py::object t = row_get(row, RowField::type);
        if (equals(t, "data") || equals(t, "filtration"))
            ++expected_data;
        else if (is_config_type(t))
            ++expected_config;
    }
    if (n_data != expected_data) arity_data(func_name, expected_data, n_data);
    if (n_config != expected_config) {
        // A stateful operator with no config child at all gets a message that points to the
        // missing window. For a reduction the number reported also covers the data inputs: with 2
        // data rows and 1 config row it reads 3.
        if (truthy(py::getattr(entry, "stateful")) && n_config == 0 && expected_config > 0) {
            Py_ssize_t reported = expected_config;
            if (equals(py::getattr(entry, "function_type"), "reduction")) reported += expected_data;
            fail(G->ArityError, "Stateful function " + text(func_name) +
                                    " requires a window parameter: Function " + text(func_name) +
                                    " expects " + std::to_string(reported) + " config inputs, got " +
                                    std::to_string(n_config));
        }
        arity_config(func_name, expected_config, n_config);
    }
}

// Pairs the config rows with the config children by position, ignoring any data children that
// stood between them. It runs before the children themselves are walked, so a child may still lack
// its "node" key and each value is fetched through require_value. Filtration operators return
// early; their values are judged against the field schema in validate_filtration_field.
void validate_parameters(py::handle self, py::handle entry, py::handle func_name, py::handle config_children) {
    if (equals(py::getattr(entry, "function_type"), "filtration")) return;
    py::list rows = rows_of(entry);
    std::vector<py::object> config_params;
    for (py::handle row : rows)
        if (is_config_type(row_get(row, RowField::type))) config_params.push_back(py::reinterpret_borrow<py::object>(row));
    auto context = [&]() { return "Config child for '" + text(func_name) + "'"; };
    auto bad_window = [&]() { fail(G->ArityError, "Window must be a positive integer for '" + text(func_name) + "'"); };
    for (size_t i = 0; i < config_params.size(); ++i) {
        // The length is read again in each round and a short list ends the loop. Within the walk
        // validate_arity has already matched the counts, but the method can also be called on its
        // own.
        const Py_ssize_t n = PyObject_Length(config_children.ptr());
        if (n < 0) throw py::error_already_set();
        if (static_cast<Py_ssize_t>(i) >= n) break;
        py::object child = getitem(config_children, py::int_(i));
        py::object child_type = PyDict_CheckExact(child.ptr()) ? get_or(child, G->s_type, G->s_empty)
                                                             : child.attr("get")(G->s_type, G->s_empty);
        py::object value = require_value(self, child, context);
        const py::object& row = config_params[i];
        // Rows of the other types need no more than a present value here. Integer rows go on to
        // the window checks.
        if (!equals(row_get(row, RowField::type), "int")) continue;
        // The order settles the error class: a child that is no positive integer is an ArityError,
        // and a positive integer outside its bounds is a WindowRangeError. For bounds 2 to 60, the
        // value 0 fails as the former and 1 or 61 as the latter.
        if (!equals(child_type, "int")) bad_window();
        if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr())) bad_window();
        if (!greater(value, py::int_(0))) bad_window();
        py::object mn = row_get(row, RowField::min);
        py::object mx = row_get(row, RowField::max);
        // The range applies when both bounds are given, and both ends are allowed: with 2 to 60,
        // the values 2 and 60 pass.
        if (!mn.is_none() && !mx.is_none()) {
            if (greater(mn, value) || greater(value, mx))
                fail(G->WindowRangeError, "Window " + text(value) + " out of range [" + text(mn) + ", " +
                                              text(mx) + "] for '" + text(func_name) + "'");
        }
    }
}

// ------------------------------------------------------------ filtration checks

void validate_filtration_children_types(py::handle entry, py::handle func_name, py::handle children) {
    // Separates operators that combine filters from those that test a field. The first kind
    // accepts filtration children alone, the second literals alone.
    py::list rows = rows_of(entry);
    bool expects_filtration = false, expects_config = false;
    std::vector<py::object> config_params;
    for (py::handle row : rows) {
        py::object t = row_get(row, RowField::type);
        if (equals(t, "filtration")) {
            expects_filtration = true;
        } else if (is_config_type(t)) {
            expects_config = true;
            config_params.push_back(py::reinterpret_borrow<py::object>(row));
        }
    }
    // True when the rows declare both kinds or neither. No single child type can then be demanded,
    // so the check does not apply.
    if (expects_filtration == expects_config) return;
    auto message = [&](const std::string& expected, py::handle got) {
        structure("Filtration function '" + text(func_name) + "' expects " + expected + " children, got '" +
                  text(got) + "'");
    };
    // A snapshot: callbacks cannot resize it under the loop.
    py::object seq = steal(PySequence_Tuple(children.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object child = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq.ptr(), i));
        // A child without a type is passed over here and refused a little later, when the walk
        // visits it and finds the required key missing.
        if (!is_mapping(child) || !contains(child, G->s_type)) continue;
        py::object t = getitem(child, G->s_type);
        if (expects_filtration) {
            if (!equals(t, "filtration")) message("filtration", t);
            continue;
        }
        // Children beyond the declared rows have no row to name, so the message falls back to
        // "config". Looking up a row without this test would read past the end of the vector.
        const bool has_param = static_cast<size_t>(i) < config_params.size();
        const std::string expected = has_param ? text(row_get(config_params[i], RowField::type)) : "config";
        if (!in_set(G->CONFIG_CHILD_TYPES, t)) message(expected, t);
        // Other parameters accept any literal type at this point, while the one named "field" must
        // have exactly its declared type, because its value is used as a key into the field
        // schema.
        if (has_param && equals(row_get(config_params[i], RowField::name), "field")) {
            py::object ptype = row_get(config_params[i], RowField::type);
            if (truthy(steal(PyObject_RichCompare(t.ptr(), ptype.ptr(), Py_NE)))) message(text(ptype), t);
        }
    }
}

// Judges an operator that tests a field by what the schema knows of that field. Children are read
// by position: 0 is the field name, 1 the value, lower bound, fraction or count, and 2 the upper
// bound of "between". The walk calls it after visiting the children, so on that path their keys
// and value types have been checked; the tests for missing keys serve direct calls.
void validate_filtration_field(py::handle self, py::handle func_name, py::handle children, py::handle entry) {
    bool has_field_param = false;
    for (py::handle row : rows_of(entry)) {
        if (equals(row_get(row, RowField::name), "field") && equals(row_get(row, RowField::type), "string")) {
            has_field_param = true;
            break;
        }
    }
    // Operators that combine filters have no "field" parameter and leave here.
    if (!has_field_param) return;
    // A snapshot: callbacks cannot resize it under the loop.
    py::object seq = steal(PySequence_Tuple(children.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    if (n == 0) return;
    auto child_at = [&](Py_ssize_t i) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq.ptr(), i));
    };
    py::object field_child = child_at(0);
    if (!is_mapping(field_child)) return;
    const std::string fn = text(func_name);

    if (!contains(field_child, G->s_type))
        structure("Filtration function '" + fn + "' expects string children, got 'unknown'");
    py::object ftype_child = getitem(field_child, G->s_type);
    if (!equals(ftype_child, "string"))
        structure("Filtration function '" + fn + "' expects string children, got '" + text(ftype_child) + "'");

    py::object field = get_or(field_child, G->s_node, G->s_empty);
    py::object schema = attr_of(self, "_field_schema");
    // The schema is the mapping built once by inspector_init. Its keys already include any "is_"
    // or "os_" prefix and column label, so the graph must use the full field name.
    if (!contains(schema, field)) fail(G->UnknownFeatureError, "Unknown filter field: " + text(field));
    const std::string fname = text(field);
    py::object record = getitem(schema, field);
    py::object field_type = py::getattr(record, "field_type");
    py::object operators = py::getattr(record, "compatible_operators");
    py::object rankable = py::getattr(record, "rankable");

    const bool is_pct = equals(func_name, "top_pct") || equals(func_name, "bottom_pct");
    const bool is_n = equals(func_name, "top_n") || equals(func_name, "bottom_n");
    const bool is_between = equals(func_name, "between");
    // Comes before the operator check to give the more telling message: "top_n" on a categorical
    // field is missing from that field's operators too, but is reported as not rankable.
    if ((is_pct || is_n) && !truthy(rankable)) structure("Field '" + fname + "' is not rankable");
    if (!contains(operators, func_name))
        structure("Function '" + fn + "' is not valid for field '" + fname + "' of type '" + text(field_type) +
                  "'");
    // Date fields follow the numeric rules throughout, so their filter values are numbers as well.
    const bool numeric_field = equals(field_type, "numeric") || equals(field_type, "date");
    auto numeric_type = [](py::handle t) { return equals(t, "float") || equals(t, "int"); };

    if (n >= 2 && is_mapping(child_at(1))) {
        py::object vchild = child_at(1);
        py::object vtype = get_or(vchild, G->s_type, G->s_empty);
        py::object value = require_value(self, vchild, [&] { return std::string("Filter value for field '" + fname + "'"); });
        // Text for the refusal: the child's declared type, or the host type of its value when the
        // child has no type to show.
        auto shown = [&]() { return equals(vtype, "") ? tmn::type_name(value) : text(vtype); };
        if (equals(func_name, "in_")) {
            if (!equals(vtype, "string"))
                structure("Filter value must be string for field '" + fname + "', got " + shown());
            // This one list field has a fixed vocabulary, so a family outside
            // VALID_ROTATION_FAMILIES is refused here. For other fields "in_" accepts any string.
            if (equals(field_type, "list_str") && equals(field, "rotation_families_used") &&
                !in_set(G->VALID_ROTATION_FAMILIES, value))
                structure("Invalid value '" + text(value) + "' for 'in' operator on field '" + fname + "'");
        } else if (numeric_field && !numeric_type(vtype)) {
            structure("Filter value must be float for field '" + fname + "', got " + shown());
        }
    }
    // The general value check above covers child 1, the lower bound; this gives the upper bound
    // the same type rule.
    if (is_between && n >= 3 && is_mapping(child_at(2))) {
        py::object hchild = child_at(2);
        py::object htype = get_or(hchild, G->s_type, G->s_empty);
        if (numeric_field && !numeric_type(htype)) {
            std::string shown = text(htype);
            if (equals(htype, ""))
                shown = tmn::type_name(require_value(self, hchild, [&] { return std::string("High bound for field '" + fname + "'"); }));
            structure("Filter value must be float for field '" + fname + "', got " + shown);
        }
    }
    if (is_between && n >= 3 && is_mapping(child_at(1)) && is_mapping(child_at(2))) {
        py::object low = require_value(self, child_at(1), [&] { return std::string("Low bound for field '" + fname + "'"); });
        py::object high = require_value(self, child_at(2), [&] { return std::string("High bound for field '" + fname + "'"); });
        // Equal bounds are allowed, so "between 5 and 5" passes and "between 6 and 5" is refused.
        // The number test keeps values of other types out of the comparison, where the host could
        // raise a TypeError.
        if (is_number(low) && is_number(high) && greater(low, high))
            structure("Between filter requires low <= high, got " + text(low) + " > " + text(high));
    }
    if (is_pct && n >= 2 && is_mapping(child_at(1))) {
        py::object pct = require_value(self, child_at(1), [&] { return std::string("Pct value for '" + fn + "'"); });
        // Tested as "not inside (0, 1]", so a NaN fraction is refused here
        // rather than by the filter evaluation, which refuses it too.
        if (is_number(pct) && (!greater(pct, py::float_(0.0)) || greater(pct, py::float_(1.0))))
            structure(fn + " pct must be in (0.0, 1.0], got " + text(pct));
    }
    if (is_n && n >= 2 && is_mapping(child_at(1))) {
        py::object count = require_value(self, child_at(1), [&] { return std::string("N value for '" + fn + "'"); });
        // Refuses 0 and negative counts; 1 is the smallest count that passes. The bool test keeps
        // True and False from being read as 1 and 0.
        if (PyLong_Check(count.ptr()) && !PyBool_Check(count.ptr()) && !greater(count, py::int_(0)))
            structure(fn + " n must be a positive integer, got " + text(count));
    }
}

// ------------------------------------------------------------ depth and lookback

// Base depth of a node that needs no walk below it, or -1 when its children
// list must be walked (then `children` holds it).
long long depth_base(py::handle node, py::object& children) {
    // Gives 0 for a node without a type, a leaf, or a function node without children, and 1 for a
    // function node whose children are no list or an empty one. With a filled list it hands the
    // list back through `children` and returns -1, so the caller does the descent itself.
    if (!tmn::node_contains(node, G->s_type, "Graph node")) return 0;
    if (in_set(G->LEAF_NODE_TYPES, getitem(node, G->s_type))) return 0;
    if (!contains(node, G->s_children)) return 0;
    children = getitem(node, G->s_children);
    if (!PyList_Check(children.ptr()) || PyList_GET_SIZE(children.ptr()) == 0) return 1;
    return -1;
}

// Iterative, so a graph of any depth is measured exactly without touching
// the C stack; a structure that contains itself has no depth and is refused.
// Depths of finished subtrees are remembered, so a subtree shared by several
// parents (possible in graphs built in memory) is measured once.
long long compute_depth(py::handle root) {
    // One function node being measured. `next` is the index of the child to look at next and
    // `max_child` the greatest depth found below it so far. The frame owns its node and list, so
    // their addresses stay valid even if the graph changes meanwhile.
    struct Frame {
        py::object node, children;
        Py_ssize_t next = 0;
        long long max_child = 0;
    };
    py::object children;
    long long base = depth_base(root, children);
    if (base >= 0) return base;
    std::vector<Frame> stack;
    // Holds the addresses of the nodes between the root and the current one. Meeting one of them
    // again means that a node lies below itself. Nodes are told apart by identity, so two equal
    // but separate subtrees are no cycle.
    std::unordered_set<PyObject*> on_path;
    std::unordered_map<PyObject*, long long> done;
    std::vector<py::object> keep_alive;  // finished nodes stay alive while their address is a key
    stack.push_back({py::reinterpret_borrow<py::object>(root), children});
    on_path.insert(root.ptr());
    long long result = 0;
    while (!stack.empty()) {
        // This reference dies as soon as the stack grows. The branch that pushes therefore
        // continues at once, and the lines after the lookup use stack.back() instead of `top`.
        Frame& top = stack.back();
        if (top.next < PyList_GET_SIZE(top.children.ptr())) {
            py::object child = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(top.children.ptr(), top.next));
            ++top.next;
            if (!is_mapping(child)) continue;
            long long d;
            auto known = done.find(child.ptr());
            // Finished nodes are looked up before the cycle test. The two cannot conflict, because
            // a node enters `done` at the moment it leaves the path.
            if (known != done.end()) {
                d = known->second;
            } else {
                py::object grand;
                d = depth_base(child, grand);
                if (d < 0) {
                    if (on_path.count(child.ptr())) structure("Graph must not contain itself");
                    on_path.insert(child.ptr());
                    stack.push_back({std::move(child), std::move(grand)});
                    continue;
                }
            }
            if (d > stack.back().max_child) stack.back().max_child = d;
            continue;
        }
        // The children are used up, so this node's depth is one more than its deepest child. For a
        // rotation over a rotation over a feature leaf, the leaf gives 0, the inner rotation 1 and
        // the root 2.
        long long d = top.max_child + 1;
        on_path.erase(top.node.ptr());
        done.emplace(top.node.ptr(), d);
        // The move empties the frame's node, so the lines that use its address must stay above
        // this one.
        keep_alive.push_back(std::move(top.node));
        stack.pop_back();
        if (stack.empty())
            result = d;
        else if (d > stack.back().max_child)
            stack.back().max_child = d;
    }
    return result;
}

// Measures how much history a node needs: the largest need among its data children, plus its own
// window if it is a stateful rotation. A window of 20 over a rotation with window 10 needs 30,
// while two siblings with 10 and 5 need 10. Reductions and filtrations pass the need of their
// children through and add nothing.
py::object compute_lookback(py::handle self, py::handle node) {
    tmn::RecursionGuard guard(" while measuring a graph's lookback");
    py::int_ zero(0);
    if (!tmn::node_contains(node, G->s_type, "Graph node")) return std::move(zero);
    py::object node_type = getitem(node, G->s_type);
    if (in_set(G->LEAF_NODE_TYPES, node_type)) return std::move(zero);
    if (equals(node_type, "filtration") && !contains(node, G->s_children)) return std::move(zero);
    py::object children = get_or(node, G->s_children, py::list());
    if (!PyList_Check(children.ptr())) return std::move(zero);
    py::object func_name = get_or(node, G->s_node, G->s_empty);

    std::vector<py::object> config, data;
    // The size is read in each round because the mapping tests in the body may run host code that
    // changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i) {
        py::object child = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(children.ptr(), i));
        if (!is_mapping(child)) continue;
        // The same split as in validate_node: literals are config and everything else, including a
        // child without a type, is data.
        if (contains(child, G->s_type) && in_set(G->CONFIG_CHILD_TYPES, getitem(child, G->s_type)))
            config.push_back(std::move(child));
        else
            data.push_back(std::move(child));
    }
    py::object max_child = zero;
    bool first = true;
    // The first result is taken whatever it is and later ones replace it when greater, as the
    // host's max() does. Zero remains when there are no data children.
    for (const py::object& child : data) {
        py::object lb = exact(self) ? compute_lookback(self, child) : self.attr("_compute_lookback")(child);
        if (first || greater(lb, max_child)) max_child = lb;
        first = false;
    }
    if (!equals(node_type, "rotation")) return max_child;
    py::object registry = attr_of(self, "_registry");
    // The method may be called on graphs that were not validated, so an unregistered name adds
    // nothing instead of failing in get_entry.
    if (!truthy(registry.attr("has")(func_name))) return max_child;
    py::object entry = registry.attr("get_entry")(func_name);
    if (!truthy(py::getattr(entry, "stateful"))) return max_child;
    py::object window = zero;
    // The window is the first "int" child in graph order; later integers do not count. A stateful
    // rotation without one adds 0.
    for (const py::object& child : config) {
        if (equals(getitem(child, G->s_type), "int")) {
            window = get_or(child, G->s_node, zero);
            break;
        }
    }
    // Added as host numbers, so very large windows do not overflow.
    return steal(PyNumber_Add(max_child.ptr(), window.ptr()));
}

// Returns a flat list of windows, a node's own before those of its children. A window is collected
// when the reduction is registered as one, is stateful and declares a window range. Subtrees are
// visited whatever their type, so windows below other reductions or rotations are found too. A
// shared subtree is listed once per parent, which does not affect the maximum taken by
// validate_lookback.
py::list collect_reduction_windows(py::handle self, py::handle node) {
    tmn::RecursionGuard guard(" while collecting reduction windows");
    py::list windows;
    if (!is_mapping(node)) return windows;
    py::object node_type = get_or(node, G->s_type, G->s_empty);
    py::object name = get_or(node, G->s_node, G->s_empty);
    py::list empty;
    if (equals(node_type, "reduction")) {
        py::object registry = attr_of(self, "_registry");
        if (truthy(registry.attr("has")(name))) {
            py::object entry = registry.attr("get_entry")(name);
            // The store's records carry no window range: absent counts as none.
            if (equals(py::getattr(entry, "function_type"), "reduction") && truthy(py::getattr(entry, "stateful")) &&
                truthy(tmn::attr_or_none(entry, "window_range"))) {
                py::object children = get_or(node, G->s_children, empty);
                if (PyList_Check(children.ptr())) {
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i) {
                        py::object child =
                            py::reinterpret_borrow<py::object>(PyList_GET_ITEM(children.ptr(), i));
                        // As with rotations, the first "int" child is the window and ends the
                        // search.
                        if (is_mapping(child) && equals(get_or(child, G->s_type, py::none()), "int")) {
                            windows.append(get_or(child, G->s_node, py::int_(0)));
                            break;
                        }
                    }
                }
            }
        }
    }
    py::object children = get_or(node, G->s_children, empty);
    if (PyList_Check(children.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i) {
            py::object child = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(children.ptr(), i));
            if (!is_mapping(child)) continue;
            py::object sub = exact(self) ? py::object(collect_reduction_windows(self, child))
                                         : self.attr("_collect_reduction_windows")(child);
            for (py::handle w : sub) windows.append(w);
        }
    }
    return windows;
}

// The last check of a validation. For a strategy the largest reduction window is added to the
// rotation lookback, as the compute_lookback total leaves reduction windows out: windows 60 and 15
// over a rotation lookback of 30 need 60 + 30 = 90. A buffer of 90 is enough and one of 80 is not.
// The other kinds compare their rotation lookback alone.
void validate_lookback(py::handle self, py::handle graph, py::handle et) {
    py::object config = attr_of(self, "_config");
    if (equals(et, G->STRATEGY)) {
        py::object windows = exact(self) ? py::object(collect_reduction_windows(self, graph))
                                         : self.attr("_collect_reduction_windows")(graph);
        // Stays 0 when no windows were collected, so the total is then the rotation lookback.
        py::object reduction = py::int_(0);
        bool first = true;
        for (py::handle w : windows) {
            if (first || greater(w, reduction)) reduction = py::reinterpret_borrow<py::object>(w);
            first = false;
        }
        py::object rotation = exact(self) ? compute_lookback(self, graph) : self.attr("_compute_lookback")(graph);
        py::object total = steal(PyNumber_Add(reduction.ptr(), rotation.ptr()));
        py::object buffer = py::getattr(config, "buffer_duration_minutes");
        if (greater(total, buffer))
            fail(G->LookbackExceededError, "strategy requires " + text(reduction) + " (reduction) + " +
                                               text(rotation) + " (rotation) = " + text(total) +
                                               " minutes lookback, max allowed is " + text(buffer));
        return;
    }
    py::object total = exact(self) ? compute_lookback(self, graph) : self.attr("_compute_lookback")(graph);
    py::object buffer = py::getattr(config, "buffer_duration_minutes");
    if (greater(total, buffer))
        fail(G->LookbackExceededError,
             "Graph requires " + text(total) + " minutes lookback, max allowed is " + text(buffer));
}

// ------------------------------------------------------------ the walk

void validate_node(py::handle self, py::handle node, py::handle et, bool is_root, py::handle has_filtration,
                   py::handle node_count);

// Children are visited with the root flag off, which skips the depth and root rules. The two lists
// are handed on unchanged, so the whole walk shares one filter flag and one node count.
void walk_child(py::handle self, py::handle child, py::handle et, py::handle hf, py::handle nc) {
    if (exact(self))
        validate_node(self, child, et, false, hf, nc);
    else
        self.attr("_validate_node")(child, et, false, hf, nc);
}

void value_type_step(py::handle self, py::handle nt, py::handle value) {
    if (exact(self))
        validate_node_value_type(nt, value);
    else
        self.attr("_validate_node_value_type")(nt, value);
}

void function_name_step(py::handle self, py::handle nt, py::handle name) {
    if (exact(self))
        validate_function_name(self, nt, name);
    else
        self.attr("_validate_function_name")(nt, name);
}

// The operator name and the root flag are passed on for the sake of overriding methods; the
// built-in rule needs neither.
void kind_step(py::handle self, py::handle nt, py::handle name, py::handle et, bool is_root) {
    if (exact(self))
        check_expression_type_node(nt, et);
    else
        self.attr("_check_expression_type_node")(nt, name, et, py::bool_(is_root));
}

// Checks one node and then its subtree. The order decides which error a graph with several faults
// raises: keys and shape, then value and name, arity and parameters, node count, depth and root
// rules, kind rules, the children, and last the filter field. `hf` and `nc` are one-element host
// lists used as shared cells, so that an override written in Python can update the same flag and
// counter.
void validate_node(py::handle self, py::handle node, py::handle et, bool is_root, py::handle hf,
                   py::handle nc) {
    tmn::RecursionGuard guard(" while validating a graph");
    if (!tmn::node_contains(node, G->s_type, "Graph node")) structure("Node missing required key: type");
    if (!contains(node, G->s_node)) structure("Node missing required key: node");
    py::object node_type = getitem(node, G->s_type);
    if (!in_set(G->VALID_NODE_TYPES, node_type)) structure("Unknown node type: " + text(node_type));

    // The two families are disjoint and together cover the valid types, so one of these flags is
    // set from here on.
    const bool is_function = in_set(G->FUNCTION_NODE_TYPES, node_type);
    const bool is_leaf = in_set(G->LEAF_NODE_TYPES, node_type);
    const bool has_children_key = contains(node, G->s_children);
    const bool is_filtration = equals(node_type, "filtration");
    // A filtration written without "children" is treated almost as a leaf: its name must still be
    // registered, but arity, parameters and field checks are skipped, it has no children to walk,
    // and its registry entry is not fetched.
    const bool leaf_style = is_filtration && !has_children_key;

    if (is_function && !has_children_key && !leaf_style) structure("Node missing required key: children");
    if (is_leaf && has_children_key) structure("Leaf node type '" + text(node_type) + "' must not have children");
    {
        // The required keys were found above, so this pass has just extra keys to find. A
        // misspelled or additional key is refused rather than ignored.
        const py::object& expected = (is_function && has_children_key) ? G->keys_with_children : G->keys_plain;
        py::object iter = steal(PyObject_GetIter(node.ptr()));
        while (PyObject* raw = PyIter_Next(iter.ptr())) {
            py::object key = steal(raw);
            if (!in_set(expected, key)) structure("Node has unexpected key: " + text(key));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }

    py::object node_value = getitem(node, G->s_node);
    py::object children = py::list();
    if (has_children_key) {
        py::object value = getitem(node, G->s_children);
        // The loops below use the unchecked PyList macros, which are valid for a list and its
        // subclasses alone; a tuple of children is therefore refused.
        if (!PyList_Check(value.ptr())) structure("Children must be a list");
        if (PyList_GET_SIZE(value.ptr()) == 0)
            structure("Function node '" + text(node_value) + "' must have at least one child");
        // Later steps look up keys in the children before the walk reaches them, so each must be
        // known to be a mapping by now.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i)
            if (!is_mapping(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i))))
                structure("Each child must be a dict");
        // This is the caller's own list and not a copy, which is why the loops below read its size
        // afresh.
        children = value;
    }

    py::object func_name = py::none();
    py::object entry = py::none();
    if (is_function) {
        func_name = node_value;
        // The type check comes first so that the registry is asked about a str and not about an
        // arbitrary object.
        value_type_step(self, node_type, func_name);
        function_name_step(self, node_type, func_name);
        if (!leaf_style) entry = attr_of(self, "_registry").attr("get_entry")(func_name);
    }

    // A name that cannot be hashed (a list, a mapping) is in no set of names:
    // it is refused as an unknown name whatever container holds the names.
    if (is_leaf) {
        // Feature leaves read names given to the constructor and are allowed in signal, strategy
        // and factor graphs. Aggregation leaves are their counterpart and are allowed in feature
        // and factor graphs, so a factor graph may mix both.
        if (equals(node_type, "feature")) {
            if (equals(et, G->FEATURE))
                fail(G->ExpressionTypeError,
                     "Feature leaves not allowed in feature graphs \u2014 use aggregation leaves");
            if ((equals(et, G->SIGNAL) || equals(et, G->STRATEGY) || equals(et, G->FACTOR)) &&
                !tmn::contains_hashable(attr_of(self, "_feature_names"), node_value))
                fail(G->UnknownFeatureError, "Unknown feature: " + text(node_value));
        } else if (equals(node_type, "aggregation")) {
            if (equals(et, G->SIGNAL) || equals(et, G->STRATEGY))
                fail(G->ExpressionTypeError,
                     "Aggregation leaves not allowed in " + text(py::getattr(et, "value")) + " graphs");
            if ((equals(et, G->FEATURE) || equals(et, G->FACTOR)) &&
                !tmn::contains_hashable(attr_of(self, "_aggregation_names"), node_value))
                fail(G->UnknownAggregationError, "Unknown aggregation: " + text(node_value));
        }
        // Runs after the name checks, so a feature leaf holding a number is reported as an unknown
        // feature and not as a wrong value type. For literal leaves this is the sole check of the
        // value.
        value_type_step(self, node_type, node_value);
    }

    if (is_function && !leaf_style && !entry.is_none()) {
        py::list data_children, config_children;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i) {
            py::object child = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(children.ptr(), i));
            // A child without a type lands among the data children. If the counts still agree, its
            // missing key is reported when the walk reaches it.
            if (contains(child, G->s_type) && in_set(G->CONFIG_CHILD_TYPES, getitem(child, G->s_type)))
                config_children.append(child);
            else
                data_children.append(child);
        }
        if (exact(self)) {
            validate_arity(entry, func_name, node_type, data_children, config_children);
            validate_parameters(self, entry, func_name, config_children);
        } else {
            self.attr("_validate_arity")(entry, func_name, node_type, data_children, config_children);
            self.attr("_validate_parameters")(entry, func_name, config_children);
        }
        if (equals(node_type, "reduction")) {
            // An empty list was refused earlier, but host code has run since then and the list
            // belongs to the caller. The size is tested again before the unchecked access to item
            // 0.
            if (PyList_GET_SIZE(children.ptr()) == 0) structure("Reduction first input must be a filtration node");
            py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(children.ptr(), 0));
            if (!equals(get_or(first, G->s_type, G->s_empty), "filtration"))
                structure("Reduction first input must be a filtration node");
        }
        if (is_filtration) {
            if (exact(self))
                validate_filtration_children_types(entry, func_name, children);
            else
                self.attr("_validate_filtration_children_types")(entry, func_name, children);
        }
    }

    py::object config = attr_of(self, "_config");
    {
        // Counts this node after its own checks and before its children, so the walk stops at the
        // first node beyond the limit: with a limit of 3, the fourth node visited raises. Leaves
        // count too, and a subtree shared by two parents is counted twice.
        py::object count = steal(PyNumber_Add(getitem(nc, py::int_(0)).ptr(), py::int_(1).ptr()));
        if (PyObject_SetItem(nc.ptr(), py::int_(0).ptr(), count.ptr()) < 0) throw py::error_already_set();
        py::object limit = py::getattr(config, "max_node_count");
        if (greater(count, limit)) structure("Node count " + text(count) + " exceeds limit " + text(limit));
    }

    // One measurement from the root covers the whole graph. It must stay ahead of the walk into
    // the children, so that a graph that is too deep gets the depth error before the recursion
    // goes down into it.
    if (is_root && is_function && !leaf_style) {
        py::object depth = exact(self) ? py::object(py::int_(compute_depth(node))) : self.attr("_compute_depth")(node);
        py::object limit = py::getattr(config, "max_depth");
        if (greater(depth, limit)) structure("Graph depth " + text(depth) + " exceeds limit " + text(limit));
    }

    if (is_root) {
        if (exact(self))
            validate_root(node_type, et, is_function, leaf_style, is_leaf);
        else
            self.attr("_validate_root")(node_type, et, py::bool_(is_function), py::bool_(leaf_style),
                                        py::bool_(is_leaf));
    }

    if (is_function && !leaf_style) {
        kind_step(self, node_type, func_name, et, is_root);
        // Marks that a filter was seen; validate reads the mark after the walk to enforce the rule
        // for strategies.
        if (is_filtration && PyObject_SetItem(hf.ptr(), py::int_(0).ptr(), Py_True) < 0)
            throw py::error_already_set();
    } else if (leaf_style) {
        kind_step(self, py::str("filtration"), node_value, et, is_root);
        if (PyObject_SetItem(hf.ptr(), py::int_(0).ptr(), Py_True) < 0) throw py::error_already_set();
    }

    if (is_function && !leaf_style) {
        // Index afresh each time: the list is the caller's and stays theirs.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i) {
            py::object child = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(children.ptr(), i));
            walk_child(self, child, et, hf, nc);
        }
        // Placed after the loop so that the field name and filter values have passed their own
        // node checks before they are compared with the field schema.
        if (is_filtration) {
            if (exact(self))
                validate_filtration_field(self, func_name, children, entry);
            else
                self.attr("_validate_filtration_field")(func_name, children, entry);
        }
    }
}

// A graph kind is a member of ExpressionType (or equal to one); None, a text
// or any other object would silently skip every rule that depends on the kind.
void require_known_expression_type(py::handle et) {
    // Compared by equality, so a text passes if the enum's members compare equal to it, as those
    // of a str-based enum do.
    for (py::handle member : G->ExpressionType)
        if (equals(et, member)) return;
    fail(G->ExpressionTypeError, "Unknown expression type: " + tmn::repr(et));
}

// Walked as a tree, a graph that shares subgraphs costs its expanded size.
// The walk stops at the configured node limit, so only a limit above the
// fixed bound (or one that is no integer) leaves the expansion to be
// measured first.
void refuse_oversized_graph(py::handle self, py::handle graph) {
    py::object limit = py::getattr(attr_of(self, "_config"), "max_node_count");
    // A bool is an int to the host but no meaningful limit, so it is treated like any other limit
    // that is no integer and the expansion is measured.
    if (PyLong_Check(limit.ptr()) && !PyBool_Check(limit.ptr())) {
        int overflow = 0;
        // A number too large for long long sets `overflow` and returns -1 without a host error,
        // while a genuine -1 leaves `overflow` at 0. Both signs are therefore needed to read the
        // result correctly.
        const long long n = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0 && n <= static_cast<long long>(tmn::kMaxExpandedGraphNodes)) return;
    }
    // An empty message means that the expanded size is within the bound.
    const std::string oversized = tmn::oversized_graph_message(graph);
    if (!oversized.empty()) structure(oversized);
}

// The entry point. The graph must be a mapping of a known kind and of bounded size before the walk
// starts; the strategy rule and the lookback come last because they need the finished walk. The
// graph returned is the same object that was passed in.
py::object validate(py::object self, py::object graph, py::object expression_type) {
    if (!is_mapping(graph)) structure("Graph must be a non-null dict");
    require_known_expression_type(expression_type);
    refuse_oversized_graph(self, graph);
    // A list created with a size has empty slots that host code must not see, so both are filled
    // before the lists are passed on.
    py::list has_filtration(1), node_count(1);
    has_filtration[0] = py::bool_(false);
    node_count[0] = py::int_(0);
    if (exact(self))
        validate_node(self, graph, expression_type, true, has_filtration, node_count);
    else
        self.attr("_validate_node")(graph, expression_type, true, has_filtration, node_count);
    if (equals(expression_type, G->STRATEGY) && !truthy(has_filtration[0]))
        fail(G->ExpressionTypeError, "strategy graphs must contain at least one filtration node");
    if (exact(self))
        validate_lookback(self, graph, expression_type);
    else
        self.attr("_validate_lookback")(graph, expression_type);
    return graph;
}

// ------------------------------------------------------------ configuration and field schema

py::dict build_filtration_field_schema(py::object backtest_schema, py::object column_labels) {
    // Expands each stat into the field names a filter may use. With the label "gross_returns", the
    // float stat "sharpe" gives "is_sharpe", "os_sharpe", "is_gross_returns_sharpe" and
    // "os_gross_returns_sharpe", while the int stat "trade_count" gives just "trade_count". If two
    // stats lead to the same name, the later record replaces the earlier.
    py::dict schema;
    py::object items = backtest_schema.attr("items")();
    // Without labels no prefixes are used at all, and each stat is stored under its bare name.
    const bool no_labels = column_labels.is_none() || !truthy(column_labels);
    py::list labels;
    // Copied once because the labels are walked again for each per-column stat.
    if (!no_labels) labels = py::reinterpret_steal<py::list>(steal(PySequence_List(column_labels.ptr())).release());
    static const char* const prefixes[] = {"is_", "os_"};

    py::object iter = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        py::object item = steal(raw);
        // Unpacked as `stat, type_str = item`: an item is read at most three
        // steps, so an endless one is refused instead of drained.
        std::pair<py::object, py::object> unpacked = tmn::unpack2(item);
        py::object stat = std::move(unpacked.first);
        py::object type_str = std::move(unpacked.second);

        py::object field_type;
        {
            // A type name missing from the map counts as numeric. A null result may also be a
            // failed lookup, for instance of a key that cannot be hashed, and that error must not
            // pass for "missing".
            PyObject* mapped = PyDict_GetItemWithError(G->TYPE_MAP.ptr(), type_str.ptr());
            if (!mapped && PyErr_Occurred()) throw py::error_already_set();
            field_type = mapped ? py::reinterpret_borrow<py::object>(mapped) : py::object(py::str("numeric"));
        }
        const bool numeric = equals(field_type, "numeric");
        // Applies to fields that came out as numeric. "start_date" of type "int" becomes a date,
        // and so does one of an unmapped type; declared as "str" it stays categorical.
        if (numeric && (truthy(stat.attr("endswith")("_date")) || truthy(stat.attr("endswith")("_timestamp"))))
            field_type = py::str("date");
        py::object ops_source = G->FIELD_TYPE_OPERATORS.attr("get")(field_type, py::list());
        const bool rankable = equals(field_type, "numeric") || equals(field_type, "date");
        bool non_epoch = in_set(G->NON_EPOCH_TYPES, field_type);
        // Numeric stats whose lowercased name contains a metadata keyword at any position describe
        // the run as a whole and get no epoch prefix. Dates and the non-numeric types are already
        // settled by NON_EPOCH_TYPES.
        if (!non_epoch && equals(field_type, "numeric")) {
            py::object lower = stat.attr("lower")();
            for (py::handle kw : G->METADATA_KEYWORDS)
                if (contains(lower, kw)) {
                    non_epoch = true;
                    break;
                }
        }
        auto store = [&](py::object name, py::object epoch, py::object column) {
            py::dict kw;
            kw["field_name"] = name;
            kw["field_type"] = field_type;
            kw["epoch"] = epoch;
            kw["column"] = column;
            kw["stat"] = stat;
            // Each record gets its own copy of the operator list, so changing one record does not
            // affect another field or the shared table.
            kw["compatible_operators"] = steal(PySequence_List(ops_source.ptr()));
            kw["rankable"] = py::bool_(rankable);
            schema[name] = G->FiltrationFieldSchema(**kw);
        };
        if (no_labels || non_epoch) {
            store(stat, py::none(), py::none());
            continue;
        }
        for (const char* p : prefixes) {
            py::str prefix(p);
            store(steal(PyUnicode_Concat(prefix.ptr(), stat.ptr())), prefix, py::none());
        }
        if (in_set(G->PER_COLUMN_STATS, stat)) {
            // Adds the per-column names to the two plain ones stored above. The record keeps the
            // label object itself as its column, while the name uses its text.
            for (py::handle label : labels) {
                for (const char* p : prefixes) {
                    // Joined as Python text: a label may hold a lone surrogate,
                    // which has no UTF-8 form, and names its field as it is.
                    py::str prefix(p);
                    py::object name = steal(PyUnicode_Concat(prefix.ptr(), py::str(label).ptr()));
                    name = steal(PyUnicode_Concat(name.ptr(), py::str("_").ptr()));
                    store(steal(PyUnicode_Concat(name.ptr(), stat.ptr())), prefix,
                          py::reinterpret_borrow<py::object>(label));
                }
            }
        }
    }
    // The loop ends on null for an error as well as at the end; without this check a failing
    // iterator would give a shortened schema.
    if (PyErr_Occurred()) throw py::error_already_set();
    return schema;
}

// Checks its inputs before it sets any attribute, so a refused construction leaves none of them
// set. The field schema is built once here, whereas the limits are read from the config at each
// validation: changing the config's "max_depth" later takes effect, changing its "backtest_schema"
// does not.
void inspector_init(py::object self, py::object registry, py::object feature_names, py::object aggregation_names,
                    py::object config) {
    if (registry.is_none() || !truthy(registry)) throw py::value_error("Registry must contain at least one function");
    // Uses the length, so the name collections must be sized; an iterator fails here with the
    // host's TypeError.
    auto empty = [](const py::object& o) {
        if (o.is_none()) return true;
        Py_ssize_t n = PyObject_Length(o.ptr());
        if (n < 0) throw py::error_already_set();
        return n == 0;
    };
    if (empty(feature_names)) throw py::value_error("Feature names must be provided");
    if (empty(aggregation_names)) throw py::value_error("Aggregation names must be provided");
    py::object labels;
    // Fetched by hand so that a config without the attribute gets the same ValueError as one with
    // empty labels. Errors other than AttributeError are passed on as they are.
    PyObject* raw = PyObject_GetAttrString(config.ptr(), "column_labels");
    if (raw) {
        labels = steal(raw);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
    if (!labels || labels.is_none() || empty(labels) || !contains(labels, py::str("gross_returns")))
        throw py::value_error("column_labels must contain at least ['gross_returns']");
    self.attr("_registry") = registry;
    self.attr("_feature_names") = feature_names;
    self.attr("_aggregation_names") = aggregation_names;
    self.attr("_config") = config;
    self.attr("_field_schema") =
        build_filtration_field_schema(py::getattr(config, "backtest_schema"), py::getattr(config, "column_labels"));
}

py::object frozenset_of(std::initializer_list<const char*> names) {
    py::list l;
    for (const char* n : names) l.append(py::str(n));
    return steal(PyFrozenSet_New(l.ptr()));
}

py::list list_of(std::initializer_list<const char*> names) {
    py::list l;
    for (const char* n : names) l.append(py::str(n));
    return l;
}

}  // namespace

// The host names are bound as `from module import name` binds them: a missing
// module or name is the ImportError of that statement, and a module that
// fails to load otherwise fails this load with its own error.
TMN_MODULE(dag_inspector, m) {
    m.doc() = "Static validation of expression graphs against the operator store and the era's limits.";
    // Created first because the code below fills it field by field. The inspector class is entered
    // last, once the objects that its methods read are in place.
    G = new Globals();

    G->Mapping = tmn::import_name("collections.abc", "Mapping");
    m.attr("Mapping") = G->Mapping;
    G->FiltrationFieldSchema = tmn::import_name("tallowmere.functions.filtrations_evaluation", "FiltrationFieldSchema");
    m.attr("FiltrationFieldSchema") = G->FiltrationFieldSchema;
    // Bound for importers of this module, as is ParamProtocol below; the checks here do not use
    // either.
    m.attr("CycleCharter") = tmn::import_name("tallowmere.cycle_charter", "CycleCharter");
    G->ExpressionType = tmn::import_name("tallowmere.simulator_engine._types", "ExpressionType");
    G->ExpressionTypeError = tmn::import_name("tallowmere.simulator_engine._types", "ExpressionTypeError");
    m.attr("ExpressionType") = G->ExpressionType;
    m.attr("ExpressionTypeError") = G->ExpressionTypeError;
    m.attr("ParamProtocol") = tmn::import_name("tallowmere.simulator_engine._directory_contracts", "ParamProtocol");
    G->SIGNAL = G->ExpressionType.attr("SIGNAL");
    G->STRATEGY = G->ExpressionType.attr("STRATEGY");
    G->FEATURE = G->ExpressionType.attr("FEATURE");
    G->FACTOR = G->ExpressionType.attr("FACTOR");

    py::object exc = tmn::builtins().attr("Exception");
    // Must be made before the classes derived from it. Catching GraphStructureError also catches
    // UnknownFunctionError and ArityError, while the other classes made here derive directly from
    // Exception and have to be caught on their own.
    G->GraphStructureError = tmn::make_exception(m, "GraphStructureError", exc, "The graph's structure is invalid.");
    G->UnknownFunctionError = tmn::make_exception(m, "UnknownFunctionError", G->GraphStructureError,
                                                  "An operator name the registry lacks or holds under another type.");
    G->UnknownFeatureError = tmn::make_exception(m, "UnknownFeatureError", exc, "A feature or filter field is unknown.");
    G->ArityError = tmn::make_exception(m, "ArityError", G->GraphStructureError,
                                        "Wrong numbers of children or ill-formed parameters.");
    G->WindowRangeError = tmn::make_exception(m, "WindowRangeError", exc, "An integer parameter is out of range.");
    G->LookbackExceededError =
        tmn::make_exception(m, "LookbackExceededError", exc, "A graph needs more history than the era's buffer.");
    G->UnknownAggregationError =
        tmn::make_exception(m, "UnknownAggregationError", exc, "An aggregation leaf names an unknown aggregation.");

    G->s_type = py::str("type");
    G->s_node = py::str("node");
    G->s_children = py::str("children");
    G->s_empty = py::str("");
    G->s_name = py::str("name");
    G->s_variadic = py::str("variadic");
    G->s_min = py::str("min");
    G->s_max = py::str("max");
    for (py::object* k : {&G->s_type, &G->s_node, &G->s_children, &G->s_name, &G->s_variadic, &G->s_min, &G->s_max}) {
        // Interning may swap the string for an equal one that already exists and adjusts the
        // counts itself. The reference is therefore given up to a raw pointer and taken back from
        // whatever that pointer holds afterwards. Interned keys let most dict lookups succeed by
        // identity.
        PyObject* raw = k->release().ptr();
        PyUnicode_InternInPlace(&raw);
        *k = py::reinterpret_steal<py::object>(raw);
    }
    G->VALID_NODE_TYPES = frozenset_of(
        {"rotation", "reduction", "filtration", "feature", "aggregation", "float", "int", "string", "bool"});
    G->FUNCTION_NODE_TYPES = frozenset_of({"rotation", "reduction", "filtration"});
    G->LEAF_NODE_TYPES = frozenset_of({"feature", "aggregation", "float", "int", "string", "bool"});
    G->CONFIG_CHILD_TYPES = frozenset_of({"float", "int", "string", "bool"});
    G->keys_with_children = frozenset_of({"type", "node", "children"});
    G->keys_plain = frozenset_of({"type", "node"});
    G->VALID_ROTATION_FAMILIES =
        frozenset_of({"longitudinal", "latitudinal", "collection", "numerical", "comparison", "event"});
    m.attr("VALID_NODE_TYPES") = G->VALID_NODE_TYPES;
    m.attr("FUNCTION_NODE_TYPES") = G->FUNCTION_NODE_TYPES;
    m.attr("LEAF_NODE_TYPES") = G->LEAF_NODE_TYPES;
    m.attr("CONFIG_CHILD_TYPES") = G->CONFIG_CHILD_TYPES;
    // Exposed for the host. The checks here do not consult it and treat any child that is no
    // literal as data.
    m.attr("DATA_CHILD_TYPES") = frozenset_of({"rotation", "feature", "aggregation", "reduction", "filtration"});
    m.attr("VALID_ROTATION_FAMILIES") = G->VALID_ROTATION_FAMILIES;

    // ValidatorConfig: a plain holder of the era's limits and schema inputs.
    {
        py::dict ns = tmn::class_namespace(m, "The era's graph limits and the inputs of the filtration field schema.");
        ns["__init__"] = tmn::method_object(
            "__init__",
            [](py::object self, py::object cycle_charter, py::object backtest_schema, py::object column_labels) {
                // The limits are copied out of the charter, so a change to the charter after this
                // point does not reach the config. The schema and labels are kept as the objects
                // passed in.
                self.attr("max_depth") = py::getattr(cycle_charter, "max_depth");
                self.attr("max_node_count") = py::getattr(cycle_charter, "max_node_count");
                self.attr("buffer_duration_minutes") = py::getattr(cycle_charter, "buffer_duration_minutes");
                self.attr("backtest_schema") = backtest_schema;
                self.attr("column_labels") = column_labels;
            },
            py::arg("cycle_charter"), py::arg("backtest_schema"), py::arg("column_labels"));
        tmn::make_class(m, "ValidatorConfig", py::make_tuple(tmn::builtins().attr("object")), ns);
    }

    // An operator must appear in the list of a field's type to be accepted by
    // validate_filtration_field. A new operator that tests a field has to be added here as well as
    // to the registry.
    py::list numeric_ops = list_of(
        {"gt", "gte", "lt", "lte", "eq", "neq", "between", "top_pct", "bottom_pct", "top_n", "bottom_n"});
    py::dict ops;
    ops["numeric"] = numeric_ops;
    // A separate list, so that a change to the numeric operators does not silently change those of
    // dates.
    ops["date"] = steal(PySequence_List(numeric_ops.ptr()));
    ops["list_str"] = list_of({"in_"});
    ops["categorical"] = list_of({"eq", "neq", "in_"});
    ops["boolean"] = list_of({"eq", "neq"});
    G->FIELD_TYPE_OPERATORS = ops;
    py::dict type_map;
    type_map["float"] = "numeric";
    type_map["int"] = "numeric";
    type_map["List[str]"] = "list_str";
    type_map["bool"] = "boolean";
    type_map["str"] = "categorical";
    G->TYPE_MAP = type_map;
    // Fields of these types are stored under their bare names, without "is_" or "os_". "date" is
    // listed because the schema builder turns some numeric stats into dates before it asks this
    // set.
    G->NON_EPOCH_TYPES = frozenset_of({"list_str", "boolean", "categorical", "date"});
    // Stats that exist for each column label as well as for the whole, so they also get names
    // containing the label.
    G->PER_COLUMN_STATS = frozenset_of({"sharpe", "returns", "turnover", "drawdown"});
    G->METADATA_KEYWORDS = py::make_tuple("complexity", "count", "num_", "n_");
    m.attr("FIELD_TYPE_OPERATORS") = G->FIELD_TYPE_OPERATORS;
    m.attr("_TYPE_MAP") = G->TYPE_MAP;
    m.attr("_NON_EPOCH_TYPES") = G->NON_EPOCH_TYPES;
    m.attr("_PER_COLUMN_STATS") = G->PER_COLUMN_STATS;
    m.attr("_METADATA_KEYWORDS") = G->METADATA_KEYWORDS;

    m.def("build_filtration_field_schema", &build_filtration_field_schema,
          "Map every field a filter leaf may name to its schema record.", py::arg("backtest_schema"),
          py::arg("column_labels"));

    py::dict ns = tmn::class_namespace(
        m, "Static validator of expression graphs; read-only after construction, so one instance may serve "
           "any number of validations.");
    // The underscored names bound below are the ones the C++ code looks up on self for a subclass.
    // Renaming one, or changing its argument order, breaks the subclass path while direct
    // instances go on working.
    ns["__init__"] = tmn::method_object("__init__", &inspector_init, py::arg("registry"), py::arg("feature_names"),
                                        py::arg("aggregation_names"), py::arg("config"));
    ns["validate"] = tmn::method_object("validate", &validate, py::arg("graph"), py::arg("expression_type"), py::doc("Validate a graph for one expression type; return it unchanged or raise the first failure."));
    // The root flag arrives as a host object and is read by its truth value, so overrides may pass
    // anything that has one.
    ns["_validate_node"] = tmn::method_object(
        "_validate_node",
        [](py::object self, py::object node, py::object et, py::object is_root, py::object hf, py::object nc) {
            validate_node(self, node, et, truthy(is_root), hf, nc);
        },
        py::arg("node"), py::arg("expression_type"), py::arg("is_root"), py::arg("has_filtration"),
        py::arg("node_count"), py::doc("Validate one node and its subtree, following Steps 1-12 strictly."));
    ns["_validate_node_value_type"] = tmn::method_object(
        "_validate_node_value_type",
        [](py::object, py::object nt, py::object nv) { validate_node_value_type(nt, nv); }, py::arg("node_type"),
        py::arg("node_value"), py::doc("Step 6: the node value must have the host type of its node type."));
    ns["_validate_function_name"] = tmn::method_object(
        "_validate_function_name",
        [](py::object self, py::object nt, py::object fn) { validate_function_name(self, nt, fn); },
        py::arg("node_type"), py::arg("func_name"), py::doc("Step 4: Validate function name exists in registry with correct type."));
    ns["_require_node_value"] = tmn::method_object(
        "_require_node_value", [](py::object, py::object node, py::object ctx) { return require_node_value(node, ctx); },
        py::arg("node"), py::arg("context"), py::doc("Return a child's node value, naming the child when it has none."));
    ns["_validate_arity"] = tmn::method_object(
        "_validate_arity",
        [](py::object, py::object entry, py::object fn, py::object nt, py::object dc, py::object cc) {
            validate_arity(entry, fn, nt, dc, cc);
        },
        py::arg("entry"), py::arg("func_name"), py::arg("node_type"), py::arg("data_children"),
        py::arg("config_children"), py::doc("Step 7: numbers of data, filtration and config children against the schema."));
    ns["_validate_parameters"] = tmn::method_object(
        "_validate_parameters",
        [](py::object self, py::object entry, py::object fn, py::object cc) { validate_parameters(self, entry, fn, cc); },
        py::arg("entry"), py::arg("func_name"), py::arg("config_children"), py::doc("Step 8: integer parameters must be positive and within their bounds."));
    ns["_validate_filtration_children_types"] = tmn::method_object(
        "_validate_filtration_children_types",
        [](py::object, py::object entry, py::object fn, py::object ch) {
            validate_filtration_children_types(entry, fn, ch);
        },
        py::arg("entry"), py::arg("func_name"), py::arg("children"), py::doc("Filter-node or literal children, as the operator's parameters declare."));
    ns["_validate_filtration_field"] = tmn::method_object(
        "_validate_filtration_field",
        [](py::object self, py::object fn, py::object ch, py::object entry) {
            validate_filtration_field(self, fn, ch, entry);
        },
        py::arg("func_name"), py::arg("children"), py::arg("entry"), py::doc("A filter leaf's field, operator and values against the field schema."));
    ns["_compute_depth"] = tmn::method_object(
        "_compute_depth", [](py::object, py::object node) { return py::int_(compute_depth(node)); }, py::arg("node"), py::doc("Compute tree depth (number of function node levels)."));
    ns["_compute_lookback"] = tmn::method_object(
        "_compute_lookback", [](py::object self, py::object node) { return compute_lookback(self, node); },
        py::arg("node"), py::doc("Compute lookback for a node (in minutes)."));
    ns["_collect_reduction_windows"] = tmn::method_object(
        "_collect_reduction_windows",
        [](py::object self, py::object node) { return collect_reduction_windows(self, node); }, py::arg("node"), py::doc("Collect all reduction window values from the graph."));
    ns["_validate_lookback"] = tmn::method_object(
        "_validate_lookback", [](py::object self, py::object g, py::object et) { validate_lookback(self, g, et); },
        py::arg("graph"), py::arg("expression_type"), py::doc("Step 12: Validate lookback against buffer duration."));
    ns["_validate_root"] = tmn::method_object(
        "_validate_root",
        [](py::object, py::object nt, py::object et, py::object isf, py::object ls, py::object il) {
            validate_root(nt, et, truthy(isf), truthy(ls), truthy(il));
        },
        py::arg("node_type"), py::arg("expression_type"), py::arg("is_function"),
        py::arg("is_filtration_leaf_style"), py::arg("is_leaf"), py::doc("Validate root node constraints."));
    // Accepts the operator name and the root flag without using them, so that an override has them
    // at hand.
    ns["_check_expression_type_node"] = tmn::method_object(
        "_check_expression_type_node",
        [](py::object, py::object nt, py::object, py::object et, py::object) { check_expression_type_node(nt, et); },
        py::arg("node_type"), py::arg("func_name"), py::arg("expression_type"), py::arg("is_root"), py::doc("Step 10/11: Check expression type constraints per node."));
    py::object cls = tmn::make_class(m, "DagInspector", py::make_tuple(tmn::builtins().attr("object")), ns);
    // From here on exact() can recognise direct instances and the steps take their C++ paths.
    G->inspector_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
}
