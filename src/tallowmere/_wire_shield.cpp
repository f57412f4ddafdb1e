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

py::object validate_bearer_transport_url(py::object url) {
    // urlsplit lower-cases the scheme; hostname drops user info and port,
    // unwraps an IPv6 literal, lower-cases, and is None for an empty host.
    py::object parts = lib("urllib.parse").attr("urlsplit")(url);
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
    m.def("_is_loopback_host", &is_loopback_host, py::arg("host"),
          "Whether host is 'localhost' or a loopback IP address literal (no name lookup).");
    // It checks the URLs that bearer tokens travel over.
    tmn::quiet_arguments(m);
}
