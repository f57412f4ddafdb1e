// Transform-pipeline metaparameters and graph-shape walks, shared by
// tallowmere.rehearse_atoms.metaparameters, tallowmere.rehearse_atoms.dag_outline
// and their fallback tallowmere._rehearse_atoms. Each module compiles its own
// copy and describes itself with a Flavor: the module whose names the
// operations reach, how an option is tested against a stage's options, the
// flat resolver's per-pool refusal text and how a node type is tested.
//
// Operations reach one another through the module's names, as functions of a
// Python module do: while a name still holds the module's own function the
// call goes straight to C++ (no dispatch, and walks recurse on the C stack
// under the interpreter's recursion guard); once rebound, the new object is
// called.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <unordered_set>
#include <utility>
#include <vector>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace tmn {
namespace metap {

namespace py = pybind11;

enum Op { kStageValue, kStageMap, kCheckAgent, kResolveForPool, kIsSignalGraph, kHasFiltration, kOpCount };

inline const char* op_name(Op op) {
    static const char* const names[kOpCount] = {"_stage_value",
                                                "_stage_map",
                                                "_check_agent_against_pipeline",
                                                "resolve_metaparameters_for_pool",
                                                "is_signal_graph",
                                                "has_filtration_node"};
    return names[op];
}

struct Flavor {
    PyObject* module = nullptr;               // borrowed: a module lives for the process
    PyObject* own[kOpCount] = {};             // the functions the module defined, to tell a rebinding (owned)
    bool options_listed_first = false;        // options -> list, then membership in that list
    const char* per_pool_refusal_tail = "";   // after the offending stage names
    PyObject* excluded_types = nullptr;       // frozenset of non-signal types (owned); null: compare one by one

    // Binds `fn` as the module's `op` and remembers it as the module's own.
    // The reference is ours: were the module's name the only one, rebinding
    // it would free the function and a new callable at its address would
    // pass for it.
    template <typename F, typename... Extra>
    void define(py::module_& m, Op op, F&& fn, const Extra&... extra) {
        py::cpp_function cf(as_function(std::forward<F>(fn)), py::name(op_name(op)), py::scope(m), extra...);
        m.attr(op_name(op)) = cf;
        own[op] = cf.release().ptr();
    }
};

// ------------------------------------------------------------------ text

inline py::list as_list(py::handle o) { return py::reinterpret_steal<py::list>(steal(PySequence_List(o.ptr())).release()); }

// ------------------------------------------------------------------ lookups

inline py::object module_attr(const Flavor& f, const char* name) {
    return steal(PyObject_GetAttrString(f.module, name));
}

// The module's current binding of `op`, or a null object while it is still
// the module's own function.
inline py::object rebound(const Flavor& f, Op op) {
    py::object cur = module_attr(f, op_name(op));
    if (cur.ptr() == f.own[op]) return py::object();
    return cur;
}

// `d.get(key, dflt)` for a dictionary: an exact dict is read directly, a
// subclass through its own `get`.
inline py::object dict_get_or(py::handle d, py::handle key, py::handle dflt) {
    if (PyDict_CheckExact(d.ptr())) {
        PyObject* r = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (r) return borrow(r);
        if (PyErr_Occurred()) throw py::error_already_set();
        return borrow(dflt);
    }
    return d.attr("get")(key, dflt);
}

inline py::object getitem(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

inline py::object items_of(py::handle mapping) { return mapping.attr("items")(); }

inline py::object ordered_dict(const Flavor& f) { return module_attr(f, "OrderedDict")(); }

inline void setitem(py::handle o, py::handle key, py::handle value) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// ------------------------------------------------------------------ refusals

// A value's text in a refusal, its str() or its repr(). A value nested deeper
// than those follow (a list in a list, thousands deep) is named by its type,
// so the refusal is still the MetaparameterError rather than a RecursionError.
inline py::str shown(py::handle o, bool as_repr = false) {
    PyObject* r = as_repr ? PyObject_Repr(o.ptr()) : PyObject_Str(o.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_RecursionError)) throw py::error_already_set();
        PyErr_Clear();
        return py::str("<" + type_name(o) + " nested too deeply to show>");
    }
    return py::reinterpret_steal<py::str>(r);
}

[[noreturn]] inline void refuse(const Flavor& f, py::handle message, const char* code_attr, bool with_pool,
                                py::handle pool_id) {
    py::object cls = module_attr(f, "MetaparameterError");
    py::dict kw;
    if (code_attr) kw["code"] = cls.attr(code_attr);
    if (with_pool) kw["pool_id"] = pool_id;
    py::object exc = cls(message, **kw);
    raise_instance(exc);
}

[[noreturn]] inline void refuse_unknown_stage(const Flavor& f, py::handle key, py::handle stage_map) {
    py::list names = as_list(stage_map);
    refuse(f,
           join_str({py::str("Unknown stage name: '"), shown(key),
                py::str("' not in transform_pipeline. Available stages: "), shown(names, true)}),
           "UNKNOWN_STAGE", false, py::none());
}

[[noreturn]] inline void refuse_option(const Flavor& f, py::handle value, py::handle name, bool per_pool_default,
                                       py::handle options, bool with_pool, py::handle pool_id) {
    py::object listed = f.options_listed_first ? borrow(options) : as_list(options);
    refuse(f,
           join_str({py::str("Invalid option '"), shown(value), py::str("' for stage '"), shown(name),
                py::str(per_pool_default ? "' in per_pool_default. Valid options: " : "'. Valid options: "),
                shown(listed, true)}),
           "INVALID_OPTION", with_pool, pool_id);
}

// ------------------------------------------------------------------ stages

inline py::object stage_value_direct(py::handle stage, py::handle key, py::handle dflt) {
    if (PyDict_Check(stage.ptr())) return dict_get_or(stage, key, dflt);
    PyObject* r = PyObject_GetAttr(stage.ptr(), key.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return borrow(dflt);
}

inline py::object stage_value(const Flavor& f, py::handle stage, const char* key, py::handle dflt) {
    if (py::object g = rebound(f, kStageValue)) return g(stage, py::str(key), dflt);
    return stage_value_direct(stage, py::str(key), dflt);
}

inline py::object stage_map_direct(const Flavor& f, py::handle pipeline) {
    py::object out = ordered_dict(f);
    py::object it = steal(PyObject_GetIter(pipeline.ptr()));
    while (PyObject* s = PyIter_Next(it.ptr())) {
        py::object stage = steal(s);
        setitem(out, stage_value(f, stage, "name", py::none()), stage);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

inline py::object stage_map(const Flavor& f, py::handle pipeline) {
    if (py::object g = rebound(f, kStageMap)) return g(pipeline);
    return stage_map_direct(f, pipeline);
}

// The option test. Returns whether `value` is valid and leaves in `options`
// what a refusal lists: the stage's options as read, or the list made of them
// before the test.
inline py::object read_options(const Flavor& f, py::handle stage) {
    py::object options = stage_value(f, stage, "options", py::list());
    if (f.options_listed_first) return as_list(options);
    return options;
}

inline void check_agent_direct(const Flavor& f, py::handle agent, py::handle smap) {
    py::object it = steal(PyObject_GetIter(items_of(agent).ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        auto [key, value] = unpack2(steal(p));
        if (!contains(smap, key)) refuse_unknown_stage(f, key, smap);
        if (value.is_none()) continue;
        py::object options = read_options(f, getitem(smap, key));
        if (!contains(options, value)) refuse_option(f, value, key, false, options, false, py::none());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

inline void check_agent(const Flavor& f, py::handle agent, py::handle smap) {
    if (py::object g = rebound(f, kCheckAgent)) {
        g(agent, smap);
        return;
    }
    check_agent_direct(f, agent, smap);
}

// ------------------------------------------------------------------ resolvers

inline py::object agent_or_empty(py::handle agent) { return agent.is_none() ? py::dict() : borrow(agent); }

// The flat resolver walks the pipeline twice and the per-pool resolver once
// per pool, so a one-shot iterator is taken into a list first; otherwise the
// later walks saw no stages and resolved them away without a word.
inline py::object reiterable_pipeline(py::handle pipeline) {
    if (PyIter_Check(pipeline.ptr())) return as_list(pipeline);
    return borrow(pipeline);
}

inline py::object resolve_flat(const Flavor& f, py::handle agent_in, py::handle pipeline_in) {
    py::object pipeline = reiterable_pipeline(pipeline_in);
    py::list offending;
    {
        py::object it = steal(PyObject_GetIter(pipeline.ptr()));
        while (PyObject* s = PyIter_Next(it.ptr())) {
            py::object stage = steal(s);
            if (truthy(stage_value(f, stage, "per_pool_default", py::none())))
                offending.append(stage_value(f, stage, "name", py::str("<unknown>")));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (!offending.empty())
        refuse(f,
               join_str({py::str("transform_pipeline has per_pool_default on stage(s) "), shown(offending, true),
                    py::str(f.per_pool_refusal_tail)}),
               nullptr, false, py::none());
    py::object agent = agent_or_empty(agent_in);
    py::object smap = stage_map(f, pipeline);
    check_agent(f, agent, smap);
    py::object out = ordered_dict(f);
    py::object it = steal(PyObject_GetIter(items_of(smap).ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        auto [name, stage] = unpack2(steal(p));
        if (contains(agent, name))
            setitem(out, name, getitem(agent, name));
        else
            setitem(out, name, stage_value(f, stage, "default", py::none()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

inline py::object resolve_for_pool_direct(const Flavor& f, py::handle agent_in, py::handle pipeline,
                                          py::handle pool_id) {
    py::object agent = agent_or_empty(agent_in);
    py::object smap = stage_map(f, pipeline);
    {
        py::object it = steal(PyObject_GetIter(agent.ptr()));
        while (PyObject* k = PyIter_Next(it.ptr())) {
            py::object key = steal(k);
            if (!contains(smap, key)) refuse_unknown_stage(f, key, smap);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object out = ordered_dict(f);
    // A chosen or per-pool value of None switches the stage off unchecked;
    // the listing flavour reads the options before that test.
    auto take = [&](py::handle name, py::handle stage, py::handle value, bool per_pool_default) {
        if (!f.options_listed_first && value.is_none()) {
            setitem(out, name, value);
            return;
        }
        py::object options = read_options(f, stage);
        if (!value.is_none() && !contains(options, value))
            refuse_option(f, value, name, per_pool_default, options, true, pool_id);
        setitem(out, name, value);
    };
    py::object it = steal(PyObject_GetIter(items_of(smap).ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        auto [name, stage] = unpack2(steal(p));
        if (contains(agent, name)) {
            take(name, stage, getitem(agent, name), false);
            continue;
        }
        py::object ppd = stage_value(f, stage, "per_pool_default", py::none());
        if (truthy(ppd) && contains(ppd, pool_id)) {
            take(name, stage, getitem(ppd, pool_id), true);
            continue;
        }
        setitem(out, name, stage_value(f, stage, "default", py::none()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

inline py::object resolve_per_pool(const Flavor& f, py::handle agent, py::handle pipeline_in, py::handle pool_ids) {
    py::object pipeline = reiterable_pipeline(pipeline_in);
    py::object out = ordered_dict(f);
    py::object it = steal(PyObject_GetIter(pool_ids.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        py::object pool_id = steal(p);
        py::object resolved = [&]() -> py::object {
            if (py::object g = rebound(f, kResolveForPool)) return g(agent, pipeline, pool_id);
            return resolve_for_pool_direct(f, agent, pipeline, pool_id);
        }();
        setitem(out, pool_id, resolved);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

inline py::object validate(const Flavor& f, py::handle agent, py::handle pipeline) {
    if (agent.is_none()) return py::none();
    check_agent(f, agent, stage_map(f, pipeline));
    return py::none();
}

// Ascending by key only, so values are never compared.
inline py::list sorted_items(py::handle mapping) {
    static PyObject* by_key =
        py::object(py::module_::import("operator").attr("itemgetter")(0)).release().ptr();
    py::list items = as_list(items_of(mapping));
    return builtins().attr("sorted")(items, py::arg("key") = py::handle(by_key));
}

inline py::object ordered_from(const Flavor& f, py::handle pairs) { return module_attr(f, "OrderedDict")(pairs); }

inline py::object canonicalize(const Flavor& f, py::handle resolved) {
    if (resolved.is_none() || !truthy(resolved)) return ordered_dict(f);
    py::list items = sorted_items(resolved);
    bool per_pool = true;
    for (py::handle pair : items)
        if (!PyDict_Check(unpack2(pair).second.ptr())) per_pool = false;
    if (!per_pool) return ordered_from(f, items);
    py::object out = ordered_dict(f);
    for (py::handle pair : items) {
        auto [pool_id, inner] = unpack2(pair);
        setitem(out, pool_id, ordered_from(f, sorted_items(inner)));
    }
    return out;
}

// ------------------------------------------------------------------ graph walks

// The containers whose walk has ended without settling the answer. A graph
// built in code may reuse one node object under several parents (g =
// add(g, g) doubles the paths at every level), and walking it once per path
// takes time exponential in the depth; a container walked before is passed
// over instead, which changes no answer. Only exact dicts and lists are
// noted (a subclass may read differently each time), and only once their
// walk has ended, so a graph that contains itself still recurses into the
// recursion error.
class Walked {
public:
    bool has(py::handle o) const { return seen_.count(o.ptr()) != 0; }
    void add(py::handle o) {
        if (!PyDict_CheckExact(o.ptr()) && !PyList_CheckExact(o.ptr())) return;
        if (seen_.insert(o.ptr()).second) held_.push_back(borrow(o));  // no address is reused meanwhile
    }

private:
    std::unordered_set<PyObject*> seen_;
    std::vector<py::object> held_;
};

inline bool is_signal_graph(const Flavor& f, py::handle graph, Walked& walked);

inline bool is_signal_graph_direct(const Flavor& f, py::handle graph, Walked& walked) {
    if (!PyDict_Check(graph.ptr())) return false;
    if (walked.has(graph)) return true;
    RecursionGuard guard(" while walking a signal graph");
    py::object type = dict_get_or(graph, py::str("type"), py::str(""));
    if (f.excluded_types) {
        int r = PySet_Contains(f.excluded_types, type.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return false;
    } else {
        static const char* const excluded[] = {"filtration", "reduction", "boolean", "filter", "string", "float"};
        for (const char* name : excluded)
            if (truthy(steal(PyObject_RichCompare(type.ptr(), py::str(name).ptr(), Py_EQ)))) return false;
    }
    py::object children = dict_get_or(graph, py::str("children"), py::list());
    // Only a list of children is passed over: a dict seen before was seen as
    // a node, while as children it is iterated for its keys.
    const bool child_list = PyList_CheckExact(children.ptr());
    if (!(child_list && walked.has(children))) {
        py::object it = steal(PyObject_GetIter(children.ptr()));
        while (PyObject* c = PyIter_Next(it.ptr())) {
            py::object child = steal(c);
            if (!is_signal_graph(f, child, walked)) return false;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        if (child_list) walked.add(children);
    }
    walked.add(graph);
    return true;
}

inline bool is_signal_graph(const Flavor& f, py::handle graph, Walked& walked) {
    if (py::object g = rebound(f, kIsSignalGraph)) return truthy(g(graph));
    return is_signal_graph_direct(f, graph, walked);
}

inline bool has_filtration_node(const Flavor& f, py::handle graph, Walked& walked);

inline bool equals_filtration(py::handle v) {
    return truthy(steal(PyObject_RichCompare(v.ptr(), py::str("filtration").ptr(), Py_EQ)));
}

inline bool has_filtration_node_direct(const Flavor& f, py::handle graph, Walked& walked) {
    if (!PyDict_Check(graph.ptr())) return false;
    if (walked.has(graph)) return false;
    RecursionGuard guard(" while looking for a filtration node");
    if (equals_filtration(dict_get_or(graph, py::str("type"), py::none())) ||
        equals_filtration(dict_get_or(graph, py::str("op"), py::none())))
        return true;
    py::object it = steal(PyObject_GetIter(graph.attr("values")().ptr()));
    while (PyObject* v = PyIter_Next(it.ptr())) {
        py::object value = steal(v);
        if (PyDict_Check(value.ptr())) {
            if (has_filtration_node(f, value, walked)) return true;
        } else if (PyList_Check(value.ptr()) && !walked.has(value)) {
            py::object inner = steal(PyObject_GetIter(value.ptr()));
            while (PyObject* e = PyIter_Next(inner.ptr())) {
                py::object element = steal(e);
                if (PyDict_Check(element.ptr()) && has_filtration_node(f, element, walked)) return true;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            walked.add(value);
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    walked.add(graph);
    return false;
}

inline bool has_filtration_node(const Flavor& f, py::handle graph, Walked& walked) {
    if (py::object g = rebound(f, kHasFiltration)) return truthy(g(graph));
    return has_filtration_node_direct(f, graph, walked);
}

// ------------------------------------------------------------------ module set-up

inline void define_resolvers(py::module_& m, Flavor& f, bool with_validator) {
    Flavor* fp = &f;
    f.define(
        m, kStageValue,
        [](py::object stage, py::object key, py::object dflt) { return stage_value_direct(stage, key, dflt); },
        py::arg("stage"), py::arg("key"), py::arg("default") = py::none());
    f.define(m, kStageMap, [fp](py::object pipeline) { return stage_map_direct(*fp, pipeline); },
             py::arg("transform_pipeline"));
    f.define(m, kCheckAgent, [fp](py::object agent, py::object smap) { check_agent_direct(*fp, agent, smap); },
             py::arg("agent_metaparams"), py::arg("stage_map"));
    m.def("resolve_metaparameters",
          [fp](py::object agent, py::object pipeline) { return resolve_flat(*fp, agent, pipeline); },
          "Resolve an agent's per-stage choices against a pipeline without per-pool defaults.",
          py::arg("agent_metaparams"), py::arg("transform_pipeline"));
    f.define(
        m, kResolveForPool,
        [fp](py::object agent, py::object pipeline, py::object pool_id) {
            return resolve_for_pool_direct(*fp, agent, pipeline, pool_id);
        },
        py::doc("Resolve an agent's per-stage choices for one signal pool."), py::arg("agent_metaparams"),
        py::arg("transform_pipeline"), py::arg("pool_id"));
    m.def("resolve_metaparameters_per_pool",
          [fp](py::object agent, py::object pipeline, py::object pool_ids) {
              return resolve_per_pool(*fp, agent, pipeline, pool_ids);
          },
          "Resolve an agent's per-stage choices for each pool id, in the order given.",
          py::arg("agent_metaparams"), py::arg("transform_pipeline"), py::arg("pool_ids"));
    if (with_validator)
        m.def("validate_metaparameters",
              [fp](py::object agent, py::object pipeline) { return validate(*fp, agent, pipeline); },
              "Check an agent's per-stage choices against a pipeline; None, or the first refusal.",
              py::arg("agent_metaparams"), py::arg("transform_pipeline"));
    m.def("canonicalize", [fp](py::object resolved) { return canonicalize(*fp, resolved); },
          "Resolved metaparameters (flat or per pool) with keys in ascending order.", py::arg("resolved"));
}

inline void define_walks(py::module_& m, Flavor& f, const char* signal_doc) {
    Flavor* fp = &f;
    f.define(m, kIsSignalGraph,
             [fp](py::object graph) {
                 Walked walked;
                 return is_signal_graph_direct(*fp, graph, walked);
             },
             py::doc(signal_doc), py::arg("graph"));
    f.define(m, kHasFiltration,
             [fp](py::object graph) {
                 Walked walked;
                 return has_filtration_node_direct(*fp, graph, walked);
             },
             py::doc("True when a node of type or op \"filtration\" lies anywhere in the graph: under any "
                     "key, and in lists of nodes."),
             py::arg("graph"));
}

}  // namespace metap
}  // namespace tmn
