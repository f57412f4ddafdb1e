// Shared declarations of tallowmere.submit: the payload checks, the wire
// helpers (URLs, response parsing, the two client errors, the one request
// path) and the client class.
#pragma once

#include <pybind11/pybind11.h>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/request_bounds.hpp"

namespace tmn::submit {

namespace py = pybind11;

struct ModuleTag {};

// A name bound on tallowmere.submit, looked up at call time like a module
// global: the imported transport rule, httpx, json, hashlib, the result
// records, the logger and the module's own error classes.
py::object mod_attr(const char* name);

// Keyword arguments for call_kw, keyed by interned names: a callee written
// in Python matches an interned keyword by identity, any other by comparing
// it with each parameter name in turn.
class Keywords {
   public:
    Keywords& set(const char* name, py::handle value) {
        if (PyDict_SetItem(d_.ptr(), pyname(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
        return *this;
    }
    Keywords& set(py::handle name, py::handle value) {
        if (PyDict_SetItem(d_.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return *this;
    }
    const py::dict& dict() const { return d_; }

   private:
    py::dict d_;
};

// callable(*args, **keywords) through the interpreter's own call. pybind11's
// keyword collector looks up and calls `__contains__` on the dict it builds
// for every keyword it adds, which cost more than the call of a result
// record itself (16 of them for a status).
inline py::object call_kw(py::handle callable, py::handle args, const Keywords& kw) {
    return steal(PyObject_Call(callable.ptr(), args.ptr(), kw.dict().ptr()));
}
inline py::object call_kw(py::handle callable, const Keywords& kw) { return call_kw(callable, py::tuple(), kw); }

constexpr Py_ssize_t kPreviewBytes = 512;
constexpr double kPollIntervalSeconds = 0.1;

// -- payload checks (checks.cpp) ---------------------------------------------
bool is_finite_number(py::handle value);
bool has_non_finite_number(py::handle value);
bool has_disallowed_mi_contract_field(py::handle value);
void validate_selected_pool_id(py::handle value, py::handle field_name);
void validate_submission_contract(py::handle signal_pool_id, py::handle is_stats, py::handle is_pnl_mi,
                                  py::handle expression_elapsed_seconds);
py::frozenset disallowed_mi_keys();

// -- wire (wire.cpp) ---------------------------------------------------------
py::frozenset unreserved_bytes();
py::str percent_encode(py::handle value);
py::object join_url(py::handle server_url, py::handle endpoint);
void rejected_error_init(py::object self, py::object status_code, py::object reason, py::object details,
                         py::object body);
void response_error_init(py::object self, py::object message, py::object status_code, py::object url,
                         py::object raw_body);
py::dict parse_response_json(py::object status_code, py::object body, py::object url, py::object operation);
[[noreturn]] void raise_submission_rejected(py::object status_code, py::object response_data);
py::tuple request_json(py::object method, py::object endpoint, py::object get_token, py::object server_url,
                       py::object body, py::object request_func);

// The module's transport rule (validate_bearer_transport_url) on a URL, and
// httpx.URL(url); each remembers what it made of a plain text it has seen.
void check_transport_url(py::handle url);
py::object parsed_url(py::handle url);

// json.dumps(value) with the encoder's defaults.
py::object dumps_default(py::handle value);

// -- the client (client.cpp) -------------------------------------------------
void define_client(py::module_& m);

}  // namespace tmn::submit
