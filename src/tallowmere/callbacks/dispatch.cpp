// Event delivery: the event record, file/shell/webhook deliveries in
// registry order, emission and scheduled improvement prompts.
//
// Deliveries run without the registry lock: a shell callback or webhook
// may itself emit or register on the same registry (a prompt that starts
// an improvement run, say) and must not wait on its caller. The audit
// record and `last_run_at` are then applied to a fresh read under the lock.
#include <string>

#include "store.hpp"
#include "py/header_value.hpp"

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

py::list dispatchable(py::dict config) {
    py::list out;
    for (py::handle record : config["callbacks"])
        if (!str_eq(record.attr("get")("type"), "scheduled_improvement")) out.append(record);
    return out;
}

}  // namespace

py::dict make_event(py::object event_type, py::object severity, py::object payload) {
    if (!contains(mod_attr("EVENT_TYPES"), event_type))
        raise(PyExc_ValueError, "unsupported callback event_type: " + str(event_type));
    if (payload.is_none()) payload = py::dict();
    if (!is_dict(payload)) raise(PyExc_TypeError, "payload must be a mapping");
    py::dict event;
    event["event_type"] = event_type;
    event["severity"] = is_str(severity) ? severity : py::str(severity);
    event["timestamp"] = now();
    event["payload"] = steal(PyDict_Copy(payload.ptr()));
    return event;
}

void append_jsonl(py::object path, py::handle event) {
    py::object event_path = py::module_::import("pathlib").attr("Path")(path).attr("expanduser")();
    // The file is private; its directory only when made here. A directory the
    // user named as the file's place (the home directory, /tmp, a shared
    // folder) keeps its mode: making it 0700 would lock others out of it.
    py::object parent = event_path.attr("parent");
    if (!truthy(parent.attr("exists")())) mod_attr("ensure_private_dir")(parent);
    py::module_ os = py::module_::import("os");
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_APPEND") | os.attr("O_CLOEXEC");
    os.attr("close")(os.attr("open")(event_path, flags, 0600));
    mod_attr("ensure_private_file")(event_path);
    py::object line = dumps(event) + py::str("\n");
    py::object fh = builtins().attr("open")(event_path, "a", "encoding"_a = "utf-8");
    try {
        fh.attr("write")(line);
    } catch (py::error_already_set&) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
}

long dispatch_event(py::handle event, py::handle callbacks) {
    // Serialised first, so an event without a JSON form reaches no one.
    py::object event_json = dumps(event);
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
            py::object post = mod_attr("httpx").attr("post");
            py::object url = field(record, "url");
            py::dict options;
            options["json"] = event;
            if (truthy(headers)) {
                refuse_unsendable_headers(headers);
                options["headers"] = headers;
            }
            // Plain HTTP is allowed to a loopback host only: a proxy from the
            // environment would carry the headers (a bearer token) off this
            // machine in the clear.
            py::object scheme = py::module_::import("urllib.parse").attr("urlsplit")(str_of(url)).attr("scheme");
            if (!str_eq(scheme, "https")) options["trust_env"] = false;
            py::object response = post(url, **options);
            py::object raise_for_status = attr_or_none(response, "raise_for_status");
            if (!raise_for_status.is_none()) raise_for_status();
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
    long dispatched = dispatch_event(event, dispatchable(config));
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
        if (!(interval > 0.0 && now_s - last >= interval)) continue;

        py::dict payload;
        payload["prompt"] = field(record, "prompt");
        py::dict event;
        event["event_type"] = "improvement_prompt";
        event["severity"] = "info";
        event["timestamp"] = stamp;
        event["payload"] = payload;
        dispatched += dispatch_event(event, targets);
        fired.append(record);
        ++events;
    }
    if (events > 0) {
        locked_update(file, [&](py::dict fresh) {
            py::list current = py::reinterpret_borrow<py::list>(fresh["callbacks"]);
            py::list identities;
            for (py::handle entry : current) identities.append(callback_identity(entry));
            for (py::handle record : fired) {
                py::object identity = callback_identity(record);
                for (size_t i = 0; i < py::len(current); ++i)
                    if (compare(identities[i], identity, Py_EQ)) {
                        current[i]["last_run_at"] = stamp;
                        break;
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
