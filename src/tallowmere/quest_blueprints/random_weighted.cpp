// The built-in template random_weighted: full random rotation trees over the
// vocabulary's SIGNAL-safe rotations and usable features, drawn with weights
// 1 + past yield rate, and its analyser. Set-up happens at the first request;
// the cumulative weight lists are rebuilt whenever the context's analytics
// snapshot is another object. Randomness is the interpreter's process-wide
// generator, called in a fixed order, so random.seed reproduces a run.
#include <cmath>

#include "parts.hpp"
#include "rw.hpp"

namespace tmn::blueprints {

namespace rw {

namespace {

PyObject* cached_module(const char* name) {
    // Held for the process: the interpreter's own modules.
    static PyObject* random_mod = nullptr;
    static PyObject* bisect_mod = nullptr;
    PyObject*& slot = name[0] == 'r' ? random_mod : bisect_mod;
    if (!slot) slot = py::module_::import(name).release().ptr();
    return slot;
}
py::object random_attr(const char* name) { return steal(PyObject_GetAttr(cached_module("random"), pyname(name).ptr())); }

// ------------------------------------------------------------------ native iterators

const char* kStateAttr = "_native_state";

void free_state(PyObject* capsule) {
    delete static_cast<IterState*>(PyCapsule_GetPointer(capsule, "tallowmere.iter_state"));
}

// The state behind `self`; `cap` keeps it alive for the caller's step, since
// the step may run code that rebinds or deletes the object's state slot.
IterState& state_of(py::handle self, py::object& cap) {
    cap = attr_or(self, kStateAttr, py::none());
    void* p = cap.is_none() ? nullptr : PyCapsule_GetPointer(cap.ptr(), "tallowmere.iter_state");
    if (!p) {
        PyErr_Clear();
        raise(PyExc_TypeError, "iterator object has no native state");
    }
    return *static_cast<IterState*>(p);
}

// Raises the RuntimeError a generator turns a StopIteration leaving its
// body into, caused by it; read as the end, the failure would pass for
// exhaustion.
[[noreturn]] void raise_stop_as_failure(py::handle stop) {
    py::object err = steal(PyObject_CallOneArg(PyExc_RuntimeError, py::str("generator raised StopIteration").ptr()));
    PyException_SetCause(err.ptr(), py::reinterpret_borrow<py::object>(stop).release().ptr());
    PyException_SetContext(err.ptr(), py::reinterpret_borrow<py::object>(stop).release().ptr());
    PyErr_SetRaisedException(err.release().ptr());  // as raised, its context kept
    throw py::error_already_set();
}

py::object iter_next(py::handle self) {
    py::object held;
    IterState& st = state_of(self, held);
    // As for a generator: a step that another thread (or the step itself)
    // asks for again while it runs is refused.
    if (st.running) raise(PyExc_ValueError, "generator already executing");
    if (st.done) throw py::stop_iteration();
    py::object item;
    st.running = true;
    try {
        item = st.next();
    } catch (py::error_already_set& e) {
        st.running = false;
        st.done = true;  // a failure ends the iterator, as it ends a generator
        // A StopIteration out of code a step calls would read as the end of
        // the iterator, so a failure would pass for exhaustion; as a
        // generator does, it becomes a RuntimeError caused by it.
        if (!e.matches(PyExc_StopIteration)) throw;
        raise_stop_as_failure(e.value());
    } catch (py::stop_iteration&) {
        st.running = false;
        st.done = true;
        raise(PyExc_RuntimeError, "generator raised StopIteration");
    } catch (...) {
        st.running = false;
        st.done = true;
        throw;
    }
    st.running = false;
    if (!item) {
        st.done = true;
        throw py::stop_iteration();
    }
    st.stepped = true;
    return item;
}

}  // namespace

py::object new_iterator(py::handle cls, std::unique_ptr<IterState> state) {
    py::object obj = steal(PyObject_CallNoArgs(cls.ptr()));
    PyObject* cap = PyCapsule_New(state.get(), "tallowmere.iter_state", &free_state);
    if (!cap) throw py::error_already_set();
    state.release();
    py::setattr(obj, kStateAttr, steal(cap));
    return obj;
}

py::object make_iter_class(py::module_& m, const char* name, const char* doc, bool generator) {
    py::dict ns = class_namespace(m, doc);
    ns["__slots__"] = py::make_tuple(kStateAttr, "__weakref__");
    ns["__iter__"] = method_object("__iter__", [](py::object self) { return self; });
    ns["__next__"] = method_object("__next__", [](py::object self) { return iter_next(self); });
    // As a generator refuses: a copy or an unpickled object would share the
    // native state, so stepping or closing one would move the other.
    ns["__reduce_ex__"] = method_object(
        "__reduce_ex__",
        [](py::object self, py::object) -> py::object {
            raise(PyExc_TypeError, "cannot pickle '" + type_name(self) + "' object");
        },
        py::arg("protocol"));
    if (generator) {
        // A value sent in is ignored: the next graph does not depend on it.
        ns["send"] = method_object("send", [](py::object self, py::object) { return iter_next(self); },
                                   py::arg("value"));
        // An exception thrown in ends the generator and leaves at once, as it
        // would from a generator that does not catch it. Arguments that
        // name nothing to raise are refused first and leave it as it was.
        ns["throw"] = method_object(
            "throw",
            [](py::object self, py::object typ, py::object val, py::object tb) -> py::object {
                py::object held;
                IterState& st = state_of(self, held);
                if (!tb.is_none() && !PyTraceBack_Check(tb.ptr()))
                    raise(PyExc_TypeError, "throw() third argument must be a traceback object");
                py::object exc;
                if (PyExceptionClass_Check(typ.ptr())) {
                    PyErr_SetObject(typ.ptr(), val.is_none() ? nullptr : val.ptr());
                    exc = steal(PyErr_GetRaisedException());
                } else if (PyExceptionInstance_Check(typ.ptr())) {
                    if (!val.is_none()) raise(PyExc_TypeError, "instance exception may not have a separate value");
                    exc = typ;
                } else {
                    raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not " +
                                               type_name(typ));
                }
                if (st.running) raise(PyExc_ValueError, "generator already executing");
                if (!tb.is_none()) PyException_SetTraceback(exc.ptr(), tb.ptr());
                // Between two items the exception leaves the generator's body,
                // so a StopIteration there is a failure, not the end.
                const bool between_items = st.stepped && !st.done;
                st.done = true;
                if (between_items && PyErr_GivenExceptionMatches(exc.ptr(), PyExc_StopIteration))
                    raise_stop_as_failure(exc);
                PyErr_SetRaisedException(exc.release().ptr());
                throw py::error_already_set();
            },
            py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none());
        ns["close"] = method_object("close", [](py::object self) {
            py::object held;
            IterState& st = state_of(self, held);
            if (st.running) raise(PyExc_ValueError, "generator already executing");
            st.done = true;
            return py::none();
        });
    }
    py::object cls = make_class(m, name, py::make_tuple(builtins().attr(pyname("object"))), ns);
    if (generator) py::module_::import("collections.abc").attr(pyname("Generator")).attr(pyname("register"))(cls);
    return cls;
}

// ------------------------------------------------------------------ weighted sampling

py::object cum_weights(py::handle names, py::handle yield_map) {
    py::list cum;
    double total = 0.0;
    py::object get_fn = yield_map.attr(pyname("get"));
    py::float_ zero(0.0);
    for (py::handle name : names) {
        py::object rate = call("_random_weighted_safe_yield_rate", safe_yield_rate, get_fn(name, zero));
        total += std::max(0.0, 1.0 + PyFloat_AsDouble(steal(PyNumber_Float(rate.ptr())).ptr()));
        cum.append(py::float_(total));
    }
    if (total <= 0.0 || !truthy(call("_random_weighted_is_finite_number", is_finite_number, py::float_(total)))) {
        py::list uniform;
        const Py_ssize_t n = py::len(names);
        for (Py_ssize_t i = 0; i < n; ++i) uniform.append(py::float_(static_cast<double>(i + 1)));
        return std::move(uniform);
    }
    return std::move(cum);
}

namespace {

py::object weighted_choice(py::handle items, py::handle cum) {
    py::object total = cum[py::int_(-1)];
    if (le(total, py::float_(0.0)) || !truthy(call("_random_weighted_is_finite_number", is_finite_number, total)))
        return random_attr("choice")(items);
    py::object draw = random_attr("random")();
    py::object r = steal(PyNumber_Multiply(draw.ptr(), total.ptr()));
    py::object bisect_left = steal(PyObject_GetAttr(cached_module("bisect"), pyname("bisect_left").ptr()));
    const Py_ssize_t i = bisect_left(cum, r).cast<Py_ssize_t>();
    const Py_ssize_t n = py::len(items);
    return i < n ? py::object(items[py::int_(i)]) : py::object(items[py::int_(-1)]);
}

py::object build_node(py::handle func_names, py::handle func_specs, py::handle func_weights, py::handle feat_names,
                      py::handle feat_weights, py::handle target_depth) {
    RecursionGuard guard(" while building a random expression");
    auto choose = [](py::handle items, py::handle cum) {
        return call("_weighted_choice", weighted_choice, items, cum);
    };
    py::dict node;
    if (le(target_depth, py::int_(1))) {
        node["type"] = "feature";
        node["node"] = choose(feat_names, feat_weights);
        return std::move(node);
    }
    py::object func = choose(func_names, func_weights);
    py::object spec = func_specs[func];
    py::list children;
    py::object lower = steal(PyNumber_Subtract(target_depth.ptr(), py::int_(1).ptr()));
    for (py::handle param : py::object(spec[py::str("data_params")])) {
        (void)param;
        children.append(call("_build_random_signal_expression", build_node, func_names, func_specs, func_weights,
                             feat_names, feat_weights, lower));
    }
    for (py::handle child : py::object(spec[py::str("config_children")]))
        children.append(steal(PyObject_CallOneArg((PyObject*)&PyDict_Type, child.ptr())));
    node["type"] = "rotation";
    node["node"] = func;
    node["children"] = children;
    return std::move(node);
}

// ------------------------------------------------------------------ the generator

// The widest window that a usable rotation carries, or a null object when
// none carries one: a stateful rotation's integer literals are its windows.
py::object widest_window(py::handle rotations) {
    py::object widest;
    for (py::handle spec : rotations) {
        if (!truthy(get(spec, "stateful", py::bool_(false)))) continue;
        for (py::handle child : py::object(get(spec, "config_children", py::list()))) {
            if (!str_eq(get(child, "type", py::none()), "int")) continue;
            py::object window = get(child, "node", py::none());
            if (!PyLong_Check(window.ptr()) || PyBool_Check(window.ptr()) || le(window, py::int_(0))) continue;
            if (!widest || gt(window, widest)) widest = window;
        }
    }
    return widest;
}

struct Generator : IterState {
    py::object ctx;
    bool ready = false;
    py::object effective_max_depth, func_names, func_specs, feat_names;
    py::object cached_analytics;  // the snapshot the lists came from (held, so its identity stays its own)
    py::object f_cum, fe_cum;

    // Set-up; false when the template has nothing to generate (the reason is logged).
    bool set_up() {
        py::object vocab = global("_normalize_template_vocabulary")(ctx.attr(pyname("vocabulary")));
        py::object max_depth;
        {
            py::object raw = ctx.attr(pyname("max_depth"));
            PyObject* converted = PyNumber_Long(raw.ptr());
            if (!converted) {
                if (!clear_if_conversion_error()) throw py::error_already_set();
                info("random_weighted disabled: invalid max_depth %r", {ctx.attr(pyname("max_depth"))});
                return false;
            }
            max_depth = steal(converted);
        }
        py::object cap = global("_RANDOM_WEIGHTED_MAX_DEPTH");
        if (lt(cap, max_depth)) max_depth = cap;
        if (lt(max_depth, py::int_(2))) {
            info("random_weighted disabled: max_depth %r cannot produce a rotation root", {max_depth});
            return false;
        }
        py::object functions = get(vocab, "functions", py::list());
        py::object features = get(vocab, "features", py::list());
        py::object wl = call("_random_weighted_window_limit", window_limit, ctx, max_depth);
        py::object nl = call("_random_weighted_node_limit", node_limit, ctx);
        py::object registry = call("_random_weighted_runtime_registry", runtime_registry, ctx);
        py::object safe = call("_random_weighted_safe_rotations", safe_rotations, functions, wl, nl, registry);
        feat_names = call("_random_weighted_feature_names", feature_names, features);
        safe = call("_random_weighted_rotations_within_node_budget", rotations_within_node_budget, safe, nl);
        effective_max_depth =
            call("_random_weighted_max_depth_within_node_budget", max_depth_within_node_budget, safe, max_depth, nl);
        const bool no_rotations = py::len(safe) == 0, no_features = py::len(feat_names) == 0;
        if (no_rotations || no_features) {
            if (no_rotations) info("random_weighted disabled: no SIGNAL-safe rotation functions available", {});
            if (no_features) info("random_weighted disabled: no valid features available", {});
            return false;
        }
        if (lt(effective_max_depth, py::int_(2))) {
            info("random_weighted disabled: node budget %r cannot produce a rotation root", {nl});
            return false;
        }
        if (lt(effective_max_depth, max_depth))
            info("random_weighted capped max_depth from %r to %r to stay within node budget %r",
                 {max_depth, effective_max_depth, nl});
        // Windows add up along a path, and a path of a depth-d tree crosses
        // d - 1 rotations. The window limit shares the buffer out among the
        // levels, but it is never below 1, so a buffer shorter than the depth
        // would let a path's windows overrun it: the depth then stays within
        // what the buffer holds of the widest window.
        if (py::object widest = widest_window(safe)) {
            py::object buffer = call("_random_weighted_buffer_duration_limit", buffer_duration_limit, ctx);
            py::object fits = steal(
                PyNumber_Add(steal(PyNumber_FloorDivide(buffer.ptr(), widest.ptr())).ptr(), py::int_(1).ptr()));
            if (lt(fits, py::int_(2))) {
                info("random_weighted disabled: lookback budget %r cannot produce a rotation root", {buffer});
                return false;
            }
            if (lt(fits, effective_max_depth)) {
                info("random_weighted capped max_depth from %r to %r to stay within lookback budget %r",
                     {effective_max_depth, fits, buffer});
                effective_max_depth = fits;
            }
        }
        py::list names;
        py::dict specs;
        for (py::handle spec : safe) {
            py::object name = spec[py::str("name")];
            names.append(name);
            specs[name] = spec;
        }
        func_names = names;
        func_specs = specs;
        return true;
    }

    py::object next() override {
        if (!ready) {
            if (!set_up()) return py::object();
            ready = true;
        }
        py::object depth = random_attr("randint")(2, effective_max_depth);
        py::object analytics = ctx.attr(pyname("analytics"));
        if (!cached_analytics || analytics.ptr() != cached_analytics.ptr()) {
            auto [func_weights, feat_weights] =
                unpack2(call("_random_weighted_yield_maps", yield_maps, analytics, func_names, feat_names));
            f_cum = call("_random_weighted_cum_weights", cum_weights, func_names, func_weights);
            fe_cum = call("_random_weighted_cum_weights", cum_weights, feat_names, feat_weights);
            cached_analytics = analytics;
        }
        return call("_build_random_signal_expression", build_node, func_names, func_specs, f_cum, feat_names, fe_cum,
                    depth);
    }
};

py::object random_weighted(py::handle ctx) {
    auto gen = std::make_unique<Generator>();
    gen->ctx = borrow(ctx);
    return new_iterator(global("_RandomWeightedGenerator"), std::move(gen));
}

}  // namespace

py::object build_expression(py::handle func_names, py::handle func_specs, py::handle func_weights,
                            py::handle feat_names, py::handle feat_weights, py::handle target_depth) {
    return build_node(func_names, func_specs, func_weights, feat_names, feat_weights, target_depth);
}

}  // namespace rw

void init_random_weighted(pybind11::module_& m) {
    namespace py = pybind11;
    rw::make_iter_class(m, "_RandomWeightedGenerator",
                        "The generator of random_weighted: yields template graphs without end.", true);
    rw::register_readers(m);
    rw::register_schema(m);
    rw::register_analytics(m);
    rw::def(m, "_random_weighted_cum_weights", &rw::cum_weights, py::arg("names"), py::arg("yield_map"),
            "Return cumulative positive weights for bisect-based sampling.");
    rw::def(m, "_weighted_choice", &rw::weighted_choice, py::arg("items"), py::arg("cum_weights"),
            "Choose a random item by binary search on precomputed cumulative weights.");
    rw::def(m, "_build_random_signal_expression", &rw::build_expression, py::arg("func_names"),
            py::arg("func_specs"), py::arg("func_weights"), py::arg("feat_names"), py::arg("feat_weights"),
            py::arg("target_depth"), "Build a SIGNAL-safe rotation expression tree of the given depth.");
    rw::def(m, "random_weighted", &rw::random_weighted, py::arg("ctx"),
            "random_weighted(ctx)\n--\n\n"
            "Built-in template: yield-weighted random expression sampling.\n\n"
            "Cold start (no history): uniform sampling.\n"
            "Warm phase: w_i = base_weight * (1 + yield_rate_i), normalized.\n"
            "Depth: uniformly random in [2, max_depth].");
}

}  // namespace tmn::blueprints
