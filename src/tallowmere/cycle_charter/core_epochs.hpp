// Epoch names, their categories and buffers; bar frequencies; the first
// evaluated row of an era (module cycle_charter).
#pragma once

#include "core_common.hpp"
#include "py/ascii_ctype.hpp"

namespace tmn::charter {

// ValueError(head + text + "'") caused by `cause`. The message is joined as
// Python text: an epoch read from JSON may hold a lone surrogate, which has
// no UTF-8 form.
[[noreturn]] inline void raise_unknown(const char* head, py::str text, py::error_already_set& cause) {
    py::object message = py::str(head) + text + py::str("'");
    tmn::raise_instance_from(py::handle(PyExc_ValueError)(message), cause.value(), /*as_context=*/false);
}

inline py::object epoch_from_str(py::object cls, py::object value) {
    if (isinstance_of(value, cls)) return value;
    py::str text = is_str(value) ? py::reinterpret_borrow<py::str>(value) : py::str(value);
    try {
        return cls(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_unknown("Unknown epoch '", text, e);
    }
}

inline py::object valid_epochs_for_category(py::object category) {
    py::str text(category);
    py::object table = mattr("_VALID_EPOCHS_BY_CATEGORY");
    try {
        return table[text];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise_unknown("Unknown epoch category '", text, e);
    }
}

inline py::dict default_epoch_buffer_minutes_by_name() {
    py::dict out;
    py::object minutes = mattr("_DEFAULT_BUFFER_DURATION_MINUTES");
    for (py::handle member : mattr("EpochName")) out[member.attr("value")] = minutes;
    return out;
}

inline py::object epoch_buffer_minutes(py::object epoch) {
    py::object member = mattr("EpochName").attr("from_str")(epoch);
    py::object value = member.attr("value");
    py::dict table = default_epoch_buffer_minutes_by_name();
    if (!table.contains(value))
        raise(PyExc_ValueError, "Missing buffer minutes for epoch '" + str(value) + "'");
    return to_int(table[value]);
}

// Bar length in minutes. Lenient by contract: anything it cannot read
// counts as one minute (the record's construction refuses such values).
inline py::object frequency_duration_minutes(py::object value) {
    if (!truthy(value)) value = py::str("1m");
    py::str text = py::str(value).attr("strip")().attr("lower")();
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    py::int_ one(1);
    if (n == 0) return one;
    py::object last = text[py::int_(n - 1)];
    py::object count = text;
    long factor = 1;
    if (truthy(last.attr("isalpha")())) {
        count = text[py::slice(0, n - 1, 1)];
        std::string unit = last.cast<std::string>();
        if (unit == "m") factor = 1;
        else if (unit == "h") factor = 60;
        else if (unit == "d") factor = 1440;
    }
    py::object parsed;
    try {
        parsed = to_int(count);
    } catch (py::error_already_set& e) {
        if (!error_is(e, PyExc_TypeError, PyExc_ValueError)) throw;
        return one;
    }
    py::object product = parsed * py::int_(factor);
    return (product > one) ? product : py::object(one);
}

inline py::object derive_epoch_start_row(py::object buffer, py::object frequency) {
    py::object minutes;
    try {
        // The host's conversion as it stands; the record refuses an oversized
        // Decimal before it derives the row.
        minutes = builtins().attr("int")(buffer);
    } catch (py::error_already_set& e) {
        if (!error_is(e, PyExc_TypeError, PyExc_ValueError)) throw;
        minutes = py::int_(0);
    }
    py::object bar = frequency_duration_minutes(frequency);
    py::int_ zero(0);
    if ((minutes <= zero)) return zero;
    py::object rows = (minutes + bar - py::int_(1)).attr("__floordiv__")(bar);
    return (rows < zero) ? py::object(zero) : rows;
}

// The record refuses what the lenient readers above would silently turn
// into one-minute bars or row 0: a frequency must be a positive count with
// an optional unit m, h or d; a buffer an integer number of minutes >= 0.
inline void check_bar_frequency(py::handle value) {
    if (!truthy(value)) return;  // no frequency: the era default "1m"
    // A lone surrogate (JSON text may carry one) is escaped, and so refused.
    std::string text;
    PyObject* printed = PyObject_Str(value.ptr());
    if (printed) {
        text = tmn::str(py::reinterpret_steal<py::str>(printed).attr("strip")().attr("lower")());
    } else {
        // A list nested too deeply to print is no bar frequency either.
        if (!PyErr_ExceptionMatches(PyExc_RecursionError)) throw py::error_already_set();
        PyErr_Clear();
    }
    std::string count = text;
    if (!text.empty() && (text.back() == 'm' || text.back() == 'h' || text.back() == 'd'))
        count = text.substr(0, text.size() - 1);
    bool ok = !count.empty() && count.size() <= 12;
    for (char c : count) ok = ok && c >= '0' && c <= '9';
    if (ok) ok = std::stoll(count) > 0;
    if (!ok)
        raise(PyExc_ValueError,
              "CycleCharter frequency " + shown(value) +
                  " is not a bar frequency: expected a positive count with an optional unit m, h "
                  "or d, such as '5m', '1h' or '1d'");
}

inline void check_buffer_minutes(py::handle value) {
    bool ok = !is_bool(value);
    if (ok) {
        try {
            py::object minutes = to_int(value);
            ok = (minutes >= py::int_(0));
        } catch (py::error_already_set& e) {
            // An infinite buffer (a YAML 1.0e+400) is as malformed as a NaN one.
            if (!error_is(e, PyExc_TypeError, PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
            ok = false;
        }
    }
    if (!ok)
        raise(PyExc_ValueError,
              "CycleCharter buffer_duration_minutes must be a non-negative integer number of "
              "minutes; got " +
                  shown(value));
}

inline void register_epochs(py::module_& m) {
    // The component records may have declared the enumeration already; the
    // parsing operation and the tables are added to whichever exists.
    if (!py::hasattr(m, "EpochName")) {
        py::list members;
        for (const char* v : {"signal_is", "signal_os", "strategy_is", "strategy_os"}) {
            std::string name(v);
            for (auto& c : name) c = tmn::ascii::to_upper(c);
            members.append(py::make_tuple(name, v));
        }
        py::object epoch = py::module_::import("enum").attr("Enum")(
            "EpochName", members, "module"_a = m.attr("__name__"), "qualname"_a = "EpochName",
            "type"_a = builtins().attr("str"));
        epoch.attr("__doc__") = "The four evaluation epochs of an era; members are also texts.";
        m.attr("EpochName") = epoch;
    }
    py::object epoch = m.attr("EpochName");
    py::cpp_function from_str(&epoch_from_str, py::name("from_str"), py::arg("cls"), py::arg("value"));
    py::setattr(epoch, "from_str", builtins().attr("classmethod")(from_str));

    if (!py::hasattr(m, "_ALL_EPOCH_NAMES")) m.attr("_ALL_EPOCH_NAMES") = builtins().attr("frozenset")(epoch);
    if (!py::hasattr(m, "_VALID_EPOCHS_BY_CATEGORY")) {
        py::object all = m.attr("_ALL_EPOCH_NAMES");
        py::dict by_category;
        for (const char* c : {"aggregations", "features", "signals", "universes"}) by_category[c] = all;
        by_category["strategies"] = builtins().attr("frozenset")(
            py::make_tuple(epoch.attr("STRATEGY_IS"), epoch.attr("STRATEGY_OS")));
        m.attr("_VALID_EPOCHS_BY_CATEGORY") = by_category;
    }

    m.def("_default_epoch_buffer_minutes_by_name", &default_epoch_buffer_minutes_by_name,
          "A new buffer table: every epoch value to the default buffer minutes.");
    m.def("valid_epochs_for_category", &valid_epochs_for_category, py::arg("category"),
          "The shared frozen set of epochs valid for a category of artefact.");
    m.def("epoch_buffer_minutes", &epoch_buffer_minutes, py::arg("epoch"),
          "The buffer minutes of one epoch (the module default for every era).");
    m.def("_frequency_duration_minutes", &frequency_duration_minutes, py::arg("value"),
          "Bar length in minutes of a bar frequency such as '5m'; never below 1.");
    m.def("_derive_epoch_start_row", &derive_epoch_start_row, py::arg("buffer_duration_minutes"),
          py::arg("frequency"), "The first evaluated row: the buffer in bars, rounded up.");
}

}  // namespace tmn::charter
