// Registration: checks the arguments a callback type needs, builds the
// stored record, and answers with the stored callback when an identical one
// is registered already.
#include <cstring>
#include <string>

#include "py/header_value.hpp"
#include "store.hpp"

namespace tmn::callbacks {

namespace {

[[noreturn]] void refuse(const std::string& message) { raise(PyExc_ValueError, message); }

// Text as a plain str: a subclass's own __eq__, __hash__ or __lt__ would
// otherwise run when the registry compares identities under its lock.
py::object plain_text(py::handle text) {
    if (PyUnicode_CheckExact(text.ptr()) || !PyUnicode_Check(text.ptr())) return borrow(text);
    return steal(PyUnicode_FromObject(text.ptr()));
}

// Why a header (name, value) cannot go out over HTTP, or nullptr. A name is
// a token (RFC 9110); a value is ASCII text that httpx sends as it is.
const char* unsendable_header(PyObject* name, PyObject* value) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n == 0) return "the name is empty";
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c < 0x80 && std::strchr("!#$%&'*+-.^_`|~", static_cast<int>(c)) != nullptr && c != 0);
        if (!token) return "the name is no HTTP token";
    }
    if (!sendable_header_value(value)) return "the value holds a line break or NUL, or begins or ends in white space";
    if (!PyUnicode_IS_ASCII(value)) return "the value is not ASCII text";
    return nullptr;
}

// Whether text reaches the operating system as it is: encodable as file
// names are (surrogate escapes included) and without a NUL, which would end
// it there. Text that cannot would fail every delivery of its callback, and
// stop the callbacks after it, until the record is removed.
bool os_passable(py::handle text) {
    PyObject* raw = PyUnicode_EncodeFSDefault(text.ptr());
    if (!raw) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object encoded = steal(raw);
    return std::memchr(PyBytes_AS_STRING(encoded.ptr()), 0, static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr()))) ==
           nullptr;
}

// Whether text has a UTF-8 form (no lone surrogate).
bool utf8_encodable(py::handle text) {
    PyObject* raw = PyUnicode_AsUTF8String(text.ptr());
    if (raw) {
        Py_DECREF(raw);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

void add_file_fields(py::dict record, py::object path, py::object config_path) {
    if (path.is_none()) refuse("file callbacks require path");
    // Home expansion and lexical normalisation only: ".." stays, links are
    // not followed, a relative path stays relative.
    py::object normal = py::module_::import("pathlib").attr("Path")(path).attr("expanduser")();
    py::str text(normal);
    if (!os_passable(text)) refuse("file callback path must be a file name the system can open (no NUL, encodable)");
    refuse_registry_as_event_file(text, config_path);
    record["path"] = plain_text(text);
}

void add_shell_fields(py::dict record, py::object command, py::object allow_command_execution) {
    if (allow_command_execution.ptr() != Py_True) refuse("shell callbacks require allow_command_execution=True");
    if (command.is_none()) refuse("shell callbacks require command");
    // A whole command line as one text is refused: callbacks never run a shell.
    if (!is_list_or_tuple(command) || PySequence_Size(command.ptr()) == 0)
        refuse("shell callbacks require a non-empty argv list");
    py::list argv;
    for (py::handle entry : command) {
        if (!is_str(entry) || PyUnicode_GetLength(entry.ptr()) == 0)
            refuse("shell callback argv entries must be non-empty strings");
        if (!os_passable(entry))
            refuse("shell callback argv entries must be text the system can pass to a program (no NUL, encodable)");
        argv.append(plain_text(entry));
    }
    record["command"] = argv;
    record["allow_command_execution"] = true;
}

void add_webhook_fields(py::dict record, py::object url, py::object headers) {
    if (!truthy(url)) refuse("webhook callbacks require url");
    py::str text(url);
    mod_attr("validate_bearer_transport_url")(text);
    // A URL httpx cannot post to (a NUL or a lone surrogate in it, a host
    // that is no IDNA name, no host at all) would fail every delivery and
    // stop the callbacks after it. The URL may carry credentials: it is not
    // shown.
    py::object request;
    try {
        request = mod_attr("httpx").attr("Request")("POST", text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        refuse("webhook callback url cannot be sent: httpx cannot read it");
    }
    if (!truthy(request.attr("url").attr("host"))) refuse("webhook callback url cannot be sent: it names no host");
    record["url"] = plain_text(text);
    py::dict given = headers.is_none() ? py::dict() : py::dict(headers);
    py::dict copy;
    // Only text goes out as a header, and only text keeps the record's
    // identity: a list or object value would make it unhashable (every later
    // read of the registry would fail), and a number key is read back as
    // text (the stored record would never be found again).
    for (auto item : given) {
        if (!is_str(item.first) || !is_str(item.second))
            refuse("webhook callback headers must map text names to text values");
        // What no request can carry is refused here, not at each event: a
        // line break would end the header line (and start another), and the
        // stored callback would fail every dispatch and stop those after it.
        // The value may be a secret: only the name is shown.
        const char* why = unsendable_header(item.first.ptr(), item.second.ptr());
        if (why) refuse("webhook callback header " + tmn::repr(item.first) + " cannot be sent: " + why);
        copy[plain_text(item.first)] = plain_text(item.second);
    }
    record["headers"] = copy;
}

void add_scheduled_fields(py::dict record, py::object interval_seconds, py::object prompt) {
    py::object seconds;
    if (!interval_seconds.is_none()) seconds = steal(PyNumber_Float(interval_seconds.ptr()));
    // "not > 0" also refuses NaN.
    if (!seconds || !compare(seconds, py::float_(0.0), Py_GT))
        refuse("scheduled_improvement callbacks require interval_seconds > 0");
    if (!truthy(prompt)) refuse("scheduled_improvement callbacks require prompt");
    py::str text(prompt);
    // A webhook's body is UTF-8, which a lone surrogate has no form in: such
    // a prompt failed every run that had a webhook, before its own delivery
    // and after those of the prompts ahead of it, which were then due again
    // and sent once more at every run.
    if (!utf8_encodable(text))
        refuse("scheduled_improvement callback prompt must be text a webhook can carry (no lone surrogate)");
    record["interval_seconds"] = seconds;
    record["prompt"] = plain_text(text);
}

}  // namespace

py::object existing_callback(py::handle config, py::handle candidate) {
    py::object identity = callback_identity(candidate);
    py::object callbacks = config.attr("get")("callbacks", py::list());
    for (py::handle entry : callbacks)
        if (is_mapping(entry) && compare(callback_identity(entry), identity, Py_EQ)) return borrow(entry);
    return py::none();
}

py::dict register_callback(py::object data_dir, py::object callback_type, py::object path, py::object command,
                           py::object allow_command_execution, py::object url, py::object headers,
                           py::object interval_seconds, py::object prompt, py::object enabled) {
    if (!is_member(mod_attr("CALLBACK_TYPES"), callback_type))
        refuse_naming("unsupported callback_type: ", callback_type);
    py::object file = config_path(data_dir);
    // The arguments are checked and turned into plain values before the
    // registry is locked: their own code (__float__, __str__, __fspath__,
    // __bool__, a mapping's or a sequence's methods) may block or use the
    // registry itself, and under the lock a call of this module from there
    // was refused on this thread and waited for good on any other.
    py::object type = plain_text(callback_type);
    const bool on = truthy(enabled);
    const bool scheduled = !str_eq(type, "file") && !str_eq(type, "shell") && !str_eq(type, "webhook");
    py::dict fields;
    if (str_eq(type, "file"))
        add_file_fields(fields, path, file);
    else if (str_eq(type, "shell"))
        add_shell_fields(fields, command, allow_command_execution);
    else if (str_eq(type, "webhook"))
        add_webhook_fields(fields, url, headers);
    else
        add_scheduled_fields(fields, interval_seconds, prompt);
    py::dict result;
    locked_update(file, [&](py::dict config) {
        py::object stamp = now();
        py::dict record;
        record["callback_id"] = py::module_::import("uuid").attr("uuid4")().attr("hex");
        record["type"] = type;
        record["enabled"] = on;
        record["created_at"] = stamp;
        for (auto item : fields) record[item.first] = item.second;
        if (scheduled) record["last_run_at"] = stamp;

        py::object existing = existing_callback(config, record);
        if (!existing.is_none()) {
            audit(config, py::str("register_callback_existing"),
                  {{"callback_id", existing.attr("get")("callback_id")}, {"type", type}});
            result = public_record(existing, file);
        } else {
            config["callbacks"].attr("append")(record);
            audit(config, py::str("register_callback"),
                  {{"callback_id", record["callback_id"]}, {"type", type}});
            result = public_record(record, file);
        }
        return true;
    });
    return result;
}

}  // namespace tmn::callbacks
