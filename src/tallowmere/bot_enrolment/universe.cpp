// The active universe: the configured one when it is a single safe path
// segment, else the one universe of the one active era of `GET /eras`.
//
// The bearer token travels only where the transport rule allows it: the URL
// is checked before the request, every redirect target is checked again, and
// a redirect to another origin (scheme, host, port) goes on without the token.
#include <memory>

#include "common.hpp"
#include "py/deadline_watch.hpp"
#include "py/header_value.hpp"

namespace tmn::enrol {

namespace {

constexpr double ERAS_TIMEOUT_SECONDS = 15.0;
// The time-out bounds each read alone: a peer that sends the head or the body
// a byte now and then held the onboarding for good. The whole exchange, its
// redirects included, ends at `_ERAS_DEADLINE_SECONDS` (read at each fetch).
constexpr double ERAS_DEADLINE_SECONDS = 60.0;
// The deadline of the listing this thread is fetching; every connection the
// exchange opens hands its socket to it.
thread_local std::shared_ptr<tmn::RequestDeadline> eras_deadline;
// A listing is a few kilobytes: a body past this is no listing, and reading
// one without end (a peer that never stops) took the whole memory.
constexpr long long ERAS_MAX_BYTES = 16 * 1024 * 1024;

[[noreturn]] void bootstrap_error(const char* message) { fail(PyExc_RuntimeError, py::str(message)); }

py::object get_or_none(py::handle mapping, const char* key) { return mapping.attr("get")(key); }

bool is_mapping(py::handle o) {
    static PyObject* abc = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
    return PyDict_Check(o.ptr()) || is_instance(o, abc);
}

void append_unique_universe(py::list candidates, py::object value) {
    py::object id = safe_universe_id(value);
    if (!id.is_none() && !contains(candidates, id)) candidates.append(id);
}

py::list active_era_universe_candidates(py::object era) {
    py::list out;
    append_unique_universe(out, get_or_none(era, "valid_universe_id"));
    append_unique_universe(out, get_or_none(era, "universe_id"));
    py::object universes = get_or_none(era, "universes");
    if (PyList_Check(universes.ptr())) {
        for (py::handle item : universes) {
            if (is_mapping(item)) {
                for (const char* key : {"id", "valid_universe_id", "universe_id"})
                    append_unique_universe(out, get_or_none(item, key));
            } else {
                append_unique_universe(out, borrow(item));
            }
        }
    } else if (is_mapping(universes)) {
        for (py::handle key : sorted(universes.attr("keys")())) append_unique_universe(out, borrow(key));
    }
    py::object rules = get_or_none(era, "universe_rules");
    if (is_mapping(rules))
        for (py::handle key : sorted(rules.attr("keys")())) append_unique_universe(out, borrow(key));
    return out;
}

// (scheme, host, port) of a URL, the port defaulted from the scheme.
py::tuple origin_of(py::handle url) {
    py::object parts = lib().urlparse.attr("urlsplit")(url);
    py::object scheme = parts.attr("scheme").attr("lower")();
    py::object port = parts.attr("port");
    if (port.is_none()) port = py::int_(str_eq(scheme, "https") ? 443 : (str_eq(scheme, "http") ? 80 : 0));
    return py::make_tuple(scheme, parts.attr("hostname"), port);
}

// HTTPRedirectHandler.redirect_request with the transport rule applied to
// the target and the token dropped on a change of origin.
py::object redirect_request(py::object self, py::object req, py::object fp, py::object code, py::object msg,
                            py::object headers, py::object newurl) {
    py::object base = lib().urlreq.attr("HTTPRedirectHandler");
    py::object next = base.attr("redirect_request")(self, req, fp, code, msg, headers, newurl);
    if (next.is_none()) return next;
    try {
        py::module_::import("tallowmere._wire_shield").attr("validate_bearer_transport_url")(next.attr("full_url"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        fail_from(lib().urlerr.attr("URLError"), cat({"redirect refused: ", py::handle(e.value())}), e);
    }
    if (!compare(origin_of(req.attr("full_url")), origin_of(next.attr("full_url")), Py_EQ))
        next.attr("remove_header")("Authorization");
    return next;
}

// connect() of the listing's connections: the base class's, then its socket
// is watched by the fetch's deadline (shut down when it passes).
void connect_watched(py::object self, py::handle base) {
    base.attr("connect")(self);
    if (!eras_deadline) return;
    py::object sock = attr_or_none(self, "sock");
    if (sock.is_none()) return;
    const int err = eras_deadline->watch_fd(static_cast<int>(py::cast<long>(sock.attr("fileno")())));
    if (err != 0) {
        self.attr("close")();
        raise_instance(lib().OSError(err, lib().os.attr("strerror")(err)));
    }
}

// Plain HTTP (loopback only, by the transport rule) goes without the
// environment's proxies: a proxy would carry the token off this machine in
// the clear. HTTPS through a proxy is a tunnel the proxy cannot read, but
// not to a loopback host: a proxy elsewhere would reach its own loopback.
py::object eras_opener(py::handle url) {
    py::object handler = mattr("_BearerRedirectHandler")();
    py::object http = mattr("_ErasHTTPHandler")(), https = mattr("_ErasHTTPSHandler")();
    py::object parts = lib().urlparse.attr("urlsplit")(url);
    if (str_eq(parts.attr("scheme"), "https") &&
        !truthy(py::module_::import("tallowmere._wire_shield").attr("_is_loopback_host")(parts.attr("hostname"))))
        return lib().urlreq.attr("build_opener")(handler, http, https);
    return lib().urlreq.attr("build_opener")(handler, http, https, lib().urlreq.attr("ProxyHandler")(py::dict()));
}

[[noreturn]] void eras_deadline_passed(double span, py::handle cause) {
    py::object late = builtins().attr("TimeoutError")(
        cat({"GET /eras exceeded its deadline of ", py::str("{:g}").format(span), " s"}));
    if (!cause.is_none()) PyException_SetCause(late.ptr(), borrow(cause).release().ptr());  // steals
    py::object err = builtins().attr("RuntimeError")("Registration bootstrap failed to fetch /eras.");
    PyException_SetCause(err.ptr(), late.release().ptr());  // steals
    raise_instance(err);
}

struct ErasDeadlineScope {
    std::shared_ptr<tmn::RequestDeadline> deadline;
    explicit ErasDeadlineScope(double span) : deadline(std::make_shared<tmn::RequestDeadline>(span)) {
        eras_deadline = deadline;
    }
    ~ErasDeadlineScope() {
        deadline->disarm();
        eras_deadline.reset();
    }
};

py::object fetch_eras_payload(py::object am) {
    py::object token = am.attr("get_token")();
    if (!truthy(token)) bootstrap_error("Registration bootstrap could not fetch /eras without an auth token.");
    py::object base = config_get("server_url", py::none());
    py::object url = cat({base.attr("rstrip")("/"), "/eras"});
    py::module_::import("tallowmere._wire_shield").attr("validate_bearer_transport_url")(url);
    py::dict headers;
    py::object value = cat({"Bearer ", token});
    // A token holding a line break or a NUL cannot be a header value: the
    // HTTP client refuses a bare line break with the whole value in its
    // message (which reaches the caller and its logs) and sends a NUL, or a
    // line break before a blank, as they are. Refused here, unsent and unnamed.
    if (splits_header_line(value.ptr()))
        fail(PyExc_ValueError,
             py::str("Illegal header value for Authorization: the bearer token holds a line break or NUL"));
    headers["Authorization"] = value;
    py::object request = lib().urlreq.attr("Request")(url, py::arg("headers") = headers, py::arg("method") = "GET");
    py::object opener = eras_opener(url);
    const double span = py::cast<double>(builtins().attr("float")(
        attr_or(module(), "_ERAS_DEADLINE_SECONDS", py::float_(ERAS_DEADLINE_SECONDS))));
    ErasDeadlineScope scope(span);
    py::object status, body;
    try {
        py::object response = opener.attr("open")(request, py::arg("timeout") = ERAS_TIMEOUT_SECONDS);
        try {
            status = attr_or_none(response, "status");
            if (status.is_none()) status = py::int_(200);
            body = response.attr("read")(ERAS_MAX_BYTES + 1);
            if (PyObject_Length(body.ptr()) > ERAS_MAX_BYTES)
                bootstrap_error("Registration bootstrap received invalid /eras payload.");
            // What is left (nothing, for a whole body) still ends in the
            // client's own error when the body was cut short. A sized body is
            // read on in bounded pieces: http.client reads its rest whole, in
            // one buffer of the size the head declares (a terabyte, if the
            // server says so), before it finds the body short.
            for (;;) {
                py::object left = attr_or_none(response, "length");
                if (!PyLong_Check(left.ptr()) || !compare(left, py::int_(0), Py_GT)) break;
                py::object piece = response.attr("read")(builtins().attr("min")(left, py::int_(64 * 1024)));
                if (PyObject_Length(piece.ptr()) == 0)
                    raise_instance(py::module_::import("http.client").attr("IncompleteRead")(py::bytes(""), left));
                body = body + piece;
                if (PyObject_Length(body.ptr()) > ERAS_MAX_BYTES)
                    bootstrap_error("Registration bootstrap received invalid /eras payload.");
            }
            body = body + response.attr("read")();
        } catch (py::error_already_set&) {
            response.attr("close")();
            throw;
        }
        response.attr("close")();
    } catch (py::error_already_set& e) {
        // Past the deadline, whatever the client made of its shut-down socket
        // (a reset, a body cut short) is the deadline's failure.
        // An HTTP error status holds the answer and its socket open: chained
        // as the cause it stayed open until the error was collected (a
        // ResourceWarning under -X dev).
        if (e.matches(lib().urlerr.attr("HTTPError"))) {
            try {
                e.value().attr("close")();
            } catch (py::error_already_set& c) {
                if (!ordinary(c)) throw;
            }
        }
        if (scope.deadline->expired() && ordinary(e)) eras_deadline_passed(span, e.value());
        if (!e.matches(PyExc_OSError)) throw;
        fail_from(PyExc_RuntimeError, py::str("Registration bootstrap failed to fetch /eras."), e);
    }
    // A body that ended because its socket was shut down is not whole.
    if (scope.deadline->expired()) eras_deadline_passed(span, py::none());
    if (!compare(status, py::int_(200), Py_EQ))
        fail(PyExc_RuntimeError, cat({"Registration bootstrap failed to fetch /eras: HTTP ", status, "."}));
    py::object payload;
    try {
        payload = lib().json.attr("loads")(body.attr("decode")("utf-8", "strict"));
    } catch (py::error_already_set& e) {
        // Nested deeper than the reader goes, or an integer longer than it
        // converts (a bare ValueError), is no document it can read either.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        fail_from(PyExc_RuntimeError, py::str("Registration bootstrap received invalid /eras JSON."), e);
    }
    if (!PyDict_Check(payload.ptr())) bootstrap_error("Registration bootstrap received invalid /eras payload.");
    return payload;
}

py::object store_universe(py::object id) {
    config()["valid_universe_id"] = id;
    return id;
}

py::object resolve_active_valid_universe_id(py::object am) {
    py::object configured = safe_universe_id(config_get("valid_universe_id", py::none()));
    if (!configured.is_none()) return store_universe(configured);
    py::object payload = mattr("_fetch_eras_payload")(am);
    py::object eras = payload.attr("get")("eras");
    if (!PyList_Check(eras.ptr())) bootstrap_error("Registration bootstrap /eras payload is missing eras list.");
    py::list active;
    for (py::handle era : eras) {
        if (!PyDict_Check(era.ptr())) continue;
        py::object state = dict_get(era, "state");
        if (state.is_none()) continue;
        if (str_eq(str_of(state).attr("lower")(), "active")) active.append(era);
    }
    if (py::len(active) != 1)
        fail(PyExc_RuntimeError, cat({"Registration bootstrap expected exactly one active era from /eras, got ",
                                      static_cast<long long>(py::len(active)), "."}));
    py::list candidates = mattr("_active_era_universe_candidates")(active[0]);
    py::str fallback(DEFAULT_VALID_UNIVERSE_ID);
    if (contains(candidates, fallback)) return store_universe(fallback);
    if (py::len(candidates) != 1)
        fail(PyExc_RuntimeError, cat({"Registration bootstrap expected exactly one active universe from /eras, got ",
                                      static_cast<long long>(py::len(candidates)), "."}));
    return store_universe(candidates[0]);
}

}  // namespace

void bind_universe(py::module_& m) {
    py::dict ns = class_namespace(m, "Follows redirects of /eras; the bearer token never leaves its origin.");
    ns["redirect_request"] = method_object("redirect_request", &redirect_request, py::arg("req"), py::arg("fp"),
                                           py::arg("code"), py::arg("msg"), py::arg("headers"), py::arg("newurl"));
    make_class(m, "_BearerRedirectHandler", py::make_tuple(lib().urlreq.attr("HTTPRedirectHandler")), ns);
    m.attr("_ERAS_DEADLINE_SECONDS") = py::float_(ERAS_DEADLINE_SECONDS);
    py::object httpclient = py::module_::import("http.client");
    auto connection = [&](const char* name, const char* base) {
        py::dict cns = class_namespace(m);
        py::object base_cls = httpclient.attr(base);
        cns["connect"] = method_object("connect", [base_cls](py::object self) { connect_watched(self, base_cls); });
        return make_class(m, name, py::make_tuple(base_cls), cns);
    };
    py::object http_conn = connection("_ErasHTTPConnection", "HTTPConnection");
    py::object https_conn = connection("_ErasHTTPSConnection", "HTTPSConnection");
    py::dict hns = class_namespace(m, "Opens the listing's plain HTTP connections under the fetch's deadline.");
    hns["http_open"] = method_object(
        "http_open", [http_conn](py::object self, py::object req) { return self.attr("do_open")(http_conn, req); },
        py::arg("req"));
    make_class(m, "_ErasHTTPHandler", py::make_tuple(lib().urlreq.attr("HTTPHandler")), hns);
    py::dict sns = class_namespace(m, "Opens the listing's HTTPS connections under the fetch's deadline.");
    sns["https_open"] = method_object(
        "https_open",
        [https_conn](py::object self, py::object req) {
            return self.attr("do_open")(https_conn, req, py::arg("context") = self.attr("_context"));
        },
        py::arg("req"));
    make_class(m, "_ErasHTTPSHandler", py::make_tuple(lib().urlreq.attr("HTTPSHandler")), sns);
    m.def("_safe_valid_universe_id", &safe_universe_id, py::arg("value"),
          "The value's text form, trimmed, when it is one safe path segment; else None.");
    m.def("_append_unique_universe", &append_unique_universe, py::arg("candidates"), py::arg("value"),
          "Append the value as a universe id unless it is unsafe or already listed.");
    m.def("_active_era_universe_candidates", &active_era_universe_candidates, py::arg("era"),
          "The distinct safe universe ids one era object names, in order of first appearance.");
    m.def("_fetch_eras_payload", &fetch_eras_payload, py::arg("am"), "The platform's era listing (GET /eras).");
    m.def("_resolve_active_valid_universe_id", &resolve_active_valid_universe_id, py::arg("am"),
          "The configured universe id, else the one universe of the one active era; stored in _config.");
}

}  // namespace tmn::enrol
