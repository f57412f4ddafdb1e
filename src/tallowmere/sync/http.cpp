// HTTP fetches of the platform API (with the bearer token) and of the public
// object store (without), their retries of timed-out responses, header
// lookup, the era header check and the /era/current payload.
//
// Every request opened here has a whole-request deadline besides the per-read
// time-out: a server that sends one byte now and then would otherwise hold a
// request, and with it the sync and its cross-process lock, without end. The
// deadline starts with each attempt and covers connecting, the response head
// and the body; the responses read their socket through a reader that gives
// each read only the time left.
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "py/deadline_watch.hpp"

namespace tmn::sync {

// The URL as a message shows it: the password of its user information
// ("scheme://user:pw@host/...", read as urllib reads it: the authority up to
// the first "/", "?" or "#", the user information up to its last "@") as
// "***". Such a URL can come from the public download base setting or a
// manifest, and these messages reach the sync's log and its results.
// Where the password of `s` lies, as [first, last); {0, 0} for none.
std::pair<size_t, size_t> password_span(const std::string& s) {
    const size_t sep = s.find("://");
    if (sep == std::string::npos) return {0, 0};
    const size_t start = sep + 3;
    const size_t end = std::min(s.find_first_of("/?#", start), s.size());
    const size_t at = end > start ? s.rfind('@', end - 1) : std::string::npos;
    if (at == std::string::npos || at < start) return {0, 0};
    const size_t colon = s.find(':', start);
    if (colon >= at || colon + 1 == at) return {0, 0};  // no password, or an empty one
    return {colon + 1, at};
}

py::str shown_url(py::handle url) {
    py::str text = str_of(url);
    const std::string s = utf8_text(text);
    const auto [first, last] = password_span(s);
    if (first == last) return text;
    return py::str(s.substr(0, first) + "***" + s.substr(last));
}

namespace {

using Secrets = std::vector<py::object>;

// `v` with every secret's text as "***": a text, or a list or tuple of texts
// (an error's args, its __notes__); anything else, and a value without a
// secret, is `v` itself.
py::object masked_value(py::handle v, const Secrets& secrets) {
    if (PyUnicode_Check(v.ptr())) {
        py::object out = borrow(v);
        for (const py::object& secret : secrets)
            if (contains(out, secret)) out = out.attr("replace")(secret, py::str("***"));
        return out;
    }
    if (PyTuple_Check(v.ptr()) || PyList_Check(v.ptr())) {
        py::list items;
        bool changed = false;
        for (py::handle item : v) {
            py::object masked = masked_value(item, secrets);
            changed = changed || !masked.is(item);
            items.append(masked);
        }
        if (!changed) return borrow(v);
        return PyTuple_Check(v.ptr()) ? py::object(py::tuple(items)) : py::object(items);
    }
    return borrow(v);
}

bool carries(py::handle v, const Secrets& secrets) { return !masked_value(v, secrets).is(v); }

// Whether str() or repr() of `err` shows a secret; a text that cannot be made
// shows none.
bool shows(py::handle err, const Secrets& secrets) {
    try {
        return carries(py::str(err), secrets) || carries(py::repr(err), secrets);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        return false;
    }
}

// `err` built again with its texts masked: by its own reduction (what copy
// and pickle use, so an OSError keeps its errno, strerror and filename),
// else, for a class whose __init__ takes other than its args (keyword-only
// ones, as httpx's errors have), by __new__ with the masked args. Its
// attributes follow, their texts masked.
py::object rebuilt(py::handle err, const Secrets& secrets) {
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(err.ptr()));
    py::object copy;
    py::object state = py::none();
    try {
        py::tuple reduced = err.attr("__reduce__")();
        if (py::len(reduced) >= 3) state = reduced[2];
        copy = reduced[0](*masked_value(reduced[1], secrets));
        if (Py_TYPE(copy.ptr()) != Py_TYPE(err.ptr())) copy = py::object();
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
    }
    if (!copy) {
        py::object args = masked_value(err.attr("args"), secrets);
        copy = cls.attr("__new__")(cls, *args);
        copy.attr("args") = args;
        state = attr_or_none(err, "__dict__");
    }
    if (PyDict_Check(state.ptr())) {
        py::object dict = copy.attr("__dict__");
        for (auto item : py::reinterpret_borrow<py::dict>(state)) dict[item.first] = masked_value(item.second, secrets);
    }
    return copy;
}

// `err` itself when neither its text, args and attributes nor the errors
// chained to it carry a secret; otherwise a copy of the same class, every
// secret shown as "***" in it and in its chain.
py::object masked_error(py::handle err, const Secrets& secrets, int depth = 0) {
    if (err.is_none() || depth > 16) return py::none();
    py::object cause = err.attr("__cause__"), context = err.attr("__context__");
    py::object new_cause = masked_error(cause, secrets, depth + 1);
    py::object new_context = masked_error(context, secrets, depth + 1);
    bool secret = !new_cause.is(cause) || !new_context.is(context) || carries(err.attr("args"), secrets);
    py::object state = attr_or_none(err, "__dict__");
    if (!secret && PyDict_Check(state.ptr()))
        for (auto item : py::reinterpret_borrow<py::dict>(state)) secret = secret || carries(item.second, secrets);
    if (!secret) secret = shows(err, secrets);
    if (!secret) return borrow(err);
    py::object copy = rebuilt(err, secrets);
    // A class whose text comes from elsewhere than its args and attributes
    // keeps its class and the masked text of the original alone.
    if (shows(copy, secrets)) {
        py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(err.ptr()));
        py::tuple args = py::make_tuple(masked_value(py::str(err), secrets));
        copy = cls.attr("__new__")(cls, *args);
        copy.attr("args") = args;
    }
    copy.attr("__cause__") = new_cause;
    copy.attr("__context__") = new_context;
    copy.attr("__suppress_context__") = py::object(err.attr("__suppress_context__"));
    copy.attr("__traceback__") = py::object(err.attr("__traceback__"));
    return copy;
}

}  // namespace

// An error of the client that quotes a piece of the URL holding its password:
// without a port, "http://u:pw@host" is read as the host "u" with the port
// "pw@host", and InvalidURL says "nonnumeric port: 'pw@host'". The same error
// is raised again, of its class and with its errno, attributes and chained
// errors, the password, as written and percent-decoded, shown as "***" in
// all of them; otherwise nothing happens.
void raise_masked(py::error_already_set& e, py::handle url) {
    if (!e.matches(PyExc_Exception) || !PyUnicode_Check(url.ptr())) return;
    const std::string s = utf8_text(py::reinterpret_borrow<py::str>(url));
    const auto [first, last] = password_span(s);
    if (first == last) return;
    py::str raw(s.substr(first, last - first));
    py::object decoded = lib().urlparse.attr("unquote")(raw);
    Secrets secrets;
    for (py::object secret : {py::object(raw), decoded})
        if (PyUnicode_GET_LENGTH(secret.ptr()) > 0) secrets.push_back(secret);
    py::object value = e.value();
    py::object replacement = masked_error(value, secrets);
    if (replacement.is(value)) return;
    raise_instance(replacement);
}

namespace {

struct Deadline {
    bool active = false;
    double at = 0;    // steady-clock seconds
    double span = 0;  // the setting, for the message
    std::string url;
};
// The deadline of the request this thread is fetching.
thread_local Deadline current_deadline;

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fetch's deadline lasts while its body is read and no longer.
struct DeadlineScope {
    Deadline saved = current_deadline;
    ~DeadlineScope() { current_deadline = saved; }
};

[[noreturn]] void deadline_passed(py::error_already_set* cause) {
    const Deadline& d = current_deadline;
    py::object err = error(PyExc_TimeoutError,
                           cat({"Sync HTTP request for ", d.url, " exceeded its deadline of ",
                                py::str("{:.1f}").format(d.span), " s"}));
    if (cause) raise_instance_from(err, cause->value());
    raise_instance(err);
}

// _DeadlineReader(raw, sock): the raw socket stream of one response, each read
// bounded by the time left before the deadline.
void reader_init(py::object self, py::object raw, py::object sock) {
    set(self, "_raw", raw);
    set(self, "_sock", sock);
    set(self, "_read_timeout", sock.attr("gettimeout")());
}

py::object reader_readinto(py::object self, py::object buffer) {
    py::object raw = A(self, "_raw");
    if (!current_deadline.active) return raw.attr("readinto")(buffer);
    const double left = current_deadline.at - steady_seconds();
    if (left <= 0) deadline_passed(nullptr);
    py::object per_read = A(self, "_read_timeout");
    double wait = left;
    if (!per_read.is_none()) wait = std::min(wait, py::cast<double>(per_read));
    A(self, "_sock").attr("settimeout")(wait);
    try {
        return raw.attr("readinto")(buffer);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TimeoutError) && steady_seconds() >= current_deadline.at) deadline_passed(&e);
        throw;
    }
}

void reader_close(py::object self) {
    Lib& l = lib();
    if (!truthy(A(self, "closed"))) A(self, "_raw").attr("close")();
    l.io.attr("RawIOBase").attr("close")(self);
}

// connect() of the deadline connections: the base class's, with the socket it
// opens watched until it returns. Its TLS handshake (and a proxy's tunnel)
// reads the socket itself, under the per-read time-out alone: a handshake sent
// a byte now and then took the whole time-out (30 s by default), whatever the
// deadline. When the deadline passes the socket is shut down, ending the read.
void connect_within_deadline(py::object self, py::handle base) {
    if (!current_deadline.active) {
        base.attr("connect")(self);
        return;
    }
    const double left = current_deadline.at - steady_seconds();
    if (left <= 0) deadline_passed(nullptr);
    auto watch = std::make_shared<tmn::RequestDeadline>(left);
    py::object create = A(self, "_create_connection");
    py::cpp_function watched([create, watch](py::args args, py::kwargs kwargs) {
        py::object sock = create(*args, **kwargs);
        const int err = watch->watch_fd(static_cast<int>(to_ll(sock.attr("fileno")())));
        if (err != 0) {
            sock.attr("close")();
            raise_instance(builtins().attr("OSError")(err, lib().os.attr("strerror")(err)));
        }
        return sock;
    });
    set(self, "_create_connection", watched);
    try {
        base.attr("connect")(self);
    } catch (py::error_already_set& e) {
        watch->disarm();
        set(self, "_create_connection", create);
        if (watch->expired() && e.matches(PyExc_OSError)) deadline_passed(&e);
        throw;
    }
    watch->disarm();
    set(self, "_create_connection", create);
}

// _DeadlineResponse(sock, ...): an HTTPResponse whose stream is the reader.
void response_init(py::object self, py::object sock, py::args args, py::kwargs kwargs) {
    Lib& l = lib();
    l.httpclient.attr("HTTPResponse").attr("__init__")(self, sock, *args, **kwargs);
    py::object raw = A(self, "fp").attr("detach")();
    set(self, "fp", l.io.attr("BufferedReader")(l.DeadlineReader(raw, sock)));
}

// Set by read_body when the body it read was cut short.
thread_local bool t_body_cut = false;

// At most `limit` bytes of a body (all of it for a negative limit), read in
// pieces so that a short body never costs a buffer of the limit's size. A
// body cut short ends with the bytes that did arrive.
py::object read_body(py::handle source, long long limit) {
    t_body_cut = false;
    py::list pieces;
    long long have = 0;
    try {
        if (limit < 0) return source.attr("read")();
        while (have < limit) {
            py::object piece = source.attr("read")(std::min<long long>(limit - have, 1048576));
            const Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
            if (n == 0) break;
            pieces.append(piece);
            have += n;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(lib().IncompleteRead)) throw;
        pieces.append(e.value().attr("partial"));
        t_body_cut = true;
    }
    return py::bytes("").attr("join")(pieces);
}

// The request's "Range" header by the range rule, or an empty string for none.
std::string range_value(long long start, long long end) {
    if (start <= 0 && end < 0) return std::string();
    if (end >= start && end >= 0) return "bytes=" + std::to_string(start) + "-" + std::to_string(end);
    return "bytes=" + std::to_string(start) + "-";
}

py::dict headers_of(py::handle message) {
    py::dict out;
    if (message.is_none()) return out;
    for (py::handle item : message.attr("items")()) {
        auto [name, value] = unpack2(item);
        out[name] = value;
    }
    return out;
}

py::object error_body(py::handle err, long long limit) {
    try {
        py::object body = read_body(err, limit);
        if (PyBytes_Check(body.ptr())) return body;
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
    }
    return py::bytes("");
}

py::tuple fetch(py::object req, py::handle url, py::object opener, long long limit) {
    Lib& l = lib();
    // No socket waits longer than threading.TIMEOUT_MAX: a longer time-out (no
    // limit, in effect) raised OverflowError at every connection.
    const double timeout = std::min(http_timeout_seconds(), longest_wait_seconds());
    DeadlineScope scope;
    py::object resp;
    try {
        resp = urlopen_with_retries(req, timeout, opener);
    } catch (py::error_already_set& e) {
        if (e.matches(l.HTTPError)) {
            py::object err = e.value();
            py::object status = err.attr("code");
            py::dict headers = headers_of(attr_or_none(err, "headers"));
            py::object body = error_body(err, limit);
            try {
                err.attr("close")();
            } catch (py::error_already_set& c) {
                if (!ordinary(c)) throw;
            }
            return py::make_tuple(status, headers, body);
        }
        if (e.matches(l.URLError)) {
            py::object reason = attr_or_none(e.value(), "reason");
            fail_from(PyExc_ConnectionError, cat({"Connection failed to ", shown_url(url), ": ", reason}), e);
        }
        raise_masked(e, url);
        throw;
    }
    py::object status, body;
    py::dict headers;
    try {
        status = resp.attr("status");
        headers = headers_of(resp.attr("headers"));
        body = read_body(resp, limit);
    } catch (...) {
        resp.attr("close")();
        throw;
    }
    resp.attr("close")();
    return py::make_tuple(status, headers, body);
}

// A body limit given as None (no limit) or a non-negative integer.
long long body_limit(py::handle max_bytes) {
    if (max_bytes.is_none()) return -1;
    const long long n = to_ll(max_bytes);
    if (n < 0) fail(PyExc_ValueError, cat({"max_bytes must not be negative, got ", n}));
    return n;
}

py::object request(py::object url, py::dict headers, long long range_start, long long range_end) {
    std::string range = range_value(range_start, range_end);
    if (!range.empty()) headers["Range"] = py::str(range);
    // The request splits the URL, and the split's errors quote the whole
    // location or the first "[...]" of it: a password holding brackets or a
    // character that NFKC turns into "@" or ":" (in the public download base
    // setting) went into the error. Split first where the error masks it.
    lib().urlsplit_masked(url);
    return lib().Request(url, py::arg("headers") = headers);
}

}  // namespace

bool take_body_cut() { return std::exchange(t_body_cut, false); }

py::object urlopen_with_retries(py::object req, double timeout, py::object opener) {
    Lib& l = lib();
    // The setting has no upper bound: its largest value stays the largest
    // count of attempts instead of wrapping round to a negative one, which
    // made no request at all and reported a time-out.
    const long long retries = http_retries();
    const long long attempts =
        retries < std::numeric_limits<long long>::max() ? retries + 1 : std::numeric_limits<long long>::max();
    py::object open = opener.is_none() ? l.urlreq.attr("urlopen") : opener.attr("open");
    py::object last;
    py::object url = attr_or(req, "full_url", py::str("<unknown>"));
    const double span = http_deadline_seconds();
    py::str shown = shown_url(url);
    for (long long i = 0; i < attempts; ++i) {
        current_deadline = Deadline{true, steady_seconds() + span, span, utf8_text(shown)};
        try {
            return open(req, py::arg("timeout") = timeout);
        } catch (py::error_already_set& e) {
            // Only a response that did not come in time is asked again; a
            // failure to connect or send arrives as URLError and leaves at once.
            if (!e.matches(PyExc_TimeoutError)) throw;
            last = e.value();
            if (i + 1 >= attempts) break;
            log("warning", "Sync HTTP request timed out; retrying attempt %d/%d for %s", i + 2, attempts, shown);
            l.time.attr("sleep")(std::min(1.0, 0.25 * static_cast<double>(i + 1)));
        }
    }
    raise_instance_from(error(PyExc_ConnectionError, cat({"Timed out fetching ", shown, " after ",
                                                          static_cast<long long>(attempts), " attempt(s): ", last})),
                        last);
}

py::object urlopen_with_sync_retries(py::object req, double timeout) {
    DeadlineScope scope;
    return urlopen_with_retries(req, timeout, py::none());
}

py::tuple http_get(py::object url, py::object token, long long range_start, long long range_end,
                   py::object max_bytes) {
    Lib& l = lib();
    l.validate_bearer_transport_url(url);
    // The client takes the whole location, user information included, for
    // the host and hands it to name resolution: whatever address the
    // resolver gave for "u:pw@127.0.0.1" (not the loopback host the rule
    // above saw) was sent the token over plain HTTP, and the user name and
    // password went to the resolver in the clear. Such a URL is never sent.
    py::object netloc = l.urlsplit_masked(url).attr("netloc");
    if (PyUnicode_Check(netloc.ptr()) && contains(netloc, py::str("@"))) {
        py::str reason("a URL with user information is not sent (its host name would be looked up with it)");
        raise_instance_from(error(PyExc_ConnectionError, cat({"Connection failed to ", shown_url(url), ": ", reason})),
                            l.URLError(reason));
    }
    py::str value = cat({"Bearer ", token});
    // The client refuses such a header with a message that quotes it whole,
    // and the sync logs what its requests raise: the token would be logged.
    if (contains(value, py::str("\r")) || contains(value, py::str("\n")))
        fail(PyExc_ValueError, py::str("Sync bearer token holds a line break; nothing was sent"));
    // A NUL the client would send as it is.
    if (contains(value, py::str(std::string(1, '\0'))))
        fail(PyExc_ValueError, py::str("Sync bearer token holds a NUL; nothing was sent"));
    py::dict headers;
    headers["Authorization"] = value;
    headers["User-Agent"] = py::str(USER_AGENT);
    // Redirects are not followed, so the token never leaves the host it was meant for.
    // Plain HTTP (loopback only, by the transport rule) goes without the
    // environment's proxies: a proxy would carry the token off this machine
    // in the clear. HTTPS through a proxy is a tunnel the proxy cannot read.
    py::object scheme = l.urlparse.attr("urlsplit")(url).attr("scheme").attr("lower")();
    py::object opener = text_eq(scheme, "https") ? l.bearer_opener : l.bearer_direct_opener;
    return fetch(request(url, headers, range_start, range_end), url, opener, body_limit(max_bytes));
}

py::tuple http_get_public(py::object url, long long range_start, long long range_end, py::object max_bytes) {
    Lib& l = lib();
    const long long limit = body_limit(max_bytes);
    py::object override_raw = l.os.attr("environ").attr("get")("TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL", "");
    py::object base = override_raw.attr("strip")();
    if (truthy(base)) {
        py::object path = l.urlparse.attr("urlsplit")(url).attr("path");
        py::list segments;
        for (py::handle s : path.attr("split")("/"))
            if (PyUnicode_GET_LENGTH(s.ptr()) > 0) segments.append(s);
        Py_ssize_t n = static_cast<Py_ssize_t>(py::len(segments));
        for (Py_ssize_t k = 0; k < n; ++k) {
            if (!text_eq(segments[k], "releases")) continue;
            if (n > k + 2) {
                py::object tail = steal(PyList_GetSlice(segments.ptr(), k + 2, n));
                py::object rest = py::str("/").attr("join")(tail);
                url = cat({base.attr("rstrip")("/"), "/data/files/", rest});
            }
            break;
        }
    }
    py::dict headers;
    headers["User-Agent"] = py::str(USER_AGENT);
    return fetch(request(url, headers, range_start, range_end), url, l.public_opener, limit);
}

py::object header_value(py::handle headers, py::handle name) {
    if (!PyDict_Check(headers.ptr())) return py::none();
    py::object wanted = name.attr("lower")();
    for (auto item : py::reinterpret_borrow<py::dict>(headers))
        if (eq(str_of(item.first).attr("lower")(), wanted)) return borrow(item.second);
    return py::none();
}

void validate_response_era_header(py::handle headers, py::handle expected_era_id, py::handle artifact) {
    Lib& l = lib();
    py::object raw = header_value(headers, py::str("X-Era-Id"));
    if (raw.is_none()) fail(l.SyncError, cat({artifact, " response is missing X-Era-Id"}));
    py::object era;
    try {
        era = to_int(raw);
    } catch (py::error_already_set& e) {
        if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))) throw;
        fail_from(l.EraError, cat({artifact, " response has invalid X-Era-Id=", quoted(raw)}), e);
    }
    py::object expected = to_int(expected_era_id);
    if (!eq(era, expected))
        fail(l.EraError, cat({artifact, " response era_id=", era, " does not match manifest era_id=", expected}));
}

py::object normalize_era_current(py::handle data) {
    if (!is_mapping(data)) return py::dict();
    py::str era_key("era");
    if (!contains(data, era_key)) return borrow(data);
    py::object era = data[era_key];
    py::object outer_state = get(data, "state");
    if (is_mapping(era)) {
        py::dict copy = steal(PyDict_New());
        for (py::handle item : era.attr("items")()) {
            auto [k, v] = unpack2(item);
            copy[k] = v;
        }
        if (!copy.contains("state") && !outer_state.is_none()) copy["state"] = outer_state;
        return copy;
    }
    py::dict out;
    out["era_id"] = py::none();
    out["state"] = contains(data, py::str("state")) ? outer_state : py::object(py::str("between_eras"));
    return out;
}

// The redirect statuses the client's redirect handler takes up.
constexpr const char* REDIRECT_HANDLERS[] = {"http_error_301", "http_error_302", "http_error_303", "http_error_307",
                                             "http_error_308"};

void make_openers(py::module_& m) {
    Lib& l = lib();
    py::dict reader = class_namespace(m, "A response's socket stream, each read bounded by the request's deadline.");
    reader["__init__"] = method_object("__init__", &reader_init, py::arg("raw"), py::arg("sock"));
    reader["readable"] = method_object("readable", [](py::object) { return true; });
    reader["readinto"] = method_object("readinto", &reader_readinto, py::arg("buffer"));
    reader["fileno"] = method_object("fileno", [](py::object self) { return A(self, "_raw").attr("fileno")(); });
    reader["close"] = method_object("close", &reader_close);
    l.DeadlineReader = make_class(m, "_DeadlineReader", py::make_tuple(l.io.attr("RawIOBase")), reader);

    py::dict response = class_namespace(m, "An HTTP response read within the request's deadline.");
    response["__init__"] = method_object("__init__", &response_init);
    py::object response_cls =
        make_class(m, "_DeadlineResponse", py::make_tuple(l.httpclient.attr("HTTPResponse")), response);

    auto connection = [&](const char* name, const char* base) {
        py::dict ns = class_namespace(m);
        ns["response_class"] = response_cls;
        py::object base_cls = l.httpclient.attr(base);
        ns["connect"] = method_object("connect", [base_cls](py::object self) { connect_within_deadline(self, base_cls); });
        return make_class(m, name, py::make_tuple(base_cls), ns);
    };
    py::object http_conn = connection("_DeadlineHTTPConnection", "HTTPConnection");
    py::object https_conn = connection("_DeadlineHTTPSConnection", "HTTPSConnection");
    py::dict http_ns = class_namespace(m);
    http_ns["http_open"] = method_object(
        "http_open", [http_conn](py::object self, py::object req) { return self.attr("do_open")(http_conn, req); },
        py::arg("req"));
    py::object http_handler = make_class(m, "_DeadlineHTTPHandler", py::make_tuple(l.urlreq.attr("HTTPHandler")),
                                         http_ns);
    py::dict https_ns = class_namespace(m);
    // No context of the handler's own: each connection builds the default one,
    // so the trust settings of the moment (SSL_CERT_FILE, say) apply. The
    // base's __init__ would build one anyway, never used, and loading the
    // trust store cost 40 ms of each of the three openers made at import.
    https_ns["__init__"] = method_object("__init__", [](py::object self) {
        lib().urlreq.attr("AbstractHTTPHandler").attr("__init__")(self);
        self.attr("_context") = py::none();
    });
    https_ns["https_open"] = method_object(
        "https_open", [https_conn](py::object self, py::object req) { return self.attr("do_open")(https_conn, req); },
        py::arg("req"));
    py::object https_handler = make_class(m, "_DeadlineHTTPSHandler",
                                          py::make_tuple(l.urlreq.attr("HTTPSHandler")), https_ns);

    py::dict refusal = class_namespace(m, "Refuses every redirect: the bearer token stays on the host it was sent to.");
    refusal["redirect_request"] = method_object("redirect_request", [](py::args) { return py::none(); });
    // A 3xx is handed back before its location is even parsed: a malformed one
    // (an unclosed "[" of a host) raised ValueError out of the GET instead.
    for (const char* name : REDIRECT_HANDLERS) refusal[name] = method_object(name, [](py::args) { return py::none(); });
    py::object refuse = make_class(m, "_BearerRedirectRefusal",
                                   py::make_tuple(l.urlreq.attr("HTTPRedirectHandler")), refusal);
    // The public GET follows redirects, but only to HTTP(S): the client's own
    // handlers would also take an ftp:// location, whose transfer runs outside
    // the whole-request deadline (a trickling FTP server held a sync for good).
    py::dict web_only = class_namespace(m, "Follows redirects to HTTP and HTTPS URLs only.");
    web_only["redirect_request"] = method_object(
        "redirect_request",
        [](py::object self, py::object req, py::object fp, py::object code, py::object msg, py::object headers,
           py::object newurl) -> py::object {
            Lib& l = lib();
            py::object scheme = l.urlparse.attr("urlsplit")(newurl).attr("scheme").attr("lower")();
            if (!text_eq(scheme, "http") && !text_eq(scheme, "https")) return py::none();
            return l.urlreq.attr("HTTPRedirectHandler").attr("redirect_request")(self, req, fp, code, msg, headers,
                                                                                 newurl);
        },
        py::arg("req"), py::arg("fp"), py::arg("code"), py::arg("msg"), py::arg("headers"), py::arg("newurl"));
    // A location that does not parse is no redirect: the 3xx comes back as it is.
    for (const char* name : REDIRECT_HANDLERS)
        web_only[name] = method_object(
            name,
            [](py::object self, py::object req, py::object fp, py::object code, py::object msg,
               py::object headers) -> py::object {
                Lib& l = lib();
                py::object location = headers.attr("get")("location");
                if (location.is_none()) location = headers.attr("get")("uri");
                if (!location.is_none()) {
                    try {
                        l.urlparse.attr("urljoin")(A(req, "full_url"), location);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_ValueError)) throw;
                        return py::none();
                    }
                }
                return l.urlreq.attr("HTTPRedirectHandler").attr("http_error_302")(self, req, fp, code, msg, headers);
            },
            py::arg("req"), py::arg("fp"), py::arg("code"), py::arg("msg"), py::arg("headers"));
    py::object web_redirects = make_class(m, "_PublicRedirectHandler",
                                          py::make_tuple(l.urlreq.attr("HTTPRedirectHandler")), web_only);
    // The environment's proxies as they are at each request (the client's
    // own handler keeps those of the moment the module loaded: a proxy set
    // later was never used, one removed later still was), but never for a
    // loopback host, a redirect's included: a proxy elsewhere would reach its
    // own loopback, not this machine's, and be handed the request (a bearer
    // token's among them). NO_PROXY is the client's own test, also per request.
    py::dict env_ns = class_namespace(m, "The environment's proxies at each request, bypassed for a loopback host.");
    env_ns["__init__"] = method_object("__init__", [](py::object self) {
        lib().urlreq.attr("ProxyHandler").attr("__init__")(self, py::dict());
    });
    for (const char* scheme : {"http", "https"}) {
        const std::string name = std::string(scheme) + "_open";
        env_ns[name.c_str()] = method_object(
            name.c_str(),
            [scheme](py::object self, py::object req) -> py::object {
                Lib& l = lib();
                // Already sent on to a proxy: this is that proxy's leg.
                if (truthy(attr_or_none(req, "_tunnel_host")) || truthy(req.attr("has_proxy")())) return py::none();
                py::object host = l.urlparse.attr("urlsplit")(A(req, "full_url")).attr("hostname");
                if (truthy(l.is_loopback_host(host))) return py::none();
                py::object proxy = l.urlreq.attr("getproxies")().attr("get")(scheme);
                if (!truthy(proxy)) return py::none();
                return l.urlreq.attr("ProxyHandler").attr("proxy_open")(self, req, proxy, py::str(scheme));
            },
            py::arg("req"));
    }
    py::object env_proxies =
        make_class(m, "_EnvironmentProxyHandler", py::make_tuple(l.urlreq.attr("ProxyHandler")), env_ns);
    py::object build = l.urlreq.attr("build_opener");
    l.public_opener = build(web_redirects, http_handler, https_handler, env_proxies());
    l.bearer_opener = build(refuse, http_handler, https_handler, env_proxies());
    l.bearer_direct_opener = build(refuse, http_handler, https_handler, l.urlreq.attr("ProxyHandler")(py::dict()));
}

}  // namespace tmn::sync
