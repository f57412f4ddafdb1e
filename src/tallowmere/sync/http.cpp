// HTTP fetches of the platform API (with the bearer token) and of the public
// object store (without), their retries of timed-out responses, header
// lookup, the era header check and the /era/current payload.
#include "common.hpp"

namespace tmn::sync {

namespace {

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

py::object error_body(py::handle err) {
    try {
        py::object body = err.attr("read")();
        if (PyBytes_Check(body.ptr())) return body;
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
    }
    return py::bytes("");
}

py::tuple fetch(py::object req, py::handle url, py::object opener) {
    Lib& l = lib();
    double timeout = http_timeout_seconds();
    py::object resp;
    try {
        resp = urlopen_with_retries(req, timeout, opener);
    } catch (py::error_already_set& e) {
        if (e.matches(l.HTTPError)) {
            py::object err = e.value();
            py::object status = err.attr("code");
            py::dict headers = headers_of(attr_or_none(err, "headers"));
            py::object body = error_body(err);
            try {
                err.attr("close")();
            } catch (py::error_already_set& c) {
                if (!ordinary(c)) throw;
            }
            return py::make_tuple(status, headers, body);
        }
        if (e.matches(l.URLError)) {
            py::object reason = attr_or_none(e.value(), "reason");
            fail_from(PyExc_ConnectionError, cat({"Connection failed to ", url, ": ", reason}), e);
        }
        throw;
    }
    py::object status, body;
    py::dict headers;
    try {
        status = resp.attr("status");
        headers = headers_of(resp.attr("headers"));
        try {
            body = resp.attr("read")();
        } catch (py::error_already_set& e) {
            if (!e.matches(l.IncompleteRead)) throw;
            body = e.value().attr("partial");
        }
    } catch (...) {
        resp.attr("close")();
        throw;
    }
    resp.attr("close")();
    return py::make_tuple(status, headers, body);
}

py::object request(py::object url, py::dict headers, long long range_start, long long range_end) {
    std::string range = range_value(range_start, range_end);
    if (!range.empty()) headers["Range"] = py::str(range);
    return lib().Request(url, py::arg("headers") = headers);
}

}  // namespace

py::object urlopen_with_retries(py::object req, double timeout, py::object opener) {
    Lib& l = lib();
    long long attempts = http_retries() + 1;
    py::object open = opener.is_none() ? l.urlreq.attr("urlopen") : opener.attr("open");
    py::object last;
    py::object url = attr_or(req, "full_url", py::str("<unknown>"));
    for (long long i = 0; i < attempts; ++i) {
        try {
            return open(req, py::arg("timeout") = timeout);
        } catch (py::error_already_set& e) {
            // Only a response that did not come in time is asked again; a
            // failure to connect or send arrives as URLError and leaves at once.
            if (!e.matches(PyExc_TimeoutError)) throw;
            last = e.value();
            if (i + 1 >= attempts) break;
            log("warning", "Sync HTTP request timed out; retrying attempt %d/%d for %s", i + 2, attempts, url);
            l.time.attr("sleep")(std::min(1.0, 0.25 * static_cast<double>(i + 1)));
        }
    }
    raise_instance_from(error(PyExc_ConnectionError, cat({"Timed out fetching ", url, " after ",
                                                          static_cast<long long>(attempts), " attempt(s): ", last})),
                        last);
}

py::tuple http_get(py::object url, py::object token, long long range_start, long long range_end) {
    Lib& l = lib();
    l.validate_bearer_transport_url(url);
    py::dict headers;
    headers["Authorization"] = cat({"Bearer ", token});
    headers["User-Agent"] = py::str(USER_AGENT);
    // Redirects are not followed, so the token never leaves the host it was meant for.
    return fetch(request(url, headers, range_start, range_end), url, l.bearer_opener);
}

py::tuple http_get_public(py::object url, long long range_start, long long range_end) {
    Lib& l = lib();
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
    return fetch(request(url, headers, range_start, range_end), url, py::none());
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

py::object make_bearer_opener() {
    Lib& l = lib();
    py::dict ns;
    ns["__module__"] = l.module.attr("__name__");
    ns["__doc__"] = py::str("Refuses every redirect: the bearer token stays on the host it was sent to.");
    ns["redirect_request"] = method_object(
        "redirect_request", [](py::args) { return py::none(); });
    py::object handler = builtins().attr("type")("_BearerRedirectRefusal",
                                                  py::make_tuple(l.urlreq.attr("HTTPRedirectHandler")), ns);
    return l.urlreq.attr("build_opener")(handler);
}

}  // namespace tmn::sync
