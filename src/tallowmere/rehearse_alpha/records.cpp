// The simulation records: CancelledError, SimulationStatus (a progress
// snapshot) and SimulationResult (the outcome, with its summary text form).
#include "common.hpp"

#include <array>

namespace tmn::sim {

namespace {

// Defines one exception and two dataclasses on the Python module when bind_records runs. The
// result class is driven by two tables: kResultFields sets the constructor's argument order and
// defaults, and kSummaryFields sets what its text form prints. They are linked only by name,
// because result_repr reads each summary name as an attribute of the instance. A summary name with
// no matching attribute therefore compiles, and raises only when a result is printed.
constexpr const char* kDiagnosticWarning =
    "WARNING: selected pool computed diagnostically under fail_fast=False; these would NOT count as Useful on "
    "submit.";

// The result's fields in declaration order, with their defaults.
enum class Dflt { None, True, False };
// A constexpr row cannot hold a Python object, so the default is kept as an enum value and
// bind_records turns it into None, True or False.
struct ResultField {
    const char* name;
    Dflt dflt;
};
// Row order becomes the positional order of the generated constructor, so a row inserted in the
// middle shifts the arguments of positional callers. The size must match the rows: a missing row
// would leave a null name.
constexpr std::array<ResultField, 22> kResultFields{{
    {"stats", Dflt::None},           {"factor_pnl", Dflt::None},         {"per_column_stats", Dflt::None},
    {"portfolio_returns", Dflt::None}, {"processed_weights", Dflt::None}, {"pool_id", Dflt::None},
    {"pool_kind", Dflt::None},       {"signal_pool_id", Dflt::None},     {"strategy_pool_id", Dflt::None},
    {"is_correlation", Dflt::None},  {"is_pnl_mi", Dflt::None},          {"is_weights_mi", Dflt::None},
    {"was_diagnostic_only", Dflt::False}, {"failure_reason", Dflt::None}, {"failure_detail", Dflt::None},
    {"passed", Dflt::True},          {"structural_failed", Dflt::False}, {"mi_score", Dflt::None},
    {"mi_passed", Dflt::None},       {"rejection_reason", Dflt::None},
    {"expression_elapsed_seconds", Dflt::None}, {"resolved_metaparameters", Dflt::None},
}};

// The summary's fields, in the order it shows them.
constexpr std::array<const char*, 18> kSummaryFields{{
    "pool_id", "pool_kind", "signal_pool_id", "strategy_pool_id", "passed", "structural_failed",
    "rejection_reason", "failure_reason", "failure_detail", "is_correlation", "is_pnl_mi", "is_weights_mi",
    "was_diagnostic_only", "mi_score", "mi_passed", "expression_elapsed_seconds", "stats",
    "resolved_metaparameters",
}};

// Lines are joined by newlines with none at the end: 18 fields plus the opening and closing lines
// give 20, or 21 when the diagnostic warning leads. The four result fields left out are
// factor_pnl, per_column_stats, portfolio_returns and processed_weights.
py::str result_repr(py::object self) {
    py::list lines;
    if (truthy(self.attr("was_diagnostic_only"))) lines.append(kDiagnosticWarning);
    lines.append("SimulationResult(");
    for (const char* f : kSummaryFields) lines.append(cat({"  ", f, "=", repr_of(self.attr(f)), ","}));
    lines.append(")");
    return py::str("\n").attr("join")(lines);
}

// These entries become class attributes. Setting __doc__ here keeps dataclass from filling in a
// generated signature as the docstring.
py::dict record_namespace(const char* name, const char* doc) {
    py::dict ns;
    ns["__module__"] = "tallowmere.rehearse_alpha";
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    return ns;
}

}  // namespace

void bind_records(py::module_& m) {
    make_exception(m, "CancelledError", PyExc_Exception, "Raised when simulation is cancelled.");

    py::object field = lib().dataclasses.attr("field");
    py::object make_dataclass = lib().dataclasses.attr("make_dataclass");
    py::object builtins_mod = builtins();

    py::list status_fields;
    // Call order is field order. Each default is one object shared by every instance, which works
    // here because strings and numbers are immutable.
    auto status_field = [&](const char* name, py::object type, py::object dflt) {
        status_fields.append(py::make_tuple(name, type, field(py::arg("default") = dflt)));
    };
    status_field("phase", builtins_mod.attr("str"), py::str(""));
    status_field("progress", builtins_mod.attr("float"), py::float_(0.0));
    status_field("message", builtins_mod.attr("str"), py::str(""));
    status_field("era_id", builtins_mod.attr("int"), py::int_(0));
    status_field("elapsed_s", builtins_mod.attr("float"), py::float_(0.0));
    // The module is named: left to make_dataclass, it is read from the
    // calling frame, here the import machinery's, and no record pickles.
    py::object module_name = m.attr("__name__");
    m.attr("SimulationStatus") =
        make_dataclass("SimulationStatus", status_fields,
                       py::arg("namespace") = record_namespace("SimulationStatus", "Snapshot of simulation progress."),
                       py::arg("module") = module_name);

    // Dataclasses do not check annotations, so Any only satisfies the need for a type.
    py::object any = py::module_::import("typing").attr("Any");
    py::list result_fields;
    for (const ResultField& f : kResultFields) {
        py::object dflt = f.dflt == Dflt::None ? py::object(py::none()) : py::object(py::bool_(f.dflt == Dflt::True));
        result_fields.append(py::make_tuple(f.name, any, field(py::arg("default") = dflt)));
    }
    py::dict ns = record_namespace("SimulationResult", "Wrapper for simulation results with selected-pool evaluation.");
    // The custom method enters through the namespace, and repr=false below tells dataclass to
    // generate none.
    ns["__repr__"] = method_object("__repr__", &result_repr);
    m.attr("SimulationResult") =
        make_dataclass("SimulationResult", result_fields, py::arg("namespace") = ns, py::arg("repr") = false,
                       py::arg("module") = module_name);
}

}  // namespace tmn::sim
