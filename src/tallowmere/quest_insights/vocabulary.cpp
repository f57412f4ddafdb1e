// The analytics vocabulary: grouping levels, evaluation pools and time
// windows, the twelve result records and the key maps of the usage levels.
#include "py/dataclass_record.hpp"
#include "common.hpp"

namespace tmn::insights {

namespace {


// Builds the module's Python vocabulary at registration: enum classes first, then record classes,
// then the maps from usage levels to item keys. Enums are made by calling Python's Enum with
// (name, value) pairs, records by handing field specifications to make_record. The order of the
// records matters, because a class such as StatsRow is used in the type annotations of later ones
// and must exist by then. The tuples in AggregateBy and the keys of the two maps belong together:
// group_item_keys splits a member's value and looks up each half.
py::object make_enum(py::module_& m, const char* name, const char* doc, py::list members) {
    py::object cls = py::module_::import("enum").attr("Enum")(name, members, "module"_a = m.attr("__name__"),
                                                             "qualname"_a = name);
    cls.attr("__doc__") = doc;
    m.attr(name) = cls;
    return cls;
}

// Returns a Python tuple, so that the pair can serve as an enum value and be unpacked again by
// group_item_keys.
py::object pair(const char* a, const char* b) { return py::make_tuple(a, b); }

}  // namespace

void register_vocabulary(py::module_& m) {
    py::module_ typing = py::module_::import("typing");
    py::object Any = typing.attr("Any");
    py::object Dict = typing.attr("Dict");
    py::object List = typing.attr("List");
    py::object Tuple = typing.attr("Tuple");
    py::object FrozenSet = typing.attr("FrozenSet");
    py::object str_t = tmn::builtins().attr("str");
    py::object float_t = tmn::builtins().attr("float");
    py::object int_t = tmn::builtins().attr("int");
    py::object bool_t = tmn::builtins().attr("bool");
    // The builtin types double as default factories: calling list or dict without arguments gives
    // a new empty container.
    py::object list_f = tmn::builtins().attr("list");
    py::object dict_f = tmn::builtins().attr("dict");
    py::object frozenset_t = tmn::builtins().attr("frozenset");
    // Subscripts a typing generic as Python source would. Several parameters go in as one tuple,
    // so Dict with (str, float) gives Dict[str, float].
    auto getitem = [](py::object generic, py::object arg) { return generic.attr("__getitem__")(arg); };

    // ---- enumerations
    py::list agg;
    // The nine pairs are every combination of three function levels with three feature levels.
    // Each half must be a key of the matching map at the end of this function, or group_item_keys
    // cannot resolve the member.
    agg.append(py::make_tuple("FUNCTION_FAMILY_FEATURE_FAMILY", pair("function_family", "feature_family")));
    agg.append(py::make_tuple("FUNCTION_FAMILY_FEATURE_SUBFAMILY", pair("function_family", "feature_subfamily")));
    agg.append(py::make_tuple("FUNCTION_FAMILY_FEATURE", pair("function_family", "feature")));
    agg.append(py::make_tuple("FUNCTION_SUBFAMILY_FEATURE_FAMILY", pair("function_subfamily", "feature_family")));
    agg.append(
        py::make_tuple("FUNCTION_SUBFAMILY_FEATURE_SUBFAMILY", pair("function_subfamily", "feature_subfamily")));
    agg.append(py::make_tuple("FUNCTION_SUBFAMILY_FEATURE", pair("function_subfamily", "feature")));
    agg.append(py::make_tuple("FUNCTION_FEATURE_FAMILY", pair("function", "feature_family")));
    agg.append(py::make_tuple("FUNCTION_FEATURE_SUBFAMILY", pair("function", "feature_subfamily")));
    agg.append(py::make_tuple("FUNCTION_FEATURE", pair("function", "feature")));
    // The member's name is looked up by group_item_keys, which treats it as grouping by full
    // names. It is an enum member whose value is None, and so differs from Python's None itself.
    agg.append(py::make_tuple("NONE", py::none()));
    make_enum(m, "AggregateBy",
              "Aggregation dimension for search stats.\n\n"
              "Each member defines a (function_level, feature_level) pair that determines how\n"
              "the functions and features of evaluations are grouped.",
              agg);

    // The lower-case values allow lookup from plain text: EvalPool("passed") gives
    // EvalPool.PASSED.
    py::list pools;
    pools.append(py::make_tuple("ALL", "all"));
    pools.append(py::make_tuple("PASSED", "passed"));
    pools.append(py::make_tuple("SUBMITTED", "submitted"));
    make_enum(m, "EvalPool", "Which evaluations to include.", pools);

    py::list windows;
    windows.append(py::make_tuple("LIFETIME", "lifetime"));
    windows.append(py::make_tuple("ERA", "era"));
    windows.append(py::make_tuple("LAST_WEEK", "last_week"));
    windows.append(py::make_tuple("LAST_24H", "last_24h"));
    make_enum(m, "TimeWindow", "Time window for filtering evaluations.", windows);

    // ---- records
    auto V = [](const char* n, py::object t, py::object v) { return FieldSpec{n, t, v, py::object()}; };
    // The third slot of a FieldSpec carries a fixed default and the fourth a factory; V fills the
    // former, L and D the latter. Lists and dicts need the factory, since one shared default would
    // let a change to one record show up in others.
    auto L = [&](const char* n, py::object t) { return FieldSpec{n, t, py::object(), list_f}; };
    auto D = [&](const char* n, py::object t) { return FieldSpec{n, t, py::object(), dict_f}; };
    // Floats, ints and strings are immutable, so a single default object can serve all the fields
    // that use it.
    py::object F0 = py::float_(0.0), I0 = py::int_(0), S0 = py::str("");
    py::object str_float = getitem(Dict, py::make_tuple(str_t, float_t));
    py::object str_any = getitem(Dict, py::make_tuple(str_t, Any));

    // The class is kept in a variable because the windows field of StatsRow is annotated with it.
    py::object WindowStats = make_record(
        m, "WindowStats", "Stats for a single time window within a group.",
        {V("window", str_t, S0), V("sharpe", float_t, F0), V("returns", float_t, F0), V("turnover", float_t, F0),
         V("drawdown", float_t, F0), V("correlation", float_t, F0), V("yield_rate", float_t, F0),
         D("submittable_yield", str_float), V("composite_score", float_t, F0), V("evaluation_count", int_t, I0)});

    // A fresh pair of empty sets for every row.
    py::cpp_function empty_key([frozenset_t]() { return py::make_tuple(frozenset_t(), frozenset_t()); },
                               py::name("_empty_group_key"));
    // Has the shape that Usage::group_key and Listing::group_key return: function values first,
    // feature values second.
    py::object key_t = getitem(Tuple, py::make_tuple(getitem(FrozenSet, str_t), getitem(FrozenSet, str_t)));
    // The group_key field is spelled out as a FieldSpec because none of the three helpers accepts
    // a factory of its own.
    py::object StatsRow = make_record(m, "StatsRow", "Single row in search stats result.",
                                      {FieldSpec{"group_key", key_t, py::object(), empty_key},
                                       L("windows", getitem(List, WindowStats)), V("evaluation_count", int_t, I0)});
    // aggregate_by and eval_pool are typed Any and default to None, so a result can be built
    // without naming a grouping or a pool.
    make_record(m, "SearchStatsResult", "Result from get_search_stats().",
                {L("rows", getitem(List, StatsRow)), V("aggregate_by", Any, py::none()),
                 V("eval_pool", Any, py::none()), D("filters_applied", str_any), V("total_evaluations", int_t, I0),
                 V("total_groups", int_t, I0), V("groups_shown", int_t, I0)});
    // Both lists hold StatsRow records, so suggestions carry the same group keys and window
    // figures as the search stats.
    make_record(m, "SuggestionsResult", "Result from get_suggestions().",
                {L("focus", getitem(List, StatsRow)), L("avoid", getitem(List, StatsRow)),
                 V("aggregate_by", Any, py::none()), V("scoring_formula", str_t, S0)});
    // Nothing in this specification ties yield_rate to passed and total. Whoever fills a bucket
    // supplies all three and keeps them consistent; the same goes for FamilyYield.
    py::object DepthBucket =
        make_record(m, "DepthBucket", "Depth distribution bucket.",
                    {V("depth", int_t, I0), V("total", int_t, I0), V("passed", int_t, I0), V("yield_rate", float_t, F0)});
    py::object FamilyYield = make_record(m, "FamilyYield", "Yield for a function family.",
                                         {V("function_family", str_t, S0), V("total", int_t, I0),
                                          V("passed", int_t, I0), V("yield_rate", float_t, F0)});
    make_record(m, "SearchPatternsResult", "Result from get_search_patterns().",
                {L("depth_distribution", getitem(List, DepthBucket)),
                 L("family_yield_rates", getitem(List, FamilyYield)), V("total_evaluations", int_t, I0),
                 V("total_passed", int_t, I0)});
    py::object VelocityWindow = make_record(
        m, "VelocityWindow", "Velocity for a time window.",
        {V("window_minutes", int_t, I0), V("evaluations_per_hour", float_t, F0), V("passes_per_hour", float_t, F0),
         V("total_evaluations", int_t, I0), V("total_passed", int_t, I0)});
    make_record(m, "SearchVelocityResult", "Result from get_search_velocity().",
                {L("windows", getitem(List, VelocityWindow)), V("trend", str_t, S0)});
    // Rationale and tamper candidates are plain dictionaries rather than records, which lets
    // yield_analysis add a tamper_reasons key to the candidates alone.
    py::object entries = getitem(List, str_any);
    // yield_analysis passes all thirteen of these fields by keyword, both for an empty history and
    // for a full one. Renaming or removing a field means changing both calls there.
    make_record(m, "YieldAnalysisResult", "Result from get_yield_analysis().",
                {V("lifetime_yield_rate", float_t, F0), V("recent_yield_rate", float_t, F0), V("trend", str_t, S0),
                 V("recent_window_minutes", int_t, I0), V("total_evaluations", int_t, I0),
                 V("total_passed", int_t, I0), V("diminishing_returns", bool_t, py::bool_(false)),
                 V("useful_evaluations", int_t, I0), V("not_useful_evaluations", int_t, I0),
                 V("usefulness_unknown_evaluations", int_t, I0), V("tamper_candidate_count", int_t, I0),
                 L("usefulness_rationale", entries), L("tamper_candidates", entries)});
    // As with the buckets, lift is a stored number and not computed here.
    py::object FunctionPairPattern = make_record(
        m, "FunctionPairPattern", "Co-occurrence pattern for function pairs.",
        {V("function_a", str_t, S0), V("function_b", str_t, S0), V("total_cooccurrences", int_t, I0),
         V("passed_cooccurrences", int_t, I0), V("lift", float_t, F0)});
    make_record(m, "CorrelationPatternsResult", "Result from get_correlation_patterns().",
                {L("pairs", getitem(List, FunctionPairPattern)), V("total_passing_evaluations", int_t, I0),
                 V("total_evaluations", int_t, I0)});

    // ---- key maps and the gate's message
    py::dict fk;
    // Family and subfamily levels are named like their item keys; only the finest level changes,
    // from "function" to "function_name". FUNCTION_SUBFAMILY_FEATURE thus reads function_subfamily
    // from function items and feature_name from feature items.
    fk["function_family"] = "function_family";
    fk["function_subfamily"] = "function_subfamily";
    fk["function"] = "function_name";
    m.attr("_FUNC_KEY_MAP") = fk;
    py::dict ek;
    ek["feature_family"] = "feature_family";
    ek["feature_subfamily"] = "feature_subfamily";
    ek["feature"] = "feature_name";
    // Published as a module attribute because group_item_keys fetches both maps by name on each
    // call.
    m.attr("_FEAT_KEY_MAP") = ek;
    m.attr("_AUTH_REQUIRED_MESSAGE") = "No wallet initialized. Call register() or login() first.";
}

}  // namespace tmn::insights
