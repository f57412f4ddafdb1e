// The signal service client: submits passing signals one by one or in
// batches, with an idempotency key derived from the body, and queries or
// polls their status. Transport failures, rejections and most unusable
// answers come back as result records of tallowmere.signal_types.
#include <pybind11/pybind11.h>

#include "submit/common.hpp"
#include "py/quiet_arguments.hpp"

namespace py = pybind11;
namespace sb = tmn::submit;

namespace tmn::submit {

// Looks the name up in the live module at each call, so an attribute rebound there, such as httpx
// or SubmitResult, is what client.cpp gets on its next lookup. It relies on the module slot having
// been filled by the module's initialisation.
py::object mod_attr(const char* name) {
    return py::reinterpret_borrow<py::module_>(module_slot<ModuleTag>()).attr(pyname(name));
}

}  // namespace tmn::submit

namespace {

// Builds the dataclass through Python's own make_dataclass, binds it in the module under the same
// name and also returns it. The order of fields becomes the order of the constructor's arguments.
py::object record_class(py::module_& m, const char* name, const char* doc, py::list fields) {
    py::dict ns = tmn::class_namespace(m, doc);
    ns["__qualname__"] = name;
    py::dict kw;
    kw["namespace"] = ns;
    // Pickle finds a class by its module and qualified name, so both must match the place where it
    // is bound below.
    kw["module"] = m.attr("__name__");
    py::object cls = py::module_::import("dataclasses").attr("make_dataclass")(name, fields, **kw);
    m.attr(name) = cls;
    return cls;
}

// A two-element tuple makes a required field: the constructor raises TypeError when it is left
// out.
py::tuple field(const char* name, py::handle type) { return py::make_tuple(name, type); }

// The third element carries the default. It is one object shared by all instances, so it should be
// immutable; the callers here pass None.
py::tuple field(const char* name, py::handle type, py::handle dflt) {
    return py::make_tuple(name, type, py::module_::import("dataclasses").attr("field")(py::arg("default") = dflt));
}

}  // namespace

PYBIND11_MODULE(submit, m) {
    m.doc() = "Client of the platform's signal service: submission, batch submission and status polling.";
    // Stores the bare pointer without taking a reference. It has to be set before mod_attr is
    // first called.
    tmn::module_slot<sb::ModuleTag>() = m.ptr();

    // Everything is imported unconditionally: a missing piece fails the import.
    m.attr("validate_bearer_transport_url") =
        py::module_::import("tallowmere._wire_shield").attr("validate_bearer_transport_url");
    py::module_ records = py::module_::import("tallowmere.signal_types");
    // The client builds its results through these names in this module, not through
    // tallowmere.signal_types.
    for (const char* name : {"BatchSubmitItemResult", "BatchSubmitResult", "StatusResult", "SubmitResult"})
        m.attr(name) = records.attr(name);
    m.attr("httpx") = py::module_::import("httpx");
    // The modules are bound, not single functions: poll_until_terminal fetches monotonic and sleep
    // from time at the start of each poll.
    for (const char* name : {"hashlib", "json", "logging", "threading", "time"})
        m.attr(name) = py::module_::import(name);

    m.attr("logger") = m.attr("logging").attr("getLogger")("tallowmere.submit");
    m.attr("_MALFORMED_BODY_PREVIEW_BYTES") = py::int_(sb::kPreviewBytes);
    // Bounds of one request of the library client: its whole exchange, and its body.
    m.attr("_REQUEST_DEADLINE_SECONDS") = py::float_(300.0);
    // 64 MiB (64 * 1024 * 1024), counted on the decoded body, so a small compressed answer can
    // still exceed it.
    m.attr("_MAX_RESPONSE_BYTES") = py::int_(67108864);
    {
        py::set terminal;
        for (const char* s : {"found", "is_rejected", "os_passed", "os_failed", "useful", "not_useful",
                              "useful_transition_failed"})
            terminal.add(py::str(s));
        // Frozen, so it cannot be altered in place; a poll reads the attribute once, before its
        // first query.
        m.attr("_TERMINAL_STATUSES") = py::frozenset(terminal);
    }
    // A published copy: poll_until_terminal sleeps by the C++ constant, so rebinding this
    // attribute does not change the pace.
    m.attr("_POLL_INTERVAL_SECONDS") = py::float_(sb::kPollIntervalSeconds);
    m.attr("_UNRESERVED_BYTES") = sb::unreserved_bytes();
    m.attr("_DISALLOWED_MI_CONTRACT_KEYS") = sb::disallowed_mi_keys();

    // True gives False because bool is not an exact int, and so does 10**400, which overflows a
    // double.
    m.def("_is_finite_number", [](py::object v) { return sb::is_finite_number(v); }, py::arg("value"),
          "Whether value is an int or float (exact types, no bool) with a finite value.");
    // Dict keys are not judged: {"a": [inf]} gives True, {inf: 1} gives False. A container that
    // holds itself, or nesting past 1000 levels, raises ValueError.
    m.def("_has_non_finite_number", [](py::object v) { return sb::has_non_finite_number(v); }, py::arg("value"),
          "Whether value, or anything nested in its dicts, lists and tuples, is a non-finite int or float.");
    // Looks at keys, not values: {"a": [{"is_mi": 0}]} is a hit, {"a": "is_mi"} is not.
    m.def("_has_disallowed_mi_contract_field", [](py::object v) { return sb::has_disallowed_mi_contract_field(v); },
          py::arg("value"), "Whether any dict in value, at any depth, has a retired MI contract key.");
    // Only the length is tested, so a single space passes. The field name serves just to word the
    // error.
    m.def("_validate_selected_pool_id", [](py::object v, py::object f) { sb::validate_selected_pool_id(v, f); },
          py::arg("value"), py::arg("field_name") = "signal_pool_id",
          "Raise ValueError unless value is non-empty text.");
    // get_signal_status uses this to keep a submission id within one path segment; it handles the
    // ids "." and ".." itself, since dots are unreserved.
    m.def("_percent_encode", &sb::percent_encode, py::arg("value"),
          "Percent-encode every UTF-8 byte of value except the RFC 3986 unreserved characters.");

    // These types serve as annotations only; a dataclass does not check values against them.
    py::object any = py::module_::import("typing").attr("Any");
    py::object optional = py::module_::import("typing").attr("Optional");
    py::object str_t = tmn::builtins().attr("str");
    py::object dict_t = tmn::builtins().attr("dict");
    py::object opt_str = optional[str_t];
    py::object opt_dict = optional[dict_t];
    {
        py::list fields;
        fields.append(field("submission_id", str_t));
        record_class(m, "SubmissionReceipt", "Receipt returned after successful signal/strategy submission.", fields);
    }
    {
        py::list fields;
        fields.append(field("submission_id", str_t));
        fields.append(field("status", str_t));
        fields.append(field("is_stats", dict_t));
        // Optional in type but without a default, so the caller must pass it, even as None.
        fields.append(field("payment", opt_dict));
        fields.append(field("rejection_reason", opt_str));
        // From here on each field needs a default: make_dataclass raises TypeError when a required
        // field follows one that has a default.
        fields.append(field("signal_pool_id", opt_str, py::none()));
        for (const char* name : {"is_correlation", "is_pnl_mi", "agent_is_pnl_mi", "is_weights_mi"})
            fields.append(field(name, any, py::none()));
        fields.append(field("failure_reason", opt_str, py::none()));
        fields.append(field("failure_detail", opt_str, py::none()));
        record_class(m, "SubmissionStatus", "Status returned by poll_status for a submitted signal/strategy.", fields);
    }

    {
        py::dict ns = tmn::class_namespace(m, "Raised when the server rejects a submission or poll request.");
        ns["__init__"] = tmn::method_object("__init__", &sb::rejected_error_init, py::arg("status_code"),
                                            py::arg("reason"), py::arg("details") = py::none(),
                                            py::arg("body") = py::none());
        tmn::make_class(m, "SubmissionRejectedError", py::make_tuple(py::handle(PyExc_Exception)), ns);
    }
    {
        // The client decides by this error's status_code: submit_signal turns 404 or 503 into a
        // result but lets 500 through, while batch and status calls convert 400 to 499 only.
        py::dict ns = tmn::class_namespace(m, "Raised when signal_service returns an invalid response body.");
        ns["__init__"] = tmn::method_object("__init__", &sb::response_error_init, py::arg("message"), py::kw_only(),
                                            py::arg("status_code"), py::arg("url"), py::arg("raw_body"));
        tmn::make_class(m, "SignalClientResponseError", py::make_tuple(py::handle(PyExc_Exception)), ns);
    }

    m.def("_join_url", &sb::join_url, py::arg("server_url"), py::arg("endpoint"),
          "server_url without its trailing slashes, one '/', endpoint without its leading slashes.");
    m.def("_parse_response_json", &sb::parse_response_json, py::arg("status_code"), py::arg("response_body_bytes"),
          py::arg("url"), py::kw_only(), py::arg("operation"),
          "The JSON object of a response body; SignalClientResponseError (with a logged preview) otherwise.");
    m.def("_raise_submission_rejected", &sb::raise_submission_rejected, py::arg("status_code"),
          py::arg("response_data"), "Raise SubmissionRejectedError for a parsed answer outside 200-299.");
    // The token comes as a callable so that it is read during the request; the client passes one
    // that reads its current _jwt_token, and its own _transport_request as request_func.
    m.def("_request_json", &sb::request_json, py::arg("method"), py::arg("endpoint"), py::arg("get_token"),
          py::arg("server_url"), py::arg("body"), py::arg("request_func"),
          "Send one request through request_func; (status, mapping) for 2xx, raise otherwise.");

    sb::define_client(m);
    // Its client takes the bearer token and its helpers the token getter and URLs.
    tmn::quiet_arguments(m);
}
