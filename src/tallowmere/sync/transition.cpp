// Era transitions: the active-era checks, and the protocol that stops the
// searches, checks the library version, stages the new era's files, swaps
// them in, hands the era over and restarts the searches, with a clean-up at
// every exit and a fresh attempt when a newer era supersedes the one staged.
#include <cerrno>
#include <memory>

#include "common.hpp"

namespace tmn::sync {

namespace {

// Download cycles of one staged file before the transition gives up.
constexpr int MAX_STAGING_CYCLES = 8;

// ------------------------------------------------------------------ active-era checks

py::tuple fetch_active_era(py::object self, bool allow_closing) {
    Lib& l = lib();
    Triple answer = unpack3(A(self, "_http_get")(cat({A(self, "_server_url"), "/era/current"}),
                                                 py::arg("max_bytes") = STATUS_DOC_MAX_BYTES + 1));
    if (!eq(answer.status, py::int_(200)))
        fail(l.EraError, cat({"Failed to confirm active era: HTTP ", answer.status}));
    py::object record, era_id;
    try {
        record = normalize_era_current(decode_status_doc(answer.body, "Era"));
        era_id = to_int(get(record, "era_id"));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        fail_from(l.EraError, py::str("Failed to parse active era response during transition"), e);
    }
    py::object state = get(record, "state");
    bool accepted = text_eq(state, "active") || (allow_closing && text_eq(state, "closing"));
    if (!accepted)
        fail(l.EraError,
             cat({"Active era confirmation for era_id=", era_id, " returned state=", quoted(state)}));
    return py::make_tuple(era_id, record);
}

[[noreturn]] void era_mismatch(py::handle active, py::handle expected) {
    fail(lib().EraError, cat({"Active era_id=", active, " does not match requested transition era_id=", expected}));
}

py::object confirm_active_era(py::object self, py::object expected_era_id, bool allow_closing) {
    py::tuple fetched = fetch_active_era(self, allow_closing);
    py::object expected = to_int(expected_era_id);
    if (!eq(fetched[0], expected)) era_mismatch(fetched[0], expected);
    return fetched[1];
}

py::object check_superseded(py::object self, py::object expected_era_id, bool allow_closing) {
    py::object active = fetch_active_era(self, allow_closing)[0];
    py::object expected = to_int(expected_era_id);
    if (compare(active, expected, Py_GT)) return active;
    if (!eq(active, expected)) era_mismatch(active, expected);
    return py::none();
}

// ------------------------------------------------------------------ the marker

py::str own_pid() { return str_of(lib().os.attr("getpid")()); }

// A write that failed after the open had emptied the file (a full disk)
// leaves an empty marker, which names no process: the clean-up kept it, and
// consumers were refused until it grew old. An empty marker is removed at
// once; one that holds a pid (another process's) stays.
void write_marker(py::handle path) {
    if (write_text_in_place(path, own_pid(), "Failed to write transition lock file: %s")) return;
    try {
        if (exists(path) && py::len(read_whole(path, false)) == 0) lib().os.attr("remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        log("debug", "best-effort transition_lock cleanup failed for %s: %s", path, e.value());
    }
}

// Another process may have taken the marker over for a transition of its
// own: only a marker that names this process is this transition's to remove.
// One whose bytes are no text names no process of ours either; it stays, and
// its decoding error must not end a transition that has done its work.
void remove_own_marker(py::handle path) {
    try {
        if (exists(path) && eq(read_whole(path, true).attr("strip")(), own_pid())) lib().os.attr("remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
        log("debug", "best-effort transition_lock cleanup failed for %s: %s", path, e.value());
    }
}

// ------------------------------------------------------------------ the owed ledger purge

// The eras an advance purges the ledger for, written before "manifest.json"
// names the new era and removed once the purge is done: a process that ends
// in between leaves the new era in place, so no transition runs again, and
// without this record the old era's queued and retry submissions would stay
// for the new era's search to claim.
py::object purge_record_path(py::handle data_dir) { return join(data_dir, ERA_PURGE_RECORD); }

// A file system that offers no sync (EINVAL, ENOTSUP) cannot make the
// record more durable than it is: its refusal must not end the transition.
bool sync_unsupported(py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) return false;
    py::object code = attr_or_none(e.value(), "errno");
    return eq(code, py::int_(EINVAL)) || eq(code, py::int_(ENOTSUP)) || eq(code, py::int_(EOPNOTSUPP));
}

void fsync_tolerant(py::handle fd) {
    try {
        lib().os.attr("fsync")(fd);
    } catch (py::error_already_set& e) {
        if (!sync_unsupported(e)) throw;
    }
}

// The record is synced, and its name with the directory, before the
// manifest that commits the era is written: after a power loss the commit
// may stand while a record that was only written may be gone or empty, and
// an empty one can never be read, so the purge it owes never came.
void write_purge_record(py::handle data_dir, py::handle new_era_id, py::handle previous_era_id) {
    Lib& l = lib();
    py::dict doc;
    doc["new_era_id"] = to_int(new_era_id);
    doc["previous_era_id"] = previous_era_id.is_none() ? py::object(py::none()) : to_int(previous_era_id);
    py::object data = l.json.attr("dumps")(doc).attr("encode")("utf-8");
    py::object path = purge_record_path(data_dir);
    py::object tmp = path + py::str(".tmp");
    py::object os = l.os;
    py::object fd = os.attr("open")(tmp, A(os, "O_WRONLY") | A(os, "O_CREAT") | A(os, "O_TRUNC"), 0666);
    try {
        py::object rest = builtins().attr("memoryview")(data);
        while (py::len(rest) > 0) {
            py::object written = os.attr("write")(fd, rest);
            rest = rest[py::slice(written.cast<Py_ssize_t>(), static_cast<Py_ssize_t>(py::len(rest)), 1)];
        }
        fsync_tolerant(fd);
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
    os.attr("replace")(tmp, path);
    // A directory that cannot be opened (some platforms open none) or synced
    // leaves the record as durable as the platform makes a rename.
    try {
        py::object dir_fd = os.attr("open")(data_dir, A(os, "O_RDONLY"));
        try {
            os.attr("fsync")(dir_fd);
        } catch (...) {
            os.attr("close")(dir_fd);
            throw;
        }
        os.attr("close")(dir_fd);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        log("debug", "Could not sync the directory of the ledger purge record %s: %s", path, e.value());
    }
}

void drop_purge_record(py::handle data_dir) {
    py::object path = purge_record_path(data_dir);
    try {
        if (exists(path)) lib().os.attr("remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        // Left in place, it only repeats a purge that removes nothing more.
        log("warning", "Failed to remove the ledger purge record %s: %s", path, e.value());
    }
}

// The ledger of the data directory, opened with the directory's identity
// when the host names one (else without), purged of the eras no longer kept
// and closed whether or not the purge succeeded.
void purge_ledger(py::handle quest_ledger, py::handle data_dir, py::handle new_era_id, py::handle previous_era_id) {
    py::object tracker;
    try {
        py::object resolve = py::module_::import("tallowmere.identity").attr("resolve_identity_for_data_dir");
        py::object identity;
        try {
            identity = resolve(data_dir);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            identity = py::none();
        }
        tracker = A(quest_ledger, "SearchTracker")(data_dir, py::arg("identity") = identity);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        tracker = A(quest_ledger, "SearchTracker")(data_dir);
    }
    try {
        tracker.attr("handle_era_transition")(py::arg("new_era_id") = new_era_id,
                                              py::arg("previous_era_id") = previous_era_id);
    } catch (...) {
        tracker.attr("close")();
        throw;
    }
    tracker.attr("close")();
}

// The era that "manifest.json" of the data directory names, or None when
// there is none that can be read.
py::object committed_era(py::handle data_dir) {
    py::object path = join(data_dir, "manifest.json");
    try {
        py::object doc = lib().json.attr("loads")(read_whole(path, true));
        if (!is_mapping(doc)) return py::none();
        py::object era = get(doc, "era_id");
        if (era.is_none() || PyBool_Check(era.ptr())) return py::none();
        return to_int(era);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        return py::none();
    }
}

// ------------------------------------------------------------------ one attempt

struct Progress {
    long completed = 0;
    long total = 0;
};

struct Attempt {
    py::object self, deployment, quest_ledger, new_era_id, kill, restart;
    py::object previous = py::none();
    bool real_advance = true;
    bool allow_closing = false;
    py::object marker;
    py::object staging_dir = py::none();
    py::object superseded = py::none();
    py::object new_manifest, new_data;
    py::list staged;
    bool reached_swap = false;
};

py::object confirm(Attempt& at) {
    return A(at.self, "_confirm_active_era")(at.new_era_id, py::arg("allow_closing") = at.allow_closing);
}

py::object superseded_by(Attempt& at) {
    return A(at.self, "_check_transition_superseded")(at.new_era_id, py::arg("allow_closing") = at.allow_closing);
}

// Where auto_update put the wheel: the result's own record of it, else the
// newest of the release tooling's install directories.
py::object install_directory(py::handle result) {
    py::object where = attr_or_none(result, "install_dir");
    if (!where.is_none()) return where;
    try {
        // The temporary location is taken as it is named, glob characters
        // ("[", "*", "?") included.
        py::object base = py::module_::import("glob").attr("escape")(
            py::module_::import("tempfile").attr("gettempdir")());
        py::object pattern = lib().os_path.attr("join")(base, "tallowmere_auto_update_*");
        py::list found = py::module_::import("glob").attr("glob")(pattern);
        if (py::len(found) > 0)
            return builtins().attr("max")(found, py::arg("key") = lib().os_path.attr("getmtime"));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
    }
    return py::str("a temporary directory");
}

void library_gate(Attempt& at) {
    py::object d = at.deployment;
    py::object current = A(d, "_CURRENT_VERSION");
    py::object newer;
    try {
        newer = A(d, "check_update")(current);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ConnectionError)) throw;
        log("warning", "Could not check local wheel cache for library update: %s", e.value());
        newer = py::none();
    }
    py::object record = confirm(at);
    py::object min_ver = get(record, "min_library_version", py::str("0.0.0"));
    bool below = false;
    auto invalid_minimum = [&](py::handle err) {
        log("warning", "Invalid min_library_version from era config: %s", err);
        min_ver = current;
    };
    if (!min_ver.is_none() && !PyUnicode_Check(min_ver.ptr())) {
        // The record is the platform's JSON: a number there (1.5, 2) is no
        // version text, and the tooling's comparison, which reads text only,
        // raised AttributeError for it, which ended the transition.
        invalid_minimum(error(PyExc_ValueError, cat({"Invalid version: ", min_ver, ". Must be MAJOR.MINOR.PATCH"})));
    } else {
        try {
            below = compare(A(d, "_compare_versions")(current, min_ver), py::int_(0), Py_LT);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            invalid_minimum(e.value());
        }
    }
    py::object refusal_cls = A(d, "LibraryUpdateRequired");
    auto refusal = [&](py::handle detail) {
        return error(refusal_cls, cat({"tallowmere >= ", min_ver, " required for era ", to_int(at.new_era_id), detail,
                                       ". Build a local wheel with build_wheel() and install it with: pip install "
                                       "--upgrade /path/to/tallowmere-*.whl"}));
    };
    if (!newer.is_none()) {
        try {
            py::object result = A(d, "auto_update")(min_ver);
            if (truthy(attr_or(result, "success", py::bool_(true)))) {
                if (below) {
                    // The wheel went into a directory of its own; this process still
                    // runs the old library, which the era does not accept.
                    py::object installed = attr_or_none(result, "new_version");
                    py::object where = install_directory(result);
                    log("warning", "Auto-update installed tallowmere %s into %s; this process still runs %s", installed,
                        where, current);
                    raise_instance(refusal(cat({"; auto-update installed ", installed, " into ", where,
                                                ", which this process does not load"})));
                }
            } else {
                py::object text = attr_or(result, "warning", py::str("Could not auto-update to latest."));
                log("warning", "Auto-update failed: %s", text);
                if (below) raise_instance(refusal(cat({"; auto-update failed: ", text})));
            }
        } catch (py::error_already_set& e) {
            if (e.matches(refusal_cls) || !ordinary(e)) throw;
            log("warning", "Auto-update failed: %s", e.value());
            if (below) raise_instance_from(refusal(cat({"; auto-update failed: ", e.value()})), e.value());
        }
        return;
    }
    if (below) raise_instance(refusal(py::str("")));
}

bool applies(py::handle info, py::handle platform) {
    py::object file_platform = get(info, "platform", py::str(""));
    return !(is_module_kind(get(info, "kind", py::str(""))) && truthy(file_platform) && !eq(file_platform, platform));
}

void note_superseded(Attempt& at, py::handle era) {
    at.superseded = to_int(era);
    set(at.self, "_status_message", cat({"Era ", at.new_era_id, " superseded by era ", at.superseded,
                                         "; restarting transition."}));
}

// A staging file that holds the whole expected size failed its checksum:
// resumed, it would ask for bytes past its end on every later cycle.
void discard_whole_staging_file(py::handle staging_dir, py::handle path, py::handle info) {
    Lib& l = lib();
    py::object tmp = local_path(staging_dir, path) + py::str(".tmp");
    try {
        py::object size = get(info, "size_bytes", py::int_(0));
        if (!truthy(size) || compare(l.os_path.attr("getsize")(tmp), size, Py_GE)) l.os.attr("remove")(tmp);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// The staging directories of other eras: a process killed during a
// transition left its own, which only a transition to that same era would
// remove; once the platform has moved on (or that era is in place) none
// ever comes, and each could hold a whole era's files. The cross-process
// lock is held, so no other transition is staging into one of them.
void sweep_other_staging_dirs(py::handle data_dir, py::handle own) {
    Lib& l = lib();
    py::object names;
    try {
        names = l.os.attr("listdir")(data_dir);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    py::str prefix(".transition_era"), suffix(".tmp");
    for (py::handle name : names) {
        if (!PyUnicode_Check(name.ptr()) || PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1) != 1 ||
            PyUnicode_Tailmatch(name.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1) != 1)
            continue;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
        const Py_ssize_t head = PyUnicode_GET_LENGTH(prefix.ptr()), tail = PyUnicode_GET_LENGTH(suffix.ptr());
        if (n <= head + tail) continue;
        py::object era = steal(PyUnicode_Substring(name.ptr(), head, n - tail));
        if (!truthy(era.attr("isdigit")()) || !truthy(era.attr("isascii")())) continue;
        py::object path = l.os_path.attr("join")(data_dir, name);
        if (eq(path, own) || truthy(l.os_path.attr("islink")(path)) || !truthy(l.os_path.attr("isdir")(path))) continue;
        l.shutil.attr("rmtree")(path, py::arg("ignore_errors") = true);
    }
}

void stage(Attempt& at) {
    Lib& l = lib();
    py::object self = at.self;
    py::object data_dir = A(self, "_data_dir");
    Triple answer = fetch_manifest(self);
    if (!eq(answer.status, py::int_(200)))
        fail(l.SyncError, cat({"Failed to fetch era ", at.new_era_id, " manifest: HTTP ", answer.status}));
    // The declaration files that go with the era's modules are never kept, as
    // in a sync run; among the era's own files they would refuse the staging.
    at.new_data = drop_declarations(decode_manifest(answer.body));
    if (is_mapping(at.new_data)) require_file_table(at.new_data);
    at.new_manifest = l.Manifest(at.new_data);
    py::object era_value = A(at.new_manifest, "era_id");
    py::object manifest_era;
    try {
        manifest_era = to_int(era_value);
    } catch (py::error_already_set& e) {
        if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))) throw;
        fail_from(l.EraError, cat({"Era transition manifest has invalid era_id=", quoted(era_value)}), e);
    }
    py::object wanted = to_int(at.new_era_id);
    if (!eq(manifest_era, wanted))
        fail(l.EraError,
             cat({"Era transition manifest era_id=", manifest_era, " does not match active era_id=", wanted}));
    py::object platform = current_platform();
    py::object files = A(at.new_manifest, "files");
    py::list entries;
    py::dict distinct;
    for (py::handle item : files.attr("items")()) {
        auto [path, info] = unpack2(item);
        if (!applies(info, platform)) continue;
        // Module files are pinned by digest and size, and every file must be
        // one the era owns, before anything is fetched.
        require_module_integrity(path, info);
        require_distinct_file(distinct, era_local_path(data_dir, path), path);
        entries.append(item);
    }
    auto progress = std::make_shared<Progress>();
    progress->total = static_cast<long>(py::len(entries));

    at.staging_dir = l.os_path.attr("join")(data_dir, cat({".transition_era", manifest_era, ".tmp"}));
    sweep_other_staging_dirs(data_dir, at.staging_dir);
    if (truthy(l.os_path.attr("lexists")(at.staging_dir))) l.shutil.attr("rmtree")(at.staging_dir);
    l.os.attr("makedirs")(at.staging_dir, py::arg("exist_ok") = true);

    // The live files are only read, in chunks, several at a time; the sync's
    // hash cache plays no part. What differs is staged.
    py::list locals, present;
    for (py::handle item : entries) {
        py::str local = local_path(data_dir, borrow(item)[py::int_(0)]);
        locals.append(local);
        if (exists(local)) present.append(local);
    }
    const long long workers = std::max<long long>(1, max_concurrency());
    py::object pool = l.ThreadPoolExecutor(py::arg("max_workers") = workers, py::arg("thread_name_prefix") = "tm-sync");
    py::dict digests;
    try {
        py::list hashed = builtins().attr("list")(pool.attr("map")(A(l.module, "_sha256_file"), present));
        for (size_t k = 0; k < py::len(present); ++k) digests[present[k]] = hashed[k];
    } catch (...) {
        pool.attr("shutdown")(py::arg("wait") = true);
        throw;
    }
    py::list to_stage;
    for (size_t k = 0; k < py::len(entries); ++k) {
        auto [path, info] = unpack2(entries[k]);
        py::object live = digests.attr("get")(locals[k]);
        if (!live.is_none() && eq(live, get(info, "sha256", py::str("")))) {
            ++progress->completed;
            continue;
        }
        to_stage.append(entries[k]);
    }

    py::object sync_result_cls = l.SyncResult;
    py::object base = A(at.new_manifest, "base_url");
    py::object download = A(self, "_download_file");
    py::object check = A(self, "_check_transition_superseded");
    py::object era_arg = at.new_era_id;
    py::object staging_dir = at.staging_dir;
    const bool allow_closing = at.allow_closing;
    auto newer_era = std::make_shared<py::object>(py::none());
    // Set once a file has failed: the transition ends with that error, so
    // the files after it are not fetched (each into a staging directory the
    // clean-up throws away, the lock held all the while) nor tried again.
    auto failed = std::make_shared<bool>(false);
    py::list staged;
    // One file: asks whether the transition is superseded, then downloads
    // into the staging directory in cycles while the checksum keeps failing.
    auto stage_one_body = [=](py::object item) mutable {
        Lib& l = lib();
        auto [path, info] = unpack2(item);
        auto superseded = [&]() {
            if (!newer_era->is_none()) return true;
            py::object newer = check(era_arg, py::arg("allow_closing") = allow_closing);
            if (newer.is_none()) return false;
            *newer_era = newer;
            return true;
        };
        if (superseded()) return;
        py::object sync_result = sync_result_cls();
        set(sync_result, "era_id", to_int(era_arg));
        long long transition_retry = 0;
        for (int cycle = 1;; ++cycle) {
            py::cpp_function report_retry([self, progress](double wait_s) {
                long long seconds = std::max<long long>(1, static_cast<long long>(wait_s));
                set(self, "_status_message",
                    cat({"Download interrupted, retrying in ", seconds, "s (", progress->completed, "/",
                         progress->total, " files complete)"}));
            });
            set(self, "_status_message", py::none());
            py::dict download_info = builtins().attr("dict")(info);
            if (truthy(base)) download_info["_manifest_base_url"] = base;
            try {
                download(path, download_info, sync_result, py::arg("retry_status_callback") = report_retry,
                         py::arg("target_data_dir") = staging_dir);
                staged.append(path);
                ++progress->completed;
                return;
            } catch (py::error_already_set& e) {
                if (!e.matches(l.IntegrityError)) throw;
                if (*failed || superseded()) return;
                if (cycle >= MAX_STAGING_CYCLES) throw;
                discard_whole_staging_file(staging_dir, path, info);
                double wait_s = std::min(60.0, static_cast<double>(1LL << std::min<long long>(transition_retry, 30)));
                report_retry(wait_s);
                l.time.attr("sleep")(wait_s);
                ++transition_retry;
                if (*failed) return;
            }
        }
    };
    py::cpp_function stage_one([stage_one_body, failed](py::object item) mutable {
        if (*failed) return;
        try {
            stage_one_body(item);
        } catch (...) {
            *failed = true;
            throw;
        }
    });
    py::object first_error = py::none();
    try {
        py::list futures;
        for (py::handle item : to_stage) futures.append(pool.attr("submit")(stage_one, item));
        for (py::handle future : futures) {
            if (!first_error.is_none()) {
                future.attr("cancel")();
                continue;
            }
            py::object exc = future.attr("exception")();
            if (!exc.is_none()) first_error = exc;
        }
    } catch (...) {
        // An interrupt while the files are staged: the files not yet begun
        // are not fetched before it reaches the caller.
        *failed = true;
        pool.attr("shutdown")(py::arg("wait") = true, py::arg("cancel_futures") = true);
        throw;
    }
    pool.attr("shutdown")(py::arg("wait") = true);
    if (!first_error.is_none()) raise_instance(first_error);
    for (py::handle item : to_stage) {
        py::object path = borrow(item)[py::int_(0)];
        if (contains(staged, path)) at.staged.append(path);
    }
    // Files were staged side by side: one more look catches an era that
    // became active after the last of them began. Asked too when every live
    // file matched: the swap's own check would only refuse a newer era as a
    // mismatch, so the transition failed where it should move on to that era.
    if (newer_era->is_none() && py::len(entries) > 0) *newer_era = superseded_by(at);
    if (!newer_era->is_none()) {
        note_superseded(at, *newer_era);
        return;
    }
    set(self, "_status_message", py::none());
}

void swap(Attempt& at) {
    Lib& l = lib();
    py::object self = at.self;
    py::object data_dir = A(self, "_data_dir");
    A(self, "_download_vocabulary")(at.new_manifest, py::arg("target_data_dir") = at.staging_dir);
    A(self, "_download_shuffle_seed")(at.new_manifest, py::arg("target_data_dir") = at.staging_dir);
    confirm(at);
    for (py::handle path : at.staged) {
        py::str staged_path = era_local_path(at.staging_dir, path);
        py::str live = era_local_path(data_dir, path);
        py::object parent = l.os_path.attr("dirname")(live);
        if (truthy(parent)) l.os.attr("makedirs")(parent, py::arg("exist_ok") = true);
        l.os.attr("replace")(staged_path, live);
    }
    for (const char* name : {"shuffle_seed.enc", "shuffle_seed.enc.meta.json"}) {
        py::object source = join(at.staging_dir, name);
        if (exists(source)) l.os.attr("replace")(source, join(data_dir, name));
    }
    py::object old_manifest = A(self, "_manifest");
    if (at.real_advance) write_purge_record(data_dir, at.new_era_id, at.previous);
    atomic_write(join(data_dir, "manifest.json"), manifest_json_bytes(at.new_data));
    set(self, "_manifest", at.new_manifest);
    confirm(at);

    py::object new_files = A(at.new_manifest, "files");
    if (!old_manifest.is_none()) {
        // Where the new era's files lie: an old key spelled otherwise ("./",
        // a doubled or back slash) may name one of them, which stays.
        py::set new_places;
        for (py::handle path : new_files) {
            try {
                new_places.add(era_local_path(data_dir, path));
            } catch (py::error_already_set& e) {
                if (!e.matches(l.ManifestError)) throw;
            }
        }
        for (py::handle path : A(old_manifest, "files")) {
            if (contains(new_files, path)) continue;
            // An old entry that names no file of the era (a manifest kept from
            // before such entries were refused) removes nothing.
            py::object old_path;
            try {
                old_path = era_local_path(data_dir, path);
            } catch (py::error_already_set& e) {
                if (!e.matches(l.ManifestError)) throw;
                log("warning", "Old manifest entry %r left in place: %s", path, e.value());
                continue;
            }
            if (contains(new_places, old_path)) continue;
            if (exists(old_path)) l.os.attr("remove")(old_path);
        }
    }
    py::set keep;
    for (py::handle path : new_files) {
        keep.add(path);
        try {
            keep.add(safe_relative_path(path));
        } catch (py::error_already_set& e) {
            if (!e.matches(l.ManifestError)) throw;
        }
    }
    keep.add(py::str("manifest.json"));
    keep.add(py::str("shuffle_seed.enc"));
    py::object sep = l.os.attr("sep");
    for (py::handle level : l.os.attr("walk")(data_dir)) {
        py::object dirpath = borrow(PyTuple_GET_ITEM(level.ptr(), 0));
        py::object dirnames = borrow(PyTuple_GET_ITEM(level.ptr(), 1));
        py::list visible;
        for (py::handle d : dirnames)
            if (PyUnicode_Tailmatch(d.ptr(), py::str(".").ptr(), 0, PY_SSIZE_T_MAX, -1) != 1) visible.append(d);
        if (PyList_SetSlice(dirnames.ptr(), 0, PY_SSIZE_T_MAX, visible.ptr()) < 0) throw py::error_already_set();
        for (py::handle name : borrow(PyTuple_GET_ITEM(level.ptr(), 2))) {
            py::object full = l.os_path.attr("join")(dirpath, name);
            py::object rel = l.os_path.attr("relpath")(full, data_dir).attr("replace")(sep, "/");
            if (PyUnicode_Tailmatch(rel.ptr(), py::str(".").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) continue;
            if (contains(keep, rel)) continue;
            for (const char* tree : DATA_TREES) {
                if (PyUnicode_Tailmatch(rel.ptr(), cat({tree, "/"}).ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) {
                    l.os.attr("remove")(full);
                    break;
                }
            }
        }
    }
    A(self, "_schedule_cleanup_old_eras")(py::arg("keep_current") = true);
}

void hand_over(Attempt& at) {
    py::object self = at.self;
    py::object data_dir = A(self, "_data_dir");
    if (at.real_advance) {
        try {
            py::module_::import("tallowmere.auth").attr("notify_era_change")(at.new_era_id);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to notify auth about era change: %s", e.value());
        }
        purge_ledger(at.quest_ledger, data_dir, at.new_era_id, at.previous);
        drop_purge_record(data_dir);
    }
    set(self, "_vocabulary", validate_manifest_vocabularies(data_dir, at.new_manifest));
    if (!at.restart.is_none() && truthy(at.restart)) {
        confirm(at);
        at.restart();
    }
}

void clean_up(Attempt& at, bool sweep) {
    Lib& l = lib();
    py::object self = at.self;
    set(self, "_status_message", py::none());
    set(self, "_in_transition", py::bool_(false));
    // The staging directory and the marker go while the lock is still held.
    // Given up first, the next holder (a transition of another process, or of
    // this one, to the same era) may already be staging into a directory of
    // the same name, whose files the removal took from under it, or have
    // written its own marker, which names this process when it is this one.
    try {
        if (!at.staging_dir.is_none() && truthy(l.os_path.attr("isdir")(at.staging_dir)))
            l.shutil.attr("rmtree")(at.staging_dir, py::arg("ignore_errors") = true);
        if (sweep) {
            // Swept while the lock is still held, so no other process's partial
            // downloads are taken away.
            try {
                purge_tmp(A(self, "_data_dir"), true, "Failed to clean superseded tmp files: %s");
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                log("debug", "Failed to clean superseded tmp files: %s", e.value());
            }
        }
        remove_own_marker(at.marker);
    } catch (py::error_already_set&) {
        // An interrupt in the clean-up (the removal walks a whole tree) still
        // gives the lock back: kept, it held every later transition and sync
        // of the directory, this process's own included, waiting for good.
        // What is left over the next holder sweeps.
        try {
            remove_own_marker(at.marker);
        } catch (py::error_already_set&) {
        }
        try {
            release_flock(self);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    release_flock(self);
}

py::object trigger_era_transition(py::object self, py::object new_era_id, py::object kill_searches_fn,
                                  py::object restart_searches_fn) {
    // Marks this thread as the one running a transition of this manager (the
    // mark is keyed by the manager): a stop called from inside it (an era
    // callback) cannot wait for it to end.
    SyncPassMark transition_on_this_thread(self);
    for (;;) {
        Attempt at;
        at.self = self;
        // The era monitor hands on the platform's value as it came: as text
        // ("2") it was compared with the held era as text ("10" below "9")
        // or failed against a number, and reached the ledger's purge so.
        at.new_era_id = to_int(new_era_id);
        at.kill = kill_searches_fn;
        at.restart = restart_searches_fn;
        at.deployment = py::module_::import("tallowmere.deployment");
        at.quest_ledger = py::module_::import("tallowmere.quest_ledger");
        py::object held = A(self, "_manifest");
        // The held manifest keeps the platform's value as it came ("1" as
        // text passes a sync): compared with the new era as text, it ended
        // every later transition in TypeError.
        if (!held.is_none()) {
            py::object era = A(held, "era_id");
            at.previous = era.is_none() ? era : to_int(era);
        }
        at.real_advance = at.previous.is_none() || compare(at.new_era_id, at.previous, Py_GT);
        at.allow_closing = !at.real_advance;
        set(self, "_in_transition", py::bool_(true));
        at.marker = join(A(self, "_data_dir"), ".transition_lock");
        write_marker(at.marker);
        try {
            acquire_flock(self);
        } catch (...) {
            set(self, "_in_transition", py::bool_(false));
            remove_own_marker(at.marker);
            throw;
        }
        // Taken over again once the lock is held: a transition that finished
        // meanwhile (of another process, or of this one on another thread)
        // may have removed or rewritten the marker and, when of this one,
        // cleared the flag, which would let the poll thread and stops take
        // this transition for none.
        set(self, "_in_transition", py::bool_(true));
        try {
            write_marker(at.marker);
            if (!at.kill.is_none() && truthy(at.kill)) at.kill();
            library_gate(at);
            stage(at);
            if (at.superseded.is_none()) {
                at.reached_swap = true;
                swap(at);
                hand_over(at);
            }
        } catch (py::error_already_set& e) {
            // A repeat of the current era that failed before the swap leaves
            // the data as they were: the searches it stopped may go on.
            if (ordinary(e) && !at.real_advance && !at.reached_swap && !at.restart.is_none() && truthy(at.restart)) {
                if (attempt(at.restart, "warning", "Restart searches callback failed: %s"))
                    set(e.value(), "_searches_restarted", py::bool_(true));
            }
            clean_up(at, false);
            throw;
        } catch (...) {
            clean_up(at, false);
            throw;
        }
        if (at.superseded.is_none()) {
            clean_up(at, false);
            return py::none();
        }
        clean_up(at, true);
        new_era_id = at.superseded;
    }
}

}  // namespace

void complete_owed_purge(py::object self) {
    py::object data_dir = A(self, "_data_dir");
    py::object path = purge_record_path(data_dir);
    if (!exists(path)) return;
    py::object new_era = py::none();
    try {
        py::object doc = lib().json.attr("loads")(read_whole(path, true));
        new_era = to_int(get(doc, "new_era_id"));
        py::object previous = get(doc, "previous_era_id");
        if (!previous.is_none()) previous = to_int(previous);
        py::object committed = committed_era(data_dir);
        // Not committed: the old era is still the live one, and the
        // transition that runs again purges. A later era in place had its own.
        if (committed.is_none() || compare(committed, new_era, Py_LT)) return;
        if (eq(committed, new_era)) {
            purge_ledger(py::module_::import("tallowmere.quest_ledger"), data_dir, new_era, previous);
            log("info", "Completed the ledger purge of the transition to era %s", new_era);
        }
        drop_purge_record(data_dir);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        log("warning", "Failed to complete the ledger purge of the transition to era %s: %s", new_era, e.value());
    }
}

void add_transition_methods(py::dict& ns) {
    ns["_fetch_active_era_for_transition"] =
        method_object("_fetch_active_era_for_transition", &fetch_active_era, py::arg("allow_closing") = false,
                      "(era id, era record) of the active era; EraError unless it is active (or closing, when allowed).");
    ns["_confirm_active_era"] =
        method_object("_confirm_active_era", &confirm_active_era, py::arg("expected_era_id"),
                      py::arg("allow_closing") = false, "The era record of the active era, which must be the expected one.");
    ns["_check_transition_superseded"] = method_object(
        "_check_transition_superseded", &check_superseded, py::arg("expected_era_id"), py::arg("allow_closing") = false,
        "The id of a newer active era, or None when the expected era is the active one.");
    ns["trigger_era_transition"] =
        method_object("trigger_era_transition", &trigger_era_transition, py::arg("new_era_id"),
                      py::arg("kill_searches_fn") = py::none(), py::arg("restart_searches_fn") = py::none(),
                      "Handle era transition: kill, update, re-auth, sync, restart.");
}

}  // namespace tmn::sync
