// What the search module makes at load: sibling imports, standard bindings,
// the logger, constants, status sets, module state, error classes and the
// search records. Loading defines and builds only: no thread, hook or handler.
#include <vector>

#include "py/dataclass_record.hpp"
#include "py/module_entry.hpp"
#include "foundations.hpp"

namespace tmn::blueprints::found {

namespace {

// Each pair is the name in the source module, then the name bound here: {"BacktestStats",
// "_BacktestStats"} reads the first and binds the second. Binding goes pair by pair, so a failure
// leaves the earlier names in place.
void import_names(py::module_& m, const char* module, std::initializer_list<std::pair<const char*, const char*>> names) {
    for (const auto& [name, bound] : names) m.attr(bound) = tmn::import_name(module, name);
}

// The metaparameter functions, taken from the public module, or from the
// fallback when that import fails as an import would (missing module or name).
void import_metaparameters(py::module_& m) {
    static const std::pair<const char*, const char*> names[] = {
        {"canonicalize", "_canonicalize_metaparameters"},
        {"resolve_metaparameters", "_resolve_metaparameters"},
        {"resolve_metaparameters_per_pool", "_resolve_metaparameters_per_pool"}};
    // Collected here and bound only once all three are found, so the module does not end up with a
    // mix of public and fallback functions. If the public module lacks just the second name, all
    // three come from the fallback.
    py::object bound[3];
    try {
        py::module_ mod = py::module_::import("tallowmere.rehearse_atoms.metaparameters");
        for (int i = 0; i < 3; ++i) {
            PyObject* v = PyObject_GetAttrString(mod.ptr(), names[i].first);
            if (!v) {
                // Only a missing attribute becomes an ImportError. Any other exception, for
                // instance from a module-level __getattr__, keeps its own type.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                raise(PyExc_ImportError, std::string("cannot import name '") + names[i].first +
                                             "' from 'tallowmere.rehearse_atoms.metaparameters'");
            }
            bound[i] = steal(v);
        }
    } catch (py::error_already_set& e) {
        // ModuleNotFoundError is a subclass of ImportError, so a missing module and a missing name
        // both lead to the fallback. A SyntaxError or another failure inside the public module is
        // passed on and fails the load.
        if (!e.matches(PyExc_ImportError)) throw;
        // As `from ... import`: a name the fallback lacks is an ImportError too.
        for (int i = 0; i < 3; ++i) bound[i] = tmn::import_name("tallowmere._rehearse_atoms", names[i].first);
    }
    for (int i = 0; i < 3; ++i) m.attr(names[i].second) = bound[i];
}

// Duplicates collapse. A frozen result is hashable and cannot be changed by Python code that reads
// the module attribute; the other kind can.
py::object text_set(std::initializer_list<const char*> items, bool frozen) {
    py::list l;
    for (const char* s : items) l.append(py::str(s));
    return frozen ? py::object(py::frozenset(l)) : py::object(py::set(l));
}

// Unlike text_set, keeps the order given, and any duplicates.
py::tuple text_tuple(std::initializer_list<const char*> items) {
    py::list l;
    for (const char* s : items) l.append(py::str(s));
    return py::tuple(l);
}

// ------------------------------------------------------------------ errors

void search_error_init(py::object self, py::object error_code, py::object recovery_advice, py::object message,
                       py::object status) {
    self.attr(pyname("error_code")) = error_code;
    self.attr(pyname("recovery_advice")) = recovery_advice;
    self.attr(pyname("message")) = message;
    self.attr(pyname("status")) = status;
    // Exception construction has already put the positional constructor arguments in args. This
    // call narrows args to the message alone, so str(error) shows just that text, while the other
    // values remain available as attributes.
    py::handle(PyExc_Exception).attr(pyname("__init__"))(self, message);
}

// Sorting makes the text independent of set iteration order: {"std", "mean"} gives "mean, std".
py::str sorted_join(py::handle items) {
    return py::str(", ").attr(pyname("join"))(sorted(items));
}

// Builds its message from the parts only when none is given. With source kind "rotation" and
// "name" missing, the text is "vocabulary rotation entry violates canonical contract; missing
// fields: name".
void vocab_schema_error_init(py::object self, py::object source_kind, py::object missing, py::object unexpected,
                             py::object entry, py::object message) {
    py::str kind = str_of(source_kind);
    // Copies any iterable into an immutable set, so a later change to the caller's collection does
    // not alter the error. A bare string would be split into its letters, so callers must pass a
    // collection of names.
    py::frozenset miss(missing);
    py::frozenset unexp(unexpected);
    self.attr(pyname("source_kind")) = kind;
    self.attr(pyname("missing")) = miss;
    self.attr(pyname("unexpected")) = unexp;
    self.attr(pyname("entry")) = entry;
    // Only None asks for the built text; an empty string counts as a message and is kept.
    if (message.is_none()) {
        py::list parts;
        parts.append(py::str("vocabulary {0} entry violates canonical contract").attr(pyname("format"))(kind));
        if (py::len(miss)) parts.append(py::str("missing fields: ") + sorted_join(miss));
        if (py::len(unexp)) parts.append(py::str("unexpected fields: ") + sorted_join(unexp));
        message = py::str("; ").attr(pyname("join"))(parts);
    }
    py::handle(PyExc_ValueError).attr(pyname("__init__"))(self, message);
}

// Same scheme as vocab_schema_error_init, but for a stored row: it carries the row id and has no
// set of unexpected fields.
void row_schema_error_init(py::object self, py::object source_kind, py::object missing, py::object row_id,
                           py::object message) {
    py::str kind = str_of(source_kind);
    py::frozenset miss(missing);
    self.attr(pyname("source_kind")) = kind;
    self.attr(pyname("missing")) = miss;
    self.attr(pyname("row_id")) = row_id;
    if (message.is_none()) {
        // The id is shown with repr, so the string "7" and the number 7 can be told apart: kind
        // "signal" with id "7" and "era_id" missing gives "signal row '7' payload_json schema
        // violation; missing keys: era_id".
        py::object text = py::str("{0} row {1!r} payload_json schema violation").attr(pyname("format"))(kind, row_id);
        if (py::len(miss)) text = text + py::str("; ") + py::str("missing keys: ") + sorted_join(miss);
        message = text;
    }
    py::handle(PyExc_ValueError).attr(pyname("__init__"))(self, message);
}

void register_errors(py::module_& m) {
    py::dict ns = class_namespace(m, "Raised when a fatal error occurs during search.");
    ns["__init__"] = method_object("__init__", &search_error_init, py::arg("error_code"), py::arg("recovery_advice"),
                                   py::arg("message"), py::arg("status"));
    make_class(m, "SearchError", py::make_tuple(py::handle(PyExc_Exception)), ns);
    // raise_violation finds this class by its module name, so the two must stay in step. As a
    // RuntimeError and not an OSError, it passes through an "except OSError" that a template puts
    // around open.
    make_exception(m, "TemplateSandboxViolation", PyExc_RuntimeError,
                   "Raised when template code attempts forbidden direct system access.");
}

void register_late_errors(py::module_& m) {
    make_exception(m, "SubmissionProtocolError", PyExc_RuntimeError,
                   "Raised when a successful submission response violates the client protocol.");
    py::dict vns = class_namespace(m);
    vns["__doc__"] = py::none();
    // Everything after source_kind is keyword-only. The default objects are shared between calls,
    // which is harmless here because empty tuples and None are immutable.
    vns["__init__"] = method_object("__init__", &vocab_schema_error_init, py::arg("source_kind"), py::kw_only(),
                                    py::arg("missing") = py::tuple(), py::arg("unexpected") = py::tuple(),
                                    py::arg("entry") = py::none(), py::arg("message") = py::none());
    make_class(m, "VocabSchemaError", py::make_tuple(py::handle(PyExc_ValueError)), vns);
    py::dict rns = class_namespace(m);
    rns["__doc__"] = py::none();
    rns["__init__"] = method_object("__init__", &row_schema_error_init, py::arg("source_kind"), py::kw_only(),
                                    py::arg("missing") = py::tuple(), py::arg("row_id") = py::none(),
                                    py::arg("message") = py::none());
    make_class(m, "RowSchemaError", py::make_tuple(py::handle(PyExc_ValueError)), rns);
}

// ------------------------------------------------------------------ records


void register_records(py::module_& m) {
    // The typing objects are needed at run time because each field specification carries a real
    // Python type object as its annotation.
    py::object Optional = py::module_::import("typing").attr(pyname("Optional"));
    py::object Any = py::module_::import("typing").attr(pyname("Any"));
    py::object b = builtins();
    py::object t_bool = b.attr(pyname("bool")), t_int = b.attr(pyname("int")), t_float = b.attr(pyname("float")), t_str = b.attr(pyname("str"));
    py::object t_list = b.attr(pyname("list")), t_dict = b.attr(pyname("dict"));
    // Calling __getitem__ is the C++ spelling of Optional[float]; the next three lines do the same
    // for their types.
    py::object opt_float = Optional.attr(pyname("__getitem__"))(t_float);
    py::object opt_str = Optional.attr(pyname("__getitem__"))(t_str);
    py::object opt_bool = Optional.attr(pyname("__getitem__"))(t_bool);
    py::object opt_dict = Optional.attr(pyname("__getitem__"))(t_dict);
    py::object none = py::none();
    // The last two members of a FieldSpec are a default value and a factory; a null object marks
    // the one not used. plain is for immutable defaults, which instances can share.
    auto plain = [&](const char* n, py::object t, py::object d) { return FieldSpec{n, t, d, py::object()}; };
    // For mutable defaults: the type itself serves as the factory, so that records need not share
    // one list or dict.
    auto fresh = [&](const char* n, py::object t, py::object f) { return FieldSpec{n, t, py::object(), f}; };
    py::object f0 = py::float_(0.0), i0 = py::int_(0), no = py::bool_(false), empty = py::str("");

    // The docstring states the number of fields, so adding or removing one means changing that
    // text too. The fields that default to None keep "no value" apart from a real zero:
    // last_poll_time starts as None, not 0.0.
    make_record(m, "SearchStatus", "Current search state snapshot (23 fields).",
                {plain("running", t_bool, no), plain("n_jobs", t_int, i0), plain("total_evaluated", t_int, i0),
                 plain("total_found", t_int, i0), plain("signals_per_hour", t_float, f0),
                 plain("elapsed_seconds", t_float, f0), plain("memory_usage_mb", t_float, f0),
                 plain("batch_tier", t_str, empty), plain("t_batch", t_int, i0), plain("era", t_str, empty),
                 fresh("errors", t_list, t_list), plain("crash_count", t_int, i0),
                 plain("sync_progress", opt_float, none), plain("error_code", opt_str, none),
                 plain("recovery_advice", opt_str, none), plain("submission_queued", t_int, i0),
                 plain("submission_pending", t_int, i0), plain("submission_accepted", t_int, i0),
                 plain("submission_rejected", t_int, i0), plain("submission_retrying", t_int, i0),
                 plain("submission_discarded", t_int, i0), plain("submission_backoff", t_bool, no),
                 plain("last_poll_time", opt_float, none)});
    // mi_passed has three states, None, false and true, while passed starts as false. A reader
    // that tests mi_passed for truth alone would treat None as a failure.
    make_record(m, "BacktestResult", "Result from expression evaluation.",
                {fresh("expression", t_dict, t_dict), plain("passed", t_bool, no), plain("stats", Any, none),
                 plain("factor_pnl", Any, none), plain("per_column_stats", opt_dict, none),
                 plain("portfolio_returns", Any, none), plain("processed_weights", Any, none),
                 plain("mi_score", opt_float, none), plain("mi_passed", opt_bool, none),
                 plain("submitted", t_bool, no), plain("structural_failed", t_bool, no)});
}

// An ordinary class with one required argument. It defines no equality, so two receipts with the
// same submission_id still compare unequal.
void register_receipt_record(py::module_& m) {
    py::dict ns = class_namespace(m);
    ns["__doc__"] = py::none();
    ns["__init__"] = method_object(
        "__init__", [](py::object self, py::object submission_id) { self.attr(pyname("submission_id")) = submission_id; },
        py::arg("submission_id"));
    make_class(m, "_ReceiptRecord", py::make_tuple(builtins().attr(pyname("object"))), ns);
}

}  // namespace

// The order matters where a later step reads an earlier binding: _builtins and _sqlite3 must be
// bound before the original entry points are taken from them. The names also serve code that looks
// up module globals while running, such as scope_enter, which reads threading.
void register_setup(py::module_& m) {
    // Standard modules and helpers.
    for (const char* name : {"bisect", "inspect", "json", "logging", "math", "multiprocessing", "os", "random",
                             "threading", "time", "uuid", "weakref"})
        m.attr(name) = py::module_::import(name);
    // This is the real builtins module, not a copy, so the guard that the hook install assigns to
    // its open attribute takes effect across the whole process.
    m.attr(pyname("_builtins")) = py::module_::import("builtins");
    m.attr(pyname("_sqlite3")) = py::module_::import("sqlite3");
    m.attr(pyname("contextmanager")) = py::module_::import("contextlib").attr(pyname("contextmanager"));
    py::module_ dc = py::module_::import("dataclasses");
    m.attr(pyname("dataclass")) = dc.attr(pyname("dataclass"));
    m.attr(pyname("field")) = dc.attr(pyname("field"));
    py::module_ typing = py::module_::import("typing");
    m.attr(pyname("Any")) = typing.attr(pyname("Any"));
    m.attr(pyname("Optional")) = typing.attr(pyname("Optional"));

    // getLogger returns the same object for the same name, so levels and handlers set elsewhere on
    // this name apply here. No handler is added at load.
    m.attr(pyname("logger")) = py::module_::import("logging").attr(pyname("getLogger"))("tallowmere.quest_blueprints");
    m.attr(pyname("_NOT_AUTHENTICATED_MESSAGE")) = "Not authenticated. Run register() or login(private_key) first.";

    // Siblings, in load order; a failure of orders 1 to 5 fails the load.
    import_names(m, "tallowmere.sync", {{"SyncManager", "SyncManager"}});
    import_names(m, "tallowmere.quest_ledger",
                 {{"BacktestStats", "_BacktestStats"},
                  {"_ensure_submission_sim_parent", "_ensure_submission_sim_parent"},
                  {"_synthetic_submission_sim_id", "_synthetic_submission_sim_id"}});
    import_names(m, "tallowmere.obfuscation", {{"ObfuscationManager", "ObfuscationManager"}});
    import_names(m, "tallowmere.errors", {{"SdkRuntimeNotReadyError", "SdkRuntimeNotReadyError"}});
    import_names(m, "tallowmere.filing_state_alert", {{"notify_submission_status", "notify_submission_status"}});
    import_metaparameters(m);

    // Intervals and thresholds of the search threads.
    m.attr(pyname("SUPERVISOR_HEALTH_CHECK_INTERVAL")) = 0.5;
    // These are module attributes, not C++ constants, so Python code can read or rebind them.
    // Those written with a decimal point become Python floats; the failure threshold becomes an
    // int.
    m.attr(pyname("SYNC_POLL_INTERVAL")) = 1.0;
    m.attr(pyname("ERA_POLL_INTERVAL")) = 1.0;
    m.attr(pyname("SUBMISSION_POLL_INTERVAL")) = 0.5;
    m.attr(pyname("POLLING_INTERVAL")) = 1.0;
    m.attr(pyname("SUBMISSION_QUEUE_LEASE_SECONDS")) = 300.0;
    m.attr(pyname("_INFRASTRUCTURE_FAILURE_THRESHOLD")) = 10;
    py::module_ threading = py::module_::import("threading");
    m.attr(pyname("_REPLACEMENT_ABORT_BOOTSTRAP_LOCK")) = threading.attr(pyname("Lock"))();

    // Search-active state and the management refusal.
    m.attr(pyname("_search_active")) = false;
    // Bumped by each search() start that sets the flag (the handle carries its own).
    m.attr(pyname("_search_activation")) = 0;
    // A plain Lock is not reentrant: code that already holds it must not call anything that takes
    // it again.
    m.attr(pyname("_search_active_lock")) = threading.attr(pyname("Lock"))();
    // Holds its members weakly, so being listed here does not keep a handle alive, and a collected
    // handle drops out by itself. The next attribute is an ordinary strong reference and must be
    // set back to None to let its handle go.
    m.attr(pyname("_active_handles")) = py::module_::import("weakref").attr(pyname("WeakSet"))();
    m.attr(pyname("_active_search_handle")) = py::none();
    m.attr(pyname("_MANAGEMENT_ACTIVE_ERROR")) =
        "Cannot delete evaluations while a search is running. Call handle.stop() first.";

    register_errors(m);

    // Sandbox state: the entry points in place now are the ones the guards
    // hand other threads' calls to.
    m.attr(pyname("_template_sandbox_lock")) = threading.attr(pyname("Lock"))();
    // Starts empty, so no thread is sandboxed at load. It is a real set, which lets the membership
    // test and SandboxLift use the direct set calls.
    m.attr(pyname("_template_sandbox_threads")) = py::set();
    // False sends the first install down the path that saves urlopen before replacing it.
    m.attr(pyname("_template_sandbox_hooks_installed")) = false;
    // Must be read before the hooks go in: afterwards this attribute is the guard, and a guard
    // that had itself as target would call itself without end.
    m.attr(pyname("_original_open")) = m.attr(pyname("_builtins")).attr(pyname("open"));
    m.attr(pyname("_original_sqlite_connect")) = m.attr(pyname("_sqlite3")).attr(pyname("connect"));
    // A placeholder until the first hook install, which imports urllib.request and saves its
    // urlopen here. Loading this module does not itself import urllib.request.
    m.attr(pyname("_original_urllib_urlopen")) = py::none();

    register_records(m);
    py::object accepted = text_set({"found", "useful"}, false);
    py::object rejected = text_set({"is_rejected", "not_useful", "os_failed", "useful_transition_failed"}, false);
    m.attr(pyname("_SUBMISSION_ACCEPTED_STATUSES")) = accepted;
    m.attr(pyname("_SUBMISSION_REJECTED_STATUSES")) = rejected;
    // The union is a new set of six statuses, the two accepted and the four rejected. It is
    // computed once, so a status added later to either source set does not appear here.
    m.attr(pyname("_SUBMISSION_TERMINAL_STATUSES")) = accepted.attr(pyname("__or__"))(rejected);

    register_late_errors(m);
    m.attr(pyname("_REQUIRED_ROW_PAYLOAD_KEYS")) = text_tuple({"eval_id", "submission_type", "era_id"});
    py::object function_fields =
        text_set({"name", "function_type", "function_family", "function_subfamily", "param_schema"}, true);
    m.attr(pyname("_ROTATION_REQUIRED_FIELDS")) = function_fields;
    // The rotation fields without function_subfamily, four names instead of five. The next set
    // forbids exactly that fifth name. Keep the two sets disjoint, or no entry could satisfy both.
    m.attr(pyname("_FILTRATION_REQUIRED_FIELDS")) = text_set({"name", "function_type", "function_family", "param_schema"}, true);
    m.attr(pyname("_FILTRATION_FORBIDDEN_FIELDS")) = text_set({"function_subfamily"}, true);
    // The same five names as the rotation set, but built separately, so a change to one list does
    // not carry over to the other.
    m.attr(pyname("_REDUCTION_REQUIRED_FIELDS")) =
        text_set({"name", "function_type", "function_family", "function_subfamily", "param_schema"}, true);
    // Features use feature_family and feature_subfamily where the function sets use
    // function_family and function_subfamily, and they require no param_schema.
    m.attr(pyname("_FEATURE_REQUIRED_FIELDS")) = text_set({"name", "function_type", "feature_family", "feature_subfamily",
                                                   "rotation_families", "feature_hash", "stats"},
                                                  true);
    m.attr(pyname("_FEATURE_STATS_REQUIRED_KEYS")) = text_set({"mean", "std", "pct_nan", "min", "max"}, true);

    register_receipt_record(m);
    // A fresh object compares equal to nothing but itself, so a missing metric cannot be confused
    // with None, zero or NaN. Test for it with "is"; a copy made by pickling would not match.
    m.attr(pyname("_MISSING_BACKTEST_METRIC")) = builtins().attr(pyname("object"))();
    // A tuple, so that code going through the ten metrics meets them in the same order on each
    // run.
    m.attr(pyname("_REQUIRED_BACKTEST_METRICS")) =
        text_tuple({"sharpe", "fitness", "returns", "drawdown", "turnover", "margin", "long_count", "short_count",
                    "delta_exposure", "max_weight"});

    // Limits of the random-weighted template.
    m.attr(pyname("_RANDOM_WEIGHTED_DEFAULT_MAX_NODE_COUNT")) = 100;
    // The hard maximum is ten times the default of 100; keep the default at or below it.
    m.attr(pyname("_RANDOM_WEIGHTED_HARD_MAX_NODE_COUNT")) = 1000;
    // Two weeks in minutes: 14 days x 24 hours x 60 minutes = 20160.
    m.attr(pyname("_RANDOM_WEIGHTED_DEFAULT_BUFFER_DURATION_MINUTES")) = 20160;
    m.attr(pyname("_RANDOM_WEIGHTED_MAX_RECURSIVE_DEPTH")) = 128;
    m.attr(pyname("_RANDOM_WEIGHTED_MAX_ANALYTICS_ROWS")) = 10000;
    m.attr(pyname("_RANDOM_WEIGHTED_MAX_ANALYTICS_NAMES_PER_ROW")) = 64;
    // Tighter than the two limits above taken together: 10000 rows x 64 names allow 640000
    // entries, but with no more than 4096 different names among them.
    m.attr(pyname("_RANDOM_WEIGHTED_MAX_ANALYTICS_UNIQUE_NAMES")) = 4096;
    // Fits a signed 32-bit integer, whose maximum is 2147483647. Even 640000 entries at this
    // weight add up to 6.4e14, below 2^53 (about 9.0e15), so an integer total is still exact in a
    // double.
    m.attr(pyname("_RANDOM_WEIGHTED_MAX_ANALYTICS_WEIGHT")) = 1000000000;
    m.attr(pyname("_RANDOM_WEIGHTED_MAX_ABS_YIELD_RATE")) = 1000.0;
    m.attr(pyname("_RANDOM_WEIGHTED_MAX_ABS_CONFIG_INT")) = 1000000000;
    // The same magnitude as the integer limit above, but written as 1e9 so that Python receives a
    // float.
    m.attr(pyname("_RANDOM_WEIGHTED_MAX_ABS_CONFIG_FLOAT")) = 1e9;
    m.attr(pyname("_RANDOM_WEIGHTED_MAX_DEPTH")) = 6;
    m.attr(pyname("_RANDOM_WEIGHTED_DEFAULT_STATEFUL_WINDOW")) = 20;

    // Submission call contract.
    m.attr(pyname("_SIGNAL_SUBMIT_KWARGS")) =
        text_tuple({"graph", "universe_id", "signal_pool_id", "is_stats", "is_pnl_mi", "metaparameters",
                    "expression_elapsed_seconds", "search_state", "idempotency_key"});
    py::dict defaults;
    defaults["metaparameters"] = py::none();
    defaults["search_state"] = py::none();
    defaults["idempotency_key"] = py::none();
    // One list object, shared by everyone who reads this dict. Code that fills in a default must
    // copy the list before appending, or the added ids would show up in later calls.
    defaults["referenced_signal_ids"] = py::list();
    m.attr(pyname("_SUBMIT_KWARG_DEFAULTS")) = defaults;
}

}  // namespace tmn::blueprints::found
