// The yield and usefulness analysis: pass rates over the whole history and a
// recent window, the usefulness verdicts of the ledger's submission status
// rows, and the evaluations that look tampered with.
#include "engine.hpp"
#include "ledger_reads.hpp"

namespace tmn::insights {

namespace {

// Measures how often evaluations pass, over the whole history and within a recent window, and
// derives a trend from the two rates. yield_analysis fetches the filtered rows once and walks them
// three times: for pass flags, for the recent window, and for usefulness and tamper signs. The
// last walk reads each evaluation's newest status row with this query, if the table exists. An
// empty history returns early, before any rate is computed or any status is read.
constexpr const char* kStatusQuery =
    "SELECT status, useful_flag, rejection_reason, signal_pool_id\n"
    "                       FROM submission_status\n"
    "                       WHERE eval_id=? AND eval_type=?\n"
    "                       ORDER BY status_id DESC\n"
    "                       LIMIT 1";

// The marker text of an evaluation: its failure texts and the status's
// rejection reason, lower-cased and joined by blanks.
py::str marker_text(py::handle a, py::handle b, py::handle c) {
    // Missing and empty texts are skipped. ("Tampered data", None, "Late") becomes "tampered data
    // late"; the blank keeps two texts from forming a new word where they meet.
    py::list parts;
    for (py::handle p : {a, b, c})
        if (truthy(p)) parts.append(str_of(p).attr("lower")());
    return py::str(" ").attr("join")(parts);
}

}  // namespace

// Arguments arrive by position, so v must hold thirteen values in exactly this order. The window
// sits at index 9, among the filters.
py::object yield_analysis(std::vector<py::object>& v) {
    py::object self = v[0];
    Filters f;
    f.era_id = v[1];
    f.eval_type = v[2];
    f.universe_id = v[3];
    f.metaparameters = v[4];
    f.function_family = v[5];
    f.function_subfamily = v[6];
    f.feature_family = v[7];
    f.feature_subfamily = v[8];
    py::object window = v[9];
    f.pool_id = v[10];
    f.strategy_pool_id = v[11];
    f.signal_pool_id = v[12];

    validate_eval_type_of(self, f.eval_type);
    // Checked before the fetch, so a bad window costs no read. A window of zero or less would put
    // the cutoff at or after the present.
    if (compare(window, py::int_(0), Py_LE)) value_error_with("recent_window_minutes must be positive, got ", window, ".");
    py::list rows = fetch_evaluations(self, f.filter_kw());
    const Names& n = names();
    const size_t total = rows.size();
    long long passed = 0;
    // Keeps each row's pass flag under its row index, so the window loop can count recent passes
    // without reading the attribute again.
    std::vector<char> pass(total);
    for (size_t i = 0; i < total; ++i) {
        pass[i] = truthy(attr(PyList_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i)), n.passed_thresholds));
        passed += pass[i];
    }
    py::object result_cls = global("YieldAnalysisResult");
    // Without rows the lifetime rate would divide by zero, so all figures are given as zero.
    if (total == 0)
        return call_kw(result_cls, Kw()("lifetime_yield_rate", py::float_(0.0))("recent_yield_rate", py::float_(0.0))(
                                       "trend", py::str("insufficient_data"))("recent_window_minutes", window)(
                                       "total_evaluations", ll(0))("total_passed", ll(0))(
                                       "diminishing_returns", py::bool_(false))("useful_evaluations", ll(0))(
                                       "not_useful_evaluations", ll(0))("usefulness_unknown_evaluations", ll(0))(
                                       "tamper_candidate_count", ll(0))("usefulness_rationale", py::list())(
                                       "tamper_candidates", py::list()));

    const double lifetime_rate = static_cast<double>(passed) / static_cast<double>(total);
    const double now = clock_now();
    double minutes = PyFloat_AsDouble(window.ptr());
    // -1.0 is also a legitimate number, so only a pending Python error tells a failed conversion
    // apart.
    if (minutes == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // The clock counts in seconds and the window in minutes: 90 minutes put the cutoff 5400
    // seconds back.
    const double cutoff = now - minutes * 60.0;
    long long recent = 0, recent_passed = 0;
    for (size_t i = 0; i < total; ++i) {
        double ts = PyFloat_AsDouble(attr(PyList_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i)), n.timestamp).ptr());
        if (ts == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        // A row exactly at the cutoff counts as recent.
        if (ts >= cutoff) {
            ++recent;
            recent_passed += pass[i];
        }
    }
    const double recent_rate = recent > 0 ? static_cast<double>(recent_passed) / static_cast<double>(recent) : 0.0;
    // Fewer than ten recent rows give no verdict. Beyond that, a lifetime rate of 0.25 makes a
    // recent rate above 0.30 improving and one below 0.20 declining, with the band between them
    // stable.
    const char* trend = recent < 10                        ? "insufficient_data"
                        : recent_rate > lifetime_rate * 1.2 ? "improving"
                        : recent_rate < lifetime_rate * 0.8 ? "declining"
                                                            : "stable";
    // Stricter than the declining test, so whenever this holds the trend is declining or
    // insufficient_data. A lifetime rate of 0 cannot set it, as 0 < 0 is false.
    const bool diminishing = recent_rate < lifetime_rate * 0.5;

    py::object tracker = self.attr("_tracker");
    py::object conn = tmn::attr_or_none(tracker, "_conn");
    LedgerReads reads(tracker, conn);
    py::object probe = global("_tracker_table_exists");
    // Asked once before the loop. Without the table no status query is sent, and each row keeps
    // None for its four status values.
    const bool has_status =
        truthy(reads.run([&]() { return py::object(probe(conn, py::str("submission_status"))); }));
    py::str sql(kStatusQuery);

    long long useful = 0, not_useful = 0, unknown = 0;
    py::list rationale, candidates;
    for (size_t i = 0; i < total; ++i) {
        py::handle row = PyList_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i));
        py::object eval_id = row.attr("eval_id"), eval_type = row.attr("eval_type");
        py::object status = py::none(), flag = py::none(), reason = py::none(), status_pool = py::none();
        if (has_status) {
            // The tuple follows the order of the query's placeholders, and the indexes below
            // follow its column list; change them together.
            py::object found = reads.fetchone(sql, py::make_tuple(eval_id, eval_type));
            if (!found.is_none()) {
                status = found[py::int_(0)];
                flag = found[py::int_(1)];
                reason = found[py::int_(2)];
                status_pool = found[py::int_(3)];
            }
        }
        // A flag that is set decides alone: 0 with the status "useful" still counts as not useful.
        // The status text is consulted only when the flag is None.
        py::object usefulness = flag.is_none() ? py::object(py::none()) : py::object(py::bool_(truthy(flag)));
        if (usefulness.is_none()) {
            if (str_eq(status, "useful"))
                usefulness = py::bool_(true);
            else if (str_eq(status, "not_useful"))
                usefulness = py::bool_(false);
        }
        // Each row lands in exactly one counter, so the three add up to the total.
        if (usefulness.is_none())
            ++unknown;
        else if (truthy(usefulness))
            ++useful;
        else
            ++not_useful;

        py::object agent_mi = tmn::attr_or_none(row, "agent_is_pnl_mi");
        py::object server_mi = tmn::attr_or_none(row, "is_pnl_mi");
        py::list reasons;
        py::object delta = py::none();
        // Both figures are needed for a comparison. If either is missing, the delta stays None and
        // no mismatch is noted.
        if (!agent_mi.is_none() && !server_mi.is_none()) {
            const double d = std::fabs(py::float_(agent_mi).cast<double>() - py::float_(server_mi).cast<double>());
            delta = py::float_(d);
            // The tolerance absorbs rounding noise: 0.5 against 0.5000001 is flagged, while a
            // smaller gap than 1e-09 still appears in the entry's delta.
            if (d > 1e-09) reasons.append("agent_server_is_pnl_mi_mismatch");
        }
        py::object failure_reason = tmn::attr_or_none(row, "failure_reason");
        py::object failure_detail = tmn::attr_or_none(row, "failure_detail");
        // A substring test on lower-cased text, so "Tampering" and "tampered" both match.
        if (contains(marker_text(failure_reason, failure_detail, reason), py::str("tamper")))
            reasons.append("failure_marked_tampering");

        py::dict entry;
        entry["eval_type"] = eval_type;
        entry["eval_id"] = eval_id;
        entry["pool_id"] = tmn::attr_or_none(row, "pool_id");
        entry["strategy_pool_id"] = tmn::attr_or_none(row, "strategy_pool_id");
        // The pool from the status row takes precedence over the evaluation's own.
        entry["signal_pool_id"] = status_pool.is_none() ? tmn::attr_or_none(row, "signal_pool_id") : status_pool;
        entry["status"] = status;
        // Stores the verdict worked out above, not the raw column, so it may come from the status
        // text.
        entry["useful_flag"] = usefulness;
        entry["rejection_reason"] = reason;
        entry["is_correlation"] = tmn::attr_or_none(row, "is_correlation");
        entry["is_pnl_mi"] = server_mi;
        entry["agent_is_pnl_mi"] = agent_mi;
        entry["is_weights_mi"] = tmn::attr_or_none(row, "is_weights_mi");
        entry["failure_reason"] = failure_reason;
        entry["failure_detail"] = failure_detail;
        entry["agent_server_is_pnl_mi_delta"] = delta;
        rationale.append(entry);
        if (!reasons.empty()) {
            // The copy keeps tamper_reasons out of the rationale entry, which is already in its
            // list. It is shallow, so both dictionaries share their values.
            py::object candidate = steal(PyDict_Copy(entry.ptr()));
            if (PyDict_SetItemString(candidate.ptr(), "tamper_reasons", reasons.ptr()) < 0) throw py::error_already_set();
            candidates.append(candidate);
        }
    }
    return call_kw(result_cls,
                   Kw()("lifetime_yield_rate", py::float_(lifetime_rate))("recent_yield_rate", py::float_(recent_rate))(
                       "trend", py::str(trend))("recent_window_minutes", window)("total_evaluations", ll(total))(
                       "total_passed", ll(passed))("diminishing_returns", py::bool_(diminishing))(
                       "useful_evaluations", ll(useful))("not_useful_evaluations", ll(not_useful))(
                       "usefulness_unknown_evaluations", ll(unknown))("tamper_candidate_count", ll(py::len(candidates)))(
                       "usefulness_rationale", rationale)("tamper_candidates", candidates));
}

}  // namespace tmn::insights
