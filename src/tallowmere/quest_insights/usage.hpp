// Usage items of a record as the analyses read them. The module's usage
// functions may be rebound by a caller; an analysis takes one snapshot of them
// per call and runs the native bodies directly for those still in place.
#pragma once

#include "common.hpp"

namespace tmn::insights {

py::object usage_value_impl(py::handle item, py::handle key, py::handle name_key);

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
    // The record's usage values in item order, functions then `separator`
    // then features: a cheap first-level key, since records of one group
    // mostly list their usage alike.
    py::object group_values(py::handle record, py::handle fn_key, py::handle feat_key, py::handle separator) const;
    // The group key (two frozen sets) of such a tuple of values.
    static py::object key_of_values(py::handle values, py::handle separator);
};

// The function and feature item keys of an aggregation level, resolved as
// _build_group_key resolves them (the members and maps of the module).
std::pair<py::object, py::object> group_item_keys(py::handle aggregate_by);

}  // namespace tmn::insights
