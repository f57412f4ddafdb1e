// The aliased operator store that simulations validate against: every
// aliased operator under its opaque alias and its plain name, and the local
// weight transforms under their eight public transform names.
#include "common.hpp"

#include <array>

#include "py/module_entry.hpp"

namespace tmn::sim {

namespace {

constexpr const char* kReshaperModule = "tallowmere._onsite_reshapers";

// The alias is the name being registered, metadata_name selects the entry that supplies its
// fields, and class_name is the attribute looked up in the reshaper module. For example, "market"
// takes its fields from latitudinal_demean and its factory from LatitudinalDemean.
struct TransformRow {
    const char* alias;
    const char* metadata_name;
    const char* class_name;
};
// Eight aliases share five metadata names, and each metadata name also has a row of its own as an
// alias. That matters because only the alias entry of a row receives the local factory.
constexpr std::array<TransformRow, 8> kTransformRows{{
    {"latitudinal_rank", "latitudinal_rank", "LatitudinalRank"},
    {"latitudinal_clip", "latitudinal_clip", "LatitudinalClipTransform"},
    {"push_weights_top_bucket", "push_weights_top_bucket", "PushWeightsTopBucket"},
    {"market", "latitudinal_demean", "LatitudinalDemean"},
    {"market_demean", "latitudinal_demean", "LatitudinalDemean"},
    {"latitudinal_demean", "latitudinal_demean", "LatitudinalDemean"},
    {"rescale", "latitudinal_resize", "LatitudinalResize"},
    {"latitudinal_resize", "latitudinal_resize", "LatitudinalResize"},
}};

// The thirteen fields the copying helpers carry, in order.
constexpr std::array<const char*, 13> kCopiedFields{{
    "function_type", "family", "subfamily", "param_schema", "stateful", "arity", "module_path",
    "class_name", "status", "creator_wallet", "function_version", "engine_only", "factory",
}};

// A table that cannot be imported, or is not a dict, counts as empty, so the build then yields
// only the transforms. Errors other than ImportError raised while loading the module still
// propagate.
py::object load_embedded_operator_aliases() {
    py::object mod;
    try {
        mod = import_module("tallowmere._operator_aliases");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::dict();
    }
    py::object table = attr_or_none(mod, "OPERATOR_ALIASES");
    if (is_dict(table)) return table;
    return py::dict();
}

// Only creator_wallet has a fallback for sources that lack it; a missing attribute among the other
// fields raises.
py::object copied_field(py::handle source, const char* field) {
    if (std::string(field) == "creator_wallet") return attr_or(source, field, py::str(""));
    return source.attr(field);
}

// The source's own field objects are passed on without copying, param_schema included.
py::object copy_function_entry(py::object entry_cls, py::object name, py::object source) {
    py::dict kw;
    kw["name"] = name;
    for (const char* f : kCopiedFields) kw[f] = copied_field(source, f);
    return entry_cls(**kw);
}

// The target is changed in place and keeps its own name, since name is not among the copied
// fields. An error partway leaves the earlier fields already overwritten.
py::object populate_function_entry_from_source(py::object target, py::object source) {
    for (const char* f : kCopiedFields) py::setattr(target, f, copied_field(source, f));
    return py::none();
}

// Two classes are tried: the one held on this module and the one importable now. They can differ
// if either was replaced after load.
bool is_operator_vault_registry(py::object value) {
    if (is_instance(value, mattr("OperatorVault"))) return true;
    py::object current;
    try {
        // As `from ... import`: a module without the class is an ImportError.
        current = import_name("tallowmere.operator_vault", "OperatorVault");
    } catch (py::error_already_set& e) {
        // Only the absence of tallowmere.operator_vault itself means "no". If that module exists
        // but one of its own imports is missing, the name differs and the error propagates.
        if (e.matches(PyExc_ModuleNotFoundError)) {
            py::object missing = attr_or_none(e.value(), "name");
            if (is_str(missing) && str_eq(missing, "tallowmere.operator_vault")) return false;
        }
        throw;
    }
    return is_instance(value, current);
}

// ----------------------------------------------------------- transforms

py::object reshaper_factory(py::object class_name) {
    // The class object itself serves as the factory. None means that the module cannot be imported
    // or has no such attribute, and callers treat it as "no local version".
    py::object mod;
    try {
        mod = lib().importlib.attr("import_module")(mattr("_SDK_ONSITE_RESHAPER_MODULE"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
    PyObject* r = PyObject_GetAttr(mod.ptr(), class_name.ptr());
    if (r) return steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // The pending AttributeError must be cleared before a normal return, or the interpreter would
    // report it against a later call.
    PyErr_Clear();
    return py::none();
}

bool is_push_weights(py::handle name) { return str_eq(name, "push_weights_top_bucket"); }

// Arity counts data inputs only, so it must agree with the data_ items in reshaper_param_schema:
// two for push_weights_top_bucket, one otherwise.
py::object reshaper_arity(py::object metadata_name) { return py::int_(is_push_weights(metadata_name) ? 2 : 1); }

py::object reshaper_param_schema(py::object metadata_name, py::object /*class_name*/) {
    py::list schema;
    auto item = [](const char* name, const char* type) {
        py::dict d;
        d["name"] = name;
        d["type"] = type;
        return d;
    };
    schema.append(item("data_0", "data"));
    // This transform gets six items, two data inputs and four tunable parameters; the others get
    // data_0 alone.
    if (is_push_weights(metadata_name)) {
        schema.append(item("data_1", "data"));
        py::dict w = item("top_bucket_weight", "float");
        w["default"] = 0.6;
        w["min"] = 0.0;
        w["max"] = 1.0;
        schema.append(w);
        py::dict c = item("bucket_count", "int");
        c["default"] = 5;
        c["min"] = 1;
        schema.append(c);
        py::dict s = item("tail_shape", "string");
        s["default"] = "exponential";
        py::list values;
        for (const char* v : {"exponential", "linear", "equal"}) values.append(v);
        s["values"] = values;
        schema.append(s);
        py::dict d = item("tail_decay", "float");
        d["default"] = 0.5;
        d["min"] = 0.0;
        d["max"] = 1.0;
        schema.append(d);
    }
    return std::move(schema);
}

// Last resort for a transform that neither store describes. The factory is checked first, so no
// entry is made for a class that cannot be loaded. engine_only is not passed and falls to the
// entry class's default.
py::object reshaper_entry(py::object entry_cls, py::object name, py::object class_name) {
    py::object factory = mattr("_sdk_onsite_reshaper_factory")(class_name);
    if (factory.is_none()) return py::none();
    py::object schema = mattr("_sdk_onsite_reshaper_param_schema")(name, class_name);
    py::object arity = mattr("_sdk_onsite_reshaper_arity")(name);
    py::dict kw;
    kw["name"] = name;
    kw["function_type"] = "rotation";
    kw["family"] = "latitudinal";
    kw["subfamily"] = "transform";
    kw["param_schema"] = schema;
    kw["stateful"] = false;
    kw["arity"] = arity;
    kw["module_path"] = mattr("_SDK_ONSITE_RESHAPER_MODULE");
    kw["class_name"] = class_name;
    kw["status"] = "approved";
    kw["creator_wallet"] = "";
    kw["function_version"] = 1;
    kw["factory"] = factory;
    return entry_cls(**kw);
}

// The source is sought in this order: the new store by metadata name, the canonical store, the new
// store by alias, then a newly made entry. If all fail, the row is skipped.
py::object apply_reshaper_factories(py::object store, py::object canonical, py::object entry_cls) {
    py::object table = mattr("_SDK_ONSITE_RESHAPER_FACTORIES");
    for (auto row : py::reinterpret_borrow<py::dict>(table)) {
        py::object alias = borrow(row.first);
        auto [metadata_name, class_name] = unpack2(row.second);
        py::object source = py::none();
        try {
            source = truthy(store.attr("has")(metadata_name)) ? store.attr("get_entry")(metadata_name)
                                                              : canonical.attr("get_entry")(metadata_name);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            source = py::none();
        }
        if (source.is_none() && truthy(store.attr("has")(alias))) source = store.attr("get_entry")(alias);
        if (source.is_none()) source = mattr("_sdk_onsite_reshaper_entry")(entry_cls, metadata_name, class_name);
        if (source.is_none()) continue;
        // When "market" comes up and latitudinal_demean is absent, that entry is added here first.
        // When both names are equal, the alias branch below does the adding.
        if (!compare(metadata_name, alias, Py_EQ) && !truthy(store.attr("has")(metadata_name)))
            store.attr("add")(copy_function_entry(entry_cls, metadata_name, source));
        py::object entry;
        if (truthy(store.attr("has")(alias))) {
            entry = store.attr("get_entry")(alias);
            populate_function_entry_from_source(entry, source);
        } else {
            entry = copy_function_entry(entry_cls, alias, source);
            store.attr("add")(entry);
        }
        py::object factory = mattr("_sdk_onsite_reshaper_factory")(class_name);
        // Without a local class the entry keeps the module path and factory copied from its
        // source.
        if (!factory.is_none()) {
            entry.attr("module_path") = mattr("_SDK_ONSITE_RESHAPER_MODULE");
            entry.attr("class_name") = class_name;
            entry.attr("factory") = factory;
            entry.attr("function_type") = "rotation";
            entry.attr("stateful") = false;
            entry.attr("engine_only") = false;
        }
    }
    return py::none();
}

// ----------------------------------------------------------- the store

constexpr std::array<const char*, 12> kAliasFields{{
    "function_type", "family", "subfamily", "param_schema", "stateful", "arity", "module_path", "class_name",
    "status", "creator_wallet", "function_version", "factory",
}};

py::object build_obfuscated_store(py::object /*vocabulary_dict*/, py::object operator_aliases) {
    py::object vault_mod = import_module("tallowmere.operator_vault");
    py::object store_cls = vault_mod.attr("OperatorVault");
    py::object entry_cls = vault_mod.attr("FunctionEntry");
    py::object canonical = vault_mod.attr("build_default_store")();
    py::object store = store_cls();
    // None and an empty mapping both select the embedded table.
    py::object mapping = truthy(operator_aliases) ? operator_aliases : mattr("_load_embedded_operator_aliases")();
    py::object items = mapping.attr("items")();
    for (py::handle pair : items) {
        auto [alias, name] = unpack2(pair);
        // This lookup sits outside the try, so an error here ends the whole build, while a failed
        // alias registration is only logged.
        py::object canonical_entry = canonical.attr("get_entry")(name);
        // Several aliases may map to one name; the check adds the plain entry once.
        if (!truthy(store.attr("has")(name))) store.attr("add")(canonical_entry);
        try {
            py::dict kw;
            kw["name"] = alias;
            for (const char* f : kAliasFields) kw[f] = canonical_entry.attr(f);
            store.attr("add")(entry_cls(**kw));
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to register obfuscated entry '%s' \u2192 '%s': %s", {alias, name, e.value()});
        }
    }
    // This must follow the loop, because it reuses and updates entries registered there, including
    // any that share a transform's name.
    mattr("_apply_sdk_onsite_reshaper_factories")(store, canonical, entry_cls);
    return store;
}

}  // namespace

void bind_store(py::module_& m) {
    m.attr("_SDK_ONSITE_RESHAPER_MODULE") = kReshaperModule;
    py::dict table;
    // Python dicts keep insertion order, so rows are later applied in table order.
    for (const TransformRow& r : kTransformRows) table[r.alias] = py::make_tuple(r.metadata_name, r.class_name);
    m.attr("_SDK_ONSITE_RESHAPER_FACTORIES") = table;
    // mattr finds several of these functions by their string names, so a rename here breaks calls
    // at run time, not at compile time.
    m.def("_load_embedded_operator_aliases", &load_embedded_operator_aliases);
    m.def("_build_obfuscated_store", &build_obfuscated_store, py::arg("vocabulary_dict"),
          py::arg("operator_aliases") = py::none());
    m.def("_is_operator_vault_registry", &is_operator_vault_registry, py::arg("value"));
    m.def("_copy_function_entry", &copy_function_entry, py::arg("current_function_entry_cls"), py::arg("name"),
          py::arg("source"));
    m.def("_populate_function_entry_from_source", &populate_function_entry_from_source, py::arg("target"),
          py::arg("source"));
    m.def("_sdk_onsite_reshaper_factory", &reshaper_factory, py::arg("class_name"));
    m.def("_sdk_onsite_reshaper_arity", &reshaper_arity, py::arg("metadata_name"));
    m.def("_sdk_onsite_reshaper_param_schema", &reshaper_param_schema, py::arg("metadata_name"),
          py::arg("class_name"));
    m.def("_sdk_onsite_reshaper_entry", &reshaper_entry, py::arg("current_function_entry_cls"), py::arg("name"),
          py::arg("class_name"));
    m.def("_apply_sdk_onsite_reshaper_factories", &apply_reshaper_factories, py::arg("obfuscated_store"),
          py::arg("canonical_store"), py::arg("current_function_entry_cls"));
}

}  // namespace tmn::sim
