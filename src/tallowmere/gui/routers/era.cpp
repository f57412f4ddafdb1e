// tallowmere.gui.routers.era: the current era's configuration, features and
// functions for the GUI, read from the GUI runtime at app.state.runtime.
#include <pybind11/pybind11.h>

#include "py/pyobj.hpp"
#include "py/web_endpoint.hpp"

namespace py = pybind11;

namespace {

// Serves three GET routes that need nothing but the request and hand back what the runtime's
// getters return. The runtime is looked up on the application at each call, so one replaced in
// app.state is used from the next request on. The configuration passes through unwrapped, while
// features and functions are each placed under a single key. The init function makes the
// annotation types first, then the endpoints declared with them, then the router.
py::object runtime_of(py::object request) { return request.attr("app").attr("state").attr("runtime"); }

// Puts the value under one key without changing it: key "features" with ["close"] gives
// {"features": ["close"]}, the shape features_t describes.
py::object wrapped(const char* key, py::object value) {
    py::dict d;
    d[key] = value;
    return d;
}

}  // namespace

PYBIND11_MODULE(era, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "GUI routes for the current era: configuration, features, functions.";
    tmn::take_names(m, "fastapi", {"APIRouter", "Request"});
    tmn::take_names(m, "tallowmere.gui.runtime", {"GuiRuntime"});

    py::module_ typing = py::module_::import("typing");
    py::object str = tmn::builtins().attr("str"), dict = tmn::builtins().attr("dict"), list = tmn::builtins().attr("list");
    py::object any = typing.attr("Any");
    py::object any_map = tmn::subscript(dict, py::make_tuple(str, any));
    py::object features_t = tmn::subscript(dict, py::make_tuple(str, tmn::subscript(list, str)));
    py::object functions_t = tmn::subscript(dict, py::make_tuple(str, tmn::subscript(list, any_map)));
    py::object request_cls = m.attr("Request");

    // No wrapper is added here, so what get_cycle_charter returns must itself be a mapping with
    // text keys to fit any_map.
    py::object current = tmn::web_endpoint(
        m, "get_current_era", "Return current era configuration.", {{"request", request_cls}}, any_map,
        py::cpp_function([](py::object request) { return runtime_of(request).attr("get_cycle_charter")(); },
                         py::arg("request")));
    py::object features = tmn::web_endpoint(
        m, "get_features", "Return available features for the current era.", {{"request", request_cls}}, features_t,
        py::cpp_function(
            [](py::object request) { return wrapped("features", runtime_of(request).attr("get_features")()); },
            py::arg("request")));
    py::object functions = tmn::web_endpoint(
        m, "get_functions", "Return available functions (rotations, filtrations, reductions).",
        {{"request", request_cls}}, functions_t,
        py::cpp_function(
            [](py::object request) { return wrapped("functions", runtime_of(request).attr("get_functions")()); },
            py::arg("request")));

    py::list tags;
    tags.append("era");
    py::object router = m.attr("APIRouter")(py::arg("prefix") = "/era", py::arg("tags") = tags);
    // The first pair spells out its type; the brace pairs after it are converted to that type.
    for (auto [path, fn] : {std::pair<const char*, py::object>{"/current", current}, {"/features", features},
                            {"/functions", functions}}) {
        py::list methods;
        methods.append("GET");
        router.attr("add_api_route")(path, fn, py::arg("methods") = methods);
    }
    m.attr("router") = router;
}
