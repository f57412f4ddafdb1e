// Submission payload rows: the stored JSON text, the required-key test of a
// row read back, the pool ids of a queued evaluation, the payload loader and
// the storage filter that drops the handle's in-memory bookkeeping keys.
#include "foundations.hpp"

namespace tmn::blueprints::found {

namespace {

py::object serialize_submission_payload(py::object payload) {
    return global("json").attr(pyname("dumps"))(payload, "sort_keys"_a = true, "default"_a = builtins().attr(pyname("str")));
}

void require_payload_typed_keys(py::object payload, py::object source_kind, py::object row_id) {
    py::object required = global("_REQUIRED_ROW_PAYLOAD_KEYS");
    py::object missing;
    if (!is_dict(payload)) {
        missing = required;
    } else {
        py::list absent;
        for (py::handle key : required)
            if (!contains(payload, key)) absent.append(key);
        if (py::len(absent) == 0) return;
        missing = absent;
    }
    raise_instance(global("RowSchemaError")(source_kind, "missing"_a = missing, "row_id"_a = row_id));
}

py::object first_truthy(std::initializer_list<py::handle> values) {
    for (py::handle v : values)
        if (v && truthy(v)) return borrow(v);
    return py::none();
}

py::object resolve_submission_pool_ids(py::object conn, py::object payload) {
    py::object get = payload.attr(pyname("get"));
    py::object submission_type = get("submission_type");
    py::object eval_id = get("eval_id");
    if (str_eq(submission_type, "strategy")) {
        py::object row = conn.attr(pyname("execute"))(
            "SELECT strategy_pool_id, signal_pool_id FROM strategy_evaluations WHERE eval_id=?",
            py::make_tuple(eval_id)).attr(pyname("fetchone"))();
        py::object row0 = row.is_none() ? py::object() : py::object(row[py::int_(0)]);
        py::object row1 = row.is_none() ? py::object() : py::object(row[py::int_(1)]);
        py::object pool_id = first_truthy({get("pool_id"), get("strategy_pool_id")});
        if (pool_id.is_none() && row0) pool_id = row0;
        py::object signal_pool_id = first_truthy({get("signal_pool_id")});
        if (signal_pool_id.is_none() && row1) signal_pool_id = row1;
        if (!truthy(signal_pool_id)) raise(PyExc_ValueError, "signal_pool_id must be a non-empty string");
        return py::make_tuple(pool_id, signal_pool_id);
    }
    py::object row = conn.attr(pyname("execute"))("SELECT pool_id FROM signal_evaluations WHERE eval_id=?",
                                          py::make_tuple(eval_id)).attr(pyname("fetchone"))();
    py::object pool_id = first_truthy({get("pool_id"), get("signal_pool_id")});
    if (pool_id.is_none() && !row.is_none()) pool_id = row[py::int_(0)];
    return py::make_tuple(pool_id, py::none());
}

bool tracker_uses_persistent_store(py::object tracker) { return !attr_or_none(tracker, "_conn").is_none(); }

py::object load_submission_payload(py::object payload_json) {
    if (!truthy(payload_json)) raise(PyExc_ValueError, "payload_json must not be empty");
    py::object payload = global("json").attr(pyname("loads"))(payload_json);
    if (!is_dict(payload)) raise(PyExc_ValueError, "payload_json must decode to an object");
    return payload;
}

py::dict submission_payload_for_storage(py::object payload) {
    static const char* const annotations[] = {"_queue_id",          "retry_id",           "retry_count",
                                              "retry_after",        "_journal_replay",    "_source_created_at",
                                              "_source_payload_json"};
    py::dict out;
    for (py::handle item : payload.attr(pyname("items"))()) {
        auto [key, value] = unpack2(item);
        bool annotation = false;
        for (const char* a : annotations)
            if (compare(key, py::str(a), Py_EQ)) {
                annotation = true;
                break;
            }
        if (!annotation) out[key] = value;
    }
    return out;
}

}  // namespace

void register_rows(py::module_& m) {
    m.def("_serialize_submission_payload", &serialize_submission_payload, py::arg("payload"),
          "The stored JSON text of a submission payload: sorted keys, unknown values as their text.");
    m.def("_require_payload_typed_keys", &require_payload_typed_keys, py::arg("payload"), py::arg("source_kind"),
          py::arg("row_id"), "Raise RowSchemaError when a row's payload lacks eval_id, submission_type or era_id.");
    m.def("_resolve_submission_pool_ids", &resolve_submission_pool_ids, py::arg("conn"), py::arg("payload"),
          "(pool id, signal pool id) of a queued payload: the payload's ids, else the evaluation row's.");
    m.def("_tracker_uses_persistent_store", &tracker_uses_persistent_store, py::arg("tracker"),
          "True when the ledger object holds a database connection.");
    m.def("_load_submission_payload", &load_submission_payload, py::arg("payload_json"),
          "Decode a stored payload_json text into its payload mapping.");
    m.def("_submission_payload_for_storage", &submission_payload_for_storage, py::arg("payload"),
          "The payload without the handle's in-memory bookkeeping keys.");
}

}  // namespace tmn::blueprints::found
