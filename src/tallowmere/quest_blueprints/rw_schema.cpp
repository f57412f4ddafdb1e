// Which vocabulary rotations the random-weighted template may use, and how:
// the safety filter (vocabulary, runtime registry, schema verdict), the
// split of a parameter schema into data inputs and literal children, the
// literal values with their numeric ranges and window budgets, and the
// usable features. Defective metadata is never an error: it is a reason.
#include <cmath>

#include "rw.hpp"

namespace tmn::blueprints::rw {

namespace {

// Builds the usable rotation and feature lists as plain Python dicts. function_safety drives the
// rotation side: it lays registry metadata over each vocabulary entry, checks type, engine flag
// and registry, then asks rotation_schema for a verdict. rotation_schema normalises the
// declarations through schema_params and param_dict, keeps data inputs as they are and has
// config_child turn the rest into literal nodes. Verdicts travel as (value, reason) pairs in which
// a None reason means accepted. Helpers mostly reach each other by Python name through call(), so
// a rebound name takes effect and results are checked again where they are used. Caller dicts are
// copied before being changed, and no state is kept between calls.
py::str cat(std::initializer_list<py::handle> parts) { return join_str(parts); }
py::str R(py::handle v) { return repr_of(v); }
bool is_mapping(py::handle v) { return PyDict_Check(v.ptr()); }
// Python's bool is a subclass of int, so PyLong_Check alone would let True through as the number
// 1.
bool is_int_not_bool(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }
py::tuple pair(py::handle a, py::handle b) { return py::make_tuple(a, b); }

// float(v) for this unit's checks: None on a conversion failure.
py::object float_or_null(py::handle v) {
    // Failure is signalled by a null object, not by Python's None, so callers test it with `!v`.
    // Errors that are not conversion errors propagate.
    PyObject* r = PyNumber_Float(v.ptr());
    if (r) return steal(r);
    if (clear_if_conversion_error()) return py::object();
    throw py::error_already_set();
}

bool finite(py::handle v) { return truthy(call("_random_weighted_is_finite_number", is_finite_number, v)); }

// ------------------------------------------------------------------ numeric bounds

py::object numeric_bounds(py::handle param) {
    // A bound that is absent and a bound that is None both count as open. For {"min": 2, "max":
    // 10} the result is (True, 2.0, True, 10.0, True).
    py::object raw_min = get(param, "min", py::none());
    py::object raw_max = get(param, "max", py::none());
    const bool has_min = !raw_min.is_none(), has_max = !raw_max.is_none();
    py::object min_value = py::none(), max_value = py::none();
    // The lambda captures by reference, so an early return reports what was parsed so far. With
    // min 2 and an unreadable max the tuple is (True, 2.0, True, None, False); the values mean
    // something only when the last flag is true.
    auto result = [&](bool valid) {
        return py::make_tuple(py::bool_(has_min), min_value, py::bool_(has_max), max_value, py::bool_(valid));
    };
    if (has_min) {
        // float(True) would succeed and give 1.0, so a bool has to be turned away before the
        // conversion.
        if (PyBool_Check(raw_min.ptr())) return result(false);
        py::object v = float_or_null(raw_min);
        if (!v) return result(false);
        // float() accepts text such as "inf" and "nan", so a successful conversion does not yet
        // prove a usable bound.
        if (!finite(v)) return result(false);
        min_value = v;
    }
    if (has_max) {
        if (PyBool_Check(raw_max.ptr())) return result(false);
        py::object v = float_or_null(raw_max);
        if (!v) return result(false);
        if (!finite(v)) return result(false);
        max_value = v;
    }
    // Equal bounds stay valid: min 5 and max 5 describe a range of one value.
    if (has_min && has_max && gt(min_value, max_value)) return result(false);
    return result(true);
}

// Unpacked form of the five-value bounds tuple. Check `valid` first, then the matching has_ flag,
// before using min_value or max_value, since either may hold None.
struct Bounds {
    bool has_min, has_max, valid;
    py::object min_value, max_value;
};

// Reads the bounds through the module binding, which may have been replaced. The result is
// therefore passed through tuple(), which takes any iterable, and its length is checked before
// indexing.
Bounds read_bounds(py::handle param) {
    py::object b = call("_random_weighted_numeric_bounds", numeric_bounds, param);
    py::tuple t = builtins().attr(pyname("tuple"))(b);
    if (py::len(t) != 5) raise(PyExc_ValueError, "numeric bounds must be five values");
    // The tuple interleaves flags and values while the struct lists its flags first, hence the
    // index order 0, 2, 4, 1, 3. Reordering the struct's fields requires changing this line too.
    return {truthy(t[0]), truthy(t[2]), truthy(t[4]), t[1], t[3]};
}

// A value is printed only when its flag is set, so (False, None, True, 20.0) gives "[-inf, 20.0]".
py::object numeric_range_label(py::handle has_min, py::handle min_value, py::handle has_max, py::handle max_value) {
    py::object lower = truthy(has_min) ? py::object(str_of(min_value)) : py::object(py::str("-inf"));
    py::object upper = truthy(has_max) ? py::object(str_of(max_value)) : py::object(py::str("inf"));
    return cat({py::str("["), lower, py::str(", "), upper, py::str("]")});
}

// Compares value as a float, with both ends of the range inclusive. For a range of 1 to 20, the
// value 20 passes and 25 gives "default 25 outside declared range [1.0, 20.0]". The message shows
// the value as it was given, not its float form.
py::object numeric_bounds_reason(py::handle param, py::handle value) {
    py::object numeric = float_or_null(value);
    if (!numeric) return py::str("has non-numeric default/range");
    if (!finite(numeric)) return py::str("has non-finite numeric default/range");
    // The value is judged before the range metadata, so a non-numeric value is reported as such
    // even when the range is broken as well.
    Bounds b = read_bounds(param);
    if (!b.valid) return py::str("has invalid numeric range metadata");
    if ((b.has_min && lt(numeric, b.min_value)) || (b.has_max && gt(numeric, b.max_value))) {
        py::object label = call("_random_weighted_numeric_range_label", numeric_range_label, py::bool_(b.has_min),
                                b.min_value, py::bool_(b.has_max), b.max_value);
        return cat({py::str("default "), R(value), py::str(" outside declared range "), label});
    }
    return py::none();
}

// Shared by the derived defaults and by explicit ones, so both are held to the same range verdict.
py::object bounds_reason(py::handle param, py::handle value) {
    return call("_random_weighted_numeric_bounds_reason", numeric_bounds_reason, param, value);
}

// Takes the midpoint when both bounds exist, otherwise the single bound, and returns None when
// there is neither. In integer mode the candidate is rounded, forced positive and moved back
// inside the range. Either way it must pass bounds_reason at the end.
py::object numeric_default(py::handle param, py::handle integer) {
    Bounds b = read_bounds(param);
    if (!b.valid || (!b.has_min && !b.has_max)) return py::none();
    py::object candidate;
    if (b.has_min && b.has_max) {
        // As Python adds and halves: a rebound bounds reader may hand back
        // bounds that are no floats, whose own errors must surface.
        py::object sum = steal(PyNumber_Add(b.min_value.ptr(), b.max_value.ptr()));
        candidate = steal(PyNumber_TrueDivide(sum.ptr(), py::float_(2.0).ptr()));
    } else
        candidate = b.has_min ? b.min_value : b.max_value;
    // Float mode returns the candidate unrounded. The check still matters here: the sum of two
    // very large bounds can overflow to infinity, which is refused as non-finite and gives None.
    if (!truthy(integer)) return bounds_reason(param, candidate).is_none() ? candidate : py::object(py::none());
    py::object value;
    {
        // round() sends halves to the even neighbour.
        PyObject* r = PyObject_CallOneArg(builtins().attr(pyname("round")).ptr(), candidate.ptr());
        if (!r) {
            // round() raises OverflowError for infinity and ValueError for NaN; both mean that no
            // default can be derived. Other errors propagate.
            if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                return py::none();
            }
            throw py::error_already_set();
        }
        value = steal(r);
    }
    py::int_ zero(0), one(1);
    // Integer defaults must be at least 1. A range of -10 to 4 has its midpoint at -3, which
    // becomes 1 and still fits.
    if (le(value, zero)) value = one;
    if (b.has_min && lt(value, b.min_value)) {
        // int() truncates toward zero, so for a positive fractional minimum it lands below the
        // bound and one is added. With only min 2.5, round gives 2, int(2.5) gives 2, and the step
        // up gives 3.
        value = steal(PyNumber_Long(b.min_value.ptr()));
        if (lt(value, b.min_value)) value = steal(PyNumber_Add(value.ptr(), one.ptr()));
    }
    if (b.has_max && gt(value, b.max_value)) {
        // The mirror case: truncation moves a negative fractional maximum upward, so one is
        // subtracted. With only max -2.5 the value goes from 1 to -2 to -3, and the positivity
        // check below then refuses it.
        value = steal(PyNumber_Long(b.max_value.ptr()));
        if (gt(value, b.max_value)) value = steal(PyNumber_Subtract(value.ptr(), one.ptr()));
    }
    if (le(value, zero)) return py::none();
    // A range may hold no integer at all. For 2.2 to 2.8 the midpoint 2.5 rounds to 2, is raised
    // to 3 by the minimum and brought back to 2 by the maximum; this last check then finds 2
    // outside the range and gives None.
    return bounds_reason(param, value).is_none() ? value : py::object(py::none());
}

// ------------------------------------------------------------------ window-valued parameters

py::object window_bounded_param(py::handle param, py::handle window_limit) {
    // dict(param) makes a shallow copy, so narrowing the range leaves the caller's declaration
    // alone. Without a limit the copy is returned as it is.
    py::dict bounded = py::reinterpret_steal<py::dict>(steal(PyObject_CallOneArg((PyObject*)&PyDict_Type, param.ptr())).release());
    if (window_limit.is_none()) return std::move(bounded);
    // Only a missing or None minimum is filled in. A declared minimum above the limit is kept,
    // which leaves min greater than max, and numeric_bounds then reports the range as invalid.
    if (!bounded.contains("min") || bounded["min"].is_none()) bounded["min"] = py::int_(1);
    if (!bounded.contains("max") || bounded["max"].is_none()) {
        bounded["max"] = window_limit;
    } else {
        py::object declared = bounded["max"];
        py::object converted;
        // An exact int is used directly and other types go through int(), so 30.9 becomes 30. A
        // maximum that does not convert is replaced by the limit.
        if (PyLong_CheckExact(declared.ptr())) {
            converted = declared;
        } else {
            PyObject* r = PyNumber_Long(declared.ptr());
            if (!r && !clear_if_conversion_error()) throw py::error_already_set();
            if (r) converted = steal(r);
        }
        if (!converted) bounded["max"] = window_limit;
        else bounded["max"] = lt(window_limit, converted) ? borrow(window_limit) : converted;
    }
    return std::move(bounded);
}

// The budget is inclusive: a window equal to the limit passes. A None limit means there is no
// budget to check.
py::object window_budget_reason(py::handle param_name, py::handle value, py::handle window_limit) {
    if (window_limit.is_none()) return py::none();
    if (gt(value, window_limit))
        return cat({py::str("config param "), R(param_name), py::str(" window "), R(value),
                    py::str(" exceeds per-node lookback budget "), R(window_limit)});
    return py::none();
}

// Starts from the module's default window and clamps it into the whole numbers of the declared
// range. A maximum is required; config_child meets that by passing the declaration already
// narrowed by window_bounded_param.
py::object stateful_window_default(py::handle param) {
    Bounds b = read_bounds(param);
    if (!b.valid || !b.has_max) return py::none();
    py::object math = py::module_::import("math");
    py::object lower = py::int_(1), upper;
    try {
        // Ceil for the minimum and floor for the maximum give the outermost integers inside the
        // range: 2.5 to 30.7 becomes 3 to 30. With no minimum, lower stays at 1.
        if (b.has_min) lower = math.attr(pyname("ceil"))(b.min_value);
        upper = math.attr(pyname("floor"))(b.max_value);
    } catch (py::error_already_set& e) {
        // Bounds from a replaced reader need not be finite floats, so a failed ceil or floor means
        // no default; other errors go on.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError))
            return py::none();
        throw;
    }
    if (le(lower, py::int_(0))) lower = py::int_(1);
    // Empty once narrowed to integers: 2.2 to 2.8 gives lower 3 and upper 2.
    if (lt(upper, lower)) return py::none();
    py::object value = global("_RANDOM_WEIGHTED_DEFAULT_STATEFUL_WINDOW");
    // If the module default were 20, a range of 30 to 60 would give 30 and a range of 1 to 10
    // would give 10. As lower is not above upper here, the order of the two clamps does not
    // matter.
    if (lt(value, lower)) value = lower;
    if (lt(upper, value)) value = upper;
    if (!bounds_reason(param, value).is_none()) return py::none();
    return value;
}

// ------------------------------------------------------------------ config children

py::object first_choice(py::handle param) {
    // The keys are tried in this order, and an empty or non-list value moves on to the next one:
    // {"choices": [], "enum": ["a", "b"]} gives "a". The element's type is not checked here;
    // config_child does that.
    for (const char* key : {"choices", "options", "enum"}) {
        py::object values = get(param, key, py::none());
        if (is_list_or_tuple(values) && py::len(values) > 0) return values[py::int_(0)];
    }
    return py::none();
}

// Checks the value about to be emitted against a bound that does not depend on the declared range,
// so a wide or open declaration still cannot produce an extreme literal.
py::object config_value_reason(py::handle param_name, py::handle value, py::handle integer) {
    py::object numeric = float_or_null(value);
    if (!numeric) return cat({py::str("config param "), R(param_name), py::str(" has non-numeric emitted value")});
    if (!finite(numeric)) return cat({py::str("config param "), R(param_name), py::str(" has non-finite emitted value")});
    // The integer limit is turned into a float because the value is compared in its float form;
    // the message therefore shows that limit as a float too.
    py::object limit = truthy(integer)
                           ? steal(PyNumber_Float(global("_RANDOM_WEIGHTED_MAX_ABS_CONFIG_INT").ptr()))
                           : global("_RANDOM_WEIGHTED_MAX_ABS_CONFIG_FLOAT");
    if (gt(steal(PyNumber_Absolute(numeric.ptr())), limit))
        return cat({py::str("config param "), R(param_name), py::str(" emitted value "), R(value),
                    py::str(" exceeds hard config bound +/-"), R(limit)});
    return py::none();
}

// Turns one declaration into a literal node. An explicit default is either accepted or refused,
// never adjusted; a value is derived from the range or the choices only when there is no default.
// window_limit is non-None only when the value is a window under a look-back budget.
py::object config_child(py::handle function_name, py::handle param, py::handle window_limit) {
    (void)function_name;
    py::object param_type = get(param, "type", py::none());
    py::object dflt = get(param, "default", py::none());
    // Only None counts as missing. A default of 0 is an explicit default, so for an int parameter
    // it is refused rather than replaced by one derived from the range.
    const bool has_default = !dflt.is_none();
    py::object param_name = get(param, "name", py::str(""));
    auto refuse = [&](py::handle reason) { return pair(py::none(), reason); };
    auto no_safe = [&](const char* kind) {
        return refuse(cat({py::str("config param "), R(param_name),
                           py::str(std::string(" has no safe ") + kind + " default/range")}));
    };
    auto child = [&](const char* kind, py::handle value) {
        py::dict c;
        c["type"] = kind;
        c["node"] = value;
        return pair(c, py::none());
    };
    auto window_reason = [&](py::handle value) {
        return call("_random_weighted_window_budget_reason", window_budget_reason, param_name, value, window_limit);
    };
    // The declared range's verdict on an explicit default, with the parameter named.
    auto default_reason = [&](py::handle value) -> py::object {
        py::object reason = bounds_reason(param, value);
        if (reason.is_none()) return reason;
        return cat({py::str("config param "), R(param_name), py::str(" "), reason});
    };
    // The range-derived default, through the module's binding (`integer` by keyword).
    auto range_default = [](py::handle p, bool integer) {
        py::object f = global("_random_weighted_numeric_default");
        // While the binding is still the original, the C++ function is called directly; a
        // replacement is called as a Python function would be, with the keyword.
        if (found::is_original("_random_weighted_numeric_default", f)) return numeric_default(p, py::bool_(integer));
        return f(p, py::arg("integer") = integer);
    };
    if (str_eq(param_type, "int")) {
        // The narrowed copy serves only to derive a default. An explicit default is checked
        // against the declaration as written.
        py::object bounded = window_limit.is_none()
                                 ? borrow(param)
                                 : call("_random_weighted_window_bounded_param", window_bounded_param, param,
                                        window_limit);
        py::object value;
        auto positive_integer = [](py::handle v) { return is_int_not_bool(v) && gt(v, py::int_(0)); };
        if (has_default) {
            value = dflt;
            if (!positive_integer(value)) return no_safe("int");
            // Declared range first, then the budget, so the reason names the rule that failed.
            // With max 200, limit 50 and default 100, the range accepts it and the budget check
            // reports that window 100 exceeds 50.
            py::object reason = default_reason(value);
            if (!reason.is_none()) return refuse(reason);
            py::object wr = window_reason(value);
            if (!wr.is_none()) return refuse(wr);
        } else if (!window_limit.is_none()) {
            value = call("_random_weighted_stateful_window_default", stateful_window_default, bounded);
        } else {
            value = range_default(bounded, true);
        }
        // Needed for derived values, which may be None when the range yields nothing or come from
        // a replaced helper. None fails the integer test and ends as "has no safe int
        // default/range".
        if (!positive_integer(value)) return no_safe("int");
        py::object vr = call("_random_weighted_config_value_reason", config_value_reason, param_name, value,
                             py::bool_(true));
        if (!vr.is_none()) return refuse(vr);
        // For a derived window this is the first budget check; for an explicit default it repeats
        // the earlier one with the same outcome.
        py::object wr = window_reason(value);
        if (!wr.is_none()) return refuse(wr);
        return child("int", value);
    }
    if (str_eq(param_type, "float")) {
        auto number = [](py::handle v) {
            // Whole numbers are accepted for a float parameter, but bools are excluded since they
            // would pass as integers.
            return !PyBool_Check(v.ptr()) && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()));
        };
        py::object value;
        if (has_default) {
            value = dflt;
            if (!number(value)) return no_safe("float");
            py::object reason = default_reason(value);
            if (!reason.is_none()) return refuse(reason);
        } else {
            value = range_default(param, false);
        }
        if (!number(value)) return no_safe("float");
        py::object vr = call("_random_weighted_config_value_reason", config_value_reason, param_name, value,
                             py::bool_(false));
        if (!vr.is_none()) return refuse(vr);
        // The node always carries a float, so a default of 2 is emitted as 2.0.
        return child("float", steal(PyNumber_Float(value.ptr())));
    }
    // A bool parameter is not refused: without a default it becomes False.
    if (str_eq(param_type, "bool")) return child("bool", py::bool_(has_default && truthy(dflt)));
    if (str_eq(param_type, "string")) {
        // Choices are consulted only when no default is given, so an empty default string is
        // refused rather than replaced by the first choice.
        py::object value = has_default ? dflt : call("_random_weighted_first_choice", first_choice, param);
        if (is_text(value) && py::len(value) > 0) return child("string", value);
        return no_safe("string");
    }
    return refuse(cat({py::str("unsupported config param type "), R(param_type)}));
}

// ------------------------------------------------------------------ rotation schema

const char* const kDeclFields[] = {"name", "type", "min", "max", "default", "variadic", "choices", "options", "enum"};

// Brings three forms of declaration to one dict: a mapping, a bare type name, or an object
// carrying the known fields as attributes. None means the entry cannot be used, and schema_params
// then rejects the whole schema.
py::object param_dict(py::handle raw_param, py::handle default_name) {
    py::dict param;
    if (is_mapping(raw_param)) {
        // Copied because a missing name may be written into it below.
        param = py::reinterpret_steal<py::dict>(steal(PyObject_CallOneArg((PyObject*)&PyDict_Type, raw_param.ptr())).release());
    } else if (is_text(raw_param)) {
        // Text is taken as the type itself: "int" under the key "window" becomes {"name":
        // "window", "type": "int"}.
        param["name"] = default_name;
        param["type"] = raw_param;
    } else {
        for (const char* field : kDeclFields) {
            PyObject* r = PyObject_GetAttr(raw_param.ptr(), pyname(field).ptr());
            if (!r) {
                // A field the object lacks is simply left out; an error of another kind raised by
                // an attribute is passed on.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            param[field] = steal(r);
        }
    }
    // Reached with an empty dict when the mapping was empty or the object had none of the known
    // fields. This must come before the name is filled in, which would make the dict non-empty.
    if (py::len(param) == 0) return py::none();
    py::object name = get(param, "name", py::none());
    if (!(is_text(name) && py::len(name) > 0)) param["name"] = default_name;
    // Only the presence of the key is tested here; rotation_schema judges its value and names an
    // unsupported type in its reason.
    if (!param.contains("type")) return py::none();
    // A variadic parameter has no fixed number of inputs, while the later steps count one node per
    // declaration.
    if (truthy(get(param, "variadic", py::bool_(false)))) return py::none();
    return std::move(param);
}

// A missing or None arity places no constraint. A stored value that does not convert, or that is
// below 1, yields a reason quoting the stored value.
py::object declared_arity(py::handle fn) {
    if (is_mapping(fn) && contains(fn, py::str("arity"))) {
        py::object stored = fn[py::str("arity")];
        if (!stored.is_none()) {
            py::object arity = call("_random_weighted_int", to_int, stored, py::none());
            if (arity.is_none() || lt(arity, py::int_(1)))
                return pair(py::none(), cat({py::str("invalid arity metadata "), R(stored)}));
            return pair(arity, py::none());
        }
    }
    return pair(py::none(), py::none());
}

// Normalises a schema given as a mapping or a sequence into a list of declarations. One unusable
// entry fails the whole schema, and the failure result carries an empty list, not the entries read
// so far.
py::object schema_params(py::handle schema, py::handle node_limit) {
    py::object child_limit = py::none();
    if (!node_limit.is_none()) {
        // The rotation itself takes one node, so a node limit of 5 leaves room for 4 children. The
        // result is kept at 1 or more; a limit of 1 thus gets through here and is refused by the
        // per-parameter count in rotation_schema.
        py::object less = steal(PyNumber_Subtract(node_limit.ptr(), py::int_(1).ptr()));
        child_limit = lt(less, py::int_(1)) ? py::object(py::int_(1)) : less;
    }
    auto fail = [](py::handle reason) { return pair(py::list(), reason); };
    if (schema.is_none()) return fail(py::str("rotation metadata missing param_schema"));
    const bool mapping = is_mapping(schema);
    if (!mapping && !is_list_or_tuple(schema))
        return fail(cat({py::str("unsupported param_schema container "), py::str(type_name(schema))}));
    const Py_ssize_t n = py::len(schema);
    if (n == 0) return fail(py::str("rotation metadata param_schema is empty"));
    // Tested before any entry is normalised, since each declaration costs at least one child node.
    if (!child_limit.is_none() && gt(py::int_(n), child_limit))
        return fail(cat({py::str("param_schema size "), py::str(std::to_string(n)),
                         py::str(" exceeds node budget child limit "), R(child_limit)}));
    py::list params;
    auto dict_of = [](py::handle raw, py::handle name) {
        return call("_random_weighted_param_dict", param_dict, raw, name);
    };
    if (mapping) {
        // list() takes a snapshot, so code run while entries are normalised cannot disturb the
        // loop. Dict order is insertion order and so sets the order of the parameters.
        py::list items = builtins().attr(pyname("list"))(schema.attr(pyname("items"))());
        for (py::handle item : items) {
            py::object key = item[py::int_(0)];
            py::object param = dict_of(item[py::int_(1)], key);
            if (param.is_none()) return fail(cat({py::str("unsupported param_schema entry for "), R(key)}));
            params.append(param);
        }
    } else {
        Py_ssize_t idx = 0;
        for (py::handle raw : schema) {
            // Sequence entries have no key, so their position supplies the fallback name: param_0,
            // param_1 and so on.
            py::object param = dict_of(raw, py::str("param_" + std::to_string(idx)));
            if (param.is_none())
                return fail(py::str("unsupported param_schema entry at index " + std::to_string(idx)));
            params.append(param);
            ++idx;
        }
    }
    return pair(params, py::none());
}

// Gives {"safe": False, "reason": ...} on the first objection, or the data inputs and the literal
// nodes. Arity metadata is read first but compared only at the end, once the data inputs have been
// counted.
py::object rotation_schema(py::handle fn, py::handle window_limit, py::handle node_limit) {
    auto refuse = [](py::handle reason) {
        py::dict d;
        d["safe"] = false;
        d["reason"] = reason;
        return d;
    };
    py::object name = get(fn, "name", py::str("<unknown>"));
    auto [arity, arity_reason] = unpack2(call("_random_weighted_declared_arity", declared_arity, fn));
    if (!arity_reason.is_none()) return refuse(arity_reason);
    py::object schema = get(fn, "param_schema", py::none());
    auto [params, reason] = unpack2(call("_random_weighted_schema_params", schema_params, schema, node_limit));
    if (!reason.is_none()) return refuse(reason);
    py::list data_params, config_children;
    const bool stateful = truthy(get(fn, "stateful", py::bool_(false)));
    for (py::handle param : params) {
        // Counts the rotation plus the children taken so far and requires room for one more. With
        // a limit of 4, a third parameter sees 1 + 2 = 3 and fits, while a fourth would see 4 and
        // be refused.
        if (!node_limit.is_none() &&
            !lt(py::int_(1 + py::len(data_params) + py::len(config_children)), node_limit))
            return refuse(cat({py::str("param_schema minimum node count exceeds node budget "), R(node_limit)}));
        py::object param_type = param[py::str("type")];
        // A data input keeps its declaration, to be filled with an expression later, whereas the
        // other accepted types become finished literal nodes at once. Each list keeps declaration
        // order.
        if (str_eq(param_type, "data")) {
            data_params.append(param);
        } else if (str_eq(param_type, "filtration")) {
            return refuse(py::str("rotation requires filtration input, which is not SIGNAL-safe"));
        } else if (str_eq(param_type, "int") || str_eq(param_type, "float") || str_eq(param_type, "string") ||
                   str_eq(param_type, "bool")) {
            // The look-back budget applies only to int parameters of a stateful rotation; every
            // other literal gets None and so skips the window rules.
            py::object param_window = (stateful && str_eq(param_type, "int")) ? borrow(window_limit) : py::none();
            auto [child, config_reason] =
                unpack2(call("_random_weighted_config_child", config_child, name, param, param_window));
            if (!config_reason.is_none()) return refuse(config_reason);
            config_children.append(child);
        } else {
            return refuse(cat({py::str("unsupported param_schema type "), R(param_type)}));
        }
    }
    if (py::len(data_params) == 0) return refuse(py::str("rotation metadata declares no data input"));
    // Arity counts data inputs only. A schema of data, data, int matches an arity of 2 and is
    // refused for an arity of 3.
    if (!arity.is_none() && !compare(arity, py::int_(py::len(data_params)), Py_EQ))
        return refuse(cat({py::str("arity metadata "), R(arity), py::str(" does not match param_schema data inputs "),
                           py::str(std::to_string(py::len(data_params)))}));
    py::dict accepted;
    accepted["safe"] = true;
    accepted["data_params"] = data_params;
    accepted["config_children"] = config_children;
    return std::move(accepted);
}

// ------------------------------------------------------------------ safety filter

// Registry entry attribute -> vocabulary key, in merge order.
const char* const kRegistryFields[][2] = {
    {"function_type", "function_type"}, {"family", "function_family"}, {"subfamily", "function_subfamily"},
    {"param_schema", "param_schema"},   {"stateful", "stateful"},      {"arity", "arity"},
    {"engine_only", "engine_only"},
};

bool callable(py::handle v) { return !v.is_none() && PyCallable_Check(v.ptr()); }

// (has, get_entry) of a registry, when both are callable.
bool registry_lookups(py::handle registry, py::object& has, py::object& get_entry) {
    // Both outputs are written even when the result is false, so callers may use them only after a
    // true result.
    has = attr_or(registry, "has", py::none());
    get_entry = attr_or(registry, "get_entry", py::none());
    return callable(has) && callable(get_entry);
}

// The registry's entry for `name`, or a null object when it has none or asking failed.
py::object registry_entry(py::handle has, py::handle get_entry, py::handle name) {
    try {
        // has() is asked first, so get_entry() is not called for a name the registry does not
        // know. Absence is a null object; a Python None returned by get_entry() would still count
        // as an entry.
        if (!truthy(has(name))) return py::object();
        return get_entry(name);
    } catch (py::error_already_set& e) {
        // An ordinary error means no entry; interrupts and exits pass.
        if (!e.matches(PyExc_Exception)) throw;
        return py::object();
    }
}

// The vocabulary entry comes back unchanged when there is no registry, no usable name, no callable
// lookups or no entry. Absence is no objection at this step; registry_safety_reason decides on
// that separately.
py::object registry_function_metadata(py::handle fn, py::handle registry) {
    if (registry.is_none() || !is_mapping(fn)) return borrow(fn);
    py::object name = get(fn, "name", py::none());
    if (!(is_text(name) && py::len(name) > 0)) return borrow(fn);
    py::object has, get_entry;
    if (!registry_lookups(registry, has, get_entry)) return borrow(fn);
    py::object entry = registry_entry(has, get_entry, name);
    if (!entry) return borrow(fn);
    // Merging into a copy leaves the caller's vocabulary untouched.
    py::dict merged = py::reinterpret_steal<py::dict>(steal(PyObject_CallOneArg((PyObject*)&PyDict_Type, fn.ptr())).release());
    for (auto& row : kRegistryFields) {
        py::object v = attr_or(entry, row[0], py::none());
        // Any value but None overrides the vocabulary, including False: a registry entry with
        // stateful False replaces a vocabulary value of True. None means the registry has nothing
        // to say on that field.
        if (!v.is_none()) merged[row[1]] = v;
    }
    return std::move(merged);
}

// Whether `module_path` imports and holds `class_name`: what the store
// does to make an entry that carries no factory. An entry whose operator
// its module does not provide fails every draw at creation, so it is not
// offered.
bool class_resolves(py::handle module_path, py::handle class_name) {
    if (!is_text(module_path) || !is_text(class_name)) return false;
    try {
        // The first import of a module runs its top-level code; later ones are served from
        // Python's module cache.
        py::object mod = py::module_::import("importlib").attr(pyname("import_module"))(module_path);
        // The attribute is fetched only to prove that it exists; a missing one raises
        // AttributeError and ends as false below.
        py::getattr(mod, class_name);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Objects only when the registry can be queried and its answer is negative. No registry, a
// registry with a callable get_class, or one without callable has and get_entry all give None.
py::object registry_safety_reason(py::handle name, py::handle registry) {
    if (registry.is_none()) return py::none();
    if (callable(attr_or(registry, "get_class", py::none()))) return py::none();
    py::object has, get_entry;
    if (!registry_lookups(registry, has, get_entry)) return py::none();
    py::object entry = registry_entry(has, get_entry, name);
    // Here a missing entry excludes the function, unlike in registry_function_metadata, where it
    // only means there is nothing to merge.
    if (!entry) return py::str("SDK runtime registry has no entry for function");
    py::object factory = attr_or(entry, "factory", py::none());
    py::object module_path = attr_or(entry, "module_path", py::str(""));
    py::object class_name = attr_or(entry, "class_name", py::str(""));
    // A factory settles the matter without an import. Only an entry lacking one must show that its
    // module and class resolve.
    if (!factory.is_none()) return py::none();
    if (truthy(module_path) && truthy(class_name) && class_resolves(module_path, class_name)) return py::none();
    return py::str("no SDK-local factory metadata");
}

// The function type is judged first, so a schema reason is used only for rotations. Without a
// non-empty text reason a general sentence stands in, so the result is always text.
py::object unsafe_function_reason(py::handle function_type, py::handle schema_reason) {
    if (!str_eq(function_type, "rotation"))
        return cat({py::str("function_type="), R(function_type),
                    py::str(" is not a SIGNAL-safe rotation; random_weighted can only synthesize SIGNAL expression "
                            "graphs from rotations")});
    if (is_text(schema_reason) && py::len(schema_reason) > 0) return borrow(schema_reason);
    return py::str("unsupported rotation metadata for SIGNAL-safe random_weighted generation");
}

}  // namespace

py::object runtime_registry(py::handle ctx) {
    // Attribute access can run code that fails. An ordinary error gives None, which later steps
    // treat as no registry, so the registry checks are then skipped; interrupts still pass.
    try {
        py::object bt = attr_or(ctx, "_backtester", py::none());
        if (bt.is_none()) return py::none();
        return attr_or(bt, "registry", py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// Runs the checks in a fixed order and stops at an entry's first objection. Accepted entries
// become specs in vocabulary order; refused ones with a name go into the unsafe dict with their
// reason. log_reasons affects only the log, not the result.
py::object function_safety(py::handle functions, py::handle log_reasons, py::handle window_limit,
                           py::handle node_limit, py::handle registry) {
    py::list specs;
    py::dict unsafe;
    const bool logging = truthy(log_reasons);
    auto note = [&](const char* fmt, std::initializer_list<py::handle> args) {
        if (logging) info(fmt, args);
    };
    if (!PyList_Check(functions.ptr())) {
        note("random_weighted excluded function vocabulary: functions must be a list", {});
        return py::make_tuple(specs, unsafe);
    }
    py::list entries = py::reinterpret_borrow<py::list>(functions);
    // The size is read again on each pass and the entry is held by its own reference, because the
    // calls below can run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        py::object fn = borrow(PyList_GET_ITEM(entries.ptr(), i));
        if (!is_mapping(fn)) {
            note("random_weighted excluded function entry: expected dict metadata", {});
            continue;
        }
        py::object name = get(fn, "name", py::none());
        // Without a name there is no key for the unsafe dict, so such entries show up only in the
        // log.
        if (!(is_text(name) && py::len(name) > 0)) {
            note("random_weighted excluded function with missing name from SIGNAL generation", {});
            continue;
        }
        // The merge must precede the checks below, as the registry may override function_type,
        // engine_only, stateful, arity and param_schema, all of which they read.
        fn = call("_random_weighted_registry_function_metadata", registry_function_metadata, fn, registry);
        py::object function_type = get(fn, "function_type", py::none());
        if (!str_eq(function_type, "rotation")) {
            note("random_weighted excluded %s from SIGNAL generation: function_type=%r is not rotation",
                 {name, function_type});
            unsafe[name] = call("_random_weighted_unsafe_function_reason", unsafe_function_reason, function_type,
                                py::none());
            continue;
        }
        if (truthy(get(fn, "engine_only", py::bool_(false)))) {
            note("random_weighted excluded %s from SIGNAL generation: engine_only runtime transform", {name});
            unsafe[name] = py::str("engine_only runtime transform");
            continue;
        }
        // Given the vocabulary name read before the merge. Running this ahead of the schema check
        // means a function the registry cannot supply is excluded for that reason, whatever its
        // schema looks like.
        py::object registry_reason =
            call("_random_weighted_registry_safety_reason", registry_safety_reason, name, registry);
        if (!registry_reason.is_none()) {
            note("random_weighted excluded %s from SIGNAL generation: %s", {name, registry_reason});
            unsafe[name] = registry_reason;
            continue;
        }
        py::object schema =
            call("_random_weighted_rotation_schema", rotation_schema, fn, window_limit, node_limit);
        // A verdict without a "safe" key counts as a refusal, which matters if the schema function
        // has been replaced.
        if (!truthy(get(schema, "safe", py::bool_(false)))) {
            py::object reason = get(schema, "reason", py::str("unsupported rotation metadata"));
            note("random_weighted excluded %s from SIGNAL generation: %s", {name, reason});
            unsafe[name] = call("_random_weighted_unsafe_function_reason", unsafe_function_reason, function_type,
                                reason);
            continue;
        }
        // The spec is a new dict holding only what was checked or normalised. Names are not made
        // unique: one listed twice gives two specs, whereas in the unsafe dict a later reason
        // overwrites an earlier one.
        py::dict spec;
        spec["name"] = name;
        spec["function_type"] = "rotation";
        spec["function_family"] = get(fn, "function_family", py::str(""));
        spec["function_subfamily"] = get(fn, "function_subfamily", py::str(""));
        spec["stateful"] = py::bool_(truthy(get(fn, "stateful", py::bool_(false))));
        spec["data_params"] = schema[py::str("data_params")];
        spec["config_children"] = schema[py::str("config_children")];
        specs.append(spec);
    }
    return py::make_tuple(specs, unsafe);
}

// Runs function_safety with logging on and drops the reasons dict, so exclusions are visible to
// the caller only through the log.
py::object safe_rotations(py::handle functions, py::handle window_limit, py::handle node_limit, py::handle registry) {
    auto [specs, unsafe] = unpack2(call("_random_weighted_function_safety", function_safety, functions,
                                        py::bool_(true), window_limit, node_limit, registry));
    (void)unsafe;
    return specs;
}

// ------------------------------------------------------------------ features

py::object feature_specs(py::handle features) {
    // A feature needs only a non-empty text name; missing family fields become empty strings.
    // Anything else is logged and skipped, and input that is not a list gives an empty result.
    py::list out;
    if (!PyList_Check(features.ptr())) {
        info("random_weighted excluded feature vocabulary: features must be a list", {});
        return std::move(out);
    }
    py::list entries = py::reinterpret_borrow<py::list>(features);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        py::object entry = borrow(PyList_GET_ITEM(entries.ptr(), i));
        if (!is_mapping(entry)) {
            info("random_weighted excluded feature entry: expected dict metadata", {});
            continue;
        }
        py::object name = get(entry, "name", py::none());
        if (is_text(name) && py::len(name) > 0) {
            py::dict spec;
            spec["name"] = name;
            spec["feature_family"] = get(entry, "feature_family", py::str(""));
            spec["feature_subfamily"] = get(entry, "feature_subfamily", py::str(""));
            out.append(spec);
        } else {
            info("random_weighted excluded feature with missing name", {});
        }
    }
    return std::move(out);
}

// Goes through the feature_specs binding, so names follow the same filter and order, and
// exclusions are logged on each call.
py::object feature_names(py::handle features) {
    py::list names;
    for (py::handle spec : call("_random_weighted_feature_specs", feature_specs, features)) names.append(spec["name"]);
    return std::move(names);
}

// Publishes the helpers under their Python names. Where such a name is also passed to call() or
// global() above, the two spellings must stay the same. Limits and registry default to None, which
// switches off the checks that depend on them.
void register_schema(py::module_& m) {
    def(m, "_random_weighted_numeric_bounds", &numeric_bounds, py::arg("param"),
        "(has_min, min_value, has_max, max_value, bounds_valid) of a parameter declaration.");
    def(m, "_random_weighted_numeric_range_label", &numeric_range_label, py::arg("has_min"), py::arg("min_value"),
        py::arg("has_max"), py::arg("max_value"), "The text of a declared range, such as [1.0, inf].");
    def(m, "_random_weighted_numeric_bounds_reason", &numeric_bounds_reason, py::arg("param"), py::arg("value"),
        "None when the value fits the declared range, else the reason.");
    def(m, "_random_weighted_numeric_default", &numeric_default, py::arg("param"), py::arg("integer"),
        "A default derived from the declared range, or None.");
    def(m, "_random_weighted_window_bounded_param", &window_bounded_param, py::arg("param"), py::arg("window_limit"),
        "A copy of the parameter with its range narrowed to the window budget.");
    def(m, "_random_weighted_window_budget_reason", &window_budget_reason, py::arg("param_name"), py::arg("value"),
        py::arg("window_limit"), "None within the per-node look-back budget, else the reason.");
    def(m, "_random_weighted_stateful_window_default", &stateful_window_default, py::arg("param"),
        "The default window of a window parameter, or None.");
    def(m, "_random_weighted_first_choice", &first_choice, py::arg("param"),
        "The first element of the first non-empty list of allowed values, or None.");
    def(m, "_random_weighted_config_value_reason", &config_value_reason, py::arg("param_name"), py::arg("value"),
        py::arg("integer"), "None for an emitted value within the hard bounds, else the reason.");
    def(m, "_random_weighted_config_child", &config_child, py::arg("function_name"), py::arg("param"),
        py::arg("window_limit") = py::none(), "(literal child, None) or (None, reason) of one parameter.");
    def(m, "_random_weighted_param_dict", &param_dict, py::arg("raw_param"), py::arg("default_name"),
        "The normalised declaration of one parameter, or None.");
    def(m, "_random_weighted_declared_arity", &declared_arity, py::arg("fn"),
        "(declared arity, None), (None, None) or (None, reason).");
    def(m, "_random_weighted_schema_params", &schema_params, py::arg("schema"), py::arg("node_limit") = py::none(),
        "(declarations, None) or ([], reason).");
    def(m, "_random_weighted_rotation_schema", &rotation_schema, py::arg("fn"), py::arg("window_limit") = py::none(),
        py::arg("node_limit") = py::none(), "The verdict on one rotation: its data inputs and literal children.");
    def(m, "_random_weighted_runtime_registry", &runtime_registry, py::arg("ctx"),
        "The operator registry of the context's evaluation runtime, or None.");
    def(m, "_random_weighted_registry_function_metadata", &registry_function_metadata, py::arg("fn"),
        py::arg("registry"), "The entry with the registry's metadata written over it.");
    def(m, "_random_weighted_registry_safety_reason", &registry_safety_reason, py::arg("name"), py::arg("registry"),
        "None when the registry raises no objection, else the reason.");
    def(m, "_random_weighted_unsafe_function_reason", &unsafe_function_reason, py::arg("function_type"),
        py::arg("schema_reason"), "The reason text of an excluded function.");
    def(m, "_random_weighted_function_safety", &function_safety, py::arg("functions"), py::arg("log_reasons"),
        py::arg("window_limit") = py::none(), py::arg("node_limit") = py::none(), py::arg("registry") = py::none(),
        "(usable rotations, excluded name -> reason).");
    def(m, "_random_weighted_safe_rotations", &safe_rotations, py::arg("functions"),
        py::arg("window_limit") = py::none(), py::arg("node_limit") = py::none(), py::arg("registry") = py::none(),
        "Return rotation metadata that can produce SIGNAL-safe expression graphs.");
    def(m, "_random_weighted_feature_specs", &feature_specs, py::arg("features"),
        "The usable features: name, family and subfamily.");
    def(m, "_random_weighted_feature_names", &feature_names, py::arg("features"), "The names of the usable features.");
}

}  // namespace tmn::blueprints::rw
