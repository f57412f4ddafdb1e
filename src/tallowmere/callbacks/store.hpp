// The callback registry file callbacks.json in the private state directory:
// reading, writing, audit records, the public view and identity of a
// callback, and the lock that serialises every change of one registry.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace tmn::callbacks {

namespace py = pybind11;

struct ModuleTag {};

// A name bound on tallowmere.callbacks, looked up at call time (the private
// file operations, the transport rule, httpx and the two vocabularies).
py::object mod_attr(const char* name);

// time.time() and json.dumps(obj, sort_keys=True): the one serialised form
// of the registry and of events (", " and ": " separators, ASCII only,
// NaN/Infinity as bare tokens).
py::object now();
py::object dumps(py::handle obj);

// Whether value is one of a vocabulary's names. A value that cannot be
// hashed (a list, a mapping) is no member: it is refused like an unknown name
// rather than by the set's TypeError.
inline bool is_member(py::handle vocabulary, py::handle value) { return tmn::contains_hashable(vocabulary, value); }

// ValueError(prefix + str(value)), joined as Python text: a value holding a
// lone surrogate is shown as it is, not by its backslash escape.
[[noreturn]] inline void refuse_naming(const char* prefix, py::handle value) {
    PyErr_SetObject(PyExc_ValueError, join_str({py::str(prefix), str_of(value)}).ptr());
    throw py::error_already_set();
}

// Audit fields in their order: (name, value).
using Fields = std::vector<std::pair<py::str, py::object>>;

// Whether a file or link of this uid may decide what the module runs or
// writes: this user's own, or root's.
bool trusted_owner(uid_t uid);

py::object state_dir(py::object data_dir);
py::object config_path(py::object data_dir);
py::dict empty_config();

// A read, and why part of the file could not be used (empty when nothing
// was dropped): a write after such a read keeps the old file aside first.
struct ReadResult {
    py::dict config;
    std::string unusable;
};
ReadResult read_config_checked(py::object path);
py::dict read_config(py::object path);
void write_config(py::object path, py::object config);
void write_registry_text(py::object path, py::object text);
void audit(py::object config, py::object action, const Fields& fields);
py::dict public_record(py::handle record, py::object config_file);
py::object callback_identity(py::handle record);
py::list dedupe_callbacks(py::handle callbacks);
bool is_mapping(py::handle obj);

// Holds the registry of one state directory for one read-modify-write: a
// process-wide mutex (fcntl locks belong to the process, not the thread)
// and an exclusive fcntl lock on callbacks.json.lock beside the file.
class RegistryLock {
public:
    explicit RegistryLock(py::handle config_path);
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    int fd_ = -1;
};

// Registered with os.register_at_fork(after_in_child=...).
void reset_lock_after_fork();

// Refuses (ValueError) a file callback path, home-expanded, that leads to the
// registry at config_path or to its lock file.
void refuse_registry_as_event_file(py::handle path, py::handle config_path);

// Moves a registry file whose content a read dropped aside as
// callbacks.json.corrupt-<epoch seconds> (0600) and logs a warning.
void preserve_unusable(py::object path, const std::string& reason);

// Removes the temporary files that writers of this registry killed mid-write
// left beside it (<name>.<pid>.<thread>.tmp of a process that is gone).
void sweep_dead_writers(py::object path);

// One serialised change: a fresh read under the lock, `change(config)`,
// and a write when it returns true. The text is made before anything is
// moved, so a value without a JSON form leaves the file as it was.
template <class F>
void locked_update(py::object path, F&& change) {
    RegistryLock lock(path);
    ReadResult read = read_config_checked(path);
    if (!change(read.config)) return;
    py::object text = dumps(read.config);
    if (!read.unusable.empty()) preserve_unusable(path, read.unusable);
    sweep_dead_writers(path);
    write_registry_text(path, text);
}

// Registration (registration.cpp) and delivery (dispatch.cpp).
py::dict register_callback(py::object data_dir, py::object callback_type, py::object path, py::object command,
                           py::object allow_command_execution, py::object url, py::object headers,
                           py::object interval_seconds, py::object prompt, py::object enabled);
py::object existing_callback(py::handle config, py::handle candidate);
py::dict make_event(py::object event_type, py::object severity, py::object payload);
long dispatch_event(py::handle event, py::handle callbacks);
void append_jsonl(py::object path, py::handle event);
py::dict emit_event(py::object data_dir, py::object event_type, py::object severity, py::object payload);
py::dict run_due_callbacks(py::object data_dir);

}  // namespace tmn::callbacks
