// Recording of evaluations: argument checks, the evaluation row with its usage
// rows, submission marks and server metrics.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <unordered_map>

#include "common.hpp"
#include "py/expansion.hpp"

namespace tmn::ledger {

// ------------------------------------------------------------------ validators

py::object validate_pool_id_required(py::object value, py::object field_name) {
    if (!is_str(value) || PyUnicode_GET_LENGTH(value.ptr()) == 0)
        value_error(tmn::str(field_name) + " must be a non-empty string");
    return value;
}

namespace {

void validate_source_record(py::handle source) {
    if (is_str(source) && (str_eq(source, "search") || str_eq(source, "simulate"))) return;
    value_error("source must be 'search' or 'simulate', got '" + tmn::str(source) + "'.");
}

}  // namespace

void validate_eval_type_strict(py::handle eval_type) {
    if (is_str(eval_type) && (str_eq(eval_type, "signal") || str_eq(eval_type, "strategy"))) return;
    value_error("eval_type must be 'signal' or 'strategy'");
}

void validate_eval_type(py::handle eval_type) {
    if (eval_type.is_none()) return;
    if (is_str(eval_type) && (str_eq(eval_type, "signal") || str_eq(eval_type, "strategy"))) return;
    value_error("eval_type must be 'signal', 'strategy', or None");
}

namespace {

bool is_mapping(py::handle v) { return is_dict(v) || is_instance(v, refs().mapping_abc); }

// The items check of an exact dict whose keys and values are all of types
// whose truth runs no code (str, int, float, bool, None), read in place;
// false, with nothing checked, for anything else (the items are then read
// as before).
bool scalar_items_checked(py::handle metaparameters) {
    PyObject* d = metaparameters.ptr();
    if (!PyDict_CheckExact(d)) return false;
    auto plain = [](PyObject* x) {
        return x == Py_None || PyBool_Check(x) || PyLong_CheckExact(x) || PyFloat_CheckExact(x) ||
               PyUnicode_CheckExact(x);
    };
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    bool empty_found = false;
    while (PyDict_Next(d, &pos, &key, &value)) {
        if (!plain(key) || !plain(value)) return false;
        if (!empty_found && (PyObject_IsTrue(key) == 0 || PyObject_IsTrue(value) == 0)) empty_found = true;
    }
    if (empty_found) value_error("metaparameters must be a non-empty dict with non-empty keys and values");
    return true;
}

void validate_record_params(py::handle graph, py::handle era_id, py::handle universe_id, py::handle metaparameters,
                            py::handle passed_thresholds, py::handle rejection_reason, py::handle source) {
    check_era_id(era_id);
    check_integer_value(era_id, "era_id");
    if (!truthy(graph)) value_error("graph must not be empty");
    // The row holds the graph as the tree it expands to: one that shares
    // subgraphs (x = f(y); g = add(x, x), repeated) can stand for billions of
    // nodes, which the evaluator refuses and whose failure row then took
    // hours and gigabytes to write, holding the worker. The evaluator's bound
    // applies here too, measured without walking the tree.
    const std::string oversized = tmn::too_many_nodes_message(tmn::measure_expansion(graph, tmn::graph_dict_children));
    if (!oversized.empty()) value_error(oversized);
    if (!truthy(universe_id)) value_error("universe_id must not be empty");
    if (!is_mapping(metaparameters) || !truthy(metaparameters)) value_error("metaparameters must be a non-empty dict");
    if (!scalar_items_checked(metaparameters)) {
        for (py::handle kv : metaparameters.attr("items")()) {
            if (!truthy(kv[py::int_(0)]) || !truthy(kv[py::int_(1)]))
                value_error("metaparameters must be a non-empty dict with non-empty keys and values");
        }
    }
    bool passed = truthy(passed_thresholds);
    if (passed && !rejection_reason.is_none()) value_error("rejection_reason must be None when passed_thresholds is True");
    if (!passed && is_str(rejection_reason) && PyUnicode_GET_LENGTH(rejection_reason.ptr()) == 0)
        value_error("rejection_reason must not be empty string");
    validate_source_record(source);
}

// mapping.get(key, default) for a dict or any mapping.
py::object get(py::handle mapping, py::handle key, py::handle dflt) {
    if (is_dict(mapping)) {
        PyObject* r = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (r) return borrow(r);
        if (PyErr_Occurred()) throw py::error_already_set();
        return borrow(dflt);
    }
    return mapping.attr("get")(key, dflt);
}
py::object get(py::handle mapping, const char* key, py::handle dflt) { return get(mapping, pyname(key), dflt); }

// A graph node's keys, interned once (a graph walk looks each up per node).
struct NodeKeys {
    py::handle children, type, node;
};
const NodeKeys& node_keys() {
    static const NodeKeys k{PyUnicode_InternFromString("children"), PyUnicode_InternFromString("type"),
                            PyUnicode_InternFromString("node")};
    return k;
}

}  // namespace

void check_strategy_signal_pool_references(py::handle conn, py::handle strategy_pool_id, py::handle signal_pool_id,
                                           py::handle referenced_signal_ids) {
    // A text would be checked character by character (the ids "1" and "2" for
    // "12") and stored as a JSON string; a mapping by its keys, stored as an
    // object. Neither names the strategy's signals.
    PyObject* refs = referenced_signal_ids.ptr();
    bool refused = PyUnicode_Check(refs) || PyBytes_Check(refs) || PyByteArray_Check(refs) || PyDict_Check(refs);
    if (!refused) {
        py::object mapping_type = py::module_::import("collections.abc").attr("Mapping");
        int is_mapping = PyObject_IsInstance(refs, mapping_type.ptr());
        if (is_mapping < 0) throw py::error_already_set();
        refused = is_mapping == 1;
    }
    if (refused)
        tmn::raise(PyExc_TypeError,
                   std::string("referenced_signal_ids must be a list of eval ids; got ") + Py_TYPE(refs)->tp_name);
    for (py::handle ref : referenced_signal_ids) {
        py::object actual = scalar(conn, "SELECT pool_id FROM signal_evaluations WHERE eval_id=?", py::make_tuple(ref));
        bool differs = actual.is_none() || !compare(actual, signal_pool_id, Py_EQ);
        if (differs) {
            std::string msg = "strategy_pool_id=" + tmn::repr(strategy_pool_id) +
                              " strategy_id=<pending> referenced_signal_id=" + tmn::repr(ref) +
                              " expected_signal_pool_id=" + tmn::repr(signal_pool_id) +
                              " actual_signal_pool_id=" + tmn::repr(actual);
            tmn::raise(mattr("CrossPoolReferenceError"), msg);
        }
    }
}

// ------------------------------------------------------------------ graph walks

long compute_tree_depth(py::handle graph) {
    if (!truthy(graph)) return 0;
    RecursionGuard guard(" while computing a graph's depth");
    py::object children = get(graph, "children", py::list());
    if (!truthy(children)) return 1;
    long deepest = 0;
    for (py::handle child : children) deepest = std::max(deepest, compute_tree_depth(child));
    return 1 + deepest;
}

namespace {

void collect_names(py::handle graph, bool functions, py::handle node_type, py::list& out) {
    if (!truthy(graph)) return;
    RecursionGuard guard(" while listing a graph's names");
    py::object type = get(graph, "type", py::none());
    bool counts = functions ? (str_eq(type, "rotation") || str_eq(type, "filtration") || str_eq(type, "reduction"))
                            : compare(type, node_type, Py_EQ);
    if (counts) {
        py::object name = get(graph, "node", py::none());
        if (truthy(name)) out.append(name);
    }
    py::object children = get(graph, "children", py::list());
    for (py::handle child : children) collect_names(child, functions, node_type, out);
}

}  // namespace

py::list extract_names(py::handle graph, py::handle node_type) {
    py::list out;
    collect_names(graph, str_eq(node_type, "function"), node_type, out);
    return out;
}

namespace {

// One pre-order pass for what compute_tree_depth and extract_names give: the
// depth, and the function and feature names in their order.
long walk_graph(py::handle node, py::list& functions, py::list& features) {
    if (!truthy(node)) return 0;
    RecursionGuard guard(" while computing a graph's depth");
    const NodeKeys& k = node_keys();
    py::object type = get(node, k.type, py::none());
    bool function = str_eq(type, "rotation") || str_eq(type, "filtration") || str_eq(type, "reduction");
    bool feature = str_eq(type, "feature");
    if (function || feature) {
        py::object name = get(node, k.node, py::none());
        if (truthy(name)) {
            if (function) functions.append(name);
            if (feature) features.append(name);
        }
    }
    py::object children = get(node, k.children, py::list());
    bool counted = truthy(children);
    long deepest = 0;
    for (py::handle child : children) {
        long d = walk_graph(child, functions, features);
        if (counted) deepest = std::max(deepest, d);
    }
    return counted ? 1 + deepest : 1;
}

}  // namespace

GraphShape graph_shape(py::handle graph) {
    GraphShape g;
    g.depth = walk_graph(graph, g.functions, g.features);
    return g;
}

py::list collect_rotation_families(py::handle functions, py::handle function_families) {
    py::list out;
    if (!truthy(function_families)) return out;
    for (py::handle name : functions) {
        if (!contains(function_families, name)) continue;
        py::object family = py::object(function_families[name])[py::int_(0)];
        if (!contains(out, family)) out.append(family);
    }
    return out;
}

py::object failure_detail_for_storage(py::handle value) {
    if (value.is_none() || is_str(value)) return borrow(value);
    try {
        return steal(PyObject_CallOneArg(refs().json_encode_compact_sorted, value.ptr()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        return py::str(value);
    }
}

// The usage rows of one table: the statement's head ("INSERT INTO t (...)
// VALUES "), its column count and the rows' values, row after row.
struct UsageRows {
    std::string head;
    size_t width;
    py::list values;
    size_t rows() const { return static_cast<size_t>(PyList_GET_SIZE(values.ptr())) / width; }
};

// The usage rows of one evaluation, per table (a function's family fills
// rotation_family and function_family).
std::vector<UsageRows> usage_rows(py::handle eval_id, py::handle functions, py::handle features,
                                  const std::string& fn_table, const std::string& feat_table,
                                  py::handle function_families, py::handle feature_families) {
    // The columns are text: a list or tuple (a graph node's name, a family
    // entry's element) was refused by SQLite's driver but stored by
    // PostgreSQL as its array literal ('{x}'), reported as success.
    auto fill = [&](py::list& values, py::handle names, py::handle families, bool function_rows) {
        bool have = !families.is_none() && truthy(families);
        const char* name_col = function_rows ? "function_name" : "feature_name";
        const char* family_col = function_rows ? "function_family" : "feature_family";
        const char* sub_col = function_rows ? "function_subfamily" : "feature_subfamily";
        for (py::handle name : names) {
            check_not_array(name, name_col);
            py::object family = py::none(), sub = py::none();
            if (have && contains(families, name)) {
                py::object entry = families[name];
                family = entry[py::int_(0)];
                sub = entry[py::int_(1)];
                check_not_array(family, family_col);
                check_not_array(sub, sub_col);
            }
            values.append(eval_id);
            values.append(name);
            values.append(family);
            if (function_rows) values.append(family);
            values.append(sub);
        }
    };
    std::vector<UsageRows> out;
    out.push_back({"INSERT INTO " + fn_table +
                       " (eval_id, function_name, rotation_family, function_family, function_subfamily) VALUES ",
                   5, py::list()});
    fill(out.back().values, functions, function_families, true);
    out.push_back({"INSERT INTO " + feat_table + " (eval_id, feature_name, feature_family, feature_subfamily) VALUES ",
                   4, py::list()});
    fill(out.back().values, features, feature_families, false);
    return out;
}

// Rows a single INSERT carries: well inside the 999 parameters the oldest
// SQLite builds still allow.
constexpr size_t kRowsPerStatement = 100;

// The text of a multi-row INSERT of `count` rows of `width` columns, made
// once for each head and count and kept: the sqlite3 module finds a cached
// statement by the text's hash, which a kept text has computed already.
py::handle rows_statement(const std::string& head, size_t width, size_t count) {
    // Under the interpreter lock; a few heads (each with its one width), each
    // with at most kRowsPerStatement texts, never freed (the texts outlive no
    // interpreter they need).
    static auto* texts = new std::unordered_map<std::string, std::vector<PyObject*>>();
    std::vector<PyObject*>& by_count = (*texts)[head];
    if (by_count.size() <= count) by_count.resize(count + 1, nullptr);
    if (by_count[count]) return by_count[count];
    std::string group = "(" + placeholders(width, ", ") + ")";
    std::string sql = head;
    sql.reserve(head.size() + count * (group.size() + 2));
    for (size_t i = 0; i < count; ++i) {
        if (i) sql += ", ";
        sql += group;
    }
    by_count[count] = py::str(sql).release().ptr();
    return by_count[count];
}

// The rows of one table in one multi-row INSERT (several beyond
// kRowsPerStatement), inserted in list order, so ids are given as row by row.
// Each statement is a single step of the sqlite3 module, which gives the
// interpreter lock up around every step, and a single round trip on
// PostgreSQL.
void run_rows(py::handle conn, const UsageRows& u) {
    size_t n = u.rows();
    if (n == 0) return;
    py::object exec = conn.attr(pyname("execute"));
    for (size_t from = 0; from < n; from += kRowsPerStatement) {
        size_t count = std::min(kRowsPerStatement, n - from);
        py::tuple params(count * u.width);
        for (size_t k = 0; k < count * u.width; ++k) {
            PyObject* v = PyList_GET_ITEM(u.values.ptr(), static_cast<Py_ssize_t>(from * u.width + k));
            Py_INCREF(v);
            PyTuple_SET_ITEM(params.ptr(), static_cast<Py_ssize_t>(k), v);
        }
        parked(exec, py::make_tuple(rows_statement(u.head, u.width, count), bindable_params(params, kNumpyScalars)));
    }
}

void insert_usage_rows(py::handle conn, py::handle eval_id, py::handle functions, py::handle features,
                       const std::string& fn_table, const std::string& feat_table, py::handle function_families,
                       py::handle feature_families) {
    for (const UsageRows& u :
         usage_rows(eval_id, functions, features, fn_table, feat_table, function_families, feature_families))
        run_rows(conn, u);
}

// SQLite cannot store a NaN in these NOT NULL columns and PostgreSQL would
// keep it; refuse it on both before anything is written.
void check_stats_not_nan(py::handle stats) { stat_values(stats); }

namespace {

// The columns hold numbers. The SQLite driver stores an object with the
// buffer protocol (a numpy float32 or int64) as its raw bytes and text as
// text, and every later read that takes the column as a number fails on that
// row; PostgreSQL refuses both. A number of another type is stored as the
// float it converts to, and so is text that spells a number (both databases
// stored such text as that number); other text, bytes and anything else no
// number is refused. None stays for the column's NOT NULL to refuse, as before.
// An int (a bool too) goes as its float: the REAL column makes it that float
// on SQLite anyway, but SQLite's driver refused an int beyond 64 bits that
// PostgreSQL stored, and PostgreSQL refused a bool that SQLite stored as 1.0.
py::object stat_number(py::object v, const char* name) {
    if (PyFloat_Check(v.ptr()) || v.is_none()) return v;
    if (PyLong_Check(v.ptr())) return steal(PyNumber_Float(v.ptr()));
    if (PyUnicode_Check(v.ptr())) {
        if (PyObject* f = PyFloat_FromString(v.ptr())) return steal(f);
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
    }
    if (!PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr()) && !PyByteArray_Check(v.ptr()) &&
        PyNumber_Check(v.ptr()))
        return steal(PyNumber_Float(v.ptr()));
    tmn::raise(PyExc_TypeError, std::string("stats.") + name + " must be a number, not " + Py_TYPE(v.ptr())->tp_name);
}

}  // namespace

std::vector<py::object> stat_values(py::handle stats) {
    static PyObject* names[std::size(kStatNames)] = {};
    if (!names[0])
        for (size_t i = 0; i < std::size(kStatNames); ++i) names[i] = PyUnicode_InternFromString(kStatNames[i]);
    std::vector<py::object> out;
    out.reserve(std::size(kStatNames));
    for (size_t i = 0; i < std::size(kStatNames); ++i) {
        py::object v = stat_number(steal(PyObject_GetAttr(stats.ptr(), names[i])), kStatNames[i]);
        if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())))
            value_error(std::string("stats.") + kStatNames[i] + " must not be NaN");
        out.push_back(std::move(v));
    }
    return out;
}

// The stored metaparameters are read back through json_extract and, on
// PostgreSQL, as jsonb; neither takes the NaN and Infinity that the JSON
// writer gives a non-finite number, so one such row would fail every
// metaparameter filter over its table. The text is only looked at again
// (strictly encoded) when it holds one of those words at all.
void require_finite_metaparameters(py::handle metaparameters, py::handle meta_json) {
    if (contains(meta_json, py::str("NaN")) || contains(meta_json, py::str("Infinity"))) {
        try {
            py::module_::import("json").attr("dumps")(metaparameters, "allow_nan"_a = false);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            value_error("metaparameters must not hold NaN or infinite numbers");
        }
    }
    // jsonb refuses the escape of a NUL ("cannot be converted to text") and
    // of a lone surrogate, so one such row failed every
    // metaparameter filter over its table on PostgreSQL. The text is only
    // looked at when it holds an escape of that range at all (characters
    // beyond the BMP are written as surrogate pairs too).
    if ((contains(meta_json, py::str("\\u0000")) || contains(meta_json, py::str("\\ud"))) &&
        holds_text_jsonb_refuses(metaparameters))
        value_error("metaparameters must not hold NUL or surrogate characters");
}

// ------------------------------------------------------------------ identity

std::pair<py::tuple, py::tuple> identity_columns(py::handle self) {
    py::object identity = self.attr("_identity");
    if (identity.is_none()) return {py::tuple(), py::tuple()};
    py::object instance_id = identity.attr("instance_id");
    py::object author_id = identity.attr("author_id");
    return {py::make_tuple("instance_id", "author_id"), py::make_tuple(instance_id, author_id)};
}

// ------------------------------------------------------------------ insertion

namespace {

struct InsertArgs {
    py::object graph, stats, era_id, passed_thresholds, universe_id, metaparameters, function_families,
        feature_families, per_column_stats, rejection_reason, source;
    std::string eval_table, fn_table, feat_table;
    py::object referenced_signal_ids, pool_id, strategy_pool_id, signal_pool_id, expression_elapsed_seconds,
        is_correlation, is_pnl_mi, agent_is_pnl_mi, is_weights_mi, failure_reason, failure_detail;
};

// An evaluation row ready to write: its statement and values, and the
// names of its usage rows.
struct PreparedRow {
    py::object sql;  // a kept text (insert_statement)
    py::tuple params;
    py::list functions, features;
    std::string fn_table, feat_table;
    py::object function_families, feature_families;
};

PreparedRow prepare_evaluation(py::object self, const InsertArgs& a);

py::object write_prepared(py::handle conn, const PreparedRow& r) {
    py::object cur = parked_method(conn, "execute", r.sql, bindable_params(r.params, kNumpyScalars));
    py::object eval_id = cur.attr(pyname("lastrowid"));
    insert_usage_rows(conn, eval_id, r.functions, r.features, r.fn_table, r.feat_table, r.function_families,
                      r.feature_families);
    return eval_id;
}

// Several prepared rows in the caller's unit: every evaluation row, then the
// usage rows of them all with one statement per table. The same rows and ids
// as writing each with its usage rows in turn, in fewer statements: the
// sqlite3 module gives the interpreter lock up at each one, and with the
// search's threads busy every hand-over costs far more than the statement.
void write_together(py::handle conn, const std::vector<PreparedRow>& rows, const std::vector<size_t>& at,
                    py::list& results) {
    std::vector<UsageRows> usage;
    for (size_t i = 0; i < rows.size(); ++i) {
        const PreparedRow& r = rows[i];
        py::object eval_id =
            parked_method(conn, "execute", r.sql, bindable_params(r.params, kNumpyScalars)).attr(pyname("lastrowid"));
        results[at[i]] = eval_id;
        for (UsageRows& more : usage_rows(eval_id, r.functions, r.features, r.fn_table, r.feat_table,
                                          r.function_families, r.feature_families)) {
            auto same = std::find_if(usage.begin(), usage.end(), [&](const auto& u) { return u.head == more.head; });
            if (same == usage.end()) usage.push_back(std::move(more));
            else
                for (py::handle v : more.values) same->values.append(v);
        }
    }
    for (const UsageRows& u : usage) run_rows(conn, u);
}

py::object insert_evaluation(py::object self, const InsertArgs& a) {
    PreparedRow r = prepare_evaluation(self, a);
    py::object conn = self.attr("_conn");
    return in_unit(conn, false, true, [&]() { return write_prepared(conn, r); });
}

// The INSERT of an evaluation row: its columns depend on the table, on
// whether it is a strategy's (its references and pools) and on whether the
// ledger has an identity. Made once for each and kept, with the column count.
std::pair<py::handle, size_t> insert_statement(const std::string& eval_table, bool strategy, bool identity) {
    // Under the interpreter lock; a handful of texts, never freed.
    static auto* texts = new std::unordered_map<std::string, std::pair<PyObject*, size_t>>();
    std::string key = eval_table + (strategy ? "\x1fs" : "\x1fo") + (identity ? "i" : "n");
    auto it = texts->find(key);
    if (it != texts->end()) return it->second;
    std::vector<std::string> cols = {"timestamp", "era_id", "graph_json", "tree_depth", "rotation_families_json",
                                     "passed_thresholds"};
    cols.insert(cols.end(), std::begin(kStatNames), std::end(kStatNames));
    for (const char* c : {"per_column_stats_json", "rejection_reason", "universe_id", "metaparameters", "submitted",
                          "liquidity_metrics_json"})
        cols.emplace_back(c);
    if (!strategy) {
        for (const char* c : {"pool_id", "source", "expression_elapsed_seconds"}) cols.emplace_back(c);
    } else {
        for (const char* c : {"pool_id", "referenced_signal_ids_json", "strategy_pool_id", "signal_pool_id", "source",
                              "expression_elapsed_seconds"})
            cols.emplace_back(c);
    }
    for (const char* c : {"is_correlation", "is_pnl_mi", "agent_is_pnl_mi", "is_weights_mi", "failure_reason",
                          "failure_detail"})
        cols.emplace_back(c);
    if (identity)
        for (const char* c : {"instance_id", "author_id"}) cols.emplace_back(c);
    std::string sql = "INSERT INTO " + eval_table + " (" + join(cols, ", ") + ") VALUES (" +
                      placeholders(cols.size(), ", ") + ")";
    std::pair<PyObject*, size_t> made{py::str(sql).release().ptr(), cols.size()};
    texts->emplace(std::move(key), made);
    return made;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::uint64_t dict_version(PyObject* d) { return reinterpret_cast<PyDictObject*>(d)->ma_version_tag; }
#pragma GCC diagnostic pop

// Whether the JSON text of `d` is fixed by the dict itself: an exact dict of
// exact-str keys and immutable scalar values, so its version (changed by
// every change to it) tells whether the text would still be the same.
bool flat_scalar_dict(PyObject* d) {
    if (!PyDict_CheckExact(d)) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        if (!(value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
              PyUnicode_CheckExact(value)))
            return false;
    }
    return true;
}

// The metaparameters' stored text, checked. A search records every row with
// the same dict: its text, once checked, is kept with the dict and its
// version, and given again while the dict is unchanged.
py::object metaparameters_json(py::handle metaparameters) {
    struct Kept {
        py::object dict, text;
        std::uint64_t version = 0;
    };
    // Under the interpreter lock; never freed at exit (its references would
    // outlive the interpreter).
    static Kept* kept = new Kept();
    PyObject* d = metaparameters.ptr();
    if (kept->dict.ptr() == d && dict_version(d) == kept->version) return kept->text;
    py::object text = dumps(metaparameters);
    require_finite_metaparameters(metaparameters, text);
    // Read after the encoding: a value's own code could have changed the dict.
    if (flat_scalar_dict(d)) {
        kept->dict = borrow(metaparameters);
        kept->version = dict_version(d);
        kept->text = text;
    }
    return text;
}

PreparedRow prepare_evaluation(py::object self, const InsertArgs& a) {
    // The graph is its root node's own mapping; no "root" key is read, as on
    // the platform (a wrapped graph has depth 1 and no names).
    GraphShape shape = graph_shape(a.graph);
    long depth = shape.depth;
    py::list functions = shape.functions, features = shape.features;
    py::list families = collect_rotation_families(functions, a.function_families);
    py::object meta_json = metaparameters_json(a.metaparameters);
    py::object pcs_json = a.per_column_stats.is_none() ? py::none() : dumps(a.per_column_stats);
    py::object liq = a.stats.attr(pyname("liquidity_metrics"));
    py::object liq_json = liq.is_none() ? py::none() : dumps(liq);

    const bool strategy = !a.referenced_signal_ids.is_none();
    const std::pair<const char*, py::handle> texts[] = {
        {"universe_id", a.universe_id}, {"rejection_reason", a.rejection_reason}, {"failure_reason", a.failure_reason}};
    for (const auto& [name, v] : texts) check_text_value(v, name);
    py::object elapsed = metric_value(a.expression_elapsed_seconds, "expression_elapsed_seconds");
    py::object metrics[] = {metric_value(a.is_correlation, "is_correlation"), metric_value(a.is_pnl_mi, "is_pnl_mi"),
                            metric_value(a.agent_is_pnl_mi, "agent_is_pnl_mi"),
                            metric_value(a.is_weights_mi, "is_weights_mi")};
    std::vector<py::object> vals;
    vals.reserve(40);
    vals.insert(vals.end(), {py::float_(now()), a.era_id, dumps(a.graph), py::int_(depth), dumps(families),
                             py::int_(truthy(a.passed_thresholds) ? 1 : 0)});
    for (py::object& v : stat_values(a.stats)) vals.push_back(std::move(v));
    vals.insert(vals.end(), {pcs_json, a.rejection_reason, a.universe_id, meta_json, py::int_(0), liq_json});
    if (!strategy) {
        vals.insert(vals.end(), {a.pool_id, a.source, elapsed});
    } else {
        vals.insert(vals.end(), {a.strategy_pool_id, dumps(a.referenced_signal_ids), a.strategy_pool_id,
                                 a.signal_pool_id, a.source, elapsed});
    }
    py::object detail = failure_detail_for_storage(a.failure_detail);
    vals.insert(vals.end(), {metrics[0], metrics[1], metrics[2], metrics[3], a.failure_reason, detail});
    auto [id_cols, id_vals] = identity_columns(self);
    for (py::handle v : id_vals) vals.push_back(borrow(v));
    auto [sql, width] = insert_statement(a.eval_table, strategy, PyTuple_GET_SIZE(id_cols.ptr()) != 0);
    if (width != vals.size()) tmn::raise(PyExc_RuntimeError, "evaluation row: columns and values disagree");
    return PreparedRow{borrow(sql), to_tuple(vals), functions, features, a.fn_table, a.feat_table,
                       a.function_families, a.feature_families};
}

InsertArgs signal_args(py::object graph, py::object stats, py::object era_id, py::object passed_thresholds,
                       py::object universe_id, py::object metaparameters, py::object pool_id,
                       py::object function_families, py::object feature_families, py::object per_column_stats,
                       py::object rejection_reason, py::object source, py::object expression_elapsed_seconds,
                       py::object is_correlation, py::object is_pnl_mi, py::object agent_is_pnl_mi,
                       py::object is_weights_mi, py::object failure_reason, py::object failure_detail) {
    pool_id = validate_pool_id_required(pool_id, py::str("pool_id"));
    validate_record_params(graph, era_id, universe_id, metaparameters, passed_thresholds, rejection_reason, source);
    return InsertArgs{graph, stats, era_id, passed_thresholds, universe_id, metaparameters, function_families,
                      feature_families, per_column_stats, rejection_reason, source,
                      "signal_evaluations", "signal_function_usage", "signal_feature_usage",
                      py::none(), pool_id, py::none(), py::none(), expression_elapsed_seconds, is_correlation,
                      is_pnl_mi, agent_is_pnl_mi, is_weights_mi, failure_reason, failure_detail};
}

// record_signal_evaluations(items): several evaluations, each given as the
// mapping of record_signal_evaluation's keywords, recorded in one
// transaction. Returns one entry per item: its evaluation id, or the
// exception recording it on its own would raise (an item that fails leaves
// the others recorded). A failure of the transaction itself is raised.
namespace {
// The drivers' errors of the database's own state rather than a statement's values.
py::tuple operational_errors(py::handle conn) {
    py::object sqlite_error = py::module_::import("sqlite3").attr("OperationalError");
    if (is_postgres(conn)) {
        py::object driver = attr_or_none(conn, "_psycopg2");
        if (!driver.is_none()) return py::make_tuple(sqlite_error, driver.attr("OperationalError"));
    }
    return py::make_tuple(sqlite_error);
}

// PostgreSQL files its program limits (class 54: a value too large for an
// index entry, too many arguments) under the operational errors, yet they are
// one statement's values: the item that broke the batch fails alone.
bool state_error(py::handle conn, py::error_already_set& e) {
    if (!e.matches(operational_errors(conn))) return false;
    if (!is_postgres(conn)) return true;
    py::object code = attr_or_none(e.value(), "pgcode");
    return !(PyUnicode_Check(code.ptr()) && code.cast<std::string>().rfind("54", 0) == 0);
}
}  // namespace

py::list record_signal_batch(py::object self, py::object items) {
    check_closed(self);
    const char* const names[] = {"graph", "stats", "era_id", "passed_thresholds", "universe_id", "metaparameters",
                                 "pool_id", "function_families", "feature_families", "per_column_stats",
                                 "rejection_reason", "source", "expression_elapsed_seconds", "is_correlation",
                                 "is_pnl_mi", "agent_is_pnl_mi", "is_weights_mi", "failure_reason", "failure_detail"};
    py::list results;
    std::vector<PreparedRow> rows;
    std::vector<size_t> at;
    for (py::handle item : items) {
        try {
            py::object v[19];
            for (int k = 0; k < 19; ++k) {
                py::object x = get(item, names[k], py::none());
                v[k] = (k == 11 && x.is_none()) ? py::object(py::str("search")) : x;
            }
            for (int k : {0, 1, 2, 3, 4, 5, 6})
                if (!contains(item, pyname(names[k])))
                    tmn::raise(PyExc_TypeError, std::string("record_signal_evaluation() missing required argument: '") +
                                                    names[k] + "'");
            InsertArgs a = signal_args(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11],
                                       v[12], v[13], v[14], v[15], v[16], v[17], v[18]);
            rows.push_back(prepare_evaluation(self, a));
            at.push_back(static_cast<size_t>(py::len(results)));
            results.append(py::none());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            results.append(e.value());
        }
    }
    if (rows.empty()) return results;
    py::object conn = self.attr("_conn");
    bool together = true;
    try {
        in_unit(conn, false, true, [&]() {
            write_together(conn, rows, at, results);
            return py::object(py::none());
        });
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) throw;  // the ledger itself failed: every item fails with it
        if (!e.matches(PyExc_Exception)) throw;
        // The database's state, not an item (locked past the busy wait, full,
        // a lost connection): recording each alone would meet it once per
        // item, a locked database waiting out the busy time-out each time.
        if (state_error(conn, e)) throw;
        together = false;
    }
    // A statement one item broke undid the batch: each is recorded alone, with its own outcome.
    if (!together) {
        for (size_t i = 0; i < rows.size(); ++i) {
            try {
                results[at[i]] = in_unit(conn, false, true, [&]() { return write_prepared(conn, rows[i]); });
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_OSError) || !e.matches(PyExc_Exception)) throw;
                results[at[i]] = e.value();
            }
        }
    }
    return results;
}

py::object record_signal(py::object self, py::object graph, py::object stats, py::object era_id,
                         py::object passed_thresholds, py::object universe_id, py::object metaparameters,
                         py::object pool_id, py::object function_families, py::object feature_families,
                         py::object per_column_stats, py::object rejection_reason, py::object source,
                         py::object expression_elapsed_seconds, py::object is_correlation, py::object is_pnl_mi,
                         py::object agent_is_pnl_mi, py::object is_weights_mi, py::object failure_reason,
                         py::object failure_detail) {
    check_closed(self);
    InsertArgs a = signal_args(graph, stats, era_id, passed_thresholds, universe_id, metaparameters, pool_id,
                               function_families, feature_families, per_column_stats, rejection_reason, source,
                               expression_elapsed_seconds, is_correlation, is_pnl_mi, agent_is_pnl_mi, is_weights_mi,
                               failure_reason, failure_detail);
    return insert_evaluation(self, a);
}

py::object record_strategy(py::object self, py::object graph, py::object stats, py::object era_id,
                           py::object passed_thresholds, py::object referenced_signal_ids, py::object universe_id,
                           py::object metaparameters, py::object strategy_pool_id, py::object signal_pool_id,
                           py::object function_families, py::object feature_families, py::object per_column_stats,
                           py::object rejection_reason, py::object source, py::object expression_elapsed_seconds,
                           py::object is_correlation, py::object is_pnl_mi, py::object agent_is_pnl_mi,
                           py::object is_weights_mi, py::object failure_reason, py::object failure_detail) {
    check_closed(self);
    strategy_pool_id = validate_pool_id_required(strategy_pool_id, py::str("strategy_pool_id"));
    signal_pool_id = validate_pool_id_required(signal_pool_id, py::str("signal_pool_id"));
    validate_record_params(graph, era_id, universe_id, metaparameters, passed_thresholds, rejection_reason, source);
    if (!truthy(referenced_signal_ids)) value_error("referenced_signal_ids must not be empty");
    check_strategy_signal_pool_references(self.attr("_conn"), strategy_pool_id, signal_pool_id, referenced_signal_ids);
    InsertArgs a{graph, stats, era_id, passed_thresholds, universe_id, metaparameters, function_families,
                 feature_families, per_column_stats, rejection_reason, source,
                 "strategy_evaluations", "strategy_function_usage", "strategy_feature_usage",
                 referenced_signal_ids, py::none(), strategy_pool_id, signal_pool_id, expression_elapsed_seconds,
                 is_correlation, is_pnl_mi, agent_is_pnl_mi, is_weights_mi, failure_reason, failure_detail};
    return insert_evaluation(self, a);
}

const char* eval_table_of(py::handle eval_type) {
    return str_eq(eval_type, "signal") ? "signal_evaluations" : "strategy_evaluations";
}

void mark_submitted(py::object self, py::object eval_id, py::object eval_type) {
    check_closed(self);
    validate_eval_type_strict(eval_type);
    // Past 64 bits it is looked up as a read is, and not found.
    check_integer_value(eval_id, "eval_id", false);
    std::string table = eval_table_of(eval_type);
    py::object conn = self.attr("_conn");
    py::tuple key = py::make_tuple(eval_id);
    if (fetchone(execute(conn, "SELECT eval_id FROM " + table + " WHERE eval_id=?", key)).is_none())
        value_error("eval_id=" + tmn::str(eval_id) + " not found in " + table);
    in_unit(conn, false, true, [&]() {
        execute(conn, "UPDATE " + table + " SET submitted=1 WHERE eval_id=?", key);
        return py::object(py::none());
    });
}

}  // namespace

py::object update_eval_server_metrics(py::object self, py::object eval_id, py::object eval_type,
                                      py::object is_correlation, py::object is_pnl_mi, py::object is_weights_mi,
                                      py::object failure_reason, py::object failure_detail,
                                      py::object agent_is_pnl_mi, py::object signal_pool_id, py::object commit) {
    check_closed(self);
    validate_eval_type_strict(eval_type);
    check_integer_value(eval_id, "eval_id", false);
    std::string table = eval_table_of(eval_type);
    std::vector<std::string> sets;
    std::vector<py::object> vals;
    const std::pair<const char*, py::object> metrics[] = {
        {"is_correlation", metric_value(is_correlation, "is_correlation")},
        {"is_pnl_mi", metric_value(is_pnl_mi, "is_pnl_mi")},
        {"agent_is_pnl_mi", metric_value(agent_is_pnl_mi, "agent_is_pnl_mi")},
        {"is_weights_mi", metric_value(is_weights_mi, "is_weights_mi")},
        {"failure_reason", failure_reason},
        {"failure_detail", failure_detail_for_storage(failure_detail)}};
    check_text_value(failure_reason, "failure_reason");
    // signal_evaluations has no such column: ignored there, whatever it is.
    if (str_eq(eval_type, "strategy")) check_text_value(signal_pool_id, "signal_pool_id");
    for (const auto& [col, v] : metrics) {
        if (v.is_none()) continue;
        sets.push_back(std::string(col) + "=?");
        vals.push_back(v);
    }
    if (str_eq(eval_type, "strategy") && !signal_pool_id.is_none()) {
        sets.emplace_back("signal_pool_id=?");
        vals.push_back(signal_pool_id);
    }
    if (sets.empty()) return py::bool_(false);
    // No evaluation has an id past 64 bits: nothing to update (SQLite's
    // driver refused to bind one where PostgreSQL updated no row).
    if (PyLong_Check(eval_id.ptr())) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(eval_id.ptr(), &overflow);
        if (overflow) return py::bool_(false);
    }
    vals.push_back(eval_id);
    py::object conn = self.attr("_conn");
    std::string sql = "UPDATE " + table + " SET " + join(sets, ", ") + " WHERE eval_id=?";
    bool do_commit = truthy(commit);
    return in_unit(conn, false, do_commit, [&]() {
        py::object cur = execute(conn, sql, to_tuple(vals));
        py::object rc = attr_or_none(cur, "rowcount");
        bool done = !rc.is_none() && compare(rc, py::int_(0), Py_GT);
        return py::object(py::bool_(done));
    });
}

void register_recording(py::module_& m, py::dict& ns) {
    m.def("_validate_pool_id_required", &validate_pool_id_required, py::arg("value"), py::arg("field_name"),
          "Return a non-empty text pool id unchanged; refuse anything else.");
    m.def("_validate_source_record", [](py::object s) { validate_source_record(s); }, py::arg("source"),
          "Accept exactly 'search' or 'simulate'.");
    m.def("_validate_eval_type_strict", [](py::object t) { validate_eval_type_strict(t); }, py::arg("eval_type"),
          "Accept exactly 'signal' or 'strategy'.");
    m.def("_validate_eval_type", [](py::object t) { validate_eval_type(t); }, py::arg("eval_type"),
          "Accept None, 'signal' or 'strategy'.");
    m.def("_check_strategy_signal_pool_references",
          [](py::object conn, py::object sp, py::object sig, py::object refs_) {
              check_strategy_signal_pool_references(conn, sp, sig, refs_);
          },
          py::arg("conn"), py::arg("strategy_pool_id"), py::arg("signal_pool_id"), py::arg("referenced_signal_ids"),
          "Refuse a strategy whose referenced signals are not all of its signal pool.");
    m.def("_compute_tree_depth", [](py::object g) { return compute_tree_depth(g); }, py::arg("graph"),
          "Compute the depth of an expression graph.");
    m.def("_collect_rotation_families", &collect_rotation_families, py::arg("functions"), py::arg("function_families"),
          "Build deduplicated list of rotation families from function names.");
    m.def("_failure_detail_for_storage", [](py::object v) { return failure_detail_for_storage(v); }, py::arg("value"),
          "The text stored for a failure detail, or None.");
    m.def("_extract_names", [](py::object g, py::object t) { return extract_names(g, t); },
          py::arg("graph"), py::arg("node_type"), "Function or feature names of a graph, in pre-order.");
    m.def("_insert_usage_rows",
          [](py::object conn, py::object eval_id, py::object fns, py::object feats, py::object fn_table,
             py::object feat_table, py::object ff, py::object feaf) {
              insert_usage_rows(conn, eval_id, fns, feats, tmn::str(fn_table), tmn::str(feat_table), ff, feaf);
          },
          py::arg("conn"), py::arg("eval_id"), py::arg("functions"), py::arg("features"), py::arg("fn_table"),
          py::arg("feat_table"), py::arg("function_families"), py::arg("feature_families"),
          "Insert one usage row per function and feature name, without committing.");

    auto N = py::none();
    ns["record_signal_evaluation"] = method_object(
        "record_signal_evaluation", &record_signal, py::arg("graph"), py::arg("stats"), py::arg("era_id"),
        py::arg("passed_thresholds"), py::arg("universe_id"), py::arg("metaparameters"), py::arg("pool_id"),
        py::arg("function_families") = N, py::arg("feature_families") = N, py::arg("per_column_stats") = N,
        py::arg("rejection_reason") = N, py::arg("source") = "search", py::arg("expression_elapsed_seconds") = N,
        py::arg("is_correlation") = N, py::arg("is_pnl_mi") = N, py::arg("agent_is_pnl_mi") = N,
        py::arg("is_weights_mi") = N, py::arg("failure_reason") = N, py::arg("failure_detail") = N);
    ns["record_signal_evaluations"] = method_object(
        "record_signal_evaluations", &record_signal_batch, py::arg("items"),
        "Record several signal evaluations (each a mapping of record_signal_evaluation's keywords) in one "
        "transaction; one evaluation id, or the item's exception, per item.");
    ns["record_strategy_evaluation"] = method_object(
        "record_strategy_evaluation", write_op<&record_strategy>, py::arg("graph"), py::arg("stats"), py::arg("era_id"),
        py::arg("passed_thresholds"), py::arg("referenced_signal_ids"), py::arg("universe_id"),
        py::arg("metaparameters"), py::arg("strategy_pool_id"), py::arg("signal_pool_id"),
        py::arg("function_families") = N, py::arg("feature_families") = N, py::arg("per_column_stats") = N,
        py::arg("rejection_reason") = N, py::arg("source") = "search", py::arg("expression_elapsed_seconds") = N,
        py::arg("is_correlation") = N, py::arg("is_pnl_mi") = N, py::arg("agent_is_pnl_mi") = N,
        py::arg("is_weights_mi") = N, py::arg("failure_reason") = N, py::arg("failure_detail") = N);
    ns["_validate_record_params"] = method_object(
        "_validate_record_params",
        [](py::object, py::object graph, py::object era_id, py::object universe_id, py::object metaparameters,
           py::object passed, py::object reason, py::object source) {
            validate_record_params(graph, era_id, universe_id, metaparameters, passed, reason, source);
        },
        py::arg("graph"), py::arg("era_id"), py::arg("universe_id"), py::arg("metaparameters"),
        py::arg("passed_thresholds"), py::arg("rejection_reason"), py::arg("source"));
    ns["_insert_evaluation"] = method_object(
        "_insert_evaluation",
        [](py::object self, py::object graph, py::object stats, py::object era_id, py::object passed,
           py::object universe_id, py::object metaparameters, py::object function_families,
           py::object feature_families, py::object per_column_stats, py::object rejection_reason, py::object source,
           py::object eval_table, py::object fn_table, py::object feat_table, py::object referenced_signal_ids,
           py::object pool_id, py::object strategy_pool_id, py::object signal_pool_id,
           py::object expression_elapsed_seconds, py::object is_correlation, py::object is_pnl_mi,
           py::object agent_is_pnl_mi, py::object is_weights_mi, py::object failure_reason,
           py::object failure_detail) {
            InsertArgs a{graph, stats, era_id, passed, universe_id, metaparameters, function_families,
                         feature_families, per_column_stats, rejection_reason, source, tmn::str(eval_table),
                         tmn::str(fn_table), tmn::str(feat_table), referenced_signal_ids, pool_id, strategy_pool_id,
                         signal_pool_id, expression_elapsed_seconds, is_correlation, is_pnl_mi, agent_is_pnl_mi,
                         is_weights_mi, failure_reason, failure_detail};
            return insert_evaluation(self, a);
        },
        py::arg("graph"), py::arg("stats"), py::arg("era_id"), py::arg("passed_thresholds"), py::arg("universe_id"),
        py::arg("metaparameters"), py::arg("function_families"), py::arg("feature_families"),
        py::arg("per_column_stats"), py::arg("rejection_reason"), py::arg("source"), py::arg("eval_table"),
        py::arg("fn_table"), py::arg("feat_table"), py::arg("referenced_signal_ids") = N, py::arg("pool_id") = N,
        py::arg("strategy_pool_id") = N, py::arg("signal_pool_id") = N, py::arg("expression_elapsed_seconds") = N,
        py::arg("is_correlation") = N, py::arg("is_pnl_mi") = N, py::arg("agent_is_pnl_mi") = N,
        py::arg("is_weights_mi") = N, py::arg("failure_reason") = N, py::arg("failure_detail") = N,
        py::doc("Insert an evaluation row and its linked usage rows. Returns eval_id."));
    ns["mark_submitted"] =
        method_object("mark_submitted", write_op<&mark_submitted>, py::arg("eval_id"), py::arg("eval_type") = "signal");
    ns["update_eval_server_metrics"] = method_object(
        "update_eval_server_metrics", &update_eval_server_metrics, py::arg("eval_id"), py::arg("eval_type"),
        py::arg("is_correlation") = N, py::arg("is_pnl_mi") = N, py::arg("is_weights_mi") = N,
        py::arg("failure_reason") = N, py::arg("failure_detail") = N, py::arg("agent_is_pnl_mi") = N,
        py::arg("signal_pool_id") = N, py::arg("commit") = true);
}

}  // namespace tmn::ledger
