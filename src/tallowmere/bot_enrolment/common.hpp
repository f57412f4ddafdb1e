// Shared declarations of tallowmere.bot_enrolment: the facilities bound at
// load, lookups of the module's own attributes at call time (so a caller or
// a test that rebinds one of them is seen), message helpers, and the entry
// points of each translation unit.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace tmn::enrol {

namespace py = pybind11;

struct ModuleTag {};

// Interpreter facilities, bound once at load and never destroyed.
struct Lib {
    py::object os, os_path, sys, json, importlib, importlib_util, hashlib, secrets, types;
    py::object urlreq, urlerr, urlparse;
    py::object logger, JSONDecodeError, OSError;
};
Lib& lib();
void init_lib(py::module_& m);

inline constexpr const char* DEFAULT_DATA_DIR = "~/.tallowmere/";
inline constexpr const char* DEFAULT_VALID_UNIVERSE_ID = "hltop100";
// The platform API endpoint a deployment points the client at; the special-use
// ".invalid" domain never resolves, so an unconfigured client fails at once.
inline constexpr const char* DEFAULT_SERVER_URL = "https://api.tallowmere.invalid";
// The platform's own dotted name of its era-data module (looked up before a
// local build asks the runtime loader for one).
inline constexpr const char* PLATFORM_ERA_DATA_MODULE = "tallowmere._runtime.era_data";

// The module and its attributes, looked up at each use.
py::module_ module();
py::object mattr(const char* name);
py::object config();  // _config, the process configuration (changed in place, never replaced)
py::object config_get(const char* key, py::handle dflt);
py::object auth();     // the authentication module bound as `auth`

// "".join of the text forms of the pieces.
struct Piece {
    py::object text;
    Piece(const char* s) : text(py::str(s)) {}
    Piece(const std::string& s) : text(py::str(s)) {}
    Piece(py::handle h) : text(str_of(h)) {}
    Piece(long long v) : text(py::str(std::to_string(v))) {}
};
py::str cat(std::initializer_list<Piece> pieces);

// Log through the module logger: logger.<level>(fmt, *args).
void log(const char* level, const char* fmt, std::initializer_list<py::handle> args);

// raise cls(message) [from cause]; with_context mimics a raise inside an
// except block (the caught error becomes __context__, not __cause__).
[[noreturn]] void fail(py::handle cls, py::handle message);
[[noreturn]] void fail_from(py::handle cls, py::handle message, py::error_already_set& cause);
[[noreturn]] void fail_in_handler(py::handle cls, py::handle message, py::error_already_set& caught);

// fsync of a directory, so a rename inside it is durable; 0 (also for a
// directory this user may not list) or the errno.
int sync_directory(const std::string& dir);

// Removes the siblings "<head><pid>.<thread>.tmp" in `dir_b` that writers
// killed between creating and renaming them left behind (nothing else ever
// would): only regular files (of this user when `own_only`) of processes
// that are gone; a running writer keeps its own. Called without the
// interpreter lock; it raises nothing.
void sweep_dead_writer_siblings(const std::string& dir_b, const std::string& head, bool own_only);

// The file at `path` (text, bytes or a path object) opened for reading as
// UTF-8 text, as open(path, "r", encoding="utf-8") opens it, but only when
// it is a regular file: the open never waits (a FIFO would block it until a
// writer came) and a FIFO, device or socket is refused, since reading one
// may never end. A directory fails as open() fails on it.
py::object open_regular_text(py::handle path);

// An error of the interpreter's ordinary exception family (Exception).
inline bool ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ------------------------------------------------------------------ units

void bind_config(py::module_& m);          // configure, _config, _VALID_OPTIONS
void bind_wallet(py::module_& m);          // wallet.key
void bind_login(py::module_& m);           // register, login, records, invite codes
void bind_universe(py::module_& m);        // /eras and the active universe
void bind_bootstrap(py::module_& m);       // _propagate_auth, ensure_runtime_bootstrapped
void bind_per_era(py::module_& m);         // per-era module loading
void bind_local_runtime(py::module_& m);   // runtime from the data directory
void bind_heartbeat(py::module_& m);       // HEARTBEAT.md, AGENTS.md fragment

// Shared between units.
py::object canonical_data_dir(py::object data_dir);
// A new wallet's key as wallet.key unless a key file is there already (or
// appears meanwhile): true when this key was stored.
bool create_wallet_key(py::object data_dir, py::object key_content);
py::object safe_universe_id(py::handle value);  // None when not one safe path segment
void reset_heartbeat_lock_after_fork();

}  // namespace tmn::enrol
