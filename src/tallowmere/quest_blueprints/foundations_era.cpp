// Era settings as the search reads them: the era configuration in any of its
// forms (record, mapping, object with a raw `_data` mapping), its signal
// pools, the search's universe id and the era's thresholds. The readers never
// fail for a missing field: they answer with the caller's default.
#include "foundations.hpp"

namespace tmn::blueprints::found {

// An exact dict is read in one hash lookup; any other mapping is asked for membership and then
// subscripted, so a subclass's own overrides of those take part. Only an absent key gives the
// default: an entry stored as None comes back as None.
py::object mapping_get(py::handle mapping, py::handle key, py::handle dflt) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* r = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (r) return borrow(r);
        // A null result has two meanings here: with no error set it is a plain miss, with one set
        // the key could not be hashed or compared, and that must not pass for a missing entry.
        if (PyErr_Occurred()) throw py::error_already_set();
        return borrow(dflt);
    }
    return contains(mapping, key) ? py::object(mapping[key]) : borrow(dflt);
}

// ------------------------------------------------------------------ era configuration access

py::object cycle_charter_raw_dict(py::handle cycle_charter) {
    if (is_dict(cycle_charter)) return borrow(cycle_charter);
    // An object that is not itself a dict counts as raw settings only through a dict-valued
    // `_data`. Everything else, a None configuration included, ends in the new empty dict, so
    // callers can look fields up without a check of their own.
    py::object data = attr_or_none(cycle_charter, "_data");
    if (is_dict(data)) return data;
    return py::dict();
}

// The direct read: a dict by key, any other object by attribute, with no look into `_data`. A
// field that is present but None is returned as None, and only a missing field or a None
// configuration gives the default.
py::object cycle_charter_lookup(py::handle cycle_charter, py::handle name, py::handle dflt) {
    if (cycle_charter.is_none()) return borrow(dflt);
    if (is_dict(cycle_charter)) return mapping_get(cycle_charter, name, dflt);
    return getattr_or(cycle_charter, name, dflt);
}

// Asking for None in the first read makes an absent field and a None one look alike, and both then
// go to the raw mapping. An object whose `universes` attribute is None but whose `_data` holds
// {"universes": {"core": {}}} thus answers with that inner dict. The default applies only when the
// raw mapping lacks the key, so a None stored there is still returned and callers check the type
// of what they get.
py::object cycle_charter_field(py::handle cycle_charter, py::handle name, py::handle dflt) {
    py::object value = cycle_charter_lookup(cycle_charter, name, py::none());
    if (!value.is_none()) return value;
    return mapping_get(cycle_charter_raw_dict(cycle_charter), name, dflt);
}

py::object pool_field(py::handle pool, py::handle name, py::handle dflt) {
    if (is_dict(pool)) return mapping_get(pool, name, dflt);
    return getattr_or(pool, name, dflt);
}

py::object pool_id_from_config_entry(py::handle pool) {
    py::str key("name");
    py::object value = is_dict(pool) ? mapping_get(pool, key, py::none()) : getattr_or(pool, key, py::none());
    // Empty text and values of other types become None here, so callers need only one None test to
    // know they hold a usable id.
    return is_nonempty_str(value) ? value : py::none();
}

namespace {

py::list signal_pools_from_cycle_charter(py::handle cycle_charter) {
    py::object pools = cycle_charter_field(cycle_charter, pyname("signal_pools"), py::none());
    // The list is a new one even when the setting already is a list, so reordering or extending it
    // leaves the configuration alone; the entries themselves are shared. A setting that is neither
    // a list nor a tuple counts as no pools.
    if (is_list_or_tuple(pools)) return builtins().attr(pyname("list"))(pools);
    return py::list();
}

}  // namespace

// An id that matches nothing does not fail but falls back to the first pool. With pools named "a"
// and "b", the id "b" gives the second entry, while "c", an empty id and None all give the first.
// Callers that need an exact match must compare the returned entry's name themselves.
py::object selected_signal_pool_from_cycle_charter(py::handle cycle_charter, py::handle signal_pool_id) {
    py::list pools = signal_pools_from_cycle_charter(cycle_charter);
    if (py::len(pools) == 0) return py::none();
    // A falsy id skips the search. Without this test None would equal the None that a nameless
    // entry yields, and that entry would be chosen over the first one.
    if (truthy(signal_pool_id))
        for (py::handle entry : pools)
            if (compare(pool_id_from_config_entry(entry), signal_pool_id, Py_EQ)) return borrow(entry);
    return pools[py::int_(0)];
}

namespace {

py::object first_signal_pool_id_from_cycle_charter(py::handle cycle_charter) {
    // The configured id is taken from the direct read alone and is not checked against the pool
    // list, so it may name a pool that the list does not contain.
    py::object configured = cycle_charter_lookup(cycle_charter, pyname("signal_pool_id"), py::none());
    if (is_nonempty_str(configured)) return configured;
    py::object pools = py::none();
    if (is_dict(cycle_charter)) {
        pools = mapping_get(cycle_charter, pyname("signal_pools"), py::none());
    } else if (!cycle_charter.is_none()) {
        pools = attr_or_none(cycle_charter, "signal_pools");
        // An empty list on the attribute is treated like a missing one and gives way to `_data`.
        // This is why cycle_charter_field is not used here: it stops at the first value that is
        // not None, even an empty list.
        if (!(is_list_or_tuple(pools) && py::len(pools) > 0)) {
            py::object data = attr_or_none(cycle_charter, "_data");
            if (is_dict(data)) pools = mapping_get(data, pyname("signal_pools"), py::none());
        }
    }
    if (is_list_or_tuple(pools))
        for (py::handle entry : pools) {
            // Entries without a usable name are passed over, not taken as the answer: [{"name":
            // ""}, {"name": "b"}] gives "b".
            py::object id = pool_id_from_config_entry(entry);
            if (!id.is_none()) return id;
        }
    return py::none();
}

// ------------------------------------------------------------------ universe id

py::object coerce_search_rule_id(py::handle value) {
    py::object id;
    try {
        // Python's own int() does the conversion, so "7" gives 7, 7.9 gives 7 and True gives 1.
        id = builtins().attr(pyname("int"))(value);
    } catch (py::error_already_set& e) {
        // Values int() rejects by type or content, such as None or "abc", mean that there is no
        // rule id; other errors go on to the caller.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return py::none();
        throw;
    }
    // Negative numbers are no rule ids either, while 0 is kept.
    if (compare(id, py::int_(0), Py_LT)) return py::none();
    return id;
}

py::object search_rule_id_from_universe_entry(py::handle entry) {
    py::str rule("rule_id"), universe_rule("universe_rule_id");
    py::object value;
    if (is_dict(entry)) {
        value = mapping_get(entry, rule, py::none());
        // The second key is tried whenever the first value is falsy, not only when it is absent.
        if (!truthy(value)) value = mapping_get(entry, universe_rule, py::none());
    } else {
        value = getattr_or(entry, rule, py::none());
        if (!truthy(value)) value = getattr_or(entry, universe_rule, py::none());
    }
    return coerce_search_rule_id(value);
}

// A universe named by a mapping key: a text key is the name as it stands, as
// a plain str (a str-valued enum member names the universe by its value, which
// str() would not give); any other key, an integer rule name say, gives its text.
py::object universe_key_name(py::handle key) {
    return is_str(key) ? steal(PyUnicode_FromObject(key.ptr())) : py::object(str_of(key));
}

// Collects from `universes` first and `universe_rules` second, since a configuration may name its
// universes in either or both. A rule id that cannot be read is kept as None, so the name still
// counts as a candidate.
py::list search_universe_candidates_from_cycle_charter(py::handle cycle_charter) {
    py::object raw = cycle_charter_raw_dict(cycle_charter);
    py::list candidates;
    auto add = [&](py::handle name, py::handle rule_id) {
        // Nameless entries and the name "default" never become candidates, so they cannot make a
        // sole real universe look ambiguous.
        if (!is_nonempty_str(name) || str_eq(name, "default")) return;
        py::tuple candidate = py::make_tuple(name, coerce_search_rule_id(rule_id));
        // Duplicates are judged on the whole pair. "core" with rule 3 in both places is one
        // candidate, but ("core", 3) and ("core", None) remain two, and derive_search_universe_id
        // then no longer sees a sole candidate.
        if (!contains(candidates, candidate)) candidates.append(candidate);
    };
    py::object universes = cycle_charter_field(cycle_charter, pyname("universes"), py::none());
    if (is_dict(universes)) {
        for (py::handle item : universes.attr(pyname("items"))()) {
            auto [key, entry] = unpack2(item);
            add(universe_key_name(key), search_rule_id_from_universe_entry(entry));
        }
    } else if (PyList_Check(universes.ptr())) {
        for (py::handle element : universes) {
            if (!is_dict(element)) continue;
            // In the list form the name sits inside the element, with `id` preferred over `name`;
            // elements that are not dicts are skipped.
            py::object name = mapping_get(element, pyname("id"), py::none());
            if (!truthy(name)) name = mapping_get(element, pyname("name"), py::none());
            add(name, search_rule_id_from_universe_entry(element));
        }
    }
    // Here the raw mapping is asked before the attribute, the reverse of cycle_charter_field's
    // order, so an object carrying both forms answers with its `_data` rules.
    py::object rules = mapping_get(raw, pyname("universe_rules"), py::none());
    if (rules.is_none()) rules = cycle_charter_field(cycle_charter, pyname("universe_rules"), py::none());
    if (is_dict(rules))
        for (py::handle item : rules.attr(pyname("items"))()) {
            auto [key, entry] = unpack2(item);
            add(universe_key_name(key), search_rule_id_from_universe_entry(entry));
        }
    return candidates;
}

// The one name among the candidates whose rule id is in `ids`, else an empty object.
py::object unique_match(const py::list& candidates, const py::set& ids) {
    py::list matches;
    for (py::handle c : candidates) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(c);
        // A candidate whose rule id is None cannot match, because both callers leave None out of
        // the sets they build.
        if (contains(ids, pair[1])) matches.append(pair[0]);
    }
    // Matches are counted per candidate, not per distinct name. No match and several matches both
    // give the null object, which callers test as a boolean; it is not Python's None.
    return py::len(matches) == 1 ? py::object(matches[py::int_(0)]) : py::object();
}

// Goes from the most explicit source to the least and stops at the first clear answer: a direct
// id, the one candidate allowed by `allowed_universes`, the one named by `era_universes`, a sole
// candidate, then the caller's id. With candidates ("a", 1) and ("b", 2), allowed rules [2] give
// "b"; [1, 2] match both, so the choice passes on to `era_universes`.
py::object derive_search_universe_id(py::object cycle_charter, py::object configured_valid_universe_id) {
    for (const char* field : {"valid_universe_id", "universe_id"}) {
        py::object direct = cycle_charter_field(cycle_charter, py::str(field), py::none());
        if (is_nonempty_str(direct)) return direct;
    }
    py::list candidates = search_universe_candidates_from_cycle_charter(cycle_charter);
    py::object allowed_values = cycle_charter_field(cycle_charter, pyname("allowed_universes"), py::list());
    py::set allowed;
    // Only a list is read; a tuple or a None leaves the set empty and this step is skipped.
    if (PyList_Check(allowed_values.ptr()))
        for (py::handle v : allowed_values) {
            py::object id = coerce_search_rule_id(v);
            if (!id.is_none()) allowed.add(id);
        }
    if (py::len(allowed)) {
        py::object name = unique_match(candidates, allowed);
        if (name) return name;
    }
    py::object era_universes = cycle_charter_field(cycle_charter, pyname("era_universes"), py::list());
    if (PyList_Check(era_universes.ptr()) && py::len(era_universes) > 0) {
        py::set era_ids;
        for (py::handle entry : era_universes) {
            py::object id = search_rule_id_from_universe_entry(entry);
            if (!id.is_none()) era_ids.add(id);
        }
        py::object name = unique_match(candidates, era_ids);
        if (name) return name;
    }
    // A sole candidate is taken whatever its rule id, and it takes precedence over the id the
    // caller passed in.
    if (py::len(candidates) == 1) return py::reinterpret_borrow<py::tuple>(candidates[py::int_(0)])[0];
    if (is_nonempty_str(configured_valid_universe_id)) return configured_valid_universe_id;
    raise_instance(global("SdkRuntimeNotReadyError")("search era config does not define a universe id"));
}

// ------------------------------------------------------------------ thresholds

py::dict resolve_search_thresholds(py::object thresholds, py::object cycle_charter) {
    // A dict given by the caller is used alone, even an empty one, with nothing merged in from the
    // era configuration. The copy is shallow and keeps later changes to the result out of the
    // source.
    if (is_dict(thresholds)) return builtins().attr(pyname("dict"))(thresholds);
    // A wrong type is refused at once, so a mistaken argument is not hidden by falling back to the
    // era's thresholds.
    if (!thresholds.is_none()) raise(PyExc_ValueError, "SearchContext thresholds must be a dict");
    py::object taken = py::none();
    if (is_dict(cycle_charter)) {
        taken = mapping_get(cycle_charter, pyname("thresholds"), py::none());
    } else if (!cycle_charter.is_none()) {
        taken = attr_or_none(cycle_charter, "thresholds");
    }
    if (is_dict(taken)) return builtins().attr(pyname("dict"))(taken);
    raise(PyExc_ValueError, "SearchContext thresholds must be provided");
}

py::object require_search_threshold(py::object thresholds, py::object name) {
    if (!contains(thresholds, name))
        raise_instance(builtins().attr(pyname("ValueError"))(
            join_str({py::str("SearchContext thresholds missing required threshold '"), str_of(name), py::str("'")})));
    py::object value = thresholds[name];
    // This is a test of exact type: True and numeric strings are refused, and so are instances of
    // int or float subclasses.
    if (!is_number(value))
        raise_instance(builtins().attr(pyname("ValueError"))(
            join_str({py::str("SearchContext threshold '"), str_of(name), py::str("' must be numeric")})));
    return value;
}

}  // namespace

py::object search_threshold_or_default(py::handle thresholds, py::handle name, py::handle dflt) {
    if (!contains(thresholds, name)) return borrow(dflt);
    // The default stands in for an absent name only. A threshold that is present but None or text
    // raises ValueError, so a bad setting is not replaced unnoticed.
    return require_search_threshold(borrow(thresholds), borrow(name));
}

// The functions above call each other directly in C++, so rebinding one of these names in the
// Python module changes what Python callers reach but not, say, the helpers
// derive_search_universe_id uses. The argument names and defaults are part of the Python
// interface.
void register_era(py::module_& m) {
    m.def("_cycle_charter_raw_dict", [](py::object c) { return cycle_charter_raw_dict(c); }, py::arg("cycle_charter"),
          "The raw settings mapping behind an era configuration (shared, not copied), else a new empty one.");
    m.def("_cycle_charter_lookup", [](py::object c, py::object n, py::object d) { return cycle_charter_lookup(c, n, d); },
          py::arg("cycle_charter"), py::arg("name"), py::arg("default") = py::none(),
          "An era configuration field read directly, or the default.");
    m.def("_cycle_charter_field", [](py::object c, py::object n, py::object d) { return cycle_charter_field(c, n, d); },
          py::arg("cycle_charter"), py::arg("name"), py::arg("default") = py::none(),
          "An era configuration field: the direct read unless None, else the raw mapping's entry, else the default.");
    m.def("_pool_field", [](py::object p, py::object n, py::object d) { return pool_field(p, n, d); }, py::arg("pool"),
          py::arg("name"), py::arg("default") = py::none(), "A field of a signal pool entry, or the default.");
    m.def("_pool_id_from_config_entry", [](py::object p) { return pool_id_from_config_entry(p); }, py::arg("pool"),
          "A pool entry's name when it is a non-empty string, else None.");
    m.def("_signal_pools_from_cycle_charter", [](py::object c) { return signal_pools_from_cycle_charter(c); },
          py::arg("cycle_charter"), "A new list of the era's signal pool entries.");
    m.def("_selected_signal_pool_from_cycle_charter",
          [](py::object c, py::object id) { return selected_signal_pool_from_cycle_charter(c, id); },
          py::arg("cycle_charter"), py::arg("signal_pool_id"),
          "The pool with that id, else the first pool, else None.");
    m.def("_first_signal_pool_id_from_cycle_charter", &first_signal_pool_id_from_cycle_charter,
          py::arg("cycle_charter"), "The configured signal pool id, else the first pool's id, else None.");
    m.def("_coerce_search_rule_id", [](py::object v) { return coerce_search_rule_id(v); }, py::arg("value"),
          "A universe rule id (a non-negative int), or None.");
    m.def("_search_rule_id_from_universe_entry", [](py::object e) { return search_rule_id_from_universe_entry(e); },
          py::arg("entry"), "The universe rule id of a universe entry, or None.");
    m.def("_search_universe_candidates_from_cycle_charter",
          [](py::object c) { return search_universe_candidates_from_cycle_charter(c); }, py::arg("cycle_charter"),
          "(universe name, rule id) candidates of an era configuration, in the order found.");
    m.def("_derive_search_universe_id", &derive_search_universe_id, py::arg("cycle_charter"),
          py::arg("configured_valid_universe_id") = py::none(), "The valid universe id a search runs in.");
    m.def("_resolve_search_thresholds", &resolve_search_thresholds, py::arg("thresholds"), py::arg("cycle_charter"),
          "A copy of the given thresholds, else of the era configuration's.");
    m.def("_require_search_threshold", &require_search_threshold, py::arg("thresholds"), py::arg("name"),
          "A threshold that must be present and numeric.");
    m.def("_search_threshold_or_default",
          [](py::object t, py::object n, py::object d) { return search_threshold_or_default(t, n, d); },
          py::arg("thresholds"), py::arg("name"), py::arg("default"),
          "A threshold, or the default when the name is absent.");
}

}  // namespace tmn::blueprints::found
