// The submission-status notifier: carries one polled status into the ledger of
// a data directory, through the caller's ledger or one opened for the call.
// It keeps no state, starts no thread and logs nothing; the ledger and the
// identity module are imported only on the path that opens a ledger.
#include <pybind11/pybind11.h>

#include <string>

#include "py/pyhelpers.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const char* const kStatuses[] = {"queued",    "pending",    "is_validating", "found",    "is_rejected",
                                 "os_validating", "os_passed", "os_failed", "useful", "not_useful",
                                 "paid",      "rejected",   "useful_transition_failed"};

PyObject* g_valid = nullptr;  // frozenset, kept for the life of the process

py::object payment_usdc(py::object payment) {
    bool mapping = PyDict_Check(payment.ptr()) ||
                   tmn::is_instance(payment, py::module_::import("collections.abc").attr("Mapping"));
    if (!mapping) return py::none();
    py::object value = payment.attr("get")("usdc");
    if (PyFloat_Check(value.ptr())) return py::float_(PyFloat_AS_DOUBLE(value.ptr()));
    if (PyLong_Check(value.ptr())) return tmn::steal(PyNumber_Float(value.ptr()));
    return py::none();
}

py::object tracker_for_data_dir(py::object data_dir) {
    if (data_dir.is_none() || !tmn::truthy(data_dir)) return py::none();
    if (!tmn::truthy(py::module_::import("os.path").attr("isdir")(data_dir))) return py::none();
    py::object identity = py::none();
    try {
        identity = py::module_::import("tallowmere.identity").attr("resolve_identity_for_data_dir")(data_dir);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        identity = py::none();
    }
    py::object cls = py::module_::import("tallowmere.quest_ledger").attr("SearchTracker");
    return cls(data_dir, "identity"_a = identity);
}

// Closes the ledger opened for a call whose update failed with `failure`:
// that failure stays the one the caller sees, and an error of the close is
// kept on it as a note instead of taking its place.
void close_keeping(py::handle tracker, py::error_already_set& failure) {
    try {
        tracker.attr("close")();
    } catch (py::error_already_set& close_error) {
        py::object note = tmn::join_str({py::str("closing the ledger also failed: "), tmn::repr_of(close_error.value())});
        PyObject* r = PyObject_CallMethod(failure.value().ptr(), "add_note", "O", note.ptr());
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
    }
}

py::dict result(bool tracker_updated) {
    py::dict d;
    d["store_updated"] = false;
    d["tracker_updated"] = tracker_updated;
    return d;
}

py::dict notify_submission_status(py::object submission_id, py::object status, py::object store, py::object tracker,
                                  py::object data_dir, py::object usdc, py::object useful_flag,
                                  py::object is_stats_json, py::object payment_json, py::object payment,
                                  py::object rejection_reason, py::object signal_pool_id, py::object is_correlation,
                                  py::object is_pnl_mi, py::object agent_is_pnl_mi, py::object is_weights_mi,
                                  py::object failure_reason, py::object failure_detail, py::object require_store,
                                  py::object require_tracker) {
    // A status from the service may be any JSON value: one that cannot be
    // hashed (a list, an object) is no member either, and gets the same error.
    const int member = PySet_Contains(g_valid, status.ptr());
    if (member < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    if (member != 1) {
        py::list listed = tmn::sorted(py::handle(g_valid));
        // Joined as Python text: a status holding a lone surrogate is shown as it is.
        PyErr_SetObject(PyExc_ValueError, tmn::join_str({py::str("status must be one of "), tmn::repr_of(listed),
                                                         py::str(", got '"), tmn::str_of(status), py::str("'")})
                                              .ptr());
        throw py::error_already_set();
    }
    if (usdc.is_none()) usdc = payment_usdc(payment);
    if (useful_flag.is_none() && tmn::str_eq(status, "useful")) useful_flag = py::bool_(true);
    if (useful_flag.is_none() && tmn::str_eq(status, "not_useful")) useful_flag = py::bool_(false);
    if (data_dir.is_none()) data_dir = tmn::attr_or_none(store, "_data_dir");
    // The flags' truth test runs caller code; it must fail before a ledger is
    // opened, since nothing would close that ledger then.
    bool required = tmn::truthy(require_tracker) || tmn::truthy(require_store);
    bool opened = false;
    if (tracker.is_none()) {
        tracker = tracker_for_data_dir(data_dir);
        opened = !tracker.is_none();
    }
    if (tracker.is_none()) {
        if (required) tmn::raise(PyExc_ValueError, "submission_status tracker state is required");
        return result(false);
    }
    bool updated = false;
    try {
        py::object r = tracker.attr("update_submission_status")(
            submission_id, status, "is_stats_json"_a = is_stats_json, "payment_json"_a = payment_json,
            "rejection_reason"_a = rejection_reason, "payment_usdc"_a = usdc, "useful_flag"_a = useful_flag,
            "signal_pool_id"_a = signal_pool_id, "is_correlation"_a = is_correlation, "is_pnl_mi"_a = is_pnl_mi,
            "agent_is_pnl_mi"_a = agent_is_pnl_mi, "is_weights_mi"_a = is_weights_mi,
            "failure_reason"_a = failure_reason, "failure_detail"_a = failure_detail);
        updated = tmn::truthy(r);
    } catch (py::error_already_set& e) {
        bool ordinary = e.matches(PyExc_Exception);
        if (required || !ordinary) {
            if (opened) close_keeping(tracker, e);
            throw;
        }
        updated = false;
    }
    if (opened) tracker.attr("close")();
    return result(updated);
}

}  // namespace

PYBIND11_MODULE(filing_state_alert, m) {
    m.doc() = "Carries one polled submission status into the ledger of a data directory.";
    py::list statuses;
    for (const char* s : kStatuses) statuses.append(s);
    py::object valid = tmn::steal(PyFrozenSet_New(statuses.ptr()));
    g_valid = valid.inc_ref().ptr();
    m.attr("_TRACKER_VALID_STATUSES") = valid;
    m.def("_payment_usdc", &payment_usdc, py::arg("payment"), "The payment's \"usdc\" amount as a double, or None.");
    m.def("_tracker_for_data_dir", &tracker_for_data_dir, py::arg("data_dir"),
          "A newly opened ledger of an existing data directory, or None.");
    auto N = py::none();
    m.def("notify_submission_status", &notify_submission_status, py::arg("submission_id"), py::arg("status"),
          py::kw_only(), py::arg("store") = N, py::arg("tracker") = N, py::arg("data_dir") = N,
          py::arg("payment_usdc") = N, py::arg("useful_flag") = N, py::arg("is_stats_json") = N,
          py::arg("payment_json") = N, py::arg("payment") = N, py::arg("rejection_reason") = N,
          py::arg("signal_pool_id") = N, py::arg("is_correlation") = N, py::arg("is_pnl_mi") = N,
          py::arg("agent_is_pnl_mi") = N, py::arg("is_weights_mi") = N, py::arg("failure_reason") = N,
          py::arg("failure_detail") = N, py::arg("require_store") = false, py::arg("require_tracker") = false,
          "Apply one submission status to the ledger; returns store_updated (always false) and tracker_updated.");
}
