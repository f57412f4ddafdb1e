// The agent-facing view of an era configuration: transform stages, options
// and operators under short public identifiers (a SHA-256 prefix), internal
// fields removed, and agent selections translated back to internal names.
// Every function is pure: it reads its arguments through the Python object
// protocol (so duck-typed mappings and records behave as in Python) and
// returns new dictionaries and lists.
#include <pybind11/pybind11.h>

#include <string>

#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"

namespace py = pybind11;

namespace {

// Python objects shared by the functions below. Module init fills them before a function can be
// called from Python; until then the handles are null, so a new member must be set there too.
struct Refs {
    py::object Mapping, deepcopy, sha256, builtin_getattr, builtin_callable;
    py::object removed_pairs;   // frozenset of (stage, option)
    py::object allowlist;       // dict stage -> era field
    py::object removed_fields;  // frozenset of era field names
};

Refs& refs() {
    // Allocated and not freed, because a static object with a destructor would drop Python
    // references at process exit, when the interpreter may already be gone.
    static Refs* r = new Refs();  // lives for the process, like the module
    return *r;
}

// Runs the object's own __bool__ or __len__, which may raise. The -1 of a failure has to be caught
// here, or it would read as true with an error still pending.
bool truthy(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// An isinstance test against collections.abc.Mapping: dict, its subclasses and registered classes
// pass. An object that merely has a get method does not, and its stage fields are then read as
// attributes.
bool is_mapping(py::handle v) {
    int t = PyObject_IsInstance(v.ptr(), refs().Mapping.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

// str(v): text of the exact string type is its own text form.
py::str text(py::handle v) {
    // A str subclass may define its own __str__, so it takes the slower way through PyObject_Str;
    // an exact str is returned as a new reference to the same object.
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    PyObject* s = PyObject_Str(v.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// A new list of the elements of `v`, or an empty list when `v` is falsy.
py::list list_copy(py::handle v) {
    // None and empty containers end here. A truthy value that cannot be iterated raises TypeError
    // below, and a plain string would be split into its characters.
    if (!truthy(v)) return py::list();
    PyObject* l = PySequence_List(v.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// The same as dict(v) in Python: a mapping or an iterable of pairs is accepted, order is kept, and
// the copy is shallow, so nested values are still shared with the source.
py::dict plain_dict(py::handle v) {
    PyObject* d = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), v.ptr());
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

py::object deepcopy(py::handle v) { return refs().deepcopy(v); }

// The deep copy of a mapping: a deep copy of a new plain dictionary of it.
py::dict deep_dict(py::handle mapping) { return deepcopy(plain_dict(mapping)).cast<py::dict>(); }

// mapping.get(key) with None for an absent key.
py::object get(py::handle mapping, const char* key) { return mapping.attr("get")(key); }

// None means either that the key is absent or that None is stored under it. The lookup returns a
// borrowed reference and can fail on an unhashable key or a raising comparison, so a null result
// is checked for a pending error first.
py::object dict_get(const py::dict& d, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// ---- public identifiers -------------------------------------------------

py::object hash6(py::object value) {
    // Strict encoding makes a lone surrogate raise UnicodeEncodeError instead of being replaced,
    // which would let different names share one digest input.
    py::object data = value.attr("encode")("utf-8", "strict");
    py::str hex = refs().sha256(data).attr("hexdigest")();
    // Six hex digits are 24 bits, and nothing but the text goes in, so the same name gives the
    // same identifier in every process. Distinct names can in principle meet on one identifier.
    return hex[py::slice(0, 6, 1)];
}

// Returns a candidate that already has the public form unchanged, so applying the function twice
// gives the same result as once. The form is judged by prefix and total length alone; the six
// characters after the prefix are not checked to be hex. Anything else, including a value that is
// not text, is hashed through digest_input.
py::object public_id(const char* prefix, Py_ssize_t total, py::handle candidate, py::str digest_input) {
    if (is_text(candidate) && PyUnicode_GetLength(candidate.ptr()) == total &&
        truthy(candidate.attr("startswith")(prefix)))
        return py::reinterpret_borrow<py::object>(candidate);
    return py::str(prefix) + hash6(digest_input);
}

// The total is the prefix plus six digits: "rotation_" has 9 characters, so 15. For a stage, "mp_"
// has 3, so 9. A changed prefix needs a changed total.
py::object public_function_id(py::object name) { return public_id("rotation_", 15, name, text(name)); }

py::object public_stage_id(py::object stage) { return public_id("mp_", 9, stage, text(stage)); }

py::object public_option_id(py::object stage, py::object option) {
    // The same pass-through as in public_id, with 6 characters of prefix and 6 digits making 12.
    if (is_text(option) && PyUnicode_GetLength(option.ptr()) == 12 && truthy(option.attr("startswith")("mpopt_")))
        return option;
    // The stage is part of the digest, so "rank" under two stages hashes "normalization:rank" and
    // "winsorization:rank" and gets two identifiers. The stage has to be the internal name here:
    // its public identifier would give a different digest.
    return py::str("mpopt_") + hash6(text(stage) + py::str(":") + text(option));
}

// Compares the pair with each removed pair twice, once as internal names and once as public
// identifiers, so the filter also works on a pipeline that has been converted already. Both halves
// must be in the same form to match.
bool is_removed_option(py::handle stage, py::handle option) {
    py::str s = text(stage), o = text(option);
    for (py::handle pair : refs().removed_pairs) {
        py::object rs = pair[py::int_(0)], ro = pair[py::int_(1)];
        if (s.equal(rs) && o.equal(ro)) return true;
        if (s.equal(public_stage_id(rs)) && o.equal(public_option_id(rs, ro))) return true;
    }
    return false;
}

// Keeps the order and any duplicates of the remaining options and returns them as text in the form
// they came in; turning them into identifiers is left to the caller.
py::list public_transform_options(py::object stage_name, py::object options) {
    py::list out;
    for (py::handle el : list_copy(options)) {
        py::str t = text(el);
        if (!is_removed_option(stage_name, t)) out.append(t);
    }
    return out;
}

// Expects options already filtered by public_transform_options, because a hidden default is
// replaced by the first of them. With default "factor_neutralization" and options
// "factor_neutralization", "sector" for "neutralization", the filtered list is "sector", and its
// identifier is returned. With nothing left the default is None.
py::object public_transform_default(py::object stage_name, py::object dflt, py::object options) {
    if (dflt.is_none()) return py::none();
    if (is_removed_option(stage_name, text(dflt))) {
        if (!truthy(options)) return py::none();
        return public_option_id(stage_name, options[py::int_(0)]);
    }
    return public_option_id(stage_name, text(dflt));
}

// ---- stages ---------------------------------------------------------------

py::object stage_get(py::object stage, py::object key, py::object dflt) {
    // A mapping is asked through its own get, a record through getattr. The default covers an
    // absent field only; one that is present and None comes back as None.
    if (is_mapping(stage)) return stage.attr("get")(key, dflt);
    return refs().builtin_getattr(stage, key, dflt);
}

// Tries three sources in turn: the mapping itself, a mapping returned by to_dict(), then four
// named attributes. Just the last way fills in missing fields, so callers of the others must
// expect absent keys. The copy is shallow: changing a nested value would change the caller's
// stage.
py::dict stage_dict(py::object stage) {
    if (is_mapping(stage)) return plain_dict(stage);
    py::object to_dict = refs().builtin_getattr(stage, "to_dict", py::none());
    // A missing to_dict comes back as None, which is not callable, so such a record goes on to its
    // attributes, as does one whose to_dict() returns no mapping.
    if (truthy(refs().builtin_callable(to_dict))) {
        py::object r = to_dict();
        if (is_mapping(r)) return plain_dict(r);
    }
    auto attr = [&](const char* n) { return refs().builtin_getattr(stage, n, py::none()); };
    py::dict out;
    out["name"] = attr("name");
    out["default"] = attr("default");
    out["options"] = list_copy(attr("options"));
    py::object configs = attr("option_configs");
    out["option_configs"] = truthy(configs) ? configs : py::object(py::dict());
    return out;
}

// Keys are internal names as text. When two stages share a name the later one replaces the earlier
// but keeps its place in the order, as in any Python dictionary.
py::dict pipeline_stage_by_name(py::object transform_pipeline) {
    py::dict out;
    for (py::handle el : list_copy(transform_pipeline)) {
        py::dict st = stage_dict(py::reinterpret_borrow<py::object>(el));
        py::object name = dict_get(st, py::str("name"));
        if (!truthy(name)) continue;
        py::str key = text(name);
        // A truthy name that is not a string can still have an empty text form, so the text is
        // tested as well as the object.
        if (PyUnicode_GetLength(key.ptr()) == 0) continue;
        out[key] = st;
    }
    return out;
}

// ---- public transform pipeline -------------------------------------------

py::object obfuscate_step(py::object step) {
    // A step is either a bare operator name or a mapping with a name. Anything else is
    // deep-copied, so the result shares no mutable part with the input.
    if (is_text(step)) return public_function_id(step);
    if (!is_mapping(step)) return deepcopy(step);
    py::dict out = deep_dict(step);
    py::object name = dict_get(out, py::str("name"));
    if (is_text(name)) out["name"] = public_function_id(name);
    return out;
}

py::list obfuscate_steps(py::handle steps) {
    py::list out;
    for (py::handle s : steps) out.append(obfuscate_step(py::reinterpret_borrow<py::object>(s)));
    return out;
}

// Works on a deep copy and rewrites the operator names in place there. Names that are not text
// stay as copied, and a config that is not a mapping becomes an empty dictionary.
py::dict obfuscate_option_config(py::object config) {
    if (!is_mapping(config)) return py::dict();
    py::dict out = deep_dict(config);
    for (const char* key : {"rotation", "name"}) {
        py::object v = dict_get(out, py::str(key));
        if (is_text(v)) out[key] = public_function_id(v);
    }
    py::object composite = dict_get(out, py::str("composite"));
    // An absent composite is None and fails the list test, so the key is not added to configs that
    // lack it.
    if (PyList_Check(composite.ptr())) out["composite"] = obfuscate_steps(composite);
    return out;
}

// Builds each entry from scratch with name, default and options, so other stage fields such as
// option_configs do not reach the result. Stages with equal names are all kept here, unlike in
// pipeline_stage_by_name.
py::list obfuscate_transform_pipeline(py::object transform_pipeline) {
    py::list out;
    for (py::handle raw : list_copy(transform_pipeline)) {
        py::dict stage = stage_dict(py::reinterpret_borrow<py::object>(raw));
        py::object name = dict_get(stage, py::str("name"));
        if (!truthy(name)) continue;
        py::str stage_name = text(name);
        if (PyUnicode_GetLength(stage_name.ptr()) == 0) continue;
        // Filtered before the default is chosen, since the default may fall back to the first
        // option of this list.
        py::list options = public_transform_options(stage_name, dict_get(stage, py::str("options")));
        py::dict entry;
        entry["name"] = public_stage_id(stage_name);
        entry["default"] = public_transform_default(stage_name, dict_get(stage, py::str("default")), options);
        py::list ids;
        for (py::handle o : options) ids.append(public_option_id(stage_name, py::reinterpret_borrow<py::object>(o)));
        entry["options"] = ids;
        out.append(entry);
    }
    return out;
}

py::dict obfuscate_transform_defaults(py::object transform_defaults, py::object transform_pipeline) {
    py::dict defaults = truthy(transform_defaults) ? plain_dict(transform_defaults) : py::dict();
    // The pipeline's own defaults are used only when no explicit ones are given. The two sources
    // are not merged: one explicit entry is enough to leave the pipeline's defaults out.
    if (defaults.empty()) {
        for (py::handle st : list_copy(transform_pipeline)) {
            py::object stage = py::reinterpret_borrow<py::object>(st);
            py::object name = stage_get(stage, py::str("name"), py::none());
            py::object dflt = stage_get(stage, py::str("default"), py::none());
            if (truthy(name) && !dflt.is_none()) defaults[text(name)] = dflt;
        }
    }
    py::dict pipeline = pipeline_stage_by_name(transform_pipeline);
    py::dict out;
    for (auto item : defaults) {
        py::object stage = py::reinterpret_borrow<py::object>(item.first);
        py::object option = py::reinterpret_borrow<py::object>(item.second);
        if (!truthy(stage) || option.is_none()) continue;
        py::str stage_name = text(stage);
        py::object entry = dict_get(pipeline, stage_name);
        // A stage missing from the pipeline has no options. Its default still gets an identifier,
        // unless it is a hidden option: then there is nothing to fall back to and the stage is
        // left out.
        py::object stage_options = entry.is_none() ? py::object(py::none()) : get(entry, "options");
        py::list options = public_transform_options(stage_name, stage_options);
        py::object public_default = public_transform_default(stage_name, option, options);
        if (!public_default.is_none()) out[public_stage_id(stage_name)] = public_default;
    }
    return out;
}

// Expects a mapping of stage to a list of entries. Entries that are no mapping or name a hidden
// option are dropped, but their stage keeps its key, with an empty list if nothing remains.
py::dict obfuscate_pipeline_options(py::object pipeline_options) {
    py::dict grouped;
    if (!is_mapping(pipeline_options)) return grouped;
    for (py::handle pair : pipeline_options.attr("items")()) {
        py::str stage_name = text(pair[py::int_(0)]);
        py::object stage_id = public_stage_id(stage_name);
        py::list entries;
        for (py::handle raw : list_copy(pair[py::int_(1)])) {
            if (!is_mapping(raw)) continue;
            py::object oid = get(raw, "option_id");
            py::str option = truthy(oid) ? text(oid) : py::str("");
            if (is_removed_option(stage_name, option)) continue;
            py::object public_option = public_option_id(stage_name, option);
            // The copy carries over all other fields of the entry, so those that hold internal
            // names have to be overwritten one by one. A new field of that kind needs its own line
            // here.
            py::dict entry = deep_dict(raw);
            entry["stage"] = stage_id;
            entry["option_id"] = public_option;
            // The label is replaced by the identifier too, as it could otherwise spell out the
            // internal option name.
            entry["display_label"] = public_option;
            py::object seq = dict_get(entry, py::str("rotation_sequence"));
            if (PyList_Check(seq.ptr())) entry["rotation_sequence"] = obfuscate_steps(seq);
            entries.append(entry);
        }
        grouped[stage_id] = entries;
    }
    return grouped;
}

// Goes by the allowlist, not by the pipeline, so each allowlisted stage gets a key even when the
// era does not have it; its list is then empty.
py::dict obfuscate_allowed_transform_options(py::object era) {
    py::object tp = get(era, "transform_pipeline");
    py::dict pipeline = pipeline_stage_by_name(truthy(tp) ? tp : py::object(py::list()));
    py::dict out;
    for (auto item : refs().allowlist.cast<py::dict>()) {
        py::object stage_name = py::reinterpret_borrow<py::object>(item.first);
        py::object values = era.attr("get")(item.second);
        // An empty allowed list counts as not set: the stage's pipeline options are used instead,
        // so it does not mean that nothing is allowed.
        if (!truthy(values)) {
            py::object entry = dict_get(pipeline, stage_name);
            if (!entry.is_none()) values = get(entry, "options");
        }
        py::list kept = public_transform_options(stage_name, values);
        py::list ids;
        for (py::handle o : kept) ids.append(public_option_id(stage_name, text(o)));
        out[public_stage_id(stage_name)] = ids;
    }
    return out;
}

// ---- public metaparameters --------------------------------------------------

py::dict metaparameter_schema(py::object transform_pipeline) {
    // Names are read from the index by name, so stages with equal names yield one entry.
    // Identifiers are computed from the internal names, which is what lets
    // decode_public_metaparameters find them again.
    py::list stages;
    py::dict defaults;
    for (auto item : pipeline_stage_by_name(transform_pipeline)) {
        py::object name = py::reinterpret_borrow<py::object>(item.first);
        py::object stage = py::reinterpret_borrow<py::object>(item.second);
        py::object stage_id = public_stage_id(name);
        py::list options = public_transform_options(name, get(stage, "options"));
        py::object public_default = public_transform_default(name, get(stage, "default"), options);
        // A stage without a default is left out of this dictionary, while its entry in the stage
        // list still shows the default as None.
        if (!public_default.is_none()) defaults[stage_id] = public_default;
        py::dict entry;
        entry["id"] = stage_id;
        entry["default"] = public_default;
        py::list ids;
        for (py::handle o : options) ids.append(public_option_id(name, py::reinterpret_borrow<py::object>(o)));
        entry["options"] = ids;
        stages.append(entry);
    }
    py::dict out;
    out["stages"] = stages;
    out["defaults"] = defaults;
    return out;
}

py::dict obfuscate_metaparameters(py::object metaparameters, py::object transform_pipeline) {
    py::dict index = pipeline_stage_by_name(transform_pipeline);
    py::dict out;
    if (!truthy(metaparameters)) return out;
    for (auto item : plain_dict(metaparameters)) {
        py::str stage_name = text(item.first);
        // A selection for a stage the pipeline does not have is dropped silently. Keys are looked
        // up as internal names, so one already in public form is found only if the pipeline uses
        // that form as well.
        if (!index.contains(stage_name)) continue;
        out[public_stage_id(stage_name)] = public_option_id(stage_name, text(item.second));
    }
    return out;
}

// A digest cannot be reversed, so the identifiers of all stages and options in the pipeline are
// computed again and used as lookup keys. It therefore needs the same pipeline the agent's view
// was made from; a renamed stage or option makes its old identifier unknown.
py::dict decode_public_metaparameters(py::object selections, py::object transform_pipeline) {
    py::dict index = pipeline_stage_by_name(transform_pipeline);
    py::dict stage_lookup, option_lookup;
    for (auto item : index) stage_lookup[public_stage_id(py::reinterpret_borrow<py::object>(item.first))] = item.first;
    for (auto item : index) {
        py::object name = py::reinterpret_borrow<py::object>(item.first);
        for (py::handle opt : list_copy(get(item.second, "options"))) {
            py::str option = text(opt);
            // Keyed by internal stage and option identifier together, so an option identifier sent
            // with the wrong stage is refused instead of being resolved through another stage.
            option_lookup[py::make_tuple(name, public_option_id(name, option))] = option;
        }
    }
    py::dict out;
    if (!truthy(selections)) return out;
    for (auto item : plain_dict(selections)) {
        py::str stage_text = text(item.first), option_text = text(item.second);
        py::object internal = dict_get(stage_lookup, stage_text);
        if (internal.is_none())
            tmn::raise(PyExc_ValueError, "unknown metaparameter stage id " + tmn::repr(stage_text));
        py::object option = dict_get(option_lookup, py::make_tuple(internal, option_text));
        if (option.is_none())
            tmn::raise(PyExc_ValueError, "unknown option id " + tmn::repr(option_text) + " for metaparameter stage " +
                                             tmn::repr(stage_text));
        out[internal] = option;
    }
    return out;
}

// ---- public era view -------------------------------------------------------

bool pipeline_is_public(const py::list& pipeline) {
    // An empty pipeline counts as not public, so it takes the full conversion and still gets the
    // schema and option fields. One stage whose name lacks the prefix is enough to convert the
    // whole pipeline.
    if (pipeline.empty()) return false;
    for (py::handle st : pipeline) {
        py::object name = stage_get(py::reinterpret_borrow<py::object>(st), py::str("name"), py::none());
        if (!is_text(name) || !truthy(name.attr("startswith")("mp_"))) return false;
    }
    return true;
}

// Has two ways: a pipeline already in public form is only filtered and trimmed, any other is
// converted and gets the derived fields. Both work on a deep copy, so the caller's era keeps its
// removed fields.
py::dict obfuscate_public_era(py::object era) {
    py::dict result = deep_dict(era);
    // A key's own comparison may raise while a field is looked up: stop there,
    // so that no further Python code runs with that error pending.
    for (py::handle field : refs().removed_fields) {
        int present = PyDict_Contains(result.ptr(), field.ptr());
        // Presence is tested first because deleting an absent key raises KeyError, and an era need
        // not have all of these fields.
        if (present < 0 || (present == 1 && PyDict_DelItem(result.ptr(), field.ptr()) < 0))
            throw py::error_already_set();
    }
    py::object raw = get(era, "transform_pipeline");
    py::list pipeline = list_copy(raw);
    if (pipeline_is_public(pipeline)) {
        py::list stages;
        for (py::handle st : pipeline) {
            py::dict sd = stage_dict(py::reinterpret_borrow<py::object>(st));
            py::dict kept;
            for (auto item : sd) {
                py::handle key = item.first;
                // Leaves three keys per stage, which drops the option_configs that stage_dict adds
                // for records.
                if (key.equal(py::str("name")) || key.equal(py::str("default")) || key.equal(py::str("options")))
                    kept[key] = item.second;
            }
            stages.append(kept);
        }
        for (py::handle h : stages) {
            // Another reference to the dictionary inside the list, not a copy, so the assignments
            // below change the stage that is returned. They also add options and default where the
            // stage had none, as an empty list and None.
            py::dict st = py::reinterpret_borrow<py::dict>(h);
            py::object name = dict_get(st, py::str("name"));
            py::str stage_name = truthy(name) ? text(name) : py::str("");
            py::list options = public_transform_options(stage_name, dict_get(st, py::str("options")));
            st["options"] = options;
            // Options and default that are already identifiers pass through unchanged, so running
            // the view on its own output does not hash them again.
            st["default"] = public_transform_default(stage_name, dict_get(st, py::str("default")), options);
        }
        result["transform_pipeline"] = stages;
        return result;
    }
    py::object tp = truthy(raw) ? raw : py::object(py::list());
    result["transform_pipeline"] = obfuscate_transform_pipeline(tp);
    py::object defaults = get(era, "transform_defaults");
    // Without explicit defaults an empty dictionary is passed, which makes the function derive
    // them from the pipeline.
    result["transform_defaults"] = obfuscate_transform_defaults(truthy(defaults) ? defaults : py::object(py::dict()), tp);
    result["metaparameter_schema"] = metaparameter_schema(tp);
    // Reads the original era, not the result: the allowed_* fields it needs were deleted from the
    // result above.
    result["metaparameter_options"] = obfuscate_allowed_transform_options(era);
    // Converted only when present, so an era without this field does not gain an empty one.
    if (result.contains("pipeline_options"))
        result["pipeline_options"] = obfuscate_pipeline_options(result["pipeline_options"]);
    return result;
}

}  // namespace

PYBIND11_MODULE(bot_facade, m) {
    m.doc() = "The agent-facing view of era metadata, with stable public identifiers.";
    Refs& r = refs();
    py::module_ copy = py::module_::import("copy");
    py::module_ hashlib = py::module_::import("hashlib");
    r.Mapping = py::module_::import("collections.abc").attr("Mapping");
    r.deepcopy = copy.attr("deepcopy");
    r.sha256 = hashlib.attr("sha256");
    r.builtin_getattr = tmn::builtins().attr("getattr");
    r.builtin_callable = tmn::builtins().attr("callable");
    // Exposed as module attributes for Python code. The functions above use their own references
    // in Refs, so assigning a new value to one of these attributes does not change what they call.
    m.attr("copy") = copy;
    m.attr("hashlib") = hashlib;
    m.attr("Mapping") = r.Mapping;
    m.attr("Any") = py::module_::import("typing").attr("Any");

    py::object frozenset = tmn::builtins().attr("frozenset");
    m.attr("_V1_STAGE_NAMES") = py::make_tuple("winsorization", "neutralization", "normalization");
    py::dict allow;
    allow["winsorization"] = "allowed_winsorization";
    allow["neutralization"] = "allowed_neutralization";
    allow["normalization"] = "allowed_normalization";
    r.allowlist = allow;
    m.attr("_ALLOWLIST_FIELD_BY_STAGE") = allow;
    // The outer tuple is needed: it makes the set hold one pair. Given the pair directly,
    // frozenset would hold two separate strings, and is_removed_option could not take them apart
    // as stage and option.
    r.removed_pairs = frozenset(py::make_tuple(py::make_tuple("neutralization", "factor_neutralization")));
    m.attr("_PUBLIC_REMOVED_TRANSFORM_OPTIONS") = r.removed_pairs;
    py::list fields;
    for (const char* f :
         {"aggregation_cleanup_mode", "allowed_neutralization", "allowed_normalization", "allowed_winsorization",
          "booksize", "cost_engines", "custom_stat_configs", "era_universe_mapping", "era_universes", "exchange_id",
          "exempt_features", "factor_model_version_ids", "feature_sharpe_transform_pipeline", "instrument_type",
          "is_weight", "liquidity_feature_hashes", "liquidity_features", "metaparameter_migration",
          "migration_source_era_ids", "objective_function_preset", "os_weight", "pnl_column_mapping", "pnl_engines",
          "pools", "redundancy_ranking_metric", "returns_feature_hash", "signal_shift", "strategy_shift",
          "strategy_useful_multiplier", "transform_options", "universe_rules", "useful_multiplier"})
        fields.append(f);
    r.removed_fields = frozenset(fields);
    m.attr("_PUBLIC_ONLY_REMOVED_ERA_FIELDS") = r.removed_fields;

    // The names given with py::arg are the keywords Python callers may use, so renaming one breaks
    // calls by keyword even though the C++ still compiles.
    m.def("_hash6", &hash6, py::arg("value"), "First six hex digits of SHA-256 of the UTF-8 text.");
    m.def("public_function_id", &public_function_id, py::arg("name"), "Public identifier of an operator name.");
    m.def("public_stage_id", &public_stage_id, py::arg("stage"), "Public identifier of a transform stage.");
    m.def("public_option_id", &public_option_id, py::arg("stage"), py::arg("option"),
          "Public identifier of an option of a stage.");
    m.def("_is_public_removed_option", &is_removed_option, py::arg("stage"), py::arg("option"),
          "Whether an option is hidden from agents (internal or public names).");
    m.def("_public_transform_options", &public_transform_options, py::arg("stage_name"), py::arg("options"),
          "The stage's options agents may see, as internal names.");
    m.def("_public_transform_default", &public_transform_default, py::arg("stage_name"), py::arg("default"),
          py::arg("options"), "The public option identifier shown as the stage's default.");
    m.def("_stage_get", &stage_get, py::arg("stage"), py::arg("key"), py::arg("default") = py::none(),
          "One field of a stage given as a mapping or a record.");
    m.def("_stage_dict", &stage_dict, py::arg("stage"), "A stage as a plain dictionary.");
    m.def("_obfuscate_step", &obfuscate_step, py::arg("step"), "One pipeline step with public function names.");
    m.def("_obfuscate_option_config", &obfuscate_option_config, py::arg("config"),
          "One option configuration with public function names.");
    m.def("obfuscate_transform_pipeline", &obfuscate_transform_pipeline, py::arg("transform_pipeline"),
          "The transform pipeline in public identifiers.");
    m.def("obfuscate_transform_defaults", &obfuscate_transform_defaults, py::arg("transform_defaults"),
          py::arg("transform_pipeline"), "Each stage's default option in public identifiers.");
    m.def("_pipeline_stage_by_name", &pipeline_stage_by_name, py::arg("transform_pipeline"),
          "The pipeline's stages as plain dictionaries, by internal stage name.");
    m.def("metaparameter_schema", &metaparameter_schema, py::arg("transform_pipeline"),
          "Stages, options and defaults of a pipeline in public identifiers.");
    m.def("obfuscate_pipeline_options", &obfuscate_pipeline_options, py::arg("pipeline_options"),
          "The era's option entries per stage in public identifiers.");
    m.def("obfuscate_allowed_transform_options", &obfuscate_allowed_transform_options, py::arg("era"),
          "The era's allowed options per allowlisted stage in public identifiers.");
    m.def("obfuscate_public_era", &obfuscate_public_era, py::arg("era"),
          "The era configuration as it may be shown to an agent.");
    m.def("decode_public_metaparameters", &decode_public_metaparameters, py::arg("selections"),
          py::arg("transform_pipeline"), "An agent's public selection in internal names.");
    // For stages and options of the same pipeline this and decode_public_metaparameters undo each
    // other, as long as no two of their identifiers coincide.
    m.def("obfuscate_metaparameters", &obfuscate_metaparameters, py::arg("metaparameters"),
          py::arg("transform_pipeline"), "An internal selection in public identifiers.");
}
