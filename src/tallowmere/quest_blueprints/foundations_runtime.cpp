// The search's side of the per-era runtime: the era's transform pipeline and
// the metaparameters a search resolves from it, the calls of the runtime's
// evaluator with the transform context its signature accepts, and the
// signal-service client built afresh for every request.
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include "foundations.hpp"
#include "py/error_text.hpp"
#include "py/exit_park.hpp"
#include "py/quiet_arguments.hpp"
#include "py/request_bounds.hpp"

namespace tmn::blueprints::found {

namespace {

bool has_attr(py::handle o, const char* name) {
    PyObject* r = PyObject_GetAttr(o.ptr(), pyname(name).ptr());
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// ------------------------------------------------------------------ pipeline and metaparameters

py::object stage_value(py::object stage, py::object name, py::object dflt) {
    if (is_dict(stage)) return mapping_get(stage, name, dflt);
    return getattr_or(stage, name, dflt);
}

py::list era_transform_pipeline_config(py::object cycle_charter) {
    py::object value = cycle_charter_field(cycle_charter, pyname("transform_pipeline_config"), py::none());
    if (value.is_none())
        value = mapping_get(cycle_charter_raw_dict(cycle_charter), pyname("transform_pipeline"), py::none());
    if (value.is_none()) value = cycle_charter_field(cycle_charter, pyname("transform_pipeline"), py::none());
    if (PyList_Check(value.ptr())) return builtins().attr(pyname("list"))(value);
    return py::list();
}

bool pipeline_has_per_pool_default(py::object transform_pipeline) {
    for (py::handle stage : transform_pipeline)
        if (truthy(stage_value(borrow(stage), py::str("per_pool_default"), py::none()))) return true;
    return false;
}

bool stage_has_default_contract(py::object stage) {
    if (is_dict(stage)) {
        if (mapping_get(stage, pyname("name"), py::none()).is_none()) return false;
        return contains(stage, py::str("options")) && contains(stage, py::str("default"));
    }
    if (attr_or_none(stage, "name").is_none()) return false;
    return has_attr(stage, "options") && has_attr(stage, "default");
}

py::dict resolve_search_metaparameters_from_cycle_charter(py::object cycle_charter, py::object signal_pool_id) {
    py::list pipeline = era_transform_pipeline_config(cycle_charter);
    py::object not_ready = global("SdkRuntimeNotReadyError");
    if (py::len(pipeline) == 0) raise_instance(not_ready("search era config missing transform_pipeline"));
    for (py::handle stage : pipeline)
        if (!stage_has_default_contract(borrow(stage)))
            raise_instance(
                not_ready("search era transform_pipeline must include name, options, and default for every stage"));
    py::object resolved;
    try {
        if (pipeline_has_per_pool_default(pipeline)) {
            if (!truthy(signal_pool_id)) raise(PyExc_ValueError, "per-pool transform defaults require a signal pool id");
            py::list pools;
            pools.append(signal_pool_id);
            py::object per_pool = global("_canonicalize_metaparameters")(
                global("_resolve_metaparameters_per_pool")(py::none(), pipeline, pools));
            resolved = mapping_get(per_pool, signal_pool_id, py::dict());
        } else {
            resolved = global("_resolve_metaparameters")(py::none(), pipeline);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = not_ready("failed to resolve search metaparameters from era config");
        raise_instance_from(err, e.value());
    }
    for (py::handle stage : pipeline) {
        py::object name = stage_value(borrow(stage), py::str("name"), py::none());
        py::str text = truthy(name) ? str_of(name) : py::str("");
        if (!str_eq(text, "normalization")) continue;
        py::object options = stage_value(borrow(stage), py::str("options"), py::none());
        if (!truthy(options)) continue;
        bool rescale = false;
        for (py::handle option : options)
            if (str_eq(str_of(option), "rescale")) rescale = true;
        if (rescale) resolved[py::str("normalization")] = py::str("rescale");
    }
    py::dict out;
    for (py::handle item : resolved.attr(pyname("items"))()) {
        auto [key, value] = unpack2(item);
        out[str_of(key)] = value;
    }
    return out;
}

// ------------------------------------------------------------------ runtime call adaptation

// What the signature probe found for one operation: None when it takes
// every keyword (no signature, or a **kwargs), else the frozenset of the
// context names it accepts.
py::object probe_signature(py::object method) {
    py::object signature;
    try {
        signature = global("inspect").attr(pyname("signature"))(method);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return py::none();
        throw;
    }
    py::object var_keyword = global("inspect").attr(pyname("Parameter")).attr(pyname("VAR_KEYWORD"));
    py::object parameters = signature.attr(pyname("parameters"));
    for (py::handle p : parameters.attr(pyname("values"))())
        if (compare(p.attr(pyname("kind")), var_keyword, Py_EQ)) return py::none();
    py::list names;
    for (const char* name : {"metaparameters", "transform_pipeline", "universe_id"})
        if (contains(parameters, py::str(name))) names.append(py::str(name));
    return py::frozenset(names);
}

// Whether a plain function's signature is overridden from its __dict__ (an
// explicit __signature__, a __wrapped__ chain, a partialmethod): those are
// read by the probe and may change at any time, so such a function is not
// cached.
bool signature_overridden(PyObject* func) {
    PyObject* d = reinterpret_cast<PyFunctionObject*>(func)->func_dict;
    if (!d) return false;
    for (const char* name : {"__signature__", "__wrapped__", "_partialmethod"}) {
        const int r = PyDict_Contains(d, pyname(name).ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    return false;
}

// The probe's answer, cached for a plain function (or a method bound from
// one) while it lives: every evaluation makes two calls. For such a function
// the answer follows from its code object alone, which is kept with the
// answer and compared at each use, so a function given other code is probed
// again. Anything else (a callable object, whose class may change; a
// partial; a builtin; a function with a signature override) is probed at
// every call. The cache holds its functions weakly: a function that dies
// takes its entry with it, and a new function at the same address is a new key.
py::object cached_probe(py::object method) {
    py::object func = method;
    py::object bound = py::bool_(false);
    if (PyMethod_Check(method.ptr())) {
        func = borrow(PyMethod_GET_FUNCTION(method.ptr()));
        bound = py::bool_(true);
    }
    if (!PyFunction_Check(func.ptr()) || signature_overridden(func.ptr())) return probe_signature(method);
    py::object code = borrow(PyFunction_GET_CODE(func.ptr()));
    py::object cache = global("_SIGNATURE_PROBES");
    py::object entry = cache.attr(pyname("get"))(func);
    if (entry.is_none()) {
        entry = py::dict();
        cache[func] = entry;
    }
    PyObject* hit = PyDict_GetItemWithError(entry.ptr(), bound.ptr());
    if (hit) {
        if (PyTuple_GET_ITEM(hit, 0) == code.ptr()) return borrow(PyTuple_GET_ITEM(hit, 1));
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    py::object found = probe_signature(method);
    entry[bound] = py::make_tuple(code, found);
    return found;
}

py::dict method_transform_context_kwargs(py::object method, py::object metaparameters,
                                         py::object transform_pipeline, py::object universe_id) {
    py::dict kwargs;
    kwargs["metaparameters"] = metaparameters;
    kwargs["transform_pipeline"] = transform_pipeline;
    kwargs["universe_id"] = universe_id;
    py::object accepted_names = cached_probe(method);
    if (accepted_names.is_none()) return kwargs;
    py::dict accepted;
    for (auto item : kwargs)
        if (contains(accepted_names, item.first)) accepted[item.first] = item.second;
    return accepted;
}

py::object call_backtester_with_transform_context(py::object backtester, py::object method_name,
                                                  py::object expr_graph, py::object metaparameters,
                                                  py::object transform_pipeline, py::object universe_id) {
    py::object method = steal(PyObject_GetAttr(backtester.ptr(), method_name.ptr()));
    py::dict kwargs = method_transform_context_kwargs(method, metaparameters, transform_pipeline, universe_id);
    if (py::len(kwargs) == 0) return method(expr_graph);
    try {
        return method(expr_graph, **kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        py::str message = error_text(e.value());
        if (!contains(message, py::str("unexpected keyword argument"))) throw;
        bool named = false;
        for (auto item : kwargs)
            if (contains(message, item.first)) named = true;
        if (!named) throw;
    }
    return method(expr_graph);
}

// ------------------------------------------------------------------ signal service client


// The onboarding module, or an empty object when it is not installed.
py::object onboarding_or_absent() {
    try {
        return py::module_::import("tallowmere.bot_enrolment");
    } catch (py::error_already_set& e) {
        if (is_missing_onboarding(e)) return py::object();
        throw;
    }
}

py::object resolve_signal_service_url() {
    py::object onboarding = onboarding_or_absent();
    if (!onboarding) return py::none();
    py::object config = attr_or(onboarding, "_config", py::dict());
    py::object url = config.attr(pyname("get"))("server_url");
    if (is_str(url) && truthy(url.attr(pyname("endswith"))(".invalid"))) return py::none();
    return is_nonempty_str(url) ? url : py::object(py::none());
}

py::object submission_auth_obj() {
    py::object runtime = global_or("_library_runtime", py::none());
    if (!runtime.is_none()) {
        py::object proxy = attr_or_none(runtime, "auth_proxy");
        if (!proxy.is_none()) return proxy;
    }
    py::object auth = global_or("_auth", py::none());
    if (!auth.is_none()) return auth;
    py::object onboarding = onboarding_or_absent();
    if (!onboarding) return py::none();
    return attr_or_none(onboarding, "_auth_manager");
}

py::object get_submission_token() {
    py::object auth = global("_submission_auth_obj")();
    if (auth.is_none())
        raise_instance(py::module_::import("tallowmere.auth").attr(pyname("AuthError"))(global("_NOT_AUTHENTICATED_MESSAGE")));
    try {
        return auth.attr(pyname("get_token"))();
    } catch (py::error_already_set& e) {
        py::object auth_error = py::module_::import("tallowmere.auth").attr(pyname("AuthError"));
        if (!e.matches(auth_error)) throw;
        if (!str_eq(attr_or(e.value(), "reason", py::str("")), "not_authenticated")) throw;
        raise_instance_from(auth_error(global("_NOT_AUTHENTICATED_MESSAGE")), e.value());
    }
}

// One HTTP connection pool per service origin and time-out, shared by the
// clients that every submission and poll still builds afresh (with the URL
// and token read again): connections and the TLS context are reused, no
// token is kept. Each thread keeps one connection of the pool (the standard
// library's HTTP connection, far cheaper per request than a general client);
// a kept connection the server has closed meanwhile is replaced before it is
// used. A request's body is the JSON text the library client would send.
// Failures are the library client's transport errors, so the signal client
// turns them into its transport-failure results. Closing a client leaves
// the pool open; the pools close with the process.
struct TransportLib {
    py::object http_client, json_dumps, select, httpx, threading, namespace_, http_conn, https_conn;
};

// A thread's kept connection goes with its thread's local storage: collected
// with its socket open, it warned (ResourceWarning under -X dev) each time a
// search thread ended. The pool's connections close their socket first, by
// the library's own close (no native frame on a thread the exit may stop).
//
// Their answers pass over interim ones (102 Processing, 103 Early Hints) to
// the final answer, as the library client does: the standard library passes
// over 100 Continue alone and took any other as the answer, with an empty
// body, and left the real answer on the connection, where the thread's next
// request could read it as its own.
// A header line the standard library's parser reads as one plain field and
// nothing else: a name of printable characters other than the colon, its
// colon, a value of printable ASCII and tabs, one line ending. Any other line
// (folding, a stray CR that the parser takes as a line break, a name with a
// space, an envelope line, a byte past ASCII, no line ending) leaves the
// whole head to the library's own parser, which alone knows what it makes of
// them. `name` and `value` are the field as the parser stores it (the value
// without its leading blanks and its line ending).
bool plain_field(const char* s, Py_ssize_t n, Py_ssize_t& name_end, Py_ssize_t& value_at, Py_ssize_t& value_end) {
    Py_ssize_t end;
    if (n >= 2 && s[n - 2] == '\r' && s[n - 1] == '\n') end = n - 2;
    else if (n >= 1 && s[n - 1] == '\n') end = n - 1;
    else return false;
    Py_ssize_t i = 0;
    for (; i < end && s[i] != ':'; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x21 || c > 0x7e) return false;
    }
    if (i == 0 || i == end) return false;
    for (Py_ssize_t j = i + 1; j < end; ++j) {
        const unsigned char c = static_cast<unsigned char>(s[j]);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    Py_ssize_t v = i + 1;
    while (v < end && (s[v] == ' ' || s[v] == '\t')) ++v;
    name_end = i;
    value_at = v;
    value_end = end;
    return true;
}

bool ascii_iequal(const char* a, Py_ssize_t n, const char* lower) {
    for (Py_ssize_t i = 0; i < n; ++i, ++lower) {
        if (!*lower) return false;
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *lower) return false;
    }
    return *lower == 0;
}

bool contains_ascii_ci(const char* s, Py_ssize_t n, const char* lower) {
    const Py_ssize_t k = static_cast<Py_ssize_t>(std::strlen(lower));
    for (Py_ssize_t at = 0; at + k <= n; ++at)
        if (ascii_iequal(s + at, k, lower)) return true;
    return false;
}

// The answer's head as the standard library's `HTTPResponse.begin` reads it,
// with its header lines read under the same bounds (line length, line count)
// and a head of plain fields put into its `HTTPMessage` directly: the
// library's e-mail parser took most of a poll's processor time on the
// submission and polling threads. The message is the one the parser makes of
// such a head (the same fields in order, duplicates kept, case-insensitive
// lookups); any other head goes through the parser itself.
void kept_begin(py::object self) {
    if (!self.attr(pyname("headers")).is_none()) return;
    py::object http_client = py::module_::import("http.client");
    py::object response_cls = http_client.attr(pyname("HTTPResponse"));
    if (truthy(steal(PyObject_RichCompare(self.attr(pyname("debuglevel")).ptr(), py::int_(0).ptr(), Py_GT)))) {
        response_cls.attr(pyname("begin"))(self);  // its trace printing, over this class's status read
        return;
    }
    py::object fp = self.attr(pyname("fp"));
    py::object version, status, reason;
    for (;;) {
        py::object line = self.attr(pyname("_read_status"))();
        py::tuple parts = py::tuple(steal(PySequence_Tuple(line.ptr())));
        if (py::len(parts) != 3) raise(PyExc_ValueError, "the status line did not split in three");
        version = parts[0];
        status = parts[1];
        reason = parts[2];
        if (!compare(status, py::int_(100), Py_EQ)) break;
        http_client.attr(pyname("_read_headers"))(fp);
    }
    self.attr(pyname("code")) = status;
    self.attr(pyname("status")) = status;
    self.attr(pyname("reason")) = reason.attr(pyname("strip"))();
    if (str_eq(version, "HTTP/1.0") || str_eq(version, "HTTP/0.9"))
        self.attr(pyname("version")) = py::int_(10);
    else if (truthy(version.attr(pyname("startswith"))("HTTP/1.")))
        self.attr(pyname("version")) = py::int_(11);
    else
        raise_instance(http_client.attr(pyname("UnknownProtocol"))(version));

    // The header lines, as the library's `_read_headers` bounds them.
    const long max_line = http_client.attr(pyname("_MAXLINE")).cast<long>();
    const long max_headers = http_client.attr(pyname("_MAXHEADERS")).cast<long>();
    py::object readline = fp.attr(pyname("readline"));
    const py::tuple limit = py::make_tuple(max_line + 1);
    py::list lines;
    py::list fields;
    bool plain = true;
    bool typed = false;
    for (;;) {
        py::object header = steal(PyObject_Call(readline.ptr(), limit.ptr(), nullptr));
        if (!PyBytes_Check(header.ptr())) raise(PyExc_TypeError, "readline() did not return bytes");
        const Py_ssize_t size = PyBytes_GET_SIZE(header.ptr());
        if (size > max_line) raise_instance(http_client.attr(pyname("LineTooLong"))("header line"));
        lines.append(header);
        if (static_cast<long>(py::len(lines)) > max_headers)
            raise_instance(http_client.attr(pyname("HTTPException"))(
                "got more than " + std::to_string(max_headers) + " headers"));
        const char* s = PyBytes_AS_STRING(header.ptr());
        if ((size == 2 && s[0] == '\r' && s[1] == '\n') || (size == 1 && s[0] == '\n')) break;
        if (size == 0) {
            plain = false;  // the head ends without its blank line
            break;
        }
        if (!plain) continue;
        Py_ssize_t name_end, value_at, value_end;
        if (!plain_field(s, size, name_end, value_at, value_end)) {
            plain = false;
            continue;
        }
        // The first Content-Type decides how the parser reads on: a
        // multipart or message type is the parser's own.
        if (!typed && ascii_iequal(s, name_end, "content-type")) {
            typed = true;
            if (contains_ascii_ci(s + value_at, value_end - value_at, "multipart") ||
                contains_ascii_ci(s + value_at, value_end - value_at, "message")) {
                plain = false;
                continue;
            }
        }
        fields.append(py::make_tuple(steal(PyUnicode_DecodeLatin1(s, name_end, nullptr)),
                                     steal(PyUnicode_DecodeLatin1(s + value_at, value_end - value_at, nullptr))));
    }
    py::object msg;
    if (plain) {
        msg = http_client.attr(pyname("HTTPMessage"))();
        msg.attr(pyname("_headers")) = fields;
        msg.attr(pyname("_payload")) = py::str("");
    } else {
        msg = http_client.attr(pyname("_parse_header_lines"))(lines);
    }
    self.attr(pyname("headers")) = msg;
    self.attr(pyname("msg")) = msg;

    // The first field of a name, as the message's `get` finds it.
    auto field = [&](const char* lower) -> py::object {
        if (!plain) return msg.attr(pyname("get"))(lower);
        for (py::handle item : fields) {
            PyObject* name = PyTuple_GET_ITEM(item.ptr(), 0);
            Py_ssize_t n;
            const char* text = PyUnicode_AsUTF8AndSize(name, &n);
            if (!text) throw py::error_already_set();
            if (ascii_iequal(text, n, lower)) return borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        }
        return py::none();
    };
    auto lowered = [](const py::object& v) { return v.attr(pyname("lower"))(); };
    auto holds = [](const py::object& text, const char* part) {
        const int r = PySequence_Contains(text.ptr(), py::str(part).ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };

    py::object tr_enc = field("transfer-encoding");
    const bool chunked = truthy(tr_enc) && compare(lowered(tr_enc), py::str("chunked"), Py_EQ);
    self.attr(pyname("chunked")) = py::bool_(chunked);
    if (chunked) self.attr(pyname("chunk_left")) = py::none();

    // The library's `_check_close`.
    bool will_close;
    {
        py::object conn = field("connection");
        if (compare(self.attr(pyname("version")), py::int_(11), Py_EQ)) {
            will_close = truthy(conn) && holds(lowered(conn), "close");
        } else if (truthy(field("keep-alive"))) {
            will_close = false;
        } else if (truthy(conn) && holds(lowered(conn), "keep-alive")) {
            will_close = false;
        } else {
            py::object pconn = field("proxy-connection");
            will_close = !(truthy(pconn) && holds(lowered(pconn), "keep-alive"));
        }
    }
    self.attr(pyname("will_close")) = py::bool_(will_close);

    py::object length = py::none();
    py::object declared = field("content-length");
    if (truthy(declared) && !chunked) {
        PyObject* n = PyNumber_Long(declared.ptr());
        if (n) {
            length = steal(n);
            if (compare(length, py::int_(0), Py_LT)) length = py::none();
        } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
    }
    const long code = status.cast<long>();
    if (code == 204 || code == 304 || (code >= 100 && code < 200) ||
        compare(self.attr(pyname("_method")), py::str("HEAD"), Py_EQ))
        length = py::int_(0);
    self.attr(pyname("length")) = length;
    if (!will_close && !chunked && length.is_none()) self.attr(pyname("will_close")) = py::bool_(true);
}

py::object interim_skipping_response_class(py::object http_client) {
    py::dict ns;
    // The head read hands any head but plain fields to the library's own
    // parser, a private function: where an interpreter lacks it, the
    // library's begin serves (same answers, its own speed).
    if (py::hasattr(http_client, "_parse_header_lines")) ns["begin"] = method_object("begin", &kept_begin);
    ns["__module__"] = module_obj().attr(pyname("__name__"));
    ns["__qualname__"] = py::str("_KeptHTTPResponse");
    ns["_read_status"] = method_object("_read_status", [](py::object self) {
        py::object http_client = py::module_::import("http.client");
        py::object read_status = http_client.attr(pyname("HTTPResponse")).attr(pyname("_read_status"));
        const long max_line = http_client.attr(pyname("_MAXLINE")).cast<long>();
        const long max_headers = http_client.attr(pyname("_MAXHEADERS")).cast<long>();
        for (;;) {
            py::tuple line = read_status(self);
            const long status = line[1].cast<long>();
            // 100 is the library's own to pass over; 101 ends HTTP on the connection.
            if (status < 102 || status >= 200) return py::object(line);
            // The interim answer's header lines, within the library's own bounds.
            for (long n = 0;; ++n) {
                py::bytes header = self.attr(pyname("fp")).attr(pyname("readline"))(max_line + 1);
                const Py_ssize_t size = PyBytes_GET_SIZE(header.ptr());
                if (size > max_line) raise_instance(http_client.attr(pyname("LineTooLong"))("header line"));
                if (n >= max_headers)
                    raise_instance(http_client.attr(pyname("HTTPException"))(
                        "got more than " + std::to_string(max_headers) + " headers"));
                const std::string text(PyBytes_AS_STRING(header.ptr()), static_cast<size_t>(size));
                if (text == "\r\n" || text == "\n" || text.empty()) break;
            }
        }
    });
    return builtins().attr(pyname("type"))(py::str("_KeptHTTPResponse"),
                                            py::make_tuple(http_client.attr(pyname("HTTPResponse"))), ns);
}

py::object kept_connection_class(py::object http_client, const char* base, const char* name) {
    static PyObject* response_class = interim_skipping_response_class(http_client).release().ptr();
    py::dict ns;
    ns["__module__"] = module_obj().attr(pyname("__name__"));
    ns["__qualname__"] = py::str(name);
    ns["__del__"] = http_client.attr(pyname("HTTPConnection")).attr(pyname("close"));
    ns["response_class"] = borrow(response_class);
    return builtins().attr(pyname("type"))(py::str(name), py::make_tuple(http_client.attr(base)), ns);
}

TransportLib& transport_lib() {
    static TransportLib* l = nullptr;
    if (!l) {
        py::object http_client = py::module_::import("http.client");
        l = new TransportLib{http_client, py::module_::import("json").attr(pyname("dumps")),
                             py::module_::import("select").attr(pyname("select")), py::module_::import("httpx"),
                             py::module_::import("threading"), py::module_::import("types").attr(pyname("SimpleNamespace")),
                             kept_connection_class(http_client, "HTTPConnection", "_KeptHTTPConnection"),
                             kept_connection_class(http_client, "HTTPSConnection", "_KeptHTTPSConnection")};
    }
    return *l;
}

py::object transport_connection(py::object self) {
    TransportLib& l = transport_lib();
    py::object local = self.attr(pyname("_local"));
    py::object conn = attr_or_none(local, "conn");
    // A forked child inherits the forking thread's connection, whose socket
    // the parent keeps writing: requests of both processes interleaved on
    // it, and each could read the other's answer. The child closes only its
    // own descriptor of it and opens one of its own.
    py::int_ pid(static_cast<long>(::getpid()));
    if (!conn.is_none() && !compare(attr_or_none(local, "pid"), pid, Py_EQ)) {
        local.attr(pyname("conn")) = py::none();
        try {
            conn.attr(pyname("close"))();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        conn = py::none();
    }
    if (!conn.is_none()) {
        // Readable while idle means closed (or garbage): not reused.
        py::object sock = attr_or_none(conn, "sock");
        bool stale = sock.is_none();
        if (!stale) {
            try {
                py::object ready = l.select(py::make_tuple(sock), py::tuple(), py::tuple(), 0);
                stale = truthy(ready[py::int_(0)]);
            } catch (py::error_already_set& e) {
                if (!(e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))) throw;
                stale = true;  // a socket closed under the connection
            }
        }
        if (!stale) return conn;
        conn.attr(pyname("close"))();
    }
    py::object timeout = self.attr(pyname("_timeout"));
    if (truthy(self.attr(pyname("_https"))))
        conn = l.https_conn(self.attr(pyname("_host")), self.attr(pyname("_port")), "timeout"_a = timeout,
                            "context"_a = self.attr(pyname("_context")));
    else
        conn = l.http_conn(self.attr(pyname("_host")), self.attr(pyname("_port")), "timeout"_a = timeout);
    local.attr(pyname("conn")) = conn;
    local.attr(pyname("pid")) = pid;
    return conn;
}

void drop_connection(py::object self) {
    py::object local = self.attr(pyname("_local"));
    py::object conn = attr_or_none(local, "conn");
    local.attr(pyname("conn")) = py::none();
    if (!conn.is_none()) {
        try {
            conn.attr(pyname("close"))();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

// The library client's error for a failed exchange (its transport errors).
[[noreturn]] void transport_error(py::error_already_set& e) {
    TransportLib& l = transport_lib();
    py::object err = e.value();
    py::object cls = l.httpx.attr(pyname("ConnectError"));
    if (e.matches(PyExc_TimeoutError)) cls = l.httpx.attr(pyname("ReadTimeout"));
    else if (e.matches(l.http_client.attr(pyname("HTTPException")))) cls = l.httpx.attr(pyname("RemoteProtocolError"));
    py::str text = str_of(err);
    raise_instance_from(cls(truthy(text) ? py::object(text) : py::object(py::type::handle_of(err).attr(pyname("__name__")))), err);
}

// A request runs under the signal client's whole-request deadline and body
// cap, read from its module at every request: the connection's time-out
// bounds each read alone, so a service that sends a byte now and then, or a
// body without end, would otherwise hold a submission or a poll thread (and
// the search's stop) for good. The deadline shuts the connection's socket
// down when it passes, which wakes the read it blocks in; over TLS it is the
// plain socket's shutdown, which leaves the TLS state of the reading thread
// alone.
py::object transport_send(py::object self, py::str method, py::object target, py::object json, py::object headers) {
    TransportLib& l = transport_lib();
    py::dict hdrs;
    if (!headers.is_none()) hdrs = py::dict(headers);
    py::object body = py::none();
    if (!json.is_none()) {
        body = l.json_dumps(json, "ensure_ascii"_a = false, "separators"_a = py::make_tuple(",", ":"),
                            "allow_nan"_a = false).attr(pyname("encode"))("utf-8");
        hdrs["Content-Type"] = "application/json";
    }
    const RequestBounds bounds = request_bounds(py::module_::import("tallowmere.submit"));
    py::object url = steal(PyNumber_Add(self.attr(pyname("_base")).ptr(), target.ptr()));
    py::object conn = transport_connection(self);
    RequestDeadline deadline(bounds.deadline_seconds);
    try {
        try {
            // The calls that wait on the network are parked at the exit: a
            // daemon thread woken by the answer while the interpreter
            // finalizes must not unwind through this frame.
            const py::tuple none;
            if (attr_or_none(conn, "sock").is_none())
                steal(tmn::parked_call(conn.attr(pyname("connect")).ptr(), none.ptr(), nullptr));
            // Watched once it is there: a deadline that passed while it was
            // not yet shuts it down at once.
            py::object sock = attr_or_none(conn, "sock");
            if (!sock.is_none()) watch_socket(deadline, sock);
            py::dict request_kw;
            request_kw["body"] = body;
            request_kw["headers"] = hdrs;
            steal(tmn::parked_call(conn.attr(pyname("request")).ptr(), py::make_tuple(method, target).ptr(),
                                   request_kw.ptr()));
            py::object response = steal(tmn::parked_call(conn.attr(pyname("getresponse")).ptr(), none.ptr(), nullptr));
            py::object read = response.attr(pyname("read"));
            const py::tuple piece = py::make_tuple(65536);
            py::list chunks;
            long long total = 0;
            for (;;) {
                py::object chunk = steal(tmn::parked_call(read.ptr(), piece.ptr(), nullptr));
                const Py_ssize_t n = PyBytes_GET_SIZE(chunk.ptr());
                if (n == 0) break;
                total += static_cast<long long>(n);
                if (total > bounds.max_response_bytes)
                    raise_instance(response_too_large(l.httpx, url, bounds.max_response_bytes));
                chunks.append(chunk);
            }
            // Disarmed before the connection serves anything else: a
            // deadline never touches the thread's next request.
            deadline.disarm();
            // A body that ends because its socket was shut down is not whole.
            if (deadline.expired()) raise_instance(deadline_exceeded(l.httpx, url, bounds.deadline_seconds));
            // Nor one that ends short of its Content-Length: the standard
            // library's sized read takes the early end as the body's end,
            // where the library client refuses it, so the same cut answer
            // was a transport failure there and a whole answer here.
            py::object left = response.attr(pyname("length"));
            if (PyLong_Check(left.ptr()) && compare(left, py::int_(0), Py_GT))
                raise_instance(l.httpx.attr(pyname("RemoteProtocolError"))(join_str(
                    {py::str("peer closed connection without sending complete message body (received "),
                     py::str(std::to_string(total)), py::str(" bytes, expected "),
                     str_of(steal(PyNumber_Add(left.ptr(), py::int_(total).ptr()))), py::str(")")})));
            py::object status = response.attr(pyname("status"));
            if (truthy(response.attr(pyname("will_close")))) drop_connection(self);
            py::dict ns;
            ns["status_code"] = status;
            ns["content"] = py::bytes("").attr(pyname("join"))(chunks);
            ns["headers"] = response.attr(pyname("headers"));
            return l.namespace_(**ns);
        } catch (...) {
            deadline.disarm();
            drop_connection(self);  // in no known state after a failed exchange
            throw;
        }
    } catch (py::error_already_set& e) {
        if (e.matches(l.httpx.attr(pyname("TransportError")))) throw;
        if (!(e.matches(PyExc_OSError) || e.matches(l.http_client.attr(pyname("HTTPException"))))) throw;
        if (deadline.expired()) raise_instance_from(deadline_exceeded(l.httpx, url, bounds.deadline_seconds), e.value());
        transport_error(e);
    }
}

py::object shared_transport_class() {
    static PyObject* cls = nullptr;
    if (cls) return borrow(cls);
    py::dict ns;
    ns["__module__"] = module_obj().attr(pyname("__name__"));
    ns["__qualname__"] = "_SharedSignalTransport";
    ns["__doc__"] = "A connection pool to one signal service origin, shared by the per-request clients.";
    ns["__init__"] = method_object(
        "__init__",
        [](py::object self, py::object scheme, py::object host, py::object port, py::object timeout,
           py::object base) {
            TransportLib& l = transport_lib();
            const bool https = str_eq(scheme, "https");
            self.attr(pyname("_https")) = py::bool_(https);
            self.attr(pyname("_host")) = host;
            self.attr(pyname("_port")) = port;
            self.attr(pyname("_timeout")) = timeout;
            self.attr(pyname("_local")) = l.threading.attr(pyname("local"))();
            // The library client's trust: its certificate store, or the one the environment names.
            self.attr(pyname("_context")) = https ? py::object(l.httpx.attr(pyname("create_ssl_context"))()) : py::object(py::none());
            // The requests' origin as messages name it.
            self.attr(pyname("_base")) = base;
        },
        py::arg("scheme"), py::arg("host"), py::arg("port"), py::arg("timeout"), py::arg("base"));
    ns["post"] = method_object(
        "post", [](py::object self, py::object target, py::object json, py::object headers) {
            return transport_send(self, py::str("POST"), target, json, headers);
        },
        py::arg("url"), py::arg("json") = py::none(), py::arg("headers") = py::none());
    ns["get"] = method_object(
        "get", [](py::object self, py::object target, py::object headers) {
            return transport_send(self, py::str("GET"), target, py::none(), headers);
        },
        py::arg("url"), py::arg("headers") = py::none());
    ns["request"] = method_object(
        "request",
        [](py::object self, py::object method, py::object target, py::object json, py::object headers) {
            return transport_send(self, str_of(method), target, json, headers);
        },
        py::arg("method"), py::arg("url"), py::arg("json") = py::none(), py::arg("headers") = py::none());
    ns["close"] = method_object("close", [](py::object) {});
    py::module_ m = module_obj();
    py::object made = make_class(m, "_SharedSignalTransport", py::make_tuple(builtins().attr(pyname("object"))), ns);
    // Made after the module's initialisation, and its requests carry the bearer header.
    quiet_arguments_of_class(made);
    cls = made.release().ptr();
    return borrow(cls);
}

py::object origin_of(py::object parsed) {
    return join_str({str_of(parsed.attr(pyname("scheme"))), py::str("://"),
                     str_of(parsed.attr(pyname("netloc")).attr(pyname("decode"))("ascii"))});
}

// The origin when the environment sends its requests through a proxy, else
// None. Plain HTTP (loopback only) never goes through one: the proxy would
// see the bearer token in the clear.
py::object proxied_origin(py::object parsed) {
    py::object request = py::module_::import("urllib.request");
    py::object scheme = parsed.attr(pyname("scheme"));
    if (!str_eq(scheme, "https")) return py::none();
    py::object proxies = request.attr(pyname("getproxies"))();
    if (!truthy(proxies.attr(pyname("get"))(scheme)) && !truthy(proxies.attr(pyname("get"))("all"))) return py::none();
    if (truthy(request.attr(pyname("proxy_bypass"))(parsed.attr(pyname("host"))))) return py::none();
    return origin_of(parsed);
}

py::object shared_signal_transport(py::object url, py::object timeout) {
    // The pool for a URL already seen, without parsing it again.
    py::object by_url = global("_SIGNAL_TRANSPORTS_BY_URL");
    py::tuple url_key = py::make_tuple(url, timeout);
    {
        PyObject* seen = PyDict_GetItemWithError(by_url.ptr(), url_key.ptr());
        if (seen) return borrow(seen);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object parsed = py::module_::import("httpx").attr(pyname("URL"))(url);
    py::object scheme = parsed.attr(pyname("scheme"));
    py::object host = parsed.attr(pyname("host"));
    py::object port = parsed.attr(pyname("port"));
    if (port.is_none()) port = py::int_(str_eq(scheme, "https") ? 443 : 80);
    // Through a proxy the environment names, the client's own library client
    // carries the requests, under its own deadline and body cap.
    if (!proxied_origin(parsed).is_none()) {
        by_url[url_key] = py::none();
        return py::none();
    }
    py::object pools = global("_SIGNAL_TRANSPORTS");
    py::tuple key = py::make_tuple(scheme, host, port, timeout);
    LockHold hold(global("_SIGNAL_TRANSPORTS_LOCK"));
    PyObject* found = PyDict_GetItemWithError(pools.ptr(), key.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object pool = found ? borrow(found) : shared_transport_class()(scheme, host, port, timeout, origin_of(parsed));
    pools[key] = pool;
    by_url[url_key] = pool;
    return pool;
}

py::object build_signal_service_client(py::object timeout) {
    py::object client_cls = py::module_::import("tallowmere.submit").attr(pyname("SignalServiceClient"));
    py::object url = global("_resolve_signal_service_url")();
    if (!truthy(url)) raise(PyExc_ConnectionError, "No submission server configured");
    py::object token = global("_get_submission_token")();
    py::object transport = py::none();
    if (is_str(url)) transport = shared_signal_transport(url, timeout);
    return client_cls(url, token, "timeout"_a = timeout, "transport"_a = transport);
}

}  // namespace

void register_runtime(py::module_& m) {
    m.def("_stage_value", &stage_value, py::arg("stage"), py::arg("name"), py::arg("default") = py::none(),
          "A field of a transform stage, or the default.");
    m.def("_era_transform_pipeline_config", &era_transform_pipeline_config, py::arg("cycle_charter"),
          "The era's transform pipeline as a new list.");
    m.def("_pipeline_has_per_pool_default", &pipeline_has_per_pool_default, py::arg("transform_pipeline"),
          "True when a stage has a per-pool default.");
    m.def("_stage_has_default_contract", &stage_has_default_contract, py::arg("stage"),
          "True when a stage has a name, options and a default.");
    m.def("_resolve_search_metaparameters_from_cycle_charter", &resolve_search_metaparameters_from_cycle_charter,
          py::arg("cycle_charter"), py::arg("signal_pool_id"),
          "The era's default metaparameters for the search's pool, normalization at rescale when offered.");
    m.def("_method_transform_context_kwargs", &method_transform_context_kwargs, py::arg("method"),
          py::arg("metaparameters"), py::arg("transform_pipeline"), py::arg("universe_id"),
          "The transform-context keywords a runtime operation's signature accepts.");
    m.def("_call_backtester_with_transform_context", &call_backtester_with_transform_context,
          py::arg("backtester"), py::arg("method_name"), py::arg("expr_graph"), py::arg("metaparameters"),
          py::arg("transform_pipeline"), py::arg("universe_id"),
          "Call a runtime operation with the context it accepts; once more with the graph alone on a refusal.");
    m.def("_resolve_signal_service_url", &resolve_signal_service_url,
          "The configured signal service base URL, or None.");
    m.def("_submission_auth_obj", &submission_auth_obj, "The authentication object submissions use, or None.");
    m.def("_get_submission_token", &get_submission_token, "The bearer token of the current login.");
    m.def("_build_signal_service_client", &build_signal_service_client, py::arg("timeout") = 30.0,
          "A new SignalServiceClient with a freshly read URL and token, over the shared connection pool.");
    m.attr(pyname("_SIGNAL_TRANSPORTS")) = py::dict();
    m.attr(pyname("_SIGNAL_TRANSPORTS_BY_URL")) = py::dict();
    m.attr(pyname("_SIGNATURE_PROBES")) = py::module_::import("weakref").attr(pyname("WeakKeyDictionary"))();
    m.attr(pyname("_SIGNAL_TRANSPORTS_LOCK")) = py::module_::import("threading").attr(pyname("Lock"))();
}

}  // namespace tmn::blueprints::found
