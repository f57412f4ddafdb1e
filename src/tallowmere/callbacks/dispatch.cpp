// Event delivery: the event record, file/shell/webhook deliveries in
// registry order, emission and scheduled improvement prompts.
//
// Deliveries run without the registry lock: a shell callback or webhook
// may itself emit or register on the same registry (a prompt that starts
// an improvement run, say) and must not wait on its caller. The audit
// record and `last_run_at` are then applied to a fresh read under the lock.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store.hpp"
#include "py/posix_fs.hpp"
#include "py/header_value.hpp"
#include "py/pyref.hpp"

namespace tmn::callbacks {

using namespace pybind11::literals;

namespace {

// record[key]: a record without the field its type needs is a KeyError.
py::object field(py::handle record, const char* key) {
    return steal(PyObject_GetItem(record.ptr(), py::str(key).ptr()));
}

// float(value), with 0.0 for a missing or false value (null, 0, "").
double seconds_or_zero(py::handle value) {
    if (!truthy(value)) return 0.0;
    py::object f = steal(PyNumber_Float(value.ptr()));
    return PyFloat_AS_DOUBLE(f.ptr());
}

// A stored header value that cannot go out (a token kept with its newline)
// is refused by httpx with the value in its message, and the caller logs
// that message: the same refusal is made here naming only the header.
void refuse_unsendable_headers(py::handle headers) {
    for (py::handle item : headers.attr("items")()) {
        auto [name, value] = unpack2(item);
        if (PyUnicode_Check(value.ptr()) && !sendable_header_value(value.ptr()))
            raise_instance(mod_attr("httpx").attr("LocalProtocolError")(
                "Illegal header value for webhook header " + tmn::repr(name) +
                ": it holds a line break or NUL, or begins or ends in white space"));
    }
}

// A webhook's URL as errors and log lines show it: its user name and
// password, its path and its query stand for the hook's secret (Slack's
// /services/T../B../<token>, Discord's /api/webhooks/<id>/<token>,
// ?token=), so each is shown as "[secure]"; scheme, host and port stay, so
// the user can still tell which hook it was. None when nothing is hidden.
py::object shown_url(py::handle parsed) {
    const std::string scheme = py::str(parsed.attr("scheme"));
    const std::string netloc = py::str(parsed.attr("netloc").attr("decode")("ascii"));
    const std::string origin = scheme + "://" + netloc;
    const std::string whole = py::str(parsed.attr("copy_with")("userinfo"_a = py::bytes("")));
    std::string rest = whole.compare(0, origin.size(), origin) == 0 ? whole.substr(origin.size()) : "/[secure]";
    const bool credentials = truthy(parsed.attr("userinfo"));
    const bool secret_rest = !rest.empty() && rest != "/";
    if (!credentials && !secret_rest) return py::none();
    if (secret_rest) rest = "/[secure]";
    return py::str(scheme + "://" + (credentials ? "[secure]@" : "") + netloc + rest);
}

// A redirect's location, as the status error shows it: the hook's own URL
// again, as often as not (http sent on to https, a trailing slash added).
py::str shown_location(py::handle location) {
    PyObject* url = PyObject_CallOneArg(mod_attr("httpx").attr("URL").ptr(), location.ptr());
    if (!url) {
        // A location httpx cannot read is shown as wholly secret; an
        // interrupt still ends the dispatch.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::str("[secure]");
    }
    py::object parsed = steal(url);
    if (!truthy(parsed.attr("is_absolute_url"))) {
        const std::string text = py::str(location);
        return py::str(text.empty() || text == "/" ? text : std::string("/[secure]"));
    }
    py::object shown = shown_url(parsed);
    return shown.is_none() ? py::str(location) : py::str(shown);
}

// httpx's status error names the request's URL (and a redirect's location),
// and the search logs that text when its failure event is not delivered.
// The same error is raised naming them as `shown_url` shows them; its
// request is the webhook's as stored, `url` whole. None when the URL and
// the answer hide nothing.
py::object status_error_without_secrets(py::error_already_set& e, py::handle url) {
    py::object httpx = mod_attr("httpx");
    if (!e.matches(httpx.attr("HTTPStatusError"))) return py::none();
    py::object error = e.value();
    py::object request = attr_or_none(error, "request");
    py::object response = attr_or_none(error, "response");
    if (request.is_none() || response.is_none()) return py::none();
    py::str message(error);
    bool changed = false;
    py::object masked = shown_url(url);
    if (!masked.is_none()) {
        message = message.attr("replace")("'" + std::string(py::str(request.attr("url"))) + "'",
                                          "'" + std::string(py::str(masked)) + "'", 1);
        changed = true;
    }
    py::object location = response.attr("headers").attr("get")("location");
    if (!location.is_none() && truthy(response.attr("has_redirect_location"))) {
        const std::string line = "\nRedirect location: '" + std::string(py::str(location)) + "'\n";
        const std::string shown = "\nRedirect location: '" + std::string(shown_location(location)) + "'\n";
        if (line != shown) {
            message = message.attr("replace")(line, shown, 1);
            changed = true;
        }
    }
    if (!changed) return py::none();
    py::object as_stored = httpx.attr("Request")(request.attr("method"), url, py::arg("headers") = request.attr("headers"));
    return httpx.attr("HTTPStatusError")(message, py::arg("request") = as_stored, py::arg("response") = response);
}

// httpx logs each request's URL whole ("HTTP Request: POST <url> ..." at
// INFO; a log at debug level keeps it). While a webhook is posted, the
// calling thread's context holds that URL's text and its shown form, and a
// filter on httpx's logger puts the one in place of the other in its line.
py::object webhook_log_urls() {
    static PyObject* var = nullptr;  // lives as long as the process
    if (!var)
        var = py::module_::import("contextvars")
                  .attr("ContextVar")("tallowmere_callbacks_webhook_log_url", "default"_a = py::none())
                  .release()
                  .ptr();
    return py::reinterpret_borrow<py::object>(var);
}

py::object webhook_log_filter() {
    static PyObject* filter = nullptr;  // lives as long as the process
    if (!filter)
        filter = py::cpp_function([](py::object record) -> py::object {
                     py::object current = webhook_log_urls().attr("get")();
                     if (current.is_none()) return py::bool_(true);
                     py::object args = attr_or_none(record, "args");
                     if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) < 2) return py::bool_(true);
                     py::tuple pair = py::reinterpret_borrow<py::tuple>(current);
                     py::object url = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 1));
                     if (!PyObject_TypeCheck(url.ptr(), reinterpret_cast<PyTypeObject*>(
                                                            mod_attr("httpx").attr("URL").ptr())) ||
                         !tmn::compare(py::str(url), pair[0], Py_EQ))
                         return py::bool_(true);
                     py::list replaced(args);
                     replaced[1] = pair[1];
                     record.attr("args") = py::tuple(replaced);
                     return py::bool_(true);
                 }, py::arg("record"))
                     .release()
                     .ptr();
    return py::reinterpret_borrow<py::object>(filter);
}

// The whole exchange with a webhook (connection, request, the head of its
// answer) ends by a deadline: httpx bounds each read, not their sum, so a
// hook that trickled its head a byte at a time, or sent interim answers
// (100 Continue) without end, held the emission, and the search's fatal
// path that makes it, for as long as it liked. The deadline rides on each
// connection httpx opens (seen through its trace hook): every read and
// write of it gets the time left at most, and none starts after it.
// The stream is held weakly, so it and its wrapper make no cycle.
py::object deadline_io(py::object stream, const char* op, double deadline, py::object timeout_error) {
    py::object method = py::type::of(stream).attr(op);
    py::object ref = py::module_::import("weakref").attr("ref")(stream);
    // Called as httpcore calls it: (data, timeout) by position, or by name
    // (the SOCKS handshake passes max_bytes= and no timeout).
    return py::cpp_function([method, ref, deadline, timeout_error](py::args args, py::kwargs kwargs) {
        py::object left_s = py::module_::import("time").attr("monotonic")();
        const double left = deadline - PyFloat_AsDouble(left_s.ptr());
        py::object target = ref();
        if (left <= 0.0 || target.is_none())
            raise_instance(timeout_error("the webhook did not answer within its deadline"));
        py::list pos(args);
        py::dict named(kwargs);
        const bool by_name = named.contains("timeout") || py::len(pos) < 2;
        py::object timeout = by_name ? py::object(named.attr("get")("timeout")) : py::object(pos[1]);
        const bool shorter = timeout.is_none() || PyFloat_AsDouble(steal(PyNumber_Float(timeout.ptr())).ptr()) > left;
        if (shorter) timeout = py::float_(left);
        if (by_name)
            named["timeout"] = timeout;
        else
            pos[1] = timeout;
        pos.insert(0, target);
        return method(*py::tuple(pos), **named);
    });
}

py::object deadline_tracer(double deadline) {
    return py::cpp_function([deadline](py::str name, py::object info) {
        const std::string event = name;
        auto ends = [&](const std::string& tail) {
            return event.size() >= tail.size() && event.compare(event.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (!ends(".connect_tcp.complete") && !ends(".start_tls.complete") && !ends(".connect_unix_socket.complete"))
            return;
        py::object stream = info.attr("get")("return_value");
        if (stream.is_none()) return;
        py::module_ httpcore = py::module_::import("httpcore");
        stream.attr("read") = deadline_io(stream, "read", deadline, httpcore.attr("ReadTimeout"));
        stream.attr("write") = deadline_io(stream, "write", deadline, httpcore.attr("WriteTimeout"));
    }, py::arg("name"), py::arg("info"));
}

py::list dispatchable(py::dict config) {
    py::list out;
    for (py::handle record : config["callbacks"])
        if (!str_eq(record.attr("get")("type"), "scheduled_improvement")) out.append(record);
    return out;
}

// An enabled file callback that leads to the registry itself (a record
// registration never wrote: edited by hand, or older than the rule) is
// refused before the first delivery: its line would spoil the registry that
// the emission then rewrites, and every callback would be gone from it.
void refuse_registry_targets(py::handle targets, py::handle config_path) {
    for (py::handle record : targets) {
        py::object get = record.attr("get");
        if (get("enabled").ptr() == Py_False || !str_eq(get("type"), "file")) continue;
        py::object path = get("path");
        if (!path.is_none()) refuse_registry_as_event_file(path, config_path);
    }
}

}  // namespace

py::dict make_event(py::object event_type, py::object severity, py::object payload) {
    if (!is_member(mod_attr("EVENT_TYPES"), event_type))
        refuse_naming("unsupported callback event_type: ", event_type);
    if (payload.is_none()) payload = py::dict();
    if (!is_dict(payload)) raise(PyExc_TypeError, "payload must be a mapping");
    py::dict event;
    event["event_type"] = event_type;
    event["severity"] = is_str(severity) ? severity : py::str(severity);
    event["timestamp"] = now();
    event["payload"] = steal(PyDict_Copy(payload.ptr()));
    return event;
}

namespace {

[[noreturn]] void refuse_event_file(py::handle path, const char* what, const struct stat& st) {
    raise(PyExc_PermissionError, "callback file " + str(path) + " " + what + " another user (owner uid " +
                                     std::to_string(st.st_uid) + "); refusing to write events through it");
}

// The open file of a delivery, private. The file may lie in a shared
// directory (/tmp) where another user can plant its name first: as a link
// to a file of ours (the event and the mode change would land there) or as
// a file of their own (our events would reach them). A link is followed
// only when this user (or root) made it, and only a file of this user (or
// root) is written. The open does not wait, so a FIFO left there cannot
// hold the delivery for good.
int open_event_file(py::handle path) {
    const std::string p = posix::fs_bytes(path);
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK;
    int err = 0;
    int fd = posix::open_nogil(p, flags | O_NOFOLLOW, 0600, err);
    // The refusal of a link is ELOOP, or EACCES where the kernel guards
    // links in sticky directories.
    struct stat link;
    if (fd < 0 && (err == ELOOP || err == EACCES) && ::lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (!trusted_owner(link.st_uid)) refuse_event_file(path, "is a link made by", link);
        fd = posix::open_nogil(p, flags, 0600, err);
    }
    if (fd < 0) posix::raise_errno(err, path);
    try {
        struct stat st;
        if (::fstat(fd, &st) != 0) posix::raise_errno(errno, path);
        if (!trusted_owner(st.st_uid)) refuse_event_file(path, "belongs to", st);
        // As the private-file rule does: a refused mode change keeps the mode.
        // Only a regular file, which keeps the events, is narrowed: a device
        // (a callback that discards events into /dev/null) made 0600 by root
        // was closed to every other user and service of the machine.
        if (S_ISREG(st.st_mode)) (void)::fchmod(fd, 0600);
        if (const int e = posix::clear_nonblock(fd)) posix::raise_errno(e, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

}  // namespace

void append_jsonl(py::object path, py::handle event) {
    py::object event_path = py::module_::import("pathlib").attr("Path")(path).attr("expanduser")();
    // The file is private; its directory only when made here. A directory the
    // user named as the file's place (the home directory, /tmp, a shared
    // folder) keeps its mode: making it 0700 would lock others out of it.
    py::object parent = event_path.attr("parent");
    if (!truthy(parent.attr("exists")())) mod_attr("ensure_private_dir")(parent);
    py::str text_path(event_path);
    py::object line = (dumps(event) + py::str("\n")).attr("encode")("utf-8");
    posix::Fd file(open_event_file(text_path));
    const char* data = PyBytes_AS_STRING(line.ptr());
    Py_ssize_t size = PyBytes_GET_SIZE(line.ptr());
    int err = 0;
    {
        tmn::unlocked nogil;
        Py_ssize_t written = 0;
        while (size > 0) {
            const ssize_t w = ::write(file.get(), data, static_cast<size_t>(size));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                err = w < 0 ? errno : EIO;
                break;
            }
            data += w;
            size -= w;
            written += w;
        }
        // A line cut short (a full disk, a quota, a size limit) would run
        // into the next event's line and spoil both: it is taken back, unless
        // another writer has appended after it meanwhile.
        struct stat st;
        const off_t end = written > 0 && err ? ::lseek(file.get(), 0, SEEK_CUR) : -1;
        if (end >= written && ::fstat(file.get(), &st) == 0 && st.st_size == end)
            (void)::ftruncate(file.get(), end - written);
    }
    const int cerr = file.close();
    if (err) posix::raise_errno(err, text_path);
    if (cerr) posix::raise_errno(cerr, text_path);
}

long dispatch_event(py::handle event, py::handle callbacks) {
    // Serialised first, so an event without a JSON form reaches no one.
    py::object event_json = dumps(event);
    // A webhook's body is httpx's encoding, which refuses NaN and Infinity
    // (a metric of a degraded submission, say) where the file and shell
    // form writes the bare token: encoded up front as httpx will encode it,
    // so such an event fails before the first delivery, not after the
    // callbacks ahead of the webhook have it and with no audit record.
    // A webhook URL the transport rule refuses (plain HTTP to another host,
    // in a record registration never wrote: edited by hand, or older than
    // the rule) is refused before the first delivery too, as the sync and
    // the signal client refuse it before every request: its headers (a
    // bearer token) would cross the network in the clear.
    // The body is made once, here, and every webhook is sent those bytes:
    // encoded again at each post, deeper in httpx's calls, an event nested
    // just short of the encoder's depth limit passed this test and then
    // failed at the webhook, after the callbacks ahead of it had the event.
    py::object webhook_body;
    auto body_of = [&]() {
        if (!webhook_body) {
            py::object request = mod_attr("httpx").attr("Request")("POST", "http://127.0.0.1/", "json"_a = event);
            webhook_body = request.attr("content");
        }
        return webhook_body;
    };
    for (py::handle record : callbacks) {
        py::object get = record.attr("get");
        if (get("enabled").ptr() == Py_False || !str_eq(get("type"), "webhook")) continue;
        py::object url = get("url");
        if (!url.is_none()) mod_attr("validate_bearer_transport_url")(str_of(url));
        body_of();
    }
    long count = 0;
    for (py::handle record : callbacks) {
        py::object get = record.attr("get");
        if (get("enabled").ptr() == Py_False) continue;
        py::object type = get("type");
        if (str_eq(type, "file")) {
            append_jsonl(field(record, "path"), event);
        } else if (str_eq(type, "shell")) {
            if (get("allow_command_execution").ptr() != Py_True) continue;
            // argv without a shell; no time-out, and the exit status is the callback's own business.
            py::module_::import("subprocess")
                .attr("run")(field(record, "command"), "input"_a = event_json, "text"_a = true);
        } else if (str_eq(type, "webhook")) {
            py::object headers = get("headers");
            py::object url = field(record, "url");
            py::dict options, client_options;
            // httpx's own JSON body and content type; a Content-Type among
            // the callback's headers wins, as it does over httpx's json=.
            if (truthy(headers)) refuse_unsendable_headers(headers);
            py::object sent_headers = mod_attr("httpx").attr("Headers")(truthy(headers) ? headers : py::none());
            sent_headers.attr("setdefault")("Content-Type", "application/json");
            options["content"] = body_of();
            options["headers"] = sent_headers;
            // Plain HTTP is allowed to a loopback host only: a proxy from the
            // environment would carry the headers (a bearer token) off this
            // machine in the clear. Nor HTTPS to a loopback host: a proxy
            // elsewhere would be asked for its own loopback.
            // The trust store the environment names (SSL_CERT_FILE) still applies.
            py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(str_of(url));
            if (!str_eq(parts.attr("scheme"), "https")) {
                client_options["trust_env"] = false;
            } else if (truthy(py::module_::import("tallowmere._wire_shield")
                                  .attr("_is_loopback_host")(parts.attr("hostname")))) {
                client_options["trust_env"] = false;
                client_options["verify"] = mod_attr("httpx").attr("create_ssl_context")();
            }
            // httpx logs each request's URL whole: a name and password in the
            // URL go as the Basic authorization httpx would make of them, and
            // the URL without them.
            py::object parsed = mod_attr("httpx").attr("URL")(url), target = url;
            py::object username = parsed.attr("username"), password = parsed.attr("password");
            if (truthy(username) || truthy(password)) {
                options["auth"] = mod_attr("httpx").attr("BasicAuth")(username, password);
                target = parsed.attr("copy_with")("userinfo"_a = py::bytes(""));
            }
            // The answer's body is of no use, and httpx.post would read all
            // of it into memory: a hook that answers without end would take
            // the process down. Streamed, only the head is read.
            const double deadline = PyFloat_AsDouble(py::module_::import("time").attr("monotonic")().ptr()) +
                                    PyFloat_AsDouble(steal(PyNumber_Float(mod_attr("_WEBHOOK_DEADLINE_SECONDS").ptr())).ptr());
            py::dict extensions;
            extensions["trace"] = deadline_tracer(deadline);
            options["extensions"] = extensions;
            py::object client = mod_attr("httpx").attr("Client")(**client_options);
            py::object log_urls = webhook_log_urls(), log_token = py::none();
            try {
                py::object shown = shown_url(parsed);
                if (!shown.is_none()) {
                    py::module_::import("logging").attr("getLogger")("httpx").attr("addFilter")(webhook_log_filter());
                    log_token = log_urls.attr("set")(py::make_tuple(py::str(mod_attr("httpx").attr("URL")(target)), shown));
                }
                py::object exchange = client.attr("stream")("POST", target, **options);
                py::object response = exchange.attr("__enter__")();
                try {
                    py::object raise_for_status = attr_or_none(response, "raise_for_status");
                    if (!raise_for_status.is_none()) raise_for_status();
                } catch (py::error_already_set& e) {
                    exchange.attr("__exit__")(e.type(), e.value(), e.trace());
                    py::object masked = status_error_without_secrets(e, parsed);
                    if (!masked.is_none()) {
                        PyErr_SetRaisedException(masked.release().ptr());
                        throw py::error_already_set();
                    }
                    throw;
                }
                exchange.attr("__exit__")(py::none(), py::none(), py::none());
            } catch (py::error_already_set&) {
                if (!log_token.is_none()) log_urls.attr("reset")(log_token);
                client.attr("close")();
                throw;
            }
            if (!log_token.is_none()) log_urls.attr("reset")(log_token);
            client.attr("close")();
        } else {
            continue;
        }
        ++count;
    }
    return count;
}

py::dict emit_event(py::object data_dir, py::object event_type, py::object severity, py::object payload) {
    py::object file = config_path(data_dir);
    py::dict config = read_config(file);
    py::dict event = make_event(event_type, severity, payload);
    py::list targets = dispatchable(config);
    refuse_registry_targets(targets, file);
    long dispatched = dispatch_event(event, targets);
    locked_update(file, [&](py::dict fresh) {
        audit(fresh, py::str("emit_event"),
              {{"event_type", event_type}, {"callbacks_dispatched", py::int_(dispatched)}});
        return true;
    });
    py::dict result = steal(PyDict_Copy(event.ptr()));
    result["callbacks_dispatched"] = py::int_(dispatched);
    return result;
}

py::dict run_due_callbacks(py::object data_dir) {
    py::object file = config_path(data_dir);
    py::dict config = read_config(file);
    py::object stamp = now();
    const double now_s = PyFloat_AsDouble(stamp.ptr());
    py::list targets = dispatchable(config);
    long events = 0, dispatched = 0;
    py::list fired;
    for (py::handle record : config["callbacks"]) {
        py::object get = record.attr("get");
        if (!str_eq(get("type"), "scheduled_improvement")) continue;
        if (get("enabled").ptr() == Py_False) continue;
        // Both values are converted before the test: a bad one fails even when not due.
        const double interval = seconds_or_zero(get("interval_seconds"));
        py::object last_run = get("last_run_at");
        if (!truthy(last_run)) last_run = get("created_at");
        const double last = seconds_or_zero(last_run);
        // Due once the interval (which must be positive: NaN is not) has
        // passed; a last run that is NaN (a hand edit) has nothing to wait
        // for, so it fires and its schedule starts again from this run. So
        // does a last run over a minute ahead of the clock: it was stamped
        // before the wall clock was set back, and waiting for the clock to
        // catch up silenced the prompt for as long as the step (years after
        // a clock that booted in the future was corrected).
        const double since = now_s - last;
        if (!(interval > 0.0) || (since < interval && since >= -60.0)) continue;

        py::dict payload;
        payload["prompt"] = field(record, "prompt");
        py::dict event;
        event["event_type"] = "improvement_prompt";
        event["severity"] = "info";
        event["timestamp"] = stamp;
        event["payload"] = payload;
        if (events == 0) refuse_registry_targets(targets, file);
        dispatched += dispatch_event(event, targets);
        fired.append(record);
        ++events;
    }
    if (events > 0) {
        locked_update(file, [&](py::dict fresh) {
            py::list current = py::reinterpret_borrow<py::list>(fresh["callbacks"]);
            // Each identity's first entry, found by hash: a scan of the
            // list per fired prompt made a run of many due prompts cost the
            // square of their number. The read hashed every identity already.
            py::dict first_of;
            Py_ssize_t index = 0;
            for (py::handle entry : current) {
                py::int_ at(index++);
                if (!PyDict_SetDefault(first_of.ptr(), callback_identity(entry).ptr(), at.ptr()))
                    throw py::error_already_set();
            }
            for (py::handle record : fired) {
                py::object identity = callback_identity(record);
                PyObject* at = PyDict_GetItemWithError(first_of.ptr(), identity.ptr());
                if (at) {
                    current[py::reinterpret_borrow<py::object>(at)]["last_run_at"] = stamp;
                } else if (PyErr_Occurred()) {
                    throw py::error_already_set();
                }
                audit(fresh, py::str("run_due_callback"),
                      {{"callback_id", record.attr("get")("callback_id")},
                       {"event_type", py::str("improvement_prompt")}});
            }
            return true;
        });
    }
    py::dict result;
    result["events_emitted"] = py::int_(events);
    result["callbacks_dispatched"] = py::int_(dispatched);
    return result;
}

}  // namespace tmn::callbacks
