// Downloads: one file into place through a resumable, verified staging file;
// a batch of files on the "tm-sync" pool; the per-universe vocabularies with
// their manifest-entry repair; and the era's shuffle seed.
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common.hpp"

namespace tmn::sync {

namespace {

constexpr long long STAGING_READ_BYTES = 1048576;

// The stop event of the parallel batch a worker thread serves, if any: a
// batch that timed out tells its downloads to stop at the next chunk.
thread_local PyObject* batch_stop = nullptr;

struct StopScope {
    PyObject* previous;
    explicit StopScope(PyObject* event) : previous(batch_stop) { batch_stop = event; }
    ~StopScope() { batch_stop = previous; }
};

void check_stop(py::handle file_path) {
    if (batch_stop && truthy(A(batch_stop, "is_set")()))
        fail(lib().DownloadStopped, cat({"Download of ", file_path, " stopped: its parallel batch timed out"}));
}

void pause(double seconds) {
    if (batch_stop)
        A(batch_stop, "wait")(seconds);
    else
        lib().time.attr("sleep")(seconds);
}

void close_quiet(py::handle fh) {
    try {
        fh.attr("close")();
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
    }
}

// The first byte of a "Content-Range: bytes <first>-<last>/<length>" value;
// nullopt when the value is not of that form (it then tells nothing), and -1
// for a first byte past 64 bits (no range this client asks for).
std::optional<long long> content_range_first(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!text) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::string v(text, static_cast<size_t>(size));
    size_t i = 0;
    auto blank = [&](char c) { return c == ' ' || c == '\t'; };
    while (i < v.size() && blank(v[i])) ++i;
    if (v.size() - i < 5) return std::nullopt;
    std::string unit = v.substr(i, 5);
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (unit != "bytes") return std::nullopt;
    i += 5;
    if (i >= v.size() || !blank(v[i])) return std::nullopt;
    while (i < v.size() && blank(v[i])) ++i;
    const size_t digits = i;
    long long first = 0;
    bool overflow = false;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        const int d = v[i] - '0';
        if (first > (std::numeric_limits<long long>::max() - d) / 10)
            overflow = true;
        else
            first = first * 10 + d;
    }
    if (i == digits || i >= v.size() || v[i] != '-') return std::nullopt;
    return overflow ? -1 : first;
}

void add_count(py::handle result, const char* field, long long amount) {
    set(result, field, A(result, field) + py::int_(amount));
}

// Whether file_path names a per-universe vocabulary. Its recorded size is not
// trusted: the vocabulary download mends a wrong one from validated content.
bool is_vocabulary_path(py::handle file_path) {
    try {
        return !universe_id_from_path(file_path).is_none();
    } catch (py::error_already_set& e) {
        if (!e.matches(lib().SyncError)) throw;
        return false;
    }
}

// A vocabulary is one JSON document, read whole like the manifest: its body
// is bounded by the manifest's cap, not by the size the entry records.
constexpr long long VOCABULARY_MAX_BYTES = MANIFEST_MAX_BYTES;

// ------------------------------------------------------------------ one file

void download_file(py::object self, py::object file_path, py::object file_info, py::object result,
                   py::object max_retries, py::object retry_status_callback, py::object target_data_dir) {
    Lib& l = lib();
    require_module_integrity(file_path, file_info);
    py::object base = get(file_info, "_manifest_base_url");
    if (!truthy(base)) base = get(file_info, "base_url");
    if (!truthy(base)) {
        py::object held = A(self, "_manifest");
        base = held.is_none() ? py::object(py::none()) : A(held, "base_url");
    }
    py::str url = download_url(A(self, "_server_url"), file_path, base);
    py::object data_dir = A(self, "_data_dir");
    py::object directory = truthy(target_data_dir) ? target_data_dir : data_dir;
    py::str final_path = era_local_path(directory, file_path);
    py::object expected_sha = get(file_info, "sha256", py::str(""));
    py::object recorded = to_int(get(file_info, "size_bytes", py::int_(0)));
    // Clamped, not converted: a size of 2**63 or more is one no file reaches,
    // so the transfer runs until the server has no more bytes, as for any
    // size recorded too large (a vocabulary's is then mended from its content).
    long long expected_size = clamp_ll(recorded);
    py::object kind = get(file_info, "kind", py::str(""));
    const bool size_trusted = !is_vocabulary_path(file_path);
    py::str staging = final_path + py::str(".tmp");
    py::object parent = l.os_path.attr("dirname")(final_path);
    if (truthy(parent)) l.os.attr("makedirs")(parent, py::arg("exist_ok") = true);
    long long attempts = std::max<long long>(1, to_ll(max_retries));
    py::object get_public = A(self, "_http_get_public");
    py::object open = builtins().attr("open");

    for (long long a = 0; a < attempts; ++a) {
        const double delay = std::min(1.0, 0.25 * std::pow(2.0, static_cast<double>(a)));
        const bool last = a == attempts - 1;
        check_stop(file_path);
        py::object h = l.hashlib.attr("sha256")();
        long long count = 0, resume = 0;
        if (exists(staging)) {
            py::object rd = open(staging, "rb");
            try {
                for (;;) {
                    py::object piece = rd.attr("read")(STAGING_READ_BYTES);
                    Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
                    if (n == 0) break;
                    h.attr("update")(piece);
                    count += n;
                }
            } catch (...) {
                close_quiet(rd);
                throw;
            }
            rd.attr("close")();
            resume = count;
            // Longer than the file can be: nothing in it is worth resuming.
            if (expected_size > 0 && count > expected_size) {
                open(staging, "wb").attr("close")();
                h = l.hashlib.attr("sha256")();
                count = resume = 0;
            }
        } else {
            open(staging, "wb").attr("close")();
        }
        py::object fh = open(staging, "r+b");
        bool retry = false;
        py::object actual;
        try {
            fh.attr("seek")(count);
            // The staging file's own errors (a full disk, a file size limit)
            // name it: a buffered write's error names no file.
            auto write = [&](py::handle body) {
                naming_file(staging, [&] { fh.attr("write")(body); });
                h.attr("update")(body);
                count += PyBytes_GET_SIZE(body.ptr());
            };
            auto rewrite = [&](py::handle body) {
                naming_file(staging, [&] {
                    fh.attr("seek")(0);
                    fh.attr("truncate")();
                    fh.attr("write")(body);
                });
                h = l.hashlib.attr("sha256")(body);
                count = PyBytes_GET_SIZE(body.ptr());
            };
            // No answer is read past the declared size: a server that sends
            // more never fills memory or the staging file beyond it. A
            // vocabulary's body is read on to its cap: cut at a recorded size
            // below the real one, it failed its validation, and the sync with
            // it, instead of having its entry mended.
            auto limit = [&](long long from) -> py::object {
                if (expected_size <= 0) return py::none();
                const long long bound = size_trusted ? expected_size : std::max(expected_size, VOCABULARY_MAX_BYTES);
                return py::int_(std::max<long long>(0, bound - from));
            };
            // A 206 that says it holds another range than the one asked for
            // (a cache or proxy that kept an earlier one) was written at the
            // asked place: without a digest in the entry it landed as the file.
            auto require_range_from = [&](const Triple& answer, long long start) {
                py::object value = header_value(answer.headers, py::str("Content-Range"));
                if (value.is_none()) return;
                std::optional<long long> first = content_range_first(value);
                if (first && *first != start)
                    fail(l.SyncError, cat({"Download failed for ", file_path, ": the answer's range ", value,
                                           " does not start at byte ", start}));
            };
            auto http_failure = [&](py::handle status) {
                fail(l.SyncError, cat({"Download failed for ", file_path, ": HTTP ", status}));
            };
            // Without a size or a digest in the entry only the answer's own
            // length tells a body the connection cut short: kept, the bytes
            // that arrived landed as the whole file. They stay in the staging
            // file, so the next attempt resumes after them.
            const bool unchecked = expected_size <= 0 && !truthy(expected_sha);
            // Asked before each request, so that a cut left by an earlier
            // fetch on this thread is not taken for this answer's.
            auto fetch = [&](auto&&... args) {
                take_body_cut();
                Triple answer = unpack3(get_public(std::forward<decltype(args)>(args)...));
                return std::make_pair(answer, take_body_cut());
            };
            auto require_declared_length = [&](const Triple& answer, bool cut) {
                if (!unchecked) return;
                const long long got = PyBytes_GET_SIZE(answer.body.ptr());
                // A chunked answer declares no length: only its missing last
                // chunk tells that the connection closed mid-body.
                auto cut_short = [&] {
                    fail(l.SyncError, cat({"Download failed for ", file_path, ": the answer ended after ", got,
                                           " bytes, before its end"}));
                };
                py::object declared = header_value(answer.headers, py::str("Content-Length"));
                if (declared.is_none()) {
                    if (cut) cut_short();
                    return;
                }
                long long want = 0;
                try {
                    want = to_ll(declared);
                } catch (py::error_already_set& e) {
                    if (!ordinary(e)) throw;
                    if (cut) cut_short();
                    return;  // a length that does not parse tells nothing more
                }
                if (got < want)
                    fail(l.SyncError, cat({"Download failed for ", file_path, ": the answer ended after ", got,
                                           " of its ", want, " bytes"}));
                if (cut) cut_short();
            };
            try {
                const long long chunk = http_chunk_bytes();
                // A vocabulary comes in one body, read on to its cap: ranges
                // end at the recorded size, so one recorded below the real
                // size (above a chunk) was cut there, failed its validation
                // and failed every sync instead of having its entry mended.
                if (expected_size > chunk && size_trusted) {
                    while (count < expected_size) {
                        check_stop(file_path);
                        // count < expected_size: the end is formed without a sum past
                        // 64 bits (a chunk and a recorded size near 2**63 wrapped it
                        // negative, and the range went open-ended).
                        const long long end = count - 1 + std::min(chunk, expected_size - count);
                        Triple answer = unpack3(get_public(url, count, end, py::arg("max_bytes") = limit(count)));
                        check_stop(file_path);
                        py::object status = answer.status, body = answer.body;
                        const long long code = is_int(status) ? to_ll(status) : -1;
                        if (code == 206) {
                            require_range_from(answer, count);
                            if (PyBytes_GET_SIZE(body.ptr()) == 0)
                                fail(l.SyncError, cat({"Download failed for ", file_path, ": empty range ", count, "-",
                                                       end}));
                            write(body);
                        } else if (code == 200 && count == 0) {
                            rewrite(body);
                            break;
                        } else {
                            http_failure(status);
                        }
                    }
                } else if (resume > 0) {
                    // A 200 starts over with the whole file, so the limit is the size.
                    auto [answer, cut] = fetch(url, resume, py::arg("max_bytes") = limit(0));
                    check_stop(file_path);
                    py::object status = answer.status, body = answer.body;
                    if (eq(status, py::int_(206))) require_range_from(answer, resume);
                    if (eq(status, py::int_(206)) && expected_size > 0 && size_trusted)
                        write(steal(PySequence_GetSlice(body.ptr(), 0, expected_size - resume)));
                    else if (eq(status, py::int_(206)))
                        write(body);
                    else if (eq(status, py::int_(200)))
                        rewrite(body);
                    else
                        http_failure(status);
                    require_declared_length(answer, cut);
                } else {
                    auto [answer, cut] = fetch(url, py::arg("max_bytes") = limit(0));
                    check_stop(file_path);
                    py::object status = answer.status, body = answer.body;
                    if (!eq(status, py::int_(200))) http_failure(status);
                    write(body);
                    require_declared_length(answer, cut);
                }
                naming_file(staging, [&] { fh.attr("flush")(); });
                if (expected_size > 0 && count < expected_size) {
                    if (!last)
                        retry = true;
                    // Without a digest nothing else would notice the missing
                    // bytes: a file cut short must not land as a whole one.
                    else if ((resume > 0 && count > resume) || !truthy(expected_sha))
                        fail(l.IntegrityError, cat({"Incomplete download for ", file_path, " after ", attempts,
                                                    " attempts: got ", count, " bytes, expected ", recorded}));
                }
            } catch (py::error_already_set& e) {
                if (!(e.matches(PyExc_ConnectionError) || e.matches(l.SyncError))) throw;
                if (!last)
                    retry = true;
                else
                    fail_from(l.IntegrityError,
                              cat({"Download failed for ", file_path, " after ", attempts, " attempts: ", e.value()}), e);
            }
            if (!retry) {
                actual = h.attr("hexdigest")();
                if (truthy(expected_sha) && !eq(expected_sha, actual)) {
                    if (last)
                        fail(l.IntegrityError, cat({"Checksum failure for ", file_path, " after ", attempts,
                                                    " attempts: expected ", expected_sha, ", got ", actual}));
                    // The next attempt starts from an empty staging file.
                    fh.attr("seek")(0);
                    fh.attr("truncate")(0);
                    retry = true;
                }
            }
        } catch (...) {
            close_quiet(fh);
            throw;
        }
        naming_file(staging, [&] { fh.attr("close")(); });
        if (retry) {
            if (!retry_status_callback.is_none()) retry_status_callback(delay);
            pause(delay);
            continue;
        }
        l.os.attr("replace")(staging, final_path);
        if ((target_data_dir.is_none() || eq(str_of(target_data_dir), str_of(data_dir))) && !is_module_kind(kind))
            A(self, "_remember_local_sha")(file_path, final_path, actual);
        add_count(result, "bytes_downloaded", count);
        if (text_eq(kind, "feature")) add_count(result, "features_downloaded", 1);
        return;
    }
}

// ------------------------------------------------------------------ a batch

void download_files_parallel(py::object self, py::object files_to_download, py::object result) {
    Lib& l = lib();
    if (py::len(files_to_download) == 0) return;
    py::list items = builtins().attr("list")(files_to_download.attr("items")());
    const long long n = static_cast<long long>(py::len(items));
    const long long max_workers = std::min(max_concurrency(), n);
    py::object download = A(self, "_download_file");
    if (max_workers <= 1) {
        for (py::handle item : items) {
            auto [file_path, file_info] = unpack2(item);
            download(file_path, file_info, result);
        }
        return;
    }
    std::optional<double> limit = parallel_timeout_seconds();
    py::object stop = l.threading.attr("Event")();
    py::cpp_function one([download, stop](py::object item) {
        StopScope scope(stop.ptr());
        auto [file_path, file_info] = unpack2(item);
        py::object local = lib().SyncResult();
        download(file_path, file_info, local);
        return local;
    });
    py::object pool = l.ThreadPoolExecutor(py::arg("max_workers") = max_workers, py::arg("thread_name_prefix") = "tm-sync");
    py::dict future_to_path;
    py::object first_error = py::none();
    try {
        for (py::handle item : items) {
            py::object future = pool.attr("submit")(one, item);
            future_to_path[future] = borrow(item)[py::int_(0)];
        }
        // A wait beyond threading.TIMEOUT_MAX raises OverflowError: a setting
        // that large (no limit, in effect) failed every batch once its
        // downloads had all finished.
        py::object timeout =
            limit ? py::object(py::float_(std::min(*limit, longest_wait_seconds()))) : py::object(py::none());
        try {
            for (py::handle future : l.as_completed(future_to_path, py::arg("timeout") = timeout)) {
                py::object exc = future.attr("exception")();
                if (!exc.is_none()) {
                    // An interrupt or exit request raised in a download ends
                    // the batch as one on this thread does (below); kept as a
                    // first error, it left only after every queued download.
                    if (!PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception)) raise_instance(exc);
                    if (first_error.is_none()) first_error = exc;
                    continue;
                }
                py::object local = future.attr("result")();
                add_count(result, "bytes_downloaded", to_ll(A(local, "bytes_downloaded")));
                add_count(result, "features_downloaded", to_ll(A(local, "features_downloaded")));
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(l.FuturesTimeoutError)) throw;
            py::list pending;
            for (auto item : future_to_path)
                if (!truthy(item.first.attr("done")())) pending.append(item.second);
            for (auto item : future_to_path) item.first.attr("cancel")();
            const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(pending));
            py::object head = steal(PyList_GetSlice(pending.ptr(), 0, 3));
            py::object preview = py::str(", ").attr("join")(head);
            if (count > 3) preview = preview + py::str(", ...");
            py::object err = error(l.SyncError, cat({"Timed out after ", py::str("{:.1f}").format(*limit),
                                                     "s in parallel download with ", static_cast<long>(count),
                                                     " file(s) pending: ", preview}));
            py::object cause = e.value();
            // The downloads still running are told to stop at their next
            // chunk and are waited for, so none writes after this call.
            stop.attr("set")();
            pool.attr("shutdown")(py::arg("wait") = true, py::arg("cancel_futures") = true);
            raise_instance_from(err, cause);
        }
    } catch (py::error_already_set& e) {
        if (!truthy(stop.attr("is_set")())) {
            // An interrupt (Ctrl-C) or exit request ends the batch as a
            // time-out does: the running downloads stop at their next chunk
            // and are waited for, the queued ones never start. Taken for an
            // ordinary failure, it waited for every download of the batch, so
            // Ctrl-C during a sync let the whole era download first.
            if (!ordinary(e)) {
                stop.attr("set")();
                pool.attr("shutdown")(py::arg("wait") = true, py::arg("cancel_futures") = true);
            } else {
                pool.attr("shutdown")(py::arg("wait") = true);
            }
        }
        throw;
    } catch (...) {
        if (!truthy(stop.attr("is_set")())) pool.attr("shutdown")(py::arg("wait") = true);
        throw;
    }
    pool.attr("shutdown")(py::arg("wait") = true);
    if (!first_error.is_none()) raise_instance(first_error);
}

// ------------------------------------------------------------------ vocabularies

void remove_quiet(py::handle path) {
    try {
        lib().os.attr("remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

void repair_vocabulary_entry(py::object self, py::object server_manifest, py::object file_path, py::object body,
                             py::object reason) {
    Lib& l = lib();
    py::object files = A(server_manifest, "files");
    py::dict entry = builtins().attr("dict")(files.attr("get")(file_path, py::dict()));
    py::object expected_sha = get(entry, "sha256"), expected_size = get(entry, "size_bytes");
    py::str actual_sha = sha256(body);
    py::int_ actual_size(PyObject_Length(body.ptr()));
    if (eq(expected_sha, actual_sha) && eq(expected_size, actual_size)) return;
    if (truthy(expected_sha) && !eq(expected_sha, actual_sha))
        fail(l.IntegrityError, cat({"Refusing to repair vocabulary manifest hash for ", file_path, ": expected ",
                                    expected_sha, ", got ", actual_sha}));
    entry["sha256"] = actual_sha;
    entry["size_bytes"] = actual_size;
    files[file_path] = entry;
    py::object why = reason.is_none() ? py::object(py::str("validated vocabulary bytes")) : reason;
    log("warning", "Manifest vocabulary metadata repaired for %s: expected sha=%s size=%s, actual sha=%s size=%s; %s",
        file_path, expected_sha, expected_size, actual_sha, actual_size, why);
}

bool download_vocabulary(py::object self, py::object server_manifest, py::object target_data_dir) {
    Lib& l = lib();
    py::object data_dir = truthy(target_data_dir) ? target_data_dir : A(self, "_data_dir");
    py::dict vocabularies;
    bool downloaded = false;
    py::list paths = vocabulary_paths(server_manifest);
    if (py::len(paths) == 0) fail(l.SyncError, py::str("manifest is missing per-universe vocabulary.json entries"));
    py::object repair = A(self, "_repair_vocabulary_manifest_entry");
    py::object download = A(self, "_download_file");
    for (py::handle path : paths) {
        py::object uid = universe_id_from_path(path);
        py::str local = era_local_path(data_dir, path);
        py::dict info = builtins().attr("dict")(A(server_manifest, "files").attr("get")(path, py::dict()));
        py::object base = A(server_manifest, "base_url");
        if (truthy(base)) info["_manifest_base_url"] = base;
        py::object era = to_int(A(server_manifest, "era_id"));
        if (exists(local)) {
            try {
                py::object body = read_whole(local, false);
                vocabularies[uid] = validate_vocabulary_bytes(body, era, uid);
                repair(server_manifest, path, body);
                continue;
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                log("warning", "Local vocabulary %s failed validation; re-downloading: %s", path, e.value());
            }
        }
        py::object scratch = l.SyncResult();
        try {
            download(path, info, scratch, py::arg("target_data_dir") = data_dir);
        } catch (py::error_already_set& e) {
            if (!e.matches(l.IntegrityError)) throw;
            py::object download_error = e.value();
            py::str staging = local + py::str(".tmp");
            if (!exists(staging)) throw;
            py::object staged;
            try {
                staged = read_whole(staging, false);
                validate_vocabulary_bytes(staged, era, uid);
                repair(server_manifest, path, staged, py::arg("reason") = download_error);
            } catch (...) {
                remove_quiet(staging);
                throw;
            }
            l.os.attr("replace")(staging, local);
        }
        if (!exists(local)) fail(l.SyncError, cat({"Failed to download vocabulary: ", path, " was not written"}));
        try {
            py::object body = read_whole(local, false);
            vocabularies[uid] = validate_vocabulary_bytes(body, era, uid);
            repair(server_manifest, path, body);
        } catch (...) {
            remove_quiet(local);
            throw;
        }
        downloaded = true;
    }
    if (target_data_dir.is_none()) set(self, "_vocabulary", vocabularies);
    return downloaded;
}

// ------------------------------------------------------------------ seed

bool download_shuffle_seed(py::object self, py::object server_manifest, py::object target_data_dir) {
    Lib& l = lib();
    py::object directory = truthy(target_data_dir) ? target_data_dir : A(self, "_data_dir");
    py::object seed = join(directory, "shuffle_seed.enc");
    py::object era = to_int(A(server_manifest, "era_id"));
    if (exists(seed)) {
        try {
            validate_seed_file(seed, era);
            py::object held = A(self, "_manifest");
            if (!held.is_none() && eq(A(held, "era_id"), A(server_manifest, "era_id"))) return false;
        } catch (py::error_already_set& e) {
            if (!e.matches(l.SyncError)) throw;
            log("warning", "Local shuffle seed failed validation; re-downloading: %s", e.value());
        }
    }
    // The seed is a few dozen bytes; one more shows a wrong length without
    // reading an endless answer.
    Triple answer = unpack3(A(self, "_http_get")(cat({A(self, "_server_url"), "/data/shuffle"}),
                                                 py::arg("max_bytes") = SEED_BYTES + 1));
    py::object status = answer.status, headers = answer.headers, body = answer.body;
    if (eq(status, py::int_(401)))
        fail(l.AuthError, py::str("Authentication failed while downloading shuffle seed: HTTP 401"));
    if (!eq(status, py::int_(200))) fail(l.SyncError, cat({"Failed to download shuffle seed: HTTP ", status}));
    validate_response_era_header(headers, era, py::str("shuffle_seed.enc"));
    validate_seed_bytes(body);
    atomic_write(seed, body);
    if (!exists(seed)) fail(l.SyncError, py::str("Failed to download shuffle seed: shuffle_seed.enc was not written"));
    write_seed_metadata(seed, era);
    validate_seed_file(seed, era);
    return true;
}

}  // namespace

void add_download_methods(py::dict& ns) {
    ns["_download_file"] = method_object(
        "_download_file", &download_file, py::arg("file_path"), py::arg("file_info"), py::arg("result"),
        py::arg("max_retries") = 3, py::arg("retry_status_callback") = py::none(),
        py::arg("target_data_dir") = py::none(), "Download a single file with checksum verification and atomic write.");
    ns["_download_files_parallel"] =
        method_object("_download_files_parallel", &download_files_parallel, py::arg("files_to_download"),
                      py::arg("result"), "Download a batch of files on a thread pool; counters summed into result.");
    ns["_download_vocabulary"] =
        method_object("_download_vocabulary", &download_vocabulary, py::arg("server_manifest"),
                      py::arg("target_data_dir") = py::none(),
                      "Download per-universe vocabularies if needed. Returns True if downloaded.");
    ns["_repair_vocabulary_manifest_entry"] = method_object(
        "_repair_vocabulary_manifest_entry", &repair_vocabulary_entry, py::arg("server_manifest"),
        py::arg("file_path"), py::arg("body"), py::arg("reason") = py::none(),
        "Align a vocabulary entry's size and SHA-256 with validated content; a recorded SHA-256 is never replaced.");
    ns["_download_shuffle_seed"] =
        method_object("_download_shuffle_seed", &download_shuffle_seed, py::arg("server_manifest"),
                      py::arg("target_data_dir") = py::none(), "Download shuffle seed if needed. Returns True if downloaded.");
}

}  // namespace tmn::sync
