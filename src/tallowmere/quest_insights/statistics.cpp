// The grouped search statistics and the suggestions built on them.
#include <limits>

#include "engine.hpp"
#include "usage.hpp"

namespace tmn::insights {

namespace {

// A record's statistic as it enters a window's sums: a missing (None) value
// adds 0.0; a NaN or infinite one (a per-column statistic may well be NaN)
// is added as it is, so the window's mean and score show it.
double summable(py::handle v) {
    if (v.is_none()) return 0.0;
    // PyFloat_AsDouble returns -1.0 both for a true -1.0 and for a failed conversion, so only that
    // value calls for a look at the error flag.
    double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

// A pool's correlation threshold as the comparisons use it. An integer
// beyond the float range compares with every correlation as the infinity of
// its sign does; converting it raised OverflowError where the comparison
// itself has an answer.
double threshold_of(py::handle t) {
    double x = PyFloat_AsDouble(t.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        // Only an integer's overflow is answered here; text, None or an object whose conversion
        // raises still propagates its own error.
        if (!PyLong_Check(t.ptr()) || !PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        const double inf = std::numeric_limits<double>::infinity();
        // With 10**400 as threshold every finite correlation lies below it; with -10**400 none
        // does.
        return compare(t, py::int_(0), Py_GT) ? inf : -inf;
    }
    return x;
}

// The per-column value under `key` when the mapping holds it, else the
// record's own statistic.
py::object column_or_record(py::handle per_column, py::handle key, py::handle record, PyObject* stat) {
    // A null handle stands for a record without per-column values, and goes straight to the
    // record's own statistic.
    if (per_column) {
        // The exact-dict path tells a missing key from an error raised while hashing or comparing,
        // which plain PyDict_GetItem would swallow. Dict subclasses and other mappings take the
        // general path, so their own lookup methods are honoured. A key that is present with None
        // is returned as None and does not fall back to the record; summable then makes it 0.0.
        if (PyDict_CheckExact(per_column.ptr())) {
            PyObject* r = PyDict_GetItemWithError(per_column.ptr(), key.ptr());
            if (r) return borrow(r);
            if (PyErr_Occurred()) throw py::error_already_set();
        } else if (contains(per_column, key)) {
            return steal(PyObject_GetItem(per_column.ptr(), key.ptr()));
        }
    }
    return attr(record, stat);
}

// The running values of one window of one group.
struct Acc {
    // These are sums while the records are read; they become means only when the rows are built,
    // by dividing by count.
    double sharpe = 0.0, returns = 0.0, turnover = 0.0, drawdown = 0.0, correlation = 0.0;
    long passed = 0, count = 0;
};

// One group's totals. lifetime counts every record of the group whichever windows it falls in, and
// is what min_sample_size and the ranking use; the per-window counts serve only as divisors.
struct Group {
    long lifetime = 0;
    std::vector<Acc> windows;
    std::vector<long> pools;  // window-major: windows x pools
};

// The order must match the members, pos and in arrays of search_stats, which are indexed by these
// values.
enum WindowKind { kLifetime, kEra, kWeek, kDay };

}  // namespace

// Arguments come by position: the engine, the filters from 1, then the options from 12. After
// validation one pass over the records adds each to its group's windows, and a second pass over
// the groups turns the sums into rows, which are ranked last. Groups keep a fixed index in order
// of first appearance, so keys[g] and groups[g] belong together.
py::object search_stats(std::vector<py::object>& v) {
    py::object self = v[0];
    Filters f = Filters::from(v, 1);
    py::object aggregate_by = v[12], eval_pool = v[13], time_windows = v[14], pnl_column = v[15],
               min_sample_size = v[16], sort_ascending = v[17];
    const Names& n = names();

    // The arguments are checked before any evaluation is fetched, so a bad call fails without
    // reading the records.
    validate_eval_type_of(self, f.eval_type);
    if (compare(min_sample_size, py::int_(0), Py_LT))
        value_error_with("min_sample_size must be >= 0, got ", min_sample_size, "");
    py::object tw_cls = global("TimeWindow");
    py::object members[4] = {tw_cls.attr("LIFETIME"), tw_cls.attr("ERA"), tw_cls.attr("LAST_WEEK"),
                             tw_cls.attr("LAST_24H")};
    py::list windows;
    if (time_windows.is_none()) {
        for (auto& mbr : members) windows.append(mbr);
    } else {
        // An empty list is refused rather than taken as None: None asks for all four windows, in
        // the order of members.
        Py_ssize_t len = py::len(time_windows);
        if (len == 0) tmn::raise(PyExc_ValueError, "time_windows must be None or a non-empty list.");
        // Duplicates show as a smaller set: [ERA, ERA] has length 2 but one distinct element. An
        // unhashable element raises TypeError here.
        py::object distinct = steal(PySet_New(time_windows.ptr()));
        if (PySet_GET_SIZE(distinct.ptr()) != len) tmn::raise(PyExc_ValueError, "time_windows must not contain duplicates.");
        // A copy, never the caller's list: the passes below index it and
        // hold its elements borrowed while comparing them (and reading the
        // records) runs code that may change the caller's list.
        windows = py::reinterpret_steal<py::list>(steal(PySequence_List(time_windows.ptr())).release());
    }
    if (pnl_column.is_none()) pnl_column = py::str("gross_returns");

    py::list evals = fetch_evaluations(self, f.fetch_kw(eval_pool));
    const Py_ssize_t total = PyList_GET_SIZE(evals.ptr());

    py::dict filters_applied;
    {
        std::pair<const char*, py::object*> order[] = {
            {"era_id", &f.era_id},
            {"eval_type", &f.eval_type},
            {"universe_id", &f.universe_id},
            {"metaparameters", &f.metaparameters},
            {"pool_id", &f.pool_id},
            {"strategy_pool_id", &f.strategy_pool_id},
            {"signal_pool_id", &f.signal_pool_id},
            {"function_family", &f.function_family},
            {"function_subfamily", &f.function_subfamily},
            {"feature_family", &f.feature_family},
            {"feature_subfamily", &f.feature_subfamily}};
        // Only None means "not filtered"; an empty string or 0 is still reported as an applied
        // filter.
        for (auto& [name, value] : order)
            if (!value->is_none()) filters_applied[name] = *value;
    }
    py::object result_cls = global("SearchStatsResult");
    auto result = [&](py::list rows, long long groups, long long shown) {
        return call_kw(result_cls, Kw()("rows", rows)("aggregate_by", aggregate_by)("eval_pool", eval_pool)(
                                       "filters_applied", filters_applied)("total_evaluations", ll(total))(
                                       "total_groups", ll(groups))("groups_shown", ll(shown)));
    };
    // Without records the result is returned before the pool configurations are read, so a bad
    // threshold raises no error in that case.
    if (total == 0) return result(py::list(), 0, 0);

    py::str col = str_of(pnl_column);
    // With the default column the keys are "gross_returns_sharpe", "gross_returns_returns" and
    // "gross_returns_drawdown". Turnover and correlation have no per-column form here and come
    // from the record itself.
    py::object key_sharpe = join_str({col, py::str("_sharpe")});
    py::object key_returns = join_str({col, py::str("_returns")});
    py::object key_drawdown = join_str({col, py::str("_drawdown")});
    // The clock is read once, so all records are measured against the same cutoffs however long
    // the pass takes. The week is 7 x 86400 = 604800 seconds.
    const double now = clock_now();
    const double cutoff_week = now - 604800.0;
    const double cutoff_day = now - 86400.0;

    const size_t n_windows = static_cast<size_t>(PyList_GET_SIZE(windows.ptr()));
    // For each window kind, its position in the requested list, or -1 when it was not asked for.
    // [LAST_24H, ERA] gives {-1, 1, -1, 0}.
    long pos[4] = {-1, -1, -1, -1};
    for (size_t i = 0; i < n_windows; ++i) {
        py::handle w = PyList_GET_ITEM(windows.ptr(), static_cast<Py_ssize_t>(i));
        for (int k = 0; k < 4; ++k) {
            if (equals(w, members[k])) {
                if (pos[k] < 0) pos[k] = static_cast<long>(i);
                break;
            }
        }
    }
    // Time stamps are read only when a window needs them, so other calls never touch that
    // attribute.
    const bool timed = pos[kWeek] >= 0 || pos[kDay] >= 0;

    py::object pool_configs = self.attr("_pool_configs");
    const size_t n_pools = static_cast<size_t>(py::len(pool_configs));
    py::list pool_names;
    for (py::handle p : pool_configs) pool_names.append(p.attr("name"));
    std::vector<double> thresholds;
    for (py::handle p : pool_configs) thresholds.push_back(threshold_of(py::object(p.attr("is_correlation_threshold"))));
    // The counts are taken by len(), the names and thresholds by iterating:
    // a pool list whose two disagree fails as indexing the shorter list
    // would, never reading past the end of what was read.
    if (pool_names.size() < n_pools || thresholds.size() < n_pools)
        tmn::raise(PyExc_IndexError, "list index out of range");

    // The group key: the engine's own method runs natively unless a subclass
    // or the instance replaced it.
    py::object key_method = self.attr("_build_group_key");
    // A plain function set on the instance is not a bound method, and a subclass override has a
    // different function; both make this false and send every record through key_method.
    const bool fast_key = PyMethod_Check(key_method.ptr()) &&
                          is_original("QuestInsights._build_group_key", PyMethod_GET_FUNCTION(key_method.ptr()));
    Usage usage;
    py::object fn_key, feat_key;
    if (fast_key) {
        usage = Usage::current();
        auto keys = group_item_keys(aggregate_by);
        fn_key = keys.first;
        feat_key = keys.second;
    }

    // Records that list the same values in the same order share a group
    // without building their sets again; the sets decide for the others.
    const bool fast_values = fast_key && usage.fast_value;
    Listing listing;
    ListingIndex listings;
    // Maps a group key to its index in keys and groups, which must grow together.
    py::dict index_of;
    py::list keys;
    std::vector<Group> groups;
    // Scratch flags, overwritten for each record; as char they add to the counters directly as 0
    // or 1.
    std::vector<char> submittable(n_pools);
    for (Py_ssize_t r = 0; r < total; ++r) {
        py::handle ev = PyList_GET_ITEM(evals.ptr(), r);
        py::object per_column = attr(ev, n.per_column_stats);
        // None and an empty mapping are treated alike: no lookup is made in either.
        py::handle pcs = truthy(per_column) ? py::handle(per_column) : py::handle();
        const double sharpe = summable(column_or_record(pcs, key_sharpe, ev, n.sharpe));
        const double returns = summable(column_or_record(pcs, key_returns, ev, n.returns));
        const double drawdown = summable(column_or_record(pcs, key_drawdown, ev, n.drawdown));
        const double turnover = summable(attr(ev, n.turnover));
        py::object corr_obj = attr(ev, n.correlation);
        const double correlation = summable(corr_obj);
        const bool passed = truthy(attr(ev, n.passed_thresholds));

        // Submittable: passed, and a known correlation strictly below the pool's threshold.
        double raw_corr = 0.0;
        // summable has already turned a missing correlation into 0.0, which would pass almost any
        // threshold. The raw value is therefore kept apart: such a record adds 0.0 to the
        // correlation mean but is never submittable.
        const bool corr_known = !corr_obj.is_none();
        if (corr_known) {
            raw_corr = PyFloat_AsDouble(corr_obj.ptr());
            if (raw_corr == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        }
        // With a threshold of 0.4, a correlation of 0.39 qualifies and 0.4 does not. A NaN
        // correlation compares false and so never qualifies.
        for (size_t p = 0; p < n_pools; ++p) submittable[p] = passed && corr_known && raw_corr < thresholds[p];

        size_t g;
        long seen = -1;
        if (fast_values) {
            usage.listing(ev, fn_key, feat_key, listing);
            seen = listings.find(listing);
        }
        if (seen >= 0) {
            g = static_cast<size_t>(seen);
        } else {
            // The key is built only when the listing is new. Otherwise it comes from the native
            // path or, when the method was replaced, from a call to it.
            py::object key = fast_values ? listing.group_key()
                             : fast_key  ? usage.group_key(ev, fn_key, feat_key)
                                         : key_method(ev, aggregate_by);
            bool fresh;
            // The current size of groups is the index a new key gets, so the push_back below must
            // follow for each fresh key.
            std::tie(g, fresh) = slot_of(index_of, keys, key, groups.size());
            if (fresh) {
                Group grp;
                grp.windows.resize(n_windows);
                grp.pools.assign(n_windows * n_pools, 0);
                groups.push_back(std::move(grp));
            }
            // Recorded also when the group already existed: the same values in another order are a
            // new listing of an old group, and the next such record then skips building the key.
            if (fast_values) listings.add(listing, static_cast<long>(g));
        }
        // Taken only after the possible push_back, which may move the vector's elements and would
        // leave an earlier reference dangling.
        Group& grp = groups[g];
        grp.lifetime += 1;

        bool in[4] = {true, false, false, false};
        // Without an era filter every record counts as inside the era window, which then equals
        // the lifetime one.
        if (pos[kEra] >= 0) in[kEra] = f.era_id.is_none() || equals(attr(ev, n.era_id), f.era_id);
        if (timed) {
            // A record without a time stamp lies outside both recent windows.
            py::object ts_obj = attr(ev, n.timestamp);
            if (!ts_obj.is_none()) {
                double ts = PyFloat_AsDouble(ts_obj.ptr());
                if (ts == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                // Both cutoffs are inclusive, and the windows overlap: a record from an hour ago
                // counts in the day and in the week. A NaN time stamp fails both comparisons.
                in[kWeek] = ts >= cutoff_week;
                in[kDay] = ts >= cutoff_day;
            }
        }
        for (int k = 0; k < 4; ++k) {
            if (pos[k] < 0 || !in[k]) continue;
            const size_t w = static_cast<size_t>(pos[k]);
            Acc& a = grp.windows[w];
            a.sharpe += sharpe;
            a.returns += returns;
            a.turnover += turnover;
            a.drawdown += drawdown;
            a.correlation += correlation;
            a.passed += passed ? 1 : 0;
            a.count += 1;
            // Start of this window's run of counters. With 3 pools, window 2 begins at index 6 and
            // its pool 1 is at 7.
            long* counters = grp.pools.data() + w * n_pools;
            for (size_t p = 0; p < n_pools; ++p) counters[p] += submittable[p];
        }
    }

    const size_t total_groups = groups.size();
    py::dict empty_yield;
    for (py::handle name : pool_names) empty_yield[name] = py::float_(0.0);
    py::object window_cls = global("WindowStats");
    py::object row_cls = global("StatsRow");
    py::list rows;
    // Parallel to rows, not to groups: entries are added only for groups that pass the sample
    // check, so the indices rank_rows returns can be used on rows.
    std::vector<double> first_score;
    std::vector<long long> row_count;
    for (size_t g = 0; g < total_groups; ++g) {
        const Group& grp = groups[g];
        // The check uses the group's full count, so a group may be shown although one of its
        // windows is empty. Groups dropped here still count in total_groups.
        if (compare(py::int_(grp.lifetime), min_sample_size, Py_LT)) continue;
        py::list stats;
        for (size_t w = 0; w < n_windows; ++w) {
            const Acc& a = grp.windows[w];
            py::handle window = PyList_GET_ITEM(windows.ptr(), static_cast<Py_ssize_t>(w));
            double score = 0.0;
            py::object ws;
            // An empty window reports zeros instead of dividing by a zero count. It gets its own
            // copy of the yields, so changing one result's dict leaves the others alone.
            if (a.count == 0) {
                ws = call_kw(window_cls, Kw()("window", window)("sharpe", py::float_(0.0))("returns", py::float_(0.0))(
                                             "turnover", py::float_(0.0))("drawdown", py::float_(0.0))(
                                             "correlation", py::float_(0.0))("yield_rate", py::float_(0.0))(
                                             "submittable_yield", steal(PyDict_Copy(empty_yield.ptr())))(
                                             "composite_score", py::float_(0.0))("evaluation_count", py::int_(0)));
            } else {
                const double cnt = static_cast<double>(a.count);
                const double mean_sharpe = a.sharpe / cnt, mean_returns = a.returns / cnt,
                             mean_turnover = a.turnover / cnt, mean_drawdown = a.drawdown / cnt,
                             mean_corr = a.correlation / cnt;
                // The floor keeps a tiny or zero turnover from blowing up the score. Sharpe 2.0,
                // correlation 0.5 and turnover 0.25 give 2.0 x 0.5 x 4 = 4.0; with turnover 0.0
                // the factor is 100 and the score 100.0. A NaN turnover fails the comparison and
                // is kept, so the score becomes NaN.
                const double d = 0.01 > mean_turnover ? 0.01 : mean_turnover;
                score = (mean_sharpe * (1.0 - mean_corr)) * (1.0 / d);
                py::dict yields;
                const long* counters = grp.pools.data() + w * n_pools;
                for (size_t p = 0; p < n_pools; ++p)
                    yields[pool_names[p]] = py::float_(static_cast<double>(counters[p]) / cnt);
                ws = call_kw(window_cls,
                             Kw()("window", window)("sharpe", py::float_(mean_sharpe))("returns", py::float_(mean_returns))(
                                 "turnover", py::float_(mean_turnover))("drawdown", py::float_(mean_drawdown))(
                                 "correlation", py::float_(mean_corr))(
                                 "yield_rate", py::float_(static_cast<double>(a.passed) / cnt))(
                                 "submittable_yield", yields)("composite_score", py::float_(score))(
                                 "evaluation_count", ll(a.count)));
            }
            // Ranking looks at the first requested window only, so the order of time_windows
            // decides the order of the rows. A group empty in that window ranks with 0.0.
            if (w == 0) first_score.push_back(score);
            stats.append(ws);
        }
        rows.append(call_kw(row_cls, Kw()("group_key", keys[g])("windows", stats)("evaluation_count", ll(grp.lifetime))));
        row_count.push_back(grp.lifetime);
    }
    const size_t shown = static_cast<size_t>(py::len(rows));

    py::list ranked;
    for (size_t i : rank_rows(first_score, row_count, !truthy(sort_ascending))) ranked.append(rows[i]);
    return result(ranked, static_cast<long long>(total_groups), static_cast<long long>(shown));
}

// Runs the grouped statistics over the lifetime window alone, best score first, and takes the head
// as focus. The same rows are then ranked from the lowest score up to give avoid.
py::object suggestions(std::vector<py::object>& v) {
    py::object self = v[0];
    Filters f = Filters::from(v, 1);
    py::object aggregate_by = v[12], pnl_column = v[13], min_sample_size = v[14], top_n = v[15];
    validate_eval_type_of(self, f.eval_type);
    if (compare(min_sample_size, py::int_(0), Py_LT))
        value_error_with("min_sample_size must be >= 0, got ", min_sample_size, "");
    if (compare(top_n, py::int_(1), Py_LT)) value_error_with("top_n must be >= 1, got ", top_n, "");

    py::list lifetime;
    lifetime.append(global("TimeWindow").attr("LIFETIME"));
    Kw kw = f.filter_kw();
    kw("aggregate_by", aggregate_by)("eval_pool", global("EvalPool").attr("ALL"))("time_windows", lifetime)(
        "pnl_column", pnl_column)("min_sample_size", min_sample_size)("sort_ascending", py::bool_(false));
    // Called through the instance, so a subclass that replaces get_search_stats also changes the
    // suggestions.
    py::object stats = call_kw(self.attr("get_search_stats"), kw);
    py::list rows(stats.attr("rows"));
    // A top_n past the index range cuts nothing, as a slice bound does.
    const Py_ssize_t cut = PyNumber_AsSsize_t(top_n.ptr(), nullptr);
    if (cut == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Fewer rows than top_n simply give a shorter list. The two lists may overlap: with 3 rows of
    // distinct scores and top_n 2, the middle row is in both.
    py::object focus = steal(PySequence_GetSlice(rows.ptr(), 0, cut));

    const size_t n_rows = rows.size();
    std::vector<double> score(n_rows);
    std::vector<long long> count(n_rows);
    for (size_t i = 0; i < n_rows; ++i) {
        py::object row = rows[i];
        py::object first = py::object(row.attr("windows"))[py::int_(0)];
        score[i] = py::float_(first.attr("composite_score")).cast<double>();
        count[i] = clamp_ll(row.attr("evaluation_count"));
    }
    // The false asks for lowest first, the reverse of the order the rows arrived in from the call
    // above.
    std::vector<size_t> order = rank_rows(score, count, false);
    py::list avoid;
    for (size_t i = 0; i < n_rows && static_cast<Py_ssize_t>(i) < cut; ++i) avoid.append(rows[order[i]]);
    // The formula text is written by hand and must be kept in step with the score computed in
    // search_stats.
    return call_kw(global("SuggestionsResult"),
                   Kw()("focus", focus)("avoid", avoid)("aggregate_by", aggregate_by)(
                       "scoring_formula", py::str("sharpe * (1 - correlation) * (1 / max(turnover, 0.01))")));
}

}  // namespace tmn::insights
