// Usage items of a record as the analyses read them. The module's usage
// functions may be rebound by a caller; an analysis takes one snapshot of them
// per call and runs the native bodies directly for those still in place.
#pragma once

#include <unordered_map>

#include "common.hpp"

namespace tmn::insights {

py::object usage_value_impl(py::handle item, py::handle key, py::handle name_key);

// The usage values of one record in item order: `n_fn` function values,
// then the feature values. Records of one group mostly list their usage
// alike, so a listing seen before finds its group without building sets.
struct Listing {
    std::vector<py::object> values;
    size_t n_fn = 0;

    // The group key: (frozenset of the function values, frozenset of the rest).
    py::object group_key() const;
};

// Listings seen so far, each with the slot its caller gave it. Lookups hash
// and compare the values in place, so a record that repeats a listing
// allocates nothing.
class ListingIndex {
public:
    // The slot of an equal listing seen before, or -1.
    long find(const Listing& l) const;
    void add(const Listing& l, long slot);

private:
    struct Entry {
        std::vector<py::object> values;
        size_t n_fn;
        long slot;
    };
    static Py_hash_t hash_of(const Listing& l);
    std::unordered_map<Py_hash_t, std::vector<Entry>> entries_;
};

struct Usage {
    py::object items_fn, fn_items_fn, feat_items_fn, value_fn;
    bool fast_items = false, fast_fn_items = false, fast_feat_items = false, fast_value = false;

    static Usage current();

    py::object items(py::handle record, PyObject* metadata_attr, PyObject* names_attr, PyObject* name_key) const;
    py::object function_items(py::handle record) const;
    py::object feature_items(py::handle record) const;
    py::object value(py::handle item, py::handle key, py::handle name_key) const;
    // The two frozen sets of a record's group key for resolved item keys.
    std::pair<py::object, py::object> group_key_parts(py::handle record, py::handle fn_key, py::handle feat_key) const;
    py::object group_key(py::handle record, py::handle fn_key, py::handle feat_key) const;
    // The record's usage values in item order, functions first.
    void listing(py::handle record, py::handle fn_key, py::handle feat_key, Listing& out) const;
};

// The function and feature item keys of an aggregation level, resolved as
// _build_group_key resolves them (the members and maps of the module).
std::pair<py::object, py::object> group_item_keys(py::handle aggregate_by);

}  // namespace tmn::insights
