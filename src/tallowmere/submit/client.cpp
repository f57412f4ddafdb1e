// SignalServiceClient: construction and the transport, the result builders
// for successes and failures, submission, batch submission and status.
//
// Every operation sends through `_canonical_request` and turns transport
// failures, rejections and the unusable answers it may convert into result
// records; methods reach each other through the instance or the class, so a
// subclass sees its own overrides.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <initializer_list>
#include <tuple>
#include <utility>
#include <vector>

#include "common.hpp"
#include "py/exit_park.hpp"
#include "py/header_value.hpp"

namespace tmn::submit {

using namespace pybind11::literals;

namespace {

py::object staticmethod(py::cpp_function f) { return builtins().attr(pyname("staticmethod"))(f); }
py::object classmethod(py::cpp_function f) { return builtins().attr(pyname("classmethod"))(f); }

// A distinct object for attribute lookups where None is a real value.
py::object missing() {
    static PyObject* m = builtins().attr(pyname("object"))().release().ptr();
    return borrow(m);
}

// mapping.get(key); a plain dict (every parsed answer) is read in place.
py::object get(py::handle mapping, const char* key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), pyname(key).ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return mapping.attr(pyname("get"))(key);
}

bool status_between(py::handle status, long low, long high_exclusive) {
    return compare(status, py::int_(low), Py_GE) && compare(status, py::int_(high_exclusive), Py_LT);
}

bool is_transport_failure(py::error_already_set& e) {
    return e.matches(PyExc_ConnectionError) || e.matches(mod_attr("httpx").attr(pyname("TransportError")));
}

// The message of a transport failure, or its type's name when it has none.
py::str transport_text(py::handle exc) {
    py::str text = str_of(exc);
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) return text;
    return py::reinterpret_borrow<py::str>(py::type::handle_of(exc).attr(pyname("__name__")));
}

// A failure result: status, body, error and the record's None identifiers.
py::object failure_record(const char* record, py::handle status_code, py::handle body, py::handle error,
                          std::initializer_list<const char*> none_fields, py::dict extra = py::dict()) {
    Keywords kw;
    kw.set("status_code", status_code).set("body", body);
    for (const char* f : none_fields) kw.set(f, py::none());
    for (auto item : extra) kw.set(item.first, item.second);
    kw.set("error", error);
    return call_kw(mod_attr(record), kw);
}

constexpr std::initializer_list<const char*> kSubmitIds = {"submission_id", "pool_id", "signal_pool_id",
                                                           "strategy_pool_id"};
constexpr std::initializer_list<const char*> kStatusIds = {"status", "pool_id", "signal_pool_id",
                                                           "strategy_pool_id"};

py::dict empty_batch_counts() {
    py::dict d;
    d["accepted"] = 0;
    d["failed"] = 0;
    d["results"] = py::list();
    return d;
}

// -- construction and transport ------------------------------------------

// The time-out handed to the HTTP client, checked here rather than at the
// first request: there a NaN or negative one was a ValueError and one past a
// socket's bound (inf, 2**64) an OverflowError out of every call, never the
// result a failed request gives. A longer one than a socket takes is the
// longest it does; None and what is no plain number (httpx's Timeout) go
// through as they are, text is refused.
py::object client_timeout(py::object timeout) {
    if (PyUnicode_Check(timeout.ptr()) || PyBytes_Check(timeout.ptr()))
        raise(PyExc_TypeError, "timeout must be a number of seconds or None, not " + type_name(timeout));
    if (timeout.is_none() || !PyNumber_Check(timeout.ptr()) || PyComplex_Check(timeout.ptr())) return timeout;
    double d = PyFloat_AsDouble(timeout.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            // A number that takes no float form goes through as it is; an
            // interrupt or exit raised by its conversion ends the call.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return timeout;
        }
        PyErr_Clear();  // an integer past a float
        d = compare(timeout, py::int_(0), Py_GT) ? HUGE_VAL : -HUGE_VAL;
    }
    if (std::isnan(d)) raise(PyExc_ValueError, "timeout must be a number of seconds, not NaN");
    if (d < 0) raise(PyExc_ValueError, "timeout must not be negative, got " + str_of(timeout).cast<std::string>());
    const double most = PyFloat_AsDouble(py::module_::import("threading").attr(pyname("TIMEOUT_MAX")).ptr());
    return d > most ? py::object(py::float_(most)) : timeout;
}

void client_init(py::object self, py::object base_url, py::object jwt_token, py::object timeout,
                 py::object transport) {
    check_transport_url(base_url);
    self.attr(pyname("_base_url")) = base_url;
    self.attr(pyname("_jwt_token")) = jwt_token;
    self.attr(pyname("_timeout")) = timeout;
    if (transport.is_none()) {
        py::dict settings;
        settings["base_url"] = base_url;
        settings["timeout"] = client_timeout(timeout);
        // Plain HTTP passed the transport rule only to a loopback host; no TLS there.
        // Nor a proxy from the environment: it would carry the bearer token off
        // this machine in the clear (the loopback host is the point).
        if (truthy(base_url.attr(pyname("lower"))().attr(pyname("startswith"))("http://"))) {
            settings["verify"] = false;
            settings["trust_env"] = false;
        } else {
            py::object host = py::module_::import("urllib.parse").attr(pyname("urlsplit"))(base_url).attr(pyname("hostname"));
            if (truthy(py::module_::import("tallowmere._wire_shield").attr(pyname("_is_loopback_host"))(host))) {
                // A loopback host over HTTPS neither: a proxy elsewhere would
                // be asked for its own loopback, not this machine's. Mounted
                // as no proxy, as the client mounts a NO_PROXY host, so the
                // environment's trust store (SSL_CERT_FILE) still applies.
                py::str shown = contains(host, py::str(":")) ? join_str({py::str("["), host, py::str("]")}) : py::str(host);
                py::dict mounts;
                mounts[join_str({py::str("all://"), shown})] = py::none();
                settings["mounts"] = mounts;
            }
        }
        // No connection outlives its request, so each request's deadline
        // watch sees the socket it runs on.
        settings["limits"] = mod_attr("httpx").attr(pyname("Limits"))("max_keepalive_connections"_a = 0);
        py::object client = mod_attr("httpx").attr(pyname("Client"))(**settings);
        self.attr(pyname("_client")) = client;
        self.attr(pyname("_own_client")) = client;
    } else {
        self.attr(pyname("_client")) = transport;
        self.attr(pyname("_own_client")) = py::none();
    }
}

void client_close(py::object self) {
    py::object close = attr_or_none(self.attr(pyname("_client")), "close");
    if (!close.is_none() && PyCallable_Check(close.ptr())) close();
}

py::object response_content(py::object /*self*/, py::object response) {
    py::object content = attr_or_none(response, "content");
    if (PyBytes_Check(content.ptr())) return content;
    if (PyUnicode_Check(content.ptr())) return steal(PyUnicode_AsUTF8String(content.ptr()));
    py::object text = attr_or_none(response, "text");
    if (PyUnicode_Check(text.ptr())) return steal(PyUnicode_AsUTF8String(text.ptr()));
    py::object json = attr_or(response, "json", missing());
    if (!json.is(missing())) return dumps_default(json()).attr(pyname("encode"))("utf-8");
    return py::bytes("");
}

// The answer's content codings, decoded by httpx's own decoders but fed a
// slice of the raw body at a time, each stage's output again a slice at a
// time: httpx decodes each raw read (64 KiB) whole, and stacked codings
// multiply, so a body of a few hundred bytes ("gzip, gzip", or zstd) would
// become gigabytes in one step, long before the body cap is looked at. A
// slice of 256 bytes yields at most about 8 MiB (a zstd block of 4 bytes
// stands for 128 KiB), so the cap ends a bomb near its own size. The
// decoders' Python code runs parked at the exit, as it did inside httpx's
// decoded stream.
class BoundedDecoding {
public:
    BoundedDecoding(py::handle httpx, py::handle response, py::handle request) : request_(borrow(request)) {
        decoding_error_ = httpx.attr(pyname("DecodingError"));
        py::object supported = steal(PyImport_ImportModule("httpx._decoders"));
        supported = supported.attr(pyname("SUPPORTED_DECODERS"));
        py::dict split;
        split["split_commas"] = true;
        py::object names = parked(response.attr(pyname("headers")).attr(pyname("get_list")), py::make_tuple("content-encoding"),
                                  split);
        for (py::handle value : names) {
            py::object name = value.attr(pyname("strip"))().attr(pyname("lower"))();
            // As httpx does: identity and codings it does not know pass the bytes on.
            if (str_eq(name, "identity")) continue;
            py::object cls = dict_get(supported, name);
            if (!cls.is_none()) stages_.insert(stages_.begin(), parked(cls, py::tuple()));
        }
    }

    template <class Take>
    void feed(py::handle raw, Take& take) {
        pass(0, raw, take);
    }

    // Each stage's remainder goes through the stages after it, as httpx flushes.
    template <class Take>
    void finish(Take& take) {
        for (size_t i = 0; i < stages_.size(); ++i)
            pass(i + 1, guarded([&] { return parked(stages_[i].attr(pyname("flush")), py::tuple()); }), take);
    }

private:
    static constexpr Py_ssize_t kSlice = 256;

    template <class Take>
    void pass(size_t stage, py::handle data, Take& take) {
        const Py_ssize_t n = PyBytes_GET_SIZE(data.ptr());
        if (n == 0) return;
        if (stage == stages_.size()) {
            take(data);
            return;
        }
        for (Py_ssize_t at = 0; at < n; at += kSlice) {
            py::object slice = steal(PySequence_GetSlice(data.ptr(), at, std::min(n, at + kSlice)));
            pass(stage + 1, guarded([&] { return parked(stages_[stage].attr(pyname("decode")), py::make_tuple(slice)); }),
                 take);
        }
    }

    static py::object parked(py::handle callable, py::handle args, py::handle kwargs = py::handle()) {
        PyObject* out = tmn::parked_call(callable.ptr(), args.ptr(), kwargs.ptr());
        if (!out) throw py::error_already_set();
        return steal(out);
    }

    // A decoding failure names its request, as httpx's decoded stream makes it.
    template <class F>
    py::object guarded(F&& f) {
        try {
            return f();
        } catch (py::error_already_set& e) {
            if (e.matches(decoding_error_)) e.value().attr(pyname("request")) = request_;
            throw;
        }
    }

    std::vector<py::object> stages_;
    py::object request_;
    py::object decoding_error_;
};

// The library client's own requests run under a whole-request deadline and a
// body cap: its time-out bounds each read alone, so a service that sends a
// byte now and then, or a body without end, would otherwise hold a
// submission or a poll for good. The deadline watches the socket of each
// connection as it opens (the client keeps none open between requests) and
// shuts it down when it passes, which wakes the read it blocks in.
py::tuple own_request(py::object self, py::object client, py::object method, py::object target, py::object url,
                      py::object headers, py::object payload) {
    py::object httpx = mod_attr("httpx");
    // A user name and password in the base URL (the transport rule takes
    // http://u:pw@localhost): httpx logs every request's URL whole at INFO
    // and replaces the bearer header with a Basic one made of them, so the
    // password went into the log and the token never reached the service.
    // The request goes to the URL without them, and messages name that URL.
    if (truthy(target.attr(pyname("userinfo")))) {
        target = target.attr(pyname("copy_with"))("userinfo"_a = py::bytes(""));
        url = py::str(target);
    }
    const RequestBounds bounds = request_bounds(module_slot<ModuleTag>());
    // Shared with the trace hook, which the request (and the answer's request) keeps.
    auto deadline = std::make_shared<RequestDeadline>(bounds.deadline_seconds);
    py::cpp_function trace([deadline](py::object name, py::object info) {
        if (!str_eq(name, "connection.connect_tcp.complete")) return;
        py::object sock = info["return_value"].attr(pyname("get_extra_info"))("socket");
        if (sock.is_none()) return;
        try {
            watch_socket(*deadline, sock);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            raise_instance_from(mod_attr("httpx").attr(pyname("ConnectError"))(str_of(e.value())), e.value());
        }
    });
    py::dict extensions;
    extensions["trace"] = trace;
    py::dict kw;
    kw["headers"] = headers;
    kw["extensions"] = extensions;
    if (!str_eq(method, "GET")) kw["json"] = payload;
    py::object request = client.attr(pyname("build_request"))(method, target, **kw);
    py::object answer;
    try {
        // The calls that wait on the network are parked at the exit: a
        // daemon thread woken by the answer while the interpreter finalizes
        // must not unwind through this frame.
        py::dict send_kw;
        send_kw["stream"] = true;
        py::object response =
            steal(tmn::parked_call(client.attr(pyname("send")).ptr(), py::make_tuple(request).ptr(), send_kw.ptr()));
        try {
            py::list chunks;
            long long total = 0;
            auto take = [&](py::handle chunk) {
                total += static_cast<long long>(PyBytes_GET_SIZE(chunk.ptr()));
                if (total > bounds.max_response_bytes)
                    raise_instance(response_too_large(httpx, url, bounds.max_response_bytes));
                chunks.append(chunk);
            };
            BoundedDecoding decoding(httpx, response, request);
            py::object pieces = response.attr(pyname("iter_raw"))();
            py::object it = steal(PyObject_GetIter(pieces.ptr()));
            for (;;) {
                PyObject* next = tmn::parked_next(it.ptr());
                if (!next) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    break;
                }
                decoding.feed(steal(next), take);
            }
            // A body that ends because its socket was shut down is not whole
            // (nor is its compressed stream, which the decoders would refuse).
            if (deadline->expired()) raise_instance(deadline_exceeded(httpx, url, bounds.deadline_seconds));
            decoding.finish(take);
            // The chunks are decoded already: the answer must not decode them again.
            py::object answer_headers = response.attr(pyname("headers")).attr(pyname("copy"))();
            answer_headers.attr(pyname("pop"))("content-encoding", py::none());
            answer = httpx.attr(pyname("Response"))(response.attr(pyname("status_code")), "headers"_a = answer_headers,
                                            "content"_a = py::bytes("").attr(pyname("join"))(chunks),
                                            "request"_a = request);
        } catch (...) {
            response.attr(pyname("close"))();
            throw;
        }
        response.attr(pyname("close"))();
    } catch (py::error_already_set& e) {
        deadline->disarm();
        if (deadline->expired() && e.matches(httpx.attr(pyname("TransportError"))) && !e.matches(httpx.attr(pyname("ReadTimeout"))))
            raise_instance_from(deadline_exceeded(httpx, url, bounds.deadline_seconds), e.value());
        throw;
    } catch (...) {
        deadline->disarm();
        throw;
    }
    deadline->disarm();
    return py::make_tuple(answer.attr(pyname("status_code")), self.attr(pyname("_response_content"))(answer));
}

// A token with a line break or a NUL (one read from a file with its newline,
// say) cannot be a header value; httpx also refuses white space at its end.
// httpx and http.client refuse such a value with the whole value in their
// message, which becomes the result's error text or the caller's exception:
// the token would travel on in the clear into the caller's records and logs.
// The same refusal is made here without the value, as the transport failure
// httpx gives; a client that is not httpx's keeps what it accepts beyond
// line breaks and NULs.
py::object authorization_of(py::handle headers) {
    return PyDict_Check(headers.ptr()) ? dict_get(headers, "Authorization") : py::object(py::none());
}

[[noreturn]] void raise_outside_ascii() {
    raise_instance(mod_attr("httpx").attr(pyname("LocalProtocolError"))(
        "Illegal header value for Authorization: the bearer token holds a character outside ASCII"));
}

void refuse_unsendable_authorization(py::handle headers, py::handle client) {
    py::object value = authorization_of(headers);
    if (!PyUnicode_Check(value.ptr())) return;
    const bool httpx_client = is_instance(client, mod_attr("httpx").attr(pyname("Client")));
    if (httpx_client ? sendable_header_value(value.ptr()) : !splits_header_line(value.ptr())) {
        // httpx encodes header values as ASCII; its UnicodeEncodeError
        // carries the whole value (repr shows it).
        if (httpx_client && !PyUnicode_IS_ASCII(value.ptr())) raise_outside_ascii();
        return;
    }
    raise_instance(mod_attr("httpx").attr(pyname("LocalProtocolError"))(
        "Illegal header value for Authorization: the bearer token holds a line break or NUL, or ends in white "
        "space"));
}

// A client that encodes header values itself (http.client as latin-1) fails
// on a character it cannot encode with a UnicodeEncodeError whose `object`
// is the whole header value: one about the Authorization value is the same
// refusal as above, without the value.
void refuse_unencodable_authorization(py::error_already_set& e, py::handle headers) {
    if (!e.matches(PyExc_UnicodeEncodeError)) return;
    py::object value = authorization_of(headers);
    if (!PyUnicode_Check(value.ptr())) return;
    py::object object = attr_or_none(e.value(), "object");
    if (!PyUnicode_Check(object.ptr())) return;
    // The value itself, or the token alone for a client that sends the scheme apart.
    auto same = [&](py::handle text) { return PyUnicode_Compare(object.ptr(), text.ptr()) == 0; };
    if (same(value)) raise_outside_ascii();
    if (PyUnicode_Tailmatch(value.ptr(), py::str("Bearer ").ptr(), 0, 7, -1) == 1 &&
        same(value[py::slice(7, PyUnicode_GET_LENGTH(value.ptr()), 1)]))
        raise_outside_ascii();
}

py::tuple supplied_request(py::object self, py::object client, py::object method, py::object parsed,
                           py::object headers, py::object payload);

py::tuple transport_request(py::object self, py::object method, py::object url, py::object headers,
                            py::object body_bytes) {
    py::object client = self.attr(pyname("_client"));
    refuse_unsendable_authorization(headers, client);
    py::object parsed = parsed_url(url);
    py::object own = attr_or_none(self, "_own_client");
    py::object payload = py::none();
    if (!body_bytes.is_none() && truthy(body_bytes))
        payload = mod_attr("json").attr(pyname("loads"))(body_bytes.attr(pyname("decode"))("utf-8"));
    try {
        // The library client is asked for the whole joined URL: completing a
        // path from its base URL would repeat a base path ("/api/api/...").
        if (!client.is_none() && client.is(own)) return own_request(self, client, method, parsed, url, headers, payload);
        return supplied_request(self, client, method, parsed, headers, payload);
    } catch (py::error_already_set& e) {
        refuse_unencodable_authorization(e, headers);
        throw;
    }
}

py::tuple supplied_request(py::object self, py::object client, py::object method, py::object parsed,
                           py::object headers, py::object payload) {
    // A supplied client completes the path and query from its own base.
    py::object target = parsed.attr(pyname("raw_path"));
    if (PyBytes_Check(target.ptr())) target = target.attr(pyname("decode"))("ascii");
    if (!truthy(target)) target = py::str("/");
    py::object response;
    if (str_eq(method, "POST")) {
        response = call_kw(client.attr(pyname("post")), py::make_tuple(target), Keywords().set("json", payload).set("headers", headers));
    } else if (str_eq(method, "GET")) {
        response = call_kw(client.attr(pyname("get")), py::make_tuple(target), Keywords().set("headers", headers));
    } else {
        py::object request = attr_or(client, "request", missing());
        if (request.is(missing()))
            raise_instance(borrow(PyExc_ValueError)(join_str({py::str("Unsupported HTTP method: "), str_of(method)})));
        response = call_kw(request, py::make_tuple(method, target), Keywords().set("json", payload).set("headers", headers));
    }
    return py::make_tuple(response.attr(pyname("status_code")), self.attr(pyname("_response_content"))(response));
}

py::object canonical_request(py::object self, py::object method, py::object endpoint, py::object body) {
    // Read at every request, so a token replaced between two requests is the one sent.
    py::cpp_function get_token([self]() { return py::object(self.attr(pyname("_jwt_token"))); });
    return request_json(method, endpoint, get_token, self.attr(pyname("_base_url")), body,
                        self.attr(pyname("_transport_request")));
}

// -- success builders ----------------------------------------------------

py::object submit_result_from_body(py::object status_code, py::object body) {
    Keywords kw;
    kw.set("status_code", status_code).set("body", body);
    for (const char* f : kSubmitIds) kw.set(f, get(body, f));
    kw.set("error", py::none());
    return call_kw(mod_attr("SubmitResult"), kw);
}

py::object batch_item_result_from_body(py::object item) {
    py::object body = get(item, "body");
    if (!PyDict_Check(body.ptr())) body = py::none();
    py::dict kw;
    kw["index"] = get(item, "index");
    kw["status_code"] = get(item, "status_code");
    kw["body"] = body;
    for (const char* f : kSubmitIds) kw[f] = body.is_none() ? py::object(py::none()) : get(body, f);
    py::object error = py::none();
    if (!body.is_none()) {
        error = get(body, "reason");
        if (!truthy(error)) error = get(body, "error");
    }
    kw["error"] = error;
    return mod_attr("BatchSubmitItemResult")(**kw);
}

py::object batch_result_from_body(py::object cls, py::object status_code, py::object body, py::object error) {
    py::list results;
    py::object raw = get(body, "results");
    if (PyList_Check(raw.ptr()))
        for (py::handle item : raw)
            if (PyDict_Check(item.ptr())) results.append(cls.attr(pyname("_batch_item_result_from_body"))(item));
    py::object accepted = get(body, "accepted");
    if (!PyLong_Check(accepted.ptr())) {
        long count = 0;
        for (py::handle r : results)
            if (compare(r.attr(pyname("status_code")), py::int_(202), Py_EQ)) ++count;
        accepted = py::int_(count);
    }
    py::object failed = get(body, "failed");
    if (!PyLong_Check(failed.ptr()))
        failed = steal(PyNumber_Subtract(py::int_(py::len(results)).ptr(), accepted.ptr()));
    py::dict kw;
    kw["status_code"] = status_code;
    kw["body"] = body;
    kw["accepted"] = accepted;
    kw["failed"] = failed;
    kw["results"] = results;
    kw["error"] = error;
    return mod_attr("BatchSubmitResult")(**kw);
}

constexpr std::initializer_list<const char*> kStatusFields = {
    "status",     "pool_id",        "signal_pool_id",   "strategy_pool_id", "is_stats",
    "payment",    "rejection_reason", "is_correlation", "is_pnl_mi",        "agent_is_pnl_mi",
    "is_weights_mi", "failure_reason", "failure_detail"};

py::object status_result_from_body(py::object status_code, py::object body) {
    Keywords kw;
    kw.set("status_code", status_code).set("body", body);
    for (const char* f : kStatusFields) kw.set(f, get(body, f));
    kw.set("error", py::none());
    return call_kw(mod_attr("StatusResult"), kw);
}

// -- failure builders ----------------------------------------------------

py::object submit_result_from_rejection(py::object exc) {
    return failure_record("SubmitResult", exc.attr(pyname("status_code")), exc.attr(pyname("body")), exc.attr(pyname("reason")), kSubmitIds);
}

py::object status_result_from_rejection(py::object exc) {
    return failure_record("StatusResult", exc.attr(pyname("status_code")), exc.attr(pyname("body")), exc.attr(pyname("reason")), kStatusIds);
}

py::tuple error_body_from_response_error(py::object exc) {
    py::object preview = exc.attr(pyname("raw_body_preview")).attr(pyname("decode"))("utf-8", "replace").attr(pyname("strip"))();
    py::object status_code = exc.attr(pyname("status_code"));
    py::object error = truthy(preview) ? preview : py::object(join_str({py::str("http_"), str_of(status_code)}));
    py::dict body;
    body["error"] = error;
    body["raw_body_preview"] = preview;
    body["status_code"] = status_code;
    return py::make_tuple(error, body);
}

std::pair<py::object, py::object> error_and_body(py::object cls, py::object exc) {
    return unpack2(cls.attr(pyname("_error_body_from_response_error"))(exc));
}

py::object submit_result_from_response_error(py::object cls, py::object exc) {
    auto [error, body] = error_and_body(cls, exc);
    return failure_record("SubmitResult", exc.attr(pyname("status_code")), body, error, kSubmitIds);
}

py::object batch_result_from_response_error(py::object cls, py::object exc) {
    auto [error, body] = error_and_body(cls, exc);
    return failure_record("BatchSubmitResult", exc.attr(pyname("status_code")), body, error, {}, empty_batch_counts());
}

py::object status_result_from_response_error(py::object cls, py::object exc) {
    auto [error, body] = error_and_body(cls, exc);
    return failure_record("StatusResult", exc.attr(pyname("status_code")), body, error, kStatusIds);
}

py::object submit_result_from_transport_error(py::object exc) {
    return failure_record("SubmitResult", py::int_(0), py::none(), transport_text(exc), kSubmitIds);
}

py::object batch_result_from_transport_error(py::object exc) {
    return failure_record("BatchSubmitResult", py::int_(0), py::none(), transport_text(exc), {},
                          empty_batch_counts());
}

py::object status_result_from_transport_error(py::object exc) {
    return failure_record("StatusResult", py::int_(0), py::none(), transport_text(exc), kStatusIds);
}

// -- submission ----------------------------------------------------------

py::str idempotency_key_for_body(py::object body) {
    py::dict content;
    for (py::handle item : body.attr(pyname("items"))()) {
        auto [key, value] = unpack2(item);
        if (!str_eq(key, "idempotency_key")) content[key] = value;
    }
    // The interpreter's own encoder, so every process derives the same text.
    py::object text = call_kw(mod_attr("json").attr(pyname("dumps")), py::make_tuple(content),
                              Keywords()
                                  .set("sort_keys", Py_True)
                                  .set("separators", py::make_tuple(",", ":"))
                                  .set("allow_nan", Py_False));
    py::object digest = mod_attr("hashlib").attr(pyname("sha256"))(text.attr(pyname("encode"))("utf-8")).attr(pyname("hexdigest"))();
    return join_str({py::str("sigsubmit-"), digest});
}

void validate_contract_static(py::object signal_pool_id, py::object is_stats, py::object is_pnl_mi,
                              py::object expression_elapsed_seconds) {
    validate_submission_contract(signal_pool_id, is_stats, is_pnl_mi, expression_elapsed_seconds);
}

std::pair<py::object, py::object> send(py::object self, const char* method, py::object endpoint,
                                       py::object body) {
    return unpack2(self.attr(pyname("_canonical_request"))(method, endpoint, body));
}

py::object submit_signal(py::object self, py::object graph, py::object universe_id, py::object signal_pool_id,
                         py::object is_stats, py::object is_pnl_mi, py::object metaparameters,
                         py::object expression_elapsed_seconds, py::object search_state,
                         py::object idempotency_key) {
    self.attr(pyname("_validate_submission_contract"))(signal_pool_id, is_stats, is_pnl_mi, expression_elapsed_seconds);
    py::dict body;
    body["graph"] = graph;
    body["universe_id"] = universe_id;
    body["signal_pool_id"] = signal_pool_id;
    body["is_stats"] = is_stats;
    body["is_pnl_mi"] = steal(PyNumber_Float(is_pnl_mi.ptr()));
    body["expression_elapsed_seconds"] = expression_elapsed_seconds;
    if (!metaparameters.is_none()) body["metaparameters"] = metaparameters;
    if (!search_state.is_none()) body["search_state"] = search_state;
    py::object key = idempotency_key.is_none() ? self.attr(pyname("_idempotency_key_for_body"))(body) : idempotency_key;
    body["idempotency_key"] = PyUnicode_Check(key.ptr()) ? key : py::object(str_of(key));

    py::object status_code, response;
    try {
        std::tie(status_code, response) = send(self, "POST", py::str("signals/submit"), body);
    } catch (py::error_already_set& e) {
        if (is_transport_failure(e)) return self.attr(pyname("_submit_result_from_transport_error"))(e.value());
        if (e.matches(mod_attr("SubmissionRejectedError")))
            return self.attr(pyname("_submit_result_from_rejection"))(e.value());
        if (e.matches(mod_attr("SignalClientResponseError"))) {
            py::object sc = e.value().attr(pyname("status_code"));
            // Gateway answers (502 to 504) are results here: a proxy in front
            // of the service says nothing about the submission.
            if (status_between(sc, 400, 500) || status_between(sc, 502, 505))
                return self.attr(pyname("_submit_result_from_response_error"))(e.value());
        }
        throw;
    }
    return self.attr(pyname("_submit_result_from_body"))(status_code, response);
}

py::object submit_signals_batch(py::object self, py::object submissions) {
    if (!is_list_or_tuple(submissions)) raise(PyExc_ValueError, "submissions must be a list or tuple of dicts");
    py::list items;
    for (py::handle submission : submissions) {
        if (!PyDict_Check(submission.ptr())) raise(PyExc_ValueError, "each batch submission must be a dict");
        py::dict item = steal(PyDict_Copy(submission.ptr()));
        if (!dict_has(item, "idempotency_key")) item["idempotency_key"] = self.attr(pyname("_idempotency_key_for_body"))(item);
        items.append(item);
    }
    py::dict body;
    body["signals"] = items;

    py::object status_code, response;
    try {
        std::tie(status_code, response) = send(self, "POST", py::str("signals/batch"), body);
    } catch (py::error_already_set& e) {
        if (is_transport_failure(e)) return self.attr(pyname("_batch_result_from_transport_error"))(e.value());
        if (e.matches(mod_attr("SubmissionRejectedError"))) {
            py::object exc = e.value();
            py::object answer = exc.attr(pyname("body"));
            if (!truthy(answer)) answer = py::dict();
            return self.attr(pyname("_batch_result_from_body"))(exc.attr(pyname("status_code")), answer,
                                                        "error"_a = exc.attr(pyname("reason")));
        }
        if (e.matches(mod_attr("SignalClientResponseError")) &&
            status_between(e.value().attr(pyname("status_code")), 400, 500))
            return self.attr(pyname("_batch_result_from_response_error"))(e.value());
        throw;
    }
    return self.attr(pyname("_batch_result_from_body"))(status_code, response);
}

// -- status --------------------------------------------------------------

py::object get_signal_status(py::object self, py::object submission_id) {
    py::str segment = percent_encode(submission_id);
    // "." and ".." are left as they are by the encoding, but a URL parser
    // removes them as dot segments: the token would go to "signals/status"
    // or "signals" instead. Spelled %2E they stay the one segment they are.
    if (str_eq(segment, ".") || str_eq(segment, "..")) segment = segment.attr(pyname("replace"))(".", "%2E");
    py::object endpoint = py::str("signals/status/") + segment;
    py::object status_code, response;
    try {
        std::tie(status_code, response) = send(self, "GET", endpoint, py::none());
    } catch (py::error_already_set& e) {
        if (is_transport_failure(e)) return self.attr(pyname("_status_result_from_transport_error"))(e.value());
        if (e.matches(mod_attr("SubmissionRejectedError")))
            return self.attr(pyname("_status_result_from_rejection"))(e.value());
        if (e.matches(mod_attr("SignalClientResponseError")) &&
            status_between(e.value().attr(pyname("status_code")), 400, 500))
            return self.attr(pyname("_status_result_from_response_error"))(e.value());
        throw;
    }
    return self.attr(pyname("_status_result_from_body"))(status_code, response);
}

// A clock reading or a deadline as a double. A sum that is no real number
// (a complex timeout, an operand's own __radd__) is the timeout's TypeError,
// as the comparison with the clock would make it, not a cast failure.
double seconds_of(py::handle value) {
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError,
              "timeout must be a number of seconds, not " + type_name(value));
    }
    return d;
}

py::object poll_until_terminal(py::object self, py::object submission_id, py::object timeout) {
    // Looked up at call time, as a Python caller's time.sleep would be.
    py::object time = mod_attr("time");
    py::object monotonic = time.attr(pyname("monotonic"));
    py::object sleep = time.attr(pyname("sleep"));
    const double deadline = seconds_of(steal(PyNumber_Add(monotonic().ptr(), timeout.ptr())));
    // No clock reading ever reaches a NaN deadline: polling would go on for
    // good, back to back (no sleep is shorter than a NaN).
    if (std::isnan(deadline)) raise(PyExc_ValueError, "timeout must be a number of seconds, not NaN");
    py::object terminal = mod_attr("_TERMINAL_STATUSES");
    py::object last = self.attr(pyname("get_signal_status"))(submission_id);
    while (true) {
        if (compare(last.attr(pyname("status_code")), py::int_(0), Py_EQ)) return last;
        // Only text can be a final status; a list or object from the
        // service is not, and must not fail the membership test.
        py::object status = last.attr(pyname("status"));
        if (PyUnicode_Check(status.ptr()) && contains(terminal, status)) return last;
        const double now = seconds_of(monotonic());
        if (now >= deadline) return last;
        const double remaining = deadline - now;
        sleep(std::min(kPollIntervalSeconds, std::max(0.0, remaining)));
        last = self.attr(pyname("get_signal_status"))(submission_id);
    }
}

constexpr const char* kClientDoc =
    "Result-based client of the platform's signal service.\n\n"
    "SignalServiceClient(base_url, jwt_token, *, timeout=30.0, transport=None). The base URL must be HTTPS, or\n"
    "plain HTTP to a loopback host; so must every request URL, checked before the token is read. Operations\n"
    "return SubmitResult, BatchSubmitResult and StatusResult records for transport failures (status_code 0),\n"
    "rejections (a JSON object answered outside 200-299) and bodies that are not a JSON object answered with\n"
    "400-499 (single submissions also 502-504); any other unusable answer raises SignalClientResponseError,\n"
    "which callers must catch. Malformed arguments raise ValueError.\n\n"
    "poll_until_terminal ends on this module's _TERMINAL_STATUSES only: it holds \"os_passed\" but not \"paid\"\n"
    "or \"rejected\", so polling runs to its time-out on those two. Batch items are sent as given: unlike\n"
    "submit_signal, submit_signals_batch applies no payload checks.";

}  // namespace

void define_client(py::module_& m) {
    py::dict ns = class_namespace(m, kClientDoc);
    ns["__init__"] = method_object("__init__", &client_init, py::arg("base_url"), py::arg("jwt_token"),
                                   py::kw_only(), py::arg("timeout") = 30.0, py::arg("transport") = py::none());
    ns["close"] = method_object("close", &client_close, "Release the HTTP client (a supplied one included).");
    ns["_response_content"] = method_object("_response_content", &response_content, py::arg("response"));
    ns["_transport_request"] = method_object("_transport_request", &transport_request, py::arg("method"),
                                             py::arg("url"), py::arg("headers"), py::arg("body_bytes"));
    ns["_canonical_request"] = method_object("_canonical_request", &canonical_request, py::arg("method"),
                                             py::arg("endpoint"), py::arg("body") = py::none());
    ns["_submit_result_from_body"] = staticmethod(
        py::cpp_function(&submit_result_from_body, py::name("_submit_result_from_body"), py::arg("status_code"),
                         py::arg("body")));
    ns["_batch_item_result_from_body"] = staticmethod(py::cpp_function(
        &batch_item_result_from_body, py::name("_batch_item_result_from_body"), py::arg("item")));
    ns["_batch_result_from_body"] = classmethod(
        py::cpp_function(&batch_result_from_body, py::name("_batch_result_from_body"), py::arg("cls"),
                         py::arg("status_code"), py::arg("body"), py::kw_only(), py::arg("error") = py::none()));
    ns["_status_result_from_body"] = staticmethod(py::cpp_function(
        &status_result_from_body, py::name("_status_result_from_body"), py::arg("status_code"), py::arg("body")));
    ns["_submit_result_from_rejection"] = staticmethod(py::cpp_function(
        &submit_result_from_rejection, py::name("_submit_result_from_rejection"), py::arg("exc")));
    ns["_status_result_from_rejection"] = staticmethod(py::cpp_function(
        &status_result_from_rejection, py::name("_status_result_from_rejection"), py::arg("exc")));
    ns["_error_body_from_response_error"] = staticmethod(py::cpp_function(
        &error_body_from_response_error, py::name("_error_body_from_response_error"), py::arg("exc")));
    ns["_submit_result_from_response_error"] = classmethod(py::cpp_function(
        &submit_result_from_response_error, py::name("_submit_result_from_response_error"), py::arg("cls"),
        py::arg("exc")));
    ns["_batch_result_from_response_error"] = classmethod(py::cpp_function(
        &batch_result_from_response_error, py::name("_batch_result_from_response_error"), py::arg("cls"),
        py::arg("exc")));
    ns["_status_result_from_response_error"] = classmethod(py::cpp_function(
        &status_result_from_response_error, py::name("_status_result_from_response_error"), py::arg("cls"),
        py::arg("exc")));
    ns["_submit_result_from_transport_error"] = staticmethod(py::cpp_function(
        &submit_result_from_transport_error, py::name("_submit_result_from_transport_error"), py::arg("exc")));
    ns["_batch_result_from_transport_error"] = staticmethod(py::cpp_function(
        &batch_result_from_transport_error, py::name("_batch_result_from_transport_error"), py::arg("exc")));
    ns["_status_result_from_transport_error"] = staticmethod(py::cpp_function(
        &status_result_from_transport_error, py::name("_status_result_from_transport_error"), py::arg("exc")));
    ns["_idempotency_key_for_body"] = staticmethod(
        py::cpp_function(&idempotency_key_for_body, py::name("_idempotency_key_for_body"), py::arg("body")));
    ns["_validate_submission_contract"] = staticmethod(py::cpp_function(
        &validate_contract_static, py::name("_validate_submission_contract"), py::arg("signal_pool_id"),
        py::arg("is_stats"), py::arg("is_pnl_mi"), py::arg("expression_elapsed_seconds")));
    ns["submit_signal"] = method_object(
        "submit_signal", &submit_signal, py::arg("graph"), py::arg("universe_id"), py::kw_only(),
        py::arg("signal_pool_id"), py::arg("is_stats"), py::arg("is_pnl_mi"), py::arg("metaparameters") = py::none(),
        py::arg("expression_elapsed_seconds"), py::arg("search_state") = py::none(),
        py::arg("idempotency_key") = py::none(),
        "Submit one signal after the payload checks; a SubmitResult for transport failures, rejections and\n"
        "bodies that are not a JSON object answered 400-499 or 502-504. The idempotency key is derived from\n"
        "the body unless given; a resubmission with the same content carries the same key.");
    ns["submit_signals_batch"] = method_object(
        "submit_signals_batch", &submit_signals_batch, py::arg("submissions"),
        "Submit a list or tuple of dicts in one request; each item without an idempotency key gets its own\n"
        "derived key. Items are sent as given: no payload checks apply to batch items.");
    ns["get_signal_status"] = method_object("get_signal_status", &get_signal_status, py::arg("submission_id"),
                                            "Query one submission's status; a StatusResult, also for failures.");
    ns["poll_until_terminal"] = method_object("poll_until_terminal", &poll_until_terminal, py::arg("submission_id"),
                                              py::kw_only(), py::arg("timeout"),
                                              "Query every 0.1 s until a status of _TERMINAL_STATUSES, a transport\n"
                                              "failure or the deadline; return the last result. \"paid\" and\n"
                                              "\"rejected\" are not terminal here, so polling runs to the time-out.");
    make_class(m, "SignalServiceClient", py::make_tuple(builtins().attr(pyname("object"))), ns);
}

}  // namespace tmn::submit
