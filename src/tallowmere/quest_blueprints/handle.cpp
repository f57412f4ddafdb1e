// The search handle `_SearchHandleImpl` (public name `SearchHandle`): its
// state and construction, the per-era set-up of the evaluation runtime, the
// failure accounting of its background components with the fatal error, and
// the discovery-rate nudge. The receipt journal lives in handle_journal.cpp,
// the leased claims over the ledger's queue tables in handle_queue.cpp; the
// running area adds the threads, submission and polling onto the same class.
#include "handle.hpp"
#include "parts.hpp"

#include <algorithm>

namespace tmn::blueprints {

namespace handle {

namespace {

using tmn::truthy;

// The error list is for a status report: the newest entries are the useful
// ones, and a search that fails for days must not grow it without end.
constexpr Py_ssize_t kErrorsKept = 1000;

py::object sdk_not_ready() {
    return py::module_::import("tallowmere.errors").attr(pyname("SdkRuntimeNotReadyError"))();
}

void trim_errors(py::handle errors) {
    Py_ssize_t n = PyList_Check(errors.ptr()) ? PyList_GET_SIZE(errors.ptr()) : -1;
    if (n > kErrorsKept && PyList_SetSlice(errors.ptr(), 0, n - kErrorsKept, nullptr) != 0)
        throw py::error_already_set();
}

void append_error_locked(py::handle self, py::handle message) {
    py::object errors = self.attr(pyname("_errors"));
    errors.attr(pyname("append"))(message);
    trim_errors(errors);
}


// ------------------------------------------------------------------ construction

// The write lock of a ledger object, one per ledger and shared by every handle
// over it: handles of one process (a search and the one replacing it) share
// the ledger's one connection, and a lock per handle would let one handle's
// statements land inside another's transaction, where its ROLLBACK would
// undo the other's claim. An object that takes no weak reference gets a lock
// of its own. A ledger whose connection serialises its own write units lends
// that lock instead, so the search's statements and every other caller's
// (a simulation's record from result(), say) take turns on the connection:
// with a lock each, one's savepoint landed in the other's transaction and
// both lost their rows.
py::object ledger_write_lock(py::handle tracker) {
    py::module_ threading = py::module_::import("threading");
    {
        py::object own;
        py::object failed = catch_ordinary([&] {
            py::object conn = py::getattr(tracker, "_conn", py::none());
            if (!conn.is_none()) own = py::getattr(conn, "_txn_lock", py::none());
        });
        if (own && tmn::is_instance(own, py::module_::import("_thread").attr(pyname("RLock")))) return own;
    }
    py::object locks = mattr("_ledger_write_locks");
    Held guard(mattr("_ledger_write_locks_lock"));
    py::object lock;
    py::object failed = catch_ordinary([&] {
        lock = locks.attr(pyname("get"))(tracker);
        if (lock.is_none()) {
            lock = threading.attr(pyname("RLock"))();
            locks[tracker] = lock;
        }
    });
    if (!failed.is_none()) {
        if (!tmn::is_instance(failed, PyExc_TypeError)) reraise(failed);
        lock = threading.attr(pyname("RLock"))();
    }
    return lock;
}

void construct(py::object self, py::object tmpl, py::object n_jobs, py::object tracker, py::object sync_mgr,
               py::object bt, py::object obf, py::object era_cfg, py::object auth_mock, py::object data_dir) {
    if (era_cfg.is_none()) tmn::raise_instance(sdk_not_ready());
    self.attr(pyname("_template")) = tmpl;
    self.attr(pyname("_n_jobs")) = n_jobs;
    self.attr(pyname("_tracker")) = tracker;
    self.attr(pyname("_sync_mgr")) = sync_mgr;
    self.attr(pyname("_backtester")) = bt;
    self.attr(pyname("_cycle_charter")) = era_cfg;
    self.attr(pyname("_auth")) = auth_mock;
    self.attr(pyname("_data_dir")) = data_dir;
    // Where a relative data directory lies (anchored_dir); none when the
    // working directory is gone, and relative paths stay as they are.
    self.attr(pyname("_working_dir_at_start")) = py::none();
    py::object cwd_failed = catch_ordinary([&] {
        self.attr(pyname("_working_dir_at_start")) = py::module_::import("os").attr(pyname("getcwd"))();
    });
    if (!cwd_failed.is_none() && !tmn::is_instance(cwd_failed, PyExc_OSError)) reraise(cwd_failed);
    self.attr(pyname("_running")) = true;
    self.attr(pyname("_stopped")) = false;
    self.attr(pyname("_era_failures")) = 0;
    self.attr(pyname("_sync_failures")) = 0;
    self.attr(pyname("_era_data_mod")) = mattr_or_none("era_data");
    self.attr(pyname("_start_time")) = mono_now();

    self.attr(pyname("_total_evaluated")) = 0;
    py::object failed = catch_ordinary([&] {
        py::object count_fn = tmn::attr_or_none(tracker, "get_evaluation_count");
        if (count_fn.is_none() || !PyCallable_Check(count_fn.ptr())) return;
        py::object n = count_fn();
        if (PyLong_Check(n.ptr()) && !PyBool_Check(n.ptr())) self.attr(pyname("_total_evaluated")) = n;
    });
    if (!failed.is_none()) log_warning("Failed to load persisted evaluation count: %s", error_text(failed));

    py::module_ threading = py::module_::import("threading");
    py::module_ queue = py::module_::import("queue");
    self.attr(pyname("_total_found")) = 0;
    self.attr(pyname("_crash_count")) = 0;
    self.attr(pyname("_errors")) = py::list();
    self.attr(pyname("_fatal_error")) = py::none();
    self.attr(pyname("_lock")) = threading.attr(pyname("Lock"))();
    self.attr(pyname("_stop_event")) = threading.attr(pyname("Event"))();
    self.attr(pyname("_queue_empty")) = queue.attr(pyname("Empty"));
    self.attr(pyname("_submission_queue")) = queue.attr(pyname("Queue"))();
    self.attr(pyname("_submission_wakeup")) = threading.attr(pyname("Event"))();
    self.attr(pyname("_retry_queue")) = py::list();
    self.attr(pyname("_pending_submissions")) = py::dict();
    self.attr(pyname("_finished_queue_ids")) = py::set();
    self.attr(pyname("_pending_receipts_by_queue_id")) = py::dict();
    self.attr(pyname("_receipts_in_flight")) = py::set();  // submission ids being journalled and recorded
    self.attr(pyname("_tracker_write_lock")) = ledger_write_lock(tracker);

    self.attr(pyname("_tracker_uses_persistent_store")) = py::bool_(truthy(mattr("_tracker_uses_persistent_store")(tracker)));
    self.attr(pyname("_submission_owner")) = tmn::str_of(py::module_::import("uuid").attr(pyname("uuid4"))());
    self.attr(pyname("_replacement_abort_event")) = threading.attr(pyname("Event"))();
    self.attr(pyname("_submission_start_lock")) = threading.attr(pyname("Lock"))();
    self.attr(pyname("_poll_start_lock")) = threading.attr(pyname("Lock"))();
    self.attr(pyname("_submission_claim_columns_ready")) = false;
    self.attr(pyname("_retry_claim_columns_ready")) = false;
    self.attr(pyname("_submission_backoff_seconds")) = 5.0;
    self.attr(pyname("_submission_backoff_until")) = 0.0;
    self.attr(pyname("_polling_backoff_seconds")) = 5.0;
    self.attr(pyname("_polling_backoff_until")) = 0.0;
    self.attr(pyname("_polling_resume_after")) = py::none();  // submission id whose poll last failed in transit
    // (place in the claim order, id) of the queue and retry rows whose send last failed in transit
    self.attr(pyname("_queue_resend_after")) = py::none();
    self.attr(pyname("_retry_resend_after")) = py::none();
    self.attr(pyname("_submission_failures")) = 0;
    self.attr(pyname("_polling_failures")) = 0;
    self.attr(pyname("_submission_degraded")) = false;
    self.attr(pyname("_polling_degraded")) = false;
    self.attr(pyname("_discovery_rate_declining_nudge_active")) = false;
    for (const char* count : {"_submission_queued", "_submission_pending", "_submission_accepted",
                              "_submission_rejected", "_submission_retrying", "_submission_discarded"})
        self.attr(count) = 0;
    self.attr(pyname("_submission_backoff")) = false;
    self.attr(pyname("_last_poll_time")) = wall_now();
    self.attr(pyname("_era_transition_triggered")) = false;
    self.attr(pyname("_era")) = tmn::str_of(era_cfg.attr(pyname("era_id")));
    self.attr(pyname("_sync_progress")) = 0.0;
    self.attr(pyname("_batch_tier")) = "full";
    self.attr(pyname("_t_batch")) = 1000;

    self.attr(pyname("_vocab")) = mattr("_normalize_template_vocabulary")(obf.attr(pyname("get_vocabulary"))());
    py::object runtime = mattr_or_none("_library_runtime");
    py::object configured = runtime.is_none() ? py::none() : tmn::attr_or_none(runtime, "valid_universe_id");
    self.attr(pyname("_search_universe_id")) = mattr("_derive_search_universe_id")(era_cfg, configured);
    self.attr(pyname("_signal_pool_id")) = mattr("_first_signal_pool_id_from_cycle_charter")(era_cfg);
    self.attr(pyname("_metaparameters")) =
        mattr("_resolve_search_metaparameters_from_cycle_charter")(era_cfg, self.attr(pyname("_signal_pool_id")));
    // The built-in int(): py::int_ keeps an int subclass as it is, so a
    // boolean depth reached the templates as True rather than 1.
    py::object depth = tmn::builtins().attr(pyname("int"))(era_cfg.attr(pyname("max_depth")));
    py::object cap = mattr("_RANDOM_WEIGHTED_MAX_DEPTH");
    self.attr(pyname("_max_depth")) = tmn::compare(depth, cap, Py_LT) ? depth : cap;
    self.attr(pyname("_thresholds")) = era_cfg.attr(pyname("thresholds"));

    self.attr(pyname("_do_per_era_init"))();

    self.attr(pyname("_worker_threads")) = py::list();
    self.attr(pyname("_worker_start_event")) = threading.attr(pyname("Event"))();
    self.attr(pyname("_worker_start_count")) = 0;
    self.attr(pyname("_supervisor_thread")) = py::none();
    self.attr(pyname("_era_thread")) = py::none();
    self.attr(pyname("_submission_thread")) = py::none();
    self.attr(pyname("_polling_thread")) = py::none();
    try {
        self.attr(pyname("_start_all_threads"))();
    } catch (py::error_already_set& e) {
        // A thread the OS would not start ends the start with its error, and
        // no handle reaches the caller: the threads already running (workers
        // recording into the ledger among them) are stopped, or they searched
        // on where no stop could reach them. An interrupt is the start's own
        // undo's business.
        if (!e.matches(PyExc_Exception)) throw;
        py::object failed = catch_ordinary([&] { self.attr(pyname("stop"))(py::arg("join_timeout") = 2.0); });
        if (!failed.is_none()) log_warning("Failed to stop a search whose start failed: %s", error_text(failed));
        throw;
    }
}

// ------------------------------------------------------------------ per-era set-up

bool has_marker(const py::str& text, const char* marker) { return tmn::contains(text, py::str(marker)); }

void report_permanent(py::handle self, const py::str& text) {
    self.attr(pyname("_set_fatal_error"))("INFRASTRUCTURE_FAILURE", "register()",
                                  tmn::join_str({py::str("Background infrastructure failed permanently: "), text}));
}

// A check of the seed or the secret failed: nothing is handed to the runtime
// and the search goes on, but the user learns why the era was not prepared.
// The text names the check, never a value.
void skip_per_era(const py::object& why) { log_warning("Per-era initialisation skipped: %s", why); }

void do_per_era_init(py::object self) {
    py::object charter = self.attr(pyname("_cycle_charter"));
    py::object auth = self.attr(pyname("_auth"));
    if (charter.is_none() || auth.is_none()) tmn::raise_instance(sdk_not_ready());
    py::module_ os = py::module_::import("os");
    py::object search_error = mattr("SearchError");

    py::object seed, secret, era_id;
    py::object failed = catch_ordinary([&] {
        py::object dir = self.attr(pyname("_data_dir"));
        // A path object (pathlib) names the data directory as its text does:
        // taken for no directory, the seed was read from the default one,
        // another data directory's, while the ledger and the journal used
        // the given one.
        if (!tmn::is_str(dir) && !dir.is_none() && PyObject_HasAttrString(dir.ptr(), "__fspath__")) {
            py::object text = os.attr(pyname("fspath"))(dir);
            if (tmn::is_str(text)) dir = text;
        }
        if (!tmn::is_str(dir) || !truthy(dir)) dir = py::str("~/.tallowmere");
        dir = os.attr(pyname("path")).attr(pyname("expanduser"))(dir);
        py::object seed_path = os.attr(pyname("path")).attr(pyname("join"))(dir, "shuffle_seed.enc");
        if (!truthy(os.attr(pyname("path")).attr(pyname("exists"))(seed_path))) {
            skip_per_era(tmn::join_str({py::str("Shuffle seed file not found: "), tmn::str_of(seed_path)}));
            return;
        }
        // Read with a bound: a regular file of another size is refused by
        // its size unread (a huge one was read whole into memory), anything
        // else at the path (a device, a pipe) gives at most one byte past
        // the seed, and neither the open nor the read waits for a pipe's
        // writer.
        py::object size_only;
        py::object read_failed = catch_ordinary([&] {
            py::object os_open = os.attr(pyname("open"));
            py::object no_wait = py::getattr(os, "O_NONBLOCK", py::int_(0));
            py::cpp_function opener([os_open, no_wait](py::object p, py::object flags) {
                return os_open(p, flags.attr("__or__")(no_wait));
            });
            py::dict kw;
            kw["opener"] = opener;
            py::object f = tmn::builtins().attr(pyname("open"))(seed_path, "rb", **kw);
            py::object closed = catch_ordinary([&] {
                py::object fd = f.attr(pyname("fileno"))();
                py::object st = os.attr(pyname("fstat"))(fd);
                if (truthy(py::module_::import("stat").attr("S_ISREG")(st.attr(pyname("st_mode"))))) {
                    if (truthy(no_wait)) os.attr(pyname("set_blocking"))(fd, true);
                    py::object size = st.attr(pyname("st_size"));
                    if (!tmn::compare(size, py::int_(60), Py_EQ)) {
                        size_only = size;
                        return;
                    }
                }
                seed = f.attr(pyname("read"))(61);
                if (seed.is_none()) seed = py::bytes("");  // a pipe with nothing in it yet
            });
            f.attr(pyname("close"))();
            if (!closed.is_none()) reraise(closed);
        });
        if (!read_failed.is_none()) {
            skip_per_era(tmn::join_str({py::str("Shuffle seed file could not be read: "),
                                        py::str(tmn::type_name(read_failed))}));
            seed = py::object();
            return;
        }
        if (size_only) {
            skip_per_era(tmn::join_str({py::str("Shuffle seed must be 60 bytes, got "), tmn::str_of(size_only)}));
            seed = py::object();
            return;
        }
        if (py::len(seed) != 60) {
            skip_per_era(py::str("Shuffle seed must be 60 bytes, got " + std::to_string(py::len(seed))));
            seed = py::object();
            return;
        }
        secret = auth.attr(pyname("wallet_secret"));
        if (!PyBytes_Check(secret.ptr()) || PyBytes_GET_SIZE(secret.ptr()) != 32) {
            skip_per_era(tmn::join_str({py::str("wallet_secret must be 32 bytes, got "),
                                        tmn::str_of(py::type::of(secret))}));
            seed = py::object();
            return;
        }
        era_id = charter.attr(pyname("era_id"));
        py::object bt = self.attr(pyname("_backtester"));
        py::object vault_op = bt.is_none() ? py::none() : tmn::attr_or_none(bt, "initialize_era_vault");
        py::object era_data = self.attr(pyname("_era_data_mod"));
        py::object inner = catch_ordinary([&] {
            if (!era_data.is_none())
                era_data.attr(pyname("initialize"))(seed, secret, era_id);
            else if (PyCallable_Check(vault_op.ptr()))
                vault_op(py::arg("shuffle_blob") = seed, py::arg("wallet_secret") = secret,
                         py::arg("era_id") = era_id);
        });
        if (inner.is_none()) return;
        py::str text = error_text(inner);
        if (has_marker(text, "vault already initialized")) return;
        if (has_marker(text, "era mismatch") || has_marker(text, "invalid credentials")) {
            report_permanent(self, text);
            seed = py::object();
            return;
        }
        reraise(inner);
    });
    if (!failed.is_none()) {
        if (tmn::is_instance(failed, search_error)) reraise(failed);
        py::str text = error_text(failed);
        if (!has_marker(text, "vault already initialized") &&
            (has_marker(text, "era mismatch") || has_marker(text, "invalid credentials")))
            report_permanent(self, text);
        return;
    }
    if (!seed) return;

    py::object bt = self.attr(pyname("_backtester"));
    if (bt.is_none()) return;
    py::object recon = catch_ordinary([&] {
        bt.attr(pyname("init_reconstruction"))(py::arg("shuffle_blob") = seed, py::arg("wallet_secret") = secret,
                                       py::arg("era_id") = era_id);
    });
    if (!recon.is_none()) log_warning("Backtester init_reconstruction failed: %s", error_text(recon));
}

// ------------------------------------------------------------------ failure accounting

struct Component {
    const char* failures;
    const char* seconds;
    const char* until;
    const char* degraded;
    const char* flag;  // the back-off flag, when the component has one
    const char* degraded_message;
};

const Component kSubmission{"_submission_failures", "_submission_backoff_seconds", "_submission_backoff_until",
                            "_submission_degraded", "_submission_backoff",
                            "submission capability degraded after 10 consecutive failures; search continues "
                            "without submissions"};
const Component kPolling{"_polling_failures", "_polling_backoff_seconds", "_polling_backoff_until",
                         "_polling_degraded", nullptr,
                         "polling capability degraded after 10 consecutive failures; search continues without "
                         "polling"};

const Component* component_of(py::handle component) {
    if (tmn::str_eq(component, "submission")) return &kSubmission;
    if (tmn::str_eq(component, "polling")) return &kPolling;
    return nullptr;
}

void record_background_failure(py::object self, py::object component, py::object operation, py::object exc,
                               py::object backoff) {
    py::str message = tmn::join_str({tmn::str_of(component), py::str(" "), tmn::str_of(operation),
                                     py::str(" failed ("), py::str(tmn::type_name(exc)), py::str("): "),
                                     error_text(exc)});
    log_warning("%s", message);
    const bool with_backoff = truthy(backoff);
    const Component* c = component_of(component);
    const long long threshold = as_ll(mattr("_INFRASTRUCTURE_FAILURE_THRESHOLD"));
    // The counts are added as Python ints: read as C++ counts, one past
    // 2**63 - 1 overflowed (a count read as its clamp, plus one).
    auto plus_one = [](py::handle n) {
        return tmn::steal(PyNumber_Add(py::int_(py::reinterpret_borrow<py::object>(n)).ptr(), py::int_(1).ptr()));
    };
    Held held = state_lock(self);
    self.attr(pyname("_crash_count")) = plus_one(self.attr(pyname("_crash_count")));
    py::object errors = self.attr(pyname("_errors"));
    errors.attr(pyname("append"))(message);
    if (c) {
        py::object count = plus_one(self.attr(c->failures));
        self.attr(c->failures) = count;
        const long long failures = as_ll(count);
        if (with_backoff) {
            const double d = self.attr(c->seconds).cast<double>();
            if (c->flag) self.attr(c->flag) = true;
            self.attr(c->seconds) = std::min(2.0 * d, 300.0);
            self.attr(c->until) = mono_now() + d;
        }
        if (failures >= threshold) {
            if (!truthy(self.attr(c->degraded))) errors.attr(pyname("append"))(c->degraded_message);
            self.attr(c->degraded) = true;
        }
    }
    trim_errors(errors);
}

void reset_background_failures(py::object self, py::object component) {
    const Component* c = component_of(component);
    Held held = state_lock(self);
    if (c) self.attr(c->failures) = 0;
}

void append_error(py::object self, py::object message) {
    Held held = state_lock(self);
    append_error_locked(self, message);
}

void set_fatal_error(py::object self, py::object code, py::object advice, py::object message) {
    {
        Held held = state_lock(self);
        self.attr(pyname("_running")) = false;
        py::object status = mattr("SearchStatus")(py::arg("running") = false, py::arg("error_code") = code,
                                                  py::arg("recovery_advice") = advice);
        self.attr(pyname("_fatal_error")) = mattr("SearchError")(code, advice, message, status);
    }
    py::object failed = catch_ordinary([&] {
        py::dict payload;
        payload["code"] = code;
        payload["recovery"] = advice;
        payload["message"] = message;
        py::object data_dir = anchored_dir(self, self.attr(pyname("_data_dir")));
        py::module_::import("tallowmere.callbacks")
            .attr(pyname("emit_event"))(py::arg("data_dir") = data_dir, py::arg("event_type") = "failure",
                                py::arg("severity") = "fatal", py::arg("payload") = payload);
    });
    if (!failed.is_none()) log_warning("callback dispatch failed during fatal-error: %s", error_text(failed));
}

// ------------------------------------------------------------------ discovery-rate nudge

void maybe_fire_discovery_rate_declining_nudge(py::object self) {
    py::object failed = catch_ordinary([&] {
        if (!persistent(self)) return;
        py::object tracker = tmn::attr_or_none(self, "_tracker");
        if (tracker.is_none()) return;
        py::object conn = tmn::attr_or_none(tracker, "_conn");
        if (conn.is_none()) return;
        const double now = wall_now();
        const double current_start = now - 21600.0;
        const double prior_start = now - 43200.0;
        long long prior_count, current_count;
        read_on_ledger(self, [&](py::handle ledger) {
            prior_count = as_ll(exec(ledger, "SELECT COUNT(*) FROM submission_status\n"
                                             "WHERE submitted_at >= ? AND submitted_at < ?",
                                       py::make_tuple(prior_start, current_start))
                                      .attr(pyname("fetchone"))()[py::int_(0)]);
            current_count = as_ll(exec(ledger, "SELECT COUNT(*) FROM submission_status\n"
                                               "WHERE submitted_at >= ? AND submitted_at <= ?",
                                         py::make_tuple(current_start, now))
                                        .attr(pyname("fetchone"))()[py::int_(0)]);
        });
        const double prior_rate = static_cast<double>(prior_count) / 6.0;
        const double current_rate = static_cast<double>(current_count) / 6.0;
        const bool declining = prior_rate > 0.0 && current_rate < 0.7 * prior_rate;
        bool fire = false;
        {
            Held held = state_lock(self);
            const bool active = truthy(self.attr(pyname("_discovery_rate_declining_nudge_active")));
            if (declining && !active) {
                self.attr(pyname("_discovery_rate_declining_nudge_active")) = true;
                fire = true;
            } else if (!declining) {
                self.attr(pyname("_discovery_rate_declining_nudge_active")) = false;
            }
        }
        if (fire)
            mattr("_safe_update_nudge")("discovery_rate_declining", py::arg("current_window") = current_rate,
                                        py::arg("prior_window") = prior_rate);
    });
    if (!failed.is_none()) {
        recover_connection(self);
        log_warning("discovery_rate_declining nudge evaluation failed: %s", error_text(failed));
    }
}

}  // namespace

py::object logger() {
    py::object l = mattr_or_none("logger");
    if (!l.is_none()) return l;
    return py::module_::import("logging").attr(pyname("getLogger"))(mod().attr(pyname("__name__")));
}

namespace {
double read_clock(const char* name) {
    py::object v = tmn::steal(PyObject_CallNoArgs(mattr(name).ptr()));
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}
}  // namespace

double wall_now() { return read_clock("_wall_clock"); }
double mono_now() { return read_clock("_monotonic_clock"); }

void rollback_logged(py::handle conn, const char* fmt) {
    try {
        exec0(conn, "ROLLBACK");
    } catch (py::error_already_set& e) {
        if (!e.matches(py::module_::import("sqlite3").attr(pyname("Error")))) throw;
        log_warning(fmt, e.value());
    }
}

void recover_connection(py::handle self) {
    py::object failed = catch_ordinary([&] {
        py::object tracker = tmn::attr_or_none(self, "_tracker");
        py::object conn = tracker.is_none() ? py::none() : tmn::attr_or_none(tracker, "_conn");
        if (conn.is_none() || !tmn::str_eq(tmn::attr_or_none(conn, "dialect"), "postgres")) return;
        Held held = write_lock(self);
        conn.attr(pyname("rollback"))();
    });
    if (!failed.is_none()) log_warning("Failed to roll back the ledger connection after an error: %s", error_text(failed));
}

void add_core_methods(py::dict& ns) {
    ns["__init__"] = tmn::method_object("__init__", &construct, py::arg("template"), py::arg("n_jobs"),
                                        py::arg("tracker"), py::arg("sync_mgr"), py::arg("bt"), py::arg("obf"),
                                        py::arg("era_cfg"), py::arg("auth_mock"), py::arg("data_dir") = py::none());
    ns["_do_per_era_init"] = tmn::method_object("_do_per_era_init", &do_per_era_init);
    ns["_record_background_failure"] =
        tmn::method_object("_record_background_failure", &record_background_failure, py::arg("component"),
                           py::arg("operation"), py::arg("exc"), py::arg("backoff") = true);
    ns["_reset_background_failures"] =
        tmn::method_object("_reset_background_failures", &reset_background_failures, py::arg("component"));
    ns["_append_error"] = tmn::method_object("_append_error", &append_error, py::arg("message"));
    ns["_set_fatal_error"] = tmn::method_object("_set_fatal_error", &set_fatal_error, py::arg("error_code"),
                                                py::arg("recovery_advice"), py::arg("message"));
    ns["_maybe_fire_discovery_rate_declining_nudge"] = tmn::method_object(
        "_maybe_fire_discovery_rate_declining_nudge", &maybe_fire_discovery_rate_declining_nudge);
}

// ------------------------------------------------------------------ forked children

// A process forked while a search runs (os.fork, a multiprocessing "fork"
// child) holds copies of the parent's handles, but none of their threads: a
// lock that one of those threads held at the fork stays held here for ever,
// so status(), stop() or a new search() waited without end. And what the
// copies point at is the parent's: stopping one killed the parent's
// evaluation processes and released its sync registration. In the child the
// parent's searches are therefore not this process's: they are forgotten
// (status() finds no active search), each copy is stopped without stopping
// anything, holds nothing of the parent's, and has fresh locks; the module's
// locks are fresh too.
void forget_parent_searches_after_fork() {
    try {
        py::module_ m = py::reinterpret_borrow<py::module_>(mod());
        py::module_ threading = py::module_::import("threading");
        py::object lock = threading.attr(pyname("Lock")), rlock = threading.attr(pyname("RLock"));
        py::object handles = tmn::attr_or_none(m, "_active_handles");
        if (!handles.is_none()) {
            for (py::handle h : py::list(handles)) {
                h.attr(pyname("_running")) = false;
                h.attr(pyname("_stopped")) = true;
                h.attr(pyname("_tracker")) = py::none();
                h.attr(pyname("_sync_mgr")) = py::none();
                h.attr(pyname("_sync_registration_held")) = false;
                for (const char* name : {"_lock", "_submission_start_lock", "_poll_start_lock"})
                    h.attr(pyname(name)) = lock();
                h.attr(pyname("_tracker_write_lock")) = rlock();
                // The copy's era callback stays registered with the child's
                // manager (the parent registered it); an era event held there
                // at the fork waited for good on the child's next transition.
                h.attr(pyname("_era_change_lock")) = rlock();
            }
            handles.attr(pyname("clear"))();
        }
        m.attr(pyname("_active_search_handle")) = py::none();
        m.attr(pyname("_search_active")) = false;
        for (const char* name : {"_search_active_lock", "_REPLACEMENT_ABORT_BOOTSTRAP_LOCK", "_template_sandbox_lock",
                                 "_SIGNAL_TRANSPORTS_LOCK", "_ledger_write_locks_lock"})
            if (py::hasattr(m, pyname(name))) m.attr(pyname(name)) = lock();
        if (py::hasattr(m, pyname("_search_start_lock"))) m.attr(pyname("_search_start_lock")) = rlock();
        m.attr(pyname("_ledger_write_locks")) = py::module_::import("weakref").attr(pyname("WeakKeyDictionary"))();
        // Only the forking thread lives on: the parent's other sandboxed
        // threads are gone, and a new thread here that reuses one of their
        // identifiers (the C library hands their stacks out again) was refused
        // every open, connect and urlopen.
        py::object sandboxed = tmn::attr_or_none(m, "_template_sandbox_threads");
        if (PySet_Check(sandboxed.ptr())) {
            py::object self_ident = tmn::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
            const int kept = PySet_Contains(sandboxed.ptr(), self_ident.ptr());
            if (kept < 0 || PySet_Clear(sandboxed.ptr()) < 0) throw py::error_already_set();
            if (kept == 1 && PySet_Add(sandboxed.ptr(), self_ident.ptr()) < 0) throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("forgetting the parent's searches in a forked child");
    }
}

}  // namespace handle

void init_handle(pybind11::module_& m) {
    namespace py = pybind11;
    tmn::module_slot<handle::ModuleTag>() = m.ptr();
    py::module_ time = py::module_::import("time");
    // The handle's clocks; a test or host may rebind them on the module.
    if (!py::hasattr(m, pyname("_wall_clock"))) m.attr(pyname("_wall_clock")) = time.attr(pyname("time"));
    if (!py::hasattr(m, pyname("_monotonic_clock"))) m.attr(pyname("_monotonic_clock")) = time.attr(pyname("monotonic"));
    m.attr(pyname("_ledger_write_locks")) = py::module_::import("weakref").attr(pyname("WeakKeyDictionary"))();
    m.attr(pyname("_ledger_write_locks_lock")) = py::module_::import("threading").attr(pyname("Lock"))();
    py::module_::import("os").attr(pyname("register_at_fork"))(
        py::arg("after_in_child") = py::cpp_function(&handle::forget_parent_searches_after_fork));

    py::dict ns = tmn::class_namespace(
        m, "Concrete SearchHandle returned by search().");
    handle::add_core_methods(ns);
    handle::add_journal_methods(ns);
    handle::add_queue_methods(ns);
    // A copy would share the search's threads, events and ledger claims with
    // flags of its own: its finaliser stopped the search still in use.
    // Refused, as the threads it holds are.
    ns["__reduce_ex__"] = tmn::method_object(
        "__reduce_ex__",
        [](py::object self, py::object) -> py::object {
            tmn::raise(PyExc_TypeError, "cannot pickle '" + tmn::type_name(self) + "' object");
        },
        py::arg("protocol"));
    py::object cls = tmn::make_class(m, "_SearchHandleImpl", py::make_tuple(tmn::builtins().attr(pyname("object"))), ns);
    m.attr(pyname("SearchHandle")) = cls;
}

}  // namespace tmn::blueprints
