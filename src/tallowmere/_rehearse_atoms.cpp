// Fallback of the metaparameter and graph-shape modules, for callers that
// cannot load tallowmere.rehearse_atoms.metaparameters (its errors module
// missing, say). It needs nothing else of the package and brings its own
// MetaparameterError, a class distinct from the host's. Options are listed
// before they are tested, node types compared one by one.
#include <pybind11/pybind11.h>

#include "py/pipeline_metaparams.hpp"

namespace py = pybind11;
namespace mp = tmn::metap;

namespace {

mp::Flavor g_flavor;

// format(o, ""); a value nested deeper than that follows is named by its
// type, so the error is still made.
py::object format_text(py::handle o) {
    PyObject* r = PyObject_Format(o.ptr(), py::str("").ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_RecursionError)) throw py::error_already_set();
        PyErr_Clear();
        return py::str("<" + tmn::type_name(o) + " nested too deeply to show>");
    }
    return tmn::steal(r);
}

// The pool id, when given (0 and "" included), is appended to the message;
// the exception's one argument is the message so formed.
void error_init(py::object self, py::object message, py::object code, py::object pool_id) {
    py::object arg = message;
    if (!pool_id.is_none())
        arg = tmn::join_str({format_text(message), py::str(" (pool_id="), format_text(pool_id), py::str(")")});
    py::handle(PyExc_ValueError).attr("__init__")(self, arg);
    self.attr("code") = code;
    self.attr("pool_id") = pool_id;
}

constexpr const char* kSignalDoc =
    "True when the node and every descendant reached through \"children\" have a type other\n"
    "than \"filtration\", \"reduction\", \"boolean\", \"filter\", \"string\" and \"float\" (compared by\n"
    "equality, one by one). The \"float\" and \"string\" parameter leaves disqualify a graph too.";

}  // namespace

PYBIND11_MODULE(_rehearse_atoms, m) {
    m.doc() =
        "Fallback metaparameter resolution and graph shape checks, with a MetaparameterError of\n"
        "its own (codes \"unknown_stage\" and \"invalid_option\").";
    m.attr("OrderedDict") = py::module_::import("collections").attr("OrderedDict");

    py::dict ns = tmn::class_namespace(m, "Metaparameter resolution failure with machine-readable code.");
    ns["UNKNOWN_STAGE"] = py::str("unknown_stage");
    ns["INVALID_OPTION"] = py::str("invalid_option");
    ns["__init__"] = tmn::method_object("__init__", &error_init, py::arg("message"),
                                        py::arg("code") = py::none(), py::arg("pool_id") = py::none());
    tmn::make_class(m, "MetaparameterError", py::make_tuple(py::handle(PyExc_ValueError)), ns);

    g_flavor.module = m.ptr();
    g_flavor.options_listed_first = true;
    g_flavor.per_pool_refusal_tail =
        ". The flat resolve_metaparameters cannot handle per-pool defaults -- call "
        "resolve_metaparameters_for_pool(agent, transform_pipeline, pool_id) for selected-pool resolution.";
    mp::define_resolvers(m, g_flavor, /*with_validator=*/false);
    mp::define_walks(m, g_flavor, kSignalDoc);
}
