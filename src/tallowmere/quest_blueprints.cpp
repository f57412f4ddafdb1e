// tallowmere.quest_blueprints: the search. Templates propose expressions, the
// context evaluates and records them, the handle's threads submit the passes
// and poll their outcome. Each area registers its names in load order; areas
// reach each other through the module's attributes, so tests and callers can
// rebind any of them.
#include <pybind11/pybind11.h>

#include "quest_blueprints/parts.hpp"
#include "py/module_entry.hpp"
#include "py/quiet_arguments.hpp"

namespace py = pybind11;

// A sibling that fails to load fails this load with its own error.
TMN_MODULE(quest_blueprints, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Expression search: templates, the search context, the search handle and its threads, submissions.";
    tmn::blueprints::init_foundations(m);
    tmn::blueprints::init_context(m);
    tmn::blueprints::init_handle(m);
    tmn::blueprints::init_running(m);
    tmn::blueprints::init_random_weighted(m);
    // Its requests take headers and its era set-up the wallet secret.
    tmn::quiet_arguments(m);
}
