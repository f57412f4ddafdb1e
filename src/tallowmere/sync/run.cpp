// One sync run: the manager's request methods, the version check, and the
// run itself (purge, version shortcut, manifest fetch, same-version repair,
// download plan, transfer and commit through manifest.json).
#include "common.hpp"

namespace tmn::sync {

namespace {

py::object manager_http_get(py::object self, py::object url, long long range_start, long long range_end,
                            py::object max_bytes) {
    // A fresh token for every request: nothing is cached here.
    py::object token = A(self, "_get_token")();
    py::object get = A(lib().module, "_http_get");
    if (max_bytes.is_none()) return get(url, token, range_start, range_end);
    return get(url, token, range_start, range_end, py::arg("max_bytes") = max_bytes);
}

py::object manager_http_get_public(py::object self, py::object url, long long range_start, long long range_end,
                                   py::object max_bytes) {
    py::object get = A(lib().module, "_http_get_public");
    if (max_bytes.is_none()) return get(url, range_start, range_end);
    return get(url, range_start, range_end, py::arg("max_bytes") = max_bytes);
}

bool needs_sync(py::object self) {
    py::str url = cat({A(self, "_server_url"), "/data/manifest/version"});
    Triple answer;
    try {
        answer = unpack3(A(self, "_http_get")(url, py::arg("max_bytes") = STATUS_DOC_MAX_BYTES + 1));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        return true;
    }
    py::object manifest = A(self, "_manifest");
    if (manifest.is_none()) return true;
    if (!eq(answer.status, py::int_(200))) return true;
    py::object data = decode_status_doc(answer.body, "Manifest version");
    py::object server_version = data.attr("get")("version", 0);
    return !eq(server_version, A(manifest, "version"));
}

py::object sync(py::object self) {
    py::object lock = A(self, "_sync_lock");
    refuse_nested_sync(lock);
    Hold hold(lock);
    SyncPassMark mark(lock);
    return locked_sync_pass(self);
}

void fill_vocabulary_dims(py::handle result, py::handle vocabularies) {
    if (vocabularies.is_none() || !truthy(vocabularies)) return;
    py::object meta = first_vocabulary_metadata(vocabularies);
    for (const char* key : {"t_signal_is", "t_strategy_is", "n_instruments"}) set(result, key, get(meta, key, py::int_(0)));
}

long count_kind(py::handle files, const char* kind) {
    long n = 0;
    for (py::handle info : files.attr("values")())
        if (text_eq(get(info, "kind"), kind)) ++n;
    return n;
}

// Distinct second path components of the keys below `prefix`.
long count_dirs(py::handle paths, const char* prefix) {
    py::set dirs;
    py::str pre(prefix);
    for (py::handle fp : paths) {
        if (!PyUnicode_Check(fp.ptr()) || PyUnicode_Tailmatch(fp.ptr(), pre.ptr(), 0, PY_SSIZE_T_MAX, -1) != 1)
            continue;
        py::list parts = fp.attr("split")("/");
        if (py::len(parts) >= 2) dirs.add(parts[1]);
    }
    return static_cast<long>(py::len(dirs));
}

py::object new_result(py::handle era_id) {
    py::object result = lib().SyncResult();
    if (!era_id.is_none()) set(result, "era_id", era_id);
    return result;
}

// The unchanged-version shortcut: the held manifest and its local files are
// sound; nothing is fetched or written. None when the run must go on.
py::object unchanged_version(py::object self, py::object manifest, py::object local_era) {
    Lib& l = lib();
    py::object data_dir = A(self, "_data_dir");
    try {
        py::dict local = validate_manifest_vocabularies(data_dir, manifest);
        validate_seed_file(join(data_dir, "shuffle_seed.enc"), to_int(A(manifest, "era_id")));
        set(self, "_vocabulary", local);
        py::object result = new_result(local_era);
        set(result, "pnl_column_count", A(manifest, "pnl_column_count"));
        set(result, "n_features", py::int_(count_kind(A(manifest, "files"), "feature")));
        fill_vocabulary_dims(result, A(self, "_vocabulary"));
        return result;
    } catch (py::error_already_set& e) {
        if (!e.matches(l.SyncError)) throw;
        log("warning", "Manifest version matched but local metadata needs repair: %s", e.value());
    }
    return py::none();
}

// The local file of an entry a run installs, once it passed the checks of
// every manifest a run adopts; none for a vocabulary (fetched on its own,
// checked there) or another platform's module (never fetched).
py::object checked_entry(py::handle data_dir, py::handle file_path, py::handle file_info, py::dict& distinct,
                         py::handle platform) {
    if (!universe_id_from_path(file_path).is_none()) {
        // Fetched on its own, but still a file: an entry inside it made a
        // directory in its place, which failed every later sync. Two keys
        // for one vocabulary fetch it twice, as before.
        require_distinct_file(distinct, era_local_path(data_dir, file_path), file_path, false);
        return py::none();
    }
    py::object file_platform = get(file_info, "platform", py::str(""));
    if (is_module_kind(get(file_info, "kind", py::str(""))) && truthy(file_platform) && !eq(file_platform, platform))
        return py::none();
    // Refused before any download: a module file is loaded as code.
    require_module_integrity(file_path, file_info);
    // Refused before anything is hashed or fetched: the server names only
    // the era's own files, never the user's.
    py::str local = era_local_path(data_dir, file_path);
    require_distinct_file(distinct, local, file_path);
    return std::move(local);
}

py::object same_version(py::object self, py::object server_manifest, py::object server_data) {
    Lib& l = lib();
    py::object data_dir = A(self, "_data_dir");
    // Adopted here without a plan, the manifest passes the plan's checks all
    // the same: held, an entry naming the user's wallet was listed to the
    // consumers as a found signal's file, and one leading out of the
    // directory failed every request for the found files.
    {
        py::dict distinct;
        py::object platform = current_platform();
        for (py::handle item : A(server_manifest, "files").attr("items")()) {
            auto [file_path, file_info] = unpack2(item);
            checked_entry(data_dir, file_path, file_info, distinct, platform);
        }
    }
    py::object seed_path = join(data_dir, "shuffle_seed.enc");
    bool vocab_needs_repair = false, seed_needs_repair = false;
    py::object local = py::none();
    try {
        local = validate_manifest_vocabularies(data_dir, server_manifest);
    } catch (py::error_already_set& e) {
        if (!e.matches(l.SyncError)) throw;
        vocab_needs_repair = true;
    }
    py::object era = to_int(A(server_manifest, "era_id"));
    try {
        validate_seed_file(seed_path, era);
    } catch (py::error_already_set& e) {
        if (!e.matches(l.SyncError)) throw;
        seed_needs_repair = true;
    }
    if (!vocab_needs_repair && !seed_needs_repair) {
        set(self, "_vocabulary", local);
        set(self, "_manifest", server_manifest);
        write_manifest_json(data_dir, server_data);
        return new_result(era);
    }
    py::object result = new_result(era);
    if (vocab_needs_repair) {
        A(self, "_download_vocabulary")(server_manifest);
        set(result, "vocabulary_downloaded", py::bool_(true));
    }
    if (seed_needs_repair) {
        A(self, "_download_shuffle_seed")(server_manifest);
        set(result, "shuffle_seed_downloaded", py::bool_(true));
    }
    if (A(self, "_vocabulary").is_none() || vocab_needs_repair)
        set(self, "_vocabulary", validate_manifest_vocabularies(data_dir, server_manifest));
    fill_vocabulary_dims(result, A(self, "_vocabulary"));
    set(self, "_manifest", server_manifest);
    write_manifest_json(data_dir, server_data);
    return result;
}

// Whether the held manifest's entry for a path records the server's digest and size.
bool held_entry_matches(py::handle held_files, py::handle file_path, py::handle info) {
    if (!is_mapping(held_files) || !contains(held_files, file_path)) return false;
    py::object held = held_files[file_path];
    if (!is_mapping(held)) return false;
    return eq(get(held, "sha256"), get(info, "sha256")) && eq(get(held, "size_bytes"), get(info, "size_bytes"));
}

py::object plan_and_transfer(py::object self, py::object server_manifest, py::object server_data) {
    Lib& l = lib();
    py::object data_dir = A(self, "_data_dir");
    py::object held = A(self, "_manifest");
    py::object result = new_result(to_int(A(server_manifest, "era_id")));
    set(result, "pnl_column_count", A(server_manifest, "pnl_column_count"));

    py::object platform = current_platform();
    py::object base = A(server_manifest, "base_url");
    py::object hash_file = A(l.module, "_sha256_file");
    py::object cached = A(self, "_cached_local_sha");
    py::object remember = A(self, "_remember_local_sha");
    const bool same_era = !held.is_none() && eq(A(held, "era_id"), A(server_manifest, "era_id"));
    py::object held_files = held.is_none() ? py::object(py::none()) : A(held, "files");
    py::object server_files = A(server_manifest, "files");
    py::dict files_to_download, distinct;
    for (py::handle item : server_files.attr("items")()) {
        auto [file_path, file_info] = unpack2(item);
        py::object local = checked_entry(data_dir, file_path, file_info, distinct, platform);
        if (local.is_none()) continue;
        const bool module = is_module_kind(get(file_info, "kind", py::str("")));
        const bool present = exists(local);
        // Within one era a present file whose entry did not change is current.
        if (same_era && present && !module && held_entry_matches(held_files, file_path, file_info)) continue;
        if (present) {
            py::object expected_sha = get(file_info, "sha256");
            py::object local_sha = py::none();
            if (!module) local_sha = cached(file_path, local, expected_sha);
            if (local_sha.is_none()) {
                local_sha = hash_file(local);
                if (!module) remember(file_path, local, local_sha);
            }
            if (eq(local_sha, expected_sha)) continue;
        }
        py::dict download_info = builtins().attr("dict")(file_info);
        if (truthy(base)) download_info["_manifest_base_url"] = base;
        files_to_download[file_path] = download_info;
    }

    // A size below zero names no size (the download treats it as none): summed
    // as it is, it cancelled other files' sizes, and a manifest with one such
    // entry passed the disk check for files of any size.
    py::object total_needed = py::int_(0);
    for (auto item : files_to_download) {
        py::object size = get(item.second, "size_bytes", py::int_(0));
        // Whole bytes (a size may come as 1024.0): the message gives plain decimals.
        if (compare(size, py::int_(0), Py_GT)) total_needed = total_needed + to_int(size);
    }
    if (compare(total_needed, py::int_(0), Py_GT)) {
        py::object free_bytes = l.shutil.attr("disk_usage")(data_dir).attr("free");
        if (compare(total_needed, free_bytes, Py_GT))
            fail(l.DiskSpaceError, cat({"Insufficient disk space: need ", total_needed, " bytes, have ", free_bytes,
                                        " bytes available"}));
    }
    A(self, "_download_files_parallel")(files_to_download, result);
    set(result, "useful_signals_downloaded", py::int_(count_dirs(files_to_download, "useful_signals/")));
    py::object vocab_downloaded = A(self, "_download_vocabulary")(server_manifest);
    const bool vocab_fresh = truthy(vocab_downloaded);
    set(result, "vocabulary_downloaded", py::bool_(vocab_fresh));
    set(result, "shuffle_seed_downloaded", A(self, "_download_shuffle_seed")(server_manifest));
    write_manifest_json(data_dir, server_data);
    A(self, "_persist_hash_cache")();
    set(self, "_manifest", server_manifest);
    if (vocab_fresh || A(self, "_vocabulary").is_none())
        set(self, "_vocabulary", validate_manifest_vocabularies(data_dir, server_manifest));
    fill_vocabulary_dims(result, A(self, "_vocabulary"));
    set(result, "n_features", py::int_(count_kind(server_files, "feature")));
    set(result, "n_useful_signals", py::int_(count_dirs(server_files, "useful_signals/")));
    set(result, "n_found_strategies", py::int_(count_dirs(server_files, "found_strategies/")));
    return result;
}

py::object sync_impl(py::object self) {
    Lib& l = lib();
    py::object data_dir = A(self, "_data_dir");
    py::object server_url = A(self, "_server_url");
    py::object http = A(self, "_http_get");
    purge_tmp(data_dir, false, "best-effort tmp cleanup failed for %s: %s");

    py::object version_hint = py::none(), era_hint = py::none();
    try {
        Triple v = unpack3(
            http(cat({server_url, "/data/manifest/version"}), py::arg("max_bytes") = STATUS_DOC_MAX_BYTES + 1));
        py::object status = v.status, body = v.body;
        if (eq(status, py::int_(401))) fail(l.AuthError, py::str("Authentication failed: HTTP 401"));
        if (eq(status, py::int_(200))) {
            try {
                py::object data = decode_status_doc(body, "Manifest version");
                version_hint = to_int(data.attr("get")("version"));
                py::object era = data.attr("get")("era_id");
                if (!era.is_none()) era_hint = to_int(era);
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                log("debug", "Manifest version response was not parseable: %s", e.value());
            }
        }
    } catch (py::error_already_set& e) {
        if (e.matches(l.AuthError) || !ordinary(e)) throw;
        log("warning", "Manifest version check failed: %s", e.value());
    }

    py::object held = A(self, "_manifest");
    if (!held.is_none() && !version_hint.is_none() && !era_hint.is_none() && !has_declarations(held)) {
        py::object local_version, local_era;
        try {
            local_version = to_int(A(held, "version"));
            local_era = to_int(A(held, "era_id"));
        } catch (py::error_already_set& e) {
            // An infinite version (1e400 in a manifest once adopted, kept in
            // manifest.json as Infinity) is no integer either: raised, it
            // failed this run and every later one, whatever the server sent.
            if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError)))
                throw;
            local_version = local_era = py::int_(-1);
        }
        if (eq(local_version, version_hint)) {
            if (!eq(local_era, era_hint))
                fail(l.EraError, cat({"Era mismatch: local era_id=", local_era, ", server era_id=", era_hint}));
            py::object result = unchanged_version(self, held, local_era);
            if (!result.is_none()) return result;
        }
    }

    Triple answer = fetch_manifest(self);
    py::object status = answer.status, body = answer.body;
    if (eq(status, py::int_(401))) fail(l.AuthError, cat({"Authentication failed: HTTP ", status}));
    if (!eq(status, py::int_(200))) fail(l.SyncError, cat({"Failed to fetch manifest: HTTP ", status}));
    py::object parsed = decode_manifest(body);
    if (!is_mapping(parsed))
        fail(PyExc_TypeError, cat({"manifest JSON must be an object, got ", py::str(type_name(parsed))}));
    py::object server_data = drop_declarations(parsed);
    require_file_table(server_data);
    py::object server_manifest = l.Manifest(server_data);
    held = A(self, "_manifest");
    if (!held.is_none() && !eq(A(server_manifest, "era_id"), A(held, "era_id")))
        fail(l.EraError, cat({"Era mismatch: local era_id=", A(held, "era_id"), ", server era_id=",
                              A(server_manifest, "era_id")}));
    // Only an equal version is "nothing new"; a lower one is planned like
    // any other change, so its files are checked against its own entries.
    if (!held.is_none() && eq(A(held, "version"), A(server_manifest, "version")))
        return same_version(self, server_manifest, server_data);
    return plan_and_transfer(self, server_manifest, server_data);
}

}  // namespace

Triple fetch_manifest(py::handle self) {
    // One byte beyond the cap tells a manifest that is too large from one that
    // just fits, without reading the rest of it.
    py::object cap = A(lib().module, "_SYNC_MANIFEST_MAX_BYTES");
    return unpack3(A(self, "_http_get")(cat({A(self, "_server_url"), "/data/manifest"}),
                                        py::arg("max_bytes") = cap + py::int_(1)));
}

py::object decode_manifest(py::handle body) {
    Lib& l = lib();
    py::object cap = A(l.module, "_SYNC_MANIFEST_MAX_BYTES");
    if (compare(py::int_(PyObject_Length(body.ptr())), cap, Py_GT))
        fail(l.ManifestError, cat({"Manifest response exceeds ", cap, " bytes"}));
    try {
        return l.json.attr("loads")(body.attr("decode")("utf-8"));
    } catch (py::error_already_set& e) {
        // Not UTF-8 (a compressed body, say), not JSON, or nested deeper than
        // the parser goes: a manifest that cannot be read, whatever the cause.
        if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError))) throw;
        fail_from(l.ManifestError, cat({"Invalid manifest JSON: ", e.value()}), e);
    }
}

py::object decode_status_doc(py::handle body, const char* what) {
    if (PyObject_Length(body.ptr()) > STATUS_DOC_MAX_BYTES)
        fail(PyExc_ValueError, cat({what, " response exceeds ", STATUS_DOC_MAX_BYTES, " bytes"}));
    return lib().json.attr("loads")(body.attr("decode")("utf-8"));
}

py::object locked_sync_pass(py::handle self) {
    A(self, "_acquire_flock")();
    py::object result;
    try {
        complete_owed_purge(borrow(self));
        result = A(self, "_sync_impl")();
    } catch (...) {
        A(self, "_release_flock")();
        throw;
    }
    A(self, "_release_flock")();
    return result;
}

void add_request_methods(py::dict& ns) {
    ns["_http_get"] = method_object("_http_get", &manager_http_get, py::arg("url"), py::arg("range_start") = 0,
                                    py::arg("range_end") = -1, py::kw_only(), py::arg("max_bytes") = py::none(),
                                    "HTTP GET with fresh token per request.");
    ns["_http_get_public"] = method_object("_http_get_public", &manager_http_get_public, py::arg("url"),
                                           py::arg("range_start") = 0, py::arg("range_end") = -1, py::kw_only(),
                                           py::arg("max_bytes") = py::none(),
                                           "HTTP GET without a token, for public data-file objects.");
    ns["needs_sync"] = method_object("needs_sync", &needs_sync, "Lightweight version-only server check.");
    ns["sync"] = method_object("sync", &sync, "Full sync: manifest, compare, download, verify, atomic write.");
    ns["_sync_impl"] = method_object("_sync_impl", &sync_impl, "Internal sync implementation (must hold _sync_lock).");
}

}  // namespace tmn::sync
