// Strict coercion of producers' plain entries into the era records, the
// valid-universe derivation and lookups, and the engine normalisations
// (module cycle_charter).
#pragma once

#include <string>

#include "records_types.hpp"

namespace tmn::charter_rec {

// Turns plain Python dicts and lists into typed era records, and works out which universe each
// signal pool stands for. An object that already is the wanted record passes through as given;
// other accepted shapes are checked and become keyword arguments of the record class. Pool
// coercion calls down into universe maps, then threshold sets, then single rules, and extends the
// label on the way so that an error names the exact spot. Rule items, threshold sets and pool
// universes ignore keys they don't know, while pools, engines, the allowlist and evaluation
// settings refuse them. The lookups further down read records and dicts alike and link pool names,
// rule ids and universe names. The consumer boundary comes last: it projects a loose payload onto
// the charter's fields and hands it to from_dict.
inline std::string lbl(py::handle label) { return tmn::str(label); }

// ------------------------------------------------------------ threshold sets and rules

inline py::object coerce_rule_item(py::object record_cls, py::object idx, py::object kind, py::object entry) {
    // A record passes through without another look at its fields, so checks made by its
    // constructor are not repeated here.
    if (isinstance_of(entry, record_cls)) return entry;
    auto cls_name = [&] { return tmn::str(record_cls.attr("__name__")); };
    auto where = [&] { return "CycleCharter " + lbl(kind) + " entry " + tmn::str(idx); };
    if (!is_dict(entry))
        raise(PyExc_TypeError, where() + " (" + tmn::type_name(entry) + ") is not a dict and not a " + cls_name());
    // Only keys that name a field of the record are kept. An extra key in the entry is dropped
    // without an error, while a missing required field shows up as the constructor's TypeError
    // below.
    py::list names = field_names(record_cls);
    py::dict kwargs;
    for (const auto& [key, value] : dict_pairs(entry))
        if (contains(names, key)) kwargs[key] = value;
    try {
        return call_kw(record_cls, kwargs);
    } catch (py::error_already_set& e) {
        // Only TypeError is turned into a labelled ValueError, with the first error as its cause.
        // A ValueError raised by the record's own checks leaves here unchanged.
        if (!e.matches(PyExc_TypeError)) throw;
        raise_from(PyExc_ValueError, where() + " cannot be coerced to " + cls_name() + ": " + tmn::str(e.value()), e);
    }
}

// Picks the record class from the field name and coerces the entries in order. None and an empty
// list both give an empty list. The position goes into each error text, so the third bad entry is
// reported as entry 2.
inline py::list coerce_threshold_rule_list(py::object field_name, py::object entries) {
    py::object record_cls = mattr("_THRESHOLD_RULE_TYPES")[field_name];
    py::list out;
    if (!truthy(entries)) return out;
    Py_ssize_t idx = 0;
    for (py::handle item : entries) {
        out.append(coerce_rule_item(record_cls, py::int_(idx), field_name, borrow(item)));
        ++idx;
    }
    return out;
}

// None means a threshold set with its defaults. Keys that are neither a scalar limit nor a rule
// list are ignored, so a misspelt limit leaves the default in force and raises nothing.
inline py::object coerce_threshold_set(py::object label, py::object entry) {
    py::object cls = mattr("ThresholdSet");
    if (isinstance_of(entry, cls)) return entry;
    if (entry.is_none()) return cls();
    if (!is_dict(entry))
        raise(PyExc_TypeError, "CycleCharter " + lbl(label) + " expects a dict or ThresholdSet; got " + tmn::type_name(entry));
    py::dict kwargs;
    // A limit is passed on only when the key is present, which leaves absent ones to the defaults
    // of ThresholdSet. A key that is present with None is passed on as None.
    for (const char* k : {"sharpe_min", "turnover_max", "max_weight_max", "delta_exposure_max", "abs_weight_sum_mean_min"})
        if (dict_has(entry, k)) kwargs[k] = dict_get(entry, k);
    // The table of rule types drives both which keys are read and which record class each list
    // gets, so a rule list added there is picked up here with no change.
    for (py::handle k : mattr("_THRESHOLD_RULE_TYPES"))
        if (dict_has(entry, k)) kwargs[k] = coerce_threshold_rule_list(borrow(k), dict_get(entry, k));
    try {
        return call_kw(cls, kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise_from(PyExc_ValueError, "CycleCharter " + lbl(label) + " cannot be coerced to ThresholdSet: " + tmn::str(e.value()), e);
    }
}

// ------------------------------------------------------------ pool universes

inline py::object coerce_pool_universe(py::object label, py::object entry) {
    py::object cls = mattr("PoolUniverseConfig");
    if (isinstance_of(entry, cls)) return entry;
    if (entry.is_none()) return cls();
    if (!is_dict(entry))
        raise(PyExc_TypeError,
              "CycleCharter " + lbl(label) + " expects a dict or PoolUniverseConfig; got " + tmn::type_name(entry));
    py::dict kwargs;
    // Each threshold key of the table gets an argument, whether or not the entry holds it. The
    // label grows by the key, for example "pool.universes[3]" becomes "pool.universes[3].k" for a
    // key "k", so nested errors show their full path.
    for (py::handle k : mattr("_POOL_UNIVERSE_THRESHOLD_KEYS"))
        kwargs[k] = coerce_threshold_set(py::str(lbl(label) + "." + tmn::str(k)), dict_get(entry, k));
    return call_kw(cls, kwargs);
}

// Builds a new dict from int rule id to PoolUniverseConfig. None gives an empty map, and any other
// value that is not a dict is refused.
inline py::dict coerce_pool_universes_map(py::object label, py::object raw) {
    py::dict out;
    if (raw.is_none()) return out;
    if (!is_dict(raw))
        raise(PyExc_TypeError, "CycleCharter " + lbl(label) + ".universes must be a dict; got " + tmn::type_name(raw));
    // Iterate over a snapshot: the coercions below run no user code on the
    // mapping, but a dict subclass could still be changed by a key's __int__.
    py::list items = py::reinterpret_borrow<py::dict>(raw).attr("items")();
    items = builtins().attr("list")(items);
    for (py::handle kv : items) {
        py::object key = borrow(kv[py::int_(0)]), value = borrow(kv[py::int_(1)]);
        py::object rule_id;
        try {
            // Keys are turned into ints before they are stored. Two keys that convert to the same
            // int share one slot in the result, and the later one replaces the earlier.
            rule_id = host_int(key);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            raise_from(PyExc_ValueError,
                       "CycleCharter pool.universes key " + shown(key) +
                           " is not coercible to int. Per L2 era_management spec §204, pool.universes is keyed by "
                           "int universe_rule_id.",
                       e);
        }
        out[rule_id] = coerce_pool_universe(py::str(lbl(label) + ".universes[" + tmn::str(rule_id) + "]"), value);
    }
    return out;
}

// ------------------------------------------------------------ valid-universe derivation

inline py::object entry_value(py::object entry, py::object key) {
    // The temporary text made from the key lives until the whole return expression is done, so its
    // character pointer stays valid during the call.
    return entry_field(entry, tmn::str(key).c_str(), py::none());
}

// Tries the four names in order and returns the first usable id; an unusable value moves on to the
// next name. With universe_rule_id True and rule_id "12", the bool is skipped and the result is
// the int 12. None means that no name held an id.
inline py::object entry_universe_rule_id(py::object entry) {
    for (const char* k : {"universe_rule_id", "source_universe_rule_id", "rule_id", "universe_id"}) {
        py::object v = entry_field(entry, k, py::none());
        // In Python bool is a subclass of int, so without this test True would pass the int check
        // below and be read as rule 1.
        if (is_bool(v)) continue;
        if (PyLong_Check(v.ptr())) return v;
        // Only text made wholly of decimal digits counts, so "-3", "1.5" and "" are passed over
        // and never reach int, where some of them would raise.
        if (is_str(v) && truthy(v.attr("isdecimal")())) return builtins().attr("int")(v);
    }
    return py::none();
}

// Finds the mapping entry of one rule id. A dict is asked for the id itself and then for its text
// form, so id 7 also finds a key "7", as a mapping read from JSON has it. A list or tuple is
// searched in order and the first entry with that id wins. Other shapes give None, and a stored
// None looks the same as no entry.
inline py::object lookup_era_universe_mapping_entry(py::object mapping, py::object rule_id) {
    if (is_dict(mapping)) {
        if (dict_has(mapping, rule_id)) return dict_get(mapping, rule_id);
        py::str text(rule_id);
        if (dict_has(mapping, text)) return dict_get(mapping, text);
        return py::none();
    }
    if (is_list_or_tuple(mapping)) {
        for (py::handle entry : mapping) {
            // An entry without a usable id is skipped, so one odd item in the list does not stop
            // the search.
            py::object rid = entry_universe_rule_id(borrow(entry));
            if (!rid.is_none() && rid.equal(rule_id)) return borrow(entry);
        }
    }
    return py::none();
}

// Returns the entry's ids as a frozenset of ints. Duplicates collapse there, which matters because
// derive_valid_universe_rule_id compares universes by the size of these sets.
inline py::object instrument_ids_from_mapping_entry(py::object label, py::object entry) {
    py::object ids = entry_field(entry, "instrument_ids", py::none());
    // The second name is tried only when the first is absent or None. An empty instrument_ids list
    // is a real value and does not fall back to instruments.
    if (ids.is_none()) ids = entry_field(entry, "instruments", py::none());
    if (ids.is_none())
        raise(PyExc_ValueError, "CycleCharter " + lbl(label) + " era_universe_mapping entry is missing instrument_ids");
    // Text and bytes can be iterated but hold no list of ids: "123" would otherwise be taken apart
    // into the ids 1, 2 and 3, and bytes into their byte values.
    if (is_str(ids) || PyBytes_Check(ids.ptr()) || !tmn::has_attr(ids, "__iter__"))
        raise(PyExc_ValueError,
              "CycleCharter " + lbl(label) + " instrument_ids must be an iterable of ids; got " + tmn::type_name(ids));
    py::list out;
    try {
        // The loop over the ids sits inside the try too, so a TypeError or ValueError raised by
        // the iterable itself is reported with the same label.
        for (py::handle item : ids) out.append(host_int(item));
    } catch (py::error_already_set& e) {
        // An infinite id (float or Decimal) does not convert either.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        raise_from(PyExc_ValueError, "CycleCharter " + lbl(label) + " instrument_ids contain a non-int value", e);
    }
    return frozenset_of(out);
}

inline py::object signal_pool_instrument_ids_for_universe_rule_id(py::object pool_name, py::object mapping,
                                                                  py::object rule_id) {
    // A rule id that a pool declares must have an entry in the mapping. An absent entry and one
    // stored as None are refused alike.
    py::object entry = lookup_era_universe_mapping_entry(mapping, rule_id);
    if (entry.is_none())
        raise(PyExc_ValueError, "CycleCharter signal pool " + shown(pool_name) + " universe_rule_id " +
                                    tmn::str(rule_id) + " is missing from era_universe_mapping");
    return instrument_ids_from_mapping_entry(
        py::str("signal pool " + shown(pool_name) + ".universes[" + tmn::str(rule_id) + "]"), entry);
}

inline bool greater(py::handle a, py::handle b) {
    // The C call returns -1 when the comparison itself raised. That has to be thrown on at once,
    // since otherwise the pending Python error would be lost behind a plain true.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Picks the widest of a pool's universes and then requires the other ones to lie inside it.
// Iterating a dict gives its keys, so a map built by coerce_pool_universes_map can be passed as it
// is.
inline py::object derive_valid_universe_rule_id(py::object pool_name, py::object universes, py::object mapping) {
    std::string none_declared = "CycleCharter signal pool " + shown(pool_name) + " must declare at least one universe";
    if (universes.is_none() || !truthy(universes)) raise(PyExc_ValueError, none_declared);
    py::list rule_ids = builtins().attr("sorted")(universes);
    // A truthy container that yields no rule id declares none either.
    if (py::len(rule_ids) == 0) raise(PyExc_ValueError, none_declared);
    // The id sets of all rules are resolved before any comparison, so a rule missing from the
    // mapping is reported even if it would never have been chosen.
    py::dict ids_by_rule;
    for (py::handle rid : rule_ids)
        ids_by_rule[rid] = signal_pool_instrument_ids_for_universe_rule_id(pool_name, mapping, borrow(rid));
    // Most instruments wins; among equals the smallest rule id.
    py::object best, best_key;
    for (py::handle rid : rule_ids) {
        // The negated id makes the smaller rule id the greater key. With rules 3 and 8 of 5
        // instruments each, the keys are (5, -3) and (5, -8); the first is greater, so rule 3 is
        // kept.
        py::object neg = py::reinterpret_steal<py::object>(PyNumber_Negative(rid.ptr()));
        if (!neg) throw py::error_already_set();
        py::object key = py::make_tuple(py::len(ids_by_rule[rid]), neg);
        if (!best || greater(key, best_key)) {
            best = borrow(rid);
            best_key = key;
        }
    }
    py::object chosen = ids_by_rule[best];
    for (py::handle rid : rule_ids) {
        // Comparing pointers is enough, because best was taken from this same list and is one of
        // its objects.
        if (rid.ptr() == best.ptr()) continue;
        py::object ids = ids_by_rule[rid];
        // An equal set passes as a subset; a partial overlap does not.
        if (truthy(ids.attr("issubset")(chosen))) continue;
        // Both differences are listed in the error. For a chosen set {1, 2, 3} and a second set
        // {2, 4}, missing is [1, 3] and offending is [4]. Only the offending ids cause the
        // refusal, as a smaller universe may leave ids out.
        py::object missing = builtins().attr("sorted")(chosen.attr("difference")(ids));
        py::object offending = builtins().attr("sorted")(ids.attr("difference")(chosen));
        raise(PyExc_ValueError, "CycleCharter signal pool " + shown(pool_name) + " universe_rule_id " +
                                    tmn::str(rid) + " must be a strict subset of or identical to valid universe_rule_id " +
                                    tmn::str(best) + "; missing instrument_ids " + tmn::str(missing) +
                                    "; offending instrument_ids " + tmn::str(offending));
    }
    return best;
}

// ------------------------------------------------------------ signal and strategy pools

inline void validate_pool_name(py::object label, py::object entry) {
    // The dict lookups below read the object as a dict without a check of their own.
    if (!is_dict(entry))
        raise(PyExc_TypeError, "CycleCharter " + lbl(label) + " expects a dict-shape pool; got " + tmn::type_name(entry));
    if (!dict_has(entry, "name"))
        raise(PyExc_ValueError, "CycleCharter " + lbl(label) + " dict-shape pool is missing required 'name' string");
    // The name goes through the same path segment check as a strategy pool's signal_pool_name.
    validate_pool_path_segment(py::str(lbl(label) + ".name"), dict_get(entry, "name"));
}

// The mere presence of such a key is refused, whatever its value. Both pool coercers call this
// before the check for unknown keys, so an old key gets this message and not the general one.
inline void refuse_removed_pool_keys(py::object entry) {
    for (py::handle k : mattr("_POOL_REMOVED_PNL_MI_KEYS"))
        if (dict_has(entry, k)) raise(PyExc_ValueError, "removed pool PnL MI threshold key; use canonical PnL MI threshold keys");
}

inline void refuse_unknown_pool_keys(py::object label, py::object entry, py::object allowed, const char* what) {
    // Unknown keys are gathered before raising, so one error lists them all.
    py::list unknown;
    for (py::handle k : entry)
        if (!contains(allowed, k)) unknown.append(k);
    if (py::len(unknown) > 0)
        raise(PyExc_ValueError, "CycleCharter " + lbl(label) + " dict-shape " + what + " pool has unknown keys " +
                                    sorted_repr(unknown) + "; expected fields are " + sorted_repr(allowed));
}

// Builds the record; a TypeError of the constructor becomes a labelled ValueError.
inline py::object construct_pool(py::object cls, const char* cls_name, py::object label, py::dict kwargs) {
    try {
        return call_kw(cls, kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise_from(PyExc_ValueError,
                   "CycleCharter " + lbl(label) + " cannot be coerced to " + cls_name + ": " + tmn::str(e.value()), e);
    }
}

// Checks the name first, then removed and unknown keys, and builds the record only after that.
// With allow_derived_fields set, an entry may also carry derived fields; they are never handed to
// the constructor, and valid_universe_rule_id is compared with what the record holds.
inline py::object coerce_signal_pool_config(py::object label, py::object entry, bool allow_derived_fields) {
    py::object cls = mattr("SignalPoolConfig");
    if (isinstance_of(entry, cls)) return entry;
    if (!is_dict(entry))
        raise(PyExc_TypeError, "CycleCharter " + lbl(label) + " expects a dict or SignalPoolConfig; got " + tmn::type_name(entry));
    validate_pool_name(label, entry);
    refuse_removed_pool_keys(entry);
    py::object inputs = mattr("_SIGNAL_POOL_CONFIG_INPUT_FIELD_NAMES");
    py::object derived_names = mattr("_SIGNAL_POOL_CONFIG_DERIVED_FIELD_NAMES");
    // Without the flag, a derived field that is not also an input field counts as unknown and is
    // refused below.
    py::object allowed = allow_derived_fields ? py::object(inputs.attr("union")(derived_names)) : inputs;
    refuse_unknown_pool_keys(label, entry, allowed, "signal");

    py::dict kwargs;
    for (const auto& [key, value] : dict_pairs(entry)) {
        // The raw universes value is replaced by the coerced map after the loop. Derived names are
        // left out, so a carried value cannot pass for an input.
        if (py::str("universes").equal(key) || contains(derived_names, key)) continue;
        kwargs[key] = value;
    }
    kwargs["universes"] = coerce_pool_universes_map(label, dict_get(entry, "universes"));
    py::object record = construct_pool(cls, "SignalPoolConfig", label, kwargs);

    if (allow_derived_fields && dict_has(entry, "valid_universe_rule_id")) {
        py::object carried = dict_get(entry, "valid_universe_rule_id");
        std::string bad = "CycleCharter " + lbl(label) + ".valid_universe_rule_id must be an int";
        // True and False are ints to Python, so they are refused before the conversion could read
        // them as 1 and 0.
        if (is_bool(carried)) raise(PyExc_ValueError, bad);
        py::object given;
        try {
            given = host_int(carried);
        } catch (py::error_already_set& e) {
            // An infinite value is no int either: refused like NaN, not by its OverflowError.
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
            raise_from(PyExc_ValueError, bad, e);
        }
        py::object derived = record.attr("valid_universe_rule_id");
        // A record with no derived value takes over the carried one. If it has one, the two must
        // be equal: a carried 4 beside a derived 3 is an error, not an override.
        if (derived.is_none()) {
            force_setattr(record, "valid_universe_rule_id", given);
        } else if (!host_int(derived).equal(given)) {
            raise(PyExc_ValueError, "CycleCharter " + lbl(label) + ".valid_universe_rule_id=" + tmn::str(given) +
                                        " does not match derived value " + tmn::str(derived));
        }
    }
    return record;
}

inline py::object coerce_signal_pools_kwarg(py::object prefix, py::object pools, bool allow_derived_fields) {
    // None and values that are neither a list nor a tuple are returned untouched, so this function
    // does not judge their shape. Callers cannot take the result to be a list of records.
    if (pools.is_none() || !is_list_or_tuple(pools)) return pools;
    py::list out;
    Py_ssize_t i = 0;
    for (py::handle item : pools) {
        out.append(coerce_signal_pool_config(py::str(lbl(prefix) + "[" + std::to_string(i) + "]"), borrow(item),
                                             allow_derived_fields));
        ++i;
    }
    return out;
}

// Reads the fields back from an existing record and runs the constructor again, which gives a new
// record. The field values are handed over as they are, not coerced anew.
inline py::object rebuild_signal_pool_config_for_post_init(py::object pool) {
    py::dict kwargs;
    for (py::handle name : field_names(mattr("SignalPoolConfig"), true))
        kwargs[name] = pool.attr(name);
    return call_kw(mattr("SignalPoolConfig"), kwargs);
}

inline py::object coerce_strategy_pool_config(py::object label, py::object entry) {
    py::object cls = mattr("StrategyPoolConfig");
    if (isinstance_of(entry, cls)) return entry;
    if (!is_dict(entry))
        raise(PyExc_TypeError, "CycleCharter " + lbl(label) + " expects a dict or StrategyPoolConfig; got " + tmn::type_name(entry));
    validate_pool_name(label, entry);
    // The link is read first and judged on the next line, where a missing key and a value that is
    // not text lead to the same error.
    py::object link = dict_get(entry, "signal_pool_name");
    if (!dict_has(entry, "signal_pool_name") || !is_str(link))
        raise(PyExc_ValueError, "CycleCharter " + lbl(label) +
                                    " dict-shape strategy pool is missing required 'signal_pool_name' string");
    validate_pool_path_segment(py::str(lbl(label) + ".signal_pool_name"), link);
    refuse_removed_pool_keys(entry);
    refuse_unknown_pool_keys(label, entry, mattr("_STRATEGY_POOL_CONFIG_INPUT_FIELD_NAMES"), "strategy");
    py::dict kwargs;
    // All keys but universes go to the constructor unchanged; universes follows as a coerced map,
    // as for signal pools.
    for (const auto& [key, value] : dict_pairs(entry))
        if (!py::str("universes").equal(key)) kwargs[key] = value;
    kwargs["universes"] = coerce_pool_universes_map(label, dict_get(entry, "universes"));
    return construct_pool(cls, "StrategyPoolConfig", label, kwargs);
}

inline py::object coerce_strategy_pools_kwarg(py::object prefix, py::object pools) {
    if (pools.is_none() || !is_list_or_tuple(pools)) return pools;
    py::list out;
    Py_ssize_t i = 0;
    for (py::handle item : pools) {
        out.append(coerce_strategy_pool_config(py::str(lbl(prefix) + "[" + std::to_string(i) + "]"), borrow(item)));
        ++i;
    }
    return out;
}

// ------------------------------------------------------------ valid universe ids

inline py::object validate_valid_universe_id_segment(py::object value) {
    // None is treated as empty text and so gets the non-empty error below. Other values are turned
    // into text and stripped, so " core " becomes "core".
    py::str candidate = value.is_none() ? py::str("") : py::str(py::str(value).attr("strip")());
    std::string s = segment_bytes(candidate);
    if (s.empty()) raise(PyExc_ValueError, "valid_universe_id must be a non-empty string");
    // The id must stay one directory name when used in a path. Separators, a NUL byte and the
    // exact names "." and ".." are refused, while "a..b" passes because dots inside a longer name
    // have no special meaning.
    if (s == "." || s == ".." || s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
        s.find('\0') != std::string::npos)
        raise(PyExc_ValueError, "valid_universe_id must be a single safe path segment, got " + shown(value));
    // The text itself (of the plain text type), surrogates included.
    py::object plain = py::reinterpret_steal<py::object>(PyUnicode_FromObject(candidate.ptr()));
    if (!plain) throw py::error_already_set();
    return plain;
}

// A field of the era configuration, given as a record, a dict or any object.
inline py::object charter_field(py::object charter, const char* key) {
    if (charter.is_none()) return py::none();
    return entry_field(charter, key, py::none());
}

// Goes from pool name to the pool's valid_universe_rule_id, and from there to the name under which
// universe_rules lists that rule id. That name, checked as a path segment, is the result. Errors
// about the pool step and the rule step have different texts.
inline py::object valid_universe_id_for_signal_pool(py::object charter, py::object signal_pool_id) {
    std::string pool_id =
        signal_pool_id.is_none() ? std::string() : segment_bytes(py::str(signal_pool_id).attr("strip")());
    if (pool_id.empty()) raise(PyExc_ValueError, "signal_pool_id is required to derive valid_universe_id");
    std::string not_derived = "valid_universe_id could not be derived for signal_pool_id=" + shown(signal_pool_id);
    if (charter.is_none()) raise(PyExc_ValueError, not_derived);

    py::object rule_id = py::none();
    bool found = false;
    py::object pools = charter_field(charter, "signal_pools");
    if (!pools.is_none() && truthy(pools)) {
        for (py::handle pool : pools) {
            py::object name = entry_field(pool, "name", py::none());
            // Both names are compared after stripping. The search ends at the first match, so if
            // that pool has no rule id the call fails, even if a later pool has the same name and
            // an id.
            if (!is_str(name) || segment_bytes(name.attr("strip")()) != pool_id) continue;
            rule_id = entry_field(pool, "valid_universe_rule_id", py::none());
            found = true;
            break;
        }
    }
    if (!found || rule_id.is_none()) raise(PyExc_ValueError, not_derived);

    std::string no_rule = "valid_universe_id requires a named universe rule for rule_id=" + shown(rule_id);
    py::object rules = charter_field(charter, "universe_rules");
    if (rules.is_none() || !truthy(rules)) raise(PyExc_ValueError, no_rule);
    // Only a map from rule name to rule entry names the rules; a list of
    // entries (as stored by the database loader) names none of them.
    if (!tmn::has_attr(rules, "items")) raise(PyExc_ValueError, no_rule);
    for (py::handle kv : rules.attr("items")()) {
        auto [name, rule] = tmn::unpack2(kv);  // as `for name, rule in rules.items()`
        py::object rid = entry_field(rule, "rule_id", py::none());
        if (rid.is_none()) continue;
        try {
            // Both ids are converted before comparing. If the pool's own rule id does not convert,
            // each rule is skipped in turn and the call ends in the error after the loop.
            if (!host_int(rid).equal(host_int(rule_id))) continue;
            // The name check runs inside the same try, so a matching rule whose name is refused is
            // passed over and a later rule with the same id can still answer.
            return validate_valid_universe_id_segment(name);
        } catch (py::error_already_set& e) {
            // A rule id that does not convert (an infinite one included) names no rule.
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        }
    }
    raise(PyExc_ValueError, no_rule);
}

// The way back from a universe name to its rule id. The id is stripped and checked first and then
// used as the key, and only a dict of rules is accepted here. A rule without a rule_id is reported
// like an undefined name.
inline py::object universe_rule_id_for_valid_universe_id(py::object charter, py::object valid_universe_id) {
    py::object id = validate_valid_universe_id_segment(valid_universe_id);
    py::object rules = charter_field(charter, "universe_rules");
    if (!rules.is_none() && is_dict(rules) && dict_has(rules, id)) {
        py::object rid = entry_field(dict_get(rules, id), "rule_id", py::none());
        if (!rid.is_none()) return host_int(rid);
    }
    raise(PyExc_ValueError, "universe_rules does not define valid_universe_id=" + shown(valid_universe_id));
}

inline py::list valid_universe_ids_for_signal_pools(py::object charter, py::object signal_pool_ids) {
    py::list ids;
    // None asks for all pools of the charter. Those whose name is not text or is blank are skipped
    // here, whereas a blank id given by the caller makes the lookup below raise.
    if (signal_pool_ids.is_none()) {
        py::object pools = charter_field(charter, "signal_pools");
        if (!pools.is_none() && truthy(pools)) {
            for (py::handle pool : pools) {
                py::object name = entry_field(pool, "name", py::none());
                if (!is_str(name)) continue;
                py::object stripped = name.attr("strip")();
                if (truthy(stripped)) ids.append(stripped);
            }
        }
    } else {
        for (py::handle id : signal_pool_ids) ids.append(id);
    }
    py::list out;
    py::set seen;
    for (py::handle id : ids) {
        py::object vid = valid_universe_id_for_signal_pool(charter, borrow(id));
        // Pools that share a universe yield its id once, at the place where it first came up. The
        // set only answers whether an id was seen; the list keeps the order.
        if (seen.contains(vid)) continue;
        seen.add(vid);
        out.append(vid);
    }
    if (py::len(out) == 0) raise(PyExc_ValueError, "at least one signal pool is required to derive valid_universe_id");
    return out;
}

// ------------------------------------------------------------ engines and allowlist

inline bool nonempty_str(py::handle v) { return is_str(v) && PyUnicode_GetLength(v.ptr()) > 0; }

// Turns engine entries into records of record_cls. Text entries are refused with a message of
// their own, and a dict must hold both name and registered_name, since neither is filled in from
// the other here.
inline py::list normalize_engine_list(py::object entries, py::object record_cls, py::object kind) {
    py::list out;
    if (!truthy(entries)) return out;
    py::object declared = frozenset_of(field_names(record_cls));
    std::string cls_name = tmn::str(record_cls.attr("__name__"));
    Py_ssize_t idx = 0;
    for (py::handle raw : entries) {
        py::object entry = borrow(raw);
        // The counter moves on as the text is built, before any continue, so entries that already
        // are records are counted too and the index matches the input list.
        std::string where = "CycleCharter " + lbl(kind) + " entry " + std::to_string(idx++);
        if (isinstance_of(entry, record_cls)) {
            out.append(entry);
            continue;
        }
        if (is_str(entry))
            raise(PyExc_TypeError, where + " uses removed string form; use a dict with explicit 'name' and 'registered_name'");
        if (!is_dict(entry))
            raise(PyExc_TypeError, where + " (" + tmn::type_name(entry) + ") is not a dict or " + cls_name);
        py::list unknown;
        for (py::handle k : entry)
            if (!contains(declared, k)) unknown.append(k);
        if (py::len(unknown) > 0) raise(PyExc_ValueError, where + " has unknown keys " + sorted_repr(unknown));
        py::object registered = dict_get(entry, "registered_name");
        // Only the length is tested. A name made of spaces is not stripped and passes.
        if (!nonempty_str(registered))
            raise(PyExc_ValueError, where + " dict missing a non-empty 'registered_name'; got " + shown(entry));
        py::object name = dict_get(entry, "name");
        if (!nonempty_str(name)) raise(PyExc_ValueError, where + " dict missing a non-empty 'name'; got " + shown(entry));
        py::dict kwargs;
        kwargs["name"] = name;
        kwargs["registered_name"] = registered;
        for (auto kv : py::reinterpret_borrow<py::dict>(entry)) kwargs[kv.first] = kv.second;
        if (contains(declared, py::str("params"))) {
            // An absent params becomes an empty dict, but params given as None is refused because
            // it is not a dict.
            py::object params = dict_has(entry, "params") ? dict_get(entry, "params") : py::object(py::dict());
            if (!is_dict(params))
                raise(PyExc_ValueError, where + " 'params' must be a dict; got " + tmn::type_name(params));
            // Set after the general copy above, so the new dict replaces the caller's object.
            // Adding keys to one later does not change the other, though nested values are still
            // shared.
            kwargs["params"] = builtins().attr("dict")(params);
        }
        // These fields become new lists, so a tuple is accepted and the record does not share a
        // list with the entry. An absent one is left to the record's default.
        for (const char* list_field : {"columns", "breakdown_labels", "required_features"})
            if (contains(declared, py::str(list_field)) && dict_has(entry, list_field))
                kwargs[list_field] = builtins().attr("list")(dict_get(entry, list_field));
        out.append(call_kw(record_cls, kwargs));
    }
    return out;
}

inline py::list normalize_pnl_engine_allowlist(py::object entries) {
    py::list out;
    if (!truthy(entries)) return out;
    py::object cls = mattr("PnlEngineAllowlistEntry");
    // The allowed keys are fixed here and not read from the record class, so a field added to
    // PnlEngineAllowlistEntry is refused in dict form until it is listed here and passed on below.
    py::object declared = frozenset_of(py::make_tuple("name", "overrides"));
    Py_ssize_t idx = 0;
    for (py::handle raw : entries) {
        py::object entry = borrow(raw);
        std::string where = "CycleCharter allowed_pnl_engines entry " + std::to_string(idx++);
        if (isinstance_of(entry, cls)) {
            out.append(entry);
            continue;
        }
        if (is_str(entry))
            raise(PyExc_TypeError, where + " uses removed string form; use {'name': <engine>, 'overrides': {...}}");
        if (!is_dict(entry))
            raise(PyExc_TypeError, where + " (" + tmn::type_name(entry) + ") must be a dict or PnlEngineAllowlistEntry");
        py::list unknown;
        for (py::handle k : entry)
            if (!contains(declared, k)) unknown.append(k);
        if (py::len(unknown) > 0) raise(PyExc_ValueError, where + " has unknown keys " + sorted_repr(unknown));
        py::object name = dict_get(entry, "name");
        if (!nonempty_str(name)) raise(PyExc_ValueError, where + " dict missing a non-empty 'name'; got " + shown(entry));
        py::object overrides = dict_get(entry, "overrides");
        // Unlike params of an engine, overrides given as None counts as no overrides.
        if (overrides.is_none()) overrides = py::dict();
        if (!is_dict(overrides))
            raise(PyExc_ValueError, where + " 'overrides' must be a dict; got " + tmn::type_name(overrides));
        out.append(cls("name"_a = name, "overrides"_a = builtins().attr("dict")(overrides)));
    }
    return out;
}

// Expects entries that normalize_pnl_engine_allowlist has already turned into records, and refuses
// plain dicts. The names keep their order, and repeated ones are not removed.
inline py::list allowed_pnl_engine_names(py::object charter) {
    py::object entries = charter.attr("allowed_pnl_engines");
    py::list out;
    if (!truthy(entries)) return out;
    py::object cls = mattr("PnlEngineAllowlistEntry");
    for (py::handle entry : entries) {
        if (!isinstance_of(entry, cls))
            raise(PyExc_TypeError, "allowed_pnl_engines entries must be PnlEngineAllowlistEntry; got " + tmn::type_name(entry));
        out.append(entry.attr("name"));
    }
    return out;
}

// ------------------------------------------------------------ research evaluation settings

inline py::object coerce_feature_evaluation_sub_config(py::object label, py::object record_cls, py::object entry) {
    if (isinstance_of(entry, record_cls)) return entry;
    if (entry.is_none()) return record_cls();
    std::string cls_name = tmn::str(record_cls.attr("__name__"));
    if (!is_dict(entry))
        raise(PyExc_TypeError, "CycleCharter " + lbl(label) + " expects a dict or " + cls_name + "; got " + tmn::type_name(entry));
    // With unknown keys refused first, the TypeError caught further down mostly means a required
    // field is missing or the constructor rejected a value's type.
    py::list names = field_names(record_cls);
    py::list unknown;
    for (py::handle k : entry)
        if (!contains(names, k)) unknown.append(k);
    if (py::len(unknown) > 0)
        raise(PyExc_ValueError, "CycleCharter " + lbl(label) + " dict has unknown keys " + sorted_repr(unknown) +
                                    "; expected fields are " + sorted_repr(names));
    try {
        // Copying into a plain dict gives the keyword call a mapping of its own, apart from the
        // caller's entry.
        return call_kw(record_cls, builtins().attr("dict")(entry));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise_from(PyExc_ValueError,
                   "CycleCharter " + lbl(label) + " cannot be coerced to " + cls_name + ": " + tmn::str(e.value()), e);
    }
}

inline py::object coerce_feature_evaluation_config(py::object label, py::object entry) {
    py::object cls = mattr("FeatureEvaluationConfig");
    if (isinstance_of(entry, cls)) return entry;
    if (entry.is_none()) return cls();
    if (!is_dict(entry))
        raise(PyExc_TypeError,
              "CycleCharter " + lbl(label) + " expects a dict or FeatureEvaluationConfig; got " + tmn::type_name(entry));
    py::object subs = mattr("_FEATURE_EVALUATION_SUB_CONFIGS");
    py::list unknown;
    for (py::handle k : entry)
        if (!contains(subs, k)) unknown.append(k);
    if (py::len(unknown) > 0)
        raise(PyExc_ValueError, "CycleCharter " + lbl(label) + " dict has unknown sub-config keys " +
                                    sorted_repr(unknown) + "; expected fields are " + sorted_repr(subs));
    py::dict kwargs;
    // Walks the table of sub-configs and not the entry, so the table sets the order in which
    // errors are found. An absent key is left to the default of FeatureEvaluationConfig, while one
    // given as None becomes a default sub-record.
    for (py::handle key : subs)
        if (dict_has(entry, key))
            kwargs[key] = coerce_feature_evaluation_sub_config(py::str(lbl(label) + "." + tmn::str(key)),
                                                               borrow(subs[key]), dict_get(entry, key));
    try {
        return call_kw(cls, kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise_from(PyExc_ValueError,
                   "CycleCharter " + lbl(label) + " cannot be coerced to FeatureEvaluationConfig: " + tmn::str(e.value()), e);
    }
}

// ------------------------------------------------------------ required fields

inline py::set required_cycle_charter_field_names() {
    py::object missing = dataclasses_mod().attr("MISSING");
    py::object required = mattr("_REQUIRED");
    py::set names;
    for (py::handle f : dataclasses_mod().attr("fields")(mattr("CycleCharter"))) {
        py::object factory = f.attr("default_factory");
        // A field without a default factory is passed over here, even one with no default at all,
        // so only fields marked through their factory can be reported.
        if (factory.ptr() == missing.ptr()) continue;
        // A field counts as required when its factory returns the _REQUIRED object itself. The
        // test is by identity, so a factory that makes a new list or dict never matches. It also
        // means that factories run on each call.
        if (factory().ptr() == required.ptr()) names.add(f.attr("name"));
    }
    return names;
}

inline py::set missing_required_yaml_fields(py::object data) {
    py::object required = mattr("_REQUIRED");
    py::object missing_marker = dataclasses_mod().attr("MISSING");
    py::set skip;
    // These fields, together with the simulator's runtime fields, are not demanded from YAML even
    // when the record marks them as required.
    for (const char* k : {"state", "start_ts", "end_ts", "checkpoint_interval_minutes", "data_dir"}) skip.add(py::str(k));
    for (py::handle k : mattr("_SIMULATOR_RUNTIME_FIELDS")) skip.add(k);
    py::set names;
    for (py::handle f : dataclasses_mod().attr("fields")(mattr("CycleCharter"))) {
        py::object factory = f.attr("default_factory");
        if (factory.ptr() == missing_marker.ptr() || skip.contains(f.attr("name"))) continue;
        if (factory().ptr() == required.ptr()) names.add(f.attr("name"));
    }
    // Added after the loop, so these names are demanded whatever their defaults are and even if
    // the skip set holds them.
    for (py::handle k : mattr("_EXPLICIT_YAML_IDENTITY_FIELDS")) names.add(k);
    py::object keys = data.attr("keys")();
    // Only the keys are compared, so a field written with an empty value counts as given.
    return names.attr("difference")(keys);
}

inline void validate_required_yaml_fields(py::object data) {
    // Goes through the module attribute and not straight to the function above, so whatever is
    // bound to that name at the time of the call decides.
    py::object missing = mattr("_missing_required_yaml_fields")(data);
    if (py::len(missing) == 0) return;
    raise(PyExc_ValueError, "Missing required fields in YAML: " + sorted_repr(missing));
}

// ------------------------------------------------------------ consumer boundary

inline py::object coerce_cycle_charter_at_consumer_boundary(py::object payload) {
    // None and a finished CycleCharter are returned as they are. Any other payload is reduced to
    // known fields, checked for required ones and then built.
    if (payload.is_none()) return payload;
    py::object cls = mattr("CycleCharter");
    if (isinstance_of(payload, cls)) return payload;

    py::object pairs;
    // A callable items is preferred, which covers dicts and other mappings. Failing that, the
    // object's __dict__ is read, as for a namespace, and an empty one is refused like an object
    // that has none.
    py::object items = attr_or(payload, "items", py::none());
    if (!items.is_none() && PyCallable_Check(items.ptr())) {
        pairs = items();
    } else {
        py::object table = attr_or(payload, "__dict__", py::none());
        if (table.is_none() || !truthy(table))
            raise(PyExc_TypeError,
                  "coerce_cycle_charter_at_consumer_boundary: cycle_charter must be a dict-like mapping, namespace, "
                  "CycleCharter, or None; got " + tmn::type_name(payload));
        pairs = table.attr("items")();
    }

    py::object names = frozenset_of(field_names(cls));
    py::dict projected;
    for (py::handle pair : pairs) {
        // Unpacked as `for key, value in pairs` does: an endless pair is
        // refused at its third value, never drained.
        auto kv = tmn::unpack2(pair);
        // Names that are not fields of the record are dropped without an error, so a payload may
        // carry more than the charter needs. If a key comes twice, the later value stays.
        if (contains(names, kv.first)) projected[kv.first] = kv.second;
    }

    // A field counts as present once its key is there, even with the value None. Sorting gives the
    // error a stable order.
    py::list missing = sorted_list(py::set(required_cycle_charter_field_names()).attr("difference")(projected));
    if (py::len(missing) > 0) {
        py::object err = mattr("MissingCycleCharterFieldsError")(
            "era_id"_a = dict_get(projected, "era_id"), "missing"_a = missing,
            "source"_a = py::str(tmn::type_name(payload)));
        tmn::raise_instance(err);
    }

    // An engine mapping that only names its engine is registered under that name.
    for (const char* key : {"pnl_engines", "cost_engines"}) {
        py::object engines = dict_get(projected, key);
        if (engines.is_none() || !truthy(engines)) continue;
        py::list filled;
        for (py::handle e : engines) {
            // Only dicts without the key are filled in; records and complete dicts go into the new
            // list as they are. A dict {"name": "x"} becomes one with registered_name "x" and name
            // "x".
            if (is_dict(e) && !dict_has(e, "registered_name")) {
                py::dict copy;
                // Without a name either, the value is empty text, which normalize_engine_list does
                // not accept as a registered_name.
                copy["registered_name"] = dict_has(e, "name") ? dict_get(e, "name") : py::object(py::str(""));
                // The payload's own dict is copied and left unchanged. This loop cannot overwrite
                // the value set above, as the entry has no such key.
                for (auto kv : py::reinterpret_borrow<py::dict>(e)) copy[kv.first] = kv.second;
                filled.append(copy);
            } else {
                filled.append(e);
            }
        }
        projected[key] = filled;
    }
    return cls.attr("from_dict")(projected);
}

}  // namespace tmn::charter_rec
