// The era-derived rules of a simulation: universe ids and rule ids, pool
// selection and the strategy-to-signal-pool linkage, per-universe pool
// thresholds, the ledger's statistics, the era's simulation options, and the
// transform-stage and rescale helpers.
#include "common.hpp"

#include <array>
#include <cmath>

namespace tmn::sim {

namespace {

// Order matters: the label lookup returns the first truthy value in this order, and the metadata
// search tries the keys in this order within each item.
constexpr std::array<const char*, 4> kIdentifierKeys{{"signal_id", "id", "submission_id", "graph_hash"}};
// The one list of operator names that count as a rescale; is_rescale_name compares against it for
// plain options, configs and composite steps alike.
constexpr std::array<const char*, 3> kRescaleOperators{{"rescale", "latitudinal_resize", "l1_resize"}};

// ----------------------------------------------------------- entry helpers

py::object validate_selected_pool_id(py::object pool_id, py::object field_name) {
    // Only a str with at least one character passes, and it is handed back as the same object;
    // None, numbers and an empty str all end in the ValueError below.
    if (is_str(pool_id) && py::len(pool_id) > 0) return pool_id;
    fail(PyExc_ValueError, cat({field_name, " must be a non-empty string"}));
}

// Whatever does not equal "STRATEGY" is treated as a signal expression. selected_pool_config makes
// the same test to choose its list key, so the two must change together.
py::object selected_pool_field_name(py::object expression_type) {
    return py::str(str_eq(expression_type, "STRATEGY") ? "strategy_pool_id" : "signal_pool_id");
}

py::object resolve_simulation_universe_id(py::object universe_id) {
    // A text is taken as the text it holds: a str subclass's own str() may
    // tell of another universe.
    py::str text = universe_id.is_none()           ? py::str("")
                   : PyUnicode_Check(universe_id.ptr()) ? py::reinterpret_steal<py::str>(
                                                              steal(PyUnicode_FromObject(universe_id.ptr())).release())
                                                        : str_of(universe_id);
    // Stripping comes before the emptiness test, so None, an empty text and one made only of
    // whitespace all end at the default universe, while " a " becomes "a".
    text = py::str(text.attr("strip")());
    if (py::len(text) == 0) return py::str(DEFAULT_VALID_UNIVERSE_ID);
    // The id must hold as one path segment: the whole text may not be "." or "..", though dots
    // inside a longer name are allowed, and neither slash may occur anywhere. The NUL is built
    // with an explicit length because a C literal would end at it and give an empty str, which
    // every text contains. The message quotes the argument as it was passed, before stripping.
    if (str_eq(text, ".") || str_eq(text, "..") || contains(text, py::str("/")) || contains(text, py::str("\\")) ||
        contains(text, py::str(std::string(1, '\0'))))
        fail(PyExc_ValueError, cat({"universe_id must be a single safe path segment, got ", repr_of(universe_id)}));
    return std::move(text);
}

// Builds an inspect.Signature equal to (graph, universe_id=default, *, <pool_parameter_name>,
// metaparameters=None, include_correlation=True, include_mi=True, record=True,
// return_series=False, return_weights=False, fail_fast=True). The pool parameter is keyword-only
// and has no default, so a caller must name it.
py::object pool_v2_signature(py::object pool_parameter_name) {
    py::object Parameter = lib().inspect.attr("Parameter");
    py::object pos = Parameter.attr("POSITIONAL_OR_KEYWORD");
    py::object kw = Parameter.attr("KEYWORD_ONLY");
    py::list params;
    // Positional parameters go in before keyword-only ones, since inspect.Signature rejects a list
    // whose kinds are out of order.
    params.append(Parameter("graph", pos));
    params.append(Parameter("universe_id", pos, py::arg("default") = DEFAULT_VALID_UNIVERSE_ID));
    params.append(Parameter(pool_parameter_name, kw));
    params.append(Parameter("metaparameters", kw, py::arg("default") = py::none()));
    for (const char* name : {"include_correlation", "include_mi", "record"})
        params.append(Parameter(name, kw, py::arg("default") = true));
    for (const char* name : {"return_series", "return_weights"})
        params.append(Parameter(name, kw, py::arg("default") = false));
    params.append(Parameter("fail_fast", kw, py::arg("default") = true));
    return lib().inspect.attr("Signature")(py::arg("parameters") = params);
}

// ----------------------------------------------------------- rule ids

py::object coerce_int_rule_id(py::object value) {
    // bool is a subclass of int in Python, so it has to be turned away before the integer test;
    // otherwise True would pass as rule 1.
    if (value.is_none() || is_bool(value)) return py::none();
    // Rule ids start at 1, so zero and negative numbers give None. An accepted int comes back as
    // the same object, subclass included, which is why universe_options converts it again.
    if (PyLong_Check(value.ptr())) return compare(value, py::int_(0), Py_GT) ? value : py::object(py::none());
    if (is_str(value)) {
        py::object trimmed = value.attr("strip")();
        // isdecimal admits digits only: " 007 " gives 7, while "+5", "-5", "1.0", "1_000" and an
        // empty text give None.
        if (!truthy(trimmed.attr("isdecimal")())) return py::none();
        py::object n;
        // Even an all-digit text can raise ValueError, because CPython may limit how many digits
        // int() parses; that case counts as no rule id, and other errors pass on.
        try {
            n = builtins().attr("int")(trimmed);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return py::none();
        }
        return compare(n, py::int_(0), Py_GT) ? n : py::object(py::none());
    }
    return py::none();
}

py::object resolve_universe_rule_id_for_sdk(py::object cycle_charter, py::object universe_id) {
    // A charter that carries a "universes" key is refused outright, before universe_rules is
    // looked at.
    if (has_key(cycle_charter, "universes")) raise_instance(mattr("SdkRuntimeNotReadyError")());
    py::object rules = get_or(cycle_charter, "universe_rules", py::none());
    if (!is_mapping(rules)) return py::none();
    // The universe id is looked up exactly as given, with no stripping or default. A missing
    // entry, or one that is not a mapping, gives None rather than an error.
    py::object entry = rules.attr("get")(universe_id);
    if (!is_mapping(entry)) return py::none();
    return mattr("_coerce_int_rule_id")(entry.attr("get")("rule_id"));
}

py::object resolve_pool_universe_thresholds(py::object pool_cfg, py::object universe_rule_id) {
    py::object universes = get_or(pool_cfg, "universes", py::dict());
    if (!is_mapping(universes)) return py::dict();
    // All keys are checked before the lookup, even when no rule id was given: each must be an int
    // above zero and not a bool. A key such as "3" in text form therefore raises instead of
    // silently never matching the integer 3.
    for (py::handle key : universes) {
        if (is_bool(key) || !PyLong_Check(key.ptr()) || !compare(key, py::int_(0), Py_GT))
            raise_instance(mattr("SdkRuntimeNotReadyError")());
    }
    // An unknown rule id and a rule without thresholds both yield an empty dict, so the caller
    // sees no overrides in either case.
    if (!universe_rule_id.is_none() && contains(universes, universe_rule_id)) return universes[universe_rule_id];
    return py::dict();
}

// ----------------------------------------------------------- pools

py::object selected_pool_config(py::object era_cfg, py::object expression_type, py::object selected_pool_id) {
    // The field name serves only the error text; the list key on the next line decides where the
    // pool is looked for.
    py::object field_name = mattr("_selected_pool_field_name")(expression_type);
    const char* key = str_eq(expression_type, "STRATEGY") ? "strategy_pools" : "signal_pools";
    py::object pools = get_or(era_cfg, key, py::list());
    // Only a non-empty list is accepted here; a tuple or a mapping of pools raises just as a
    // missing key does.
    if (!PyList_Check(pools.ptr()) || py::len(pools) == 0)
        fail(PyExc_ValueError,
             cat({"cycle_charter must contain a '", key, "' key with at least one pool definition."}));
    py::dict index;
    // Pools are indexed by name, so when two share a name the later definition wins. A pool
    // without a "name" raises here, even if another pool was asked for.
    for (py::handle pool : pools) index[pool["name"]] = pool;
    if (dict_has(index, selected_pool_id)) return dict_get(index, selected_pool_id);
    py::list names = builtins().attr("list")(index);
    fail(PyExc_ValueError,
         cat({"Unknown ", field_name, " '", selected_pool_id, "'. Available ", key, ": ", repr_of(names), ". Valid ",
              field_name, " values include: ", py::str(", ").attr("join")(names)}));
}

py::object strategy_signal_pool_id(py::object strategy_pool_cfg, py::object strategy_pool_id) {
    py::object value = get_or(strategy_pool_cfg, "signal_pool_name", py::none());
    // The link is mandatory for a strategy pool: a missing, empty or non-str signal_pool_name
    // raises and names the strategy pool.
    if (is_str(value) && py::len(value) > 0) return value;
    fail(PyExc_ValueError,
         cat({"Strategy pool '", strategy_pool_id, "' must declare a linked signal pool via signal_pool_name."}));
}

py::object metadata_for_signal_ref(py::object ref, py::object metadata) {
    // A reference that is itself a mapping serves as its own metadata, and the separate metadata
    // argument is then ignored.
    if (is_mapping(ref)) return ref;
    if (is_mapping(metadata)) {
        // The reference is tried as it stands first and then as text, so the integer 7 also finds
        // an entry stored under "7". If neither is present, get returns None.
        if (contains(metadata, ref)) return metadata[ref];
        return metadata.attr("get")(str_of(ref));
    }
    if (PyList_Check(metadata.ptr())) {
        // A list is scanned in order and the first item with any identifier key equal to the
        // reference wins. Items that are not mappings are skipped, and here there is no second try
        // with the text form.
        for (py::handle item : metadata) {
            if (!is_mapping(item)) continue;
            for (const char* k : kIdentifierKeys) {
                py::object v = item.attr("get")(k);
                if (truthy(steal(PyObject_RichCompare(v.ptr(), ref.ptr(), Py_EQ)))) return borrow(item);
            }
        }
    }
    return py::none();
}

py::object metadata_signal_pool_id(py::object metadata) {
    if (!is_mapping(metadata)) return py::none();
    py::object v = metadata.attr("get")("signal_pool_id");
    // Only a non-empty str counts as a known pool; anything else becomes None, which the pool
    // validation reads as unknown.
    if (is_str(v) && py::len(v) > 0) return v;
    return py::none();
}

py::object signal_ref_label(py::object ref, py::object metadata) {
    // A mapping reference takes the place of the metadata passed in, matching the precedence in
    // metadata_for_signal_ref.
    if (is_mapping(ref)) metadata = ref;
    if (is_mapping(metadata)) {
        for (const char* k : kIdentifierKeys) {
            py::object v = metadata.attr("get")(k);
            // Empty values are passed over: {"signal_id": "", "id": 5} gives 5. The value keeps
            // its type, so callers that need text convert it themselves.
            if (truthy(v)) return v;
        }
    }
    // With no usable identifier the reference itself is the label, so an error message can still
    // point at the signal.
    return ref;
}

py::object validate_strategy_useful_signal_pools(py::object strategy_pool_id, py::object strategy_pool_cfg,
                                                 py::object useful_signals, py::object useful_signal_metadata) {
    // None means no signals were supplied, and the pool link is then not required. An empty list
    // does go on to the next line, so it still raises if the strategy pool declares no link.
    if (useful_signals.is_none()) return py::none();
    py::object linked = mattr("_strategy_signal_pool_id")(strategy_pool_cfg, strategy_pool_id);
    for (py::handle ref : useful_signals) {
        py::object meta = mattr("_metadata_for_signal_ref")(ref, useful_signal_metadata);
        py::object pool = mattr("_metadata_signal_pool_id")(meta);
        // A signal whose pool is unknown is let through; only a pool that is known and differs
        // from the linked one raises, and the first such signal ends the loop.
        if (pool.is_none() || compare(pool, linked, Py_EQ)) continue;
        py::object label = mattr("_signal_ref_label")(ref, meta);
        fail(PyExc_ValueError,
             cat({"Strategy pool '", strategy_pool_id, "' is linked to signal pool '", linked, "', but useful signal '",
                  label, "' belongs to signal pool '", pool,
                  "'. Strategies may only reference useful signals from the same pool."}));
    }
    return py::none();
}

py::object strategy_referenced_signal_ids(py::object useful_signals, py::object useful_signal_metadata,
                                          py::object pool_cfg) {
    py::list ids;
    if (truthy(useful_signals)) {
        for (py::handle ref : useful_signals) {
            py::object meta = mattr("_metadata_for_signal_ref")(ref, useful_signal_metadata);
            py::object label = mattr("_signal_ref_label")(ref, meta);
            // References with a falsy label are dropped; the rest are kept as text in their given
            // order, duplicates included.
            if (truthy(label)) ids.append(str_of(label));
        }
    }
    // The pool's found_signal_ids are a fallback for when no explicit reference produced a label;
    // the two sources are never merged.
    if (py::len(ids) > 0) return std::move(ids);
    for (py::handle sid : get_or(pool_cfg, "found_signal_ids", py::list())) ids.append(str_of(sid));
    return std::move(ids);
}

// ----------------------------------------------------------- statistics

py::object tracking_metric(py::object value, py::object dflt) {
    py::object f;
    try {
        // Conversion follows Python's float(), so numeric text such as "1.5" is accepted.
        // TypeError and ValueError give the default, while others pass on, such as the
        // OverflowError from an int too large for a double.
        f = builtins().attr("float")(value);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return dflt;
        throw;
    }
    const double d = PyFloat_AsDouble(f.ptr());
    // NaN and both infinities are replaced by the default too, so with a finite default the result
    // is finite.
    if (!std::isfinite(d)) return dflt;
    return f;
}

py::object build_tracking_stats(py::object bt_stats, py::object per_column_stats, py::object cycle_charter) {
    py::list dflt_cols;
    dflt_cols.append("gross_returns");
    py::object columns = cycle_charter.attr("get")("evaluation_pnl_columns", dflt_cols);
    // Only the first evaluation column supplies the per-column figures; an empty or None column
    // list falls back to gross_returns.
    py::object primary = truthy(columns) ? py::object(columns[py::int_(0)]) : py::object(py::str("gross_returns"));
    py::object col_stats = truthy(per_column_stats) ? per_column_stats : py::object(py::dict());
    py::object metric = mattr("_tracking_metric");
    // Keys are the column name plus a suffix, for example "gross_returns" and "_sharpe" give
    // "gross_returns_sharpe". A missing key reads as 0.0, and a present but unusable value becomes
    // 0.0 through the metric's bound default.
    auto column_metric = [&](const char* suffix) {
        return metric(col_stats.attr("get")(cat({primary, suffix}), 0.0));
    };
    py::object sharpe = column_metric("_sharpe");
    py::object returns = column_metric("_returns");
    py::object drawdown = column_metric("_drawdown");
    py::object quality = column_metric("_quality_score");
    py::object turnover = metric(bt_stats.attr("avg_turnover"));
    py::object delta = metric(bt_stats.attr("delta_exposure"));
    py::object max_weight = metric(bt_stats.attr("max_weight"));
    py::object liquidity = bt_stats.attr("liquidity_metrics");
    py::object custom = bt_stats.attr("custom_stats");
    // dict() makes a shallow copy, so adding or removing top-level keys in the recorded stats
    // leaves bt_stats alone; None or an empty value becomes a new empty dict.
    auto as_dict = [](py::object v) { return truthy(v) ? builtins().attr("dict")(v) : py::object(py::dict()); };
    py::dict kw;
    kw["sharpe"] = sharpe;
    kw["returns"] = returns;
    kw["turnover"] = turnover;
    kw["drawdown"] = drawdown;
    kw["delta_exposure"] = delta;
    kw["max_weight"] = max_weight;
    kw["quality_score"] = quality;
    // The correlation is a fixed 0.0 here; neither input is consulted for it.
    kw["correlation"] = 0.0;
    kw["liquidity_metrics"] = as_dict(liquidity);
    kw["custom_stats"] = as_dict(custom);
    return mattr("_TrackingStats")(**kw);
}

// ----------------------------------------------------------- options

// A field of the era configuration: by key for a mapping (the form the
// runtime's coercion returns), else by attribute.
py::object charter_field(py::object cc, const char* name) {
    // The two forms differ on a missing field: a mapping gives None, an object raises
    // AttributeError.
    if (is_mapping(cc)) return cc.attr("get")(name);
    return cc.attr(name);
}

py::object universe_options(py::object cycle_charter) {
    py::object coerce = mattr("_coerce_int_rule_id");
    // Allowed ids go through the same coercion as the rules' ids, so "3" in one place matches 3 in
    // the other; values that coerce to None are left out.
    py::set allowed;
    py::object allowed_src = charter_field(cycle_charter, "allowed_universes");
    if (truthy(allowed_src))
        for (py::handle v : allowed_src) {
            py::object r = coerce(v);
            if (!r.is_none()) allowed.add(r);
        }
    py::object rules = charter_field(cycle_charter, "universe_rules");
    if (!truthy(rules)) rules = py::dict();
    py::list out;
    if (!is_dict(rules)) return std::move(out);
    py::list pairs = builtins().attr("list")(rules.attr("items")());
    // Sorting by the text of the name gives a stable listing and lets keys of mixed types be
    // ordered. The order is textual, so "10" comes before "9".
    py::object key = py::cpp_function([](py::object pair) { return str_of(pair[py::int_(0)]); });
    pairs.attr("sort")(py::arg("key") = key);
    for (py::handle pair : pairs) {
        py::object name = pair[py::int_(0)];
        py::object entry = pair[py::int_(1)];
        if (!is_dict(entry)) continue;
        // An entry needs a valid rule_id to be listed at all; market_id and pool_id are optional
        // further down, and their keys are left out when the value does not coerce.
        py::object rule_id = coerce(dict_get(entry, "rule_id"));
        if (rule_id.is_none()) continue;
        // The filter applies only when the allowed set holds at least one usable id; an empty set
        // lists every universe with a valid rule.
        if (py::len(allowed) > 0 && !contains(allowed, rule_id)) continue;
        py::dict option;
        // Plain ints: the coercion hands an int subclass (an IntEnum) back as it
        // is. int's own conversion copies the value; int() would call a
        // subclass's __int__, which may tell of another number.
        auto plain = [](py::handle n) { return steal(PyLong_Type.tp_as_number->nb_int(n.ptr())); };
        // A text name is the universe's name as it stands (as a plain str):
        // str() of a str-valued enum member gives 'Enum.MEMBER', a name no
        // simulation call finds among the era's universe rules.
        option["id"] = is_str(name) ? steal(PyUnicode_FromObject(name.ptr())) : py::object(str_of(name));
        option["rule_id"] = plain(rule_id);
        py::object market = coerce(dict_get(entry, "market_id"));
        if (!market.is_none()) option["market_id"] = plain(market);
        py::object pool = coerce(dict_get(entry, "pool_id"));
        if (!pool.is_none()) option["pool_id"] = plain(pool);
        out.append(option);
    }
    return std::move(out);
}

// The era's own catalogs only: modules of a development tree that happen to
// be importable from the working directory are never probed.
py::object build_v1_pipeline_options(py::object cycle_charter) {
    // The import happens at call time, so loading this module does not pull in the catalog module.
    return import_module("tallowmere.local_server.index_backstops").attr("build_v1_pipeline_options")(cycle_charter);
}

py::object build_engine_definitions(py::object cycle_charter) {
    return import_module("tallowmere.local_server.index_backstops").attr("build_engine_definitions")(cycle_charter);
}

// Bound as the interpreter binds `def effective_simulation_options(cycle_charter)`:
// a generic "incompatible function arguments" text quoted the whole era
// configuration and named no wrong keyword.
py::object effective_simulation_options(py::args args, py::kwargs kwargs) {
    static const char* const params[] = {"cycle_charter"};
    py::object cycle_charter = bind_worded("effective_simulation_options", params, 1, 1, args, kwargs)[0];
    py::object coerce = import_module("tallowmere._runtime").attr("sdk_cycle_charter_from_dict");
    // The charter is coerced once and the same typed object feeds all three builders, so the three
    // parts of the result describe the same configuration. An exception from any of them
    // propagates and no partial result is returned.
    py::object typed = coerce(cycle_charter);
    py::object universes = mattr("_universe_options")(typed);
    py::object pipeline = mattr("_build_v1_pipeline_options")(typed);
    py::object engines = mattr("_build_engine_definitions")(typed);
    py::dict out;
    out["universe_options"] = universes;
    out["pipeline_options"] = pipeline;
    out["engine_definitions"] = engines;
    return std::move(out);
}

// ----------------------------------------------------------- stages

py::object stage_value(py::object stage, py::object name, py::object dflt) {
    // A dict stage is read by key only, never by attribute, so a stage name cannot collide with a
    // dict method such as "items".
    if (is_dict(stage)) return stage.attr("get")(name, dflt);
    PyObject* r = PyObject_GetAttr(stage.ptr(), name.ptr());
    if (r) return steal(r);
    // Only a missing attribute leads to the default. Any other exception, for instance from a
    // property, is rethrown, and the handled one must be cleared before returning to Python.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return dflt;
}

py::object resolved_stage_option(py::object stage, py::object metaparameters) {
    py::object name = stage_value(stage, py::str("name"), py::none());
    // A metaparameter under the stage's name overrides the stage's default, and presence alone
    // decides, so an explicit None wins as well. For example, a stage named "normalization" with
    // default "x" and metaparameters {"normalization": "rescale"} resolves to "rescale".
    if (is_dict(metaparameters) && contains(metaparameters, name)) return metaparameters[name];
    return stage_value(stage, py::str("default"), py::none());
}

bool is_rescale_name(py::handle v) {
    if (!is_str(v)) {
        // A value that is not a str is compared by Python equality, so an object that declares
        // itself equal to one of the names also counts.
        for (const char* n : kRescaleOperators)
            if (compare(v, py::str(n), Py_EQ)) return true;
        return false;
    }
    for (const char* n : kRescaleOperators)
        if (str_eq(v, n)) return true;
    return false;
}

bool option_uses_rescale(py::object option, py::object option_config) {
    // The option's own name is enough, whatever its config says; the config is consulted only when
    // the name is not a rescale operator.
    if (is_rescale_name(option)) return true;
    if (!is_dict(option_config)) return false;
    py::object op = option_config.attr("get")("rotation");
    // "transform" is read only when "rotation" is absent or empty, so a filled "rotation" hides
    // it. Either way the composite steps below are still examined.
    if (!truthy(op)) op = option_config.attr("get")("transform");
    if (is_rescale_name(op)) return true;
    py::object composite = option_config.attr("get")("composite");
    if (!is_list_or_tuple(composite)) return false;
    for (py::handle step : composite) {
        if (is_str(step)) {
            if (is_rescale_name(step)) return true;
        } else if (is_dict(step)) {
            // A step is named by the first truthy value among name, rotation and transform. The
            // search goes one level deep: a composite nested inside a step is not followed.
            py::object n = step.attr("get")("name");
            if (!truthy(n)) n = step.attr("get")("rotation");
            if (!truthy(n)) n = step.attr("get")("transform");
            if (is_rescale_name(n)) return true;
        }
    }
    return false;
}

bool pipeline_applies_rescale(py::object transform_pipeline, py::object metaparameters) {
    if (!truthy(transform_pipeline)) return false;
    for (py::handle stage_h : transform_pipeline) {
        py::object stage = borrow(stage_h);
        // The option is resolved first because it is also the key into option_configs; the answer
        // thus reflects the choice in force, not every option the stage offers.
        py::object option = resolved_stage_option(stage, metaparameters);
        py::object configs = stage_value(stage, py::str("option_configs"), py::none());
        py::object config = is_dict(configs) ? configs.attr("get")(option) : py::object(py::none());
        // One matching stage settles the question, and later stages are not resolved.
        if (option_uses_rescale(option, config)) return true;
    }
    return false;
}

py::object finalize_rescaled_weights(py::object weights) {
    py::module_ np = py::module_::import("numpy");
    py::object f64 = np.attr("float64");
    py::object arr = np.attr("asarray")(weights, py::arg("dtype") = f64);
    const int ndim = py::int_(arr.attr("ndim"));
    // A scalar has no row to scale and is returned as a float64 array without the NaN and infinity
    // replacement below.
    if (ndim == 0) return arr;
    // asarray may return the caller's own array when it is already float64, so the work goes on a
    // copy; the writes further down would otherwise change the caller's weights. Non-finite
    // entries become 0 first, since a single NaN would spoil its whole row's sum.
    arr = np.attr("nan_to_num")(arr.attr("copy")(), py::arg("nan") = 0.0, py::arg("posinf") = 0.0,
                                py::arg("neginf") = 0.0);
    py::object matrix;
    if (ndim == 1)
        matrix = arr.attr("reshape")(1, -1);
    else if (ndim == 2)
        matrix = arr;
    else
        return np.attr("ascontiguousarray")(arr, py::arg("dtype") = f64);
    // Each row is divided by the sum of its absolute values: [2, -1, 1] has the sum 4 and becomes
    // [0.5, -0.25, 0.25]. Signs are kept and the absolute values then add up to 1.
    py::object sums = np.attr("sum")(np.attr("abs")(matrix), py::arg("axis") = 1);
    // Rows that are entirely zero are left out of the division, which would turn them into NaN,
    // and stay zero.
    py::object nonzero = sums.attr("__gt__")(0.0);
    if (truthy(np.attr("any")(nonzero))) {
        // The sums are shaped into a column so that broadcasting divides each row by its own sum
        // rather than pairing sums with columns.
        py::object row_sums = py::object(sums[nonzero]).attr("reshape")(-1, 1);
        py::object scaled = py::object(matrix[nonzero]).attr("__truediv__")(row_sums);
        // Selecting by a boolean mask yields a copy, so the scaled rows must be written back;
        // since matrix is arr or a view of it, the return below sees them.
        matrix.attr("__setitem__")(nonzero, scaled);
    }
    return np.attr("ascontiguousarray")(arr, py::arg("dtype") = f64);
}

}  // namespace

void bind_options(py::module_& m) {
    // The underscored names bound here are also the strings that the functions above pass to
    // mattr, so a rename must be made in both places.
    m.def("_validate_selected_pool_id", &validate_selected_pool_id, py::arg("pool_id"), py::arg("field_name"));
    m.def("_selected_pool_field_name", &selected_pool_field_name, py::arg("expression_type"));
    m.def("_resolve_simulation_universe_id", &resolve_simulation_universe_id, py::arg("universe_id"));
    m.def("_pool_v2_signature", &pool_v2_signature, py::arg("pool_parameter_name"));
    m.def("_coerce_int_rule_id", &coerce_int_rule_id, py::arg("value"));
    // Keyword callers must use the names given in py::arg, which can differ from the C++
    // parameter: here it is era_cfg, not cycle_charter.
    m.def("_resolve_universe_rule_id_for_sdk", &resolve_universe_rule_id_for_sdk, py::arg("era_cfg"),
          py::arg("universe_id"));
    m.def("_resolve_pool_universe_thresholds", &resolve_pool_universe_thresholds, py::arg("pool_cfg"),
          py::arg("universe_rule_id"));
    m.def("_selected_pool_config", &selected_pool_config, py::arg("era_cfg"), py::arg("expression_type"),
          py::arg("selected_pool_id"));
    m.def("_strategy_signal_pool_id", &strategy_signal_pool_id, py::arg("strategy_pool_cfg"),
          py::arg("strategy_pool_id"));
    m.def("_metadata_for_signal_ref", &metadata_for_signal_ref, py::arg("signal_ref"),
          py::arg("useful_signal_metadata"));
    m.def("_metadata_signal_pool_id", &metadata_signal_pool_id, py::arg("metadata"));
    m.def("_signal_ref_label", &signal_ref_label, py::arg("signal_ref"), py::arg("metadata"));
    m.def("_validate_strategy_useful_signal_pools", &validate_strategy_useful_signal_pools,
          py::arg("strategy_pool_id"), py::arg("strategy_pool_cfg"), py::arg("useful_signals"),
          py::arg("useful_signal_metadata"));
    m.def("_strategy_referenced_signal_ids", &strategy_referenced_signal_ids, py::arg("useful_signals"),
          py::arg("useful_signal_metadata"), py::arg("pool_cfg"));
    // This default is relied on within the file: build_tracking_stats calls the metric with one
    // argument and expects 0.0 for unusable values.
    m.def("_tracking_metric", &tracking_metric, py::arg("value"), py::arg("default") = 0.0);
    m.def("_build_tracking_stats", &build_tracking_stats, py::arg("bt_stats"), py::arg("per_column_stats"),
          py::arg("cycle_charter"));
    m.attr("_V1_PIPELINE_STAGE_NAMES") = py::make_tuple("winsorization", "neutralization", "normalization");
    m.def("_universe_options", &universe_options, py::arg("cycle_charter"));
    m.def("_build_v1_pipeline_options", &build_v1_pipeline_options, py::arg("cycle_charter"));
    m.def("_build_engine_definitions", &build_engine_definitions, py::arg("cycle_charter"));
    m.def("effective_simulation_options", &effective_simulation_options,
          "effective_simulation_options(cycle_charter)\n\n"
          "Describe what the era offers for simulation: universe options, transform pipeline options by stage, "
          "and the profit-and-loss and cost engines with whether the era allows each.");
    m.def("_stage_value", &stage_value, py::arg("stage"), py::arg("name"), py::arg("default") = py::none());
    // The same function under a second name; only the keyword for the looked-up field differs, key
    // here and name above.
    m.def("_stage_attr", &stage_value, py::arg("stage"), py::arg("key"), py::arg("default") = py::none());
    m.def("_resolved_stage_option", &resolved_stage_option, py::arg("stage"), py::arg("metaparameters"));
    m.def("_option_uses_rescale", &option_uses_rescale, py::arg("option"), py::arg("option_config") = py::none());
    m.def("_pipeline_applies_rescale", &pipeline_applies_rescale, py::arg("transform_pipeline"),
          py::arg("metaparameters"));
    m.def("_finalize_rescaled_weights", &finalize_rescaled_weights, py::arg("weights"));
}

}  // namespace tmn::sim
