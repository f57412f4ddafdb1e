// The signal metadata query of filtration evaluation: the signal service's
// qualifying per-era results of the requested signals, newest era first,
// folded into one metadata record per signal.
#include "common.hpp"

namespace tmn::scoring {

namespace {

const char* const kMetadataQuery =
    "SELECT s.obfuscated_id, ser.status, ser.era_id, ser.is_decomm, ser.created_at, ser.is_stats, ser.pool_id, "
    "ser.effective_clear_graph FROM signal_service.signal_era_results ser JOIN signal_service.signals s ON s.id = "
    "ser.signal_id WHERE s.obfuscated_id = ANY(%s) AND ser.status IN ('found', 'useful', 'os_passed') ORDER BY "
    "ser.era_id DESC";

const QuerySpec kSignalMetadata = {"signal metadata", "query_signal_metadata", "query_signal_metadata_error", true};

bool has_items(py::handle v) {
    py::object items = tmn::attr_or_none(v, "items");
    return !items.is_none() && PyCallable_Check(items.ptr());
}

void log_undecodable(const char* event, py::handle sig_id, py::str error, py::str error_type) {
    emit("debug", event, py::dict("signal_id"_a = sig_id, "error"_a = error, "error_type"_a = error_type));
}

// A JSON column as a mapping: text is decoded (malformed text logs `event`
// and gives an empty mapping), a mapping is used as it is, anything else is
// empty. Text that decodes to something other than an object is treated
// like malformed text, since only objects carry the fields read here.
py::object decode_json_object(py::handle raw, const char* event, py::handle sig_id) {
    if (raw.is_none()) return py::dict();
    if (!PyUnicode_Check(raw.ptr())) return has_items(raw) ? tmn::borrow(raw) : py::object(py::dict());
    PyObject* decoded = PyObject_CallOneArg(refs().json_loads, raw.ptr());
    if (!decoded) {
        // Nesting deeper than the parser follows is undecodable text too.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_RecursionError))
            throw py::error_already_set();
        py::error_already_set error;
        log_undecodable(event, sig_id, tmn::str_of(error.value()), py::str(tmn::type_name(error.value())));
        return py::dict();
    }
    py::object value = tmn::steal(decoded);
    if (has_items(value)) return value;
    log_undecodable(event, sig_id, py::str("expected a JSON object, got " + tmn::type_name(value)), py::str("TypeError"));
    return py::dict();
}

// metadata[out] = stats[first] when present, else stats[second] when present.
void first_present(py::dict& metadata, const char* out, py::handle stats, const char* first, const char* second) {
    for (const char* key : {first, second}) {
        py::str k(key);
        if (tmn::contains(stats, k)) {
            metadata[out] = stats[k];
            return;
        }
    }
}

py::dict fold_row(py::handle row, py::handle sig_id) {
    auto col = [&](const char* name) { return py::object(row[py::str(name)]); };
    py::dict metadata;
    py::object status = col("status"), era_id = col("era_id");  // selected, read, not carried
    (void)status;
    (void)era_id;
    py::object is_decomm = col("is_decomm"), created_at = col("created_at"), is_stats_raw = col("is_stats"),
               pool_id = col("pool_id"), graph_raw = col("effective_clear_graph");

    metadata["is_active"] = py::bool_(!tmn::truthy(is_decomm));
    if (!created_at.is_none())
        metadata["submission_date"] = PyUnicode_Check(created_at.ptr()) ? created_at : py::object(tmn::str_of(created_at));
    if (!pool_id.is_none()) metadata["signal_category"] = pool_id;

    py::object stats = decode_json_object(is_stats_raw, "is_stats_json_decode_failed", sig_id);
    first_present(metadata, "is_sharpe", stats, "sharpe", "sharpe_ratio");
    first_present(metadata, "is_returns", stats, "returns", "annualized_return");
    first_present(metadata, "is_turnover", stats, "turnover", "daily_turnover");

    py::object graph = decode_json_object(graph_raw, "clear_graph_json_decode_failed", sig_id);
    if (!tmn::truthy(graph)) return metadata;
    py::str nodes_key("nodes");
    const bool has_nodes = tmn::contains(graph, nodes_key);
    py::object nodes = has_nodes ? py::object(graph[nodes_key]) : py::object(py::list());
    if (has_nodes) {
        // A "nodes" value without a length gives no complexity rather than failing the whole query.
        Py_ssize_t n = PyObject_Length(nodes.ptr());
        if (n >= 0) metadata["expression_complexity"] = n;
        else if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_Clear();
        else throw py::error_already_set();
    } else {
        metadata["expression_complexity"] = py::len(graph);
    }
    if (!PyList_Check(nodes.ptr())) return metadata;
    py::object families = tmn::steal(PySet_New(nullptr));
    for (py::handle node : nodes) {
        py::object get = tmn::attr_or_none(node, "get");
        if (get.is_none() || !PyCallable_Check(get.ptr())) continue;
        py::object type = get("type");
        if (!PyUnicode_Check(type.ptr()) || PyUnicode_CompareWithASCIIString(type.ptr(), "rotation") != 0) continue;
        // Only non-empty text names a family: a list or object there (JSON
        // allows one) could not be collected, and a number beside a name could
        // not be ordered, so one malformed node failed the query for every signal.
        py::object family = get("family");
        if (!PyUnicode_Check(family.ptr()) || !tmn::truthy(family)) continue;
        if (PySet_Add(families.ptr(), family.ptr()) != 0) throw py::error_already_set();
    }
    if (PySet_GET_SIZE(families.ptr()) > 0) metadata["rotation_families_used"] = tmn::sorted(families);
    return metadata;
}

py::dict query_signal_metadata(py::object signal_ids, py::object db_pool) {
    if (!tmn::truthy(signal_ids)) {
        emit("warning", "query_signal_metadata_error", py::dict("reason"_a = "empty_signal_ids"));
        value_error(py::str("signal_ids must be a non-empty list."));
    }
    py::str query(kMetadataQuery);
    py::tuple params = py::make_tuple(signal_ids);
    RowHandler unchanged = [](py::object rows) { return rows; };
    py::object rows = db_pool.is_none() ? direct_route(kSignalMetadata, query, params, unchanged)
                                        : pool_route(kSignalMetadata, db_pool, query, params, unchanged);
    py::dict result;
    for (py::handle row : rows) {
        py::object sig_id = row[py::str("obfuscated_id")];
        if (tmn::dict_has(result, sig_id)) continue;  // the newest era's row wins
        result[sig_id] = fold_row(row, sig_id);
    }
    emit("debug", "query_signal_metadata_result",
         py::dict("found"_a = py::len(result), "requested"_a = py::len(signal_ids)));
    return result;
}

}  // namespace

void register_signal_metadata(py::module_& m) {
    m.def("_query_signal_metadata", &query_signal_metadata, py::arg("signal_ids"), py::arg("db_pool") = py::none(),
          "One metadata record per requested signal with a qualifying era result (found, useful, os_passed), "
          "built from its newest era's row: is_active, submission_date, signal_category, is_sharpe, is_returns, "
          "is_turnover, expression_complexity, rotation_families_used, each only when its source is present. "
          "db_pool None connects with DATABASE_URL (psycopg2); otherwise the query awaits db_pool.fetch with a "
          "$1 array parameter.\n\n"
          "The call blocks until the query is done, with no time-out. From inside a running event loop the "
          "query runs on a worker thread's own new event loop, so a pool bound to the calling loop must not "
          "be used from there.");
}

}  // namespace tmn::scoring
