// Instruments of a time range: the valid-instrument query over the platform
// database's raw-data registry (with the universe bundle as fallback) and
// instrument selection (explicit list, seeded sample or all).
#include "common.hpp"

namespace tmn::scoring {

namespace {

using tmn::join_str;
using tmn::str_of;

// Takes two parameters in this order, start then end. Partitions are whole days and the end is
// exclusive, hence the microsecond taken off before the cast: an end of 2 March 00:00 in the
// session's time zone stops at the 1 March partition, while 00:00:01 still takes in 2 March. The
// LEFT JOINs keep raw data that has no active dependency, and COALESCE then falls back to the
// source market's own names. A literal percent sign added here would be read as a placeholder by
// psycopg2.
const char* const kTickQuery =
    "SELECT DISTINCT COALESCE(i.asset_ticker, sm.base_asset_ticker, sm.source_symbol) AS instrument "
    "FROM data_platform.raw_data_objects AS r "
    "JOIN data_platform.source_markets AS sm ON sm.source_market_id = r.source_market_id "
    "LEFT JOIN data_platform.market_data_dependencies AS dep ON dep.source_market_id = r.source_market_id "
    "AND dep.logical_dataset = r.logical_dataset AND dep.status = 'active' "
    "LEFT JOIN data_platform.instruments AS i ON i.instrument_id = dep.target_instrument_id "
    "WHERE r.partition_date >= %s::date AND r.partition_date <= (%s::timestamptz - interval '1 microsecond')::date "
    "AND r.logical_dataset IN ('trades', 'book_snapshot_25', 'orderbook_25', 'derivative_ticker', 'mark_price') "
    "AND COALESCE(r.bytes, 0) > 0 AND r.lifecycle_stage IN ('downloaded', 'normalized', 'registered') "
    "ORDER BY instrument";

// The first text completes the "Cannot query ..." errors of the direct route. With dict_cursor
// false that route yields plain tuples, so its rows can be read by position only.
const QuerySpec kValidInstruments = {"valid instruments", "query_valid_instruments", "query_valid_instruments_error",
                                     false};

// ------------------------------------------------------------------ valid-instrument query

// The instrument names of the fetched rows; a row whose three name columns
// are all null names no instrument and is left out. No name at all sends the
// caller to the universe bundle.
py::object instruments_or_fallback(py::object rows, bool by_column, py::object time_range, py::object bundle_dir,
                                   py::object rule_id) {
    py::list instruments;
    py::str column("instrument");
    py::int_ first(0);
    for (py::handle row : rows) {
        // Pool records are read by the query's column alias, so "instrument" here must match the
        // AS name in kTickQuery; psycopg2 tuples are read at index 0.
        py::object name = by_column ? py::object(row[column]) : py::object(row[first]);
        if (!name.is_none()) instruments.append(name);
    }
    if (!instruments.empty()) return instruments;
    // The bundle's answer is returned through the row handler, so the route counts it in its
    // success event like database rows. An error raised here leaves through the route, which then
    // logs no success.
    return mattr("_query_valid_instruments_from_universe_bundle")(time_range, bundle_dir, rule_id);
}

// A db_pool decides both the route and the way rows are read, through the one flag by_column, so
// the two cannot disagree. Only items 0 and 1 of time_range go into the query, but the whole
// object is passed on to the bundle fallback.
py::list query_valid_instruments(py::object time_range, py::object db_pool, py::object universe_bundle_dir,
                                 py::object universe_rule_id) {
    py::object start_dt = time_range[py::int_(0)];
    py::object end_dt = time_range[py::int_(1)];
    py::str query(kTickQuery);
    py::tuple params = py::make_tuple(start_dt, end_dt);
    const bool by_column = !db_pool.is_none();
    RowHandler handle = [=](py::object rows) {
        return instruments_or_fallback(rows, by_column, time_range, universe_bundle_dir, universe_rule_id);
    };
    py::object instruments = by_column ? pool_route(kValidInstruments, db_pool, query, params, handle)
                                       : direct_route(kValidInstruments, query, params, handle);
    // The query's ORDER BY follows the database's collation and the fallback list has passed
    // through no sort here, so both are put into the same Python order.
    return sorted_identifiers(instruments);
}

py::object query_with_optional_bundle(py::object time_range, py::object db_pool, py::object universe_bundle_dir,
                                      py::object universe_rule_id) {
    // Looked up at every call: a replacement bound in the module is the one used.
    py::object query = mattr("_query_valid_instruments");
    // With no bundle setting the call has two positional arguments, so a replacement that takes
    // only time_range and db_pool still works. If just one setting is given, both keywords are
    // passed, the other as None.
    if (universe_bundle_dir.is_none() && universe_rule_id.is_none()) return query(time_range, db_pool);
    return query(time_range, db_pool, "universe_bundle_dir"_a = universe_bundle_dir,
                 "universe_rule_id"_a = universe_rule_id);
}

// ------------------------------------------------------------------ select_instruments

[[noreturn]] void refuse(const char* reason, py::dict fields, py::str message) {
    // The reason goes in first and the fields follow in their own order; a field also named
    // "reason" would replace it.
    py::dict event("reason"_a = reason);
    for (auto item : fields) event[item.first] = item.second;
    emit("warning", "select_instruments_error", event);
    value_error(message);
}

// Compared as Python objects, so an integer too large for a C type is judged correctly instead of
// overflowing.
bool less_than_one(py::handle n) {
    return tmn::truthy(tmn::steal(PyObject_RichCompare(n.ptr(), py::int_(1).ptr(), Py_LT)));
}

py::str nothing_in_range(py::handle time_range) {
    return join_str({s("No valid instruments found in time range "), str_of(time_range[py::int_(0)]), s(" to "),
                     str_of(time_range[py::int_(1)]), s(".")});
}

// The same sample as default_rng(seed).choice(available, size=n, replace=False),
// drawn as positions so that each identifier keeps its own type (numpy would
// turn a list mixing integers and texts into texts).
py::list draw_sample(py::list available, py::object n, py::object seed) {
    // The draw depends on the order of the list as well as on the seed: the same seed repeats a
    // sample only over the same identifiers in the same order.
    py::object rng = tmn::steal(PyObject_CallOneArg(refs().np_default_rng, seed.ptr()));
    py::object positions = rng.attr("choice")(py::len(available), "size"_a = n, "replace"_a = false).attr("tolist")();
    py::list picked;
    // With available A, B, C and positions 2, 0 this picks C, A; the caller sorts the result
    // afterwards.
    for (py::handle i : positions) picked.append(available[i]);
    return picked;
}

// The first setting present decides the mode: an explicit list wins and no query is run, then
// n_instruments, then all instruments of the range. Settings of the modes not chosen are ignored
// without an error.
py::list select_instruments(py::object instruments, py::object n_instruments, py::object selection_seed,
                            py::object time_range, py::object db_pool, py::object universe_bundle_dir,
                            py::object universe_rule_id) {
    if (!instruments.is_none()) {
        // Needs an object with a length, so a generator is refused with a TypeError. Duplicates
        // are counted and stay in the result.
        const Py_ssize_t count = py::len(instruments);
        if (count == 0)
            refuse("empty_list", py::dict(), s("instruments list is empty. Provide at least one instrument ID."));
        emit("debug", "selected_instruments", py::dict("mode"_a = "explicit", "count"_a = count));
        return sorted_identifiers(instruments);
    }
    if (!n_instruments.is_none()) {
        // The seed, range and lower-bound checks come before the query, so a bad call is refused
        // without touching the database.
        if (selection_seed.is_none())
            refuse("no_seed", py::dict("n_instruments"_a = n_instruments),
                   s("selection_seed is required when n_instruments is set. Provide an integer seed for reproducible "
                     "instrument selection."));
        if (time_range.is_none())
            refuse("no_time_range", py::dict("n_instruments"_a = n_instruments),
                   s("time_range is required when n_instruments is set. Provide (start_datetime, end_datetime) to "
                     "query valid instruments."));
        if (less_than_one(n_instruments))
            refuse("n_too_small", py::dict("n_instruments"_a = n_instruments),
                   join_str({s("n_instruments must be >= 1, got "), str_of(n_instruments), s(".")}));
        py::object found = query_with_optional_bundle(time_range, db_pool, universe_bundle_dir, universe_rule_id);
        // Copied into a list because a replaced query function may return another iterable, and
        // the draw needs indexing.
        py::list available = new_list(found);
        if (available.empty())
            refuse("no_instruments_in_range", py::dict("time_range"_a = str_of(time_range)), nothing_in_range(time_range));
        py::int_ size(static_cast<Py_ssize_t>(available.size()));
        // Equality is allowed: 5 of 5 selects everything, while 6 of 5 is refused here, before
        // numpy's choice would fail with an error of its own.
        if (tmn::truthy(tmn::steal(PyObject_RichCompare(n_instruments.ptr(), size.ptr(), Py_GT))))
            refuse("n_exceeds", py::dict("n_instruments"_a = n_instruments, "available"_a = size),
                   join_str({s("n_instruments ("), str_of(n_instruments), s(") exceeds available instruments ("),
                             str_of(size), s(") in the given time range.")}));
        py::list selected = draw_sample(available, n_instruments, selection_seed);
        emit("debug", "selected_instruments",
             py::dict("mode"_a = "random", "n_instruments"_a = n_instruments, "seed"_a = selection_seed,
                      "available"_a = size));
        return sorted_identifiers(selected);
    }
    if (time_range.is_none())
        refuse("no_time_range_all_mode", py::dict(),
               s("time_range is required when neither instruments nor n_instruments is set. Provide "
                 "(start_datetime, end_datetime) to query all valid instruments."));
    py::object all = query_with_optional_bundle(time_range, db_pool, universe_bundle_dir, universe_rule_id);
    const Py_ssize_t count = py::len(all);
    if (count == 0)
        refuse("no_instruments_in_range_all_mode", py::dict("time_range"_a = str_of(time_range)),
               nothing_in_range(time_range));
    emit("debug", "selected_instruments", py::dict("mode"_a = "all", "count"_a = count));
    // Sorted again because a replaced query function may return any order; the result is also a
    // new list, separate from the one it returned.
    return sorted_identifiers(all);
}

}  // namespace

void register_instruments(py::module_& m) {
    // The name must stay as the lookup in query_with_optional_bundle spells it, and the None
    // defaults are what make its two-argument call valid.
    m.def("_query_valid_instruments", &query_valid_instruments, py::arg("time_range"), py::arg("db_pool"),
          py::arg("universe_bundle_dir") = py::none(), py::arg("universe_rule_id") = py::none(),
          "Instruments with raw data in the time range [start, end), sorted. db_pool None connects with "
          "DATABASE_URL (psycopg2); otherwise the query awaits db_pool.fetch with $1/$2 parameters. When the "
          "database names no instrument, the universe bundle answers.\n\n"
          "The call blocks until the query is done, with no time-out. From inside a running event loop the "
          "query runs on a worker thread's own new event loop, so a pool bound to the calling loop must not "
          "be used from there.");
    // Rebinding this name in the module does not affect select_instruments, which calls the C++
    // function directly; rebinding _query_valid_instruments does.
    m.def("_query_valid_instruments_with_optional_bundle", &query_with_optional_bundle, py::arg("time_range"),
          py::arg("db_pool"), py::arg("universe_bundle_dir"), py::arg("universe_rule_id"),
          "Call the module's _query_valid_instruments, adding the bundle settings as keywords only when "
          "either is set.");
    // Every argument defaults to None, so a call with none at all reaches the all-instruments mode
    // and is refused for its missing time_range.
    m.def("select_instruments", &select_instruments, py::arg("instruments") = py::none(),
          py::arg("n_instruments") = py::none(), py::arg("selection_seed") = py::none(),
          py::arg("time_range") = py::none(), py::arg("db_pool") = py::none(),
          py::arg("universe_bundle_dir") = py::none(), py::arg("universe_rule_id") = py::none(),
          "The instruments of an evaluation, sorted: the explicit list when given; else a reproducible sample "
          "of n_instruments (default_rng(selection_seed)) from the valid instruments of time_range; else all "
          "of them. Refusals are logged, then raised as ValueError.\n\n"
          "Querying blocks with no time-out; from inside a running event loop a db_pool is used from a "
          "worker thread's own new event loop, so a pool bound to the calling loop must not be passed there.");
}

}  // namespace tmn::scoring
