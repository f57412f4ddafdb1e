// The receipt journal of the search handle: one JSON file per accepted
// submission whose ledger write is not yet done, written to a temporary
// sibling, synced, renamed into place and made durable by a directory sync;
// its reading, compaction and replay; and the recording and finalisation of
// receipts with the flush of those whose recording failed.
//
// File operations go through the `os` module, so a host (or a test) that
// wraps os.fsync or os.replace sees every call the journal makes.
#include "handle.hpp"

#include "py/swept_siblings.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <vector>

namespace tmn::blueprints::handle {

namespace {

using tmn::truthy;

constexpr const char* kJournalDir = "submission_receipts_pending";
// How long the durable append keeps trying before it gives the receipt back to
// the caller (who keeps it pending in memory): long enough for a transient
// storage fault, short enough that stop() and the other writers waiting for
// the ledger write lock are not held for good.
constexpr double kDurableAppendGiveUpSeconds = 30.0;
// Bound of one entry file as read: an entry holds one payload (an expression
// graph within the node budget and its statistics), some kilobytes.
constexpr long long kMaxEntryFileBytes = 64LL * 1024 * 1024;

py::module_ os_mod() { return py::module_::import("os"); }
py::object os_path() { return os_mod().attr(pyname("path")); }

bool usable_text(py::handle o) { return !o.is_none() && truthy(o); }

// ------------------------------------------------------------------ location, entries, keys

py::object receipt_journal_path(py::object self) {
    py::object parent = self.attr(pyname("_data_dir"));
    py::object tracker = self.attr(pyname("_tracker"));
    if (!usable_text(parent)) parent = tracker.is_none() ? py::none() : tmn::attr_or_none(tracker, "_data_dir");
    if (!usable_text(parent)) {
        py::object db = tracker.is_none() ? py::none() : tmn::attr_or_none(tracker, "_db_path");
        if (usable_text(db)) parent = os_path().attr(pyname("dirname"))(db);
    }
    if (!usable_text(parent)) return py::none();
    // A data directory given as "~/x" means the user's home, never a folder
    // named "~" under the working directory.
    parent = anchored_dir(self, os_path().attr(pyname("expanduser"))(parent));
    return os_path().attr(pyname("join"))(parent, kJournalDir);
}

py::object receipt_journal_entry(py::object self, py::object payload, py::object receipt) {
    if (!persistent(self)) return py::none();
    py::object retry_id = get(payload, "retry_id");
    py::object queue_id = get(payload, "_queue_id");
    py::str kind;
    py::object source_id;
    if (!retry_id.is_none()) {
        kind = py::str("retry");
        source_id = retry_id;
    } else if (!queue_id.is_none()) {
        kind = py::str("queue");
        source_id = queue_id;
    } else {
        return py::none();
    }
    py::dict entry;
    entry["source_kind"] = kind;
    entry["source_id"] = source_id;
    entry["submission_id"] = receipt.attr(pyname("submission_id"));
    entry["payload"] = copy_dict(payload);
    entry["created_at"] = wall_now();
    return std::move(entry);
}

py::object receipt_journal_key(py::object self, py::object entry) {
    (void)self;
    if (entry.is_none()) return py::none();
    return py::make_tuple(get(entry, "source_kind"), tmn::str_of(get(entry, "source_id")),
                          tmn::str_of(get(entry, "submission_id")));
}

py::object receipt_journal_key_for_payload(py::object self, py::object payload, py::object submission_id) {
    (void)self;
    py::object retry_id = get(payload, "retry_id");
    if (!retry_id.is_none()) return py::make_tuple("retry", tmn::str_of(retry_id), tmn::str_of(submission_id));
    py::object queue_id = get(payload, "_queue_id");
    if (!queue_id.is_none()) return py::make_tuple("queue", tmn::str_of(queue_id), tmn::str_of(submission_id));
    return py::none();
}

// Letters and digits of every script (what str.isalnum() accepts), "-", "_"
// and "."; every other character becomes "_", so no name leaves the journal
// directory. An element left empty becomes "_".
py::str sanitize_element(py::handle text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        const bool keep = Py_UNICODE_ISALNUM(c) || c == '-' || c == '_' || c == '.';
        out.push_back(keep ? c : static_cast<Py_UCS4>('_'));
    }
    if (out.empty()) out.push_back('_');
    return py::reinterpret_steal<py::str>(
        tmn::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())))
            .release());
}

// 12 hex digits of the SHA-256 of the key's exact text (elements joined by
// NUL), added to a name whose submission id did not survive the sanitising:
// without it "sub/7" and "sub_7" would share one file and the later append
// would destroy the earlier receipt.
py::str key_digest(const std::vector<py::str>& parts) {
    py::list items;
    for (const py::str& p : parts) items.append(p);
    py::str joined = py::str("\0", 1).attr(pyname("join"))(items);
    py::object raw = joined.attr(pyname("encode"))("utf-8", "surrogatepass");
    py::str hex = py::module_::import("hashlib").attr(pyname("sha256"))(raw).attr(pyname("hexdigest"))();
    return py::str(hex[py::slice(0, 12, 1)]);
}

// A file name holds at most 255 bytes, and the temporary sibling adds
// ".<owner>.<thread id>.tmp" (up to 62): a longer name (a submission id of
// some 170 bytes or more, which the service chooses) could never be written.
// Such a name keeps its start, cut at a character, and the key's digest.
constexpr size_t kMaxEntryNameBytes = 180;

py::object file_name_of_key(py::handle key) {
    std::vector<py::str> parts;
    for (py::handle element : key) parts.push_back(tmn::str_of(element));
    std::string name;
    for (size_t i = 0; i < parts.size(); ++i) {
        py::str clean = sanitize_element(parts[i]);
        if (i) name += "__";
        name += tmn::utf8_text(clean);
        if (i == 2 && !tmn::compare(clean, parts[i], Py_EQ)) name += "__" + tmn::str(key_digest(parts));
    }
    if (name.size() + 5 > kMaxEntryNameBytes) {
        const std::string tail = "__" + tmn::str(key_digest(parts));
        size_t keep = kMaxEntryNameBytes - 5 - tail.size();
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name = name.substr(0, keep) + tail;
    }
    name += ".json";
    return py::str(name);
}

py::object receipt_journal_file_path(py::object self, py::object key) {
    py::object dir = self.attr(pyname("_receipt_journal_path"))();
    if (dir.is_none() || key.is_none()) return py::none();
    return os_path().attr(pyname("join"))(dir, file_name_of_key(key));
}

// ------------------------------------------------------------------ durable append

// The entry as one line of sorted-key JSON in ASCII, and a line feed.
py::bytes entry_bytes(py::handle entry) {
    py::str text = py::module_::import("json").attr(pyname("dumps"))(entry, py::arg("sort_keys") = true,
                                                             py::arg("default") = tmn::builtins().attr(pyname("str")));
    return py::bytes(text.attr(pyname("__add__"))("\n").attr(pyname("encode"))("utf-8"));
}

void fsync_dir(py::handle dir) {
    py::module_ os = os_mod();
    py::object fd = os.attr(pyname("open"))(dir, os.attr(pyname("O_RDONLY")));
    py::object failed = catch_ordinary([&] { os.attr(pyname("fsync"))(fd); });
    os.attr(pyname("close"))(fd);
    if (!failed.is_none()) reraise(failed);
}

// Creates the directory and each missing parent, and syncs the directory
// that holds each one: a new directory's name is durable only once its parent
// is synced. Compaction removes the emptied journal directory, so nearly
// every first receipt after a quiet spell creates it anew, and without this a
// power loss could take the directory, and the receipt synced inside it,
// away. The journal directory's parent is synced at every append, not only
// when this append made the directory: an attempt whose sync failed, or a
// writer that made the directory meanwhile, leaves a name not yet durable.
void ensure_durable_dir(py::handle dir) {
    py::module_ os = os_mod();
    auto parent_of = [](py::handle d) {
        py::object parent = os_path().attr(pyname("dirname"))(d);
        return truthy(parent) ? parent : py::object(py::str("."));
    };
    std::vector<py::object> missing;  // innermost first
    py::object d = py::reinterpret_borrow<py::object>(dir);
    while (!truthy(os_path().attr(pyname("isdir"))(d))) {
        missing.push_back(d);
        py::object parent = parent_of(d);
        if (tmn::compare(parent, d, Py_EQ)) break;
        d = parent;
    }
    for (size_t k = missing.size(); k-- > 0;) {
        py::object failed = catch_ordinary([&] { os.attr(pyname("mkdir"))(missing[k]); });
        if (!failed.is_none() && !tmn::is_instance(failed, PyExc_FileExistsError)) reraise(failed);
        if (k > 0) fsync_dir(parent_of(missing[k]));
    }
    fsync_dir(parent_of(dir));
}

void write_entry_file_once(py::handle self, py::handle dir, py::handle path, py::handle entry) {
    py::module_ os = os_mod();
    ensure_durable_dir(dir);
    // One sibling per writing thread: the handle's threads may write one entry
    // at once, and a shared name would mix their bytes or lose a rename.
    py::object thread_id = py::module_::import("threading").attr(pyname("get_ident"))();
    py::object tmp = tmn::join_str({tmn::str_of(path), py::str("."), tmn::str_of(self.attr(pyname("_submission_owner"))),
                                    py::str("."), tmn::str_of(thread_id), py::str(".tmp")});
    py::object flags = py::int_(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    py::object fd = os.attr(pyname("open"))(tmp, flags, 0666);
    py::object failed = catch_ordinary([&] {
        py::bytes data = entry_bytes(entry);
        py::object view = py::module_::import("builtins").attr(pyname("memoryview"))(data);
        while (py::len(view) > 0) {
            py::int_ written = os.attr(pyname("write"))(fd, view);
            view = view[py::slice(written.cast<Py_ssize_t>(), py::len(view), 1)];
        }
        os.attr(pyname("fsync"))(fd);
    });
    os.attr(pyname("close"))(fd);
    if (!failed.is_none()) reraise(failed);
    os.attr(pyname("replace"))(tmp, path);
    fsync_dir(dir);
}

// The data directory is shared: a sync run sweeps every "*.tmp" below it and
// a compaction removes the emptied journal directory, either of which can
// take the sibling or its directory from under a write. Such a write is made
// again, a few times, before it counts as failed.
void write_entry_file(py::handle self, py::handle dir, py::handle path, py::handle entry) {
    tmn::swept::redo([&] { write_entry_file_once(self, dir, path, entry); });
}

py::object append_receipt_journal(py::object self, py::object payload, py::object receipt, py::object required) {
    py::object entry = self.attr(pyname("_receipt_journal_entry"))(payload, receipt);
    if (entry.is_none()) return py::none();
    py::object dir = self.attr(pyname("_receipt_journal_path"))();
    py::object key = self.attr(pyname("_receipt_journal_key"))(entry);
    py::object path = self.attr(pyname("_receipt_journal_file_path"))(key);
    const bool must = truthy(required);
    if (dir.is_none() || path.is_none()) {
        if (must) tmn::raise(PyExc_RuntimeError, "receipt journal path unavailable");
        return py::none();
    }
    py::object failed = catch_ordinary([&] { write_entry_file(self, dir, path, entry); });
    if (failed.is_none()) return key;
    if (must) reraise(failed);
    report(self, "submission", "receipt_journal_write", failed, false);
    return py::none();
}

py::object append_receipt_journal_until_durable(py::object self, py::object payload, py::object receipt) {
    const double started = mono_now();
    for (;;) {
        py::object key;
        py::object failed = catch_ordinary(
            [&] { key = self.attr(pyname("_append_receipt_journal"))(payload, receipt, py::arg("required") = true); });
        if (failed.is_none()) return key;
        report(self, "submission", "receipt_journal_write", failed, true);
        mattr("_submission_backoff_sleep")(self.attr(pyname("_submission_backoff_seconds")));
        // The caller holds the ledger write lock while this loops: give up on
        // stop, on degradation or after a bounded time, leaving the receipt
        // with the caller (pending in memory) instead of blocking every writer.
        const char* why = nullptr;
        if (truthy(self.attr(pyname("_stop_event")).attr(pyname("is_set"))()))
            why = "the search is stopping";
        else if (truthy(self.attr(pyname("_submission_degraded"))))
            why = "submissions are degraded";
        else if (mono_now() - started >= kDurableAppendGiveUpSeconds)
            why = "storage kept failing for 30 s";
        if (why) {
            logger().attr(pyname("error"))("Receipt journal append abandoned (%s); the receipt stays pending in memory: %s",
                                   why, failed);
            return py::none();
        }
    }
}

// ------------------------------------------------------------------ reading, compaction

bool is_not_found(py::handle exc) { return tmn::is_instance(exc, PyExc_FileNotFoundError); }

// A file that does not decode is set aside once as "<name>.corrupt" (kept for
// inspection, never read again) instead of being reported at every reading.
void set_aside_corrupt(py::handle path) {
    py::module_ os = os_mod();
    py::object failed = catch_ordinary([&] {
        py::str target = tmn::join_str({tmn::str_of(path), py::str(".corrupt")});
        for (int n = 1; truthy(os_path().attr(pyname("lexists"))(target)); ++n)
            target = tmn::join_str({tmn::str_of(path), py::str(".corrupt." + std::to_string(n))});
        os.attr(pyname("rename"))(path, target);
    });
    if (!failed.is_none()) log_warning("Failed to set aside undecodable receipt journal file %s: %s", path, failed);
}

// The decoded entries with the file each came from.
std::vector<std::pair<py::object, py::object>> read_journal(py::handle self) {
    std::vector<std::pair<py::object, py::object>> out;
    py::object dir = self.attr(pyname("_receipt_journal_path"))();
    if (dir.is_none() || !truthy(os_path().attr(pyname("isdir"))(dir))) return out;
    py::object failed = catch_ordinary([&] {
        py::list names = tmn::sorted(os_mod().attr(pyname("listdir"))(dir));
        for (py::handle name : names) {
            if (!truthy(name.attr(pyname("endswith"))(".json"))) continue;
            py::object path = os_path().attr(pyname("join"))(dir, name);
            py::object doc;
            py::object bad = catch_ordinary([&] {
                // Only a regular file is an entry: opening a FIFO of that name
                // would block the flush, and the ledger write lock it holds,
                // for good.
                py::object is_reg = py::module_::import("stat").attr(pyname("S_ISREG"));
                py::object st;
                py::object stat_failed = catch_ordinary([&] { st = os_mod().attr(pyname("stat"))(path); });
                if (!stat_failed.is_none()) {
                    // A symbolic link loop never resolves to a file: left in
                    // place it failed every reading, and those failures
                    // degraded the submissions of the search.
                    if (tmn::is_instance(stat_failed, PyExc_OSError) &&
                        tmn::compare(stat_failed.attr(pyname("errno")), py::int_(ELOOP), Py_EQ))
                        tmn::raise(PyExc_ValueError, "receipt journal entry " + tmn::str(name) +
                                                         " is a symbolic link that resolves to no file");
                    reraise(stat_failed);
                }
                if (!truthy(is_reg(st.attr(pyname("st_mode")))))
                    tmn::raise(PyExc_ValueError, "receipt journal entry " + tmn::str(name) + " is not a regular file");
                // No entry the handle writes comes near the limit; a file past
                // it would be read whole into memory at every flush.
                if (st.attr(pyname("st_size")).cast<py::int_>().cast<long long>() > kMaxEntryFileBytes)
                    tmn::raise(PyExc_ValueError, "receipt journal entry " + tmn::str(name) + " is over " +
                                                     std::to_string(kMaxEntryFileBytes) + " bytes");
                // Opened without blocking and checked again on the descriptor:
                // a FIFO put under the name after the check above must not
                // block either.
                py::object opener = py::cpp_function([](py::object p, py::object flags) {
                    return os_mod().attr(pyname("open"))(p, flags | py::int_(O_NONBLOCK));
                });
                py::object f = tmn::builtins().attr(pyname("open"))(path, "rb", py::arg("opener") = opener);
                py::object data;
                py::object read_failed = catch_ordinary([&] {
                    py::object fst = os_mod().attr(pyname("fstat"))(f.attr(pyname("fileno"))());
                    if (!truthy(is_reg(fst.attr(pyname("st_mode")))))
                        tmn::raise(PyExc_ValueError,
                                   "receipt journal entry " + tmn::str(name) + " is not a regular file");
                    // Bounded also when the file grows after the check. A read
                    // of n bytes allocates n at once: ask for the file's size
                    // (and one byte more, to see growth), not for the bound.
                    const long long limit = kMaxEntryFileBytes + 1;
                    const long long size = fst.attr(pyname("st_size")).cast<py::int_>().cast<long long>();
                    data = f.attr(pyname("read"))(std::min(size + 1, limit));
                    const long long got = static_cast<long long>(py::len(data));
                    if (got == size + 1 && got < limit)
                        data = data.attr(pyname("__add__"))(f.attr(pyname("read"))(limit - got));
                });
                f.attr(pyname("close"))();
                if (!read_failed.is_none()) reraise(read_failed);
                if (py::len(data) > static_cast<size_t>(kMaxEntryFileBytes))
                    tmn::raise(PyExc_ValueError, "receipt journal entry " + tmn::str(name) + " is over " +
                                                     std::to_string(kMaxEntryFileBytes) + " bytes");
                doc = py::module_::import("json").attr(pyname("loads"))(data.attr(pyname("decode"))("utf-8"));
            });
            if (!bad.is_none()) {
                // Compacted by its recording thread since the listing: done, not damaged.
                if (is_not_found(bad)) continue;
                report(self, "submission", "receipt_journal_decode", bad, false);
                // Only content that does not decode (bad UTF-8 or JSON, both
                // value errors, or nesting deeper than the parser follows, a
                // recursion error) is damage. A file that could not be opened
                // or read (too many open files, an I/O error) may hold a sound
                // receipt: it stays for the next reading.
                if (tmn::is_instance(bad, PyExc_ValueError) || tmn::is_instance(bad, PyExc_RecursionError))
                    set_aside_corrupt(path);
                continue;
            }
            if (tmn::is_dict(doc)) out.emplace_back(path, doc);
        }
    });
    // The last compaction removes the emptied directory, which may happen
    // between the check above and the listing: an empty journal.
    if (!failed.is_none() && !is_not_found(failed)) report(self, "submission", "receipt_journal_read", failed, true);
    return out;
}

py::list read_receipt_journal(py::object self) {
    py::list entries;
    for (auto& item : read_journal(self)) entries.append(item.second);
    return entries;
}

// Steps 2 to 4 of the compaction, for one file.
void compact_file(py::handle self, py::handle path) {
    py::module_ os = os_mod();
    py::object failed = catch_ordinary([&] {
        os.attr(pyname("remove"))(path);
        py::object dir = self.attr(pyname("_receipt_journal_path"))();
        if (dir.is_none() || !truthy(os_path().attr(pyname("isdir"))(dir))) return;
        fsync_dir(dir);
        py::object ignored = catch_ordinary([&] { os.attr(pyname("rmdir"))(dir); });
        if (!ignored.is_none() && !tmn::is_instance(ignored, PyExc_OSError)) reraise(ignored);
    });
    if (failed.is_none() || is_not_found(failed)) return;
    report(self, "submission", "receipt_journal_compact", failed, false);
}

void rewrite_receipt_journal_without(py::object self, py::object completed_key) {
    if (completed_key.is_none()) return;
    py::object path = self.attr(pyname("_receipt_journal_file_path"))(completed_key);
    if (path.is_none()) return;
    compact_file(self, path);
}

// ------------------------------------------------------------------ lookups

bool submission_status_exists(py::object self, py::object submission_id) {
    // A service that answers with a numeric id gives a receipt whose id is an
    // int, and the recording stores its text in the text column. SQLite
    // compares the two as text; PostgreSQL refuses "text = integer", so the
    // replay of such an entry failed at every flush and held up every
    // submission behind it. The lookup binds the id's text, as SQLite reads it.
    py::object id = submission_id;
    if (PyLong_Check(id.ptr()) && !PyBool_Check(id.ptr())) id = tmn::str_of(id);
    py::object row;
    read_on_ledger(self, [&](py::handle conn) {
        row = exec(conn, "SELECT status_id FROM submission_status WHERE submission_id=? LIMIT 1",
                   py::make_tuple(id))
                  .attr(pyname("fetchone"))();
    });
    return !row.is_none();
}

bool same_text(py::handle a, py::handle b) { return tmn::compare(tmn::str_of(a), tmn::str_of(b), Py_EQ); }

bool journal_source_still_matches(py::object self, py::object payload) {
    py::object retry_id = get(payload, "retry_id");
    py::object queue_id = get(payload, "_queue_id");
    if (retry_id.is_none() && queue_id.is_none()) return false;
    const bool retry = !retry_id.is_none();
    std::string sql = retry ? "SELECT eval_id, eval_type, era_id, payload_json, created_at FROM submission_retry "
                              "WHERE retry_id=?"
                            : "SELECT eval_id, eval_type, era_id, payload_json, created_at FROM submission_queue "
                              "WHERE queue_id=?";
    py::object row;
    read_on_ledger(self, [&](py::handle conn) {
        row = exec(conn, sql, py::make_tuple(retry ? retry_id : queue_id)).attr(pyname("fetchone"))();
    });
    if (row.is_none()) return false;
    if (!same_text(row[py::int_(0)], payload[py::str("eval_id")])) return false;
    if (!same_text(row[py::int_(1)], payload[py::str("submission_type")])) return false;
    if (!same_text(row[py::int_(2)], payload[py::str("era_id")])) return false;
    py::object created = get(payload, "_source_created_at");
    if (!created.is_none() && !same_text(row[py::int_(4)], created)) return false;
    py::object stored = get(payload, "_source_payload_json");
    if (stored.is_none()) return true;
    return tmn::compare(row[py::int_(3)], stored, Py_EQ);
}

// ------------------------------------------------------------------ replay

bool id_value(py::handle v) { return PyUnicode_Check(v.ptr()) || (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())); }

// An integer that no 64-bit column holds names no row, and SQLite refuses to
// bind it at all, so the lookups would fail at every replay.
bool past_64_bits(py::handle v) {
    if (!PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    return overflow != 0;
}

// A lone surrogate (JSON's "\ud800" decodes to one) has no UTF-8 form, so no
// database binds the text and every lookup with it fails.
bool has_surrogate(py::handle v) {
    if (!PyUnicode_Check(v.ptr())) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(v.ptr());
    const int kind = PyUnicode_KIND(v.ptr());
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(v.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// Why an entry that decoded cannot be replayed, or empty when it can. Such an
// entry (a submission id that is a list, a payload without the fields the
// source check reads) would fail the guarded section at every replay and hold
// up every entry after it, and with them every later submission.
std::string unreplayable(py::handle submission_id, py::handle source_id, py::handle payload) {
    if (!id_value(submission_id)) return "submission_id is " + tmn::type_name(submission_id) + ", not text";
    if (!source_id.is_none() && !id_value(source_id)) return "source_id is " + tmn::type_name(source_id) + ", not text";
    if (past_64_bits(submission_id)) return "submission_id is an integer past 64 bits";
    if (past_64_bits(source_id)) return "source_id is an integer past 64 bits";
    if (has_surrogate(submission_id)) return "submission_id holds a lone surrogate";
    if (has_surrogate(source_id)) return "source_id holds a lone surrogate";
    for (const char* field : {"eval_id", "submission_type", "era_id"})
        if (!payload.contains(field)) return std::string("payload has no ") + field;
    return std::string();
}

// Compaction of a replayed entry: by its key, and the file it was read from
// when that has another name (a file written under an older naming, or moved
// by hand), which would otherwise be read again at every replay.
void compact_entry(py::handle self, py::handle key, py::handle read_path) {
    py::object path = self.attr(pyname("_receipt_journal_file_path"))(key);
    self.attr(pyname("_rewrite_receipt_journal_without"))(key);
    if (path.is_none() || !tmn::compare(path, read_path, Py_EQ)) compact_file(self, read_path);
}

// Whether the submission thread is journalling and recording this receipt
// right now (it leaves the entry's replay to nobody else).
bool being_recorded(py::handle self, py::handle submission_id) {
    py::object in_flight = tmn::attr_or_none(self, "_receipts_in_flight");
    if (in_flight.is_none() || !id_value(submission_id)) return false;
    py::object sid = tmn::str_of(submission_id);
    Held held = state_lock(self);
    return in_flight.contains(sid);
}

void record_retried(py::handle self, py::handle payload, py::handle receipt);

bool replay_receipt_journal(py::object self) {
    if (!persistent(self)) return true;
    for (auto& item : read_journal(self)) {
        py::object read_path = item.first;
        py::object entry = item.second;
        py::object key = self.attr(pyname("_receipt_journal_key"))(entry);
        py::object submission_id = get(entry, "submission_id");
        py::object payload = get(entry, "payload");
        if (!truthy(submission_id) || !tmn::is_dict(payload)) {
            compact_entry(self, key, read_path);
            continue;
        }
        if (being_recorded(self, submission_id)) continue;  // its own thread records it
        py::object kind = get(entry, "source_kind");
        py::object source_id = get(entry, "source_id");
        py::dict copy = copy_dict(payload);
        copy["_journal_replay"] = true;
        if (tmn::is_str(kind) && tmn::str_eq(kind, "retry")) {
            copy["retry_id"] = source_id;
            if (copy.contains("_queue_id")) PyDict_DelItemString(copy.ptr(), "_queue_id");
        } else if (tmn::is_str(kind) && tmn::str_eq(kind, "queue")) {
            copy["_queue_id"] = source_id;
            if (copy.contains("retry_id")) PyDict_DelItemString(copy.ptr(), "retry_id");
        } else {
            compact_entry(self, key, read_path);
            continue;
        }
        const std::string why = unreplayable(submission_id, source_id, payload);
        if (!why.empty()) {
            py::object exc = py::handle(PyExc_ValueError)(
                py::str("receipt journal entry " + tmn::str(os_path().attr(pyname("basename"))(read_path)) +
                        " cannot be replayed: " + why));
            report(self, "submission", "receipt_journal_decode", exc, false);
            set_aside_corrupt(read_path);
            continue;
        }
        bool done = false;
        py::object failed = catch_ordinary([&] {
            if (truthy(self.attr(pyname("_submission_status_exists"))(submission_id))) {
                compact_entry(self, key, read_path);
                done = true;
                return;
            }
            if (!truthy(self.attr(pyname("_journal_source_still_matches"))(copy))) {
                self.attr(pyname("_append_error"))(
                    "submission receipt journal source row missing or mismatched; dropping stale entry");
                compact_entry(self, key, read_path);
                done = true;
                return;
            }
            py::object receipt = mattr("_ReceiptRecord")(submission_id);
            record_retried(self, copy, receipt);
        });
        if (!failed.is_none()) {
            recover_connection(self);
            report(self, "submission", "receipt_journal_replay", failed, true);
            return false;
        }
        if (done) continue;
        compact_entry(self, key, read_path);
        self.attr(pyname("_finalize_persisted_receipt"))(copy, submission_id);
    }
    return true;
}

// ------------------------------------------------------------------ recording and finalisation

py::object sim_id_of(py::handle payload) {
    py::object sim = get(payload, "sim_id");
    if (truthy(sim)) return sim;
    return py::module_::import("tallowmere.quest_ledger")
        .attr(pyname("_synthetic_submission_sim_id"))(payload[py::str("eval_id")], payload[py::str("submission_type")]);
}

void record_via_ledger(py::handle self, py::handle payload, py::handle receipt) {
    py::object sim = sim_id_of(payload);
    py::object type = payload[py::str("submission_type")];
    py::object pool = py::none();
    py::object strategy_pool = get(payload, "strategy_pool_id");
    if (tmn::str_eq(type, "strategy") && !strategy_pool.is_none())
        pool = strategy_pool;
    else if (truthy(get(payload, "pool_id")))
        pool = get(payload, "pool_id");
    else
        pool = get(payload, "signal_pool_id");
    py::object signal_pool = get(payload, "signal_pool_id");
    if (tmn::str_eq(type, "signal") && signal_pool.is_none()) signal_pool = pool;
    {
        Held held = write_lock(self);
        self.attr(pyname("_tracker")).attr(pyname("record_submission"))(
            payload[py::str("eval_id")], type, receipt.attr(pyname("submission_id")), payload[py::str("era_id")],
            py::arg("sim_id") = sim, py::arg("pool_id") = pool, py::arg("signal_pool_id") = signal_pool);
    }
    self.attr(pyname("_maybe_fire_discovery_rate_declining_nudge"))();
}

// The ledger's SQLite file commits with synchronous=NORMAL: in WAL mode a
// commit is then not synced, and a power loss may take it back. The journal
// entry of a recorded receipt is removed, durably, right after its commit,
// so a commit lost that way lost the acceptance altogether and gave the
// claimed row back to be sent again. The recording's own commit is therefore
// made with synchronous=FULL, and the connection's level set back after it.
// Returns the level to set back, or None when nothing was changed (PostgreSQL,
// a connection already at FULL, or one that refuses the change, which its
// BEGIN IMMEDIATE then reports).
py::object raise_to_full_sync(py::handle conn) {
    if (tmn::str_eq(tmn::attr_or_none(conn, "dialect"), "postgres")) return py::none();
    py::object level = py::none();
    py::object failed = catch_ordinary([&] {
        py::object row = exec0(conn, "PRAGMA synchronous").attr(pyname("fetchone"))();
        if (row.is_none() || !PyLong_Check(row[py::int_(0)].ptr())) return;
        py::object current = row[py::int_(0)];
        if (!tmn::compare(current, py::int_(2), Py_LT)) return;
        exec0(conn, "PRAGMA synchronous=FULL");
        level = current;
    });
    (void)failed;
    return level;
}

void restore_sync(py::handle conn, py::handle level) {
    if (level.is_none()) return;
    py::object failed =
        catch_ordinary([&] { exec0(conn, ("PRAGMA synchronous=" + tmn::str(tmn::str_of(level))).c_str()); });
    if (!failed.is_none()) log_warning("Failed to set the ledger's synchronous level back: %s", failed);
}

void record_in_transaction(py::handle self, py::handle payload, py::handle receipt) {
    py::object type = payload[py::str("submission_type")];
    py::object eval_id = payload[py::str("eval_id")];
    py::object era_id = payload[py::str("era_id")];
    py::object sim = sim_id_of(payload);
    const bool replay = truthy(get(payload, "_journal_replay"));
    py::object retry_id = get(payload, "retry_id");
    const bool retry = !retry_id.is_none();
    {
        Held held = write_lock(self);
        py::object conn = conn_of(self);
        py::object relaxed = raise_to_full_sync(conn);
        py::object failed = catch_ordinary_or_undo([&] {
            exec0(conn, "BEGIN IMMEDIATE");
            py::object pools = mattr("_resolve_submission_pool_ids")(conn, payload);
            std::pair<py::object, py::object> pp = tmn::unpack2(pools);
            py::object pool = pp.first, signal_pool = pp.second;
            if (!truthy(pool)) tmn::raise(PyExc_ValueError, "pool_id must be a non-empty string");
            py::module_::import("tallowmere.quest_ledger").attr(pyname("_ensure_submission_sim_parent"))(conn, sim, era_id);
            exec(conn,
                 "INSERT INTO submission_status (eval_id, eval_type, pool_id, signal_pool_id, submission_id, "
                 "sim_id, era_id, status, submitted_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', ?)",
                 py::make_tuple(eval_id, type, pool, signal_pool, receipt.attr(pyname("submission_id")), sim, era_id,
                                wall_now()));
            const char* table = tmn::str_eq(type, "strategy") ? "strategy_evaluations" : "signal_evaluations";
            py::object marked =
                exec(conn, std::string("UPDATE ") + table + " SET submitted=1 WHERE eval_id=?", py::make_tuple(eval_id));
            if (rowcount(marked) != 1)
                tmn::raise(PyExc_ValueError, "eval_id=" + tmn::str(eval_id) + " not found in " + table);
            std::string sql;
            py::list params;
            const char* id_col = retry ? "retry_id" : "queue_id";
            sql = std::string("DELETE FROM ") + (retry ? "submission_retry" : "submission_queue") + " WHERE " +
                  id_col + "=?";
            params.append(retry ? retry_id : get(payload, "_queue_id"));
            if (!replay) {
                sql += " AND in_flight_owner=?";
                params.append(self.attr(pyname("_submission_owner")));
            } else {
                sql += " AND eval_id=? AND eval_type=? AND era_id=?";
                params.append(eval_id);
                params.append(type);
                params.append(era_id);
                py::object created = get(payload, "_source_created_at");
                if (!created.is_none()) {
                    sql += " AND created_at=?";
                    params.append(created);
                }
                py::object stored = get(payload, "_source_payload_json");
                if (!stored.is_none()) {
                    sql += " AND payload_json=?";
                    params.append(stored);
                }
            }
            const long long deleted = rowcount(exec(conn, sql, py::tuple(params)));
            // A claimed row deleted while the request was out (the era advance
            // purges the old era's rows) is gone for every handle: nothing can
            // send it again, so the accepted submission is recorded without it.
            // Refused, it failed every flush for good and held up every later
            // submission of the search. A row another handle holds still refuses.
            const bool purged =
                deleted == 0 && !replay &&
                exec(conn, std::string("SELECT 1 FROM ") + (retry ? "submission_retry" : "submission_queue") + " WHERE " +
                               id_col + "=?",
                     py::make_tuple(params[0]))
                    .attr(pyname("fetchone"))()
                    .is_none();
            if (deleted != 1 && !purged) tmn::raise(PyExc_RuntimeError, "claimed submission row was not deleted");
            exec0(conn, "COMMIT");
        }, [&] {
            if (open_transaction(conn)) rollback_logged(conn, "ROLLBACK failed during submission commit: %s");
            restore_sync(conn, relaxed);
        });
        if (!failed.is_none()) rollback_logged(conn, "ROLLBACK failed during submission commit: %s");
        restore_sync(conn, relaxed);
        if (!failed.is_none()) reraise(failed);
    }
    self.attr(pyname("_maybe_fire_discovery_rate_declining_nudge"))();
}

// A claimed payload whose evaluation row is gone can never be recorded by the
// transaction, which marks that row: refused at every flush and every
// replay, it held up every later submission of the search, and through the
// journal of every search after it. Its acceptance is recorded through the
// ledger's own recording, which needs no evaluation row; the caller removes
// the claimed row. Returns whether it recorded; raises when that fails too.
bool record_orphaned(py::handle self, py::handle payload, py::handle receipt) {
    if (!persistent(self) || (get(payload, "_queue_id").is_none() && get(payload, "retry_id").is_none())) return false;
    if (!evaluation_row_gone(self, payload)) return false;
    record_via_ledger(self, payload, receipt);
    log_warning("Submission %s recorded without its evaluation row (eval_id=%s), which is gone from the ledger",
                receipt.attr(pyname("submission_id")), payload[py::str("eval_id")]);
    return true;
}

// The recording of a payload that a flush or a replay retries: the usual one,
// else the one of an orphaned payload (its claimed row then removed); the
// usual recording's error when neither records.
void record_retried(py::handle self, py::handle payload, py::handle receipt) {
    py::object failed =
        catch_ordinary([&] { self.attr(pyname("_record_submission_and_delete_queue"))(payload, receipt); });
    if (failed.is_none()) return;
    bool orphaned = false;
    py::object fallback = catch_ordinary([&] { orphaned = record_orphaned(self, payload, receipt); });
    if (!fallback.is_none() || !orphaned) reraise(failed);
    self.attr(pyname("_delete_claimed_submission_source"))(payload);
}

void record_submission_and_delete_queue(py::object self, py::object payload, py::object receipt) {
    if ((get(payload, "_queue_id").is_none() && get(payload, "retry_id").is_none()) || !persistent(self))
        record_via_ledger(self, payload, receipt);
    else
        record_in_transaction(self, payload, receipt);
}

void finalize_persisted_receipt(py::object self, py::object payload, py::object submission_id) {
    py::object type = payload[py::str("submission_type")];
    py::object eval_id = payload[py::str("eval_id")];
    py::object era_id = payload[py::str("era_id")];
    py::object sim = sim_id_of(payload);
    long long previous, now_found;
    {
        Held held = state_lock(self);
        py::dict record;
        record["submission_id"] = submission_id;
        record["submission_type"] = type;
        record["eval_id"] = eval_id;
        record["era_id"] = era_id;
        record["sim_id"] = sim;
        self.attr(pyname("_pending_submissions"))[submission_id] = record;
        self.attr(pyname("_submission_backoff")) = false;
        self.attr(pyname("_submission_backoff_seconds")) = 5.0;
        self.attr(pyname("_submission_backoff_until")) = 0.0;
        previous = self.attr(pyname("_total_found")).cast<long long>();
        // Added as Python ints: past the largest C++ count the next one is
        // 2**63, not a wrapped negative. That count is past every milestone.
        self.attr(pyname("_total_found")) = tmn::steal(PyNumber_Add(py::int_(previous).ptr(), py::int_(1).ptr()));
        now_found = previous == std::numeric_limits<long long>::max()
                        ? previous
                        : self.attr(pyname("_total_found")).cast<long long>();
    }
    const std::pair<long long, const char*> milestones[] = {
        {1, "first_signal"}, {10, "10_signals"}, {100, "strategy_unlock"}};
    for (auto& [threshold, trigger] : milestones)
        if (previous < threshold && threshold <= now_found) mattr("_safe_update_nudge")(trigger);
    self.attr(pyname("_reset_background_failures"))("submission");
}

bool flush_pending_receipt_finalizations(py::object self) {
    Held held = write_lock(self);
    if (truthy(self.attr(pyname("_replacement_abort_requested"))())) {
        Held state = state_lock(self);
        self.attr(pyname("_pending_receipts_by_queue_id")).attr(pyname("clear"))();
        return true;
    }
    py::list items;
    {
        Held state = state_lock(self);
        items = py::list(self.attr(pyname("_pending_receipts_by_queue_id")).attr(pyname("items"))());
    }
    for (py::handle item : items) {
        std::pair<py::object, py::object> kv = tmn::unpack2(item);
        py::object key = kv.first;
        std::pair<py::object, py::object> pr = tmn::unpack2(kv.second);
        py::object payload = pr.first, receipt = pr.second;
        py::object failed = catch_ordinary([&] { record_retried(self, payload, receipt); });
        bool already_recorded = false;
        if (!failed.is_none() && persistent(self)) {
            // The submission may have reached the ledger meanwhile under the
            // same id (another handle that took the row over after the lease,
            // or replayed this journal entry), so recording it again can never
            // succeed: retried, it would fail every flush for good and hold up
            // every later submission of the search. Its outcome is in the
            // ledger, as the replay treats such an entry.
            py::object lookup = catch_ordinary([&] {
                already_recorded = truthy(
                    self.attr(pyname("_submission_status_exists"))(receipt.attr(pyname("submission_id"))));
            });
            if (!lookup.is_none()) recover_connection(self);
        }
        if (!failed.is_none() && !already_recorded) {
            report(self, "submission", "record_submission", failed, true);
            return false;
        }
        {
            Held state = state_lock(self);
            self.attr(pyname("_pending_receipts_by_queue_id")).attr(pyname("pop"))(key, py::none());
        }
        py::object submission_id = receipt.attr(pyname("submission_id"));
        self.attr(pyname("_rewrite_receipt_journal_without"))(
            self.attr(pyname("_receipt_journal_key_for_payload"))(payload, submission_id));
        if (already_recorded)
            // A claimed row still held (another of its rows was sent under the
            // same key first) is done too: left, it would be claimed and sent
            // again at once, and fail the same way, for good.
            self.attr(pyname("_delete_claimed_submission_source"))(payload);
        else
            self.attr(pyname("_finalize_persisted_receipt"))(payload, submission_id);
    }
    return truthy(self.attr(pyname("_replay_receipt_journal"))());
}

}  // namespace

bool evaluation_row_gone(py::handle self, py::handle payload) {
    bool gone = false;
    py::object failed = catch_ordinary([&] {
        const char* table =
            tmn::str_eq(payload[py::str("submission_type")], "strategy") ? "strategy_evaluations" : "signal_evaluations";
        py::object eval_id = payload[py::str("eval_id")];
        read_on_ledger(self, [&](py::handle conn) {
            gone = exec(conn, std::string("SELECT 1 FROM ") + table + " WHERE eval_id=?", py::make_tuple(eval_id))
                       .attr(pyname("fetchone"))()
                       .is_none();
        });
    });
    if (failed.is_none()) return gone;
    recover_connection(self);
    return false;
}

void add_journal_methods(py::dict& ns) {
    ns["_receipt_journal_path"] = tmn::method_object("_receipt_journal_path", &receipt_journal_path);
    ns["_receipt_journal_entry"] =
        tmn::method_object("_receipt_journal_entry", &receipt_journal_entry, py::arg("payload"), py::arg("receipt"));
    ns["_receipt_journal_key"] = tmn::method_object("_receipt_journal_key", &receipt_journal_key, py::arg("entry"));
    ns["_receipt_journal_key_for_payload"] =
        tmn::method_object("_receipt_journal_key_for_payload", &receipt_journal_key_for_payload, py::arg("payload"),
                           py::arg("submission_id"));
    ns["_receipt_journal_file_path"] =
        tmn::method_object("_receipt_journal_file_path", &receipt_journal_file_path, py::arg("key"));
    ns["_append_receipt_journal"] = tmn::method_object("_append_receipt_journal", &append_receipt_journal,
                                                       py::arg("payload"), py::arg("receipt"),
                                                       py::arg("required") = false);
    ns["_append_receipt_journal_until_durable"] =
        tmn::method_object("_append_receipt_journal_until_durable", &append_receipt_journal_until_durable,
                           py::arg("payload"), py::arg("receipt"));
    ns["_read_receipt_journal"] = tmn::method_object("_read_receipt_journal", &read_receipt_journal);
    ns["_rewrite_receipt_journal_without"] = tmn::method_object(
        "_rewrite_receipt_journal_without", &rewrite_receipt_journal_without, py::arg("completed_key"));
    ns["_submission_status_exists"] =
        tmn::method_object("_submission_status_exists", &submission_status_exists, py::arg("submission_id"));
    ns["_journal_source_still_matches"] =
        tmn::method_object("_journal_source_still_matches", &journal_source_still_matches, py::arg("payload"));
    ns["_replay_receipt_journal"] = tmn::method_object("_replay_receipt_journal", &replay_receipt_journal);
    ns["_record_submission_and_delete_queue"] =
        tmn::method_object("_record_submission_and_delete_queue", &record_submission_and_delete_queue,
                           py::arg("payload"), py::arg("receipt"));
    ns["_finalize_persisted_receipt"] = tmn::method_object(
        "_finalize_persisted_receipt", &finalize_persisted_receipt, py::arg("payload"), py::arg("submission_id"));
    ns["_flush_pending_receipt_finalizations"] =
        tmn::method_object("_flush_pending_receipt_finalizations", &flush_pending_receipt_finalizations);
}

}  // namespace tmn::blueprints::handle
