// Module slot, globals, interned names and the argument binder of the
// module's native functions.
#include "common.hpp"

#include <map>

namespace tmn::insights {

// Holds the module object, which the exec slot stores through this reference. It is null until
// then and owns no reference count, so the lookups below work only once the module has begun to
// load.
PyObject*& module_ptr() {
    static PyObject* m = nullptr;
    return m;
}

// Looks in the module's dict on every call, so a name rebound on the module takes effect at the
// next use. A missing name raises NameError with Python's wording.
py::object global(const char* name) {
    PyObject* d = PyModule_GetDict(module_ptr());
    PyObject* v = PyDict_GetItemString(d, name);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return borrow(v);
}

// PyModule_AddObjectRef takes its own reference, so the caller keeps the one it holds.
void set_global(const char* name, py::handle value) {
    if (PyModule_AddObjectRef(module_ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

namespace {
std::map<std::string, PyObject*>& originals() {
    static std::map<std::string, PyObject*> o;
    return o;
}
}  // namespace

void remember_original(const char* name, py::handle obj) {
    // Kept for the process: a module that is imported again replaces the entry.
    originals()[name] = obj.inc_ref().ptr();
}

// Tells by identity, not equality, whether obj is the very object remembered under name; a name
// never remembered answers false. The reference that remember_original keeps stops a freed
// object's address from matching by chance.
bool is_original(const char* name, py::handle obj) {
    auto it = originals().find(name);
    return it != originals().end() && it->second == obj.ptr();
}

const Names& names() {
    // Built on the first call and kept for the process. If interning fails, the exception leaves
    // the static uninitialised and the next call tries again.
    static const Names n = [] {
        auto s = [](const char* t) {
            PyObject* p = PyUnicode_InternFromString(t);
            if (!p) throw py::error_already_set();
            return p;
        };
        // Strings are matched to fields by position, so this order must follow the fields of
        // Names.
        return Names{s("function_metadata"), s("functions"),          s("feature_metadata"), s("features"),
                     s("function_name"),     s("feature_name"),       s("function_family"),  s("function_subfamily"),
                     s("feature_family"),    s("feature_subfamily"),  s("per_column_stats"), s("sharpe"),
                     s("returns"),           s("turnover"),           s("drawdown"),         s("correlation"),
                     s("passed_thresholds"), s("timestamp"),          s("era_id"),           s("submitted"),
                     s("tree_depth"),        s("value"),              s("")};
    }();
    return n;
}

py::object dict_get_or(py::handle d, py::handle key, py::handle dflt) {
    // Only an exact dict is read directly; a subclass or other mapping goes through its own get(),
    // which it may override.
    if (PyDict_CheckExact(d.ptr())) {
        PyObject* r = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (r) return borrow(r);
        // A null result covers both a missing key and a failed hash or comparison; only the first
        // returns the default.
        if (PyErr_Occurred()) throw py::error_already_set();
        return borrow(dflt);
    }
    return d.attr("get")(key, dflt);
}

// The analyses read these by position after self, so a new entry or a changed order must be
// matched wherever those slots are read.
std::vector<Param> filter_params() {
    std::vector<Param> p;
    for (const char* n : {"era_id", "eval_type", "universe_id", "metaparameters", "function_family",
                          "function_subfamily", "feature_family", "feature_subfamily", "pool_id", "strategy_pool_id",
                          "signal_pool_id"})
        p.push_back(none_opt(n));
    return p;
}

// Reads EvalPool and AggregateBy from the module before looking at the name, so both must be
// registered before even a listing asks for its parameters.
std::vector<Param> analysis_params(const std::string& name) {
    py::object pool_all = global("EvalPool").attr("ALL");
    py::object agg_default = global("AggregateBy").attr("FUNCTION_SUBFAMILY_FEATURE_SUBFAMILY");
    std::vector<Param> p = filter_params();
    auto add = [&](std::initializer_list<Param> tail) { p.insert(p.end(), tail.begin(), tail.end()); };
    if (name == "get_search_stats") {
        add({opt("aggregate_by", agg_default), opt("eval_pool", pool_all), none_opt("time_windows"),
             none_opt("pnl_column"), opt("min_sample_size", py::int_(100)), opt("sort_ascending", py::bool_(false))});
    } else if (name == "get_suggestions") {
        add({opt("aggregate_by", agg_default), none_opt("pnl_column"), opt("min_sample_size", py::int_(100)),
             opt("top_n", py::int_(10))});
    } else if (name == "get_search_patterns") {
        add({opt("eval_pool", pool_all)});
    } else if (name == "get_search_velocity") {
        add({none_opt("windows")});
    } else if (name == "get_yield_analysis") {
        // The recent window stands before the three pool filters.
        p.insert(p.begin() + 8, opt("recent_window_minutes", py::int_(360)));
    } else if (name == "get_correlation_patterns") {
        add({opt("top_n", py::int_(20))});
    } else {
        p.clear();  // the listings take nothing
    }
    return p;
}

const char* analysis_doc(const std::string& name) {
    static const std::map<std::string, const char*> docs = {
        {"get_search_stats", "Aggregated performance statistics with flexible grouping."},
        {"get_suggestions", "Composite-scored focus/avoid suggestions."},
        {"get_search_patterns", "Depth distribution and family yield analysis."},
        {"get_search_velocity", "Evaluation rate across time windows."},
        {"get_yield_analysis", "Era-level and family-level yield breakdown."},
        {"get_correlation_patterns", "Function pair correlation patterns."},
        {"get_available_eras", "Sorted list of distinct era_id values."},
        {"get_available_universes", "Sorted list of distinct universe_id values."},
        {"get_available_aggregations", "List of all AggregateBy enum values in declaration order."}};
    // at() throws std::out_of_range for a name with no entry, so a new analysis needs its text
    // added above.
    return docs.at(name);
}

namespace {

[[noreturn]] void type_error(const std::string& msg) { tmn::raise(PyExc_TypeError, msg); }

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'.
        if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// Positional and keyword arguments onto `params`, with Python's own texts.
std::vector<py::object> bind(const std::string& who, const std::vector<Param>& params, py::args args,
                             py::kwargs kwargs) {
    const size_t n = params.size();
    const size_t given = py::len(args);
    if (given > n) {
        // Parameters without a default set the lower bound. With three parameters, one of them
        // required, four arguments read "takes from 1 to 3 positional arguments but 4 were given".
        size_t required = 0;
        for (const Param& p : params)
            if (!p.dflt) ++required;
        std::string takes = required == n ? std::to_string(n) : "from " + std::to_string(required) + " to " +
                                                                     std::to_string(n);
        std::string plural = n == 1 && required == n ? " positional argument" : " positional arguments";
        type_error(who + "() takes " + takes + plural + " but " + std::to_string(given) +
                   (given == 1 ? " was given" : " were given"));
    }
    // Slots start as null objects, which is how an argument not given stays distinct from an
    // explicit None.
    std::vector<py::object> v(n);
    for (size_t i = 0; i < given; ++i) v[i] = args[i];
    for (auto kv : kwargs) {
        std::string key = tmn::str(kv.first);
        size_t i = 0;
        while (i < n && key != params[i].name) ++i;
        if (i == n) type_error(who + "() got an unexpected keyword argument '" + key + "'");
        if (v[i]) type_error(who + "() got multiple values for argument '" + key + "'");
        v[i] = borrow(kv.second);
    }
    std::vector<std::string> missing;
    // Defaults go in last, so they cannot be mistaken for a repeated argument; missing names are
    // gathered first and reported in one message.
    for (size_t i = 0; i < n; ++i) {
        if (v[i]) continue;
        if (params[i].dflt)
            v[i] = params[i].dflt;
        else
            missing.push_back(params[i].name);
    }
    if (!missing.empty())
        type_error(who + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    return v;
}

}  // namespace

py::object native_function(const char* name, const char* qualname, const char* doc, std::vector<Param> params,
                           Body body) {
    // Makes body look like an ordinary Python function: the pybind11 callable accepts any
    // arguments and binds them itself, while signature and defaults are set by hand for
    // introspection.
    std::string who = qualname;
    py::cpp_function call(
        [who, params, body](py::args args, py::kwargs kwargs) {
            // bind() fills every slot or raises, so body can index the vector in params order
            // without checking for null.
            std::vector<py::object> v = bind(who, params, std::move(args), std::move(kwargs));
            return body(v);
        },
        py::name(pybind_safe_name(name)));
    py::object fn = annotated_function(call, name, module_obj().attr("__name__"), doc, py::dict(), qualname);
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    py::list sig_params;
    py::list defaults;
    for (const Param& p : params) {
        if (p.dflt) {
            sig_params.append(Parameter(p.name, kind, "default"_a = p.dflt));
            defaults.append(p.dflt);
        } else {
            sig_params.append(Parameter(p.name, kind));
        }
    }
    // Signature refuses a required parameter after a defaulted one, so params must list the
    // required ones first.
    fn.attr("__signature__") = inspect.attr("Signature")(sig_params);
    // Python lines __defaults__ up with the last parameters, which fits that order; a function
    // without defaults has None here, not an empty tuple.
    fn.attr("__defaults__") = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    fn.attr("__kwdefaults__") = py::none();
    return fn;
}

double clock_now() {
    // Goes through the module's own time global, so replacing that name replaces the clock.
    py::object t = global("time").attr("time")();
    double now = PyFloat_AsDouble(t.ptr());
    if (now == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return now;
}

// Uses the value's str() form, as in "top_n must be >= 1, got 0", and does not return.
void value_error_with(const char* prefix, py::handle value, const char* suffix) {
    tmn::raise(PyExc_ValueError, std::string(prefix) + tmn::str(value) + suffix);
}

}  // namespace tmn::insights
