// Usage extraction: an evaluation's functions and features as one list of
// usage items, and the value of one level (name, family, subfamily) of an item.
#include "usage.hpp"

namespace tmn::insights {

namespace {

// Reduces a record's usage to lists of items, and each item to one value, from which group keys
// are built. Usage::current() pins down the four module functions; the Usage methods then run the
// native bodies here or call the replacement. Function values come before feature values:
// group_key_parts puts them straight into two frozen sets, while listing() keeps them in a flat
// vector that ListingIndex can look up and Listing::group_key can turn into the same kind of key
// later. register_usage publishes the functions and registers each under the name that current()
// asks is_original about.
py::object usage_items_impl(py::handle record, py::handle metadata_attr, py::handle names_attr, py::handle name_key) {
    py::object metadata = attr_or_none(record, metadata_attr.ptr());
    // Non-empty metadata wins and is returned as the same object, not a copy. An empty metadata
    // list counts as missing and falls through to the names.
    if (truthy(metadata)) return metadata;
    py::object listed = attr_or_none(record, names_attr.ptr());
    if (!truthy(listed)) return py::list();
    py::list items;
    // The check runs on every element, so a mapping at any position discards the items built so
    // far. For ["a", {...}] the original list comes back with "a" still a plain string, which
    // usage_value_impl handles in its non-mapping branch.
    for (py::handle name : listed) {
        // A names list that already holds mappings is taken as it is.
        if (PyDict_Check(name.ptr())) return listed;
        py::dict item;
        item[name_key] = name;
        items.append(item);
    }
    return items;
}

}  // namespace

// A level missing from a mapping falls back to the name: {"function_name": "rank"} asked for
// function_family gives "rank", so an item without a family groups under its own name.
py::object usage_value_impl(py::handle item, py::handle key, py::handle name_key) {
    if (PyDict_Check(item.ptr())) {
        py::object v = dict_get_or(item, key, py::none());
        // Only None triggers the fallback. A level that is present but holds "" stays as it is and
        // ends in the empty value below.
        if (v.is_none()) v = dict_get_or(item, name_key, py::none());
        if (truthy(v)) return v;
        return borrow(names().empty);
    }
    // A plain item knows nothing but its name, so any other level yields the empty value.
    if (equals(key, name_key)) return steal(PyObject_Str(item.ptr()));
    return borrow(names().empty);
}

Usage Usage::current() {
    Usage u;
    u.items_fn = global("_usage_items");
    u.fn_items_fn = global("_function_items");
    u.feat_items_fn = global("_feature_items");
    u.value_fn = global("_usage_value");
    // Each flag is worked out from the object just fetched, not from a second lookup, so flag and
    // callable agree for the life of the snapshot even if the module is rebound meanwhile.
    u.fast_items = is_original("_usage_items", u.items_fn);
    u.fast_fn_items = is_original("_function_items", u.fn_items_fn);
    u.fast_feat_items = is_original("_feature_items", u.feat_items_fn);
    u.fast_value = is_original("_usage_value", u.value_fn);
    return u;
}

py::object Usage::items(py::handle record, PyObject* metadata_attr, PyObject* names_attr, PyObject* name_key) const {
    if (fast_items) return usage_items_impl(record, metadata_attr, names_attr, name_key);
    // The raw pointers are wrapped as handles so that they are passed on as Python objects.
    return items_fn(record, py::handle(metadata_attr), py::handle(names_attr), py::handle(name_key));
}

py::object Usage::function_items(py::handle record) const {
    // A replaced _function_items takes over the whole call. Otherwise the work goes through
    // items(), which still honours a replaced _usage_items.
    if (!fast_fn_items) return fn_items_fn(record);
    const Names& n = names();
    return items(record, n.function_metadata, n.functions, n.function_name);
}

py::object Usage::feature_items(py::handle record) const {
    if (!fast_feat_items) return feat_items_fn(record);
    const Names& n = names();
    return items(record, n.feature_metadata, n.features, n.feature_name);
}

py::object Usage::value(py::handle item, py::handle key, py::handle name_key) const {
    if (fast_value) return usage_value_impl(item, key, name_key);
    return value_fn(item, key, name_key);
}

std::pair<py::object, py::object> Usage::group_key_parts(py::handle record, py::handle fn_key,
                                                          py::handle feat_key) const {
    const Names& n = names();
    // A frozen set may be filled while nothing else holds it yet.
    py::object fn_set = steal(PyFrozenSet_New(nullptr));
    // The sets drop order and duplicates, so a record using a function twice gets the same key as
    // one using it once. Values must be hashable, or the insertion raises.
    for (py::handle item : function_items(record))
        if (PySet_Add(fn_set.ptr(), value(item, fn_key, n.function_name).ptr()) < 0) throw py::error_already_set();
    py::object feat_set = steal(PyFrozenSet_New(nullptr));
    for (py::handle item : feature_items(record))
        if (PySet_Add(feat_set.ptr(), value(item, feat_key, n.feature_name).ptr()) < 0) throw py::error_already_set();
    return {fn_set, feat_set};
}

void Usage::listing(py::handle record, py::handle fn_key, py::handle feat_key, Listing& out) const {
    const Names& n = names();
    // Callers may reuse one Listing for many records; clearing keeps the vector's storage.
    out.values.clear();
    for (py::handle item : function_items(record)) out.values.push_back(value(item, fn_key, n.function_name));
    // Must be taken between the two loops, as it marks where the function values end.
    out.n_fn = out.values.size();
    // This tests for a null handle, not Python None. Without a feature key the listing holds
    // function values alone.
    if (!feat_key) return;
    for (py::handle item : feature_items(record)) out.values.push_back(value(item, feat_key, n.feature_name));
}

py::object Listing::group_key() const {
    py::object parts[2] = {steal(PyFrozenSet_New(nullptr)), steal(PyFrozenSet_New(nullptr))};
    // Position decides the set: values [a, b, a, x] with n_fn = 3 give ({a, b}, {x}). Listings
    // that differ only in order or repeats therefore share a key although the index keeps them
    // apart.
    for (size_t i = 0; i < values.size(); ++i)
        if (PySet_Add(parts[i < n_fn ? 0 : 1].ptr(), values[i].ptr()) < 0) throw py::error_already_set();
    return py::make_tuple(parts[0], parts[1]);
}

Py_hash_t ListingIndex::hash_of(const Listing& l) {
    // Order matters, as in a tuple's hash.
    Py_uhash_t acc = 0x27D4EB2F165667C5ULL ^ static_cast<Py_uhash_t>(l.n_fn);
    for (const py::object& v : l.values) {
        Py_hash_t h = PyObject_Hash(v.ptr());
        // PyObject_Hash returns -1 only on error, so no valid hash is lost here.
        if (h == -1) throw py::error_already_set();
        acc += static_cast<Py_uhash_t>(h) * 0xC2B2AE3D27D4EB4FULL;
        acc = (acc << 31) | (acc >> 33);
        acc *= 0x9E3779B185EBCA87ULL;
    }
    return static_cast<Py_hash_t>(acc);
}

long ListingIndex::find(const Listing& l) const {
    auto it = entries_.find(hash_of(l));
    if (it == entries_.end()) return -1;
    // An equal hash only narrows the search. The split and length are compared first, which also
    // keeps the element loop within both vectors.
    for (const Entry& e : it->second) {
        if (e.n_fn != l.n_fn || e.values.size() != l.values.size()) continue;
        bool same = true;
        for (size_t i = 0; same && i < l.values.size(); ++i) same = compare(e.values[i], l.values[i], Py_EQ);
        if (same) return e.slot;
    }
    return -1;
}

void ListingIndex::add(const Listing& l, long slot) {
    // The values are copied, so the caller may refill its Listing afterwards. Nothing checks for
    // duplicates: call find first, since it returns the earliest match. A slot of -1 would look
    // like a miss.
    entries_[hash_of(l)].push_back(Entry{l.values, l.n_fn, slot});
}

py::object Usage::group_key(py::handle record, py::handle fn_key, py::handle feat_key) const {
    auto parts = group_key_parts(record, fn_key, feat_key);
    return py::make_tuple(parts.first, parts.second);
}

std::pair<py::object, py::object> group_item_keys(py::handle aggregate_by) {
    const Names& n = names();
    py::object none_member = global("AggregateBy").attr("NONE");
    // NONE has to be handled before unpacking, because its value is None and not a pair. It groups
    // by full names.
    if (equals(aggregate_by, none_member)) return {borrow(n.function_name), borrow(n.feature_name)};
    auto levels = unpack2(attr(aggregate_by, n.value));
    // The pair ("function_family", "feature") becomes the item keys "function_family" and
    // "feature_name".
    py::object fn_key = steal(PyObject_GetItem(global("_FUNC_KEY_MAP").ptr(), levels.first.ptr()));
    py::object feat_key = steal(PyObject_GetItem(global("_FEAT_KEY_MAP").ptr(), levels.second.ptr()));
    return {fn_key, feat_key};
}

void register_usage(py::module_& m) {
    auto def = [&](const char* name, py::cpp_function f) {
        m.attr(name) = f;
        remember_original(name, f);
    };
    def("_usage_items",
        py::cpp_function(
            [](py::object record, py::object metadata_attr, py::object names_attr, py::object name_key) {
                return usage_items_impl(record, metadata_attr, names_attr, name_key);
            },
            py::name("_usage_items"), py::arg("record"), py::arg("metadata_attr"), py::arg("names_attr"),
            py::arg("name_key"),
            "Usage items of a record: its metadata list, its names list, or one mapping per name."));
    def("_function_items", py::cpp_function(
                               [](py::object record) {
                                   // Looking up _usage_items at call time lets a replacement take
                                   // effect here too. The closing nullptr ends the argument list.
                                   return steal(PyObject_CallFunctionObjArgs(
                                       global("_usage_items").ptr(), record.ptr(), names().function_metadata,
                                       names().functions, names().function_name, nullptr));
                               },
                               py::name("_function_items"), py::arg("record"), "Function usage items of a record."));
    def("_feature_items", py::cpp_function(
                              [](py::object record) {
                                  return steal(PyObject_CallFunctionObjArgs(
                                      global("_usage_items").ptr(), record.ptr(), names().feature_metadata,
                                      names().features, names().feature_name, nullptr));
                              },
                              py::name("_feature_items"), py::arg("record"), "Feature usage items of a record."));
    def("_usage_value",
        py::cpp_function([](py::object item, py::object key, py::object name_key) {
            return usage_value_impl(item, key, name_key);
        },
                         py::name("_usage_value"), py::arg("item"), py::arg("key"), py::arg("name_key"),
                         "The value of one level of a usage item, its name when the level is missing, or ''."));
}

}  // namespace tmn::insights
