// The result records: TableReport (one table) and MigrateReport (one run),
// each with its verification rule.
#include "common.hpp"

namespace tmn::upgrader {

namespace {

// Both tests must hold: counts of 3 and 3 with different digests give false. Digests are compared
// only when the counts agree.
bool table_verified(py::object self) {
    return compare(self.attr("source_count"), self.attr("dest_count"), Py_EQ) &&
           compare(self.attr("source_hash"), self.attr("dest_hash"), Py_EQ);
}

// Asks each record through its Python verified method and stops at the first failure. A run with
// no tables counts as verified.
bool run_verified(py::object self) {
    for (py::handle t : self.attr("tables"))
        if (!truthy(t.attr("verified")())) return false;
    return true;
}

// Builds the dataclass and publishes it on the module under the same name that __module__ and
// __qualname__ state, which is how pickle finds a class again. With eq on and no frozen flag,
// instances compare field by field and are unhashable.
py::object make_record(py::module_& m, const char* name, py::list fields, py::dict ns) {
    py::module_ dc = py::module_::import("dataclasses");
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    py::object cls = dc.attr("make_dataclass")(name, fields, "namespace"_a = ns, "eq"_a = true,
                                               "module"_a = m.attr("__name__"));
    m.attr(name) = cls;
    return cls;
}

}  // namespace

void register_records(py::module_& m) {
    py::module_ dc = py::module_::import("dataclasses");
    py::object b = tmn::builtins();
    py::object int_t = b.attr("int"), str_t = b.attr("str"), list_t = b.attr("list");
    py::object optional = py::module_::import("typing").attr("Optional");
    py::object opt_int = optional[int_t], opt_str = optional[str_t];
    auto list_of = [&](py::handle item) { return py::object(py::module_::import("builtins").attr("list")[item]); };
    // Dataclasses reject a plain list as a default, so a factory gives each record its own. Each
    // call makes a new field object, because a dataclass writes the field's name into it and two
    // columns cannot share one.
    auto new_list = [&]() { return dc.attr("field")("default_factory"_a = list_t); };

    py::list tf;
    // A pair without a default makes a required argument, so it must come before the fields that
    // have one.
    tf.append(py::make_tuple("table", str_t));
    tf.append(py::make_tuple("rows_copied", int_t, 0));
    tf.append(py::make_tuple("conflicts_skipped", int_t, 0));
    tf.append(py::make_tuple("sequence_advanced_to", opt_int, py::none()));
    tf.append(py::make_tuple("columns_copied", list_of(str_t), new_list()));
    tf.append(py::make_tuple("columns_dropped", list_of(str_t), new_list()));
    tf.append(py::make_tuple("source_count", int_t, 0));
    tf.append(py::make_tuple("dest_count", int_t, 0));
    tf.append(py::make_tuple("source_hash", str_t, ""));
    tf.append(py::make_tuple("dest_hash", str_t, ""));
    py::dict tns;
    tns["__doc__"] = py::str(
        "Result of one table's migration: what the copy wrote and skipped, the columns it copied and dropped, "
        "and the row counts and content digests of both sides.");
    // It has no annotation, so the dataclass treats it as a method and not as a field.
    tns["verified"] = tmn::method_object("verified", &table_verified);
    // refs() keeps a bare pointer, so the extra reference keeps the class alive after the
    // temporary goes. This must precede the second record, whose tables field is typed with this
    // class.
    refs().TableReport = make_record(m, "TableReport", tf, tns).inc_ref().ptr();

    py::list mf;
    mf.append(py::make_tuple("mode", str_t));
    mf.append(py::make_tuple("tables", list_of(py::handle(refs().TableReport)), new_list()));
    mf.append(py::make_tuple("archived_path", opt_str, py::none()));
    py::dict mns;
    mns["__doc__"] = py::str("Result of one migration run: its mode, one TableReport per table in copy order, "
                             "and where the source was archived.");
    mns["verified"] = tmn::method_object("verified", &run_verified);
    refs().MigrateReport = make_record(m, "MigrateReport", mf, mns).inc_ref().ptr();
}

}  // namespace tmn::upgrader
