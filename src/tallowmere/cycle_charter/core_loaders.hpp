// Loaders of the era configuration: era YAML files and the platform
// database (era row, universes, universe rules, instrument mapping), with the
// process-wide load cache (module cycle_charter).
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core_common.hpp"
#include "py/posix_fs.hpp"
#include "py/expansion.hpp"

namespace tmn::charter {

// ---------------------------------------------------------------- JSON text

inline py::object normalize_json_field(py::object value) {
    if (!is_str(value)) return value;
    if (PyUnicode_GetLength(value.ptr()) == 0) return value;
    Py_UCS4 first = PyUnicode_ReadChar(value.ptr(), 0);
    if (first != '[' && first != '{') return value;
    py::module_ json = py::module_::import("json");
    try {
        return json.attr("loads")(value);
    } catch (py::error_already_set& e) {
        // Nesting deeper than the parser follows leaves the text as text too.
        if (!e.matches(json.attr("JSONDecodeError")) && !e.matches(PyExc_RecursionError)) throw;
        std::string text = str(e.value());
        structured_log().attr("debug")("cycle_charter.normalize_json_field.parse_failed",
                                        "error"_a = text);
        return value;
    }
}

// ---------------------------------------------------------------- YAML files

// An alias makes the parser share one node; whoever reads the document
// (the JSON printer, the record's construction) meets a copy at each use, so
// a small file of nested aliases stands for an enormous document.
inline constexpr uint64_t kYamlAliasBudget = 10000;

inline bool yaml_children(py::handle node, std::vector<py::object>& out) {
    if (PyDict_Check(node.ptr())) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(node.ptr(), &pos, &k, &v)) {
            out.push_back(py::reinterpret_borrow<py::object>(k));
            out.push_back(py::reinterpret_borrow<py::object>(v));
        }
        return true;
    }
    if (PyList_Check(node.ptr()) || PyTuple_Check(node.ptr())) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(node.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            out.push_back(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(node.ptr(), i)));
        return true;
    }
    return false;
}

inline void refuse_alias_bombs(py::handle data) {
    // A recursive alias is left to the readers (the JSON printer refuses it);
    // the budget applies to the rest of the document all the same.
    const tmn::Expansion e = tmn::measure_expansion(data, yaml_children);
    const uint64_t extra = e.tree - e.shared;
    if (extra <= kYamlAliasBudget) return;
    const std::string by = e.saturated() ? tmn::expanded_size_text(e) : std::to_string(extra);
    raise(PyExc_ValueError, "YAML aliases expand the document by " + by + " nodes; at most " +
                                std::to_string(kYamlAliasBudget) + " are allowed");
}

// The safe loader keeps the last of two equal keys of one mapping without a
// word, so a file that lists a field (or `signal_pools`) twice lost the first.
// A repeated key, which YAML does not allow, is refused with both lines named;
// keys a merge ("<<") brings in may still be overridden.
inline py::object era_yaml_loader(py::handle yaml) {
    static PyObject* cls = nullptr;  // one class per process, never freed
    if (cls) return borrow(cls);
    py::object safe = yaml.attr("SafeLoader");
    py::dict ns;
    ns["__doc__"] = "The safe loader, refusing a key repeated in one mapping.";
    ns["construct_mapping"] = method_object(
        "construct_mapping",
        [safe, yml = py::reinterpret_borrow<py::object>(yaml)](py::object self, py::object node,
                                                                py::object deep) -> py::object {
            if (is_instance(node, yml.attr("MappingNode"))) {
                py::str merge_tag("tag:yaml.org,2002:merge");
                py::dict seen;
                for (py::handle pair : node.attr("value")) {
                    py::object key_node = unpack2(pair).first;
                    if (py::object(key_node.attr("tag")).equal(merge_tag)) continue;
                    py::object key = self.attr("construct_object")(key_node, "deep"_a = deep);
                    if (PyObject_Hash(key.ptr()) == -1) {
                        PyErr_Clear();  // the safe loader refuses an unhashable key itself
                        continue;
                    }
                    if (seen.contains(key)) {
                        py::object line = py::int_(seen[key].attr("start_mark").attr("line")) + py::int_(1);
                        raise_instance(yml.attr("constructor").attr("ConstructorError")(
                            "while constructing a mapping", node.attr("start_mark"),
                            "found duplicate key " + shown(key) + " (first on line " + str(line) + ")",
                            key_node.attr("start_mark")));
                    }
                    seen[key] = key_node;
                }
            }
            return safe.attr("construct_mapping")(self, node, "deep"_a = deep);
        },
        py::arg("node"), py::arg("deep") = false);
    cls = builtins().attr("type")("_EraYamlLoader", py::make_tuple(safe), ns).release().ptr();
    return borrow(cls);
}

inline py::object load_yaml_mapping(py::object path) {
    py::object yaml;
    try {
        yaml = py::module_::import("yaml");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_from(PyExc_ImportError, "PyYAML is required for YAML support: pip install pyyaml", e);
    }
    // Only a path: open() takes an integer as a descriptor of this process,
    // which it read and then closed (0 is standard input, True standard output).
    py::object fs_path = py::module_::import("os").attr("fspath")(path);
    // UTF-8 whatever the user's locale (era files are written in it; under
    // a UTF-8 locale this is the default): read in a Latin-1 locale, every
    // non-ASCII name of a UTF-8 file turned into other characters without a
    // word. Bytes that are no UTF-8 stay the codec's UnicodeDecodeError.
    // Only a regular file is read: a FIFO at the path held the call until
    // some writer came, for good when none does.
    const int fd = tmn::posix::open_regular_nowait(fs_path);
    py::object fh;
    // Opened by its path with that descriptor, so that the file keeps its
    // name (the parser's messages say where they are). Once handed over, the
    // descriptor is the file object's, which closes it also when it fails.
    auto handed = std::make_shared<bool>(false);
    try {
        fh = builtins().attr("open")(fs_path, "r", "encoding"_a = "utf-8",
                                     "opener"_a = py::cpp_function([fd, handed](py::handle, py::handle) {
                                         *handed = true;
                                         return fd;
                                     }));
    } catch (...) {
        if (!*handed) ::close(fd);
        throw;
    }
    py::object data;
    try {
        data = yaml.attr("load")(fh, "Loader"_a = era_yaml_loader(yaml));
    } catch (py::error_already_set& e) {
        fh.attr("close")();
        // The reader recurses once per level of nesting: a file nested a few
        // hundred levels deep ended in a bare RecursionError that named no file.
        if (e.matches(PyExc_RecursionError))
            raise_from(PyExc_ValueError, "YAML file " + str(fs_path) + " nests too deeply to be read", e);
        throw;
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
    if (!is_dict(data))
        raise(PyExc_ValueError, "YAML file must contain a mapping, got " + type_name(data));
    refuse_alias_bombs(data);
    return data;
}

inline py::set missing_required_yaml_fields(py::object data) {
    py::set skip;
    for (const char* n : {"start_ts", "end_ts", "checkpoint_interval_minutes", "data_dir", "state"})
        skip.add(py::str(n));
    for (py::handle n : mattr("_SIMULATOR_RUNTIME_FIELDS")) skip.add(n);
    py::object required_marker = mattr("_REQUIRED");
    py::object missing_marker = py::module_::import("dataclasses").attr("MISSING");
    py::set required;
    for (py::handle f : py::module_::import("dataclasses").attr("fields")(mattr("CycleCharter"))) {
        py::object name = f.attr("name");
        if (contains(skip, name)) continue;
        py::object factory = f.attr("default_factory");
        if (factory.is(missing_marker)) continue;
        if (factory().is(required_marker)) required.add(name);
    }
    for (py::handle n : mattr("_EXPLICIT_YAML_IDENTITY_FIELDS")) required.add(n);
    py::set out;
    for (py::handle n : required)
        if (!contains(data, n)) out.add(n);
    return out;
}

inline void validate_required_yaml_fields(py::object data) {
    py::set missing = missing_required_yaml_fields(data);
    if (py::len(missing) == 0) return;
    raise(PyExc_ValueError, "Missing required fields in YAML: " + sorted_repr(missing));
}

inline std::string yaml_state_message(py::handle path) {
    return "YAML " + str(path) +
           " contains 'state' field; lifecycle state is API-managed (POST /era/{id}/transition), "
           "not YAML-authored. Remove 'state' from the YAML and use the lifecycle endpoints.";
}
inline std::string yaml_pools_message(py::handle path) {
    return "YAML " + str(path) + " uses removed top-level 'pools'; use 'signal_pools' and 'strategy_pools'";
}

inline py::object charter_from_yaml(py::object path) {
    py::object data = load_yaml_mapping(path);
    if (contains(data, py::str("state"))) raise(PyExc_ValueError, yaml_state_message(path));
    if (contains(data, py::str("pools"))) raise(PyExc_ValueError, yaml_pools_message(path));
    mattr("_validate_required_yaml_fields")(data);
    return data;
}

// An era id names a file: only an integer or one plain path segment may.
// The segment stays a Python text: a file name the system's encoding
// carries as surrogates (bytes that are no UTF-8) is looked up like any other.
inline py::str era_file_segment(py::handle era_id) {
    if (is_int_not_bool(era_id)) return py::str(era_id);
    if (is_str(era_id)) {
        py::str s = py::reinterpret_borrow<py::str>(era_id);
        const Py_ssize_t n = PyUnicode_GetLength(s.ptr());
        bool ok = n > 0 && !s.equal(py::str(".")) && !s.equal(py::str("..")) && s.equal(s.attr("strip")());
        for (Py_ssize_t i = 0; ok && i < n; ++i) {
            const Py_UCS4 c = PyUnicode_ReadChar(s.ptr(), i);
            ok = c != '/' && c != '\\' && c != '\0';
        }
        if (ok) return s;
    }
    raise(PyExc_ValueError,
          "era_id must be an integer or a single safe path segment, got " + shown(era_id));
}

// A hand-written file is the one road where any YAML value can reach the
// record's fields, whose construction stores them as given: the fields the
// expression limits, the prices and the periods are read from are checked
// (and ISO date texts made dates, as the database gives them) before the
// record is built.
[[noreturn]] inline void yaml_field_error(py::handle file, const char* field, const char* want,
                                          py::handle value) {
    raise(PyExc_ValueError, "Era YAML " + str(file) + " field '" + field + "' must be " + want + ", got " +
                                shown(value));
}

inline void check_yaml_era_fields(py::dict data, py::handle requested_id, py::handle file) {
    py::object era_id = data["era_id"];
    if (!is_int_not_bool(era_id)) yaml_field_error(file, "era_id", "an integer", era_id);
    // A file found by its era number must declare that number.
    py::object wanted = py::none();
    if (is_int_not_bool(requested_id)) {
        wanted = py::reinterpret_borrow<py::object>(requested_id);
    } else if (is_str(requested_id) && truthy(requested_id.attr("isdecimal")()) &&
               truthy(requested_id.attr("isascii")())) {
        wanted = to_int(requested_id);
    }
    if (!wanted.is_none() && !tmn::compare(era_id, wanted, Py_EQ))
        raise(PyExc_ValueError, "Era YAML " + str(file) + " declares era_id " + str(era_id) + "; expected " +
                                    str(wanted));
    for (const char* field : {"max_depth", "max_node_count"}) {
        py::object v = data[field];
        if (!is_int_not_bool(v) || !tmn::compare(v, py::int_(1), Py_GE))
            yaml_field_error(file, field, "a positive integer", v);
    }
    for (const char* field : {"base_rate", "tallow_price"}) {
        py::object v = data[field];
        bool ok = is_int_not_bool(v);
        // A price or rate is read as a float: an integer past the float range
        // would fail in the first computation that reads it, not here.
        if (ok && PyLong_AsDouble(v.ptr()) == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            ok = false;
        }
        if (!ok && PyFloat_Check(v.ptr())) ok = std::isfinite(PyFloat_AS_DOUBLE(v.ptr()));
        if (!ok) yaml_field_error(file, field, "a finite number", v);
    }
    py::module_ dt = py::module_::import("datetime");
    py::object date_cls = dt.attr("date"), datetime_cls = dt.attr("datetime");
    for (const char* field : {"signal_is_start", "signal_os_start", "strategy_is_start", "strategy_os_start",
                              "strategy_os_end"}) {
        py::object v = data[field];
        if (is_instance(v, date_cls)) continue;  // a datetime is a date too
        if (is_str(v)) {
            bool converted = false;
            for (py::handle cls : {date_cls, datetime_cls}) {
                try {
                    data[field] = cls.attr("fromisoformat")(v);
                    converted = true;
                    break;
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                }
            }
            if (converted) continue;
        }
        yaml_field_error(file, field, "a date", v);
    }
}

inline py::object load_era_from_yaml(py::object era_id) {
    py::str segment = era_file_segment(era_id);
    py::object file = mattr("_ERAS_DIR").attr("joinpath")(py::str("era_{}.yaml").format(segment));
    // A name the file system cannot hold (too long) names no existing file
    // either; the existence check reports it as missing, not as its OSError.
    bool exists = false;
    try {
        exists = truthy(file.attr("is_file")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    if (!exists) raise(PyExc_FileNotFoundError, "Era YAML not found: " + str(file));
    py::object data = load_yaml_mapping(py::str(file));
    if (contains(data, py::str("state"))) raise(PyExc_ValueError, yaml_state_message(file));
    data["state"] = "draft";
    mattr("_validate_required_yaml_fields")(data);
    if (contains(data, py::str("pools"))) raise(PyExc_ValueError, yaml_pools_message(file));
    check_yaml_era_fields(data, era_id, file);
    std::string prefix = "_load_era_from_yaml(" + str(era_id) + ")";
    if (contains(data, py::str("signal_pools")))
        data["signal_pools"] = mattr("_coerce_signal_pools_kwarg")(
            prefix + ".signal_pools", data["signal_pools"], "allow_derived_fields"_a = false);
    if (contains(data, py::str("strategy_pools")))
        data["strategy_pools"] =
            mattr("_coerce_strategy_pools_kwarg")(prefix + ".strategy_pools", data["strategy_pools"]);
    return mattr("CycleCharter")(**py::reinterpret_borrow<py::dict>(data));
}

inline py::object load_cycle_charter_from_yaml(py::object era_id) {
    py::object record = load_era_from_yaml(era_id);
    structured_log().attr("info")("cycle_charter.load", "era_id"_a = era_id, "source"_a = "yaml",
                                  "cache_hit"_a = false);
    return record;
}

inline void cli_load(py::object path) {
    py::object data = mattr("CycleCharter").attr("from_yaml")(path);
    py::object text = py::module_::import("json").attr("dumps")(data, "indent"_a = 2,
                                                                 "default"_a = builtins().attr("str"));
    builtins().attr("print")(text);
}

// ---------------------------------------------------------------- database

inline const char* kCurrentEraSql =
    "SELECT ec.* FROM platform_service.cycle_charter ec WHERE ec.is_current_historical = TRUE";
inline const char* kEraByIdSql =
    "SELECT ec.* FROM platform_service.cycle_charter ec WHERE ec.era_id = $1";
inline const char* kEraUniversesSql =
    "SELECT eu.era_id, eu.universe_rule_id, eu.useful_multiplier, eu.strategy_useful_multiplier, "
    "ur.name, ec.market_id AS era_market_id, ur.market_id AS rule_market_id "
    "FROM platform_service.era_universes eu "
    "JOIN platform_service.cycle_charter ec ON ec.era_id = eu.era_id "
    "JOIN platform_service.universe_rules ur ON ur.rule_id = eu.universe_rule_id "
    "WHERE eu.era_id = $1 ORDER BY eu.universe_rule_id";
inline const char* kInstrumentMappingSql =
    "SELECT instrument_id FROM data_platform.era_instrument_mapping WHERE era_id = $1 "
    "ORDER BY column_index";
inline const char* kUniverseRulesSql =
    "SELECT ur.rule_id, ur.name, ur.market_id, ur.metric_config, top_n, entry_days, exit_days, "
    "min_history_days, include_instruments, exclude_instruments "
    "FROM platform_service.universe_rules ur WHERE ur.rule_id = ANY($1::int[]) "
    "ORDER BY array_position($1::int[], ur.rule_id)";

inline py::dict row_dict(py::handle row) { return builtins().attr("dict")(row); }

inline py::list load_era_universes_for_era(py::object pool, py::object era_id) {
    py::list out;
    if (era_id.is_none()) return out;
    for (py::handle raw : pool.attr("fetch")(kEraUniversesSql, era_id)) {
        py::dict row = row_dict(raw);
        py::object era = dict_get(row, "era_id"), rule = dict_get(row, "universe_rule_id");
        py::object era_market = dict_get(row, "era_market_id");
        py::object rule_market = dict_get(row, "rule_market_id");
        if (!era_market.is_none() && !rule_market.is_none() &&
            !to_int(era_market).equal(to_int(rule_market)))
            raise(PyExc_ValueError, "platform_service.era_universes row links era_id=" + str(era) +
                                        " to universe_rule_id=" + str(rule) +
                                        " across markets (era market_id=" + str(era_market) +
                                        ", rule market_id=" + str(rule_market) + ")");
        for (const char* key : {"useful_multiplier", "strategy_useful_multiplier"})
            if (dict_get(row, key).is_none())
                raise(PyExc_ValueError, "platform_service.era_universes row (era_id=" + str(era) +
                                            ", universe_rule_id=" + str(rule) +
                                            ") missing required field '" + key + "'");
        py::dict entry;
        entry["era_id"] = era;
        entry["universe_rule_id"] = rule;
        entry["name"] = dict_get(row, "name");
        entry["useful_multiplier"] = dict_get(row, "useful_multiplier");
        entry["strategy_useful_multiplier"] = dict_get(row, "strategy_useful_multiplier");
        out.append(entry);
    }
    return out;
}

// A rule's include/exclude instrument list as a set of ints (None when unset).
inline py::object rule_instrument_filter(py::handle rule, const char* column) {
    py::object value = normalize_json_field(dict_get(rule, column));
    if (!truthy(value)) return py::none();
    bool ok = !is_str(value) && !PyBytes_Check(value.ptr()) && tmn::has_attr(value, "__iter__");
    py::set ids;
    if (ok) {
        try {
            for (py::handle v : value) {
                if (is_bool(v)) { ok = false; break; }
                ids.add(to_int(v));
            }
        } catch (py::error_already_set& e) {
            if (!error_is(e, PyExc_TypeError, PyExc_ValueError)) throw;
            ok = false;
        }
    }
    if (!ok)
        raise(PyExc_ValueError, std::string("platform_service.universe_rules.") + column +
                                    " must be a list of integer instrument ids");
    return std::move(ids);
}

// Universe rule id -> {"instrument_ids": [...]}. Every universe gets the
// era's instruments in column order (the era load passes no rule rows); when
// a caller gives rule rows, a rule's include/exclude lists narrow its universe.
inline py::dict load_era_universe_mapping_for_era(py::object pool, py::object era_id,
                                                  py::object era_universes, py::object rule_rows) {
    py::dict out;
    if (era_id.is_none() || !truthy(era_universes)) return out;
    py::list instruments;
    for (py::handle raw : pool.attr("fetch")(kInstrumentMappingSql, era_id))
        instruments.append(to_int(row_dict(raw)["instrument_id"]));
    if (py::len(instruments) == 0) return out;
    py::dict filters;  // rule id -> (include, exclude)
    if (!rule_rows.is_none()) {
        for (py::handle rule : rule_rows) {
            py::object rid = dict_get(rule, "rule_id");
            if (rid.is_none()) continue;
            filters[to_int(rid)] = py::make_tuple(rule_instrument_filter(rule, "include_instruments"),
                                                  rule_instrument_filter(rule, "exclude_instruments"));
        }
    }
    for (py::handle entry : era_universes) {
        if (!is_dict(entry)) continue;
        py::object rid = dict_get(entry, "universe_rule_id");
        if (rid.is_none()) continue;
        py::object key = to_int(rid);
        py::list ids;
        py::object include = py::none(), exclude = py::none();
        if (filters.contains(key)) {
            py::tuple f = filters[key];
            include = f[0];
            exclude = f[1];
        }
        for (py::handle i : instruments) {
            if (!include.is_none() && !contains(include, i)) continue;
            if (!exclude.is_none() && contains(exclude, i)) continue;
            ids.append(i);
        }
        py::dict value;
        value["instrument_ids"] = ids;
        out[key] = value;
    }
    return out;
}

inline py::list normalize_universe_rule_ids(py::object rule_ids) {
    py::list out;
    if (!truthy(rule_ids)) return out;
    py::int_ zero(0);
    for (py::handle v : rule_ids) {
        py::object taken;
        if (is_bool(v)) continue;
        if (PyLong_Check(v.ptr())) taken = py::reinterpret_borrow<py::object>(v);
        else if (is_str(v) && truthy(v.attr("isdecimal")())) taken = to_int(v);
        else continue;
        if ((taken > zero)) out.append(taken);
    }
    return out;
}

inline py::dict normalize_universe_rule_row(py::object row) {
    py::dict copy = row_dict(row);
    py::dict out;
    for (py::handle col : mattr("_UNIVERSE_RULE_COLUMNS"))
        if (copy.contains(col)) out[col] = normalize_json_field(copy[col]);
    return out;
}

inline py::list load_universe_rule_rows_for_era(py::object pool, py::object rule_ids) {
    py::list ids = normalize_universe_rule_ids(rule_ids);
    py::list rows;
    if (py::len(ids) == 0) return rows;
    for (py::handle raw : pool.attr("fetch")(kUniverseRulesSql, ids))
        rows.append(normalize_universe_rule_row(py::reinterpret_borrow<py::object>(raw)));
    py::set found;
    for (py::handle r : rows)
        if (dict_has(r, "rule_id")) found.add(to_int(dict_get(r, "rule_id")));
    py::list missing;
    for (py::handle i : ids)
        if (!contains(found, i)) missing.append(i);
    if (py::len(missing) > 0)
        raise(PyExc_LookupError,
              "platform_service.universe_rules is missing rule_id(s) referenced by "
              "platform_service.era_universes: " +
                  shown(missing));
    return rows;
}

inline py::dict universe_rule_row_to_entry(py::object rule) {
    py::object get = rule.attr("get");
    py::object name = get("name");
    if (!is_str(name) || PyUnicode_GetLength(name.ptr()) == 0)
        raise(PyExc_ValueError, "platform_service.universe_rules.name must be a non-empty string");
    py::object metric = get("metric_config");
    if (!truthy(metric)) metric = py::dict();
    if (!is_dict(metric))
        raise(PyExc_ValueError, "platform_service.universe_rules.metric_config must be a JSON object");
    py::dict parameters = builtins().attr("dict")(metric);
    if (!dict_has(parameters, "metric_column") && dict_has(parameters, "column")) {
        py::object column = parameters.attr("pop")("column");
        parameters["metric_column"] = column;
    }
    for (const char* key : {"top_n", "entry_days", "exit_days", "min_history_days"}) {
        py::object v = get(key);
        if (!is_int_not_bool(v))
            raise(PyExc_ValueError, std::string("platform_service.universe_rules.") + key + " must be an integer");
        parameters[key] = to_int(v);
    }
    py::dict entry;
    entry["rule_name"] = name;
    entry["parameters"] = parameters;
    return entry;
}

inline py::list universe_rule_entries_from_rows(py::handle rows) {
    py::list out;
    for (py::handle r : rows) out.append(universe_rule_row_to_entry(py::reinterpret_borrow<py::object>(r)));
    return out;
}

inline py::dict universe_rule_map_from_rows(py::handle rows) {
    py::dict out;
    py::int_ zero(0);
    for (py::handle r : rows) {
        py::object get = r.attr("get");
        py::object name = get("name"), rid = get("rule_id");
        if (!is_str(name) || PyUnicode_GetLength(name.ptr()) == 0)
            raise(PyExc_ValueError, "platform_service.universe_rules.name must be a non-empty string");
        if (!is_int_not_bool(rid) || !(rid > zero))
            raise(PyExc_ValueError, "platform_service.universe_rules.rule_id must be a positive int");
        py::dict value;
        value["rule_id"] = to_int(rid);
        py::object market = get("market_id");
        if (!market.is_none()) value["market_id"] = to_int(market);
        out[name] = value;
    }
    return out;
}

inline py::list load_universe_rule_entries_for_era(py::object pool, py::object rule_ids) {
    return universe_rule_entries_from_rows(load_universe_rule_rows_for_era(pool, rule_ids));
}

inline py::dict load_universe_rules_for_era(py::object pool, py::object rule_ids) {
    return universe_rule_map_from_rows(load_universe_rule_rows_for_era(pool, rule_ids));
}

// One era from the database, uncached: at most four queries.
inline py::object load_cycle_charter_from_db(py::object pool, py::object era_id) {
    py::object row = era_id.is_none() ? pool.attr("fetchrow")(kCurrentEraSql)
                                      : pool.attr("fetchrow")(kEraByIdSql, era_id);
    if (row.is_none())
        raise(PyExc_LookupError, "platform_service.cycle_charter has no row for era_id=" + shown(era_id));
    py::dict mapping = row_dict(row);
    py::object eid = dict_get(mapping, "era_id");
    py::list universes = load_era_universes_for_era(pool, eid);
    mapping["era_universes"] = universes;
    py::list rule_ids;
    for (py::handle u : universes) {
        py::object rid = dict_get(u, "universe_rule_id");
        if (!rid.is_none()) rule_ids.append(to_int(rid));
    }
    // One query serves both rule shapes. The entries are built to refuse
    // malformed rules; the record keeps the rule map (rule name -> rule id and
    // market), which is the shape the valid universe lookups and every other
    // reader of universe_rules expect, as for eras built from mappings.
    py::list rule_rows = load_universe_rule_rows_for_era(pool, rule_ids);
    universe_rule_entries_from_rows(rule_rows);
    mapping["universe_rules"] = universe_rule_map_from_rows(rule_rows);
    // Which instruments a rule selects is the platform's to compute; the era's
    // column list is what the client knows, so every universe of the era lists
    // all of it and the pools' valid universes are derived from that.
    mapping["era_universe_mapping"] = load_era_universe_mapping_for_era(pool, eid, universes, py::none());
    py::object names = builtins().attr("set")(field_names(mattr("CycleCharter")));
    py::dict kept;
    for (auto item : mapping)
        if (contains(names, item.first)) kept[item.first] = item.second;
    return mattr("CycleCharter").attr("from_db_row")(kept);
}

// ---------------------------------------------------------------- load cache

struct LoadCache {
    PyObject* entries = nullptr;  // collections.OrderedDict, least recent first
    long long hits = 0;
    long long misses = 0;
    static constexpr Py_ssize_t kMaxSize = 128;
};
inline LoadCache& load_cache() {
    static LoadCache c;  // never destroyed: outlives interpreter teardown safely
    if (!c.entries) c.entries = py::module_::import("collections").attr("OrderedDict")().release().ptr();
    return c;
}

// Another caller may clear the cache or evict this key between two steps of
// the bookkeeping below (hashing a key or collecting garbage can run Python
// code, and with it other threads); the record in hand stays the answer.
inline void mark_recent(py::handle entries, py::handle key) {
    try {
        entries.attr("move_to_end")(key);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
    }
}

inline py::object load_cycle_charter_from_db_cached(py::object pool, py::object era_id) {
    LoadCache& c = load_cache();
    py::handle entries(c.entries);
    py::tuple key = py::make_tuple(pool, era_id);
    PyObject* hit = PyDict_GetItemWithError(c.entries, key.ptr());
    if (hit) {
        py::object record = py::reinterpret_borrow<py::object>(hit);
        ++c.hits;
        mark_recent(entries, key);
        return record;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    ++c.misses;
    py::object record = load_cycle_charter_from_db(pool, era_id);
    entries[key] = record;
    mark_recent(entries, key);
    while (py::len(entries) > LoadCache::kMaxSize) {
        try {
            entries.attr("popitem")("last"_a = false);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            break;
        }
    }
    return record;
}

inline void clear_load_cycle_charter_cache() {
    LoadCache& c = load_cache();
    py::handle(c.entries).attr("clear")();
    c.hits = 0;
    c.misses = 0;
}

inline py::object load_cache_info() {
    LoadCache& c = load_cache();
    return py::module_::import("functools").attr("_CacheInfo")(c.hits, c.misses, LoadCache::kMaxSize,
                                                               py::len(py::handle(c.entries)));
}

inline py::object load_cycle_charter(py::object era_id, py::object pool, bool refresh) {
    if (pool.is_none())
        raise(PyExc_ValueError,
              "load_cycle_charter requires an explicit DB pool in runtime paths; use "
              "load_cycle_charter_from_yaml() only from CLI/tests/dev code");
    LoadCache& c = load_cache();
    if (refresh) {
        // Drop this key only: the load below misses, and its fresh record
        // replaces the entry (how a changed current era becomes visible).
        py::tuple key = py::make_tuple(pool, era_id);
        py::handle(c.entries).attr("pop")(key, py::none());
    }
    long long before = c.hits;
    py::object record = load_cycle_charter_from_db_cached(pool, era_id);
    bool cache_hit = c.hits > before;
    structured_log().attr("info")("cycle_charter.load", "era_id"_a = era_id, "source"_a = "db",
                                  "cache_hit"_a = cache_hit);
    return record;
}

inline void register_loaders(py::module_& m) {
    m.def("_normalize_json_field", &normalize_json_field, py::arg("value"),
          "The parsed JSON value of a text that starts with '[' or '{'; anything else unchanged.");
    m.def("_load_yaml_mapping", &load_yaml_mapping, py::arg("path"));
    m.def("_missing_required_yaml_fields", &missing_required_yaml_fields, py::arg("data"));
    if (!py::hasattr(m, "_validate_required_yaml_fields"))
        m.def("_validate_required_yaml_fields", &validate_required_yaml_fields, py::arg("data"));
    m.def("_load_era_from_yaml", &load_era_from_yaml, py::arg("era_id"));
    m.def("load_cycle_charter_from_yaml", &load_cycle_charter_from_yaml, py::arg("era_id"),
          "Build an era's record from its YAML file (command line, tests, development).");
    m.def("cli_load", &cli_load, py::arg("path"), "Check an era YAML file and print it as JSON.");

    m.def("_load_era_universes_for_era", &load_era_universes_for_era, py::arg("pool"), py::arg("era_id"));
    m.def("_load_era_universe_mapping_for_era", &load_era_universe_mapping_for_era, py::arg("pool"),
          py::arg("era_id"), py::arg("era_universes"), py::kw_only(), py::arg("rule_rows") = py::none());
    m.def("_normalize_universe_rule_ids", &normalize_universe_rule_ids, py::arg("rule_ids"));
    m.def("_normalize_universe_rule_row", &normalize_universe_rule_row, py::arg("row"));
    m.def("_load_universe_rule_rows_for_era", &load_universe_rule_rows_for_era, py::arg("pool"),
          py::arg("rule_ids"));
    m.def("_universe_rule_row_to_entry", &universe_rule_row_to_entry, py::arg("rule"));
    m.def("_load_universe_rule_entries_for_era", &load_universe_rule_entries_for_era, py::arg("pool"),
          py::arg("rule_ids"));
    m.def("_load_universe_rules_for_era", &load_universe_rules_for_era, py::arg("pool"),
          py::arg("rule_ids"));
    m.def("_load_cycle_charter_from_db_cached", &load_cycle_charter_from_db_cached, py::arg("pool"),
          py::arg("era_id"));
    m.def("_load_cycle_charter_cache_info", &load_cache_info,
          "Hits, misses, size bound and current size of the era load cache.");
    m.def("clear_load_cycle_charter_cache", &clear_load_cycle_charter_cache,
          "Empty the era load cache and reset its counts.");
    m.def("load_cycle_charter", &load_cycle_charter, py::arg("era_id") = py::none(), py::kw_only(),
          py::arg("pool") = py::none(), py::arg("refresh") = false,
          "Load an era (None: the current era) through a database pool, cached per (pool, era_id); "
          "refresh=True reloads that key.");
}

}  // namespace tmn::charter
