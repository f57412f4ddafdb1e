// The era monitor of one manager: polls /era/current and starts the era
// transitions.
#include "common.hpp"

namespace tmn::sync {

namespace {

void era_thread_init(py::object self, py::object server_url, py::object get_token, py::object sync_manager,
                     py::object era_poll_interval_s, py::object kill_searches_fn, py::object restart_searches_fn) {
    lib().validate_bearer_transport_url(server_url);
    set(self, "_server_url", server_url);
    set(self, "_get_token", get_token);
    set(self, "_sync_manager", sync_manager);
    set(self, "_poll_interval", era_poll_interval_s);
    set(self, "_kill_searches_fn", kill_searches_fn);
    set(self, "_restart_searches_fn", restart_searches_fn);
    set(self, "_thread", py::none());
    set(self, "_stop_event", lib().threading.attr("Event")());
    set(self, "_started", py::bool_(false));
    set(self, "_last_known_era_id", py::none());
    set(self, "_in_closing", py::bool_(false));
    set(self, "_transition_failed", py::bool_(false));
    set(self, "_last_transition_error", py::none());
}

}  // namespace

void add_era_thread_methods(py::dict& ns) {
    ns["__init__"] = method_object("__init__", &era_thread_init, py::arg("server_url"), py::arg("get_token"),
                                   py::arg("sync_manager"), py::arg("era_poll_interval_s") = 600.0,
                                   py::arg("kill_searches_fn") = py::none(),
                                   py::arg("restart_searches_fn") = py::none());
}

}  // namespace tmn::sync
