// Records and graph walks of the evaluator's model: context, result, saved
// states, caches and identities, parameter schemas, warm-up rows, stage data
// and filter records.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>
#include <limits>
#include <string>
#include <vector>

#include "model.hpp"

namespace tmn::fr {

// ------------------------------------------------------------ shape checks

inline std::string shape_of(py::handle arr) { return tmn::repr(py::getattr(arr, "shape")); }

inline void validate_evaluation_shapes(py::handle features, py::handle universe, py::handle useful) {
    if (features.is_none()) return;
    const Py_ssize_t nf = PyObject_Length(features.ptr());
    if (nf < 0) throw py::error_already_set();
    if (nf == 0) return;
    std::vector<py::object> feats = to_vector(features);
    if (feats.empty()) return;
    py::object ref = py::getattr(feats[0], "shape");
    std::string ref_s = tmn::repr(ref);
    for (size_t i = 1; i < feats.size(); ++i) {
        py::object sh = py::getattr(feats[i], "shape");
        if (!ref.equal(sh))
            raise_eval("Feature dimension mismatch: 'feature_0' shape " + ref_s + " vs 'feature_" +
                       std::to_string(i) + "' shape " + tmn::repr(sh));
    }
    if (!universe.is_none()) {
        py::object sh = py::getattr(universe, "shape");
        if (!ref.equal(sh))
            raise_eval("Feature dimension mismatch: features shape " + ref_s + " vs universe shape " +
                       tmn::repr(sh));
    }
    if (!useful.is_none() && truthy(useful)) {
        py::object items = py::getattr(useful, "items")();
        py::object T = ref[py::int_(0)];
        for (py::handle kv : items) {
            py::object sid = kv[py::int_(0)], sig = kv[py::int_(1)];
            py::object w = getattr_(sig, H.k_weights);
            if (!w.is_none()) {
                py::object sh = py::getattr(w, "shape");
                if (!ref.equal(sh))
                    raise_eval("useful signal '" + text(sid) + "' weights shape " + tmn::repr(sh) +
                               " does not match feature shape " + ref_s);
            }
            py::object p = getattr_(sig, H.k_pnl);
            if (!p.is_none()) {
                py::object sh = py::getattr(p, "shape");
                if (!T.equal(sh[py::int_(0)]))
                    raise_eval("useful signal '" + text(sid) + "' pnl shape " + tmn::repr(sh) +
                               " does not match feature shape " + ref_s);
            }
        }
    }
}

// ------------------------------------------------------------ saved states

inline py::object function_state_data(py::handle state) {
    if (state.is_none()) return py::dict();
    py::object data = getattr_or(state, H.k_state_data, state);
    if (data.is_none()) return py::dict();
    return data;
}

// ------------------------------------------------------------------ caches

inline py::object graph_cache_get(py::handle g, py::handle key) {
    if (is_graph_mapping(g)) return py::getattr(g, "get")(key);
    PyObject* name = key.ptr();
    return getattr_or(g, name, py::none());
}

inline void graph_cache_set(py::handle g, py::handle key, py::handle value) {
    if (is_graph_mapping(g)) {
        setitem(g, key, value);
        return;
    }
    if (PyObject_SetAttr(g.ptr(), key.ptr(), value.ptr()) != 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return;
        }
        throw py::error_already_set();
    }
}

inline void invalidate_caches(py::handle g) {
    tmn::RecursionGuard guard(" while clearing graph caches");
    if (!is_graph_mapping(g)) return;
    py::object pop = py::getattr(g, "pop");
    pop(borrow(H.k_collect_cache), py::none());
    pop(borrow(H.k_node_identities), py::none());
    for (py::handle c : graph_children(g)) invalidate_caches(c);
}

inline void identities_walk(py::handle node, const std::string& path, py::dict& table) {
    tmn::RecursionGuard guard(" while walking node identities");
    table[py::str(path)] = require_node(node, path);
    size_t i = 0;
    for (py::handle c : graph_children(node)) identities_walk(c, child_path(path, i++), table);
}

inline py::object generate_node_identities(py::handle g) {
    py::object cached = graph_cache_get(g, borrow(H.k_node_identities));
    if (!cached.is_none()) return cached;
    refuse_oversized_graph(g);
    py::dict table;
    identities_walk(g, "root", table);
    graph_cache_set(g, borrow(H.k_node_identities), table);
    return std::move(table);
}

inline void annotate_state_identities(py::handle node, const std::string& path) {
    tmn::RecursionGuard guard(" while annotating state identities");
    py::object kind = require_type(node, path);
    if (str_eq(kind, "rotation") || str_eq(kind, "reduction")) setitem(node, H.k_state_identity, py::str(path));
    size_t i = 0;
    for (py::handle c : graph_children(node)) {
        std::string cp = child_path(path, i++);
        if (is_graph_mapping(c)) annotate_state_identities(c, cp);
    }
}

// ---------------------------------------------------------- param schemas

inline py::object iter_schema_items(py::handle schema) {
    if (schema.is_none()) return py::tuple();
    return borrow(schema.ptr());
}

inline std::pair<py::object, py::object> schema_name_and_type(py::handle item, py::handle fallback) {
    if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
        py::object name = borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        py::object spec = borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        py::object type;
        if (PyDict_Check(spec.ptr()))
            type = py::getattr(spec, "get")(py::str("type"));
        else if (PyUnicode_Check(spec.ptr()))
            type = spec;
        else
            type = getattr_or(spec, H.k_type, py::none());
        return {name, type};
    }
    if (PyDict_Check(item.ptr())) {
        py::object get = py::getattr(item, "get");
        return {get(py::str("name"), fallback), get(py::str("type"))};
    }
    return {getattr_or(item, H.k_name, fallback), getattr_or(item, H.k_type, py::none())};
}

inline py::list config_param_names(py::handle entry) {
    py::object schema = getattr_or(entry, H.k_param_schema, py::none());
    py::list items;
    if (PyDict_Check(schema.ptr()))
        items = py::list(py::getattr(schema, "items")());
    else
        items = py::list(iter_schema_items(schema));
    py::list out;
    Py_ssize_t k = 0;
    for (py::handle item : items) {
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
    if (!truthy(py::getattr(registry, "has")(name))) return max_child;
    py::object entry = py::getattr(registry, "get_entry")(name);
    if (!truthy(getattr_or(entry, H.k_stateful, py::bool_(false)))) return max_child;
    py::object window = py::int_(0);
    for (size_t i = 0; i < children.size(); ++i) {
        std::string cp = child_path(path, i);
        py::object ct = require_type(children[i], cp);
        if (!str_eq(ct, "int")) continue;
        try {
            py::object v = require_node(children[i], cp);
            window = py_max(window, steal(PyNumber_Long(v.ptr())));
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) continue;
            throw;
        }
    }
    if (!tmn::compare(window, py::int_(1), Py_GT)) return max_child;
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
        py::object v = py::getattr(data, "get")(py::str(key), py::int_(0));
        return steal(PyNumber_Long(v.ptr()));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return py::int_(0);
        throw;
    }
}

inline py::object warmup_count_for_instance(py::handle inst) {
    py::object state = py::getattr(inst, "get_state")();
    py::object data = function_state_data(state);
    if (!truthy(data)) return py::int_(0);
    return state_integer(data, "count");
}

// ------------------------------------------------------ consumed rows
//
// Rows an instance restored from a saved state has already consumed. Ring
// operators cap "count" at their window, so a chain of them would blank its
// warm-up again at the start of every later batch; a "head" (or, for the
// change statistics, "raw_head") counts every step taken and is the true
// figure where a state carries it. States with none of these (the
// exponentially weighted operators keep only per-instrument sums) are
// remembered instead: at the end of an evaluation the evaluator files the
// rows it has fed each such instance under a digest of the state it hands
// out, and a later evaluation restoring an instance from a state of that
// content reads the figure back (ShelvedRows). The digest is of values, not
// objects, so a state that went through plain lists and back matches.

inline bool has_key(py::handle data, const char* key) {
    return PyMapping_Check(data.ptr()) && py::bool_(data.attr("__contains__")(py::str(key)));
}

struct ConsumedRows {
    long long rows = 0;
    bool counted = false;  // read from a counter in the state
    py::object data;       // the state data it was read from
};

inline ConsumedRows consumed_rows(py::handle inst) {
    ConsumedRows r;
    py::object state = py::getattr(inst, "get_state")();
    r.data = function_state_data(state);
    if (!truthy(r.data)) {
        r.counted = true;
        return r;
    }
    r.rows = tmn::clamp_ll(state_integer(r.data, "count"));
    r.counted = has_key(r.data, "count");
    for (const char* key : {"head", "raw_head"}) {
        if (!has_key(r.data, key)) continue;
        r.rows = std::max(r.rows, tmn::clamp_ll(state_integer(r.data, key)));
        r.counted = true;
    }
    return r;
}

// A 128-bit digest of a state mapping's keys and values (arrays by element
// type, shape and bytes; numbers, texts, None and flat sequences of them by
// value). False when a value is of another kind.
class StateDigest {
public:
    bool add_mapping(py::handle data) {
        if (!PyMapping_Check(data.ptr())) return false;
        py::object items = steal(PyMapping_Items(data.ptr()));
        for (py::handle kv : items) {
            py::object key = kv[py::int_(0)];
            if (!PyUnicode_Check(key.ptr())) return false;
            add_text(key);
            if (!add_value(kv[py::int_(1)], 0)) return false;
        }
        return true;
    }
    std::pair<uint64_t, uint64_t> value() const { return {a_, b_}; }

private:
    uint64_t a_ = 0xcbf29ce484222325ULL, b_ = 0x84222325cbf29ce4ULL;

    void bytes(const void* p, size_t n) {
        const unsigned char* c = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) {
            a_ = (a_ ^ c[i]) * 0x100000001b3ULL;
            b_ = (b_ ^ c[i]) * 0x1000000000000b3ULL + 0x9e3779b97f4a7c15ULL;
        }
    }
    void tag(char t) { bytes(&t, 1); }
    void add_text(py::handle s) {
        Py_ssize_t n = 0;
        const char* u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
        if (!u) throw py::error_already_set();
        tag('s');
        bytes(&n, sizeof n);
        bytes(u, static_cast<size_t>(n));
    }
    bool add_value(py::handle v, int depth) {
        if (v.is_none()) {
            tag('n');
        } else if (PyBool_Check(v.ptr())) {
            tag(v.ptr() == Py_True ? 'T' : 'F');
        } else if (PyLong_Check(v.ptr())) {
            tag('i');
            add_text(py::str(v));
        } else if (PyFloat_Check(v.ptr())) {
            const double d = PyFloat_AS_DOUBLE(v.ptr());
            tag('f');
            bytes(&d, sizeof d);
        } else if (PyUnicode_Check(v.ptr())) {
            add_text(v);
        } else if (PyArray_Check(v.ptr())) {
            PyArrayObject* a = tmn::as_pyarray(v);
            if (PyArray_TYPE(a) == NPY_OBJECT) return false;
            py::object c = steal(PyArray_FromAny(v.ptr(), nullptr, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
            PyArrayObject* ca = tmn::as_pyarray(c);
            tag('a');
            const char kind[2] = {PyArray_DESCR(ca)->kind, static_cast<char>(PyArray_ITEMSIZE(ca))};
            bytes(kind, 2);
            const int nd = PyArray_NDIM(ca);
            bytes(&nd, sizeof nd);
            bytes(PyArray_DIMS(ca), sizeof(npy_intp) * static_cast<size_t>(nd));
            bytes(PyArray_DATA(ca), static_cast<size_t>(PyArray_NBYTES(ca)));
        } else if ((PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) && depth < 2) {
            tag('l');
            const Py_ssize_t n = PySequence_Size(v.ptr());
            bytes(&n, sizeof n);
            for (py::handle item : v)
                if (!add_value(item, depth + 1)) return false;
        } else {
            return false;
        }
        return true;
    }
};

// Rows fed to instances whose states carry no counter, by state digest; the
// oldest entries give way beyond a bound. Touched only with the interpreter
// lock held.
class ShelvedRows {
public:
    static ShelvedRows& shelf() {
        static ShelvedRows* s = new ShelvedRows();  // process lifetime
        return *s;
    }
    bool find(const std::pair<uint64_t, uint64_t>& key, long long& rows) const {
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        rows = it->second;
        return true;
    }
    // Two lineages that reach one state content keep the smaller figure, so
    // the warm-up is never shortened on a guess.
    void file(const std::pair<uint64_t, uint64_t>& key, long long rows) {
        auto it = map_.find(key);
        if (it != map_.end()) {
            it->second = std::min(it->second, rows);
            return;
        }
        if (order_.size() >= kBound) {
            map_.erase(order_.front());
            order_.pop_front();
        }
        map_.emplace(key, rows);
        order_.push_back(key);
    }

private:
    static constexpr size_t kBound = 1 << 14;
    struct KeyHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& k) const { return static_cast<size_t>(k.first ^ (k.second * 31)); }
    };
    std::unordered_map<std::pair<uint64_t, uint64_t>, long long, KeyHash> map_;
    std::deque<std::pair<uint64_t, uint64_t>> order_;
};

// False, too, when the state cannot be read for a digest: the figure is then
// not kept, and the warm-up is blanked as for a state never seen.
inline bool state_digest(py::handle data, std::pair<uint64_t, uint64_t>& out) {
    try {
        StateDigest d;
        if (!d.add_mapping(data)) return false;
        out = d.value();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// ---------------------------------------------------------- filter records

inline py::object dict_to_filter_node(py::handle node, const std::string& path) {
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
        if (fvals.size() > 0)
            params["value"] = fvals[0];
        else if (ivals.size() > 0)
            params["value"] = ivals[0];
        if (is_any({"eq", "neq"}) && svals.size() >= 2) params["value"] = svals[1];
    } else if (is_any({"between"})) {
        if (svals.size() > 0) params["field"] = svals[0];
        if (fvals.size() >= 2) {
            params["low"] = fvals[0];
            params["high"] = fvals[1];
        }
    } else if (is_any({"in_"})) {
        if (svals.size() > 0) params["field"] = svals[0];
        if (svals.size() >= 2) params["values"] = py::object(svals[py::slice(1, static_cast<Py_ssize_t>(svals.size()), 1)]);
    } else if (is_any({"top_pct", "bottom_pct"})) {
        if (svals.size() > 0) params["field"] = svals[0];
        if (fvals.size() > 0) params["pct"] = fvals[0];
    } else if (is_any({"top_n", "bottom_n"})) {
        if (svals.size() > 0) params["field"] = svals[0];
        if (ivals.size() > 0) params["n"] = ivals[0];
    }
    py::dict kw;
    kw["function_name"] = nval;
    kw["params"] = params;
    kw["children"] = child_nodes;
    return borrow(H.FilterNode)(**kw);
}

inline std::string describe_dict_filter(py::handle node, const std::string& path) {
    tmn::RecursionGuard guard(" while describing a filter tree");
    py::object nval = require_node(node, path);
    std::vector<py::object> ch = to_vector(graph_children(node));
    if (str_eq(nval, "filtration")) {
        if (ch.empty()) return "filtration()";
        return "filtration(" + describe_dict_filter(ch[0], child_path(path, 0)) + ")";
    }
    if (str_eq(nval, "gt")) {
        std::string s = "gt(";
        for (size_t i = 0; i < ch.size(); ++i) {
            if (i) s += ", ";
            s += text(require_node(ch[i], child_path(path, i)));
        }
        return s + ")";
    }
    if (str_eq(nval, "and_") || str_eq(nval, "or_") || str_eq(nval, "not_")) {
        std::string s = text(nval) + "(";
        for (size_t i = 0; i < ch.size(); ++i) {
            if (i) s += ", ";
            s += describe_dict_filter(ch[i], child_path(path, i));
        }
        return s + ")";
    }
    return text(nval);
}

// -------------------------------------------------------------- stage data

inline void attach_stage_data_feature_leaves(py::handle graph, py::handle context) {
    py::object stage_data = py::getattr(context, "stage_data");
    if (!truthy(stage_data)) return;
    py::object names = borrow(H.extract_feature_leaf_names)(graph);
    py::list features = steal(PySequence_List(py::getattr(context, "features").ptr()));
    py::object index = py::getattr(context, "feature_index");
    py::list sorted_names = py::list(py::module_::import("builtins").attr("sorted")(names));
    py::object sd_get = py::getattr(stage_data, "get");
    for (py::handle name : sorted_names) {
        if (contains(index, name)) continue;
        py::object value = sd_get(name);
        if (PyArray_Check(value.ptr()) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value.ptr())) == 2) {
            setitem(index, name, py::int_(py::len(features)));
            py::dict kw;
            kw["dtype"] = borrow(H.np_float64);
            features.append(borrow(H.np_ascontiguousarray)(value, **kw));
        }
    }
    py::setattr(context, "features", py::tuple(features));
}

inline py::object resolve_stage_option(py::handle context, py::handle stage) {
    py::object mp = py::getattr(context, "metaparameters");
    py::object name = getattr_(stage, H.k_name);
    if (contains(mp, name)) return getitem(mp, name);
    py::object pool_id = getattr_or(context, "pool_id", py::none());
    if (!pool_id.is_none() && contains(mp, pool_id)) {
        py::object pmp = getitem(mp, pool_id);
        if (hasattr_(pmp, H.k_get) && contains(pmp, name)) return getitem(pmp, name);
    }
    return py::getattr(stage, "default");
}

}  // namespace tmn::fr
