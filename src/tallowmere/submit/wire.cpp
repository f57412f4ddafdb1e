// The wire side of the signal client: URL joining and percent-encoding,
// response parsing with the two client errors, and `_request_json`, the one
// path every request takes (join, check the transport, headers and body,
// send, parse before looking at the status, raise on a rejection).
#include <string>

#include "common.hpp"

namespace tmn::submit {

using namespace pybind11::literals;

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

py::object preview_of(py::handle body) { return steal(PySequence_GetSlice(body.ptr(), 0, kPreviewBytes)); }

// One warning per unusable body, with the preview only: the whole body
// stays on the error for its catcher.
void warn_unusable(const char* what, py::handle url, py::handle status_code, py::handle operation,
                   py::handle preview) {
    py::dict extra;
    extra["status_code"] = status_code;
    extra["url"] = url;
    extra["operation"] = operation;
    extra["raw_body_preview"] = preview;
    std::string format = std::string(what) + " JSON response from %s status=%s operation=%s raw_body=%r";
    mod_attr("logger").attr(pyname("warning"))(format, url, status_code, operation, preview, "extra"_a = extra);
}

py::object response_error(const char* what, py::handle url, py::handle operation, py::handle status_code,
                          py::handle body) {
    py::str message = join_str({py::str(std::string(what) + " JSON response from "), str_of(url), py::str(" for "),
                                str_of(operation)});
    return mod_attr("SignalClientResponseError")(message, "status_code"_a = status_code, "url"_a = url,
                                                 "raw_body"_a = body);
}

}  // namespace

py::frozenset unreserved_bytes() {
    py::set s;
    for (int c = 0; c < 256; ++c)
        if (is_unreserved(static_cast<unsigned char>(c))) s.add(py::int_(c));
    return py::frozenset(s);
}

py::str percent_encode(py::handle value) {
    // Text is encoded strictly (a lone surrogate fails); anything else must
    // bring its own encode(), so bytes and numbers fail as they would in
    // value.encode("utf-8").
    py::object encoded = PyUnicode_Check(value.ptr()) ? steal(PyUnicode_AsUTF8String(value.ptr()))
                                                      : value.attr(pyname("encode"))("utf-8");
    if (!PyBytes_Check(encoded.ptr())) raise(PyExc_TypeError, "encode() did not return bytes");
    const char* data = PyBytes_AS_STRING(encoded.ptr());
    const Py_ssize_t n = PyBytes_GET_SIZE(encoded.ptr());
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(static_cast<size_t>(n) * 3);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return py::str(out);
}

py::object join_url(py::handle server_url, py::handle endpoint) {
    py::object base = server_url.attr(pyname("rstrip"))("/");
    py::object tail = endpoint.attr(pyname("lstrip"))("/");
    return base + py::str("/") + tail;
}

void rejected_error_init(py::object self, py::object status_code, py::object reason, py::object details,
                         py::object body) {
    py::str text = join_str({str_of(status_code), py::str(": "), str_of(reason)});
    borrow(PyExc_Exception).attr(pyname("__init__"))(self, text);
    self.attr(pyname("status_code")) = status_code;
    self.attr(pyname("reason")) = reason;
    self.attr(pyname("details")) = details;
    self.attr(pyname("body")) = body;
}

void response_error_init(py::object self, py::object message, py::object status_code, py::object url,
                         py::object raw_body) {
    borrow(PyExc_Exception).attr(pyname("__init__"))(self, message);
    self.attr(pyname("status_code")) = status_code;
    self.attr(pyname("url")) = url;
    self.attr(pyname("raw_body")) = raw_body;
    self.attr(pyname("raw_body_preview")) = preview_of(raw_body);
}

py::dict parse_response_json(py::object status_code, py::object body, py::object url, py::object operation) {
    py::object parsed;
    try {
        parsed = mod_attr("json").attr(pyname("loads"))(body);
    } catch (py::error_already_set& e) {
        // Decoding and parse failures (UnicodeDecodeError is a ValueError), and
        // nesting deeper than the reader goes, are all refusals of the body.
        // A body that is not bytes at all fails with TypeError and stays that.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        py::object cause = e.value();
        py::object preview = preview_of(body);
        warn_unusable("Malformed", url, status_code, operation, preview);
        raise_instance_from(response_error("Malformed", url, operation, status_code, body), cause);
    }
    if (!PyDict_Check(parsed.ptr())) {
        warn_unusable("Non-object", url, status_code, operation, preview_of(body));
        raise_instance(response_error("Non-object", url, operation, status_code, body));
    }
    return py::reinterpret_borrow<py::dict>(parsed);
}

void raise_submission_rejected(py::object status_code, py::object response_data) {
    py::object get = response_data.attr(pyname("get"));
    py::object reason = get("reason");
    if (!truthy(reason)) reason = get("error");
    if (!truthy(reason)) reason = join_str({py::str("http_"), str_of(status_code)});
    py::str details_key("details");
    py::object details = contains(response_data, details_key) ? py::object(response_data[details_key])
                                                              : py::object(py::none());
    raise_instance(mod_attr("SubmissionRejectedError")(status_code, reason, details, "body"_a = response_data));
}

py::object dumps_default(py::handle value) { return mod_attr("json").attr(pyname("dumps"))(value); }

namespace {

// A search sends every request to one base URL, and polls each pending
// submission's own URL once a pass: the same texts again and again, each
// checked and parsed in Python (about 8 and 20 us). What the current rule
// and URL class made of a plain text is kept, up to kUrlMemoSize texts
// (then forgotten at once and kept again); a rule or class rebound on the
// module starts afresh. A text the rule refuses, or the class cannot parse,
// is never kept, so it fails as before, with its own message, every time.
constexpr Py_ssize_t kUrlMemoSize = 4096;

struct UrlMemo {
    PyObject* maker = nullptr;  // the rule or class the entries came from (a strong reference)
    PyObject* seen = nullptr;   // dict: text -> what the maker gave for it
};

// Never destroyed: the module's daemon threads may send at interpreter exit.
UrlMemo& rule_memo() {
    static UrlMemo* m = new UrlMemo();
    return *m;
}
UrlMemo& parse_memo() {
    static UrlMemo* m = new UrlMemo();
    return *m;
}

template <class Make>
py::object remembered(UrlMemo& memo, py::handle maker, py::handle url, Make&& make) {
    if (!PyUnicode_CheckExact(url.ptr())) return make();
    if (memo.maker == maker.ptr() && memo.seen) {
        PyObject* hit = PyDict_GetItemWithError(memo.seen, url.ptr());
        if (hit) return borrow(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object made = make();
    // The maker ran Python code: another thread may have reset the memo meanwhile.
    if (memo.maker != maker.ptr() || !memo.seen) {
        PyObject* fresh = PyDict_New();
        if (!fresh) throw py::error_already_set();
        Py_XSETREF(memo.seen, fresh);
        Py_XSETREF(memo.maker, py::handle(maker).inc_ref().ptr());
    } else if (PyDict_GET_SIZE(memo.seen) >= kUrlMemoSize) {
        PyDict_Clear(memo.seen);
    }
    if (PyDict_SetItem(memo.seen, url.ptr(), made.ptr()) < 0) throw py::error_already_set();
    return made;
}

}  // namespace

void check_transport_url(py::handle url) {
    py::object rule = mod_attr("validate_bearer_transport_url");
    remembered(rule_memo(), rule, url, [&] { return rule(url); });
}

py::object parsed_url(py::handle url) {
    py::object cls = mod_attr("httpx").attr(pyname("URL"));
    return remembered(parse_memo(), cls, url, [&] { return cls(url); });
}

namespace {

// The URL an answer came from, as its warning and error name it: without a
// user name and password in the base URL (the transport rule takes
// http://u:pw@localhost), which no request carries (the client's own drops
// them, a supplied one is given the path alone) and which would otherwise
// go into the log and the error text in the clear.
py::object requested_url(py::handle url) {
    if (!PyUnicode_Check(url.ptr())) return py::reinterpret_borrow<py::object>(url);
    const Py_ssize_t at = PyUnicode_FindChar(url.ptr(), '@', 0, PyUnicode_GET_LENGTH(url.ptr()), 1);
    if (at == -2) throw py::error_already_set();
    if (at < 0) return py::reinterpret_borrow<py::object>(url);
    py::object parsed = parsed_url(url);
    if (!truthy(parsed.attr(pyname("userinfo")))) return py::reinterpret_borrow<py::object>(url);
    return py::str(parsed.attr(pyname("copy_with"))("userinfo"_a = py::bytes("")));
}

}  // namespace

py::tuple request_json(py::object method, py::object endpoint, py::object get_token, py::object server_url,
                       py::object body, py::object request_func) {
    py::object url = join_url(server_url, endpoint);
    // Before the token is read: a token never meets a URL the rule refuses.
    check_transport_url(url);
    py::object token = get_token();

    py::dict headers;
    headers["Authorization"] = join_str({py::str("Bearer "), str_of(token)});
    py::object body_bytes = py::none();
    if (!body.is_none()) {
        headers["Content-Type"] = "application/json";
        if (PyDict_Check(body.ptr())) {
            py::object key = dict_get(body, "idempotency_key");
            if (truthy(key)) headers["Idempotency-Key"] = str_of(key);
        }
        body_bytes = dumps_default(body).attr(pyname("encode"))("utf-8");
    }

    auto [status_code, response_bytes] = unpack2(request_func(method, url, headers, body_bytes));
    // The body first: an unusable answer is a client error whatever its status.
    py::dict data = parse_response_json(status_code, response_bytes, requested_url(url), endpoint);
    if (!(compare(status_code, py::int_(200), Py_GE) && compare(status_code, py::int_(300), Py_LT)))
        raise_submission_rejected(status_code, data);
    return py::make_tuple(status_code, data);
}

}  // namespace tmn::submit
