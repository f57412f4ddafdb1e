// Records and graph walks of the evaluator's model: context, result, saved
// states, caches and identities, parameter schemas, warm-up rows, stage data
// and filter records.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <utility>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "model.hpp"

namespace tmn::fr {

// ------------------------------------------------------------ shape checks

inline std::string shape_of(py::handle arr) { return tmn::repr(py::getattr(arr, tmn::pyname("shape"))); }

// The first feature's shape is the reference that the other features, the universe and the signals
// are compared with. With no features there is no reference, so the function returns without
// looking at the universe or the signals. The first mismatch raises EvaluationError and ends the
// checks.
inline void validate_evaluation_shapes(py::handle features, py::handle universe, py::handle useful) {
    if (features.is_none()) return;
    const Py_ssize_t nf = PyObject_Length(features.ptr());
    if (nf < 0) throw py::error_already_set();
    if (nf == 0) return;
    std::vector<py::object> feats = to_vector(features);
    // The length above and the iteration are separate protocols, so a sequence that reports items
    // but yields none must be stopped here, before feats[0] is read.
    if (feats.empty()) return;
    py::object ref = py::getattr(feats[0], tmn::pyname("shape"));
    std::string ref_s = tmn::repr(ref);
    for (size_t i = 1; i < feats.size(); ++i) {
        py::object sh = py::getattr(feats[i], tmn::pyname("shape"));
        if (!ref.equal(sh))
            raise_eval("Feature dimension mismatch: 'feature_0' shape " + ref_s + " vs 'feature_" +
                       std::to_string(i) + "' shape " + tmn::repr(sh));
    }
    if (!universe.is_none()) {
        py::object sh = py::getattr(universe, tmn::pyname("shape"));
        if (!ref.equal(sh))
            raise_eval("Feature dimension mismatch: features shape " + ref_s + " vs universe shape " +
                       tmn::repr(sh));
    }
    if (!useful.is_none() && truthy(useful)) {
        py::object items = py::getattr(useful, tmn::pyname("items"))();
        // T is the row count of the features. Weights must match the whole feature shape, while a
        // pnl is compared on its first axis alone: with features of shape (500, 30), weights need
        // (500, 30) and a pnl of shape (500,) passes.
        py::object T = ref[py::int_(0)];
        for (py::handle kv : items) {
            py::object sid = kv[py::int_(0)], sig = kv[py::int_(1)];
            py::object w = getattr_(sig, H.k_weights);
            if (!w.is_none()) {
                py::object sh = py::getattr(w, tmn::pyname("shape"));
                if (!ref.equal(sh))
                    raise_eval("useful signal '" + text(sid) + "' weights shape " + tmn::repr(sh) +
                               " does not match feature shape " + ref_s);
            }
            py::object p = getattr_(sig, H.k_pnl);
            if (!p.is_none()) {
                py::object sh = py::getattr(p, tmn::pyname("shape"));
                if (!T.equal(sh[py::int_(0)]))
                    raise_eval("useful signal '" + text(sid) + "' pnl shape " + tmn::repr(sh) +
                               " does not match feature shape " + ref_s);
            }
        }
    }
}

// ------------------------------------------------------------ saved states

inline py::object function_state_data(py::handle state) {
    // Accepts either a record that carries its data in an attribute or the bare data itself, which
    // then stands as its own fallback. None at either level becomes an empty dict, so callers can
    // test the result for truth without a None check.
    if (state.is_none()) return py::dict();
    py::object data = getattr_or(state, H.k_state_data, state);
    if (data.is_none()) return py::dict();
    return data;
}

// ------------------------------------------------------------------ caches

inline py::object graph_cache_get(py::handle g, py::handle key) {
    // None stands for "not cached" on both routes: a mapping's get gives it for an absent key, and
    // other graph objects are asked for an attribute of the same name with None as the fallback. A
    // cached value must therefore not be None.
    if (is_graph_mapping(g)) return py::getattr(g, tmn::pyname("get"))(key);
    PyObject* name = key.ptr();
    return getattr_or(g, name, py::none());
}

// Stores where graph_cache_get looks: under the key of a mapping, or as an attribute of another
// kind of graph object.
inline void graph_cache_set(py::handle g, py::handle key, py::handle value) {
    if (is_graph_mapping(g)) {
        setitem(g, key, value);
        return;
    }
    if (PyObject_SetAttr(g.ptr(), key.ptr(), value.ptr()) != 0) {
        // Caching is optional, so an object that refuses new attributes, such as one with fixed
        // slots, simply stays uncached and the value is computed again next time. Other errors are
        // passed on.
        if (PyErr_ExceptionMatches(PyExc_AttributeError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return;
        }
        throw py::error_already_set();
    }
}

// Each node is cleared once: a subtree held under several parents would
// otherwise be walked at every place (exponential in a graph that nests
// shared subtrees), and one that holds itself would never end.
struct ClearedNodes {
    // Marks are object addresses. Were a marked node freed during the walk, a new object could get
    // its address and be skipped as already cleared; the references in alive rule that out.
    std::unordered_set<PyObject*> seen;
    std::vector<py::object> alive;  // the cleared nodes outlive their marks
};

// A node is marked before its children are visited, so a cycle comes back to a marked node and
// stops there. Children that are not graph mappings are passed over, along with whatever they
// hold.
inline void invalidate_walk(py::handle g, ClearedNodes& done) {
    tmn::RecursionGuard guard(" while clearing graph caches");
    if (!is_graph_mapping(g) || !done.seen.insert(g.ptr()).second) return;
    done.alive.push_back(borrow(g.ptr()));
    py::object pop = py::getattr(g, tmn::pyname("pop"));
    // The None default makes pop a no-op for a node that has no such cache entry, rather than a
    // KeyError.
    pop(borrow(H.k_collect_cache), py::none());
    pop(borrow(H.k_node_identities), py::none());
    for (py::handle c : graph_children(g)) invalidate_walk(c, done);
}

// Needed after a graph is changed in place: generate_node_identities returns a cached table
// without comparing it with the graph. The marks last for one call, so a later call clears the
// same nodes again.
inline void invalidate_caches(py::handle g) {
    ClearedNodes done;
    invalidate_walk(g, done);
}

// Fills the table from path to the node's "node" value, parents before children. The root's second
// child is "root.c1" and that child's first child "root.c1.c0". A subtree shared by two parents is
// entered once under each path, so the table grows with the expanded graph.
inline void identities_walk(py::handle node, const std::string& path, py::dict& table) {
    tmn::RecursionGuard guard(" while walking node identities");
    table[py::str(path)] = require_node(node, path);
    size_t i = 0;
    for (py::handle c : graph_children(node)) identities_walk(c, child_path(path, i++), table);
}

// The size check must come before the walk, which visits each place of the expanded graph and
// would not end by itself on a cyclic one. A cached table skips both steps. For a dict graph the
// returned table is the cached object itself, so editing it would change what later calls receive.
inline py::object generate_node_identities(py::handle g) {
    py::object cached = graph_cache_get(g, borrow(H.k_node_identities));
    if (!cached.is_none()) return cached;
    refuse_oversized_graph(g);
    py::dict table;
    identities_walk(g, "root", table);
    graph_cache_set(g, borrow(H.k_node_identities), table);
    return std::move(table);
}

// A deep copy in which every place of the graph holds a node of its own. A
// graph built in memory may hold one subtree under several parents; a plain
// deep copy keeps it shared, so annotation would give all its places the
// state identity of the last one, and the states saved from the shared graph
// would miss the keys of the same graph written out as a tree (as it is once
// stored and read back). Each node is deep-copied on its own, its children
// list replaced by the copies of its children.
inline py::object tree_copy(py::handle node) {
    tmn::RecursionGuard guard(" while copying a graph");
    if (!is_graph_mapping(node) || !contains(node, H.k_children)) return borrow(H.deepcopy)(node);
    py::object kids = getitem(node, H.k_children);
    const bool is_list = PyList_CheckExact(kids.ptr()), is_tuple = PyTuple_CheckExact(kids.ptr());
    // Only an exact list or tuple can be swapped for a rebuilt one of the same type. Any other
    // container is left to a plain deep copy, which keeps the sharing beneath it.
    if (!is_list && !is_tuple) return borrow(H.deepcopy)(node);
    py::list copied;
    for (py::handle c : kids) copied.append(tree_copy(c));
    py::dict memo;  // deepcopy's memo: the children list maps to the copies made above
    // deepcopy looks up its memo by id(), which in CPython is the object's address as an integer.
    // On reaching the children list it finds this entry and takes the prepared copies instead of
    // descending, while the node's other fields are copied as usual.
    memo[steal(PyLong_FromVoidPtr(kids.ptr()))] = is_tuple ? py::object(py::tuple(copied)) : py::object(copied);
    return borrow(H.deepcopy)(node, memo);
}

// Writes each rotation's and reduction's own path into the node, in place: a rotation that is the
// root's second child gets "root.c1". Paths are built as in identities_walk, so a state identity
// is also a key of that table. A node without a type raises EvaluationError.
inline void annotate_state_identities(py::handle node, const std::string& path) {
    tmn::RecursionGuard guard(" while annotating state identities");
    py::object kind = require_type(node, path);
    if (str_eq(kind, "rotation") || str_eq(kind, "reduction")) setitem(node, H.k_state_identity, py::str(path));
    size_t i = 0;
    for (py::handle c : graph_children(node)) {
        // The index advances for children that are skipped below too, so the paths of later
        // siblings still agree with the other walks.
        std::string cp = child_path(path, i++);
        if (is_graph_mapping(c)) annotate_state_identities(c, cp);
    }
}

// ---------------------------------------------------------- param schemas

inline py::object iter_schema_items(py::handle schema) {
    // An entry without a schema is read as one with no parameters, so callers can loop over the
    // result directly.
    if (schema.is_none()) return py::tuple();
    return borrow(schema.ptr());
}

// Reads one parameter in any of three forms: a (name, spec) pair, a dict, or an object with
// attributes. The spec of a pair may itself be a dict, a string that is the type, or an object.
// The fallback name serves a dict or object that lacks a name; a pair's first element is used as
// it is. A missing type comes back as None.
inline std::pair<py::object, py::object> schema_name_and_type(py::handle item, py::handle fallback) {
    if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
        py::object name = borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        py::object spec = borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        py::object type;
        if (PyDict_Check(spec.ptr()))
            type = py::getattr(spec, tmn::pyname("get"))(tmn::pyname("type"));
        else if (PyUnicode_Check(spec.ptr()))
            type = spec;
        else
            type = getattr_or(spec, H.k_type, py::none());
        return {name, type};
    }
    if (PyDict_Check(item.ptr())) {
        py::object get = py::getattr(item, tmn::pyname("get"));
        return {get(tmn::pyname("name"), fallback), get(tmn::pyname("type"))};
    }
    return {getattr_or(item, H.k_name, fallback), getattr_or(item, H.k_type, py::none())};
}

// Lists, in schema order, the names of the parameters whose type is in H.config_child_types. A
// dict schema is first turned into (name, spec) pairs so that both layouts go through
// schema_name_and_type.
inline py::list config_param_names(py::handle entry) {
    py::object schema = getattr_or(entry, H.k_param_schema, py::none());
    py::list items;
    if (PyDict_Check(schema.ptr()))
        items = py::list(py::getattr(schema, tmn::pyname("items"))());
    else
        items = py::list(iter_schema_items(schema));
    py::list out;
    Py_ssize_t k = 0;
    for (py::handle item : items) {
        // The counter runs over all items, including those filtered out below, so a fallback name
        // reflects the position in the schema: a nameless second item becomes "param_1" whatever
        // the first one was.
        py::str fb("param_" + std::to_string(k++));
        auto [name, type] = schema_name_and_type(item, fb);
        if (!contains(H.config_child_types, type)) continue;
        if (!truthy(name)) continue;
        if (PyUnicode_CheckExact(name.ptr()))
            out.append(name);
        else
            out.append(py::str(name));
    }
    return out;
}

// Parameter names an entry declares, for the config checks. The operator
// store keeps each parameter as a plain mapping with a "name" key (the
// catalog's form), so such an item names its parameter too; otherwise every
// config of a store operator would count as undeclared.
inline py::set param_schema_names(py::handle entry) {
    // A dict schema contributes its keys without its specs being read. Otherwise a nameless item
    // adds nothing, unlike in config_param_names, which makes up a "param_k" name for it.
    py::object schema = getattr_or(entry, H.k_param_schema, py::none());
    py::set names;
    if (PyDict_Check(schema.ptr())) {
        for (py::handle k : schema) names.add(k);
        return names;
    }
    for (py::handle item : iter_schema_items(schema)) {
        py::object name = PyDict_Check(item.ptr()) ? tmn::dict_get(item, H.k_name)
                                                   : getattr_or(item, H.k_name, py::none());
        if (truthy(name)) names.add(name);
    }
    return names;
}

// ------------------------------------------------------------- warm-up rows

// Warm-up rows are counted in the host's integers: windows come from the
// graph's literals, and a sum of nested windows may pass any machine range.
inline py::object py_max(py::object a, py::object b) { return tmn::compare(b, a, Py_GT) ? b : a; }

// Computes the rows a subtree needs before its output is complete. A node that is not a stateful
// rotation or reduction known to the registry, or whose window is at most 1, passes on the largest
// count among its children. For the rest, a reduction answers window - 1, and a rotation adds to
// that the largest count among its rotation children. A rotation of window 20 over one of window 5
// gives 19 + 4 = 23; a reduction of window 10 over that same rotation gives 9.
inline py::object warmup_rows(py::handle node, py::handle registry, const std::string& path) {
    tmn::RecursionGuard guard(" while measuring warm-up rows");
    struct CW {
        py::object child;
        std::string path;
        py::object w;
    };
    std::vector<py::object> children = to_vector(graph_children(node));
    std::vector<CW> cws;
    for (size_t i = 0; i < children.size(); ++i) {
        std::string cp = child_path(path, i);
        py::object ct = require_type(children[i], cp);
        // Literals need no rows and are not descended into. They stay in the children vector,
        // where the int ones are read as window candidates further down.
        if (str_eq(ct, "int") || str_eq(ct, "float") || str_eq(ct, "string")) continue;
        cws.push_back({children[i], cp, warmup_rows(children[i], registry, cp)});
    }
    py::object max_child = py::int_(0);
    for (auto& c : cws) max_child = py_max(max_child, c.w);
    py::object own = require_type(node, path);
    bool is_rot = str_eq(own, "rotation"), is_red = str_eq(own, "reduction");
    if (!is_rot && !is_red) return max_child;
    if (registry.is_none()) return max_child;
    py::object name = require_node(node, path);
    // The registry is asked whether it has the name before the entry is fetched, so an unknown
    // function falls back to its children's count.
    if (!truthy(py::getattr(registry, tmn::pyname("has"))(name))) return max_child;
    py::object entry = py::getattr(registry, tmn::pyname("get_entry"))(name);
    if (!truthy(getattr_or(entry, H.k_stateful, py::bool_(false)))) return max_child;
    // The window is the largest int literal among the direct children. Starting at 0 means that
    // negative literals, or none at all, leave it too small to add rows.
    py::object window = py::int_(0);
    for (size_t i = 0; i < children.size(); ++i) {
        std::string cp = child_path(path, i);
        py::object ct = require_type(children[i], cp);
        if (!str_eq(ct, "int")) continue;
        try {
            py::object v = require_node(children[i], cp);
            // Converts as Python's int() does: the text "20" gives 20 and 20.9 gives 20. A literal
            // that raises TypeError or ValueError is passed over, while other errors, such as the
            // OverflowError for an infinite float, are passed on.
            window = py_max(window, steal(PyNumber_Long(v.ptr())));
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) continue;
            throw;
        }
    }
    if (!tmn::compare(window, py::int_(1), Py_GT)) return max_child;
    // The current row is itself part of the window: with a window of 20, 19 earlier rows are
    // enough to fill it.
    py::object own_w = steal(PyNumber_Subtract(window.ptr(), py::int_(1).ptr()));
    if (is_red) return own_w;
    py::object rot_child = py::int_(0);
    for (auto& c : cws)
        if (str_eq(require_type(c.child, c.path), "rotation")) rot_child = py_max(rot_child, c.w);
    return steal(PyNumber_Add(own_w.ptr(), rot_child.ptr()));
}

// A state's integer under `key`, 0 when absent or not convertible.
inline py::object state_integer(py::handle data, const char* key) {
    try {
        py::object v = py::getattr(data, tmn::pyname("get"))(py::str(key), py::int_(0));
        return steal(PyNumber_Long(v.ptr()));
    } catch (py::error_already_set& e) {
        // Data that has no get method still raises its AttributeError; just the two conversion
        // errors are read as 0.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return py::int_(0);
        throw;
    }
}

// Unlike warmup_rows, which works from the graph's literals, this reads the "count" a live
// instance reports in its own state. Missing or empty state data gives 0.
inline py::object warmup_count_for_instance(py::handle inst) {
    py::object state = py::getattr(inst, tmn::pyname("get_state"))();
    py::object data = function_state_data(state);
    if (!truthy(data)) return py::int_(0);
    return state_integer(data, "count");
}

// ---------------------------------------------------------- filter records

inline py::object dict_to_filter_node(py::handle node, const std::string& path) {
    // Children are sorted by type into nested filters and string, float and int literals. Order is
    // kept within a kind but not between kinds, so a field name and a threshold may come in either
    // order. Children of any other type are dropped, and a missing literal leaves its parameter
    // unset instead of raising here.
    tmn::RecursionGuard guard(" while converting a filter tree");
    py::object nval = require_node(node, path);
    py::list child_nodes, svals, fvals, ivals;
    size_t i = 0;
    for (py::handle c : graph_children(node)) {
        std::string cp = child_path(path, i++);
        py::object ct = require_type(c, cp);
        if (contains(H.filtration_node_types, ct))
            child_nodes.append(dict_to_filter_node(c, cp));
        else if (str_eq(ct, "string"))
            svals.append(require_node(c, cp));
        else if (str_eq(ct, "float"))
            fvals.append(require_node(c, cp));
        else if (str_eq(ct, "int"))
            ivals.append(require_node(c, cp));
    }
    py::dict params;
    auto is_any = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (str_eq(nval, n)) return true;
        return false;
    };
    if (is_any({"gt", "lt", "gte", "lte", "eq", "neq"})) {
        if (svals.size() > 0) params["field"] = svals[0];
        // A float threshold is preferred to an int one when both are given. For eq and neq a
        // second string then replaces either, so eq with "sector" and "tech" gets field "sector"
        // and value "tech".
        if (fvals.size() > 0)
            params["value"] = fvals[0];
        else if (ivals.size() > 0)
            params["value"] = ivals[0];
        if (is_any({"eq", "neq"}) && svals.size() >= 2) params["value"] = svals[1];
    } else if (is_any({"between"})) {
        if (svals.size() > 0) params["field"] = svals[0];
        // The bounds are taken in written order and are not sorted. With fewer than two floats
        // neither bound is set, and int literals are not considered.
        if (fvals.size() >= 2) {
            params["low"] = fvals[0];
            params["high"] = fvals[1];
        }
    } else if (is_any({"in_"})) {
        if (svals.size() > 0) params["field"] = svals[0];
        // The first string is the field and the rest are the members: "sector", "a", "b" gives
        // field "sector" and values ["a", "b"].
        if (svals.size() >= 2) params["values"] = py::object(svals[py::slice(1, static_cast<Py_ssize_t>(svals.size()), 1)]);
    } else if (is_any({"top_pct", "bottom_pct"})) {
        if (svals.size() > 0) params["field"] = svals[0];
        if (fvals.size() > 0) params["pct"] = fvals[0];
    } else if (is_any({"top_n", "bottom_n"})) {
        if (svals.size() > 0) params["field"] = svals[0];
        if (ivals.size() > 0) params["n"] = ivals[0];
    }
    // Names matched by no branch above, and_ and or_ among them, arrive here with empty params and
    // carry their meaning in the function name and the children.
    py::dict kw;
    kw["function_name"] = nval;
    kw["params"] = params;
    kw["children"] = child_nodes;
    return borrow(H.FilterNode)(**kw);
}

// Builds the text of a filter for messages, such as "filtration(and_(gt(score, 0.5), lt))". The
// wrapper and the combinators recurse, gt lists its children's values, and the wrapper shows just
// its first child.
inline std::string describe_dict_filter(py::handle node, const std::string& path) {
    tmn::RecursionGuard guard(" while describing a filter tree");
    py::object nval = require_node(node, path);
    const bool wrapper = str_eq(nval, "filtration"), gt = str_eq(nval, "gt");
    const bool combinator = str_eq(nval, "and_") || str_eq(nval, "or_") || str_eq(nval, "not_");
    // Other leaves are named alone: their children are not read, so a
    // malformed child list cannot turn the error being described into
    // another one.
    if (!wrapper && !gt && !combinator) return text(nval);
    std::vector<py::object> ch = to_vector(graph_children(node));
    if (wrapper) {
        if (ch.empty()) return "filtration()";
        return "filtration(" + describe_dict_filter(ch[0], child_path(path, 0)) + ")";
    }
    if (gt) {
        std::string s = "gt(";
        for (size_t i = 0; i < ch.size(); ++i) {
            if (i) s += ", ";
            // The operands of gt are printed by their "node" value without recursion, so one that
            // lacks that key raises EvaluationError.
            s += text(require_node(ch[i], child_path(path, i)));
        }
        return s + ")";
    }
    std::string s = text(nval) + "(";
    for (size_t i = 0; i < ch.size(); ++i) {
        if (i) s += ", ";
        s += describe_dict_filter(ch[i], child_path(path, i));
    }
    return s + ")";
}

// -------------------------------------------------------------- stage data

inline void attach_stage_data_feature_leaves(py::handle graph, py::handle context) {
    // Makes the stage matrices that the graph names as leaves available as ordinary features, by
    // extending the context's feature tuple and its name index together. Empty stage data leaves
    // the context untouched.
    py::object stage_data = py::getattr(context, tmn::pyname("stage_data"));
    if (!truthy(stage_data)) return;
    py::object names = borrow(H.extract_feature_leaf_names)(graph);
    // A new list, so the context's own sequence stays as it was until the final assignment.
    py::list features = steal(PySequence_List(py::getattr(context, tmn::pyname("features")).ptr()));
    py::object index = py::getattr(context, tmn::pyname("feature_index"));
    // Sorting fixes the positions given to new features, whatever order the leaf names are
    // produced in.
    py::list sorted_names = py::list(py::module_::import("builtins").attr(tmn::pyname("sorted"))(names));
    py::object sd_get = py::getattr(stage_data, tmn::pyname("get"));
    // Every matrix is converted before the index learns a name: a conversion
    // that fails leaves the context as it was, rather than an index naming
    // positions past the features.
    std::vector<std::pair<py::object, py::object>> attached;
    for (py::handle name : sorted_names) {
        // A name already in the index keeps its position, so repeating the call with the same
        // graph attaches nothing twice.
        if (contains(index, name)) continue;
        py::object value = sd_get(name);
        // Anything but a two-dimensional numpy array, including the None of an absent name, is
        // skipped and stays out of the index.
        if (PyArray_Check(value.ptr()) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value.ptr())) == 2) {
            py::dict kw;
            kw["dtype"] = borrow(H.np_float64);
            attached.emplace_back(borrow(name.ptr()), borrow(H.np_ascontiguousarray)(value, **kw));
        }
    }
    for (auto& [name, matrix] : attached) {
        // The position is the length before the append: with three features present, the new name
        // maps to 3 and its matrix becomes the fourth element. Swapping these two lines would
        // shift each new index by one.
        setitem(index, name, py::int_(py::len(features)));
        features.append(matrix);
    }
    py::setattr(context, "features", py::tuple(features));
}

// Looks for a stage's value from the most direct source to the least: the metaparameters under the
// stage's name, then the mapping stored there under the context's pool_id, then the stage's
// default. Presence decides, not truth, so an explicit 0 or None is returned instead of the
// default.
inline py::object resolve_stage_option(py::handle context, py::handle stage) {
    py::object mp = py::getattr(context, tmn::pyname("metaparameters"));
    py::object name = getattr_(stage, H.k_name);
    if (contains(mp, name)) return getitem(mp, name);
    py::object pool_id = getattr_or(context, "pool_id", py::none());
    if (!pool_id.is_none() && contains(mp, pool_id)) {
        py::object pmp = getitem(mp, pool_id);
        // The test for get screens out a pool entry that is a plain value; on a string, for
        // example, the containment test would otherwise be a substring search.
        if (hasattr_(pmp, H.k_get) && contains(pmp, name)) return getitem(pmp, name);
    }
    return py::getattr(stage, tmn::pyname("default"));
}

}  // namespace tmn::fr
