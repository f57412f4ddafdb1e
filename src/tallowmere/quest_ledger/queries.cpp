// The read side of the ledger: the shared filter set and every query.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>

#include "common.hpp"

namespace tmn::ledger {

// Asking with None takes both items, signal first; a text that is neither name gives an empty
// list. The order matters to callers: it is the order in which the tables are read, and the stable
// sorts further down keep signal rows ahead of strategy rows when their keys are equal.
py::list filter_by_eval_type(py::handle eval_type, py::handle signal_item, py::handle strategy_item) {
    py::list out;
    if (eval_type.is_none() || str_eq(eval_type, "signal")) out.append(signal_item);
    if (eval_type.is_none() || str_eq(eval_type, "strategy")) out.append(strategy_item);
    return out;
}

namespace {

// ------------------------------------------------------------------ filters

void validate_source_query(py::handle source) {
    // Raises on anything but the two texts and None, so a misspelled source becomes an error
    // instead of a filter that quietly matches no row.
    if (source.is_none()) return;
    if (is_str(source) && (str_eq(source, "search") || str_eq(source, "simulate"))) return;
    value_error("source must be 'search', 'simulate', or None");
}

// Hands the value back as it came and raises for the empty text or a non-text. add_pool_filters
// ignores the result and calls it only for the raise; field_name is there so that the message
// names the argument at fault.
py::object validate_optional_pool_query(py::handle value, const std::string& field_name) {
    if (value.is_none()) return py::none();
    if (!is_str(value) || PyUnicode_GET_LENGTH(value.ptr()) == 0)
        value_error(field_name + " must be a non-empty string");
    return borrow(value);
}

// Appends to the caller's two lists in step: each fragment with a "?" gets its parameter in the
// same position order. The pool columns differ between the two evaluation tables, so the same
// three arguments turn into different fragments for each, and a table name that is neither of the
// two adds nothing.
void add_pool_filters(py::list& clauses, py::list& params, const std::string& prefix, py::handle eval_table,
                      py::handle pool_id, py::handle strategy_pool_id, py::handle signal_pool_id) {
    // Without a table the columns to filter on are unknown, so this returns before the pool ids
    // are even looked at.
    if (eval_table.is_none()) return;
    validate_optional_pool_query(pool_id, "pool_id");
    validate_optional_pool_query(strategy_pool_id, "strategy_pool_id");
    validate_optional_pool_query(signal_pool_id, "signal_pool_id");
    if (str_eq(eval_table, "signal_evaluations")) {
        if (!strategy_pool_id.is_none()) {
            // Signal rows are not selected by strategy pool, so this request can match none of
            // them. The constant false condition keeps the statement valid and its result empty,
            // which lets a query over both tables run unchanged and return strategies only. It has
            // no "?", so no parameter goes with it, and the other pool arguments no longer matter.
            clauses.append("1 = 0");
            return;
        }
        // For signals both arguments address the one pool_id column, and the more specific one
        // wins: pool_id "a" with signal_pool_id "b" gives "pool_id = ?" bound to "b", not two
        // conditions that exclude each other.
        py::handle effective = signal_pool_id.is_none() ? pool_id : signal_pool_id;
        if (!effective.is_none()) {
            clauses.append(prefix + "pool_id = ?");
            params.append(effective);
        }
    } else if (str_eq(eval_table, "strategy_evaluations")) {
        // For strategies strategy_pool_id replaces pool_id, while signal_pool_id below is a
        // condition of its own that adds to either. So pool_id "a" with signal_pool_id "b" gives
        // two fragments and the parameters "a", "b", in that order.
        if (!strategy_pool_id.is_none()) {
            clauses.append(prefix + "strategy_pool_id = ?");
            params.append(strategy_pool_id);
        } else if (!pool_id.is_none()) {
            clauses.append(prefix + "pool_id = ?");
            params.append(pool_id);
        }
        if (!signal_pool_id.is_none()) {
            clauses.append(prefix + "signal_pool_id = ?");
            params.append(signal_pool_id);
        }
    }
}

// The filters a query was called with, None meaning no filter. It is filled by position in braces,
// and the members share one type, so changing their order here compiles without complaint and
// swaps filters at every place that builds one.
struct Filter {
    py::object era_id = py::none(), universe_id = py::none(), metaparameters = py::none(), source = py::none(),
               pool_id = py::none(), strategy_pool_id = py::none(), signal_pool_id = py::none();
};

// A value compared with one column: psycopg2 writes a tuple as a
// parenthesised list and a list as an array, so era_id=(1,) found era 1 on
// PostgreSQL (and get_auto_metadata((1,)) its evaluation) where the SQLite
// driver refused to bind it; both refuse it now, as they refuse bytes.
void require_single_value(py::handle v) {
    // The checks cover subclasses too, so a named tuple is refused like a plain one, and
    // PyAnySet_Check takes in both set and frozenset. Other types pass on to the checks that
    // follow in the callers.
    PyObject* p = v.ptr();
    if (PyList_Check(p) || PyTuple_Check(p) || PyDict_Check(p) || PyAnySet_Check(p))
        tmn::raise(PyExc_TypeError, "ledger values must be text or numbers, not " + tmn::type_name(v));
}

// Builds the conditions for one table as fragments and, separately, the values for their "?"
// marks. The two must stay in the same order, because the driver binds by position. With alias
// "e", era_id 3 and source "search" the result is ["e.era_id = ?", "e.source = ?"] and [3,
// "search"]. Callers may append further fragments, but one with a "?" needs its parameter appended
// at the same time. eval_table only steers the pool filters.
std::pair<py::list, py::list> build_settings_filter(py::handle table_alias, const Filter& f, py::handle eval_table) {
    require_single_value(f.era_id);
    require_single_value(f.universe_id);
    // The filter goes on with what integer_filter returns, not with the caller's own object; from
    // here on f.era_id must not be bound directly.
    py::object era_id = integer_filter(f.era_id, "era_id");
    check_text_filter(f.universe_id, "universe_id");
    py::list clauses, params;
    // The alias is needed where the evaluation table is joined with a usage table and a bare
    // column name such as eval_id could mean either. An empty or None alias leaves the columns
    // unprefixed.
    std::string prefix = truthy(table_alias) ? tmn::str(table_alias) + "." : "";
    if (!era_id.is_none()) {
        clauses.append(prefix + "era_id = ?");
        params.append(era_id);
    }
    if (!f.universe_id.is_none()) {
        clauses.append(prefix + "universe_id = ?");
        params.append(f.universe_id);
    }
    if (!f.metaparameters.is_none()) {
        // Each entry yields one fragment with two marks, the path first and the value second.
        // {"window": 5} becomes "json_extract(metaparameters, ?) = ?" with "$.window" and 5. Both
        // are bound, so the key's text does not enter the statement. An empty mapping adds
        // nothing.
        for (py::handle kv : f.metaparameters.attr("items")()) {
            clauses.append("json_extract(" + prefix + "metaparameters, ?) = ?");
            // The key's own text: its backslash escape (a lone surrogate's,
            // through UTF-8) would name another member, and so would the
            // str() of a text subclass, which the recorded JSON never used.
            py::object key = kv[py::int_(0)];
            params.append(join_str({py::str("$."), PyUnicode_Check(key.ptr()) ? py::str(key) : str_of(key)}));
            py::object value = kv[py::int_(1)];
            // Checked before it is appended, so an unacceptable value raises here and not inside
            // the driver.
            check_metaparameter_filter_value(value);
            params.append(value);
        }
    }
    if (!f.source.is_none()) {
        clauses.append(prefix + "source = ?");
        params.append(f.source);
    }
    // The pool fragments come last, and their parameters with them; add_pool_filters writes into
    // the same two lists.
    add_pool_filters(clauses, params, prefix, eval_table, f.pool_id, f.strategy_pool_id, f.signal_pool_id);
    return {clauses, params};
}

// No fragments give the empty text, without the leading word, so the result can be pasted into a
// statement either way. Two prefixes are in use: "WHERE" for a plain select, and "AND" where the
// statement already holds "WHERE 1=1". With "AND" and two fragments the result is "AND x = ? AND y
// = ?".
std::string join_clauses(py::handle clauses, const std::string& prefix = "WHERE") {
    if (py::len(clauses) == 0) return "";
    std::string out = prefix + " ";
    bool first = true;
    for (py::handle c : clauses) {
        if (!first) out += " AND ";
        first = false;
        out += tmn::str(c);
    }
    return out;
}

py::tuple P(const char* a, const char* b) { return py::make_tuple(a, b); }

// The second element is the type label here, whereas in the two usage variants below it is the
// evaluation table that the usage table joins to.
py::list eval_table_pairs(py::handle t) {
    return filter_by_eval_type(t, P("signal_evaluations", "signal"), P("strategy_evaluations", "strategy"));
}
py::list fn_usage_table_pairs(py::handle t) {
    return filter_by_eval_type(t, P("signal_function_usage", "signal_evaluations"),
                               P("strategy_function_usage", "strategy_evaluations"));
}
py::list feat_usage_table_pairs(py::handle t) {
    return filter_by_eval_type(t, P("signal_feature_usage", "signal_evaluations"),
                               P("strategy_feature_usage", "strategy_evaluations"));
}

// The statement text of the private operations names tables and columns
// that are written into it, never bound: only the ledger's own fixed names
// pass, and the constant itself is what goes into the statement, so a
// caller's text never becomes part of one.
const char* fixed_name(py::handle v, std::initializer_list<const char*> allowed, const std::string& message) {
    // The comparison is of the whole text and exact in case. What is returned is the pointer from
    // the allowed list, which callers fill with string constants, so it stays valid after the list
    // itself is gone.
    if (PyUnicode_Check(v.ptr()))
        for (const char* a : allowed)
            if (PyUnicode_CompareWithASCIIString(v.ptr(), a) == 0) return a;
    value_error(message);
}

// Both evaluation tables by name, and nothing else, may be read through evaluation_stats_rows.
const char* stats_table_name(py::handle table) {
    return fixed_name(table, {"signal_evaluations", "strategy_evaluations"},
                      "table must be 'signal_evaluations' or 'strategy_evaluations'");
}

const char* distinct_column_name(py::handle column) {
    return fixed_name(column, {"era_id", "universe_id"}, "column must be 'era_id' or 'universe_id'");
}

// Run first by the filtered queries, so that a closed ledger or a bad argument raises before any
// statement is sent. The other filters are checked later, while the statement of each table is
// built.
void filtered_prechecks(py::handle self, py::handle eval_type, py::handle source) {
    check_closed(self);
    validate_eval_type(eval_type);
    validate_source_query(source);
}

// A row count as the int it stands for. A float went to the statement as it
// came: SQLite refused a fractional one with a "datatype mismatch"
// IntegrityError where PostgreSQL rounded it (a limit of 2.5 read 3 rows), and
// a whole one failed the page's slice only after every statement had run. Its
// range is checked first, so 0.5 is still below 1.
py::object as_index(py::object v) { return PyIndex_Check(v.ptr()) ? steal(PyNumber_Index(v.ptr())) : v; }

// Comes after as_index, which leaves a value without an integer form as it was; whatever is still
// not an int at this point is refused by type.
void require_index(py::handle v, const char* what) {
    if (!PyLong_Check(v.ptr())) tmn::raise(PyExc_TypeError, std::string(what) + ", not " + tmn::type_name(v));
}

// Replaces the caller's limit with its int form. The order decides which error appears: 2.5 has no
// integer form, passes the range test and then fails as a TypeError, while 0.5 and 0 fail the
// range test first. None means no limit and passes untouched.
void check_limit(py::object& limit) {
    if (limit.is_none()) return;
    limit = as_index(limit);
    if (!compare(limit, py::int_(1), Py_GE)) value_error("limit must be >= 1");
    require_index(limit, "limit must be an integer or None");
}

// Same order of steps as check_limit, for two values: convert both, then check both ranges, then
// both types. Only limit may be None; offset must end up as an int of at least 0, which page and
// the LIMIT sum rely on.
void check_paging(py::object& limit, py::object& offset) {
    if (!limit.is_none()) limit = as_index(limit);
    offset = as_index(offset);
    if (!limit.is_none() && !compare(limit, py::int_(1), Py_GE)) value_error("limit must be >= 1");
    if (!compare(offset, py::int_(0), Py_GE)) value_error("offset must be >= 0");
    if (!limit.is_none()) require_index(limit, "limit must be an integer or None");
    require_index(offset, "offset must be an integer");
}

// A row count bound into a LIMIT. The databases take signed 64-bit
// integers only, and a larger bound (a huge limit, or limit + offset past
// 2**63 - 1) was refused by the driver with an OverflowError; no table holds
// more rows than the largest one, so that bound reads the same rows.
py::object row_bound(py::object n) {
    // Only an overflow upwards is clamped: 2**63 becomes 2**63 - 1, and 1000 comes back unchanged.
    // The callers have already made sure that the count is at least 1, so the downward case needs
    // no branch.
    if (!PyLong_Check(n.ptr())) return n;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow > 0) return py::int_(std::numeric_limits<long long>::max());
    return n;
}

// list[offset:offset + limit] (to the end with limit None), by Python's own rules.
py::object page(py::handle list, py::handle offset, py::handle limit) {
    // Offset 2 and limit 3 give [2:5]. The sum is made with Python ints and cannot overflow, so a
    // huge limit simply reaches the end of the list, and an offset past the end gives an empty
    // list instead of an error.
    py::object stop = limit.is_none() ? py::none() : steal(PyNumber_Add(offset.ptr(), limit.ptr()));
    py::object slice = steal(PySlice_New(offset.ptr(), stop.ptr(), nullptr));
    return steal(PyObject_GetItem(list.ptr(), slice.ptr()));
}

// None counts as 0 because SQL's SUM over no rows is NULL. The conversion also evens out the
// drivers: PostgreSQL can deliver a sum as a Decimal, and the records should carry plain ints.
py::object as_int(py::handle v) { return v.is_none() ? py::object(py::int_(0)) : steal(PyNumber_Long(v.ptr())); }
double as_double(py::handle v) {
    // PyFloat_AsDouble returns -1.0 on failure, which is also a legitimate value, so only the
    // pending Python exception tells the two apart.
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Stable ordering of `items` by precomputed keys; `before(a, b)` is the strict order.
template <typename Key, typename Less>
py::list stable_sorted(const py::list& items, const std::vector<Key>& keys, Less before) {
    // Sorts positions and not the items, so keys[i] must belong to items[i] and both must have the
    // same length. With keys 3, 1, 3 and "less than" as the order, the positions come out as 1, 0,
    // 2: the two equal items keep their original sequence.
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return before(keys[a], keys[b]); });
    py::list out;
    for (size_t i : order) out.append(items[i]);
    return out;
}

// ------------------------------------------------------------------ history

// Usage lookups bind one parameter per id; they go out in chunks so that any
// number of ids stays below the database's cap on bound parameters.
constexpr size_t kUsageChunk = 500;

// The rows are read by position in get_evaluation_history, where eval_id is column 0 and
// failure_detail column 28. The pool columns are appended from 29 on, so a column inserted here
// shifts each later index used there.
const char* const kHistoryColumns =
    "eval_id, timestamp, era_id, graph_json, tree_depth, rotation_families_json, passed_thresholds, sharpe, returns, "
    "turnover, drawdown, delta_exposure, max_weight, quality_score, correlation, per_column_stats_json, "
    "rejection_reason, universe_id, metaparameters, submitted, liquidity_metrics_json, source, "
    "expression_elapsed_seconds, is_correlation, is_pnl_mi, agent_is_pnl_mi, is_weights_mi, failure_reason, "
    "failure_detail";

// Both dicts are keyed by eval_id and hold lists that run in parallel: the n-th name of an
// evaluation and the n-th metadata dict come from the same usage row.
struct Usage {
    py::dict names, meta;
};

// Appends `value` to the list that `map` holds for `key`, creating it.
void append_to(py::dict& map, PyObject* key, PyObject* value) {
    // The lookup returns a borrowed reference and reports a missing key and a failure alike as
    // null, hence the check for a pending exception before a new list is made.
    PyObject* lst = PyDict_GetItemWithError(map.ptr(), key);
    if (!lst) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object fresh = steal(PyList_New(0));
        if (PyDict_SetItem(map.ptr(), key, fresh.ptr()) < 0) throw py::error_already_set();
        // Stays valid after the local owner goes out of scope, because the dict now holds its own
        // reference to the list.
        lst = fresh.ptr();
    }
    if (PyList_Append(lst, value) < 0) throw py::error_already_set();
}

// Reads the usage rows of many evaluations and groups them by eval_id. The statement in head must
// end in an open "IN (", which is completed here, and must select eval_id first and then one
// column for each entry of keys, in the same order.
void read_usage(py::handle conn, const std::string& head, py::handle ids, const std::vector<py::str>& keys,
                Usage& out) {
    Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    // 1200 ids go out as three statements of 500, 500 and 200. An empty list of ids sends none, so
    // an empty "IN ()" cannot arise.
    for (Py_ssize_t start = 0; start < n; start += kUsageChunk) {
        Py_ssize_t stop = std::min<Py_ssize_t>(n, start + kUsageChunk);
        py::object chunk = steal(PyList_GetSlice(ids.ptr(), start, stop));
        py::object rows =
            fetchall(execute(conn, head + placeholders(static_cast<size_t>(stop - start), ",") + ")", chunk));
        for (py::handle row : rows) {
            py::object r = borrow(row);
            // PyTuple_GET_ITEM does no type check of its own, so a row object of another kind has
            // to become a real tuple first. r keeps that tuple alive while the borrowed items are
            // used.
            if (!PyTuple_Check(r.ptr())) r = steal(PySequence_Tuple(r.ptr()));
            PyObject* id = PyTuple_GET_ITEM(r.ptr(), 0);
            py::dict md;
            // Column k + 1 goes with keys[k], since column 0 is the id. The first key is therefore
            // the name itself, which appears both in the metadata dict and in the list of names.
            for (size_t k = 0; k < keys.size(); ++k)
                if (PyDict_SetItem(md.ptr(), keys[k].ptr(), PyTuple_GET_ITEM(r.ptr(), static_cast<Py_ssize_t>(k + 1))) < 0)
                    throw py::error_already_set();
            append_to(out.names, id, PyTuple_GET_ITEM(r.ptr(), 1));
            append_to(out.meta, id, md.ptr());
        }
    }
}

// An evaluation without usage rows gets a new empty list, one per call, so records do not share it
// and changing one leaves the others alone.
py::object usage_list(const py::dict& map, PyObject* id) {
    PyObject* l = PyDict_GetItemWithError(map.ptr(), id);
    if (l) return borrow(l);
    if (PyErr_Occurred()) throw py::error_already_set();
    return steal(PyList_New(0));
}

// Each table is read from its newest row down to limit + offset rows, because which rows fall on
// the page is known only after both tables are merged. With limit 10 and offset 20, each gives up
// to 30 rows, the merged list has up to 60, and [20:30] of it is returned. Putting the offset into
// the statements instead would skip 20 rows in each table.
py::object get_evaluation_history(py::object self, py::object era_id, py::object eval_type, py::object passed_only,
                                  py::object limit, py::object offset, py::object universe_id,
                                  py::object metaparameters, py::object source, py::object pool_id,
                                  py::object strategy_pool_id, py::object signal_pool_id) {
    filtered_prechecks(self, eval_type, source);
    check_paging(limit, offset);
    py::list pairs = eval_table_pairs(eval_type);
    Filter f{era_id, universe_id, metaparameters, source, pool_id, strategy_pool_id, signal_pool_id};
    py::object conn = self.attr("_conn");
    py::list result;
    // Kept for the life of the process (never destroyed after the interpreter).
    static const auto* fn_keys = new std::vector<py::str>{py::str("function_name"), py::str("rotation_family"),
                                                          py::str("function_family"), py::str("function_subfamily")};
    static const auto* feat_keys =
        new std::vector<py::str>{py::str("feature_name"), py::str("feature_family"), py::str("feature_subfamily")};
    bool passed = truthy(passed_only);
    for (py::handle pr : pairs) {
        py::object table = pr[py::int_(0)];
        py::object label = pr[py::int_(1)];
        bool strategy = str_eq(label, "strategy");
        // The empty alias leaves the column names bare, as this statement reads a single table. A
        // new filter is built for each table because the pool fragments depend on it.
        auto [clauses, params] = build_settings_filter(py::str(""), f, table);
        // A fixed condition without a "?", so params stays as it is.
        if (passed) clauses.append("passed_thresholds = 1");
        std::string where = join_clauses(clauses);
        // Rows of one timestamp go newest id first: PostgreSQL returns such
        // ties in no fixed order from one statement to the next, so pages
        // of a LIMIT repeated rows and skipped others. The timestamp indexes
        // hold the id (SQLite's rowid) or end in it cheaply, and SQLite
        // already walked ties in this order.
        std::string sql = std::string("SELECT ") + kHistoryColumns +
                          (strategy ? ", pool_id, referenced_signal_ids_json, strategy_pool_id, signal_pool_id"
                                    : ", pool_id") +
                          " FROM " + tmn::str(table) + " " + where + "\nORDER BY timestamp DESC, eval_id DESC";
        // The mark for the limit stands last in the statement, so its parameter has to be the last
        // one appended. With limit None the table is read to its end.
        if (!limit.is_none()) {
            sql += " LIMIT ?";
            // Added first and clamped afterwards: a limit that fits into 64 bits can still leave
            // that range once the offset is on top.
            params.append(row_bound(steal(PyNumber_Add(limit.ptr(), offset.ptr()))));
        }
        py::object rows = fetchall(execute(conn, sql, params));
        // Without evaluations there are no ids, and the usage lookups can be left out for this
        // table.
        if (py::len(rows) == 0) continue;
        std::string fn_table = strategy ? "strategy_function_usage" : "signal_function_usage";
        std::string feat_table = strategy ? "strategy_feature_usage" : "signal_feature_usage";
        py::list ids;
        std::vector<py::object> tuples;
        // The ids are collected for the usage statements, and the rows are kept as tuples because
        // the records can be built only once usage for all of them has been read.
        for (py::handle row : rows) {
            py::object r = borrow(row);
            if (!PyTuple_Check(r.ptr())) r = steal(PySequence_Tuple(r.ptr()));
            ids.append(PyTuple_GET_ITEM(r.ptr(), 0));
            tuples.push_back(r);
        }
        // New for each table, so ids from the signal usage tables are not matched against strategy
        // rows.
        Usage fns, feats;
        read_usage(conn,
                   "SELECT eval_id, function_name, rotation_family,\n"
                   "function_family, function_subfamily\nFROM " + fn_table + "\nWHERE eval_id IN (",
                   ids, *fn_keys, fns);
        read_usage(conn,
                   "SELECT eval_id, feature_name, feature_family, feature_subfamily\nFROM " + feat_table +
                       "\nWHERE eval_id IN (",
                   ids, *feat_keys, feats);
        py::handle cls = record_class("EvaluationRecord");
        py::handle names = record_names("EvaluationRecord");
        // The slots follow the record's field order, which differs from the column order of the
        // statement. The vector is reused from row to row, which works because all 38 slots are
        // assigned again for each row; a slot set only under a condition would carry over the
        // previous row's value.
        std::vector<py::object> v(38);
        for (const py::object& r : tuples) {
            auto c = [&](Py_ssize_t i) { return borrow(PyTuple_GET_ITEM(r.ptr(), i)); };
            PyObject* id = PyTuple_GET_ITEM(r.ptr(), 0);
            py::object families = loads_column(c(5));
            // A record lists its families in any case, so a column that loads as None turns into
            // an empty list.
            if (families.is_none()) families = steal(PyList_New(0));
            v[0] = c(0);
            v[1] = label;
            v[2] = c(2);
            // Timestamp and era change places between row and record: column 1 goes to slot 3 and
            // column 2 to slot 2.
            v[3] = c(1);
            v[4] = c(17);
            v[5] = loads_column(c(18));
            v[6] = loads_column(c(3));
            v[7] = c(4);
            v[8] = py::bool_(truthy(c(6)));
            // Eight neighbouring columns, sharpe (7) to correlation (14), go to slots 9 to 16.
            for (int k = 0; k < 8; ++k) v[9 + k] = c(7 + k);
            v[17] = loads_column(c(15));
            v[18] = c(16);
            v[19] = usage_list(fns.names, id);
            v[20] = usage_list(feats.names, id);
            v[21] = families;
            // Columns 30 to 32 exist only in the strategy statement. A signal row ends at column
            // 29, and the unchecked tuple access must not go past that, which is why each use of
            // them is behind the strategy test.
            v[22] = strategy ? loads_column(c(30)) : py::none();
            v[23] = c(21);
            v[24] = py::bool_(truthy(c(19)));
            v[25] = loads_column(c(20));
            v[26] = c(22);
            v[27] = c(29);
            v[28] = strategy ? c(31) : py::none();
            // A signal's own pool counts as its signal pool, so column 29 fills both slots 27 and
            // 29. add_pool_filters treats signal_pool_id on the signal table in the same way.
            v[29] = strategy ? c(32) : c(29);
            // Columns 23 to 28, is_correlation to failure_detail, go to slots 30 to 35.
            for (int k = 0; k < 6; ++k) v[30 + k] = c(23 + k);
            v[36] = usage_list(fns.meta, id);
            v[37] = usage_list(feats.meta, id);
            result.append(fast_record(cls, names, v));
        }
    }
    // One table arrives in the right order from its statement. Two are merely strung together,
    // signals before strategies, and have to be merged by time.
    if (pairs.size() > 1) {
        std::vector<double> keys;
        for (py::handle rec : result) keys.push_back(as_double(rec.attr("timestamp")));
        // Comparing the negated timestamps puts the newest first. As the sort is stable, rows of
        // one timestamp keep the order signals, then strategies, and within each table the higher
        // eval_id first, so successive pages agree with each other.
        result = stable_sorted(result, keys, [](double a, double b) { return -a < -b; });
    }
    // Only here does the offset take effect; the statements merely made sure that enough rows are
    // present.
    return page(result, offset, limit);
}

// ------------------------------------------------------------------ count and velocity

py::object get_evaluation_count(py::object self, py::object era_id, py::object eval_type, py::object universe_id,
                                py::object metaparameters, py::object source, py::object pool_id,
                                py::object strategy_pool_id, py::object signal_pool_id) {
    filtered_prechecks(self, eval_type, source);
    Filter f{era_id, universe_id, metaparameters, source, pool_id, strategy_pool_id, signal_pool_id};
    py::object conn = self.attr("_conn");
    py::object total = py::int_(0);
    // The counts of the two tables are added up, so with eval_type None an id that occurs in both
    // counts as two evaluations.
    for (py::handle pr : eval_table_pairs(eval_type)) {
        py::object table = pr[py::int_(0)];
        auto [clauses, params] = build_settings_filter(py::str(""), f, table);
        std::string sql = "SELECT COUNT(*) FROM " + tmn::str(table) + " " + join_clauses(clauses);
        total = total + as_int(scalar(conn, sql, params));
    }
    return total;
}

py::object get_evaluation_velocity(py::object self, py::object window_minutes, py::object eval_type) {
    check_closed(self);
    validate_eval_type(eval_type);
    // Only a lower bound is set and no integer is demanded: a window of 90.5 minutes is accepted.
    if (!compare(window_minutes, py::int_(1), Py_GE)) value_error("window_minutes must be >= 1");
    double window = as_double(window_minutes);
    // Timestamps are compared in seconds, hence minutes times 60. The cutoff is taken once, so
    // both tables are measured against the same moment.
    double cutoff = now() - window * 60;
    py::object conn = self.attr("_conn");
    py::object total = py::int_(0), passed = py::int_(0);
    for (py::handle pr : eval_table_pairs(eval_type)) {
        py::object row = fetchone(execute(conn,
                                          "SELECT COUNT(*), SUM(passed_thresholds) FROM " + tmn::str(pr[py::int_(0)]) +
                                              " WHERE timestamp >= ?",
                                          py::make_tuple(cutoff)));
        total = total + as_int(item(row, 0));
        // SUM gives NULL when no row falls into the window, and as_int turns that into 0.
        passed = passed + as_int(item(row, 1));
    }
    // For a window of 90 minutes with 30 evaluations of which 6 passed, hours is 1.5 and the rates
    // are 20.0 and 4.0 per hour. The record carries window_minutes as the caller gave it, not the
    // double.
    double hours = window / 60.0;
    double per_hour = hours > 0 ? as_double(total) / hours : 0.0;
    double passes = hours > 0 ? as_double(passed) / hours : 0.0;
    return make_rec("VelocityStats", {window_minutes, total, passed, py::float_(per_hour), py::float_(passes)});
}

// ------------------------------------------------------------------ statistics rows and distinct values

const char* const kStatsKeys[] = {"eval_id",        "era_id",          "passed_thresholds", "sharpe",
                                  "returns",        "turnover",        "drawdown",          "delta_exposure",
                                  "max_weight",     "quality_score",   "correlation",       "rejection_reason",
                                  "source",         "expression_elapsed_seconds", "is_correlation", "is_pnl_mi",
                                  "agent_is_pnl_mi", "is_weights_mi",  "failure_reason",    "failure_detail"};

// Returns one dict per row, newest id first. Only the fixed table name and the fixed column names
// are written into the statement; eval_id and limit are bound. The limit is checked and applied
// even when eval_id asks for a single row.
py::list evaluation_stats_rows(py::object self, py::object table, py::object eval_id, py::object limit) {
    std::string name = stats_table_name(table);
    check_limit(limit);
    bool strategy = name == "strategy_evaluations";
    std::string sql = "SELECT ";
    // The select list is made from the same array that later names the dict entries, so column i
    // and key i belong together. The pool columns follow from position 20; a new key therefore
    // means adjusting the loop bound and the indices 20 to 22 below as well.
    for (const char* k : kStatsKeys) sql += std::string(k) + ", ";
    sql += strategy ? "pool_id, strategy_pool_id, signal_pool_id" : "pool_id";
    sql += " FROM " + name;
    py::list params;
    if (!eval_id.is_none()) {
        require_single_value(eval_id);
        eval_id = integer_filter(eval_id, "eval_id");
        // The condition comes before ORDER BY and LIMIT, and so does its parameter: with both
        // present the list is eval_id, then limit.
        sql += " WHERE eval_id=?";
        params.append(eval_id);
    }
    sql += " ORDER BY eval_id DESC";
    if (!limit.is_none()) {
        sql += " LIMIT ?";
        params.append(row_bound(limit));
    }
    py::list out;
    for (py::handle row : fetchall(execute(self.attr("_conn"), sql, params))) {
        py::dict d;
        for (int i = 0; i < 20; ++i) d[kStatsKeys[i]] = item(row, i);
        // Overwrites what the loop has just stored under this key: the database holds a number and
        // callers get a bool.
        d["passed_thresholds"] = py::bool_(truthy(item(row, 2)));
        d["pool_id"] = item(row, 20);
        // Signal rows have no columns 21 and 22, and their dicts go without these two keys instead
        // of holding None.
        if (strategy) {
            d["strategy_pool_id"] = item(row, 21);
            d["signal_pool_id"] = item(row, 22);
        }
        out.append(d);
    }
    return out;
}

// UNION already drops values that occur in both tables. The column name is one of two constants,
// so it can be written into the statement.
py::list get_distinct_column(py::object self, py::object column) {
    std::string c = distinct_column_name(column);
    // The derived table is named: PostgreSQL before release 16 requires it.
    std::string sql = "SELECT DISTINCT " + c + " FROM (\n    SELECT " + c + " FROM signal_evaluations\n    UNION\n    SELECT " +
                      c + " FROM strategy_evaluations\n) AS distinct_values ORDER BY " + c + " ASC";
    py::list out;
    // Stays true only while every value seen is a text. Era ids that are numbers, or a NULL among
    // texts, leave the order of the database in place; Python could not compare None with a text
    // and the sort would raise.
    bool texts = true;
    for (py::handle row : fetchall(execute(self.attr("_conn"), sql))) {
        out.append(item(row, 0));
        texts = texts && PyUnicode_Check(out[out.size() - 1].ptr());
    }
    // Texts in code-point order: a PostgreSQL database with a language
    // collation ordered them its own way ('_c', 'a', 'B' where SQLite gives
    // 'B', '_c', 'a').
    if (texts && PyList_Sort(out.ptr()) != 0) throw py::error_already_set();
    return out;
}

// ------------------------------------------------------------------ usage statistics

const char* const kFunctionColumns = "fu.function_name, fu.rotation_family";
// The same columns without "fu.", because the outer select reads from the derived table, where
// that alias is no longer known. Names and order must match the inner list.
const char* const kOuterFunctionColumns = "function_name, rotation_family";
const char* const kFeatureColumns = "fu.feature_name";
const char* const kOuterFeatureColumns = "feature_name";

// Groups usage rows by name in each table and, for several tables, adds the partial sums in an
// outer select. A result row holds the selected columns, then total, then passed, and the callers
// index on that. The total counts usage rows joined to an evaluation, so the filters work on the
// evaluation side, alias "e".
py::object usage_stats_query(py::object self, py::handle usage_tables, const std::string& select_cols,
                             const std::string& group_cols, const std::string& outer_cols, const Filter& f) {
    std::vector<std::string> parts;
    py::list params;
    const std::string nl16 = "\n" + std::string(16, ' ');
    static const std::pair<const char*, const char*> kUsagePairs[] = {
        {"signal_function_usage", "signal_evaluations"}, {"strategy_function_usage", "strategy_evaluations"},
        {"signal_feature_usage", "signal_evaluations"}, {"strategy_feature_usage", "strategy_evaluations"}};
    // Every pair is checked before the first filter is built: the names are
    // written into the statement, so only the ledger's own pairs pass.
    std::vector<std::pair<std::string, std::string>> tables;
    for (py::handle pr : usage_tables) {
        auto [u, e] = unpack2(pr);
        const std::pair<const char*, const char*>* found = nullptr;
        // Both names must match the same entry, so two known tables that do not belong together
        // are refused too.
        for (const auto& known : kUsagePairs)
            if (PyUnicode_Check(u.ptr()) && PyUnicode_Check(e.ptr()) &&
                PyUnicode_CompareWithASCIIString(u.ptr(), known.first) == 0 &&
                PyUnicode_CompareWithASCIIString(e.ptr(), known.second) == 0)
                found = &known;
        if (!found) value_error("usage_tables must pair a usage table with its evaluation table");
        tables.emplace_back(found->first, found->second);
    }
    if (tables.empty()) value_error("usage_tables must hold at least one pair");
    for (const auto& [usage, eval] : tables) {
        // The evaluation table's name is passed along to select its pool columns, even though the
        // fragments refer to it by alias.
        auto [clauses, p] = build_settings_filter(py::str("e"), f, py::str(eval));
        // The statement below always has "WHERE 1=1", so the filter can be attached with "AND" or
        // be empty without a further case.
        std::string frag = join_clauses(clauses, "AND");
        parts.push_back(nl16 + "SELECT " + select_cols + ",\n" + std::string(23, ' ') +
                        "COUNT(*) as total, SUM(e.passed_thresholds) as passed" + nl16 + "FROM " + usage +
                        " fu" + nl16 + "JOIN " + eval + " e ON fu.eval_id = e.eval_id" + nl16 +
                        "WHERE 1=1 " + frag + nl16 + "GROUP BY " + group_cols + "\n" + std::string(12, ' '));
        // Parameters are collected table by table in the order of parts, the order in which their
        // marks appear once the parts are joined.
        for (py::handle x : p) params.append(x);
    }
    std::string sql;
    // A single table needs no second grouping. For two, a function with 4 uses and 1 pass among
    // signals and 6 uses and 2 passes among strategies arrives as two rows and leaves as 10 and 3.
    // It has to be UNION ALL: a plain UNION would merge two rows that happen to have equal name
    // and counts, and half of the total would be lost.
    if (parts.size() == 1) {
        sql = parts[0];
    } else {
        // Named derived table: PostgreSQL before release 16 requires it.
        sql = nl16 + "SELECT " + outer_cols + ",\n" + std::string(23, ' ') + "SUM(total) as total, SUM(passed) as passed" +
              nl16 + "FROM (" + join(parts, " UNION ALL ") + ") AS per_table" + nl16 + "GROUP BY " + outer_cols + "\n" +
              std::string(12, ' ');
    }
    return fetchall(execute(self.attr("_conn"), sql, params));
}

// A name as a sort key: None before any text, texts by code point (their
// UTF-8 bytes compare in that order).
std::pair<bool, std::string> name_key(py::handle v) {
    // The flag sorts first, so None and the empty text remain distinct although both carry an
    // empty string.
    if (v.is_none()) return {false, std::string()};
    // Plain UTF-8 encoding raises on a lone surrogate; surrogatepass encodes it, so that such a
    // name can still be sorted.
    py::object b = steal(PyUnicode_AsEncodedString(py::str(v).ptr(), "utf-8", "surrogatepass"));
    return {true, std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())))};
}

// Yield, then total, highest first. The statement fixes no order among
// equal records, and SQLite and PostgreSQL return them differently, so they
// go by name (then rotation family): the same ledger lists alike on both.
py::list sort_by_yield(const py::list& records, const char* name, const char* family) {
    using Key = std::tuple<double, double, std::pair<bool, std::string>, std::pair<bool, std::string>>;
    // Yield and total are negated so that one ascending comparison of the tuples puts high values
    // first and names in rising order. At a yield of 0.5, ten evaluations come before four.
    // Without a family the last part is the same for all records and decides nothing.
    std::vector<Key> keys;
    for (py::handle r : records)
        keys.emplace_back(-as_double(r.attr("yield_rate")), -as_double(r.attr("total_evaluations")),
                          name_key(r.attr(name)),
                          family ? name_key(r.attr(family)) : std::pair<bool, std::string>{false, std::string()});
    return stable_sorted(records, keys, [](const Key& a, const Key& b) { return a < b; });
}

// 3 passed out of 12 give 0.25. A total of 0 gives 0.0 and avoids the division.
py::object rate(py::handle passed, py::handle total) {
    double t = as_double(total);
    return py::float_(t > 0 ? as_double(passed) / t : 0.0);
}

py::list get_function_stats(py::object self, py::object era_id, py::object eval_type, py::object universe_id,
                            py::object metaparameters, py::object source, py::object pool_id,
                            py::object strategy_pool_id, py::object signal_pool_id) {
    filtered_prechecks(self, eval_type, source);
    Filter f{era_id, universe_id, metaparameters, source, pool_id, strategy_pool_id, signal_pool_id};
    // Selecting and grouping use the same column list, as SQL requires for columns outside an
    // aggregate; only the outer list is without the alias.
    py::object rows = usage_stats_query(self, fn_usage_table_pairs(eval_type), kFunctionColumns, kFunctionColumns,
                                        kOuterFunctionColumns, f);
    py::list out;
    for (py::handle row : rows) {
        // Columns 0 and 1 are name and rotation family, so the counts stand at 2 and 3. A function
        // used under two rotation families gives two records.
        py::object total = as_int(item(row, 2)), passed = as_int(item(row, 3));
        out.append(make_rec("FunctionStats", {item(row, 0), item(row, 1), total, passed, rate(passed, total)}));
    }
    return sort_by_yield(out, "function_name", "rotation_family");
}

py::list get_feature_stats(py::object self, py::object era_id, py::object eval_type, py::object universe_id,
                           py::object metaparameters, py::object source, py::object pool_id,
                           py::object strategy_pool_id, py::object signal_pool_id) {
    filtered_prechecks(self, eval_type, source);
    Filter f{era_id, universe_id, metaparameters, source, pool_id, strategy_pool_id, signal_pool_id};
    py::object rows =
        usage_stats_query(self, feat_usage_table_pairs(eval_type), kFeatureColumns, kFeatureColumns, kOuterFeatureColumns, f);
    py::list out;
    for (py::handle row : rows) {
        // There is only one grouping column here, which moves the counts to positions 1 and 2.
        py::object total = as_int(item(row, 1)), passed = as_int(item(row, 2));
        out.append(make_rec("FeatureStats", {item(row, 0), total, passed, rate(passed, total)}));
    }
    return sort_by_yield(out, "feature_name", nullptr);
}

// ------------------------------------------------------------------ rejection summary

py::list get_rejection_summary(py::object self, py::object era_id, py::object eval_type, py::object universe_id,
                               py::object metaparameters, py::object source, py::object pool_id,
                               py::object strategy_pool_id, py::object signal_pool_id) {
    // Counts evaluations by rejection reason and gives each reason its share of all rejections
    // that pass the filters. Evaluations without a reason are left out of the shares as well as of
    // the list.
    filtered_prechecks(self, eval_type, source);
    Filter f{era_id, universe_id, metaparameters, source, pool_id, strategy_pool_id, signal_pool_id};
    const std::string nl16 = "\n" + std::string(16, ' ');
    std::vector<std::string> parts;
    py::list params;
    for (py::handle pr : eval_table_pairs(eval_type)) {
        py::object table = pr[py::int_(0)];
        auto [clauses, p] = build_settings_filter(py::str(""), f, table);
        // Has no parameter, so p still fits. It also means that there is always at least one
        // fragment and the clause is never empty.
        clauses.append("rejection_reason IS NOT NULL");
        parts.push_back(nl16 + "SELECT rejection_reason, COUNT(*) as cnt" + nl16 + "FROM " + tmn::str(table) + " " +
                        join_clauses(clauses) + nl16 + "GROUP BY rejection_reason\n" + std::string(12, ' '));
        // Taken over in the order of the parts, so that the marks of the joined statement meet
        // their own values.
        for (py::handle x : p) params.append(x);
    }
    // For two tables the same reason can arrive twice, once from each, and the outer SUM brings
    // the counts together; UNION ALL keeps both rows even if their counts are equal.
    std::string sql = parts.size() == 1 ? parts[0]
                                        : nl16 + "SELECT rejection_reason, SUM(cnt) as cnt" + nl16 + "FROM (" +
                                              join(parts, " UNION ALL ") + ") AS per_table" + nl16 +
                                              "GROUP BY rejection_reason\n" + std::string(12, ' ');
    py::object rows = fetchall(execute(self.attr("_conn"), sql, params));
    // The shares need the grand total, so a first pass converts and adds the counts and a second
    // builds the records. Counts of 6, 3 and 1 give shares of 0.6, 0.3 and 0.1.
    std::vector<py::object> counts;
    py::object total = py::int_(0);
    for (py::handle row : rows) {
        counts.push_back(as_int(item(row, 1)));
        total = total + counts.back();
    }
    double t = as_double(total);
    py::list out;
    std::vector<std::pair<double, std::pair<bool, std::string>>> keys;
    size_t i = 0;
    for (py::handle row : rows) {
        py::object cnt = counts[i++];
        out.append(make_rec("RejectionCount", {item(row, 0), cnt, py::float_(t > 0 ? as_double(cnt) / t : 0.0)}));
        // One key per record, appended in the same pass, so that both lists stay aligned for
        // stable_sorted. The negated count puts the most frequent reason first.
        keys.emplace_back(-as_double(cnt), name_key(item(row, 0)));
    }
    // Equal counts go by reason: the statement fixes no order among them.
    return stable_sorted(out, keys, [](const auto& a, const auto& b) { return a < b; });
}

// ------------------------------------------------------------------ per-column batch

py::object get_per_column_stats_batch(py::object self, py::object era_id, py::object eval_type,
                                      py::object passed_only, py::object limit, py::object offset,
                                      py::object universe_id, py::object metaparameters, py::object source,
                                      py::object pool_id, py::object strategy_pool_id, py::object signal_pool_id) {
    // Returns the per-column statistics of evaluations in rising eval_id. The statements have no
    // LIMIT: all matching rows are read and turned into records, and the page is cut out at the
    // end, so a small limit shortens the answer but not the reading.
    filtered_prechecks(self, eval_type, source);
    check_paging(limit, offset);
    Filter f{era_id, universe_id, metaparameters, source, pool_id, strategy_pool_id, signal_pool_id};
    py::object conn = self.attr("_conn");
    py::list records;
    std::vector<long long> keys;
    for (py::handle pr : eval_table_pairs(eval_type)) {
        py::object table = pr[py::int_(0)];
        py::object label = pr[py::int_(1)];
        auto [clauses, params] = build_settings_filter(py::str(""), f, table);
        // Three cases, told apart by identity: True keeps passed evaluations, False keeps failed
        // ones, and anything else, None as well as the number 1, filters nothing. The history
        // query, by contrast, goes by truth value and has no way to ask for failed ones only.
        if (passed_only.ptr() == Py_True) clauses.append("passed_thresholds = 1");
        if (passed_only.ptr() == Py_False) clauses.append("passed_thresholds = 0");
        std::string sql = "SELECT eval_id, passed_thresholds, per_column_stats_json,\n" + std::string(29, ' ') +
                          "rejection_reason, source\n" + std::string(22, ' ') + "FROM " + tmn::str(table) + " " +
                          join_clauses(clauses) + "\n" + std::string(22, ' ') + "ORDER BY eval_id ASC";
        for (py::handle row : fetchall(execute(conn, sql, params))) {
            py::object id = item(row, 0);
            records.append(make_rec("PerColumnStatsRecord", {id, label, py::bool_(truthy(item(row, 1))),
                                                             loads_column(item(row, 2)), item(row, 3), item(row, 4)}));
            keys.push_back(id.cast<long long>());
        }
    }
    // Ids 1 and 4 from signals and 2 and 4 from strategies come out as 1, 2, 4, 4, with the
    // signal's 4 first, because its table was read first and the sort is stable.
    py::list ordered = stable_sorted(records, keys, [](long long a, long long b) { return a < b; });
    return page(ordered, offset, limit);
}

// ------------------------------------------------------------------ co-occurrence and auto metadata

py::list get_function_cooccurrence(py::object self, py::object era_id, py::object eval_type, py::object passed_only,
                                   py::object universe_id, py::object metaparameters, py::object source,
                                   py::object pool_id, py::object strategy_pool_id, py::object signal_pool_id) {
    // Counts how often two functions occur in the same evaluation, over both tables together. The
    // pairs are tallied here and not in SQL, since the two names may have to change places before
    // they can be counted.
    filtered_prechecks(self, eval_type, source);
    Filter f{era_id, universe_id, metaparameters, source, pool_id, strategy_pool_id, signal_pool_id};
    py::object conn = self.attr("_conn");
    bool passed = truthy(passed_only);
    const std::string nl16 = "\n" + std::string(16, ' ');
    // The index found here is valid for pairs_seen and counters alike; the two vectors grow
    // together and entries are not removed.
    py::dict tally;  // (a, b) -> index into the counters, in first-seen order
    std::vector<py::object> pairs_seen;
    // (pairs, passed): the passed tally adds the stored flags as Python ints,
    // as the other totals do; a stored value other than 0/1 cannot overflow it.
    std::vector<std::pair<long long, py::object>> counters;
    for (py::handle pr : fn_usage_table_pairs(eval_type)) {
        std::string u = tmn::str(pr[py::int_(0)]), e = tmn::str(pr[py::int_(1)]);
        // The alias "e" belongs to the evaluation table in the join below, and the table's name
        // decides which pool columns are filtered.
        auto [clauses, params] = build_settings_filter(py::str("e"), f, pr[py::int_(1)]);
        if (passed) clauses.append("e.passed_thresholds = 1");
        // Joins the usage table with itself on the evaluation. The "<" keeps a function from
        // pairing with itself and lets each pair through in one direction only: an evaluation
        // using a, b and c gives (a, b), (a, c) and (b, c), not six rows.
        std::string sql = nl16 + "SELECT f1.function_name, f2.function_name, e.passed_thresholds" + nl16 + "FROM " + u +
                          " f1" + nl16 + "JOIN " + u +
                          " f2 ON f1.eval_id = f2.eval_id AND f1.function_name < f2.function_name" + nl16 + "JOIN " +
                          e + " e ON f1.eval_id = e.eval_id" + nl16 + "WHERE 1=1 " + join_clauses(clauses, "AND") +
                          "\n" + std::string(12, ' ');
        for (py::handle row : fetchall(execute(conn, sql, params))) {
            // The statement's "<" compares under the database's collation: a
            // PostgreSQL database with a language collation (en_US and the
            // like) put 'a_x' before 'B_y', SQLite's byte order the other way
            // round. Each pair is named in code-point order, as on SQLite.
            py::object a = item(row, 0), b = item(row, 1);
            // Has to happen before the key is made, or the same two functions could be counted
            // under two keys.
            if (compare(b, a, Py_LT)) std::swap(a, b);
            py::tuple key = py::make_tuple(a, b);
            py::object at = dict_get(tally, key);
            size_t idx;
            // None can only mean that the pair is new, since the stored values are ints. It then
            // gets the next free index, and its counters start at zero.
            if (at.is_none()) {
                idx = counters.size();
                tally[key] = py::int_(idx);
                pairs_seen.push_back(key);
                counters.emplace_back(0, py::int_(0));
            } else {
                idx = at.cast<size_t>();
            }
            counters[idx].first += 1;
            // A NULL flag adds 0 through as_int, so the pair still counts as seen but not as
            // passed.
            counters[idx].second = steal(PyNumber_Add(counters[idx].second.ptr(), as_int(item(row, 2)).ptr()));
        }
    }
    std::vector<size_t> order(counters.size());
    std::iota(order.begin(), order.end(), 0);
    // Highest count first, then the first name, then the second. As each pair occurs once in the
    // tally, no two entries are equal in all three, and the result does not depend on the order in
    // which rows arrived.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        if (counters[x].first != counters[y].first) return counters[x].first > counters[y].first;
        py::object ax = pairs_seen[x][py::int_(0)], ay = pairs_seen[y][py::int_(0)];
        if (!compare(ax, ay, Py_EQ)) return compare(ax, ay, Py_LT);
        return compare(pairs_seen[x][py::int_(1)], pairs_seen[y][py::int_(1)], Py_LT);
    });
    py::list out;
    for (size_t i : order)
        out.append(make_rec("CooccurrencePair", {pairs_seen[i][py::int_(0)], pairs_seen[i][py::int_(1)],
                                                 py::int_(counters[i].first), counters[i].second}));
    return out;
}

// Looks among signals first and asks the strategy table only if nothing was found there, so an id
// present in both gives the signal's data. An id in neither raises.
py::object get_auto_metadata(py::object self, py::object eval_id) {
    check_closed(self);
    require_single_value(eval_id);
    // None stays a lookup that finds nothing, as on both backends before.
    eval_id = integer_filter(eval_id, "eval_id", "an integer");
    py::object conn = self.attr("_conn");
    for (const char* table : {"signal_evaluations", "strategy_evaluations"}) {
        py::object row = fetchone(execute(conn,
                                          std::string("SELECT tree_depth, timestamp, rotation_families_json FROM ") +
                                              table + " WHERE eval_id=?",
                                          py::make_tuple(eval_id)));
        if (row.is_none()) continue;
        py::object fam = item(row, 2);
        // A NULL or empty column gives an empty list and is not handed to the JSON loader.
        py::object families = truthy(fam) ? loads(fam) : py::object(steal(PyList_New(0)));
        return make_rec("AutoMetadata", {item(row, 0), item(row, 1), families});
    }
    value_error("Evaluation with eval_id=" + tmn::str(eval_id) + " not found");
}

}  // namespace

// Puts the helpers into the module as private functions and the queries into ns as methods. The
// py::arg entries are matched to the C++ parameters by position, leaving out self, so their order
// must follow the signature; as most parameters are plain objects, a swap would compile and bind
// arguments to the wrong names.
void register_queries(py::module_& m, py::dict& ns) {
    auto N = py::none();
    m.def("_validate_source_query", [](py::object s) { validate_source_query(s); }, py::arg("source"),
          "Accept None, 'search' or 'simulate'.");
    m.def("_validate_optional_pool_query",
          [](py::object v, py::object name) { return validate_optional_pool_query(v, tmn::str(name)); },
          py::arg("value"), py::arg("field_name"), "None, or a non-empty text pool id, unchanged.");
    m.def("_build_settings_filter",
          [](py::object alias, py::object era, py::object uni, py::object meta, py::object src, py::object table,
             py::object pool, py::object spool, py::object sigpool) {
              // Filter is filled by position: the order here must be that of its members, not that
              // of the lambda's parameters, where the table stands between source and the pools.
              auto [c, p] = build_settings_filter(alias, Filter{era, uni, meta, src, pool, spool, sigpool}, table);
              return py::make_tuple(c, p);
          },
          py::arg("table_alias"), py::arg("era_id"), py::arg("universe_id"), py::arg("metaparameters"),
          py::arg("source"), py::arg("eval_table") = N, py::arg("pool_id") = N, py::arg("strategy_pool_id") = N,
          py::arg("signal_pool_id") = N, "WHERE fragments and parameters of the settings filter of one table.");
    m.def("_add_pool_filters",
          [](py::list clauses, py::list params, py::object prefix, py::object table, py::object pool,
             py::object spool, py::object sigpool) {
              // A py::list argument refers to the caller's own list, so the fragments appear in
              // the lists passed in and nothing is returned.
              add_pool_filters(clauses, params, tmn::str(prefix), table, pool, spool, sigpool);
          },
          py::arg("clauses"), py::arg("params"), py::arg("prefix"), py::arg("eval_table"), py::arg("pool_id") = N,
          py::arg("strategy_pool_id") = N, py::arg("signal_pool_id") = N,
          "Append the pool fragments of an evaluation table.");
    m.def("_join_clauses", [](py::object c, py::object prefix) { return join_clauses(c, tmn::str(prefix)); },
          py::arg("clauses"), py::arg("prefix") = "WHERE", "One SQL clause from fragments, or the empty text.");
    m.def("_filter_by_eval_type", &filter_by_eval_type, py::arg("eval_type"), py::arg("signal_item"),
          py::arg("strategy_item"), "The signal item, the strategy item, both or neither.");
    m.def("_eval_table_pairs", [](py::object t) { return eval_table_pairs(t); }, py::arg("eval_type"),
          "(evaluation table, type label) pairs of an evaluation type.");
    m.def("_fn_usage_table_pairs", [](py::object t) { return fn_usage_table_pairs(t); }, py::arg("eval_type"),
          "(function usage table, evaluation table) pairs of an evaluation type.");
    m.def("_feat_usage_table_pairs", [](py::object t) { return feat_usage_table_pairs(t); }, py::arg("eval_type"),
          "(feature usage table, evaluation table) pairs of an evaluation type.");

    ns["get_evaluation_history"] = method_object(
        "get_evaluation_history", read_op<&get_evaluation_history>, py::arg("era_id") = N, py::arg("eval_type") = N,
        py::arg("passed_only") = false, py::arg("limit") = 1000, py::arg("offset") = 0, py::arg("universe_id") = N,
        py::arg("metaparameters") = N, py::arg("source") = N, py::arg("pool_id") = N, py::arg("strategy_pool_id") = N,
        py::arg("signal_pool_id") = N,
        py::doc("Recorded evaluations as EvaluationRecord objects, newest first, at most limit of them from offset "
                "on; passed_only keeps those that passed the era's thresholds, and a filter left at None filters "
                "nothing. Sort the records yourself to rank them (by sharpe, say)."));
    ns["get_evaluation_count"] = method_object(
        "get_evaluation_count", read_op<&get_evaluation_count>, py::arg("era_id") = N, py::arg("eval_type") = N,
        py::arg("universe_id") = N, py::arg("metaparameters") = N, py::arg("source") = N, py::arg("pool_id") = N,
        py::arg("strategy_pool_id") = N, py::arg("signal_pool_id") = N,
        py::doc("The number of recorded evaluations that pass the filters (None: no filter)."));
    ns["get_evaluation_velocity"] = method_object("get_evaluation_velocity", read_op<&get_evaluation_velocity>,
                                                  py::arg("window_minutes") = 60, py::arg("eval_type") = N);
    ns["_evaluation_stats_rows"] = method_object("_evaluation_stats_rows", read_op<&evaluation_stats_rows>, py::arg("table"),
                                                 py::arg("eval_id") = N, py::arg("limit") = 1000);
    // Fixes the table name and leaves the rest to evaluation_stats_rows; the closed check comes
    // first inside the transaction, before the arguments are looked at.
    ns["get_signal_stats"] = method_object(
        "get_signal_stats",
        [](py::object self, py::object eval_id, py::object limit) {
            return own_transaction(self, true, [&]() {
                check_closed(self);
                return evaluation_stats_rows(self, py::str("signal_evaluations"), eval_id, limit);
            });
        },
        py::arg("eval_id") = N, py::arg("limit") = 1000,
        py::doc("Stored statistics of signal evaluations as dicts keyed by column: the row of eval_id, or the "
                "latest limit rows, newest first."));
    ns["get_strategy_stats"] = method_object(
        "get_strategy_stats",
        [](py::object self, py::object eval_id, py::object limit) {
            return own_transaction(self, true, [&]() {
                check_closed(self);
                return evaluation_stats_rows(self, py::str("strategy_evaluations"), eval_id, limit);
            });
        },
        py::arg("eval_id") = N, py::arg("limit") = 1000,
        py::doc("Stored statistics of strategy evaluations as dicts keyed by column: the row of eval_id, or the "
                "latest limit rows, newest first."));
    ns["_get_distinct_column"] = method_object("_get_distinct_column", read_op<&get_distinct_column>, py::arg("column"));
    // Offers one fixed column of get_distinct_column, so callers have no column name to pass. The
    // closed check runs before the read operation is entered.
    ns["get_available_eras"] = method_object("get_available_eras", [](py::object self) {
        check_closed(self);
        return read_op<&get_distinct_column>(self, py::str("era_id"));
    });
    ns["get_available_universes"] = method_object("get_available_universes", [](py::object self) {
        check_closed(self);
        return read_op<&get_distinct_column>(self, py::str("universe_id"));
    });
    ns["_usage_stats_query"] = method_object(
        "_usage_stats_query",
        [](py::object self, py::object tables, py::object select_cols, py::object group_cols, py::object outer_cols,
           py::object era, py::object uni, py::object meta, py::object src, py::object pool, py::object spool,
           py::object sigpool) {
            return own_transaction(self, true, [&]() {
                // The three column lists become part of the statement, so each must equal one of
                // the constants, and the constant is used in place of the caller's text. They are
                // checked one by one; that they fit together is up to the caller.
                const char* select = fixed_name(select_cols, {kFunctionColumns, kFeatureColumns},
                                                "select_cols must be a usage statistics column list");
                const char* group = fixed_name(group_cols, {kFunctionColumns, kFeatureColumns},
                                               "group_cols must be a usage statistics column list");
                const char* outer = fixed_name(outer_cols, {kOuterFunctionColumns, kOuterFeatureColumns},
                                               "outer_cols must be a usage statistics column list");
                return usage_stats_query(self, tables, select, group, outer,
                                         Filter{era, uni, meta, src, pool, spool, sigpool});
            });
        },
        py::arg("usage_tables"), py::arg("select_cols"), py::arg("group_cols"), py::arg("outer_cols"),
        py::arg("era_id"), py::arg("universe_id"), py::arg("metaparameters"), py::arg("source"),
        py::arg("pool_id") = N, py::arg("strategy_pool_id") = N, py::arg("signal_pool_id") = N);
    // These three take the same arguments in the same order, which is what allows one loop to
    // register them: the pairs in the braces must all have one type. A query with a different
    // signature needs its own entry.
    for (auto [name, fn] : {std::pair{"get_function_stats", read_op<&get_function_stats>},
                            std::pair{"get_feature_stats", read_op<&get_feature_stats>},
                            std::pair{"get_rejection_summary", read_op<&get_rejection_summary>}})
        ns[name] = method_object(name, fn, py::arg("era_id") = N, py::arg("eval_type") = N, py::arg("universe_id") = N,
                                 py::arg("metaparameters") = N, py::arg("source") = N, py::arg("pool_id") = N,
                                 py::arg("strategy_pool_id") = N, py::arg("signal_pool_id") = N);
    // The defaults differ from the history query on purpose of meaning: passed_only is None, the
    // third state that filters nothing, since False would select failed evaluations, and limit
    // None returns everything.
    ns["get_per_column_stats_batch"] = method_object(
        "get_per_column_stats_batch", read_op<&get_per_column_stats_batch>, py::arg("era_id") = N, py::arg("eval_type") = N,
        py::arg("passed_only") = N, py::arg("limit") = N, py::arg("offset") = 0, py::arg("universe_id") = N,
        py::arg("metaparameters") = N, py::arg("source") = N, py::arg("pool_id") = N, py::arg("strategy_pool_id") = N,
        py::arg("signal_pool_id") = N);
    // Here passed_only goes by truth value, so the default false means all evaluations and not the
    // failed ones.
    ns["get_function_cooccurrence"] = method_object(
        "get_function_cooccurrence", read_op<&get_function_cooccurrence>, py::arg("era_id") = N, py::arg("eval_type") = N,
        py::arg("passed_only") = false, py::arg("universe_id") = N, py::arg("metaparameters") = N,
        py::arg("source") = N, py::arg("pool_id") = N, py::arg("strategy_pool_id") = N, py::arg("signal_pool_id") = N);
    ns["get_auto_metadata"] = method_object("get_auto_metadata", read_op<&get_auto_metadata>, py::arg("eval_id"));
}

}  // namespace tmn::ledger
