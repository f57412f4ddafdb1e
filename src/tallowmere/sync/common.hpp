// Shared declarations of tallowmere.sync: the interpreter facilities and
// classes the module binds at load, message and conversion helpers, and the
// entry points of each translation unit.
//
// Everything here works on Python objects: networking, hashing, threads,
// locks and waits are the interpreter's own (urllib, hashlib, threading,
// concurrent.futures, fcntl), which release the interpreter lock while they
// block.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace tmn::sync {

namespace py = pybind11;

// Facilities and names bound once at load. Never destroyed: daemon threads
// may still use them while the interpreter shuts down.
struct Lib {
    py::object module;
    py::object os, os_path, json, hashlib, time, threading, shutil, pathlib, logging, platform, fcntl, io;
    py::object urlreq, urlerr, urlparse, httpclient, futures;
    py::object Mapping, JSONDecodeError, Request, URLError, HTTPError, IncompleteRead;
    py::object ThreadPoolExecutor, as_completed, FuturesTimeoutError;
    py::object logger;
    py::object validate_bearer_transport_url, is_loopback_host, AuthError;
    py::object urlsplit_masked;  // the shield's urlsplit, whose errors quote no user information
    py::object SyncError, DiskSpaceError, IntegrityError, EraError, ManifestError, StateError;
    py::object DownloadStopped;
    py::object SyncResult, VerifyResult, Manifest, EraThread, SyncManager;
    py::object bearer_opener, bearer_direct_opener, public_opener, DeadlineReader;
};
Lib& lib();
void init_lib(py::module_& m);

// ------------------------------------------------------------------ constants

inline constexpr const char* USER_AGENT = "tallowmere-sync/0.0.3";
inline constexpr double HTTP_TIMEOUT_SECONDS = 30.0;
inline constexpr long HTTP_RETRIES = 2;
inline constexpr long HTTP_CHUNK_BYTES = 8388608;
inline constexpr long MAX_CONCURRENCY = 8;
inline constexpr long HASH_FILE_CHUNK_BYTES = 8388608;
inline constexpr const char* HASH_CACHE_FILENAME = ".sync_hash_cache.json";
inline constexpr long HASH_CACHE_VERSION = 1;
inline constexpr long SEED_BYTES = 60;
// A manifest larger than this is refused before it is parsed.
inline constexpr long long MANIFEST_MAX_BYTES = 67108864;
inline constexpr double HTTP_DEADLINE_SECONDS = 300.0;
// The version document and the era record are a few dozen bytes: an answer
// longer than this is refused, never read on into memory.
inline constexpr long long STATUS_DOC_MAX_BYTES = 1048576;
// Waits between the polls of the poll thread and of the era monitor are never
// shorter than this, whatever the setting: a zero or negative interval would
// send requests back to back.
inline constexpr double MIN_POLL_SECONDS = 0.05;
// The wait between two polls: the setting, at least MIN_POLL_SECONDS and at
// most threading.TIMEOUT_MAX (a longer wait raises OverflowError, which would
// end the thread); NaN waits the longest. None (no interval) stays None: the
// wait lasts until the stop. Anything but a real number is a TypeError; an
// integer past a float's range waits the longest (or the least, below zero).
py::object poll_wait_seconds(py::handle interval);
// The poll interval a manager or an era monitor is built with, checked before
// anything is set: one that is no number (text) only failed at the thread's
// first wait, which ended the thread after one poll while the manager still
// reported itself running. None and any real number pass.
void check_poll_interval(py::handle interval, const char* name);
// threading.TIMEOUT_MAX: the longest wait a lock, a socket or a pool accepts
// (a longer one raises OverflowError).
double longest_wait_seconds();
// The record of the ledger purge an era advance owes, at the top of the data
// directory from just before its "manifest.json" is written until the purge is done.
inline constexpr const char* ERA_PURGE_RECORD = ".era_purge_pending";
// The era's data trees in a data directory.
inline constexpr const char* DATA_TREES[] = {"features", "roster_veils", "found_signals", "found_strategies",
                                             "useful_signals"};

// ------------------------------------------------------------------ text

// "".join of the text forms of the pieces: Python strings (kept as they
// are, lone surrogates included), C strings and integers.
struct Piece {
    py::object text;
    Piece(const char* s) : text(py::str(s)) {}
    Piece(const std::string& s) : text(py::str(s)) {}
    Piece(py::handle h) : text(str_of(h)) {}
    Piece(long long v) : text(py::str(std::to_string(v))) {}
    Piece(long v) : text(py::str(std::to_string(v))) {}
    Piece(int v) : text(py::str(std::to_string(v))) {}
    Piece(size_t v) : text(py::str(std::to_string(v))) {}
};
py::str cat(std::initializer_list<Piece> pieces);

// Raise cls(message) / cls(message) from cause.
[[noreturn]] void fail(py::handle cls, py::handle message);
[[noreturn]] void fail_from(py::handle cls, py::handle message, py::error_already_set& cause);
// The exception instance of cls(message), for callers that attach fields.
py::object error(py::handle cls, py::handle message);

// repr(o) as a Python string: the quoted form of the messages.
inline py::str quoted(py::handle o) { return repr_of(o); }

// logger.<level>(fmt, *args), printf-style with the arguments passed apart.
template <typename... A>
void log(const char* level, const char* fmt, A&&... args) {
    lib().logger.attr(level)(fmt, std::forward<A>(args)...);
}

// An error the background loops and best-effort steps take up: an Exception,
// not a request to interrupt or end the process.
inline bool ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ------------------------------------------------------------------ values

// int(o) as the interpreter converts it (TypeError / ValueError propagate).
inline py::object to_int(py::handle o) { return steal(PyNumber_Long(o.ptr())); }
// int(o) as a C++ integer; OverflowError beyond 64 bits.
long long to_ll(py::handle o);
// A Python int, exactly (bools included).
inline bool is_int(py::handle o) { return PyLong_Check(o.ptr()); }
bool is_mapping(py::handle o);
// mapping.get(key, dflt) on any mapping.
py::object get(py::handle mapping, const char* key, py::handle dflt = py::none());
inline bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool text_eq(py::handle o, const char* s);  // a str with exactly these characters
bool is_module_kind(py::handle kind);       // "vault_module" / "backtester_module"
py::object join(py::handle a, const char* b);  // os.path.join(a, b)
bool exists(py::handle path);               // os.path.exists
py::object fspath(py::handle path);
py::object now_monotonic();
// The regular file at path, opened for reading (bytes, or UTF-8 text with
// `text`); anything else is an OSError, and the open never waits.
py::object open_regular(py::handle path, bool text);
// The whole file: bytes, or UTF-8 text with `text`; closed on every way out.
// With `shared_lock`, read under a shared flock: the writers of files
// rewritten in place (write_text_in_place) hold it exclusively.
py::object read_whole(py::handle path, bool text, bool shared_lock = false);
// Rewrite path in place with text (no temporary file); a failure is logged
// at warning level with fmt and the error.
bool write_text_in_place(py::handle path, py::handle text, const char* fmt);
// callable() as a best-effort step: an ordinary error is logged at `level`
// with fmt and the error; false then.
bool attempt(py::handle callable, const char* level, const char* fmt);

// status, headers, body = answer (the interpreter's unpacking errors).
struct Triple {
    py::object status, headers, body;
};
Triple unpack3(py::handle answer);

// Attribute access on the manager and its peers.
inline py::object A(py::handle o, const char* name) { return steal(PyObject_GetAttr(o.ptr(), pyname(name).ptr())); }
inline void set(py::handle o, const char* name, py::handle v) {
    if (PyObject_SetAttrString(o.ptr(), name, v.ptr()) < 0) throw py::error_already_set();
}

// Starts the thread `t` kept under self.`thread_attr`; one the OS refuses
// leaves self stopped (`thread_attr` none, `flag_attr` false) before the
// error goes on: left marked started, every later start was refused as
// already running and every stop failed to join a thread that never ran.
inline void start_marked_thread(py::handle self, py::handle t, const char* thread_attr, const char* flag_attr) {
    try {
        t.attr("start")();
    } catch (py::error_already_set&) {
        set(self, thread_attr, py::none());
        set(self, flag_attr, py::bool_(false));
        throw;
    }
}

// with lock: ... for a threading lock (acquire blocks without the interpreter lock).
class Hold {
public:
    explicit Hold(py::handle lock) : lock_(borrow(lock)) { lock_.attr("acquire")(); }
    ~Hold() {
        if (held_) release_quiet();
    }
    void release() {
        held_ = false;
        lock_.attr("release")();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    void release_quiet();
    py::object lock_;
    bool held_ = true;
};

// Marks, for the span of one sync pass, that this thread holds the manager's
// sync lock. The pass calls user code (log handlers, the token getter); a
// stop from there cannot wait for the pass it is called from.
class SyncPassMark {
public:
    explicit SyncPassMark(py::handle lock);
    ~SyncPassMark();
    SyncPassMark(const SyncPassMark&) = delete;
    SyncPassMark& operator=(const SyncPassMark&) = delete;

private:
    PyObject* lock_;
};

// Whether a sync pass of this very thread holds `lock`.
bool sync_pass_on_this_thread(py::handle lock);
// RuntimeError when a sync pass of this thread holds `lock`: a sync started
// from inside it (a log handler, the token getter) would wait on itself.
void refuse_nested_sync(py::handle lock);

// ------------------------------------------------------------------ foundations

py::str detect_platform();
py::object current_platform();  // module attribute CURRENT_PLATFORM
bool is_declaration(py::handle file_path, py::handle file_info);
py::object drop_declarations(py::object manifest_data);
bool has_declarations(py::handle manifest);
// ManifestError unless the manifest document's "files" (when present) is a
// mapping whose every entry is a mapping.
void require_file_table(py::handle manifest_data);
void write_manifest_json(py::handle data_dir, py::handle manifest_data);
py::object manifest_json_bytes(py::handle manifest_data);

double http_timeout_seconds();
// `url` with the password of its user information as "***" (for messages).
py::str shown_url(py::handle url);
double http_deadline_seconds();
long long http_retries();
long long http_chunk_bytes();
long long max_concurrency();
std::optional<double> parallel_timeout_seconds();

py::str sha256(py::handle data);
py::str sha256_file(py::handle path, long long chunk_bytes = HASH_FILE_CHUNK_BYTES);
void atomic_write(py::handle path, py::handle data);
// An OSError of a write to the file at `path` that names no file (a
// buffered write or its flush: "[Errno 28] No space left on device") is
// raised again naming `path`, its class, errno and text kept and the first
// error as its cause: the caller can tell which file system refused it.
// Any other error passes unchanged.
[[noreturn]] void reraise_naming(py::error_already_set& e, py::handle path);
template <typename F>
decltype(auto) naming_file(py::handle path, F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        reraise_naming(e, path);
    }
}

py::object urlopen_with_retries(py::object req, double timeout, py::object opener);
// The module's own entry: urlopen with retries, leaving no deadline behind on the thread.
py::object urlopen_with_sync_retries(py::object req, double timeout);
// max_bytes: None, or the most body bytes read (the rest is never received).
py::tuple http_get(py::object url, py::object token, long long range_start, long long range_end,
                   py::object max_bytes);
py::tuple http_get_public(py::object url, long long range_start, long long range_end, py::object max_bytes);
// Whether the last body read on this thread ended before the answer said it
// would (the connection closed mid-body); clears what it reports.
bool take_body_cut();
py::object header_value(py::handle headers, py::handle name);
void validate_response_era_header(py::handle headers, py::handle expected_era_id, py::handle artifact);
py::object normalize_era_current(py::handle data);
// The public and the bearer opener (which follows no redirect), both with
// whole-request deadlines.
void make_openers(py::module_& m);

py::str safe_relative_path(py::handle file_path);
py::str local_path(py::handle data_dir, py::handle file_path);
// local_path, refused (ManifestError) unless the file is one the era owns: a
// file below one of DATA_TREES, "cycle_charter.json" or a per-era module
// ("backtester-<tag>.so", "era_data-<tag>.so") at the top.
py::str era_local_path(py::handle data_dir, py::handle file_path);
bool is_era_place(py::handle rel);  // rel: "/"-separated, relative to the data directory
// Entries downloaded side by side must not share a file (nor its staging
// file): ManifestError when `local` is already in `seen` (local -> manifest path).
// Refuses a second entry for one local file (unless !same_file_too) and a
// file listed inside another's.
void require_distinct_file(py::dict& seen, py::handle local, py::handle file_path, bool same_file_too = true);
py::str file_url(py::handle server_url, py::handle file_path, py::handle base_url);
// The URL a download requests: file_url with the path percent-encoded.
py::str download_url(py::handle server_url, py::handle file_path, py::handle base_url);

py::str validate_universe_id(py::handle value);
py::object universe_id_from_path(py::handle file_path);
py::list vocabulary_paths(py::handle manifest);
py::object validate_vocabulary_data(py::object vocabulary, py::handle era, py::handle uid);
py::object validate_vocabulary_bytes(py::handle data, py::handle era, py::handle uid);
py::object validate_vocabulary_file(py::handle path, py::handle era, py::handle uid);
py::dict validate_manifest_vocabularies(py::handle data_dir, py::handle manifest);
py::object first_vocabulary_metadata(py::handle vocabularies);

py::str seed_meta_path(py::handle path);
void validate_seed_bytes(py::handle data);
void validate_seed_file(py::handle path, py::handle expected_era_id);
void write_seed_metadata(py::handle path, py::handle era_id);
py::object parse_era_directory_id(py::handle name);

// Module entries that onboarding loads as code must be pinned by digest and size.
void require_module_integrity(py::handle file_path, py::handle file_info);
// Every "*.tmp" entry below root removed as a file; on_error: "continue"
// (debug log per failure) or "stop" (the first failure ends the sweep).
void purge_tmp(py::handle root, bool stop_at_first, const char* debug_fmt);

// ------------------------------------------------------------------ class bodies

// Each unit adds its methods to the namespace of SyncManager (or EraThread).
void add_request_methods(py::dict& ns);    // run.cpp: _http_get, _http_get_public, needs_sync, sync, _sync_impl
void add_download_methods(py::dict& ns);   // download.cpp
void add_hash_cache_methods(py::dict& ns); // hash_cache.cpp
void add_manager_methods(py::dict& ns);    // manager.cpp
void add_lifecycle_methods(py::dict& ns);  // lifecycle.cpp
void add_transition_methods(py::dict& ns); // transition.cpp
void add_era_thread_methods(py::dict& ns); // era_thread.cpp

// Used across units.
py::object manager_init(py::object self, py::object data_dir, py::object server_url, py::object get_token,
                        py::object poll_interval_s);
// Registers the fork handler that keeps a forked child from holding its
// parent's cross-process lock.
void init_fork_handling();
// A lock file handle that a short hold of the cross-process lock (a stop's
// sweep, an acquire's owed purge, a request's removal of an old transition
// marker) opened, known to the fork handler, which
// closes it in the child; closed on failure. Closing through the second
// forgets it again, also when the close fails.
void track_short_hold(py::handle fh);
void close_short_hold(py::handle fh);
void acquire_flock(py::object self);
void release_flock(py::object self);
// GET /data/manifest with the size cap (_SYNC_MANIFEST_MAX_BYTES), and its
// body as a JSON value; ManifestError when it is too large or unreadable.
Triple fetch_manifest(py::handle self);
py::object decode_manifest(py::handle body);
// The body of a small API document fetched with max_bytes = STATUS_DOC_MAX_BYTES
// + 1, as a JSON value; ValueError "<what> response exceeds ... bytes" beyond the cap.
py::object decode_status_doc(py::handle body, const char* what);
// One sync pass under the cross-process lock (the caller holds _sync_lock).
py::object locked_sync_pass(py::handle self);
py::str canonical_dir(py::handle data_dir);  // os.path.realpath
// With the cross-process lock held: the ledger purge of an advance whose
// process ended after its commit, done now (errors are logged, the record
// stays for the next try); a record of an era not committed stays as it is.
void complete_owed_purge(py::object self);
void notify_era_callbacks(py::object self, py::object event_type, py::object era_id);

}  // namespace tmn::sync
