// tallowmere.gui.routers.backtest: the GUI's backtest jobs over HTTP. Submit
// an expression graph, follow the job, fetch its results, cancel it. Jobs live
// in the GUI runtime found at app.state.runtime; these routes only translate
// its plain mappings into the three answer models, with UTC ISO times.
#include <pybind11/pybind11.h>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/web_endpoint.hpp"

namespace py = pybind11;

namespace {

// Each handler asks the request's runtime for a mapping or a flag, turns a None or falsy reply
// into an HTTP error, and builds its answer from what is left. Helpers and models are fetched by
// name from the module through g_module at call time, so the init function must set that pointer
// before a handler runs, and a name rebound on the module takes effect at the next call. The
// pointer is borrowed and holds no reference of its own. The init function builds the models
// before the endpoints, which name them as body and answer types, and registers the endpoints on
// the router last.
PyObject* g_module = nullptr;

py::object mod(const char* name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

// None passes through, so a time not yet set stays null in the answer. The explicit tz matters:
// without it fromtimestamp would use the server's local zone and the text would carry no offset.
// For example, 0 gives "1970-01-01T00:00:00+00:00".
py::object ts_to_iso(py::object ts) {
    if (ts.is_none()) return py::none();
    py::module_ dt = py::module_::import("datetime");
    py::object when = dt.attr("datetime").attr("fromtimestamp")(ts, py::arg("tz") = dt.attr("timezone").attr("utc"));
    return when.attr("isoformat")();
}

// ISO text of a record's time, the empty text where there is none.
py::object iso_or_empty(py::object ts) {
    // None comes back as None, which is falsy, so a required text field gets "" instead of a null
    // that its str type would refuse.
    py::object iso = mod("_ts_to_iso")(ts);
    return tmn::truthy(iso) ? iso : py::str("");
}

// Reads through get without a default, so an absent key and a stored None both come out as None.
// Subscripting a dict, as job_response does for its mandatory keys, raises KeyError instead.
py::object member(py::handle record, const char* key) { return record.attr("get")(key); }

py::object runtime_of(py::object request) { return request.attr("app").attr("state").attr("runtime"); }

// Does not return, so callers may use the record right after their None check without an else
// branch.
[[noreturn]] void http_error(int code, py::str detail) {
    tmn::raise_instance(mod("HTTPException")(py::arg("status_code") = code, py::arg("detail") = detail));
}

py::str job_not_found(py::handle job_id) {
    return tmn::join_str({py::str("Job "), tmn::str_of(job_id), py::str(" not found")});
}

// The keys read by subscript must be in the runtime's record; those read through member may be
// absent and become None. created_at is required text in the model while the other two times are
// optional, hence the two ways of converting.
py::object job_response(py::handle record) {
    py::dict f;
    f["id"] = record[py::str("id")];
    f["status"] = record[py::str("status")];
    f["progress"] = record[py::str("progress")];
    f["error"] = member(record, "error");
    f["created_at"] = iso_or_empty(record[py::str("created_at")]);
    f["started_at"] = mod("_ts_to_iso")(member(record, "started_at"));
    f["completed_at"] = mod("_ts_to_iso")(member(record, "completed_at"));
    // The keyword call runs pydantic's validation, so a record value of the wrong type fails here
    // and is not sent to the client.
    return mod("BacktestJobResponse")(**f);
}

// The result of validate_json_size is dropped, so only an exception from it can refuse a graph.
// The value has to be returned, because pydantic stores whatever an AfterValidator returns as the
// field's value.
py::object validate_graph_size(py::object value) {
    mod("validate_json_size")(value, py::arg("max_bytes") = mod("MAX_GUI_EXPRESSION_GRAPH_BYTES"),
                              py::arg("field_name") = "graph_dict");
    return value;
}

py::object run_backtest(py::object body, py::object request) {
    py::object runtime = runtime_of(request);
    // The job is read back under its new id, so the answer shows the state the runtime holds by
    // then, not an assumed initial one.
    py::object job_id = runtime.attr("submit_simulation")(body.attr("graph_dict"), body.attr("expression_type"),
                                                          body.attr("universe_id"));
    py::object record = runtime.attr("get_job_status")(job_id);
    // No record for an id the runtime has just handed out is a failure on the server's side, hence
    // 500 where an id supplied by the client gets 404.
    if (record.is_none()) http_error(500, py::str("Failed to create job"));
    return job_response(record);
}

py::object get_job_status(py::object job_id, py::object request) {
    py::object record = runtime_of(request).attr("get_job_status")(job_id);
    if (record.is_none()) http_error(404, job_not_found(job_id));
    return job_response(record);
}

// Three checks run in order, each ending in a 404 with its own text: no record, a status other
// than completed, no stored result. A record with status "running" stops at the second with
// "Results not available (status: running)", and the result is not asked for.
py::object get_job_result(py::object job_id, py::object request) {
    py::object runtime = runtime_of(request);
    py::object record = runtime.attr("get_job_status")(job_id);
    if (record.is_none()) http_error(404, job_not_found(job_id));
    py::object status = record[py::str("status")];
    // Compared by its characters: a runtime's status may be a str subclass
    // (a StrEnum member), and "completed" of that kind is completed too.
    if (!(PyUnicode_Check(status.ptr()) && tmn::str_eq(status, "completed")))
        http_error(404, tmn::join_str({py::str("Results not available (status: "), tmn::str_of(status), py::str(")")}));
    py::object result = runtime.attr("get_job_result")(job_id);
    if (result.is_none()) http_error(404, py::str("Result not found"));
    py::object stats = member(result, "statistics");
    py::dict f;
    f["id"] = job_id;
    f["job_id"] = job_id;
    // The model requires a mapping here, so absent statistics become an empty dict. The cast gives
    // both arms of the conditional the same C++ type.
    f["statistics"] = stats.is_none() ? py::object(py::dict()) : stats;
    f["per_column_stats"] = member(result, "per_column_stats");
    f["threshold_results"] = member(result, "threshold_results");
    // Lifted out of the statistics; the None test comes first because None has no get to call.
    f["correlation_score"] = stats.is_none() ? py::object(py::none()) : member(stats, "correlation");
    f["pnl_matrix"] = member(result, "pnl_matrix");
    // The result counts as created when the job completed, so this time comes from the job's
    // record and not from the result.
    f["created_at"] = iso_or_empty(member(record, "completed_at"));
    return mod("BacktestResultResponse")(**f);
}

py::object cancel_job(py::object job_id, py::object request) {
    py::object answer = runtime_of(request).attr("cancel_job")(job_id);
    // The runtime's reply is tested for truth only: a falsy one, whatever its cause, is reported
    // as an unknown job.
    if (!tmn::truthy(answer)) http_error(404, job_not_found(job_id));
    py::dict d;
    d["status"] = "cancelled";
    d["job_id"] = job_id;
    return d;
}

// Python types from which the annotations are built, shared by build_models and the init function.
// The init function fills it by position, so the order of the fields must match its brace list.
struct Types {
    py::object str, flt, any, dict, list, optional, annotated;
    py::object opt(py::handle t) const { return tmn::subscript(optional, t); }
    // Subscripting with a tuple is how Python spells dict[str, v]; map_of(any) is dict[str, Any].
    py::object map_of(py::handle v) const { return tmn::subscript(dict, py::make_tuple(str, v)); }
};

// Each entry of fields is a (type, default) pair, where an Ellipsis default marks the field as
// required. The caller's dict is changed in place, since a py::dict copy refers to the same Python
// object.
py::object model(py::module_& m, const char* name, const char* doc, py::dict fields) {
    py::object create_model = py::module_::import("pydantic").attr("create_model");
    fields["__module__"] = m.attr("__name__");
    fields["__doc__"] = doc;
    py::object cls = create_model(name, **fields);
    // Set on the module so that mod() finds the class when a handler builds an answer.
    m.attr(name) = cls;
    return cls;
}

void build_models(py::module_& m, const Types& t) {
    py::object required = py::ellipsis();
    py::object validator = py::cpp_function(&validate_graph_size, py::arg("value"));
    py::object after = py::module_::import("pydantic").attr("AfterValidator")(validator);
    // Annotated[dict[str, Any], AfterValidator]: pydantic checks the dict shape first, so the size
    // check runs only on a value that has passed it.
    py::object graph_type = tmn::subscript(t.annotated, py::make_tuple(t.map_of(t.any), after));

    py::dict run;
    run["graph_dict"] = py::make_tuple(graph_type, required);
    run["era_id"] = py::make_tuple(t.str, required);
    // A body without this field is submitted as "signal".
    run["expression_type"] = py::make_tuple(t.str, "signal");
    run["universe_id"] = py::make_tuple(t.opt(t.str), py::none());
    py::object run_cls = model(m, "BacktestRunRequest", "An expression graph to backtest.", run);
    // The graph-size check, also reachable as the model's own validator.
    py::setattr(run_cls, "_validate_graph_size",
                tmn::builtins().attr("classmethod")(
                    py::cpp_function([](py::object, py::object value) { return validate_graph_size(value); },
                                     py::arg("cls"), py::arg("value"))));

    py::dict job;
    job["id"] = py::make_tuple(t.str, required);
    job["status"] = py::make_tuple(t.str, required);
    job["progress"] = py::make_tuple(t.flt, 0.0);
    job["error"] = py::make_tuple(t.opt(t.str), py::none());
    job["created_at"] = py::make_tuple(t.str, required);
    job["started_at"] = py::make_tuple(t.opt(t.str), py::none());
    job["completed_at"] = py::make_tuple(t.opt(t.str), py::none());
    model(m, "BacktestJobResponse", "A backtest job's state.", job);

    py::dict res;
    res["id"] = py::make_tuple(t.str, required);
    res["job_id"] = py::make_tuple(t.str, required);
    res["statistics"] = py::make_tuple(t.map_of(t.any), required);
    res["per_column_stats"] = py::make_tuple(t.opt(t.map_of(t.any)), py::none());
    res["threshold_results"] = py::make_tuple(t.opt(t.map_of(t.any)), py::none());
    res["correlation_score"] = py::make_tuple(t.opt(t.flt), py::none());
    res["pnl_matrix"] = py::make_tuple(t.opt(t.map_of(t.any)), py::none());
    res["created_at"] = py::make_tuple(t.str, required);
    model(m, "BacktestResultResponse", "The results of a completed backtest job.", res);
}

}  // namespace

PYBIND11_MODULE(backtest, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "GUI routes for backtest jobs: submit, status, result, cancel.";
    g_module = m.ptr();
    tmn::take_names(m, "fastapi", {"APIRouter", "HTTPException", "Request"});
    tmn::take_names(m, "tallowmere.gui.limits", {"MAX_GUI_EXPRESSION_GRAPH_BYTES", "validate_json_size"});
    tmn::take_names(m, "tallowmere.gui.runtime", {"GuiRuntime"});

    py::module_ typing = py::module_::import("typing");
    Types t{tmn::builtins().attr("str"), tmn::builtins().attr("float"), typing.attr("Any"), tmn::builtins().attr("dict"),
            tmn::builtins().attr("list"), typing.attr("Optional"), typing.attr("Annotated")};
    build_models(m, t);
    // job_response reaches this function through mod(), so without this entry on the module job
    // answers would fail with AttributeError.
    m.def("_ts_to_iso", &ts_to_iso, py::arg("ts"), "POSIX seconds as ISO-8601 text in UTC; None stays None.");

    py::object request_cls = m.attr("Request");
    py::object job_model = m.attr("BacktestJobResponse");
    py::object result_model = m.attr("BacktestResultResponse");
    py::object text_map = t.map_of(t.str);
    py::object run = tmn::web_endpoint(m, "run_backtest", "Submit an expression for backtesting.",
                                       {{"body", m.attr("BacktestRunRequest")}, {"request", request_cls}}, job_model,
                                       py::cpp_function(&run_backtest, py::arg("body"), py::arg("request")));
    // FastAPI fills job_id from the path because the name equals the {job_id} in the route;
    // renaming one means renaming the other.
    py::object status = tmn::web_endpoint(m, "get_job_status", "Return current status of a backtest job.",
                                          {{"job_id", t.str}, {"request", request_cls}}, job_model,
                                          py::cpp_function(&get_job_status, py::arg("job_id"), py::arg("request")));
    py::object result = tmn::web_endpoint(m, "get_job_result", "Return results of a completed backtest.",
                                          {{"job_id", t.str}, {"request", request_cls}}, result_model,
                                          py::cpp_function(&get_job_result, py::arg("job_id"), py::arg("request")));
    py::object cancel = tmn::web_endpoint(m, "cancel_job", "Cancel a running backtest.",
                                          {{"job_id", t.str}, {"request", request_cls}}, text_map,
                                          py::cpp_function(&cancel_job, py::arg("job_id"), py::arg("request")));

    py::list tags;
    tags.append("backtest");
    py::object router = m.attr("APIRouter")(py::arg("prefix") = "/backtest", py::arg("tags") = tags);
    // Paths are relative to the router's prefix: "/run" is served at /backtest/run.
    auto route = [&](const char* path, py::object fn, const char* method, py::object response_model) {
        py::list methods;
        methods.append(method);
        router.attr("add_api_route")(path, fn, py::arg("methods") = methods, py::arg("response_model") = response_model);
    };
    route("/run", run, "POST", job_model);
    route("/{job_id}/status", status, "GET", job_model);
    route("/{job_id}/result", result, "GET", result_model);
    // A path parameter matches one segment, so "/{job_id}/status" does not land here. DELETE
    // /backtest/run does, with job_id "run", as the "/run" route takes POST only.
    route("/{job_id}", cancel, "DELETE", text_map);
    m.attr("router") = router;
}
