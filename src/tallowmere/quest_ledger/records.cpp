// The ledger's value records, its exception, the status vocabularies and the
// module constants that single operations rely on.
#include "common.hpp"

namespace tmn::ledger {

// Builds the ledger's Python record classes as dataclasses, publishes them on the module, and adds
// the exception, status lists and constants beside them. Each class is described by a list of
// field specs, which make_record turns into dataclass fields and hands to make_dataclass. The
// finished class then goes both on the module and into this registry, keyed by class name, with a
// tuple of its field names in constructor order. The registry holds raw pointers that own a
// reference each, so no Python object is released when C++ statics are destroyed at process exit.
std::map<std::string, std::pair<PyObject*, PyObject*>>& record_registry() {
    static std::map<std::string, std::pair<PyObject*, PyObject*>> r;
    return r;
}

namespace {

// Dict and List exist because dataclasses refuse a plain dict or list as a default; these kinds go
// through default_factory, which gives each instance its own container.
enum class Dflt { Value, Dict, List };

struct FieldSpec {
    const char* name;
    const char* type;
    Dflt kind;
    // Read only when kind is Value; the Dict and List helpers put None here as a filler.
    py::object value;
};

// The default object is shared by all instances of a record, so it must be immutable, as the int,
// float, str, bool and None values used below are.
FieldSpec F(const char* name, const char* type, py::object value) { return {name, type, Dflt::Value, value}; }
FieldSpec FD(const char* name) { return {name, "dict", Dflt::Dict, py::none()}; }
// The type argument changes only the annotation; the default stays a new empty list whatever label
// is given.
FieldSpec FL(const char* name, const char* type = "list") { return {name, type, Dflt::List, py::none()}; }

py::object I0() { return py::int_(0); }
py::object D0() { return py::float_(0.0); }
py::object S0() { return py::str(""); }
py::object N() { return py::none(); }
py::object B0() { return py::bool_(false); }

// A plain mutable record: generated constructor taking every field in order
// or by name, field-by-field equality, no ordering and no hash.
py::object make_record(py::module_& m, const char* name, const char* doc, const std::vector<FieldSpec>& specs) {
    py::module_ dc = py::module_::import("dataclasses");
    py::object field = dc.attr("field");
    py::list fields;
    // The tuple starts with empty slots, so the loop must fill each one exactly once before any
    // Python code sees it.
    py::tuple names(specs.size());
    size_t i = 0;
    for (const FieldSpec& s : specs) {
        py::object spec;
        if (s.kind == Dflt::Value)
            spec = field("default"_a = s.value);
        else if (s.kind == Dflt::Dict)
            spec = field("default_factory"_a = tmn::builtins().attr("dict"));
        else
            spec = field("default_factory"_a = tmn::builtins().attr("list"));
        // make_dataclass takes (name, type, field) triples. Their order fixes the positional
        // constructor arguments, so moving a spec silently changes what positional callers set.
        // Every field has a default, so a new one can go anywhere without a "non-default argument
        // follows default argument" error.
        fields.append(py::make_tuple(s.name, s.type, spec));
        // PyTuple_SET_ITEM steals the reference it is given, hence release(); without it the
        // string would be freed while the tuple still pointed to it.
        PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i++), py::str(s.name).release().ptr());
    }
    py::dict ns;
    // Pickle finds a class again through its module and qualified name, so these two must agree
    // with the attribute set on the module below.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    // A docstring given here stops dataclasses from generating one out of the constructor
    // signature.
    ns["__doc__"] = doc;
    py::object cls = dc.attr("make_dataclass")(name, fields, "namespace"_a = ns, "eq"_a = true,
                                               "module"_a = m.attr("__name__"));
    m.attr(name) = cls;
    // Both objects get an extra reference for the registry, since the local handles drop theirs
    // when this function returns.
    record_registry()[name] = {cls.inc_ref().ptr(), names.inc_ref().ptr()};
    return cls;
}

}  // namespace

void register_records(py::module_& m) {
    make_record(m, "BacktestStats", "Backtest statistics used as input to record methods.",
                {F("sharpe", "float", D0()), F("returns", "float", D0()), F("turnover", "float", D0()),
                 F("drawdown", "float", D0()), F("delta_exposure", "float", D0()), F("max_weight", "float", D0()),
                 F("quality_score", "float", D0()), F("correlation", "float", D0()), FD("liquidity_metrics"),
                 FD("custom_stats")});
    make_record(m, "FunctionStats", "Per-function usage statistics.",
                {F("function_name", "str", S0()), F("rotation_family", "Optional[str]", N()),
                 F("total_evaluations", "int", I0()), F("passed_evaluations", "int", I0()),
                 F("yield_rate", "float", D0())});
    // Lacks the rotation_family of FunctionStats, so positions differ: total_evaluations is the
    // second argument here and the third there.
    make_record(m, "FeatureStats", "Per-feature usage statistics.",
                {F("feature_name", "str", S0()), F("total_evaluations", "int", I0()),
                 F("passed_evaluations", "int", I0()), F("yield_rate", "float", D0())});
    // The dict and list fields default to None, so absent data can be told from an empty
    // container. In BacktestStats, by contrast, liquidity_metrics starts as an empty dict.
    make_record(m, "EvaluationRecord", "Full evaluation record from history query.",
                {F("eval_id", "int", I0()),
                 F("eval_type", "str", S0()),
                 F("era_id", "int", I0()),
                 F("timestamp", "float", D0()),
                 F("universe_id", "str", S0()),
                 F("metaparameters", "Optional[dict]", N()),
                 F("graph", "Optional[dict]", N()),
                 F("tree_depth", "int", I0()),
                 F("passed_thresholds", "bool", B0()),
                 F("sharpe", "float", D0()),
                 F("returns", "float", D0()),
                 F("turnover", "float", D0()),
                 F("drawdown", "float", D0()),
                 F("delta_exposure", "float", D0()),
                 F("max_weight", "float", D0()),
                 F("quality_score", "float", D0()),
                 F("correlation", "float", D0()),
                 F("per_column_stats", "Optional[dict]", N()),
                 F("rejection_reason", "Optional[str]", N()),
                 F("functions", "Optional[list]", N()),
                 F("features", "Optional[list]", N()),
                 F("rotation_families_used", "Optional[list]", N()),
                 F("referenced_signal_ids", "Optional[list]", N()),
                 F("source", "str", S0()),
                 F("submitted", "bool", B0()),
                 F("liquidity_metrics", "Optional[dict]", N()),
                 F("expression_elapsed_seconds", "Optional[float]", N()),
                 F("pool_id", "Optional[str]", N()),
                 F("strategy_pool_id", "Optional[str]", N()),
                 F("signal_pool_id", "Optional[str]", N()),
                 F("is_correlation", "Optional[float]", N()),
                 F("is_pnl_mi", "Optional[float]", N()),
                 F("agent_is_pnl_mi", "Optional[float]", N()),
                 F("is_weights_mi", "Optional[float]", N()),
                 F("failure_reason", "Optional[str]", N()),
                 F("failure_detail", "Optional[str]", N()),
                 F("function_metadata", "Optional[list]", N()),
                 F("feature_metadata", "Optional[list]", N())});
    // The field order is not that of EvaluationRecord: passed_thresholds is third here and ninth
    // there, so values can't be passed across by position.
    make_record(m, "PerColumnStatsRecord", "Lightweight per-column stats record.",
                {F("eval_id", "int", I0()), F("eval_type", "str", S0()), F("passed_thresholds", "bool", B0()),
                 F("per_column_stats", "Optional[dict]", N()), F("rejection_reason", "Optional[str]", N()),
                 F("source", "str", S0())});
    make_record(m, "RejectionCount", "Aggregated rejection count.",
                {F("rejection_reason", "str", S0()), F("count", "int", I0()), F("percentage", "float", D0())});
    make_record(m, "AutoMetadata", "Auto-generated submission metadata.",
                {F("expression_complexity", "int", I0()), F("submission_date", "float", D0()),
                 FL("rotation_families_used")});
    // Equality goes field by field, so the pair (a, b) is not equal to (b, a) even with the same
    // counts.
    make_record(m, "CooccurrencePair", "Function pair co-occurrence.",
                {F("function_a", "str", S0()), F("function_b", "str", S0()), F("total_cooccurrences", "int", I0()),
                 F("passed_cooccurrences", "int", I0())});
    // The rates are stored, not derived: VelocityStats(30, 10) keeps evaluations_per_hour at 0.0
    // unless the caller passes it.
    make_record(m, "VelocityStats", "Evaluation rate statistics.",
                {F("window_minutes", "int", I0()), F("total_evaluations", "int", I0()),
                 F("passed_evaluations", "int", I0()), F("evaluations_per_hour", "float", D0()),
                 F("passes_per_hour", "float", D0())});
    make_record(m, "DeleteResult", "Outcome of an evaluation deletion.",
                {F("signal_rows_deleted", "int", I0()), F("strategy_rows_deleted", "int", I0()),
                 F("signal_rows_remaining", "int", I0()), F("strategy_rows_remaining", "int", I0())});
    make_record(m, "DatabaseInfo", "Size and row counts of the ledger database.",
                {F("file_size_bytes", "int", I0()), F("signal_evaluation_count", "int", I0()),
                 F("strategy_evaluation_count", "int", I0()), F("signal_passed_count", "int", I0()),
                 F("strategy_passed_count", "int", I0()), FD("row_counts"), FD("passed_counts")});
    // Fields follow the column order of the submission_queue table, without its instance and
    // author columns.
    make_record(m, "SubmissionQueueItem", "Item from submission queue.",
                {F("queue_id", "int", I0()), F("eval_id", "int", I0()), F("eval_type", "str", S0()),
                 F("pool_id", "Optional[str]", N()), F("payload_json", "str", S0()), F("era_id", "int", I0()),
                 F("priority", "int", I0()), F("created_at", "float", D0())});
    // The first six positions line up with SubmissionQueueItem, but the seventh is retry_count
    // instead of priority. Both are ints, so a mix-up raises no error.
    make_record(m, "SubmissionRetryItem", "Item from the submission retry table.",
                {F("retry_id", "int", I0()), F("eval_id", "int", I0()), F("eval_type", "str", S0()),
                 F("pool_id", "Optional[str]", N()), F("payload_json", "str", S0()), F("era_id", "int", I0()),
                 F("retry_count", "int", I0()), F("last_rejection_reason", "str", S0()),
                 F("retry_after", "Optional[float]", N()), F("created_at", "float", D0())});
    // Fields follow the submission_status columns up to rejection_reason; keep the two in step. A
    // None in finalized_at corresponds to the NULL that the pending-status index selects on.
    make_record(m, "PendingSubmission", "Non-finalized submission status.",
                {F("status_id", "int", I0()), F("eval_id", "int", I0()), F("eval_type", "str", S0()),
                 F("pool_id", "Optional[str]", N()), F("signal_pool_id", "Optional[str]", N()),
                 F("submission_id", "str", S0()), F("sim_id", "str", S0()), F("era_id", "int", I0()),
                 F("status", "str", S0()), F("submitted_at", "float", D0()),
                 F("last_polled_at", "Optional[float]", N()), F("finalized_at", "Optional[float]", N()),
                 F("is_stats_json", "Optional[str]", N()), F("payment_json", "Optional[str]", N()),
                 F("payment_usdc", "Optional[float]", N()), F("useful_flag", "Optional[int]", N()),
                 F("rejection_reason", "Optional[str]", N())});
    // total is an independent field: SubmissionCounts(queued=2) still has a total of 0, so the
    // caller must supply the sum.
    make_record(m, "SubmissionCounts", "Aggregated submission counts.",
                {F("queued", "int", I0()), F("pending", "int", I0()), F("accepted", "int", I0()),
                 F("rejected", "int", I0()), F("retrying", "int", I0()), F("discarded", "int", I0()),
                 F("total", "int", I0())});
    make_record(m, "RetryCounts", "Retry table totals.", {F("retrying", "int", I0()), F("ready", "int", I0())});

    // With ValueError as the base, callers that already catch ValueError also catch this.
    make_exception(m, "CrossPoolReferenceError", PyExc_ValueError,
                   "Raised when a strategy references a signal from a different pool.");

    py::list valid;
    for (const char* s : {"queued", "pending", "is_validating", "found", "is_rejected", "os_validating", "os_passed",
                          "os_failed", "useful", "not_useful", "paid", "rejected", "useful_transition_failed"})
        valid.append(s);
    m.attr("VALID_STATUSES") = valid;
    // Each entry also appears in VALID_STATUSES, and a new final status has to be added to both
    // lists by hand. The ones left out are queued, pending, is_validating, os_validating and
    // os_passed; os_failed ends a submission but os_passed does not.
    py::list terminal;
    for (const char* s : {"found", "is_rejected", "useful", "not_useful", "os_failed", "paid", "rejected",
                          "useful_transition_failed"})
        terminal.append(s);
    // PyFrozenSet_New returns a new reference, which reinterpret_steal takes over without adding
    // another.
    m.attr("TERMINAL_STATUSES") = py::reinterpret_steal<py::object>(PyFrozenSet_New(terminal.ptr()));

    py::module_ re = py::module_::import("re");
    // A tuple can be passed straight to str.startswith, which then accepts either spelling of the
    // scheme.
    m.attr("_POSTGRES_URL_PREFIXES") = py::make_tuple("postgresql://", "postgres://");
    // Matches calls whose placeholders are already %s, not ?. On "json_extract(metaparameters, %s)
    // = %s" group 1 is "metaparameters"; it can't contain a comma.
    m.attr("_JSON_EXTRACT_EQ_RE") = re.attr("compile")(R"(json_extract\(([^,]+),\s*%s\)\s*=\s*%s)");
    // Also matches the front part of any text the equality pattern matches, so a rewrite using
    // both must apply the equality pattern first.
    m.attr("_JSON_EXTRACT_RE") = re.attr("compile")(R"(json_extract\(([^,]+),\s*%s\))");
    m.attr("_DISK_THRESHOLD") = 524288000;
    m.attr("_DELETE_ACTIVE_ERROR") = "Cannot delete evaluations while a search is running. Call handle.stop() first.";
    // A live claim of the search handle lasts this long (seconds).
    m.attr("_CLAIM_LEASE_SECONDS") = 300.0;
}

}  // namespace tmn::ledger
