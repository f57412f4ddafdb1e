// The error classes and the two record classes of the release tooling.
#include "common.hpp"

namespace tmn::deployment {

namespace {

void update_result_init(py::object self, py::object success, py::object new_version, py::object warning) {
    // Stored as given: the record checks and converts nothing.
    self.attr("success") = success;
    self.attr("new_version") = new_version;
    self.attr("warning") = warning;
}

void vault_data_init(py::object self, py::object era_data_source, py::object backtester_source) {
    self.attr("era_data_source") = path_of(era_data_source);
    self.attr("backtester_source") = path_of(backtester_source);
}

}  // namespace

void register_classes(py::module_& m) {
    py::handle exception = PyExc_Exception;
    make_exception(m, "BuildError", exception, "Raised on compilation failure.");
    py::object publish = make_exception(m, "PublishError", exception,
                                        "Raised when wheel publishing is unavailable or fails.");
    make_exception(m, "LocalWheelOnlyError", publish,
                   "Raised when a caller attempts a disabled remote package operation.");
    make_exception(m, "LibraryUpdateRequired", exception,
                   "Raised when current version < min_library_version and auto-update fails.");

    py::object object = builtins().attr("object");
    py::dict ns = class_namespace(m, "Result of auto_update attempt.");
    ns["__init__"] = method_object(
        "__init__", &update_result_init, py::arg("success"), py::arg("new_version"), py::arg("warning"),
        py::doc("UpdateResult.__init__(self, success: bool, new_version: Optional[str], warning: Optional[str])"));
    make_class(m, "UpdateResult", py::make_tuple(object), ns);

    ns = class_namespace(m,
                         "Sources required by build_era_binaries to produce per-era binaries.\n"
                         "\n"
                         "era_data_source: the per-era era_data .pyx source that the platform's vault\n"
                         "compiler generates for the era, next to its .pxd declarations.\n"
                         "\n"
                         "backtester_source: the canonical backtester .pyx source,\n"
                         "src/simulator_engine/backtest.pyx of the source checkout.");
    ns["__init__"] = method_object("__init__", &vault_data_init, py::arg("era_data_source"),
                                   py::arg("backtester_source"),
                                   py::doc("VaultData.__init__(self, era_data_source: Path, backtester_source: Path)"));
    make_class(m, "VaultData", py::make_tuple(object), ns);
}

}  // namespace tmn::deployment
