// The one rule for URLs that carry a bearer token: HTTPS always, plain HTTP
// only to a loopback host, nothing else. There is deliberately no switch
// that relaxes it. URL splitting and address parsing are the interpreter's
// (urllib.parse, ipaddress), so every caller sees one reading of a URL.
#include <pybind11/pybind11.h>

#include <string>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/quiet_arguments.hpp"

namespace py = pybind11;

namespace {

py::object lib(const char* name) { return py::module_::import(name); }

// "localhost" exactly, or an address literal in a loopback range. No name is
// looked up: a name that resolves to 127.0.0.1 is not explicit enough.
bool is_loopback_host(py::object host) {
    if (host.is_none() || !tmn::truthy(host)) return false;
    py::object lowered = host.attr("lower")();
    if (tmn::str_eq(lowered, "localhost")) return true;
    py::object address;
    try {
        address = lib("ipaddress").attr("ip_address")(lowered);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
    return tmn::truthy(address.attr("is_loopback"));
}

// A bracketed literal must be the whole host: this splitter takes the text
// between the brackets even with text before them or other than a port after
// them ("evil[::1]", "[::1].evil"), so such a URL read as loopback while the
// HTTP client would look the whole name up. Refused with the error that
// splitters which check this raise themselves.
void check_bracketed_netloc(py::object netloc) {
    if (!tmn::is_str(netloc) || !tmn::contains(netloc, py::str("[")) || !tmn::contains(netloc, py::str("]"))) return;
    py::object hostport = netloc.attr("rpartition")("@")[py::int_(2)];
    py::tuple around = hostport.attr("partition")("[");
    if (!tmn::truthy(around[1])) return;  // the brackets are in the user info only
    bool bad = tmn::truthy(around[0]);
    if (!bad) {
        py::object after = around[2].attr("partition")("]")[py::int_(2)];
        bad = tmn::truthy(after) && !tmn::truthy(after.attr("startswith")(":"));
    }
    if (bad) tmn::raise(PyExc_ValueError, "Invalid IPv6 URL");
}

// The network location of `url` as urlsplit reads it (after dropping
// leading blanks and control characters and every tab and line break,
// behind a valid scheme or none), and the text before and after it; None
// when the URL has no "//" location.
py::object split_netloc(py::object url) {
    if (!tmn::is_str(url)) return py::none();
    std::string leading(1, ' ');
    for (char c = 1; c < 0x20; ++c) leading += c;
    leading += '\0';
    py::object s = url.attr("lstrip")(py::str(leading));
    for (const char* unsafe : {"\t", "\r", "\n"}) s = s.attr("replace")(unsafe, "");
    py::object scheme_chars = lib("urllib.parse").attr("scheme_chars");
    Py_ssize_t start = 0;
    const Py_ssize_t colon = py::cast<Py_ssize_t>(s.attr("find")(":"));
    if (colon > 0) {
        py::object first = s[py::int_(0)];
        bool valid = tmn::truthy(first.attr("isascii")()) && tmn::truthy(first.attr("isalpha")());
        for (Py_ssize_t i = 0; valid && i < colon; ++i) valid = tmn::contains(scheme_chars, s[py::int_(i)]);
        if (valid) start = colon + 1;
    }
    if (!tmn::truthy(s.attr("startswith")("//", start))) return py::none();
    const Py_ssize_t size = py::len(s);
    Py_ssize_t end = size;
    for (const char* delim : {"/", "?", "#"}) {
        const Py_ssize_t at = py::cast<Py_ssize_t>(s.attr("find")(delim, start + 2));
        if (at >= 0 && at < end) end = at;
    }
    py::object slice = py::module_::import("builtins").attr("slice");
    return py::make_tuple(s[slice(0, start + 2)], s[slice(start + 2, end)], s[slice(end, size)]);
}

// The URL as urlsplit reads it with the user information of its network
// location (up to the location's last "@") shown as "***": all of it, or with
// `password_only` only the password after its first ":". Returned as (URL,
// location, masked location); None when there is nothing to mask: no
// location, no user information, no password or an empty one (with
// `password_only`), or brackets that do not pair, which the split refuses
// before any other check with an error that quotes nothing.
py::object mask_userinfo_parts(py::object url, bool password_only) {
    py::object pieces = split_netloc(url);
    if (pieces.is_none()) return py::none();
    py::object netloc = pieces[py::int_(1)];
    if (tmn::contains(netloc, py::str("[")) != tmn::contains(netloc, py::str("]"))) return py::none();
    const Py_ssize_t at = py::cast<Py_ssize_t>(netloc.attr("rfind")("@"));
    if (at < 0) return py::none();
    py::object slice = py::module_::import("builtins").attr("slice");
    py::str empty("");
    py::object kept = py::str("");
    if (password_only) {
        const Py_ssize_t colon = py::cast<Py_ssize_t>(netloc.attr("find")(":"));
        if (colon < 0 || colon >= at || colon + 1 == at) return py::none();
        kept = netloc[slice(0, colon + 1)];
    }
    py::object masked_netloc = empty.attr("join")(py::make_tuple(kept, "***", netloc[slice(at, py::none())]));
    py::object masked = empty.attr("join")(py::make_tuple(pieces[py::int_(0)], masked_netloc, pieces[py::int_(2)]));
    return py::make_tuple(masked, netloc, masked_netloc);
}

// The password of a URL's user information masked before a URL split reads
// it: the split checks the first "[...]" of the whole location as an IP
// address and any character outside ASCII under NFKC, and its errors quote
// what they checked, so a password holding brackets ("x[pw]") or such a
// character, or a host holding one, put the password or a piece of it in the
// error. The URL itself when there is nothing to mask.
py::object mask_userinfo(py::object url, bool password_only) {
    py::object parts = mask_userinfo_parts(url, password_only);
    return parts.is_none() ? url : py::object(parts[py::int_(0)]);
}

// urlsplit's error for a URL with user information: its checks quote the
// whole location ("contains invalid characters under NFKC normalization")
// or the first "[...]" of it ("does not appear to be an IPv4 or IPv6
// address"), which may be the password or a piece of it, or a token given
// as the user name. The URL is split again with the user information as
// "***": that split's own error when it fails too, else the first error
// with the user information's part in it as "***".
[[noreturn]] void raise_split_error(py::object url, py::error_already_set& first) {
    py::object parts = mask_userinfo_parts(url, false);
    if (parts.is_none()) throw;  // nothing secret to quote (rethrows `first`)
    py::object netloc = parts[py::int_(1)];
    py::object masked_netloc = parts[py::int_(2)];
    try {
        lib("urllib.parse").attr("urlsplit")(parts[py::int_(0)]);
    } catch (py::error_already_set& again) {
        if (!again.matches(PyExc_ValueError)) throw;
        tmn::raise(PyExc_ValueError, tmn::str(again.value()));
    }
    py::object message = py::str(first.value()).attr("replace")(netloc, masked_netloc);
    py::object bracketed = netloc.attr("partition")("[")[py::int_(2)].attr("partition")("]")[py::int_(0)];
    if (tmn::truthy(bracketed)) message = message.attr("replace")(py::repr(bracketed), "'***'");
    tmn::raise(PyExc_ValueError, tmn::str(message));
}

// urlsplit(url), whose ValueError shows the user information as "***".
py::object split_url(py::object url) {
    try {
        return lib("urllib.parse").attr("urlsplit")(url);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_split_error(url, e);
    }
}

py::object validate_bearer_transport_url(py::object url) {
    // urlsplit lower-cases the scheme; hostname drops user info and port,
    // unwraps an IPv6 literal, lower-cases, and is None for an empty host.
    py::object parts = split_url(url);
    check_bracketed_netloc(parts.attr("netloc"));
    py::object scheme = parts.attr("scheme");
    py::object host = parts.attr("hostname");
    if (tmn::str_eq(scheme, "https")) return url;
    if (tmn::str_eq(scheme, "http") && is_loopback_host(host)) return url;
    py::object shown = host.is_none() ? py::str("(none)") : host;
    tmn::raise(PyExc_ValueError,
               "bearer tokens require HTTPS except explicit loopback transports; got scheme=" +
                   tmn::repr(scheme) + " host=" + tmn::repr(shown));
}

}  // namespace

PYBIND11_MODULE(_wire_shield, m) {
    m.doc() = "Whether a URL may carry a bearer token: HTTPS, or plain HTTP to a loopback host.";
    m.def("validate_bearer_transport_url", &validate_bearer_transport_url, py::arg("url"),
          "Return url unchanged when a bearer token may travel over it; raise ValueError otherwise.");
    m.def("_urlsplit", &split_url, py::arg("url"),
          "urllib.parse.urlsplit(url); its ValueError shows the URL's user information as '***'.");
    m.def("_mask_userinfo", &mask_userinfo, py::arg("url"), py::arg("password_only") = false,
          "url as urllib.parse.urlsplit reads it with its user information (or only its password) as '***'; "
          "url itself when there is none to mask.");
    m.def("_is_loopback_host", &is_loopback_host, py::arg("host"),
          "Whether host is 'localhost' or a loopback IP address literal (no name lookup).");
    // It checks the URLs that bearer tokens travel over.
    tmn::quiet_arguments(m);
}
