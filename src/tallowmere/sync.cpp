// tallowmere.sync: keeps the era's data files of one data directory complete
// and verified. The module functions are the foundations (settings, HTTP
// fetches, hashing and atomic writes, the manifest, safe paths and URLs,
// vocabulary and seed checks); SyncManager runs syncs, downloads, its
// background threads and era transitions on top of them.
#include <pybind11/pybind11.h>

#include "sync/common.hpp"
#include "py/quiet_arguments.hpp"

namespace py = pybind11;
namespace s = tmn::sync;

namespace {

// Creates the module's error classes and keeps each one in Lib, where the C++ code finds the class
// to raise. SyncError has to be made first: the four classes after it take l.SyncError as their
// base, and that handle is empty until then.
py::object make_errors(py::module_& m) {
    s::Lib& l = s::lib();
    l.SyncError = tmn::make_exception(m, "SyncError", PyExc_Exception, "Base sync error.");
    l.DiskSpaceError =
        tmn::make_exception(m, "DiskSpaceError", l.SyncError, "Raised when insufficient disk space for sync.");
    l.IntegrityError = tmn::make_exception(m, "IntegrityError", l.SyncError,
                                           "Raised when file checksum verification fails after retries.");
    l.EraError = tmn::make_exception(m, "EraError", l.SyncError, "Raised on era-related errors.");
    l.ManifestError =
        tmn::make_exception(m, "ManifestError", l.SyncError, "Raised on manifest parsing or validation errors.");
    // Beside the family on purpose: a handler for SyncError does not take it.
    l.StateError = tmn::make_exception(m, "StateError", PyExc_Exception,
                                       "Raised when operation is invalid for current state.");
    // A download of a batch that timed out, told to stop; never retried.
    l.DownloadStopped = tmn::make_exception(m, "_DownloadStopped", PyExc_Exception,
                                            "A download stopped because its parallel batch timed out.");
    return l.SyncError;
}

// Builds the two result classes with dataclasses.make_dataclass from (name, type, default)
// triples. The order of the triples is the order of the constructor's positional arguments, so a
// new field belongs at the end or existing positional calls change meaning.
void make_records(py::module_& m) {
    s::Lib& l = s::lib();
    py::module_ dc = py::module_::import("dataclasses");
    // Returns a new dict on each call, so the two classes share no namespace. Setting __doc__
    // matters too: a dataclass without one gets its signature as its docstring.
    auto ns = [&](const char* doc) {
        py::dict d;
        d["__module__"] = m.attr("__name__");
        d["__doc__"] = py::str(doc);
        return d;
    };
    // Each field has a default, so SyncResult() is a valid result of a pass that did nothing:
    // eleven zeros and two False. By position, SyncResult(3, 0, 1024) means 3 features, 0 useful
    // signals and 1024 bytes downloaded.
    py::list sync_fields;
    for (const char* name : {"features_downloaded", "useful_signals_downloaded", "bytes_downloaded", "era_id",
                             "t_signal_is", "t_strategy_is", "n_instruments", "n_features", "n_useful_signals",
                             "n_found_strategies", "pnl_column_count"})
        sync_fields.append(py::make_tuple(name, tmn::builtins().attr("int"), 0));
    for (const char* name : {"vocabulary_downloaded", "shuffle_seed_downloaded"})
        sync_fields.append(py::make_tuple(name, tmn::builtins().attr("bool"), false));
    // make_dataclass takes __module__ from `module` (else from the calling
    // frame, the import machinery's): without it no result pickles.
    l.SyncResult = dc.attr("make_dataclass")("SyncResult", sync_fields,
                                             py::arg("namespace") = ns("Result of a sync operation."),
                                             py::arg("module") = m.attr("__name__"));
    // Pickle stores a class as its module and name and looks it up again on loading, so the
    // attribute must carry the same name as the class.
    m.attr("SyncResult") = l.SyncResult;

    py::object list_type = tmn::builtins().attr("list");
    // VerifyResult() starts out valid with both lists empty. Nothing ties the flag to the lists:
    // code that appends a corrupted or missing file has to set valid to False itself.
    py::list verify_fields;
    verify_fields.append(py::make_tuple("valid", tmn::builtins().attr("bool"), true));
    // A dataclass refuses a plain list as a default with ValueError, because all instances would
    // share it. With list as the factory, each result gets a list of its own.
    for (const char* name : {"corrupted_files", "missing_files"})
        verify_fields.append(py::make_tuple(name, list_type, dc.attr("field")(py::arg("default_factory") = list_type)));
    l.VerifyResult = dc.attr("make_dataclass")("VerifyResult", verify_fields,
                                               py::arg("namespace") = ns("Result of a verify operation."),
                                               py::arg("module") = m.attr("__name__"));
    m.attr("VerifyResult") = l.VerifyResult;
}

// Manifest: the manifest mapping as the platform sends it, read but never
// converted or copied (its "files" and signal tables are the mapping's own).
void manifest_init(py::object self, py::object data) {
    // Fetched before anything is set, so data without a get method fails with AttributeError and
    // leaves no half-filled record. The defaults below stand in for absent keys only: a "files"
    // key that holds null gives None, not an empty dict.
    py::object get = data.attr("get");
    s::set(self, "_data", data);
    s::set(self, "era_id", get("era_id", 0));
    s::set(self, "version", get("version", 0));
    s::set(self, "base_url", get("base_url"));
    // When the key is absent, the new dict belongs to this record alone and is not put into _data.
    // An entry added to it later does not show in to_dict(), while one added to a table that came
    // with the mapping does.
    s::set(self, "files", get("files", py::dict()));
    s::set(self, "pnl_column_count", get("pnl_column_count", 0));
    s::set(self, "found_signals", get("found_signals", py::dict()));
    s::set(self, "found_strategies", get("found_strategies", py::dict()));
    s::set(self, "useful_signals", get("useful_signals", py::dict()));
}

// Copies the outer mapping only, with each key it holds, including those the record has no
// attribute for. The nested tables stay shared with the original, and a changed attribute such as
// version is not written back.
py::dict manifest_to_dict(py::object self) { return tmn::builtins().attr("dict")(s::A(self, "_data")); }

void make_manifest(py::module_& m) {
    py::dict ns = tmn::class_namespace(m, "In-memory representation of the server manifest.");
    ns["__init__"] = tmn::method_object("__init__", &manifest_init, py::arg("data"));
    ns["to_dict"] = tmn::method_object("to_dict", &manifest_to_dict, "A shallow copy of the manifest mapping.");
    s::lib().Manifest = tmn::make_class(m, "Manifest", py::make_tuple(tmn::builtins().attr("object")), ns);
}

void make_era_thread(py::module_& m) {
    py::dict ns = tmn::class_namespace(m, "Background thread for era state monitoring.");
    s::add_era_thread_methods(ns);
    s::lib().EraThread = tmn::make_class(m, "EraThread", py::make_tuple(tmn::builtins().attr("object")), ns);
}

// Assembles the class from the methods of six units, which all write into one dict. Method names
// must therefore be distinct across the units, since a dict holds one entry per name.
void make_sync_manager(py::module_& m) {
    py::dict ns = tmn::class_namespace(
        m,
        "Data synchronization manager with background polling and IPC.\n\n"
        "Use get_or_create() for singleton access keyed by canonical data_dir.\n"
        "Direct construction is allowed but does not participate in the singleton registry.");
    // These two are class attributes, so all managers of the process share them. The lock is a
    // plain threading.Lock, which is not reentrant: code that holds it must not call anything that
    // acquires it again.
    ns["_instances"] = py::dict();
    ns["_class_lock"] = s::lib().threading.attr("Lock")();
    s::add_manager_methods(ns);
    s::add_hash_cache_methods(ns);
    s::add_request_methods(ns);
    s::add_download_methods(ns);
    s::add_lifecycle_methods(ns);
    s::add_transition_methods(ns);
    // A copy would share the poll threads, stop event, locks and the on-disk
    // consumer count with acquisition counts of its own: releasing the copy
    // stopped the threads and wrote a count of zero under the original, which
    // still held its acquisition. Refused, as the threads and locks are.
    ns["__reduce_ex__"] = tmn::method_object(
        "__reduce_ex__",
        [](py::object self, py::object) -> py::object {
            // Pickling and the copy module both fall back on __reduce_ex__, so this one method
            // refuses pickle.dumps, copy.copy and copy.deepcopy alike. The wording follows the
            // interpreter's own error for a lock.
            tmn::raise(PyExc_TypeError, "cannot pickle '" + tmn::type_name(self) + "' object");
        },
        py::arg("protocol"));
    s::lib().SyncManager = tmn::make_class(m, "SyncManager", py::make_tuple(tmn::builtins().attr("object")), ns);
    s::init_fork_handling();
}

}  // namespace

// Runs once at import, and its order matters: init_lib fills Lib, the sibling modules add their
// names, and the classes come after that. An exception at any step makes the import fail.
PYBIND11_MODULE(sync, m) {
    py::options options;
    // Holds for as long as the options object lives, here to the end of the function. The
    // docstrings below then show their own text without a generated C++ signature in front.
    options.disable_function_signatures();
    m.doc() = "Era data synchronisation: verified, resumable downloads, the sync manager and era transitions.";
    s::init_lib(m);
    s::Lib& l = s::lib();

    // Bindings from the siblings; the module does not load without them.
    l.validate_bearer_transport_url =
        py::module_::import("tallowmere._wire_shield").attr("validate_bearer_transport_url");
    // The two underscore names are private to _wire_shield but needed here: renaming either of
    // them there stops this module from loading.
    l.urlsplit_masked = py::module_::import("tallowmere._wire_shield").attr("_urlsplit");
    l.is_loopback_host = py::module_::import("tallowmere._wire_shield").attr("_is_loopback_host");
    l.AuthError = py::module_::import("tallowmere.auth").attr("AuthError");
    m.attr("validate_bearer_transport_url") = l.validate_bearer_transport_url;
    // The same class object as in tallowmere.auth, so an except clause that names either one takes
    // the same errors.
    m.attr("AuthError") = l.AuthError;
    m.attr("FuturesTimeoutError") = l.FuturesTimeoutError;
    m.attr("logger") = l.logger;

    m.def("_detect_platform", &s::detect_platform, "The platform tag of the running machine.");
    // Worked out once, at load. This call runs before make_errors, so detect_platform must not
    // raise one of the module's own error classes, whose handles are still empty here.
    m.attr("CURRENT_PLATFORM") = s::detect_platform();

    m.def("_is_agent_bundle_declaration_file", &s::is_declaration, py::arg("file_path"), py::arg("file_info"),
          "Whether one manifest entry is an agent bundle declaration entry.");
    // The result may be the very mapping passed in, so a caller that wants to change it without
    // touching the original has to copy it first.
    m.def("_drop_agent_bundle_declaration_files", &s::drop_declarations, py::arg("manifest_data"),
          "The manifest mapping without declaration entries (the same object when it holds none).");
    m.def("_manifest_has_agent_bundle_declarations", &s::has_declarations, py::arg("manifest"),
          "Whether a manifest record lists any declaration entry.");
    m.def("_write_manifest_json", &s::write_manifest_json, py::arg("data_dir"), py::arg("manifest_data"),
          "Write manifest.json in data_dir atomically, as one line of ASCII JSON.");

    // Functions registered above this line may still raise these classes: registering stores only
    // a pointer, and the body reads Lib when it is called.
    make_errors(m);
    make_records(m);
    make_manifest(m);

    m.attr("_SYNC_USER_AGENT") = s::USER_AGENT;
    m.attr("_SYNC_HTTP_TIMEOUT_SECONDS") = s::HTTP_TIMEOUT_SECONDS;
    // Counts the further attempts, not all of them: 2 allows at most three requests.
    m.attr("_SYNC_HTTP_RETRIES") = s::HTTP_RETRIES;
    // 8388608 is 8 * 1024 * 1024, or 8 MiB. At this size a file of 20 MiB takes three ranged
    // requests, of 8, 8 and 4 MiB.
    m.attr("_SYNC_HTTP_CHUNK_BYTES") = s::HTTP_CHUNK_BYTES;
    m.attr("_SYNC_MAX_CONCURRENCY") = s::MAX_CONCURRENCY;
    m.attr("_REQUEST_FOR_SYNC_REUSE_SECONDS") = 2.0;
    m.attr("_SYNC_HASH_FILE_CHUNK_BYTES") = s::HASH_FILE_CHUNK_BYTES;
    m.attr("_SYNC_HASH_CACHE_FILENAME") = s::HASH_CACHE_FILENAME;
    m.attr("_SYNC_HASH_CACHE_VERSION") = s::HASH_CACHE_VERSION;
    m.attr("_SYNC_HTTP_DEADLINE_SECONDS") = s::HTTP_DEADLINE_SECONDS;
    // 67108864 is 64 * 1024 * 1024, or 64 MiB.
    m.attr("_SYNC_MANIFEST_MAX_BYTES") = s::MANIFEST_MAX_BYTES;
    // How long a stop waits for another thread of this process to give the
    // cross-process lock up before it leaves the lock file to that thread.
    m.attr("_STOP_FLOCK_WAIT_SECONDS") = 10.0;

    m.def("_sync_http_timeout_seconds", &s::http_timeout_seconds, "Per-request time-out in seconds (setting).");
    m.def("_sync_http_deadline_seconds", &s::http_deadline_seconds,
          "Whole-request deadline in seconds, per attempt (setting).");
    m.def("_sync_http_retries", &s::http_retries, "Further attempts after a timed-out request (setting).");
    m.def("_sync_http_chunk_bytes", &s::http_chunk_bytes, "Bytes per ranged download request (setting).");
    m.def("_sync_max_concurrency", &s::max_concurrency, "Maximum parallel download workers (setting).");
    // The limit does not depend on the two arguments: a batch of one file and a batch of a
    // thousand get the same answer.
    m.def(
        "_sync_parallel_timeout_seconds",
        [](py::object, py::object) -> py::object {
            std::optional<double> v = s::parallel_timeout_seconds();
            // Tests whether a limit is present, not its value, so a limit of zero comes out as 0.0
            // and only a missing one as None.
            return v ? py::object(py::float_(*v)) : py::object(py::none());
        },
        py::arg("file_count"), py::arg("max_workers"), "Time limit of one parallel download batch, or None.");

    // The time-out is converted to a C++ double, so None, which often stands for no limit in
    // Python, is refused with TypeError before anything is sent.
    m.def(
        "_urlopen_with_sync_retries",
        [](py::object req, double timeout) { return s::urlopen_with_sync_retries(req, timeout); },
        py::arg("req"), py::arg("timeout"), "Open req, asking again when the response does not come in time.");
    // A body cut at max_bytes looks like one that ends there. To notice an oversized answer, ask
    // for one byte more than the cap: with a cap of 1048576, request 1048577 and refuse a body of
    // that length.
    m.def("_http_get", &s::http_get, py::arg("url"), py::arg("token"), py::arg("range_start") = 0,
          py::arg("range_end") = -1, py::kw_only(), py::arg("max_bytes") = py::none(),
          "HTTP GET with auth header. Returns (status, headers_dict, body_bytes).");
    // Without the token the positions shift by one: the third positional argument is range_end
    // here but range_start in _http_get. Passing the ranges by keyword avoids a mix-up.
    m.def("_http_get_public", &s::http_get_public, py::arg("url"), py::arg("range_start") = 0,
          py::arg("range_end") = -1, py::kw_only(), py::arg("max_bytes") = py::none(),
          "HTTP GET without a token. Returns (status, headers_dict, body_bytes); at most max_bytes of body.");
    m.def("_sha256", &s::sha256, py::arg("data"), "SHA-256 of the bytes as 64 lower-case hexadecimal digits.");
    // The default chunk size is converted once, when the function is registered. Rebinding
    // _SYNC_HASH_FILE_CHUNK_BYTES on the module later does not change it.
    m.def("_sha256_file", &s::sha256_file, py::arg("filepath"), py::arg("chunk_bytes") = s::HASH_FILE_CHUNK_BYTES,
          "SHA-256 of the file's content, read in chunks.");
    // The temporary file is a sibling because a rename is atomic only within one file system. Its
    // name is fixed by filepath, so one path must not be written by two callers at the same time.
    m.def("_atomic_write", &s::atomic_write, py::arg("filepath"), py::arg("data"),
          "Replace filepath by data through the sibling filepath + '.tmp'.");
    m.def("_normalize_era_current_response", &s::normalize_era_current, py::arg("data"),
          "The /era/current payload as one flat era record.");
    // Judges the text alone, as it gets no data directory. Symlinks can be checked only by
    // _manifest_local_path, which knows where the file would lie.
    m.def("_safe_manifest_relative_path", &s::safe_relative_path, py::arg("file_path"),
          "The normal form of a manifest path; ManifestError for an unsafe one.");
    m.def("_manifest_local_path", &s::local_path, py::arg("data_dir"), py::arg("file_path"),
          "Resolve a manifest path inside data_dir, rejecting traversal/symlinks.");
    // The strictest of the three path checks: a file below features/ can pass, while an unrelated
    // notes.txt at the top of data_dir is refused here even though its path is otherwise
    // acceptable.
    m.def("_manifest_era_local_path", &s::era_local_path, py::arg("data_dir"), py::arg("file_path"),
          "_manifest_local_path, refused unless the file is one of the era's own (data trees, "
          "cycle_charter.json, per-era modules).");
    // The path is not percent-encoded here. Downloads request the encoded form, which download_url
    // builds from this one.
    m.def("_manifest_file_url", &s::file_url, py::arg("server_url"), py::arg("file_path"),
          py::arg("base_url") = py::none(), "The public object-store URL of a manifest file.");
    // Both spellings give the same number, era_12 and era12 each 12, so two directories can stand
    // for one era and the number alone does not identify a directory.
    m.def("_parse_era_directory_id", &s::parse_era_directory_id, py::arg("name"),
          "The era number of an era directory name (era_12, era12), or None.");
    py::set required;
    for (const char* key : {"era_id", "valid_universe_id", "rotations", "filtrations", "reductions", "features",
                            "metadata"})
        required.add(py::str(key));
    // Frozen because importers share this one object: a plain set could be changed by any of them.
    m.attr("_REQUIRED_VOCABULARY_KEYS") = py::frozenset(required);
    // Callers must go on with the returned text and not their own argument: " u1 " passes, but the
    // id is "u1".
    m.def("_validate_valid_universe_id", &s::validate_universe_id, py::arg("valid_universe_id"),
          "The trimmed universe id; SyncError unless it is one safe path segment.");
    m.def("_vocabulary_valid_universe_id_from_path", &s::universe_id_from_path, py::arg("file_path"),
          "The universe id of a features/<id>/vocabulary.json path, or None.");
    m.def("_vocabulary_manifest_paths", &s::vocabulary_paths, py::arg("manifest"),
          "The manifest's vocabulary paths, sorted.");
    m.def("_validate_vocabulary_data", &s::validate_vocabulary_data, py::arg("vocabulary"),
          py::arg("expected_era_id"), py::arg("valid_universe_id") = py::none(),
          "The vocabulary document itself, once it passed the checks.");
    m.def("_validate_vocabulary_bytes", &s::validate_vocabulary_bytes, py::arg("data"), py::arg("expected_era_id"),
          py::arg("valid_universe_id") = py::none(), "The parsed and checked vocabulary document of the bytes.");
    m.def("_validate_vocabulary_file", &s::validate_vocabulary_file, py::arg("path"), py::arg("expected_era_id"),
          py::arg("valid_universe_id") = py::none(), "The parsed and checked vocabulary document of the file.");
    // Reads the vocabularies from data_dir and fetches nothing, so the files must already be in
    // place.
    m.def("_validate_manifest_vocabulary_files", &s::validate_manifest_vocabularies, py::arg("data_dir"),
          py::arg("manifest"), "Every vocabulary of the manifest checked from data_dir: universe id to document.");
    m.def("_first_vocabulary_metadata", &s::first_vocabulary_metadata, py::arg("vocabularies"),
          "The metadata of the first vocabulary that has one, else an empty mapping.");
    m.def("_shuffle_seed_meta_path", &s::seed_meta_path, py::arg("path"), "The seed's era marker path.");
    m.def("_header_value", &s::header_value, py::arg("headers"), py::arg("name"),
          "A response header by name, whatever its letter case, or None.");
    m.def("_validate_response_era_header", &s::validate_response_era_header, py::arg("headers"),
          py::arg("expected_era_id"), py::arg("artifact"), "Check the era a response declares in X-Era-Id.");
    m.def("_write_shuffle_seed_metadata", &s::write_seed_metadata, py::arg("path"), py::arg("era_id"),
          "Write the seed's era marker atomically.");
    m.def("_validate_shuffle_seed_bytes", &s::validate_seed_bytes, py::arg("data"),
          "SyncError unless the seed is exactly 60 bytes.");
    // Without an expected era only the seed itself is checked. The 60 bytes do not say which era
    // they belong to, so a caller that cares has to pass the era and have the marker file
    // compared.
    m.def("_validate_shuffle_seed_file", &s::validate_seed_file, py::arg("path"),
          py::arg("expected_era_id") = py::none(), "Check the seed file and, for an expected era, its era marker.");

    // Until this call the openers in Lib are empty, so no step of the load above it may send a
    // request.
    s::make_openers(m);
    make_era_thread(m);
    make_sync_manager(m);
    // Its requests take the bearer token and its getter.
    tmn::quiet_arguments(m);
}
