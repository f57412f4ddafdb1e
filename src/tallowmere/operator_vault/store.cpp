// OperatorVault: registration and lookup of operator entries, parameter
// validation against an entry's schema, and the creation of operator
// instances, fresh or restored from a saved state.
//
// Every operation reaches the others through the store object (self.get_entry,
// self._validate_and_apply_defaults, ...), so a subclass that specialises one
// of them is honoured throughout.
#include "vault.hpp"

#include <cmath>

namespace vault {

namespace {

using tmn::attr_or;
using tmn::attr_or_none;
using tmn::borrow;
using tmn::contains;
using tmn::steal;
using tmn::str_eq;
using tmn::truthy;

// Looked up once: validation runs for every instance the evaluator creates.
struct Cached {
    PyObject* iter = nullptr;
    PyObject* map = nullptr;
    PyObject* filter = nullptr;
    PyObject* dict = nullptr;
    PyObject* constraint_pair = nullptr;
    PyObject* generator = nullptr;
    // The class's own methods, as its namespace holds them.
    PyObject* iter_constraints = nullptr;
    PyObject* get_entry = nullptr;
    PyObject* validate = nullptr;
    PyObject* inject = nullptr;
};
Cached& cached() {
    static Cached c;
    return c;
}

py::object builtin(const char* name) { return tmn::builtins().attr(name); }

py::object new_dict_from(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) return steal(PyDict_Copy(mapping.ptr()));
    return borrow(cached().dict)(mapping);
}

void set_item(py::handle d, py::handle key, py::handle value) {
    if (PyObject_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object get_item(py::handle d, py::handle key) { return steal(PyObject_GetItem(d.ptr(), key.ptr())); }

// A set as the messages print it: each member in single quotes, in the set's
// own iteration order.
py::str printed_set(py::handle members) {
    py::list parts;
    for (py::handle x : members) parts.append(message({text("'"), x, text("'")}));
    py::str joined = steal(PyUnicode_Join(py::str(", ").ptr(), parts.ptr()));
    return message({text("{"), joined, text("}")});
}

[[noreturn]] void value_error(std::initializer_list<py::handle> parts) { raise(PyExc_ValueError, message(parts)); }

// Whether value is one of a vocabulary's names. A value that cannot be hashed
// (a list, a mapping) is no member: add() refuses it like any other unknown
// type or status instead of letting the set's TypeError out.
bool is_member(py::handle vocabulary, py::handle value) { return tmn::contains_hashable(vocabulary, value); }

// ------------------------------------------------------------------ registry

void vault_init(py::object self, py::object n_alloc, py::object a) {
    py::object coerce = global("_coerce_shape_int");
    py::object n = coerce(n_alloc);
    py::object signals = coerce(a);
    py::dict by_type;
    for (py::handle t : global("VALID_FUNCTION_TYPES")) by_type[t] = py::list();
    self.attr(tmn::pyname("_entries")) = py::dict();
    self.attr(tmn::pyname("_by_type")) = by_type;
    self.attr(tmn::pyname("data_types")) = py::list();
    self.attr(tmn::pyname("plugins")) = py::list();
    self.attr(tmn::pyname("_plugin_templates")) = py::dict();
    self.attr(tmn::pyname("N_alloc")) = n;
    self.attr(tmn::pyname("A")) = signals;
}

void add(py::object self, py::object entry) {
    py::object name = entry.attr(tmn::pyname("name"));
    if (name.is_none() || !truthy(name)) raise(PyExc_ValueError, text("name must be non-empty"));
    py::object function_type = entry.attr(tmn::pyname("function_type"));
    py::object types = global("VALID_FUNCTION_TYPES");
    if (!is_member(types, function_type))
        value_error({text("function_type must be one of "), printed_set(types), text(", got '"), function_type,
                     text("'")});
    py::object status = entry.attr(tmn::pyname("status"));
    py::object statuses = global("VALID_STATUSES");
    if (!is_member(statuses, status))
        value_error({text("status must be one of "), printed_set(statuses), text(", got '"), status, text("'")});
    py::object entries = self.attr(tmn::pyname("_entries"));
    if (contains(entries, name)) {
        py::object registered = get_item(entries, name);
        if (str_eq(registered.attr(tmn::pyname("status")), "approved"))
            raise(global("InvalidFunctionStateError"),
                  message({text("Function '"), name, text("' is approved and cannot be resubmitted")}));
        raise(global("DuplicateFunctionError"), message({text("Function '"), name, text("' is already registered")}));
    }
    // The type's name list is found before anything is stored, so a failure
    // here leaves the store as it was.
    py::object names = get_item(self.attr(tmn::pyname("_by_type")), function_type);
    // Every instance created from the entry walks its schema again; one given
    // as a one-shot iterator (a generator) served the first instance only, and
    // later ones were created with no defaults and no checks. It is kept on the
    // entry as a list of its items.
    py::handle schema_key = tmn::pyname("param_schema");
    py::object schema = entry.attr(schema_key);
    if (PyIter_Check(schema.ptr())) {
        py::object listed = py::reinterpret_steal<py::object>(PySequence_List(schema.ptr()));
        if (!listed) throw py::error_already_set();
        entry.attr(schema_key) = listed;
    }
    set_item(entries, name, entry);
    names.attr(tmn::pyname("append"))(name);
}

bool has(py::object self, py::object name) { return contains(self.attr(tmn::pyname("_entries")), name); }

py::object get_entry(py::object self, py::object name) {
    py::object entries = self.attr(tmn::pyname("_entries"));
    if (PyDict_Check(entries.ptr())) {
        PyObject* e = PyDict_GetItemWithError(entries.ptr(), name.ptr());
        if (e) return borrow(e);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else if (contains(entries, name)) {
        return get_item(entries, name);
    }
    raise(global("UnknownFunctionError"), message({text("Unknown function: '"), name, text("'")}));
}

py::object entry_field(py::object self, py::object name, const char* field) {
    return self.attr(tmn::pyname("get_entry"))(name).attr(tmn::pyname(field));
}

py::list list_all(py::object self) { return steal(PySequence_List(self.attr(tmn::pyname("_entries")).ptr())); }

py::list list_by_function_type(py::object self, py::object function_type) {
    py::object names = self.attr(tmn::pyname("_by_type")).attr(tmn::pyname("get"))(function_type);
    if (names.is_none()) return py::list();
    return steal(PySequence_List(names.ptr()));
}

// ----------------------------------------------------------- validation

// One schema item as a (name, constraint) pair, or None when it declares no
// parameter (no name, or an empty one).
py::object constraint_pair(py::object item) {
    if (PyDict_Check(item.ptr())) {
        py::object name = tmn::dict_get(item, "name");
        if (!truthy(name)) return py::none();
        py::object constraint = steal(PyDict_Copy(item.ptr()));
        if (PyDict_DelItemString(constraint.ptr(), "name") < 0) throw py::error_already_set();
        return py::make_tuple(name, constraint);
    }
    py::object name = attr_or_none(item, "name");
    if (!truthy(name)) return py::none();
    py::dict constraint;
    constraint["type"] = attr_or_none(item, "type");
    if (truthy(attr_or(item, "has_default", py::bool_(false)))) {
        constraint["default"] = attr_or_none(item, "default");
    } else {
        py::object d = attr_or_none(item, "default");
        if (!d.is_none()) constraint["default"] = d;
    }
    for (const char* bound : {"min", "max"}) {
        py::object v = attr_or_none(item, bound);
        if (!v.is_none()) constraint[bound] = v;
    }
    return py::make_tuple(name, constraint);
}

// Lazy: pairs are made as the consumer asks for them, and handed out by a
// generator, as the platform's store hands them out (a consumer may test for
// one). The generator is the standard library's heapq.merge over the one
// iterator, which passes its items through unchanged, in order, one at a time.
py::object iter_param_constraints(py::object /*self*/, py::object schema) {
    const Cached& c = cached();
    py::object pairs;
    if (PyDict_Check(schema.ptr()))
        pairs = borrow(c.iter)(schema.attr(tmn::pyname("items"))());
    else if (!truthy(schema))
        pairs = borrow(c.iter)(py::tuple());
    else
        pairs = borrow(c.filter)(py::none(), borrow(c.map)(borrow(c.constraint_pair), schema));
    return borrow(c.generator)(pairs);
}

bool is_number_not_bool(py::handle v, bool allow_float) {
    if (PyBool_Check(v.ptr())) return false;
    return PyLong_Check(v.ptr()) || (allow_float && PyFloat_Check(v.ptr()));
}

void check_bounds(py::handle name, py::handle value, py::handle constraint) {
    py::handle lo = tmn::pyname("min"), hi = tmn::pyname("max");
    if (contains(constraint, lo)) {
        py::object bound = get_item(constraint, lo);
        if (tmn::compare(value, bound, Py_LT))
            value_error({text("Parameter '"), name, text("' value "), value, text(" below minimum "), bound});
    }
    if (contains(constraint, hi)) {
        py::object bound = get_item(constraint, hi);
        if (tmn::compare(value, bound, Py_GT))
            value_error({text("Parameter '"), name, text("' value "), value, text(" above maximum "), bound});
    }
}

[[noreturn]] void wrong_type(py::handle name, const char* kind, py::handle value) {
    value_error({text("Parameter '"), name, text("' must be "), text(kind), text(", got "),
                 py::str(tmn::type_name(value))});
}

// True when `self.<name>` is the store's own method `original`: no
// subclass, instance attribute or attribute hook puts another in its place,
// so the store may run it without a call through the object.
bool own_method(py::handle self, const char* name, PyObject* original) {
    PyTypeObject* t = Py_TYPE(self.ptr());
    if (t->tp_getattro != PyObject_GenericGetAttr) return false;
    py::handle key = tmn::pyname(name);
    if (!original || _PyType_Lookup(t, key.ptr()) != original) return false;
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict) return true;
    PyObject* own = PyDict_GetItemWithError(*dict, key.ptr());
    if (!own && PyErr_Occurred()) throw py::error_already_set();
    return !own;
}

bool own_iter_constraints(py::handle self) {
    return own_method(self, "_iter_param_constraints", cached().iter_constraints);
}

// The pairs of `schema` as _iter_param_constraints gives them, one at a time,
// without its generator, as f(name, constraint): what every instance the
// evaluator creates validates. A plain dict item is its own constraint (the
// pair's copy differs from it only by its "name", which no check reads).
template <typename F>
void for_each_constraint(py::handle schema, F&& f) {
    if (PyDict_Check(schema.ptr())) {
        for (py::handle pair : py::object(schema.attr(tmn::pyname("items"))())) {
            auto [name, constraint] = tmn::unpack2(pair);
            f(name, constraint);
        }
    } else if (truthy(schema)) {
        for (py::handle item : schema) {
            if (PyDict_CheckExact(item.ptr())) {
                py::object name = tmn::dict_get(item, "name");
                if (truthy(name)) f(name, borrow(item));
                continue;
            }
            py::object pair = constraint_pair(borrow(item));
            if (!truthy(pair)) continue;
            auto [name, constraint] = tmn::unpack2(pair);
            f(name, constraint);
        }
    }
}

py::object validate_and_apply_defaults(py::object self, py::object entry, py::object kwargs) {
    py::object result = new_dict_from(kwargs);
    py::handle k_default = tmn::pyname("default");
    py::object schema = entry.attr(tmn::pyname("param_schema"));
    auto check = [&](py::handle name, py::handle constraint) {
        py::object type = PyDict_CheckExact(constraint.ptr()) ? tmn::dict_get(constraint, "type")
                                                              : constraint.attr(tmn::pyname("get"))("type");
        if (str_eq(type, "data") || str_eq(type, "filtration") || PyList_Check(type.ptr())) return;
        const bool has_default = contains(constraint, k_default);
        if (!tmn::dict_has(result, name)) {
            if (!has_default) value_error({text("Missing required parameter '"), name, text("'")});
            set_item(result, name, get_item(constraint, k_default));
        }
        py::object value = get_item(result, name);
        if (value.is_none() && has_default && get_item(constraint, k_default).is_none()) return;
        if (str_eq(type, "int")) {
            if (!is_number_not_bool(value, false)) wrong_type(name, "int", value);
            check_bounds(name, value, constraint);
        } else if (str_eq(type, "float")) {
            if (!is_number_not_bool(value, true)) wrong_type(name, "float", value);
            const double d = PyFloat_AsDouble(value.ptr());  // an int too large for a double overflows here
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (std::isnan(d) || std::isinf(d))
                value_error({text("Parameter '"), name, text("' cannot be NaN or infinity")});
            check_bounds(name, value, constraint);
        } else if (str_eq(type, "string")) {
            if (!PyUnicode_Check(value.ptr())) wrong_type(name, "string", value);
            py::handle k_values = tmn::pyname("values");
            if (contains(constraint, k_values)) {
                py::object allowed = get_item(constraint, k_values);
                if (!contains(allowed, value))
                    value_error({text("Parameter '"), name, text("' value '"), value,
                                 text("' not in allowed values "), allowed});
            }
        } else if (str_eq(type, "bool")) {
            if (Py_TYPE(value.ptr()) != &PyBool_Type) wrong_type(name, "bool", value);
        }
    };
    if (own_iter_constraints(self)) {
        for_each_constraint(schema, check);
    } else {
        for (py::handle pair : self.attr(tmn::pyname("_iter_param_constraints"))(schema)) {
            auto [name, constraint] = tmn::unpack2(pair);
            check(name, constraint);
        }
    }
    return result;
}

py::object get_window_range(py::object self, py::object name) {
    py::object entry = self.attr(tmn::pyname("get_entry"))(name);
    if (!truthy(entry.attr(tmn::pyname("stateful")))) return py::none();
    // A list schema (the catalog's form) is read through the same pairs as a
    // mapping, so both shapes answer alike.
    py::list minima, maxima;
    py::str lo("min"), hi("max");
    for (py::handle pair : self.attr(tmn::pyname("_iter_param_constraints"))(entry.attr(tmn::pyname("param_schema")))) {
        auto [pname, constraint] = tmn::unpack2(pair);
        if (!PyUnicode_Check(pname.ptr()) || !contains(pname, py::str("window"))) continue;
        if (!str_eq(constraint.attr(tmn::pyname("get"))("type"), "int")) continue;
        if (!contains(constraint, lo) || !contains(constraint, hi)) continue;
        minima.append(get_item(constraint, lo));
        maxima.append(get_item(constraint, hi));
    }
    if (py::len(minima) == 0) return py::none();
    return py::make_tuple(builtin("min")(minima), builtin("max")(maxima));
}

// ---------------------------------------------------------------- instances

// Reductions whose constructors name their parameters otherwise than their
// catalog rows. The catalog gives merit_scaler one `window` and the
// rolling-statistic reductions none for `invert`; the store maps the window
// onto both of merit_scaler's windows and defaults `invert` so that each
// reduction weights as its name says: by inverse volatility, by reward to
// risk, by inverse turnover. Keywords the caller gave always win.
struct Reconciled {
    const char* module_path;
    const char* class_name;
    bool windows;        // window -> sharpe_window, turnover_window
    int invert;          // -1: leave alone; 0/1: default for `invert`
};
const Reconciled kReconciled[] = {
    {"tallowmere.functions.reductions.merit_scaler", "MeritScalerReduction", true, -1},
    {"tallowmere.functions.reductions.scaled_by_swing", "ScaledBySwingReduction", false, 1},
    {"tallowmere.functions.reductions.scaled_by_payoff", "ScaledByPayoffReduction", false, 0},
    {"tallowmere.functions.reductions.scaled_by_churn", "ScaledByChurnReduction", false, 1},
};

py::object reconcile_constructor_kwargs(py::handle entry, py::object kwargs) {
    py::object module_path = attr_or_none(entry, "module_path");
    py::object class_name = attr_or_none(entry, "class_name");
    if (!PyUnicode_Check(module_path.ptr()) || !PyUnicode_Check(class_name.ptr())) return kwargs;
    for (const Reconciled& r : kReconciled) {
        if (!str_eq(module_path, r.module_path) || !str_eq(class_name, r.class_name)) continue;
        py::object kw = new_dict_from(kwargs);
        if (r.windows && tmn::dict_has(kw, "window")) {
            py::object window = kw.attr(tmn::pyname("pop"))("window");
            for (const char* key : {"sharpe_window", "turnover_window"})
                if (!tmn::dict_has(kw, key)) kw[py::str(key)] = window;
        }
        if (r.invert >= 0 && !tmn::dict_has(kw, "invert")) kw[py::str("invert")] = py::bool_(r.invert == 1);
        return kw;
    }
    return kwargs;
}

py::object inject_shape_kwargs(py::object self, py::object entry, py::object /*factory*/, py::object kwargs) {
    py::object n_alloc = self.attr(tmn::pyname("N_alloc"));
    py::object signals = self.attr(tmn::pyname("A"));
    if (n_alloc.is_none() && signals.is_none()) return kwargs;
    py::object kw = new_dict_from(kwargs);
    py::str k_n("N_alloc"), k_a("A");
    if (!contains(kw, k_n) && !n_alloc.is_none()) set_item(kw, k_n, n_alloc);
    if (str_eq(entry.attr(tmn::pyname("function_type")), "reduction") && !contains(kw, k_a) && !signals.is_none())
        set_item(kw, k_a, signals);
    return kw;
}

// The factory's keywords as `factory(**params)` takes them: a dict as it is,
// any other mapping copied through its keys() into a new one. A subclass's
// validation or shape hook may hand back any mapping, and the call reads
// its keywords as a dict's storage.
py::object keyword_dict(py::handle params) {
    if (PyDict_CheckExact(params.ptr())) return borrow(params);
    if (!tmn::has_attr(params, tmn::pyname("keys")))
        raise(PyExc_TypeError, message({text("argument after ** must be a mapping, not "),
                                        py::str(tmn::type_name(params))}));
    py::object kw = steal(PyDict_New());
    if (PyDict_Merge(kw.ptr(), params.ptr(), 1) < 0) throw py::error_already_set();
    return kw;
}

py::object create_instance(py::object self, py::object name, py::kwargs kwargs) {
    const Cached& c = cached();
    py::object entry = own_method(self, "get_entry", c.get_entry) ? get_entry(self, name)
                                                                   : self.attr(tmn::pyname("get_entry"))(name);
    py::object function_type = entry.attr(tmn::pyname("function_type"));
    if (str_eq(function_type, "filtration"))
        raise(PyExc_TypeError, message({text("Cannot create instance for filtration function '"), name,
                                        text("' -- use FiltrationOperator dispatch instead")}));
    py::object params = own_method(self, "_validate_and_apply_defaults", c.validate)
                            ? validate_and_apply_defaults(self, entry, py::dict(kwargs))
                            : self.attr(tmn::pyname("_validate_and_apply_defaults"))(entry, py::dict(kwargs));
    py::object factory = entry.attr(tmn::pyname("factory"));
    if (factory.is_none()) {
        py::object module_path = entry.attr(tmn::pyname("module_path"));
        py::object class_name = entry.attr(tmn::pyname("class_name"));
        if (!truthy(module_path) || !truthy(class_name))
            raise(PyExc_RuntimeError, message({text("Function '"), name, text("' has no SDK-local factory metadata")}));
        py::object mod = global("_import_catalog_module")(module_path);
        factory = py::getattr(mod, class_name);
        entry.attr(tmn::pyname("factory")) = factory;
    }
    if (str_eq(function_type, "rotation") || str_eq(function_type, "reduction")) {
        params = own_method(self, "_inject_shape_kwargs", c.inject)
                     ? inject_shape_kwargs(self, entry, factory, params)
                     : self.attr(tmn::pyname("_inject_shape_kwargs"))(entry, factory, params);
        params = reconcile_constructor_kwargs(entry, params);
    }
    return steal(PyObject_Call(factory.ptr(), py::tuple().ptr(), keyword_dict(params).ptr()));
}

py::object create_instance_from_state(py::object self, py::object name, py::object state, py::kwargs kwargs) {
    py::object entry = self.attr(tmn::pyname("get_entry"))(name);
    py::object instance = py::none();
    if (!truthy(entry.attr(tmn::pyname("stateful")))) {
        // The catalog marks some operators stateless whose instances carry
        // state from row to row (the trade operators); the evaluator saves
        // their states, so a restore asks the instance before refusing.
        // An entry that yields no instance to ask (no factory metadata, a
        // factory that refuses) is stateless as its entry says: the refusal
        // is that one, with the creation's error as its cause.
        py::object stateless = global("InvalidFunctionStateError")(
            message({text("Function '"), name, text("' is stateless")}));
        try {
            instance = self.attr(tmn::pyname("create_instance"))(name, **kwargs);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            tmn::raise_instance_from(stateless, e.value());
        }
        if (!truthy(attr_or(instance, "stateful", py::bool_(false)))) tmn::raise_instance(stateless);
    }
    // The store's own record and the evaluator's restorable state carry
    // function_name and function_version; the evaluator's checkpoint form
    // (name, state_data) carries no version and restores into the current one.
    const bool checkpoint_form = !tmn::has_attr(state, tmn::pyname("function_name")) && tmn::has_attr(state, tmn::pyname("state_data")) &&
                                 tmn::has_attr(state, tmn::pyname("name"));
    py::object state_name = checkpoint_form ? state.attr(tmn::pyname("name")) : state.attr(tmn::pyname("function_name"));
    if (differs(state_name, name))
        raise(global("InvalidFunctionStateError"),
              message({text("State function_name '"), state_name, text("' does not match '"), name, text("'")}));
    if (!checkpoint_form) {
        py::object version = state.attr(tmn::pyname("function_version"));
        py::object entry_version = entry.attr(tmn::pyname("function_version"));
        if (differs(version, entry_version))
            raise(global("InvalidFunctionStateError"),
                  message({text("State function_version "), version, text(" does not match entry function_version "),
                           entry_version, text(" for '"), name, text("'")}));
    }
    if (instance.is_none()) instance = self.attr(tmn::pyname("create_instance"))(name, **kwargs);
    try {
        py::object payload = checkpoint_form ? state.attr(tmn::pyname("state_data")) : attr_or(state, "data", state);
        // An operator whose set_state logs and drops a state it cannot
        // restore (the trade operators) offers the same restore raising what
        // it dropped: a restore that did not apply must not pass for one.
        py::object restore = attr_or_none(instance, "_restore_or_raise");
        if (restore.is_none()) restore = instance.attr(tmn::pyname("set_state"));
        restore(payload);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = global("InvalidFunctionStateError")(
            message({text("Failed to restore state for function '"), name, text("': "), e.value()}));
        tmn::raise_instance_from(err, e.value());
    }
    return instance;
}

py::object with_shape(py::object self, py::object n_alloc, py::object signals) {
    py::object n = n_alloc.is_none() ? py::object(self.attr(tmn::pyname("N_alloc"))) : n_alloc;
    py::object a = signals.is_none() ? py::object(self.attr(tmn::pyname("A"))) : signals;
    py::object cls = borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    py::object derived = cls(py::arg("N_alloc") = n, py::arg("A") = a);
    for (const char* registry : {"_entries", "_by_type", "data_types", "plugins", "_plugin_templates"})
        derived.attr(registry) = self.attr(registry);
    return derived;
}

}  // namespace

void define_store(py::module_& m) {
    Cached& c = cached();
    for (auto [slot, name] : {std::pair<PyObject**, const char*>{&c.iter, "iter"}, {&c.map, "map"},
                              {&c.filter, "filter"}, {&c.dict, "dict"}})
        *slot = builtin(name).release().ptr();
    c.constraint_pair = py::cpp_function(&constraint_pair, py::name("_constraint_pair")).release().ptr();
    c.generator = py::object(py::module_::import("heapq").attr(tmn::pyname("merge"))).release().ptr();
    py::dict ns = tmn::class_namespace(
        m, "Registry of the operator entries expressions may use: lookup, parameter validation and defaults, "
           "shape injection, and instance creation or restore from a saved state.");
    ns["__init__"] = tmn::method_object("__init__", &vault_init, py::kw_only(), py::arg("N_alloc") = py::none(),
                                        py::arg("A") = py::none());
    ns["add"] = tmn::method_object("add", &add, py::arg("entry"));
    ns["has"] = tmn::method_object("has", &has, py::arg("name"));
    ns["get_entry"] = tmn::method_object("get_entry", &get_entry, py::arg("name"));
    ns["get_function_type"] = tmn::method_object(
        "get_function_type", [](py::object s, py::object n) { return entry_field(s, n, "function_type"); },
        py::arg("name"));
    ns["get_family"] = tmn::method_object(
        "get_family", [](py::object s, py::object n) { return entry_field(s, n, "family"); }, py::arg("name"));
    ns["get_arity"] = tmn::method_object(
        "get_arity", [](py::object s, py::object n) { return entry_field(s, n, "arity"); }, py::arg("name"));
    ns["is_stateful"] = tmn::method_object(
        "is_stateful", [](py::object s, py::object n) { return entry_field(s, n, "stateful"); }, py::arg("name"));
    ns["get_function_version"] = tmn::method_object(
        "get_function_version", [](py::object s, py::object n) { return entry_field(s, n, "function_version"); },
        py::arg("name"));
    // The evaluator's shortcuts ask whether a registry carries a replacement
    // factory of its own for an operator; the store never does.
    ns["has_factory"] = tmn::method_object("has_factory", [](py::object, py::object) { return false; },
                                           py::arg("name"));
    ns["list_all"] = tmn::method_object("list_all", &list_all);
    ns["list_by_function_type"] =
        tmn::method_object("list_by_function_type", &list_by_function_type, py::arg("function_type"));
    ns["_iter_param_constraints"] =
        tmn::method_object("_iter_param_constraints", &iter_param_constraints, py::arg("schema"));
    ns["_validate_and_apply_defaults"] = tmn::method_object(
        "_validate_and_apply_defaults", &validate_and_apply_defaults, py::arg("entry"), py::arg("kwargs"));
    ns["get_window_range"] = tmn::method_object("get_window_range", &get_window_range, py::arg("name"));
    ns["create_instance"] = tmn::method_object("create_instance", &create_instance, py::arg("name"));
    ns["_inject_shape_kwargs"] = tmn::method_object("_inject_shape_kwargs", &inject_shape_kwargs,
                                                    py::arg("entry"), py::arg("factory"), py::arg("kwargs"));
    ns["create_instance_from_state"] = tmn::method_object("create_instance_from_state", &create_instance_from_state,
                                                          py::arg("name"), py::arg("state"));
    ns["with_shape"] = tmn::method_object("with_shape", &with_shape, py::kw_only(), py::arg("N_alloc") = py::none(),
                                          py::arg("A") = py::none());
    py::object cls = tmn::make_class(m, "OperatorVault", py::make_tuple(tmn::builtins().attr(tmn::pyname("object"))), ns);
    for (auto [slot, name] : {std::pair<PyObject**, const char*>{&c.iter_constraints, "_iter_param_constraints"},
                              {&c.get_entry, "get_entry"},
                              {&c.validate, "_validate_and_apply_defaults"},
                              {&c.inject, "_inject_shape_kwargs"}}) {
        *slot = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), tmn::pyname(name).ptr());
        Py_XINCREF(*slot);
    }
}

}  // namespace vault
