// QuestInsights: construction, the evaluation-type check, the evaluation
// fetch, group keys, the statistic lookup, time windows, the listings and the
// class itself with its analyses as methods.
#include "engine.hpp"

#include "ledger_reads.hpp"
#include "usage.hpp"

namespace tmn::insights {

// Reads v[first] up to v[first + 10], so the caller's parameter list must hold the eleven filters
// as one unbroken run. With self at v[0] and the filters right after it, first is 1 and the last
// one read is v[11].
Filters Filters::from(const std::vector<py::object>& v, size_t first) {
    Filters f;
    // The position in this table is the only link between a bound argument and its field. Swapping
    // two entries raises no error but filters on the wrong value, so the order has to follow the
    // analyses' parameter lists.
    py::object* slots[] = {&f.era_id,         &f.eval_type,          &f.universe_id,    &f.metaparameters,
                           &f.function_family, &f.function_subfamily, &f.feature_family, &f.feature_subfamily,
                           &f.pool_id,         &f.strategy_pool_id,   &f.signal_pool_id};
    // at() throws when the run reaches past the end of v, where operator[] would read outside the
    // vector.
    for (size_t i = 0; i < 11; ++i) *slots[i] = v.at(first + i);
    return f;
}

Kw Filters::fetch_kw(py::handle eval_pool) const {
    Kw kw;
    kw("era_id", era_id)("eval_type", eval_type)("universe_id", universe_id)("metaparameters", metaparameters);
    // The test is for a null handle, not for None. Without an argument the keyword is left out and
    // the method's own default applies, while a Python None would be passed on as given.
    if (eval_pool) kw("eval_pool", eval_pool);
    kw("function_family", function_family)("function_subfamily", function_subfamily)("feature_family", feature_family)(
        "feature_subfamily", feature_subfamily)("pool_id", pool_id)("strategy_pool_id", strategy_pool_id)(
        "signal_pool_id", signal_pool_id);
    return kw;
}

// Differs from fetch_kw only in having no eval_pool, for callees that take just the eleven
// filters.
Kw Filters::filter_kw() const {
    Kw kw;
    kw("era_id", era_id)("eval_type", eval_type)("universe_id", universe_id)("metaparameters", metaparameters)(
        "function_family", function_family)("function_subfamily", function_subfamily)("feature_family",
                                                                                     feature_family)(
        "feature_subfamily", feature_subfamily)("pool_id", pool_id)("strategy_pool_id", strategy_pool_id)(
        "signal_pool_id", signal_pool_id);
    return kw;
}

// Goes through the Python attribute rather than calling validate_eval_type directly, so an
// override on a subclass or instance takes effect. A refusal reaches the caller as the exception
// that method raised.
void validate_eval_type_of(py::handle self, py::handle eval_type) { self.attr("_validate_eval_type")(eval_type); }

py::list fetch_evaluations(py::handle self, const Kw& kw) {
    py::object rows = call_kw(self.attr("_fetch_evaluations"), kw);
    // Always a list of our own: the analyses index it and hold its records
    // borrowed, while reading a record's fields (or a ledger read between
    // them, which lets other threads run) may change a list the ledger or a
    // subclass handed back, and a shrunk or cleared one left them reading
    // freed memory.
    return py::reinterpret_steal<py::list>(steal(PySequence_List(rows.ptr())).release());
}

namespace {

// ------------------------------------------------------------------ construction

py::object engine_init(std::vector<py::object>& v) {
    py::object self = v[0], tracker = v[1], pools = v[2];
    if (tracker.is_none()) tmn::raise(PyExc_ValueError, "search_tracker must not be None.");
    // A list or tuple is kept as the caller's own; a one-shot iterator is
    // taken into a list first, since the threshold check below would use it up
    // and every later report would find no pools.
    if (PyIter_Check(pools.ptr())) pools = steal(PySequence_List(pools.ptr()));
    // This has to follow the iterator conversion: a generator object is true even when it yields
    // nothing, whereas the list made from it is false when empty.
    if (!truthy(pools)) tmn::raise(PyExc_ValueError, "pool_configs must be non-empty.");
    py::object zero = py::float_(0.0);
    // Zero is refused along with negatives: 0.0 and -0.1 raise, 0.7 passes. One refused pool
    // rejects the whole construction.
    for (py::handle pool : pools)
        if (compare(pool.attr("is_correlation_threshold"), zero, Py_LE))
            tmn::raise(PyExc_ValueError, "correlation threshold must be positive.");
    // Both attributes are set after the last check, so a refused construction leaves neither on
    // the object.
    self.attr("_tracker") = tracker;
    self.attr("_pool_configs") = pools;
    return py::none();
}

py::object validate_eval_type(std::vector<py::object>& v) {
    py::handle t = v[1];
    // Python equality decides, so a member of a string-based enumeration equal to "signal" passes
    // as well. The match is case-sensitive: "Signal" raises.
    if (t.is_none() || equals(t, py::str("signal")) || equals(t, py::str("strategy"))) return py::none();
    tmn::raise(PyExc_ValueError, "eval_type must be 'signal', 'strategy', or None, got '" + tmn::str(t) + "'.");
}

// ------------------------------------------------------------------ fetch

// True when one of the record's items reads `wanted` at `key`.
bool any_item_matches(const Usage& usage, py::handle items, py::handle key, PyObject* name_key, py::handle wanted) {
    // Stops at the first match. A record without items gives false, so it drops out as soon as a
    // family filter is set.
    for (py::handle item : items)
        if (equals(usage.value(item, key, name_key), wanted)) return true;
    return false;
}

// Filters in two stages. Era, type, universe, metaparameters, pool ids and the limit go to the
// ledger; the submitted and family conditions are then applied here to the rows it returned, so
// they can only shorten that result.
py::object fetch(std::vector<py::object>& v) {
    // self, era_id, eval_type, universe_id, metaparameters, eval_pool, function_family,
    // function_subfamily, feature_family, feature_subfamily, pool_id, strategy_pool_id, signal_pool_id
    py::object self = v[0];
    py::object eval_pool = v[5];
    py::object pools = global("EvalPool");
    // Only PASSED turns into a ledger argument. ALL and SUBMITTED both send False, and SUBMITTED
    // is narrowed further down by reading each row.
    bool passed_only = equals(eval_pool, pools.attr("PASSED"));
    Kw kw;
    kw("era_id", v[1])("eval_type", v[2])("passed_only", py::bool_(passed_only))(
        "limit", global("_DEFAULT_ANALYTICS_HISTORY_LIMIT"))("universe_id", v[3])("metaparameters", v[4])(
        "pool_id", v[10])("strategy_pool_id", v[11])("signal_pool_id", v[12]);
    py::object tracker = self.attr("_tracker");
    py::object history = tracker.attr("get_evaluation_history");
    // Constructing the reader only collects the locks; run() takes them around the history call
    // and releases them on success and on failure. A tracker without _conn gives None, which still
    // leaves the ledger's analytics lock but uses no savepoint.
    LedgerReads reads(tracker, tmn::attr_or_none(tracker, "_conn"));
    py::object rows = reads.run([&]() { return call_kw(history, kw); });
    if (equals(eval_pool, pools.attr("SUBMITTED"))) {
        py::list kept;
        for (py::handle row : rows)
            if (truthy(attr(row, names().submitted))) kept.append(row);
        rows = kept;
    }
    py::object fam = v[6], subfam = v[7], feat_fam = v[8], feat_subfam = v[9];
    // Without a family filter the rows go back as they are, possibly as the very object the ledger
    // returned. fetch_evaluations makes the copy the analyses rely on.
    if (fam.is_none() && subfam.is_none() && feat_fam.is_none() && feat_subfam.is_none()) return rows;
    const Names& n = names();
    Usage usage = Usage::current();
    py::list out;
    // A row must satisfy every filter that is set, but each filter may be met by a different item.
    // A row with items (A, x) and (B, y) passes family A together with subfamily y.
    for (py::handle row : rows) {
        if (!fam.is_none() && !any_item_matches(usage, usage.function_items(row), n.function_family, n.function_name, fam))
            continue;
        if (!subfam.is_none() &&
            !any_item_matches(usage, usage.function_items(row), n.function_subfamily, n.function_name, subfam))
            continue;
        if (!feat_fam.is_none() &&
            !any_item_matches(usage, usage.feature_items(row), n.feature_family, n.feature_name, feat_fam))
            continue;
        if (!feat_subfam.is_none() &&
            !any_item_matches(usage, usage.feature_items(row), n.feature_subfamily, n.feature_name, feat_subfam))
            continue;
        out.append(row);
    }
    return out;
}

// ------------------------------------------------------------------ keys, stats, windows

py::object build_group_key(std::vector<py::object>& v) {
    auto keys = group_item_keys(v[2]);
    return Usage::current().group_key(v[1], keys.first, keys.second);
}

py::object get_stat(std::vector<py::object>& v) {
    py::object ev = v[1], column = v[2], stat_name = v[3];
    // With no column and the statistic "sharpe", the key becomes "gross_returns_sharpe".
    if (column.is_none()) column = py::str("gross_returns");
    py::object key = join_str({str_of(column), py::str("_"), str_of(stat_name)});
    py::object per_column = attr(ev, names().per_column_stats);
    // Presence of the key decides, not its value: a stored None is returned without trying the
    // top-level attribute.
    if (truthy(per_column) && contains(per_column, key)) return steal(PyObject_GetItem(per_column.ptr(), key.ptr()));
    // Reached when the per-column mapping is empty, None or lacks the key. An evaluation without
    // the attribute raises AttributeError here.
    return steal(PyObject_GetAttr(ev.ptr(), stat_name.ptr()));
}

// LIFETIME, ERA without an era id, and a window matching none of the cases return the caller's own
// object; the other paths build a new list. A caller that changes the result may therefore be
// changing its input.
py::object filter_by_time_window(std::vector<py::object>& v) {
    py::object evals = v[1], tw = v[2], era_id = v[3], now = v[4];
    py::object windows = global("TimeWindow");
    if (equals(tw, windows.attr("LIFETIME"))) return evals;
    if (equals(tw, windows.attr("ERA"))) {
        if (era_id.is_none()) return evals;
        py::list out;
        for (py::handle row : evals)
            if (equals(attr(row, names().era_id), era_id)) out.append(row);
        return out;
    }
    long span = 0;
    if (equals(tw, windows.attr("LAST_WEEK")))
        span = 604800;
    else if (equals(tw, windows.attr("LAST_24H")))
        span = 86400;
    else
        return evals;
    // The cut is inclusive and there is no upper bound. With now at 1000000, LAST_24H gives
    // 913600: a row stamped 913600 stays, one at 913599 goes, and one later than now stays.
    py::object cut = steal(PyNumber_Subtract(now.ptr(), py::int_(span).ptr()));
    py::list out;
    for (py::handle row : evals)
        if (compare(attr(row, names().timestamp), cut, Py_GE)) out.append(row);
    return out;
}

// ------------------------------------------------------------------ listings

// One ledger listing, read like every other ledger read of the engine.
py::object ledger_listing(py::handle self, const char* name) {
    // The listing method is looked up before any lock is taken, so a ledger lacking it raises
    // without having waited.
    py::object tracker = self.attr("_tracker");
    py::object listing = tracker.attr(name);
    LedgerReads reads(tracker, tmn::attr_or_none(tracker, "_conn"));
    return reads.run([&]() { return py::object(listing()); });
}

py::object available_eras(std::vector<py::object>& v) { return ledger_listing(v[0], "get_available_eras"); }
py::object available_universes(std::vector<py::object>& v) { return ledger_listing(v[0], "get_available_universes"); }
// Iterating the enumeration class yields its members. No ledger is read, so no lock is needed.
py::object available_aggregations(std::vector<py::object>&) { return py::list(global("AggregateBy")); }

}  // namespace

void register_engine(py::module_& m) {
    // Read while registering, so EvalPool must already be on the module. The member becomes the
    // fixed default of _fetch_evaluations.
    py::object pool_all = m.attr("EvalPool").attr("ALL");
    py::dict ns = class_namespace(m, "Analytics engine over search tracking data.");
    auto method = [&](const char* name, const char* doc, std::vector<Param> params, Body body) {
        std::string qual = std::string("QuestInsights.") + name;
        ns[name] = native_function(name, qual.c_str(), doc, std::move(params), std::move(body));
    };
    // An analysis or listing: self, then the parameters the module-level call shares.
    auto analysis = [&](const char* name, Body body) {
        // Putting self first makes v[0] the engine and starts the shared parameters at v[1]. The
        // module-level calls forward by keyword from the same parameter list, which keeps the
        // names on both sides in agreement.
        std::vector<Param> p{req("self")};
        for (Param& a : analysis_params(name)) p.push_back(a);
        method(name, analysis_doc(name), std::move(p), std::move(body));
    };
    method("__init__", "Bind one ledger and the era's signal-pool configurations.",
           {req("self"), req("search_tracker"), req("pool_configs")}, engine_init);
    method("_validate_eval_type", "Accept None, 'signal' or 'strategy'; refuse anything else.",
           {req("self"), req("eval_type")}, validate_eval_type);
    // fetch reads its arguments by position, so this order fixes its indexes: eval_pool is v[5],
    // the family filters v[6] to v[9], the pool ids v[10] to v[12]. Inserting or moving a
    // parameter means renumbering there.
    method("_fetch_evaluations", "Fetch evaluations from tracker, applying filters and eval_pool.",
           {req("self"), none_opt("era_id"), none_opt("eval_type"), none_opt("universe_id"),
            none_opt("metaparameters"), opt("eval_pool", pool_all), none_opt("function_family"),
            none_opt("function_subfamily"), none_opt("feature_family"), none_opt("feature_subfamily"),
            none_opt("pool_id"), none_opt("strategy_pool_id"), none_opt("signal_pool_id")},
           fetch);
    method("_build_group_key", "Build (frozenset(func_ids), frozenset(feat_ids)) for the evaluation.",
           {req("self"), req("ev"), req("aggregate_by")}, build_group_key);
    method("_get_stat", "Get a stat value from per_column_stats or fall back to top-level.",
           {req("self"), req("ev"), req("pnl_column"), req("stat_name")}, get_stat);
    method("_filter_by_time_window", "Filter evaluations for a specific time window.",
           {req("self"), req("evals"), req("tw"), req("era_id"), req("now")}, filter_by_time_window);
    // These names are also the ones the module-level calls look up on the engine, so renaming one
    // here requires the same change in the interface's list and in the shared parameters and
    // documentation.
    analysis("get_search_stats", search_stats);
    analysis("get_suggestions", suggestions);
    analysis("get_available_eras", available_eras);
    analysis("get_available_universes", available_universes);
    analysis("get_available_aggregations", available_aggregations);
    analysis("get_search_patterns", search_patterns);
    analysis("get_search_velocity", search_velocity);
    analysis("get_yield_analysis", yield_analysis);
    analysis("get_correlation_patterns", correlation_patterns);
    // The namespace must be complete by now, since the class is made from it.
    make_class(m, "QuestInsights", py::make_tuple(tmn::builtins().attr("object")), ns);
    // Records the very object placed in the class, under its qualified name, so that is_original
    // can tell whether the method has been replaced.
    remember_original("QuestInsights._build_group_key", ns["_build_group_key"]);
}

}  // namespace tmn::insights
