// The user's event callbacks: a registry of "file", "shell", "webhook" and
// "scheduled_improvement" callbacks in callbacks.json (with its audit log)
// inside a private state directory, and the synchronous delivery of events.
//
// Every change of a registry is one read-modify-write serialised by a lock
// on the state directory, so concurrent callers in threads or processes
// never lose each other's changes; content that a read could not use is
// kept aside before the file is rewritten.
#include <pybind11/pybind11.h>

#include <initializer_list>

#include "callbacks/store.hpp"
#include "py/quiet_arguments.hpp"

namespace py = pybind11;
namespace cb = tmn::callbacks;

namespace {

py::frozenset text_set(std::initializer_list<const char*> members) {
    py::set out;
    for (const char* m : members) out.add(py::str(m));
    return py::frozenset(out);
}

py::list list_callbacks(py::object data_dir) {
    py::object file = cb::config_path(data_dir);
    py::dict config = cb::read_config(file);
    py::list out;
    for (py::handle record : config["callbacks"]) out.append(cb::public_record(record, py::none()));
    return out;
}

py::dict remove_callback(py::object data_dir, py::object callback_id) {
    py::str wanted(callback_id);
    py::object file = cb::config_path(data_dir);
    bool removed = false;
    cb::locked_update(file, [&](py::dict config) {
        py::list before = config["callbacks"];
        py::list kept;
        // A record without an id compares as the text "None", as str() makes it.
        for (py::handle record : before)
            if (!tmn::compare(py::str(record.attr("get")("callback_id")), wanted, Py_EQ)) kept.append(record);
        config["callbacks"] = kept;
        removed = py::len(kept) < py::len(before);
        cb::audit(config, py::str("remove_callback"), {{"callback_id", wanted}, {"removed", py::bool_(removed)}});
        return true;
    });
    py::dict result;
    result["removed"] = py::bool_(removed);
    result["callback_id"] = wanted;
    return result;
}

}  // namespace

PYBIND11_MODULE(callbacks, m) {
    // The documentation line of each function is its whole __doc__.
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Opt-in event callbacks: the callbacks.json registry with its audit log, and event delivery.";
    tmn::module_slot<cb::ModuleTag>() = m.ptr();

    py::module_ guard = py::module_::import("tallowmere._onsite_mode_guard");
    for (const char* name : {"ensure_private_dir", "ensure_private_file", "touch_private", "write_text_private"})
        m.attr(name) = guard.attr(name);
    m.attr("validate_bearer_transport_url") =
        py::module_::import("tallowmere._wire_shield").attr("validate_bearer_transport_url");
    m.attr("httpx") = py::module_::import("httpx");
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function(&cb::reset_lock_after_fork));

    // Seconds a webhook has for the whole exchange up to the head of its answer.
    m.attr("_WEBHOOK_DEADLINE_SECONDS") = py::float_(30.0);
    m.attr("CALLBACK_TYPES") = text_set({"file", "shell", "webhook", "scheduled_improvement"});
    m.attr("EVENT_TYPES") =
        text_set({"failure", "degraded_submission", "stalled_download", "broken_algorithm", "improvement_prompt"});

    m.def("_state_dir", &cb::state_dir, py::arg("data_dir"),
          "The resolved state directory of data_dir (home/.tallowmere for None), made private.");
    m.def("_config_path", &cb::config_path, py::arg("data_dir"), "The path of callbacks.json in the state directory.");
    m.def("_empty_config", &cb::empty_config, "A new, empty registry.");
    m.def("_read_config", &cb::read_config, py::arg("path"), "The registry read from path, de-duplicated.");
    m.def("_write_config", &cb::write_config, py::arg("path"), py::arg("config"),
          "Store the registry at path as one private, atomically replaced file.");
    m.def(
        "_audit",
        [](py::object config, py::object action, py::kwargs fields) {
            cb::Fields named;
            for (auto item : fields)
                named.emplace_back(py::str(item.first), py::reinterpret_borrow<py::object>(item.second));
            cb::audit(config, action, named);
        },
        py::arg("config"), py::arg("action"), "Append an audit record (fields that are None left out) to config.");
    m.def("_public_record", &cb::public_record, py::arg("record"), py::arg("config_file") = py::none(),
          "The callback as results show it: without headers, with the registry path when given.");
    m.def("_callback_identity", &cb::callback_identity, py::arg("record"),
          "The tuple by which two records are the same callback.");
    m.def("_dedupe_callbacks", &cb::dedupe_callbacks, py::arg("callbacks"),
          "The mapping entries of callbacks, each identity only once, first kept.");
    m.def("_existing_callback", &cb::existing_callback, py::arg("config"), py::arg("candidate"),
          "The first stored callback with the candidate's identity, or None.");
    m.def("list_callbacks", &list_callbacks, py::kw_only(), py::arg("data_dir"),
          "List the registered callbacks (headers are never shown).");
    m.def("remove_callback", &remove_callback, py::kw_only(), py::arg("data_dir"), py::arg("callback_id"),
          "Remove every callback with callback_id.");
    m.def("register_callback", &cb::register_callback, py::kw_only(), py::arg("data_dir"), py::arg("callback_type"),
          py::arg("path") = py::none(), py::arg("command") = py::none(), py::arg("allow_command_execution") = false,
          py::arg("url") = py::none(), py::arg("headers") = py::none(), py::arg("interval_seconds") = py::none(),
          py::arg("prompt") = py::none(), py::arg("enabled") = true,
          "Register an opt-in callback, or return the identical one already registered.");
    m.def("_event", &cb::make_event, py::arg("event_type"), py::arg("severity"), py::arg("payload"),
          "A new event record.");
    m.def("_dispatch_event", &cb::dispatch_event, py::arg("event"), py::arg("callbacks"),
          "Deliver event to each enabled callback of the list in order; the number of deliveries.");
    m.def("_append_jsonl", &cb::append_jsonl, py::arg("path"), py::arg("event"),
          "Append the event as one JSON line to a private file.");
    m.def("emit_event", &cb::emit_event, py::kw_only(), py::arg("data_dir"), py::arg("event_type"),
          py::arg("severity"), py::arg("payload") = py::none(),
          "Synchronously dispatch an event to all enabled non-scheduled callbacks.");
    m.def("run_due_callbacks", &cb::run_due_callbacks, py::kw_only(), py::arg("data_dir"),
          "Emit scheduled improvement prompts whose interval has elapsed.");
    // Its registrations take webhook URLs and headers.
    tmn::quiet_arguments(m);
}
