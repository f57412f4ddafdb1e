// Fallbacks for an era's simulation options when the development catalogs
// are not installed: the v1 transform-pipeline options and the PnL and cost
// engine definitions, derived from an era configuration alone. The era
// configuration may be a CycleCharter (fields read by attribute) or a plain
// mapping (fields read by key); a malformed field is a ValueError naming its
// path from "cycle_charter".
#include <pybind11/pybind11.h>

#include <string>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace py = pybind11;
using tmn::join_str;
using tmn::repr_of;
using tmn::steal;
using tmn::str_of;

namespace {

// The module's tables, each also referenced here: rebinding a module name
// must not free what the fallbacks read.
PyObject* g_missing = nullptr;         // _MISSING
// Raw pointers rather than py::object: they have no destructor, so nothing is released at process
// exit, when the interpreter may already be gone. The module's init function below fills them all.
PyObject* g_mapping_abc = nullptr;     // collections.abc.Mapping
PyObject* g_stage_names = nullptr;     // _V1_PIPELINE_STAGE_NAMES
PyObject* g_retired = nullptr;         // _RETIRED_PIPELINE_OPTIONS
PyObject* g_labels = nullptr;          // _DISPLAY_LABELS
PyObject* g_engines = nullptr;         // _ENGINE_DEFINITIONS
// The config keys that rotation_sequence reads for itself. A further key given a meaning there
// must be added here too, or option_params would also pass it on as an ordinary parameter.
PyObject* g_interpreted_keys = nullptr;  // ("rotation", "composite")

// Joins the parts into the message of a ValueError and raises it. The parts are borrowed handles,
// mostly to temporaries that live until the calling statement ends, so they must not be kept.
// Being noreturn, it may stand as the last statement of a function that returns a value.
[[noreturn]] void refuse(std::initializer_list<py::handle> parts) {
    tmn::raise_instance(py::handle(PyExc_ValueError)(join_str(parts)));
}

py::str s(const char* text) { return py::str(text); }

py::str decimal(Py_ssize_t i) { return py::str(std::to_string(i)); }

// The dict check comes first as a shortcut; other types need the slower instance check against the
// abstract class, which also admits mappings that do not derive from dict.
bool is_mapping(py::handle v) { return PyDict_Check(v.ptr()) || tmn::is_instance(v, g_mapping_abc); }

py::object getitem(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

// dict(x): a new dict even when x already is one.
py::object new_dict(py::handle x) {
    // Calling the dict type accepts any mapping that is_mapping lets through, whereas PyDict_Copy
    // takes real dicts only. The copy is shallow: the values are shared with x.
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), x.ptr()));
}

// ------------------------------------------------------------------ field readers

py::object read_field(py::handle value, py::handle key, py::handle context, py::handle dflt) {
    // The kind of the value decides the lookup: a mapping is never tried by attribute, so a key
    // named "items" cannot be confused with the method. A field that is present but None is
    // returned as None; the default stands in only for an absent one.
    if (is_mapping(value)) {
        // Testing for the key first keeps a defaultdict from inventing and storing an entry for a
        // missing field.
        if (tmn::contains(value, key)) return getitem(value, key);
    } else {
        PyObject* r = PyObject_GetAttr(value.ptr(), key.ptr());
        if (r) return py::reinterpret_steal<py::object>(r);
        // Only AttributeError means "missing". An error of another type raised inside a property
        // reaches the caller unchanged instead of being hidden behind the default.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    // Compared by identity with the private sentinel, so None remains usable as a real default, as
    // optional_mapping_field needs.
    if (dflt.ptr() == g_missing) refuse({str_of(context), s("."), str_of(key), s(" is required")});
    return tmn::borrow(dflt);
}

py::list as_list(py::handle value, py::handle context) {
    PyObject* v = value.ptr();
    // Text, bytes and mappings are iterable too and would otherwise turn silently into lists of
    // characters, integers or keys: "abc" would become three option ids.
    if (PyUnicode_Check(v) || PyBytes_Check(v) || is_mapping(value)) refuse({str_of(context), s(" must be a list")});
    PyObject* it = PyObject_GetIter(v);
    if (!it) {
        // Only a failure to iterate at all is reworded as "must be a list". Tuples, sets and
        // generators pass, and an error raised while the items are being produced is not reworded.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        refuse({str_of(context), s(" must be a list")});
    }
    py::object iter = steal(it);
    return py::reinterpret_steal<py::list>(steal(PySequence_List(iter.ptr())).release());
}

// Extends an error path by one field: "cycle_charter.transform_pipeline[2]" and "options" give
// "cycle_charter.transform_pipeline[2].options".
py::str field_context(py::handle context, py::handle key) { return join_str({str_of(context), s("."), str_of(key)}); }

py::list required_list_field(py::handle value, py::handle key, py::handle context) {
    return as_list(read_field(value, key, context, g_missing), field_context(context, key));
}

// An absent field and an explicit None both give a new empty dict. A mapping that is present is
// returned itself, not copied, so callers that store or change it take a new_dict first.
py::object optional_mapping_field(py::handle value, py::handle key, py::handle context) {
    py::object field = read_field(value, key, context, py::none());
    if (field.is_none()) return py::dict();
    if (is_mapping(field)) return field;
    refuse({field_context(context, key), s(" must be a mapping")});
}

py::object required_string_field(py::handle value, py::handle key, py::handle context) {
    py::object field = read_field(value, key, context, g_missing);
    // The type test must come first, because PyUnicode_GET_LENGTH is valid on str objects only.
    // Whitespace is not stripped, so " " counts as non-empty.
    if (PyUnicode_Check(field.ptr()) && PyUnicode_GET_LENGTH(field.ptr()) > 0) return field;
    refuse({field_context(context, key), s(" must be a non-empty string")});
}

// ------------------------------------------------------------------ v1 pipeline options

py::object stage_option_configs(py::handle stage, py::handle context) {
    return optional_mapping_field(stage, s("option_configs"), context);
}

// A str, subclasses included, is handed on as the same object; anything else goes through str(),
// so an option listed as 5 becomes "5".
py::str as_text(py::handle item) {
    if (PyUnicode_Check(item.ptr())) return py::reinterpret_borrow<py::str>(item);
    return str_of(item);
}

py::list stage_options(py::handle stage, py::handle context) {
    py::list out;
    for (py::handle item : required_list_field(stage, s("options"), context)) out.append(as_text(item));
    return out;
}

// Retirement belongs to the pair, not to the id alone: the same option id under another stage is
// still offered.
bool retired(py::handle stage_name, py::handle option_id) {
    py::tuple pair = py::make_tuple(stage_name, option_id);
    return tmn::contains(g_retired, pair);
}

// The set of option ids that the charter allows for a stage, read from the field "allowed_" plus
// the stage name, such as allowed_normalization. The field must exist, though it may be empty.
// Retired ids are dropped here, so a list naming nothing else also comes out empty, which
// build_v1_pipeline_options takes as no restriction.
py::object allowlist_for_stage(py::handle cycle_charter, py::handle stage_name) {
    py::str field = join_str({s("allowed_"), str_of(stage_name)});
    py::object out = steal(PySet_New(nullptr));
    for (py::handle item : required_list_field(cycle_charter, field, s("cycle_charter"))) {
        py::str option_id = str_of(item);
        if (!retired(stage_name, option_id) && PySet_Add(out.ptr(), option_id.ptr()) < 0)
            throw py::error_already_set();
    }
    return out;
}

// The option's configuration without the keys that shape its rotation sequence.
py::dict option_params(py::handle option_config) {
    py::dict params;
    // Goes through the items() method rather than the dict C API, since _rotation_sequence is
    // callable from Python and may be given a mapping that is no dict.
    py::object it = steal(PyObject_GetIter(option_config.attr("items")().ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        auto [key, value] = tmn::unpack2(steal(p));
        if (!tmn::contains(g_interpreted_keys, key)) params[key] = value;
    }
    // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
    // apart. Without this check a failed iteration would pass for a complete result.
    if (PyErr_Occurred()) throw py::error_already_set();
    return params;
}

py::dict rotation_step(py::handle name, py::handle params) {
    py::dict step;
    step["name"] = name;
    step["params"] = params;
    return step;
}

// Turns one option's configuration into a list of {name, params} steps. A composite list gives one
// step per item and takes precedence: rotation is then neither used nor checked. Otherwise there
// is a single step, named by rotation or, failing that, by the option id. For id "a" and config
// {"rotation": "b", "limit": 2} the result is [{"name": "b", "params": {"limit": 2}}].
py::list rotation_sequence(py::object option_id, py::object option_config, py::object context) {
    // An explicit None counts the same as an absent key and falls through to the single-step form.
    py::object composite = tmn::contains(option_config, s("composite")) ? getitem(option_config, s("composite"))
                                                                         : py::none();
    // Only a real list is accepted here; a tuple is refused further down, unlike the fields read
    // through as_list. An empty list gives an empty sequence, not the single-step fallback.
    if (PyList_Check(composite.ptr())) {
        py::list seq;
        Py_ssize_t idx = 0;
        py::object it = steal(PyObject_GetIter(composite.ptr()));
        while (PyObject* p = PyIter_Next(it.ptr())) {
            py::object step = steal(p);
            py::str step_ctx = join_str({str_of(context), s(".composite["), decimal(idx++), s("]")});
            if (!is_mapping(step)) refuse({step_ctx, s(" must be a mapping")});
            py::object name = required_string_field(step, s("name"), step_ctx);
            py::object config = optional_mapping_field(step, s("config"), step_ctx);
            // The step's config is copied whole: rotation and composite have no special meaning
            // inside a composite step, so they are not filtered out.
            seq.append(rotation_step(name, new_dict(config)));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return seq;
    }
    if (!composite.is_none()) refuse({str_of(context), s(".composite must be a list")});
    py::object rotation = option_id;
    if (tmn::contains(option_config, s("rotation"))) {
        rotation = getitem(option_config, s("rotation"));
        if (!PyUnicode_Check(rotation.ptr()) || PyUnicode_GET_LENGTH(rotation.ptr()) == 0)
            refuse({str_of(context), s(".rotation must be a non-empty string")});
    }
    // The remaining config keys become the parameters of the one step.
    py::list seq;
    seq.append(rotation_step(rotation, option_params(option_config)));
    return seq;
}

// The option id between single quotes, escaped as repr escapes it.
py::str quoted_id(py::handle option_id) {
    // Calls str's own repr directly, so a str subclass that overrides __repr__ cannot change the
    // quoting that the slice below relies on.
    py::str shown = steal(PyUnicode_Type.tp_repr(option_id.ptr()));
    py::str inner = steal(PySequence_GetSlice(shown.ptr(), 1, PyUnicode_GET_LENGTH(shown.ptr()) - 1));
    // repr picks double quotes when the text holds a single quote and no double one, and then
    // leaves the single quote bare. It is escaped here to suit the fixed outer quotes: it's has
    // the repr "it's" and comes out as 'it\'s'.
    if (PyUnicode_READ_CHAR(shown.ptr(), 0) == '"')
        inner = steal(PyUnicode_Replace(inner.ptr(), py::str("'").ptr(), py::str("\\'").ptr(), -1));
    return join_str({s("'"), inner, s("'")});
}

py::dict build_v1_pipeline_options(py::object cycle_charter) {
    py::dict result;
    // Each known stage gets its list up front, in table order, so the result has the same keys
    // whether the charter is None, omits a stage or orders its pipeline differently.
    for (py::handle name : py::reinterpret_borrow<py::tuple>(g_stage_names)) result[name] = py::list();
    if (cycle_charter.is_none()) return result;
    py::list pipeline = required_list_field(cycle_charter, s("transform_pipeline"), s("cycle_charter"));
    Py_ssize_t position = 0;
    for (py::handle stage : pipeline) {
        // The position advances for skipped stages as well, so the index in an error message is
        // the one in the charter's own list.
        py::str stage_ctx = join_str({s("cycle_charter.transform_pipeline["), decimal(position++), s("]")});
        py::object stage_name = required_string_field(stage, s("name"), stage_ctx);
        // A stage outside the table still needs a valid name, but its options, configs and
        // allowlist are never read, so they cannot cause an error.
        if (!tmn::contains(g_stage_names, stage_name)) continue;
        py::object configs = stage_option_configs(stage, stage_ctx);
        py::object allowlist = allowlist_for_stage(cycle_charter, stage_name);
        // Decided once per stage: an empty allowlist leaves v1 open to all of the stage's options,
        // otherwise only the listed ids are available.
        const bool unrestricted = PySet_GET_SIZE(allowlist.ptr()) == 0;
        // This is the list already held by result, so appending to it fills the result in place. A
        // stage name that occurs twice in the pipeline adds to the same list.
        py::object entries = getitem(result, stage_name);
        for (py::handle option_id : stage_options(stage, stage_ctx)) {
            if (retired(stage_name, option_id)) continue;
            // A copy, so the entry's contents are built without touching the charter's own
            // mapping; an option with no configuration gets an empty one.
            py::object config = tmn::contains(configs, option_id) ? new_dict(getitem(configs, option_id)) : py::dict();
            py::str option_ctx = join_str({stage_ctx, s(".option_configs["), quoted_id(option_id), s("]")});
            py::object label = tmn::dict_get(g_labels, option_id);
            py::dict entry;
            entry["stage"] = stage_name;
            entry["option_id"] = option_id;
            // Ids without a label in the table are shown as they are: "clip_0_05" gives "Fixed
            // 0.05 Clip", while "clip_0_2" stays "clip_0_2".
            entry["display_label"] = label.is_none() ? tmn::borrow(option_id) : label;
            entry["rotation_sequence"] = rotation_sequence(tmn::borrow(option_id), config, option_ctx);
            // A second call makes a dict separate from the one in the rotation sequence, so adding
            // or removing a key in one leaves the other alone. For a composite option these are
            // the keys beside the composite list.
            entry["params"] = option_params(config);
            entry["required_features"] = py::int_(0);
            entry["available_in_v1"] = py::bool_(unrestricted || tmn::contains(allowlist, option_id));
            entry["available_in_v2"] = py::bool_(true);
            if (PyList_Append(entries.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        }
    }
    return result;
}

// ------------------------------------------------------------------ engine definitions

py::object allowed_pnl_names(py::object cycle_charter) {
    py::object names = steal(PySet_New(nullptr));
    Py_ssize_t idx = 0;
    for (py::handle entry : required_list_field(cycle_charter, s("allowed_pnl_engines"), s("cycle_charter"))) {
        py::str ctx = join_str({s("cycle_charter.allowed_pnl_engines["), decimal(idx++), s("]")});
        py::object name = read_field(entry, s("name"), ctx, g_missing);
        // Tests truth, not type: None, "" and 0 are refused, while a truthy value that is no str
        // is accepted and stored as text.
        if (!tmn::truthy(name)) refuse({ctx, s(".name must be a non-empty value")});
        if (PySet_Add(names.ptr(), as_text(name).ptr()) < 0) throw py::error_already_set();
    }
    return names;
}

// Every dict and list of the table anew; its leaves are immutable.
py::object fresh_copy(py::handle v) {
    // Exact type checks: an instance of a dict or list subclass would count as a leaf and be
    // shared, so the table must be built from plain dicts and lists.
    if (PyDict_CheckExact(v.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(v)) out[item.first] = fresh_copy(item.second);
        return out;
    }
    if (PyList_CheckExact(v.ptr())) {
        py::list out;
        for (py::handle item : v) out.append(fresh_copy(item));
        return out;
    }
    return tmn::borrow(v);
}

py::dict build_engine_definitions(py::object cycle_charter) {
    py::object pnl = steal(PySet_New(nullptr));
    py::object cost = steal(PySet_New(nullptr));
    // With no charter both sets stay empty, so every engine is returned but none is marked
    // available in v1.
    if (!cycle_charter.is_none()) {
        pnl = allowed_pnl_names(cycle_charter);
        for (py::handle item : required_list_field(cycle_charter, s("allowed_cost_engines"), s("cycle_charter")))
            if (PySet_Add(cost.ptr(), str_of(item).ptr()) < 0) throw py::error_already_set();
    }
    // The flags below are written into the entries, so they must go into a copy; g_engines is
    // shared by all calls and visible as _ENGINE_DEFINITIONS.
    py::dict out = fresh_copy(g_engines);
    // The group names must match the keys set in engine_table. With allowed_pnl_engines [{"name":
    // "factor_decomposition"}] that engine gets True and the two liquidity-weighted ones False. An
    // allowed name that matches no known engine is ignored without an error.
    for (auto [group, allowed] : {std::pair<const char*, py::handle>{"pnl", pnl}, {"cost", cost}})
        for (py::handle entry : py::reinterpret_borrow<py::list>(out[group]))
            entry["available_in_v1"] = py::bool_(tmn::contains(allowed, entry["registered_name"]));
    return out;
}

// ------------------------------------------------------------------ tables

py::list strs(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

// Builds one record of the table; registered_name and name start out equal, and the allowlists are
// matched against registered_name. The containers are stored, not copied, so each engine should be
// given its own.
py::dict engine(const char* name, const char* label, const char* type, py::dict params, py::list features,
                py::list columns, py::list breakdown, py::dict warmup) {
    py::dict e;
    e["registered_name"] = name;
    e["name"] = name;
    e["display_label"] = label;
    e["engine_type"] = type;
    e["default_params"] = params;
    e["required_liquidity_features"] = features;
    e["column_labels"] = columns;
    e["breakdown_labels"] = breakdown;
    e["warmup_metadata"] = warmup;
    return e;
}

// Returns a new dict on each call, so the gross and idiosyncratic engines share equal defaults but
// not one object.
py::dict liquidity_weighted_params() {
    py::dict p;
    p["liquidity_feature"] = "dollar_volume";
    p["top_bucket_weight"] = 0.6;
    p["bucket_count"] = 5;
    p["tail_decay"] = 0.5;
    return p;
}

py::dict engine_table() {
    py::list pnl;
    pnl.append(engine("factor_decomposition", "Factor Decomposition", "pnl", py::dict(), py::list(),
                      strs({"market", "residual"}), py::list(), py::dict()));
    pnl.append(engine("liquidity_weighted_pnl_gross", "Liquidity Weighted PNL Gross", "pnl",
                      liquidity_weighted_params(), strs({"dollar_volume"}),
                      strs({"liquidity_weighted_gross"}), py::list(), py::dict()));
    pnl.append(engine("liquidity_weighted_pnl_idio", "Liquidity Weighted Idiosyncratic Returns", "pnl",
                      liquidity_weighted_params(), strs({"dollar_volume"}),
                      strs({"liquidity_weighted_idio"}), py::list(), py::dict()));
    py::list cost;
    py::dict fee;
    fee["rate"] = 0.001;
    cost.append(engine("fee_rate", "Fee Rate", "cost", fee, py::list(), py::list(),
                       strs({"fee"}), py::dict()));
    py::dict trading;
    trading["rate"] = 0.001;
    trading["volatility_lookback"] = 4032;
    trading["adv_lookback"] = 4032;
    trading["impact_coefficient"] = 0.5;
    trading["impact_exponent"] = 2.0;
    trading["spread_coefficient"] = 0.5;
    trading["single_trip_bid_ask_spread"] = 0.5;
    trading["slippage_coefficient"] = 0.5;
    trading["taker_ratio"] = 1.0;
    trading["fixed_taker_fee_rate"] = 0.00025;
    trading["fixed_maker_fee_rate"] = 0.0;
    trading["dollar_volume_feature"] = "dollar_volume";
    trading["bid_ask_spread_feature"] = "bid_ask_spread";
    py::dict warmup;
    // These strings refer to keys of the trading parameters above; renaming a lookback there means
    // renaming it here as well.
    warmup["lookback_param_keys"] = strs({"volatility_lookback", "adv_lookback"});
    cost.append(engine("trading_cost", "Trading Cost", "cost", trading, py::list(), py::list(),
                       strs({"impact", "spread", "slippage", "fixed_fee"}), warmup));
    py::dict table;
    table["pnl"] = pnl;
    table["cost"] = cost;
    return table;
}

py::dict display_labels() {
    py::dict d;
    d["clip_0_01"] = "Fixed 0.01 Clip";
    d["clip_0_05"] = "Fixed 0.05 Clip";
    d["clip_0_1"] = "Fixed 0.1 Clip";
    d["push_weights_top_bucket_0_6_out_5_with_0_1_clip"] = "PushWeightsTopBucket0.6OutOf5With0.1Clip";
    d["push_weights_top_bucket_0_8_out_5_with_0_1_clip"] = "PushWeightsTopBucket0.8OutOf5With0.1Clip";
    d["market_demean"] = "Market Demean";
    d["rescale"] = "Rescale";
    return d;
}

// Binds a table as a module name and keeps a reference of our own to it.
PyObject* keep(py::module_& m, const char* name, py::object value) {
    m.attr(name) = value;
    // The released reference is never given back, so the pointer stays valid for the life of the
    // process. Rebinding the module name does not alter what the functions read, but changing the
    // dict in place does, since both are the same object.
    return value.release().ptr();
}

}  // namespace

PYBIND11_MODULE(index_backstops, m) {
    m.doc() =
        "Pipeline-option and engine-definition fallbacks derived from an era configuration.\n\n"
        "The allowlists read differently, as the era configuration's own effective options do:\n"
        "an empty allowed_<stage> list restricts no pipeline option, while an empty engine\n"
        "allowlist allows no engine.";
    // is_mapping depends on this for values that are not dicts, so it is set before any function
    // is registered.
    g_mapping_abc = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
    g_interpreted_keys = py::make_tuple("rotation", "composite").release().ptr();

    // Must precede the definition below: its default argument is taken from g_missing at
    // registration, not at call time.
    g_missing = keep(m, "_MISSING", tmn::builtins().attr("object")());
    m.def(
        "_read_field",
        [](py::object value, py::object key, py::object context, py::object dflt) {
            return read_field(value, key, context, dflt);
        },
        "A field of a mapping by key or of any other object by attribute; without a default a\n"
        "missing field is a ValueError \"<context>.<key> is required\".",
        py::arg("value"), py::arg("key"), py::arg("context"), py::kw_only(),
        py::arg("default") = py::reinterpret_borrow<py::object>(g_missing));
    m.def("_as_list", &as_list, "A new list of the items of a list-like value (not text, bytes or a mapping).",
          py::arg("value"), py::arg("context"));
    m.def("_required_list_field", &required_list_field, py::arg("value"), py::arg("key"), py::arg("context"));
    m.def("_optional_mapping_field", &optional_mapping_field, py::arg("value"), py::arg("key"),
          py::arg("context"));
    m.def("_required_string_field", &required_string_field, py::arg("value"), py::arg("key"), py::arg("context"));

    // The order of this tuple is the key order of build_v1_pipeline_options' result, and each name
    // also determines the allowed_ field read from the charter.
    g_stage_names = keep(m, "_V1_PIPELINE_STAGE_NAMES", py::make_tuple("winsorization", "neutralization", "normalization"));
    // The outer tuple is the iterable that the set is built from, and the inner pair its one
    // element. Without the outer one the set would hold two separate strings, and the pair lookup
    // in retired would never match.
    g_retired = keep(m, "_RETIRED_PIPELINE_OPTIONS",
                     steal(PyFrozenSet_New(py::make_tuple(py::make_tuple("neutralization", "factor_neutralization")).ptr())));
    g_labels = keep(m, "_DISPLAY_LABELS", display_labels());
    m.def("_stage_option_configs", &stage_option_configs, py::arg("stage"), py::arg("context"));
    m.def("_stage_options", &stage_options, py::arg("stage"), py::arg("context"));
    m.def("_allowlist_for_stage", &allowlist_for_stage, py::arg("cycle_charter"), py::arg("stage_name"));
    m.def("_rotation_sequence", &rotation_sequence, py::arg("option_id"), py::arg("option_config"),
          py::arg("context"));
    m.def("build_v1_pipeline_options", &build_v1_pipeline_options,
          "The options of the era's winsorization, neutralization and normalization stages, each with\n"
          "its display label, rotation sequence, parameters and availability. An option is available\n"
          "in v1 when the stage's allowed_<stage> list names it or is empty (no restriction).",
          py::arg("cycle_charter"));

    g_engines = keep(m, "_ENGINE_DEFINITIONS", engine_table());
    m.def("_allowed_pnl_names", &allowed_pnl_names, py::arg("cycle_charter"));
    m.def("build_engine_definitions", &build_engine_definitions,
          "The five known PnL and cost engines, each marked available_in_v1 when the era's allowlist\n"
          "of its type names it. An empty allowlist allows none of that type.",
          py::arg("cycle_charter"));
}
