// The vocabulary contract that templates see: the flat "functions" and
// "features" lists built from the loader's trees, each entry checked against
// the canonical fields of its kind. Nothing is repaired: the first bad entry
// ends the normalisation.
#include <unordered_set>
#include <vector>

#include "foundations.hpp"

namespace tmn::blueprints::found {

namespace {

// Entries of a tree in tree order, each a shallow copy. Walked with an
// explicit stack so deeply nested input cannot exhaust the native stack; a
// mapping met again on the current path (a cycle) contributes nothing more.
// A mapping shared by several paths is walked on each (its entries count
// once per path), except one already walked that gave no entries and met no
// cycle: it gives none again, so a tree of empty groups shared level by
// level costs one visit per mapping instead of one per path (2**n). That
// shortcut holds only while no code of the input's own has run (a dict
// subclass's values() or copy), which could have changed what it gives.
py::list flatten_vocabulary_entries(py::object node) {
    py::list out;
    struct Frame {
        py::object items;  // list of the children to visit, in order
        Py_ssize_t next;
        PyObject* id;
        Py_ssize_t out_at;  // len(out) when the mapping was entered
        bool cut;           // a cycle was skipped below it
    };
    std::vector<Frame> stack;
    std::unordered_set<PyObject*> path;  // the mappings being walked, each held by its frame
    std::unordered_set<PyObject*> barren;  // mappings that gave no entries, each held in `held`
    std::vector<py::object> held;
    bool pure = true;  // no code of the input's own has run
    auto visit = [&](py::handle n) {
        if (PyList_Check(n.ptr())) {
            if (!PyList_CheckExact(n.ptr())) pure = false;
            // By index, re-reading the length and holding each member: copying a
            // dict subclass runs its own code, which may change the list.
            py::object list = borrow(n);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
                py::object member = borrow(PyList_GET_ITEM(list.ptr(), i));
                if (!is_dict(member)) continue;
                if (!PyDict_CheckExact(member.ptr())) pure = false;
                out.append(builtins().attr(pyname("dict"))(member));
            }
        } else if (is_dict(n)) {
            if (pure && barren.count(n.ptr())) return;
            if (!path.insert(n.ptr()).second) {
                if (!stack.empty()) stack.back().cut = true;
                return;
            }
            if (!PyDict_CheckExact(n.ptr())) pure = false;
            stack.push_back(Frame{builtins().attr(pyname("list"))(n.attr(pyname("values"))()), 0, n.ptr(),
                                  PyList_GET_SIZE(out.ptr()), false});
        }
    };
    visit(node);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= PyList_GET_SIZE(f.items.ptr())) {
            path.erase(f.id);
            const bool cut = f.cut;
            if (pure && !cut && PyList_GET_SIZE(out.ptr()) == f.out_at && barren.insert(f.id).second)
                held.push_back(borrow(f.id));
            stack.pop_back();
            if (cut && !stack.empty()) stack.back().cut = true;
            continue;
        }
        py::object child = borrow(PyList_GET_ITEM(f.items.ptr(), f.next++));
        visit(child);
    }
    return out;
}

[[noreturn]] void raise_vocab(py::object kind, py::object missing, py::object unexpected, py::object entry) {
    raise_instance(global("VocabSchemaError")(kind, "missing"_a = missing, "unexpected"_a = unexpected,
                                              "entry"_a = entry));
}

void validate_function_entry(py::object entry, py::object source_kind) {
    py::object required, forbidden = py::frozenset(py::tuple());
    if (str_eq(source_kind, "rotation")) {
        required = global("_ROTATION_REQUIRED_FIELDS");
    } else if (str_eq(source_kind, "filtration")) {
        required = global("_FILTRATION_REQUIRED_FIELDS");
        forbidden = global("_FILTRATION_FORBIDDEN_FIELDS");
    } else if (str_eq(source_kind, "reduction")) {
        required = global("_REDUCTION_REQUIRED_FIELDS");
    } else {
        raise(PyExc_ValueError, utf8_text(py::str("unknown function source_kind {0!r}").attr(pyname("format"))(source_kind)));
    }
    if (!is_dict(entry)) raise_vocab(source_kind, required, py::tuple(), entry);
    py::set missing, unexpected;
    for (py::handle f : required)
        if (!contains(entry, f)) missing.add(f);
    for (py::handle f : forbidden)
        if (contains(entry, f)) unexpected.add(f);
    py::str ft("function_type");
    if (contains(entry, ft) && !compare(entry[ft], source_kind, Py_EQ)) unexpected.add(ft);
    if (py::len(missing) || py::len(unexpected)) raise_vocab(source_kind, missing, unexpected, entry);
}

void validate_feature_entry(py::object entry) {
    py::str kind("feature");
    py::object required = global("_FEATURE_REQUIRED_FIELDS");
    if (!is_dict(entry)) raise_vocab(kind, required, py::tuple(), entry);
    py::set missing, unexpected;
    for (py::handle f : required)
        if (!contains(entry, f)) missing.add(f);
    py::str ft("function_type");
    if (contains(entry, ft) && !compare(entry[ft], kind, Py_EQ)) unexpected.add(ft);
    py::str stats_key("stats");
    if (contains(entry, stats_key)) {
        py::object stats = entry[stats_key];
        for (py::handle k : sorted(global("_FEATURE_STATS_REQUIRED_KEYS")))
            if (!is_dict(stats) || !contains(stats, k)) missing.add(py::str("stats.") + py::str(k));
    }
    if (py::len(missing) || py::len(unexpected)) raise_vocab(kind, missing, unexpected, entry);
}

py::dict normalize_template_vocabulary(py::object vocab) {
    if (!is_dict(vocab)) {
        py::dict empty;
        empty["functions"] = py::list();
        empty["features"] = py::list();
        return empty;
    }
    py::dict copy = builtins().attr(pyname("dict"))(vocab);
    py::object functions = dict_get(copy, "functions");
    if (!PyList_Check(functions.ptr())) {
        py::list flat;
        static const std::pair<const char*, const char*> trees[] = {
            {"rotations", "rotation"}, {"filtrations", "filtration"}, {"reductions", "reduction"}};
        for (const auto& [tree, kind] : trees) {
            py::object node = copy.contains(tree) ? py::object(copy[tree]) : py::object(py::dict());
            py::str k(kind);
            for (py::handle entry : flatten_vocabulary_entries(node)) {
                validate_function_entry(borrow(entry), k);
                flat.append(builtins().attr(pyname("dict"))(entry));
            }
        }
        copy["functions"] = flat;
    }
    py::object features = dict_get(copy, "features");
    if (!PyList_Check(features.ptr())) {
        py::list flat = flatten_vocabulary_entries(features);
        for (py::handle entry : flat) validate_feature_entry(borrow(entry));
        copy["features"] = flat;
    }
    return copy;
}

}  // namespace

void register_vocab(py::module_& m) {
    m.def("_flatten_vocabulary_entries", &flatten_vocabulary_entries, py::arg("node"),
          "Shallow copies of the entries of a vocabulary tree, in tree order.");
    m.def("_validate_function_entry", &validate_function_entry, py::arg("entry"), py::arg("source_kind"),
          "Raise VocabSchemaError when a function entry breaks the contract of its kind.");
    m.def("_validate_feature_entry", &validate_feature_entry, py::arg("entry"),
          "Raise VocabSchemaError when a feature entry breaks the feature contract.");
    m.def("_normalize_template_vocabulary", &normalize_template_vocabulary, py::arg("vocab"),
          "The vocabulary with flat, checked \"functions\" and \"features\" lists.");
}

}  // namespace tmn::blueprints::found
