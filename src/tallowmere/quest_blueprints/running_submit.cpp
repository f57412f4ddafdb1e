// Sending one payload and settling its outcome, attempt records and
// idempotency keys, recording an accepted submission, the submissions to
// poll, polled statuses, rejected polls, and the replacement-abort guards.
#include <algorithm>

#include "handle.hpp"
#include "running.hpp"

namespace tmn::blueprints::run {

namespace {

py::object submit_module() { return py::module_::import("tallowmere.submit"); }

// ------------------------------------------------------------------ replacement-abort guards

void ensure_primitives(py::object self) {
    if (!attr_or_none(self, "_replacement_abort_event").is_none() && !attr_or_none(self, "_submission_start_lock").is_none() &&
        !attr_or_none(self, "_poll_start_lock").is_none())
        return;
    Hold h(M("_REPLACEMENT_ABORT_BOOTSTRAP_LOCK"));
    if (attr_or_none(self, "_replacement_abort_event").is_none()) set(self, "_replacement_abort_event", new_event());
    if (attr_or_none(self, "_submission_start_lock").is_none()) set(self, "_submission_start_lock", new_lock());
    if (attr_or_none(self, "_poll_start_lock").is_none()) set(self, "_poll_start_lock", new_lock());
}

py::object abort_event_handle(py::object self) {
    ensure_primitives(self);
    return A(self, "_replacement_abort_event");
}
py::object submission_start_guard(py::object self) {
    ensure_primitives(self);
    return A(self, "_submission_start_lock");
}
py::object poll_start_guard(py::object self) {
    ensure_primitives(self);
    return A(self, "_poll_start_lock");
}
bool abort_requested(py::object self) { return truthy(abort_event_handle(self).attr(pyname("is_set"))()); }

bool has_persistent_source(py::object self, py::object payload) {
    if (!truthy(A(self, "_tracker_uses_persistent_store"))) return false;
    if (!get(payload, "_queue_id").is_none()) return true;
    return !get(payload, "retry_id").is_none();
}

// The claim of this handle on a payload's source row given up, the row left
// as it was queued for the next search to send.
void hand_back_claim(py::object self, py::object payload) {
    const bool retry = !get(payload, "retry_id").is_none();
    const char* table = retry ? "submission_retry" : "submission_queue";
    py::object failed = handle::catch_ordinary([&] {
        py::tuple where = A(self, "_source_sql_predicates")(payload, retry ? "retry_id" : "queue_id",
                                                            get(payload, retry ? "retry_id" : "_queue_id"), true);
        Hold w(A(self, "_tracker_write_lock"));
        py::object conn = handle::conn_of(self);
        handle::exec(conn, std::string("UPDATE ") + table + " SET in_flight_owner=NULL, in_flight_at=NULL WHERE " +
                               str(where[0]),
                     py::tuple(where[1]));
        conn.attr(pyname("commit"))();
    });
    if (failed.is_none()) return;
    handle::recover_connection(self);
    A(self, "_record_background_failure")("submission", "release_submission_claim", failed, false);
}

void drop_aborted_payload(py::object self, py::object payload, py::object journal_key) {
    if (!journal_key.is_none()) A(self, "_rewrite_receipt_journal_without")(journal_key);
    // A row another search queued (an earlier one, stopped with its rows left
    // for the next) is someone else's work: handed back, as the abort hands
    // back the other rows this handle holds. Deleted, that passing submission
    // was never sent.
    if (has_persistent_source(self, payload) &&
        !compare(get(payload, "_submission_owner"), A(self, "_submission_owner"), Py_EQ))
        hand_back_claim(self, payload);
    else
        A(self, "_delete_claimed_submission_source")(payload);
    A(self, "_update_submission_counts")();
}

// The abort check and drop every outcome branch makes first.
bool dropped_for_abort(py::object self, py::object payload) {
    if (!abort_requested(self)) return false;
    A(self, "_drop_replacement_aborted_payload")(payload);
    return true;
}

// ------------------------------------------------------------------ idempotency keys and attempts

py::object ensure_idempotency_key(py::object self, py::object payload) {
    (void)self;
    py::object existing = get(payload, "idempotency_key");
    if (!existing.is_none() && truthy(existing)) return existing;
    py::dict body;
    for (py::handle name : M("_SIGNAL_SUBMIT_KWARGS")) {
        if (str_eq(name, "idempotency_key")) continue;
        if (contains(payload, name)) body[name] = payload[name];
    }
    py::object key = submit_module().attr(pyname("SignalServiceClient")).attr(pyname("_idempotency_key_for_body"))(body);
    payload["idempotency_key"] = key;
    return key;
}

void record_attempt_started(py::object self, py::object payload) {
    py::object key = A(self, "_ensure_submission_idempotency_key")(payload);
    if (!truthy(A(self, "_tracker_uses_persistent_store"))) return;
    py::object stype = payload["submission_type"];
    py::object pool = py::none();
    if (str_eq(stype, "strategy")) pool = get(payload, "strategy_pool_id");
    if (pool.is_none()) {
        py::object p = get(payload, "pool_id");
        pool = (!p.is_none() && truthy(p)) ? p : get(payload, "signal_pool_id");
    }
    py::object payload_json = M("_serialize_submission_payload")(M("_submission_payload_for_storage")(payload));
    py::object tracker = A(self, "_tracker");
    Hold w(A(self, "_tracker_write_lock"));
    try {
        tracker.attr(pyname("record_submission_attempt_started"))(payload["eval_id"], stype, key,
                                                          payload["era_id"], payload_json, py::arg("pool_id") = pool);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        try {
            A(tracker, "_conn").attr(pyname("rollback"))();
        } catch (py::error_already_set& r) {
            if (!ordinary(r)) throw;
        }
        throw;
    }
}

// ------------------------------------------------------------------ submitting one payload

// The rejected or failed payload's source row leaves the ledger; a queue id
// whose row could not be deleted is remembered so the claim passes it over.
void delete_finished_source(py::object self, py::object payload) {
    py::object queue_id = get(payload, "_queue_id");
    bool deleted = truthy(A(self, "_delete_claimed_submission_source")(payload));
    if (!deleted && !queue_id.is_none()) under_lock(self, [&] { A(self, "_finished_queue_ids").attr(pyname("add"))(queue_id); });
}

void count_discarded(py::object self, bool reset_backoff) {
    under_lock(self, [&] {
        set(self, "_submission_discarded", A(self, "_submission_discarded") + py::int_(1));
        set(self, "_submission_rejected", A(self, "_submission_rejected") + py::int_(1));
        if (reset_backoff) {
            set(self, "_submission_backoff", py::bool_(false));
            set(self, "_submission_backoff_seconds", py::float_(5.0));
            set(self, "_submission_backoff_until", py::float_(0.0));
        }
    });
}

// The back-off window opened with the current interval, which doubles (at
// most 300 s); returns the interval the window got.
double open_backoff(py::object self) {
    double backoff = 0.0;
    under_lock(self, [&] {
        set(self, "_submission_backoff", py::bool_(true));
        backoff = A(self, "_submission_backoff_seconds").cast<double>();
        set(self, "_submission_backoff_seconds", py::float_(std::min(backoff * 2.0, 300.0)));
        set(self, "_submission_backoff_until", py::float_(monotonic() + backoff));
    });
    return backoff;
}

// A transport failure: back off and hand the payload back for a later attempt.
// `reason` is the retry row's last rejection reason; `note`, when given, is
// appended to the error list once the payload is back in its place.
void transport_failure(py::object self, py::object payload, py::object stype, const char* reason = "network_error",
                       py::object note = py::none()) {
    py::object queue_id = get(payload, "_queue_id");
    double backoff = A(self, "_submission_backoff_seconds").cast<double>();
    {
        Hold w(A(self, "_tracker_write_lock"));
        if (dropped_for_abort(self, payload)) return;
        backoff = open_backoff(self);
        const bool persistent = truthy(A(self, "_tracker_uses_persistent_store"));
        py::object retry_id = get(payload, "retry_id");
        const bool retry_row = !retry_id.is_none() && persistent;
        const bool queue_row = !retry_row && !queue_id.is_none() && persistent;
        try {
            // The next claims begin after the row handed back (a deferred
            // queue row has priority 1): a payload the service fails on every
            // time (a server error for that one graph) was claimed first
            // again after each back-off, and nothing behind it was ever sent.
            if (retry_row) {
                A(self, "_defer_claimed_retry_payload")(payload, wall() + backoff, reason);
                set(self, "_retry_resend_after", py::make_tuple(get(payload, "_source_created_at"), retry_id));
            } else if (queue_row) {
                A(self, "_defer_claimed_queue_payload")(payload);
                set(self, "_queue_resend_after", py::make_tuple(py::int_(1), queue_id));
            } else if (persistent) {
                // Without a source row the payload goes back to the ledger's
                // queue only: a second, in-memory copy would be sent as well.
                A(self, "_tracker")
                    .attr(pyname("requeue_submission"))(get(payload, "eval_id"), stype,
                                                M("_serialize_submission_payload")(M("_submission_payload_for_storage")(payload)),
                                                get(payload, "era_id"));
            } else {
                A(self, "_submission_queue").attr(pyname("put"))(copy_dict(payload));
                A(self, "_submission_wakeup").attr(pyname("set"))();
            }
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            A(self, "_record_background_failure")("submission", "requeue_submission", e.value(), true);
            if (persistent && !retry_row && !queue_row) {
                // The ledger refused it: the in-memory retry entries are served
                // for every ledger, so it waits there, due after the back-off.
                py::object entry = copy_dict(payload);
                entry["retry_after"] = py::float_(wall() + backoff);
                if (!entry.contains("retry_count") || entry["retry_count"].is_none()) entry["retry_count"] = py::int_(0);
                under_lock(self, [&] { A(self, "_retry_queue").attr(pyname("append"))(entry); });
                A(self, "_submission_wakeup").attr(pyname("set"))();
            }
        }
    }
    if (!note.is_none()) A(self, "_append_error")(note);
    M("_submission_backoff_sleep")(backoff);
    A(self, "_update_submission_counts")();
}

void rejection(py::object self, py::object payload, py::object exc) {
    auto [details, reason] = rejection_reason(exc);
    py::object status = A(exc, "status_code");
    {
        Hold w(A(self, "_tracker_write_lock"));
        if (dropped_for_abort(self, payload)) return;
        py::object ban = get(details, "ban_expiry");
        if (compare(status, py::int_(401), Py_EQ)) {
            // The service refused the token, not the submission: the next
            // send waits out the back-off window as after a transport failure.
            // Due at once and with the same token, the retries were all sent
            // and refused within a second, and the submission was discarded
            // as exhausted before the token could be renewed.
            open_backoff(self);
            A(self, "_enqueue_retry_payload")(payload, reason);
        } else if (compare(status, py::int_(403), Py_EQ) && !ban.is_none()) {
            A(self, "_enqueue_retry_payload")(payload, reason, py::arg("retry_after") = ban);
        } else {
            count_discarded(self, true);
            A(self, "_append_error")(join_str({py::str("submission "), str_of(status), py::str(": "), str_of(reason)}));
            delete_finished_source(self, payload);
        }
    }
    A(self, "_update_submission_counts")();
}

void other_failure(py::object self, py::object payload, py::object exc) {
    {
        Hold w(A(self, "_tracker_write_lock"));
        if (dropped_for_abort(self, payload)) return;
        count_discarded(self, false);
        A(self, "_append_error")(join_str({py::str("submission failed: "), error_text(exc)}));
        delete_finished_source(self, payload);
    }
    A(self, "_update_submission_counts")();
}

enum class Outcome { accepted, transport, unauthenticated, unbuilt, later, rejected, other };

Outcome sort_error(py::error_already_set& e) {
    if (e.matches(PyExc_ConnectionError)) return Outcome::transport;
    // No token to send it with (the session expired and its renewal was
    // refused, or the user logged out): nothing reached the service, and the
    // payload waits like one the network failed to carry; discarded, every
    // passing submission of the search was lost until the next login.
    if (e.matches(py::module_::import("tallowmere.auth").attr(pyname("AuthError")))) return Outcome::unauthenticated;
    // The client's settings refused (a server URL a bearer token may not be
    // sent to): nothing was sent either, and discarded, every passing
    // submission of the search was lost to a setting until it was mended.
    if (client_unbuilt(e.value())) return Outcome::unbuilt;
    if (e.matches(submit_module().attr(pyname("SubmissionRejectedError")))) {
        // Discarded as refused, a submission the service timed out or rate
        // limited was lost although it was never judged.
        if (answer_for_later(attr_or_none(e.value(), "status_code"))) return Outcome::later;
        return Outcome::rejected;
    }
    return Outcome::other;
}

void submit_payload(py::object self, py::object payload) {
    py::object stype = payload["submission_type"];
    Outcome outcome = Outcome::accepted;
    py::object exc;
    {
        Hold start(A(self, "_submission_start_guard")());
        if (truthy(A(self, "_replacement_abort_requested")())) {
            A(self, "_drop_replacement_aborted_payload")(payload);
            return;
        }
        bool failed = false;
        try {
            A(self, "_record_submission_attempt_started")(payload);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            if (!truthy(A(self, "_payload_has_persistent_submission_source")(payload))) {
                failed = true;
                outcome = sort_error(e);
                exc = e.value();
            } else {
                A(self, "_record_background_failure")("submission", "record_submission_attempt_started", e.value(), false);
            }
        }
        py::object receipt;
        if (!failed) {
            try {
                receipt = M("_submit_signal_payload")(payload);
                // The ledger keeps an integer id as its digits and the status
                // request takes text: the search's own copy is that text, or
                // every poll of the submission would fail while it runs.
                py::object sid = attr_or_none(receipt, "submission_id");
                if (PyLong_Check(sid.ptr()) && !PyBool_Check(sid.ptr())) set(receipt, "submission_id", py::str(sid));
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                failed = true;
                outcome = sort_error(e);
                exc = e.value();
            }
        }
        if (!failed) {
            // The service has accepted it: the receipt is journalled and
            // recorded before the start guard is let go, so a replacement
            // abort (which waits on this guard) cannot drop an accepted
            // submission or delete its source row first.
            A(self, "_handle_submission_success")(payload, receipt);
            return;
        }
    }
    switch (outcome) {
        case Outcome::transport: transport_failure(self, payload, stype); break;
        case Outcome::unauthenticated:
            transport_failure(self, payload, stype, "not_authenticated",
                              join_str({py::str("submission deferred: "), error_text(exc)}));
            break;
        case Outcome::unbuilt:
            transport_failure(self, payload, stype, "client_settings_refused",
                              join_str({py::str("submission deferred: the signal service client could not be built: "),
                                        error_text(exc)}));
            break;
        case Outcome::later: {
            py::object code = A(exc, "status_code");
            // A redirect lasts until the server URL is mended: said once per
            // back-off window, not left to a back-off nobody sees.
            if (redirect_answer(code)) {
                transport_failure(self, payload, stype, "redirected",
                                  join_str({py::str("submission deferred: the signal service answered with a redirect: "),
                                            error_text(exc)}));
                break;
            }
            const bool limited = compare(code, py::int_(429), Py_EQ);
            transport_failure(self, payload, stype, limited ? "rate_limited" : "network_error");
            break;
        }
        case Outcome::rejected: rejection(self, payload, exc); break;
        default: other_failure(self, payload, exc); break;
    }
}

// ------------------------------------------------------------------ submission success

// Whether a receipt whose recording was just refused is in the ledger under
// its submission id already. The key is a digest of the payload's content, so
// two queued rows of the same content (a template's graph evaluated again in
// the same time to the nanosecond, or on a coarse clock) are one submission
// to the service, which answers the second with the first's id; a row taken
// over by another handle after its lease, or a journal entry another search
// replayed, was recorded there too. False when the lookup fails: the receipt
// then stays pending for the flush, which looks again.
bool recorded_already(py::object self, py::object receipt) {
    if (!truthy(A(self, "_tracker_uses_persistent_store"))) return false;
    bool found = false;
    py::object failed = handle::catch_ordinary(
        [&] { found = truthy(A(self, "_submission_status_exists")(A(receipt, "submission_id"))); });
    if (failed.is_none()) return found;
    handle::recover_connection(self);
    return false;
}

void record_success(py::object self, py::object payload, py::object receipt) {
    py::object eval_id = payload["eval_id"];
    py::object stype = payload["submission_type"];
    (void)payload["era_id"];
    py::object journal_key = py::none();
    py::object failure;
    bool recorded_before = false;
    // The journal's file writes and their syncs (a few milliseconds each) are
    // made outside the ledger write lock, which every worker's recording
    // waits for; the order stays: durable in the journal, recorded, removed.
    // No abort check here: the service has accepted the submission, so it is
    // recorded whatever happened since the request.
    try {
        journal_key = A(self, "_append_receipt_journal")(payload, receipt);
        Hold w(A(self, "_tracker_write_lock"));
        try {
            A(self, "_record_submission_and_delete_queue")(payload, receipt);
        } catch (py::error_already_set& e) {
            if (!ordinary(e) || !recorded_already(self, receipt)) throw;
            recorded_before = true;
        }
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        failure = e.value();
    }
    if (recorded_before) {
        // Its outcome is in the ledger, as the flush treats such a receipt.
        // Reported, each one counted as a crash and opened a back-off that
        // held up every later submission of the search; left pending, it
        // failed the flush's recording the same way. The row still claimed
        // goes, or it would be claimed and sent again at once.
        log("info", "Submission %s is in the ledger already; its queued row %s is done", A(receipt, "submission_id"),
            get(payload, "_queue_id").is_none() ? get(payload, "retry_id") : get(payload, "_queue_id"));
        A(self, "_rewrite_receipt_journal_without")(journal_key);
        A(self, "_delete_claimed_submission_source")(payload);
        A(self, "_update_submission_counts")();
        return;
    }
    if (!failure) {
        try {
            A(self, "_rewrite_receipt_journal_without")(journal_key);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            failure = e.value();
        }
    }
    if (!failure) {
        Hold w(A(self, "_tracker_write_lock"));
        try {
            if (get(payload, "_queue_id").is_none() || !truthy(A(self, "_tracker_uses_persistent_store"))) {
                py::object tracker = A(self, "_tracker");
                try {
                    tracker.attr(pyname("mark_submitted"))(eval_id, py::arg("eval_type") = stype);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_TypeError)) throw;
                    tracker.attr(pyname("mark_submitted"))(eval_id, stype);
                }
            }
            A(self, "_finalize_persisted_receipt")(payload, A(receipt, "submission_id"));
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            failure = e.value();
        }
    }
    if (failure) {
        {
            Hold w(A(self, "_tracker_write_lock"));
            // An accepted submission is never dropped: its receipt stays in
            // the journal for the flush or the next search's replay.
            if (!A(self, "_receipt_journal_entry")(payload, receipt).is_none() && journal_key.is_none())
                journal_key = A(self, "_append_receipt_journal_until_durable")(payload, receipt);
            py::object key = py::none();
            py::object qid = get(payload, "_queue_id");
            py::object rid = get(payload, "retry_id");
            if (!qid.is_none())
                key = py::make_tuple("queue", qid);
            else if (!rid.is_none())
                key = py::make_tuple("retry", rid);
            if (!key.is_none()) {
                py::object pair = py::make_tuple(copy_dict(payload), receipt);
                under_lock(self, [&] { A(self, "_pending_receipts_by_queue_id")[key] = pair; });
            }
            A(self, "_record_background_failure")("submission", "record_submission", failure, true);
        }
    }
    A(self, "_update_submission_counts")();
}

// The receipt is journalled before the ledger write lock is taken, so a
// flush on another thread (the polling thread's, every cycle) could read the
// entry and record it first; this thread's own recording would then fail on
// the submission id, and so would every later flush of it. The journal's
// replay passes over the receipts this handle is recording.
void handle_success(py::object self, py::object payload, py::object receipt) {
    py::object sid = str_of(A(receipt, "submission_id"));
    py::object in_flight = A(self, "_receipts_in_flight");
    under_lock(self, [&] { in_flight.attr(pyname("add"))(sid); });
    try {
        record_success(self, payload, receipt);
    } catch (...) {
        under_lock(self, [&] { in_flight.attr(pyname("discard"))(sid); });
        throw;
    }
    under_lock(self, [&] { in_flight.attr(pyname("discard"))(sid); });
}

// ------------------------------------------------------------------ pending submissions

py::list pending_payloads(py::object self) {
    if (abort_requested(self)) return py::list();
    py::dict working;
    try {
        py::object records;
        {
            Hold w(A(self, "_tracker_write_lock"));
            if (abort_requested(self)) return py::list();
            records = A(self, "_tracker").attr(pyname("get_pending_submissions"))();
        }
        if (!records.is_none()) {
            for (py::handle r : records) {
                py::object sid = A(r, "submission_id");
                py::dict p;
                p["submission_id"] = sid;
                p["submission_type"] = attr_or(r, "eval_type", py::str("signal"));
                p["eval_id"] = attr_or_none(r, "eval_id");
                p["era_id"] = attr_or(r, "era_id", py::int_(1));
                p["sim_id"] = attr_or_none(r, "sim_id");
                working[sid] = p;
            }
        }
        A(self, "_reset_background_failures")("polling");
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        A(self, "_record_background_failure")("polling", "get_pending_submissions", e.value(), true);
    }
    if (abort_requested(self)) return py::list();
    py::list snapshot;
    under_lock(self, [&] { snapshot = py::list(A(self, "_pending_submissions").attr(pyname("items"))()); });
    for (py::handle item : snapshot) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        working[t[0]] = copy_dict(t[1]);
    }
    return py::list(working.attr(pyname("values"))());
}

// ------------------------------------------------------------------ polled statuses

py::object notifier() { return py::module_::import("tallowmere.filing_state_alert").attr(pyname("notify_submission_status")); }

// `v` where the ledger stores it as a number (a number, or a text that reads
// as one), else None.
py::object metric_or_none(py::object v) { return tmn::numeric_or_none(v) ? v : py::object(py::none()); }

bool apply_polled_status(py::object self, py::object payload, py::object result) {
    py::object sid = get(payload, "submission_id");
    py::object status = attr_or(result, "status", py::str("is_validating"));
    py::object payment = attr_or_none(result, "payment");
    bool applied = true;
    py::object failure;
    {
        Hold w(A(self, "_tracker_write_lock"));
        try {
            if (abort_requested(self)) return true;
            py::object tracker = A(self, "_tracker");
            py::object is_stats = attr_or_none(result, "is_stats");
            py::dict kw;
            put(kw, "tracker", tracker);
            put(kw, "data_dir", attr_or_none(tracker, "_data_dir"));
            put(kw, "is_stats_json", dumps(truthy(is_stats) ? is_stats : py::object(py::dict())));
            put(kw, "payment_json", payment.is_none() ? py::object(py::none()) : dumps(payment));
            put(kw, "payment", payment);
            put(kw, "signal_pool_id", attr_or_none(result, "signal_pool_id"));
            // The reasons go to text columns, which refuse a structured value
            // (an object, a number), a lone surrogate and a NUL: refused, the
            // verdict never reached the ledger and the submission was polled
            // at every pass for good. A structured failure detail the ledger
            // writes as JSON itself.
            for (const char* name : {"rejection_reason", "failure_reason"})
                put(kw, name, storable_text(attr_or_none(result, name)));
            py::object detail = attr_or_none(result, "failure_detail");
            put(kw, "failure_detail", PyUnicode_Check(detail.ptr()) ? storable_text(detail) : detail);
            // The service's metrics go to REAL columns, which the ledger refuses
            // anything but a number for: a metric the service sent as some
            // other value ("n/a") is recorded as missing, so that the status
            // itself still reaches the ledger.
            for (const char* name : {"is_correlation", "is_pnl_mi", "agent_is_pnl_mi", "is_weights_mi"})
                put(kw, name, metric_or_none(attr_or_none(result, name)));
            put(kw, "require_tracker", Py_True);
            call_kw(notifier(), py::make_tuple(sid, status), kw);
            const bool terminal = contains(M("_SUBMISSION_TERMINAL_STATUSES"), status);
            // A status the ledger finalises ("paid", "rejected") ends the
            // polling of this submission too, without counting it either way.
            const bool ledger_terminal =
                terminal || contains(py::module_::import("tallowmere.quest_ledger").attr(pyname("TERMINAL_STATUSES")), status);
            if (ledger_terminal) {
                const bool accepted = terminal && contains(M("_SUBMISSION_ACCEPTED_STATUSES"), status);
                under_lock(self, [&] {
                    A(self, "_pending_submissions").attr(pyname("pop"))(sid, py::none());
                    if (accepted)
                        set(self, "_submission_accepted", A(self, "_submission_accepted") + py::int_(1));
                    else if (terminal)
                        set(self, "_submission_rejected", A(self, "_submission_rejected") + py::int_(1));
                });
            }
            A(self, "_reset_background_failures")("polling");
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            failure = e.value();
        }
    }
    if (failure) {
        applied = false;
        A(self, "_record_background_failure")("polling", "update_submission_status", failure, true);
    }
    A(self, "_update_submission_counts")();
    return applied;
}

void finalize_pending_error(py::object self, py::object payload, py::object status_code, py::object reason) {
    py::object sid = get(payload, "submission_id");
    try {
        Hold w(A(self, "_tracker_write_lock"));
        if (abort_requested(self)) return;
        reason = storable_text(reason);
        py::object tracker = A(self, "_tracker");
        notifier()(sid, "is_rejected", py::arg("tracker") = tracker, py::arg("data_dir") = attr_or_none(tracker, "_data_dir"),
                   py::arg("rejection_reason") = reason, py::arg("require_tracker") = true);
        under_lock(self, [&] {
            A(self, "_pending_submissions").attr(pyname("pop"))(sid, py::none());
            set(self, "_submission_rejected", A(self, "_submission_rejected") + py::int_(1));
        });
        A(self, "_append_error")(join_str({py::str("poll "), str_of(status_code), py::str(": "), str_of(sid), py::str(" "),
                                           str_of(reason)}));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        A(self, "_record_background_failure")("polling", "update_submission_status", e.value(), true);
    }
    A(self, "_update_submission_counts")();
}

}  // namespace

void init_submission(py::module_& m, py::object cls) {
    (void)m;
    def_method(cls, "_ensure_replacement_abort_primitives", [](py::object self) { ensure_primitives(self); });
    def_method(cls, "_replacement_abort_event_handle", &abort_event_handle);
    def_method(cls, "_submission_start_guard", &submission_start_guard);
    def_method(cls, "_poll_start_guard", &poll_start_guard);
    def_method(cls, "_replacement_abort_requested", &abort_requested);
    def_method(cls, "_drop_replacement_aborted_payload", &drop_aborted_payload, py::arg("payload"),
               py::arg("journal_key") = py::none());
    def_method(cls, "_payload_has_persistent_submission_source", &has_persistent_source, py::arg("payload"));
    def_method(cls, "_ensure_submission_idempotency_key", &ensure_idempotency_key, py::arg("payload"));
    def_method(cls, "_record_submission_attempt_started", &record_attempt_started, py::arg("payload"));
    def_method(cls, "_submit_payload", &submit_payload, py::arg("payload"));
    def_method(cls, "_handle_submission_success", &handle_success, py::arg("payload"), py::arg("receipt"));
    def_method(cls, "_pending_payloads", &pending_payloads);
    def_method(cls, "_apply_polled_status", &apply_polled_status, py::arg("payload"), py::arg("poll_result"));
    def_method(cls, "_finalize_pending_error", &finalize_pending_error, py::arg("payload"), py::arg("status_code"),
               py::arg("reason"));
}

}  // namespace tmn::blueprints::run
