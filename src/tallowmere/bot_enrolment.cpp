// Onboarding: turns a fresh install into a working client. It holds the
// process configuration `_config` and the active authentication manager,
// keeps the wallet key in wallet.key, registers or logs in, chooses the
// active universe from GET /eras, loads the per-era modules, obtains the
// evaluation runtime and injects it into the search and simulation modules,
// and keeps the agent's workspace notes (HEARTBEAT.md, the AGENTS.md text).
//
// The import binds the authentication module, the skill listing and the
// sync module's platform tag; it reads no file or environment variable,
// opens no connection and starts no thread. The functions look their
// siblings up as attributes of this module at each call.
#include <pybind11/pybind11.h>

#include "bot_enrolment/common.hpp"
#include "py/module_entry.hpp"
#include "py/quiet_arguments.hpp"

namespace py = pybind11;
namespace en = tmn::enrol;

// A failed import of the authentication, skill or sync module fails this
// load with that error itself.
TMN_MODULE(bot_enrolment, m) {
    // The documentation text of each function is its whole __doc__; a public
    // call's text leads with a text signature (inspect and help() read it).
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Onboarding: wallet key, registration and login, universe choice, runtime bootstrap and injection, "
              "workspace notes.";
    m.attr("auth") = py::module_::import("tallowmere.auth");
    m.attr("list_skills") = tmn::import_name("tallowmere.skills", "list_skills");
    m.attr("CURRENT_PLATFORM") = tmn::import_name("tallowmere.sync", "CURRENT_PLATFORM");
    en::init_lib(m);
    m.attr("logger") = en::lib().logger;
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function(&en::reset_heartbeat_lock_after_fork));

    en::bind_wallet(m);
    en::bind_login(m);
    en::bind_universe(m);
    en::bind_bootstrap(m);
    en::bind_per_era(m);
    en::bind_local_runtime(m);
    en::bind_heartbeat(m);
    en::bind_config(m);
    // Its functions take the wallet key and the private key.
    tmn::quiet_arguments(m);
}
