// The era configuration record CycleCharter: its fields, its ordered
// post-construction check, its constructors and typed readers
// (module cycle_charter).
#pragma once

#include <string>

#include "core_common.hpp"
#include "core_epochs.hpp"
#include "core_fields.hpp"
#include "core_loaders.hpp"
#include "py/ascii_ctype.hpp"

namespace tmn::charter {

// Creates the Python dataclass CycleCharter at run time: register_record collects the functions
// below into a class namespace and passes it to make_dataclass. Normal construction ends in
// post_init, which replaces fields on the instance in a fixed order because later steps read what
// earlier ones stored. Most of its steps are called as attributes of self, so an override in a
// subclass takes effect. from_dict and from_db_row turn raw pool entries into records and then
// call the class, while for_simulator_test fills an instance without running the constructor. The
// free functions near the end read settings from a finished record.
inline py::object dataclasses_mod() { return py::module_::import("dataclasses"); }

// Value of a record field, or a fresh empty list when it tests false.
inline py::object or_empty_list(py::handle v) {
    // A true value comes back as the very same object, so a caller that wants to change the list
    // must build its own first.
    return truthy(v) ? py::reinterpret_borrow<py::object>(v) : py::object(py::list());
}

// ------------------------------------------------- research evaluation settings

inline py::object coerce_feature_evaluation_sub_config(py::object label, py::object record_cls,
                                                       py::object entry) {
    // A finished record passes through untouched, and None stands for a record with all its
    // defaults, so record_cls must be callable without arguments.
    if (isinstance_of(entry, record_cls)) return entry;
    if (entry.is_none()) return record_cls();
    std::string lbl = str(label);
    std::string cls_name = str(record_cls.attr("__name__"));
    if (!is_dict(entry))
        raise(PyExc_TypeError, "CycleCharter " + lbl + " expects a dict or " + cls_name + "; got " +
                                   type_name(entry));
    // Unknown keys are collected before the constructor runs, so that one message can name all of
    // them next to the accepted fields.
    py::list allowed = field_names(record_cls);
    py::list unknown;
    for (py::handle k : entry)
        if (!contains(allowed, k)) unknown.append(k);
    if (py::len(unknown) > 0)
        raise(PyExc_ValueError, "CycleCharter " + lbl + " dict has unknown keys " + sorted_repr(unknown) +
                                    "; expected fields are " + sorted_repr(allowed));
    try {
        return record_cls(**py::reinterpret_borrow<py::dict>(entry));
    } catch (py::error_already_set& e) {
        // Only a TypeError from the constructor, such as a missing argument, is turned into a
        // ValueError carrying the label. Any other error, for example one raised by the record's
        // own value checks, leaves unchanged.
        if (!e.matches(PyExc_TypeError)) throw;
        raise_from(PyExc_ValueError,
                   "CycleCharter " + lbl + " cannot be coerced to " + cls_name + ": " + str(e.value()), e);
    }
}

// Works like the sub-config coercion one level up: the table of sub-configs maps each accepted key
// to its record class, and each key present in the input is converted with that class before the
// outer record is built.
inline py::object coerce_feature_evaluation_config(py::object label, py::object entry) {
    py::object cls = mattr("FeatureEvaluationConfig");
    if (isinstance_of(entry, cls)) return entry;
    if (entry.is_none()) return cls();
    std::string lbl = str(label);
    if (!is_dict(entry))
        raise(PyExc_TypeError, "CycleCharter " + lbl + " expects a dict or FeatureEvaluationConfig; got " +
                                   type_name(entry));
    py::object subs = mattr("_FEATURE_EVALUATION_SUB_CONFIGS");
    py::list unknown;
    for (py::handle k : entry)
        if (!contains(subs, k)) unknown.append(k);
    if (py::len(unknown) > 0)
        raise(PyExc_ValueError, "CycleCharter " + lbl + " dict has unknown sub-config keys " +
                                    sorted_repr(unknown) + "; expected fields are " +
                                    sorted_repr(to_list(subs)));
    py::dict kwargs;
    for (py::handle key : subs) {
        // An absent key is left out of kwargs, so the default of the outer class applies. A key
        // that is present with None still goes to the sub-config coercion, which builds a default
        // record for it.
        if (!contains(entry, key)) continue;
        // The label grows with the nesting, so an error below names its full path, such as
        // feature_evaluation_config followed by a dot and the key.
        kwargs[key] = coerce_feature_evaluation_sub_config(py::str(lbl + "." + str(key)), subs[key],
                                                           entry[key]);
    }
    try {
        return cls(**kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        raise_from(PyExc_ValueError,
                   "CycleCharter " + lbl + " cannot be coerced to FeatureEvaluationConfig: " + str(e.value()), e);
    }
}

// ------------------------------------------------- pools

inline py::list normalize_signal_pools(py::object self) {
    // Runs inside post_init while the era's universe mapping is set in a context variable. A
    // direct call from elsewhere would rebuild the pools under whatever mapping is current at that
    // moment.
    py::object cls = mattr("SignalPoolConfig");
    py::object rebuild = mattr("_rebuild_signal_pool_config_for_post_init");
    py::list out;
    long idx = 0;
    for (py::handle entry : or_empty_list(self.attr("signal_pools"))) {
        if (!isinstance_of(entry, cls))
            raise(PyExc_ValueError,
                  "CycleCharter signal_pools[" + std::to_string(idx) +
                      "] must be a SignalPoolConfig instance; got " + type_name(entry) +
                      ". Producers (loaders, fixtures, API ingress) must coerce dict pool entries via "
                      "tallowmere.cycle_charter._coerce_signal_pool_config before constructing "
                      "CycleCharter.");
        // The result of the rebuild is stored, not the entry that was passed in, so code that
        // holds the caller's pool must not expect to find that object in the record.
        out.append(rebuild(entry));
        ++idx;
    }
    return out;
}

// Applies the same instance check as for signal pools, but stores the entries themselves. Only the
// list is new, so later changes to the caller's list do not reach the record.
inline py::list normalize_strategy_pools(py::object self) {
    py::object cls = mattr("StrategyPoolConfig");
    py::list out;
    long idx = 0;
    for (py::handle entry : or_empty_list(self.attr("strategy_pools"))) {
        if (!isinstance_of(entry, cls))
            raise(PyExc_ValueError,
                  "CycleCharter strategy_pools[" + std::to_string(idx) +
                      "] must be a StrategyPoolConfig instance; got " + type_name(entry) +
                      ". Producers (loaders, fixtures, API ingress) must coerce dict pool entries via "
                      "tallowmere.cycle_charter._coerce_strategy_pool_config before constructing "
                      "CycleCharter.");
        out.append(entry);
        ++idx;
    }
    return out;
}

// Indexes pools by name and stops at the first repeated name. Names serve as dict keys, so they
// have to be hashable.
inline py::dict pool_by_unique_name(py::object pool_type, py::object pools) {
    py::dict out;
    for (py::handle pool : pools) {
        py::object name = pool.attr("name");
        if (out.contains(name))
            raise(PyExc_ValueError, "CycleCharter duplicate " + str(pool_type) + " pool name " + shown(name));
        out[name] = pool;
    }
    return out;
}

inline void validate_pool_model(py::object self) {
    py::dict signal = pool_by_unique_name(py::str("signal"), self.attr("signal_pools"));
    // Called only for its duplicate check; the index it returns is not needed, since strategy
    // pools are walked directly below.
    pool_by_unique_name(py::str("strategy"), self.attr("strategy_pools"));
    py::object set = builtins().attr("set");
    for (py::handle pool : self.attr("strategy_pools")) {
        py::object name = pool.attr("name"), link = pool.attr("signal_pool_name");
        // The link is tested before it is used as a key in the next step, so a dangling link gets
        // a message naming the pool instead of a bare KeyError.
        if (!signal.contains(link))
            raise(PyExc_ValueError, "CycleCharter strategy pool " + shown(name) + " signal_pool_name " +
                                        shown(link) + " does not resolve to a signal pool in this era");
        // Set difference leaves the universes the signal pool lacks. With strategy universes 1, 2,
        // 5 and signal universes 1, 2, 3 the rest is 5 and the record is refused; a strategy pool
        // without universes passes.
        py::object extra = set(pool.attr("universes")) - set(signal[link].attr("universes"));
        if (py::len(extra) > 0)
            raise(PyExc_ValueError, "CycleCharter strategy pool " + shown(name) + " universes " +
                                        sorted_repr(extra) + " must be a subset of linked signal pool " +
                                        shown(link) + " universes");
    }
}

// ------------------------------------------------- engines

inline py::object normalize_engines(py::object self, const char* field, const char* record) {
    // The field name does double duty: it selects the attribute to read and is passed on as the
    // kind. The two lambdas in register_record bind this to the PnL and the cost engines.
    return mattr("_normalize_engine_list")(or_empty_list(self.attr(field)), "record_cls"_a = mattr(record),
                                           "kind"_a = field);
}

// Folds the overrides of allowlist entries into the PnL engine list. Both lists must already be
// normalized, because engines are matched through their name attributes and allowlist entries of
// any other type are passed over.
inline void apply_pnl_engine_allowlist_overrides(py::object self) {
    py::object allowlist = or_empty_list(self.attr("allowed_pnl_engines"));
    if (py::len(allowlist) == 0) return;
    py::list working = to_list(or_empty_list(self.attr("pnl_engines")));
    py::object entry_cls = mattr("PnlEngineAllowlistEntry");
    py::object engine_cls = mattr("PnlEngineConfig");
    bool changed = false;
    for (py::handle entry : allowlist) {
        if (!isinstance_of(entry, entry_cls)) continue;
        py::object overrides = entry.attr("overrides");
        // An entry without overrides only permits an engine. It neither adds that engine to the
        // list nor alters one already there.
        if (!truthy(overrides)) continue;
        py::object name = entry.attr("name");
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(working)); ++i) {
            py::object engine = working[i];
            // Either name may match, and the first engine in list order wins, so a second engine
            // sharing the registered name keeps its params. Engines appended by earlier entries
            // are searched too, so a repeated allowlist name merges into the engine added for it.
            if (py::object(engine.attr("registered_name")).equal(name) || py::object(engine.attr("name")).equal(name)) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            // Overrides for an engine that is not configured add it, with the allowlist name used
            // for both names and the overrides as its whole params.
            working.append(engine_cls("name"_a = name, "registered_name"_a = name,
                                      "params"_a = builtins().attr("dict")(overrides)));
        } else {
            py::object engine = working[found];
            py::object params = engine.attr("params");
            py::dict merged = truthy(params) ? py::dict(builtins().attr("dict")(params)) : py::dict();
            // Overrides win key by key and other params survive: params a=1, b=2 with overrides
            // b=3, c=4 become a=1, b=3, c=4. The update works on a fresh dict, so the params of
            // the existing engine object are not touched.
            merged.attr("update")(overrides);
            py::object columns = engine.attr("columns");
            // A new record takes the old one's place instead of being edited there. Only name,
            // registered name, params and columns are carried over, so a further field on the
            // engine record would have to be added here.
            working[found] = engine_cls("name"_a = engine.attr("name"),
                                        "registered_name"_a = engine.attr("registered_name"),
                                        "params"_a = merged,
                                        "columns"_a = truthy(columns) ? to_list(columns) : py::list());
        }
        changed = true;
    }
    // The field is reassigned only when at least one override was applied.
    if (changed) self.attr("pnl_engines") = working;
}

// ------------------------------------------------- liquidity features

inline py::list normalize_liquidity_features(py::object self) {
    // Brings mixed spellings of a feature to one record type. The order of the tests matters:
    // instances, text and dicts are recognized first, and only what remains is probed for
    // attributes.
    py::object cls = mattr("LiquidityFeature");
    py::list out;
    long idx = 0;
    py::str empty("");
    py::object raw = self.attr("liquidity_features");
    // A text or a mapping in place of the list (a bare name in a YAML file, a
    // JSON object, a text column whose JSON does not parse) would be walked as
    // its characters or keys, each taken for a feature of its own.
    if (truthy(raw) && (is_str(raw) || is_dict(raw)))
        raise(PyExc_TypeError, "CycleCharter.liquidity_features must be a list of entries; got " + type_name(raw));
    for (py::handle entry : or_empty_list(raw)) {
        if (isinstance_of(entry, cls)) {
            out.append(entry);
        } else if (is_str(entry)) {
            // A bare name carries no hash, so the hash becomes empty text.
            out.append(cls("feature_name"_a = entry, "feature_hash"_a = empty));
        } else if (is_dict(entry)) {
            // Only these two keys are read and others are ignored. A missing or false value
            // becomes empty text, and other values are handed over without conversion, unlike in
            // the attribute branch below.
            py::object n = dict_get(entry, "feature_name"), h = dict_get(entry, "feature_hash");
            out.append(cls("feature_name"_a = truthy(n) ? n : py::object(empty),
                           "feature_hash"_a = truthy(h) ? h : py::object(empty)));
        } else {
            py::object n = attr_or_none(entry, "feature_name"), h = attr_or_none(entry, "feature_hash");
            // One of the two attributes is enough to accept the object, and the other becomes
            // empty text. An integer, for example, exposes neither and is refused with its
            // position in the list.
            if (n.is_none() && h.is_none())
                raise(PyExc_TypeError,
                      "CycleCharter.liquidity_features[" + std::to_string(idx) +
                          "] must be a LiquidityFeature, dict, str, or object exposing "
                          "feature_name/feature_hash; got " +
                          type_name(entry));
            out.append(cls("feature_name"_a = truthy(n) ? py::object(py::str(n)) : py::object(empty),
                           "feature_hash"_a = truthy(h) ? py::object(py::str(h)) : py::object(empty)));
        }
        ++idx;
    }
    return out;
}

// ------------------------------------------------- transform pipeline

inline py::list normalize_transform_pipeline(py::object self) {
    py::object pipeline = self.attr("transform_pipeline");
    py::list out;
    if (!truthy(pipeline)) return out;
    // Imported only once there is a stage to build, so a record with an empty pipeline does not
    // need the simulator engine package.
    py::object stage_cls = py::module_::import("tallowmere.simulator_engine._types").attr("TransformStage");
    long idx = 0;
    for (py::handle entry : pipeline) {
        if (isinstance_of(entry, stage_cls)) {
            out.append(entry);
        } else if (!is_dict(entry)) {
            raise(PyExc_TypeError,
                  "CycleCharter transform_pipeline entries must be dicts or TransformStage instances; "
                  "entry " + std::to_string(idx) + " is " + type_name(entry));
        } else {
            // Only the presence of the key is required here. Its value may be anything, which the
            // later checks allow for when they look the name up.
            if (!dict_has(entry, "name"))
                raise(PyExc_ValueError, "CycleCharter transform_pipeline stage is missing required `name` key");
            // The presence of the default key decides, not its value: a stage with default None
            // and method rank gets None, and method is consulted only when default is absent.
            py::object dflt = dict_has(entry, "default") ? dict_get(entry, "default") : dict_get(entry, "method");
            py::object raw = dict_get(entry, "options");
            // A text would be split into one-character option names.
            if (truthy(raw) && (is_str(raw) || PyBytes_Check(raw.ptr()) || PyByteArray_Check(raw.ptr())))
                raise(PyExc_ValueError, "CycleCharter transform_pipeline stage " + shown(dict_get(entry, "name")) +
                                            " options must be a list of option names; got " + type_name(raw));
            py::list options = truthy(raw) ? py::list(to_list(raw)) : py::list();
            // A stage that gives only a default gets it as its single option: method rank without
            // options yields options [rank] and default rank. When options are given, the default
            // is not added to them.
            if (!dflt.is_none() && py::len(options) == 0) options.append(dflt);
            out.append(stage_cls("name"_a = dict_get(entry, "name"), "options"_a = options, "default"_a = dflt,
                                 "option_configs"_a = dict_get(entry, "option_configs"),
                                 "per_pool_default"_a = dict_get(entry, "per_pool_default")));
        }
        ++idx;
    }
    return out;
}

// Stage objects without options, or with None, count as having an empty list, so callers can loop
// over the result directly.
inline py::object stage_options(py::handle stage) {
    py::object o = attr_or_none(stage, "options");
    return truthy(o) ? o : py::object(py::list());
}

// Options and allowlists as members to test against: a set, or the list
// itself when an element cannot be hashed (an option written as a list or
// a mapping), so that such an option is reported as the option it is, not
// by the set's TypeError.
inline py::object members_of(py::handle items) {
    py::list l = to_list(items);
    try {
        return builtins().attr("set")(l);
    } catch (py::error_already_set& e) {
        // Only the TypeError of an unhashable element selects the list. For options a and [b], the
        // set cannot be built and the plain list is used for membership tests instead.
        if (!e.matches(PyExc_TypeError)) throw;
        return std::move(l);
    }
}

// `item in members`; an item that cannot be hashed is in no set.
inline bool is_member(py::handle members, py::handle item) { return contains_hashable(members, item); }

// Each distinct member once, for a message.
inline py::list distinct_members(py::handle members) {
    // A set is distinct already. For the list form each element is compared with those kept so
    // far, which works for unhashable elements and keeps the order of first appearance.
    if (PyAnySet_Check(members.ptr())) return to_list(members);
    py::list out;
    for (py::handle x : members)
        if (!contains_hashable(out, x)) out.append(x);
    return out;
}

// A per-pool default mapping must have exactly the signal pool names as its keys. It reads the
// name attribute of each pool, so the signal pools have to be normalized before this runs.
inline void validate_transform_pipeline_per_pool_defaults(py::object self) {
    py::object set = builtins().attr("set");
    py::object pools = self.attr("signal_pools");
    py::object pool_names = set();
    if (truthy(pools))
        for (py::handle p : pools) pool_names.attr("add")(p.attr("name"));
    for (py::handle stage : or_empty_list(self.attr("transform_pipeline"))) {
        py::object name = attr_or_none(stage, "name");
        py::object ppd = attr_or_none(stage, "per_pool_default");
        // A stage without a mapping, or with an empty one, has nothing to check and is not treated
        // as missing every pool.
        if (!is_dict(ppd) || !truthy(ppd)) continue;
        py::object keys = set(ppd);
        // Missing names are reported before surplus ones. With pools a and b and keys a and c, the
        // error names b, and c is reported only once b has been supplied.
        py::object missing = pool_names - keys;
        if (py::len(missing) > 0)
            raise(PyExc_ValueError, "CycleCharter transform_pipeline stage '" + str(name) +
                                        "' per_pool_default is missing pool_id(s) " + sorted_repr(missing) +
                                        "; every signal pool in era.signal_pools must be a key");
        py::object extra = keys - pool_names;
        if (py::len(extra) > 0)
            raise(PyExc_ValueError, "CycleCharter transform_pipeline stage '" + str(name) +
                                        "' per_pool_default has unexpected pool_id(s) " + sorted_repr(extra) +
                                        "; keys must exactly match era.signal_pools names");
        py::object options = members_of(stage_options(stage));
        for (const auto& [pool, option] : dict_pairs(ppd)) {
            // None is accepted for a pool even when it is not among the stage's options; any other
            // value has to be one of them.
            if (option.is_none() || is_member(options, option)) continue;
            raise(PyExc_ValueError, "CycleCharter transform_pipeline stage '" + str(name) + "' per_pool_default[" +
                                        shown(pool) + "] = " + shown(option) +
                                        " is not in stage options " + sorted_repr(distinct_members(options)));
        }
    }
}

// Holds the stages governed by the class table to the era's allowlists. Stages are read through
// attributes, so the pipeline must already consist of stage objects and not dicts.
inline void validate_transform_pipeline_against_allowlists(py::object self) {
    py::object table = py::getattr(self, "_ALLOWLIST_STAGE_FIELD");
    for (py::handle stage : or_empty_list(self.attr("transform_pipeline"))) {
        // A stage name may be any value; one that cannot be hashed names no
        // governed stage, as any other name outside the table.
        py::object name = attr_or_none(stage, "name");
        if (!contains_hashable(table, name)) continue;
        py::object field = table[name];
        if (field.is_none()) continue;
        py::object allowlist = attr_or_none(self, py::str(field).cast<std::string>().c_str());
        // An empty or absent allowlist means no restriction, not that nothing is allowed.
        if (!truthy(allowlist)) continue;
        py::object allowed = members_of(allowlist);
        py::list bad;
        for (py::handle o : stage_options(stage))
            if (!is_member(allowed, o)) bad.append(o);
        std::string tail = " not in " + str(field) + "=" + shown(allowlist) + "; violates V1 admin allowlist";
        if (py::len(bad) > 0)
            raise(PyExc_ValueError, "CycleCharter transform_pipeline stage " + shown(name) + " option(s) " +
                                        shown(bad) + tail);
        // The default needs its own test because normalization does not force it into the options.
        // With allowlist [a], options [a] and default z, the options pass and the default is what
        // raises.
        py::object dflt = attr_or_none(stage, "default");
        if (!dflt.is_none() && !is_member(allowed, dflt))
            raise(PyExc_ValueError, "CycleCharter transform_pipeline stage " + shown(name) + " default " +
                                        shown(dflt) + tail);
    }
}

// ------------------------------------------------- post-construction check

inline void post_init(py::object self) {
    // 1. Required fields (the simulator sizing fields are never required).
    py::object required = mattr("_REQUIRED");
    // Fields named in this list are skipped below, so they may still hold the placeholder after
    // construction.
    py::object sizing = mattr("_SIMULATOR_RUNTIME_FIELDS");
    for (py::handle name : field_names(self)) {
        if (contains(sizing, name)) continue;
        // The comparison is by identity with the placeholder object, so None, zero or an empty
        // list counts as provided, and the value's own equality operator is never called.
        if (py::getattr(self, name).is(required))
            raise(PyExc_TypeError, "CycleCharter field '" + str(name) +
                                       "' is required (no DB default) and must be explicitly provided");
    }
    // 2. Epoch start row.
    if (self.attr("epoch_start_row").is_none()) {
        // The start row is derived only when it was left as None. A row given by the caller is
        // kept, and the buffer and frequency checks run only on the deriving path, ahead of the
        // calculation that uses both values.
        py::object buffer = self.attr("buffer_duration_minutes"), frequency = self.attr("frequency");
        check_buffer_minutes(buffer);
        check_bar_frequency(frequency);
        self.attr("epoch_start_row") = derive_epoch_start_row(buffer, frequency);
    }
    // 3. Signal pools, rebuilt under this era's universe mapping.
    py::object var = mattr("_SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING");
    // The mapping reaches the pool rebuild through a context variable instead of an argument. The
    // token has to be given back on success and on failure alike, otherwise this era's mapping
    // would stay set for records built later in the same context.
    py::object token = var.attr("set")(self.attr("era_universe_mapping"));
    try {
        self.attr("signal_pools") = self.attr("_normalize_signal_pools")();
    } catch (...) {
        var.attr("reset")(token);
        throw;
    }
    var.attr("reset")(token);
    // 4-5. Strategy pools and the pool model.
    self.attr("strategy_pools") = self.attr("_normalize_strategy_pools")();
    // Needs both pool lists in their final form, since it follows each strategy pool's link to a
    // signal pool by name.
    self.attr("_validate_pool_model")();
    // 6-9. Engines, the allowlist and its overrides.
    self.attr("pnl_engines") = self.attr("_normalize_pnl_engines")();
    self.attr("cost_engines") = self.attr("_normalize_cost_engines")();
    self.attr("allowed_pnl_engines") =
        mattr("_normalize_pnl_engine_allowlist")(or_empty_list(self.attr("allowed_pnl_engines")));
    // Comes after the engines and the allowlist are normalized, because it matches one against the
    // other and may append to or replace entries of the PnL engines.
    self.attr("_apply_pnl_engine_allowlist_overrides")();
    // 10-13. Era-level rule lists.
    py::object coerce_rules = mattr("_coerce_threshold_rule_list");
    // The four lists share one coercion, which receives the field name along with the value. A
    // field that tests false is passed as an empty list.
    for (const char* f : {"liquidity_metric_configs", "column_threshold_rules", "custom_stat_threshold_rules",
                          "weight_quality_rules"})
        self.attr(f) = coerce_rules(f, or_empty_list(self.attr(f)));
    // 14. Research evaluation settings.
    self.attr("feature_evaluation_config") =
        coerce_feature_evaluation_config(py::str("feature_evaluation_config"), self.attr("feature_evaluation_config"));
    // 15-18. Liquidity features and the transform pipeline.
    self.attr("liquidity_features") = self.attr("_normalize_liquidity_features")();
    self.attr("transform_pipeline") = self.attr("_normalize_transform_pipeline")();
    // Both checks read the stage objects stored just above, and this one also needs the signal
    // pool names from step 3, so neither can move ahead of those assignments.
    self.attr("_validate_transform_pipeline_per_pool_defaults")();
    self.attr("_validate_transform_pipeline_against_allowlists")();
}

// ------------------------------------------------- readers and constructors

inline py::object to_dict(py::object self) { return dataclasses_mod().attr("asdict")(self); }

// Collects rule ids from rows that may be dicts or objects and quietly skips what does not
// qualify. The integer 7 and the text 12 are kept, the text as an integer, while None, -3 and the
// text 4.5 are dropped.
inline py::object iter_universes(py::object self) {
    py::list ids;
    py::int_ zero(0);
    for (py::handle entry : or_empty_list(self.attr("era_universes"))) {
        py::object rid = is_dict(entry) ? dict_get(entry, "universe_rule_id") : attr_or_none(entry, "universe_rule_id");
        // A Python bool is also an int, so without this test True would be taken for rule id 1.
        if (is_bool(rid)) continue;
        if (PyLong_Check(rid.ptr())) {
            if ((rid > zero)) ids.append(rid);
        } else if (is_str(rid) && PyUnicode_GetLength(rid.ptr()) > 0 && truthy(rid.attr("isdecimal")())) {
            ids.append(to_int(rid));
        }
    }
    // The ids are gathered first, so the iterator is unaffected by later changes to the field. It
    // can be walked only once.
    return builtins().attr("iter")(ids);
}

// Rejects keys that are not fields of the class and returns a new dict. The callers write defaults
// and coerced pools into that dict, so the input they were given keeps its contents.
inline py::dict unknown_keys_checked_copy(const char* who, py::handle cls, py::object d) {
    py::object names = builtins().attr("set")(field_names(cls));
    py::list unknown;
    for (py::handle k : d)
        if (!contains(names, k)) unknown.append(k);
    if (py::len(unknown) > 0)
        raise(PyExc_ValueError, std::string("CycleCharter.") + who + " received unknown keys " + sorted_repr(unknown));
    py::dict kw;
    for (auto item : py::reinterpret_borrow<py::dict>(builtins().attr("dict")(d))) kw[item.first] = item.second;
    return kw;
}

// Converts pool entries before construction, because the pool normalizers in post_init refuse
// dicts. The dict is passed by value but refers to the same Python object, so the caller sees the
// replacements; an absent key stays absent.
inline void coerce_pool_kwargs(py::dict kw, const char* prefix) {
    std::string p(prefix);
    if (kw.contains("signal_pools"))
        kw["signal_pools"] = mattr("_coerce_signal_pools_kwarg")(p + ".signal_pools", kw["signal_pools"],
                                                                 "allow_derived_fields"_a = true);
    if (kw.contains("strategy_pools"))
        kw["strategy_pools"] = mattr("_coerce_strategy_pools_kwarg")(p + ".strategy_pools", kw["strategy_pools"]);
}

// Builds whatever class it is called on, so a subclass gets its own type and its own set of
// accepted keys. from_db_row, by contrast, looks up CycleCharter itself.
inline py::object from_dict(py::object cls, py::object d) {
    if (!is_dict(d)) raise(PyExc_TypeError, "CycleCharter.from_dict requires a dict, got " + type_name(d));
    py::dict kw = unknown_keys_checked_copy("from_dict", cls, d);
    coerce_pool_kwargs(kw, "from_dict");
    return cls(**kw);
}

inline py::object from_db_row(py::object row) {
    py::object cls = mattr("CycleCharter");
    py::dict kw = unknown_keys_checked_copy("from_db_row", cls, row);
    // The loop walks the same dict it writes to, which works because only values under existing
    // keys are replaced; adding a key here would upset the iteration. It precedes the pool
    // coercion so that this step receives normalized column values.
    for (auto item : py::dict(kw)) kw[item.first] = normalize_json_field(py::reinterpret_borrow<py::object>(item.second));
    // Only an absent column gets 1.0. A column that is present with None keeps None.
    for (const char* k : {"useful_multiplier", "strategy_useful_multiplier"})
        if (!kw.contains(k)) kw[k] = 1.0;
    coerce_pool_kwargs(kw, "from_db_row");
    return cls(**kw);
}

// Makes a bare record from five sizing values. Required fields are not demanded and nothing is
// normalized or checked, so it suits only code that reads the fields set here.
inline py::object for_simulator_test(py::object cls, py::object max_features_per_signal,
                                     py::object max_signals_per_strategy, py::object n_alloc, py::object t,
                                     py::object p) {
    // Creating the object this way skips the generated constructor and therefore post_init.
    py::object self = builtins().attr("object").attr("__new__")(cls);
    py::object missing = dataclasses_mod().attr("MISSING");
    py::object required = mattr("_REQUIRED");
    for (py::handle f : dataclasses_mod().attr("fields")(cls)) {
        py::object value = py::none();
        py::object factory = f.attr("default_factory");
        if (!factory.is(missing)) {
            value = factory();
            // A factory may hand out the required-field placeholder; None is stored in its place
            // so that the placeholder does not pass for a value.
            if (value.is(required)) value = py::none();
        } else if (!py::object(f.attr("default")).is(missing)) {
            value = f.attr("default");
        }
        // Every declared field is set, with None when it has no default, so comparison and
        // to_dict, which read all fields, do not fail on a missing attribute.
        py::setattr(self, f.attr("name"), value);
    }
    // The given values are written after the defaults, so they win over whatever the loop stored
    // for these fields.
    self.attr("max_features_per_signal") = max_features_per_signal;
    self.attr("max_signals_per_strategy") = max_signals_per_strategy;
    self.attr("N_alloc") = n_alloc;
    self.attr("T") = t;
    self.attr("P") = p;
    self.attr("transform_pipeline") = py::list();
    return self;
}

// ------------------------------------------------- typed field access and options

inline py::object cycle_charter_get(py::object charter, py::object field, py::object dflt) {
    // Plain text is refused even when it spells a valid field name: enum members are strings, but
    // a string is not an enum member.
    if (!isinstance_of(field, mattr("CycleCharterField")))
        raise(PyExc_TypeError, "cycle_charter_get requires field: CycleCharterField, got " + type_name(field));
    // Compared by identity with a sentinel, so None can be passed as a genuine default.
    bool no_default = dflt.is(mattr("_MISSING"));
    std::string name = str(field.attr("value"));
    if (charter.is_none()) {
        if (no_default)
            raise(PyExc_ValueError, "cycle_charter is None; cannot read field " + shown(field.attr("value")) +
                                        " without a default");
        return dflt;
    }
    // Without a default, a missing attribute surfaces as the usual AttributeError.
    if (no_default) return py::getattr(charter, name.c_str());
    PyObject* r = PyObject_GetAttrString(charter.ptr(), name.c_str());
    if (!r) {
        // Only a missing attribute falls back to the default, and the pending Python error must be
        // cleared before a normal return. Other errors raised while reading are passed on. A field
        // that exists but holds None returns None, not the default.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return dflt;
        }
        throw py::error_already_set();
    }
    // The C call returns a new reference, so it is taken over here without another increment,
    // which would leak the object.
    return py::reinterpret_steal<py::object>(r);
}

// The comparisons below make the choice, while the error message lists the separate category
// table. A new category has to be added to both, and to allowlist_stage_fields if its stages are
// to be checked.
inline py::list effective_transform_options(py::object charter, py::object category) {
    std::string cat = str(category);
    const char* field = nullptr;
    if (cat == "normalization") field = "allowed_normalization";
    else if (cat == "winsorization") field = "allowed_winsorization";
    else if (cat == "neutralization") field = "allowed_neutralization";
    else
        raise(PyExc_ValueError, "effective_transform_options category must be one of " +
                                    sorted_repr(mattr("_TRANSFORM_CATEGORY_TO_FIELD")) + "; got " + shown(category));
    py::object v = charter.attr(field);
    return truthy(v) ? py::list(to_list(v)) : py::list();
}

// None and an empty value both give an empty list, so callers need not tell them apart.
inline py::list effective_universe_rule_ids(py::object charter) {
    py::object v = charter.attr("allowed_universes");
    return truthy(v) ? py::list(to_list(v)) : py::list();
}

// Resolves allowlist names to the objects held in the engine registry. Overrides from allowlist
// entries are not applied here; they are found in the record's pnl_engines, where post_init merged
// them.
inline py::dict effective_pnl_engines(py::object charter) {
    py::object registry =
        py::module_::import("tallowmere.simulator_engine.pnl_engines.registry").attr("PNL_ENGINE_REGISTRY");
    py::object allow = charter.attr("allowed_pnl_engines");
    py::list allowlist = truthy(allow) ? py::list(to_list(allow)) : py::list();
    py::object entry_cls = mattr("PnlEngineAllowlistEntry");
    py::dict effective;
    for (py::handle entry : allowlist) {
        // Accepts allowlist records and bare names; anything else is looked up by its text form.
        py::object name = isinstance_of(entry, entry_cls) ? entry.attr("name")
                          : is_str(entry)                 ? py::reinterpret_borrow<py::object>(entry)
                                                          : py::object(py::str(entry));
        // An unregistered name stops the whole lookup instead of being dropped, so the result
        // covers the full allowlist.
        if (!contains(registry, name))
            raise(PyExc_KeyError, "era allowed_pnl_engines entry " + shown(name) +
                                      " is not registered in PNL_ENGINE_REGISTRY; registered=" +
                                      shown(sorted(registry)));
        // A repeated name is kept once, at the position of its first appearance.
        if (!effective.contains(name)) effective[name] = registry[name];
    }
    return effective;
}

// ------------------------------------------------- registration

inline py::dict allowlist_stage_fields() {
    // Keys are stage names as written in the pipeline, values are the record fields holding their
    // allowlists. A stage whose name is not a key here is not restricted by the allowlist check.
    py::dict d;
    d["normalization"] = "allowed_normalization";
    d["winsorization"] = "allowed_winsorization";
    d["neutralization"] = "allowed_neutralization";
    return d;
}

// The module must already hold the field table and the _MISSING sentinel, since both are read
// during this call.
inline void register_record(py::module_& m) {
    // The component records publish the declared fields, in declaration
    // order, as (name, type, dataclasses.field) triples.
    py::list fields = to_list(m.attr("_CYCLE_CHARTER_FIELD_TABLE"));

    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "CycleCharter";
    ns["__doc__"] =
        "The whole configuration of one era. Construction checks the required fields and then "
        "types and checks pools, engines, rules, settings and the transform pipeline, in order.";
    // Placed in the namespace and not in the field table, so it is a plain class attribute and not
    // a constructor argument.
    ns["_ALLOWLIST_STAGE_FIELD"] = allowlist_stage_fields();
    // Has to be in the namespace before the class is made, because the dataclass machinery decides
    // while generating the constructor whether to call it.
    ns["__post_init__"] = method_object("__post_init__", &post_init);
    ns["to_dict"] = method_object("to_dict", &to_dict);
    ns["iter_universes"] = method_object("iter_universes", &iter_universes);
    ns["_normalize_signal_pools"] = method_object("_normalize_signal_pools", &normalize_signal_pools);
    ns["_normalize_strategy_pools"] = method_object("_normalize_strategy_pools", &normalize_strategy_pools);
    ns["_pool_by_unique_name"] = builtins().attr("staticmethod")(
        py::cpp_function(&pool_by_unique_name, py::name("_pool_by_unique_name"), py::arg("pool_type"), py::arg("pools")));
    ns["_validate_pool_model"] = method_object("_validate_pool_model", &validate_pool_model);
    ns["_normalize_pnl_engines"] = method_object("_normalize_pnl_engines", [](py::object self) {
        return normalize_engines(self, "pnl_engines", "PnlEngineConfig");
    });
    ns["_normalize_cost_engines"] = method_object("_normalize_cost_engines", [](py::object self) {
        return normalize_engines(self, "cost_engines", "CostEngineConfig");
    });
    ns["_apply_pnl_engine_allowlist_overrides"] =
        method_object("_apply_pnl_engine_allowlist_overrides", &apply_pnl_engine_allowlist_overrides);
    ns["_normalize_liquidity_features"] = method_object("_normalize_liquidity_features", &normalize_liquidity_features);
    ns["_normalize_transform_pipeline"] = method_object("_normalize_transform_pipeline", &normalize_transform_pipeline);
    ns["_validate_transform_pipeline_per_pool_defaults"] =
        method_object("_validate_transform_pipeline_per_pool_defaults", &validate_transform_pipeline_per_pool_defaults);
    ns["_validate_transform_pipeline_against_allowlists"] =
        method_object("_validate_transform_pipeline_against_allowlists", &validate_transform_pipeline_against_allowlists);
    py::object classmethod = builtins().attr("classmethod");
    py::object staticmethod = builtins().attr("staticmethod");
    ns["from_dict"] = classmethod(py::cpp_function(&from_dict, py::name("from_dict"), py::arg("cls"), py::arg("d")));
    // The sizing values can be passed only by keyword, so two of them cannot be swapped by
    // position.
    ns["for_simulator_test"] = classmethod(py::cpp_function(
        &for_simulator_test, py::name("for_simulator_test"), py::arg("cls"), py::kw_only(),
        py::arg("max_features_per_signal"), py::arg("max_signals_per_strategy"), py::arg("N_alloc"), py::arg("T"),
        py::arg("P")));
    ns["from_db_row"] = staticmethod(py::cpp_function(&from_db_row, py::name("from_db_row"), py::arg("row")));
    ns["from_yaml"] = staticmethod(py::cpp_function(&charter_from_yaml, py::name("from_yaml"), py::arg("path")));

    // With generated equality and no freezing, Python makes instances unhashable, so records
    // cannot serve as dict keys or set members.
    py::object cls = dataclasses_mod().attr("make_dataclass")("CycleCharter", fields, "namespace"_a = ns,
                                                              "eq"_a = true, "module"_a = m.attr("__name__"));
    m.attr("CycleCharter") = cls;

    // Names a caller may read by a run-time name.
    std::size_t nd = 0;
    const char* const* dyn = dynamic_field_names(nd);
    py::list members;
    for (std::size_t i = 0; i < nd; ++i) {
        std::string upper(dyn[i]);
        // The member name is the field name in upper case and the value stays as it is: a field
        // called frequency would give member FREQUENCY with value frequency.
        for (auto& c : upper) c = tmn::ascii::to_upper(c);
        members.append(py::make_tuple(upper, dyn[i]));
    }
    // Members are also strings. Module and qualified name are given explicitly because the enum is
    // created from native code, where Python cannot work them out, and pickling relies on them.
    m.attr("CycleCharterField") = py::module_::import("enum").attr("Enum")(
        "CycleCharterField", members, "module"_a = m.attr("__name__"), "qualname"_a = "CycleCharterField",
        "type"_a = builtins().attr("str"));
    m.attr("_CYCLE_CHARTER_FIELD_NAMES") = builtins().attr("frozenset")(field_names(cls));

    // The default is bound once, at registration. cycle_charter_get recognizes it by identity, so
    // replacing _MISSING on the module afterwards would make an omitted default look like a
    // supplied one.
    m.def("cycle_charter_get", &cycle_charter_get, py::arg("cycle_charter"), py::arg("field"),
          py::arg("default") = m.attr("_MISSING"),
          "Read one field named by a CycleCharterField member, with an optional default.");
    m.def("_coerce_feature_evaluation_config", &coerce_feature_evaluation_config, py::arg("idx_label"),
          py::arg("entry"));
    m.def("_coerce_feature_evaluation_sub_config", &coerce_feature_evaluation_sub_config, py::arg("idx_label"),
          py::arg("record_cls"), py::arg("entry"));
    m.def("effective_transform_options", &effective_transform_options, py::arg("cycle_charter"), py::kw_only(),
          py::arg("category"), "The era's allowed option names of one transform category (empty: no restriction).");
    m.def("effective_universe_rule_ids", &effective_universe_rule_ids, py::arg("cycle_charter"),
          "The era's allowed universe rule ids, as stored.");
    m.def("effective_pnl_engines", &effective_pnl_engines, py::arg("cycle_charter"),
          "The registered engine objects of the era's PnL engine allowlist, by name.");
}

}  // namespace tmn::charter
